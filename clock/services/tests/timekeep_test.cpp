/*
 * Checks the clock's time keeping: zone numbers and names, the local offset, the earliest allowed
 * time, fetching the time from servers, and switching the zone. FakeClock supplies the time and
 * RecordingRunner notes the commands, so the tests can compare both with the rows written to the
 * clocking table. The fetch runs on a detached thread, so those tests wait for its busy count to
 * return to zero before they look at results. The zone switch tests work on files under a
 * temporary root, and the switch that succeeds makes a real link there.
 */
#include "timekeep.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "platform/pathroot.h"
#include "platform/runner.h"
#include "platform/timebase.h"
#include "settings_fixture.h"

using fixture::ScopedTz;
using fixture::Terminal;
using fixture::utc;

namespace {

struct ZoneCase {
  int number;
  const char* name;
  int result;
};

TEST(TimekeepZones, NumbersGiveTheirNames) {
  // The cases sit on the edges of the number ranges: 21 gives 21 - 20 = 1 and 32 gives 12, while
  // 0, 15 and 33 fall just outside and are not in the table of named zones.
  const ZoneCase cases[] = {
      {1, "Etc/GMT+1", 0},           {13, "Etc/GMT+13", 0},      {14, "Etc/GMT+14", 0},
      {21, "Etc/GMT-1", 0},          {32, "Etc/GMT-12", 0},      {40, "Etc/GMT+0", 0},
      {1000, "Africa/Johannesburg", 0}, {2006, "Australia/North", 0}, {3007, "Europe/Zurich", 0},
      {5005, "US/Pacific", 0},       {15, "Unknown", -1},        {33, "Unknown", -1},
      {0, "Unknown", -1},
  };
  for (const auto& c : cases) {
    // Starts as "x" to show that a failed lookup also overwrites the buffer, with "Unknown".
    char name[80] = "x";
    EXPECT_EQ(utils_lookup_timezone_number(c.number, name, sizeof name), c.result) << c.number;
    EXPECT_STREQ(name, c.name) << c.number;
  }
}

// A length of 1 is refused before anything is written. Five bytes take "Euro" and the closing
// zero, and the cut name still counts as success.
TEST(TimekeepZones, ShortBuffers) {
  char one[2] = {'q', 'q'};
  EXPECT_EQ(utils_lookup_timezone_number(3001, one, 1), -1);
  EXPECT_EQ(one[0], 'q');  // untouched
  char five[5];
  EXPECT_EQ(utils_lookup_timezone_number(3001, five, sizeof five), 0);
  EXPECT_STREQ(five, "Euro");
}

// Only the shape of the name is judged here; whether the zone exists is left to the switch itself.
TEST(TimekeepZones, NamesThatMayReachAPath) {
  const std::pair<const char*, int> cases[] = {
      {"Europe/Berlin", 1}, {"Etc/GMT+3", 1}, {"America/Port-au-Prince", 1},
      {"", 0},              {"/etc/passwd", 0}, {"../../etc/passwd", 0},
      {"Europe/../../x", 0}, {"Europe//Berlin", 0}, {"Europe/Berlin; reboot", 0},
      {"a b", 0},           {"$(reboot)", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(utils_timezone_name_ok(c.first), c.second) << c.first;
}

TEST(TimekeepLocal, OffsetFollowsDaylightSaving) {
  ScopedTz tz("Europe/Berlin");
  // Noon UTC in July is two hours behind Berlin (7200 s), in January one hour (3600 s). The second
  // output carries the opposite sign, so July gives -7200.
  const std::pair<long long, int> cases[] = {{utc(2024, 7, 1, 12), 7200}, {utc(2024, 1, 15, 12), 3600}};
  for (const auto& c : cases) {
    testkit::FakeClock clock(c.first);
    int32_t local = 0, diff = 0;
    utils_get_localtime(&local, &diff);
    EXPECT_EQ(local, c.first + c.second);
    EXPECT_EQ(diff, -c.second);
  }
}

TEST(TimekeepFloor, RaisesAnEarlyClockAndRecordsIt) {
  ScopedTz tz("Europe/Berlin");
  Terminal t;
  testkit::RecordingRunner runner;
  testkit::FakeClock clock(utc(2000, 1, 1));
  // 2007-01-01 00:00 in Berlin (winter, +1).
  EXPECT_EQ(utils_get_default_time(), utc(2006, 12, 31, 23));
  utils_set_time_min(t.evm());
  EXPECT_EQ(timebase_now(), utc(2006, 12, 31, 23));
  EXPECT_TRUE(runner.ran("hwclock -w -u"));
  // The employee field holds a made-up number with a leading minus, hence the pattern '-%'.
  EXPECT_EQ(t.int64("select count(*) from clocking where ty = 104 and dt1 = 2 and en like '-%'"), 1);
  // Two blanks: one is the lead text passed in, the other starts the " date: " that utils_log_time
  // appends.
  EXPECT_EQ(t.text("select substr(dt2, 1, 8) from clocking"), "  date: ");
  EXPECT_EQ(gSignalCustom00Count, 1);  // every process re-reads

  runner.clear();
  // The clock now equals the floor exactly, and the comparison lets an equal time pass.
  utils_set_time_min(t.evm());  // not earlier now: nothing
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(t.int64("select count(*) from clocking"), 1);
}

TEST(TimekeepLogTime, AppendsBothOutputs) {
  testkit::TempRoot root;
  testkit::RecordingRunner runner;
  runner.on("/bin/date", 0, "Thu Jan  1 00:00:00 UTC 2009\n");
  // Empty output from hwclock has to show up as "No value?" instead of leaving the line blank.
  runner.on("/sbin/hwclock", 0, "");
  char* text = strdup("X");
  EXPECT_EQ(utils_log_time(&text), 0);
  EXPECT_STREQ(text, "X date: Thu Jan  1 00:00:00 UTC 2009\n hwclock: No value?\n");
  free(text);
  EXPECT_EQ(utils_log_time(nullptr), 1);
}

// Internet time: the thread is counted, so a test waits for the count.
class TimekeepInternet : public ::testing::Test {
 protected:
  // Without this each fetch would wait 5 s at its start and 4 s after each failed server. The
  // pauses are global to the process, so TearDown puts the normal ones back.
  void SetUp() override { utils_set_internet_time_pauses(0, 0); }
  void TearDown() override { utils_set_internet_time_pauses(5000, 4000); }
  // The count is raised before the thread is created and lowered as the thread's last step, so
  // zero means the work is over. Tests must wait for it before they end, because the thread still
  // uses the terminal and the runner.
  bool wait_done() {
    return testkit::wait_for([&] { return t.us->gs->InternetTimeTheadBusy == 0; }, 10000);
  }
  ScopedTz tz{"UTC"};
  Terminal t;
  testkit::RecordingRunner runner;
};

TEST_F(TimekeepInternet, SecondServerAnswersAfterTheFirstFails) {
  testkit::FakeClock clock(utc(2020, 5, 5));
  globaldata_t* gd = t.us->gd;
  strcpy(gd->InternetTimeServer1, "bad.example");
  strcpy(gd->InternetTimeServer2, "good.example");
  strcpy(gd->InternetTimeServer3, "never.example");
  gd->ntp = 1;
  runner.on("bad.example", 1);
  utils_set_time_via_internet(t.evm());
  ASSERT_TRUE(wait_done());
  std::vector<std::vector<std::string>> tried;
  // Keeps only the commands run from an argument list, which are the time programs; hwclock goes
  // through the shell and is left out.
  for (const auto& c : runner.calls())
    if (!c.shell) tried.push_back(c.argv);
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_EQ(tried[0], (std::vector<std::string>{"/usr/sbin/ntpdate", "-s", "bad.example"}));
  EXPECT_EQ(tried[1], (std::vector<std::string>{"/usr/sbin/ntpdate", "-s", "good.example"}));
  EXPECT_EQ(t.int64("select count(*) from clocking where ty = 104 and dt1 = 4"), 1);
  // "good.example" has 12 characters and the blank after it makes 13. The 2020 clock is past the
  // floor, so this is the only row in the table.
  EXPECT_EQ(t.text("select substr(dt2, 1, 13) from clocking"), "good.example ");
  EXPECT_EQ(t.us->gs->NeedToRefreshDB, 1);
}

// The first name fails on its semicolon and the second on its leading minus, so only the address
// reaches a command. With ntp not set to 1 the program is setvek.
TEST_F(TimekeepInternet, DateToolAndRejectedNames) {
  testkit::FakeClock clock(utc(2020, 5, 5));
  globaldata_t* gd = t.us->gd;
  strcpy(gd->InternetTimeServer1, "pool;reboot");
  strcpy(gd->InternetTimeServer2, "-oProxy=x");
  strcpy(gd->InternetTimeServer3, "10.0.0.1");
  utils_set_time_via_internet(t.evm());
  ASSERT_TRUE(wait_done());
  auto calls = runner.calls();
  std::vector<std::vector<std::string>> tried;
  for (const auto& c : calls)
    if (!c.shell) tried.push_back(c.argv);
  ASSERT_EQ(tried.size(), 1u);
  EXPECT_EQ(tried[0],
            (std::vector<std::string>{root_path("/usr/local/bin/setvek"), "-s", "10.0.0.1"}));
  // Looks at the shell commands too, so a rejected name may not turn up in any recorded call.
  for (const auto& c : calls) EXPECT_EQ(c.text.find("reboot"), std::string::npos) << c.text;
}

// A blank first server is an error only once the database is initialised: error 12 is set and no
// thread is started, so the count stays at zero.
TEST_F(TimekeepInternet, BlankFirstServer) {
  testkit::FakeClock clock(utc(2020, 5, 5));
  t.us->gs->DBInitialised = 1;
  utils_set_time_via_internet(t.evm());
  EXPECT_EQ(t.evm()->reg->err, 12);
  EXPECT_EQ(t.us->gs->InternetTimeTheadBusy, 0);

  // Not initialised: the thread runs, tries no server, and still applies the floor.
  t.us->gs->DBInitialised = 0;
  t.evm()->reg->err = 0;
  utils_set_time_via_internet(t.evm());
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(t.evm()->reg->err, 0);
  for (const auto& c : runner.calls()) EXPECT_TRUE(c.shell) << c.text;
}

// The 2001 clock lies before the floor. With both servers failing, the thread still raises it to
// 2007, which writes a row with source 2 but none with source 4, and the refresh counter stays
// untouched.
TEST_F(TimekeepInternet, AllServersFailingStillAppliesTheFloor) {
  testkit::FakeClock clock(utc(2001, 1, 1));
  strcpy(t.us->gd->InternetTimeServer1, "a.example");
  strcpy(t.us->gd->InternetTimeServer2, "b.example");
  runner.on(".example", 1);
  utils_set_time_via_internet(t.evm());
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(timebase_now(), utc(2007, 1, 1));
  EXPECT_EQ(t.int64("select count(*) from clocking where dt1 = 4"), 0);
  EXPECT_EQ(t.int64("select count(*) from clocking where dt1 = 2"), 1);
  EXPECT_EQ(t.us->gs->NeedToRefreshDB, 0);
}

TEST_F(TimekeepInternet, StartUpDecision) {
  struct Case {
    int on_boot;
    long long days_after_floor;
    bool fetch;
  };
  // The window is 180 days: 179 still fetches and 181 does not. The first case is far outside it
  // and fetches only because the setting asks for it.
  const Case cases[] = {{1, 1000, true}, {0, 100, true}, {0, 179, true}, {0, 181, false}};
  strcpy(t.us->gd->InternetTimeServer1, "srv.example");
  for (const auto& c : cases) {
    testkit::FakeClock clock(utc(2007, 1, 1) + c.days_after_floor * 86400);
    runner.clear();
    t.us->gd->InternetTimeOnBoot = c.on_boot;
    utils_manage_time_on_boot(t.evm());
    // Returns at once when no fetch was started, since the count never left zero.
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(runner.ran("srv.example"), c.fetch) << c.on_boot << " " << c.days_after_floor;
  }
}

// The zone switch: a real link under the root, the row, the reboot request.
class TimekeepZoneSwitch : public ::testing::Test {
 protected:
  // The switch accepts only a regular file under the zone directory, so one is copied in.
  // /etc/localtime begins as a plain file, which shows both that the link replaces it and that a
  // refusal leaves it alone.
  void SetUp() override {
    fixture::copy_zone(t.root, "Europe/Berlin");
    t.root.write_file("/usr/local/bin/setphptimezone.sh", "#!/bin/sh\nexit 0\n", 0755);
    t.root.write_file("/etc/localtime", "old");
  }
  std::string link_target() const {
    char buf[512] = "";
    // readlink adds no closing zero, so the length it returns bounds the string. A plain file
    // gives -1 and therefore an empty result.
    ssize_t n = readlink(t.root.path("/etc/localtime").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }
  Terminal t;
};

TEST_F(TimekeepZoneSwitch, LinksStoresAndAsksForReboot) {
  globaldata_t* gd = t.us->gd;
  t.sql("update thisdev set tz_new = 'Europe/Berlin', tz_current = 'UTC' where id = 1");
  strcpy(gd->tz_new, "Europe/Berlin");
  // The settings pass their own tz_new, which the switch empties.
  ASSERT_EQ(utils_set_timezone(t.evm(), gd->tz_new), 0);
  EXPECT_EQ(link_target(), t.root.path("/usr/share/zoneinfo/Europe/Berlin"));
  EXPECT_STREQ(gd->tz_current, "Europe/Berlin");
  EXPECT_STREQ(gd->tz_new, "");
  EXPECT_EQ(t.text("select tz_current || '|' || tz_new from thisdev"), "Europe/Berlin|");
  EXPECT_EQ(t.us->gs->Reboot, 1);
}

TEST_F(TimekeepZoneSwitch, RefusesBadNamesAndMissingZones) {
  testkit::RecordingRunner runner;
  // The first two fail the name check, as does the empty one. "Mars/Olympus" is well formed and
  // fails only because no such file exists.
  const char* names[] = {"../../../etc/shadow", "Europe/Berlin;reboot", "Mars/Olympus", ""};
  for (const char* n : names) {
    t.evm()->reg->err = 0;
    EXPECT_EQ(utils_set_timezone(t.evm(), n), -1) << n;
    EXPECT_EQ(t.evm()->reg->err, 16) << n;
  }
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(t.us->gs->Reboot, 0);
  EXPECT_EQ(t.root.read_file("/etc/localtime"), "old");
}

TEST_F(TimekeepZoneSwitch, AlternateDatabaseGetsNoReboot) {
  t.us->gd->altdb = 1;
  ASSERT_EQ(utils_set_timezone(t.evm(), "Europe/Berlin"), 0);
  EXPECT_EQ(link_target(), t.root.path("/usr/share/zoneinfo/Europe/Berlin"));
  EXPECT_EQ(t.us->gs->Reboot, 0);  // the row still asks: rebooting would loop
}

TEST_F(TimekeepZoneSwitch, FailedStoreReportsSeventeen) {
  // The trigger aborts the update, which comes after the link is made, so this reaches the error
  // for the row and not error 16.
  t.sql("create trigger no_tz before update of tz_current on thisdev begin select raise(abort, 'no'); end;");
  EXPECT_EQ(utils_set_timezone(t.evm(), "Europe/Berlin"), -1);
  EXPECT_EQ(t.evm()->reg->err, 17);
  EXPECT_EQ(t.us->gs->Reboot, 0);
}

}  // namespace
