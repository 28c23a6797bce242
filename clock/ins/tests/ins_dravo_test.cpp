// Board output instructions against the simulated boards on the bus.
#include <climits>

#include "command_out.h"
#include "ins_fixture.h"
#include "libquelt.h"
#include "screens.h"
#include "simreader.h"
#include "state_ins_dravo.h"

namespace {

using core::Code;
using ins::Bench;
using ins::data_of;

TEST(DravoBus, BuzzerPacketToBoardThreeIsTheFixedBytes) {
  Bench b;
  b.sim.add_board(300, 3);
  Code c;
  c.add("DNEW", {3});
  c.add("DBUZZER", {8, 0, 1});
  c.add("DSEND");
  c.add("DSEND");  // again without DNEW: the same bytes
  c.add("EXITSEQ");
  b.run(c);
  auto p = b.sent(2);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].hex(), "FF 43 21 52 05 00 08 00 00 01 59");
  EXPECT_EQ(p[1].hex(), p[0].hex());
  EXPECT_TRUE(p[0].crc_ok);
  auto s = b.sim.state(b.sim.board_by_address(3));
  EXPECT_TRUE(s.buzzer.set);
  EXPECT_EQ(s.buzzer.on, 8);
  EXPECT_EQ(b.sim.master_errors(), 0);
}

// DNEW's operand: broadcast, own board, board numbers, serials.
TEST(DravoBus, DestinationsOfDnew) {
  Bench b;
  // Serial 500 maps to address 2, serial 600 to address 0, and 700 is not in the table. Only the
  // first yields a destination: a serial at address 0 sends nothing, although operand 10 does
  // broadcast to address 0.
  b.sql("insert into _daughterinfo (serial, addr, rcode) values (500, 2, 1), (600, 0, 1);");
  struct Case {
    long long operand;
    int address;  // -1: nothing is sent
  } cases[] = {{10, 0}, {0, 1}, {3, 3}, {6, 6}, {500, 2}, {600, -1}, {700, -1}, {-1, -1}};
  for (const auto& k : cases) {
    b.sim.clear_log();
    Code c;
    c.add("DNEW", {k.operand});
    c.add("DINACTIVE", {1});
    c.add("DSEND");
    // This packet also serves as a marker: it follows whatever the first DNEW sent, so once it is
    // seen, a missing first packet shows without waiting for a time-out. It must not carry the
    // earlier DINACTIVE command, hence the bare FF 43 20.
    c.add("DNEW", {3});  // the next DNEW works normally
    c.add("DSEND");
    c.add("EXITSEQ");
    b.run(c);
    auto p = b.sent(k.address >= 0 ? 2 : 1);
    ASSERT_EQ(p.size(), k.address >= 0 ? 2u : 1u) << k.operand;
    if (k.address >= 0) {
      EXPECT_EQ(p[0].address, k.address) << k.operand;
      EXPECT_TRUE(p[0].has(COMMAND_ALLOW_INACTIVE));
    }
    EXPECT_EQ(p.back().hex(), "FF 43 20") << k.operand;
  }
}

TEST(DravoBus, SerialWithoutDatabaseAndEventMachineOwnBoardSendNothing) {
  testkit::LogCapture logs;
  Bench b(false);
  Code c;
  c.add("DNEW", {500});
  c.add("DBUZZER", {1, 1, 1});
  c.add("DSEND");
  c.add("DNEW", {0});
  c.add("DSEND");
  c.add("EXITSEQ");
  b.run(c);
  b.run(c, b.us->evm);
  // Run last, so its packet to board 4 closes the log; the event machine's run must have left
  // nothing between it and machine 1's packet.
  Code marker;
  marker.add("DNEW", {4});
  marker.add("DSEND");
  b.run(marker);
  auto p = b.sent(2);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].hex(), "FF 41 20");  // machine 1's own board; nothing else left
  EXPECT_EQ(p[1].hex(), "FF 44 20");
  EXPECT_EQ(logs.count("Invalid address"), 0);
}

TEST(DravoBus, TimedOutputsRelaysLedsAndHold) {
  Bench b;
  b.sim.add_board(100, 1);
  // The register set is chosen by crid, here 1. Its 3000 is 0x0BB8 and goes out high byte first in
  // the commands of DRELAYB.
  b.vm->rreg[1]->rdel = 3000;
  b.vm->reg->crid = 1;
  // Bit 0x01 fires the relay and bit 0x80 adds the buzzer with the same timing.
  b.vm->reg->nrbi = 0x81;
  Code c;
  c.add("DNEW", {0});
  c.add("DRELAYD", {65535, 0, 1, 1});
  c.add("DLED", {5, 6, 7, 3});  // no such LED: nothing queued
  c.add("DLED", {5, 6, 7, 2});
  c.add("DRELAYB");
  c.add("DNOBDELAY", {-5});
  c.add("DSEND");
  c.add("EXITSEQ");
  b.run(c);
  auto p = b.sent(1);
  ASSERT_EQ(p.size(), 1u);
  const auto& k = p[0].commands;
  ASSERT_EQ(k.size(), 5u) << p[0].hex();
  EXPECT_EQ(k[0].code, COMMAND_RELAY1);
  // A time of 65535 would be FF FF, but each byte is sent as FE. The three timing operands take
  // two bytes, two bytes and one byte, as {0, 5, 0, 6, 7} for the LED also shows.
  EXPECT_EQ(k[0].data, (std::vector<uint8_t>{0xFE, 0xFE, 0, 0, 1}));
  EXPECT_EQ(k[1].code, COMMAND_LED2);
  EXPECT_EQ(k[1].data, (std::vector<uint8_t>{0, 5, 0, 6, 7}));
  EXPECT_EQ(k[2].code, COMMAND_RELAY1);
  EXPECT_EQ(k[2].data, (std::vector<uint8_t>{0x0B, 0xB8, 0, 0, 1}));
  EXPECT_EQ(k[3].code, COMMAND_BUZZER);
  EXPECT_EQ(k[3].data, k[2].data);
  EXPECT_EQ(k[4].code, COMMAND_BROADCASTS_ON);
  EXPECT_EQ(b.us->gs->NoBroadcastDisplay[1], 0);
}

TEST(DravoBus, JobClockSwapsRelaysAndOddReaderIdsFireNothing) {
  Bench b;
  b.us->gd->DefaultModel = 6;
  b.vm->rreg[0]->rdel = 100;
  b.vm->reg->nrbi = 0x01;
  // Only crid 0 is in range here, so DRELAYB adds a second command for it alone. The command of
  // BUTTONLED does not depend on crid and comes out as relay 2 under model 6 each time.
  for (int crid : {28, -1, 0}) {
    b.sim.clear_log();
    b.vm->reg->crid = crid;
    Code c;
    c.add("DNEW", {0});
    c.add("BUTTONLED", {1, 2, 3, 1});
    c.add("DRELAYB");
    c.add("DSEND");
    c.add("EXITSEQ");
    b.run(c);
    auto p = b.sent(1);
    ASSERT_EQ(p.size(), 1u);
    ASSERT_GE(p[0].commands.size(), 1u);
    EXPECT_EQ(p[0].commands[0].code, COMMAND_RELAY2) << crid;
    EXPECT_EQ(p[0].commands.size(), crid == 0 ? 2u : 1u) << crid;
  }
}

TEST(DravoBus, TextCentredCutAndPlaced) {
  Bench b;
  Code c;
  c.add("DNEW", {0});
  c.add("MESSAGEC", {2}, "abc");
  c.add("MESSAGEC", {1}, "abcdefghijklmnopqrstuvwxy");
  c.add("DMESSAGE", {5, 3}, "hi");
  c.add("DSEND");
  c.add("EXITSEQ");
  b.run(c);
  auto p = b.sent(1);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(data_of(p[0], COMMAND_DISPLAY_TEXT, 0), std::string("\x41\x29") + "        abc");
  EXPECT_EQ(data_of(p[0], COMMAND_DISPLAY_TEXT, 1), std::string("\x21\x20") + "abcdefghijklmnopqrst");
  EXPECT_EQ(data_of(p[0], COMMAND_DISPLAY_TEXT, 2), std::string("\x65\x20") + "hi");
}

TEST(DravoBus, WideDisplayLineBeyondOneCommandIsRefusedOnce) {
  testkit::LogCapture logs;
  Bench b;
  b.screen(40, 4);
  Code c;
  c.add("DNEW", {0});
  // Centred on 40 columns this needs 5 blanks and 30 characters, too much for one command, so the
  // whole line is dropped and logged instead of being cut.
  c.add("MESSAGEC", {1}, "a text of thirty characters...");
  c.add("MESSAGEC", {2}, "short");
  c.add("DSEND");
  c.add("EXITSEQ");
  b.run(c);
  auto p = b.sent(1);
  ASSERT_EQ(p.size(), 1u);
  // 17 blanks and five characters still fit one command.
  EXPECT_EQ(data_of(p[0], COMMAND_DISPLAY_TEXT, 0), std::string("\x41\x32") + std::string(17, ' ') + "short");
  EXPECT_EQ(logs.count("too big"), 1);
}

TEST(DravoBus, StatsRequestLosesThePacketButKeepsTheDestination) {
  Bench b;
  Code c;
  c.add("DNEW", {3});
  c.add("DINACTIVE", {0});
  // DSTATS transmits by itself and replaces what was buffered, so DINACTIVE does not reach the
  // bus.
  c.add("DSTATS");
  c.add("DSEND");
  c.add("EXITSEQ");
  b.run(c);
  auto p = b.sent(2);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].address, 0);
  ASSERT_EQ(p[0].commands.size(), 1u);
  EXPECT_EQ(p[0].commands[0].code, COMMAND_REQUEST_SLAVE_INFO);
  // The destination is still board 3, so DSEND goes ahead and sends what
  // the buffer holds: the statistics request.
  EXPECT_EQ(b.vm->data->rs485_dest_addr, 3);
  EXPECT_EQ(p[1].hex(), p[0].hex());
}

TEST(DravoBus, CursorOffIsQueuedOnIsOnlyRecorded) {
  Bench b;
  Code c;
  c.add("DNEW", {0});
  // Switching the cursor on leaves the first packet empty; switching it off below queues a command
  // with two zero bytes.
  c.add("CURSOR", {1, 4, 2});
  c.add("DSEND");
  c.add("CURSOR", {0, 4, 2});
  c.add("DSEND");
  c.add("EXITSEQ");
  b.load(c);
  b.slice();
  auto p = b.sent(2);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(p[0].commands.empty());
  EXPECT_EQ(data_of(p[1], COMMAND_CURSOR), std::string("\0\0", 2));
  EXPECT_EQ(b.vm->data->lcd_cursor, 0);
}

TEST(DravoScreens, OwnBoardScreensAndHolds) {
  Bench b;
  b.vm->dreg->lcdtx = 20;
  state_show_message_beep(b.vm, nullptr, "Hello");
  // With verifycard set, the message is shown without switching broadcasts off, unlike the call
  // above that passes no reader.
  fp_reader waiting{};
  waiting.verifycard = 12;
  state_show_message(b.vm, &waiting, "Hi");
  state_short_beep(b.vm);
  state_processing_biometrics_message(b.vm);
  auto p = b.sent(4);
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(data_of(p[0], COMMAND_DISPLAY_TEXT), std::string("\x21\x28") + "       Hello");
  EXPECT_TRUE(p[0].has(COMMAND_BUZZER));
  EXPECT_TRUE(p[0].has(COMMAND_BROADCASTS_OFF));
  EXPECT_FALSE(p[1].has(COMMAND_BROADCASTS_OFF));
  EXPECT_EQ(p[2].hex(), "FF 41 21 52 05 00 08 00 00 01 DF");
  EXPECT_TRUE(p[2].crc_ok);
  EXPECT_EQ(data_of(p[3], COMMAND_DISPLAY_TEXT, 0), std::string("\x21\x25") + "     Processing");
  EXPECT_EQ(data_of(p[3], COMMAND_DISPLAY_TEXT, 2), std::string("\x61\x33") + "?");
  EXPECT_EQ(b.us->gs->NoBroadcastDisplay[1], 8);
}

// LED mirroring and EXTLEDS on units made through the front on simulated
// FS83 units (the LED byte is the record's).
TEST(DravoReaders, ExternalLedsAndMirroring) {
  Bench b;
  simreader::Fs83 one("/dev/ttyS0"), two("/dev/ttyS1");
  fp_reader* u1 = quelt_init_reader(0, READER_TYPE_FS83 | READER_MODE_IDENTIFY, READER_ID_UNIT1, 0, 0, 0, 0);
  fp_reader* u2 = quelt_init_reader(1, READER_TYPE_FS83 | READER_MODE_IDENTIFY, READER_ID_UNIT2, 0, 0, 0, 0);
  ASSERT_NE(u1, nullptr);
  ASSERT_NE(u2, nullptr);
  b.vm->fpreader1 = u1;
  b.vm->fpreader2 = u2;
  b.vm->dreg->optionsf1 = 0;
  b.vm->dreg->optionsf2 = READER_OPTION_REMOTE_LED;
  // A marker value: unit 1 lacks the remote LED option, so EXTERNAL LEDS must leave its byte at
  // 99.
  u1->gpio[0] = 99;
  struct Step {
    long long leds, state;
    int unit2;
  } steps[] = {{2, 1, READER_GPIO_LED2}, {5, 1, READER_GPIO_LED2}, {3, 1, READER_GPIO_LED3}, {1, 0, READER_GPIO_OFF}};
  // The steps build on each other: LED number 5 matches nothing, so the byte keeps LED2 from the
  // step before it.
  for (const auto& s : steps) {
    Code c;
    c.add("EXTERNAL LEDS", {s.leds, s.state});
    c.add("EXITSEQ");
    b.run(c);
    EXPECT_EQ(u2->gpio[0], s.unit2) << s.leds << "," << s.state;
    EXPECT_EQ(u1->gpio[0], 99);
  }
  // From here DLED is mirrored to both units, which takes the option on the unit and remoteled on
  // the machine. It happens when the instruction runs; these programs contain no DSEND.
  b.vm->dreg->optionsf1 = READER_OPTION_REMOTE_LED;
  b.vm->reg->remoteled = 1;
  Code c;
  c.add("DNEW", {0});
  c.add("DLED", {1, 1, 1, 0});
  c.add("EXITSEQ");
  b.run(c);
  EXPECT_EQ(u1->gpio[0], READER_GPIO_LED1);
  EXPECT_EQ(u2->gpio[0], READER_GPIO_LED1);
  Code d;
  d.add("DNEW", {0});
  d.add("DLED", {1, 1, 1, 1});
  d.add("DBUZZER", {1, 1, 1});
  d.add("EXITSEQ");
  b.run(d);
  EXPECT_EQ(u1->gpio[0], READER_GPIO_LED2);
  b.vm->reg->remoteled = 0;
  Code e;
  e.add("DNEW", {0});
  e.add("DLED", {1, 1, 1, 0});
  e.add("EXITSEQ");
  b.run(e);
  EXPECT_EQ(u1->gpio[0], READER_GPIO_LED2);
  // Detached before they are freed, since the rig and its machines outlive the units.
  b.vm->fpreader1 = b.vm->fpreader2 = nullptr;
  free(u1);
  free(u2);
}

TEST(DravoReaders, ClearStructByInputMode) {
  Bench b;
  fp_reader unit{};
  struct Case {
    int inm, ax, verify;
  } cases[] = {{6, 42, 42}, {8, 42, 42}, {7, 42, -42}, {7, INT_MIN, 0}, {0, 42, 0}, {4, 42, 0}};
  // Modes 6 and 8 copy ax to verifycard and mode 7 negates it; modes 0 and 4 give 0. INT_MIN has
  // no positive counterpart in an int, so it must yield 0 rather than overflow.
  for (const auto& k : cases) {
    unit.fnew = 5;
    unit.ferr = 32;
    unit.pollmode = 4;
    b.vm->reg->inm = k.inm;
    b.vm->xreg->ax = k.ax;
    b.vm->reg->lcn = 9;
    state_clear_fp_struct(b.vm, &unit);
    EXPECT_EQ(unit.verifycard, k.verify) << k.inm << " " << k.ax;
    // All three were set to nonzero above; the OR is 0 only if each was cleared.
    EXPECT_EQ(unit.fnew | unit.ferr | unit.pollmode, 0);
    EXPECT_EQ(b.vm->reg->lcn, (k.inm >= 6 && k.inm <= 8) ? 0u : 9u);
  }
  state_clear_fp_struct(b.vm, nullptr);
}

}  // namespace
