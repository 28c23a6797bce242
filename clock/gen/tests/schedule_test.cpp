/*
 * Exercises the scheduler with the clock under the test's control. Weekday flags, next due times
 * and disk figures are checked from tables. The ScheduleRun tests insert rows, call schedule_load
 * to work out the due times, move the fake clock on and call schedule_check_schedule_and_chores
 * for one pass. Results are read from the schedule machine's registers, the shared gd fields and
 * the database. The order matters: the clock is set before the load, and a changed schedule or
 * chore row is loaded again before the next pass.
 */
#include "schedule.h"

#include <gtest/gtest.h>

#include <cstring>

#include "command_out.h"
#include "platform/timebase.h"
#include "settings_fixture.h"
#include "sqlbits_retention.h"
#include "state_ins_register.h"

using fixture::ScopedTz;
using fixture::Terminal;
using fixture::utc;

namespace {

// Rows list Monday first; the C library counts from Sunday.
TEST(ScheduleWeekdays, MondayFirstFlagsAgainstSundayFirstDays) {
  struct Case {
    int flag_index;  // 0 Monday .. 6 Sunday
    int wday;        // 0 Sunday .. 6 Saturday
  };
  const Case cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 0}};
  for (const auto& c : cases) {
    int days[7] = {0, 0, 0, 0, 0, 0, 0};
    days[c.flag_index] = 1;
    for (int w = 0; w < 7; ++w)
      EXPECT_EQ(schedule_day_flag(days, w), w == c.wday ? 1 : 0) << c.flag_index << " " << w;
  }
}

TEST(ScheduleNextDue, Table) {
  ScopedTz tz("UTC");
  // 2024-01-01 is a Monday.
  struct Case {
    long long now;
    int seconds;
    int days[7];
    long long due;
  };
  // A due time must lie strictly after now: one second before 01:00 gives the same Monday, but
  // exactly 01:00 gives the Monday a week later. 45296 is 12 * 3600 + 34 * 60 + 56, so 12:34:56.
  // The 31 January row crosses into February.
  const Case cases[] = {
      {utc(2024, 1, 1, 0, 59, 59), 3600, {1, 0, 0, 0, 0, 0, 0}, utc(2024, 1, 1, 1)},
      {utc(2024, 1, 1, 1, 0, 0), 3600, {1, 0, 0, 0, 0, 0, 0}, utc(2024, 1, 8, 1)},
      {utc(2024, 1, 6, 23), 0, {0, 0, 0, 0, 0, 0, 1}, utc(2024, 1, 7, 0)},
      {utc(2024, 1, 7, 12), 45296, {0, 0, 0, 0, 0, 0, 1}, utc(2024, 1, 7, 12, 34, 56)},
      {utc(2024, 1, 31, 23), 3600, {1, 1, 1, 1, 1, 1, 1}, utc(2024, 2, 1, 1)},
      {utc(2024, 1, 3, 10), 3600, {0, 0, 0, 0, 0, 0, 0}, SCHEDULE_NEVER},
  };
  for (const auto& c : cases) {
    time_t now = time_t(c.now);
    struct tm lt {};
    localtime_r(&now, &lt);
    int sod = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
    EXPECT_EQ(schedule_calc_nextdue(c.now, &lt, sod, c.seconds, c.days), c.due) << c.now;
  }
}

class ScheduleRun : public ::testing::Test {
 protected:
  // Members are constructed in this order, so the zone is UTC before the terminal is built and
  // stays so until the terminal is destroyed.
  ScopedTz tz{"UTC"};
  Terminal t;
  vm_t* svm() { return t.us->svm; }
};

TEST_F(ScheduleRun, LoadSavesNextDueAndKeepsTheMinimum) {
  testkit::FakeClock clock(utc(2024, 1, 1, 0, 59, 59));
  t.sql("insert into schedule (id, seconds, mon) values (1, 3600, 1)");
  t.sql("insert into schedule (id, seconds, tue) values (2, 7200, 1)");
  t.sql("insert into schedule (id, seconds) values (3, 7200)");
  // Row 3 has no weekday flag, so it gets SCHEDULE_NEVER and must not disturb the minimum, which
  // is row 1's Monday 01:00 and not row 2's Tuesday 02:00.
  ASSERT_EQ(schedule_load(svm(), 0), 0);
  EXPECT_EQ(t.int64("select _nextdue from schedule where id = 1"), utc(2024, 1, 1, 1));
  EXPECT_EQ(t.int64("select _nextdue from schedule where id = 2"), utc(2024, 1, 2, 2));
  EXPECT_EQ(t.int64("select _nextdue from schedule where id = 3"), SCHEDULE_NEVER);
  EXPECT_EQ(t.us->gd->ScheduleNextEventDue, utc(2024, 1, 1, 1));
}

TEST_F(ScheduleRun, TwoDueRowsRunTheLaterOneAndBothMoveOn) {
  testkit::FakeClock clock(utc(2024, 1, 1, 0, 59, 0));
  // 3590 s is 00:59:50 and 3595 s is 00:59:55, so at 01:00:00 the rows are 10 s and 5 s late and
  // one pass meets both.
  t.sql("insert into schedule (id, seconds, mon, si1, ss1) values (1, 3590, 1, 11, 'first')");
  t.sql("insert into schedule (id, seconds, mon, si1, ss1, dserial) values (2, 3595, 1, 22, 'second', 7)");
  ASSERT_EQ(schedule_load(svm(), 0), 0);
  clock.advance_s(3600 - 3540);  // 01:00:00, both due
  schedule_check_schedule_and_chores(svm());
  EXPECT_EQ(svm()->reg->si1, 22);
  EXPECT_STREQ(svm()->reg->ss1, "second");
  EXPECT_EQ(svm()->reg->sds, 7);
  EXPECT_EQ(t.int64("select count(*) from schedule where _nextdue > " + std::to_string(utc(2024, 1, 7))), 2);
}

TEST_F(ScheduleRun, DueRowRunsItsSequenceOnTheScheduleMachine) {
  testkit::FakeClock clock(utc(2024, 1, 1, 0, 59, 0));
  t.sql("insert into seq (id, source, deleted) values (500, 'SETREG 41 77\nEXITSEQ\n', 0)");
  t.sql("insert into schedule (id, seconds, mon, seqid) values (1, 3600, 1, 500)");
  ASSERT_EQ(schedule_load(svm(), 0), 0);
  clock.advance_s(60);
  schedule_check_schedule_and_chores(svm());
  EXPECT_EQ(svm()->reg->ay, 77);
  EXPECT_EQ(svm()->ip, -1);  // the schedule machine frees its code at the end
}

// A truncation of more than one batch goes on in the passes after its
// event; an event that falls due meanwhile starts its sequence afresh.
TEST_F(ScheduleRun, ATruncationGoesOnOverPassesUntilTheNextEvent) {
  testkit::FakeClock clock(utc(2024, 1, 1, 0, 59, 0));
  state_ins_register_all();
  t.us->gd->KeepClockings = 10;
  t.sql("insert into seq (id, source, deleted) values (501, 'TRUNCC\nSETREG 41 77\nEXITSEQ\n', 0)");
  t.sql("insert into schedule (id, seconds, mon, seqid) values (1, 3600, 1, 501), (2, 7200, 1, 0)");
  auto old = [&](int p_rows) {
    t.sql("with recursive k(i) as (select 1 union all select i + 1 from k where i < " + std::to_string(p_rows) +
          ") insert into clocking (t, pc) select " + std::to_string(utc(2023, 11, 1)) + ", 0 from k;");
  };
  old(3 * SQLBITS_DELETE_BATCH);
  ASSERT_EQ(schedule_load(svm(), 0), 0);
  clock.advance_s(60);
  int passes = 0;
  // ay turns 77 only when TRUNCC has finished and the next instruction runs. The clock stands
  // still here, so later passes continue the same event; the limit of 50 ends the loop if the
  // truncation never does.
  for (; svm()->reg->ay != 77 && passes < 50; passes++) schedule_check_schedule_and_chores(svm());
  EXPECT_GT(passes, 1);
  EXPECT_EQ(svm()->reg->ay, 77);
  EXPECT_EQ(t.int64("select count(*) from clocking"), 0);

  // Event 2 a minute after event 1 finds it still truncating and starts a
  // truncation of its own, leave first.
  svm()->reg->ay = 0;
  old(3 * SQLBITS_DELETE_BATCH);
  // Event 1 moves to 7140 s, 01:59:00, and event 2 stays at 7200 s, 02:00:00. Their sequences set
  // 77 and 55, so ay tells which one reached its end.
  t.sql("update schedule set seconds = 7200 - 60 where id = 1");
  t.sql("update schedule set seqid = 503 where id = 2");
  t.sql("insert into seq (id, source, deleted) values (503, 'TRUNCC\nSETREG 41 55\nEXITSEQ\n', 0)");
  ASSERT_EQ(schedule_load(svm(), 0), 0);
  clock.advance_s(3540);  // 01:59:00
  schedule_check_schedule_and_chores(svm());
  ASSERT_EQ(svm()->reg->_wait, 1);
  // This row is added when the first truncation is already under way. Only a TRUNCC started from
  // the beginning marks it deleted; going on with the old one would leave it untouched.
  t.sql("insert into leave (todate) values (" + std::to_string(utc(2023, 11, 1)) + ")");
  clock.advance_s(60);  // 02:00:00
  for (passes = 0; svm()->reg->ay != 55 && passes < 50; passes++) schedule_check_schedule_and_chores(svm());
  EXPECT_EQ(svm()->reg->ay, 55);
  EXPECT_EQ(t.int64("select count(*) from leave where deleted > 0"), 1);
  EXPECT_EQ(t.int64("select count(*) from clocking"), 0);
}

TEST_F(ScheduleRun, AnEventMoreThanAMinuteLateIsPassedOver) {
  testkit::FakeClock clock(utc(2024, 1, 1, 0, 59, 0));
  t.sql("insert into schedule (id, seconds, mon, si1) values (1, 3600, 1, 5)");
  ASSERT_EQ(schedule_load(svm(), 0), 0);
  // 00:59:00 plus 121 s is 01:01:01. The row's action is skipped, so si1 stays 0, yet its due time
  // still moves on a week; otherwise the row would stay overdue.
  clock.advance_s(60 + 61);  // 61 s after 01:00
  schedule_check_schedule_and_chores(svm());
  EXPECT_EQ(svm()->reg->si1, 0);
  EXPECT_EQ(t.int64("select _nextdue from schedule"), utc(2024, 1, 8, 1));

  t.sql("update schedule set seconds = 3600 * 2");
  ASSERT_EQ(schedule_load(svm(), 0), 0);
  clock.advance_s(3600 - 121 + 60);  // 60 s late: still run
  schedule_check_schedule_and_chores(svm());
  EXPECT_EQ(svm()->reg->si1, 5);
}

TEST_F(ScheduleRun, OldUncollectedClockings) {
  testkit::FakeClock clock(utc(2024, 3, 1, 12));
  long long local = utc(2024, 3, 1, 12);  // UTC zone: local = UTC
  t.sql("insert into clocking (pc, t) values (0, " + std::to_string(local - 7200) + ")");
  t.sql("insert into clocking (pc, t) values (1, " + std::to_string(local - 90000) + ")");
  struct Case {
    int odt, odi, exists;
  };
  // The pc 0 clocking is 7200 s old: past a limit of 3600 but not one of 10000. The pc 1 clocking
  // is 90000 s old, past both, so the 0 for 10000 shows that it does not count. A limit or an
  // interval of 0 gives 0 as well.
  const Case cases[] = {{3600, 60, 1}, {10000, 60, 0}, {0, 60, 0}, {3600, 0, 0}};
  for (const auto& c : cases) {
    t.sql("delete from chore");
    t.sql("insert into chore values (1, " + std::to_string(c.odt) + ", " + std::to_string(c.odi) + ")");
    // 7 is neither result, so a chore that left the field alone would also fail the cases that
    // expect 0.
    t.us->gd->OldClockingDataExists = 7;
    ASSERT_EQ(schedule_load(svm(), 0), 0);
    ASSERT_EQ(schedule_run_chore1(svm(), 0), 0);
    EXPECT_EQ(t.us->gd->OldClockingDataExists, c.exists) << c.odt << " " << c.odi;
  }
}

TEST_F(ScheduleRun, ExternalWatchdogPulse) {
  testkit::RecordingRunner runner;
  testkit::FakeClock clock(utc(2024, 3, 1, 12));
  t.sql("insert into chore values (2, 0, 10)");
  ASSERT_EQ(schedule_load(svm(), 0), 0);
  auto pulses = [&] {
    int n = 0;
    for (const auto& c : runner.texts()) n += c.find("echo 1 >") != std::string::npos && c.find("pioC30") != std::string::npos;
    return n;
  };
  schedule_check_schedule_and_chores(svm());  // the first pulse is one interval away
  EXPECT_EQ(pulses(), 0);
  clock.advance_s(5);
  schedule_check_schedule_and_chores(svm());
  EXPECT_EQ(pulses(), 0);
  clock.advance_s(5);
  schedule_check_schedule_and_chores(svm());
  EXPECT_EQ(pulses(), 1);
  EXPECT_TRUE(runner.ran("echo 0 >"));
  // A reload with the same interval does not postpone the next pulse.
  clock.advance_s(9);
  // The last pulse came at 10 s, so the next is due at 20 s. This reload happens at 19 s; counting
  // the interval afresh from here would put the pulse at 29 s, and the pass at 20 s would find
  // none.
  ASSERT_EQ(schedule_load(svm(), 0), 0);
  clock.advance_s(1);
  schedule_check_schedule_and_chores(svm());
  EXPECT_EQ(pulses(), 2);

  runner.clear();
  t.sql("update chore set checkolddatainterval = 0 where id = 2");
  ASSERT_EQ(schedule_load(svm(), 0), 0);
  clock.advance_s(100);
  schedule_check_schedule_and_chores(svm());
  EXPECT_FALSE(runner.ran("pioC30"));
}

TEST_F(ScheduleRun, FarChoreIntervalsDoNotWrapIntoThePast) {
  testkit::RecordingRunner runner;
  testkit::FakeClock clock(utc(2024, 3, 1, 12));
  // Now is 1709294400, and adding 2147483647 gives 3856778047, which wraps to -438189249 in a
  // signed 32-bit integer. Both chores would then look overdue and run at once, so the due time is
  // held at 2147483647.
  t.sql("insert into chore values (1, 3600, 2147483647), (2, 0, 2147483647)");
  ASSERT_EQ(schedule_load(svm(), 0), 0);
  EXPECT_EQ(t.us->gd->ScheduleNextChore1Due, 2147483647);
  EXPECT_EQ(t.us->gd->ScheduleNextChore2Due, 2147483647);
  t.us->gd->OldClockingDataExists = 5;
  schedule_check_schedule_and_chores(svm());
  EXPECT_EQ(t.us->gd->OldClockingDataExists, 5);  // chore 1 not run
  EXPECT_FALSE(runner.ran("pioC30"));
}

TEST(ScheduleDisk, Figures) {
  struct Case {
    uint64_t bsize, blocks, free;
    int rc;
    long long total, left;
    int perc;
  };
  // The percentage is the used part: 250 free of 1000 blocks gives 75. With 999 free the use is
  // 0.1 percent and comes out as 0.
  const Case cases[] = {
      {1024, 1000, 250, 0, 1024000, 256000, 75},
      {4096, 1000, 999, 0, 4096000, 4091904, 0},
      {4096, 3000000, 0, 0, 12288000000LL, 0, 100},  // beyond 32 bits
      {4096, 0, 0, -1, 0, 0, 0},                      // no blocks: no division
  };
  for (const auto& c : cases) {
    int64_t total = 0, left = 0;
    int perc = 0;
    EXPECT_EQ(schedule_disk_figures(c.bsize, c.blocks, c.free, &total, &left, &perc), c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(perc, c.perc);
  }
}

TEST(ScheduleDisk, RecordsTheDataPartitionAndStorage) {
  Terminal t;
  testkit::RecordingRunner runner;
  runner.on("grep '" + t.root.path("/mnt/flash") + "'", 0, "lrwxrwxrwx 1 root root 10 local -> " + t.root.path("/mnt/flash") + "\n");
  runner.on("grep vfat", 0, "");
  runner.on("grep ext2", 0, "/dev/sda1 on " + t.root.path("/mnt/3") + " type ext2 (rw)\n");
  // -5 lies outside 0 to 100, so the range check below also shows that ax was written.
  t.evm()->xreg->ax = -5;
  schedule_check_disk_space(t.evm());
  EXPECT_GE(t.evm()->xreg->ax, 0);
  EXPECT_LE(t.evm()->xreg->ax, 100);
  EXPECT_EQ(t.evm()->xreg->bx, 1);
  EXPECT_EQ(t.evm()->xreg->cx, 2);
  EXPECT_GT(t.int64("select diskspacetotal from _info where id = 1"), 0);
  EXPECT_EQ(t.int64("select diskspaceperc from _info where id = 1"), 100 - t.evm()->xreg->ax);
}

TEST(ScheduleStats, RequestGoesToAllBoards) {
  Terminal t(false);
  schedule_request_pic_stats(t.evm(), 0);
  std::string sent = t.bus();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(uint8_t(sent[1]), 0x40);  // address 0: every board
  EXPECT_NE(sent.find(char(COMMAND_REQUEST_SLAVE_INFO)), std::string::npos);
  EXPECT_NE(sent.find("Requested"), std::string::npos);
  // With 1 as the argument the "Requested" text is left out. The check relies on t.bus() returning
  // only what was sent since the previous call, or the first request's text would still be found.
  schedule_request_pic_stats(t.evm(), 1);
  EXPECT_EQ(t.bus().find("Requested"), std::string::npos);
}

}  // namespace
