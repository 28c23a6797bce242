// Starting programs without a shell and without waiting.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/runner.h"
#include "testkit/testkit.h"

namespace {

// Children of this process that ended and were not reaped.
int zombie_children() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    n += state == 'Z' && ppid == getpid();
  }
  return n;
}

TEST(RunnerStart, ReportsStartsAndFailedStarts) {
  testkit::TempRoot root;
  std::string mark = root.path("/started");
  std::string prog = root.path("/usr/local/bin/prog");
  root.write_file("/usr/local/bin/prog", "#!/bin/sh\ntouch " + mark + "\n", 0755);
  const char* detached[] = {prog.c_str(), nullptr};
  EXPECT_EQ(runner_start(detached, nullptr), 0);
  EXPECT_TRUE(testkit::wait_for([&] { return root.exists("/started"); }, 5000));
  // Nobody is left to reap a detached program: it must not stay a zombie.
  EXPECT_TRUE(testkit::wait_for([] { return zombie_children() == 0; }, 10000));
  // Our own child, reaped by the caller.
  int pid = 0;
  const char* sleeper[] = {"sleep", "0", nullptr};
  ASSERT_EQ(runner_start(sleeper, &pid), 0);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
  std::string missing = root.path("/usr/local/bin/none");
  const char* none[] = {missing.c_str(), nullptr};
  EXPECT_EQ(runner_start(none, nullptr), 1);
  EXPECT_EQ(runner_start(none, &pid), 1);
  EXPECT_EQ(pid, 0);
  // A machine changer without a stand-in is refused; with one it runs.
  const char* latch[] = {"newlatch", nullptr};
  EXPECT_EQ(runner_start(latch, nullptr), 1);
  root.stand_in("newlatch", "touch " + root.path("/latched"));
  EXPECT_EQ(runner_start(latch, nullptr), 0);
  EXPECT_TRUE(testkit::wait_for([&] { return root.exists("/latched"); }, 5000));
}

TEST(RunnerStart, ATunnelNeedsItsConfigurationUnderTheRoot) {
  testkit::TempRoot root;
  root.write_file("/var/tmp/t.conf", "x\n", 0600);
  std::string inside = root.path("/var/tmp/t.conf");
  struct Case {
    std::vector<std::string> argv;
    int expect;
  };
  const Case cases[] = {
      {{"stunnel4", "/etc/stunnel/stunnel.conf"}, 1},
      {{"stunnel4", "-fd", "0"}, 1},
      {{"stunnel4"}, 1},
      {{"stunnel4", root.path("/var/tmp/../../../etc/passwd")}, 1},
      {{"stunnel", inside, "extra"}, 1},
  };
  for (const Case& c : cases) {
    std::vector<const char*> av;
    for (const auto& a : c.argv) av.push_back(a.c_str());
    av.push_back(nullptr);
    int pid = 0;
    EXPECT_EQ(runner_start(av.data(), &pid), c.expect) << c.argv.back();
  }
  // Allowed: a program whose name begins like the tunnel's, given a file under the root.
  std::string fake = root.path("/stand-in/stunnel-fake");
  root.write_file("/stand-in/stunnel-fake", "#!/bin/sh\nexit 0\n", 0755);
  const char* ok[] = {fake.c_str(), inside.c_str(), nullptr};
  int pid = 0;
  EXPECT_EQ(runner_start(ok, &pid), 0);
  EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
}

}  // namespace
