/*
 * Gives the reader drivers their clock, their scaled delays and the resets that bring a record
 * back to an empty receive state. Callers pass durations unscaled; the one process-wide factor is
 * applied here, so a value must not be scaled beforehand. Reset and enrolment start both go
 * through the drain, which empties the port before it clears the receive fields.
 */
#include "funcs.h"

#include <unistd.h>

#include <cerrno>

#include "platform/log.h"
#include "v100.h"
#include "platform/timebase.h"

namespace {
double gTimeScale = 1.0;

constexpr int kDrainChunk = 256;
constexpr int64_t kDrainPauseMs = 5;
// A unit that streams without pause would keep the drain going for ever;
// 64 chunks (16 KiB, more than two full receive buffers) is plenty for any
// reply left over from an earlier exchange.
constexpr int kDrainMaxReads = 64;
}  // namespace

// Values outside the range above 0 up to 1 are ignored and the previous scale stays. With 0.001 a
// 5000 ms limit becomes 5 ms.
extern "C" void quelt_set_time_scale(double p_scale) {
  if (p_scale > 0.0 && p_scale <= 1.0) gTimeScale = p_scale;
}

extern "C" double quelt_get_time_scale(void) { return gTimeScale; }

int64_t funcs_now_ms() { return timebase_mono_ms(); }

int64_t funcs_scaled_us(int64_t p_us) { return int64_t(double(p_us) * gTimeScale); }

// The fraction is cut off, so short times can vanish: 400 ms at a scale of 0.001 gives 0.
int64_t funcs_scaled_ms(int64_t p_ms) { return int64_t(double(p_ms) * gTimeScale); }

void funcs_sleep_us(int64_t p_product_us) {
  int64_t us = funcs_scaled_us(p_product_us);
  if (us > 0) usleep(useconds_t(us));
}

void funcs_sleep_ms(int64_t p_product_ms) { funcs_sleep_us(p_product_ms * 1000); }

void funcs_mark_time(fp_reader* p_reader) {
  int64_t us = timebase_mono_us();
  p_reader->timerstart.tv_sec = time_t(us / 1000000);
  p_reader->timerstart.tv_usec = suseconds_t(us % 1000000);
}

bool funcs_within_gap(const fp_reader* p_reader, int64_t p_product_ms) {
  int64_t then = int64_t(p_reader->timerstart.tv_sec) * 1000000 + p_reader->timerstart.tv_usec;
  return timebase_mono_us() - then <= funcs_scaled_us(p_product_ms * 1000);
}

void funcs_set_deadline(fp_reader* p_reader, int64_t p_product_s) {
  int64_t now = funcs_now_ms();
  p_reader->deadline_ms = now + funcs_scaled_ms(p_product_s * 1000);
  // Whole seconds, rounded down: a deadline_ms of 12345 gives 12.
  p_reader->buffertimeout = int32_t(p_reader->deadline_ms / 1000);
}

extern "C" void funcs_clear_read_state(fp_reader* p_reader) {
  if (!p_reader) return;
  p_reader->bufferplace = 0;
  p_reader->buffercomplete = 0;
  p_reader->bufferwaiting = 0;
  p_reader->ferr = 0;
  p_reader->errorbit = 0;
  p_reader->error = 0;
}

extern "C" int32_t funcs_clear_read_buffer(fp_reader* p_reader) {
  if (!p_reader) return 0;
  if ((p_reader->type & READER_TYPE_LUMIDIGM) == READER_TYPE_LUMIDIGM) {
    // Their replies are framed transfers: the V100 layer knows how to end one.
    p_reader->lasttx = 1;
    v100_cancel_incoming(p_reader);
    p_reader->lasttx = 0;
    funcs_clear_read_state(p_reader);
    return 0;
  }
  int32_t total = 0;
  unsigned char chunk[kDrainChunk];
  int reads = 0;
  while (reads < kDrainMaxReads) {
    // The read must not block, since an empty port is what normally ends the loop. The pause after
    // each piece lets the rest of a split reply arrive.
    ssize_t n = read(p_reader->com_handle, chunk, sizeof chunk);
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN) log_verbosefx(__func__, "drain ended by read error %d\n", errno);
      break;
    }
    ++reads;
    total += int32_t(n);
    log_verbosefx(__func__, "%d %d %d\n", reads, int(n), total);
    funcs_sleep_ms(kDrainPauseMs);
  }
  if (reads == kDrainMaxReads)
    log_errorfx(__func__, "reader %d still sending after %d bytes, drain stopped\n",
                p_reader->readerid, total);
  // This clears ferr and error too, so a code worth keeping has to be read before the drain.
  // lasttx is left alone on this path.
  funcs_clear_read_state(p_reader);
  return total;
}

extern "C" void funcs_reset(fp_reader* p_reader) {
  if (!p_reader) return;
  funcs_clear_read_buffer(p_reader);
  p_reader->enrollmode = 0;
  p_reader->pollmode = 0;
  p_reader->fplen = 0;
  p_reader->fpq = 0;
  p_reader->spoofscore = 0;
  p_reader->imageq = 0;
}

extern "C" void funcs_enroll(fp_reader* p_reader, int32_t p_card) {
  if (!p_reader) return;
  p_reader->enrollmode = 1;
  p_reader->card = p_card;
  p_reader->fplen = 0;
  p_reader->fnew = 0;
  p_reader->ferr = 0;
  p_reader->samplenumber = 0;
  p_reader->fpq = 0;
  p_reader->spoofscore = 0;
  p_reader->imageq = 0;
  // Mode 1 is already set here; the drain touches only the port and the receive fields.
  funcs_clear_read_buffer(p_reader);
}
