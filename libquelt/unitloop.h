// The exchange skeleton of the serial fingerprint families (FS83, Virdi,
// GTM5).  Each driver builds its own packets and decodes its own replies;
// the receive pacing, deadlines, fault records, the bounded immediate
// exchange and the poller's match bookkeeping live here once.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "libquelt.h"

// Silence a unit is allowed while a reply is awaited.
inline constexpr int64_t unitloop_reply_s = 5;
// A deadline set further out than this is brought back to the reply wait.
inline constexpr int64_t unitloop_pull_in_s = 10;

// Little-endian fields and byte sums of the family packets.
void unitloop_put_le16(unsigned char* p, uint32_t p_value);
void unitloop_put_le32(unsigned char* p, uint32_t p_value);
uint32_t unitloop_get_le16(const unsigned char* p);
uint32_t unitloop_get_le32(const unsigned char* p);
uint32_t unitloop_sum(const unsigned char* p, size_t p_len);
// CRC of a template from p_offset on, as the terminal checks it.
uint32_t unitloop_template_crc(const unsigned char* p_fp, int32_t p_len, int32_t p_offset);

// Marks a reply awaited from now on, with p_timeout_s of silence allowed.
void unitloop_arm(fp_reader* r, int64_t p_timeout_s);
// True, after a pause, while the unit's last bytes are too recent to read
// again: the units want a gap between reads.
bool unitloop_paced(fp_reader* r);
// Reads what fits into the rest of the receive buffer.
ssize_t unitloop_read(fp_reader* r);
// p_n new bytes are in: the silence deadline starts again (p_renew) and
// the buffer stays NUL-terminated.
void unitloop_took(fp_reader* r, ssize_t p_n, bool p_renew);
// A failed read, logged once per exchange: a port that has gone away
// fails every read.
void unitloop_read_error(fp_reader* r, const char* p_fn);
// Brings a deadline set far out back to the reply wait.
void unitloop_pull_in(fp_reader* r, int64_t p_now_ms);
// Ends the awaited reply as timed out (p_quiet: the log line is verbose).
void unitloop_timed_out(fp_reader* r, const char* p_fn, int64_t p_now_ms, bool p_quiet);
// Ends the awaited reply as refused bytes.
void unitloop_malformed(fp_reader* r, const char* p_fn, const char* p_why);
// No reply came or the bytes were refused.
bool unitloop_failed(const fp_reader* r);

// How a family takes part in the immediate exchange.
struct unitloop_family {
  const char* name;  // prefix of its log lines
  // One receive step awaiting the reply to p_cmd.
  void (*receive)(fp_reader* r, int p_cmd);
};

// Receives the reply to the command just sent to command p_cmd (for user
// p_id) until it is in, the unit falls silent or the exchange has run too
// long; p_fn names the caller in the log.
void unitloop_exchange(fp_reader* r, const unitloop_family& p_family, const char* p_fn, int p_cmd,
                       int32_t p_id);
// Logs a timed-out immediate command of family p_name; true when it
// timed out.
bool unitloop_imm_timed_out(const fp_reader* r, const char* p_name, const char* p_fn, int p_cmd,
                            int32_t p_id);

// The head of every poll: resets after a fault the terminal does not
// handle; true while an earlier result still waits to be taken.
bool unitloop_poll_held(fp_reader* r, const char* p_fn);
// The unit identified p_id: a new result, or a repeat of the same finger
// within p_window_s seconds.  True when new.
bool unitloop_take_match(fp_reader* r, int32_t p_id, int64_t p_window_s);
// A finger was asked for only to show one was given (verifycard < 0).
void unitloop_take_presence(fp_reader* r);
// The machines start again after the statistics were read.
void unitloop_stats_done(fp_reader* r);

// Transfers are tried this often before their fault stands.
inline constexpr int unitloop_tries = 3;
// Runs p_try (true: the outcome stands) up to unitloop_tries times, each
// try starting without a fault.
template <class Try>
void unitloop_retry(fp_reader* r, Try p_try) {
  for (int attempt = 0; attempt < unitloop_tries; ++attempt) {
    r->ferr = 0;
    if (p_try()) return;
  }
}

// Which log lines a failed transfer writes.
enum class unitloop_log { none, send, receive };
// The unit refused the checksum of the template sent or asked for.
void unitloop_checksum_refused(fp_reader* r, const char* p_fn, unitloop_log p_log);
// The faults every family shares: no reply, a damaged reply, or a code the
// driver does not know.
void unitloop_fault(fp_reader* r, const char* p_fn, unitloop_log p_log);
