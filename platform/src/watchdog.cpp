/*
 * Watches the process from a detached thread and lets registered processes signal one another.
 * watchdog_init writes a file with pid, start time, program name and registered signals, then
 * starts the thread; with a hang limit set, watchdog_poll must be called often enough or the
 * thread ends the process. watchdog_send_signal reads the files back, checks that each still
 * describes a live process and signals those that listed the number. gMutex guards writing and
 * removing the file, while the poll and hold times are atomics shared with the thread.
 */
#include "platform/watchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/runner.h"
#include "platform/signals.h"
#include "platform/timebase.h"

// The monitor thread sets this to 1 and does not clear it when memory use falls again.
volatile sig_atomic_t gWatchDogSignalMaxMem;
// Bytes; zero or less switches the memory check off.
long gWatchDogMaxMemSize = 64L * 1024 * 1024;
long gWatchDogMemCountSize;
long gWatchDogStartMemSize;

namespace {
std::mutex gMutex;
std::string gProgram;      // empty until watchdog_init
std::string gPidFile;
std::atomic<int64_t> gLastPollMs{0};
std::atomic<int64_t> gHoldUntilMs{0};
std::atomic<int> gLimitMs{0};
std::atomic<bool> gThreadStarted{false};

std::string reg_dir() { return root_path("/var/run/attn"); }

// Field 22 of /proc/PID/stat: start time in clock ticks since boot.
long long start_time_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The program name in parentheses may itself hold blanks or ')', so the last ')' is the one that
  // ends it. Skipping two characters lands on field 3, where the loop starts counting.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && (rest >> field); ++i)
    if (i == 22) return std::atoll(field.c_str());
  return -1;
}

long rss_bytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Registrations are only written into, and read from, a directory no one
// else can plant files in.
bool trusted_dir(const std::string& p_dir, bool p_mine) {
  struct stat st {};
  if (lstat(p_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    log_errorfx("watchdog", "Registration directory %s is missing or no directory\n", p_dir.c_str());
    return false;
  }
  // A writer demands a directory of its own user; a reader accepts another owner, but neither
  // accepts one that group or others can write to.
  if ((p_mine && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    log_errorfx("watchdog", "Registration directory %s is not ours alone (uid %d, mode %o)\n",
                p_dir.c_str(), int(st.st_uid), unsigned(st.st_mode & 07777));
    return false;
  }
  return true;
}

// The caller holds gMutex. Before watchdog_init the path is empty and nothing is written; signals
// registered until then are picked up by the write in watchdog_init. The text goes to a temporary
// name and is renamed over the old file, so a reader finds the old or the new registration, not
// half of one.
void write_registration_locked() {
  if (gPidFile.empty() || !trusted_dir(reg_dir(), true)) return;
  std::string text = std::to_string(getpid()) + " " + std::to_string(start_time_of(getpid())) +
                     " " + gProgram + "\n";
  for (int s = 1; s <= 64; ++s)
    if (signal_is_registered(s)) text += std::to_string(s) + " ";
  text += "\n";
  // A leftover (or planted) temporary name is removed, never followed.
  std::string tmp = gPidFile + ".tmp";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_errorfx("watchdog", "Cannot write registration %s: %s\n", tmp.c_str(), std::strerror(errno));
    return;
  }
  // The umask may have cut the mode given to open, so it is set again on the descriptor.
  bool ok = fchmod(fd, 0644) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
  if (close(fd) != 0) ok = false;
  if (!ok || std::rename(tmp.c_str(), gPidFile.c_str()) != 0) {
    log_errorfx("watchdog", "Cannot write registration %s\n", gPidFile.c_str());
    unlink(tmp.c_str());
  }
}

void monitor() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    int64_t now = timebase_mono_ms();
    long rss = rss_bytes();
    gWatchDogMemCountSize = rss;
    if (gWatchDogMaxMemSize > 0 && rss > gWatchDogMaxMemSize) gWatchDogSignalMaxMem = 1;
    int limit = gLimitMs.load();
    // Comes after the memory check, which therefore works without a hang limit too.
    if (limit <= 0) continue;
    // With a limit of 1000, a last poll at 5000 and no hold, the process is due at 6000; a hold
    // until 7500 moves that to 7500.
    int64_t due = std::max(gLastPollMs.load() + limit, gHoldUntilMs.load());
    if (now > due) {
      log_kmsgfx("watchdog", "%s: no sign of life for %d ms, exiting for a restart\n",
                 gProgram.c_str(), int(now - gLastPollMs.load()));
      log_errorfx("watchdog", "no sign of life for %d ms, exiting for a restart\n",
                  int(now - gLastPollMs.load()));
      log_flush();
      // Skips the exit handlers, so the registration file stays behind; the start time stored in
      // it lets senders tell that it is stale.
      _exit(100);
    }
  }
}

void remove_registration() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gPidFile.empty()) unlink(gPidFile.c_str());
}

struct Registration {
  pid_t pid = 0;
  long long start = 0;
  std::string program;
  std::vector<int> signals;
};

constexpr off_t kMaxRegistration = 512;

// Owner of /proc/PID: the process's user; -1 when it is gone.
long long owner_of(pid_t p_pid) {
  struct stat st {};
  if (stat(("/proc/" + std::to_string(p_pid)).c_str(), &st) != 0) return -1;
  return st.st_uid;
}

std::string comm_of(pid_t p_pid) {
  std::ifstream f("/proc/" + std::to_string(p_pid) + "/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

// The signals the process catches (SigCgt of /proc/PID/status).
unsigned long long caught_of(pid_t p_pid) {
  std::ifstream f("/proc/" + std::to_string(p_pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("SigCgt:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
  return 0;
}

// A registration file: a regular file (no link, no FIFO), small, naming
// the program of its name.
bool read_registration(const std::string& p_path, const std::string& p_program, Registration& r,
                       long long* p_owner) {
  int fd = open(p_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    log_errorfx("watchdog", "Registration %s not opened: %s\n", p_path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st {};
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxRegistration) {
    char buf[kMaxRegistration + 1];
    // The buffer is one byte larger than the limit, so a file that grew after fstat gives 513
    // bytes and is dropped.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0 && n <= kMaxRegistration) text.assign(buf, size_t(n));
  }
  close(fd);
  *p_owner = st.st_uid;
  std::istringstream f(text);
  std::string line;
  // Wrong type, excess size and a failed read all leave text empty and end here.
  if (!std::getline(f, line)) {
    log_errorfx("watchdog", "Registration %s is no small regular file\n", p_path.c_str());
    return false;
  }
  std::istringstream head(line);
  int pid = 0;
  // Zero and negative pids would make kill address process groups, and 1 is the init process.
  if (!(head >> pid >> r.start >> r.program) || pid <= 1 || r.program != p_program) {
    log_errorfx("watchdog", "Registration %s is malformed\n", p_path.c_str());
    return false;
  }
  r.pid = pid;
  if (std::getline(f, line)) {
    std::istringstream sigs(line);
    int s;
    while (sigs >> s) r.signals.push_back(s);
  }
  return true;
}

// The signals the system's processes send each other.
bool signal_used(int p_signal) {
  return p_signal == SIGINT || p_signal == SIGTERM || (p_signal >= 35 && p_signal <= 44);
}

// The registered process, still the same one and catching p_signal, gets
// it.  With a pidfd the process checked is the process signalled.
bool deliver(const Registration& r, long long p_file_owner, int p_signal) {
  int pidfd = -1;
#ifdef SYS_pidfd_open
  // Opened before the checks: if the pid is reused after them, the descriptor still refers to the
  // process that was checked.
  pidfd = int(syscall(SYS_pidfd_open, r.pid, 0));
#endif
  // start_time_of gives -1 for a process that is gone, so a stored -1 must not count as a match.
  // The kernel cuts comm to 15 characters, hence the shortened name. Signal n is bit n-1 of the
  // caught mask, so SIGTERM (15) is bit 14.
  bool same = r.start >= 0 && start_time_of(r.pid) == r.start &&
              owner_of(r.pid) == p_file_owner &&
              comm_of(r.pid) == r.program.substr(0, 15) &&
              (caught_of(r.pid) >> (p_signal - 1) & 1) != 0;
  bool sent = false;
  if (same) {
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) sent = syscall(SYS_pidfd_send_signal, pidfd, p_signal, nullptr, 0) == 0;
#endif
    // Used when no descriptor could be had; a failed send through a descriptor is not repeated
    // this way.
    if (pidfd < 0) sent = kill(r.pid, p_signal) == 0;
  }
  if (pidfd >= 0) close(pidfd);
  return sent;
}
}  // namespace

// May be called again: the exit handler and the thread are set up once, while name, file and
// limits are renewed. p_hang_limit counts units of 10 ms, so 300 means 3000 ms, and zero or less
// turns hang detection off.
extern "C" int watchdog_init(int p_argc, char** p_argv, int p_hang_limit) {
  std::string prog = "attn";
  if (p_argc > 0 && p_argv && p_argv[0]) {
    prog = p_argv[0];
    size_t slash = prog.rfind('/');
    if (slash != std::string::npos) prog = prog.substr(slash + 1);
  }
  if (const char* limit = std::getenv("ATTN_MAX_MEM")) gWatchDogMaxMemSize = std::atol(limit);
  gWatchDogStartMemSize = rss_bytes();
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gProgram = prog;
    std::string dir = reg_dir();
    mkdir(root_path("/var/run").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    gPidFile = dir + "/" + prog + ".pid";
    write_registration_locked();
  }
  static bool atexit_done = false;
  if (!atexit_done) {
    atexit_done = true;
    std::atexit(remove_registration);
  }
  gLimitMs = p_hang_limit > 0 ? p_hang_limit * 10 : 0;
  // Set before the thread starts, as a last poll of 0 could look long overdue at its first check.
  gLastPollMs = timebase_mono_ms();
  if (!gThreadStarted.exchange(true)) std::thread(monitor).detach();
  return 0;
}

extern "C" void watchdog_poll(void) {
  gLastPollMs = timebase_mono_ms();
  gHoldUntilMs = 0;
}

extern "C" void watchdog_update_registration(void) {
  std::lock_guard<std::mutex> lock(gMutex);
  write_registration_locked();
}

extern "C" void watchdog_kill(void) { remove_registration(); }

// Returns the number of processes signalled, 0 when the directory is absent or refused, and -1 for
// a signal outside the accepted set.
extern "C" int watchdog_send_signal(int p_signal) {
  if (!signal_used(p_signal)) {
    log_errorfx("watchdog", "Signal %d is not one the system sends\n", p_signal);
    return -1;
  }
  if (p_signal == MYSIG_LONG_OPERATION && gLimitMs > 0) {
    // One more hang limit for the hold this process announces.
    int64_t base = std::max(gHoldUntilMs.load(), timebase_mono_ms());
    gHoldUntilMs = base + gLimitMs;
  }
  std::string dir = reg_dir();
  if (access(dir.c_str(), F_OK) != 0 || !trusted_dir(dir, false)) return 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int delivered = 0;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Skips the temporary files too, as they end in ".pid.tmp".
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".pid") != 0) continue;
    Registration r;
    long long owner = -1;
    if (!read_registration(dir + "/" + name, name.substr(0, name.size() - 4), r, &owner)) continue;
    if (r.pid == getpid()) continue;
    bool handles = false;
    for (int s : r.signals) handles |= s == p_signal;
    if (handles && deliver(r, owner, p_signal)) ++delivered;
  }
  closedir(d);
  return delivered;
}

extern "C" int watchdog_reboot_gracefully(void) {
  log_kmsgfx("watchdog_reboot_gracefully", "reboot requested\n");
  std::string script = root_path("/usr/local/bin/reboot.sh");
  return runner_system(runner_quote(script).c_str());
}
