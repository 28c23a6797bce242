// The waiting-work operations: clocking queue, loads, leave, the
// employees' next days, stop counters and the direction pass.
#include "tarrow_fixture.h"

using namespace tarrow_test;

namespace {

// Monday 06:00-14:00 and Tuesday 14:00-22:00: Tuesday 03:00 lies between
// Monday's window (to 22:00) and Tuesday's (from 06:00).
const char* kGapRules =
    "update empproc set monstart = 21600, monend = 50400, tuestart = 50400, tueend = 79200;";

// The holiday table is empty when the employee pass starts; another
// connection adds a holiday after the first employee's day: the second
// employee's day has it, within the same pass.
TEST(Driver, HolidayAddedDuringAPassCountsForTheDaysAfter) {
  World w;
  w.add_employee("1002");
  w.clocking(kMon + 28800, 1, "1001");
  w.clocking(kMon + 61200, 0, "1001");
  w.clocking(kMon + 28800, 1, "1002");
  w.clocking(kMon + 61200, 0, "1002");
  testkit::FakeClock clock(kMon + 86400 + 43200);
  ASSERT_EQ(proc_load(w.db, 1), 0);
  bool added = false;
  gOnPoll = [&] {
    if (added || !sqlite3_get_autocommit(w.db) || w.num("select count(*) from hour;") != 1) return;
    w.exec("insert into holiday (date, desc, deleted) values (" + std::to_string(kMon) +
           ", 'Founders day', 0);");
    added = true;
  };
  EXPECT_EQ(proc_waiting_emp(w.db), 0);
  gOnPoll = nullptr;
  ASSERT_TRUE(added);
  std::string first = w.text("select en from hour order by id limit 1;");
  std::string second = first == "1001" ? "1002" : "1001";
  EXPECT_NE(w.hour_text("desc", kMon, first), "Founders day");
  EXPECT_EQ(w.hour_text("desc", kMon, second), "Founders day");
}

TEST(Driver, ClockingBetweenWindowsIsMarkedOutsideShiftRules) {
  World w;
  w.exec(kGapRules);
  long long id = w.clocking(1704164400, 1);
  ASSERT_EQ(proc_load(w.db, 1), 0);
  testkit::LogCapture log;
  EXPECT_EQ(proc_waiting_clocking(w.db, &w.rec), 0);
  EXPECT_EQ(w.num("select pr from clocking where id = " + std::to_string(id)), 1);
  EXPECT_TRUE(log.contains("Clocking outside shift rules: " + std::to_string(id)));
}

TEST(Driver, ClockingIsKeptWhenItsDaysCouldNotBeWritten) {
  World w;
  w.exec(kGapRules);
  long long id = w.clocking(1704164400, 1);
  ASSERT_EQ(proc_load(w.db, 1), 0);
  w.exec("alter table hour rename to hour_away;");
  testkit::LogCapture log;
  EXPECT_EQ(proc_waiting_clocking(w.db, &w.rec), 0);
  EXPECT_EQ(proc_process(w.db, const_cast<char*>("1001"), kMon), 0);
  EXPECT_EQ(w.num("select pr from clocking where id = " + std::to_string(id)), 0);
  EXPECT_FALSE(log.contains("Clocking outside shift rules"));
  // A day inside its window is not marked either, and its hour row
  // cannot be recomputed: the host sees no work done.
  long long inside = w.clocking(kMon + 28800, 1);
  proc_waiting_clocking(w.db, &w.rec);
  EXPECT_EQ(w.num("select pr from clocking where id = " + std::to_string(inside)), 0);
  w.exec("alter table hour_away rename to hour;");
  w.exec("insert into hour (en, date, processed) values ('1001', " + std::to_string(kMon) +
         ", 0);");
  w.exec("alter table hour rename to hour_away;");
  hour_type h{};
  EXPECT_EQ(proc_waiting_hour(w.db, &h), 0);
  free(h.en);
}

TEST(Driver, OnlyALoadForcedWithOneReadsTheRules) {
  World w;
  long long id = w.clocking(kMon + 28800, 1);
  EXPECT_EQ(proc_load(w.db, 0), 0);
  EXPECT_EQ(proc_waiting_clocking(w.db, &w.rec), 0);
  EXPECT_EQ(proc_load(w.db, 2), 0);
  EXPECT_EQ(proc_waiting_clocking(w.db, &w.rec), 0);
  leave_type l{};
  EXPECT_EQ(proc_waiting_leave(w.db, &l), 0);
  EXPECT_EQ(w.num("select pr from clocking where id = " + std::to_string(id)), 0);
  EXPECT_EQ(w.num("select count(*) from hour;"), 0);
  EXPECT_EQ(proc_load(w.db, 1), 0);
  w.drain_clockings();
  EXPECT_EQ(w.num("select pr from clocking where id = " + std::to_string(id)), 1);
  // Clockings of another type, deleted ones and those without an employee never wait.
  w.clocking(kMon + 30000, 1, "1001", "5");
  w.clocking(kMon + 30000, 1, "0");
  w.clocking(kMon + 30000, 1, "");
  w.exec("update clocking set del = 1 where id = " + std::to_string(w.clocking(kMon + 100, 1)));
  EXPECT_EQ(get_unprocessed_clocking(w.db, &w.rec), 0);
  EXPECT_EQ(w.rec.id, 0);
}

TEST(Driver, LeaveFromYesterdayToNextWeek) {
  World w;
  testkit::FakeClock clock(kTue + 43200);
  w.exec("insert into leavetype (id, \"desc\", paid, flexi, cat) values (10, 'Annual', 1, 0, 8);");
  w.exec("insert into leave (en, fromdate, todate, partial, type) values ('1001', " +
         std::to_string(kMon) + ", " + std::to_string(kMon + 8 * 86400) + ", 100, 10);");
  ASSERT_EQ(proc_load(w.db, 1), 0);
  leave_type l{};
  EXPECT_EQ(proc_waiting_leave(w.db, &l), 1);
  EXPECT_EQ(l.fromdate, kMon);
  EXPECT_EQ(w.num("select processed from leave;"), 1);
  EXPECT_EQ(w.num("select count(*) from hour;"), 2);
  EXPECT_EQ(w.hour("hours8", kMon), 28800);
  EXPECT_EQ(w.hour_text("\"desc\"", kTue), "Annual");
  EXPECT_EQ(w.hour("awol", kTue), 0);
  EXPECT_EQ(proc_waiting_leave(w.db, &l), 0);
  // A deleted row set back to unprocessed is recomputed without it.
  w.exec("update leave set deleted = 99, processed = 0;");
  EXPECT_EQ(proc_waiting_leave(w.db, &l), 1);
  EXPECT_EQ(w.hour("awol", kMon), 1);
  // A NULL processed flag waits only on a live row.
  w.exec("update leave set processed = NULL;");
  EXPECT_EQ(proc_waiting_leave(w.db, &l), 0);
  free(l.en);
}

TEST(Driver, EmployeesMoveOnDayByDayAndLastdateFollows) {
  World w;
  testkit::FakeClock clock(kWed + 43200);
  w.clocking(kMon + 28200, 1);
  w.clocking(kMon + 66600, 0);
  ASSERT_EQ(proc_load(w.db, 1), 0);
  w.drain_clockings();
  ASSERT_EQ(proc_load(w.db, 1), 0);  // restarts at the last hour row: Monday
  const time_t want[] = {kTue + 1, kWed + 1, kWed + 86400 + 1, kWed + 86400 + 1};
  for (time_t lastdate : want) {
    EXPECT_EQ(proc_waiting_emp(w.db), 0);
    EXPECT_EQ(w.num("select lastdate from gloproc;"), lastdate);
  }
  EXPECT_EQ(w.hour("awol", kTue), 1);
  EXPECT_EQ(w.hour("awol", kWed), 1);
  EXPECT_EQ(w.hour("hours2", kMon), 28800);
  EXPECT_EQ(w.num("select count(*) from hour;"), 3);
  EXPECT_GT(gPolls, 0);
}

TEST(Driver, ExpiredEmployeesAreLeftOut) {
  World w;
  testkit::FakeClock clock(kWed + 43200);
  w.add_employee("1002");
  w.add_employee("1003");
  w.exec("update emp set exdate = " + std::to_string(kMon) + " where en = '1002';");
  w.exec("update emp set exdate = " + std::to_string(kTue) + " where en = '1003';");
  ASSERT_EQ(proc_load(w.db, 1), 0);
  for (int i = 0; i < 4; i++) proc_waiting_emp(w.db);
  EXPECT_EQ(w.num("select count(*) from hour where en = '1002';"), 0);
  // Loaded (exdate above lastdate), processed only before its expiry.
  EXPECT_EQ(w.num("select count(*) from hour where en = '1003';"), 1);
  EXPECT_EQ(w.num("select count(*) from hour where en = '1001';"), 3);
}

TEST(Driver, SetCounterStopsTheWalks) {
  World w;
  testkit::FakeClock clock(kWed + 43200);
  w.exec("update emp set carea = 1;");
  ASSERT_EQ(proc_load(w.db, 1), 0);
  for (volatile sig_atomic_t* counter :
       {&gSignalTermCount, &gSignalIntCount, &gSignalCustom00Count, &gSignalCustom01Count}) {
    *counter = 1;
    EXPECT_EQ(proc_waiting_emp(w.db), 0);
    EXPECT_EQ(proc_waiting_emp_direction(w.db, 0), 0);
    *counter = 0;
  }
  EXPECT_EQ(w.num("select count(*) from hour;"), 0);
  EXPECT_EQ(w.num("select lastdate from gloproc;"), kMon);
  EXPECT_EQ(w.num("select carea from emp;"), 1);
  EXPECT_TRUE(gSentSignals.empty());
}

TEST(Driver, DirectionPassSetsOneEmployeeOutPerCall) {
  World w;
  w.add_employee("1002");
  w.exec("update emp set carea = 3, cstat = 0 where en = '1001';");
  w.exec("update emp set carea = 0, cstat = 1 where en = '1002';");
  testkit::FakeClock clock(kTue + 5400);  // Monday's window ended at 00:30
  ASSERT_EQ(proc_load(w.db, 1), 0);
  EXPECT_EQ(proc_waiting_emp_direction(w.db, 0), 0);  // next: Wednesday 00:30
  clock.advance_s(86400);
  time_t now = kTue + 5400 + 86400;
  EXPECT_EQ(proc_waiting_emp_direction(w.db, 0), 1);
  EXPECT_EQ(gSentSignals, std::vector<int>{36});
  EXPECT_EQ(w.num("select count(*) from emp where carea + cstat = 0;"), 1);
  EXPECT_EQ(proc_waiting_emp_direction(w.db, 0), 1);
  EXPECT_EQ(gSentSignals, (std::vector<int>{36, 36}));
  EXPECT_EQ(proc_waiting_emp_direction(w.db, 0), 0);
  std::string n = std::to_string(now);
  EXPECT_EQ(w.num("select count(*) from emp where carea = 0 and cstat = 0 and careatime = " + n +
                  " and cstattime = " + n + " and tstamp = " + n + ";"),
            2);
  // Bit value 2 of autoproc turns the pass off.
  w.exec("update emp set carea = 1;");
  w.exec("update gloproc set autoproc = 3;");
  ASSERT_EQ(proc_load(w.db, 1), 0);
  clock.advance_s(86400);
  EXPECT_EQ(proc_waiting_emp_direction(w.db, 0), 0);
}

TEST(Driver, DirectionPassUsesLocalTime) {
  World w;
  set_tz("Europe/Berlin");
  w.exec("update emp set carea = 1;");
  // 23:45 UTC is Tuesday 00:45 in Berlin: Monday's window (to 00:30 local)
  // is over, so the next end is Wednesday 00:30.
  testkit::FakeClock clock(kMon + 86400 - 900);
  ASSERT_EQ(proc_load(w.db, 1), 0);
  EXPECT_EQ(proc_waiting_emp_direction(w.db, 0), 0);
  EXPECT_EQ(gglorules->autoproc, 1);
  ASSERT_NE(gfirstemp, nullptr);
  EXPECT_EQ(gfirstemp->mustbeoutby, kWed + 1800);
  set_tz("UTC");
}

}  // namespace
