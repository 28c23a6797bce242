#include "platform/runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/pathroot.h"
#include "testkit/testkit.h"

namespace {

struct GuardCase {
  const char* cmd;
  int expect;  // 0 runs as given, 1 stand-in, -1 refused (no stand-ins present)
};

// Stands in p_dir while it lives.
class InDir {
 public:
  // The working directory is shared by all threads, so objects of this class must nest. A failed
  // chdir is only noted in ok_, for the test to check.
  explicit InDir(const std::string& p_dir) {
    char buf[4096];
    if (getcwd(buf, sizeof buf)) back_ = buf;
    ok_ = chdir(p_dir.c_str()) == 0;
  }
  // If getcwd failed, back_ is empty, chdir refuses it and the expectation reports that the old
  // directory was not restored.
  ~InDir() { EXPECT_EQ(chdir(back_.c_str()), 0); }
  bool ok() const { return ok_; }

 private:
  std::string back_;
  bool ok_ = false;
};

// Standing in the root, as relative names elsewhere are refused.
class RunnerGuard : public ::testing::TestWithParam<GuardCase> {
 protected:
  testkit::TempRoot root;
  // Declared after root: it enters the directory once that exists, and as members are destroyed in
  // reverse order it leaves before root goes.
  InDir here{root.dir()};
};

TEST_P(RunnerGuard, ClassifiesMachineChangingCommands) {
  const GuardCase& c = GetParam();
  char* rewritten = nullptr;
  EXPECT_EQ(runner_guard(c.cmd, &rewritten), c.expect) << c.cmd;
  // Stays null when the guard hands no text back, which free accepts.
  std::free(rewritten);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RunnerGuard,
    ::testing::Values(
        GuardCase{"sed -n 1p file", 1}, GuardCase{"gzip -c a > b", 0},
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
        GuardCase{"sh -c 'echo hi'", 0}, GuardCase{"sh ./script.sh", -1},
        GuardCase{"sh -c 'date -s 2020-01-01'", -1}, GuardCase{"bash -lc \"hwclock -w\"", -1},
        GuardCase{"/bin/sh -c 'cp a /etc/hostname'", -1}, GuardCase{"echo reboot | sh", -1},
        GuardCase{"eval reboot", -1}, GuardCase{"busybox reboot", -1},
        GuardCase{"nice -n 5 reboot", -1}, GuardCase{"timeout 5 ntpdate pool", -1},
        GuardCase{"xargs -n 1 kill", -1}, GuardCase{"nice -n 5 ls", 0},
        GuardCase{"cd /etc && rm hostname", -1}, GuardCase{"ls /usr/share/zoneinfo", -1},
        GuardCase{"echo x > /dev/ttyS2", -1}, GuardCase{"setserial.sh 4321", -1},
        GuardCase{"cat /dev/fd/0 > /dev/tty", 0},
        // Paths the old prefix list missed, and tools it did not know.
        GuardCase{"echo b > /proc/sysrq-trigger", -1}, GuardCase{"crontab -r", -1},
        GuardCase{"cat //etc/hostname", -1}, GuardCase{"cat /./etc/shadow", -1},
        GuardCase{"cat $ATTN_ROOT/../../../etc/hostname", -1},
        GuardCase{"cd / && echo x > etc/hostname", -1}, GuardCase{"rdate -s host", -1},
        GuardCase{"ntpd -q", -1}, GuardCase{"adjtimex -t 10000", -1}, GuardCase{"udhcpc", -1},
        GuardCase{"nmcli networking off", -1}, GuardCase{"nft flush ruleset", -1},
        GuardCase{"ip6tables -F", -1}, GuardCase{"adduser x", -1}, GuardCase{"chage -d 0 root", -1},
        GuardCase{"kexec -e", -1}, GuardCase{"rtcwake -m off -s 5", -1},
        GuardCase{"loginctl poweroff", -1}, GuardCase{"killall5 -9", -1},
        // Expansions and substitutions.
        GuardCase{"re${x}boot", -1}, GuardCase{"x=reboot; $x", -1}, GuardCase{"$(echo reboot)", -1},
        GuardCase{"`echo reboot`", -1}, GuardCase{"echo `reboot`", -1}, GuardCase{"/sbin/rebo?t", -1},
        GuardCase{"$'reboot'", -1}, GuardCase{"echo \"$(reboot)\"", -1}, GuardCase{"~/x", -1},
        GuardCase{"re{,}boot", -1},
        // Reserved words, grouping and a redirection first.
        GuardCase{"! reboot", -1}, GuardCase{"{ reboot; }", -1}, GuardCase{"(reboot)", -1},
        GuardCase{"if reboot; then :; fi", -1}, GuardCase{">/dev/null reboot", -1},
        GuardCase{"2>/dev/null reboot", -1}, GuardCase{"true && reboot", -1},
        GuardCase{"true || reboot &", -1}, GuardCase{"cat <<EOF", -1}, GuardCase{". ./x", -1},
        GuardCase{"source x", -1}, GuardCase{"echo x &> /dev/null", -1},
        // Wrappers with option values, and programs that start programs.
        GuardCase{"env -u X reboot", -1}, GuardCase{"env PATH=/tmp ls", -1},
        GuardCase{"env -S 'reboot'", -1}, GuardCase{"sudo -u root reboot", -1},
        GuardCase{"timeout -s KILL 5 reboot", -1}, GuardCase{"timeout -s KILL 5 ls", 0},
        GuardCase{"sh -c -- reboot", -1}, GuardCase{"sh -c -- 'echo hi'", 0},
        GuardCase{"su -c reboot", -1}, GuardCase{"find . -exec reboot \\;", -1},
        GuardCase{"echo reboot | xargs", -1}, GuardCase{"awk 'BEGIN{system(\"reboot\")}'", -1},
        GuardCase{"flock /tmp/l reboot", -1}, GuardCase{"nsenter -t 1 -m reboot", -1},
        GuardCase{"systemd-run reboot", -1}, GuardCase{"start-stop-daemon -S -x /sbin/reboot", -1},
        GuardCase{"trap reboot EXIT", -1}, GuardCase{"command reboot", -1},
        GuardCase{"command -v reboot", 0}, GuardCase{"exec reboot", -1},
        GuardCase{"PATH=/tmp ls", -1}, GuardCase{"LD_PRELOAD=x.so ls", -1}, GuardCase{"TZ=UTC date", 0},
        GuardCase{"sed -i s/a/b/ f", -1}, GuardCase{"sed 'e reboot' f", 1},
        GuardCase{"ls | grep -e /etc/x f", 0}, GuardCase{"nice -5 ls", 0},
        GuardCase{"curl --max-time 5 https://127.0.0.1/p", 0},
        GuardCase{"curl -o /etc/passwd https://127.0.0.1/p", -1},
        // /proc/self leads to the machine's / (root) and working directory.
        GuardCase{"echo b > /proc/self/root/proc/sysrq-trigger", -1},
        GuardCase{"cp x /proc/self/root/etc/passwd", -1},
        GuardCase{"rm -rf --no-preserve-root /proc/self/root/", -1},
        GuardCase{"cat /proc/self/cwd/x", -1}, GuardCase{"cat /proc/self/mem", -1},
        GuardCase{"/proc/self/exe", -1}, GuardCase{"cat /proc/1/environ", -1},
        GuardCase{"cat /dev/fd/3/passwd", -1}, GuardCase{"cat /proc/self/statm /dev/fd/0", 0},
        // Words without '/', and patterns among the operands.
        GuardCase{"ln -s .. up", -1}, GuardCase{"ln -s x y", 0}, GuardCase{"rm -rf ..", -1},
        GuardCase{"cp x .?/.?/.?/etc/passwd", -1}, GuardCase{"rm -rf *", -1},
        GuardCase{"cat ./.?", -1}, GuardCase{"cp x 'a*'", 0},
        // curl's own ways of naming files, and addresses other than https.
        GuardCase{"curl -K cfg https://127.0.0.1/p", -1}, GuardCase{"curl -K - https://127.0.0.1/p", -1},
        GuardCase{"curl -sK cfg https://127.0.0.1/p", -1}, GuardCase{"curl --config=cfg", -1},
        GuardCase{"curl --conf cfg https://127.0.0.1/p", -1},
        GuardCase{"curl -T x file:///etc/passwd", -1}, GuardCase{"curl --upload-file x https://127.0.0.1/", -1},
        GuardCase{"curl -o out http://127.0.0.1/p", -1}, GuardCase{"curl file:///etc/passwd", -1},
        GuardCase{"curl 127.0.0.1/p", -1}, GuardCase{"curl -sSo out --max-time 5 https://127.0.0.1/p", 0},
        GuardCase{"curl -d @/etc/shadow https://127.0.0.1/p", -1},
        // sed takes any prefix of --in-place, and --sandbox does not stop it.
        GuardCase{"sed --in s/a/b/ f", -1}, GuardCase{"sed --i s/a/b/ f", -1},
        GuardCase{"sed --in-p s/a/b/ f", -1}, GuardCase{"sed --sandbox -i s/a/b/ f", -1},
        GuardCase{"sed --in-place=.bak s/a/b/ f", -1}, GuardCase{"sed -ni 1p f", -1},
        // sysctl loads files with p or f anywhere in its short options.
        GuardCase{"sysctl -qp", -1}, GuardCase{"sysctl -ep", -1}, GuardCase{"sysctl -f", -1},
        GuardCase{"sysctl -f /etc/sysctl.conf", -1}, GuardCase{"sysctl -p/etc/x.conf", -1},
        GuardCase{"sysctl -a", 0}, GuardCase{"sysctl -n kernel.hostname", 0}),
    [](const ::testing::TestParamInfo<GuardCase>& info) {
      // Test names must be unique and may hold only letters, digits and underscores. The index
      // gives the first, the replacement the second: entry 4, "date +%s", becomes "4_date___s".
      // Names stop at 40 characters.
      std::string name = std::to_string(info.index) + "_";
      for (const char* p = info.param.cmd; *p && name.size() < 40; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

struct ArgvCase {
  std::vector<std::string> argv;  // "@" stands for the root
  int expect;
};

// No shell reads these words, so "$(reboot)" as an argument of echo is plain text and passes.
// After "sh -c" the word is a command line again, and there even "$HOME" is refused.
TEST(RunnerGuardArgv, ChecksWrappedProgramsAndPaths) {
  testkit::TempRoot root;
  InDir here(root.dir());
  const ArgvCase cases[] = {
      {{"sudo", "-u", "root", "reboot"}, -1}, {{"su", "-c", "reboot"}, -1},
      {{"cp", "x", "//etc/shadow"}, -1},      {{"cp", "x", "@/var/tmp/x"}, 0},
      {{"cp", "x", "@/../etc/shadow"}, -1},   {{"/bin/sh", "-c", "reboot"}, -1},
      {{"sh", "-c", "echo $HOME"}, -1},       {{"echo", "$(reboot)"}, 0},
      {{"nice", "-n", "5", "ls"}, 0},         {{"timeout", "-k", "1", "5", "kexec", "-e"}, -1},
      {{"env", "-i", "TZ=UTC", "date"}, 0},   {{"@/usr/local/bin/x.sh", "1"}, 0},
      {{"/usr/local/bin/x.sh"}, -1},          {{"./x.sh"}, -1},
      {{"sed", "-n", "1p", "@/etc/x"}, 1},    {{"X=1", "ls"}, -1},
      {{"curl", "--silent", "--show-error", "--proto", "=https", "--connect-timeout", "5",
        "--max-time", "9", "--cacert", "@/etc/ca.pem", "https://127.0.0.1/p"}, 0},
      {{"curl", "--cacert", "/etc/ca.pem", "https://127.0.0.1/p"}, -1},
      {{"sh", "-c", "echo x > @/s.sh; sh @/s.sh"}, -1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words;
    std::string shown;
    for (std::string w : c.argv) {
      // Replaces only the '@' and keeps the slash, so "@/s.sh" becomes the root followed by
      // "/s.sh". It loops because one word may name the root more than once, as the last case
      // does.
      for (size_t at; (at = w.find("@/")) != std::string::npos;) w.replace(at, 1, root.dir());
      shown += w + " ";
      words.push_back(w);
    }
    std::vector<const char*> av;
    // The pointers lead into words, which must not change from here until the call is done.
    for (const auto& w : words) av.push_back(w.c_str());
    av.push_back(nullptr);
    EXPECT_EQ(runner_guard_argv(av.data()), c.expect) << shown;
  }
}

TEST(RunnerGuard, PathsAreNormalisedAgainstTheRoot) {
  testkit::TempRoot root;
  // The verdict follows where a path ends up, not how it begins: all of these start with the root.
  // Doubled slashes and "." change nothing. In "/var/../../x" the first ".." cancels var and the
  // second leaves the root, so it is refused.
  EXPECT_EQ(runner_guard(("cat " + root.dir() + "/../../../etc/hostname").c_str(), nullptr), -1);
  EXPECT_EQ(runner_guard(("cat " + root.dir() + "/./var//x").c_str(), nullptr), 0);
  EXPECT_EQ(runner_guard(("cat " + root.dir() + "/var/../../x").c_str(), nullptr), -1);
  // This test does not stand in the root itself; the cd joined by && is what makes the relative
  // names acceptable, for reading and for writing.
  EXPECT_EQ(runner_guard(("cd " + root.dir() + " && cat var/x > var/y").c_str(), nullptr), 0);
  EXPECT_EQ(runner_guard(("cd " + root.dir() + " && cat ../x").c_str(), nullptr), -1);
  EXPECT_EQ(runner_guard(("cat x > " + root.dir() + "/../x").c_str(), nullptr), -1);
}

struct RootCase {
  const char* cmd;  // "@" stands for the root
  int expect;
};

// Replaces every '@', also one without a slash as in "cd @". The root's own path must hold no '@',
// or the loop would not end.
std::string with_root(const char* p_cmd, const std::string& p_root) {
  std::string t = p_cmd;
  for (size_t at; (at = t.find('@')) != std::string::npos;) t.replace(at, 1, p_root);
  return t;
}

// Links inside the root that lead out of it are followed, as the kernel
// would; a line may not write what it runs.
TEST(RunnerGuard, LinksAreFollowedAndWrittenProgramsRefused) {
  testkit::TempRoot root;
  InDir here(root.dir());
  root.write_file("/usr/local/bin/x.sh", "#!/bin/sh\n", 0755);
  root.stand_in("hwclock", "true");
  const std::string d = root.dir();
  // Three links lead out of the root, by absolute targets or by "..". Creating them touches
  // nothing outside, as symlink does not look at its target.
  ASSERT_EQ(symlink("/etc", (d + "/link").c_str()), 0);
  ASSERT_EQ(symlink("/sbin", (d + "/sbin").c_str()), 0);
  ASSERT_EQ(symlink("..", (d + "/up").c_str()), 0);
  // The target does not exist, but writing through the link would create it outside the root, so a
  // missing target must not count as harmless.
  ASSERT_EQ(symlink("/etc/attn-no-such-file", (d + "/dangling").c_str()), 0);
  // Points at itself and can never be resolved; the guard has to refuse it rather than follow it
  // for ever.
  ASSERT_EQ(symlink("loop", (d + "/loop").c_str()), 0);
  ASSERT_EQ(symlink("usr/local", (d + "/local").c_str()), 0);
  const RootCase cases[] = {
      {"cp x @/link/passwd", -1},           {"cat @/link", -1},
      {"@/sbin/reboot", -1},                {"cp x @/up/etc/passwd", -1},
      {"echo x > @/dangling", -1},          {"cat @/loop", -1},
      {"cd @/link && rm passwd", -1},       {"cat @/local/bin/x.sh", 0},
      {"cat @/link/../x", -1},              {"cat @/local/../x", 0},
      {"@/local/bin/x.sh", 0},              {"cat up/x", -1},
      {"echo reboot > @/s.sh; sh @/s.sh", -1},
      {"cp a @/usr/local/bin/x.sh && @/usr/local/bin/x.sh", -1},
      {"mv a @/usr/local/bin; @/local/bin/x.sh", -1},
      {"sh -c 'echo reboot > @/s.sh'; sh @/s.sh", -1},
      {"echo x > @/stand-in/hwclock; hwclock -w", -1},
      {"sh @/usr/local/bin/x.sh", 0},       {"hwclock -w > @/var/log/x", 1},
  };
  for (const auto& c : cases) {
    std::string cmd = with_root(c.cmd, d);
    EXPECT_EQ(runner_guard(cmd.c_str(), nullptr), c.expect) << cmd;
  }
}

// Relative names are the machine's own files unless the line stands in the
// root: any other working directory is refused, not only a few listed ones.
TEST(RunnerGuard, RelativeNamesNeedTheRootAsWorkingDirectory) {
  testkit::TempRoot root;
  // Only "cd @ &&" vouches for what follows. After ";" or "||" the next command also runs when the
  // cd failed, and a cd inside "sh -c" moves that inner shell alone. "cd @ && cat x; cat y" is
  // refused for its last part. The last two cases use absolute names and pass from any directory.
  const RootCase cases[] = {
      {"rm -f passwd", -1},           {"rm -rf *", -1},           {"cat x", -1},
      {"echo x > y", -1},             {"cd @ && cat x > y", 0},   {"cd @; cat x", -1},
      {"cd @ && cat x; cat y", -1},   {"cd @ && cat x && cat y", 0},
      {"cd @ || cat x", -1},          {"sh -c 'cd @' && cat x", -1},
      {"cat /dev/null", 0},           {"head -n 5 @/x", 0},
  };
  for (const char* dir : {"/etc", "/", "/home", "/opt", "/srv", "/media", "/tmp"}) {
    struct stat st;
    // Not every machine has all of these directories; those missing are skipped.
    if (stat(dir, &st) != 0) continue;
    InDir here(dir);
    ASSERT_TRUE(here.ok()) << dir;
    for (const auto& c : cases) {
      std::string cmd = with_root(c.cmd, root.dir());
      EXPECT_EQ(runner_guard(cmd.c_str(), nullptr), c.expect) << cmd << " in " << dir;
    }
  }
}

TEST(RunnerGuard, TextEndsAtANul) {
  testkit::TempRoot root;
  // The lengths are given because a string built from the bare literal would stop at the NUL. Only
  // the text before it may decide: "echo a" passes although reboot follows, and "reboot" is
  // refused although a harmless command follows.
  EXPECT_EQ(runner_guard_string(std::string("echo a\0; reboot", 16), nullptr), 0);
  EXPECT_EQ(runner_guard_string(std::string("reboot\0echo a", 13), nullptr), -1);
  const char* argv[] = {"sh", "-c", "echo a", nullptr};
  EXPECT_EQ(runner_guard_argv(argv), 0);
}

TEST(RunnerGuard, StandInsAreSplicedQuotedAndRun) {
  testkit::TempRoot root;
  // A root with a blank in its name: the spliced stand-in path must hold.
  std::string spaced = root.dir() + "/a b";
  // Moves the root for the whole process; the last line of the test sets it back to the directory
  // that root manages.
  pathroot_set(spaced.c_str());
  root.write_file("/a b/stand-in/hwclock", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/log\"\n", 0755);
  char* rw = nullptr;
  EXPECT_EQ(runner_guard("timeout 5 hwclock -w | cat", &rw), 1);
  ASSERT_NE(rw, nullptr);
  // Only the program word is replaced, with quotes around the path because of the blank; the
  // wrapper before it and the pipe after it stay as written.
  EXPECT_EQ(std::string(rw), "timeout 5 '" + spaced + "/stand-in/hwclock' -w | cat");
  std::free(rw);
  EXPECT_EQ(runner_exit_code(runner_system("hwclock -w; sh -c 'hwclock -s'")), 0);
  EXPECT_EQ(root.read_file("/a b/stand-in/log"), "-w\n-s\n");
  pathroot_set(root.dir().c_str());
}

TEST(Runner, ErrorOutputGoesToTheLog) {
  testkit::TempRoot root;
  testkit::LogCapture logs;
  std::string out;
  // The log is looked at without waiting, so error output of a foreground command must have
  // arrived there when the call returns.
  EXPECT_EQ(runner_exit_code(runner_capture_string("echo out; echo first >&2; echo second >&2", out)), 0);
  EXPECT_EQ(out, "out\n");
  EXPECT_TRUE(logs.contains("first"));
  EXPECT_TRUE(logs.contains("second"));
  // A program left running in the background does not hold the call.
  root.write_file("/usr/local/bin/slow.sh", "#!/bin/sh\nsleep 30\n", 0755);
  std::string slow = root.path("/usr/local/bin/slow.sh");
  auto start = std::chrono::steady_clock::now();
  // The script sleeps 30 s, so a call that waited for it would miss the 20 s bound, while a slow
  // machine still has plenty of room.
  EXPECT_EQ(runner_exit_code(runner_system(("'" + slow + "' > /dev/null &").c_str())), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The drain thread outlives main(): a program still writing error output
// while the process ends must not meet the runner's or the log's state torn
// down under it (the sanitizer build sees the use after free, and the exit
// hung).  Each round is this test binary started afresh, as the child.
TEST(RunnerExit, AProcessEndsCleanlyWhileItsBackgroundProgramStillWrites) {
  // Taken only in the child: the variable is set just before the exec below and carries the path
  // of the script.
  if (const char* chatty = std::getenv("ATTN_TEST_EXIT_CHILD")) {
    runner_system(("'" + std::string(chatty) + "' &").c_str());
    usleep(20000);  // the drain thread is busy by now
    // Runs the exit handlers and static destructors, which are what this test is about; _exit
    // would pass over them.
    std::exit(0);
  }
  testkit::TempRoot root;
  root.write_file("/usr/local/bin/chatty.sh",
                  "#!/bin/sh\ni=0\nwhile [ $i -lt 20000 ]; do echo \"line $i\" >&2; i=$((i+1)); done\n", 0755);
  std::string chatty = root.path("/usr/local/bin/chatty.sh");
  for (int round = 0; round < 3; round++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("ATTN_TEST_EXIT_CHILD", chatty.c_str(), 1);
      // The filter selects this very test, so the new process comes straight to the branch at the
      // top.
      execl("/proc/self/exe", "runner_test", "--gtest_filter=RunnerExit.AProcessEndsCleanlyWhileItsBackgroundProgramStillWrites",
            static_cast<char*>(nullptr));
      // Reached only when the exec failed; the parent then sees 127 instead of 0.
      _exit(127);
    }
    int status = 0;
    // Polls with WNOHANG, as a plain waitpid would hang along with the child. A child that does
    // not end is killed and then reaped, so that the next round starts without it.
    bool ended = testkit::wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000, 10);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "round " << round << ": the process hung in its exit";
    // Death by a signal fails here as well as a nonzero exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
  }
}

// A program started in the background waits on a fifo the test holds: each
// call returns while it still waits, and its later error output still
// reaches the log (a pipe nobody reads would kill it at that line).
TEST(Runner, ABackgroundStartReturnsWhileItsProgramRuns) {
  testkit::TempRoot root;
  testkit::LogCapture logs;
  // Opening the fifo for reading blocks until the test opens it for writing. The ".done" file
  // comes after the error output, so a program killed at that line would never create it.
  root.write_file("/usr/local/bin/holder.sh",
                  "#!/bin/sh\nread line < \"$1\"\necho \"late $line\" >&2\n"
                  "echo \"$line\" > \"$1.done\"\n", 0755);
  std::string holder = root.path("/usr/local/bin/holder.sh");
  struct Case {
    const char* name;
    bool capture;
    std::string before;
    const char* after;
  };
  // Covers a plain start, a start between two captured outputs, and one after a foreground command
  // whose result must be there on return.
  const Case cases[] = {{"system", false, "", ""},
                        {"capture", true, "echo first; ", " echo last"},
                        {"list", false, "printf x > '" + root.path("/var/tmp/first") + "'; ", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fifo = root.path(std::string("/var/tmp/") + c.name);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string cmd = c.before + "'" + holder + "' '" + fifo + "' &" + c.after;
    std::string out;
    int status = c.capture ? runner_capture_string(cmd, out) : runner_system(cmd.c_str());
    EXPECT_EQ(runner_exit_code(status), 0);
    // "last" comes from the shell after it has put the holder in the background, so the output
    // must include it although the holder still runs.
    EXPECT_EQ(out, c.capture ? "first\nlast\n" : "");
    // What runs in the foreground before it is done on return.
    if (std::string(c.name) == "list") {
      EXPECT_EQ(root.read_file("/var/tmp/first"), "x");
    }
    // No writer has opened the fifo yet, so the holder cannot have finished; the call returned
    // while it was still waiting.
    EXPECT_FALSE(root.exists(std::string("/var/tmp/") + c.name + ".done"));
    int w = open(fifo.c_str(), O_WRONLY);  // the holder is alive: it opens the other end
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, c.name, strlen(c.name)), ssize_t(strlen(c.name)));
    // read in the script ends at the line end, so this byte is what lets the holder go on.
    ASSERT_EQ(write(w, "\n", 1), 1);
    close(w);
    EXPECT_TRUE(testkit::wait_for(
        [&] { return root.exists(std::string("/var/tmp/") + c.name + ".done"); }, 10000));
    EXPECT_EQ(root.read_file(std::string("/var/tmp/") + c.name + ".done"), std::string(c.name) + "\n");
    // Waited for on its own: after a background start the error output reaches the log some time
    // later, not necessarily before the ".done" file appears.
    EXPECT_TRUE(testkit::wait_for([&] { return logs.contains(std::string("late ") + c.name); }, 10000));
  }
}

// Output is read until the command's shell has ended and the pipes are
// empty: more than a pipe holds, from a pipeline, and the shell's own
// complaints, all of it.
TEST(Runner, ForegroundOutputIsCapturedInFull) {
  testkit::TempRoot root;
  testkit::LogCapture logs;
  root.write_file("/usr/local/bin/many.sh",
                  "#!/bin/sh\ni=0\nwhile [ $i -lt 20000 ]; do echo \"line $i of the output\"; "
                  "i=$((i+1)); done\n", 0755);
  root.write_file("/usr/local/bin/complain.sh",
                  "#!/bin/sh\necho out\nno-such-program-here\nprintf 'no newline' >&2\nexit 4\n",
                  0755);
  std::string out;
  EXPECT_EQ(runner_exit_code(runner_capture_string(
                "'" + root.path("/usr/local/bin/many.sh") + "' | cat; printf tail", out)), 0);
  // A line is 20 characters plus the digits of its number. That is 400000 for 20000 lines, and the
  // digits add 10 + 180 + 2700 + 36000 + 50000 = 88890. The 4 are "tail", printed after the
  // pipeline.
  EXPECT_EQ(out.size(), 488890u + 4);
  EXPECT_EQ(out.substr(0, 24), "line 0 of the output\nlin");
  // The last line is 25 characters with its line end, and with "tail" that makes 29.
  EXPECT_EQ(out.substr(out.size() - 29), "line 19999 of the output\ntail");
  std::string complain = root.path("/usr/local/bin/complain.sh");
  const char* argv[] = {complain.c_str(), nullptr};
  char* text = nullptr;
  int len = 0;
  // The script goes on after the unknown command, so the exit code is its own 4. The shell's
  // complaint belongs in the log and not in the text.
  EXPECT_EQ(runner_exit_code(runner_exec(argv, &text, &len)), 4);
  EXPECT_STREQ(text, "out\n");
  std::free(text);
  EXPECT_TRUE(logs.contains("no-such-program-here"));
  // The last piece of error output has no line end and must still be logged when the pipe closes.
  EXPECT_TRUE(logs.contains("no newline"));
}

TEST(Runner, ReplacingTheProcessGoesThroughTheGuardAndTheHook) {
  testkit::TempRoot root;
  const char* reboot[] = {"reboot", nullptr};
  // A refused replacement returns to the caller with a wait status: the exit code sits in the high
  // byte, so 127 << 8 reads as exit code 127.
  EXPECT_EQ(runner_replace_process(reboot), 127 << 8);
  {
    // The block limits the recorder to these checks; the part after it has to start a real
    // program.
    testkit::RecordingRunner rec;
    rec.on("reboot", 5);
    EXPECT_EQ(runner_replace_process(reboot), 5 << 8);
    EXPECT_TRUE(rec.ran("reboot"));
  }
  root.write_file("/usr/local/bin/reboot.sh", "#!/bin/sh\necho ran > \"$0.ran\"\n", 0755);
  std::string script = root.path("/usr/local/bin/reboot.sh");
  // A successful replacement does not return, so it needs a process of its own.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const char* argv[] = {script.c_str(), nullptr};
    runner_replace_process(argv);
    // Reached only if the call came back. The child must end here, or it would carry on with the
    // tests as a second copy of the parent.
    _exit(99);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(runner_exit_code(status), 0);
  EXPECT_EQ(root.read_file("/usr/local/bin/reboot.sh.ran"), "ran\n");
}

TEST(Runner, RunsMappedScriptsUnderTheRoot) {
  testkit::TempRoot root;
  root.write_file("/usr/local/bin/reboot.sh", "#!/bin/sh\necho rebooted > \"$0.ran\"\n", 0755);
  // Once mapped, the script lies inside the root and runs as given, while the bare /usr/local/bin
  // name is refused in the tables above.
  std::string script = root_path("/usr/local/bin/reboot.sh");
  EXPECT_EQ(runner_guard(script.c_str(), nullptr), 0);
  EXPECT_EQ(runner_exit_code(runner_system(script.c_str())), 0);
  EXPECT_TRUE(root.exists("/usr/local/bin/reboot.sh.ran"));
}

TEST(Runner, ForbiddenCommandIsNotRunButStandInIs) {
  testkit::TempRoot root;
  testkit::LogCapture logs;
  int status = runner_system("hwclock -w");
  // 127 is also what a shell gives for an unknown command; the log line is what shows that the
  // guard refused it.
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
  const char* sh[] = {"/bin/sh", "-c", "setvek 3", nullptr};
  EXPECT_EQ(runner_exit_code(runner_exec(sh, nullptr, nullptr)), 0);
  const char* nice[] = {"nice", "-n", "5", "setvek", "4", nullptr};
  EXPECT_EQ(runner_exit_code(runner_exec(nice, nullptr, nullptr)), 0);
  EXPECT_EQ(root.read_file("/var/tmp/setvek.log"), "1\n3\n4\n");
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
  // A nonzero exit still delivers the output. The shell receives backslash and n, which printf
  // turns into a line end, so "a b" and that make 4 bytes.
  int status = runner_capture("printf 'a b\\n'; exit 3", &out, &len);
  EXPECT_EQ(runner_exit_code(status), 3);
  EXPECT_STREQ(out, "a b\n");
  EXPECT_EQ(len, 4);
  std::free(out);
}

// The program has worker threads (the clocking writer, the internet-time
// fetch): a child that allocated between fork and exec could inherit a
// lock another thread held at the fork and never reach exec.
TEST(Runner, CommandsStartWhileAnotherThreadAllocates) {
  testkit::TempRoot root;
  std::atomic<bool> stop{false};
  // Small blocks in bulk, so the allocator refills and drains its caches
  // (under its shared lock) all the time.
  std::thread churn([&] {
    std::vector<char*> keep(4096);
    while (!stop) {
      // The slot number picks the size, 8, 16, 24 or 32 bytes in turn; slot 5 gives 5 % 4 = 1 and
      // so 16.
      for (auto& p : keep) p = new char[8 + (&p - keep.data()) % 4 * 8];
      for (auto& p : keep) delete[] p;
    }
  });
  int ok = 0;
  // Successes are added up instead of checked one by one, so the thread is joined before the
  // single check: 200 shell starts and 50 from vectors make 250.
  for (int i = 0; i < 200; ++i) ok += runner_exit_code(runner_system("true")) == 0;
  std::string out;
  for (int i = 0; i < 50; ++i) ok += runner_exit_code(runner_exec_vector({"echo", "x"}, &out)) == 0;
  // stop has to be set before the join, as churn runs until it sees it; destroying a thread not
  // yet joined would end the whole test program.
  stop = true;
  churn.join();
  EXPECT_EQ(ok, 250);
}

TEST(Runner, ArgumentVectorIsNotInterpretedByAShell) {
  testkit::TempRoot root;
  std::string out;
  // The whole string is one argument, so echo prints it as it is; a shell would have run id and
  // then rm.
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
  // A command without a prepared answer gives 0. With no recorder this line would be refused with
  // 127 instead.
  EXPECT_EQ(runner_system("reboot"), 0);
  // An assertion, not an expectation, because the next line reads the second entry.
  ASSERT_EQ(rec.texts().size(), 2u);
  EXPECT_EQ(rec.texts()[1], "reboot");
}

TEST(PathRoot, MapsAbsolutePathsOnlyAndOnce) {
  testkit::TempRoot root;
  EXPECT_EQ(root_path("/dev/ttyS2"), root.dir() + "/dev/ttyS2");
  EXPECT_EQ(root_path("relative/x"), "relative/x");
  // A path already under the root must come back unchanged, so code may map a name twice without
  // doubling the prefix.
  EXPECT_EQ(root_path(root.dir() + "/etc/x"), root.dir() + "/etc/x");
  char small[8];
  // The mapped path does not fit into 8 bytes. The call fails and leaves an empty string, as a
  // path cut short could name some other file.
  EXPECT_EQ(pathroot_map("/var/local/data/clock.db", small, sizeof small), -1);
  EXPECT_STREQ(small, "");
}

}  // namespace
