// Date, time and zone instructions on the interpreter, with the clock of
// this process only (the test root's time base) and stand-in programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ins_fixture.h"
#include "platform/timebase.h"
#include "settings_fixture.h"
#include "state_ins_datetime.h"
#include "timekeep.h"

namespace {

using fixture::ScopedTz;
using fixture::utc;
using ins::Ins;

// Adds a recorder in place of the hwclock program. Its arguments are appended to a file under the
// test root, so a test can tell what was asked for without touching a real hardware clock.
struct Clock : Ins {
  Clock() {
    root.stand_in("hwclock", "echo \"$@\" >> '" + root.path("/hwclock.args") + "'\n");
  }
  // An empty result means that hwclock was never started, since the file comes into being with the
  // first call.
  std::string hwclock_args() const {
    return root.exists("/hwclock.args") ? root.read_file("/hwclock.args") : "";
  }
  // Reads the program's own time base, which the tests fake, and converts it with the zone that
  // ScopedTz has set.
  struct tm local_now() const {
    time_t now = timebase_now();
    struct tm tm {};
    localtime_r(&now, &tm);
    return tm;
  }
};

TEST(DateRules, GregorianLeapYearsAndTheRange) {
  struct Case {
    int y, m, d, ok;
  };
  // 2100 is divisible by 100 but not by 400, so it has no 29 February, while 2000 has one. The
  // accepted years run from 2000 to 2100, both included.
  const Case cases[] = {{2028, 2, 29, 1}, {2027, 2, 29, 0}, {2100, 2, 29, 0}, {2000, 2, 29, 1},
                        {2100, 12, 31, 1}, {2101, 1, 1, 0}, {1999, 12, 31, 0}, {2026, 4, 31, 0},
                        {2026, 13, 1, 0}, {2026, 1, 0, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(state_date_ok(c.y, c.m, c.d), c.ok) << c.y << "-" << c.m << "-" << c.d;
}

TEST(SetDt, DateByEachFormatKeepsTheTimeOfDay) {
  ScopedTz tz("Europe/London");
  struct Case {
    int format;
    uint32_t lcn;
    int err, y, m, d;
  };
  // lcn holds the date as plain digits, ordered by the format: 6 is day, month, year; 10 is year,
  // month, day; 2 is month, day, year. A leading zero is lost, so 2292028 is 02/29/2028. 20
  // January 2038 is a real date but is refused, as signed 32-bit time ends on the 19th.
  const Case cases[] = {
      {6, 29022028, 0, 2028, 2, 29}, {10, 20280229, 0, 2028, 2, 29}, {2, 2292028, 0, 2028, 2, 29},
      {6, 29022027, 9, 0, 0, 0},     {6, 29022100, 9, 0, 0, 0},      {6, 31121999, 9, 0, 0, 0},
      {10, 21010101, 9, 0, 0, 0},    {6, 20012038, 9, 0, 0, 0},      {6, 15072030, 0, 2030, 7, 15},
  };
  for (const Case& c : cases) {
    // A new fixture for each case starts with an empty clocking table and no recorded hwclock
    // call, so the counts below belong to one date.
    Clock t;
    testkit::FakeClock clock(utc(2026, 12, 19, 10, 11, 12));
    t.us->gd->DateFormat = c.format;
    t.vm->reg->lcn = c.lcn;
    t.one("SetDT", {15});
    EXPECT_EQ(t.vm->reg->err, c.err) << c.lcn;
    struct tm now = t.local_now();
    // A refused date must leave no trace: the time stays as it was, hwclock is not started and no
    // row is written.
    if (c.err != 0) {
      EXPECT_EQ(timebase_now(), utc(2026, 12, 19, 10, 11, 12)) << c.lcn;
      EXPECT_EQ(t.hwclock_args(), "");
      EXPECT_EQ(t.db().int64("select count(*) from clocking;"), 0);
      continue;
    }
    // Compared in local time on purpose. For 15 July 2030 London is an hour ahead of UTC, so
    // keeping 10:11:12 on the wall means 09:11:12 UTC.
    EXPECT_EQ(now.tm_year + 1900, c.y) << c.lcn;
    EXPECT_EQ(now.tm_mon + 1, c.m);
    EXPECT_EQ(now.tm_mday, c.d);
    // Local 10:11:12 stays, also across the summer-time change.
    EXPECT_EQ(now.tm_hour, 10) << c.lcn;
    EXPECT_EQ(now.tm_min, 11);
    EXPECT_EQ(now.tm_sec, 12);
    // The new time must also reach the hardware clock, written in UTC, or a restart would bring
    // the old one back.
    EXPECT_NE(t.hwclock_args().find("-w -u\n"), std::string::npos);
    EXPECT_EQ(t.db().int64("select count(*) from clocking where ty = 104 and dt1 = 3 and en like '-%' "
                           "and dt2 like '15 %';"),
              1);
    EXPECT_EQ(gSignalCustom00Count, 1);
  }
}

TEST(SetDt, TimeFromOneReading) {
  ScopedTz tz("UTC");
  struct Case {
    uint32_t lcn;
    int err;
  };
  // The digits are hours, minutes and seconds, so 1 is 00:00:01. Second 60, minute 60 and hour 24
  // are refused. So is 0, which means that midnight exactly cannot be set this way.
  const Case cases[] = {{123456, 0}, {0, 7}, {235960, 7}, {240000, 7}, {236000, 7}, {1, 0}};
  for (const Case& c : cases) {
    Clock t;
    testkit::FakeClock clock(utc(2026, 12, 19, 10, 11, 12));
    t.vm->reg->lcn = c.lcn;
    t.one("SetDT", {14});
    EXPECT_EQ(t.vm->reg->err, c.err) << c.lcn;
    if (c.err == 0) {
      // Splits the number as the instruction must: 123456 gives 12, then 1234 % 100 = 34, then 56.
      EXPECT_EQ(timebase_now(), utc(2026, 12, 19, c.lcn / 10000, c.lcn / 100 % 100, c.lcn % 100));
      EXPECT_EQ(t.db().int64("select count(*) from clocking where ty = 104 and dt2 like '14 %';"), 1);
    } else {
      EXPECT_EQ(t.hwclock_args(), "") << c.lcn;
      EXPECT_EQ(gSignalCustom00Count, 0);
    }
  }
}

TEST(SetDt, HardwareClockFailureStillRecordsAndOtherSelectorsOnlyClearErr) {
  ScopedTz tz("UTC");
  Clock t;
  testkit::FakeClock clock(utc(2026, 12, 19, 10, 11, 12));
  // Replaces the recorder with a program that fails. The error is reported as 11, but the system
  // time has already moved to 08:00:00, so the record and the refresh request must still be made.
  t.root.stand_in("hwclock", "exit 1\n");
  t.vm->reg->lcn = 80000;
  t.one("SetDT", {14});
  EXPECT_EQ(t.vm->reg->err, 11);
  EXPECT_EQ(timebase_now(), utc(2026, 12, 19, 8, 0, 0));
  EXPECT_EQ(t.db().int64("select count(*) from clocking where ty = 104;"), 1);
  EXPECT_EQ(gSignalCustom00Count, 1);
  t.vm->reg->err = 5;
  // Selector 16 sets neither date nor time. It clears the old error and adds no second row.
  t.one("SetDT", {16});
  EXPECT_EQ(t.vm->reg->err, 0);
  EXPECT_EQ(t.db().int64("select count(*) from clocking;"), 1);
}

TEST(MakeDateTime, Table) {
  ScopedTz tz("Europe/London");
  testkit::FakeClock clock(utc(2026, 12, 19, 10, 11, 12));  // winter: no summer time now
  struct Case {
    int format, ax, bx, err;
    long long ct;
  };
  // ax is the date in the configured format and bx the time; -1 takes that part from the current
  // time. Unlike SetDT with selector 14, a time of 0 is valid here and means midnight.
  const Case cases[] = {
      {6, -1, -1, 0, utc(2026, 12, 19, 10, 11, 12)},
      {6, 25122026, 70500, 0, utc(2026, 12, 25, 7, 5, 0)},
      {10, 20261225, 70500, 0, utc(2026, 12, 25, 7, 5, 0)},
      {2, 12252026, 70500, 0, utc(2026, 12, 25, 7, 5, 0)},
      {6, 29022028, 0, 0, utc(2028, 2, 29)},
      {6, 29022027, 0, 7, 99},
      {6, 29022100, 0, 7, 99},
      {6, 1011999, 0, 7, 99},
      {6, 1012101, 0, 7, 99},
      {6, -1, 240000, 7, 99},
      {6, -1, 126000, 7, 99},
      // The summer date keeps the daylight-saving flag of now (winter).
      {6, 1072026, 120000, 0, utc(2026, 7, 1, 12, 0, 0)},
  };
  for (const Case& c : cases) {
    Ins t(false);
    t.us->gd->DateFormat = c.format;
    t.x()->ax = c.ax;
    t.x()->bx = c.bx;
    // A marker that must survive a refused input: the failing cases expect 99, so ct is written
    // only on success.
    t.vm->reg->ct = 99;
    t.vm->reg->err = 0;
    t.one("MAKEDATETIME");
    EXPECT_EQ(t.vm->reg->err, c.err) << c.ax << " " << c.bx;
    EXPECT_EQ((long long)t.vm->reg->ct, c.ct) << c.ax << " " << c.bx;
  }
}

TEST(SetTz, LinksTheZoneStoresItAndAsksForARestart) {
  Ins t;
  fixture::copy_zone(t.root, "Africa/Johannesburg");
  t.root.write_file("/usr/local/bin/setphptimezone.sh",
                    "#!/bin/sh\necho ran > '" + t.root.path("/php.ran") + "'\n", 0755);
  // 999 lies just below the number that works here. The error must come before any effect, so
  // neither the script runs nor a restart is asked for.
  t.x()->ax = 999;
  t.one("SetTZ");
  EXPECT_EQ(t.vm->reg->err, 16);
  EXPECT_EQ(t.us->gs->Reboot, 0);
  EXPECT_FALSE(t.root.exists("/php.ran"));
  t.x()->ax = 1000;
  t.one("SetTZ");
  EXPECT_EQ(t.vm->reg->err, 0);
  // readlink adds no terminating zero. The zeroed buffer and the size less one make sure that
  // there is one.
  char target[512] = {0};
  ASSERT_GT(readlink(t.root.path("/etc/localtime").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), t.root.path("/usr/share/zoneinfo/Africa/Johannesburg"));
  EXPECT_EQ(t.db().text("select tz_current from thisdev;"), "Africa/Johannesburg");
  EXPECT_STREQ(t.us->gd->tz_current, "Africa/Johannesburg");
  EXPECT_TRUE(t.root.exists("/php.ran"));
  // Only the lowest bit is looked at, so other restart bits may be set as well.
  EXPECT_EQ(t.us->gs->Reboot & 1, 1);
}

TEST(IntTime, BlankServerAndTheThreadsResult) {
  // The pauses are shared by the whole process. They are cut to zero for speed and set again at
  // the end for later tests.
  utils_set_internet_time_pauses(0, 0);
  struct Case {
    const char* server;
    const char* script;
    int err, result;
  };
  // A blank server is refused at once with error 12 and no result. Otherwise INTTIME returns
  // without error, and the thread reports later: 2 when the script exits with 0, 15 when it exits
  // with 1.
  const Case cases[] = {{"", "exit 0\n", 12, 0}, {"127.0.0.1", "exit 0\n", 0, 2},
                        {"127.0.0.1", "exit 1\n", 0, 15}};
  for (const Case& c : cases) {
    Ins t;
    t.root.write_file("/usr/local/bin/setvek", std::string("#!/bin/sh\n") + c.script, 0755);
    t.root.stand_in("hwclock", "exit 0\n");
    t.us->gs->DBInitialised = 1;
    snprintf(t.us->gd->InternetTimeServer1, sizeof t.us->gd->InternetTimeServer1, "%s", c.server);
    t.one("INTTIME");
    EXPECT_EQ(t.vm->reg->err, c.err) << c.server << c.script;
    // The result is read only after the thread has cleared its busy flag; before that it may still
    // be missing. The wait also keeps the fixture alive while the thread uses it.
    EXPECT_TRUE(testkit::wait_for([&] { return t.us->gs->InternetTimeTheadBusy == 0; }, 20000));
    EXPECT_EQ(state_internettimeresult_get(t.vm->reg), c.result) << c.server << c.script;
  }
  utils_set_internet_time_pauses(5000, 4000);
}

}  // namespace
