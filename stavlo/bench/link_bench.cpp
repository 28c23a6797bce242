// The service binary against the PC end on loopback, production logging:
// a 10,000-row select of clocking streamed as XML (and the sqlite3 shell
// printing the same rows, for the ratio), the round trip of a one-row
// select and of .w; (command sent to last byte, median in a counter), and
// whole short sessions (connect, greeting, answer, .w;, reply, close) by 1
// and 4 clients.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../tests/service_rig.h"

namespace {

rig::Service* service() {
  static std::unique_ptr<rig::Service> svc = [] {
    auto s = std::make_unique<rig::Service>();
    s->db().exec("update thisdev set log=1;"
                 "with recursive n(i) as (select 1 union all select i+1 from n where i < 10000) "
                 "insert into clocking (pc, pr, t, ot, gd, en, ty, ds, r, aid, stat, cn, scn, del, dt1, "
                 "dt2, tstamp, fpq) select 0, 0, 1700000000+i, 1700000000+i, 0, 'E'||i, 0, 123, 1, 3, 2, "
                 "100000+i, '', 0, 0, 'in', 1700000000+i, 0 from n;");
    if (!s->start()) abort();
    return s;
  }();
  return svc.get();
}

void BM_Select10000Rows(benchmark::State& state) {
  rig::Service* svc = service();
  sim::PcClient pc;
  if (!svc->open(pc)) {
    state.SkipWithError("no session");
    return;
  }
  int64_t rows = 0;
  // Parsing and freeing the checked reply stay outside the timed part.
  std::string doc;
  sim::Reply r;
  for (auto _ : state) {
    doc = pc.command_raw("select * from clocking;", 60000);
    state.PauseTiming();
    r = sim::parse_reply(doc);
    bool whole = r.rows_reported == 10000 && r.rows.size() == 10000 && r.rows[0].size() == 19;
    state.ResumeTiming();
    if (!whole) {
      state.SkipWithError("short reply");
      return;
    }
    rows += r.rows_reported;
  }
  state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Select10000Rows)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 1: with -header, the shell's nearest form to a reply with names.
void BM_Sqlite3ShellSameRows(benchmark::State& state) {
  rig::Service* svc = service();
  std::string cmd = std::string("sqlite3 ") + (state.range(0) ? "-header " : "") +
                    svc->root.path(rig::kDb) + " 'select * from clocking;' > /dev/null";
  int64_t rows = 0;
  for (auto _ : state) {
    if (system(cmd.c_str()) != 0) {
      state.SkipWithError("sqlite3 failed");
      return;
    }
    rows += 10000;
  }
  state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Sqlite3ShellSameRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first command of a fresh session (the peer has just answered) and
// the next ones of a running session: select 1 as a; (header, row,
// footer) and .w; (one fixed text).  Time from command sent to last byte;
// the median goes into a counter, as stalls show in the mean first.
void one_row_round_trip(benchmark::State& state, const char* p_command, bool p_fresh) {
  rig::Service* svc = service();
  sim::PcClient pc;
  if (!p_fresh && !svc->open(pc)) {
    state.SkipWithError("no session");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    if (p_fresh) {
      state.PauseTiming();
      bool opened = svc->open(pc);
      state.ResumeTiming();
      if (!opened) {
        state.SkipWithError("no session");
        return;
      }
    }
    auto t0 = std::chrono::steady_clock::now();
    std::string doc = pc.command_raw(p_command);
    auto t1 = std::chrono::steady_clock::now();
    if (doc.empty()) {
      state.SkipWithError("no reply");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us.empty() ? 0 : us[us.size() / 2];
}
BENCHMARK_CAPTURE(one_row_round_trip, select_first, "select 1 as a;", true)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(one_row_round_trip, select_next, "select 1 as a;", false)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(one_row_round_trip, whoami_next, ".w;", false)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

// With 4 clients a new connection can arrive before the service has freed
// the slot of a client's last one; the service then closes it at once (at
// most 4 accepted).  Such refusals are retried and counted.
void BM_ShortSession(benchmark::State& state) {
  rig::Service* svc = service();
  int64_t refused = 0;
  for (auto _ : state) {
    for (int attempt = 0;; ++attempt) {
      sim::PcClient pc;
      if (svc->open(pc) && pc.command(".w;").rows.size() == 1) break;
      if (attempt == 50) {
        state.SkipWithError("session failed");
        return;
      }
      ++refused;
    }
  }
  state.counters["sessions/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["refused"] = double(refused);
}
BENCHMARK(BM_ShortSession)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
