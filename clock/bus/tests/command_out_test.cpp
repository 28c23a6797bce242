#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "bus_rig.h"

namespace {

struct CommandOut : ::testing::Test {
  BusRig rig;
  vm_t* vm() { return rig.us->dvm[1]; }
  rs485_packet_t* pk() { return vm()->data->rs485_packet; }
  void fill_to(int p_length) {  // commands without data up to a length
    command_out_header(vm(), 1);
    while (pk()->rs485_data_length + 2 <= p_length) command_out_add_command(vm(), COMMAND_NOTHING + 2);
    if (pk()->rs485_data_length < p_length) {  // one data command to land exactly
      command_out_header(vm(), 1);
      int data = p_length - 3 - 3;
      while (data > RS485_MAX_DATA) {
        char d[RS485_MAX_DATA] = {};
        command_out_add_command_with_data(vm(), COMMAND_LED0, d, RS485_MAX_DATA);
        data -= RS485_MAX_DATA + 3;
      }
      char d[RS485_MAX_DATA] = {};
      command_out_add_command_with_data(vm(), COMMAND_LED0, d, data);
    }
  }
};

}  // namespace

TEST_F(CommandOut, QuotedPacketsGoOutByteForByte) {
  rig.sim.add_board(1, 1);
  const struct {
    std::function<void(vm_t*)> build;
    const char* wire;
  } cases[] = {
      {[](vm_t* v) { command_out_header(v, 1), command_out_add_command(v, COMMAND_PERMISSION_TO_TALK); },
       "FF 41 21 36 A5"},
      {[](vm_t* v) { command_out_header(v, 0), command_out_add_command(v, COMMAND_REBOOT); }, "FF 40 21 35 34"},
      {[](vm_t* v) { command_out_header(v, 6), command_out_add_command(v, COMMAND_REQUEST_DELAYED_SERIAL_INFO); },
       "FF 46 21 37 0F"},
      {[](vm_t* v) {
         char quiet = 1;
         command_out_header(v, 1), command_out_add_command_with_data(v, COMMAND_DAUGHTER_CONFIG, &quiet, 1);
       },
       "FF 41 21 56 01 01 AC"},
      {[](vm_t* v) {
         command_out_header(v, 1), command_out_add_command(v, COMMAND_PERMISSION_TO_TALK);
         command_out_add_command(v, COMMAND_BROADCASTS_ON);
       },
       "FF 41 22 36 47 31 F8"},
      {[](vm_t* v) { command_out_header(v, 3); }, "FF 43 20"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    c.build(vm());
    EXPECT_EQ(command_out_send_packet(vm()), 0);
    auto sent = rig.master_packets(++n);
    ASSERT_EQ(sent.size(), n);
    EXPECT_EQ(sent.back().hex(), c.wire);
    EXPECT_TRUE(sent.back().crc_ok);
  }
  EXPECT_EQ(rig.sim.master_errors(), 0);
}

TEST_F(CommandOut, TableIsTheBitwiseCrc) {
  const uint32_t first[] = {0x00, 0x5E, 0xBC, 0xE2, 0x61, 0x3F, 0xDD, 0x83};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(our_crc8_table_array[i], first[i]);
  for (int i = 0; i < 256; ++i) {
    uint8_t b = uint8_t(i);
    ASSERT_EQ(our_crc8_table_array[i], simboard::crc8(0, &b, 1)) << i;
  }
}

TEST_F(CommandOut, RefusedCommandsLeaveThePacketAsItWas) {
  char data[32] = {};
  auto snapshot = [&] { return std::string(reinterpret_cast<char*>(pk()->rs485_data), 240) + char(pk()->rs485_data_length); };
  const struct {
    const char* what;
    int used;
    std::function<int()> add;
    int result;
  } cases[] = {
      {"24 data bytes fit", 3, [&] { return command_out_add_command_with_data(vm(), COMMAND_DISPLAY_TEXT, data, 24); }, 0},
      {"25 data bytes", 3, [&] { return command_out_add_command_with_data(vm(), COMMAND_DISPLAY_TEXT, data, 25); }, -2},
      {"no-data code with data", 3, [&] { return command_out_add_command_with_data(vm(), COMMAND_REBOOT, data, 1); }, -4},
      {"data code without data", 3, [&] { return command_out_add_command(vm(), COMMAND_LED0); }, -4},
      {"code above 0x7F", 3, [&] { return command_out_add_command(vm(), 0xE0); }, -4},
      {"238 used, 2 more fit", 238, [&] { return command_out_add_command(vm(), COMMAND_REBOOT); }, 0},
      {"239 used", 239, [&] { return command_out_add_command(vm(), COMMAND_REBOOT); }, -1},
      {"data past 240", 230, [&] { return command_out_add_command_with_data(vm(), COMMAND_DISPLAY_TEXT, data, 8); }, -1},
  };
  for (const auto& c : cases) {
    fill_to(c.used);
    ASSERT_EQ(pk()->rs485_data_length, c.used) << c.what;
    uint8_t count = pk()->rs485_data[2];
    std::string before = snapshot();
    EXPECT_EQ(c.add(), c.result) << c.what;
    if (c.result != 0) {
      EXPECT_EQ(snapshot(), before) << c.what;
    } else {
      EXPECT_EQ(pk()->rs485_data[2], count + 1) << c.what;
    }
  }
}

TEST_F(CommandOut, SendRefusesTooManyCommandsAndAnUnstartedPacket) {
  rig.sim.add_board(1, 1);
  command_out_header(vm(), 1);
  for (int i = 0; i < 49; ++i) ASSERT_EQ(command_out_add_command(vm(), COMMAND_NOTHING + 2), 0);
  EXPECT_EQ(pk()->rs485_data[2], 0x51);
  EXPECT_EQ(command_out_send_packet(vm()), -1);
  std::memset(pk(), 0, sizeof *pk());
  EXPECT_EQ(command_out_send_packet(vm()), -5);
  command_out_header(vm(), 1);
  for (int i = 0; i < 48; ++i) command_out_add_command(vm(), COMMAND_INDICATOR1_ON);
  EXPECT_EQ(command_out_send_packet(vm()), 0);
  auto sent = rig.master_packets(1);
  ASSERT_EQ(sent.size(), 1u);  // only the packet of 48
  EXPECT_EQ(sent[0].commands.size(), 48u);
  EXPECT_TRUE(sent[0].crc_ok);
}

TEST_F(CommandOut, TimedBlockNeverCarriesTheStartByte) {
  char b[6];
  std::memset(b, 'x', sizeof b);
  command_timed(b, 0xFFFF, 0x00FF, 255);
  EXPECT_EQ(std::memcmp(b, "\xFE\xFE\x00\xFE\xFE\x00", 6), 0);
  command_timed(b, 0x01FF, 8, 1);
  EXPECT_EQ(std::memcmp(b, "\x01\xFE\x00\x08\x01", 5), 0);
}

TEST_F(CommandOut, CentredTextLandsOnTheBoardDisplay) {
  int b = rig.sim.add_board(1, 1);
  char dest[64];
  int32_t len = 0;
  char word[] = "Hello", longer[] = "A text wider than twenty";
  command_center_text(dest, word, &len, 20);
  EXPECT_STREQ(dest, "       Hello");
  EXPECT_EQ(len, 12);
  command_center_text(dest, longer, &len, 20);
  EXPECT_STREQ(dest, "A text wider than tw");

  command_out_header(vm(), 1);
  command_out_center_text_line(vm(), 2, word);
  command_out_center_text_line(vm(), 9, longer);  // any other line: line 1
  command_out_send_packet(vm());
  auto sent = rig.master_packets(1);
  ASSERT_EQ(sent.size(), 1u);
  const simboard::Command* text = sent[0].find(COMMAND_DISPLAY_TEXT);
  ASSERT_NE(text, nullptr);
  ASSERT_EQ(text->data.size(), 14u);
  EXPECT_EQ(text->data[0], 0x41);
  EXPECT_EQ(text->data[1], 0x28);
  auto st = rig.sim.state(b);
  EXPECT_EQ(st.lines[1], "       Hello        ");
  EXPECT_EQ(st.lines[0], "A text wider than tw");

  // A width above 22 makes a long centred line too big for one command.
  vm()->dreg->lcdtx = 40;
  command_out_header(vm(), 1);
  command_out_center_text_line(vm(), 1, longer);
  EXPECT_EQ(pk()->rs485_data[2], 0x20);
}

TEST_F(CommandOut, StartByteInDisplayTextGoesOutAsFE) {
  int b = rig.sim.add_board(1, 1);
  char text[] = "\x21\x20" "A\xFF" "B";
  command_out_header(vm(), 1);
  EXPECT_EQ(command_out_add_command_with_data(vm(), COMMAND_DISPLAY_TEXT, text, 5), 0);
  command_out_send_packet(vm());
  auto sent = rig.master_packets(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].has_ff_inside);
  EXPECT_TRUE(sent[0].crc_ok);
  EXPECT_EQ(rig.sim.state(b).lines[0].substr(0, 3), "A\xFE" "B");
}

TEST_F(CommandOut, AddressOutsideTheBusGoesToNoBoard) {
  testkit::LogCapture logs;
  command_out_header(vm(), -10);
  EXPECT_EQ(pk()->rs485_data[1], 0x47);
  command_out_header(vm(), 0xBF);
  EXPECT_EQ(pk()->rs485_data[1], 0x47);
  EXPECT_EQ(logs.count("Invalid address"), 2);
}

TEST_F(CommandOut, BroadcastShowsFourLinesAndHoldsBroadcasts) {
  int b1 = rig.sim.add_board(1, 1), b2 = rig.sim.add_board(2, 2);
  char l1[] = "Line one", l2[] = "Two", l4[] = "Four";
  command_broadcast(rig.us->evm, l1, l2, nullptr, l4, 5);
  for (int a = 1; a <= 4; ++a) EXPECT_EQ(rig.us->gs->NoBroadcastDisplay[a], 5);
  auto sent = rig.master_packets(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].address, 0);
  for (int b : {b1, b2}) {
    auto st = rig.sim.state(b);
    EXPECT_EQ(st.lines[0], "      Line one      ");
    EXPECT_EQ(st.lines[3], "        Four        ");
    EXPECT_TRUE(st.broadcasts_held);
  }
  command_broadcast_inactive(rig.us->evm, 0);
  EXPECT_TRUE(rig.master_packets(2).back().has(COMMAND_DISALLOW_INACTIVE));
}

TEST_F(CommandOut, SuppressionSetsTheCountsOfItsAddressOrOfEveryBoard) {
  const struct {
    int address, time;
    int expect[7];
  } cases[] = {
      {2, 9, {0, 0, 9, 0, 0, 0, 0}},
      {6, 5, {0, 5, 5, 5, 5, 0, 0}},
      {0, 3, {0, 3, 3, 3, 3, 0, 0}},
  };
  for (const auto& c : cases) {
    for (int a = 0; a < 7; ++a) rig.us->gs->NoBroadcastDisplay[a] = 0;
    command_out_header(vm(), 1);
    command_out_turn_off_broadcasts(vm(), c.address, c.time);
    EXPECT_EQ(pk()->rs485_data[3], COMMAND_BROADCASTS_OFF);
    for (int a = 0; a < 7; ++a) EXPECT_EQ(rig.us->gs->NoBroadcastDisplay[a], c.expect[a]) << c.address << " " << a;
  }
  command_out_header(vm(), 1);
  command_out_turn_off_broadcasts(vm(), 1, 0);
  EXPECT_EQ(pk()->rs485_data[3], COMMAND_BROADCASTS_ON);
}
