// tarrowhost: loads the attendance rules library, opens the terminal
// database and runs the library's waiting operations.
//
//   tarrowhost [--db ABS] [--lib PATH] [--fast N] [--loop] [--verbose]
//
// Without --loop it stops after the first round that did nothing; with
// --loop it runs until signal 15 or 2 (signal 35 forces a reload).  Exit
// codes: 0 done, 1 no database, 2 no library, 3 bad arguments.
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "libtarrow_types.h"
#include "libvindle.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/signals.h"
#include "platform/watchdog.h"

namespace {

const char kUsage[] =
    "Usage: tarrowhost [--db ABS] [--lib PATH] [--fast N] [--loop] [--verbose]\n"
    "  --db ABS    terminal database (default /var/local/data/clock.db, under ATTN_ROOT)\n"
    "  --lib PATH  attendance rules library (default ../lib/libtarrow.so beside this program)\n"
    "  --fast N    microseconds between waiting operations (0 or more)\n"
    "  --loop      run until signal 15 or 2 instead of stopping after an idle round\n"
    "  --verbose   verbose log\n"
    "Exit codes: 0 done, 1 no database, 2 no library, 3 bad arguments.\n";

struct Library {
  void (*init)(int32, const char**);
  void (*fast)(int32);
  int32 (*load)(sqlite3*, int32);
  int32 (*direction)(sqlite3*, int32);
  int32 (*emp)(sqlite3*);
  int32 (*clocking)(sqlite3*, clocking_type*);
  int32 (*hour)(sqlite3*, hour_type*);
  int32 (*leave)(sqlite3*, leave_type*);
};

template <typename F>
bool bind(void* p_lib, const char* p_name, F& p_fn) {
  p_fn = reinterpret_cast<F>(dlsym(p_lib, p_name));
  if (!p_fn) fprintf(stderr, "tarrowhost: %s missing from the library\n", p_name);
  return p_fn != nullptr;
}

std::string default_library(const char* p_argv0) {
  char self[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string(p_argv0);
  dir = dir.substr(0, dir.find_last_of('/') + 1);
  return dir + "../lib/libtarrow.so";
}

// One pass over the five waiting operations; true when any did work.
bool round(const Library& p_lib, sqlite3* p_db, clocking_type* p_clocking, hour_type* p_hour,
           leave_type* p_leave) {
  int before = sqlite3_total_changes(p_db);
  p_lib.clocking(p_db, p_clocking);
  bool busy = p_lib.hour(p_db, p_hour) == 1;
  busy = p_lib.leave(p_db, p_leave) == 1 || busy;
  p_lib.emp(p_db);
  busy = p_lib.direction(p_db, 0) == 1 || busy;
  watchdog_poll();
  return busy || sqlite3_total_changes(p_db) != before;
}

}  // namespace

int main(int argc, char** argv) {
  int handled = 0;
  log_init(argc, argv, &handled, "tarrowhost");
  if (handled) return 0;
  std::string db_path = "/var/local/data/clock.db";
  std::string lib_path = default_library(argv[0]);
  int fast = 0;
  bool loop = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--db" && more) db_path = argv[++i];
    else if (a == "--lib" && more) lib_path = argv[++i];
    else if (a == "--fast" && more) fast = atoi(argv[++i]);
    else if (a == "--loop") loop = true;
    else if (a == "--verbose") gLog_Verbose = 1;
    else if (a == "--log-dir" && more) i++;
    else if (a == "--log-stdout") continue;
    else if (a == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    else {
      fprintf(stderr, "tarrowhost: unknown argument %s\n%s", a.c_str(), kUsage);
      return 3;
    }
  }
  if (fast < 0) {
    fprintf(stderr, "tarrowhost: --fast takes microseconds (0 or more)\n");
    return 3;
  }

  sqlite3* db = nullptr;
  std::string real_db = root_path(db_path);
  if (vindle_db_init(&db, real_db.c_str()) != 0 || !db) {
    fprintf(stderr, "tarrowhost: cannot open database %s\n", real_db.c_str());
    return 1;
  }
  // RTLD_GLOBAL is not needed: the library finds the host's symbols in
  // the global scope, and ours come first.
  void* handle = dlopen(lib_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    fprintf(stderr, "tarrowhost: %s\n", dlerror());
    vindle_db_kill(&db);
    return 2;
  }
  Library lib{};
  bool ok = bind(handle, "proc_init", lib.init) && bind(handle, "proc_fast_processing", lib.fast) &&
            bind(handle, "proc_load", lib.load) &&
            bind(handle, "proc_waiting_emp_direction", lib.direction) &&
            bind(handle, "proc_waiting_emp", lib.emp) &&
            bind(handle, "proc_waiting_clocking", lib.clocking) &&
            bind(handle, "proc_waiting_hour", lib.hour) &&
            bind(handle, "proc_waiting_leave", lib.leave);
  if (!ok) {
    vindle_db_kill(&db);
    return 2;
  }

  for (int sig : {SIGTERM, SIGINT, MYSIG_REFRESH_DATABASE, MYSIG_DATA_AVAILABLE})
    signal_register_signal(sig);
  watchdog_init(argc, argv, 6000);

  lib.init(argc, const_cast<const char**>(argv));
  lib.fast(fast);
  int32 rc = lib.load(db, 1);
  if (rc != 0) log_errorfx(__func__, "tarrowhost: load failed %d\n", rc);

  clocking_type clocking{};
  hour_type hour{};
  leave_type leave{};
  while (gSignalTermCount == 0 && gSignalIntCount == 0) {
    if (gSignalCustom00Count) {
      gSignalCustom00Count = 0;
      lib.load(db, 1);
    }
    bool busy = round(lib, db, &clocking, &hour, &leave);
    // New data for the PC is the PC link service's business, not ours.
    gSignalCustom01Count = 0;
    if (busy) continue;
    if (!loop) break;
    sleep(1);  // a counted signal cuts the pause short
  }
  free(clocking.en);
  free(hour.en);
  free(leave.en);
  watchdog_kill();
  vindle_db_kill(&db);
  return 0;
}
