// The housekeeping chores on the real interpreter over a real database file
// of 1,000,000 clockings over 400 days, 100,000 hour rows, 10,000 leave rows
// and 10,000 employees with cards (100 of each soft-deleted), built once per
// run in one transaction: the longest hold of the main thread (wall time of
// one slice of the machine running the chore, and its CPU time: the rest
// is the disk's sync of the commit).
//   BM_ChoreHold/1  as built: TRUNCC (keep 365 days: about 87,500 clockings
//                   and 50,000 hour rows to go), the purge's 27 instructions
//                   and the old-data check, each slice timed;
//   BM_ChoreHold/0  the same without the history and retention indexes, and
//                   TRUNCC's three statements and the purge's 27 whole, each
//                   chore in one slice, as the terminal ran them before.
// Goal: every hold under 20 ms.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../machine/tests/core_code.h"
#include "libvindle.h"
#include "platform/localtime.h"
#include "platform/timebase.h"
#include "schedule.h"
#include "sqlbits_retention.h"
#include "state_ins_register.h"
#include "state_interp.h"
#include "testkit/testkit.h"

namespace {

const long long kDay = 86400;

double thread_cpu_s() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string rows(long long p_local, bool p_indexes) {
  std::string l = std::to_string(p_local), deleted = std::to_string((long long)timebase_now() - 3600);
  std::string sql =
      "begin;"
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 10000) "
      "insert into emp (en, enint, dn, deleted) select 'E' || i, i, 'Emp ' || i, case when i % 100 = 0 then " +
      deleted +
      " else 0 end from n;"
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 10000) "
      "insert into card (lcn, ecn, scn, en, deleted) select 1000 + i, i, cast(1000 + i as text), 'E' || i, case "
      "when i % 100 = 0 then " +
      deleted +
      " else 0 end from n;"
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000000), r(i, k, s) as (select i, "
      "1 + i % 10000, " +
      l + " - 400 * 86400 + i * 34 from n) insert into clocking (pc, pr, t, ot, gd, en, ty, ds, r, aid, stat, cn, "
      "scn, tstamp) select i % 2, 1, s, s, 0, 'E' || k, 0, 101, 1, 0, i % 2, k, cast(1000 + k as text), s from r;"
      "with recursive n(i) as (select 0 union all select i + 1 from n where i < 99999) "
      "insert into hour (en, date) select 'E' || (1 + i % 10000), " +
      l + " - (370 - i / 10000) * 86400 - 43200 from n;"
      "with recursive n(i) as (select 0 union all select i + 1 from n where i < 9999) "
      "insert into leave (en, fromdate, todate) select 'E' || (1 + i), " + l + " - (i % 400) * 86400 - 43200, " + l +
      " - (i % 400) * 86400 - 43200 from n;";
  if (!p_indexes)
    for (int i = 0; const char* index = sqlbits_index_statement(i); i++) {
      std::string name = std::string(index).substr(std::string(index).find("EXISTS ") + 7);
      sql += "drop index " + name.substr(0, name.find(' ')) + ";";
    }
  return sql + "commit;";
}

struct Hold {
  double max = 0, total = 0, cpu_max = 0;
  int slices = 0, at = 0;
  std::vector<double> all;
  void add(double p_s) {
    if (p_s > max) at = slices;
    max = std::max(max, p_s);
    total += p_s;
    slices++;
    all.push_back(p_s);
  }
  int over(double p_s) const { return int(std::count_if(all.begin(), all.end(), [&](double x) { return x > p_s; })); }
  double p99() const {
    std::vector<double> v = all;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
  }
};

// Slices of the machine until it stands past the chore's instruction.
Hold slices(vm_t* p_vm, const char* p_mnemonic) {
  core::Code c;
  c.add(p_mnemonic);
  c.add("JUMPA", {1});  // stands just past the chore at no cost
  state_set_code(p_vm, c.bytes.data(), int32_t(c.bytes.size()));
  p_vm->ip = 0;
  p_vm->reg->_wait = 0;
  Hold h;
  while (p_vm->ip == 0 && h.slices < 100000) {
    double w0 = now_s(), c0 = thread_cpu_s();
    state_run_code(p_vm, 0);
    h.cpu_max = std::max(h.cpu_max, thread_cpu_s() - c0);
    h.add(now_s() - w0);
  }
  return h;
}

double statement_s(sqlite3* p_db, const std::string& p_sql) {
  double w0 = now_s();
  vindle_sql_single_statement(p_db, "chore_bench", "%s", p_sql.c_str());
  return now_s() - w0;
}

void BM_ChoreHold(benchmark::State& state) {
  bool built = state.range(0) != 0;
  state_ins_register_all();
  testkit::TempRoot root;
  core::Tree tree;
  globaldata_t* gd = tree.us->gd;
  std::string path = root.create_database();
  int64_t local = 0;
  utils_get_localtime64(&local, nullptr);
  testkit::Db(path).exec(rows(local, built));
  vindle_db_init(&gd->db, path.c_str());
  gd->KeepClockings = 365;
  gd->deleteperiod = 0;
  // No uncollected row is that old: the check looks through what it can.
  gd->ScheduleOldDataTime = 500 * kDay;
  gd->ScheduleCheckOldDataInterval = 1;
  Hold truncc, purge;
  double chore1 = 0;
  long long before = testkit::Db(path).int64("select count(*) from clocking");
  for (auto _ : state) {
    if (built) {
      truncc = slices(tree.vm, "TRUNCC");
    } else {
      int64_t cut = local - 365 * kDay;
      double c0 = thread_cpu_s();
      truncc.add(statement_s(gd->db, "update leave set deleted = " + std::to_string((long long)timebase_now()) +
                                         " where todate < " + std::to_string(cut) + ";") +
                 statement_s(gd->db, "delete from hour where date < " + std::to_string(cut) + ";") +
                 statement_s(gd->db, "delete from clocking where t < " + std::to_string(cut) + " or (t < " +
                                         std::to_string(cut) + " and pc =1);"));
      truncc.cpu_max = thread_cpu_s() - c0;
    }
    if (built) {
      purge = slices(tree.vm, "DELETE_DB_ENTRIES");
    } else {
      // The 27 statements whole: one slice ran them all.
      const char* tables[] = {"emp", "dept", "area", "branch", "brand", "card", "cat", "center", "company",
                              "empaccess", "empproc", "emptype", "gloproc", "holiday", "job", "leave",
                              "leavetype", "menucat", "menuitem", "payroll", "payscale", "seq", "sms",
                              "timezone", "timezoneset", "unknowncard", "workgroup"};
      std::string cut = std::to_string((long long)timebase_now() - (long long)gd->deleteperiod);
      double c0 = thread_cpu_s(), all = 0;
      for (const char* table : tables)
        all += statement_s(gd->db, std::string("delete from ") + table + " where deleted > 0 and deleted < " + cut +
                                       (std::string(table) == "card" ? " and cnv >= 0;" : ";"));
      purge.add(all);
      purge.cpu_max = thread_cpu_s() - c0;
    }
    double w0 = now_s();
    schedule_run_chore1(tree.vm, timebase_now());
    chore1 = now_s() - w0;
    state.SetIterationTime(truncc.max);
  }
  // The wall time of the smallest write transaction on this disk: every
  // chore slice that changes rows pays it once.
  std::vector<double> floor;
  for (int i = 0; i < 21; i++) floor.push_back(statement_s(gd->db, "update _info set sdt_count = sdt_count + 1 where id = 1;"));
  std::sort(floor.begin(), floor.end());
  state.counters["commit_floor_ms"] = floor[10] * 1000;
  testkit::Db check(path);
  state.counters["truncc_max_ms"] = truncc.max * 1000;
  state.counters["truncc_slices"] = truncc.slices;
  state.counters["truncc_cpu_max_ms"] = truncc.cpu_max * 1000;
  state.counters["purge_cpu_max_ms"] = purge.cpu_max * 1000;
  state.counters["truncc_p99_ms"] = truncc.p99() * 1000;
  state.counters["truncc_max_at"] = truncc.at;
  state.counters["truncc_over_20ms"] = truncc.over(0.020);
  state.counters["truncc_total_s"] = truncc.total;
  state.counters["purge_max_ms"] = purge.max * 1000;
  state.counters["purge_slices"] = purge.slices;
  state.counters["chore1_ms"] = chore1 * 1000;
  state.counters["clockings_deleted"] = double(before - check.int64("select count(*) from clocking"));
  state.counters["hours_left"] = double(check.int64("select count(*) from hour"));
  state.counters["cards_left"] = double(check.int64("select count(*) from card"));
  vindle_db_kill(&gd->db);
}
BENCHMARK(BM_ChoreHold)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
