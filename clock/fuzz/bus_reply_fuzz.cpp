// Board replies of any shape into the reply reader.  Byte 0 sets the
// listening machine state (free addresses, input mode, model); byte 1 the
// size of each read; the rest is the bus.  The reader must never hold more
// than its 32 bytes nor read past them (the sanitizers watch the buffer).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "command_in.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "rs485.h"
#include "state.h"

namespace {

std::string gScratch;

void remove_scratch() {
  std::error_code ec;
  std::filesystem::remove_all(gScratch, ec);
}

// Every path and command of a handler stays in a scratch root.
void scratch_root() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "attn-fuzz-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  gScratch = tmpl;
  setenv("ATTN_ROOT", gScratch.c_str(), 1);
  pathroot_set(gScratch.c_str());
  std::atexit(remove_scratch);
}

unitedstates_t* setup() {
  scratch_root();
  gLog_Error = gLog_Debug = gLog_Verbose = gLog_Kmsg = gLog_Clocking = gLog_ErrKmsg = 0;
  for (int s = 0; s < LOG_SINK_COUNT; ++s) log_set_sink(log_sink(s), nullptr, 0);
  rs485_set_timing(0, 0, -1);
  unitedstates_t* us = nullptr;
  state_init(&us);
  us->gd->fd485 = -1;  // packets the handlers send go nowhere
  return us;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p_data, size_t p_size) {
  static unitedstates_t* us = setup();
  if (p_size < 2) return 0;
  uint8_t mode = p_data[0];
  for (int a = 1; a <= 4; ++a) us->gs->AddressFree[a] = (mode >> (a - 1)) & 1;
  for (int a = 1; a <= 4; ++a) us->dvm[a]->reg->inm = (mode & 0x10) ? 2 : 0;
  us->gd->DefaultModel = (mode & 0x20) ? 6 : 1;
  int chunk = 1 + p_data[1] % 40;
  const uint8_t* bus = p_data + 2;
  size_t left = p_size - 2;
  command_in_reset_data();
  us->gs->BusyListening = 1;
  while (left > 0) {
    int32_t want = int32_t(left < size_t(chunk) ? left : size_t(chunk));
    int32_t taken = 0;
    command_in_read_bytes(us, bus, want, &taken);
    if (gmCommandInBufferLen > COMMAND_IN_BUFFER_SIZE) std::abort();
    if (taken <= 0) break;
    bus += taken;
    left -= size_t(taken);
  }
  return 0;
}
