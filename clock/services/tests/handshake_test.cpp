// Board addressing and configuration against simulated boards on a pty and
// a real database file.
#include <gtest/gtest.h>

#include "bus_rig.h"
#include "handshake.h"
#include "sqlbits_daughter.h"
#include "libquelt.h"
#include "libvindle.h"
#include "camera.h"
#include "platform/cam.h"
#include "simreader.h"
#include "platform/signals.h"
#include "platform/timebase.h"

namespace {

// Gives each test its own bus and database file. The addressing state lives outside the fixture,
// so it is reset both before and after a test.
struct Addressing : ::testing::Test {
  BusRig rig;
  std::string dbpath;
  void SetUp() override {
    state_reset_addressing();
    // Short dwell times let a round finish within the 2000 ms of tick_until_idle. They outlast the
    // fixture, so TearDown puts 5000 and 6000 back.
    state_set_addressing_dwell(150, 150);
    // Any value above 1 keeps the start-up trace lines out of the kernel log.
    gZQcount = 5;
    dbpath = rig.root.create_database("/var/local/data/varnclock.db");
    ASSERT_EQ(vindle_db_init(&rig.us->gd->db, const_cast<char*>(dbpath.c_str())), 0);
  }
  void TearDown() override {
    vindle_db_kill(&rig.us->gd->db);
    state_set_addressing_dwell(5000, 6000);
    state_reset_addressing();
  }
  // Each call makes a new Db on the same file, so the checks read what was stored rather than
  // going through the handle of the code under test.
  testkit::Db db() const { return testkit::Db(dbpath); }
  // The address list the simulator last saw, as 16-bit serials of 1..5.
  std::vector<int> last_list() {
    // Serials travel low byte first: A3 0F is 0x0FA3, 4003. Clearing at each match leaves the last
    // list; with no list sent the result is empty.
    std::vector<int> out;
    for (const auto& p : rig.sim.master_packets())
      if (const simboard::Command* c = p.find(0x53)) {
        out.clear();
        for (int i = 0; i < 5; i++) out.push_back(c->data[2 * i] | (c->data[2 * i + 1] << 8));
      }
    return out;
  }
  // Ticks with 0, which makes no new request, and returns the result of the tick that reached
  // idle. -1 means the time ran out, so a stuck state fails the test instead of hanging it.
  int tick_until_idle(int p_ms = 2000) {
    int64_t end = timebase_mono_ms() + p_ms;
    int r = 0;
    while (timebase_mono_ms() < end) {
      r = state_manage_address_state(rig.us->evm, 0, &rig.tv);
      if (state_addressing_state() == STATE_ADDDRESSING_STATE_IDLE) return r;
      usleep(5000);
    }
    return -1;
  }
};

TEST_F(Addressing, ListPicksOneRowPerAddressAndAgesCodes) {
  // Address 2 is claimed twice: 4000 with code 1 wins over 4001 with code 2. Address 5 is outside
  // the four boards, 4003 is alone on address 1 despite its code 3, and 4004 claims nothing.
  db().exec(
      "insert into _daughterinfo (serial, addr, rcode) values "
      "(4001, 2, 2), (4000, 2, 1), (4002, 5, 1), (511, 3, 1), (65280, 4, 1), (4003, 1, 3), (4004, 0, 1);");
  EXPECT_EQ(state_manage_address_state(rig.us->evm, 2, &rig.tv), ADDRESSING_RESULT_ENTERED);
  rig.master_packets(1);
  EXPECT_EQ(last_list(), (std::vector<int>{4003, 4000, 0, 0, 0}));
  testkit::Db d = db();
  EXPECT_EQ(d.int64("select addr from _daughterinfo where serial = 4001"), 0);
  EXPECT_EQ(d.int64("select addr from _daughterinfo where serial = 4002"), 0);
  EXPECT_EQ(d.int64("select addr from _daughterinfo where serial = 511"), -1);    // low byte 0xFF
  EXPECT_EQ(d.int64("select addr from _daughterinfo where serial = 65280"), -1);  // high byte 0xFF
  // Codes age by one step, 1 to 2 and 2 to 3, and 3 stays. Were 1 aged before 2, serial 4000 would
  // go through both steps and end at 3.
  EXPECT_EQ(d.int64("select rcode from _daughterinfo where serial = 4000"), 2);
  EXPECT_EQ(d.int64("select rcode from _daughterinfo where serial = 4001"), 3);
  EXPECT_EQ(d.int64("select rcode from _daughterinfo where serial = 4003"), 3);
  EXPECT_EQ(rig.us->gs->AddressFree[1] + rig.us->gs->AddressFree[2], 0);
  EXPECT_EQ(rig.us->gs->AddressFree[3] + rig.us->gs->AddressFree[4], 2);
}

TEST_F(Addressing, ListReachesEveryClaimingRowAndAgesBothCodes) {
  // Many stale claims on one address: every row after the winner loses it.
  std::string rows = "insert into _daughterinfo (serial, addr, rcode) values (1000, 1, 1)";
  // Adds 79 losing claims, 1001 to 1079, so that the count of 1 below proves all of them were
  // reached.
  for (int s = 1001; s < 1080; s++) rows += ", (" + std::to_string(s) + ", 1, 2)";
  db().exec(rows + ";");
  // The first ageing step fails; the second still runs.
  db().exec(
      "create trigger no_stale before update of rcode on _daughterinfo when new.rcode = 3 "
      "begin select raise(abort, 'refused'); end;");
  EXPECT_EQ(state_manage_address_state(rig.us->evm, 2, &rig.tv), ADDRESSING_RESULT_ENTERED);
  rig.master_packets(1);
  EXPECT_EQ(last_list(), (std::vector<int>{1000, 0, 0, 0, 0}));
  testkit::Db d = db();
  EXPECT_EQ(d.int64("select count(*) from _daughterinfo where addr = 1"), 1);
  // The trigger refuses only changes to code 3, so the step from 1 to 2 must have run although the
  // other one failed.
  EXPECT_EQ(d.int64("select rcode from _daughterinfo where serial = 1000"), 2);
}

// Passing 2 asks for a round and 0 only ticks. A tick while idle reports idle, a second request
// during a round is refused, and a tick before the dwell has passed reports waiting.
TEST_F(Addressing, RequestsWhileBusyAreRefusedAndLineDownGoesIdle) {
  EXPECT_EQ(state_manage_address_state(rig.us->evm, 0, &rig.tv), ADDRESSING_RESULT_IDLE);
  EXPECT_EQ(state_manage_address_state(rig.us->evm, 2, &rig.tv), ADDRESSING_RESULT_ENTERED);
  EXPECT_EQ(state_manage_address_state(rig.us->evm, 2, &rig.tv), ADDRESSING_RESULT_REFUSED);
  EXPECT_EQ(state_manage_address_state(rig.us->evm, 0, &rig.tv), ADDRESSING_RESULT_WAIT);
  rig.sim.clear_log();
  EXPECT_EQ(tick_until_idle(), ADDRESSING_RESULT_ENTERED);
  // Gives packets already on their way time to reach the log; without it the check for absence
  // could pass too early.
  usleep(100000);
  // No board raised line 6: no serial request went out.
  for (const auto& p : rig.sim.master_packets()) EXPECT_FALSE(p.has(0x37)) << p.hex();
}

TEST_F(Addressing, StatisticsAreAskedForOnceOnReachingIdle) {
  rig.us->gs->GetStatsSoon = 1;
  EXPECT_EQ(state_manage_address_state(rig.us->evm, 2, &rig.tv), ADDRESSING_RESULT_ENTERED);
  EXPECT_EQ(tick_until_idle(), ADDRESSING_RESULT_ENTERED);
  EXPECT_EQ(rig.us->gs->GetStatsSoon, 0);
  // The second round runs with GetStatsSoon already 0, so the single 0x33 counted below belongs to
  // the first.
  EXPECT_EQ(state_manage_address_state(rig.us->evm, 2, &rig.tv), ADDRESSING_RESULT_ENTERED);
  EXPECT_EQ(tick_until_idle(), ADDRESSING_RESULT_ENTERED);
  usleep(100000);
  int asks = 0;
  for (const auto& p : rig.sim.master_packets()) asks += p.has(0x33);
  EXPECT_EQ(asks, 1);
}

TEST_F(Addressing, UnaddressedBoardIsAssignedListedAndConfirms) {
  rig.sim.add_board(0x1234, 0);
  db().exec("insert into model (id, lcdwidth, lcdheight) values (3, 20, 4);");
  rig.us->gd->DefaultModel = 3;
  rig.us->gd->AutoReader = 1;
  rig.us->dvm[1]->code = static_cast<uint8_t*>(calloc(1, 4));
  rig.us->dvm[1]->codesize = 4;
  int64_t end = timebase_mono_ms() + 5000;
  int configured = 0;
  // Four things must hold together: the board has confirmed, its configuration is no longer due,
  // no answer is awaited, and the stored code is 1. Serial 4660 is 0x1234.
  auto done = [&] {
    return rig.sim.state(0).confirmations > 0 && rig.us->gs->ConfigureDaughter[1] == 0 &&
           !rig.us->gs->BusyListening && db().int64("select rcode from _daughterinfo where serial = 4660") == 1;
  };
  state_manage_address_state(rig.us->evm, 2, &rig.tv);
  // Plays the part of the main loop. While an answer is awaited nothing else may be sent, and
  // BusyListening is tested again after rig.pass() because the pass itself can set it.
  while (timebase_mono_ms() < end && !done()) {
    state_manage_address_state(rig.us->evm, 0, &rig.tv);
    if (!rig.us->gs->BusyListening) {
      rig.pass();
      if (!rig.us->gs->BusyListening) configured += state_manage_daughter_config(rig.us->evm);
    }
    if (rig.us->gs->BusyListening) {
      command_in_read(rig.us);
      // Ends the wait for an answer that never comes; otherwise BusyListening would block all
      // further sending.
      if (rig.tv.tv_sec && utils_has_busylistening_time_expired(&rig.tv)) rig.us->gs->BusyListening = 0;
    }
    usleep(2000);
  }
  ASSERT_TRUE(done());
  EXPECT_EQ(configured, 2);  // once when assigned, once when confirmed
  EXPECT_EQ(rig.us->dvm[1]->serial, 0x1234);
  EXPECT_EQ(rig.us->dvm[1]->ip, 0);  // its machine started
  EXPECT_EQ(rig.us->gs->ConfigureDaughter[1], 0);
  // Checks two columns at once: address 1 and code 1 give 1 * 10 + 1 = 11.
  EXPECT_EQ(db().int64("select addr * 10 + rcode from _daughterinfo where serial = 4660"), 11);
  // The test inserts no daughter row, so this one was made during the run.
  EXPECT_EQ(db().int64("select tyf1 from daughter where serial = 4660"), 1000);
  ASSERT_TRUE(rig.sim.wait_for(
      [](const std::vector<simboard::Packet>& log) {
        for (const auto& p : log)
          if (p.from_master && p.address == 1 && p.has(0x56)) return true;
        return false;
      },
      1000));
  simboard::BoardState s = rig.sim.state(0);
  EXPECT_EQ(s.address, 1);
  EXPECT_EQ(s.options, 0);
}

// Board 3 is marked first, yet board 1 must go first. Address 5 lies beyond the four boards, so
// the last call finds nothing to do and returns 0.
TEST_F(Addressing, ConfigurationGoesLowestAddressFirst) {
  db().exec("insert into model (id) values (3); insert into daughter (serial, model, quiet) values (30, 3, 1), (10, 3, 0);");
  rig.us->gs->ConfigureDaughter[3] = 30;
  rig.us->gs->ConfigureDaughter[1] = 10;
  EXPECT_EQ(state_manage_daughter_config(rig.us->evm), 1);
  EXPECT_EQ(rig.us->gs->ConfigureDaughter[1], 0);
  EXPECT_EQ(rig.us->gs->ConfigureDaughter[3], 30);
  EXPECT_EQ(state_manage_daughter_config(rig.us->evm), 1);
  EXPECT_EQ(rig.us->gs->ConfigureDaughter[3], 0);
  rig.us->gs->ConfigureDaughter[5] = 50;
  EXPECT_EQ(state_manage_daughter_config(rig.us->evm), 0);
  auto packets = rig.master_packets(4);
  std::vector<std::string> seen;
  // Characters 9 and 10 of the hex text are the first command code, so an entry reads
  // "address:command". A configuration shows up as 3C followed by 56.
  for (const auto& p : packets) seen.push_back(std::to_string(p.address) + ":" + p.hex().substr(9, 2));
  EXPECT_EQ(seen, (std::vector<std::string>{"1:3C", "1:56", "3:3C", "3:56"}));
  // The quiet value 1 of serial 30 arrives as the data byte of command 0x56.
  EXPECT_EQ(packets[3].find(0x56)->data, std::vector<uint8_t>{1});
}

// A return of 1 means that a board was tried, not that it succeeded: board 2 has no row, gives 1
// and stays due. The next call must pass it over and serve board 3.
TEST_F(Addressing, UnreadableSettingsStayDueWithoutBlockingOtherBoards) {
  db().exec("insert into model (id) values (3); insert into daughter (serial, model) values (30, 3);");
  rig.us->gs->ConfigureDaughter[2] = 77;  // no row
  rig.us->gs->ConfigureDaughter[3] = 30;
  EXPECT_EQ(state_manage_daughter_config(rig.us->evm), 1);
  EXPECT_EQ(rig.us->gs->ConfigureDaughter[2], 77);
  EXPECT_EQ(state_manage_daughter_config(rig.us->evm), 1);  // board 3 goes meanwhile
  EXPECT_EQ(rig.us->gs->ConfigureDaughter[3], 0);
  EXPECT_EQ(state_manage_daughter_config(rig.us->evm), 0);  // board 2 waits for its retry
  // 1.1 seconds outlasts the retry wait of board 2, so the next call tries it again, and it still
  // stays due.
  usleep(1100000);
  EXPECT_EQ(state_manage_daughter_config(rig.us->evm), 1);
  EXPECT_EQ(rig.us->gs->ConfigureDaughter[2], 77);
}

TEST_F(Addressing, ConfigurationStartsReaderUnitsOfBuiltFamiliesOnly) {
  // Shrinks the waits of the unit driver to a hundredth. The scale is not tied to this test, so it
  // is set back to 1.0 further down.
  quelt_set_time_scale(0.01);
  simreader::Fs83 unit("/dev/ttyS1");
  // Types 264 (0x108) and 272 (0x110) both carry the fingerprint bit 0x100, but only the first
  // gets a unit.
  db().exec("insert into model (id) values (3); insert into daughter (serial, model, comportf1, tyf1, "
            "comportf2, tyf2, cam1) values (40, 3, 1, 264, 4, 272, 1);");
  rig.us->gs->ConfigureDaughter[2] = 40;
  EXPECT_EQ(state_manage_daughter_config(rig.us->evm), 1);
  vm_t* vm = rig.us->dvm[2];
  ASSERT_NE(vm->fpreader1, nullptr);  // FS83 on port 1
  EXPECT_EQ(vm->fpreader1->readerid, 4);
  EXPECT_EQ(vm->fpreader1->verifycard, 0);
  EXPECT_EQ(vm->fpreader2, nullptr);  // a family this build has no driver for
  // No video device: the record stays with its error, so a capture tries again.
  ASSERT_NE(vm->cam, nullptr);
  EXPECT_NE(vm->cam->ferr, 0);
  // A second push for the same port makes a new unit on the same descriptor.
  int handle = vm->fpreader1->com_handle;
  rig.us->gs->ConfigureDaughter[2] = 40;
  EXPECT_EQ(state_manage_daughter_config(rig.us->evm), 1);
  ASSERT_NE(vm->fpreader1, nullptr);
  EXPECT_EQ(vm->fpreader1->com_handle, handle);
  state_camera_close(vm);  // the program closes it at exit
  quelt_set_time_scale(1.0);
  // Reader records live until the process ends; this one goes with the test.
  free(vm->fpreader1);
  vm->fpreader1 = nullptr;
}

// Busy-on and busy-off are counted, and the state ends when the counts are level: on/off of 1/0,
// 2/0 and 2/1 are busy, 2/2 is not.
TEST(BusyState, NestedSignalsAndStrayBusyOff) {
  unitedstates_t* us = nullptr;
  state_init(&us);
  struct Step {
    int on, off, busy;
  } steps[] = {{1, 0, 1}, {1, 0, 1}, {0, 1, 1}, {0, 1, 0}};
  // The counters belong to the whole process, so they are zeroed here and again at the end for the
  // tests that follow.
  gSignalCustom02Count = 0;
  gSignalCustom03Count = 0;
  for (const Step& s : steps) {
    gSignalCustom02Count = gSignalCustom02Count + s.on;
    gSignalCustom03Count = gSignalCustom03Count + s.off;
    state_manage_busy_state(us);
    EXPECT_EQ(us->gs->BusyHouseKeeping, s.busy);
  }
  // A busy-off with no busy-on before it never sets the busy state.
  gSignalCustom02Count = 0;
  gSignalCustom03Count = 1;
  state_manage_busy_state(us);
  // After the stray busy-off, this busy-on only brings both counts to 1, so the state is still 0.
  gSignalCustom02Count = gSignalCustom02Count + 1;
  state_manage_busy_state(us);
  EXPECT_EQ(us->gs->BusyHouseKeeping, 0);
  gSignalCustom02Count = 0;
  gSignalCustom03Count = 0;
  state_kill(&us);
}

TEST(BoardSerial, BytesOfAllOnesAreInvalid) {
  // 0xFF is refused in either byte, while a high byte of 0 is accepted, as in 0x00FE. Values
  // beyond 16 bits and negative ones are refused too.
  const struct {
    int serial, result;
  } cases[] = {{0x1234, 0}, {0x12FF, -1}, {0xFF12, -1}, {0x00FE, 0}, {0x11234, -1}, {-0x1234, -1}};
  for (const auto& c : cases) EXPECT_EQ(state_check_valid_daughter_serial(c.serial), c.result) << c.serial;
}

}  // namespace
