// The walker on crafted datagrams, and the real process in a private network
// namespace made by the test (the machine's own links are never touched).
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nelvo_walk.h"
#include "testkit/process.h"
#include "testkit/testkit.h"

namespace {

// Covers the logger at two levels. The NelvoWalker tests call the walk and the log writer
// directly, with datagrams built by message(), a fake clock and a chosen time zone. The process
// test runs the real program in a forked child with its own network namespace, switches the
// loopback link there and reads the resulting logs. Both levels compare against the same state
// texts and collect the entries with all_logs().
constexpr const char* kLoUp = "Running: Yes; Up: Yes; Broadcast: No; Is Loopback: Yes; No ARP: No; Dynamic: No\n";
constexpr const char* kAllOff = "Running: No; Up: No; Broadcast: No; Is Loopback: No; No ARP: No; Dynamic: No\n";

// One netlink message: header, p_body bytes of body (an ifinfomsg with the
// flags when there is room), padded to 4; p_len overrides the length field.
std::string message(uint16_t p_type, uint32_t p_flags, size_t p_body = sizeof(struct ifinfomsg), uint32_t p_len = 0) {
  std::string m(NLMSG_ALIGN(NLMSG_LENGTH(p_body)), '\0');
  struct nlmsghdr h = {};
  // An override changes only the claimed length, not the bytes present: 200 is claimed while the
  // message holds 32.
  h.nlmsg_len = p_len ? p_len : uint32_t(NLMSG_LENGTH(p_body));
  h.nlmsg_type = p_type;
  std::memcpy(&m[0], &h, sizeof h);
  if (p_body >= sizeof(struct ifinfomsg)) {
    struct ifinfomsg ifi = {};
    ifi.ifi_flags = p_flags;
    std::memcpy(&m[NLMSG_HDRLEN], &ifi, sizeof ifi);
  }
  return m;
}

// The flags that produce the text of kLoUp.
const uint32_t kLo = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;

// Every link log under the root, concatenated in name order.
std::string all_logs(const testkit::TempRoot& p_root) {
  std::vector<std::string> names;
  // A missing directory counts as no logs and gives an empty string.
  if (DIR* d = opendir(p_root.path("/var/sqllog").c_str())) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, "net_log_", 8) == 0) names.push_back(e->d_name);
    closedir(d);
  }
  // Month and day are zero-padded in the names, so for four-digit years name order is date order.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += p_root.read_file("/var/sqllog/" + n);
  return out;
}

struct NelvoWalker : ::testing::Test {
  testkit::TempRoot root;
  // Initialised before the constructor body replaces TZ, so it holds the caller's value. An unset
  // and an empty TZ both become "" and are restored as unset.
  std::string old_tz = getenv("TZ") ? getenv("TZ") : "";
  NelvoWalker() { set_tz("UTC0"); }
  ~NelvoWalker() override { set_tz(old_tz); }
  static void set_tz(const std::string& p_tz) {
    if (p_tz.empty()) unsetenv("TZ");
    else setenv("TZ", p_tz.c_str(), 1);
    // localtime_r is not required to look at TZ again by itself, so the change is applied here.
    tzset();
  }
};

TEST_F(NelvoWalker, OneEntryPerWholeLinkMessage) {
  // 06:13:20 UTC on 10 June 2024, hence the file name removed in the loop below.
  testkit::FakeClock clock(1718000000);
  const std::string entry_lo = std::string("1718000000 ") + kLoUp + " \n";
  const std::string entry_off = std::string("1718000000 ") + kAllOff + " \n";
  const struct {
    const char* what;
    std::string datagram;
    int entries;
    std::string log;
  } cases[] = {
      {"two links", message(RTM_NEWLINK, kLo) + message(RTM_DELLINK, 0), 2, entry_lo + entry_off},
      {"done first", message(NLMSG_DONE, 0, 4) + message(RTM_NEWLINK, kLo), 0, ""},
      {"error first", message(NLMSG_ERROR, 0, 20) + message(RTM_NEWLINK, kLo), 0, ""},
      {"short link", message(RTM_NEWLINK, 0, 4) + message(RTM_GETLINK, kLo), 1, entry_lo},
      {"address", message(RTM_NEWADDR, 0, 8) + message(RTM_NEWLINK, 0), 1, entry_off},
      {"longer than the datagram", message(RTM_NEWLINK, kLo, sizeof(struct ifinfomsg), 200), 0, ""},
      {"length below the header", message(RTM_NEWLINK, kLo, sizeof(struct ifinfomsg), 8), 0, ""},
      {"tail shorter than a header", message(RTM_NEWLINK, kLo) + std::string(12, '\xff'), 1, entry_lo},
  };
  for (const auto& c : cases) {
    // Entries are appended, so each case has to start without the previous one's file.
    unlink(root.path("/var/sqllog/net_log_2024_06_10.log").c_str());
    // In the "short link" case the first message has 20 bytes where a link message needs 32: it is
    // skipped, yet its length is still good for finding the next one. In the tail case 12 bytes
    // are left, fewer than the 16 of a header, and the loop ends quietly.
    EXPECT_EQ(nelvo_walk(reinterpret_cast<const uint8_t*>(c.datagram.data()), c.datagram.size()), c.entries)
        << c.what;
    EXPECT_EQ(all_logs(root), c.log) << c.what;
  }
}

TEST_F(NelvoWalker, EntriesGoToTheFileOfTheLocalDate) {
  // POSIX zone strings count hours west as positive, so -2 lies east.
  set_tz("XXX-2");                          // two hours east of UTC
  testkit::FakeClock clock(1717970399);     // 23:59:59 local on 9 June 2024
  EXPECT_EQ(utils_write_net_log("before"), 1);
  // Moves the clock to 00:00:01 local on 10 June. The date in the file name changes, while the
  // stamp in the entry stays in UTC seconds.
  clock.advance_s(2);
  EXPECT_EQ(utils_write_net_log("after"), 1);
  EXPECT_EQ(root.read_file("/var/sqllog/net_log_2024_06_09.log"), "1717970399 before \n");
  EXPECT_EQ(root.read_file("/var/sqllog/net_log_2024_06_10.log"), "1717970401 after \n");
}

TEST_F(NelvoWalker, MissingDirectoryLosesTheEntryWithALogLine) {
  ASSERT_EQ(rmdir(root.path("/var/sqllog").c_str()), 0);
  testkit::LogCapture logs;
  std::string d = message(RTM_NEWLINK, kLo) + message(RTM_NEWLINK, 0);
  EXPECT_EQ(nelvo_walk(reinterpret_cast<const uint8_t*>(d.data()), d.size()), 0);
  // One line per message shows that the walk goes on after the first entry is lost.
  EXPECT_EQ(logs.count("Unable to open net log file: " + root.path("/var/sqllog/")), 2);
}

// --- the real process ---------------------------------------------------

bool wait_file_has(const std::string& p_path, const std::string& p_text, int p_ms) {
  return testkit::wait_for(
      [&] {
        FILE* f = std::fopen(p_path.c_str(), "r");
        // The program may not have created the file yet, so this means "try again" and not
        // failure.
        if (!f) return false;
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
        return s.find(p_text) != std::string::npos;
      },
      p_ms, 20);
}

// Changes the loopback link of whichever network namespace the caller is in, so it must run only
// after in_private_namespace has checked that.
bool set_lo(bool p_up) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  struct ifreq r = {};
  std::strcpy(r.ifr_name, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &r) == 0;
  // Only the up bit is altered; the other flags are written back as they were read.
  r.ifr_flags = short(p_up ? (r.ifr_flags | IFF_UP) : (r.ifr_flags & ~IFF_UP));
  ok = ok && ioctl(s, SIOCSIFFLAGS, &r) == 0;
  close(s);
  return ok;
}

// A link message from a user socket to the link group: not the kernel.
bool send_spoof() {
  int s = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  if (s < 0) return false;
  // Loopback entries show neither broadcast nor dynamic, so a "Yes" for either in the link log
  // would prove that this message was taken for the kernel's.
  std::string m = message(RTM_NEWLINK, IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_DYNAMIC);
  struct sockaddr_nl to = {};
  to.nl_family = AF_NETLINK;
  to.nl_groups = RTMGRP_LINK;
  bool ok = sendto(s, m.data(), m.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) == ssize_t(m.size());
  close(s);
  return ok;
}

// Runs in a forked child: its own network namespace, checked to differ
// from the test's, before any link is changed.  Returns the exit code.
int in_private_namespace(const testkit::TempRoot& p_root, ino_t p_test_ns) {
  // Code 77 means the system refused a new namespace, and the test turns it into a skip.
  if (unshare(CLONE_NEWNET) != 0) return 77;
  struct stat mine;
  if (stat("/proc/self/ns/net", &mine) != 0 || mine.st_ino == p_test_ns) return 3;
  std::string bin = testkit::bin_path("nelvo");
  // Forked after unshare, so the program inherits the private namespace.
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string verbose = p_root.path("/var/log/nelvo-verbose.log");
  std::string mainlog = p_root.path("/var/log/nelvo.log");
  // Holds the number of the first step that failed. Later steps are then skipped, but the program
  // is still stopped and waited for below.
  int rc = 0;
  // Netlink does not keep messages for sockets that join later, so nothing may be sent or switched
  // before the program listens.
  if (!wait_file_has(verbose, "listening for link changes", 20000)) rc = 4;
  if (!rc && !send_spoof()) rc = 5;
  if (!rc && !wait_file_has(mainlog, "Datagram not from the kernel", 20000)) rc = 6;
  // Loopback starts down in a new namespace, so bringing it up is a real change that the kernel
  // reports.
  if (!rc && !set_lo(true)) rc = 7;
  auto logs = [&] { return all_logs(p_root); };
  if (!rc && !testkit::wait_for([&] { return logs().find("Up: Yes") != std::string::npos; }, 20000, 20)) rc = 8;
  if (!rc && !set_lo(false)) rc = 9;
  if (!rc && !testkit::wait_for([&] { return logs().find("Up: No") != std::string::npos; }, 20000, 20)) rc = 10;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // A stop by SIGTERM must end in a normal exit with 0, not in death by the signal.
  if (!rc && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) rc = 11;
  return rc;
}

TEST(NelvoProcess, LogsLinkChangesOfAPrivateNamespace) {
  testkit::TempRoot root;
  struct stat own;
  ASSERT_EQ(stat("/proc/self/ns/net", &own), 0);
  pid_t child = fork();
  // _exit leaves out the destructors and exit handlers copied from the test process, so the child
  // does not tear down the root the parent still reads.
  if (child == 0) _exit(in_private_namespace(root, own.st_ino));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespaces here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << all_logs(root);
  std::string log = all_logs(root);
  EXPECT_NE(log.find(std::string(" ") + kLoUp + " \n"), std::string::npos) << log;
  // The entry for the link going down must come after the first one for it being up.
  EXPECT_LT(log.find("Up: Yes"), log.rfind("Running: No; Up: No;"));
  EXPECT_EQ(log.find("Dynamic: Yes"), std::string::npos);  // the user socket's message
  EXPECT_EQ(log.find("Broadcast: Yes"), std::string::npos);
}

TEST(NelvoProcess, HelpPrintsUsageOnly) {
  testkit::TempRoot root;
  auto r = testkit::run_tool("nelvo", {"--help"}, 10000);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage: nelvo"), std::string::npos);
  EXPECT_NE(r.out.find("Exit codes"), std::string::npos);
  // Help returns before the program's error log is created.
  EXPECT_FALSE(root.exists("/var/log/nelvo.log"));
}

}  // namespace
