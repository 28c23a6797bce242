// Shared by the library's tests: a recording watchdog in place of the
// host's, and a fresh terminal database with the library reset.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libtarrow.h"
#include "libvindle.h"
#include "testkit/testkit.h"

// The host's watchdog, recorded; gOnPoll lets a test act between steps.
inline int gPolls = 0;
inline std::vector<int> gSentSignals;
inline std::function<void()> gOnPoll;
extern "C" void watchdog_poll(void) {
  gPolls++;
  if (gOnPoll) gOnPoll();
}
extern "C" int watchdog_send_signal(int p_signal) {
  gSentSignals.push_back(p_signal);
  return 1;
}

namespace tarrow_test {

constexpr time_t kMon = 1704067200;  // Monday 2024-01-01 00:00
constexpr time_t kTue = kMon + 86400;
constexpr time_t kWed = kMon + 2 * 86400;
constexpr time_t kSat = kMon + 5 * 86400;

inline void set_tz(const char* p_tz) {
  setenv("TZ", p_tz, 1);
  tzset();
}

// Puts the library back to its state after proc_init.
inline void reset_library() {
  proc_init(0, nullptr);
  glorules_type* g = gglorules;
  for (char* s : {g->sunday, g->monday, g->tuesday, g->wednesday, g->thursday, g->friday,
                  g->saturday})
    free(s);
  memset(g, 0, sizeof *g);
  gemprules->en = static_cast<char*>(safefree(gemprules->en));
  cache_free_holiday();
  cache_free_leavetype();
  cache_free_leave();
  cache_free_emp();
  cache_free_clocking();
  gSignalTermCount = 0;
  gSignalIntCount = 0;
  gSignalCustom00Count = 0;
  gSignalCustom01Count = 0;
  proc_fast_processing(1);
  gPolls = 0;
  gSentSignals.clear();
}

// A fresh database with the worked example's rules: processing on,
// normal category 2, rounding 15; employee 1001 works Monday to Friday
// 08:00-17:00 with 30 minutes lunch, 8 hours expected, 2 hours overtime.
class World {
 public:
  World() {
    set_tz("UTC");
    path_ = root_.create_database();
    EXPECT_EQ(vindle_db_init(&db, path_.c_str()), 0);
    check_ = std::make_unique<testkit::Db>(path_);
    exec("insert into gloproc (autoproc, normalcat, rounding, lastdate) values (1, 2, 15, " +
         std::to_string(kMon) + ");");
    add_employee("1001");
    reset_library();
  }
  ~World() {
    free(rec.en);
    reset_library();
    check_.reset();
    vindle_db_kill(&db);
  }

  void exec(const std::string& p_sql) const { check_->exec(p_sql); }
  long long num(const std::string& p_sql) const { return check_->int64(p_sql); }
  std::string text(const std::string& p_sql) const { return check_->text(p_sql); }

  // Employee with the worked-example week; the rule flags -1 take the
  // global settings.
  void add_employee(const std::string& p_en) const {
    exec("insert into emp (en, carea, cstat) values ('" + p_en + "', 0, 0);");
    std::string cols = "en, balancing, runningtotals, autoendday, rounding";
    std::string vals = "'" + p_en + "', -1, -1, -1, -1";
    for (const char* d : {"mon", "tue", "wed", "thu", "fri"}) {
      cols += std::string(", ") + d + "start, " + (std::string(d) == "fri" ? "friend" : std::string(d) + "end") +
              ", " + d + "lunch, " + d + "expected, " + d + "otmax";
      vals += ", 28800, 61200, 1800, 28800, 7200";
    }
    exec("insert into empproc (" + cols + ") values (" + vals + ");");
  }
  long long clocking(long long p_t, int p_stat, const std::string& p_en = "1001",
                     const std::string& p_ty = "0") const {
    exec("insert into clocking (en, t, stat, ty, pr) values ('" + p_en + "', " +
         std::to_string(p_t) + ", " + std::to_string(p_stat) + ", " + p_ty + ", 0);");
    return num("select max(id) from clocking;");
  }
  long long hour(const std::string& p_col, time_t p_date, const std::string& p_en = "1001") const {
    return num("select " + p_col + " from hour where en = '" + p_en +
               "' and date = " + std::to_string(p_date) + ";");
  }
  std::string hour_text(const std::string& p_col, time_t p_date,
                        const std::string& p_en = "1001") const {
    return text("select " + p_col + " from hour where en = '" + p_en +
                "' and date = " + std::to_string(p_date) + ";");
  }
  // Runs the clocking queue until nothing waits (bounded).
  void drain_clockings() {
    for (int i = 0; i < 100; i++) {
      proc_waiting_clocking(db, &rec);
      if (rec.id == 0) return;
    }
    ADD_FAILURE() << "clocking queue did not drain";
  }

  sqlite3* db = nullptr;
  clocking_type rec{};
  testkit::TempRoot root_;

 private:
  std::string path_;
  std::unique_ptr<testkit::Db> check_;
};

}  // namespace tarrow_test
