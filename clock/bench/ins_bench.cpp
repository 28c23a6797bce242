// Instruction handlers on the real interpreter, the bus pty read by a
// simulated board and a real database file:
//   BM_KeyToEcho   CPU time from a key packet's arrival (read, framed,
//                  checked, taken by the card intake) to the keypad input's
//                  field packet written; the 20 ms pause after the write is a
//                  sleep and not counted.  Goal at most 2 ms.
//   BM_MenuPage    CPU time of one MENUSHOW category page of 8 categories
//                  (query, layout, four lines queued).  Goal at most 1 ms.
#include <benchmark/benchmark.h>
#include <time.h>

#include <string>
#include <vector>

#include "../bus/tests/bus_rig.h"
#include "../machine/tests/core_code.h"
#include "command_in.h"
#include "libvindle.h"
#include "platform/log.h"
#include "state_card.h"
#include "state_ins_menu.h"
#include "state_ins_register.h"
#include "state_interp.h"
#include "words.h"

namespace {

double thread_cpu_s() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct InsRig : BusRig {
  vm_t* vm = nullptr;
  std::string dbpath;
  InsRig() {
    gLog_Error = gLog_Debug = gLog_Verbose = gLog_Kmsg = gLog_Clocking = 0;
    state_ins_register_all();
    root.write_file("/usr/local/bin/english.lang", "2 ?\n");
    words_init();
    words_load("english", 3);
    snprintf(us->gd->language, sizeof us->gd->language, "english");
    dbpath = root.create_database("/var/local/data/varnclock.db");
    vindle_db_init(&us->gd->db, dbpath.c_str());
    vm = us->dvm[1];
    vm->dreg->lcdtx = 20;
    vm->dreg->lcdty = 4;
  }
  ~InsRig() { vindle_db_kill(&us->gd->db); }
};

void BM_KeyToEcho(benchmark::State& state) {
  InsRig rig;
  int b = rig.sim.add_board(100, 1);
  core::Code c;
  c.add("INPUT", {1, 2, 0});
  c.add("DELAY", {1000000});
  state_set_code(rig.vm, c.bytes.data(), int32_t(c.bytes.size()));
  rig.vm->reg->inm = STATE_INPUT_MODE_NUMBER;
  state_run_code(rig.vm, 0);  // the field; keys one by one from now on
  if (!testkit::wait_for([&] { return rig.sim.state(b).keychars; }, 3000)) {
    state.SkipWithError("the board never took key mode");
    return;
  }
  // One key through the real bus, to take the board's packet as it sends it.
  rig.sim.press_key(b, '7');
  std::vector<uint8_t> key;
  for (int tries = 0; tries < 200 && key.empty(); ++tries) {
    rig.pass();
    rig.listen();
    for (const auto& p : rig.sim.log())
      if (!p.from_master && p.address == 1 && !p.commands.empty() && p.commands[0].code != 0x20) key = p.bytes;
  }
  if (key.empty()) {
    state.SkipWithError("no key packet");
    return;
  }
  int32_t chars = rig.vm->reg->_input_chars;
  for (auto _ : state) {
    double c0 = thread_cpu_s();
    rig.us->gs->BusyListening = 1;
    int32_t taken = 0;
    command_in_read_bytes(rig.us, key.data(), int32_t(key.size()), &taken);
    state_run_code(rig.vm, 0);
    state.SetIterationTime(thread_cpu_s() - c0);
  }
  if (rig.vm->reg->_input_chars <= chars) state.SkipWithError("the keys were not echoed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyToEcho)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_MenuPage(benchmark::State& state) {
  InsRig rig;
  {
    testkit::Db db(rig.dbpath);
    for (int i = 1; i <= 8; ++i)
      db.exec("insert into menucat (language, model, catno, desc) values ('english', 0, " + std::to_string(i) +
              ", 'Category " + std::to_string(i) + "');");
    db.exec("insert into menucat (language, model, catno, desc) values ('french', 0, 1, 'Autre');");
  }
  core::Code c;
  c.add("MENUSHOW", {0});
  c.add("DELAY", {1000000});
  state_set_code(rig.vm, c.bytes.data(), int32_t(c.bytes.size()));
  for (auto _ : state) {
    double c0 = thread_cpu_s();
    command_out_header(rig.vm, 1);
    rig.vm->ip = 0;
    state_ins_menu_show(rig.vm);
    state.SetIterationTime(thread_cpu_s() - c0);
  }
  // Header, key mode, four lines of 22 data bytes.
  if (rig.vm->data->rs485_packet->rs485_data[2] != 0x25 || rig.vm->ip != 3) state.SkipWithError("no page");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MenuPage)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
