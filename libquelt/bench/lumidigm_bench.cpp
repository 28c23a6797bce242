// Lumidigm exchanges at the product's timing against the simulated unit on
// a pty (serial XMODEM and USB blocks): one status exchange, the main-loop
// hold of one identification poll step, and a user record loaded and read
// back as template storage does it per card.  Bring-up runs once per port
// outside the timing.  Logging is off.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "libquelt.h"
#include "platform/log.h"
#include "platform/timebase.h"
#include "simlumidigm.h"
#include "testkit/testkit.h"
#include "v100.h"

namespace {

struct Unit {
  testkit::TempRoot root;
  std::unique_ptr<simreader::Lumidigm> sim;
  fp_reader* r = nullptr;
  explicit Unit(bool p_usb) {
    gLog_Error = gLog_Debug = gLog_Verbose = gLog_Kmsg = gLog_Clocking = 0;
    quelt_set_time_scale(1.0);
    sim = std::make_unique<simreader::Lumidigm>(p_usb ? "/dev/vcom0" : "/dev/ttyS0");
    sim->set_relink_delay_ms(50);
    sim->add_user(812, simreader::Lumidigm::make_template(812));
    r = quelt_init_reader(p_usb ? READER_PORT_USB : 0, READER_TYPE_LUMIDIGM | READER_MODE_IDENTIFY,
                          READER_ID_UNIT1, 5, 3, 0, 1);
  }
  ~Unit() { std::free(r); }
};

Unit& unit(bool p_usb) {
  static Unit serial(false);
  static Unit* usb = nullptr;
  if (!p_usb) return serial;
  if (!usb) usb = new Unit(true);
  return *usb;
}

void BM_OpStatusExchange(benchmark::State& state) {
  Unit& u = unit(state.range(0) != 0);
  if (!u.r || u.r->firmvermajor == 0) {
    state.SkipWithError("unit did not come up");
    return;
  }
  int failed = 0;
  for (auto _ : state) {
    v100_get_op_status(u.r, V100_SEND_RECV);
    if (u.r->error != V100_TX_OK) ++failed;
  }
  state.counters["failed"] = failed;
}
BENCHMARK(BM_OpStatusExchange)->Arg(0)->Arg(1)->ArgNames({"usb"})->Unit(benchmark::kMillisecond)->UseRealTime();

// Poll steps of an identification waiting for a finger (status send and
// receive alternate); the longest hold is reported too.
void BM_IdentifyPollStep(benchmark::State& state) {
  Unit& u = unit(state.range(0) != 0);
  if (!u.r || u.r->firmvermajor == 0) {
    state.SkipWithError("unit did not come up");
    return;
  }
  u.sim->lift();
  u.r->pollmode = 0;
  u.r->fnew = u.r->ferr = 0;
  u.r->verifycard = 0;
  int64_t longest = 0;
  for (auto _ : state) {
    int64_t t0 = timebase_mono_us();
    quelt_poll(u.r);
    longest = std::max(longest, timebase_mono_us() - t0);
    u.r->fnew = u.r->ferr = 0;
  }
  state.counters["longest_ms"] = double(longest) / 1000.0;
}
BENCHMARK(BM_IdentifyPollStep)->Arg(0)->Arg(1)->ArgNames({"usb"})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordLoadAndReadBack(benchmark::State& state) {
  Unit& u = unit(state.range(0) != 0);
  if (!u.r || u.r->firmvermajor == 0) {
    state.SkipWithError("unit did not come up");
    return;
  }
  simreader::Bytes rec = simreader::Lumidigm::user_record(1, simreader::Lumidigm::make_template(5, 600));
  int failed = 0;
  int32_t card = 2000;
  for (auto _ : state) {
    std::memcpy(u.r->fp, rec.data(), rec.size());
    u.r->fplen = int32_t(rec.size());
    u.r->fpf = u.r->type;
    quelt_put_finger(u.r, ++card, 0);
    if (u.r->ferr != 0 || quelt_get_finger(u.r, card) != card) ++failed;
  }
  state.counters["failed"] = failed;
}
BENCHMARK(BM_RecordLoadAndReadBack)->Arg(0)->Arg(1)->ArgNames({"usb"})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
