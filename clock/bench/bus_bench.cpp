// Cost of the bus code itself: building and sending a packet (the write
// goes to /dev/null and the 20 ms pause is set to 0) and reading a board's
// reply through framing, CRC check and dispatch.  Logging is off.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "command_in.h"
#include "command_out.h"
#include "platform/log.h"
#include "rs485.h"
#include "simboard.h"
#include "state.h"

namespace {

struct Rig {
  unitedstates_t* us = nullptr;
  Rig() {
    gLog_Error = gLog_Debug = gLog_Verbose = gLog_Kmsg = gLog_Clocking = 0;
    rs485_set_timing(0, 0, -1);
    state_init(&us);
    us->gd->fd485 = open("/dev/null", O_WRONLY);
  }
  ~Rig() {
    close(us->gd->fd485);
    state_kill(&us);
    rs485_reset_timing();
  }
};

// Four centred lines, relay, buzzer and indicator: an instruction's packet.
void BM_BuildAndSendDisplayPacket(benchmark::State& state) {
  Rig rig;
  vm_t* vm = rig.us->dvm[1];
  char l1[] = "Good Morning", l2[] = "John Smith", l3[] = "IN  07:58", l4[] = "Access Granted";
  char timed[6];
  for (auto _ : state) {
    command_out_header(vm, 1);
    command_out_center_text_line(vm, 1, l1);
    command_out_center_text_line(vm, 2, l2);
    command_out_center_text_line(vm, 3, l3);
    command_out_center_text_line(vm, 4, l4);
    command_timed(timed, 500, 0, 1);
    command_out_add_command_with_data(vm, COMMAND_RELAY1, timed, 5);
    command_timed(timed, 8, 0, 1);
    command_out_add_command_with_data(vm, COMMAND_BUZZER, timed, 5);
    command_out_add_command(vm, COMMAND_INDICATOR1_ON);
    command_out_send_packet(vm);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * vm->data->rs485_packet->rs485_data_length);
}
BENCHMARK(BM_BuildAndSendDisplayPacket);

// A packet filled to its 240 bytes.
void BM_BuildAndSendFullPacket(benchmark::State& state) {
  Rig rig;
  vm_t* vm = rig.us->dvm[1];
  char data[RS485_MAX_DATA];
  std::memset(data, 'x', sizeof data);
  for (auto _ : state) {
    command_out_header(vm, 1);
    for (int i = 0; i < 8; ++i) command_out_add_command_with_data(vm, COMMAND_DISPLAY_TEXT, data, RS485_MAX_DATA);
    command_out_add_command_with_data(vm, COMMAND_DISPLAY_TEXT, data, 18);
    command_out_send_packet(vm);
  }
  if (vm->data->rs485_packet->rs485_data_length != RS485_DATA_SIZE) state.SkipWithError("packet not full");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * RS485_DATA_SIZE);
}
BENCHMARK(BM_BuildAndSendFullPacket);

void parse(benchmark::State& state, const std::vector<uint8_t>& p_reply) {
  Rig rig;
  for (auto _ : state) {
    rig.us->gs->BusyListening = 1;
    int32_t taken = 0;
    int r = command_in_read_bytes(rig.us, p_reply.data(), int32_t(p_reply.size()), &taken);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(p_reply.size()));
}

// A card from reader 1 handed to card intake (no database).
void BM_ParseCardReply(benchmark::State& state) {
  parse(state, {0xFF, 0x81, 0x21, 0x57, 0x05, 0x00, 0x01, 0x0A, 0x2A, 0x60, 0xDA});
}
BENCHMARK(BM_ParseCardReply);

// Nothing to report plus digital inputs: two commands in one reply.
void BM_ParseTwoCommandReply(benchmark::State& state) {
  parse(state, {0xFF, 0x81, 0x22, 0x20, 0xB5, 0x46, 0x01, 0x05, 0xD2});
}
BENCHMARK(BM_ParseTwoCommandReply);

// A longest single command: 26 data bytes of a code nobody handles.
void BM_ParseLongestCommand(benchmark::State& state) {
  std::vector<uint8_t> data(26, 0x11);
  parse(state, simboard::build_packet(0x81, {{0x5A, data}}));
}
BENCHMARK(BM_ParseLongestCommand);

}  // namespace

BENCHMARK_MAIN();
