// The terminal's main loop against simulated boards on a pty and a real
// database file:
//   BM_IdlePass       CPU time of one main-loop pass with four idle boards
//                     (the 100 ms line wait and packet pauses are sleeps);
//   BM_CardToClocking CPU time of the passes from a card packet's arrival
//                     to the stored sequence's clocking row, beyond the
//                     idle cost of those passes (total_ms: with it);
//   BM_ProgramRss     resident size of the real program with four boards;
//   BM_AccessCardToCommit  the same road with the access sequence (TNA,
//                     ACCESS, relays, CLOCK) up to the committed row,
//                     beyond idle passes (goal 3 ms);
//   BM_ClockToCommit  CLOCK's hold of the main thread with the pending
//                     store's sync (goal 1.5 ms), and the time from CLOCK
//                     to the row seen by a second connection (median 5 ms,
//                     p99 25 ms);
//   BM_ThousandClocks 1,000 CLOCKs from four machines into 100,000 rows:
//                     commits/s (goal 200 and 0.7 x a raw sqlite3 loop of
//                     the same writes) and the main pass CPU meanwhile (2 ms).
//   BM_GenerateBuiltin time of one generation of each built-in row with a
//                     generator, copy included (bytes: the code's size);
//   BM_GenerateNetworkPage real time of a generation of the network page,
//                     whose notifier starts in the background (goal 1 ms
//                     with a notifier that keeps running);
//   BM_DefaultCard    through the generated time clock (-100) with four
//                     boards: CPU of the passes from a card to the relay
//                     command on the wire and to the committed clocking row,
//                     beyond the idle cost and the fixed waits.
//   BM_HeldDatabase   the main loop's longest hold by the database (time:
//                     the longest of the information row's call, CLOCK's
//                     and a card lookup between two passes; goal under
//                     200 ms) while another connection holds a read
//                     transaction for 2 s (/0) or a write transaction for
//                     5 s (/1); a card in the middle of the hold: time to
//                     its clocking in line and its longest pass; the
//                     longest pass (line waits included); the rows arrive
//                     after the hold.  /2 the same without a hold.
//   BM_DefaultCardHistory the same with random search on every card, 10,000
//                     employees with cards and range(0) clockings (1,000,
//                     100,000, 1,000,000; built once per size in one
//                     transaction); range(1) 1 when the cards carry a text
//                     number (history by scn, else by cn); range(2) 0 drops
//                     the history and retention indexes first (a database
//                     from before them): goal 3 ms to the row at every size.
// Goals: both CPU figures at most 2 ms, the RSS at most 8 MiB, a generation
// at most 100 us, card to relay 2 ms and to the row 3 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <algorithm>
#include <thread>
#include <chrono>
#include <vector>

#include "../bus/tests/bus_rig.h"
#include "../machine/tests/core_code.h"
#include "clock_main.h"
#include "clocking_writer.h"
#include "generate.h"
#include "generate_menu.h"
#include "handshake.h"
#include "idle.h"
#include "libvindle.h"
#include "sqlbits_retention.h"
#include "sqlbits_settings.h"
#include "state_loader.h"
#include "opcodes.h"
#include "state_ins_register.h"
#include "state_interp.h"
#include "words.h"

namespace {

const char* kSequence =
    "top:\n  IF == 2 1 idle\n  SETREG 2 0\n  CLRREG 54\n"
    "  STRCATC 54 \"insert into clocking (en, ty) values ('\"\n  STRCATR 54 64\n  STRCATC 54 \"', 1);\"\n"
    "  SQLSTR 41 54\n  CLRREG 114\n  STRCATR 114 63\n  JUMPA top\nidle:\n  DELAY 5000\n  JUMPA top\n";

const char* kAccessSequence =
    "top:\n  IF == 2 1 idle\n  SETREG 2 0\n  TNA 0\n  ACCESS 0\n  DNEW 0\n  DRELAYB\n  DSEND\n  CLOCK\n"
    "  JUMPA top\nidle:\n  DELAY 5000\n  JUMPA top\n";

void fill_database(const std::string& p_path, bool p_bound, const char* p_sequence = kSequence) {
  testkit::Db db(p_path);
  db.exec("update thisdev set initialised = 1, defaultseq = 10, language = 'english', defaultmodel = 3, "
          "internettimeonboot = 0 where id = 1;");
  db.exec("insert into model (id, lcdwidth, lcdheight) values (3, 20, 4);");
  db.exec("insert into area (id, desc) values (1, 'Site');");
  db.exec("insert into emp (en, enint, dn) values ('E1', 1, 'Ann');");
  db.exec("insert into card (lcn, ecn, en) values (1001, 1, 'E1');");
  if (p_bound)
    db.exec("insert into _daughterinfo (serial, addr, rcode) values (101, 1, 1), (102, 2, 1), (103, 3, 1), "
            "(104, 4, 1);");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.db, "insert into seq (id, source) values (10, ?);", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, p_sequence, -1, SQLITE_STATIC);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (p_sequence == kAccessSequence) {
    db.exec("insert into daughter (serial, ae1, ca1, in1, out1, inarb1, outarb1, rdms, td1, defaultpayroll) values "
            "(101, 3, 0, 10, 20, 1, 2, 1000, 3, 1), (102, 3, 0, 10, 20, 1, 2, 1000, 3, 1), "
            "(103, 3, 0, 10, 20, 1, 2, 1000, 3, 1), (104, 3, 0, 10, 20, 1, 2, 1000, 3, 1);");
    db.exec("insert into area (id, desc) values (10, 'Inside'), (20, 'Outside');");
    db.exec("update emp set carea = 20, cstat = 0;");
    db.exec("insert into empaccess (en, serial) values ('E1', 0);");
  }
}

double thread_cpu_s() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The terminal in-process with four bound boards, configured and running.
struct Terminal {
  BusRig rig;
  std::string dbpath;
  clock_loop_t loop;
  // p_rows: more rows before start-up (board settings are read once, when
  // the boards are bound).
  explicit Terminal(const char* p_sequence = kSequence, const char* p_rows = nullptr) {
    rs485_reset_timing();
    state_ins_register_all();
    dbpath = rig.root.create_database("/var/local/data/varnclock.db");
    fill_database(dbpath, true, p_sequence);
    if (p_rows) testkit::Db(dbpath).exec(p_rows);
    rig.root.write_file("/var/local/data/SerialNumber.txt", "4321\n");
    rig.root.write_file("/etc/hostname", "VHKQ4321\n");
    for (int a = 1; a <= 4; a++) rig.sim.add_board(uint16_t(100 + a), a);
    vindle_db_init(&rig.us->gd->db, dbpath.c_str());
    sqlbits_load_db_conf(rig.us->evm);
    rig.us->gd->SerialNumber = 4321;
    clock_loop_init(&loop);
    state_reset_addressing();
    state_set_addressing_dwell(100, 100);
    utils_reset_general_broadcast();
    for (int a = 1; a <= 4; a++) {
      state_load_code(rig.us->dvm[a], 10);
      rig.us->dvm[a]->ip = -1;
    }
    state_manage_address_state(rig.us->evm, 2, &loop.tv_busyexpiretime);
    // Run until every board confirmed and was configured.
    for (int i = 0; i < 400; i++) {
      clock_main_pass(rig.us, &loop);
      bool all = true;
      for (int b = 0; b < 4; b++) all = all && rig.sim.state(b).options >= 0;
      if (all && testkit::Db(dbpath).int64("select count(*) from _daughterinfo where rcode = 1") == 4 &&
          !rig.us->gs->BusyListening && rig.us->gs->ConfigureDaughter[4] == 0)
        break;
    }
  }
  ~Terminal() {
    clocking_writer_stop(-1);
    vindle_db_kill(&rig.us->gd->db);
  }
  long long clockings() const { return testkit::Db(dbpath).int64("select count(*) from clocking"); }
};

void BM_IdlePass(benchmark::State& state) {
  Terminal t;
  for (auto _ : state) {
    double c0 = thread_cpu_s();
    clock_main_pass(t.rig.us, &t.loop);
    state.SetIterationTime(thread_cpu_s() - c0);
  }
  state.counters["configured"] = t.rig.sim.state(3).options >= 0 ? 1 : 0;
}
BENCHMARK(BM_IdlePass)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// CPU of the passes from a card on board 1 to its committed row, beyond
// the idle cost of a pass.
void card_to_row(benchmark::State& state, const char* p_sequence) {
  Terminal t(p_sequence);
  double idle = 0;
  for (int i = 0; i < 20; i++) {
    double c0 = thread_cpu_s();
    clock_main_pass(t.rig.us, &t.loop);
    idle += thread_cpu_s() - c0;
  }
  idle /= 20;
  int passes = 0;
  double total = 0;
  for (auto _ : state) {
    long long before = t.clockings();
    t.rig.sim.present_card(0, 1, 1001, 32);
    double cpu = 0;
    int n = 0;
    for (; n < 200 && t.clockings() == before; n++) {
      double c0 = thread_cpu_s();
      clock_main_pass(t.rig.us, &t.loop);
      cpu += thread_cpu_s() - c0;
    }
    passes += n;
    total += cpu;
    double beyond = cpu - n * idle;
    state.SetIterationTime(beyond > 0 ? beyond : 0);
  }
  state.counters["passes"] = benchmark::Counter(passes, benchmark::Counter::kAvgIterations);
  state.counters["total_ms"] = benchmark::Counter(total * 1000, benchmark::Counter::kAvgIterations);
  state.counters["idle_pass_ms"] = idle * 1000;
}

void BM_CardToClocking(benchmark::State& state) { card_to_row(state, kSequence); }
BENCHMARK(BM_CardToClocking)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_AccessCardToCommit(benchmark::State& state) { card_to_row(state, kAccessSequence); }
BENCHMARK(BM_AccessCardToCommit)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One granted clocking of E1 on machine p_addr, as the access sequence
// leaves the registers.
void clock_on(unitedstates_t* p_us, int p_addr, const core::Code& p_code, int p_i) {
  vm_t* vm = p_us->dvm[p_addr];
  vm->serial = 100 + p_addr;
  vm_registers_t* r = vm->reg;
  snprintf(r->cen, sizeof r->cen, "E1");
  snprintf(r->scn, sizeof r->scn, "1001");
  r->icn = 1;
  r->crid = 1;
  r->nade = 0;
  r->clty = 0;
  r->ct = 0;
  r->ntd = p_i & 1;
  r->naa = (p_i & 1) ? 10 : 20;
  state_set_code(vm, p_code.bytes.data(), int32_t(p_code.bytes.size()));
  state_run_code(vm, 0);
}

core::Code clock_code() {
  core::Code c;
  c.add("CLOCK");
  c.add("EXITSEQ");
  return c;
}

void BM_ClockToCommit(benchmark::State& state) {
  Terminal t(kAccessSequence);
  core::Code code = clock_code();
  testkit::Db second(t.dbpath);
  std::vector<double> latency;
  int i = 0;
  for (auto _ : state) {
    long long before = second.int64("select count(*) from clocking");
    double w0 = now_s();
    clock_on(t.rig.us, 1 + i % 4, code, i);
    double held = now_s() - w0;
    // Polled once a millisecond: a tighter reader mostly measures its own
    // shared lock colliding with the commit.
    while (second.int64("select count(*) from clocking") == before) usleep(1000);
    latency.push_back((now_s() - w0) * 1000);
    state.SetIterationTime(held);
    i++;
  }
  std::sort(latency.begin(), latency.end());
  state.counters["commit_median_ms"] = latency[latency.size() / 2];
  state.counters["commit_p99_ms"] = latency[std::min(latency.size() - 1, latency.size() * 99 / 100)];
}
BENCHMARK(BM_ClockToCommit)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_HeldDatabase(benchmark::State& state) {
  const bool write = state.range(0) == 1;
  const bool none = state.range(0) == 2;  // the same without a hold, for comparison
  const double hold_s = write ? 5.0 : 2.0;
  Terminal t(kAccessSequence);
  core::Code code = clock_code();
  testkit::Db other(t.dbpath);
  double longest = 0, info_ms = 0, clock_ms = 0, card_ms = -1, card_pass = 0, lookup = 0;
  long long arrived = 0;
  auto waiting = [&] { return (long long)clocking_writer_queued() + t.clockings(); };
  for (auto _ : state) {
    long long before = t.clockings();
    if (!none) other.exec(write ? "begin immediate;" : "begin; select count(*) from clocking;");
    double w0 = now_s();
    sqlbits_add_info_clocking(t.rig.us->evm, 55, "", 4711, 0, "Unknown card", 0);
    info_ms = (now_s() - w0) * 1000;
    double c0 = now_s();
    clock_on(t.rig.us, 2, code, 1);
    clock_ms = (now_s() - c0) * 1000;
    longest = std::max(info_ms, clock_ms);
    // Idle passes for half the hold, then a card on board 1 up to its
    // clocking in line (its passes counted apart: they hold the bus for the
    // sequence's own packets and waits), then idle passes again.
    double card_at = 0;
    long long at_card = 0;
    while (now_s() - w0 < hold_s) {
      if (card_at == 0 && now_s() - w0 >= hold_s / 2) {
        at_card = waiting();
        t.rig.sim.present_card(0, 1, 1001, 32);
        card_at = now_s();
      }
      double p0 = now_s();
      clock_main_pass(t.rig.us, &t.loop);
      double pass = (now_s() - p0) * 1000;
      // A card lookup between two passes: what the database costs the loop.
      double l0 = now_s();
      int32_t n = 0;
      vindle_get_int32_from_sql(t.rig.us->gd->db, "card lookup", "select count(*) from card where lcn = 1001;", &n);
      lookup = std::max(lookup, (now_s() - l0) * 1000);
      if (card_at != 0 && card_ms < 0) {
        card_pass = std::max(card_pass, pass);
        if (waiting() > at_card) card_ms = (now_s() - card_at) * 1000;
      } else {
        longest = std::max(longest, pass);
      }
    }
    if (!none) other.exec("commit;");
    for (int i = 0; i < 20000 && (clocking_writer_queued() > 0 || t.clockings() < before + 3); i++) {
      double p0 = now_s();
      clock_main_pass(t.rig.us, &t.loop);
      longest = std::max(longest, (now_s() - p0) * 1000);
    }
    arrived = t.clockings() - before;
    state.SetIterationTime(std::max({lookup, info_ms, clock_ms}) / 1000);
  }
  state.counters["longest_db_hold_ms"] = std::max({lookup, info_ms, clock_ms});
  state.counters["longest_lookup_ms"] = lookup;
  state.counters["longest_pass_ms"] = longest;
  state.counters["info_row_call_ms"] = info_ms;
  state.counters["clock_call_ms"] = clock_ms;
  state.counters["card_to_line_ms"] = card_ms;
  state.counters["card_longest_pass_ms"] = card_pass;
  state.counters["rows_arrived"] = double(arrived);
}
BENCHMARK(BM_HeldDatabase)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

const char* kBulk =
    "with recursive n(i) as (select 1 union all select i + 1 from n where i < 100000) insert into clocking (pc, pr, "
    "t, ot, gd, en, ty, ds, r, aid, stat, cn, scn, del, dt1, dt2, tstamp, fpq) select 1, 1, 1600000000 + i, "
    "1600000000 + i, 0, 'E' || (i % 50), 0, 101, 1, 10, i % 2, i % 50, '', 0, 0, '', 1600000000 + i, 0 from n;";

// The same writes as the writer's, one transaction each, straight into SQLite.
double raw_rate(const std::string& p_path, int p_n) {
  testkit::Db db(p_path);
  double t0 = now_s();
  for (int i = 0; i < p_n; i++) {
    char* sql = sqlite3_mprintf(
        "begin immediate; update emp set cstat = %d, cstattime = %d, tstamp = %d where en = 'E1' and (cstattime is "
        "null or cstattime <= %d); update emp set carea = %d, careatime = %d, tstamp = %d where en = 'E1' and "
        "(careatime is null or careatime <= %d); insert into clocking (pc, pr, t, ot, gd, en, ty, ds, r, aid, stat, "
        "cn, scn,del,dt1,dt2,tstamp,fpq) values (0, 0, %d, %d, 0, 'E1', 0, %d, 1, %d, %d, 1, '1001',0,0,'',%d, 0); "
        "commit;",
        i & 1, 1700000000 + i, 1700000000 + i, 1700000000 + i, (i & 1) ? 10 : 20, 1700000000 + i, 1700000000 + i,
        1700000000 + i, 1700000000 + i, 1700000000 + i, 101 + i % 4, (i & 1) ? 10 : 20, i & 1, 1700000000 + i);
    sqlite3_exec(db.db, sql, nullptr, nullptr, nullptr);
    sqlite3_free(sql);
  }
  return p_n / (now_s() - t0);
}

void BM_ThousandClocks(benchmark::State& state) {
  Terminal t(kAccessSequence);
  testkit::Db(t.dbpath).exec(kBulk);
  std::string raw_path = t.rig.root.create_database("/var/local/data/raw.db");
  {
    testkit::Db raw(raw_path);
    raw.exec("insert into emp (en, enint, dn, carea) values ('E1', 1, 'Ann', 20);");
    raw.exec(kBulk);
  }
  core::Code code = clock_code();
  double rate = 0, pass_cpu = 0;
  // The raw loop runs before and after, so that a change of the disk's load
  // during the run weighs on both sides alike.
  double raw = raw_rate(raw_path, 500);
  for (auto _ : state) {
    double w0 = now_s();
    for (int i = 0; i < 1000; i++) clock_on(t.rig.us, 1 + i % 4, code, i);
    double submitted = now_s() - w0;
    int passes = 0;
    double cpu = 0;
    while (clocking_writer_queued() > 0) {
      double c0 = thread_cpu_s();
      clock_main_pass(t.rig.us, &t.loop);
      cpu += thread_cpu_s() - c0;
      passes++;
    }
    double all = now_s() - w0;
    rate = 1000 / all;
    pass_cpu = passes ? cpu / passes : 0;
    state.SetIterationTime(all);
    state.counters["submit_s"] = submitted;
  }
  raw = (raw + raw_rate(raw_path, 500)) / 2;
  state.counters["commits_per_s"] = rate;
  state.counters["raw_commits_per_s"] = raw;
  state.counters["ratio_to_raw"] = rate / raw;
  state.counters["pass_cpu_ms"] = pass_cpu * 1000;
  state.counters["rows"] = double(t.clockings());
}
BENCHMARK(BM_ThousandClocks)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

std::string clock_binary() {
  char buf[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? size_t(n) : 0);
  return self.substr(0, self.rfind('/')) + "/clock";
}

long rss_kib(pid_t p_pid) {
  std::ifstream f("/proc/" + std::to_string(p_pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void BM_ProgramRss(benchmark::State& state) {
  testkit::TempRoot root;
  std::string db = root.create_database("/var/local/data/varnclock.db");
  fill_database(db, true);
  root.write_file("/var/local/data/SerialNumber.txt", "4321\n");
  root.write_file("/etc/hostname", "VHKQ4321\n");
  simboard::Bus bus;
  for (int a = 1; a <= 4; a++) bus.add_board(uint16_t(100 + a), a);
  std::string bin = clock_binary();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ATTN_CLOCK_TIME_SCALE", "0.02", 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(bin.c_str(), bin.c_str(), "--nofpreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  testkit::wait_for([&] {
    for (int b = 0; b < 4; b++)
      if (bus.state(b).options < 0) return false;
    return true;
  }, 20000);
  bus.present_card(0, 1, 1001, 32);
  usleep(1500000);
  long kib = 0;
  for (auto _ : state) kib = rss_kib(pid);
  state.counters["rss_kib"] = double(kib);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_ProgramRss)->Iterations(1);


std::string shipped_words() {
  std::ifstream in(std::string(ATTN_SOURCE_DIR_DEFAULT) + "/lang/english.lang");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<const state_generator_entry*> built_rows() {
  std::vector<const state_generator_entry*> rows;
  for (size_t i = 0; i < gStateGeneratorCount; i++)
    if (gStateGenerators[i].generate != nullptr || gStateGenerators[i].generate_arg != nullptr)
      rows.push_back(&gStateGenerators[i]);
  return rows;
}

void BM_GenerateBuiltin(benchmark::State& state) {
  const state_generator_entry* row = built_rows()[size_t(state.range(0))];
  testkit::TempRoot root;
  root.write_file("/usr/local/bin/english.lang", shipped_words());
  words_init();
  words_load("english", 3);
  unitedstates_t* us = nullptr;
  state_init(&us);
  us->gd->DefaultModel = 3;
  us->gd->DateFormat = 6;
  vm_t* vm = us->dvm[1];
  vm->dreg->lcdtx = 20;
  vm->dreg->lcdty = 4;
  state.SetLabel(row->name);
  for (auto _ : state) {
    int32_t r = row->generate != nullptr ? row->generate(vm) : row->generate_arg(vm, row->arg);
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = vm->codesize;
  state_kill(&us);
}
BENCHMARK(BM_GenerateBuiltin)->DenseRange(0, int(built_rows().size()) - 1)->Unit(benchmark::kMicrosecond);

// The network page starts its notifier in the background at each
// generation: real time the main loop is held, with a notifier that exits
// at once (0) and with one that keeps running (1; goal under 1 ms).
void BM_GenerateNetworkPage(benchmark::State& state) {
  testkit::TempRoot root;
  root.write_file("/usr/local/bin/english.lang", shipped_words());
  root.write_file("/usr/local/bin/ipnotify",
                  state.range(0) == 1 ? "#!/bin/sh\nexec sleep 5\n" : "#!/bin/sh\nexit 0\n", 0755);
  words_init();
  words_load("english", 3);
  unitedstates_t* us = nullptr;
  state_init(&us);
  us->gd->DefaultModel = 3;
  vm_t* vm = us->dvm[1];
  vm->dreg->lcdtx = 20;
  vm->dreg->lcdty = 4;
  for (auto _ : state) benchmark::DoNotOptimize(state_generate_sequence_show_ip(vm));
  state_kill(&us);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}
BENCHMARK(BM_GenerateNetworkPage)->Arg(0)->Arg(1)->ArgName("keeps_running")->Iterations(100)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);

std::string missing_default_handlers() {
  state_ins_register_all();
  std::string names;
  for (int op : {OP_WAITC, OP_TNA, OP_ACCESS, OP_CLOCK, OP_UNKNOWNCARD, OP_CAMCAPTURE, OP_RANDOMCHECK})
    if (state_get_handler(op) == nullptr) names += std::string(" ") + opcode_by_number(op)->mnemonic;
  return names;
}

bool relay_sent(const BusRig& p_rig, size_t p_from) {
  auto packets = p_rig.sim.master_packets();
  for (size_t i = p_from; i < packets.size(); i++)
    if (packets[i].has(0x4F)) return true;
  return false;
}

const char* kDefaultRows =
    "update thisdev set defaultseq = 0 where id = 1;"
    "insert into area (id, desc) values (0, 'Outside');"
    "insert into daughter (serial, model, defaultpayroll, inarb1, outarb1, rdms) values "
    "(101, 3, 1, 1, 1, 3000);";

// 10,000 employees with a card each (E1 with card 1001 is there already)
// and p_clockings rows spread over them, newest last; p_scn gives the cards
// and rows a text number.
std::string history_rows(long long p_clockings, bool p_scn, bool p_indexes) {
  std::string scn = p_scn ? "cast(1000 + k as text)" : "''";
  std::string sql =
      "begin;"
      "update daughter set randomcheck = 100, randomchecktotal = 100, checktime = 3600, rcrelay = 1, "
      "rcrelayms = 3000 where serial = 101;"
      "with recursive n(i) as (select 2 union all select i + 1 from n where i < 10000) "
      "insert into emp (en, enint, dn) select 'E' || i, i, 'Emp ' || i from n;"
      "with recursive n(i) as (select 2 union all select i + 1 from n where i < 10000) "
      "insert into card (lcn, ecn, en) select 1000 + i, i, 'E' || i from n;";
  if (p_scn) sql += "update card set scn = cast(lcn as text);";
  sql += "with recursive n(i) as (select 1 union all select i + 1 from n where i < " + std::to_string(p_clockings) +
         "), r(i, k, s) as (select i, 1 + i % 10000, strftime('%s', 'now') - 86400 * 365 + i * (86400 * 365 / " +
         std::to_string(p_clockings) + ") from n) insert into clocking (pc, pr, t, ot, gd, en, ty, ds, r, aid, stat, "
         "cn, scn, tstamp) select i % 2, 1, s, s, 0, 'E' || k, 0, 101, 1, 0, i % 2, k, " +
         scn + ", s from r;";
  if (!p_indexes)
    for (int i = 0; const char* index = sqlbits_index_statement(i); i++) {
      std::string name = index;
      name = name.substr(name.find("EXISTS ") + 7);
      sql += "drop index " + name.substr(0, name.find(' ')) + ";";
    }
  return sql + "commit;";
}

void default_card(benchmark::State& state, const std::string& p_rows) {
  std::string missing = missing_default_handlers();
  if (!missing.empty()) {
    state.SkipWithError(("handlers not registered yet:" + missing).c_str());
    for (auto _ : state) {
    }
    return;
  }
  Terminal t(kSequence, p_rows.c_str());
  t.rig.root.write_file("/usr/local/bin/english.lang", shipped_words());
  words_init();
  words_load("english", 3);
  t.rig.us->gd->DefaultSequence = STATE_SEQUENCE_DEFAULT;
  for (int a = 1; a <= 4; a++) state_load_code(t.rig.us->dvm[a], STATE_SEQUENCE_DEFAULT);
  // The simulated boards read the bus on their own threads: each pass is
  // followed by a short sleep so a command sent in it is seen before the
  // next pass (sleeping costs no CPU of this thread; the idle passes get
  // the same rhythm).
  auto pass = [&] {
    double c0 = thread_cpu_s();
    clock_main_pass(t.rig.us, &t.loop);
    double c = thread_cpu_s() - c0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return c;
  };
  double idle = 0;
  for (int i = 0; i < 50; i++) idle += pass();
  idle /= 50;
  double to_relay = 0, to_row = 0;
  int cards = 0, relays = 0;
  for (auto _ : state) {
    long long before = t.clockings();
    size_t from = t.rig.sim.master_packets().size();
    t.rig.sim.present_card(0, 1, 1001, 32);
    double cpu = 0, relay = -1, row = -1;
    for (int n = 1; n <= 400 && (relay < 0 || row < 0); n++) {
      cpu += pass();
      if (relay < 0 && relay_sent(t.rig, from)) relay = cpu - n * idle;
      if (row < 0 && t.clockings() > before) row = cpu - n * idle;
    }
    if (relay >= 0) {
      to_relay += relay > 0 ? relay : 0;
      relays++;
    }
    to_row += row > 0 ? row : 0;
    cards++;
    state.SetIterationTime(row > 0 ? row : 0);
    // Let the granted screen and the 1 s hold pass before the next card.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) pass();
  }
  if (relays < cards) state.SkipWithError("a card sent no relay command");
  state.counters["to_relay_ms"] = relays ? to_relay * 1000 / relays : 0;
  state.counters["to_row_ms"] = cards ? to_row * 1000 / cards : 0;
  state.counters["searches"] = double(testkit::Db(t.dbpath).int64("select count(*) from clocking where ty = 64"));
}

void BM_DefaultCard(benchmark::State& state) { default_card(state, kDefaultRows); }
BENCHMARK(BM_DefaultCard)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_DefaultCardHistory(benchmark::State& state) {
  default_card(state, std::string(kDefaultRows) + history_rows(state.range(0), state.range(1) != 0, state.range(2) != 0));
}
BENCHMARK(BM_DefaultCardHistory)
    ->ArgsProduct({{1000, 100000, 1000000}, {1, 0}, {0, 1}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
