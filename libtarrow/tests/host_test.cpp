// The built library as a host sees it, and the test host program on a
// real database file.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/runner.h"
#include "platform/timebase.h"
#include "testkit/testkit.h"

extern char** environ;

namespace {

// Midnight UTC of a Monday, an exact multiple of 86400, so the days after it follow by plain
// addition.
constexpr long long kMon = 1704067200;
constexpr long long kTue = kMon + 86400;
constexpr long long kWed = kMon + 2 * 86400;

// The inspection tools run directly: they look at the build, not the machine.
std::string run_tool(const std::vector<std::string>& p_argv) {
  std::string cmd;
  // The quotes keep the shell from splitting an argument at spaces. An argument must not contain a
  // single quote itself.
  for (const auto& a : p_argv) cmd += "'" + a + "' ";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) {
    ADD_FAILURE() << p_argv[0];
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose returns the wait status, so a tool that exits with an error or dies by a signal fails
  // the test even if it printed something.
  EXPECT_EQ(pclose(f), 0) << p_argv[0];
  return out;
}

// Compares the library's symbol tables with what may surround it. Names it needs must come from
// the libraries in its dynamic section, from the host set below, or be weak runtime hooks; names
// the host uses must be exported.
TEST(Library, LinksNothingOfOursAndNeedsOnlyTheHostContract) {
  std::string dynamic = run_tool({"readelf", "-d", TARROW_SO});
  for (const char* ours : {"vindle", "pathroot", "timebase", "logging", "signals", "runner", "tools"})
    EXPECT_EQ(dynamic.find(std::string("lib") + ours), std::string::npos) << ours;
  EXPECT_EQ(dynamic.find("libattn-"), std::string::npos);
  // A library linked this way binds to its own definitions first, and would then read its own stop
  // counters instead of the host's.
  EXPECT_EQ(dynamic.find("SYMBOLIC"), std::string::npos);

  const std::set<std::string> host = {
      "vindle_sql_init", "vindle_sql", "vindle_get_row_fields", "vindle_sql_kill",
      "vindle_sql_single_statement", "watchdog_poll", "watchdog_send_signal", "log_verbosefx",
      "log_errorfx", "log_clockingfx", "log_format_time", "gTime1", "gTime2"};
  // Whatever the libraries it needs (SQLite, the C and C++ runtime, a
  // sanitizer's runtime) define is theirs; the rest must come from the host.
  std::vector<void*> needed;
  std::istringstream entries(dynamic);
  std::string line;
  while (std::getline(entries, line)) {
    size_t open = line.find("Shared library: [");
    if (open == std::string::npos) continue;
    // 17 is the length of the search text, so "Shared library: [libc.so.6]" yields libc.so.6.
    std::string soname = line.substr(open + 17, line.find(']', open) - open - 17);
    void* handle = dlopen(soname.c_str(), RTLD_LAZY);
    EXPECT_NE(handle, nullptr) << soname;
    if (handle) needed.push_back(handle);
  }
  // dlsym on a handle also searches that library's own dependencies, so indirectly loaded
  // libraries count too.
  auto provided = [&](const std::string& p_name) {
    for (void* h : needed)
      if (dlsym(h, p_name.c_str())) return true;
    return false;
  };
  // Shows that the lookup works before it is relied on; without it a failed dlopen would appear
  // below as a long list of unexpected symbols.
  ASSERT_TRUE(provided("sqlite3_mprintf"));
  std::istringstream undefined(run_tool({"nm", "-D", "--undefined-only", TARROW_SO}));
  bool weak_time = false;
  while (std::getline(undefined, line)) {
    // An nm line ends in the type letter and the name. The part up to the last space holds the
    // letter, and the name loses its version suffix from '@' on.
    std::string kind = line.substr(0, line.find_last_of(' '));
    std::string name = line.substr(line.find_last_of(' ') + 1);
    name = name.substr(0, name.find('@'));
    if (name == "timebase_now") {
      // A lower-case w marks a weak reference. A strong one would make the library depend on a
      // host with a time base.
      weak_time = kind.find('w') != std::string::npos;
      continue;
    }
    bool weak_runtime = kind.find('w') != std::string::npos && name.rfind("_", 0) == 0;
    EXPECT_TRUE(provided(name) || weak_runtime || host.count(name))
        << "unexpected undefined symbol " << name;
  }
  EXPECT_TRUE(weak_time);
  for (void* h : needed) dlclose(h);

  std::string defined = run_tool({"nm", "-D", "--defined-only", TARROW_SO});
  // The counters are defined here as well as used, so the library loads alone and a host's own
  // definition can take their place. The leading space and the newline make the match cover the
  // whole name.
  for (const char* name : {"gSignalTermCount", "gSignalIntCount", "gSignalCustom00Count",
                           "gSignalCustom01Count", "gLog_Verbose", "proc_init", "proc_load",
                           "proc_process", "proc_waiting_clocking", "apply_all", "hour_write"})
    EXPECT_NE(defined.find(std::string(" ") + name + "\n"), std::string::npos) << name;
}

// Owns one child process. The constructor starts it, wait() collects it, and the destructor kills
// and collects it if wait() has not. Call wait() again only after a timeout, since a collected
// child cannot be waited for twice.
class Host {
 public:
  explicit Host(const std::vector<std::string>& p_args) {
    std::vector<std::string> args = {TARROW_HOST_BIN};
    args.insert(args.end(), p_args.begin(), p_args.end());
    std::vector<char*> argv;
    // The pointers lead into args, so they are taken only once args is complete; a later insertion
    // could move the strings.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Passing environ hands on the TZ that a test has set with setenv before this point.
    EXPECT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  }
  ~Host() {
    // Once collected, the pid may belong to another process, so done_ must keep the kill away from
    // it.
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Exit code, or -1 when it did not end within the time.
  int wait(int p_timeout_ms) {
    int status = 0;
    // WNOHANG returns at once while the child still runs, which is what lets the time limit apply.
    bool ended = testkit::wait_for(
        [&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, p_timeout_ms, 20);
    // done_ stays false here, so the destructor still ends the child.
    if (!ended) return -1;
    done_ = true;
    // -2 stands for death by a signal, which keeps a crash apart from an exit code and from the
    // timeout.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }
  void signal(int p_sig) const { kill(pid_, p_sig); }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
};

// Moves the wall clock of the processes under the root to p_utc.
void set_root_clock(const testkit::TempRoot& p_root, long long p_utc) {
  long long real_us =
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The file holds a distance in microseconds, not a fixed time, so the shifted clock keeps
  // running. If the real time is ten seconds past p_utc, -10000000 is written. The tests write it
  // before they start the host.
  p_root.write_file("/var/tmp/timebase.offset", std::to_string(p_utc * 1000000 - real_us));
}

// Must keep the same order and count as kWeekValues, 19 of each, because the two are pasted into
// one insert.
const char* kWeek =
    "monstart, monend, monlunch, monexpected, monotmax, tuestart, tueend, tuelunch, tueexpected, "
    "tueotmax, wedstart, wedend, wedlunch, wedexpected, wedotmax, balancing, runningtotals, "
    "autoendday, rounding";
const char* kWeekValues =
    "28800, 61200, 1800, 28800, 7200, 28800, 61200, 1800, 28800, 7200, 28800, 61200, 1800, "
    "28800, 7200, -1, -1, -1, -1";

TEST(Host, ProcessesARealDatabase) {
  testkit::TempRoot root;
  setenv("TZ", "UTC", 1);
  testkit::Db db(root.create_database());
  db.exec("insert into gloproc (autoproc, normalcat, rounding, runningtotals, lastdate) values "
          "(1, 2, 15, 1, " + std::to_string(kMon) + ");");
  db.exec("insert into emp (en) values ('1001');");
  db.exec(std::string("insert into empproc (en, ") + kWeek + ") values ('1001', " + kWeekValues +
          ");");
  db.exec("insert into clocking (en, t, stat, ty) values ('1001', 1704095400, 1, 0);");
  // The IN has type 0 and the OUT has NULL; the count of two below expects both to be taken as
  // attendance.
  db.exec("insert into clocking (en, t, stat, ty) values ('1001', 1704133800, 0, NULL);");
  // Wednesday noon, so the employee pass has Tuesday and Wednesday left to compute after the
  // clocked Monday.
  set_root_clock(root, kWed + 43200);

  Host host({"--fast", "1"});
  ASSERT_EQ(host.wait(60000), 0);
  auto hour = [&](const std::string& col, long long date) {
    return db.int64("select " + col + " from hour where en = '1001' and date = " +
                    std::to_string(date) + ";");
  };
  EXPECT_EQ(db.int64("select count(*) from clocking where pr = 1;"), 2);
  EXPECT_EQ(hour("hours2", kMon), 28800);
  EXPECT_EQ(hour("hours3", kMon), 7200);
  EXPECT_EQ(hour("runningtotal", kMon), 7200);
  EXPECT_EQ(db.text("select clockings from hour where date = " + std::to_string(kMon)),
            "I- 7:45 O-18:30 ");
  // The employee pass took the days up to the host's today.
  EXPECT_EQ(hour("runningtotal", kTue), 7200 - 28800);
  EXPECT_EQ(hour("runningtotal", kWed), 7200 - 2 * 28800);
  EXPECT_EQ(db.int64("select count(*) from hour;"), 3);
  // One second past the midnight that follows Wednesday: all days up to today are done.
  EXPECT_EQ(db.int64("select lastdate from gloproc;"), kWed + 86400 + 1);
}

TEST(Host, ExitCodes) {
  testkit::TempRoot root;
  root.create_database();
  // Each temporary Host lives until the end of its statement, so the runs do not overlap.
  EXPECT_EQ(Host({"--db", "/var/local/data/none.db"}).wait(30000), 1);
  EXPECT_EQ(Host({"--lib", root.path("/nowhere/libtarrow.so")}).wait(30000), 2);
  EXPECT_EQ(Host({"--no-such-option"}).wait(30000), 3);
  EXPECT_EQ(Host({"--help"}).wait(30000), 0);
  std::string usage = run_tool({TARROW_HOST_BIN, "--help"});
  EXPECT_EQ(usage.rfind("Usage: tarrowhost [--db ABS]", 0), 0u) << usage;
}

// Signal 35 makes a looping host reload the rules: processing switched on
// in the database takes effect without a restart.
TEST(Host, SignalThirtyFiveReloads) {
  testkit::TempRoot root;
  setenv("TZ", "UTC", 1);
  testkit::Db db(root.create_database());
  // autoproc starts at 0, so the waiting clocking has to stay untouched until the reload.
  db.exec("insert into gloproc (autoproc, normalcat, lastdate) values (0, 2, " +
          std::to_string(kMon) + ");");
  db.exec("insert into emp (en) values ('1001');");
  db.exec("insert into clocking (en, t, stat, ty) values ('1001', 1704095400, 1, 0);");
  set_root_clock(root, kMon + 43200);
  Host host({"--fast", "1", "--loop"});
  // Registered (handlers first, then the registration file) and loaded.
  ASSERT_TRUE(testkit::wait_for([&] { return root.exists("/var/run/attn/tarrowhost.pid"); },
                                30000, 20));
  // Gives the loop time to run; a pr of 0 read straight after the start would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(db.int64("select pr from clocking;"), 0);
  db.exec("update gloproc set autoproc = 1;");
  // Sent until seen: one may arrive while the host reads the database.
  EXPECT_TRUE(testkit::wait_for(
      [&] {
        host.signal(35);
        return db.int64("select pr from clocking;") == 1;
      },
      30000, 200));
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(30000), 0);
}

// The library reads the host's counter, not its own copy: signal 15 cuts
// one long employee walk short.
TEST(Host, SignalCountedByTheHostStopsTheEmployeeWalk) {
  testkit::TempRoot root;
  setenv("TZ", "UTC", 1);
  testkit::Db db(root.create_database());
  // With lastdate at Tuesday and the clock at Tuesday noon, one day is due for each employee.
  db.exec("insert into gloproc (autoproc, normalcat, lastdate) values (1, 2, " +
          std::to_string(kTue + 1) + ");");
  const int employees = 200;
  // One transaction for the 200 inserts, so they are committed once instead of one by one.
  db.exec("begin;");
  for (int i = 0; i < employees; i++) db.exec("insert into emp (en) values ('" + std::to_string(2000 + i) + "');");
  db.exec("commit;");
  set_root_clock(root, kTue + 43200);

  // 30 ms at each throttle point: one walk over everybody takes seconds.
  Host host({"--fast", "30000", "--loop"});
  // The first hour row shows that the walk is under way; a signal sent sooner could stop the host
  // before it began.
  ASSERT_TRUE(testkit::wait_for([&] { return db.int64("select count(*) from hour;") > 0; },
                                60000, 20));
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait(60000), 0);
  EXPECT_LT(db.int64("select count(*) from hour;"), employees);
  // A walk cut short must not move lastdate on, or the employees not yet reached would lose their
  // Tuesday.
  EXPECT_EQ(db.int64("select lastdate from gloproc;"), kTue + 1);
}

}  // namespace
