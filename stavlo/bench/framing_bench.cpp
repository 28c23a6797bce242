// Command framing on a connection table in-process: a near-full-size
// command arriving in TCP-sized pieces, with a few ';' in its literals and,
// as the worst case, a literal made of ';' only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common.h"
#include "instructions.h"
#include "libbrasko.h"

namespace {

// Puts a ';' at offset 0 and at every 1000th byte after it, all inside the quotes, so that only
// the last byte of the result ends the command. The SQL around the body adds 33 bytes: a body of
// 65435 gives 65468, which with its NUL still fits STAVLO_BUFFER.
std::string command_of(char p_fill, size_t p_size) {
  std::string body(p_size, p_fill);
  for (size_t k = 0; k < body.size(); k += 1000) body[k] = ';';
  return "insert into emp (dn) values ('" + body + "');";
}

void frame_in_pieces(benchmark::State& state, const std::string& p_command) {
  brasko_connections_object cons{};
  if (brasko_cons_init(&cons, 1, STAVLO_BUFFER, 1) != 0) {
    state.SkipWithError("no table");
    return;
  }
  brasko_connection_type* c = cons.con[0];
  const size_t piece = 1460;
  for (auto _ : state) {
    int whole = 0;
    for (size_t at = 0; at < p_command.size(); at += piece) {
      size_t n = std::min(piece, p_command.size() - at);
      // The copy relies on p_command and its NUL fitting the buffer, and on bufferlen being 0 at
      // the start of each pass.
      memcpy(c->buffer + c->bufferlen, p_command.data() + at, n);
      c->bufferlen += int32_t(n);
      c->buffer[c->bufferlen] = 0;
      if (instructions_check_for_whole_command(&cons, 0) == 0) {
        ++whole;
        // Nothing else in the loop takes the framed command out of the buffer; without this the
        // next pass would append behind it.
        brasko_cons_truncate_command(&cons, 0, 1);
      }
    }
    if (whole != 1) {
      state.SkipWithError("framing lost the command");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p_command.size()));
  brasko_cons_kill(&cons);
}

void BM_FrameLargeCommand(benchmark::State& state) {
  frame_in_pieces(state, command_of('z', STAVLO_BUFFER - 100));
}
BENCHMARK(BM_FrameLargeCommand)->Unit(benchmark::kMicrosecond);

void BM_FrameLiteralOfSemicolons(benchmark::State& state) {
  frame_in_pieces(state, command_of(';', STAVLO_BUFFER - 100));
}
BENCHMARK(BM_FrameLiteralOfSemicolons)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
