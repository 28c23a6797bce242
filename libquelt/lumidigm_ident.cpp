// Identification and verification on a Lumidigm unit: one send or receive
// per poll, the result left in the record until the terminal takes it.
#include <cstring>

#include "funcs.h"
#include "lumidigm.h"
#include "lumidigm_impl.h"
#include "platform/log.h"
#include "platform/timebase.h"
#include "v100.h"

namespace {

// poll_repeat starts at 4 and drops with each failed status send, so the fifth failure goes to
// cleanup. Only start refills it, so one budget covers the whole cycle.
constexpr int32_t kStatusSends = 4;
// The eleventh failed status receive since start leads to cleanup; good replies in between do not
// reset the count.
constexpr int32_t kStatusFailures = 10;

// Each result state must be directly followed by its receive state, because fetch_result reaches
// it by adding 1: 5 to 6 and 7 to 8.
enum PollState : int32_t {
  P_START = 0, P_RECV_START = 1, P_SEND_STATUS = 2, P_RECV_STATUS = 4, P_SEND_RESULT = 5,
  P_RECV_RESULT = 6, P_SEND_NOMATCH = 7, P_RECV_NOMATCH = 8, P_CLEANUP = 10, P_CLEARED = 11,
  P_SEND_RELOAD = 20, P_RECV_RELOAD = 21, P_SEND_RELOAD_STATUS = 22, P_RECV_RELOAD_STATUS = 23
};

// Bytes are widened to unsigned before the shift, so a top byte of 0x80 or more does not shift
// into the sign of an int. The bytes 10 27 00 00 give 0x2710, which is 10000.
int32_t le32(const unsigned char* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Tells whether the command was taken. The tolerated error replies are turned into V100_TX_OK
// first, so r->error has to be tested after this call, not before.
bool answered(fp_reader* r) {
  lumi::accept_busy(r);
  return r->error == V100_TX_OK;
}

// Rounds a score in thousandths to the nearest whole, halves upwards: 44499 gives 44 and 44500
// gives 45. Testing the remainder avoids adding 500, which could overflow near the top of the
// range.
uint32_t quality(int32_t p_score) {
  if (p_score <= 0) return 0;
  return uint32_t(p_score / 1000 + (p_score % 1000 >= 500 ? 1 : 0));
}

struct IdResult {
  int32_t card = 0;
  int32_t id_score = 0;
  int32_t spoof = 0;
};

// Copies the reply into a zeroed block of fixed size, so a short payload yields 0 for the fields
// it does not reach and a long one is cut off.
IdResult read_result(const fp_reader* r) {
  unsigned char res[V100_RESULT_SIZE] = {};
  int32_t len = 0;
  const unsigned char* p = v100_payload(r->buffer, r->bufferplace, &len);
  std::memcpy(res, p, size_t(len < V100_RESULT_SIZE ? len : V100_RESULT_SIZE));
  return {v100_user_id(res + 4), le32(res + 40), le32(res + 52)};
}

// Used when verifycard is negative: the card is reported whatever the finger gave, so -1234 yields
// 1234. Clearing lastcard keeps this pass out of the repeat check in match.
void accept_without_finger(fp_reader* r) {
  r->fnew = -r->verifycard;
  r->lastcard = 0;
  r->lastcardtime = 0;
  r->fpq = uint32_t(r->minfpq);
  r->pollmode = P_START;
}

void match(fp_reader* r) {
  IdResult res = read_result(r);
  r->spoofscore = res.spoof;
  r->fpq = quality(res.id_score);
  if (r->fpq <= 44) log_errorfx("lumidigm_poll", "card: %d, fpq: %d\n", res.card, r->fpq);
  time_t now = time_t(timebase_mono_ms() / 1000);
  // With a repeat time of 5, a card accepted at second 100 and seen at 103 is a repeat, and the
  // window then runs from 103, so it is accepted again from 108. A repeat time of 0 turns the
  // check off, as no unsigned difference is below 0.
  if (res.card == r->lastcard &&
      uint32_t(now - r->lastcardtime) < uint32_t(r->fprepeattime)) {
    r->lastcardtime = now;
    r->ferr = FERR_REPEAT;
    return;
  }
  r->fnew = res.card;
  r->lastcard = res.card;
  r->lastcardtime = now;
  r->ferr = FERR_NONE;
}

void no_match(fp_reader* r) {
  IdResult res = read_result(r);
  r->card = res.card;
  r->spoofscore = res.spoof;
  r->fpq = quality(res.id_score);
  // A card is passed on only after an identification. When a given card was being verified fnew
  // stays 0, and the FERR_NO_MATCH set by fetch_result is the whole answer.
  r->fnew = r->verifycard != 0 || res.card < 0 ? 0 : res.card;
}

// Picks the command from the mode bits and verifycard. Identify without verify-only searches the
// database when no card is given and verifies when one is; the other verifying modes send only
// once a card is set.
void start(fp_reader* r) {
  r->poll_repeat = kStatusSends;
  r->poll_errors = 0;
  r->beep = 0;
  v100_cancel_incoming(r);
  const int32_t t = r->type;
  bool sent = false;
  if ((t & READER_MODE_IDENTIFY) && !(t & READER_MODE_VERIFY_ONLY)) {
    if (r->verifycard == 0) {
      r->verify = 0;
      v100_cmd_id_identify(r, V100_SEND);
    } else {
      r->card = r->verifycard;
      // The unit may still be busy with an identification, so it is brought to a known state when
      // verification begins. While verify stays 1 this is not repeated.
      if (r->verify == 0) lumidigm_comm_known_state(r);
      r->verify = 1;
      v100_cmd_id_verify_user_record(r, V100_SEND);
    }
    sent = true;
  } else if (r->verifycard != 0 &&
             (((t & READER_MODE_VERIFY_ONLY) && (t & READER_MODE_IDENTIFY)) ||
              (t & READER_MODE_VERIFY))) {
    r->card = r->verifycard;
    r->verify = 1;
    v100_cmd_id_verify_user_record(r, V100_SEND);
    sent = true;
  }
  if (!sent) {
    // Nothing is to be sent, but a verification was under way, so cleanup settles the unit and
    // clears the flag. Otherwise the state stays at P_START.
    if (r->verify) r->pollmode = P_CLEANUP;
    return;
  }
  if (r->error == V100_TX_OK) {
    r->ferr = FERR_NONE;
    r->pollmode = P_RECV_START;
  } else {
    log_errorfx("lumidigm_poll", "Send error. Pollmode: %d\n", r->pollmode);
    r->pollmode = P_CLEANUP;
  }
}

void recv_start(fp_reader* r) {
  if (r->verify) log_verbosefx("lumidigm_poll", "Verify\n");
  // The verify flag set by start decides which command's reply is expected, so it must not change
  // between the two polls.
  if (r->verify) v100_cmd_id_verify_user_record(r, V100_RECV);
  else v100_cmd_id_identify(r, V100_RECV);
  if (answered(r)) {
    r->ferr = FERR_NONE;
    r->pollmode = P_SEND_STATUS;
  } else if (r->error == V100_TX_WRONG_REPLY) {
    log_errorfx("lumidigm_poll", "V100 error. Pollmode: %d\n", r->pollmode);
    r->ferr = FERR_COMMS;
    r->pollmode = P_START;
  } else {
    log_errorfx("lumidigm_poll", "Receive error. Pollmode: %d\n", r->pollmode);
    r->pollmode = P_CLEANUP;
  }
}

void send_status(fp_reader* r) {
  v100_get_op_status(r, V100_SEND);
  if (r->error == V100_TX_OK) {
    r->ferr = FERR_NONE;
    r->pollmode = P_RECV_STATUS;
  } else if (r->poll_repeat > 0) {
    --r->poll_repeat;
  } else {
    log_errorfx("lumidigm_poll", "Send error. Pollmode: %d\n", r->pollmode);
    r->pollmode = P_CLEANUP;
  }
}

void fetch_result(fp_reader* r, int32_t p_send_state);

// Turns the unit's status into the next step: ask again while it works, fetch the result when it
// is done, or reload, report or restart on an error.
void recv_status(fp_reader* r) {
  const char* fn = "lumidigm_poll";
  v100_get_op_status(r, V100_RECV);
  if (r->error != V100_TX_OK && r->error != V100_TX_WRONG_REPLY) {
    log_verbosefx(fn, "Receive error. Pollmode: %d\n", r->pollmode);
    v100_cancel_incoming(r);
    r->pollmode = ++r->poll_errors > kStatusFailures ? P_CLEANUP : P_SEND_STATUS;
    return;
  }
  if (r->error == V100_TX_WRONG_REPLY) {
    log_errorfx(fn, "V100 Error\n");
    uint16_t arg = v100_reply_arg(r);
    // These replies are taken as the operation having ended, so the result is fetched at once
    // without a status to judge by.
    if (arg == GEN_OK || arg == GEN_ERROR_APP_BUSY) {
      r->ferr = FERR_NONE;
      fetch_result(r, P_SEND_RESULT);
    } else {
      log_errorfx(fn, "V100 error. Pollmode: %d\n", r->pollmode);
      r->ferr = FERR_COMMS;
      r->pollmode = P_START;
    }
    return;
  }
  log_verbosefx(fn, "command %x\n", r->statuscmd);
  log_verbosefx(fn, "status %x %x\n", r->statusmode, r->statusparam);
  log_verbosefx(fn, "Acq (d) %d\n", r->statusacq);
  if (r->statuscmd != CMD_ID_IDENTIFY && r->statuscmd != CMD_ID_VERIFY_USER_RECORD) {
    r->pollmode = P_CLEANUP;
    return;
  }
  switch (r->statusmode) {
    case OP_COMPLETE:
      r->ferr = FERR_NONE;
      r->beep = 0;
      // Tested before the outcome, so a negative verifycard is accepted both here and when the
      // unit reports an error.
      if (r->verifycard < 0) return accept_without_finger(r);
      if (r->statusparam == STATUS_ID_USER_FOUND || r->statusparam == STATUS_ID_MATCH)
        return fetch_result(r, P_SEND_RESULT);
      r->ferr = FERR_NONE;
      // A match is fetched within this call, while a missing match waits for the next poll.
      r->pollmode = P_SEND_NOMATCH;
      return;
    case OP_ERROR:
      r->beep = 0;
      if (r->verifycard < 0) return accept_without_finger(r);
      // Set first because nearly every error starts a new cycle; only an unloaded database
      // overrides it below. An error code put in ferr holds that new cycle back until it is
      // cleared.
      r->pollmode = P_START;
      switch (r->statusparam) {
        case ERROR_ID_DB_NOT_LOADED: r->pollmode = P_SEND_RELOAD; return;
        case ERROR_ID_USER_NOT_FOUND: r->ferr = FERR_USER_ABSENT; return;
        case ERROR_UID_DOES_NOT_EXIST:
        case ERROR_ID_OPERATION_NOT_SUPPORTED: r->ferr = FERR_READER_EMPTY; return;
        case ERROR_SPOOF_DETECTED: r->ferr = FERR_SPOOF; return;
        default: r->ferr = FERR_NONE; return;
      }
    case OP_IN_PROGRESS:
      // Counts the processing reports of this cycle; start and the end of the operation set it
      // back to 0.
      if (r->statusacq == ACQ_PROCESSING) ++r->beep;
      r->ferr = FERR_NONE;
      r->pollmode = P_SEND_STATUS;
      return;
    default: fetch_result(r, P_SEND_RESULT); return;
  }
}

// States 5/6 (match) and 7/8 (no match): send and receive in one call.
void fetch_result(fp_reader* r, int32_t p_send_state) {
  const char* fn = "lumidigm_poll";
  r->pollmode = p_send_state;
  v100_get_result(r, V100_SEND);
  if (r->error != V100_TX_OK) {
    log_errorfx(fn, "Send error. Pollmode: %d\n", r->pollmode);
    r->ferr = FERR_COMMS;
    r->pollmode = P_CLEANUP;
    return;
  }
  if (p_send_state == P_SEND_RESULT) r->ferr = FERR_NONE;
  r->pollmode = p_send_state + 1;
  v100_get_result(r, V100_RECV);
  // Cleared whether or not the receive worked, so the next verification brings the unit to a known
  // state again.
  r->verify = 0;
  // Set ahead of the error test so that a failed receive can still replace it with FERR_COMMS.
  if (p_send_state == P_SEND_NOMATCH) r->ferr = FERR_NO_MATCH;
  if (r->error != V100_TX_OK) {
    log_errorfx(fn, "Receive error. Pollmode: %d\n", r->pollmode);
    r->ferr = FERR_COMMS;
    r->pollmode = P_CLEANUP;
    return;
  }
  if (p_send_state == P_SEND_RESULT) match(r);
  else no_match(r);
  r->pollmode = P_START;
}

void cleanup(fp_reader* r) {
  lumidigm_comm_known_state(r);
  // lumidigm_comm_known_state reports through ferr. A failure is logged and cleared, since a set
  // ferr would stop the poll, and verify keeps its value for the next start.
  if (r->ferr != 0) {
    log_errorfx("lumidigm_poll", "Send error. Pollmode: %d\n", r->pollmode);
    r->ferr = FERR_NONE;
    r->pollmode = P_START;
    return;
  }
  r->ferr = FERR_NONE;
  r->verify = 0;
  r->pollmode = P_START;
}

// First step of reloading the working database after the unit reported it not loaded. The select
// is acknowledged first, then its status is asked for until it completes or fails.
void send_reload(fp_reader* r) {
  v100_set_working_db(r, LUMIDIGM_GROUP, V100_SEND);
  if (r->error == V100_TX_OK) {
    r->ferr = FERR_NONE;
    r->pollmode = P_RECV_RELOAD;
  } else {
    r->pollmode = P_CLEANUP;
  }
}

void recv_reload(fp_reader* r) {
  v100_set_working_db(r, LUMIDIGM_GROUP, V100_RECV);
  if (answered(r)) {
    r->ferr = FERR_NONE;
    r->pollmode = P_SEND_RELOAD_STATUS;
    return;
  }
  if (r->error == V100_TX_WRONG_REPLY) log_errorfx("lumidigm_poll", "V100 error. Pollmode: %d\n", r->pollmode);
  r->pollmode = P_CLEANUP;
}

void send_reload_status(fp_reader* r) {
  v100_get_op_status(r, V100_SEND);
  if (r->error == V100_TX_OK) {
    r->ferr = FERR_NONE;
    r->pollmode = P_RECV_RELOAD_STATUS;
  } else {
    log_errorfx("lumidigm_poll", "Send error. Pollmode: %d\n", r->pollmode);
    r->ferr = FERR_COMMS;
    r->pollmode = P_CLEANUP;
  }
}

void recv_reload_status(fp_reader* r) {
  v100_get_op_status(r, V100_RECV);
  // Silence goes to cleanup without reporting anything, while a damaged or refusing reply is also
  // reported as FERR_COMMS.
  if (r->error == V100_TX_NO_REPLY) {
    r->pollmode = P_CLEANUP;
    return;
  }
  if (r->error != V100_TX_OK) {
    log_errorfx("lumidigm_poll", "Received error packet. Pollmode: %d\n", r->pollmode);
    r->ferr = FERR_COMMS;
    r->pollmode = P_CLEANUP;
    return;
  }
  if (r->statuscmd != CMD_ID_SET_WORKING_DB) {
    r->pollmode = P_CLEANUP;
    return;
  }
  switch (r->statusmode) {
    // With the database loaded, the interrupted identification or verification is not resumed:
    // start sends a fresh command.
    case OP_COMPLETE: r->ferr = FERR_NONE; r->pollmode = P_START; return;
    case OP_ERROR: r->ferr = FERR_DB_ERROR; r->pollmode = P_START; return;
    // Nothing more is owed for this status: ask again.
    default: r->pollmode = P_SEND_RELOAD_STATUS; return;
  }
}

}  // namespace

// The caller's single entry point for both machines; each call advances at most one state. A
// waiting result blocks everything, and a running enrolment goes ahead of identification.
extern "C" void lumidigm_poll(fp_reader* r) {
  if (!r) return;
  log_verbosefx(__func__, "verify: %d State: %d Type: %d\n", r->verify, r->pollmode, r->type);
  // Codes from 32 to 67 are left standing as results to be taken. Others, such as 31 or 68, reset
  // the state first, and the test below then looks at fnew and ferr afresh.
  if (r->ferr != 0 && (r->ferr < 32 || r->ferr > 67)) lumidigm_state_reset(r);
  if (r->fnew != 0 || r->ferr != 0) {
    log_verbosefx(__func__, "fp already waiting. fnew=%d, ferr=%d \n", r->fnew, r->ferr);
    return;
  }
  if (r->enrollmode != 0) {
    lumidigm_enroll_poll(r);
    return;
  }
  switch (r->pollmode) {
    case P_START: start(r); break;
    case P_RECV_START: recv_start(r); break;
    case P_SEND_STATUS: send_status(r); break;
    case P_RECV_STATUS: recv_status(r); break;
    case P_SEND_RESULT:
    // Entering at a receive state repeats the whole exchange, starting with the send.
    case P_RECV_RESULT: fetch_result(r, P_SEND_RESULT); break;
    case P_SEND_NOMATCH:
    case P_RECV_NOMATCH: fetch_result(r, P_SEND_NOMATCH); break;
    case P_CLEANUP: cleanup(r); break;
    case P_CLEARED:
      r->ferr = FERR_NONE;
      r->verify = 0;
      r->pollmode = P_START;
      break;
    case P_SEND_RELOAD: send_reload(r); break;
    case P_RECV_RELOAD: recv_reload(r); break;
    case P_SEND_RELOAD_STATUS: send_reload_status(r); break;
    case P_RECV_RELOAD_STATUS: recv_reload_status(r); break;
    default: break;
  }
}
