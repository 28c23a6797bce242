/*
 * Runs the pruning of old rows, the purge of soft-deleted ones, the automatic schedules and a few
 * clocking and modem helpers against a real SQLite file, with time held at a fixed second so that
 * ages come out exact. A Retention test writes rows through a separate connection, calls the
 * function under test with the terminal's own state, then queries what is left. The purge cursor
 * is set without naming a terminal, so it outlives a test, and the purge tests set it before they
 * start. The RetentionIndexes tests need no terminal: they open database files themselves and
 * examine query plans and schema objects.
 */
#include "sqlbits_retention.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/timebase.h"
#include "settings_fixture.h"

using fixture::ScopedTz;
using fixture::Terminal;
using fixture::utc;

namespace {

const long long kNow = utc(2024, 6, 1, 12);
const long long kDay = 86400;

// Members are built from top to bottom: the zone is UTC before the terminal starts, and the fake
// clock takes over after the terminal exists. They are torn down in reverse, so the terminal
// closes its database while the zone is still UTC.
class Retention : public ::testing::Test {
 protected:
  ScopedTz tz{"UTC"};
  Terminal t;
  testkit::FakeClock clock{kNow};
  globaldata_t* gd() { return t.us->gd; }
  // Inserts a clocking that is the given number of days plus one minute old. The extra minute puts
  // a row of N days just beyond a limit of N days, so no result hangs on an exact tie.
  void clocking(long long p_id, long long p_days_old, int p_pc) {
    t.sql("insert into clocking (id, t, pc) values (" + std::to_string(p_id) + ", " +
          std::to_string(kNow - p_days_old * kDay - 60) + ", " + std::to_string(p_pc) + ")");
  }
  bool present(long long p_id) {
    return t.int64("select count(*) from clocking where id = " + std::to_string(p_id)) == 1;
  }
};

TEST_F(Retention, ClockingsKeepAtLeast32DaysUnlessCollected) {
  clocking(1, 11, 1);   // collected, older than 10 days: goes
  clocking(2, 31, 0);   // uncollected, within 32 days: stays
  clocking(3, 33, 0);   // uncollected, beyond 32 days: goes
  clocking(4, 9, 1);    // collected, within 10 days: stays
  gd()->KeepClockings = 10;
  utils_truncate_clockings(t.evm());
  EXPECT_FALSE(present(1));
  EXPECT_TRUE(present(2));
  EXPECT_FALSE(present(3));
  EXPECT_TRUE(present(4));
  // The call itself raises a KeepClockings below 32 to 32, after using the 10 for the collected
  // rows. That is why row 1, at 11 days, went in the first call, while row 5, collected and 20
  // days old, survives the second.
  EXPECT_EQ(gd()->KeepClockings, 32);
  clocking(5, 20, 1);
  utils_truncate_clockings(t.evm());  // now keeps collected rows up to 32 days
  EXPECT_TRUE(present(5));
}

TEST_F(Retention, KeepTable) {
  struct Case {
    int keep;
    int days_old;
    int pc;
    bool kept;
  };
  // Above 32 days the setting holds for uncollected rows too, so one of 401 days goes at 400. Zero
  // and negative settings switch the pruning off. 30000 days are 2,592,000,000 seconds, more than
  // a signed 32-bit value holds; wrapped, they would turn negative, move the limit into the future
  // and delete the row of 10 days.
  const Case cases[] = {
      {400, 401, 0, false}, {400, 399, 1, true}, {0, 5000, 1, true}, {-3, 5000, 1, true},
      // Beyond 32-bit seconds: nothing is old enough, nothing goes.
      {30000, 10, 1, true}, {2147483647, 10, 1, true},
  };
  for (const auto& c : cases) {
    t.sql("delete from clocking");
    clocking(1, c.days_old, c.pc);
    gd()->KeepClockings = c.keep;
    utils_truncate_clockings(t.evm());
    EXPECT_EQ(present(1), c.kept) << c.keep << " " << c.days_old;
  }
}

TEST_F(Retention, AlternateDatabaseTruncatesNothing) {
  clocking(1, 1000, 1);
  gd()->KeepClockings = 10;
  // With altdb set, even a collected row of 1000 days survives a limit of 10 days.
  gd()->altdb = 1;
  utils_truncate_clockings(t.evm());
  utils_truncate_hours(t.evm());
  EXPECT_TRUE(present(1));
}

TEST_F(Retention, HoursAndLeave) {
  t.sql("insert into hour (id, date) values (1, " + std::to_string(kNow - 50 * kDay) + ")");
  t.sql("insert into hour (id, date) values (2, " + std::to_string(kNow - 30 * kDay) + ")");
  t.sql("insert into leave (id, todate, deleted) values (1, " + std::to_string(kNow - 50 * kDay) + ", 0)");
  t.sql("insert into leave (id, todate, deleted) values (2, " + std::to_string(kNow - 30 * kDay) + ", 0)");
  gd()->KeepClockings = 40;
  utils_truncate_hours(t.evm());
  utils_truncate_leave(t.evm());
  // The concatenation is the single id 2 only if row 1 went and row 2 stayed.
  EXPECT_EQ(t.int64("select group_concat(id) from hour"), 2);
  // Leave is not removed but marked: the deleted column receives the current second, and the row
  // itself is left for a later purge. Leave that ended within the 40 days keeps its 0.
  EXPECT_EQ(t.int64("select deleted from leave where id = 1"), kNow);
  EXPECT_EQ(t.int64("select deleted from leave where id = 2"), 0);
}

TEST_F(Retention, PurgeGoesTableByTableThenMovesOn) {
  // Cursor 0 stands for emp. Without this the test would start at whatever table an earlier purge
  // in the same process had reached.
  sqlbits_set_purge_cursor(0);
  t.sql("insert into emp (id, en, deleted) values (1, 'a', 100), (2, 'b', 0)");
  t.sql("insert into workgroup (id, deleted) values (1, 100)");
  // With a period of 0 a row may go as soon as its deletion time has passed, so the mark of 100 is
  // enough. A deleted value of 0 means a live row, which is why emp 2 stays.
  gd()->deleteperiod = 0;
  t.evm()->ip = 40;
  sqlbits_delete_db_entries(t.evm());  // emp
  EXPECT_EQ(t.int64("select group_concat(id) from emp"), 2);
  EXPECT_EQ(t.int64("select count(*) from workgroup"), 1);
  EXPECT_EQ(t.evm()->ip, 40);
  // One call handles one table, even an empty one. The call above was the first and these are 25
  // more, so 26 are done and workgroup, the 27th, must still be untouched.
  for (int i = 1; i < 26; ++i) sqlbits_delete_db_entries(t.evm());
  EXPECT_EQ(t.evm()->ip, 40);
  EXPECT_EQ(t.int64("select count(*) from workgroup"), 1);
  sqlbits_delete_db_entries(t.evm());  // workgroup, the 27th
  EXPECT_EQ(t.int64("select count(*) from workgroup"), 0);
  // The instruction pointer stays at 40 for as long as the round is unfinished and moves on to 41
  // with the last table, when the cursor also returns to 0 for the next round.
  EXPECT_EQ(t.evm()->ip, 41);
  EXPECT_EQ(sqlbits_purge_cursor(), 0);
}

// More soft-deleted cards than one batch: the cursor stays on card until
// none is left, each call deletes at most a batch, and rows deleted during
// the purge after its first call are not taken.
TEST_F(Retention, PurgeStaysOnATableForItsBatches) {
  // Two and a half batches, so that the last batch is a partial one. With a batch of 100 this
  // would be 250 rows, needing three calls.
  const int n = SQLBITS_DELETE_BATCH * 5 / 2;
  t.sql("with recursive k(i) as (select 1 union all select i + 1 from k where i < " + std::to_string(n) +
        ") insert into card (lcn, deleted) select i, " + std::to_string(kNow - 100) + " from k;");
  t.sql("insert into card (lcn, deleted, cnv) values (" + std::to_string(n + 1) + ", " + std::to_string(kNow - 100) +
        ", -1)");  // mark pending: stays
  gd()->deleteperiod = 0;
  sqlbits_set_purge_cursor(5);  // card
  t.evm()->ip = 40;
  long long left = t.int64("select count(*) from card");
  int calls = 0;
  // The limit of 100 calls ends the loop if the cursor never leaves card, so a stuck purge shows
  // up as a failure below rather than as a hang.
  while (sqlbits_purge_cursor() == 5 && calls < 100) {
    EXPECT_EQ(sqlbits_delete_db_entries(t.evm()), 1);
    long long now_left = t.int64("select count(*) from card");
    EXPECT_LE(left - now_left, SQLBITS_DELETE_BATCH);
    left = now_left;
    if (calls++ == 0) {
      clock.advance_s(10);
      // Moves the mark of card n to 5 seconds after the start, while the clock now stands 10
      // seconds after it. A limit worked out afresh in each call would take this card; the limit
      // of the first call leaves it. The card must also have survived the first batch, or there
      // would be nothing here to update.
      t.sql("update card set deleted = " + std::to_string(kNow + 5) + " where lcn = " + std::to_string(n));
    }
  }
  EXPECT_GT(calls, 2);
  // Two cards are left: n, whose mark is newer than the start of the purge, and n + 1, whose cnv
  // of -1 holds it back.
  EXPECT_EQ(t.text("select group_concat(lcn) from (select lcn from card order by lcn)"), std::to_string(n) + "," + std::to_string(n + 1));
  EXPECT_EQ(t.evm()->ip, 40);
  EXPECT_EQ(sqlbits_delete_db_entries(t.evm()), 0);  // cat: nothing to purge
}

TEST_F(Retention, PurgePeriodTable) {
  struct Case {
    uint32_t period;
    long long deleted_at;
    bool kept;
  };
  // The second value is a deletion time, not an age: 7200 seconds ago is past a period of 3600, 60
  // seconds ago is not. For the last case kNow is 1,717,243,200, so subtracting 4,000,000,000
  // gives a negative limit. In unsigned 32-bit arithmetic it would wrap to 2,012,210,496, later
  // than now, and the row would be lost.
  const Case cases[] = {
      {3600, kNow - 7200, false},
      {3600, kNow - 60, true},
      {4000000000u, kNow - 1000000, true},  // longer than the clock's age: nothing goes
  };
  for (const auto& c : cases) {
    // A call moves the cursor on once emp is finished, so it is set back for the next case.
    sqlbits_set_purge_cursor(0);
    t.sql("delete from emp");
    t.sql("insert into emp (id, en, deleted) values (1, 'a', " + std::to_string(c.deleted_at) + ")");
    gd()->deleteperiod = c.period;
    sqlbits_delete_db_entries(t.evm());
    EXPECT_EQ(t.int64("select count(*) from emp") == 1, c.kept) << c.period;
  }
}

TEST_F(Retention, AutomaticSchedules) {
  // A row that already exists under -800 must keep its own time, which the 12345 makes
  // recognisable.
  t.sql("insert into schedule (seqid, seconds, sun) values (-800, 12345, 1)");
  gd()->modem = 0;
  sqlbits_set_auto_schedules(t.evm());
  EXPECT_EQ(t.int64("select seconds from schedule where seqid = -800"), 12345);
  EXPECT_EQ(t.int64("select mon + tue + wed + thu + fri + sat + sun from schedule where seqid = -10"), 7);
  // The time is checked against a range, from 3600 up to but not including 18000, because no exact
  // value is promised.
  long long s = t.int64("select seconds from schedule where seqid = -10");
  EXPECT_GE(s, 3600);
  EXPECT_LT(s, 18000);
  EXPECT_EQ(t.int64("select count(*) from schedule where seqid = -11"), 0);

  // Starts from an empty table again, as existing rows would hide what the modem setting changes.
  t.sql("delete from schedule");
  gd()->modem = 1;
  sqlbits_set_auto_schedules(t.evm());
  EXPECT_EQ(t.int64("select mon + tue + wed + thu + fri + sat from schedule where seqid = -10"), 0);
  EXPECT_EQ(t.int64("select sun from schedule where seqid = -10"), 1);
  // The sum is 1 when exactly one of the two days is set, so either Sunday or Monday is accepted,
  // but not both and not neither.
  EXPECT_EQ(t.int64("select sun + mon from schedule where seqid = -11"), 1);
  EXPECT_LT(t.int64("select seconds from schedule where seqid = -11"), 2700);
  EXPECT_EQ(t.int64("select mon from schedule where seqid = -800"), 1);
  // Setting a schedule that already exists succeeds and must not add a second row with the same
  // seqid, which the count below confirms.
  EXPECT_EQ(sqlbits_set_auto_schedule(t.evm(), -10, 1, 1, 1, 1, 1, 1, 1, 1, "x"), 0);
  EXPECT_EQ(t.int64("select count(*) from schedule where seqid = -10"), 1);
}

TEST_F(Retention, FailuresReachTheErrorRegister) {
  // The triggers make SQLite abort the delete and the insert, so the failure comes from the
  // statement itself while the connection stays usable.
  t.sql("create trigger no_delete before delete on clocking begin select raise(abort, 'no'); end;");
  t.sql("create trigger no_insert before insert on schedule begin select raise(abort, 'no'); end;");
  clocking(1, 1000, 1);
  gd()->KeepClockings = 40;
  utils_truncate_clockings(t.evm());
  EXPECT_EQ(t.evm()->reg->err, -7);
  EXPECT_NE(t.us->gs->SQLError, 0);
  EXPECT_TRUE(present(1));
  t.us->gs->SQLError = 0;
  // The results tell the failures apart: 3 when the insert is refused, 1 when there is no
  // database. The error register likewise holds -7 after the failed delete and -5 after the failed
  // insert.
  EXPECT_EQ(sqlbits_set_auto_schedule(t.evm(), -10, 1, 1, 1, 1, 1, 1, 1, 1, "x"), 3);
  EXPECT_EQ(t.evm()->reg->err, -5);
  sqlite3* db = gd()->db;
  gd()->db = nullptr;
  EXPECT_EQ(sqlbits_set_auto_schedule(t.evm(), -10, 1, 1, 1, 1, 1, 1, 1, 1, "x"), 1);
  // The handle has to go back, because the terminal closes its database only when this pointer is
  // set.
  gd()->db = db;
}

TEST_F(Retention, InformationRow) {
  // This zone lies on top of the fixture's UTC and is undone first, at the end of the test, so the
  // fixture still restores the zone it found.
  ScopedTz berlin("Europe/Berlin");  // summer: local = UTC + 2 h
  t.evm()->serial = 4321;
  t.evm()->reg->crid = 3;
  // The apostrophes in the employee number and in the text must arrive in the row as they are;
  // pasted unescaped into a statement they would end the string early.
  ASSERT_EQ(sqlbits_add_info_clocking(t.evm(), 104, "-7'x", 9, 4, "it's", 55), 0);
  // Joins the columns into one text so that a single comparison covers the row. t and ot hold
  // local time, 7200 seconds ahead, gd holds the offset as -7200, and tstamp stays in UTC. In SQL
  // a null joined to a text gives null, so the empty scn has to be stored as an empty string.
  EXPECT_EQ(t.text("select pc||','||pr||','||(t - " + std::to_string(kNow) + ")||','||(ot - t)||','||gd||','||en||','||ty||','||ds||','||r||','||aid||','||stat||','||cn||','||scn||','||del||','||dt1||','||dt2||','||(tstamp - " + std::to_string(kNow) + ")||','||fpq from clocking"),
            "0,0,7200,0,-7200,-7'x,104,4321,3,-1,2,9,,0,4,it's,0,55");
  sqlite3* db = gd()->db;
  gd()->db = nullptr;
  EXPECT_EQ(sqlbits_add_info_clocking(t.evm(), 104, "-1", 0, 0, "", 0), 1);
  gd()->db = db;
}

TEST_F(Retention, ModemTimeLayouts) {
  // Day, month, hour, minute and second all differ, so swapped fields show up in the text.
  long long when = utc(2021, 3, 4, 5, 6, 7);
  t.sql("update thisdev set modemtime = " + std::to_string(when) + ", modemphone = '+27821234567890123456789'");
  const std::pair<int, const char*> cases[] = {
      {2, "03/04/2021 05:06:07"}, {10, "2021/03/04 05:06:07"}, {6, "04/03/2021 05:06:07"}};
  for (const auto& c : cases) {
    gd()->DateFormat = c.first;
    char buf[24] = "";
    ASSERT_EQ(sqlbits_get_m_time(t.evm(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.second);
  }
  char phone[24];
  ASSERT_EQ(sqlbits_get_m_phone(t.evm(), phone, sizeof phone), 0);
  // The stored number has 24 characters and the buffer 24 bytes. One byte goes to the terminator,
  // so 23 characters remain and the final 9 is lost.
  EXPECT_STREQ(phone, "+2782123456789012345678");  // cut to the buffer
  t.sql("update thisdev set modemtime = 0");
  gd()->DateFormat = 6;
  char buf[24];
  sqlbits_get_m_time(t.evm(), buf, sizeof buf);
  EXPECT_STREQ(buf, "01/01/1970 00:00:00");
}

TEST_F(Retention, RandomCheckRecency) {
  struct Case {
    int ty;
    int checktime;
    int result;
  };
  // The answer is 0 when the card was checked recently and 1 when it was not. For 0, the card's
  // newest row must have type 64 and be no older than checktime: at 100 seconds it passes 300 but
  // not 60. The older row of type 1 is there to show that the newest one decides.
  const Case cases[] = {{64, 300, 0}, {64, 60, 1}, {1, 300, 1}};
  strcpy(t.evm()->reg->scn, "777");
  for (const auto& c : cases) {
    t.sql("delete from clocking");
    t.sql("insert into clocking (scn, ty, tstamp) values ('777', 1, " + std::to_string(kNow - 5000) + ")");
    t.sql("insert into clocking (scn, ty, tstamp) values ('777', " + std::to_string(c.ty) + ", " +
          std::to_string(kNow - 100) + ")");
    t.evm()->dreg->checktime = c.checktime;
    EXPECT_EQ(sqlbits_recently_checked(t.evm()), c.result) << c.ty << " " << c.checktime;
  }
  // A card without a text number goes by its stored number, as its rows keep it.
  t.evm()->reg->scn[0] = '\0';
  t.evm()->reg->icn = 9;
  // The row below carries cn 9, the icn, and not this number, so a lookup by lcn would find
  // nothing.
  t.evm()->reg->lcn = 1001;
  t.evm()->dreg->checktime = 300;
  t.sql("delete from clocking");
  t.sql("insert into clocking (scn, cn, ty, tstamp) values ('', 9, 64, " + std::to_string(kNow - 100) + ")");
  EXPECT_EQ(sqlbits_recently_checked(t.evm()), 0);
  t.evm()->reg->icn = 8;
  EXPECT_EQ(sqlbits_recently_checked(t.evm()), 1);
}

TEST_F(Retention, RandomCheckTieGoesToTheFirstRowWritten) {
  // Two rows of the card in one second: the answer is the one the statement
  // gave before the history had an index.
  strcpy(t.evm()->reg->scn, "777");
  t.evm()->dreg->checktime = 300;
  t.sql("insert into clocking (scn, cn, ty, tstamp) values ('777', 9, 64, " + std::to_string(kNow - 100) +
        "), ('777', 9, 1, " + std::to_string(kNow - 100) + ")");
  // The row of type 64 was written first, so 0 shows that it won the tie; the second row, of type
  // 1, would give 1. The call after it repeats this for the lookup by cn, which uses a different
  // index.
  EXPECT_EQ(sqlbits_recently_checked(t.evm()), 0);
  t.evm()->reg->scn[0] = '\0';
  t.evm()->reg->icn = 9;
  EXPECT_EQ(sqlbits_recently_checked(t.evm()), 0);
}

// Old rows beyond one batch: every call holds at most a batch of each table,
// and the run ends as the one statement of its start would have left the
// tables (collected rows 20 days old still go after KeepClockings became 32).
TEST_F(Retention, TruncationStepsInBoundedBatches) {
  const int n = SQLBITS_DELETE_BATCH * 5 / 2;
  // Uses the same extra minute as clocking(), as text ready to be put into a statement.
  auto old = [](int p_days) { return std::to_string(kNow - p_days * kDay - 60); };
  const std::string rows = "with recursive k(i) as (select 1 union all select i + 1 from k where i < " +
                           std::to_string(n) + ") ";
  // Ids 1..n collected 20 days old (go), n+1..2n uncollected 20 days old
  // (stay), 2n+1..3n uncollected 40 days old (go).
  t.sql(rows + "insert into clocking (id, t, pc) select i, " + old(20) + ", 1 from k;");
  t.sql(rows + "insert into clocking (id, t, pc) select " + std::to_string(n) + " + i, " + old(20) + ", 0 from k;");
  t.sql(rows + "insert into clocking (id, t, pc) select " + std::to_string(2 * n) + " + i, " + old(40) +
        ", 0 from k;");
  t.sql(rows + "insert into hour (date) select " + old(50) + " from k;");
  clocking(3 * n + 1, 5, 1);
  t.sql("insert into hour (date) values (" + old(5) + ")");
  gd()->KeepClockings = 10;
  int calls = 0;
  long long clockings = t.int64("select count(*) from clocking"), hours = t.int64("select count(*) from hour");
  for (int more = 1; more && calls < 100; calls++) {
    // The flag is true for the first call only and marks the start of a run, where the age limits
    // are fixed. The result says whether another call is needed. Rows are counted after every
    // step, since a total at the end could not show that one call had deleted too much.
    more = utils_truncate_step(t.evm(), calls == 0);
    long long c = t.int64("select count(*) from clocking"), h = t.int64("select count(*) from hour");
    EXPECT_LE(clockings - c, SQLBITS_DELETE_BATCH);
    EXPECT_LE(hours - h, SQLBITS_DELETE_BATCH);
    clockings = c;
    hours = h;
  }
  EXPECT_GT(calls, 1);
  // Of 3n + 1 clockings the 2n old ones go. The n uncollected rows of 20 days stay because
  // uncollected rows are kept for 32 days, and the extra one is only 5 days old.
  EXPECT_EQ(t.int64("select count(*) from clocking"), n + 1);
  EXPECT_EQ(t.int64("select count(*) from clocking where pc = 0 and id between " + std::to_string(n + 1) +
                    " and " + std::to_string(2 * n)),
            n);
  EXPECT_TRUE(present(3 * n + 1));
  EXPECT_EQ(t.int64("select count(*) from hour"), 1);
  EXPECT_EQ(gd()->KeepClockings, 32);
}

// A file that cannot be opened gives an empty string, so the searches in it fail instead of
// passing unnoticed.
std::string slurp(const std::string& p_path) {
  std::ifstream in(p_path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Collects the statements by counting up until the function returns null, so an index added there
// is covered here without a change to the tests.
std::vector<std::string> index_statements() {
  std::vector<std::string> all;
  for (int i = 0; const char* sql = sqlbits_index_statement(i); i++) all.push_back(sql);
  return all;
}

// The query plan of a statement as one text.
std::string plan(sqlite3* p_db, const std::string& p_sql) {
  // A statement that does not compile comes back as its error text. That text lacks the expected
  // index name, so the test fails and prints the reason.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(p_db, ("explain query plan " + p_sql).c_str(), -1, &st, nullptr) != SQLITE_OK)
    return std::string("prepare failed: ") + sqlite3_errmsg(p_db);
  std::string text;
  while (sqlite3_step(st) == SQLITE_ROW) text += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "; ";
  // Column 3 of the plan rows is the readable detail, such as a SEARCH with its index or a SCAN.
  // The statement must be finalized before the caller closes the database.
  sqlite3_finalize(st);
  return text;
}

TEST(RetentionIndexes, EachStandsInTheSchema) {
  std::string schema = slurp(testkit::schema_path());
  ASSERT_FALSE(index_statements().empty());
  // The newlines on both sides demand a whole line of its own, identical to the statement in the
  // code. The next test relies on this identity when it cuts the statements out of the schema.
  for (const auto& sql : index_statements()) EXPECT_NE(schema.find("\n" + sql + "\n"), std::string::npos) << sql;
}

// The statements the main thread runs on the large tables, on a database
// made from the schema and on one from an older schema that gets the
// indexes at start-up.
TEST(RetentionIndexes, MainThreadStatementsSearchAnIndex) {
  struct Case {
    const char* sql;
    const char* index;
  };
  // The texts stand for statements issued elsewhere, with small constants in place of the real
  // limits. A change to the wording of a real statement has to be repeated here, or the plan
  // tested is no longer the plan used.
  const Case cases[] = {
      {"select ty, max(tstamp) from clocking where scn = '777';", "clocking_scn_tstamp"},
      {"select ty, max(tstamp) from clocking where cn = 9;", "clocking_cn_tstamp"},
      {"delete from clocking where t < 1 or (t < 2 and pc =1);", "clocking_pc_t"},
      {"delete from clocking where rowid in (select rowid from clocking where t < 1 or (t < 2 and pc =1) limit "
       "100);",
       "clocking_pc_t"},
      {"select 1 from clocking where t < 1 or (t < 2 and pc =1) limit 1;", "clocking_t"},
      {"select id from clocking where pc = 0 and t < 5 limit 1;", "clocking_pc"},
      {"delete from hour where date < 1;", "hour_date"},
      {"delete from hour where rowid in (select rowid from hour where date < 1 limit 100);", "hour_date"},
      {"select 1 from hour where date < 1 limit 1;", "hour_date"},
      {"delete from card where deleted > 0 and deleted < 5 and cnv >= 0;", "card_deleted"},
  };
  testkit::TempRoot root;
  std::string current = root.create_database("/var/local/data/current.db");
  std::string older = root.path("/var/local/data/older.db");
  {
    std::string schema = slurp(testkit::schema_path());
    // Makes the older schema by removing the index statements from the current one. If a statement
    // were not found, the position would be out of range and replace would throw.
    for (const auto& sql : index_statements()) schema.replace(schema.find(sql), sql.size(), "");
    testkit::Db db(older);
    db.exec(schema);
    // Proves that the cut worked; with the indexes still in place the older database would test
    // the same thing as the current one.
    ASSERT_EQ(db.int64("select count(*) from sqlite_master where name = 'clocking_t'"), 0);
  }
  for (const std::string& path : {current, older}) {
    sqlite3* db = nullptr;
    ASSERT_EQ(vindle_db_init(&db, path.c_str()), 0);
    testkit::LogCapture log;
    sqlbits_create_indexes(db);
    // On the current database the indexes already exist, and asking for them again must not count
    // as a failure.
    EXPECT_EQ(log.count("Index not created"), 0);
    for (const auto& c : cases) {
      std::string p = plan(db, c.sql);
      EXPECT_EQ(p.find("SCAN clocking"), std::string::npos) << path << ": " << c.sql << " -> " << p;
      EXPECT_EQ(p.find("SCAN hour"), std::string::npos) << path << ": " << c.sql << " -> " << p;
      EXPECT_EQ(p.find("SCAN card"), std::string::npos) << path << ": " << c.sql << " -> " << p;
      EXPECT_NE(p.find(c.index), std::string::npos) << path << ": " << c.sql << " -> " << p;
    }
    vindle_db_kill(&db);
  }
}

TEST(RetentionIndexes, OneThatCannotBeMadeIsLoggedAndTheOthersStand) {
  testkit::TempRoot root;
  std::string path = root.create_database();
  long long objects = 0;
  {
    testkit::Db db(path);
    // With the table gone, hour_date cannot be created, while clocking_t can. The object count
    // taken next is the baseline for the check at the end.
    db.exec("drop index hour_date; drop index clocking_t; drop table hour;");
    objects = db.int64("select count(*) from sqlite_master");
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(vindle_db_init(&db, path.c_str()), 0);
  {
    testkit::LogCapture log;
    sqlbits_create_indexes(db);
    EXPECT_EQ(log.count("Index not created"), 1);
    EXPECT_TRUE(log.contains("hour_date"));
  }
  vindle_db_kill(&db);
  testkit::Db check(path);
  // Exactly one object more: clocking_t was made although hour_date failed, and nothing else was
  // added.
  EXPECT_EQ(check.int64("select count(*) from sqlite_master"), objects + 1);
  EXPECT_EQ(check.int64("select count(*) from sqlite_master where name = 'clocking_t'"), 1);
}

}  // namespace
