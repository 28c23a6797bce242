/*
 * Drives Lumidigm units over a serial port or the USB virtual port: start-up, settings, LED byte,
 * databases and user records. An operation that starts work on the unit sends its request, lets a
 * busy answer pass through accept_busy, then polls the status in wait_op and turns the way the
 * wait ended into ferr. Requests and results share the one fp_reader record, where error describes
 * the last exchange and ferr the outcome, so a following call can overwrite both. lumidigm_init
 * brings up the link before it reads the configuration, selects the database and applies settings.
 * Record operations first call lumidigm_comm_known_state to end whatever the unit is running.
 */
#include "lumidigm.h"

#include <cstring>

#include "comport.h"
#include "funcs.h"
#include "lumidigm_impl.h"
#include "platform/log.h"
#include "platform/watchdog.h"
#include "v100.h"
#include "vcusb.h"

namespace {

constexpr int kTries = 16;
// Extra receptions after a missing reply; the request itself is not sent again for these.
constexpr int kReplyRetries = 5;
constexpr int kUsbReopenTries = 30;
// With the 10 ms pause between polls, 2000 polls make about 20 s of sleeping, plus the time of the
// exchanges.
constexpr int kInProgressBound = 2000;
constexpr int kCancelBound = 50;
constexpr int kKickEvery = 200;

// Low byte first, whatever the host's byte order: 1000 (0x3E8) becomes E8 03 00 00.
void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint16_t get16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

bool usb(const fp_reader* r) { return r->com_port == READER_PORT_USB; }

// How a wait for a running operation treats its failed status polls.
struct WaitRule {
  bool any_failure_counts;  // else only V100_TX_NO_REPLY counts, others end at once
  bool log_status;
  // Calls watchdog_poll at in-progress polls 1, 200, 400 and so on, so that a long wait does not
  // starve the watchdog.
  bool kick;
  int bound;                // in-progress polls before the wait gives up
  uint32_t only_cmd;        // statuses of other commands are polled past (0: none)
  const char* fn;
};

// failed means that the link broke down or the bound was reached, so the operation may still be
// running. op_error is the unit's own report, with its reason in statusparam; other is a status
// mode that wait_op does not know.
enum class WaitEnd { complete, op_error, other, failed };

// Asks for the operation status until it is final. Failures are counted over the whole wait, not
// in a row: the second one ends it even if good statuses came in between.
WaitEnd wait_op(fp_reader* r, const WaitRule& p_rule) {
  int failed = 0, in_progress = 0, foreign = 0;
  for (;;) {
    lumi::exchange(r, [](fp_reader* x, uint32_t u) { v100_get_op_status(x, u); });
    if (r->error != V100_TX_OK) {
      if (r->error == V100_TX_NO_REPLY) log_verbosefx(p_rule.fn, "noak retry %d\n", 1 - failed);
      else log_verbosefx(p_rule.fn, "error %d\n", r->error);
      if (!p_rule.any_failure_counts && r->error != V100_TX_NO_REPLY) return WaitEnd::failed;
      if (++failed >= 2) return WaitEnd::failed;
      continue;
    }
    if (p_rule.log_status) log_verbosefx(p_rule.fn, "status %x %x\n", r->statusmode, r->statusparam);
    // A status left by an earlier command must not be taken for the end of this one. These polls
    // have a counter of their own, so they do not use up the in-progress bound.
    if (p_rule.only_cmd && r->statuscmd != p_rule.only_cmd) {
      if (++foreign > p_rule.bound) return WaitEnd::failed;
      continue;
    }
    switch (r->statusmode) {
      case OP_COMPLETE: return WaitEnd::complete;
      case OP_ERROR: return WaitEnd::op_error;
      case OP_IN_PROGRESS: break;
      default: return WaitEnd::other;
    }
    ++in_progress;
    if (p_rule.kick && (in_progress == 1 || in_progress % kKickEvery == 0)) watchdog_poll();
    if (in_progress >= p_rule.bound) {
      log_errorfx(p_rule.fn, "operation still running after %d polls\n", in_progress);
      return WaitEnd::failed;
    }
    funcs_sleep_ms(10);
  }
}

// The initialisers are positional and must follow the field order of WaitRule. A failed poll other
// than a missing reply ends this wait at once, while reload_rule tolerates one failure of either
// kind.
WaitRule db_rule(const char* p_fn, uint32_t p_only_cmd = 0) {
  return {false, true, true, kInProgressBound, p_only_cmd, p_fn};
}

WaitRule reload_rule(const char* p_fn) { return {true, false, true, kInProgressBound, 0, p_fn}; }

// Reloading the working database after a record change.
void reload(fp_reader* r, uint32_t p_group, int32_t p_op_error_ferr, const char* p_fn) {
  // Only a failed transmission is sent again, once. A missing reply goes straight to FERR_COMMS,
  // without the further receptions that lumidigm_set_working_db makes.
  for (int i = 0; i < 2; ++i) {
    v100_set_working_db(r, p_group, V100_SEND_RECV);
    if (r->error != V100_TX_COMM_FAILED) break;
  }
  lumi::accept_busy(r);
  if (r->error != V100_TX_OK) {
    r->ferr = FERR_COMMS;
    return;
  }
  switch (wait_op(r, reload_rule(p_fn))) {
    case WaitEnd::complete: r->ferr = FERR_NONE; break;
    // The caller chooses this code: storing a record reports FERR_UNKNOWN, deleting one
    // FERR_DB_ERROR.
    case WaitEnd::op_error: r->ferr = p_op_error_ferr; break;
    case WaitEnd::other: r->ferr = FERR_UNKNOWN; break;
    case WaitEnd::failed: r->ferr = FERR_COMMS; break;
  }
}

// The rate is changed between close and open so that the port comes up at the new speed.
// com_handle is replaced and is negative when the open fails, which bring_up_serial tests.
void reopen_serial(fp_reader* r, int32_t p_baud) {
  com_close(r->com_port);
  com_set_baud_rate(r->com_port, p_baud);
  r->com_handle = com_init(r->com_port);
}

// After a reset the unit's USB port disappears and comes back.
bool reopen_usb(fp_reader* r) {
  vcusb_close();
  // The old descriptor is dead after the close; -1 stays in the record if the port never returns.
  r->com_handle = -1;
  for (int i = 0; i < kUsbReopenTries; ++i) {
    watchdog_poll();
    int32_t fd = vcusb_init();
    if (fd >= 0) {
      r->com_handle = fd;
      return true;
    }
    funcs_sleep_ms(1000);
  }
  log_errorfx(__func__, "Lumidigm:[%d] USB port did not come back after reset\n", r->readerid);
  return false;
}

// Tries a reset at 9600 baud first. Silence there is taken to mean that the unit already runs at
// 115200, so only the host's port is switched; a unit that answered is asked to change its rate.
bool bring_up_serial(fp_reader* r) {
  const char* fn = "lumidigm_init";
  bool answered = false;
  for (int i = 0; i < 2 && !answered; ++i) {
    log_verbosefx(fn, "RESET 96\n");
    v100_cmd_reset(r, V100_SEND_RECV);
    log_verbosefx(fn, "/RESET 96\n");
    // Any outcome but a failed communication shows that something is there at this speed, so even
    // an unexpected reply counts as an answer.
    if (r->error != V100_TX_COMM_FAILED) {
      r->error = V100_TX_OK;
      answered = true;
    }
  }
  if (!answered) {
    log_errorfx(fn, "Comms error\n");
    reopen_serial(r, 115200);
  } else {
    for (int i = 0; i < kTries; ++i) {
      watchdog_poll();
      // The pause comes before each attempt because the unit has just been reset; 16 refusals add
      // up to 48 s of pauses.
      funcs_sleep_ms(3000);
      log_verbosefx(fn, "CONFIG COM 96\n");
      int32_t rc = lumidigm_config_com(r, 115200);
      log_verbosefx(fn, "/CONFIG COM 96\n");
      if (rc == 0) break;
    }
  }
  if (r->com_handle < 0) return false;
  // A unit that refused every change still talks at 9600: keep its timing.
  r->ninesix = com_get_baud_rate(r->com_port) == 9600 ? 1 : 0;
  // Leaving this loop without success is not an error here: the configuration read that follows in
  // lumidigm_init decides whether the unit is usable.
  for (int i = 0; i < kTries; ++i) {
    watchdog_poll();
    funcs_sleep_ms(20);
    lumidigm_comm_known_state(r);
    log_verbosefx(fn, "Cancel return: %x\n", r->error);
    if (r->error != V100_TX_COMM_FAILED) break;
  }
  return true;
}

}  // namespace

namespace lumi {

// A reply of the wrong kind is still good when its argument is GEN_OK or GEN_ERROR_APP_BUSY: the
// caller can go on to poll the status. Other errors stay as they are.
void accept_busy(fp_reader* r) {
  if (r->error != V100_TX_WRONG_REPLY) return;
  uint16_t arg = v100_reply_arg(r);
  if (arg == GEN_OK || arg == GEN_ERROR_APP_BUSY) r->error = V100_TX_OK;
}

// One send and up to five more receptions. Receiving again instead of resending keeps a slow unit
// from carrying out the same command twice.
void exchange(fp_reader* r, void (*p_cmd)(fp_reader*, uint32_t)) {
  p_cmd(r, V100_SEND_RECV);
  for (int i = 0; i < kReplyRetries && r->error == V100_TX_NO_REPLY; ++i) p_cmd(r, V100_RECV);
}

}  // namespace lumi

using lumi::accept_busy;
using lumi::exchange;

// Leaves firmvermajor at 0 whenever the link or the configuration read fails, which marks the unit
// as unanswering. Settings are sent only after that test.
extern "C" void lumidigm_init(fp_reader* p_reader) {
  fp_reader* r = p_reader;
  if (!r) {
    log_errorfx(__func__, "lumidigm_init: preader is NULL \n");
    return;
  }
  log_verbosefx(__func__, "lumidigm init\n");
  funcs_reset(r);
  r->verify = 0;
  r->ninesix = 1;
  r->firmvermajor = 0;
  if (usb(r)) {
    v100_cmd_cancel(r, V100_SEND_RECV);
    v100_cmd_reset(r, V100_SEND_RECV);
    funcs_sleep_ms(1000);
    if (!reopen_usb(r)) return;
    // The port is back before the unit is given requests; the extra 5 s lets it finish starting.
    funcs_sleep_ms(5000);
  } else if (!bring_up_serial(r)) {
    return;
  }
  watchdog_poll();
  log_verbosefx(__func__, "GET STATS\n");
  lumidigm_get_stats(r);
  log_verbosefx(__func__, "/GET STATS\n");
  // A unit that gave no configuration is skipped by the front anyway.
  if (r->firmvermajor == 0) return;
  lumidigm_db(r);
  lumidigm_set_cmd(r);
  lumidigm_set_parameters(r);
  lumidigm_set_option(r);
  r->gpio[0] = READER_GPIO_OFF;
  lumidigm_set_gpio(r);
}

extern "C" void lumidigm_get_stats(fp_reader* r) {
  if (!r) return;
  for (int i = 0; i < kTries; ++i) {
    watchdog_poll();
    // Cleared on each attempt so that a version from an earlier call cannot outlive a failed read.
    r->firmvermajor = 0;
    v100_cancel_incoming(r);
    exchange(r, v100_get_config);
    if (r->error == V100_TX_OK) break;
  }
  if (r->error != V100_TX_OK) return;
  unsigned char c[V100_CONFIG_SIZE] = {};
  int32_t len = 0;
  const unsigned char* p = v100_payload(r->buffer, r->bufferplace, &len);
  // The block starts as zeros and the copy is capped at its size, so a short reply reads as zeros
  // past its end. With 8 payload bytes or fewer the version at offset 8 is 0, the same as no
  // answer.
  std::memcpy(c, p, size_t(len < V100_CONFIG_SIZE ? len : V100_CONFIG_SIZE));
  r->firmvermajor = get16(c + 8);
  r->firmverminor = 0;
  log_verbosefx(__func__, "Lumidigm:[%d] Firmware version: %d, Hardware version: %d\n",
                r->readerid, get16(c + 8), get16(c + 6));
  log_verbosefx(__func__,
                "\nPreproc: %d\nExtract: %d\nMatch: %d\nFormat: %d\nID: %d\nPresence: %d\nFlash: "
                "%d\nSpoof: %d\n",
                get16(c + 76), get16(c + 78), get16(c + 80), get16(c + 82), get16(c + 84),
                get16(c + 86), get16(c + 88), get16(c + 90));
}

// The unit confirms at the old rate, and only then is the host's port reopened at the new one; the
// other order would lose the confirmation. Returns -1 with the port untouched when the unit did
// not accept. A 0 does not cover the reopening, so check com_handle.
extern "C" int32_t lumidigm_config_com(fp_reader* r, int32_t baud) {
  if (!r) return -1;
  v100_config_com(r, uint32_t(baud), V100_SEND_RECV);
  for (int i = 0; i < kReplyRetries && r->error == V100_TX_NO_REPLY; ++i)
    v100_config_com(r, uint32_t(baud), V100_RECV);
  if (r->error != V100_TX_OK) return -1;
  reopen_serial(r, baud);
  log_verbosefx(__func__, "Lumidigm baud rate set to %d\n", baud);
  return 0;
}

// Reads the unit's command block, changes the selected fields and writes it back, so that the
// remaining fields keep the unit's values.
extern "C" void lumidigm_set_cmd(fp_reader* r) {
  if (!r) return;
  unsigned char c[V100_COMMAND_BLOCK_SIZE] = {};
  for (int i = 0; i < kTries; ++i) {
    v100_get_cmd(r, c, V100_SEND_RECV);
    if (r->error != V100_TX_COMM_FAILED) break;
  }
  log_verbosefx(__func__,
                "\ntrigdel: %d\nThresh: %d\nExp: %d\nPre: %d\nID: %d\nmatch: %d\next: %d\nspoof: "
                "%d\nform: %d\nTimeout: %d\n",
                get16(c + 0), get16(c + 10), get16(c + 12), get16(c + 14), get16(c + 16),
                get16(c + 18), get16(c + 20), get16(c + 22), get16(c + 24), get16(c + 2));
  // Without a good read the block does not hold the unit's values and must not be written back.
  if (r->error != V100_TX_OK) return;
  put16(c + 14, 1);  // Select_PreProc
  put16(c + 18, 1);  // Select_Matcher
  put16(c + 20, 1);  // Select_Extractor
  put16(c + 16, 0);  // Select_Identifier
  put16(c + 4, 0);   // Override_Trigger
  put16(c + 2, 180); // TimeOut
  // The field is 16 bits wide, so threshold must lie within 0 to 65535.
  put16(c + 10, uint16_t(r->threshold));
  for (int i = 0; i < kTries; ++i) {
    v100_set_cmd(r, c, V100_SEND_RECV);
    if (r->error != V100_TX_COMM_FAILED) break;
  }
}

extern "C" void lumidigm_set_parameters(fp_reader* r) {
  if (!r) return;
  // The record itself is normalised to 0 or 1, so a caller that passed 5 reads back 1.
  if (r->noduplicates > 0) r->noduplicates = 1;
  if (r->noduplicates < 0) r->noduplicates = 0;
  unsigned char p[20] = {};
  put32(p, uint32_t(r->seclevel));
  // The two masks differ only in bit 0x80, which is set when duplicates are to be refused. The
  // bytes after the first eight stay zero.
  put32(p + 4, r->noduplicates ? 0x19E : 0x11E);
  for (int i = 0; i < kTries; ++i) {
    v100_set_parameters(r, p, V100_SEND_RECV);
    for (int k = 0; k < kReplyRetries && r->error == V100_TX_NO_REPLY; ++k)
      v100_set_parameters(r, p, V100_RECV);
    if (r->error != V100_TX_COMM_FAILED) break;
  }
}

namespace {

void set_one_option(fp_reader* r, int32_t p_option, uint32_t p_value) {
  unsigned char v[4];
  put32(v, p_value);
  for (int i = 0; i < kTries; ++i) {
    r->error = 0;
    // param1 is both request and result: a reply overwrites it, so the option number is written
    // again before each call.
    r->param1 = p_option;
    v100_set_option(r, v, 4, V100_SEND_RECV);
    for (int k = 0; k < kReplyRetries && r->error == V100_TX_NO_REPLY; ++k) {
      r->param1 = p_option;
      v100_set_option(r, v, 4, V100_RECV);
    }
    if (r->error != V100_TX_COMM_FAILED) break;
  }
}

}  // namespace

extern "C" void lumidigm_set_option(fp_reader* r) {
  if (!r) return;
  set_one_option(r, OPTION_SET_FORCE_FINGER_LIFT_MODE, 1);
  // Keeps the first option's error when the second succeeds, so error shows a failure of either
  // one. If both fail, the second error remains.
  int32_t first = r->error;
  set_one_option(r, OPTION_SET_LATENT_DETECTION_MODE, 1);
  if (first != V100_TX_OK && r->error == V100_TX_OK) r->error = first;
}

extern "C" void lumidigm_test_option(fp_reader* r) {
  if (r) set_one_option(r, OPTION_PD_LEVEL, 7);
}

extern "C" int32_t lumidigm_get_gpio(fp_reader* r) {
  if (!r) return -1;
  exchange(r, v100_cmd_get_gpio);
  if (r->error == V100_TX_OK) {
    log_verbosefx(__func__, "Lumidigm gpio: %X\n", r->gpio[0]);
    return 0;
  }
  log_verbosefx(__func__, "reader error %x\n", r->error);
  // Marks the LED byte as unknown instead of leaving an old value that looks like a reading.
  r->gpio[0] = 0xFF;
  return -1;
}

extern "C" int32_t lumidigm_set_gpio(fp_reader* r) {
  if (!r) return -1;
  exchange(r, v100_cmd_set_gpio);
  if (r->error == V100_TX_OK) {
    log_verbosefx(__func__, "Lumidigm gpio set : %X\n", r->gpio[0]);
    return 0;
  }
  log_verbosefx(__func__, "reader error %x\n", r->error);
  // The requested LED byte is lost here, so a caller that tries again must first set gpio[0] anew.
  r->gpio[0] = 0xFF;
  return -1;
}

// Discards pending input, cancels the running operation and waits until the unit reports an end.
// Callers go by ferr: 0 means that the unit is ready for a new command.
extern "C" void lumidigm_comm_known_state(fp_reader* r) {
  if (!r) return;
  v100_cancel_incoming(r);
  exchange(r, v100_cmd_cancel);
  accept_busy(r);
  if (r->error != V100_TX_OK) {
    r->ferr = FERR_COMMS;
    return;
  }
  switch (wait_op(r, {true, true, true, kInProgressBound, 0, __func__})) {
    case WaitEnd::complete:
    // An operation that ended in error has ended all the same, which is all that is asked for
    // here.
    case WaitEnd::op_error: r->ferr = FERR_NONE; break;
    case WaitEnd::other: r->ferr = FERR_UNKNOWN; break;
    case WaitEnd::failed: r->ferr = FERR_COMMS; break;
  }
}

// A shorter cancel than lumidigm_comm_known_state: pending input is kept and the wait stops after
// 50 in-progress polls, about half a second of sleeping. When the exchange or the wait fails, ferr
// keeps its former value, so it proves nothing by itself.
extern "C" void lumidigm_cmd_cancel(fp_reader* r, uint32_t usage) {
  if (!r) return;
  v100_cmd_cancel(r, usage);
  accept_busy(r);
  if (r->error != V100_TX_OK) return;
  switch (wait_op(r, {false, true, true, kCancelBound, 0, __func__})) {
    case WaitEnd::complete: r->ferr = FERR_NONE; break;
    case WaitEnd::op_error:
    case WaitEnd::other: r->ferr = FERR_UNKNOWN; break;
    case WaitEnd::failed: break;
  }
}

// Returns 0 when created, 1 when the group already existed and -1 on failure, so callers must test
// for a negative value and not for non-zero.
extern "C" int32_t lumidigm_create_db(fp_reader* r, uint32_t group) {
  if (!r) return -1;
  bool identify = (r->type & READER_MODE_IDENTIFY) != 0;
  unsigned char init[32] = {};
  put32(init, group);
  // The type's identify bit picks the values: 0x121 gives 1000 here and 1 in the last field, 0x122
  // gives 50000 and 4.
  put32(init + 4, identify ? 1000 : 50000);
  put32(init + 8, 1);
  put32(init + 12, 3);
  put32(init + 16, identify ? 1 : 4);
  v100_create_db(r, init, V100_SEND_RECV);
  for (int i = 0; i < kReplyRetries && r->error == V100_TX_NO_REPLY; ++i)
    v100_create_db(r, init, V100_RECV);
  accept_busy(r);
  if (r->error != V100_TX_OK) {
    r->ferr = FERR_DB_ERROR;
    return -1;
  }
  switch (wait_op(r, db_rule(__func__))) {
    case WaitEnd::complete: r->ferr = FERR_NONE; return 0;
    case WaitEnd::op_error:
      if (r->statusparam == ERROR_ID_DB_EXISTS) {
        r->ferr = FERR_NONE;
        log_verbosefx(__func__, "The DB exists.\n");
        return 1;
      }
      break;
    default: break;
  }
  r->ferr = FERR_DB_ERROR;
  return -1;
}

extern "C" int32_t lumidigm_set_working_db(fp_reader* r, uint32_t group) {
  if (!r) return -1;
  v100_set_working_db(r, group, V100_SEND_RECV);
  for (int i = 0; i < kReplyRetries && r->error == V100_TX_NO_REPLY; ++i)
    v100_set_working_db(r, group, V100_RECV);
  accept_busy(r);
  if (r->error == V100_TX_OK && wait_op(r, db_rule(__func__)) == WaitEnd::complete) {
    r->ferr = FERR_NONE;
    return 0;
  }
  r->ferr = FERR_DB_ERROR;
  return -1;
}

extern "C" int32_t lumidigm_delete_db(fp_reader* r, uint32_t group) {
  if (!r) return -1;
  v100_delete_db(r, group, V100_SEND_RECV);
  for (int i = 0; i < kReplyRetries && r->error == V100_TX_NO_REPLY; ++i)
    v100_delete_db(r, group, V100_RECV);
  accept_busy(r);
  if (r->error == V100_TX_OK) {
    // The status must belong to the deletion itself, since a cancel has usually just run and its
    // completion would otherwise pass for a deleted database.
    WaitEnd end = wait_op(r, db_rule(__func__, CMD_ID_DELETE_DB));
    // A group that was never created is as gone as a deleted one.
    if (end == WaitEnd::complete ||
        (end == WaitEnd::op_error && r->statusparam == ERROR_DB_DOES_NOT_EXIST)) {
      r->ferr = FERR_NONE;
      return 0;
    }
  }
  r->ferr = FERR_DB_DELETE_FAILED;
  return -1;
}

// Up to 16 attempts for each step. An existing database counts as created, so stored users survive
// a restart.
extern "C" int32_t lumidigm_db(fp_reader* r) {
  if (!r) return -1;
  int32_t rc = -1;
  for (int i = 0; i < kTries && rc < 0; ++i) {
    watchdog_poll();
    rc = lumidigm_create_db(r, LUMIDIGM_GROUP);
  }
  if (rc < 0) return rc;
  // Creation left 0 or 1 here; without this reset the second loop would not run and the database
  // would never be selected.
  rc = -1;
  for (int i = 0; i < kTries && rc < 0; ++i) {
    watchdog_poll();
    rc = lumidigm_set_working_db(r, LUMIDIGM_GROUP);
  }
  return rc;
}

// Empties the unit by deleting groups 2 and 1, then creates and selects the working group again.
// Returns -4 when the unit does not become idle, -1 for a failed deletion, -2 for creation and -3
// for selection. Nothing is rolled back: after -2 or -3 the old users are already gone.
extern "C" int32_t lumidigm_delete_all(fp_reader* r) {
  if (!r) return -4;
  lumidigm_comm_known_state(r);
  if (r->ferr != 0) return -4;
  if (lumidigm_delete_db(r, 2) < 0) {
    log_errorfx(__func__, "Delete failed.\n");
    return -1;
  }
  lumidigm_comm_known_state(r);
  if (r->ferr != 0) return -4;
  if (lumidigm_delete_db(r, 1) < 0) {
    log_errorfx(__func__, "Delete failed.\n");
    return -1;
  }
  if (lumidigm_create_db(r, LUMIDIGM_GROUP) < 0) {
    log_errorfx(__func__, "Create DB failed.\n");
    return -2;
  }
  if (lumidigm_set_working_db(r, LUMIDIGM_GROUP) < 0) {
    log_errorfx(__func__, "Set working DB failed.\n");
    return -3;
  }
  return 0;
}

extern "C" void lumidigm_put_user_record(fp_reader* r, int32_t card, int32_t complete) {
  if (!r) return;
  if (r->fplen < V100_USER_RECORD_SIZE || r->fplen > QUELT_FP_SIZE) {
    log_errorfx(__func__, "user record of %d bytes refused (%d to %d)\n", r->fplen,
                V100_USER_RECORD_SIZE, QUELT_FP_SIZE);
    r->ferr = FERR_UNKNOWN;
    return;
  }
  // The record begins with its group number, low byte first: 01 00 00 00 is group 1. The reload
  // below selects that group.
  uint32_t group = uint32_t(r->fp[0]) | uint32_t(r->fp[1]) << 8 | uint32_t(r->fp[2]) << 16 |
                   uint32_t(r->fp[3]) << 24;
  for (int i = 0; i < 2; ++i) {
    // Repeated before the second send as well, because a broken first one may leave the unit in
    // the middle of an exchange.
    lumidigm_comm_known_state(r);
    if (r->ferr != 0) return;
    log_verbosefx(__func__, ".\n");
    v100_set_user_record(r, card, V100_SEND_RECV);
    for (int k = 0; k < kReplyRetries && r->error == V100_TX_NO_REPLY; ++k)
      v100_set_user_record(r, card, V100_RECV);
    if (r->error != V100_TX_COMM_FAILED) break;
  }
  accept_busy(r);
  if (r->error != V100_TX_OK) {
    r->ferr = FERR_COMMS;
  } else {
    r->ferr = FERR_NONE;
    // The record is stored but the working database is not reloaded; a caller storing several can
    // leave that to the last one.
    if (!complete) return;
    reload(r, group, FERR_UNKNOWN, __func__);
  }
  log_verbosefx(__func__, "Put user error: %d %X\n", r->ferr, r->error);
}

extern "C" void lumidigm_delete_user_record(fp_reader* r, int32_t card, int32_t complete) {
  if (!r) return;
  lumidigm_comm_known_state(r);
  if (r->ferr != 0) return;
  // Forces the first pass: the preceding cancel normally leaves error at V100_TX_OK, which would
  // end the loop before anything was sent.
  r->error = V100_TX_COMM_FAILED;
  for (int i = 0; i < 2 && (r->error == V100_TX_COMM_FAILED || r->error == V100_TX_NO_REPLY);
       ++i) {
    v100_cancel_incoming(r);
    v100_delete_user_record(r, card, V100_SEND_RECV);
    for (int k = 0; k < kReplyRetries && r->error == V100_TX_NO_REPLY; ++k)
      v100_delete_user_record(r, card, V100_RECV);
  }
  accept_busy(r);
  if (r->error != V100_TX_OK) {
    r->ferr = FERR_COMMS;
    return;
  }
  r->ferr = FERR_NONE;
  if (complete) reload(r, LUMIDIGM_GROUP, FERR_DB_ERROR, __func__);
}

// Returns the card number on success, 0 when the unit answered with a refusal, -4 when it did not
// become idle and -2 when communication failed. ferr separates an absent user from other refusals.
extern "C" int32_t lumidigm_get_user_record(fp_reader* r, int32_t card) {
  if (!r) return -2;
  for (int i = 0; i < 2; ++i) {
    lumidigm_comm_known_state(r);
    if (r->ferr != 0) return -4;
    v100_get_user(r, card, V100_SEND_RECV);
    for (int k = 0; k < kReplyRetries && r->error == V100_TX_NO_REPLY; ++k)
      v100_get_user(r, card, V100_RECV);
    if (r->error != V100_TX_COMM_FAILED && r->error != V100_TX_NO_REPLY) break;
  }
  if (r->error == V100_TX_OK) {
    r->ferr = FERR_NONE;
    return card;
  }
  // accept_busy is not used here, because the argument of the refusal is itself the result.
  if (r->error == V100_TX_WRONG_REPLY) {
    r->ferr = v100_reply_arg(r) == GEN_ERROR_USER_NOT_FOUND ? FERR_USER_ABSENT : FERR_UNKNOWN;
    return 0;
  }
  r->ferr = FERR_COMMS;
  return -2;
}

// Turns an NFIQ class, where 1 is the best and 5 the worst, into the percentage shown during
// enrolment. Values outside 1 to 5 give 0, below the worst class.
extern "C" int32_t lumidigm_imageq(int32_t nfiq) {
  switch (nfiq) {
    case 1: return 90;
    case 2: return 80;
    case 3: return 60;
    case 4: return 40;
    case 5: return 10;
    default: return 0;
  }
}

// The record is reset even if the unit could not be brought to a known state.
extern "C" void lumidigm_state_reset(fp_reader* r) {
  if (!r) return;
  lumidigm_comm_known_state(r);
  funcs_reset(r);
}
