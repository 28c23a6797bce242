// A terminal state tree over a real database file under a temporary root,
// with the zone, time and signal state that these tests change put back.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <time.h>

#include <string>

#include "libvindle.h"
#include "platform/signals.h"
#include "state.h"
#include "testkit/testkit.h"
#include "timekeep.h"

namespace fixture {

// TZ for the lifetime of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* p_tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", p_tz, 1);
    tzset();
    utils_reset_default_time();
  }
  ~ScopedTz() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    utils_reset_default_time();
  }

 private:
  bool had_ = false;
  std::string old_;
};

inline void no_sleep(int32_t) {}

// UTC second of a date and time in UTC.
inline long long utc(int p_y, int p_mo, int p_d, int p_h = 0, int p_mi = 0, int p_s = 0) {
  struct tm tm {};
  tm.tm_year = p_y - 1900;
  tm.tm_mon = p_mo - 1;
  tm.tm_mday = p_d;
  tm.tm_hour = p_h;
  tm.tm_min = p_mi;
  tm.tm_sec = p_s;
  return (long long)timegm(&tm);
}

struct Terminal {
  testkit::TempRoot root;
  unitedstates_t* us = nullptr;
  std::string dbpath;

  explicit Terminal(bool p_with_db = true) {
    gSignalCustom00Count = 0;
    gSignalTermCount = 0;
    gSignalIntCount = 0;
    vindle_set_sleep_hook(no_sleep);
    state_init(&us);
    // The bus port is a pipe: what the terminal sends can be read back.
    if (pipe(bus_) == 0) {
      fcntl(bus_[0], F_SETFL, O_NONBLOCK);
      fcntl(bus_[1], F_SETFL, O_NONBLOCK);
      us->gd->fd485 = bus_[1];
    }
    if (p_with_db) {
      dbpath = root.create_database();
      vindle_db_init(&us->gd->db, dbpath.c_str());
    }
  }
  ~Terminal() {
    if (us && us->gd && us->gd->db) vindle_db_kill(&us->gd->db);
    state_kill(&us);
    close(bus_[0]);
    close(bus_[1]);
    vindle_set_sleep_hook(nullptr);
    gSignalCustom00Count = 0;
  }
  vm_t* evm() const { return us->evm; }
  // Bytes written to the bus since the last call.
  std::string bus() const {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(bus_[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }
  int bus_[2] = {-1, -1};
  testkit::Db db() const { return testkit::Db(dbpath); }
  void sql(const std::string& p_sql) const { db().exec(p_sql); }
  long long int64(const std::string& p_sql) const { return db().int64(p_sql); }
  std::string text(const std::string& p_sql) const { return db().text(p_sql); }
};

// Copies /usr/share/zoneinfo/NAME of this machine to ROOT.
inline void copy_zone(const testkit::TempRoot& p_root, const std::string& p_name) {
  FILE* in = fopen(("/usr/share/zoneinfo/" + p_name).c_str(), "rb");
  ASSERT_NE(in, nullptr) << p_name;
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) data.append(buf, n);
  fclose(in);
  p_root.write_file("/usr/share/zoneinfo/" + p_name, data);
}

}  // namespace fixture
