// Peer terminals: the client side of the PC-link greeting and serial query,
// and the peer table.
#include "peer.h"

#include <arpa/inet.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>

#include "libbrasko.h"
#include "libvindle.h"
#include "pclink.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/watchdog.h"
#include "state_regs.h"


namespace {

// One count serves the greeting, the sending of the command and the wait for the reply.
// phase_budget multiplies it by the pause, so a change here moves the deadlines as well.
constexpr int kAttempts = 6;
constexpr int kBufferLength = 200;
constexpr uint32_t kSendTimeoutMs = 5000;
constexpr int kWatchdogEvery = 25;
constexpr int kPeerBusyBudgetUs = 2000000;
// A serial reply is about 190 bytes; a peer that keeps sending without ever
// ending its reply would otherwise hold the main loop (and grow the text)
// for as long as it likes, since every chunk restarts the idle budget.
constexpr size_t kReplyMax = 65536;

// Atomic, so the pause may be changed from another thread during a query. peer_pause loads it anew
// each time, while a deadline already worked out keeps the value it was built from.
std::atomic<int32_t> gPeerPauseMs{1000};

// The end of a whole exchange on the monotonic clock.  A peer that keeps
// sending a byte now and then would otherwise hold the main loop for as
// long as it likes; once the end has passed the watchdog is no longer fed.
struct Deadline {
  std::chrono::steady_clock::time_point end;
  bool passed() const { return std::chrono::steady_clock::now() >= end; }
  void feed() const {
    if (!passed()) watchdog_poll();
  }
};

// The retry budget of one phase (greeting, reply): all its attempts with
// their pauses.
std::chrono::milliseconds phase_budget() {
  // A pause of 0 or less counts as 1 ms, which leaves a budget of 6 ms; a budget of 0 would have
  // passed at the first look. With the default it is 6 * 1000 = 6000 ms, and utils_get_peer_serial
  // doubles that to 12 s.
  int32_t ms = gPeerPauseMs;
  return std::chrono::milliseconds(int64_t(kAttempts) * (ms > 0 ? ms : 1));
}

Deadline deadline_in(std::chrono::milliseconds p_budget) {
  return Deadline{std::chrono::steady_clock::now() + p_budget};
}

void peer_pause() {
  int32_t ms = gPeerPauseMs;
  if (ms <= 0) return;
  // 1500 ms become 1 s and 500 * 1000000 = 500000000 ns, which keeps the nanoseconds below the
  // full second that nanosleep refuses.
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // When a signal cuts the sleep short, nanosleep writes the rest into ts, so the next round
  // sleeps only what is left.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// The four octets of ax..dx, or false (logged) when one lies outside 0..255.
bool peer_octets(const vm_t* p_vm, const char* p_fn, char p_text[16]) {
  const vm_xregisters_t* x = p_vm ? p_vm->xreg : nullptr;
  // A missing machine or register block fails here like a bad octet, so callers may use p_vm
  // without a test of their own once this has returned true.
  if (!x || x->ax < 0 || x->ax > 255 || x->bx < 0 || x->bx > 255 || x->cx < 0 || x->cx > 255 ||
      x->dx < 0 || x->dx > 255) {
    log_errorfx(p_fn, "Error. Invalid setting for IP address\n");
    return false;
  }
  snprintf(p_text, 16, "%u.%u.%u.%u", unsigned(x->ax), unsigned(x->bx), unsigned(x->cx),
           unsigned(x->dx));
  return true;
}

bool slot_gone(const brasko_connection_type* p_con) { return !p_con->inuse || p_con->closed; }

// The complete greeting line is at the front: its length, else 0.
int32_t greeting_length(const brasko_connection_type* p_con) {
  // The line feed belongs to the length: for "AB\n" the distance is 2 and the result 3. The search
  // goes by bufferlen because the buffer is received data and need not end in a NUL.
  const void* lf = memchr(p_con->buffer, '\n', static_cast<size_t>(p_con->bufferlen));
  return lf ? static_cast<int32_t>(static_cast<const char*>(lf) - p_con->buffer) + 1 : 0;
}

// Answer of the result test on what has been collected: 1 good, 0 bad,
// -1 not enough text yet.
int result_code_state(const char* p_text, size_t p_len) {
  // The second tag decides. From its '<' on, as many bytes of the expected head are compared as
  // have arrived: with a head of 10 bytes, 4 equal ones give -1 and all 10 give 1, while a single
  // different byte gives 0 at once, without waiting for the rest.
  const char* first = static_cast<const char*>(memchr(p_text, '<', p_len));
  if (!first) return -1;
  size_t rest = p_len - static_cast<size_t>(first - p_text) - 1;
  const char* second = static_cast<const char*>(memchr(first + 1, '<', rest));
  if (!second) return -1;
  size_t have = p_len - static_cast<size_t>(second - p_text);
  size_t want = strlen(PCLINK_RESULT_OK_HEAD);
  size_t n = have < want ? have : want;
  if (memcmp(second, PCLINK_RESULT_OK_HEAD, n) != 0) return 0;
  return n == want ? 1 : -1;
}

// The last '<' must begin the closing tag. When a chunk ends in the middle of that tag the answer
// is false, and queryreturn asks again after the next chunk. Needs a NUL-terminated text.
bool reply_complete(const char* p_text) {
  const char* last = strrchr(p_text, '<');
  return last && strncmp(last, PCLINK_RESULT_END, strlen(PCLINK_RESULT_END)) == 0;
}

// The decimal number right after the first <serial>, up to the next '<'.
bool reply_serial(const char* p_reply, int32_t* p_serial) {
  const char* p = strstr(p_reply, PCLINK_SERIAL_OPEN);
  if (!p) return false;
  p += strlen(PCLINK_SERIAL_OPEN);
  int64_t v = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; p++, digits++) {
    v = v * 10 + (*p - '0');
    // Tested after each digit, so v is at most INT32_MAX before it is multiplied and cannot
    // overflow 64 bits. 2147483648 is refused at its tenth digit.
    if (v > INT32_MAX) return false;
  }
  // An empty element, or a number followed by something other than '<' such as "12a", is refused
  // and *p_serial stays as it was.
  if (digits == 0 || *p != '<') return false;
  *p_serial = static_cast<int32_t>(v);
  return true;
}

// Releases the connection table and hands the code through, so that a failing step of
// utils_get_peer_serial can leave in one statement.
int32_t query_failed(brasko_connections_object* p_cons, int32_t p_code) {
  brasko_cons_kill(p_cons);
  return p_code;
}

}  // namespace

void utils_set_peer_pause_ms(int32_t p_ms) { gPeerPauseMs = p_ms; }

namespace {

// Polls slot 0 until a whole greeting line is there, sends the answer, drops the line and marks
// the slot, which ends the loop. Failed polls, silent polls and failed sends all draw on one
// budget that is not refilled. A slot already marked returns 0 without a poll.
int32_t handshaking(brasko_connections_object* p_cons, const Deadline& p_deadline) {
  if (!p_cons || !p_cons->con || p_cons->connectioncount < 1) return 1;
  brasko_connection_type* c = p_cons->con[0];
  int budget = kAttempts;
  while (!c->custom_authenticated) {
    if (p_deadline.passed()) {
      log_errorfx("utils_stavlo_handshaking", "No handshake from remote clock in time.\n");
      return 4;
    }
    int32_t r = brasko_cons_do_magic(p_cons);
    if (r < 0) {
      p_deadline.feed();
      peer_pause();
      if (--budget <= 0) {
        log_errorfx("utils_stavlo_handshaking", "Brasko_cons_do_magic error.\n");
        return 1;
      }
      continue;
    }
    if (slot_gone(c)) {
      log_errorfx("utils_stavlo_handshaking", "Connection closed by remote clock.\n");
      return 4;
    }
    if (!c->datareceived) {
      peer_pause();
      if (--budget <= 0) {
        log_errorfx("utils_stavlo_handshaking", "No response from remote clock.\n");
        return 4;
      }
      continue;
    }
    // Keep what came so far: the next pass appends to it.
    brasko_cons_clear_flags(p_cons, 0);
    int tag = pclink_greeting_tag_matches(c->buffer, static_cast<size_t>(c->bufferlen));
    if (tag == 0) {
      log_errorfx("utils_stavlo_handshaking", "No handshake received.\n");
      return 2;
    }
    // A matching start is not enough, the line feed must be there too. Waiting for it costs
    // nothing from the budget, since bytes did arrive; a peer that trickles them is stopped by the
    // deadline.
    int32_t len = greeting_length(c);
    if (tag < 0 || len == 0) continue;  // the rest of the greeting is still on its way

    char answer[PCLINK_ANSWER_LEN + 1];
    pclink_answer(answer);
    int32_t sent;
    // Goes on with what the polls left of the budget: after four silent polls, two failed sends
    // end the loop. Leaving by the break keeps sent non-zero, which becomes result 3 below.
    while ((sent = brasko_cons_send_timeout(p_cons, 0, answer, PCLINK_ANSWER_LEN, kSendTimeoutMs)) !=
           0) {
      p_deadline.feed();
      peer_pause();
      if (--budget <= 0 || p_deadline.passed()) break;
    }
    memset(answer, 0, sizeof(answer));
    if (sent != 0) {
      log_errorfx("utils_stavlo_handshaking", "Cannot send handshake.\n");
      return 3;
    }
    // The whole line, line feed included, is named as the command to drop, so that queryreturn
    // does not collect it as reply text. The length has to be set before the call.
    c->custom_commandlen = len;
    brasko_cons_truncate_command(p_cons, 0, 0);
    c->custom_authenticated = 1;
  }
  return 0;
}

// Moves each chunk from the slot's buffer to the end of text and then judges the whole text again,
// because a tag may be split between two chunks. *p_reply is cleared first and set only on
// success; the failing paths free the text themselves.
int32_t queryreturn(brasko_connections_object* p_cons, char** p_reply, const Deadline& p_deadline) {
  if (p_reply) *p_reply = nullptr;
  if (!p_cons || !p_cons->con || p_cons->connectioncount < 1 || !p_reply) return 1;
  brasko_connection_type* c = p_cons->con[0];
  char* text = static_cast<char*>(calloc(1, 1));
  size_t len = 0;
  if (!text) {
    log_errorfx("utils_stavlo_queryreturn", "Buffer allocation failed (utils_stavlo_queryreturn).\n");
    return 2;
  }
  int idle = kAttempts;
  for (int polls = 1;; polls++) {
    if (p_deadline.passed()) {
      log_errorfx("utils_stavlo_queryreturn", "No whole reply from remote clock in time (queryreturn).\n");
      free(text);
      return 4;
    }
    int32_t r = brasko_cons_do_magic(p_cons);
    // A peer that sends steadily never gets to the failure branch below, so the feeding also goes
    // by count, at polls 25, 50 and so on.
    if (polls % kWatchdogEvery == 0) p_deadline.feed();
    if (r < 0) {
      p_deadline.feed();
      peer_pause();
      if (--idle <= 0) {
        log_errorfx("utils_stavlo_queryreturn", "brasko_cons_do_magic error (utils_stavlo_queryreturn).\n");
        free(text);
        return 1;
      }
      continue;
    }
    if (slot_gone(c)) {
      log_errorfx("utils_stavlo_queryreturn", "Connection closed by remote clock (queryreturn).\n");
      free(text);
      return 4;
    }
    if (!c->datareceived) {
      peer_pause();
      if (--idle <= 0) {
        log_errorfx("utils_stavlo_queryreturn", "No response from remote clock (queryreturn).\n");
        free(text);
        return 4;
      }
      continue;
    }
    // Each chunk refills the budget, so it takes six failed or silent polls with no chunk between
    // them to give up.
    idle = kAttempts;
    size_t n = static_cast<size_t>(c->bufferlen);
    // Tested before the text grows. The NUL is not counted: 65536 bytes still pass, 65537 do not.
    if (len + n > kReplyMax) {
      log_errorfx("utils_stavlo_queryreturn", "Reply from remote clock too long (utils_stavlo_queryreturn).\n");
      free(text);
      return 2;
    }
    // Kept in a second pointer, since a failed realloc leaves the old block allocated and text is
    // still needed to free it.
    char* grown = static_cast<char*>(realloc(text, len + n + 1));
    if (!grown) {
      log_errorfx("utils_stavlo_queryreturn", "Buffer allocation failed (utils_stavlo_queryreturn).\n");
      free(text);
      return 2;
    }
    text = grown;
    memcpy(text + len, c->buffer, n);
    len += n;
    text[len] = 0;
    // The bytes now live in text. Without this reset the next pass would append them a second
    // time; handshaking, in contrast, leaves them in the buffer.
    c->bufferlen = 0;
    brasko_cons_clear_flags(p_cons, 0);

    int code = result_code_state(text, len);
    if (code == 0) {
      log_errorfx("utils_stavlo_queryreturn", "Query result code from remote clock was not 0.\n");
      free(text);
      return 3;
    }
    if (code > 0 && reply_complete(text)) {
      log_verbosefx("utils_stavlo_queryreturn", "%s\n", text);
      *p_reply = text;
      return 0;
    }
  }
}

}  // namespace

// Called on its own, the greeting gets a deadline of one phase. utils_get_peer_serial goes past
// this wrapper and the next one so that both phases share a single end.
int32_t utils_stavlo_handshaking(brasko_connections_object* p_cons) {
  return handshaking(p_cons, deadline_in(phase_budget()));
}

int32_t utils_stavlo_queryreturn(brasko_connections_object* p_cons, char** p_reply) {
  return queryreturn(p_cons, p_reply, deadline_in(phase_budget()));
}

// Connects, greets, sends the command, collects the reply and reads the number from it. From the
// initialisation on, each way out releases the connection table once, by query_failed or by the
// kill after the reply.
int32_t utils_get_peer_serial(vm_t* p_vm) {
  char ip[16];
  if (!peer_octets(p_vm, __func__, ip)) return -1;
  in_addr_t addr = inet_addr(ip);
  if (addr == INADDR_NONE) {
    log_verbosefx(__func__, "IP invalid: %s\n", ip);
    return -2;
  }
  watchdog_send_signal(MYSIG_LONG_OPERATION);

  brasko_connections_object cons{};
  if (brasko_cons_init(&cons, 1, kBufferLength, 0) != 0) {
    log_errorfx(__func__, "Could not initialise connections\n");
    return query_failed(&cons, -3);
  }
  if (brasko_cons_create_client(&cons, nullptr, addr, PCLINK_DEFAULT_PORT, 0, 0) != 0) {
    log_errorfx(__func__, "RemoteClock connection issues\n");
    return query_failed(&cons, -4);
  }
  // handshaking takes a marked slot as done and would skip the greeting, so the mark is cleared
  // first.
  cons.con[0]->custom_authenticated = 0;
  // One end for greeting, command and reply together.
  Deadline deadline = deadline_in(2 * phase_budget());
  if (handshaking(&cons, deadline) != 0) return query_failed(&cons, -5);

  char command[] = PCLINK_WHOAMI;
  for (int attempt = 1;; attempt++) {
    if (brasko_cons_send_timeout(&cons, 0, command, static_cast<int32_t>(strlen(command)),
                                 kSendTimeoutMs) == 0)
      break;
    deadline.feed();
    if (attempt >= kAttempts || deadline.passed()) {
      log_errorfx(__func__, "Could not send command.\n");
      return query_failed(&cons, -6);
    }
    peer_pause();
  }

  char* reply = nullptr;
  if (queryreturn(&cons, &reply, deadline) != 0) return query_failed(&cons, -7);
  int32_t serial = 0;
  bool found = reply_serial(reply, &serial);
  // The number has been copied out, so text and connection go before the result is looked at, and
  // both outcomes share the release.
  free(reply);
  brasko_cons_kill(&cons);
  if (!found) {
    log_errorfx(__func__, "No serial number in the reply from remote clock.\n");
    return -7;
  }
  // reply_serial accepts digits only, up to INT32_MAX, so a serial number is never negative and
  // cannot be mistaken for an error code.
  return serial;
}

int32_t sqlbits_add_peer(vm_t* p_vm, int32_t p_serial) {
  char ip[16];
  if (!peer_octets(p_vm, __func__, ip)) return -1;
  sqlite3* db = (p_vm->us && p_vm->us->gd) ? p_vm->us->gd->db : nullptr;
  // A missing database is given the code 7 and so takes the same error path as a failed insert.
  // The row is written with mcr 1, which makes it one of those sqlbits_cache_peers lists.
  int32_t rc = db ? vindle_sql_single_statement_timeout(
                        db, __func__, kPeerBusyBudgetUs,
                        "INSERT INTO otherdev (serial, ip, port, mcr) VALUES (%d, %Q, 5123, 1);",
                        p_serial, ip)
                  : 7;
  if (rc == 0) return 0;
  sqlbits_handle_error(p_vm, __func__, -5, 0, "SQL Error", "SQL Database Error");
  return -3;
}

int32_t sqlbits_cache_peers(sqlite3* p_db, peer_t** p_list) {
  if (!p_db) return 1;
  if (!p_list) return 4;
  vindle_object* o = nullptr;
  char* sql = sqlite3_mprintf("select serial, ip, lastcomm from otherdev where mcr <> 0;");
  if (vindle_sql_init(&o, p_db, &sql, __func__) != 0 || !o) return 2;

  // tail points at the link to fill next, either the caller's list head or the next field of the
  // last entry, so an empty list needs no case of its own.
  peer_t** tail = p_list;
  while (*tail) tail = &(*tail)->next;
  int32_t rc = 0;
  while (!o->stop) {
    int32_t step = vindle_sql(o);
    if (step == 5) break;  // busy beyond the budget: keep what was read
    if (step != 0) {
      rc = 4;
      break;
    }
    if (o->result != SQLITE_ROW) continue;
    int32_t serial = 0, lastcomm = 0;
    const char* ip = nullptr;
    if (vindle_get_row_fields(o->sqlstatement, 3, &serial, &ip, &lastcomm) != 0) {
      rc = 4;
      break;
    }
    auto* p = static_cast<peer_t*>(calloc(1, sizeof(peer_t)));
    if (!p) {
      log_errorfx(__func__, "Unable to allocate memory to peers cache.\n");
      rc = 3;
      break;
    }
    p->serial = serial;
    // Without an address the text stays empty, as calloc zeroed the entry; a longer one is cut to
    // 15 characters.
    if (ip) snprintf(p->ip, sizeof(p->ip), "%s", ip);
    p->lastcomm = lastcomm;
    *tail = p;
    tail = &p->next;
  }
  // The loop is left by break on errors, so the query is released here in all cases. Entries
  // linked before an error stay in the caller's list.
  vindle_sql_kill(&o);
  return rc;
}
