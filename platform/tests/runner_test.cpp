#include "platform/runner.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/pathroot.h"
#include "testkit/testkit.h"

namespace {

struct GuardCase {
  const char* cmd;
  int expect;  // 0 runs as given, 1 stand-in, -1 refused (no stand-ins present)
};

class RunnerGuard : public ::testing::TestWithParam<GuardCase> {
 protected:
  testkit::TempRoot root;
};

TEST_P(RunnerGuard, ClassifiesMachineChangingCommands) {
  const GuardCase& c = GetParam();
  char* rewritten = nullptr;
  EXPECT_EQ(runner_guard(c.cmd, &rewritten), c.expect) << c.cmd;
  std::free(rewritten);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RunnerGuard,
    ::testing::Values(
        GuardCase{"sed -n 1p file", 0}, GuardCase{"gzip -c a > b", 0},
        GuardCase{"cat /proc/self/status | grep Vm", 0}, GuardCase{"ls 2>/dev/null", 0},
        GuardCase{"date +%s", 0}, GuardCase{"ifconfig", 0},
        GuardCase{"date -s '2020-01-01 00:00'", -1}, GuardCase{"date 010100002020", -1},
        GuardCase{"hwclock -w", -1}, GuardCase{"ntpdate pool", -1},
        GuardCase{"ifconfig eth0 10.0.0.2", -1}, GuardCase{"route add default gw 1.2.3.4", -1},
        GuardCase{"killall dhclient", -1}, GuardCase{"sysctl -w net.ipv4.x=1", -1},
        GuardCase{"mount /dev/sda1 /mnt/usb", -1}, GuardCase{"echo x; reboot", -1},
        GuardCase{"cp a /etc/hostname", -1}, GuardCase{"/usr/local/bin/mac.sh 00:11", -1},
        GuardCase{"FOO=1 shutdown -h now", -1}, GuardCase{"echo $(hwclock -s)", -1},
        GuardCase{"echo root:x | chpasswd", -1}, GuardCase{"sudo ntpdate x", -1},
        // Command lines inside command lines, and prefixes with options.
        GuardCase{"sh -c 'echo hi'", 0}, GuardCase{"sh ./script.sh", 0},
        GuardCase{"sh -c 'date -s 2020-01-01'", -1}, GuardCase{"bash -lc \"hwclock -w\"", -1},
        GuardCase{"/bin/sh -c 'cp a /etc/hostname'", -1}, GuardCase{"echo reboot | sh", -1},
        GuardCase{"eval reboot", -1}, GuardCase{"busybox reboot", -1},
        GuardCase{"nice -n 5 reboot", -1}, GuardCase{"timeout 5 ntpdate pool", -1},
        GuardCase{"xargs -n 1 kill", -1}, GuardCase{"nice -n 5 ls", 0},
        GuardCase{"cd /etc && rm hostname", -1}, GuardCase{"ls /usr/share/zoneinfo", 0},
        GuardCase{"echo x > /dev/ttyS2", -1}, GuardCase{"setserial.sh 4321", -1}, GuardCase{"cat /dev/fd/0 > /dev/tty", 0}),
    [](const ::testing::TestParamInfo<GuardCase>& info) {
      std::string name = std::to_string(info.index) + "_";
      for (const char* p = info.param.cmd; *p && name.size() < 40; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(Runner, RunsMappedScriptsUnderTheRoot) {
  testkit::TempRoot root;
  root.write_file("/usr/local/bin/reboot.sh", "#!/bin/sh\necho rebooted > \"$0.ran\"\n", 0755);
  std::string script = root_path("/usr/local/bin/reboot.sh");
  EXPECT_EQ(runner_guard(script.c_str(), nullptr), 0);
  EXPECT_EQ(runner_exit_code(runner_system(script.c_str())), 0);
  EXPECT_TRUE(root.exists("/usr/local/bin/reboot.sh.ran"));
}

TEST(Runner, ForbiddenCommandIsNotRunButStandInIs) {
  testkit::TempRoot root;
  testkit::LogCapture logs;
  int status = runner_system("hwclock -w");
  EXPECT_EQ(runner_exit_code(status), 127);
  EXPECT_TRUE(logs.contains("Refused under the test root"));

  root.stand_in("hwclock", "echo \"$@\" >> " + root.path("/var/tmp/hwclock.log"));
  EXPECT_EQ(runner_exit_code(runner_system("hwclock -w")), 0);
  EXPECT_EQ(root.read_file("/var/tmp/hwclock.log"), "-w\n");
}

// setvek is not on a build machine, so a guard that misses these calls
// runs nothing at all rather than a real machine-changing program.
TEST(Runner, InnerCommandLinesGetTheirStandIns) {
  testkit::TempRoot root;
  root.stand_in("setvek", "echo \"$@\" >> " + root.path("/var/tmp/setvek.log"));
  EXPECT_EQ(runner_exit_code(runner_system("sh -c 'setvek 1; echo done'")), 0);
  EXPECT_EQ(runner_exit_code(runner_system("eval setvek 2")), 0);
  const char* sh[] = {"/bin/sh", "-c", "setvek 3", nullptr};
  EXPECT_EQ(runner_exit_code(runner_exec(sh, nullptr, nullptr)), 0);
  const char* nice[] = {"nice", "-n", "5", "setvek", "4", nullptr};
  EXPECT_EQ(runner_exit_code(runner_exec(nice, nullptr, nullptr)), 0);
  EXPECT_EQ(root.read_file("/var/tmp/setvek.log"), "1\n2\n3\n4\n");
}

TEST(Runner, ExecRefusesOrSubstitutesLikeTheShellForm) {
  testkit::TempRoot root;
  const char* argv[] = {"ntpdate", "-b", "pool.example", nullptr};
  EXPECT_EQ(runner_exit_code(runner_exec(argv, nullptr, nullptr)), 127);
  root.stand_in("ntpdate", "echo \"stand-in $*\"");
  char* out = nullptr;
  int len = 0;
  EXPECT_EQ(runner_exit_code(runner_exec(argv, &out, &len)), 0);
  EXPECT_STREQ(out, "stand-in -b pool.example\n");
  std::free(out);
}

TEST(Runner, CapturesOutputAndExitCodes) {
  testkit::TempRoot root;
  char* out = nullptr;
  int len = 0;
  int status = runner_capture("printf 'a b\\n'; exit 3", &out, &len);
  EXPECT_EQ(runner_exit_code(status), 3);
  EXPECT_STREQ(out, "a b\n");
  EXPECT_EQ(len, 4);
  std::free(out);
}

TEST(Runner, ArgumentVectorIsNotInterpretedByAShell) {
  testkit::TempRoot root;
  std::string out;
  EXPECT_EQ(runner_exit_code(runner_exec_vector({"echo", "$(id); rm -rf /"}, &out)), 0);
  EXPECT_EQ(out, "$(id); rm -rf /\n");
}

TEST(Runner, RecorderSeesEveryCallAndNothingRuns) {
  testkit::TempRoot root;
  testkit::RecordingRunner rec;
  rec.on("hwclock", 0, "Thu Jan  1 00:00:00 2026  -0.5 seconds\n");
  std::string out;
  EXPECT_EQ(runner_exit_code(runner_capture_string("hwclock -r", out)), 0);
  EXPECT_EQ(out, "Thu Jan  1 00:00:00 2026  -0.5 seconds\n");
  EXPECT_EQ(runner_system("reboot"), 0);
  ASSERT_EQ(rec.texts().size(), 2u);
  EXPECT_EQ(rec.texts()[1], "reboot");
}

TEST(PathRoot, MapsAbsolutePathsOnlyAndOnce) {
  testkit::TempRoot root;
  EXPECT_EQ(root_path("/dev/ttyS2"), root.dir() + "/dev/ttyS2");
  EXPECT_EQ(root_path("relative/x"), "relative/x");
  EXPECT_EQ(root_path(root.dir() + "/etc/x"), root.dir() + "/etc/x");
  char small[8];
  EXPECT_EQ(pathroot_map("/var/local/data/clock.db", small, sizeof small), -1);
  EXPECT_STREQ(small, "");
}

}  // namespace
