/*
 * Keeps the state of one awaited reply in the fp_reader record and turns its outcome into a fault
 * or a result. Arming starts the silence deadline, received bytes are appended at bufferplace and
 * may renew it, and a reply ends when buffercomplete is set. Timeouts and malformed replies are
 * noted in error, which is later translated into ferr, the value the poller looks at. The match
 * functions keep the last card and its time, so that a repeat can be told from a new result.
 */
#include "unitloop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "funcs.h"
#include "platform/log.h"
#include "platform/tools.h"

namespace {

constexpr int64_t kGapMs = 55;
// Longer than the gap itself, so one pause is enough to get past it when no further bytes are
// taken meanwhile.
constexpr int64_t kPacingSleepMs = 75;
// A unit that keeps trickling bytes renews the 5 s deadline with each of
// them; an immediate exchange still ends after this long.
constexpr int64_t kImmediateLimitS = 30;
constexpr useconds_t kIdlePauseUs = 1000;

}  // namespace

void unitloop_put_le16(unsigned char* p, uint32_t p_value) {
  p[0] = static_cast<unsigned char>(p_value);
  p[1] = static_cast<unsigned char>(p_value >> 8);
}

void unitloop_put_le32(unsigned char* p, uint32_t p_value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(p_value >> (8 * i));
}

uint32_t unitloop_get_le16(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

uint32_t unitloop_get_le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t unitloop_sum(const unsigned char* p, size_t p_len) {
  uint32_t s = 0;
  for (size_t i = 0; i < p_len; ++i) s += p[i];
  return s;
}

uint32_t unitloop_template_crc(const unsigned char* p_fp, int32_t p_len, int32_t p_offset) {
  // A null template, or an offset at or past the end, gives the CRC of zero bytes. The test also
  // keeps the subtraction below from going negative and becoming a huge size_t.
  if (!p_fp || p_len <= p_offset) return tools_crc32(p_fp, 0);
  return tools_crc32(p_fp + p_offset, size_t(p_len - p_offset));
}

void unitloop_arm(fp_reader* r, int64_t p_timeout_s) {
  // buffercomplete, error and bufferplace are not touched here, so whatever an earlier reply left
  // in them stays.
  r->bufferwaiting = 1;
  funcs_set_deadline(r, p_timeout_s);
  r->replysize = 0;
  r->acknowledge = 0;
  r->acknowledged = 0;
  funcs_mark_time(r);
}

bool unitloop_paced(fp_reader* r) {
  if (!funcs_within_gap(r, kGapMs)) return false;
  funcs_sleep_ms(kPacingSleepMs);
  return true;
}

ssize_t unitloop_read(fp_reader* r) {
  // One byte is held back for the NUL that unitloop_took writes. A full buffer returns 0 without
  // reading, so 0 does not prove that the unit is silent.
  int32_t room = QUELT_BUFFER_SIZE - 1 - r->bufferplace;
  return room > 0 ? read(r->com_handle, r->buffer + r->bufferplace, size_t(room)) : 0;
}

void unitloop_took(fp_reader* r, ssize_t p_n, bool p_renew) {
  if (p_renew) funcs_set_deadline(r, unitloop_reply_s);
  funcs_mark_time(r);
  // p_n must be a count that unitloop_read returned, not its -1; the room kept there is what makes
  // the NUL fit.
  r->bufferplace += int32_t(p_n);
  r->buffer[r->bufferplace] = 0;
}

void unitloop_read_error(fp_reader* r, const char* p_fn) {
  // errno is read here, so this has to be called straight after the failed read.
  if (!r->errorbit)
    log_errorfx(p_fn, "Error reading com port %d. Error %s \n", r->com_port, std::strerror(errno));
  r->errorbit = 1;
}

void unitloop_pull_in(fp_reader* r, int64_t p_now_ms) {
  // Only shortens: 30 s left becomes 5 s, while 8 s left stays as it is.
  if (r->deadline_ms - p_now_ms > funcs_scaled_ms(unitloop_pull_in_s * 1000))
    funcs_set_deadline(r, unitloop_reply_s);
}

void unitloop_timed_out(fp_reader* r, const char* p_fn, int64_t p_now_ms, bool p_quiet) {
  // Set although nothing complete came in, because this flag is what ends the waiting loops. ferr
  // is left to the caller, unlike in unitloop_malformed.
  r->buffercomplete = 1;
  r->bufferwaiting = 0;
  r->error = QUELT_ERROR_TIMEOUT;
  if (p_quiet)
    log_verbosefx(p_fn, "%s timed out - timeout was set to %d, time now is %d \n", p_fn,
                  r->buffertimeout, int32_t(p_now_ms / 1000));
  else
    log_errorfx(p_fn, "%s timed out - timeout was set to %d, time now is %d \n", p_fn,
                r->buffertimeout, int32_t(p_now_ms / 1000));
}

void unitloop_malformed(fp_reader* r, const char* p_fn, const char* p_why) {
  r->error = QUELT_ERROR_MALFORMED;
  r->buffercomplete = 1;
  r->bufferwaiting = 0;
  r->ferr = FERR_COMMS;
  log_errorfx(p_fn, "%s\n", p_why);
}

bool unitloop_failed(const fp_reader* r) {
  return r->error == QUELT_ERROR_TIMEOUT || r->error == QUELT_ERROR_MALFORMED;
}

void unitloop_exchange(fp_reader* r, const unitloop_family& p_family, const char* p_fn, int p_cmd,
                       int32_t p_id) {
  funcs_set_deadline(r, unitloop_reply_s);
  // Fixed once for the whole exchange, whereas the deadline above can be renewed by each receive
  // step.
  r->exchange_end_ms = funcs_now_ms() + funcs_scaled_ms(kImmediateLimitS * 1000);
  // The caller has to clear buffercomplete beforehand, otherwise the loop ends without a single
  // receive step.
  while (!r->buffercomplete) {
    int32_t before = r->bufferplace;
    p_family.receive(r, p_cmd);
    // Nothing came: a short pause rather than spinning on the port until
    // the deadline.
    if (!r->buffercomplete && r->bufferplace == before) usleep(kIdlePauseUs);
    if (!r->buffercomplete && funcs_now_ms() > r->exchange_end_ms) {
      log_errorfx(p_fn, "%s: reply to command %d still incomplete after %d bytes, abandoned\n",
                  p_family.name, p_cmd, r->bufferplace);
      r->buffercomplete = 1;
      r->bufferwaiting = 0;
      r->error = QUELT_ERROR_TIMEOUT;
    }
  }
  if (unitloop_imm_timed_out(r, p_family.name, p_fn, p_cmd, p_id)) r->ferr = FERR_TIMEOUT;
}

bool unitloop_imm_timed_out(const fp_reader* r, const char* p_name, const char* p_fn, int p_cmd,
                            int32_t p_id) {
  if (r->error != QUELT_ERROR_TIMEOUT) return false;
  log_errorfx(p_fn, "%s: Immediate Command Timing out. CMD=%d. Id=%d Bufferplace =%d  \n",
              p_name, p_cmd, p_id, r->bufferplace);
  return true;
}

bool unitloop_poll_held(fp_reader* r, const char* p_fn) {
  // Faults from FERR_NO_MATCH to FERR_TOO_MANY_TEMPLATES are kept for the terminal to take; others
  // cause a reset first.
  if (r->ferr != 0 && (r->ferr < FERR_NO_MATCH || r->ferr > FERR_TOO_MANY_TEMPLATES)) funcs_reset(r);
  if (!r->fnew && !r->ferr) return false;
  log_verbosefx(p_fn, "fp already waiting. fnew=%d, ferr=%d \n", r->fnew, r->ferr);
  return true;
}

bool unitloop_take_match(fp_reader* r, int32_t p_id, int64_t p_window_s) {
  time_t now = time_t(funcs_now_ms() / 1000);
  if (p_id == r->lastcard && now - r->lastcardtime < p_window_s) {
    // A repeat renews the time, so a finger that stays on the unit remains a repeat. With a window
    // of 5 s, matches at 100, 104 and 108 s give one result and two repeats.
    r->lastcardtime = now;
    r->ferr = FERR_REPEAT;
    return false;
  }
  r->fnew = p_id;
  r->lastcard = p_id;
  r->lastcardtime = now;
  return true;
}

void unitloop_take_presence(fp_reader* r) {
  // The negative card number is turned round, -1234 giving 1234. Clearing lastcard lets the next
  // match of that card count as new.
  r->fnew = -r->verifycard;
  r->lastcard = 0;
  r->lastcardtime = 0;
  r->ferr = 0;
  r->pollmode = 0;
}

void unitloop_stats_done(fp_reader* r) {
  r->enrollmode = 0;
  r->pollmode = 0;
  r->fplen = 0;
}

void unitloop_checksum_refused(fp_reader* r, const char* p_fn, unitloop_log p_log) {
  if (p_log == unitloop_log::send)
    log_errorfx(p_fn, "CRC sending error. crc was %d, offset=%d \n", int32_t(r->fpcrc), 0);
  else if (p_log == unitloop_log::receive)
    log_errorfx(p_fn, "CRC sending error \n");
  r->ferr = FERR_CRC_SENDING;
}

void unitloop_fault(fp_reader* r, const char* p_fn, unitloop_log p_log) {
  // p_log only chooses the wording; ferr is set in each case. A malformed reply writes no line
  // here, as unitloop_malformed has already logged the reason.
  switch (r->error) {
    case QUELT_ERROR_TIMEOUT:
      if (p_log == unitloop_log::send)
        log_errorfx(p_fn, "Timeout sending error b \n");
      else if (p_log == unitloop_log::receive)
        log_errorfx(p_fn, "Timeout sending error b\n");
      r->ferr = FERR_TIMEOUT;
      return;
    case QUELT_ERROR_MALFORMED:
      r->ferr = FERR_COMMS;
      return;
    default:
      if (p_log == unitloop_log::send)
        log_errorfx(p_fn, "Unknown sending error %d \n", r->error);
      else if (p_log == unitloop_log::receive)
        log_errorfx(p_fn, "Unknown Error %d b\n", r->error);
      r->ferr = FERR_UNKNOWN;
  }
}
