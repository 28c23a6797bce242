/*
 * Tests the editing of network interface text and the file functions beneath it. The replace tests
 * work on strings alone and compare the whole result, so a change to a neighbouring line shows.
 * The file tests run in a fresh temporary root per test; they hand the netfile functions absolute
 * names such as /etc/a and look at the same files through root.
 */
#include "platform/netfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testkit/testkit.h"

namespace {

// Mixes lines that must change with near misses: a longer word, a commented line, a keyword inside
// another word, and a last line without a line end.
const char* kInterfaces =
    "auto lo\n"
    "iface lo inet loopback\n"
    "\n"
    "iface eth0 inet static\n"
    "\taddress 192.168.1.10\n"
    "  netmask 255.255.255.0 # lan\n"
    "    broadcast 192.168.1.255\n"
    "\tgateway 192.168.1.1\n"
    "iface wlan0 inet dhcp\n"
    " address 10.0.0.7\n"
    "hwaddress 00:11:22:33:44:55\n"
    "#address 1.2.3.4\n"
    "address  1.2.3.4\n"
    "addressx 1.2.3.4\n"
    "address 1,2.x";

// The four matches are the address lines of eth0 and wlan0, the one with two blanks and the last
// one. After two blanks the value found is empty, so the new address goes in front of the old one.
// In "1,2.x" the value stops before the x, which therefore stays behind the new address.
TEST(NetfileReplace, KeywordLinesOfEveryStanzaAndNothingElse) {
  int count = -1;
  std::string out = netfile_replace_keyword(kInterfaces, "address", "10.1.2.3", &count);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(out,
            "auto lo\n"
            "iface lo inet loopback\n"
            "\n"
            "iface eth0 inet static\n"
            "  address 10.1.2.3\n"
            "  netmask 255.255.255.0 # lan\n"
            "    broadcast 192.168.1.255\n"
            "\tgateway 192.168.1.1\n"
            "iface wlan0 inet dhcp\n"
            "  address 10.1.2.3\n"
            "hwaddress 00:11:22:33:44:55\n"
            "#address 1.2.3.4\n"
            "  address 10.1.2.3 1.2.3.4\n"  // the empty run matches, as the line editor's would
            "addressx 1.2.3.4\n"
            "  address 10.1.2.3x");         // no final line end kept as it was
  out = netfile_replace_keyword(kInterfaces, "netmask", "255.0.0.0", &count);
  EXPECT_EQ(count, 1);
  EXPECT_NE(out.find("\n  netmask 255.0.0.0 # lan\n"), std::string::npos);
  // A keyword that does not occur gives the text back unchanged, and the count pointer may be
  // null.
  EXPECT_EQ(netfile_replace_keyword(kInterfaces, "dns", "1.1.1.1", nullptr), kInterfaces);
}

// The indented head stays as it is, so a head must begin in the first column. "staticx" becomes
// "dhcpx" because the old method is matched as a beginning, not as a whole word; that makes the
// count 2.
TEST(NetfileReplace, MethodOnlyOnStanzaHeadsOfThatInterface) {
  const std::string text =
      "iface eth0 inet static\n iface eth0 inet static\niface eth0 inet staticx\n"
      "iface eth1 inet static\niface wlan0 inet static\n";
  int count = -1;
  EXPECT_EQ(netfile_replace_method(text, "eth0", "static", "dhcp", &count),
            "iface eth0 inet dhcp\n iface eth0 inet static\niface eth0 inet dhcpx\n"
            "iface eth1 inet static\niface wlan0 inet static\n");
  EXPECT_EQ(count, 2);
  // wlan0 is static, so asking to replace dhcp finds nothing, and count must be reset to 0 from
  // the earlier 2.
  EXPECT_EQ(netfile_replace_method(text, "wlan0", "dhcp", "static", &count), text);
  EXPECT_EQ(count, 0);
}

class NetfileFiles : public ::testing::Test {
 protected:
  testkit::TempRoot root;
};

TEST_F(NetfileFiles, WriteKeepsModeReplacesLinksAndLeavesNoTemporaries) {
  // 0640 differs from the 0644 expected of a new file below, so a mode that was not carried over
  // would show.
  root.write_file("/etc/network/interfaces", "old\n", 0640);
  ASSERT_EQ(netfile_write_atomic("/etc/network/interfaces", "new\n"), 0);
  EXPECT_EQ(root.read_file("/etc/network/interfaces"), "new\n");
  struct stat st;
  ASSERT_EQ(stat(root.path("/etc/network/interfaces").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A link in place of the file is replaced, its target untouched.
  root.write_file("/etc/passwd", "secret\n");
  ASSERT_EQ(symlink(root.path("/etc/passwd").c_str(), root.path("/etc/resolv.conf").c_str()), 0);
  ASSERT_EQ(netfile_write_atomic("/etc/resolv.conf", "nameserver 1.1.1.1\n"), 0);
  EXPECT_EQ(root.read_file("/etc/passwd"), "secret\n");
  // lstat looks at the name itself; stat would follow a surviving link and report its regular
  // target.
  ASSERT_EQ(lstat(root.path("/etc/resolv.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(netfile_write_atomic("/var/local/data/interfaces", "x"), 0);
  ASSERT_EQ(stat(root.path("/var/local/data/interfaces").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  for (const auto& e : std::filesystem::directory_iterator(root.path("/etc/network")))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

TEST_F(NetfileFiles, SetChangesAllOrNothing) {
  root.write_file("/etc/a", "a\n");
  root.write_file("/etc/b", "b\n");
  ASSERT_EQ(netfile_write_set({{"/etc/a", "A\n"}, {"/etc/b", "B\n"}}), 0);
  EXPECT_EQ(root.read_file("/etc/a"), "A\n");
  EXPECT_EQ(root.read_file("/etc/b"), "B\n");
  // The second file's folder does not exist: the first stays as it was.
  EXPECT_EQ(netfile_write_set({{"/etc/a", "AA\n"}, {"/nonexistent/dir/b", "x"}}), -1);
  EXPECT_EQ(root.read_file("/etc/a"), "A\n");
  for (const auto& e : std::filesystem::directory_iterator(root.path("/etc")))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

TEST_F(NetfileFiles, ReadAndCopyRefuseWhatIsNoRegularFile) {
  // A value to recognise afterwards: a failed read must leave the caller's string alone.
  std::string text = "unchanged";
  EXPECT_EQ(netfile_read("/etc/missing", &text), -1);
  EXPECT_EQ(netfile_read("/etc", &text), -1);
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(netfile_copy("/etc/missing", "/etc/copy"), -1);
  // The failed copy must not leave an empty target behind.
  EXPECT_FALSE(root.exists("/etc/copy"));
  root.write_file("/etc/resolv.conf.def", "nameserver 8.8.8.8\n");
  ASSERT_EQ(netfile_copy("/etc/resolv.conf.def", "/etc/resolv.conf.backup"), 0);
  EXPECT_EQ(root.read_file("/etc/resolv.conf.backup"), "nameserver 8.8.8.8\n");
  ASSERT_EQ(netfile_read("/etc/resolv.conf.backup", &text), 0);
  EXPECT_EQ(text, "nameserver 8.8.8.8\n");
}

}  // namespace
