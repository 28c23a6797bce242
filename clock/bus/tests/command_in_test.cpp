/*
 * Sends packets to the terminal's command reader over a simulated bus and checks the read result,
 * the registers, the database and whether listening goes on. Packets come in two ways: deliver()
 * transmits given bytes with listening forced on, while rig.pass() and rig.listen() run a whole
 * request, grant and reply. The fixture builds a new rig for each test, and tests that check
 * stored data call open_db() first. Tests that expect a card in the registers call in_card_wait()
 * before sending it, because a machine that waits for nothing has its card held.
 */
#include <gtest/gtest.h>

#include <functional>

#include "bus_rig.h"
#include "libvindle.h"
#include "opcodes.h"
#include "state_loader.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct CommandIn : ::testing::Test {
  BusRig rig;
  // Must stay below rig, since members are initialised in order of declaration. Serial 0x1111 is
  // the 4369 that the statistics test finds in the database.
  int board1 = rig.sim.add_board(0x1111, 1);

  void TearDown() override {
    // TearDown runs before the members are destroyed, so the database is closed while the rig's
    // state and its temporary root still exist.
    if (rig.us->gd->db) vindle_db_kill(&rig.us->gd->db);
  }
  // Listening as after a grant, without a deadline.
  void listening() {
    rig.us->gs->BusyListening = 1;
    rig.tv = {0, 0};
  }
  // One read step once bytes have arrived.
  int read_step() {
    int r = COMMAND_IN_NOTHING;
    // Polls until a read gives something other than "nothing". If no bytes arrive in time, that
    // value is returned and the caller's comparison fails, so a lost packet does not hang the
    // test.
    testkit::wait_for([&] { return (r = command_in_read(rig.us)) != COMMAND_IN_NOTHING; }, 2000, 1);
    return r;
  }
  int deliver(const Bytes& p_bytes) {
    listening();
    rig.sim.transmit(p_bytes);
    return read_step();
  }
  testkit::Db open_db() {
    std::string path = rig.root.create_database();
    EXPECT_EQ(vindle_db_init(&rig.us->gd->db, path.c_str()), 0);
    // A handle of the test's own on the same file, so the checks see what the terminal has written
    // there.
    return testkit::Db(path);
  }
  vm_registers_t* reg(int a = 1) { return rig.us->dvm[a]->reg; }
  // Board 1's machine in a card wait: the intake hands it a card at once
  // (a machine waiting for nothing has its card held instead).
  void in_card_wait() {
    static const uint8_t kWait[] = {OP_WAITC};
    vm_t* vm = rig.us->dvm[1];
    // The program is loaded once, but the wait flag is set on every call, because tests clear the
    // registers between their cases.
    if (vm->code == nullptr) {
      ASSERT_EQ(state_set_code(vm, kWait, 1), 0);
    }
    reg()->_wait = 1;
  }
};

Bytes board_packet(int p_addr, const std::vector<simboard::Command>& p_cmds) {
  // A reply carries its address with the top bit set: board 1 is 0x81, the second byte of the
  // packets written out in the tests.
  return simboard::build_packet(uint8_t(0x80 | p_addr), p_cmds);
}

}  // namespace

TEST_F(CommandIn, QuotedRepliesAndMalformedOnes) {
  const struct {
    const char* what;
    std::vector<Bytes> reads;  // delivered one read at a time
    std::vector<int> results;
    // 5 where a packet was completed and 0 where it was not, so a rejected or unfinished packet
    // must leave the inputs untouched.
    int din;  // board 1's stored inputs afterwards
  } cases[] = {
      {"two reads", {{0xFF, 0x81, 0x21}, {0x46, 0x01, 0x05, 0x96}}, {COMMAND_IN_INCOMPLETE, COMMAND_IN_DONE}, 5},
      {"noise first", {{0x12, 0x34, 0xFF, 0x81, 0x21, 0x46, 0x01, 0x05, 0x96}}, {COMMAND_IN_DONE}, 5},
      {"nothing then din", {{0xFF, 0x81, 0x22, 0x20, 0xB5, 0x46, 0x01, 0x05, 0xD2}}, {COMMAND_IN_DONE}, 5},
      {"bytes after the packet", {{0xFF, 0x81, 0x21, 0x46, 0x01, 0x05, 0x96, 0x00}}, {COMMAND_IN_DONE_MORE}, 5},
      {"only noise", {{0x12, 0x34, 0x56}}, {COMMAND_IN_NOISE}, 0},
      {"length 27", {{0xFF, 0x81, 0x21, 0x46, 0x1B}}, {COMMAND_IN_TOO_LONG}, 0},
      {"code of neither form", {{0xFF, 0x81, 0x21, 0x10, 0x00}}, {COMMAND_IN_BAD_CODE}, 0},
      {"start byte inside data", {{0xFF, 0x81, 0x21, 0x46, 0x01, 0xFF}}, {COMMAND_IN_INCOMPLETE}, 0},
  };
  for (const auto& c : cases) {
    // Several cases end with an unfinished or refused packet, whose bytes would otherwise come in
    // front of the next case's.
    command_in_reset_data();
    rig.us->dvm[1]->dreg->din = 0;
    listening();
    std::vector<int> got;
    for (const auto& r : c.reads) {
      rig.sim.transmit(r);
      // Each piece is read before the next one is sent; otherwise both halves of a split packet
      // could arrive in a single read and give one result instead of two.
      got.push_back(read_step());
    }
    EXPECT_EQ(got, c.results) << c.what;
    EXPECT_EQ(rig.us->dvm[1]->dreg->din, c.din) << c.what;
    // Only a complete packet ends listening; after noise or a refused packet the board may still
    // answer in the same window.
    bool done = got.back() == COMMAND_IN_DONE || got.back() == COMMAND_IN_DONE_MORE;
    EXPECT_EQ(rig.us->gs->BusyListening, done ? 0 : 1) << c.what;
  }
}

TEST_F(CommandIn, CrcFailureKeepsEarlierCommandsAndIsCounted) {
  testkit::Db db = open_db();
  testkit::LogCapture logs;
  // The "nothing then din" packet of the test above with its last byte changed from D2 to D3. The
  // input value 5 it carries must not be stored.
  EXPECT_EQ(deliver({0xFF, 0x81, 0x22, 0x20, 0xB5, 0x46, 0x01, 0x05, 0xD3}), COMMAND_IN_BAD_CRC);
  EXPECT_EQ(rig.us->dvm[1]->dreg->din, 0);
  EXPECT_TRUE(logs.contains("CRC Failed - Will ignore the rest of the 485 packet"));
  EXPECT_EQ(db.int64("select scrc from _info where id = 1"), 1);
  EXPECT_EQ(rig.us->gs->BusyListening, 1);  // the board may send again in the window
  // A board's own bad CRC, from a real grant.
  rig.sim.inject_bad_crc(board1);
  rig.sim.set_digital_inputs(board1, 9);
  // Listening is still on from the first packet, and utils_handle_request_to_talk returns at once
  // in that state, so the grant would not go out.
  rig.us->gs->BusyListening = 0;
  rig.pass();
  // A bad CRC does not end listening, so this loop runs until the window is over. The single
  // result shows that nothing else was read in that time.
  EXPECT_EQ(rig.listen(), std::vector<int>{COMMAND_IN_BAD_CRC});
  EXPECT_EQ(db.int64("select scrc from _info where id = 1"), 2);
}

TEST_F(CommandIn, OnlyRepliesOfUnaddressedBoardsKeepListening) {
  const struct {
    int addr;
    int listening;
  } cases[] = {{6, 1}, {5, 0}, {0, 0}, {1, 0}};
  for (const auto& c : cases) {
    // deliver() turns listening on before each packet, so a 0 afterwards is the work of this reply
    // and not left from the case before.
    EXPECT_EQ(deliver(board_packet(c.addr, {{COMMAND_NOTHING, {}}})), COMMAND_IN_DONE);
    EXPECT_EQ(rig.us->gs->BusyListening, c.listening) << c.addr;
  }
}

TEST_F(CommandIn, CardBitsReachCardIntakeOfTheBoardsMachine) {
  // W carries data type, reader and slot count ahead of the packed bits. The older D and E carry
  // no reader number and arrive as readers 2 and 3. Rows with cnew 0 are those whose card must not
  // reach the machine.
  const struct {
    const char* what;
    Bytes bytes;
    uint32_t lcn;
    int crid;
    int cdt;
    int cnew;
  } cases[] = {
      {"quoted W", {0xFF, 0x81, 0x21, 0x57, 0x05, 0x00, 0x01, 0x0A, 0x2A, 0x60, 0xDA}, 0xAA000000u, 1, 0, 1},
      {"legacy D", board_packet(1, {{0x44, {0x0A, 0x2A, 0x60}}}), 0xAA000000u, 2, 0, 1},
      {"legacy E", board_packet(1, {{0x45, {0x0A, 0x2A, 0x60}}}), 0xAA000000u, 3, 0, 1},
      {"W data type 2 reader 3", board_packet(1, {{0x57, {0x02, 0x03, 0x0A, 0x2A, 0x60}}}), 0xAA000000u, 3, 2, 1},
      {"W reader 0", board_packet(1, {{0x57, {0x00, 0x00, 0x0A, 0x2A, 0x60}}}), 0, 0, 0, 0},
      {"W reader 4", board_packet(1, {{0x57, {0x00, 0x04, 0x0A, 0x2A, 0x60}}}), 0, 0, 0, 0},
      {"41 slots", board_packet(1, {{0x57, {0x00, 0x01, 41, 0, 0, 0, 0, 0, 0}}}), 0, 0, 0, 0},
      {"39 slots: 33 card bits", board_packet(1, {{0x57, {0x00, 0x01, 39, 0, 0, 0, 0, 0}}}), 0, 0, 0, 0},
      {"length off by one", board_packet(1, {{0x57, {0x00, 0x01, 0x0A, 0x2A, 0x60, 0x00}}}), 0, 0, 0, 0},
      {"too short", board_packet(1, {{0x43, {0x0A, 0x2A}}}), 0, 0, 0, 0},
      {"board 6 delivers nothing", board_packet(6, {{0x43, {0x0A, 0x2A, 0x60}}}), 0, 0, 0, 0},
  };
  testkit::LogCapture logs;
  for (const auto& c : cases) {
    state_clear_reg(rig.us->dvm[1]);
    // The first rows send the same card again and again. Without a waiting machine it would be
    // held or dropped as a repeat, and the registers would stay empty.
    in_card_wait();
    command_in_reset_data();
    // A refused card does not spoil the packet: the command is skipped and the read still reports
    // a complete packet.
    EXPECT_EQ(deliver(c.bytes), COMMAND_IN_DONE) << c.what;
    EXPECT_EQ(reg()->cnew, c.cnew) << c.what;
    EXPECT_EQ(reg()->lcn, c.lcn) << c.what;
    EXPECT_EQ(reg()->crid, c.crid) << c.what;
    EXPECT_EQ(reg()->cdt, c.cdt) << c.what;
  }
  // The wire's reader number is refused here, before any per-reader table.
  EXPECT_EQ(logs.count("out of range"), 2);
  // Each of the four malformed rows gives its own error number once; -4 is the one with 33 card
  // bits. The row of board 6 adds no such line.
  EXPECT_EQ(logs.count("Error -2: Invalid wiegand packet"), 1);
  EXPECT_EQ(logs.count("Error -4: Invalid wiegand packet"), 1);
  EXPECT_EQ(logs.count("Error -3: Invalid wiegand packet"), 1);
  EXPECT_EQ(logs.count("Error -1: Invalid wiegand packet"), 1);
  // Employee-number mode takes the other intake (reader and type not kept).
  state_clear_reg(rig.us->dvm[1]);
  in_card_wait();
  // Set after the registers were cleared, as the input mode is one of them. Mode 2 makes take()
  // choose the employee intake.
  reg()->inm = 2;
  deliver({0xFF, 0x81, 0x21, 0x57, 0x05, 0x00, 0x01, 0x0A, 0x2A, 0x60, 0xDA});
  EXPECT_EQ(reg()->lcn, 0xAA000000u);
  EXPECT_EQ(reg()->crid, 0);
}

TEST_F(CommandIn, UnpacksSevenBitsPerByte) {
  // The value is aligned to the top of 32 bits: the 7 bits of 0x55 move up by 25 and give
  // 0xAA000000, 24 bits move up by 8, and 32 bits fill the register. 33 bits do not fit and are
  // refused.
  const struct {
    uint64_t bits;
    int card_bits;
    uint32_t value;
    int result;
  } cases[] = {
      {0x55, 7, 0xAA000000u, 0},
      {0xABCDEF, 24, 0xABCDEF00u, 0},
      {0xFFFFFFFFu, 32, 0xFFFFFFFFu, 0},
      {0x12345678u, 32, 0x12345678u, 0},
      {0x1FFFFFFFFull, 33, 0, -4},
  };
  for (const auto& c : cases) {
    int slots = 0;
    Bytes packed = simboard::pack_wiegand(c.bits, c.card_bits, &slots);
    uint32_t v = 0;
    EXPECT_EQ(command_in_unpack_wiegand(packed.data(), slots, &v), c.result) << c.card_bits;
    // After an error only the result is checked, not the output value.
    if (c.result == 0) {
      EXPECT_EQ(v, c.value) << c.card_bits;
    }
  }
}

TEST_F(CommandIn, BoardEventsTravelFromTheSimulatorThroughTheGrant) {
  in_card_wait();
  rig.sim.present_card(board1, 2, 0xABCDEF, 24);
  rig.pass();
  rig.listen();
  EXPECT_EQ(reg()->lcn, 0xABCDEF00u);
  EXPECT_EQ(reg()->crid, 2);

  // Key mode on: one key at a time, data type 1, its character as value.
  command_out_header(rig.us->dvm[1], 1);
  command_out_add_command(rig.us->dvm[1], COMMAND_KEYCHARS_ON);
  command_out_send_packet(rig.us->dvm[1]);
  // The board must have switched to key mode before the key is pressed, and the simulator handles
  // the packet in its own time.
  ASSERT_TRUE(testkit::wait_for([&] { return rig.sim.state(board1).keychars; }, 2000));
  state_clear_reg(rig.us->dvm[1]);
  in_card_wait();
  rig.sim.press_key(board1, '5');
  rig.pass();
  rig.listen();
  EXPECT_EQ(reg()->cdt, 1);
  // The cleared input mode is the card mode, where a digit key sets ckey and starts no lookup.
  EXPECT_EQ(reg()->ckey, '5');

  // A whole number typed in number mode.
  state_clear_reg(rig.us->dvm[1]);
  in_card_wait();
  rig.sim.type_number(board1, 4711);
  rig.pass();
  rig.listen();
  // The number arrives whole and as data type 0, like a card, but its value is not moved to the
  // top bits as card bits are.
  EXPECT_EQ(reg()->lcn, 4711u);
  EXPECT_EQ(reg()->cdt, 0);
}

TEST_F(CommandIn, DigitalInputsAreJobButtonsOnJobAndToolClocks) {
  // A button counts when its bit is 0: 0xFE clears the lowest bit and gives button 1, 0xFD gives
  // 2. With both clear, as in 0xFC, button 1 wins. Model 1 reports no button for the same input.
  const struct {
    int model;
    uint8_t din;
    int jobbutton;
  } cases[] = {{6, 0xFE, 1}, {6, 0xFD, 2}, {7, 0xFC, 1}, {6, 0xFF, 0}, {1, 0xFE, 0}};
  for (const auto& c : cases) {
    rig.us->gd->DefaultModel = c.model;
    reg()->jobbutton = 0;
    EXPECT_EQ(deliver(board_packet(1, {{COMMAND_DATA_FROM_DIGITAL_IN, {c.din}}})), COMMAND_IN_DONE);
    // The raw inputs are stored for every model here; only the job button depends on it.
    EXPECT_EQ(rig.us->dvm[1]->dreg->din, c.din);
    EXPECT_EQ(reg()->jobbutton, c.jobbutton) << c.model << " " << int(c.din);
  }
  testkit::LogCapture logs;
  deliver(board_packet(1, {{COMMAND_DATA_FROM_DIGITAL_IN, {}}}));
  EXPECT_TRUE(logs.contains("command_in_process_din() Too little data"));
}

TEST_F(CommandIn, StatisticsAddUpInTheDatabase) {
  testkit::Db db = open_db();
  // The row starts at 10, so the 11 expected below shows that the first of the six values is added
  // and does not replace what is stored.
  db.exec("insert into _daughterinfo (serial, addr, rcode, sd_485) values (4369, 1, 1, 10)");
  // Errors counted in memory so far. The statistics packet moves them to scrc and sets the counter
  // to 0, so they are not added a second time.
  rig.us->gd->CRCErrors = 3;
  EXPECT_EQ(deliver(board_packet(1, {{COMMAND_SLAVE_INFO, {1, 2, 3, 4, 5, 6}}})), COMMAND_IN_DONE);
  EXPECT_EQ(db.int64("select sd_485 from _daughterinfo where serial = 4369"), 11);
  EXPECT_EQ(db.int64("select sr3_errs from _daughterinfo where serial = 4369"), 6);
  EXPECT_EQ(db.int64("select scrc from _info where id = 1"), 3);
  EXPECT_EQ(db.int64("select sdt_r from _info where id = 1"), 15);
  EXPECT_EQ(rig.us->gd->CRCErrors, 0);
  // Five values instead of six: the sum must stay at 11, which shows that a short packet is not
  // used in part.
  deliver(board_packet(1, {{COMMAND_SLAVE_INFO, {1, 2, 3, 4, 5}}}));  // too little: ignored
  EXPECT_EQ(db.int64("select sd_485 from _daughterinfo where serial = 4369"), 11);
}

TEST_F(CommandIn, AddressConfirmationsAndUnknownSerials) {
  testkit::Db db = open_db();
  // 4660 is 0x1234, sent low byte first as 34 12. The row pairs it with address 2 and rcode 2,
  // which the confirmation below turns into 1.
  db.exec("insert into _daughterinfo (serial, addr, rcode) values (4660, 2, 2)");
  // FF 82 21 54 03 34 12 01 C2: board 2 confirms serial 0x1234, just booted.
  EXPECT_EQ(deliver({0xFF, 0x82, 0x21, 0x54, 0x03, 0x34, 0x12, 0x01, 0xC2}), COMMAND_IN_DONE);
  EXPECT_EQ(db.int64("select rcode from _daughterinfo where serial = 4660"), 1);
  EXPECT_EQ(db.int64("select sd_reb from _daughterinfo where serial = 4660"), 1);
  EXPECT_EQ(rig.us->gs->ConfigureDaughter[2], 4660);
  // Confirming an address the table does not pair: the address is cleared.
  deliver(board_packet(3, {{COMMAND_ADDRESS_SET_OKAY, {0x34, 0x12, 0x00}}}));
  EXPECT_EQ(db.int64("select addr from _daughterinfo where serial = 4660"), 0);
  EXPECT_EQ(db.int64("select rcode from _daughterinfo where serial = 4660"), 0);

  // FF 86 21 55 03 34 12 00 ED: the lowest free address is given; listening goes on.
  for (int a = 1; a <= 4; ++a) rig.us->gs->AddressFree[a] = a >= 3;
  // Emptied first, so that the 4660 found here afterwards can only come from this packet.
  rig.us->gs->ConfigureDaughter[3] = 0;
  EXPECT_EQ(deliver({0xFF, 0x86, 0x21, 0x55, 0x03, 0x34, 0x12, 0x00, 0xED}), COMMAND_IN_DONE);
  EXPECT_EQ(rig.us->gs->BusyListening, 1);
  EXPECT_EQ(rig.us->gs->AddressFree[3], 0);
  EXPECT_EQ(rig.us->gs->ConfigureDaughter[3], 4660);
  EXPECT_EQ(db.int64("select addr from _daughterinfo where serial = 4660"), 3);
  EXPECT_EQ(db.int64("select rcode from _daughterinfo where serial = 4660"), 2);

  // No free address: stale rows go and every board says so.
  for (int a = 1; a <= 4; ++a) rig.us->gs->AddressFree[a] = 0;
  db.exec("insert into _daughterinfo (serial, addr, rcode) values (77, 4, 3)");
  deliver(board_packet(6, {{COMMAND_ADDRESS_UNKNOWN_SERIAL, {0x01, 0x02, 0x00}}}));
  EXPECT_EQ(db.int64("select count(*) from _daughterinfo where rcode = 3"), 0);
  // The request came from address 6, yet board 1 shows the text, since the message goes to every
  // board. The wait gives the simulator time to receive it.
  ASSERT_TRUE(testkit::wait_for([&] { return rig.sim.state(board1).lines[0] == "    Clearing Old    "; }, 2000));
  EXPECT_EQ(rig.sim.state(board1).lines[1], "     Devices...     ");
}

TEST_F(CommandIn, ShutdownRequestTellsEveryBoardAndAsksForTheOrderlyExit) {
  // A second board that did not ask, to show that the shutdown is passed on and not just answered.
  int board2 = rig.sim.add_board(0x2222, 2);
  rig.sim.ask_shutdown(board1);
  rig.pass();
  rig.listen();
  EXPECT_EQ(rig.us->gs->Reboot & 2, 2);
  ASSERT_TRUE(testkit::wait_for([&] { return rig.sim.state(board2).shut_down; }, 2000));
  EXPECT_TRUE(rig.sim.state(board1).shut_down);
}

// A board's shutdown request shuts the terminal down even when a reboot
// was already asked for: the exit would otherwise take the reboot.
TEST_F(CommandIn, ShutdownRequestWinsOverAPendingReboot) {
  rig.us->gs->Reboot = 1;
  EXPECT_EQ(deliver(board_packet(1, {{COMMAND_SHUTDOWN_REQUEST, {}}})), COMMAND_IN_DONE);
  // Exactly 2, not 3: the pending reboot bit has to be gone, not merely joined by the shutdown
  // bit.
  EXPECT_EQ(rig.us->gs->Reboot, 2);
  rig.us->gs->Reboot = 0;
}

TEST_F(CommandIn, BytesOutsideTheWindowAreThrownAway) {
  rig.sim.transmit(board_packet(1, {{COMMAND_DATA_FROM_DIGITAL_IN, {3}}}));
  // Gives the bytes time to reach the port. Otherwise the read below could find nothing to throw
  // away and the packet would turn up once listening has begun.
  usleep(20000);
  command_in_read_trash(rig.us);
  listening();
  // Had the packet survived, this read would return a result and din would be 3.
  EXPECT_EQ(command_in_read(rig.us), COMMAND_IN_NOTHING);
  EXPECT_EQ(rig.us->dvm[1]->dreg->din, 0);
}
