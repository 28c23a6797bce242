// The simulated firmware against the packets quoted for the bus protocol,
// written to it by hand (no terminal code involved).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "simboard.h"
#include "testkit/testkit.h"

using simboard::Bus;
using simboard::Command;

// Checks the pure functions by value first, then plays the master against a Bus on a
// pseudo-terminal under a temporary root. Packets are compared as hex text, so a mismatch prints
// readable bytes on both sides. The Bus works in its own thread, so the fixture tests wait for a
// reply or a state before they look at what a packet did.
static std::string hex(const std::vector<uint8_t>& p) {
  simboard::Packet pk;
  pk.bytes = p;
  return pk.hex();
}

TEST(SimBoardWire, BuildsTheQuotedPackets) {
  // A command with bit 0x20 in its code goes out without length or data, and every command is
  // followed by its own CRC. The CRC depends on what came before: 46 01 05 ends in 96 alone but in
  // D2 behind 20 B5.
  const struct {
    uint8_t addr;
    std::vector<Command> cmds;
    const char* wire;
  } cases[] = {
      {0x41, {{0x36, {}}}, "FF 41 21 36 A5"},
      {0x40, {{0x35, {}}}, "FF 40 21 35 34"},
      {0x46, {{0x37, {}}}, "FF 46 21 37 0F"},
      {0x41, {{0x56, {0x01}}}, "FF 41 21 56 01 01 AC"},
      {0x41, {{0x36, {}}, {0x31, {}}}, "FF 41 22 36 47 31 F8"},
      {0x81, {{0x46, {0x05}}}, "FF 81 21 46 01 05 96"},
      {0x82, {{0x54, {0x34, 0x12, 0x01}}}, "FF 82 21 54 03 34 12 01 C2"},
      {0x86, {{0x55, {0x34, 0x12, 0x00}}}, "FF 86 21 55 03 34 12 00 ED"},
      {0x81, {{0x57, {0x00, 0x01, 0x0A, 0x2A, 0x60}}}, "FF 81 21 57 05 00 01 0A 2A 60 DA"},
      {0x81, {{0x20, {}}, {0x46, {0x05}}}, "FF 81 22 20 B5 46 01 05 D2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(simboard::build_packet(c.addr, c.cmds)), c.wire);
}

// An output reads as it is at a moment: a pulse or pattern with the time
// left of it, then off; loops 0 keeps the pattern until the next block.
TEST(SimBoardOutputs, StateFollowsTheBlockToItsEnd) {
  const int64_t t0 = 1000000000;
  // Takes the block by value, so the start time set here stays out of the caller's copy.
  auto at = [&](simboard::Timed p_t, int64_t p_ms) {
    p_t.set = true;
    p_t.since_us = t0;
    return simboard::output_state(p_t, t0 + p_ms * 1000);
  };
  // The last off time does not count: 208/104 twice ends at 208 + 104 + 208 = 520 ms. At 100 ms,
  // 420 ms are left and read as 0.5s, so tenths round up.
  const struct {
    int on, off, loops, ms;
    const char* state;
  } cases[] = {
      {3000, 0, 1, 0, "on 3.0s"},      {3000, 0, 1, 2950, "on 0.1s"},     {3000, 0, 1, 3000, "off"},
      {208, 104, 2, 100, "blink 0.5s"}, {208, 104, 2, 520, "off"},       {500, 0, 0, 99999, "on"},
      {500, 250, 0, 99999, "blinking"}, {0, 100, 3, 0, "off"},
  };
  for (const auto& c : cases) {
    simboard::Timed t;
    t.on = c.on, t.off = c.off, t.loops = c.loops;
    EXPECT_EQ(at(t, c.ms), c.state) << c.on << "/" << c.off << " x" << c.loops << " at " << c.ms;
  }
  EXPECT_EQ(simboard::output_state(simboard::Timed{}, t0), "off");
}

TEST(SimBoardWire, PacksWiegandSlotsSevenPerByte) {
  int slots = 0;
  // The slot count includes the empty bit 7 of each full byte: 7 card bits and 2 parities make 9,
  // plus 1 is 10. For 32 bits it is 34 + 4 = 38.
  EXPECT_EQ(hex(simboard::pack_wiegand(0x55, 7, &slots)), "2A 60");  // 1010101
  EXPECT_EQ(slots, 10);
  simboard::pack_wiegand(0xFFFFFFFFu, 32, &slots);
  EXPECT_EQ(slots, 38);
  for (uint8_t b : simboard::pack_wiegand(0xFFFFFFFFu, 32, &slots)) EXPECT_LT(b, 0x80);
}

struct SimBoardBus : ::testing::Test {
  // Declared before bus, so the root exists when the Bus is built and outlives it.
  testkit::TempRoot root;
  Bus bus;
  int fd = -1;
  void SetUp() override {
    // Non-blocking, so reply() can poll and still give up when nothing comes.
    fd = open(root.path("/dev/ttyS2").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override { close(fd); }
  void master(const std::vector<uint8_t>& p) { ASSERT_EQ(write(fd, p.data(), p.size()), ssize_t(p.size())); }
  // Pins 64 to 67 are the lines of addresses 1 to 4, and 68 is the line shared by boards without
  // an address.
  std::string line(int pin) { return root.read_file("/sys/class/gpio/pioC" + std::to_string(pin - 64) + "/value"); }
  // Returns whatever has arrived once the wanted count or the 2 seconds are reached, so a missing
  // reply shows up as a mismatch in the caller.
  std::string reply(size_t want) {
    std::string got;
    testkit::wait_for([&] {
      char b[64];
      ssize_t n = read(fd, b, sizeof b);
      if (n > 0) got.append(b, size_t(n));
      return got.size() >= want;
    }, 2000);
    return hex(std::vector<uint8_t>(got.begin(), got.end()));
  }
};

TEST_F(SimBoardBus, AnswersAGrantWithOnePacketAndDropsItsLine) {
  int b = bus.add_board(0x1234, 1);
  EXPECT_EQ(line(64), "0\n");
  bus.set_digital_inputs(b, 5);
  EXPECT_EQ(line(64), "1\n");
  master(simboard::build_packet(0x41, {{0x36, {}}}));
  EXPECT_EQ(reply(7), "FF 81 21 46 01 05 96");
  EXPECT_EQ(line(64), "0\n");
  master(simboard::build_packet(0x41, {{0x36, {}}}));
  EXPECT_EQ(reply(5), hex(simboard::build_packet(0x81, {{0x20, {}}})));  // nothing to report
}

TEST_F(SimBoardBus, KeepsTheDisplayAndOutputsAndRejectsBadCrc) {
  int b = bus.add_board(0x1234, 1);
  // The on time is sent high byte first, so 00 0A is the 10 expected below.
  master(simboard::build_packet(0x41, {{0x41, {0x41, 0x28, ' ', ' ', 'H', 'i'}},
                                       {0x4F, {0x00, 0x0A, 0x00, 0x00, 0x01}},
                                       {0x24, {}}}));
  ASSERT_TRUE(testkit::wait_for([&] { return bus.state(b).relay[0].set; }, 2000));
  auto s = bus.state(b);
  EXPECT_EQ(s.lines[1], "  Hi                ");
  EXPECT_EQ(s.relay[0].on, 10);
  EXPECT_TRUE(s.indicator[1]);
  std::vector<uint8_t> bad = simboard::build_packet(0x41, {{0x26, {}}});
  // Only the CRC changes; the length stays right, so the packet is still framed and logged as the
  // second one.
  bad.back() ^= 1;
  master(bad);
  ASSERT_TRUE(bus.wait_for([](const auto& log) { return log.size() == 2; }, 2000));
  EXPECT_FALSE(bus.log()[1].crc_ok);
  EXPECT_FALSE(bus.state(b).indicator[2]);
  EXPECT_EQ(bus.master_errors(), 1);
}

TEST_F(SimBoardBus, UnaddressedBoardTakesItsAddressFromTheList) {
  int b = bus.add_board(0x1234, 0);
  EXPECT_EQ(line(68), "1\n");
  master(simboard::build_packet(0x46, {{0x37, {}}}));
  EXPECT_EQ(reply(9), hex(simboard::build_packet(0x86, {{0x55, {0x34, 0x12, 0x01}}})));  // just booted
  // The list holds two bytes per address, low byte first. 34 12 in the second pair gives serial
  // 0x1234 the address 2.
  master(simboard::build_packet(0x40, {{0x53, {0, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0}}}));
  ASSERT_TRUE(testkit::wait_for([&] { return bus.state(b).address == 2; }, 2000));
  EXPECT_EQ(line(68), "0\n");
  // Taking the address queues a confirmation, so the board's own line rises as the shared one
  // drops.
  EXPECT_EQ(line(65), "1\n");
  master(simboard::build_packet(0x42, {{0x36, {}}}));
  EXPECT_EQ(reply(9), hex(simboard::build_packet(0x82, {{0x54, {0x34, 0x12, 0x00}}})));
}
