// The simulated units themselves: they only ever link under a test root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/pathroot.h"
#include "simreader.h"
#include "testkit/testkit.h"

// Checks that a simulated unit creates its device link only beneath a path root: without one the
// constructor throws and leaves nothing on disk, and with one the link resolves to the slave
// device.
TEST(SimDevice, RefusesToLinkWithoutARoot) {
  std::string saved = pathroot_get();
  const char* env = std::getenv("ATTN_ROOT");
  std::string saved_env = env ? env : "";
  // A fresh temporary directory keeps the check harmless even if the constructor were to create
  // the link.
  char dir[] = "/tmp/simdevice-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string link = std::string(dir) + "/ttyS0";  // stands in for a real device path
  pathroot_set("");
  unsetenv("ATTN_ROOT");
  EXPECT_THROW(simreader::Fs83 unit(link), std::runtime_error);
  struct stat st;
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "nothing was linked";
  pathroot_set(saved.c_str());
  if (!saved_env.empty()) setenv("ATTN_ROOT", saved_env.c_str(), 1);
  std::filesystem::remove_all(dir);
}

TEST(SimDevice, LinksUnderTheRoot) {
  testkit::TempRoot root;
  simreader::Fs83 unit("/dev/ttyS4");
  EXPECT_EQ(unit.link_path(), root.path("/dev/ttyS4"));
  char target[256];
  // readlink writes no terminating null, so the string below is built from the returned length.
  ssize_t n = readlink(unit.link_path().c_str(), target, sizeof target - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(target, size_t(n)), unit.slave_name());
}
