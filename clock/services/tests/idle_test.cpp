// Idle display and board housekeeping against simulated boards on a pty and
// a real database file, with the wall clock frozen.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bus_rig.h"
#include "idle.h"
#include "sqlbits_daughter.h"
#include "libquelt.h"
#include "libvindle.h"
#include "platform/signals.h"
#include "platform/timebase.h"
#include "words.h"

namespace {

// Month and day are given as people write them: utc(2015, 3, 5) sets tm_year to 115 and tm_mon to
// 2, at noon unless told otherwise. timegm reads the fields as UTC whatever TZ says.
long long utc(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return (long long)timegm(&tm);
}

// Each expected line fills exactly 16 columns. A one-digit day leaves room for a five-letter
// month, as in Thu 5 March 2015; with day 15 the month is cut to Mar and a second space pads it
// before the year. A shorter month puts the spare column before a one-digit day instead.
TEST(CompactDate, MonthsWrittenInFullWhereTheyFit) {
  const struct {
    const char* asctime;
    int mon;
    const char* line;
  } cases[] = {
      {"Thu Mar  5 10:00:00 2015\n", 2, "Thu 5 March 2015"},
      {"Sun Mar 15 10:00:00 2015\n", 2, "Sun 15 Mar  2015"},
      {"Tue Jun 30 10:00:00 2015\n", 5, "Tue 30 June 2015"},
      {"Wed Jul  1 10:00:00 2015\n", 6, "Wed  1 July 2015"},
      {"Wed Apr  1 10:00:00 2015\n", 3, "Wed 1 April 2015"},
      {"Sat Apr 11 10:00:00 2015\n", 3, "Sat 11 Apr  2015"},
      {"Fri Jan  2 10:00:00 2015\n", 0, "Fri  2 Jan  2015"},
  };
  for (const auto& c : cases) {
    char out[17];
    utils_compact_date_line(c.asctime, c.mon, out);
    EXPECT_STREQ(out, c.line) << c.asctime;
  }
}

// One simulated board, a real database and a small language file. gd and gs come from rig->us and
// must not be used once the rig is reset. Tests move time with at() and run one round with call().
struct Idle : ::testing::Test {
  std::unique_ptr<BusRig> rig;
  std::string dbpath;
  globaldata_t* gd = nullptr;
  globalstate_t* gs = nullptr;
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    rig = std::make_unique<BusRig>();
    rig->sim.add_board(0x4242, 1);
    dbpath = rig->root.create_database("/var/local/data/varnclock.db");
    gd = rig->us->gd;
    gs = rig->us->gs;
    ASSERT_EQ(vindle_db_init(&gd->db, const_cast<char*>(dbpath.c_str())), 0);
    rig->root.write_file("/usr/local/bin/english.lang",
                         "2 ?\n146 Alternate\n147 Not set up\n149 No serial\n356 Not ready\n"
                         "172 March\n186 Thu\n53 Low\n34 power\n101 shut\n37 down\n");
    words_init();
    words_load("english", 3);
    // State kept from the test before would upset the two silent start calls that the tests count
    // on.
    utils_reset_general_broadcast();
    rs485_set_timing(0, 0, -1);
    gs->DBInitialised = 1;
    gd->SerialNumber = 7;
    snprintf(gd->lcdbroadcastline3, sizeof gd->lcdbroadcastline3, "Line three");
    snprintf(gd->lcdbroadcastline4, sizeof gd->lcdbroadcastline4, "Line four");
    for (int a = 1; a <= 6; a++) gs->NoBroadcastDisplay[a] = 0;
  }
  // The database is closed first, while the rig that gd came from still exists. Frozen time and TZ
  // belong to the whole process, so both are put back for later tests.
  void TearDown() override {
    vindle_db_kill(&gd->db);
    rig.reset();
    timebase_real();
    unsetenv("TZ");
    tzset();
  }
  // Both values are in microseconds and move together, the second 5000 seconds ahead of the first.
  void at(long long p_utc) { timebase_fake(p_utc * 1000000LL, 5000000000LL + p_utc * 1000000LL); }
  int call() { return utils_manage_general_broadcast(rig->us->evm); }
  // Commands (code, text of a display line when there is one) of the last
  // master packet.
  simboard::Packet last() {
    // With no packet an empty one is returned, because back() on an empty vector is undefined.
    auto p = rig->master_packets(1);
    return p.empty() ? simboard::Packet{} : p.back();
  }
  // Lines count from 1 here and from 0 in the simulator. Outer padding is dropped, inner spaces
  // stay, and a blank line gives an empty string.
  std::string board_line(int p_line) {
    std::string l = rig->sim.state(0).lines[size_t(p_line - 1)];
    size_t b = l.find_first_not_of(' '), e = l.find_last_not_of(' ');
    return b == std::string::npos ? "" : l.substr(b, e - b + 1);
  }
};

TEST_F(Idle, StartCallsThenOneScreenASecond) {
  at(utc(2015, 3, 5, 10, 20, 30));
  EXPECT_EQ(call(), 1);
  EXPECT_EQ(call(), 1);
  // Nothing signals that no packet came, so the test has to wait a while before it looks at the
  // log.
  usleep(50000);
  EXPECT_TRUE(rig->sim.master_packets().empty());
  EXPECT_EQ(call(), 1);
  ASSERT_TRUE(testkit::wait_for([&] { return board_line(1) == "10:20:30"; }, 1000));
  EXPECT_EQ(board_line(2), "Thu 5 March 2015");
  EXPECT_EQ(board_line(3), "Line three");
  EXPECT_EQ(board_line(4), "Line four");
  size_t n = rig->sim.master_packets().size();
  EXPECT_EQ(call(), 0);  // same second
  usleep(30000);
  EXPECT_EQ(rig->sim.master_packets().size(), n);
}

TEST_F(Idle, NarrowDisplayGetsTheCompactDate) {
  rig->us->evm->dreg->lcdtx = 16;
  at(utc(2015, 6, 30, 8, 0, 1));
  call();
  call();
  EXPECT_EQ(call(), 1);
  simboard::Packet p = last();
  int texts = 0;
  for (const auto& c : p.commands)
    if (c.code == 0x41) texts++;
  EXPECT_EQ(texts, 2);  // lines 1 and 2 only
  ASSERT_TRUE(testkit::wait_for([&] { return board_line(2) == "Tue 30 June 2015"; }, 1000));
}

// The flag is set for the calls at t0+1 and t0+2 and cleared before t0+3. The indicator must still
// get one off command at t0+3, or it could stay lit; at t0+4 neither command is sent.
TEST_F(Idle, OldClockingsBlinkIndicatorThreeThenOneOff) {
  long long t0 = utc(2015, 3, 5);
  at(t0);
  call();
  call();
  gd->OldClockingDataExists = 1;
  std::vector<int> seen;
  for (int i = 0; i < 4; i++) {
    if (i == 2) gd->OldClockingDataExists = 0;
    at(t0 + 1 + i);
    // With the log emptied, last() can only find the packet of the call that follows.
    rig->sim.clear_log();
    EXPECT_EQ(call(), 1);
    simboard::Packet p = last();
    seen.push_back(p.has(0x26) ? 1 : p.has(0x27) ? 0 : -1);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 0, -1}));  // off, on, one off, then nothing
}

TEST_F(Idle, HousekeepingAnimationReplacesTheDate) {
  at(utc(2015, 3, 5));
  call();
  call();
  gs->BusyHouseKeeping = 1;
  std::vector<std::string> lines;
  for (int i = 0; i < 6; i++) {
    at(utc(2015, 3, 5) + 1 + i);
    call();
    testkit::wait_for([&] { return board_line(2) == "Housekeeping"; }, 1000);
    usleep(30000);
    lines.push_back(board_line(1));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Busy", "Busy.", "Busy..", "Busy...", "Busy....", "Busy"}));
}

// Each row breaks one condition only, so the screen shown can be tied to it. The call answers 0
// here, although it does draw a screen.
TEST_F(Idle, NotReadyScreens) {
  const struct {
    int altdb, serial, init;
    const char* l1;
    const char* l2;
  } cases[] = {{1, 7, 1, "Not ready", "Alternate"}, {0, 0, 1, "No serial", ""}, {0, 7, 0, "Not ready", "Not set up"}};
  long long t = utc(2015, 3, 5);
  at(t);
  call();
  call();
  for (const auto& c : cases) {
    gd->altdb = c.altdb;
    gd->SerialNumber = c.serial;
    gs->DBInitialised = c.init;
    at(++t);
    rig->sim.clear_log();
    EXPECT_EQ(call(), 0) << c.l1;
    // Both lines are compared in one wait, so a half-drawn screen does not pass.
    ASSERT_TRUE(testkit::wait_for([&] { return board_line(1) == c.l1 && board_line(2) == c.l2; }, 1000))
        << c.l1 << " / " << board_line(1) << " / " << board_line(2);
  }
}

// Ten seconds before LowPowerStart nothing happens; one second after it the message goes out and
// Reboot becomes 2. Reboot is then cleared by hand, so that a second message or shutdown would
// show.
TEST_F(Idle, LowPowerMessageOnceThenShutdown) {
  gd->LowPowerEnabled = 1;
  gd->LowPowerStart = int32_t(utc(2015, 3, 5));
  at(utc(2015, 3, 5) - 10);
  call();
  call();
  call();
  EXPECT_EQ(gs->Reboot, 0);
  at(utc(2015, 3, 5) + 1);
  call();
  EXPECT_EQ(gs->Reboot, 2);
  // The search runs over the raw bytes of every logged packet, so it does not matter which one
  // carried the text.
  auto has_text = [&](const std::string& p_text) {
    for (const auto& p : rig->sim.master_packets())
      if (std::string(p.bytes.begin(), p.bytes.end()).find(p_text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(testkit::wait_for([&] { return has_text("down") && has_text("shut"); }, 1000));
  // Not overwritten by the idle screen.
  EXPECT_TRUE(testkit::wait_for([&] { return board_line(4) == "down"; }, 1000));
  usleep(30000);
  EXPECT_EQ(board_line(1), "Low");
  gs->Reboot = 0;
  rig->sim.clear_log();
  at(utc(2015, 3, 5) + 2);
  call();
  EXPECT_EQ(gs->Reboot, 0);
  usleep(30000);
  EXPECT_FALSE(has_text("down"));
}

TEST_F(Idle, StatsWriteAddsCountersOrKeepsThem) {
  gd->CRCErrors = 3;
  gd->ResendsCount = 2;
  utils_update_stats_to_db(rig->us);
  EXPECT_EQ(gd->CRCErrors, 0);
  testkit::Db db(dbpath);
  // One number checks both columns: 3 * 10 + 2 = 32.
  EXPECT_EQ(db.int64("select scrc * 10 + sres from _info"), 32);
  // With the table renamed the write fails, and the counter must then keep its 4.
  db.exec("alter table _info rename to _info_old;");
  gd->CRCErrors = 4;
  utils_update_stats_to_db(rig->us);
  EXPECT_EQ(gd->CRCErrors, 4);  // kept for the next write
}

TEST_F(Idle, ReaderBusyTestAndErrorScreen) {
  fp_reader* r = static_cast<fp_reader*>(calloc(1, sizeof(fp_reader)));
  rig->us->dvm[3]->fpreader2 = r;
  EXPECT_EQ(utils_check_fp_readers(rig->us->evm), 0);
  r->enrollmode = 1;
  EXPECT_EQ(utils_check_fp_readers(rig->us->evm), 1);
  // Detached before it is freed, so that the rig holds no pointer to released memory.
  rig->us->dvm[3]->fpreader2 = nullptr;
  free(r);

  utils_set_error_screen_pause_ms(1);
  snprintf(gd->SQLErrorStr1, sizeof gd->SQLErrorStr1, "SQL Error 5");
  rig->sim.clear_log();
  utils_display_sql_errors(rig->us->evm);
  EXPECT_EQ(rig->master_packets(15).size(), 15u);
  EXPECT_EQ(board_line(1), "SQL Error 5");
  // A pending termination signal must suppress the error screen altogether. The count is global,
  // so it is set back to 0 below.
  gSignalTermCount = 1;
  rig->sim.clear_log();
  utils_display_sql_errors(rig->us->evm);
  usleep(30000);
  EXPECT_TRUE(rig->sim.master_packets().empty());
  gSignalTermCount = 0;
  utils_set_error_screen_pause_ms(1000);
}

}  // namespace
