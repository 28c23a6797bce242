/*
 * Collects barcodes from a serial line into card numbers and sends framed text to LED displays.
 * barcode_poll is meant to be called repeatedly: each call makes at most one read, and once a
 * carriage return is in, the code is turned into fnew and its cleaned text is left in the record's
 * buffer. The display writers build their frame in that same buffer, taking the text from data. A
 * waiting fnew or ferr stops further reading until the caller clears it.
 */
#include "barcode.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "funcs.h"
#include "platform/log.h"

namespace {

constexpr int64_t kGapMs = 55;
constexpr int64_t kPacingSleepMs = 75;
constexpr int64_t kCodeS = 5;

constexpr unsigned char kStaticHead[] = {0x00, 0x53, 0x00, 0x03};
constexpr unsigned char kGtxcHead[] = {0x00, 0x01, 0x01, 0x03, 0xC0, 0x30, 0x30, 0x31, 0xE3, 0xC1, 0x80};

// Compares against the full constant, since a plain non-zero test would also accept a type that
// shares just some of its bits.
bool is_stock(int32_t p_type) {
  return (p_type & READER_TYPE_BARCODE_STOCK_38400) == READER_TYPE_BARCODE_STOCK_38400 ||
         (p_type & READER_TYPE_BARCODE_STOCK_9600) == READER_TYPE_BARCODE_STOCK_9600;
}

void drop_partial(fp_reader* r, const char* p_why) {
  log_errorfx("barcode_read_into_buffer", "%s: %d bytes without carriage return dropped\n", p_why,
              r->bufferplace);
  r->bufferplace = 0;
  r->buffer[0] = 0;
}

// Digits as a card number; false when they do not fit one.
bool card_number(const char* p_digits, int32_t* p_out) {
  // 64 bits wide so that the test after each digit sees the overflow: 2147483647 passes,
  // 2147483648 is refused. No digits at all give 0.
  int64_t v = 0;
  for (const char* p = p_digits; *p; ++p) {
    v = v * 10 + (*p - '0');
    if (v > INT32_MAX) return false;
  }
  *p_out = int32_t(v);
  return true;
}

// Text of data, at most to its end and at most 255 characters (the
// length goes into one byte of the frame's arithmetic).
size_t display_text(const fp_reader* r, const unsigned char** p_text) {
  *p_text = r->data;
  return strnlen(reinterpret_cast<const char*>(r->data), sizeof r->data) % 256;
}

// p_len counts the checksum, which goes into the last byte as the XOR of all bytes before it. For
// the static frame with text "A", 00 53 00 03 41 04 gives 15, and 7 bytes are written. A failed
// write is only logged.
void write_frame(fp_reader* r, size_t p_len, const char* p_fn) {
  unsigned char x = 0;
  for (size_t i = 0; i + 1 < p_len; ++i) x ^= r->buffer[i];
  r->buffer[p_len - 1] = x;
  for (size_t i = 0; i < p_len; ++i) log_verbosefx(p_fn, "DISPLAY %X\n", r->buffer[i]);
  ssize_t n = write(r->com_handle, r->buffer, p_len);
  if (n != ssize_t(p_len))
    log_errorfx(p_fn, "display write of %zu bytes: %s\n", p_len, n < 0 ? std::strerror(errno) : "short write");
  log_verbosefx(p_fn, "result %d.Checksum: %x\n", int(n), x);
}

}  // namespace

extern "C" void barcode_init(fp_reader* p_reader) {
  funcs_mark_time(p_reader);
  p_reader->buffercomplete = 0;
  p_reader->bufferplace = 0;
}

extern "C" void barcode_read_into_buffer(fp_reader* p_reader) {
  fp_reader* r = p_reader;
  if (funcs_within_gap(r, kGapMs)) {
    funcs_sleep_ms(kPacingSleepMs);
    return;
  }
  unsigned char chunk[QUELT_BUFFER_SIZE];
  // One byte is held back for the NUL that lets the chunk be logged as text.
  ssize_t n = read(r->com_handle, chunk, sizeof chunk - 1);
  if (n <= 0) {
    // No data yet is not an error. A real one is logged once, until errorbit is cleared elsewhere.
    if (n < 0 && errno != EAGAIN && !r->errorbit) {
      log_errorfx(__func__, "Error reading com port %d. Error %s \n", r->com_port, std::strerror(errno));
      r->errorbit = 1;
    }
    return;
  }
  chunk[n] = 0;
  log_verbosefx(__func__, "reading in %d bytes, readbuffer=%s \n", int(n), reinterpret_cast<char*>(chunk));
  // Bytes of a code the reader never finished must not prefix the next one.
  if (r->bufferplace > 0 && funcs_now_ms() > r->deadline_ms) drop_partial(r, "stale code");
  // Must follow the stale test, which needs the old deadline. Renewing it here makes the limit run
  // from the latest bytes, not from the start of the code.
  funcs_set_deadline(r, kCodeS);
  funcs_mark_time(r);
  // Keeps the last byte for the NUL; bytes beyond the room are dropped.
  int32_t room = QUELT_BUFFER_SIZE - 1 - r->bufferplace;
  int32_t take = int32_t(n) < room ? int32_t(n) : room;
  std::memcpy(r->buffer + r->bufferplace, chunk, size_t(take));
  // Looks only at the bytes taken, so a carriage return that did not fit does not complete the
  // code.
  if (std::memchr(chunk, BARCODE_END, size_t(take))) r->buffercomplete = 1;
  r->bufferplace += take;
  r->buffer[r->bufferplace] = 0;
  // A full buffer with no carriage return has no room left to complete, so it is emptied for the
  // next code.
  if (!r->buffercomplete && r->bufferplace >= QUELT_BUFFER_SIZE - 1) drop_partial(r, "buffer full");
  log_verbosefx(__func__, "Barcode: Receive complete : p_reader->buffer=%s \n", reinterpret_cast<char*>(r->buffer));
}

extern "C" void barcode_poll(fp_reader* p_reader) {
  fp_reader* r = p_reader;
  static const char* fn = "barcode_poll";
  if (r->fnew || r->ferr) {
    log_verbosefx(fn, "barcode already waiting. fnew=%d, ferr=%d \n", r->fnew, r->ferr);
    return;
  }
  log_verbosefx(fn, "Barcode Poll \n");
  barcode_read_into_buffer(r);
  log_verbosefx(fn, "Barcode Poll buffercomplete=%d, buffer=%s\n", r->buffercomplete,
                reinterpret_cast<char*>(r->buffer));
  if (r->buffercomplete != 1) return;
  bool stock = is_stock(r->type);
  char text[BARCODE_MAX_CODE + 1] = {0};
  char digits[BARCODE_MAX_CODE + 1] = {0};
  int nt = 0, nd = 0;
  // Stops at the carriage return; whatever followed it is dropped when bufferplace is reset below.
  for (int32_t i = 0; i < r->bufferplace && r->buffer[i] != BARCODE_END; ++i) {
    unsigned char c = r->buffer[i];
    log_verbosefx(fn, "i=%d , j=%d, p_reader->buffer[i]=%d (%c)\n", i, nd, c, c >= 0x20 && c < 0x7F ? c : '.');
    // Stock readers keep the text as well as the digits: "AB12" gives text "AB12" and card 12,
    // other types keep only "12".
    if (stock && c != 0 && nt < BARCODE_MAX_CODE) {
      text[nt++] = char(c);
      log_verbosefx(fn, "alphnum= %s \n", text);
    }
    if (c >= '0' && c <= '9' && nd < BARCODE_MAX_CODE) {
      digits[nd++] = char(c);
      log_verbosefx(fn, "anum= %s \n", digits);
    }
  }
  int32_t card = 0;
  if (!card_number(digits, &card)) {
    if (stock) {
      card = INT32_MAX;  // the text is what counts; the number only flags it
    } else {
      log_errorfx(fn, "Barcode %s is too large for a card number, ignored\n", digits);
      card = 0;
    }
  }
  r->fnew = card;
  log_verbosefx(fn, "New Card : %d \n", r->fnew);
  r->lastcard = r->fnew;
  r->lastcardtime = time_t(funcs_now_ms() / 1000);
  const char* kept = stock ? text : digits;
  // The cleaned text replaces the raw bytes and stays readable there until the next bytes arrive,
  // because only the counters are reset.
  std::memcpy(r->buffer, kept, std::strlen(kept) + 1);
  r->bufferplace = 0;
  r->buffercomplete = 0;
  log_verbosefx(fn, "Barcode Poll end\n");
}

extern "C" void polycomp_init(fp_reader*) {}

extern "C" void polycomp_write_s(fp_reader* p_reader) {
  fp_reader* r = p_reader;
  const unsigned char* text = nullptr;
  size_t n = display_text(r, &text);
  std::memcpy(r->buffer, kStaticHead, sizeof kStaticHead);
  std::memcpy(r->buffer + 4, text, n);
  // 4 head bytes, n of text, this end byte and the checksum make the n + 6 passed on.
  r->buffer[4 + n] = POLYCOMP_END;
  write_frame(r, n + 6, __func__);
}

extern "C" void polycomp_write_g(fp_reader* p_reader) {
  fp_reader* r = p_reader;
  int32_t w = r->threshold;
  // The frame is 11 head bytes, w of text, the end byte and the checksum, so w + 13 has to fit the
  // buffer.
  if (w < 0 || w > POLYCOMP_MAX_WIDTH) {
    int32_t clamped = w < 0 ? 0 : POLYCOMP_MAX_WIDTH;
    log_errorfx(__func__, "display width %d out of range, %d used\n", w, clamped);
    w = clamped;
  }
  const unsigned char* text = nullptr;
  size_t n = display_text(r, &text);
  std::memcpy(r->buffer, kGtxcHead, sizeof kGtxcHead);
  unsigned char* field = r->buffer + sizeof kGtxcHead;
  std::memset(field, ' ', size_t(w));
  if (n < size_t(w)) {
    // For a display seclevel selects the alignment: 1 centres, 2 sets right, others set left. With
    // w 10 and 4 characters the text starts at 3, 6 or 0, with blanks around it.
    size_t at = r->seclevel == 1 ? (size_t(w) - n) / 2 : r->seclevel == 2 ? size_t(w) - n : 0;
    std::memcpy(field + at, text, n);
  } else {
    std::memcpy(field, text, size_t(w));
  }
  field[w] = POLYCOMP_END;
  write_frame(r, size_t(w) + 13, __func__);
}
