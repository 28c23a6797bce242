// The library's exports and its builder on the caller's record.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <termios.h>

#include <cstring>

#include "libmelk.h"
#include "simboard.h"
#include "testkit/testkit.h"

namespace {

TEST(Libmelk, ExportsOnlyItsOwnNames) {
  // By its soname: already loaded, so no search path is needed (under the
  // sanitizers the dlopen caller is their runtime, which has none).
  void* h = dlopen("libmelk.so.3", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  for (const char* name : {"libmelk_init", "libmelk_sendscreen", "rs485_init", "rs485_kill", "rs485_write",
                           "rs485_read", "command_out_header", "command_out_add_command",
                           "command_out_add_command_with_data", "command_out_send_packet", "command_timed",
                           "command_out_center_text_line", "command_out_turn_off_broadcasts", "command_broadcast"})
    EXPECT_NE(dlsym(h, name), nullptr) << name;
  // The packet core and the terminal-only builder calls stay inside.
  for (const char* name : {"our_crc8_table_array", "command_out_add_crc", "command_out_check_packet",
                           "command_center_text", "command_broadcast_inactive", "command_init"})
    EXPECT_EQ(dlsym(h, name), nullptr) << name;
  dlclose(h);
}

TEST(Libmelk, BuilderWorksOnTheCallersRecord) {
  testkit::TempRoot root;
  simboard::Bus bus;
  bus.add_board(7, 3);
  rs485_packet_t p;
  std::memset(&p, 0, sizeof p);
  ASSERT_EQ(rs485_init(&p.fd485, B57600, 0), 0);
  p.screenwidth = 0;  // 20
  command_broadcast(&p, const_cast<char*>("A"), nullptr, nullptr, nullptr, 5);
  char timed[6];
  command_timed(timed, 0xFF00, 0x00FF, 0xFF);
  EXPECT_EQ(std::memcmp(timed, "\xFE\x00\x00\xFE\xFE", 5), 0);
  command_out_header(&p, 3);
  EXPECT_EQ(command_out_add_command_with_data(&p, 0x4C, timed, 5), 0);
  EXPECT_EQ(command_out_add_command(&p, 0x41), -4);
  EXPECT_EQ(command_out_send_packet(&p), 0);
  EXPECT_EQ(rs485_kill(&p.fd485), 0);
  ASSERT_TRUE(bus.wait_for([](const std::vector<simboard::Packet>& l) { return l.size() >= 2; }, 5000));
  auto sent = bus.master_packets();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].has(0x30));  // hold asked, but nothing recorded here
  EXPECT_EQ(bus.state(0).lines[0], std::string(9, ' ') + "A" + std::string(10, ' '));
  EXPECT_EQ(sent[1].hex().substr(0, 8), "FF 43 21");
  EXPECT_TRUE(bus.state(0).led[0].set);
  EXPECT_EQ(bus.master_errors(), 0);
}

TEST(Libmelk, SendscreenWithoutPortReturnsZero) {
  testkit::TempRoot root;  // no ROOT/dev/ttyS2
  child_cmd_t c;
  std::memset(&c, 0, sizeof c);
  c.line1 = const_cast<char*>("x");
  EXPECT_EQ(libmelk_init(), 0);
  EXPECT_EQ(libmelk_sendscreen(&c), 0);
}

}  // namespace
