// Full template load of 500 cards into a simulated FS83 unit at the
// product's line pacing.  Reported per card: the wall time, and the CPU
// time of the terminal's own thread (the unit runs on its own thread), that
// is what the terminal spends beyond waiting for the unit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "libquelt.h"
#include "libvindle.h"
#include "platform/log.h"
#include "simreader.h"
#include "sqlbits_finger.h"
#include "state.h"
#include "testkit/testkit.h"
#include "words.h"

namespace {

constexpr int kCards = 500;

// Counts CPU time of the calling thread alone, so sleeps and the simulated unit's own thread add
// nothing to it.
double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_FullLoad500Cards(benchmark::State& state) {
  gLog_Error = gLog_Debug = gLog_Verbose = gLog_Kmsg = gLog_Clocking = 0;
  testkit::TempRoot root;
  root.write_file("/usr/local/bin/english.lang", "2 ?\n165 Loading\n166 fingers\n");
  words_init();
  words_load("english", 3);
  unitedstates_t* us = nullptr;
  state_init(&us);
  us->gd->fd485 = open("/dev/null", O_WRONLY);
  std::string path = root.create_database("/var/local/data/varnclock.db");
  vindle_db_init(&us->gd->db, path.c_str());
  {
    testkit::Db db(path);
    // One transaction around the 500 inserts, so the file is committed once and not per card.
    db.exec("begin;");
    for (int c = 1; c <= kCards; ++c) {
      simreader::Bytes t = simreader::Fs83::print(c);
      // The buffer gets one byte more than the encoded length, then shrinks to the length the
      // encoder returns, so no trailing zeros reach the database.
      std::string text(size_t(sqlbits_encoded_length(t.data(), int32_t(t.size()))) + 1, '\0');
      text.resize(size_t(sqlbits_encode_db(text.data(), t.data(), int32_t(t.size()))));
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db.db,
                         "insert into card (lcn, scn, en, fp, fpl, fpf, cnv) values (?, ?, 'E', ?, ?, "
                         "265, 1);",
                         -1, &st, nullptr);
      sqlite3_bind_int(st, 1, c);
      sqlite3_bind_text(st, 2, std::to_string(c).c_str(), -1, SQLITE_TRANSIENT);
      // SQLITE_TRANSIENT makes SQLite copy the text at once. The card number bound above needs
      // this, as its temporary string is gone before the step runs.
      sqlite3_bind_text(st, 3, text.c_str(), -1, SQLITE_TRANSIENT);
      // fpl takes the length of the encoded text, not of the raw template.
      sqlite3_bind_int(st, 4, int(text.size()));
      sqlite3_step(st);
      sqlite3_finalize(st);
    }
    db.exec("commit;");
  }
  simreader::Fs83 unit("/dev/ttyS0");
  // Ten places more than the cards, so capacity does not end the load early.
  unit.set_capacity(kCards + 10);
  fp_reader* r = quelt_init_reader(0, READER_TYPE_FS83 | READER_MODE_IDENTIFY, READER_ID_UNIT1, 0,
                                   0, 0, 0);
  vm_t* vm = us->dvm[1];
  double cpu = 0, wall = 0;
  int failed = 0;
  for (auto _ : state) {
    // Empties the unit before the clocks start, so each load begins from nothing and the deletion
    // is not measured.
    quelt_delete_all(r);
    double c0 = thread_cpu_s();
    auto w0 = std::chrono::steady_clock::now();
    // A failed load is counted, yet its time still goes into the averages: read them together with
    // failed_loads.
    if (sqlbits_read_finger(vm, r, -1) != 0) ++failed;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    cpu += thread_cpu_s() - c0;
  }
  // Cards over all iterations: one iteration gives 500, so 50 s of wall time would read as 100 ms
  // per card.
  double n = double(state.iterations()) * kCards;
  state.counters["wall_ms_per_card"] = wall * 1000.0 / n;
  state.counters["cpu_ms_per_card"] = cpu * 1000.0 / n;
  state.counters["failed_loads"] = failed;
  state.counters["stored"] = double(unit.users().size());
  free(r);
  vindle_db_kill(&us->gd->db);
  close(us->gd->fd485);
  state_kill(&us);
}
BENCHMARK(BM_FullLoad500Cards)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
