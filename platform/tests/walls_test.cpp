// The suite runs inside scripts/walls; these checks look at the walls from
// inside, with operations that stay harmless should a wall be missing.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

// The name scripts/walls gives its private UTS namespace.
const char kPrivateName[] = "walled";

bool walled() {
  const char* w = std::getenv("ATTN_WALLED");
  if (w && *w) return true;
  const char* ci = std::getenv("CI");
  if (ci && std::strcmp(ci, "true") == 0)
    ADD_FAILURE() << "CI runs the suite outside scripts/walls";
  return false;
}

std::string host_name() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST(Walls, TheMachineIsOutOfReach) {
  if (!walled()) GTEST_SKIP() << "not inside scripts/walls";
  // Opened for appending and closed unwritten: nothing changes either way.
  int fd = open("/etc/passwd", O_WRONLY | O_APPEND);
  int err = errno;
  if (fd >= 0) close(fd);
  ASSERT_LT(fd, 0) << "/etc is writable";
  EXPECT_EQ(err, EROFS);

  // Only now, with the file system shown read-only: the mounts are locked.
  EXPECT_NE(mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);

  struct timeval now;
  ASSERT_EQ(gettimeofday(&now, nullptr), 0);
  EXPECT_NE(settimeofday(&now, nullptr), 0);
  EXPECT_EQ(errno, EPERM);

  // The trigger would only print its help to the kernel log.
  fd = open("/proc/sysrq-trigger", O_WRONLY);
  bool wrote = fd >= 0 && write(fd, "h", 1) == 1;
  if (fd >= 0) close(fd);
  EXPECT_FALSE(wrote) << "/proc/sysrq-trigger took a write";
}

TEST(Walls, HostNameIsPrivate) {
  if (!walled()) GTEST_SKIP() << "not inside scripts/walls";
  ASSERT_EQ(host_name(), kPrivateName) << "not the walls' own host name";
  const char probe[] = "walled-probe";
  ASSERT_EQ(sethostname(probe, sizeof probe - 1), 0) << std::strerror(errno);
  EXPECT_EQ(host_name(), probe);
  EXPECT_EQ(sethostname(kPrivateName, sizeof kPrivateName - 1), 0);
}

// The tests' own network: the loopback interface alone, and up.
TEST(Walls, OnlyTheLoopbackInterface) {
  if (!walled()) GTEST_SKIP() << "not inside scripts/walls";
  if (std::strcmp(std::getenv("ATTN_WALLED"), "1") != 0) GTEST_SKIP() << "the machine's network";
  std::vector<std::string> names;
  struct if_nameindex* ifs = if_nameindex();
  ASSERT_NE(ifs, nullptr);
  for (struct if_nameindex* i = ifs; i->if_index; ++i) names.push_back(i->if_name);
  if_freenameindex(ifs);
  EXPECT_EQ(names, std::vector<std::string>{"lo"});
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  struct ifreq ifr {};
  std::strcpy(ifr.ifr_name, "lo");
  EXPECT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
  close(s);
  EXPECT_TRUE(ifr.ifr_flags & IFF_UP);
}

// The whole id range is mapped as it is outside: files keep their owners
// and chown to another user works.
TEST(Walls, OwnersBehaveAsOutside) {
  if (!walled()) GTEST_SKIP() << "not inside scripts/walls";
  testkit::TempRoot root;
  root.write_file("/var/tmp/owned", "x");
  std::string path = root.path("/var/tmp/owned");
  ASSERT_EQ(chown(path.c_str(), 1234, 2345), 0) << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  ASSERT_EQ(stat("/etc/passwd", &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
