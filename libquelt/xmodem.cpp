/*
 * Runs both ends of an XMODEM transfer as calls that return only once the transfer has ended or
 * failed. Sending drops stale input, announces itself, lets the other side choose CRC or checksum
 * mode, then puts out numbered 128-byte blocks, each answered before the next, and closes with
 * EOT. Receiving waits for the announcement, asks for CRC mode and appends each good block to the
 * caller's buffer, with the reader's bufferplace as write position. Both directions share the
 * descriptor in com_handle, so calls on one reader must not overlap. The minimum window is
 * process-wide and affects only sending.
 */
#include "xmodem.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "funcs.h"
#include "platform/log.h"
#include "platform/watchdog.h"

namespace {

constexpr int kBlock = 128;
constexpr int kBigBlock = 1024;
// A frame is the start byte, block number, its complement, the data and two check bytes: 133 bytes
// short, 1029 long. kArea must hold the long one.
constexpr int kFrameSoh = 1 + 2 + kBlock + 2;
constexpr int kFrameStx = 1 + 2 + kBigBlock + 2;
constexpr int kArea = 1032;

// Bounds where a line that misbehaves would otherwise keep a loop going.
constexpr int kWriteTries = 50;         // writes that report nothing
constexpr int kReadFailures = 50;       // failing reads repeated at once
constexpr int kNaksPerFrame = 10;       // resends of one frame
constexpr int kSendDrainBytes = 16384;  // stale bytes dropped before a send
constexpr int kDrainPasses = 500;       // 20 ms passes of the cancel drain (10 s)

// Test setting; 0 keeps the product windows.  A program under test takes
// it from ATTN_QUELT_MIN_WINDOW_MS unless the setter was called.
int64_t gMinWindowUs = -1;

// The value is settled once. -1 means not looked up yet; the first call stores the environment's
// setting, or 0 when it is missing or outside 1 to 10000. An earlier setter call leaves 0 or more,
// so the environment is then not read.
int64_t min_window_us() {
  if (gMinWindowUs < 0) {
    const char* env = std::getenv("ATTN_QUELT_MIN_WINDOW_MS");
    long ms = env ? std::strtol(env, nullptr, 10) : 0;
    gMinWindowUs = ms > 0 && ms <= 10000 ? int64_t(ms) * 1000 : 0;
  }
  return gMinWindowUs;
}

// The CRC-16 table of polynomial 0x1021, entry i the CRC of the byte i.
constexpr std::array<uint16_t, 256> make_crc16tab() {
  // Entry 1 shows the rule: 0x0100 shifts up to 0x8000 in seven steps, and the eighth pushes that
  // bit out and applies the polynomial, leaving 0x1021.
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t c = uint16_t(i << 8);
    for (int b = 0; b < 8; ++b) c = uint16_t((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t[size_t(i)] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> crc16tab = make_crc16tab();

struct Timing {
  int64_t poll_us;
  int polls;
};

// Product timing by line speed, widened only by the test setting.
Timing sender_timing(const fp_reader* r) {
  // With ninesix set, 84 polls of 2500 us give 210 ms; otherwise 42 polls of 100 us give 4.2 ms. A
  // minimum of 500 ms raises the first count to 200 and leaves the interval alone.
  Timing t = r->ninesix ? Timing{2500, 84} : Timing{100, 42};
  if (t.poll_us * t.polls < min_window_us()) t.polls = int(min_window_us() / t.poll_us);
  return t;
}

int64_t poll_us(const fp_reader* r) { return r->ninesix ? 2500 : 100; }

// The receiver's waits are long enough already; they keep product values.
int64_t window_ms(int64_t p_ms) { return p_ms; }

// The poll interval is part of an answer window: never shortened.
void pause_us(int64_t p_us) { usleep(useconds_t(p_us)); }

// One write, repeated while it reports nothing; true once a byte went out.
bool write_some(int p_fd, const unsigned char* p_bytes, size_t p_len, const char* p_fn,
                const char* p_tag, size_t* p_written = nullptr) {
  for (int i = 0; i < kWriteTries; ++i) {
    ssize_t n = write(p_fd, p_bytes, p_len);
    if (n > 0) {
      if (p_written) *p_written = size_t(n);
      return true;
    }
    if (n < 0) log_errorfx(p_fn, "%s: %d\n", p_tag, errno);
    else log_errorfx(p_fn, "%s = 0\n", p_tag);
    pause_us(100);
  }
  return false;
}

bool write_byte(int p_fd, unsigned char p_b, const char* p_fn, const char* p_tag) {
  return write_some(p_fd, &p_b, 1, p_fn, p_tag);
}

void write_can3(int p_fd, const char* p_fn, const char* p_tag) {
  static const unsigned char can3[3] = {XMODEM_CAN, XMODEM_CAN, XMODEM_CAN};
  write_some(p_fd, can3, 3, p_fn, p_tag);
}

// A read that fails is logged and repeated at once (bounded); 0 for nothing.
ssize_t read_some(int p_fd, unsigned char* p_into, size_t p_len, const char* p_fn,
                  const char* p_tag) {
  for (int i = 0; i < kReadFailures; ++i) {
    ssize_t n = read(p_fd, p_into, p_len);
    if (n >= 0) return n;
    // EAGAIN means a quiet line, and the caller's poll loop does the waiting. Other errors use up
    // the attempts, after which the caller sees the same 0 as for silence.
    if (errno == EAGAIN) return 0;
    log_errorfx(p_fn, "%s: %d\n", p_tag, errno);
  }
  return 0;
}

// Relies on a non-blocking descriptor: the first read that yields no byte, empty or failed, ends
// the drain.
void drain_before_send(int p_fd) {
  unsigned char b;
  for (int i = 0; i < kSendDrainBytes; ++i)
    if (read(p_fd, &b, 1) != 1) return;
  log_errorfx("xmodem_send", "line still busy after %d stale bytes\n", kSendDrainBytes);
}

// Data area of the frame at p_offset: the packet bytes, 0x1A, then zeros.
void fill_area(unsigned char* p_area, const unsigned char* p_packet, int32_t p_len,
               int32_t p_offset) {
  std::memset(p_area, 0, kBlock);
  int32_t n = p_len - p_offset;
  if (n > kBlock) n = kBlock;
  if (n > 0) std::memcpy(p_area, p_packet + p_offset, size_t(n));
  // With p_len 130 and p_offset 128, two bytes are copied and the pad lands at index 2. With
  // nothing left it lands at index 0; a full block carries no pad.
  if (n < kBlock) p_area[n < 0 ? 0 : n] = XMODEM_PAD;
}

int build_frame(unsigned char* p_frame, uint8_t p_block, bool p_crc, const unsigned char* p_packet,
                int32_t p_len, int32_t p_offset) {
  p_frame[0] = XMODEM_SOH;
  p_frame[1] = p_block;
  p_frame[2] = uint8_t(~p_block);
  fill_area(p_frame + 3, p_packet, p_len, p_offset);
  // Both checks cover the data area alone, not the header. The CRC goes out high byte first, as
  // xmodem_crc_check reads it; the checksum is the low 8 bits of the sum and makes the frame 132
  // bytes.
  if (p_crc) {
    uint16_t c = xmodem_crc16_ccitt(p_frame + 3, kBlock);
    p_frame[3 + kBlock] = uint8_t(c >> 8);
    p_frame[4 + kBlock] = uint8_t(c);
    return kFrameSoh;
  }
  unsigned sum = 0;
  for (int i = 0; i < kBlock; ++i) sum += p_frame[3 + i];
  p_frame[3 + kBlock] = uint8_t(sum);
  return kFrameSoh - 1;
}

// Start of the sender: 1 CRC mode, 0 checksum mode, or a result code.
int32_t await_start(int p_fd, const Timing& p_t, bool* p_crc) {
  const char* fn = "xmodem_send";
  for (int i = 0; i < p_t.polls; ++i) {
    pause_us(p_t.poll_us);
    unsigned char b;
    if (read_some(p_fd, &b, 1, fn, "XS r1") != 1) continue;
    if (b == XMODEM_CRC_MODE || b == XMODEM_NAK) {
      *p_crc = b == XMODEM_CRC_MODE;
      // The mode travels through p_crc; the return value says only how the wait ended: 0 started,
      // -1 cancelled by the unit, -3 no start in time. Other bytes are skipped but use up a poll.
      return 0;
    }
    if (b == XMODEM_CAN) {
      write_byte(p_fd, XMODEM_ACK, fn, "XS w3");
      return -1;
    }
  }
  static const unsigned char can3[3] = {XMODEM_CAN, XMODEM_CAN, XMODEM_CAN};
  size_t total = 0;
  for (int i = 0; i < kWriteTries && total < 3; ++i) {
    size_t n = 0;
    if (!write_some(p_fd, can3, 3, fn, "XS w4", &n)) break;
    total += n;
    if (total < 3) log_errorfx(fn, "XS cnt %u\n", unsigned(total));
  }
  return -3;
}

// One frame out and its answer: 1 acknowledged, else a result code.
int32_t send_frame(int p_fd, const Timing& p_t, const unsigned char* p_frame, int p_len) {
  const char* fn = "xmodem_send";
  // Only a NAK leads to a resend; silence for the whole window ends the transfer. The count starts
  // at 0 for the first try, so a frame goes out at most 11 times. Both endings return -7.
  for (int naks = 0;; ++naks) {
    if (naks > kNaksPerFrame) {
      log_errorfx(fn, "frame refused %d times, transfer abandoned\n", kNaksPerFrame);
      write_can3(p_fd, fn, "XS w8");
      return -7;
    }
    write_some(p_fd, p_frame, size_t(p_len), fn, "XS w6");
    bool resend = false;
    for (int i = 0; i < p_t.polls && !resend; ++i) {
      pause_us(p_t.poll_us);
      unsigned char ans[4];
      // Bytes that arrive together with the answer are taken off the line here and dropped; the
      // first one alone decides.
      if (read_some(p_fd, ans, sizeof ans, fn, "XS r2") <= 0) continue;
      switch (ans[0]) {
        case XMODEM_ACK: return 1;
        case XMODEM_NAK: resend = true; break;
        case XMODEM_CAN: write_byte(p_fd, XMODEM_ACK, fn, "XS w7"); return -5;
        default: return -6;
      }
    }
    if (!resend) {
      write_can3(p_fd, fn, "XS w8");
      return -7;
    }
  }
}

int32_t send_end(int p_fd, const Timing& p_t) {
  const char* fn = "xmodem_send";
  for (int tries = 0; tries < 10; ++tries) {
    write_byte(p_fd, XMODEM_EOT, fn, "XS w5");
    // Each EOT gets 10 polls, 25 ms with ninesix set, or a tenth of the minimum window if that is
    // longer: 500 ms gives 50 ms, so 20 polls. Anything but ACK is ignored, and -4 follows after
    // ten EOTs.
    int polls = 10;
    if (p_t.poll_us * polls < min_window_us() / 10) polls = int(min_window_us() / 10 / p_t.poll_us);
    for (int i = 0; i < polls; ++i) {
      pause_us(p_t.poll_us);
      unsigned char b;
      if (read_some(p_fd, &b, 1, fn, "XS r2") == 1 && b == XMODEM_ACK) return 0;
    }
  }
  return -4;
}

// The unit's announcement of its reply: NAK NAK within the start wait.
bool await_announce(fp_reader* r, int32_t p_multiplier) {
  const char* fn = "xmodem_recv";
  int64_t wait = r->ninesix ? window_ms(15000) : window_ms(600 * int64_t(p_multiplier));
  int64_t start = funcs_now_ms();
  int naks = 0;
  size_t want = 2;
  for (;;) {
    unsigned char b[2];
    ssize_t n = read(r->com_handle, b, want);
    if (n == 2) return b[0] == XMODEM_NAK && b[1] == XMODEM_NAK;
    if (n == 1) {
      if (b[0] != XMODEM_NAK) {
        log_errorfx(fn, "!N %X %d\n", b[0], int(n));
        return false;
      }
      if (++naks == 2) return true;
      log_verbosefx(fn, "XR N\n");
      // The second NAK gets a full wait of its own. From here one byte is read at a time, so
      // nothing behind that NAK is swallowed.
      start = funcs_now_ms();
      want = 1;
    }
    if (funcs_now_ms() - start > wait) return false;
    pause_us(poll_us(r));
  }
}

}  // namespace

extern "C" void xmodem_set_min_window_ms(int32_t p_ms) {
  gMinWindowUs = p_ms > 0 ? int64_t(p_ms) * 1000 : 0;
}

extern "C" uint16_t xmodem_crc16_ccitt(const unsigned char* buf, int32_t len) {
  // Starts from 0 and works a byte at a time: the high byte of the running value, mixed with the
  // input, picks the table entry. An empty input gives 0.
  uint16_t crc = 0;
  for (int32_t i = 0; i < len; ++i)
    crc = uint16_t(crc16tab[size_t(((crc >> 8) ^ buf[i]) & 0xFF)] ^ uint16_t(crc << 8));
  return crc;
}

extern "C" uint32_t xmodem_crc_check(const unsigned char* buf, int32_t len) {
  // Fewer than two bytes cannot hold a CRC and count as a mismatch. Exactly two pass only if both
  // are zero, the CRC of no data.
  if (!buf || len < 2) return 0xFFFFFFFFu;
  uint16_t crc = xmodem_crc16_ccitt(buf, len - 2);
  uint16_t got = uint16_t(buf[len - 2] << 8 | buf[len - 1]);
  return crc == got ? 0 : 0xFFFFFFFFu;
}

extern "C" int32_t xmodem_send(fp_reader* p_reader, const unsigned char* v100_packet,
                               int32_t v100_len) {
  if (!p_reader || v100_len < 0 || (v100_len > 0 && !v100_packet)) return -3;
  const char* fn = __func__;
  int fd = p_reader->com_handle;
  // The drain has to come before the two NAKs, or a stale byte could be taken for the unit's start
  // or cancel.
  drain_before_send(fd);
  write_byte(fd, XMODEM_NAK, fn, "XS w1");
  write_byte(fd, XMODEM_NAK, fn, "XS w2");
  Timing t = sender_timing(p_reader);
  bool crc = true;
  int32_t rc = await_start(fd, t, &crc);
  if (rc != 0) return rc;
  unsigned char frame[kArea];
  uint8_t block = 1;
  // The test lets offset reach v100_len, so a length that is a multiple of 128 gets one more block
  // of padding: 128 bytes make two frames, 130 also two, and an empty packet one. The block number
  // starts at 1 and wraps from 255 to 0.
  for (int32_t offset = 0; v100_len - offset >= 0; offset += kBlock, ++block) {
    int len = build_frame(frame, block, crc, v100_packet, v100_len, offset);
    rc = send_frame(fd, t, frame, len);
    if (rc != 1) return rc;
  }
  return send_end(fd, t);
}

extern "C" int32_t xmodem_recv(fp_reader* p_reader, int32_t multiplier, unsigned char* p_buffer) {
  return xmodem_recv_into(p_reader, multiplier, p_buffer, QUELT_BUFFER_SIZE);
}

extern "C" int32_t xmodem_recv_into(fp_reader* p_reader, int32_t multiplier,
                                    unsigned char* p_buffer, int32_t p_capacity) {
  if (!p_reader || !p_buffer) return -9;
  const char* fn = __func__;
  if (multiplier < 1) multiplier = 1;
  // Cleared before the wait, so a transfer that was never announced leaves a stored length of 0.
  p_reader->bufferplace = 0;
  if (!await_announce(p_reader, multiplier)) return -9;
  int fd = p_reader->com_handle;
  int64_t interval = poll_us(p_reader);
  write_byte(fd, XMODEM_CRC_MODE, fn, "XR w1");
  const int64_t block_wait = window_ms(500 * int64_t(multiplier));
  int64_t noted = funcs_now_ms();
  // Holds the number of the last stored block. At 0, it makes 1 the first number to be stored; it
  // moves on only after a store, so a refused block is accepted again under the same number.
  uint8_t last = 0;
  unsigned char frame[kArea];
  for (;;) {
    unsigned char b;
    if (read_some(fd, &b, 1, fn, "XR r2") != 1) {
      if (funcs_now_ms() - noted > block_wait) {
        write_can3(fd, fn, "XR w!");
        return -12;
      }
      pause_us(interval);
      continue;
    }
    if (b == XMODEM_CAN) {
      write_byte(fd, XMODEM_ACK, fn, "XR w3");
      return -11;
    }
    if (b == XMODEM_EOT) {
      write_byte(fd, XMODEM_ACK, fn, "XR w4");
      return 0;
    }
    if (b != XMODEM_SOH && b != XMODEM_STX) {
      log_errorfx(fn, "unexpected byte %X where a block was to start\n", b);
      write_can3(fd, fn, "XR w!");
      return -13;
    }
    const int size = b == XMODEM_SOH ? kBlock : kBigBlock;
    const int whole = b == XMODEM_SOH ? kFrameSoh : kFrameStx;
    frame[0] = b;
    int have = 1;
    noted = funcs_now_ms();
    bool timed_out = false;
    while (have < whole) {
      if (funcs_now_ms() - noted > block_wait) {
        write_byte(fd, XMODEM_NAK, fn, "XR wTO");
        timed_out = true;
        break;
      }
      // A read may take more than the rest of the frame, but never past kArea. The surplus is
      // dropped, since the next frame is built from index 0 again.
      ssize_t n = read_some(fd, frame + have, size_t(kArea - have), fn, "XR r3");
      if (n > 0) have += int(n);
      if (have < whole) pause_us(interval);
    }
    if (timed_out) continue;
    const uint8_t number = frame[1];
    if (number != uint8_t(~frame[2])) {
      write_byte(fd, XMODEM_NAK, fn, "XR w5");
    } else if (number == last) {
      // A repeated number means our ACK did not get through. It is acknowledged again but not
      // stored, which would put the same data in the buffer twice; its CRC no longer matters.
      write_byte(fd, XMODEM_ACK, fn, "XR w6");
    } else if (number != uint8_t(last + 1)) {
      log_errorfx(fn, "block %u out of sequence after %u\n", number, last);
      write_can3(fd, fn, "XR w!");
      return -13;
    } else if (xmodem_crc_check(frame + 3, size + 2) != 0) {
      write_byte(fd, XMODEM_NAK, fn, "XR w7");
    } else if (p_reader->bufferplace + size > p_capacity) {
      // Blocks are stored whole or not at all. With a capacity of 1000, seven short blocks fill
      // 896 bytes and the eighth would reach 1024, so the transfer is cancelled with bufferplace
      // still at 896.
      log_errorfx(fn, "reply beyond %d bytes, transfer cancelled\n", p_capacity);
      write_can3(fd, fn, "XR w!");
      return -13;
    } else {
      std::memcpy(p_buffer + p_reader->bufferplace, frame + 3, size_t(size));
      // Counts whole blocks, padding included, so the packet's real length must come from its own
      // contents.
      p_reader->bufferplace += size;
      last = uint8_t(last + 1);
      write_byte(fd, XMODEM_ACK, fn, "XR w6");
    }
    pause_us(interval);
  }
}

extern "C" int32_t xmodem_cancel_incoming(fp_reader* p_reader) {
  if (!p_reader || p_reader->com_port == READER_PORT_USB) return 0;
  const char* fn = __func__;
  int fd = p_reader->com_handle;
  int32_t passes = 0;
  for (;;) {
    funcs_sleep_ms(20);
    unsigned char drop[50];
    ssize_t n = read(fd, drop, sizeof drop);
    ++passes;
    // A full drain takes about 10 s, so the watchdog is served every 100 passes, about every 2 s.
    if (passes % 100 == 0) watchdog_poll();
    // A failing read does not prove the line quiet, so it counts as a pass and the drain goes on;
    // an empty read or EAGAIN ends it.
    if (n < 0 && errno != EAGAIN) log_errorfx(fn, "XCI Read err: %d\n", errno);
    else if (n <= 0) break;
    if (passes >= kDrainPasses) {
      log_errorfx(fn, "line still busy after %d drain passes\n", passes);
      break;
    }
  }
  static const unsigned char can2[2] = {XMODEM_CAN, XMODEM_CAN};
  write_some(fd, can2, 2, fn, "XCI w");
  // Gives the unit up to 10 ms to answer the cancel and discards one byte of that answer, whatever
  // it is.
  for (int i = 0; i < 5; ++i) {
    pause_us(2000);
    unsigned char b;
    if (read(fd, &b, 1) == 1) break;
  }
  return passes;
}
