// Network instructions on the interpreter against interfaces and resolver
// files under a temporary root, fake ifconfig and route, and a test peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "net_fixture.h"
#include "ins_fixture.h"
#include "libbrasko.h"
#include "pclink.h"
#include "pcpeer.h"
#include "peer.h"
#include "state_regs.h"

namespace {

using ins::Ins;

using netfix::kEth;
using netfix::kRoutes;

// The indents differ on purpose: tabs under eth0, four spaces under wlan0. SETIP writes its own
// lines with two spaces, so an expected text shows exactly which lines were rewritten. The remark
// behind wlan0's address checks that the rest of a line survives.
const char kInterfaces[] =
    "auto lo eth0\n"
    "iface lo inet loopback\n"
    "\n"
    "iface eth0 inet static\n"
    "\taddress 192.168.1.20\n"
    "\tnetmask 255.255.255.0\n"
    "\tbroadcast 192.168.1.255\n"
    "\tgateway 192.168.1.1\n"
    "\n"
    "iface wlan0 inet dhcp\n"
    "    address 10.9.9.9 # spare\n"
    "    netmask 255.0.0.0\n";

struct Net : Ins {
  // Takes root from the base, which is built first, so the fake programs land under the same
  // temporary root as the files below.
  testkit::NetPrograms programs{root};
  Net() {
    programs.ifconfig(kEth);
    programs.routes(kRoutes);
    root.write_file("/etc/network/interfaces", kInterfaces);
    root.write_file("/etc/resolv.conf.def", "# lan\nnameserver 8.8.8.8\nnameserver 8.8.4.4\n");
    root.write_file("/etc/resolv.conf", "nameserver 8.8.8.8\n");
  }
  // Loads the four address registers and leaves fx alone, which selects the value that GETIP and
  // SETIP work on.
  void octets(int a, int b, int c, int d) {
    x()->ax = a, x()->bx = b, x()->cx = c, x()->dx = d;
  }
  std::string interfaces() const { return root.read_file("/etc/network/interfaces"); }
};

TEST(NetIpok, Table) {
  struct Case {
    int fx, a, b, c, d, err;
  };
  const Case cases[] = {
      {2, 192, 168, 1, 20, 0}, {2, 0, 1, 2, 3, 29},   {2, 256, 0, 0, 1, 29},
      {2, 10, 256, 0, 1, 29},  {2, 10, -1, 0, 0, 0},  {8, 0, 0, 0, 0, 0},
      {7, 0, 0, 0, 0, 0},      {9, 0, 0, 0, 0, 0},    {6, 0, 0, 0, 0, 29},
      {34, 0, 0, 0, 0, 29},    {5, 255, 255, 255, 255, 0}, {3, 1, 0, 0, 300, 29},
  };
  Ins t(false);
  for (const Case& c : cases) {
    t.x()->fx = c.fx, t.x()->ax = c.a, t.x()->bx = c.b, t.x()->cx = c.c, t.x()->dx = c.d;
    // Neither of the two expected results, so a 0 afterwards proves that IPOK cleared the error
    // itself.
    t.vm->reg->err = 77;
    t.one("IPOK");
    EXPECT_EQ(t.vm->reg->err, c.err) << c.fx << " " << c.a << "." << c.b << "." << c.c << "." << c.d;
  }
}

TEST(NetGetip, ReadsLiveAndConfiguredValues) {
  Net t;
  struct Case {
    int fx;
    const char* text;
    int a, b, c, d;
  };
  const Case cases[] = {{2, "192.168.1.20", 192, 168, 1, 20}, {3, "255.255.255.0", 255, 255, 255, 0},
                        {4, "192.168.1.255", 192, 168, 1, 255}, {5, "192.168.1.1", 192, 168, 1, 1},
                        {29, "192.168.1.20", 192, 168, 1, 20}, {6, "8.8.8.8", 8, 8, 8, 8},
                        {34, "8.8.4.4", 8, 8, 4, 4}};
  for (const Case& c : cases) {
    t.x()->fx = c.fx;
    t.one("GETIP");
    EXPECT_STREQ(t.x()->s1x, c.text) << c.fx;
    EXPECT_EQ(t.x()->ax, c.a) << c.fx;
    EXPECT_EQ(t.x()->dx, c.d) << c.fx;
  }
  // A selector without an address leaves the registers as they were, here 1 and 4. The same values
  // then make the zeros for 63 meaningful.
  t.x()->fx = 10;
  t.octets(1, 2, 3, 4);
  t.one("GETIP");
  EXPECT_EQ(t.x()->ax, 1);
  EXPECT_EQ(t.x()->dx, 4);
  t.x()->fx = 63;
  t.one("GETIP");
  EXPECT_EQ(t.x()->ax + t.x()->bx + t.x()->cx + t.x()->dx, 0);
  // This selector returns the DHCP state in ax: 0 for eth0, which is static. With hx at 1 the DHCP
  // instruction answers for wlan0, which is on dhcp, hence 1.
  t.x()->fx = 27;
  t.one("GETIP");
  EXPECT_EQ(t.x()->ax, 0);
  t.x()->hx = 1;
  t.one("DHCP");
  EXPECT_EQ(t.x()->ax, 1);
}

TEST(NetSetip, AddressRewritesEveryStanzaAndTheBroadcastFromTheLiveNetmask) {
  Net t;
  t.x()->fx = 2;
  t.octets(10, 0, 0, 5);
  t.one("SETIP");
  const std::string want =
      "auto lo eth0\n"
      "iface lo inet loopback\n"
      "\n"
      "iface eth0 inet static\n"
      "  address 10.0.0.5\n"
      "\tnetmask 255.255.255.0\n"
      "  broadcast 10.0.0.255\n"
      "\tgateway 192.168.1.1\n"
      "\n"
      "iface wlan0 inet dhcp\n"
      "  address 10.0.0.5 # spare\n"
      "    netmask 255.0.0.0\n";
  EXPECT_EQ(t.interfaces(), want);
  // The backup holds the text from before the change, and the copy under /var/local/data the text
  // after it.
  EXPECT_EQ(t.root.read_file("/etc/network/interfaces.backup"), kInterfaces);
  EXPECT_EQ(t.root.read_file("/var/local/data/interfaces"), want);
  EXPECT_EQ(t.x()->ex, 1);
  EXPECT_EQ(t.x()->ax, 0);  // the DHCP state, not the first octet
}

TEST(NetSetip, NetmaskTakesTheLiveAddressForTheBroadcast) {
  Net t;
  t.programs.ifconfig(
      "eth0      Link encap:Ethernet\n          inet addr:10.0.0.5  Bcast:10.0.0.255  Mask:255.0.0.0\n");
  t.x()->fx = 30;
  t.octets(255, 255, 255, 0);
  t.one("SETIP");
  std::string text = t.interfaces();
  EXPECT_NE(text.find("  netmask 255.255.255.0\n  broadcast 10.0.0.255\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  netmask 255.255.255.0\n"), std::string::npos);
}

TEST(NetSetip, RefusedOctetWritesNothing) {
  Net t;
  t.x()->fx = 2;
  // One octet out of range must stop the instruction before the backup is made, and ex has to stay
  // 0.
  t.octets(10, 0, 300, 5);
  t.x()->ex = 0;
  t.one("SETIP");
  EXPECT_EQ(t.interfaces(), kInterfaces);
  EXPECT_FALSE(t.root.exists("/etc/network/interfaces.backup"));
  EXPECT_EQ(t.x()->ex, 0);
}

TEST(NetSetip, AddressWithWirelessDhcpTurnsWirelessStaticAndEthernetDhcp) {
  Net t;
  // Selector 5 is the gateway, and hx at 1 points at wlan0. wlan0 has no gateway line to begin
  // with; the value shows up in the line that eth0 has.
  t.x()->fx = 5;
  t.x()->hx = 1;
  t.octets(10, 0, 0, 1);
  t.one("SETIP");
  std::string text = t.interfaces();
  EXPECT_NE(text.find("iface wlan0 inet static\n"), std::string::npos) << text;
  EXPECT_NE(text.find("iface eth0 inet dhcp\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  gateway 10.0.0.1\n"), std::string::npos);
  EXPECT_EQ(t.x()->ax, 1);  // read before the switch
  EXPECT_EQ(t.x()->ex, 1);
}

TEST(NetSetip, DhcpOnAndOffPerInterface) {
  struct Case {
    int fx, hx;
    const char *eth, *wlan;
  };
  // Selector 27 turns DHCP on and 28 turns it off, for eth0 with hx 0 and wlan0 with hx 1. Making
  // one interface static leaves the other on dhcp, so no row ends with both static; {27, 1} also
  // moves eth0 from static to dhcp.
  const Case cases[] = {{27, 0, "dhcp", "dhcp"}, {27, 1, "dhcp", "dhcp"},
                        {28, 0, "static", "dhcp"}, {28, 1, "dhcp", "static"}};
  for (const Case& c : cases) {
    // A fresh root for each row, since SETIP rewrites the file the next row would start from.
    Net t;
    t.x()->fx = c.fx;
    t.x()->hx = c.hx;
    t.one("SETIP");
    std::string text = t.interfaces();
    EXPECT_NE(text.find(std::string("iface eth0 inet ") + c.eth + "\n"), std::string::npos)
        << c.fx << "/" << c.hx << "\n" << text;
    EXPECT_NE(text.find(std::string("iface wlan0 inet ") + c.wlan + "\n"), std::string::npos)
        << c.fx << "/" << c.hx << "\n" << text;
    EXPECT_EQ(t.root.read_file("/var/local/data/interfaces"), text);
    EXPECT_EQ(t.x()->ex, 1);
  }
}

TEST(NetSetip, NameServersRewriteTheirLineAndTheLiveFile) {
  Net t;
  t.x()->fx = 7;  // line 2 of the file, counting every line
  t.octets(0, 0, 0, 0);
  t.one("SETIP");
  const char want[] = "# lan\nnameserver 0.0.0.0\nnameserver 8.8.4.4\n";
  EXPECT_EQ(t.root.read_file("/etc/resolv.conf.def"), want);
  EXPECT_EQ(t.root.read_file("/etc/resolv.conf.backup"),
            "# lan\nnameserver 8.8.8.8\nnameserver 8.8.4.4\n");
  // eth0 is static here, so the live file is replaced by the new default file as a whole.
  EXPECT_EQ(t.root.read_file("/etc/resolv.conf"), want);
  EXPECT_EQ(t.root.read_file("/var/local/data/resolv.conf"), want);
  // A line beyond the file adds nothing; DHCP on appends to the live file.
  t.root.write_file("/etc/network/interfaces", "iface eth0 inet dhcp\n");
  t.root.write_file("/etc/resolv.conf", "nameserver 1.1.1.1\n");
  // Points past the three lines of the file, so no line changes and ex stays 0. The live file is
  // still refreshed: with eth0 on dhcp the server already there is kept and the defaults go behind
  // it.
  t.x()->fx = 36;
  t.octets(9, 9, 9, 9);
  t.x()->ex = 0;
  t.one("SETIP");
  EXPECT_EQ(t.root.read_file("/etc/resolv.conf.def"), want);
  EXPECT_EQ(t.root.read_file("/etc/resolv.conf"), std::string("nameserver 1.1.1.1\n") + want);
  EXPECT_EQ(t.x()->ax, 1);
  EXPECT_EQ(t.x()->ex, 0);
  // Name servers 2 to 4 are checked too.
  t.x()->fx = 8;
  t.octets(1, 2, 3, 256);
  t.one("SETIP");
  EXPECT_EQ(t.root.read_file("/etc/resolv.conf.def"), want);
}

TEST(NetSetip, SerialNumberThroughTheScriptNeverAnOption) {
  Net t;
  // The script appends, so a second run would leave a second line. Reading back exactly "4321\n"
  // shows one run with one argument.
  t.root.write_file("/usr/local/bin/setserial.sh", "#!/bin/sh\necho \"$@\" >> '" + t.root.path("/setserial.args") + "'\n", 0755);
  t.x()->fx = 37;
  // A leading minus would look like an option to the script, so it must not be started. ex is set
  // all the same, but no reboot is asked for.
  t.x()->ax = -5;
  t.one("SETIP");
  EXPECT_FALSE(t.root.exists("/setserial.args"));
  EXPECT_EQ(t.x()->ex, 1);
  EXPECT_EQ(t.us->gs->Reboot, 0);
  t.x()->ex = 0;
  t.x()->ax = 4321;
  t.one("SETIP");
  EXPECT_EQ(t.root.read_file("/setserial.args"), "4321\n");
  EXPECT_EQ(t.x()->ex, 1);
  EXPECT_EQ(t.us->gs->Reboot & 1, 1);
}

TEST(NetSetip, PeerRegisteredFromTheTestPeerAndNotWithoutOne) {
  Net t;
  // Shortens the pause to keep the test quick. It is a process-wide setting and goes back to 1000
  // at the end.
  utils_set_peer_pause_ms(50);
  brasko_set_ConnectionTimeout_s(5);
  std::unique_ptr<sim::PcPeer> peer;
  // A random loopback address may already be taken on this port, so up to 20 are tried. Resetting
  // a peer that failed to start keeps the loop going and makes the assertion below fail if none
  // came up.
  for (int n = 0; n < 20 && !peer; n++) {
    sim::PcPeerOptions o;
    o.serial = 777;
    peer = std::make_unique<sim::PcPeer>(o);
    if (!peer->start(sim::random_loopback_address(), PCLINK_DEFAULT_PORT)) peer.reset();
  }
  ASSERT_TRUE(peer);
  in_addr a{};
  inet_pton(AF_INET, peer->address().c_str(), &a);
  uint32_t h = ntohl(a.s_addr);
  t.x()->fx = 63;
  t.octets(int(h >> 24), int((h >> 16) & 255), int((h >> 8) & 255), int(h & 255));
  t.one("SETIP");
  EXPECT_EQ(t.x()->gx, 0);
  // The row is found by 777, a number the test gave only to the peer, so it must have come over
  // the connection.
  EXPECT_EQ(t.db().text("select ip from otherdev where serial = 777;"), peer->address());
  // Destroying the peer closes its port. The second attempt then reports 1 in gx and leaves the
  // one registered row in place.
  peer.reset();
  t.one("SETIP");  // nobody listens there now
  EXPECT_EQ(t.x()->gx, 1);
  EXPECT_EQ(t.db().int64("select count(*) from otherdev;"), 1);
  utils_set_peer_pause_ms(1000);
}

}  // namespace
