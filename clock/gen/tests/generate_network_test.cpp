// The network dialogue (-505) from its sequence number on the real
// interpreter: keys at the simulated board, the interfaces file, the
// settings row and the commands it runs (recorded, with chosen statuses).
#include <gtest/gtest.h>

#include <memory>

#include "net_fixture.h"
#include "dialogue_fixture.h"
#include "libbrasko.h"
#include "pclink.h"
#include "pcpeer.h"
#include "peer.h"
#include "generate_network.h"
#include "seq.h"

namespace {

using dialogue::Rig;

using netfix::kEth;
using netfix::kRoutes;

using netfix::interfaces_file;

struct NetRig : Rig {
  testkit::RecordingRunner runner;
  explicit NetRig(const char* p_eth0 = "static", int p_wifi = 0, int p_ppp = 1) {
    runner.on("ifconfig", 0, kEth);
    runner.on("route", 0, kRoutes);
    runner.on("wificheck.sh", p_wifi);
    runner.on("pppcheck.sh", p_ppp);
    // The DHCP state is read from the file through sed.
    if (std::string(p_eth0) == "dhcp") runner.on("/^iface eth0 inet", 0, "dhcp\n");
    root.write_file("/etc/network/interfaces", interfaces_file(p_eth0));
    root.write_file("/etc/resolv.conf.def", "nameserver 8.8.8.8\n");
    root.write_file("/etc/resolv.conf", "nameserver 8.8.8.8\n");
    us->gd->DefaultModel = 3;
  }
  std::string interfaces() const { return root.read_file("/etc/network/interfaces"); }
  bool restarting() const { return (us->gs->Reboot & 1) != 0; }
};

// No modem, no wireless adapter: straight to the Ethernet question.
TEST(NetworkDialogue, EthernetPaths) {
  struct Case {
    const char* name;
    const char* eth0;
    const char* keys;
    const char* want_in_file;  // "" when the file must stay as it was
    bool restart;
  };
  const Case cases[] = {
      // '#' to DHCP while it is on: nothing written, peers skipped, done.
      {"dhcp kept", "dhcp", "##*", "", false},
      // DHCP turned on from static.
      {"dhcp on", "static", "##*", "iface eth0 inet dhcp", true},
      // A new address, then '*' at the netmask with nothing typed: the
      // cancel still restarts.
      {"address then cancel", "static", "#*192168001030*", "address 192.168.1.30", true},
      // A refused octet asks again; '*' with nothing typed cancels.
      {"bad octet", "static", "#*300168001030*", "", false},
      // '*' to Ethernet goes on to the peers; '*' there ends.
      {"skip all", "static", "**", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetRig t(c.eth0);
    std::string before = t.interfaces();
    t.start(STATE_SEQUENCE_SET_NETWORK);
    EXPECT_FALSE(t.runner.ran("pppcheck.sh"));
    EXPECT_TRUE(t.runner.ran("wificheck.sh"));
    t.keys(c.keys);
    if (c.want_in_file[0] == '\0') {
      EXPECT_EQ(t.interfaces(), before);
    } else {
      EXPECT_NE(t.interfaces().find(c.want_in_file), std::string::npos) << t.interfaces();
    }
    EXPECT_EQ(t.restarting(), c.restart);
    if (c.restart) {
      EXPECT_TRUE(t.shows("W52"));
    }
    if (std::string(c.name) == "bad octet") {
      EXPECT_TRUE(t.shows("W111"));
    }
    t.pass_ms(2000);
    EXPECT_TRUE(t.back_in_default());
  }
}

// A stale ex from an earlier run does not restart a cancelled dialogue;
// silence at the first question cancels.
TEST(NetworkDialogue, SilenceCancelsWithoutARestart) {
  NetRig t;
  t.vm->xreg->ex = 1;
  t.vm->reg->ay = 1;
  t.start(STATE_SEQUENCE_SET_NETWORK);
  t.pass_ms(11000);
  EXPECT_TRUE(t.back_in_default());
  EXPECT_TRUE(t.shows("W31"));
  EXPECT_FALSE(t.restarting());
}

// The peer-terminal setting: off -> on, on -> mode 2; settings re-read,
// no restart.
TEST(NetworkDialogue, PeerTerminalSetting) {
  struct Case {
    int mcr;
    const char* keys;
    int want;
  };
  const Case cases[] = {{0, "##**", 1}, {1, "#*#*", 2}, {2, "#*#*", 1}, {1, "#***", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    NetRig t;
    t.sql("update thisdev set mcr = " + std::to_string(c.mcr) + ";");
    t.start(STATE_SEQUENCE_SET_NETWORK);
    t.keys("*");  // Ethernet skipped
    t.keys(c.keys);
    EXPECT_EQ(t.value("select mcr from thisdev;"), c.want);
    EXPECT_FALSE(t.restarting());
    EXPECT_TRUE(t.back_in_default());
  }
}

// With a modem: link up, keep it, then the modem's number; the number is
// stored as "+" and digits and written into the modem by wendrik.
TEST(NetworkDialogue, ModemNumber) {
  struct Case {
    const char* keys;
    const char* stored;
    bool wendrik;
  };
  const Case cases[] = {{"#**#27821234567#", "+27821234567", true},
                        {"#**##", "+2711", false},  // untouched: nothing stored
                        {"#**#*", "+2711", false},
                        {"#***", "+2711", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    NetRig t("static", 0, 0);
    t.us->gd->modem = 1;
    t.sql("update thisdev set modemphone = '+2711';");
    t.start(STATE_SEQUENCE_SET_NETWORK);
    t.keys(c.keys);
    EXPECT_TRUE(t.runner.ran("pppcheck.sh"));
    EXPECT_FALSE(t.runner.ran("pppcontrol"));
    EXPECT_EQ(t.text("select modemphone from thisdev;"), c.stored);
    EXPECT_EQ(t.runner.ran("wendrik"), c.wendrik);
    EXPECT_FALSE(t.runner.ran("wificheck.sh"));
    EXPECT_FALSE(t.restarting());
    EXPECT_TRUE(t.back_in_default());
  }
}

// The modem link: up and restarted, down and stopped.
TEST(NetworkDialogue, ModemLink) {
  for (int status : {0, 1}) {
    NetRig t("static", 0, status);
    t.us->gd->modem = 1;
    t.start(STATE_SEQUENCE_SET_NETWORK);
    t.keys("#*#");
    t.pass_ms(1000);  // the pause between stop and start
    t.keys("*");
    EXPECT_TRUE(t.runner.ran("/etc/init.d/pppcontrol stop")) << status;
    EXPECT_EQ(t.runner.ran("/etc/init.d/pppcontrol start"), status == 0);
    if (status == 0) t.pass_ms(1000);
    EXPECT_TRUE(t.back_in_default()) << status;
  }
}

// A wireless adapter: its section comes before Ethernet; setting it up
// from the stick restarts.
TEST(NetworkDialogue, WirelessPresent) {
  NetRig t("static", 1);
  t.start(STATE_SEQUENCE_SET_NETWORK);
  EXPECT_TRUE(t.shows("WiFi"));
  t.keys("##");  // WiFi: yes; set up from the stick: yes
  EXPECT_TRUE(t.runner.ran("/usr/local/bin/usbsetwifi.sh"));
  t.pass_ms(11000);  // silence at the DHCP question
  EXPECT_TRUE(t.restarting());
  t.pass_ms(2000);
  EXPECT_TRUE(t.back_in_default());
}

std::string padded(const std::string& p_address) {
  std::string out;
  size_t start = 0;
  for (int i = 0; i < 4; i++) {
    size_t dot = p_address.find('.', start);
    std::string octet = p_address.substr(start, dot == std::string::npos ? dot : dot - start);
    out += std::string(3 - octet.size(), '0') + octet;
    start = dot + 1;
  }
  return out;
}

// "Add MCR peer": a test peer that answers is registered, a silent one is
// not; the question comes back either way.
TEST(NetworkDialogue, AddPeer) {
  utils_set_peer_pause_ms(50);
  brasko_set_ConnectionTimeout_s(5);
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers);
    NetRig t;
    std::unique_ptr<sim::PcPeer> peer;
    for (int n = 0; n < 20 && !peer; n++) {
      sim::PcPeerOptions o;
      o.serial = 777;
      peer = std::make_unique<sim::PcPeer>(o);
      if (!peer->start(sim::random_loopback_address(), PCLINK_DEFAULT_PORT)) peer.reset();
    }
    ASSERT_TRUE(peer);
    std::string address = peer->address();
    if (!answers) peer.reset();
    t.start(STATE_SEQUENCE_SET_NETWORK);
    t.keys("*#*#");  // Ethernet skipped, peers: yes, stay off, add one
    t.keys(padded(address));
    EXPECT_EQ(t.vm->xreg->gx, answers ? 0 : 1);
    EXPECT_EQ(t.value("select count(*) from otherdev where ip = '" + address + "';"),
              answers ? 1 : 0);
    EXPECT_FALSE(t.back_in_default());  // asked again
    t.keys("*");
    EXPECT_TRUE(t.back_in_default());
    EXPECT_FALSE(t.restarting());
  }
  utils_set_peer_pause_ms(1000);
}

TEST(NetworkDialogue, VariantsAndSize) {
  NetRig t;
  ASSERT_EQ(state_generate_sequence(t.vm, STATE_SEQUENCE_SET_NETWORK), 0);
  EXPECT_LE(t.vm->codesize, state_generate_network_buffer_size());
  t.us->gd->DefaultModel = 6;
  ASSERT_EQ(state_generate_sequence(t.vm, STATE_SEQUENCE_SET_NETWORK), 0);
  char* s = seq_decompile(t.vm->code, t.vm->codesize);
  std::string job = s;
  free(s);
  EXPECT_EQ(job.find("wificheck"), std::string::npos);
  EXPECT_EQ(job.find("mcr"), std::string::npos);
  EXPECT_LE(t.vm->codesize, STATE_GENERATE_BUFFER_SIZE);
}

}  // namespace
