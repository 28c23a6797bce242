/*
 * Runs the clock's RS-485 code against simulated boards: the port calls, the request lines, the
 * listening window and the broadcast countdown. A test builds a BusRig, lets rig.sim act as the
 * boards and reads back what the master put on the bus. Control mostly follows one path: a board
 * raises its line, handshake_read latches it in a gRequestToTalk global,
 * utils_handle_request_to_talk grants the bus and sets BusyListening, and rig.listen takes the
 * reply. The latches are globals, so a test can also set one by hand without a board.
 */
#include <gtest/gtest.h>

#include "bus_rig.h"
#include "handshake.h"
#include "platform/timebase.h"

TEST(Rs485Port, OpensThePtyUnderTheRootAndGoesOnWithoutRs485Mode) {
  testkit::LogCapture logs;
  gLog_Debug = 1;
  // The port is opened while the rig is built, so the log capture and the debug flag have to be in
  // place before this line.
  BusRig rig;
  gLog_Debug = 0;
  EXPECT_GT(rig.us->gd->fd485, 0);
  EXPECT_TRUE(logs.contains("RS465 ioctl error"));
  EXPECT_TRUE(logs.contains("Starting rs-485 with baud rate: 57600"));
  // Writing with length 0 sends the text's length.
  char grant[] = "\xFF\x41\x21\x36\xA5";
  // Measuring the text works since none of the five bytes is zero; a zero byte inside would cut
  // the packet there. The result 0 means success, not a count of bytes.
  EXPECT_EQ(rs485_write(rig.us->gd->fd485, grant, 0), 0);
  ASSERT_EQ(rig.master_packets(1).size(), 1u);
  EXPECT_EQ(rig.sim.master_packets()[0].hex(), "FF 41 21 36 A5");
  int32_t fd = rig.us->gd->fd485;
  // The call clears the descriptor it is given, here a copy, so the rig's own field keeps the
  // closed number until rs485_init below overwrites it.
  EXPECT_EQ(rs485_kill(&fd), 0);
  EXPECT_EQ(fd, 0);
  EXPECT_EQ(rs485_init(&rig.us->gd->fd485, B57600, 0), 0);  // reopened for the rig's own tear-down
}

TEST(Rs485Port, MissingDeviceFailsToOpen) {
  testkit::TempRoot root;
  testkit::LogCapture logs;
  int32_t fd = 0;
  EXPECT_EQ(rs485_init(&fd, B57600, 0), -1);
  EXPECT_TRUE(logs.contains(root.path("/dev/ttyS2")));
}

TEST(Rs485Port, ReadStaysInsideTheCallersBytes) {
  BusRig rig;
  rig.sim.add_board(0x1234, 1);
  rig.sim.transmit({0xFF, 0x81, 0x21, 0x20, 0x57});
  char buf[8];
  memset(buf, 'x', sizeof buf);
  int32_t got = -1;
  // The bytes arrive some time after transmit, so the read is repeated. Five were sent and 3 are
  // allowed, which leaves 2 for the next read.
  ASSERT_TRUE(testkit::wait_for([&] {
    rs485_read(rig.us->gd->fd485, buf, 3, &got);
    return got > 0;
  }, 2000));
  EXPECT_EQ(got, 3);
  EXPECT_EQ(std::string(buf + 3, 5), "xxxxx");
  EXPECT_EQ(rs485_read(rig.us->gd->fd485, buf, 8, &got), 0);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(rs485_read(rig.us->gd->fd485, buf, 8, &got), 0);  // nothing waiting
  EXPECT_EQ(got, 0);
}

TEST(Rs485Lines, LowestLatchedAddressIsGrantedAndLatchesSurvive) {
  BusRig rig;
  int b2 = rig.sim.add_board(2, 2), b4 = rig.sim.add_board(4, 4);
  rig.sim.set_digital_inputs(b2, 1);
  rig.sim.set_digital_inputs(b4, 2);
  EXPECT_EQ(handshake_read(rig.us), 1);
  EXPECT_EQ(handshake_read(rig.us), 0);  // already latched
  EXPECT_EQ(gHandShake02, 1);
  EXPECT_EQ(gRequestToTalk02, 1);
  EXPECT_EQ(gRequestToTalk04, 1);
  rig.sim.drop_pending(b4);  // line 4 drops before it is served
  utils_handle_request_to_talk(rig.us->evm, &rig.tv);
  EXPECT_EQ(rig.us->gs->BusyListening, 1);
  EXPECT_EQ(gRequestToTalk02, 0);
  auto grant = rig.master_packets(1).back();
  EXPECT_EQ(grant.bytes.size(), 5u);
  EXPECT_EQ(grant.bytes[1], 0x42);
  EXPECT_TRUE(grant.crc_ok && grant.has(COMMAND_PERMISSION_TO_TALK));
  EXPECT_EQ(rig.listen(), std::vector<int>{COMMAND_IN_DONE});
  EXPECT_EQ(rig.us->dvm[2]->dreg->din, 1);

  handshake_read(rig.us);
  // The line itself is down, yet the request latched earlier still stands and earns board 4 its
  // grant: 0x44 is 0x40 | 4.
  EXPECT_EQ(gHandShake04, 0);
  EXPECT_EQ(gRequestToTalk04, 1);
  utils_handle_request_to_talk(rig.us->evm, &rig.tv);
  EXPECT_EQ(rig.master_packets(2).back().bytes[1], 0x44);
  EXPECT_EQ(gRequestToTalk04, 0);
  rig.listen();  // board 4 has nothing more to say
  EXPECT_EQ(rig.sim.log().back().commands.at(0).code, COMMAND_NOTHING);
}

TEST(Rs485Lines, SharedLineWaitsForAddressedBoardsAndStaysLatched) {
  BusRig rig;
  // The addressing state lies outside the rig and would carry over between tests, so it is reset
  // at both ends.
  state_reset_addressing();
  int b3 = rig.sim.add_board(3, 3);
  rig.sim.add_board(9, 0);  // no address yet: raises line 6
  rig.sim.set_digital_inputs(b3, 7);
  rig.pass();
  EXPECT_EQ(rig.master_packets(1).back().bytes[1], 0x43);
  EXPECT_EQ(state_addressing_state(), STATE_ADDDRESSING_STATE_IDLE);
  rig.listen();
  EXPECT_EQ(gRequestToTalk06, 1);

  // Only line 6: the addressing procedure enters its list state (no
  // database, so no list goes out); while it is busy the latch stays.
  rig.sim.clear_log();
  rig.pass();
  EXPECT_EQ(state_addressing_state(), STATE_ADDDRESSING_STATE_SEND_LIST);
  rig.pass();
  EXPECT_EQ(gRequestToTalk06, 1);
  EXPECT_EQ(rig.us->gs->BusyListening, 0);
  // Gives a stray packet 50 ms to reach the simulator; an empty log checked at once would prove
  // little.
  usleep(50000);
  EXPECT_TRUE(rig.sim.master_packets().empty());
  state_reset_addressing();
}

TEST(Rs485Lines, NothingIsGrantedWhileListening) {
  BusRig rig;
  int b1 = rig.sim.add_board(1, 1);
  rig.sim.set_digital_inputs(b1, 1);
  rig.us->gs->BusyListening = 1;
  rig.pass();
  EXPECT_EQ(gRequestToTalk01, 1);
  usleep(50000);
  EXPECT_TRUE(rig.sim.master_packets().empty());
}

TEST(Rs485Window, DeadlineCarriesOnlyAboveOneMillionMicroseconds) {
  BusRig rig;
  // The window is 300 ms. From 43200.8 s the microseconds reach 1100000, above one million, so a
  // second is carried: 43201 and 100000. From 43200.7 s they reach exactly 1000000, which is not
  // carried and stays as 43200 and 1000000.
  const struct {
    int64_t grant_us;
    time_t sec;
    suseconds_t usec;
  } cases[] = {{43200800000LL, 43201, 100000}, {43200700000LL, 43200, 1000000}};
  int debug = gLog_Debug;
  gLog_Debug = 1;
  for (const auto& c : cases) {
    testkit::FakeClock clock(1700000000, c.grant_us);
    testkit::LogCapture logs;
    gRequestToTalk01 = 1;
    rig.us->gs->BusyListening = 0;
    utils_handle_request_to_talk(rig.us->evm, &rig.tv);
    EXPECT_EQ(rig.tv.tv_sec, c.sec);
    EXPECT_EQ(rig.tv.tv_usec, c.usec);
    clock.advance_ms(299);
    EXPECT_EQ(utils_has_busylistening_time_expired(&rig.tv), 0);
    clock.advance_ms(1);
    EXPECT_EQ(utils_has_busylistening_time_expired(&rig.tv), 1);
    // The wall time of the expiry, not the monotonic reading.
    EXPECT_TRUE(logs.contains("Listening Time Expired 1700000000.300000")) << c.grant_us;
  }
  gLog_Debug = debug;
  struct timeval none = {0, 5};
  // A zero tv_sec stands for no open window, so nothing expires however late the clock is.
  EXPECT_EQ(utils_has_busylistening_time_expired(&none), 0);
}

TEST(Rs485Window, SilentBoardLetsTheWindowExpireAndTheBufferIsDropped) {
  BusRig rig;
  int b1 = rig.sim.add_board(1, 1);
  rig.sim.inject_reply(b1, {0xFF, 0x81, 0x21});  // a packet that never completes
  rig.pass();
  EXPECT_EQ(rig.listen(), std::vector<int>{COMMAND_IN_INCOMPLETE});
  // Were the three bytes kept, they would run into the next packet received.
  EXPECT_EQ(gmCommandInBufferLen, 0);
  EXPECT_EQ(gmCommandStoreData, 0);
  rig.sim.set_silent(b1, true);
  rig.sim.set_digital_inputs(b1, 1);
  rig.pass();
  EXPECT_TRUE(rig.listen().empty());
  EXPECT_EQ(rig.us->gs->BusyListening, 0);
}

TEST(Rs485Broadcasts, CountdownTurnsBroadcastsBackOnOnceAtZero) {
  BusRig rig;
  rig.sim.add_board(1, 1);
  globalstate_t* gs = rig.us->gs;
  for (int a = 1; a <= 6; ++a) gs->NoBroadcastDisplay[a] = 0;
  // Counts 3, 2, 1, 0 and sends on reaching 0, at tick 3. Tick 4 finds 0 and stays quiet, as do
  // the addresses that start at 0; -1 is not counted down.
  gs->NoBroadcastDisplay[2] = 3;
  gs->NoBroadcastDisplay[4] = -1;
  for (int tick = 1; tick <= 4; ++tick) {
    rig.sim.clear_log();
    utils_tick_down_no_displays(rig.us->evm);
    auto sent = rig.master_packets(tick == 3 ? 1 : 0, tick == 3 ? 2000 : 30);
    if (tick == 3) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].bytes[1], 0x42);
      EXPECT_TRUE(sent[0].has(COMMAND_BROADCASTS_ON));
    } else {
      EXPECT_TRUE(sent.empty()) << "tick " << tick;
    }
  }
  EXPECT_EQ(gs->NoBroadcastDisplay[4], -1);
  // From start-up every address, 6 included, is told on the second tick.
  command_init(rig.us);
  rig.sim.clear_log();
  utils_tick_down_no_displays(rig.us->evm);
  utils_tick_down_no_displays(rig.us->evm);
  auto sent = rig.master_packets(6);
  ASSERT_EQ(sent.size(), 6u);
  for (int a = 1; a <= 6; ++a) EXPECT_EQ(sent[size_t(a - 1)].bytes[1], 0x40 | a);
}
