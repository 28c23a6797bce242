// Hour rows: running totals rippling forward, writes only on change,
// duplicates, whole minutes.
#include "tarrow_fixture.h"

using namespace tarrow_test;

namespace {

// Checks how a day's hour row is computed, stored and carried into the next day's running total.
// The tests write clockings and overrides through the fixture's second connection, run the library
// on w.db and read the rows back. A row with processed = 0 waits for recomputing, and each
// proc_waiting_hour call takes one, so values checked between calls depend on their order.
char* en1001() { return const_cast<char*>("1001"); }

TEST(Hours, RunningTotalsRippleThroughDirtyRows) {
  World w;
  w.exec("update gloproc set runningtotals = 1;");
  w.clocking(kMon + 28200, 1);
  w.clocking(kMon + 66600, 0);
  ASSERT_EQ(proc_load(w.db, 1), 0);
  w.drain_clockings();
  proc_process(w.db, en1001(), kTue + 100);
  // From 08:00 to 18:30 is 37800 s; less 1800 lunch and 28800 expected, 7200 remain. Tuesday has
  // no clockings and loses its expected time: 7200 - 28800 = -21600.
  EXPECT_EQ(w.hour("runningtotal", kMon), 7200);
  EXPECT_EQ(w.hour("runningtotal", kTue), -21600);

  // An unchanged recompute writes nothing and dirties nothing.
  int before = sqlite3_total_changes(w.db);
  proc_process(w.db, en1001(), kMon + 100);
  // sqlite3_total_changes counts changes made through w.db alone, so the fixture's own writes do
  // not disturb the comparison.
  EXPECT_EQ(sqlite3_total_changes(w.db), before);
  EXPECT_EQ(w.num("select count(*) from hour where processed = 0;"), 0);

  // The PC overrides Monday's lunch: Monday, then Tuesday, are recomputed.
  w.exec("update hour set orlunch = 3600, processed = 0 where date = " + std::to_string(kMon));
  hour_type h{};
  EXPECT_EQ(proc_waiting_hour(w.db, &h), 1);
  EXPECT_EQ(h.date, kMon);
  // The override makes lunch 1800 s longer: 7200 - 1800 = 5400. One call later Tuesday follows
  // with 5400 - 28800 = -23400.
  EXPECT_EQ(w.hour("runningtotal", kMon), 5400);
  EXPECT_EQ(w.hour("lunch", kMon), 3600);
  EXPECT_EQ(w.hour("processed", kTue), 0);
  EXPECT_EQ(proc_waiting_hour(w.db, &h), 1);
  EXPECT_EQ(w.hour("runningtotal", kTue), -23400);
  EXPECT_EQ(proc_waiting_hour(w.db, &h), 0);
  EXPECT_EQ(h.id, 0);

  // Overrides of the variance and of the total feed the next day.
  w.exec("update hour set orhours9 = 60, processed = 0 where date = " + std::to_string(kMon));
  while (proc_waiting_hour(w.db, &h) == 1) {
  }
  EXPECT_EQ(w.hour("runningtotal", kMon), 60);
  EXPECT_EQ(w.hour("runningtotal", kTue), 60 - 28800);
  // processed stays as it is, so this update queues nothing; Tuesday is processed directly and
  // starts from 0 instead of 60.
  w.exec("update hour set orrunningtotal = 0 where date = " + std::to_string(kMon));
  proc_process(w.db, en1001(), kTue + 100);
  EXPECT_EQ(w.hour("runningtotal", kTue), -28800);
  free(h.en);
}

TEST(Hours, DuplicateRowsKeepTheOldestWithItsOverrides) {
  World w;
  std::string mon = std::to_string(kMon);
  w.exec("insert into hour (id, en, date, orlunch, orrunningtotal) values (5, '1001', " + mon +
         ", 3600, 120);");
  w.exec("insert into hour (id, en, date) values (9, '1001', " + mon + ");");
  w.clocking(kMon + 28200, 1);
  w.clocking(kMon + 66600, 0);
  ASSERT_EQ(proc_load(w.db, 1), 0);
  w.drain_clockings();
  EXPECT_EQ(w.num("select count(*) from hour;"), 1);
  EXPECT_EQ(w.hour("id", kMon), 5);
  EXPECT_EQ(w.hour("orlunch", kMon), 3600);
  EXPECT_EQ(w.hour("orrunningtotal", kMon), 120);
  EXPECT_EQ(w.hour("lunch", kMon), 3600);
  EXPECT_EQ(w.hour("processed", kMon), 1);
}

TEST(Hours, WholeMinutesTowardZero) {
  World w;
  hour_type h{};
  h.en = strcpycalloc(nullptr, "1001");
  h.date = int32(kMon);
  h.hours3 = 3599;
  h.hours9 = -90;
  h.lunch = 61;
  ASSERT_EQ(hour_write(w.db, &h), 0);
  // Seconds are cut off toward zero: 3599 gives 59 * 60 = 3540, and -90 gives -60 where rounding
  // down would give -120.
  EXPECT_EQ(w.hour("hours3", kMon), 3540);
  EXPECT_EQ(w.hour("hours9", kMon), -60);
  EXPECT_EQ(w.hour("lunch", kMon), 60);
  EXPECT_EQ(w.hour("orlunch", kMon), -1);
  // A quote in a text is data.
  h.desc = strcpycalloc(nullptr, "O'Brien's day");
  ASSERT_EQ(hour_write(w.db, &h), 0);
  EXPECT_EQ(w.hour_text("\"desc\"", kMon), "O'Brien's day");
  EXPECT_EQ(w.num("select count(*) from hour;"), 1);
  free(h.en);
  free(h.desc);
}

}  // namespace
