/*
 * Runs the signal sender against real child processes inside a temporary root, then checks the
 * counting handler, clock, CRC and log helpers. In the watchdog tests, start_child forks a process
 * that installs handlers, writes its registration unless told not to and reports readiness through
 * a pipe. The parent then calls watchdog_send_signal, whose result is the number of processes
 * signalled, or -1 for a signal it refuses. The child's wait status is the second witness: exit 35
 * means the signal arrived, exit 0 means SIGTERM or the timeout ended it, and death by signal
 * means it got one it did not catch.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/signals.h"
#include "platform/timebase.h"
#include "platform/tools.h"
#include "platform/watchdog.h"
#include "testkit/testkit.h"

namespace {

// A child that registers the given signals and waits to be told.  With
// p_register false it only catches them and writes no registration.
pid_t start_child(int sig, bool handle, const char* p_name = "child", bool p_register = true) {
  // The pipe is a handshake: the child writes its byte after the handlers and the registration are
  // in place, so the parent cannot send too early.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    prctl(PR_SET_NAME, p_name);
    if (handle) signal_register_signal(sig);
    // Caught in both modes, so that a test can end the child with SIGTERM and still see a normal
    // exit with status 0.
    signal_register_signal(SIGTERM);
    char name[] = "child";
    char* argv[] = {name, nullptr};
    if (p_register) watchdog_init(1, argv, 0);
    if (write(ready[1], "r", 1) != 1) _exit(2);
    // Gives up after about two seconds (400 waits of 5 ms), so a failed test leaves no child
    // behind for long.
    for (int i = 0; i < 400 && gSignalTermCount == 0; ++i) {
      if (gSignalCustom00Count > 0) _exit(35);
      usleep(5000);
    }
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that dies early gives end of file here
  // instead of blocking the read forever.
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
  // This child's registration exists but covers SIGTERM alone, so the sender has a live process to
  // find and must still count 0.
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
  // Signal 0 is refused with -1, which differs from 0, a valid signal that found no receiver.
  EXPECT_EQ(watchdog_send_signal(0), -1);
}

// Field 22 of /proc/PID/stat, as a registration records it.
std::string start_time(pid_t p_pid) {
  std::ifstream f("/proc/" + std::to_string(p_pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in field 2 may itself hold spaces or parentheses, so parsing starts after the
  // last ')'. Skipping that and one space lands on field 3, and the loop's twentieth read yields
  // field 22. The process must still exist.
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

// The child ended by our SIGTERM (exit 0), not by a signal we sent.
void expect_untouched(pid_t p_pid) {
  // Also reaps the child. Had the sender's 35 arrived, the exit status would be 35 instead of 0.
  kill(p_pid, SIGTERM);
  int status = 0;
  waitpid(p_pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "signalled by the sender";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Fixture for tests that place files in the registration directory by hand. root must stay
// declared before dir, whose initializer uses it.
struct Registrations : ::testing::Test {
  testkit::TempRoot root;
  std::string dir = root.path("/var/run/attn");
  void SetUp() override {
    mkdir(dir.c_str(), 0755);
    // mkdir's mode is reduced by the umask and has no effect on an existing directory, so the mode
    // is set again explicitly.
    chmod(dir.c_str(), 0755);
  }
};

TEST_F(Registrations, ForgedRegistrationOfAProcessThatRegisteredNothing) {
  // It catches 35 but wrote no registration; another one names it, with
  // its real start time and name, and adds 44 and 9.
  pid_t quiet = start_child(MYSIG_REFRESH_DATABASE, true, "quiet", false);
  ASSERT_GT(quiet, 0);
  root.write_file("/var/run/attn/quiet.pid",
                  std::to_string(quiet) + " " + start_time(quiet) + " quiet\n44 9 \n");
  // The child has no handler for this signal, so a sender that believed the file would kill it and
  // expect_untouched would notice.
  EXPECT_EQ(watchdog_send_signal(MYSIG_LONG_OPERATION), 0);
  EXPECT_EQ(watchdog_send_signal(SIGKILL), -1);
  EXPECT_EQ(watchdog_send_signal(SIGHUP), -1);
  expect_untouched(quiet);
}

// One child that does catch 35 lives through all the steps, while its registration is replaced by
// one unacceptable variant after another. A single wrong delivery would end it with status 35.
TEST_F(Registrations, LinksFifosUnknownStartAndOtherNamesAreNotSignalled) {
  pid_t child = start_child(MYSIG_REFRESH_DATABASE, true);
  ASSERT_GT(child, 0);
  std::string real = dir + "/child.pid";
  std::string text = root.read_file("/var/run/attn/child.pid");
  ASSERT_NE(text, "");
  // The genuine text stays in the directory as "keep" for the rest of the test, so the zeros below
  // also show that a file without the .pid suffix is not counted.
  ASSERT_EQ(rename(real.c_str(), (dir + "/keep").c_str()), 0);
  // A link to the real registration is not followed.
  ASSERT_EQ(symlink((dir + "/keep").c_str(), real.c_str()), 0);
  EXPECT_EQ(watchdog_send_signal(MYSIG_REFRESH_DATABASE), 0);
  unlink(real.c_str());
  // A FIFO in its place neither blocks the sender nor counts.
  ASSERT_EQ(mkfifo(real.c_str(), 0644), 0);
  EXPECT_EQ(watchdog_send_signal(MYSIG_REFRESH_DATABASE), 0);
  // The FIFO has to go before the next file is written under this name, since opening a FIFO for
  // writing normally waits for a reader.
  unlink(real.c_str());
  // Start time unknown.
  root.write_file("/var/run/attn/child.pid", std::to_string(child) + " -1 child\n35 \n");
  EXPECT_EQ(watchdog_send_signal(MYSIG_REFRESH_DATABASE), 0);
  // The right pid and start time under another program's name.
  unlink(real.c_str());
  root.write_file("/var/run/attn/other.pid",
                  std::to_string(child) + " " + start_time(child) + " other\n35 \n");
  EXPECT_EQ(watchdog_send_signal(MYSIG_REFRESH_DATABASE), 0);
  // Too large to be a registration.
  root.write_file("/var/run/attn/child.pid", text + std::string(600, ' ') + "\n");
  EXPECT_EQ(watchdog_send_signal(MYSIG_REFRESH_DATABASE), 0);
  expect_untouched(child);
}

TEST_F(Registrations, WritingNeverFollowsALinkAndNeedsADirectoryOfOurOwn) {
  root.write_file("/var/tmp/victim", "precious\n");
  // The link is planted at the temporary name the registration is written under. Registration must
  // still succeed, leaving the victim's content alone, a regular child.pid and no temporary file.
  ASSERT_EQ(symlink(root.path("/var/tmp/victim").c_str(), (dir + "/child.pid.tmp").c_str()), 0);
  pid_t child = start_child(MYSIG_REFRESH_DATABASE, true);
  ASSERT_GT(child, 0);
  EXPECT_EQ(root.read_file("/var/tmp/victim"), "precious\n");
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and report its target as a regular
  // file.
  ASSERT_EQ(lstat((dir + "/child.pid").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(lstat((dir + "/child.pid.tmp").c_str(), &st), 0);
  EXPECT_EQ(watchdog_send_signal(MYSIG_REFRESH_DATABASE), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 35);

  // Writable by others: no registration is written there, none read.
  unlink((dir + "/child.pid").c_str());
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  // start_child returns normally here, because the child sends its ready byte whether or not a
  // registration was written.
  pid_t late = start_child(MYSIG_REFRESH_DATABASE, true);
  ASSERT_GT(late, 0);
  EXPECT_FALSE(root.exists("/var/run/attn/child.pid"));
  // Pid, start time, name and signal are all correct, so the directory's mode is what makes the
  // sender pass over it.
  root.write_file("/var/run/attn/child.pid",
                  std::to_string(late) + " " + start_time(late) + " child\n35 \n");
  EXPECT_EQ(watchdog_send_signal(MYSIG_REFRESH_DATABASE), 0);
  expect_untouched(late);
}

TEST(Signals, CountingHandlerRaisesCounters) {
  ASSERT_EQ(signal_register_signal(MYSIG_LONG_OPERATION), 0);
  int before = gSignalCustom09Count;
  // raise returns after the handler has run in this thread, so the counter can be checked without
  // waiting.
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
    // 1.5 seconds were added, and the seconds value is cut down, not rounded: 1700000001.
    EXPECT_EQ(timebase_now(), 1700000001);
  }
  // Under a root the machine's clock is never set: only our view moves.
  time_t real = time(nullptr);
  ASSERT_EQ(timebase_set_time(real + 86400), 0);
  EXPECT_NEAR(double(timebase_now()), double(real + 86400), 2.0);
  EXPECT_NEAR(double(time(nullptr)), double(real), 2.0);
  // Moves our view back to real time, so the one-day shift does not leak into later tests.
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
  // About 30 KB in all, several times the 4096-byte limit, so the file has to roll over to
  // v.log.1. The 200 bytes of slack below leave room for the line that crosses the limit.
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
