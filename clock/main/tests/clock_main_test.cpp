// Pieces of the program's start and exit in-process: the command line, the
// reader power cycle and the exit with a worker thread still busy.
#include "access.h"
#include "clocking_writer.h"
#include <gtest/gtest.h>

#include <algorithm>

#include "bus_rig.h"
#include "clock_main.h"
#include "command_in.h"
#include "handshake.h"
#include "libvindle.h"
#include "platform/pathroot.h"
#include "platform/timebase.h"

namespace {

struct Main : ::testing::Test {
  std::unique_ptr<BusRig> rig;
  std::string dbpath;
  void SetUp() override {
    rig = std::make_unique<BusRig>();
    dbpath = rig->root.create_database("/var/local/data/varnclock.db");
    ASSERT_EQ(vindle_db_init(&rig->us->gd->db, const_cast<char*>(dbpath.c_str())), 0);
    clock_set_time_scale(0.001);
  }
  void TearDown() override {
    if (rig->us && rig->us->gd->db) vindle_db_kill(&rig->us->gd->db);
    rig.reset();
    clock_set_time_scale(1.0);
  }
  int args(std::vector<std::string> p_args, int p_dontdisplayhelp = 0) {
    std::vector<char*> argv{const_cast<char*>("clock")};
    for (auto& a : p_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return utils_handle_args(int(argv.size() - 1), argv.data(), rig->us->evm, p_dontdisplayhelp);
  }
};

TEST_F(Main, CommandLineActions) {
  testkit::Db db(dbpath);
  db.exec("update _info set scrc = 5, sdt_reb = 2; insert into _daughterinfo (serial, sd_reb, sdt) values (1, 3, 9);");
  const struct {
    std::vector<std::string> argv;
    int dontdisplayhelp, result;
  } cases[] = {
      {{}, 0, 0},
      {{"--nofpreset", "--resetstats"}, 0, 0},  // only the first argument counts
      {{"--getstats"}, 0, 0},
      {{"--unknown"}, 1, 0},  // the logging library took the command line
      {{"--unknown"}, 0, 1},
      {{"--485loop"}, 0, 1},
      {{"--resetstats"}, 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(args(c.argv, c.dontdisplayhelp), c.result) << (c.argv.empty() ? "" : c.argv[0]);
  EXPECT_EQ(rig->us->gs->GetStatsSoon, 1);
  EXPECT_EQ(db.int64("select scrc + sdt_reb from _info"), 0);
  EXPECT_EQ(db.int64("select std from _info"), -1);
  EXPECT_EQ(db.int64("select sd_reb from _daughterinfo"), 0);
  EXPECT_EQ(db.int64("select sdt from _daughterinfo"), -1);
  // --reboot reboots every board.
  rig->sim.clear_log();
  EXPECT_EQ(args({"--reboot"}), 1);
  auto packets = rig->master_packets(1);
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0].hex(), "FF 40 21 35 34");
}

TEST_F(Main, ReaderPowerCycleEndsPoweredUnlessSkipped) {
  std::string value = "/sys/class/gpio/pioC29/value";
  rig->root.write_file(value, "0\n");
  char a0[] = "clock", a1[] = "--getstats", a2[] = "--nofpreset";
  char* skip[] = {a0, a1, a2, nullptr};
  utils_fp_power_cycle(0, 3, skip);
  EXPECT_EQ(rig->root.read_file(value).substr(0, 1), "0");
  char* run[] = {a0, a1, nullptr};
  utils_fp_power_cycle(0, 2, run);
  EXPECT_EQ(rig->root.read_file(value).substr(0, 1), "1");
}

TEST_F(Main, ExitWithBusyWorkerLeavesDatabaseAndTree) {
  clock_loop_t loop;
  clock_loop_init(&loop);
  rig->us->gs->WriteThreadBusy = 1;
  rig->us->gs->Reboot = 1;  // no reboot script under this root: the hand-over fails
  unitedstates_t* us = rig->us;
  EXPECT_EQ(clock_exit(&us, &loop), 0);
  ASSERT_NE(us, nullptr);
  EXPECT_NE(us->gd->db, nullptr);  // still usable by the worker
  EXPECT_EQ(vindle_sql_single_statement(us->gd->db, const_cast<char*>("test"),
                                        const_cast<char*>("update _info set sreb = 1 where id = 1;")),
            0);
  rig->us->gs->WriteThreadBusy = 0;
  // The port was closed for the hand-over; reopen it for the rig.
  rs485_init(&rig->us->gd->fd485, B57600, 0);
}

TEST_F(Main, StartUpLoadsTheAccessTimeZones) {
  testkit::LogCapture logs;
  clock_loop_t loop;
  clock_loop_init(&loop);
  char a0[] = "clock";
  char* argv[] = {a0, nullptr};
  testkit::Db(dbpath).exec("insert into timezone (setid, monstart, monend) values (4, 0, -1);");
  int verbose = gLog_Verbose;
  gLog_Verbose = 1;
  clock_startup(rig->us, &loop, 1, argv);
  gLog_Verbose = verbose;
  clocking_writer_stop(-1);
  // The zones are read once, after the first address list went out.
  std::vector<testkit::LogCapture::Line> lines = logs.lines();
  int list = -1, zones = -1;
  for (size_t i = 0; i < lines.size(); i++) {
    if (list < 0 && lines[i].text.find("static_addr_state 2") != std::string::npos) list = int(i);
    if (lines[i].fn == "read_timezone") zones = int(i);
  }
  EXPECT_GE(list, 0);
  EXPECT_GT(zones, list);
  EXPECT_EQ(logs.count("CACHING: Timezone"), 1);
  EXPECT_EQ(gnumberoftimezones, 1);
  free_timezone();
  state_reset_addressing();
}

// The automatic rows that start-up adds are scheduled in the same run, not
// only after the next reload.
TEST_F(Main, StartUpSchedulesTheAutomaticRows) {
  clock_loop_t loop;
  clock_loop_init(&loop);
  char a0[] = "clock";
  char* argv[] = {a0, nullptr};
  clock_startup(rig->us, &loop, 1, argv);
  clocking_writer_stop(-1);
  state_reset_addressing();
  testkit::Db db(dbpath);
  ASSERT_EQ(db.int64("select count(*) from schedule where seqid = -10"), 1);
  EXPECT_GT(db.int64("select _nextdue from schedule where seqid = -10"), timebase_now());
  EXPECT_EQ(int64_t(rig->us->gd->ScheduleNextEventDue), db.int64("select min(_nextdue) from schedule"));
}

// While the database is not initialised the boards are never asked, so the
// start-up watch must not take their silence for a dead bus and reboot.
TEST_F(Main, UninitialisedDatabaseIsNoSilentBus) {
  rs485_set_timing(20, -1, -1);
  state_set_addressing_dwell(1, 1);
  rig->us->gs->DBInitialised = 0;
  rig->us->gd->SerialNumber = 5;
  clock_loop_t loop;
  clock_loop_init(&loop);
  state_manage_address_state(rig->us->evm, 2, &loop.tv_busyexpiretime);
  rig->sim.clear_log();
  for (int i = 0; i < 12; i++) ASSERT_EQ(clock_main_pass(rig->us, &loop), 0);
  int lists = 0;
  for (const auto& p : rig->sim.master_packets()) lists += p.has(0x53) ? 1 : 0;
  EXPECT_EQ(lists, 0);  // nor is the list sent again and again meanwhile
  EXPECT_EQ(loop.retry, 15);
  state_set_addressing_dwell(5000, 6000);
  state_reset_addressing();
  rs485_reset_timing();
}

TEST_F(Main, BoardWhoseSettingsNeverLoadDoesNotStarveTheLoop) {
  rs485_set_timing(20, -1, -1);
  rig->us->gs->DBInitialised = 1;
  rig->us->gd->SerialNumber = 5;
  rig->us->gs->ConfigureDaughter[1] = 77;  // no board row: the settings never load
  clock_loop_t loop;
  clock_loop_init(&loop);
  loop.startup = 0;
  rig->sim.clear_log();
  int64_t end = timebase_mono_ms() + 1800;
  int passes = 0;
  while (timebase_mono_ms() < end) {
    clock_main_pass(rig->us, &loop);
    passes++;
  }
  int pushes = 0, idle = 0;
  for (const auto& p : rig->sim.master_packets()) {
    if (p.address == 1 && p.has(0x56)) pushes++;
    if (p.address == 0 && p.has(0x41)) idle++;
  }
  EXPECT_GT(passes, 20);
  EXPECT_GE(pushes, 1);
  EXPECT_LE(pushes, 3);  // retried about once a second, not on every pass
  EXPECT_GE(idle, 1);    // the idle display still goes out
  EXPECT_EQ(rig->us->gs->ConfigureDaughter[1], 77);
}

// The hand-over to the maker's scripts goes through the runner: a recorder
// sees it and the test process is not replaced.
TEST_F(Main, RebootAndShutdownHandOverThroughTheRunner) {
  testkit::RecordingRunner rec;
  utils_reboot(1);
  utils_reboot(2);
  utils_reboot(0);
  ASSERT_EQ(rec.texts().size(), 2u);
  EXPECT_EQ(rec.texts()[0], root_path(CLOCK_REBOOT_SCRIPT));
  EXPECT_EQ(rec.texts()[1], root_path(CLOCK_SHUTDOWN_SCRIPT));
}

// A shutdown and a restart raised in the same pass: the terminal shuts
// down, and the boards get the shutdown notice first.
TEST_F(Main, ShutdownWinsOverARestartRaisedBeside) {
  int board = rig->sim.add_board(0x2222, 1);
  testkit::RecordingRunner rec;
  utils_reboot(3);
  ASSERT_EQ(rec.texts().size(), 1u);
  EXPECT_EQ(rec.texts()[0], root_path(CLOCK_SHUTDOWN_SCRIPT));
  rec.clear();
  clock_loop_t loop;
  clock_loop_init(&loop);
  rig->us->gs->Reboot = 3;
  rig->us->gs->WriteThreadBusy = 1;  // keeps the tree for the rig
  unitedstates_t* us = rig->us;
  clock_exit(&us, &loop);
  rig->us->gs->WriteThreadBusy = 0;
  rig->us->gs->Reboot = 0;
  auto texts = rec.texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), root_path(CLOCK_SHUTDOWN_SCRIPT)), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), root_path(CLOCK_REBOOT_SCRIPT)), 0);
  EXPECT_TRUE(testkit::wait_for([&] { return rig->sim.state(board).shutdowns == 1; }, 2000));
  rs485_init(&rig->us->gd->fd485, B57600, 0);
}

// A board's shutdown request: 0x3E once to every board, the shutdown script
// at once, and the orderly exit (reached here because the recorder keeps
// the process) sends no second 0x3E.
TEST_F(Main, BoardShutdownRequestTellsTheBoardsOnceAndShutsDownAtOnce) {
  command_in_set_shutdown_handler(utils_board_shutdown);  // as start-up does
  int board = rig->sim.add_board(0x1111, 1);
  testkit::RecordingRunner rec;
  rig->sim.ask_shutdown(board);
  rig->pass();
  rig->listen();
  command_in_set_shutdown_handler(nullptr);
  EXPECT_EQ(rig->us->gs->Reboot, 2);
  ASSERT_EQ(rec.texts().size(), 1u);
  EXPECT_EQ(rec.texts()[0], root_path(CLOCK_SHUTDOWN_SCRIPT));
  ASSERT_TRUE(testkit::wait_for([&] { return rig->sim.state(board).shutdowns == 1; }, 2000));
  clock_loop_t loop;
  clock_loop_init(&loop);
  rig->us->gs->WriteThreadBusy = 1;  // keeps the tree for the rig
  unitedstates_t* us = rig->us;
  clock_exit(&us, &loop);
  rig->us->gs->WriteThreadBusy = 0;
  auto texts = rec.texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), root_path(CLOCK_SHUTDOWN_SCRIPT)), 2);
  EXPECT_FALSE(testkit::wait_for([&] { return rig->sim.state(board).shutdowns > 1; }, 1000));
  rs485_init(&rig->us->gd->fd485, B57600, 0);
}

}  // namespace
