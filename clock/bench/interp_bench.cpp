// Interpreter throughput on a register and branch loop (SETREG, MATH, IF,
// JUMPA), with verbose logging off and with the verbose trace going to its
// bounded file sink.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "opcodes.h"
#include "platform/log.h"
#include "state.h"
#include "state_interp.h"
#include "state_loader.h"
#include "testkit/testkit.h"

namespace {

void put(std::vector<uint8_t>& c, long long v, int width) {
  for (int b = 0; b < width; b++) c.push_back((uint8_t)((unsigned long long)v >> (8 * b)));
}

// 0: SETREG bx 1; 6: SETREG cx 7; MATH ax + bx -> ax; IF < ax 2^30 skip 0; JUMPA 6
std::vector<uint8_t> loop_code() {
  std::vector<uint8_t> c;
  c.push_back(OP_SETREG); put(c, STATE_REG_BX, 1); put(c, 1, 4);
  c.push_back(OP_SETREG); put(c, STATE_REG_CX, 1); put(c, 7, 4);
  c.push_back(OP_MATH); put(c, STATE_REG_AX, 1); put(c, STATE_REG_BX, 1); put(c, 1, 4);
  c.push_back('+'); put(c, STATE_REG_AX, 1);
  c.push_back(OP_IF_LT); put(c, STATE_REG_AX, 1); put(c, 1 << 30, 4); put(c, 0, 2);
  c.push_back(OP_JUMPA); put(c, 6, 2);
  return c;
}

void run_loop(benchmark::State& state) {
  unitedstates_t* us = nullptr;
  state_init(&us);
  us->gd->fd485 = -1;
  vm_t* vm = us->dvm[1];
  std::vector<uint8_t> code = loop_code();
  state_set_code(vm, code.data(), (int32_t)code.size());
  for (auto _ : state) {
    state_run_code(vm, 0);
    if (vm->xreg->ax > (1 << 29)) vm->xreg->ax = 0;
  }
  state.SetItemsProcessed(state.iterations() * STATE_SLICE_INSTRUCTIONS);
  state_kill(&us);
}

void BM_InterpreterVerboseOff(benchmark::State& state) {
  int old = gLog_Verbose;
  gLog_Verbose = 0;
  run_loop(state);
  gLog_Verbose = old;
}
BENCHMARK(BM_InterpreterVerboseOff);

void BM_InterpreterVerboseTrace(benchmark::State& state) {
  testkit::TempRoot root;
  std::string path = root.path("/var/log/clock-verbose.log");
  log_set_sink(LOG_SINK_VERBOSE, path.c_str(), 4L * 1024 * 1024);
  int old = gLog_Verbose;
  gLog_Verbose = 1;
  run_loop(state);
  gLog_Verbose = old;
  log_set_sink(LOG_SINK_VERBOSE, nullptr, 0);
}
BENCHMARK(BM_InterpreterVerboseTrace);

}  // namespace

BENCHMARK_MAIN();
