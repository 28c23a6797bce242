// The network change from the settings row: address checks, the network
// files byte for byte, all-or-nothing writes, and the service applying a
// setip row, clearing it and rebooting.
#include <gtest/gtest.h>

#include <string>

#include "instructions.h"
#include "service_rig.h"
#include "testkit/testkit.h"

namespace {

// The eth0 options are indented with a tab, four spaces, two spaces and nothing, and the address
// carries a trailing comment. The byte comparison further down can so show that rewritten lines
// get two spaces and that the comment survives.
const char kInterfaces[] =
    "auto lo\n"
    "iface lo inet loopback\n"
    "\n"
    "iface eth0 inet dhcp\n"
    "\taddress 10.0.0.5   # terminal\n"
    "    netmask 255.255.255.0\n"
    "  broadcast 10.0.0.255\n"
    "gateway 10.0.0.1\n";

TEST(StavloAddress, ChecksEachValue) {
  // A result of -1 means refused and 0 accepted; apply tells whether the value is to be written.
  // Empty text gives 0 and 0, so the setting stays as it is, while "blank" with the blank flag set
  // gives 0 and 1, so the setting is emptied.
  struct Case {
    const char* text;
    int blank;
    int result, apply;
    const char* after;
  };
  const Case cases[] = {
      {"", 0, 0, 0, ""},
      {"192.168.1.30", 0, 0, 1, "192.168.1.30"},
      {"192.168.1.300", 0, -1, 0, "192.168.1.300"},
      {"1.2.3.4.5", 0, -1, 0, "1.2.3.4.5"},
      {"1..2.3", 0, -1, 0, "1..2.3"},
      {"1.2.3", 0, -1, 0, "1.2.3"},
      {"10.0.0.x", 0, -1, 0, "10.0.0.x"},
      {"1.2.3.4567890123", 0, -1, 0, "1.2.3.4567890123"},
      {"blank", 1, 0, 1, ""},
      {"not set", 1, 0, 1, ""},
      {"blank", 0, -1, 0, "blank"},
  };
  for (const Case& c : cases) {
    // The check edits the text in place, turning "blank" or "not set" into an empty string, so it
    // needs a writable copy rather than the literal.
    char buf[32];
    snprintf(buf, sizeof buf, "%s", c.text);
    // Starting at -1, which no case expects, makes a call that leaves apply untouched fail the
    // comparison.
    int apply = -1;
    EXPECT_EQ(instructions_invalid_address(buf, &apply, c.blank), c.result) << c.text;
    EXPECT_EQ(apply, c.apply) << c.text;
    EXPECT_STREQ(buf, c.after);
  }
}

// gtest builds a new fixture for each test, so the root and its three files start afresh and no
// test sees another's changes.
class StavloNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.write_file("/etc/network/interfaces", kInterfaces);
    root_.write_file("/etc/rc.local", "#!/bin/sh\nhttp_proxy=old\nhttps_proxy=old\nexit 0\n", 0755);
    root_.write_file("/etc/resolv.conf", "nameserver 9.9.9.9\n");
  }
  // The marker keeps a file that was not written apart from one written empty.
  std::string file(const std::string& p) const { return root_.exists(p) ? root_.read_file(p) : "<none>"; }
  testkit::TempRoot root_;
};

TEST_F(StavloNetwork, FilesByteForByte) {
  // The gateway given as "blank" keeps its keyword and loses its address, while the broadcast line
  // keeps its old value.
  ASSERT_EQ(instructions_change_ip("192.168.1.30", "255.255.0.0", "", "blank", "10.0.0.1", "", "",
                                   "", 0, "http://proxy.example:3128"),
            0);
  EXPECT_EQ(file("/etc/network/interfaces"),
            "auto lo\n"
            "iface lo inet loopback\n"
            "\n"
            "iface eth0 inet static\n"
            "  address 192.168.1.30   # terminal\n"
            "  netmask 255.255.0.0\n"
            "  broadcast 10.0.0.255\n"
            "  gateway \n");
  // One name server is enough to have the file written, and the three empty ones still get their
  // keyword lines.
  EXPECT_EQ(file("/etc/resolv.conf.def"),
            "nameserver 10.0.0.1\nnameserver \nnameserver \nnameserver \n");
  EXPECT_EQ(file("/etc/resolv.conf"), file("/etc/resolv.conf.def"));
  EXPECT_EQ(file("/etc/rc.local"),
            "#!/bin/sh\nexit 0\nhttp_proxy=http://proxy.example:3128\n"
            "https_proxy=http://proxy.example:3128\n");
  EXPECT_EQ(file("/var/local/data/interfaces"), file("/etc/network/interfaces"));
  EXPECT_EQ(file("/var/local/data/resolv.conf"), file("/etc/resolv.conf"));
}

TEST_F(StavloNetwork, DhcpShortProxyAndUnsafeProxy) {
  // The twelve-character proxy counts as none: the call succeeds, the old proxy lines go and no
  // new ones appear.
  ASSERT_EQ(instructions_change_ip("", "", "", "", "", "", "", "", 1, "123456789012"), 0);
  EXPECT_NE(file("/etc/network/interfaces").find("iface eth0 inet dhcp\n"), std::string::npos);
  EXPECT_EQ(file("/etc/rc.local"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(file("/etc/resolv.conf.def"), "<none>");  // no name server applied
  EXPECT_EQ(file("/etc/resolv.conf"), "nameserver 9.9.9.9\n");
  // rc.local is a shell script, where $(reboot) would run as a command. Such a value is left out,
  // yet the call still returns 0.
  ASSERT_EQ(instructions_change_ip("", "", "", "", "", "", "", "", 1, "http://x.example/$(reboot)"), 0);
  EXPECT_EQ(file("/etc/rc.local"), "#!/bin/sh\nexit 0\n");
}

TEST_F(StavloNetwork, ARefusedValueChangesNothing) {
  for (const char* bad : {"192.168.1.300", "1.2.3.4.5"}) {
    testkit::LogCapture log;
    // The address and netmask are good and come before the bad gateway, so an unchanged file shows
    // that checking ends before writing begins.
    EXPECT_EQ(instructions_change_ip("10.1.1.1", "255.255.255.0", "", bad, "", "", "", "", 0, ""), -1);
    EXPECT_TRUE(log.contains(std::string("Stavlo: Error. Invalid Gateway address [") + bad + "]"));
    EXPECT_EQ(file("/etc/network/interfaces"), kInterfaces);
    EXPECT_EQ(file("/var/local/data/interfaces"), "<none>");
  }
  // A set that cannot be written whole leaves every file as it was.
  unlink(root_.path("/etc/network/interfaces").c_str());
  EXPECT_EQ(instructions_change_ip("10.1.1.1", "", "", "", "", "", "", "", 0, ""), -1);
  EXPECT_EQ(file("/etc/rc.local"), "#!/bin/sh\nhttp_proxy=old\nhttps_proxy=old\nexit 0\n");
}

// Two runs share one root and database. The refused address leaves setip at 1 and the service
// running; the good one is applied, clears setip and ends the service by itself.
TEST(StavloSetip, TheServiceAppliesTheRowClearsItAndReboots) {
  rig::Service svc;
  svc.root.write_file("/etc/network/interfaces", kInterfaces);
  svc.db().exec("update thisdev set setip=1, ip='192.168.1.300';");
  ASSERT_TRUE(svc.start()) << svc.logs();
  EXPECT_EQ(svc.db().int64("select setip from thisdev"), 1);
  EXPECT_EQ(svc.root.read_file("/etc/network/interfaces"), kInterfaces);
  EXPECT_NE(svc.logs().find("Failed to change IP - will continue using current setup"), std::string::npos);
  EXPECT_EQ(svc.stop(), 0);
  EXPECT_FALSE(svc.root.exists("/rebooted"));

  // Only the address needs correcting, because setip is still 1 from the refused attempt.
  svc.db().exec("update thisdev set ip='192.168.1.30';");
  EXPECT_EQ(svc.run_to_exit(), 0) << svc.logs();
  EXPECT_EQ(svc.db().int64("select setip from thisdev"), 0);
  EXPECT_NE(svc.root.read_file("/etc/network/interfaces").find("  address 192.168.1.30   # terminal\n"),
            std::string::npos);
  EXPECT_TRUE(svc.root.exists("/rebooted"));
  EXPECT_NE(svc.logs().find("IP Address successfully changed to 192.168.1.30"), std::string::npos);
}

}  // namespace
