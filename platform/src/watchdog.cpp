#include "platform/watchdog.h"

#include <dirent.h>
#include <sys/stat.h>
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

volatile sig_atomic_t gWatchDogSignalMaxMem;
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

void write_registration_locked() {
  if (gPidFile.empty()) return;
  std::string tmp = gPidFile + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return;
  std::fprintf(f, "%d %lld %s\n", int(getpid()), start_time_of(getpid()), gProgram.c_str());
  for (int s = 1; s <= 64; ++s)
    if (signal_is_registered(s)) std::fprintf(f, "%d ", s);
  std::fprintf(f, "\n");
  std::fclose(f);
  std::rename(tmp.c_str(), gPidFile.c_str());
}

void monitor() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    int64_t now = timebase_mono_ms();
    long rss = rss_bytes();
    gWatchDogMemCountSize = rss;
    if (gWatchDogMaxMemSize > 0 && rss > gWatchDogMaxMemSize) gWatchDogSignalMaxMem = 1;
    int limit = gLimitMs.load();
    if (limit <= 0) continue;
    int64_t due = std::max(gLastPollMs.load() + limit, gHoldUntilMs.load());
    if (now > due) {
      log_kmsgfx("watchdog", "%s: no sign of life for %d ms, exiting for a restart\n",
                 gProgram.c_str(), int(now - gLastPollMs.load()));
      log_errorfx("watchdog", "no sign of life for %d ms, exiting for a restart\n",
                  int(now - gLastPollMs.load()));
      log_flush();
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

bool read_registration(const std::string& path, Registration& r) {
  std::ifstream f(path);
  std::string line;
  if (!std::getline(f, line)) return false;
  std::istringstream head(line);
  int pid = 0;
  if (!(head >> pid >> r.start >> r.program) || pid <= 1) return false;
  r.pid = pid;
  if (std::getline(f, line)) {
    std::istringstream sigs(line);
    int s;
    while (sigs >> s) r.signals.push_back(s);
  }
  return true;
}
}  // namespace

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

extern "C" int watchdog_send_signal(int p_signal) {
  if (p_signal <= 0 || p_signal > 64) return -1;
  if (p_signal == MYSIG_LONG_OPERATION && gLimitMs > 0) {
    // One more hang limit for the hold this process announces.
    int64_t base = std::max(gHoldUntilMs.load(), timebase_mono_ms());
    gHoldUntilMs = base + gLimitMs;
  }
  std::string dir = reg_dir();
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int delivered = 0;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".pid") != 0) continue;
    Registration r;
    if (!read_registration(dir + "/" + name, r)) continue;
    if (r.pid == getpid()) continue;
    bool handles = false;
    for (int s : r.signals) handles |= s == p_signal;
    if (!handles) continue;
    if (start_time_of(r.pid) != r.start) continue;  // gone, or the pid was reused
    if (kill(r.pid, p_signal) == 0) ++delivered;
  }
  closedir(d);
  return delivered;
}

extern "C" int watchdog_reboot_gracefully(void) {
  log_kmsgfx("watchdog_reboot_gracefully", "reboot requested\n");
  std::string script = root_path("/usr/local/bin/reboot.sh");
  return runner_system(runner_quote(script).c_str());
}
