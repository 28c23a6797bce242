// The card wait and the camera, on the real interpreter with simulated
// FS83 units and the simulated camera:
//   BM_WaitPass       CPU time of one main-loop pass over four boards in
//                     WAITC with two idle FS83 units each (the master has
//                     seven serial ports: the eighth unit shares port 0).
//                     Goal at most 2 ms.
//   BM_FingerToEnd    CPU time of the pass that takes an identified finger
//                     to the end of the wait (card lookup included); the
//                     unit's own pacing is waiting, not counted.  Goal at
//                     most 2 ms.
//   BM_Photo640       CPU time of one 640x480 photo from the simulated
//                     camera to a .jpg file.  Goal at most 30 ms.
#include <benchmark/benchmark.h>
#include <time.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../machine/tests/core_code.h"
#include "libquelt.h"
#include "libvindle.h"
#include "opcodes.h"
#include "platform/cam.h"
#include "platform/log.h"
#include "simcamera.h"
#include "simreader.h"
#include "state_ins_register.h"
#include "state_interp.h"
#include "testkit/testkit.h"
#include "words.h"

namespace {

double thread_cpu_s() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

core::Code wait_code() {
  core::Code c;
  c.add("TIMEOUT", {0, 0});
  c.add("WAITC");
  c.add("DELAY", {1000000});
  return c;
}

struct WaitRig : core::Tree {
  testkit::TempRoot root;
  std::string dbpath;
  std::vector<std::unique_ptr<simreader::Fs83>> sims;
  std::vector<fp_reader*> units;
  WaitRig() {
    gLog_Error = gLog_Debug = gLog_Verbose = gLog_Kmsg = gLog_Clocking = 0;
    state_ins_register_all();
    root.write_file("/usr/local/bin/english.lang", "2 ?\n218 Processing\n219 Please wait\n");
    words_init();
    words_load("english", 0);
    dbpath = root.create_database("/var/local/data/varnclock.db");
    vindle_db_init(&us->gd->db, dbpath.c_str());
    testkit::Db(dbpath).exec("insert into card (lcn, ecn, en) values (47, 47, 'E47');"
                             "insert into emp (en, enint, dn) values ('E47', 47, 'Ann');");
    for (int port : {0, 1, 3, 4, 5, 6, 2}) {
      sims.push_back(std::make_unique<simreader::Fs83>("/dev/ttyS" + std::to_string(port)));
      sims.back()->add_user(47, simreader::Fs83::print(47));
    }
    int ports[8] = {0, 1, 3, 4, 5, 6, 2, 0};
    for (int i = 0; i < 8; i++)
      units.push_back(quelt_init_reader(ports[i], READER_TYPE_FS83 | READER_MODE_IDENTIFY, i % 2 ? 5 : 4, 0, 0, 0, 0));
    for (int a = 1; a <= 4; a++) {
      vm_t* vm = us->dvm[a];
      vm->dreg->lcdtx = 20;
      vm->fpreader1 = units[size_t(2 * (a - 1))];
      vm->fpreader2 = units[size_t(2 * (a - 1) + 1)];
      load(vm, wait_code());
      state_run_code(vm, 0);
    }
  }
  ~WaitRig() {
    for (int a = 1; a <= 4; a++) us->dvm[a]->fpreader1 = us->dvm[a]->fpreader2 = nullptr;
    for (fp_reader* u : units) free(u);
    vindle_db_kill(&us->gd->db);
  }
};

void BM_WaitPass(benchmark::State& state) {
  WaitRig rig;
  for (auto _ : state) {
    double c0 = thread_cpu_s();
    for (int a = 1; a <= 4; a++) state_run_code(rig.us->dvm[a], 0);
    state.SetIterationTime(thread_cpu_s() - c0);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}
BENCHMARK(BM_WaitPass)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

void BM_FingerToEnd(benchmark::State& state) {
  quelt_set_time_scale(0.05);
  WaitRig rig;
  vm_t* vm = rig.us->dvm[1];
  for (auto _ : state) {
    vm->reg->_wait = 0;
    rig.load(vm, wait_code());
    state_run_code(vm, 0);
    rig.sims[0]->place_user_finger(47);
    double spent = 0;
    for (int i = 0; i < 100000 && vm->code[vm->ip] == OP_WAITC; i++) {
      double c0 = thread_cpu_s();
      state_run_code(vm, 0);
      double c1 = thread_cpu_s();
      if (vm->code[vm->ip] != OP_WAITC) spent = c1 - c0;
      else std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    rig.sims[0]->lift_finger();
    state.SetIterationTime(spent);
  }
  quelt_set_time_scale(1.0);
}
BENCHMARK(BM_FingerToEnd)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_Photo640(benchmark::State& state) {
  gLog_Error = gLog_Debug = gLog_Verbose = 0;
  testkit::TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/4"));
  simcamera::Camera sim(0);
  cam_type* cam = cam_init(1, 0, -1, 1);
  cam_start(cam);
  snprintf(cam->file_name, sizeof cam->file_name, "/mnt/4/bench-000.jpg");
  for (auto _ : state) {
    double c0 = thread_cpu_s();
    cam_capture(cam);
    state.SetIterationTime(thread_cpu_s() - c0);
  }
  if (cam->ferr != 0) state.SkipWithError("capture failed");
  cam_stop(cam);
  cam_kill(cam);
}
BENCHMARK(BM_Photo640)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
