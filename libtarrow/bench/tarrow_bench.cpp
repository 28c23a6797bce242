// Clocking throughput of the attendance rules: 100 employees with a month
// of waiting clockings (22 days x 4) on top of 11 months already processed,
// worked-example rules, running totals on.  BM_ClockingQueue: the host's
// clocking loop alone until nothing waits; BM_HostMonth: the host's whole
// rounds over the month, the employee pass from the month's start (goal:
// within 1.3 x the loop's time).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "libtarrow.h"
#include "libvindle.h"
#include "testkit/testkit.h"

namespace {

constexpr long long kStart = 1672617600;  // Monday 2023-01-02
constexpr int kEmployees = 100;
constexpr int kHistoryDays = 11 * 30;
constexpr int kWaitingWorkdays = 22;

std::unique_ptr<testkit::TempRoot> gRoot;  // removed at exit
std::string gTemplate;

void add_day(testkit::Db& p_db, const std::string& p_en, long long p_day, int p_pr) {
  static const int kTimes[4][2] = {{28680, 1}, {43200, 0}, {45000, 1}, {61500, 0}};
  for (const auto& c : kTimes)
    p_db.exec("insert into clocking (en, t, stat, ty, pr) values ('" + p_en + "', " +
              std::to_string(p_day + c[0]) + ", " + std::to_string(c[1]) + ", 0, " +
              std::to_string(p_pr) + ");");
}

bool workday(long long p_day) {
  int wd = int((p_day / 86400 + 4) % 7);
  return wd >= 1 && wd <= 5;
}

// Builds the database once; every run starts from a copy.
void make_template() {
  if (!gTemplate.empty()) return;
  setenv("TZ", "UTC", 1);
  gRoot = std::make_unique<testkit::TempRoot>();
  gTemplate = gRoot->create_database("/var/local/data/template.db");
  testkit::Db db(gTemplate);
  db.exec("begin;");
  db.exec("insert into gloproc (autoproc, normalcat, rounding, runningtotals, lastdate) values "
          "(1, 2, 15, 1, " + std::to_string(kStart) + ");");
  long long waiting_from = kStart + kHistoryDays * 86400LL;
  for (int e = 0; e < kEmployees; e++) {
    std::string en = std::to_string(1001 + e);
    db.exec("insert into emp (en) values ('" + en + "');");
    db.exec("insert into empproc (en, monstart, monend, monlunch, monexpected, monotmax, "
            "tuestart, tueend, tuelunch, tueexpected, tueotmax, wedstart, wedend, wedlunch, "
            "wedexpected, wedotmax, thustart, thuend, thulunch, thuexpected, thuotmax, fristart, "
            "friend, frilunch, friexpected, friotmax, balancing, runningtotals, autoendday, "
            "rounding) values ('" + en + "', 28800, 61200, 1800, 28800, 7200, 28800, 61200, "
            "1800, 28800, 7200, 28800, 61200, 1800, 28800, 7200, 28800, 61200, 1800, 28800, "
            "7200, 28800, 61200, 1800, 28800, 7200, -1, -1, -1, -1);");
    long long total = 0;
    for (long long day = kStart; day < waiting_from; day += 86400) {
      if (workday(day)) add_day(db, en, day, 1);
      total += workday(day) ? 900 : 0;
      db.exec("insert into hour (processed, en, date, hours2, hours9, runningtotal) values (1, '" +
              en + "', " + std::to_string(day) + ", 28800, 900, " + std::to_string(total) + ");");
    }
    int added = 0;
    for (long long day = waiting_from; added < kWaitingWorkdays; day += 86400) {
      if (!workday(day)) continue;
      add_day(db, en, day, 0);
      added++;
    }
  }
  db.exec("commit;");
}

std::string copy_template() {
  std::string path = gRoot->path("/var/local/data/run.db");
  std::filesystem::copy_file(gTemplate, path, std::filesystem::copy_options::overwrite_existing);
  return path;
}

// A fresh connection and library state for one iteration.
sqlite3* open_run(const std::string& p_path, bool p_sync_off) {
  sqlite3* db = nullptr;
  vindle_db_init(&db, p_path.c_str());
  if (p_sync_off) sqlite3_exec(db, "PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  proc_init(0, nullptr);
  proc_fast_processing(1);
  gLog_Verbose = 0;
  cache_free_emp();
  proc_load(db, 1);
  return db;
}

void BM_ClockingQueue(benchmark::State& p_state) {
  make_template();
  bool sync_off = p_state.range(0) == 1;
  long long clockings = 0;
  for (auto _ : p_state) {
    p_state.PauseTiming();
    std::string path = copy_template();
    sqlite3* db = open_run(path, sync_off);
    clocking_type rec{};
    testkit::Db check(path);
    long long waiting = check.int64("select count(*) from clocking where pr = 0;");
    p_state.ResumeTiming();

    for (;;) {
      proc_waiting_clocking(db, &rec);
      if (rec.id == 0) break;
    }

    p_state.PauseTiming();
    long long left = check.int64("select count(*) from clocking where pr = 0;");
    if (left != 0) p_state.SkipWithError("clockings left waiting");
    clockings += waiting;
    free(rec.en);
    vindle_db_kill(&db);
    p_state.ResumeTiming();
  }
  p_state.counters["clockings_per_s"] =
      benchmark::Counter(double(clockings), benchmark::Counter::kIsRate);
}

// The test host's rounds over the same month, from start to finish: the
// waiting clockings, the dirty hour rows, the leave, the employees' next
// days and the must-be-out-by walk, until a round does nothing.  The clock
// stands at the end of the month, so the employee pass computes every day
// from the last processed one onwards (about 3,300 employee-days).
void BM_HostMonth(benchmark::State& p_state) {
  make_template();
  bool sync_off = p_state.range(0) == 1;
  long long clockings = 0, rounds = 0;
  for (auto _ : p_state) {
    p_state.PauseTiming();
    std::string path = copy_template();
    testkit::FakeClock clock(kStart + (kHistoryDays + 31) * 86400LL + 43200);
    // The employee pass starts at the month: the months before are done.
    testkit::Db(path).exec("update gloproc set lastdate = " +
                           std::to_string(kStart + kHistoryDays * 86400LL) + ";");
    sqlite3* db = open_run(path, sync_off);
    clocking_type clocking{};
    hour_type hour{};
    leave_type leave{};
    testkit::Db check(path);
    long long waiting = check.int64("select count(*) from clocking where pr = 0;");
    p_state.ResumeTiming();

    for (bool busy = true; busy; rounds++) {
      int before = sqlite3_total_changes(db);
      proc_waiting_clocking(db, &clocking);
      busy = proc_waiting_hour(db, &hour) == 1;
      busy = proc_waiting_leave(db, &leave) == 1 || busy;
      proc_waiting_emp(db);
      busy = proc_waiting_emp_direction(db, 0) == 1 || busy;
      busy = busy || sqlite3_total_changes(db) != before;
    }

    p_state.PauseTiming();
    long long left = check.int64("select count(*) from clocking where pr = 0;");
    if (left != 0) p_state.SkipWithError("clockings left waiting");
    clockings += waiting;
    free(clocking.en);
    free(hour.en);
    free(leave.en);
    vindle_db_kill(&db);
    p_state.ResumeTiming();
  }
  p_state.counters["clockings_per_s"] =
      benchmark::Counter(double(clockings), benchmark::Counter::kIsRate);
  p_state.counters["rounds"] = double(rounds) / double(p_state.iterations());
}

}  // namespace

BENCHMARK(BM_HostMonth)->Arg(1)->Arg(0)->ArgName("sync_off")->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClockingQueue)->Arg(1)->Arg(0)->ArgName("sync_off")->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
