/*
 * Runs the modem, text message and mail instructions of the interpreter: a handler reads its
 * operands behind ip, calls the gsm, SQL or runner helpers and moves ip past itself. The modem
 * type comes from the thisdev row before a port is opened, and readings go back to registers or to
 * that row. A text message is only queued here, as an sms row with a computed send time. MODEMTEST
 * keeps its handle between instructions, so start, read and stop belong in that order, while
 * MODEMBAL and the toggle open and stop the modem within one instruction.
 */
#include "state_ins_modem.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "libvindle.h"
#include "opcodes.h"
#include "platform/gsm.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/runner.h"
#include "platform/signals.h"
#include "platform/timebase.h"
#include "platform/watchdog.h"
#include "state_interp.h"
#include "state_regs.h"
#include "timekeep.h"
#include "vindle_cpp.h"

namespace {

// The modem port of MODEMTEST and MODEMBAL, whatever thisdev says.
const int32_t kTestPort = 2;
const int32_t kBaud = 115200;
const char kMailScript[] = "/usr/local/bin/email.sh";

// MODEMTEST's handle, one for the whole program.
gsm_t* gModemTest = nullptr;
// Takes back the result of gsm_stop at the end of MODEMBAL; if that were not null, the next
// MODEMBAL would reuse it instead of opening the port.
gsm_t* gModemBalance = nullptr;
// Atomic, so the setter may run on another thread than the mail handler, which reads it once per
// mail.
std::atomic<int32_t> gMailTimeoutS{90};

// Sent ahead of the slow work, because this thread can signal nothing more while a modem call or
// the mail script holds it.
void long_operation() { watchdog_send_signal(MYSIG_LONG_OPERATION); }

// An empty text is refused as well, since std::stoi throws on one. The cast keeps isdigit defined
// for bytes above 127.
bool all_digits(const std::string& p_text) {
  if (p_text.empty()) return false;
  for (char c : p_text)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Two digits at p_at of p_text, or -1.
int two_digits(const std::string& p_text, size_t p_at) {
  // The bounds test has to come first: substr throws when p_at lies beyond the end.
  if (p_at + 2 > p_text.size()) return -1;
  std::string d = p_text.substr(p_at, 2);
  return all_digits(d) ? std::stoi(d) : -1;
}

// Reads the fields as local time. mktime carries overflowing fields over, so day 32 of January
// becomes 1 February, which send_time_of_day relies on for tomorrow. A failure becomes 0, the
// value callers take as no time.
int64_t local_seconds(struct tm* p_tm) {
  p_tm->tm_isdst = -1;  // the zone decides, summer or winter
  time_t t = mktime(p_tm);
  return t == (time_t)-1 ? 0 : int64_t(t);
}

// HH:MM:SS: today at HH:MM, tomorrow when that lies before this minute.
int64_t send_time_of_day(const std::string& p_text, time_t p_now) {
  int h = two_digits(p_text, 0), m = two_digits(p_text, 3);
  if (h < 0 || h > 23 || m < 0 || m > 59) return 0;
  struct tm tm {};
  localtime_r(&p_now, &tm);
  // The current minute still counts as today: at 14:30:45 the text 14:30:00 gives today 14:30:00,
  // already past, while 14:29:00 gives tomorrow. The seconds of the text are ignored.
  bool earlier = h < tm.tm_hour || (h == tm.tm_hour && m < tm.tm_min);
  tm.tm_hour = h, tm.tm_min = m, tm.tm_sec = 0;
  if (earlier) tm.tm_mday += 1;  // next day by the calendar
  return local_seconds(&tm);
}

// Splits the text at slashes and blanks; p_format then says which part is which. 03/04/2024
// 08:15:00 is 4 March with format 2 and 3 April with format 6, while format 10 expects the year
// first. An unlisted format gives 0.
int64_t send_date_time(const std::string& p_text, int32_t p_format) {
  std::vector<std::string> tok;
  std::string cur;
  for (char c : p_text) {
    if (c == '/' || c == ' ') {
      tok.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  tok.push_back(cur);
  if (tok.size() < 4) return 0;
  int iy, im, id;
  if (p_format == 2)
    im = 0, id = 1, iy = 2;
  else if (p_format == 6)
    id = 0, im = 1, iy = 2;
  else if (p_format == 10)
    iy = 0, im = 1, id = 2;
  else
    return 0;
  // Four digits at most keeps std::stoi from overflowing, and an empty part between two separators
  // fails the digit test.
  for (int i : {iy, im, id})
    if (!all_digits(tok[size_t(i)]) || tok[size_t(i)].size() > 4) return 0;
  if (tok[size_t(iy)].size() != 4) return 0;
  int y = std::stoi(tok[size_t(iy)]), mo = std::stoi(tok[size_t(im)]),
      d = std::stoi(tok[size_t(id)]);
  int h = two_digits(tok[3], 0), mi = two_digits(tok[3], 3);
  // The day is held against the length of its month because mktime would quietly turn 31 April
  // into 1 May.
  if (d < 1 || d > utils_days_in_month(y, mo) || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      y < 1970)
    return 0;
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so the log lines below show March 2024 as
  // 2 and 124.
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d;
  tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = 0;
  log_debugfx("state_ins_sendsms", "%d,%d,%d\n", tm.tm_mday, tm.tm_mon, tm.tm_year);
  log_debugfx("state_ins_sendsms", "%d,%d,%d\n", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return local_seconds(&tm);
}

// The string registers named by the operands after the opcode; false (and
// ip moved past) when one names none.
bool string_operands(vm_t* p_vm, int p_count, const char* const* p_missing,
                     std::vector<const char*>* p_out) {
  // Operand i sits at ip + 1 + i. On success ip stays put, because the caller still logs it and
  // advances by itself; on failure it has already moved, so the caller must return without adding
  // again.
  for (int i = 0; i < p_count; ++i) {
    int32_t reg = p_vm->code[p_vm->ip + 1 + i];
    const char* text = state_ins_get_creg(p_vm, reg, nullptr);
    if (!text) {
      log_errorfx(__func__, "%s", p_missing[i]);
      p_vm->ip += 1 + p_count;
      return false;
    }
    log_verbosefx(__func__, "%s\n", text);
    // Only the pointer is kept, so the text behind it must stay unchanged until the handler has
    // finished.
    p_out->push_back(text);
  }
  return true;
}

// Sets p_failed but does not clear it, so the caller starts it at false. The port read from
// thisdev is ignored in favour of kTestPort, and the caller has to stop the returned handle.
gsm_t* open_for_test(vm_t* p_vm, bool* p_failed) {
  int32_t type = 0, port = 0;
  if (state_ins_get_modem_details(p_vm, &type, &port) != 0) {
    log_errorfx("state_ins_modem", "Modem details failed.\n");
    *p_failed = true;
    return nullptr;
  }
  gsm_t* g = gsm_init_modem(kTestPort, type, kBaud, 1);
  if (!g) *p_failed = true;
  return g;
}

}  // namespace

// With several rows the last one wins, and a null port becomes 0. Without a row the outputs stay
// as they were, which is why callers preset them.
extern "C" int32_t state_ins_get_modem_details(vm_t* p_vm, int32_t* p_type, int32_t* p_port) {
  sqlite3* db = p_vm->us->gd->db;
  if (!db) return 2;
  vindle::Stmt s(db, "state_ins_modem_details", "select modemtype, modemcomport from thisdev;");
  int rows = 0;
  while (s.step()) {
    *p_type = s.int32(0);
    *p_port = s.is_null(1) ? 0 : s.int32(1);
    ++rows;
  }
  // A failed step ends the loop just as the last row does; only ok() tells the two apart.
  if (!s.ok()) return -1;
  if (rows == 0) {
    log_errorfx(__func__, "Missing db fields\n");
    return -1;
  }
  return 0;
}

// The length alone picks the format. A null pointer is treated as an empty text and ends in the
// default case. The result 1 passes the test in SENDSMS, which refuses values below 1.
extern "C" int64_t state_sms_send_time(const char* p_sendat, int32_t p_date_format, time_t p_now) {
  std::string text = p_sendat ? p_sendat : "";
  switch (text.size()) {
    case 1:
      return text == "1" ? 1 : 0;
    case 8:
      return text[2] == ':' && text[5] == ':' ? send_time_of_day(text, p_now) : 0;
    case 19:
      return send_date_time(text, p_date_format);
    default:
      log_errorfx("state_ins_sendsms", "Incorrect SMS sendat date format. Len: %d\n",
                  (int)text.size());
      return 0;
  }
}

extern "C" void state_set_mail_timeout_s(int32_t p_seconds) { gMailTimeoutS = p_seconds; }

// Action 0 opens, 1 reads and 2 stops; other values only clear jx and advance. As jx is cleared on
// each call, a failure reported by action 0 lasts until the next MODEMTEST.
extern "C" void state_ins_modem_test(vm_t* p_vm) {
  int32_t action = (int8_t)p_vm->code[p_vm->ip + 1];
  STATE_VLOG("[%d] Run: MODEMTEST(%d) vm[%d]\n", (int)p_vm->ip, (int)action, (int)p_vm->addr);
  vm_xregisters_t* x = p_vm->xreg;
  x->jx = 0;
  if (action == 0) {
    long_operation();
    // A repeated start keeps the open handle, so the port is not opened twice.
    if (!gModemTest) {
      bool failed = false;
      gModemTest = open_for_test(p_vm, &failed);
      if (failed) x->jx = 1;  // the status page shows the failure
      if (gModemTest) gsm_echo_off(gModemTest);
    }
    log_verbosefx(__func__, "initend\n");
  } else if (action == 1) {
    log_verbosefx(__func__, "run\n");
    if (gModemTest) {
      // hx and ix carry the reading over to action 2, which stores them, so the program must not
      // reuse them in between.
      x->hx = gsm_get_quality(gModemTest);
      x->ix = gsm_get_speed(gModemTest);
    }
  } else if (action == 2) {
    log_verbosefx(__func__, "stop\n");
    if (gModemTest) {
      // Stopped before the update, so a missing or failing database does not keep the modem open.
      gModemTest = gsm_stop(gModemTest);
      sqlite3* db = p_vm->us->gd->db;
      if (!db || vindle_sql_single_statement_timeout(
                     db, "modem_test", 1000000,
                     "update thisdev set modemsignal = %d, modemmode = %d, modemstime = %u;",
                     (int)x->hx, (int)x->ix, (unsigned)timebase_now()) != 0)
        log_verbosefx(__func__, "DB update error.\n");
    }
  }
  p_vm->ip += 2;
}

extern "C" void state_ins_modem_balance(vm_t* p_vm) {
  STATE_VLOG("[%d] Run: MODEMBAL() vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
  long_operation();
  if (!gModemBalance) {
    int32_t type = 0, port = 0;
    if (state_ins_get_modem_details(p_vm, &type, &port) != 0) {
      log_errorfx(__func__, "Modem details failed.\n");
      p_vm->ip += 1;
      return;
    }
    gModemBalance = gsm_init_modem(kTestPort, type, kBaud, 1);
  }
  log_verbosefx(__func__, "initend\n");
  if (gModemBalance) {
    char data[GSM_BALANCE_SIZE] = "", airtime[GSM_BALANCE_SIZE] = "";
    // The row is written only after a successful query, so a failed one leaves the former balances
    // and their time. %Q quotes the texts, so a quote mark in the reply cannot break the
    // statement.
    if (gsm_get_balance(gModemBalance, data, airtime, (int32_t)p_vm->us->gd->modemprovider) == 0) {
      sqlite3* db = p_vm->us->gd->db;
      if (!db || vindle_sql_single_statement_timeout(
                     db, "modem_balance", 1000000,
                     "update thisdev set modembalance = %Q, modembalancea = %Q, modemtime = %u;",
                     data, airtime, (unsigned)timebase_now()) != 0)
        log_verbosefx(__func__, "DB update error.\n");
    }
    gModemBalance = gsm_stop(gModemBalance);
  }
  p_vm->ip += 1;
}

// Uses the port from thisdev, unlike the two instructions above. ax ends as 0 or 1 for the state
// read after the toggle, or -1 on failure.
extern "C" void state_ins_modem_toggle(vm_t* p_vm) {
  STATE_VLOG("[%d] Run: MODEM TOGGLE() vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
  p_vm->ip += 1;
  vm_xregisters_t* x = p_vm->xreg;
  int32_t type = 0, port = 0;
  if (state_ins_get_modem_details(p_vm, &type, &port) != 0) {
    log_errorfx(__func__, "Modem details failed.\n");
    x->ax = -1;
    return;
  }
  gsm_t* g = gsm_init_modem(port, type, kBaud, 0);
  if (!g) {
    log_errorfx(__func__, "Could not initialise modem\n");
    x->ax = -1;
    return;
  }
  gsm_igt_toggle(g);
  int32_t state = -1;
  // Up to three reads while the answer is -1. Another value ends the loop at once, yet anything
  // but 0 and 1 still becomes -1 in ax.
  for (int i = 0; i < 3; ++i) {
    state = gsm_read_state(g);
    log_verbosefx(__func__, "state: %d\n", (int)state);
    if (state != -1) break;
  }
  x->ax = state == 0 ? 0 : state == 1 ? 1 : -1;
  gsm_stop(g);
}

extern "C" void state_ins_sendsms(vm_t* p_vm) {
  static const char* const kMissing[] = {"MESSAGE == NULL\n", "PHONE == NULL\n",
                                         "SENDAT == NULL\n"};
  std::vector<const char*> r;
  if (!string_operands(p_vm, 3, kMissing, &r)) return;
  STATE_VLOG("[%d] Run: SENDSMS(%d,%s,%d,%s,%d,%s) in vm[%d]\n", (int)p_vm->ip,
             (int)strlen(r[0]), r[0], (int)strlen(r[1]), r[1], (int)strlen(r[2]), r[2],
             (int)p_vm->addr);
  int64_t at = state_sms_send_time(r[2], p_vm->us->gd->DateFormat, timebase_now());
  // Without a usable time nothing is queued and the refusal is logged; ip still moves by 4, the
  // opcode and its three operands.
  if (at < 1) {
    log_errorfx(__func__, "SMS sendat date error.\n");
  } else {
    sqlite3* db = p_vm->us->gd->db;
    if (!db || vindle_sql_single_statement_timeout(
                   db, "state_ins_sendsms", 2000000,
                   "insert into sms (message, phone, sendat, tstamp) values (%Q, %Q, %lld, %u);",
                   r[0], r[1], (long long)at, (unsigned)timebase_now()) != 0)
      log_errorfx(__func__, "SQL insert error\n");
  }
  p_vm->ip += 4;
}

extern "C" void state_ins_sendmail(vm_t* p_vm) {
  static const char* const kMissing[] = {"TO == NULL\n", "SUBJECT == NULL\n", "CONTENT == NULL\n",
                                         "ATTACHMENT == NULL\n"};
  std::vector<const char*> r;
  if (!string_operands(p_vm, 4, kMissing, &r)) return;
  STATE_VLOG("[%d] Run: SENDMAIL(%d,%s,%d,%s,%d,%s) in vm[%d]\n", (int)p_vm->ip,
             (int)strlen(r[0]), r[0], (int)strlen(r[1]), r[1], (int)strlen(r[2]), r[2],
             (int)p_vm->addr);
  // Argument vector: the texts reach the script unchanged, no shell reads them.
  // The wait is bounded so that a hung script cannot outlast the watchdog.
  long_operation();
  std::string script = root_path(kMailScript);
  // timeout ends the script after the limit and kills it 5 seconds later if it is still there, so
  // the default of 90 means about 95 seconds at worst.
  std::vector<std::string> argv = {"timeout", "-k", "5", std::to_string(gMailTimeoutS.load()),
                                   script, r[0], r[1], r[2], r[3]};
  int status = runner_exec_vector(argv, nullptr);
  log_verbosefx(__func__, "result: %d %s\n", status, script.c_str());
  p_vm->ip += 5;
}

namespace {
// The comma runs the handler and then yields 0, so a failure inside does not reach the interpreter
// through the return value.
int32_t run_modem_test(vm_t* p_vm) { return state_ins_modem_test(p_vm), 0; }
int32_t run_modem_balance(vm_t* p_vm) { return state_ins_modem_balance(p_vm), 0; }
int32_t run_modem_toggle(vm_t* p_vm) { return state_ins_modem_toggle(p_vm), 0; }
int32_t run_sendsms(vm_t* p_vm) { return state_ins_sendsms(p_vm), 0; }
int32_t run_sendmail(vm_t* p_vm) { return state_ins_sendmail(p_vm), 0; }
}  // namespace

extern "C" void state_ins_modem_register(void) {
  state_register_handler(OP_MODEMTEST, run_modem_test);
  state_register_handler(OP_MODEMBAL, run_modem_balance);
  state_register_handler(OP_MODEM_TOGGLE, run_modem_toggle);
  state_register_handler(OP_SENDSMS, run_sendsms);
  state_register_handler(OP_SENDMAIL, run_sendmail);
}
