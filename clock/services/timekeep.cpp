/*
 * Keeps the clock's time and its time zone. At start-up the boot decision may start a detached
 * thread, which tries the configured servers in order, writes the hardware clock, records the
 * change as a clocking row and finally raises a clock that is still earlier than the start of
 * 2007. InternetTimeTheadBusy counts the running threads and is how others learn that one has
 * ended. The floor is computed once and cached in an atomic, so it must be reset when the process
 * changes its zone. Switching the zone checks the name, links the file, stores the row and then
 * requests a reboot.
 */
#include "timekeep.h"

#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libvindle.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/runner.h"
#include "platform/timebase.h"
#include "platform/tools.h"
#include "platform/watchdog.h"
#include "sqlbits_retention.h"
#include "sqlbits_settings.h"

namespace {

const char kZoneDir[] = "/usr/share/zoneinfo/";
const char kLocaltime[] = "/etc/localtime";
const int64_t kBootWindow = 15552000;  // 180 days after the floor

// Zero means not computed yet. This and the two pauses are atomic because the fetch thread reads
// them while other threads may change them.
std::atomic<time_t> gDefaultTime{0};
std::atomic<int> gSettleMs{5000};
std::atomic<int> gRetryMs{4000};
// One buffer for the whole process: each call that formats a time overwrites the text of the one
// before.
char gTimeText[64];

void pause_ms(int p_ms) {
  if (p_ms > 0) usleep(useconds_t(p_ms) * 1000);
}

// Tests the bit of value 2 only: debug 6 turns these lines on, debug 4 does not.
bool debug_time(const vm_t* p_vm) { return (p_vm->us->gd->debug & 2) != 0; }


// utils_log_time takes the address of the pointer so that it can replace the text with a longer
// one. The start text must therefore come from malloc, and what is freed is the pointer as it
// stands afterwards. If memory runs out, the lead alone is returned.
std::string date_and_hwclock(const char* p_lead) {
  char* text = strdup(p_lead);
  if (!text) return p_lead;
  utils_log_time(&text);
  std::string out = text;
  free(text);
  return out;
}

// A time-server name may only reach the time program as a host name or an
// address: no option, no blank, no shell or path character.
bool server_name_ok(const char* p_name) {
  size_t n = std::strlen(p_name);
  // 39 characters plus the closing zero fill the caller's 40-byte buffer. A leading minus would be
  // taken for an option by the time program.
  if (n == 0 || n > 39 || p_name[0] == '-' || p_name[0] == '.') return false;
  for (size_t i = 0; i < n; ++i) {
    // isalnum is undefined for negative values, which a plain char above 127 may have.
    unsigned char c = static_cast<unsigned char>(p_name[i]);
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '_')) return false;
  }
  return true;
}

std::string resolve(const char* p_name) {
  struct addrinfo hints {};
  // Asking for one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(p_name, nullptr, &hints, &res) != 0) return "";
  std::string out;
  for (struct addrinfo* a = res; a; a = a->ai_next) {
    // Stays empty for other address families or a failed conversion, and such entries are skipped
    // below.
    char buf[INET6_ADDRSTRLEN] = "";
    if (a->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    else if (a->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf,
                sizeof buf);
    if (buf[0]) {
      out += buf;
      out += ' ';
    }
  }
  freeaddrinfo(res);
  return out;
}

// For log text only. The commands run from the list itself, so blanks in this string never decide
// where an argument ends.
std::string joined(const std::vector<std::string>& p_argv) {
  std::string s;
  for (const auto& a : p_argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// Fills the employee field of rows that no person caused. The minus and at most ten digits fit
// easily in the callers' 24 bytes.
void random_employee(char* p_buf, size_t p_len) { snprintf(p_buf, p_len, "-%d", rand()); }

}  // namespace

// Gives midnight on 1 January 2007 in local time, as UTC seconds. With a winter clock in Berlin
// that is 23:00 UTC on 31 December 2006. The result depends on the zone in force at the first call
// and is kept from then on.
extern "C" time_t utils_get_default_time(void) {
  time_t cached = gDefaultTime.load();
  if (cached != 0) return cached;
  time_t now = timebase_now();
  struct tm tm {};
  localtime_r(&now, &tm);
  tm.tm_year = 2007 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;  // tm_isdst stays that of now
  time_t floor = mktime(&tm);
  gDefaultTime = floor;
  return floor;
}

// The cached floor is local midnight of the zone it was computed in; after a zone change within
// the process the next call has to work it out again.
extern "C" void utils_reset_default_time(void) { gDefaultTime = 0; }

// ctime_r ends its text with a newline, which is cut off so the result can stand inside a log
// line. The pointer is valid only until the next call, so use or copy the text first.
extern "C" const char* utils_time_string_non_thread_safe(time_t p_utc) {
  char buf[64] = "";
  if (!ctime_r(&p_utc, buf)) buf[0] = 0;
  size_t n = std::strlen(buf);
  if (n && buf[n - 1] == '\n') buf[--n] = 0;
  snprintf(gTimeText, sizeof gTimeText, "%s", buf);
  return gTimeText;
}

extern "C" const char* utils_time_now_string_non_thread_safe(void) {
  return utils_time_string_non_thread_safe(timebase_now());
}

// Moves the clock forward only: a time at or after the floor is left alone, so a second call does
// nothing and writes no second row.
extern "C" void utils_set_time_min(vm_t* p_vm) {
  time_t floor = utils_get_default_time();
  if (timebase_now() >= floor) return;
  if (debug_time(p_vm)) utils_log_time_line(__func__, " utils_set_time_min:1 ");
  timebase_set_time(floor);
  log_kmsgfx(__func__, "time_min time_default %u\n", unsigned(floor));
  // Has to follow timebase_set_time, because hwclock -w copies the system time into the hardware
  // clock.
  runner_system("hwclock -w -u > /dev/null 2>&1");
  char en[24];
  random_employee(en, sizeof en);
  // Read after both clocks are set, so the row shows the new time.
  std::string dt2 = date_and_hwclock(" ");
  sqlbits_add_info_clocking(p_vm, STATE_CLOCKING_TYPE_INFO_TIME_SET, en, 0, TIME_SOURCE_TIME_MIN,
                            dt2.c_str(), 0);
  if (debug_time(p_vm)) utils_log_time_line(__func__, " utils_set_time_min:2 ");
  utils_refresh_database();
}

// Fetches when the setting asks for it, or when the clock reads less than 180 days past the floor.
// With the floor at 1 January 2007 that means before 30 June 2007, a sign that the clock has
// probably lost its time.
extern "C" void utils_manage_time_on_boot(vm_t* p_vm) {
  int64_t now = timebase_now();
  if (p_vm->us->gd->InternetTimeOnBoot != 0 ||
      now < int64_t(utils_get_default_time()) + kBootWindow)
    utils_set_time_via_internet(p_vm);
}

// Takes effect at the next pause, also in a thread that is already running, since each pause reads
// the value afresh.
extern "C" void utils_set_internet_time_pauses(int p_settle_ms, int p_retry_ms) {
  gSettleMs = p_settle_ms;
  gRetryMs = p_retry_ms;
}

// Returns before the time is fetched; the caller sees only err 12 (no first server) or 13 (no
// thread). The thread keeps using p_vm, which must therefore live until the busy count drops.
// While the database is not initialised a blank name is let through, because the thread reads the
// names only after its first pause.
extern "C" void utils_set_time_via_internet(vm_t* p_vm) {
  globalstate_t* gs = p_vm->us->gs;
  if (gs->DBInitialised != 0 && p_vm->us->gd->InternetTimeServer1[0] == 0) {
    log_debugfx(__func__, "Don't set the Time via the Internet. InternetTimeServer1 is blank.\n");
    p_vm->reg->err = 12;
    return;
  }
  // Counted before the thread exists, so nobody can see zero between a successful start and the
  // thread's first step.
  __atomic_add_fetch(&gs->InternetTimeTheadBusy, 1, __ATOMIC_SEQ_CST);
  // 1 stands while the fetch runs. Setting it after the start could overwrite the thread's own
  // final result.
  state_internettimeresult_set(p_vm->reg, 1);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins this thread, so it must release its resources by itself when it ends.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, utils_set_time_via_internet_on_new_thread, p_vm);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Takes the count back, since no thread will do it; otherwise anyone waiting for zero would
    // wait forever.
    __atomic_sub_fetch(&gs->InternetTimeTheadBusy, 1, __ATOMIC_SEQ_CST);
    log_errorfx(__func__,
                "Error in utils_set_time_via_internet(). Thread Failure. Could not create a new "
                "thread to get the Internet Time.");
    p_vm->reg->err = 13;
  }
}

// Stops at the first server that answers and applies the floor in either case. When all six fail
// with the normal pauses, 5 + 6 * 4 = 29 seconds go by in pauses alone, plus the time of the
// commands.
extern "C" void* utils_set_time_via_internet_on_new_thread(void* p_arg) {
  vm_t* vm = static_cast<vm_t*>(p_arg);
  globaldata_t* gd = vm->us->gd;
  globalstate_t* gs = vm->us->gs;
  const char* fn = "utils_set_time_via_internet_on_new_thread";
  log_debugfx(fn, "      $$$ Start Get Internet Time Thread Time is now: %s$$$\n",
              utils_time_now_string_non_thread_safe());
  // On Linux a thread id here lowers the priority of this one thread and leaves the rest of the
  // process as it was.
  setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 5);
  sched_yield();
  log_debugfx(fn, "      $$$ Sleeping a little & allow network to initialise\n");
  pause_ms(gSettleMs.load());
  if (debug_time(vm)) utils_log_time_line(fn, " utils_set_time_via_internet_on_new_thread:0 ");

  const char* servers[6] = {gd->InternetTimeServer1, gd->InternetTimeServer2,
                            gd->InternetTimeServer3, gd->InternetTimeServer4,
                            gd->InternetTimeServer5, gd->InternetTimeServer6};
  int last = 0;  // exit code of the last command run
  bool set = false;
  for (const char* name : servers) {
    // Works on a copy, so the name that is checked is also the name that is run, even if the
    // settings change in between. Blank and rejected names go on to the next server without a
    // pause and leave the last exit code as it was.
    char server[40];
    snprintf(server, sizeof server, "%s", name);
    if (!server[0]) continue;
    if (!server_name_ok(server)) {
      log_errorfx(fn, "Time server name rejected: [%s]\n", server);
      continue;
    }
    watchdog_poll();
    std::vector<std::string> argv;
    if (gd->ntp == 1)
      argv = {"/usr/sbin/ntpdate", "-s", server};
    else
      argv = {root_path("/usr/local/bin/setvek"), "-s", server};
    std::string cmd = joined(argv);
    log_debugfx(fn, "      $$$ About to call: %s\n", cmd.c_str());
    std::string out;
    int status = runner_exec_vector(argv, &out);
    if (!out.empty()) log_kmsgfx(fn, "%s", out.c_str());
    last = runner_exit_code(status);
    if (last != 0) {
      pause_ms(gRetryMs.load());
      continue;
    }
    log_debugfx(fn, "      $$$ Cool Internet Time Update worked. Time is now %s\n",
                utils_time_now_string_non_thread_safe());
    log_debugfx(fn, "      $$$ hwclock -w -u\n");
    std::string addresses;
    // The lookup can block, so it is made only when the debug lines will show it.
    if (debug_time(vm)) {
      addresses = resolve(server);
      if (addresses.empty())
        log_clockingfx(fn, " utils_set_time_via_internet_on_new_thread:1 %s ", cmd.c_str());
      else
        log_clockingfx(fn, " utils_set_time_via_internet_on_new_thread:1 %s %s ", cmd.c_str(),
                       addresses.c_str());
    }
    runner_system("hwclock -w -u > /dev/null 2>&1");
    char en[24];
    random_employee(en, sizeof en);
    // The row's text begins with the server that answered, as in "good.example  date: ...".
    std::string lead = std::string(server) + " ";
    std::string dt2 = date_and_hwclock(lead.c_str());
    sqlbits_add_info_clocking(vm, STATE_CLOCKING_TYPE_INFO_TIME_SET, en, 0, TIME_SOURCE_INTERNET,
                              dt2.c_str(), 0);
    if (debug_time(vm))
      log_clockingfx(fn, " utils_set_time_via_internet_on_new_thread:2 %s %s ", cmd.c_str(),
                     addresses.c_str());
    // Raised only after a server has set the time; the floor step refreshes on its own when it has
    // to act.
    __atomic_add_fetch(&gs->NeedToRefreshDB, 1, __ATOMIC_SEQ_CST);
    set = true;
    break;
  }
  if (last != 0) log_debugfx(fn, "      $$$ Can't set time in setvek in set_time_via_internet().\n");
  // 2 means a server set the time. 15 covers both failed servers and the case where no usable name
  // was found.
  state_internettimeresult_set(vm->reg, set ? 2 : 15);
  // Needed after a success too, as a server may have delivered a time before the floor.
  utils_set_time_min(vm);
  log_debugfx(fn, "      $$$ End Get Internet Time Thread. Time = %s$$$\n",
              utils_time_now_string_non_thread_safe());
  // Must stay the last step: once the count is down, a waiting caller may give up the data that vm
  // points to.
  __atomic_sub_fetch(&gs->InternetTimeTheadBusy, 1, __ATOMIC_SEQ_CST);
  return nullptr;
}

namespace {
struct NamedZone {
  int number;
  const char* name;
};
// Searched from the top for an exact number. Names must stay below 32 characters to fit the
// lookup's buffer; the longest now has 20.
const NamedZone kZones[] = {
    {1000, "Africa/Johannesburg"}, {1001, "Africa/Windhoek"},     {2000, "Australia/ACT"},
    {2001, "Australia/North"},     {2002, "Australia/NSW"},       {2003, "Australia/Queensland"},
    {2004, "Australia/South"},     {2005, "Australia/Tasmania"},  {2006, "Australia/North"},
    {2007, "Australia/Victoria"},  {2008, "Australia/West"},      {3000, "Europe/Amsterdam"},
    {3001, "Europe/Berlin"},       {3002, "Europe/London"},       {3003, "Europe/Madrid"},
    {3004, "Europe/Oslo"},         {3005, "Europe/Paris"},        {3006, "Europe/Rome"},
    {3007, "Europe/Zurich"},       {4000, "Pacific/Auckland"},    {4001, "Pacific/Kiritimati"},
    {4002, "Pacific/Fiji"},        {4003, "Pacific/Honolulu"},    {4004, "Pacific/Tahiti"},
    {4005, "Pacific/Samoa"},       {5000, "US/Alaska"},           {5001, "US/Central"},
    {5002, "US/Eastern"},          {5003, "US/Hawaii"},           {5004, "US/Mountain"},
    {5005, "US/Pacific"},
};
}  // namespace

// 1 to 14 give "Etc/GMT+n", and 21 to 32 give "Etc/GMT-n" with n = number - 20, so 25 becomes
// "Etc/GMT-5". In these names the sign is reversed: "Etc/GMT+5" is five hours behind UTC. An
// unknown number returns -1 but still writes "Unknown"; only a null or too short buffer is left
// untouched.
extern "C" int utils_lookup_timezone_number(int p_number, char* p_name, int p_len) {
  if (!p_name || p_len < 2) {
    log_errorfx(__func__, "Error. String to short.\n");
    return -1;
  }
  char name[32] = "";
  int result = 0;
  if (p_number >= 1 && p_number <= 14) {
    snprintf(name, sizeof name, "Etc/GMT+%d", p_number);
  } else if (p_number >= 21 && p_number <= 32) {
    snprintf(name, sizeof name, "Etc/GMT-%d", p_number - 20);
  } else if (p_number == 40) {
    snprintf(name, sizeof name, "Etc/GMT+0");
  } else {
    result = -1;
    for (const auto& z : kZones)
      if (z.number == p_number) {
        snprintf(name, sizeof name, "%s", z.name);
        result = 0;
        break;
      }
    if (result != 0) {
      snprintf(name, sizeof name, "Unknown");
      log_errorfx(__func__, "Error. Invalid timezone number value (%d).\n", p_number);
    }
  }
  // A short buffer cuts the name without an error, so callers need at least 21 bytes for the
  // longest one.
  snprintf(p_name, size_t(p_len), "%s", name);
  return result;
}

// Decides whether a name may be appended to the zone directory. Each part between slashes must be
// non-empty and made of letters, digits, '_', '+' or '-', so a dot is refused anywhere. At most 79
// characters pass, which fits the 80-byte copy in utils_set_timezone.
extern "C" int utils_timezone_name_ok(const char* p_name) {
  if (!p_name) return 0;
  size_t n = std::strlen(p_name);
  if (n == 0 || n >= 80 || p_name[0] == '/') return 0;
  size_t part = 0;  // start of the current part
  // Runs up to and including the closing zero so that the last part is checked as well: "Europe/"
  // ends in an empty part and is refused.
  for (size_t i = 0; i <= n; ++i) {
    char c = p_name[i];
    if (c == '/' || c == 0) {
      std::string piece(p_name + part, i - part);
      if (piece.empty() || piece == "." || piece == "..") return 0;
      part = i + 1;
      continue;
    }
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '_' || c == '+' || c == '-')) return 0;
  }
  return 1;
}

// Returns 0 once the zone is linked, even if it could not be stored because the main database is
// not in use. -1 comes with err 16 when the name or the link failed, and with 17 when the row
// could not be updated.
extern "C" int utils_set_timezone(vm_t* p_vm, const char* p_name) {
  globaldata_t* gd = p_vm->us->gd;
  // The name may be the settings' own tz_new, which is emptied below.
  char name[80];
  snprintf(name, sizeof name, "%s", p_name ? p_name : "");
  log_debugfx(__func__, "New TimeZone: [%s]\n", name);

  std::string zone = root_path(kZoneDir) + name;
  std::string link = root_path(kLocaltime);
  struct stat st {};
  // The order matters: the path is looked up only after the name has passed. The file type check
  // refuses directories such as "Europe".
  bool ok = utils_timezone_name_ok(name) && stat(zone.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    std::vector<std::string> argv = {"ln", "-sf", zone, link};
    log_debugfx(__func__, "%s \n", joined(argv).c_str());
    ok = runner_exit_code(runner_exec_vector(argv, nullptr)) == 0;
  } else {
    log_errorfx(__func__, "Time zone name rejected: [%s]\n", name);
  }
  if (!ok) {
    log_errorfx(__func__,
                "Error - the setting of the timezone file (%s) has probably failed while setting "
                "this to (%s%s). Maybe an incorrect timezone file was used.\n",
                kLocaltime, kZoneDir, name);
    // Up to here neither the settings in memory nor the row have changed.
    p_vm->reg->err = 16;
    return -1;
  }
  snprintf(gd->tz_current, sizeof gd->tz_current, "%s", name);
  // If p_name points at this field it is empty from now on, so the code below must use the local
  // copy.
  gd->tz_new[0] = 0;
  bool stored = false;
  if (gd->db && !gd->altdb) {
    int rc = vindle_sql_single_statement(gd->db, (char*)"utils_set_timezone",
                                         (char*)"update thisdev set tz_new = '', tz_current = '%q';",
                                         name);
    if (rc != 0) {
      log_errorfx(__func__, "Error: Could not set tz_current and clear tz_new in table thisdev\n");
      // The link and the settings in memory are already changed at this point; 17 says that the
      // row still holds the old values.
      p_vm->reg->err = 17;
      return -1;
    }
    stored = true;
  }
  std::string script = root_path("/usr/local/bin/setphptimezone.sh");
  // A failure here is only logged; the zone counts as switched and the reboot is still requested.
  if (runner_exit_code(runner_system(script.c_str())) != 0)
    log_errorfx(__func__,
                "Error - the setting of the timezone in the php.ini file has probably failed\n");
  if (!stored) {
    // Without the main database the request stays in the row: a reboot now
    // would apply it again at every start.
    log_errorfx(__func__, "New time zone linked but not stored; no reboot requested\n");
    return 0;
  }
  log_debugfx(__func__, "Will set p_vm->us->gs->Reboot = 1 (as we want to reboot the clock)\n");
  // Adds its own bit and keeps the others, so a value of 2 becomes 3.
  p_vm->us->gs->Reboot = p_vm->us->gs->Reboot | 1;
  return 0;
}

// Gives 0 for a month outside 1 to 12. Century years are leap years only when divisible by 400, so
// February has 28 days in 1900 and 29 in 2000.
extern "C" int utils_days_in_month(int p_year, int p_month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (p_month < 1 || p_month > 12) return 0;
  bool leap = (p_year % 4 == 0 && p_year % 100 != 0) || p_year % 400 == 0;
  return kDays[p_month - 1] + (p_month == 2 && leap ? 1 : 0);
}
