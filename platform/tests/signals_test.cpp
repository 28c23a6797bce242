#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/signals.h"
#include "platform/timebase.h"
#include "platform/tools.h"
#include "platform/watchdog.h"
#include "testkit/testkit.h"

namespace {

// A child that registers the given signals and waits to be told.
pid_t start_child(int sig, bool handle) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (handle) signal_register_signal(sig);
    signal_register_signal(SIGTERM);
    char name[] = "child";
    char* argv[] = {name, nullptr};
    watchdog_init(1, argv, 0);
    if (write(ready[1], "r", 1) != 1) _exit(2);
    for (int i = 0; i < 400 && gSignalTermCount == 0; ++i) {
      if (gSignalCustom00Count > 0) _exit(35);
      usleep(5000);
    }
    _exit(0);
  }
  close(ready[1]);
  char c;
  if (read(ready[0], &c, 1) != 1) return -1;
  close(ready[0]);
  return pid;
}

TEST(Watchdog, SendsOnlyToRegisteredHandlers) {
  testkit::TempRoot root;
  pid_t handler = start_child(MYSIG_REFRESH_DATABASE, true);
  ASSERT_GT(handler, 0);
  EXPECT_EQ(watchdog_send_signal(MYSIG_REFRESH_DATABASE), 1);
  int status = 0;
  waitpid(handler, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 35);
}

TEST(Watchdog, ProcessWithoutHandlerIsNotKilled) {
  testkit::TempRoot root;
  pid_t other = start_child(MYSIG_REFRESH_DATABASE, false);
  ASSERT_GT(other, 0);
  EXPECT_EQ(watchdog_send_signal(MYSIG_REFRESH_DATABASE), 0);
  kill(other, SIGTERM);
  int status = 0;
  waitpid(other, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "a real-time signal without handler would kill it";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Watchdog, StaleRegistrationIsIgnored) {
  testkit::TempRoot root;
  // A pid that is alive (ours) but with another start time: a reused pid.
  root.write_file("/var/run/attn/ghost.pid",
                  std::to_string(getppid()) + " 1 ghost\n35 \n");
  EXPECT_EQ(watchdog_send_signal(MYSIG_REFRESH_DATABASE), 0);
  EXPECT_EQ(watchdog_send_signal(0), -1);
}

TEST(Signals, CountingHandlerRaisesCounters) {
  ASSERT_EQ(signal_register_signal(MYSIG_LONG_OPERATION), 0);
  int before = gSignalCustom09Count;
  raise(MYSIG_LONG_OPERATION);
  EXPECT_EQ(gSignalCustom09Count, before + 1);
  EXPECT_EQ(gSignalSenderPID[MYSIG_LONG_OPERATION], getpid());
  EXPECT_EQ(signal_register_signal(SIGKILL), -1);
}

TEST(Timebase, FakeClockAndRootedSetTime) {
  testkit::TempRoot root;
  {
    testkit::FakeClock clk(1700000000);
    EXPECT_EQ(timebase_now(), 1700000000);
    int64_t m = timebase_mono_ms();
    clk.advance_ms(1500);
    EXPECT_EQ(timebase_mono_ms() - m, 1500);
    EXPECT_EQ(timebase_now(), 1700000001);
  }
  // Under a root the machine's clock is never set: only our view moves.
  time_t real = time(nullptr);
  ASSERT_EQ(timebase_set_time(real + 86400), 0);
  EXPECT_NEAR(double(timebase_now()), double(real + 86400), 2.0);
  EXPECT_NEAR(double(time(nullptr)), double(real), 2.0);
  ASSERT_EQ(timebase_set_time(real), 0);
}

TEST(Tools, Crc32MatchesTheStandardCheckValue) {
  EXPECT_EQ(tools_crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(tools_crc32("", 0), 0u);
}

TEST(Logging, SinksLevelsAndBoundedVerboseFile) {
  testkit::TempRoot root;
  std::string verbose = root.path("/var/log/v.log");
  log_set_sink(LOG_SINK_VERBOSE, verbose.c_str(), 4096);
  int saved = gLog_Verbose;
  gLog_Verbose = 1;
  for (int i = 0; i < 1000; ++i) log_verbosefx("test", "line %d of the verbose trace\n", i);
  gLog_Verbose = saved;
  log_flush();
  EXPECT_LE(root.read_file("/var/log/v.log").size(), 4096u + 200u);
  EXPECT_TRUE(root.exists("/var/log/v.log.1"));

  testkit::LogCapture cap;
  gLog_Debug = 0;
  log_debugfx("test", "hidden\n");
  log_errorfx("test", "shown %d\n", 7);
  log_kmsgfx("test", "to the kernel log\n");
  EXPECT_FALSE(cap.contains("hidden"));
  EXPECT_TRUE(cap.contains("shown 7"));
  log_flush();
  EXPECT_NE(root.read_file("/var/log/kmsg.log").find("to the kernel log"), std::string::npos);
}

}  // namespace
