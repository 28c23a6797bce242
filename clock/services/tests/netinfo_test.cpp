/*
 * Checks how addresses, link state, identity files and WLAN settings are read, and what is written
 * or run when they change. The parser gets its text directly, while the readers work on files and
 * canned ifconfig and route output placed under a temporary root. Where commands matter, a
 * RecordingRunner answers chosen ones with a set exit code or output and keeps a record of the
 * calls; its answers must be in place before the tested call. Results are then compared as
 * returned text, vm registers, file contents, recorded commands and bus traffic. Each test has its
 * own Terminal, so no files or state pass between tests.
 */
#include "netinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include "platform/pathroot.h"
#include "settings_fixture.h"

using fixture::Terminal;

namespace {

// Old net-tools layout, as the target's ifconfig and route print it.
const char kEthAndLo[] =
    "eth0      Link encap:Ethernet  HWaddr 00:11:22:33:44:55  \n"
    "          inet addr:192.168.1.20  Bcast:192.168.1.255  Mask:255.255.255.0\n"
    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n"
    "          RX packets:10 errors:0 dropped:0 overruns:0 frame:0\n"
    "\n"
    "lo        Link encap:Local Loopback  \n"
    "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
    "          UP LOOPBACK RUNNING  MTU:16436  Metric:1\n";
// Here eth0 has no inet addr line, so an address can only come from lo, and lo has no Bcast field.
const char kLoOnly[] =
    "eth0      Link encap:Ethernet  HWaddr 00:11:22:33:44:55  \n"
    "          UP BROADCAST MULTICAST  MTU:1500  Metric:1\n"
    "\n"
    "lo        Link encap:Local Loopback  \n"
    "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
    "          UP LOOPBACK RUNNING  MTU:16436  Metric:1\n";
const char kRoutes[] =
    "Kernel IP routing table\n"
    "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
    "0.0.0.0         192.168.1.1     0.0.0.0         UG    0      0        0 eth0\n"
    "192.168.1.0     0.0.0.0         255.255.255.0   U     0      0        0 eth0\n";

using testkit::NetPrograms;

// The address text is cut to 15 characters, and the leading numbers go to ax, bx, cx and dx.
// Output that does not start with a number gives -1 and four zeros. A result of 0 does not promise
// four valid parts: fifteen nines give 0, with ax held at 2147483647 and the others 0.
TEST(NetinfoParse, Table) {
  struct Case {
    const char* output;
    int result;
    const char* addr;
    int a, b, c, d;
    // On success this is the same cut text as addr, without the newline. On failure it is the
    // whole output, newline included, so the error message stays readable.
    const char* s1x;
  };
  const Case cases[] = {
      {"192.168.1.20\n", 0, "192.168.1.20", 192, 168, 1, 20, "192.168.1.20"},
      {"10.0.0.1.5", 0, "10.0.0.1.5", 10, 0, 0, 1, "10.0.0.1.5"},
      {"255.255.255.255.255.1", 0, "255.255.255.255", 255, 255, 255, 255, "255.255.255.255"},
      {"sed: can't read /etc/x: No such file\n", -1, "sed: can't read", 0, 0, 0, 0,
       "sed: can't read /etc/x: No such file\n"},
      {"", -1, "", 0, 0, 0, 0, ""},
      {"999999999999999", 0, "999999999999999", 2147483647, 0, 0, 0, "999999999999999"},
  };
  Terminal t(false);
  vm_t* vm = t.evm();
  for (const auto& c : cases) {
    char addr[16];
    // Old contents are planted in the buffer, s1x and ax, so the checks below prove that the call
    // overwrites them on failure too. The final 0 in addr[15] cannot be left over either.
    memset(addr, 'z', sizeof addr);
    strcpy(vm->xreg->s1x, "old");
    vm->xreg->ax = 99;
    EXPECT_EQ(utils_parse_net_details(vm, addr, c.output), c.result) << c.output;
    // strnlen stops at 16, so a missing terminator would fail the comparison and not read past the
    // buffer.
    EXPECT_EQ(std::string(addr, strnlen(addr, 16)), c.addr) << c.output;
    EXPECT_EQ(addr[15], 0);
    EXPECT_EQ(vm->xreg->ax, c.a);
    EXPECT_EQ(vm->xreg->bx, c.b);
    EXPECT_EQ(vm->xreg->cx, c.c);
    EXPECT_EQ(vm->xreg->dx, c.d);
    EXPECT_STREQ(vm->xreg->s1x, c.s1x);
  }
  char addr[16];
  // Without a vm there are no registers to fill, but the text must still be parsed.
  EXPECT_EQ(utils_parse_net_details(nullptr, addr, "1.2.3.4"), 0);
  EXPECT_STREQ(addr, "1.2.3.4");
}

TEST(NetinfoReaders, AddressesFromTheOldToolsLayout) {
  Terminal t(false);
  NetPrograms net(t.root);
  net.ifconfig(kEthAndLo);
  net.routes(kRoutes);
  vm_t* vm = t.evm();
  char addr[16];
  EXPECT_EQ(utils_get_ip(vm, addr, 0), 0);
  EXPECT_STREQ(addr, "192.168.1.20");
  EXPECT_EQ(vm->xreg->dx, 20);
  EXPECT_EQ(utils_get_netmask(nullptr, addr, 0), 0);
  EXPECT_STREQ(addr, "255.255.255.0");
  EXPECT_EQ(utils_get_broadcast(nullptr, addr, 0), 0);
  EXPECT_STREQ(addr, "192.168.1.255");
  EXPECT_EQ(utils_get_gateway(nullptr, addr, 0), 0);
  EXPECT_STREQ(addr, "192.168.1.1");

  // From here on eth0 has no address. The IP reader falls back to the loopback one, while the
  // broadcast reader reports -1.
  net.ifconfig(kLoOnly);
  EXPECT_EQ(utils_get_ip(vm, addr, 0), 0);
  EXPECT_STREQ(addr, "127.0.0.1");
  EXPECT_EQ(utils_get_broadcast(nullptr, addr, 0), -1);  // no loopback step
  EXPECT_EQ(utils_get_m_ip(nullptr, addr, 0), -1);
}

// The last argument picks the file: 0 reads resolv.conf, 1 reads resolv.conf.def. Only nameserver
// lines count, so the search line does not shift the numbering, and asking for one more server
// than is listed gives -1.
TEST(NetinfoReaders, NameServersInUseAndConfigured) {
  Terminal t(false);
  t.root.write_file("/etc/resolv.conf", "search example\nnameserver 10.1.1.1\nnameserver 10.1.1.2\n");
  t.root.write_file("/etc/resolv.conf.def", "nameserver 8.8.4.4\n");
  char addr[16];
  EXPECT_EQ(utils_get_dns1(nullptr, addr, 0), 0);
  EXPECT_STREQ(addr, "10.1.1.1");
  EXPECT_EQ(utils_get_dns2(nullptr, addr, 0), 0);
  EXPECT_STREQ(addr, "10.1.1.2");
  EXPECT_EQ(utils_get_dns3(nullptr, addr, 0), -1);
  EXPECT_EQ(utils_get_dns1(nullptr, addr, 1), 0);
  EXPECT_STREQ(addr, "8.8.4.4");
  EXPECT_EQ(utils_get_dns2(nullptr, addr, 1), -1);
}

// hx selects the interface, 0 for eth0 and 1 for wlan0. The last two rows give the interfaces
// opposite modes, so reading the wrong stanza would show. An interface that is not in the file
// counts as not DHCP.
TEST(NetinfoReaders, DhcpMode) {
  struct Case {
    const char* interfaces;
    int hx;
    int result;
  };
  const Case cases[] = {
      {"auto eth0\niface eth0 inet dhcp\n", 0, 1},
      {"iface eth0 inet static\n  address 1.2.3.4\n", 0, 0},
      {"iface lo inet loopback\n", 0, 0},
      {"iface eth0 inet static\niface wlan0 inet dhcp\n", 1, 1},
      {"iface eth0 inet dhcp\niface wlan0 inet static\n", 1, 0},
  };
  Terminal t(false);
  for (const auto& c : cases) {
    t.root.write_file("/etc/network/interfaces", c.interfaces);
    t.evm()->xreg->hx = c.hx;
    EXPECT_EQ(utils_get_dhcp(t.evm()), c.result) << c.interfaces;
    EXPECT_EQ(t.evm()->xreg->ax, c.result);
  }
}

TEST(NetinfoReaders, LinkStateAndCamera) {
  Terminal t(false);
  t.root.write_file("/sys/class/net/eth1/operstate", "up\n");
  char text[21];
  EXPECT_EQ(utils_get_operstate(nullptr, text, 0), 0);
  EXPECT_STREQ(text, "up\n");
  EXPECT_EQ(utils_get_video_dev(), -1);
  // The two-digit device is created alone first; with video1 already there, the result could not
  // show that video12 is skipped.
  t.root.write_file("/dev/video12", "");
  EXPECT_EQ(utils_get_video_dev(), -1);  // two digits
  t.root.write_file("/dev/video1", "");
  EXPECT_EQ(utils_get_video_dev(), 1);
}

// Both readers get the same text. A serial that is not a number, or is 10001, reads as 0, and -1
// is left for an empty or missing file. The hostname reader gives -1 unless the name starts with
// VHKQ, and 0 when no number follows: VHKQ57 gives 57, VHKQx1 gives 0.
TEST(NetinfoIdentity, SerialFiles) {
  struct Case {
    const char* text;
    int serial;
    int hostname;
  };
  const Case cases[] = {
      {"57\n", 57, -1},       {"10001\n", 0, -1},     {"abc", 0, -1},
      {"", -1, -1},           {"VHKQ57\n", 0, 57},    {"VHKQ5\n", 0, 5},
      {"VHKQ\n", 0, 0},       {"VHKQx1\n", 0, 0},     {"XHKQ57\n", 0, -1},
  };
  Terminal t(false);
  for (const auto& c : cases) {
    t.root.write_file("/var/local/data/SerialNumber.txt", c.text);
    t.root.write_file("/etc/hostname", c.text);
    EXPECT_EQ(utils_read_serial_number(NETINFO_SERIAL_FILE), c.serial) << c.text;
    EXPECT_EQ(utils_read_serial_hostname(NETINFO_HOSTNAME_FILE), c.hostname) << c.text;
  }
  EXPECT_EQ(utils_read_serial_number("/var/local/data/none.txt"), -1);
}

// A hostname that disagrees with the serial is rewritten and asks for a reboot. So does exit code
// 1 from mac.sh, while 0 and 2 do not. Serial 10001 reads as 0, so the name stays and the script
// is not run.
TEST(NetinfoIdentity, StartUpCheck) {
  struct Case {
    const char* serial;
    const char* hostname;
    int mac_exit;
    const char* want_hostname;
    int reboot;
    bool mac_ran;
  };
  const Case cases[] = {
      {"57\n", "VHKQ57\n", 0, "VHKQ57\n", 0, true},
      {"57\n", "VHKQ58\n", 0, "VHKQ57\n", 1, true},
      {"5\n", "VHKQ5\n", 0, "VHKQ5\n", 0, true},  // a short serial matches its own name
      {"57\n", "VHKQ57\n", 1, "VHKQ57\n", 1, true},
      {"57\n", "VHKQ57\n", 2, "VHKQ57\n", 0, true},
      {"10001\n", "VHKQ1\n", 0, "VHKQ1\n", 0, false},
  };
  for (const auto& c : cases) {
    // Built anew for each row, because Reboot, the files and the bus traffic would otherwise carry
    // over.
    Terminal t(false);
    testkit::RecordingRunner runner;
    runner.on("mac.sh", c.mac_exit);
    t.root.write_file("/var/local/data/SerialNumber.txt", c.serial);
    t.root.write_file("/etc/hostname", c.hostname);
    utils_check_identity(t.us);
    EXPECT_EQ(t.root.read_file("/etc/hostname"), c.want_hostname) << c.serial << c.hostname;
    EXPECT_EQ(t.us->gs->Reboot, c.reboot) << c.serial << c.hostname << c.mac_exit;
    // The text searched for ends in 57, so it is expected only in rows with that serial.
    EXPECT_EQ(runner.ran("'" + root_path("/usr/local/bin/mac.sh") + "' 57"), c.mac_ran && std::string(c.serial) == "57\n");
    // A reboot notice reaches every board with indicators 1 and 2 off.
    std::string sent = t.bus();
    bool notice = sent.find(char(0x23)) != std::string::npos && sent.find(char(0x25)) != std::string::npos;
    EXPECT_EQ(notice, c.reboot == 1) << c.serial << c.hostname << c.mac_exit;
  }
}

TEST(NetinfoIdentity, SerialNumberScript) {
  Terminal t(false);
  testkit::RecordingRunner runner;
  // The pattern includes the argument, so only serial 99 fails. A failed script must not lead to a
  // reboot; 98 succeeds and does.
  runner.on("setserial.sh' 99", 1);
  EXPECT_EQ(utils_set_serial_number(t.evm(), 99), -1);
  EXPECT_EQ(t.us->gs->Reboot, 0);
  EXPECT_EQ(utils_set_serial_number(t.evm(), 98), 0);
  // The maker's script under the root, not whatever PATH finds.
  EXPECT_TRUE(runner.ran("'" + root_path("/usr/local/bin/setserial.sh") + "' 98"));
  EXPECT_EQ(t.us->gs->Reboot, 1);
}

// The WLAN file: line 2 the network name, line 5 the key.
const char kWpa[] =
    "ctrl_interface=/var/run/wpa_supplicant\n"
    "ssid=\"home\"\n"
    "network={\n"
    "  scan_ssid=1\n"
    "  psk=\"secret-key\"\n"
    "}\n";

class Wlan : public ::testing::Test {
 protected:
  void SetUp() override { t.root.write_file("/etc/wpa_supplicant.conf", kWpa); }
  // Plain ifconfig lists only interfaces that are up, and -a lists them all. Counts of 0 and 1
  // therefore mean a dongle that is present but down.
  void interfaces(const char* p_up, const char* p_all) {
    runner.on("ifconfig | grep wlan | wc -l", 0, p_up);
    runner.on("ifconfig -a | grep wlan | wc -l", 0, p_all);
  }
  // The counting pipelines go through the shell and are left out; what remains are programs
  // started with an argument list.
  std::vector<std::vector<std::string>> programs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : runner.calls())
      if (!c.shell) out.push_back(c.argv);
    return out;
  }
  Terminal t{false};
  testkit::RecordingRunner runner;
};

TEST_F(Wlan, UpAndMatchingDoesNothing) {
  interfaces("1\n", "1\n");
  utils_config_wlan("home", "secret-key");
  EXPECT_TRUE(programs().empty());
  EXPECT_EQ(t.root.read_file("/etc/wpa_supplicant.conf"), kWpa);
}

// The order matters: the old wpa_supplicant has to go before a new one starts with the changed
// file, and dhclient needs the link to ask for an address. Neither the old key nor the new one may
// reach the log.
TEST_F(Wlan, DifferentSettingsRestartTheLink) {
  interfaces("1\n", "1\n");
  testkit::LogCapture log;
  utils_config_wlan("office", "new-key-123");
  std::string conf = t.root.path("/etc/wpa_supplicant.conf");
  EXPECT_EQ(programs(), (std::vector<std::vector<std::string>>{
                            {"killall", "wpa_supplicant"},
                            {"wpa_supplicant", "-B", "-iwlan0", "-c" + conf},
                            {"dhclient", "wlan0"}}));
  EXPECT_EQ(t.root.read_file("/etc/wpa_supplicant.conf"),
            "ctrl_interface=/var/run/wpa_supplicant\nssid=\"office\"\nnetwork={\n  scan_ssid=1\n"
            "  psk=\"new-key-123\"\n}\n");
  EXPECT_FALSE(log.contains("new-key-123"));
  EXPECT_FALSE(log.contains("secret-key"));
}

TEST_F(Wlan, NoDongleStillRewritesTheFile) {
  interfaces("0\n", "0\n");
  utils_config_wlan("home", "other-key");
  EXPECT_TRUE(programs().empty());
  EXPECT_NE(t.root.read_file("/etc/wpa_supplicant.conf").find("psk=\"other-key\""), std::string::npos);
}

// Shell and sed characters must land in the file unchanged; the name ends in a backslash and an n,
// not a line break. A double quote or a real line break would end the value and let the rest
// become configuration, so such values are refused.
TEST_F(Wlan, ValuesAreWrittenLiterallyOrRefused) {
  interfaces("0\n", "1\n");
  const char* name = "a'b/c&d;e$(reboot)`x`\\n";
  utils_config_wlan(name, "k&ey;/'1");
  std::string text = t.root.read_file("/etc/wpa_supplicant.conf");
  EXPECT_NE(text.find(std::string("ssid=\"") + name + "\"\n"), std::string::npos);
  EXPECT_NE(text.find("psk=\"k&ey;/'1\"\n"), std::string::npos);
  for (const auto& c : runner.calls()) EXPECT_EQ(c.text.find("reboot"), std::string::npos) << c.text;

  runner.clear();
  std::string before = t.root.read_file("/etc/wpa_supplicant.conf");
  // One bad value refuses the whole call, first the name and then the key, before the file is
  // touched or any command is run.
  utils_config_wlan("evil\"\nnetwork={", "x");
  utils_config_wlan("ok", "line\nbreak");
  EXPECT_EQ(t.root.read_file("/etc/wpa_supplicant.conf"), before);
  EXPECT_TRUE(runner.calls().empty());
}

// With a single line there is no name or key line to compare, so the call must end even before it
// counts interfaces.
TEST_F(Wlan, UnreadableFileStops) {
  interfaces("1\n", "1\n");
  t.root.write_file("/etc/wpa_supplicant.conf", "one line\n");
  utils_config_wlan("x", "y");
  EXPECT_TRUE(runner.calls().empty());
}

}  // namespace
