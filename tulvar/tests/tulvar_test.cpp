// The display tool as a process against simulated boards on ROOT/dev/ttyS2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simboard.h"
#include "testkit/process.h"
#include "testkit/testkit.h"

namespace {

// Runs the display tool as a separate process and checks what reaches a simulated bus with two
// boards, at addresses 1 and 2. A test passes a command line to run(), waits with packets() until
// the expected number of master packets has come in, and then compares raw bytes, decoded text
// commands, board state or the log. Tests that run the tool several times clear the bus log in
// between, because packets are counted from the last clear.
std::string blanks(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " 20";
  return s;
}

struct Tulvar : ::testing::Test {
  // Declared before the bus, so the temporary root is constructed first and destroyed last.
  testkit::TempRoot root;
  simboard::Bus bus;
  Tulvar() {
    bus.add_board(101, 1);
    bus.add_board(102, 2);
  }
  testkit::ProcessResult run(const std::vector<std::string>& p_args) { return testkit::run_tool("tulvar", p_args); }
  // The master's packets once p_count have arrived (or what came in 5 s).
  std::vector<std::string> packets(size_t p_count) {
    // The count is a minimum and the wait's result is not used: after a time-out the shorter list
    // is returned and the caller's comparison fails.
    bus.wait_for(
        [&](const std::vector<simboard::Packet>& l) {
          size_t n = 0;
          for (const auto& p : l) n += p.from_master;
          return n >= p_count;
        },
        5000);
    std::vector<std::string> out;
    for (const auto& p : bus.master_packets()) {
      // Checksum and framing are checked here for each packet, so tests that call packets() need
      // not repeat it.
      EXPECT_TRUE(p.crc_ok) << p.hex();
      EXPECT_FALSE(p.has_ff_inside) << p.hex();
      out.push_back(p.hex());
    }
    return out;
  }
  std::string log() const { return testkit::root_file(root, "/var/log/tulvar.log"); }
};

TEST_F(Tulvar, RequestsGoOutByteForByte) {
  // The blanks come from centring at width 20: "Hello" leaves 15, split into 7 before and 8 after.
  // Those before are sent as characters, those after as a count on top of 0x20, here 0x28. "Bye"
  // leaves 17, hence 8 and 0x29.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> wire;
  } cases[] = {
      {{"Hello", "World"},
       {"FF 40 21 31 0F", "FF 40 23 3B 54 41 0E 21 28" + blanks(7) + " 48 65 6C 6C 6F D3 41 0E 41 28" + blanks(7) +
                              " 57 6F 72 6C 64 5B"}},
      {{"-a", "2", "-t", "5", "-s", "Bye"}, {"FF 42 22 3E 64 41 0D 21 29" + blanks(8) + " 42 79 65 1F"}},
  };
  for (const auto& c : cases) {
    bus.clear_log();
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "tulvar 3.02i\n");
    EXPECT_EQ(packets(c.wire.size()), c.wire) << c.args[0];
  }
  // Looked at after both cases: the second goes to address 2, so the first board still shows the
  // broadcast text and has no shutdown notice.
  EXPECT_EQ(bus.state(0).lines[0], std::string(7, ' ') + "Hello" + std::string(8, ' '));
  EXPECT_EQ(bus.state(0).lines[1], std::string(7, ' ') + "World" + std::string(8, ' '));
  EXPECT_TRUE(bus.state(1).shut_down);
  EXPECT_FALSE(bus.state(0).shut_down);
  EXPECT_EQ(bus.master_errors(), 0);
}

// Text commands of the last packet: (position byte, blanks byte, text).
struct Text {
  int pos, after;
  std::string text;
};
std::vector<Text> texts(const simboard::Packet& p) {
  std::vector<Text> out;
  // The first two data bytes are not text. Shorter commands are skipped, which keeps begin() + 2
  // within the data.
  for (const auto& c : p.commands)
    if (c.code == 0x41 && c.data.size() >= 2)
      out.push_back({c.data[0], c.data[1], std::string(c.data.begin() + 2, c.data.end())});
  return out;
}

TEST_F(Tulvar, CommandLineShapesTheTextCommands) {
  // The blanks byte again follows from the width: "Hello" at 16 leaves 11, so 5 before and 6
  // after, 0x26. "Ok" at 30 leaves 28, so 14 and 14, 0x2E. The byte 0xFF goes out as 0xFE, as a
  // packet may not hold 0xFF inside.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> want;  // centred texts of the last packet, in order
    int first_after;                // blanks byte of the first text command
  } cases[] = {
      {{"-l", "16", "Hello"}, {std::string(5, ' ') + "Hello"}, 0x26},
      {{"--verbose", "1", "2", "3", "4", "5"},
       {std::string(9, ' ') + "1", std::string(9, ' ') + "2", std::string(9, ' ') + "3", std::string(9, ' ') + "4"},
       0x2A},
      // Centred to 28 characters at width 30: over the 24 data bytes, left out.
      {{"-l", "30", "abcdefghijklmnopqrstuvwxyz", "Ok"}, {std::string(14, ' ') + "Ok"}, 0x2E},
      {{"--log-dir", root.path("/var/log/other"), "Only"}, {std::string(8, ' ') + "Only"}, 0x28},
      {{"\xFF"}, {std::string(9, ' ') + "\xFE"}, 0x2A},
  };
  for (const auto& c : cases) {
    bus.clear_log();
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 0);
    // Called for its wait and its checks; the decoded packets are fetched separately below.
    packets(2);
    auto sent = bus.master_packets();
    ASSERT_EQ(sent.size(), 2u) << c.args[0];
    auto t = texts(sent.back());
    std::vector<std::string> got;
    for (const auto& x : t) got.push_back(x.text);
    EXPECT_EQ(got, c.want) << c.args[0];
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0].after, c.first_after) << c.args[0];
    // Applies to the four-line case alone: the position bytes go up by 0x20 per line, 0x21, 0x41,
    // 0x61 and 0x81.
    for (size_t i = 0; i < t.size() && c.want.size() == 4; ++i) EXPECT_EQ(t[i].pos, 0x21 + 0x20 * int(i));
  }
  EXPECT_TRUE(root.exists("/var/log/other/tulvar.log"));
}

TEST_F(Tulvar, OptionWithoutValueIsLoggedAndIgnored) {
  // The option stands last, so there is nothing to take as its value. The address keeps its
  // default 0 and "Hi" is still sent.
  auto r = run({"Hi", "-a"});
  EXPECT_EQ(r.exit_code, 0);
  auto sent = packets(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(bus.master_packets()[1].address, 0);
  EXPECT_NE(log().find("Need Address number after -a parameter"), std::string::npos);
}

TEST_F(Tulvar, RebootFollowsTheFlagNotTheDelay) {
  // The script replaces the real reboot command and leaves a file as proof. It appends, so a
  // second call would show as a second line.
  root.stand_in("reboot", "echo rebooted >> \"$ATTN_ROOT/var/tmp/reboot.ran\"\n");
  auto r = run({"-d", "1", "Wait"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(packets(2).size(), 2u);
  EXPECT_FALSE(root.exists("/var/tmp/reboot.ran"));
  EXPECT_EQ(log().find("sending reboot command"), std::string::npos);

  bus.clear_log();
  r = run({"-r", "now", "Bye"});
  EXPECT_EQ(r.exit_code, 0);
  auto t = texts(bus.master_packets().back());
  ASSERT_EQ(t.size(), 1u);  // "now" is taken along, not shown
  EXPECT_EQ(t[0].text, std::string(8, ' ') + "Bye");
  EXPECT_EQ(root.read_file("/var/tmp/reboot.ran"), "rebooted\n");
  EXPECT_NE(log().find("sending reboot command"), std::string::npos);
}

TEST_F(Tulvar, HelpPrintsUsageOnly) {
  auto r = run({"Hello", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage: tulvar"), std::string::npos);
  EXPECT_NE(r.out.find("Exit codes"), std::string::npos);
  // The absence of a packet cannot be waited for, so a stray one gets 200 ms to arrive.
  usleep(200000);
  EXPECT_TRUE(bus.master_packets().empty());
  EXPECT_FALSE(root.exists("/var/log/tulvar.log"));
}

}  // namespace
