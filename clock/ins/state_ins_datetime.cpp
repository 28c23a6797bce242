/*
 * Sets the system clock from typed digits, works out the time of a back-dated clocking, and
 * changes the zone or has the time fetched. Typed dates are split by the configured format and
 * checked before mktime sees them, since mktime would quietly turn 31 April into 1 May. For SETDT
 * the new time is computed, then set, and only a clock that was really set is stored in the
 * hardware clock and recorded. The handlers return 0 even on failure, so a program learns of an
 * error only through err.
 */
#include "state_ins_datetime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "common.h"
#include "opcodes.h"
#include "platform/log.h"
#include "platform/runner.h"
#include "platform/timebase.h"
#include "sqlbits_retention.h"
#include "sqlbits_settings.h"
#include "state_interp.h"
#include "state_regs.h"
#include "timekeep.h"

namespace {

// Operand values of SETDT: 14 reads lcn as a time, 15 as a date. Any other value changes nothing
// and leaves err clear.
const int32_t kSetTime = 14;
const int32_t kSetDate = 15;
const int32_t kSourceKeypad = 3;
// Registers hold UTC seconds in 32 bits.
const int64_t kLastSecond = 2147483647LL;

// Bit 2 of debug switches on the time lines written around each clock change.
bool debug_trace(const vm_t* p_vm) { return (p_vm->us->gd->debug & 2) != 0; }

void trace(const vm_t* p_vm, const char* p_lead) {
  if (debug_trace(p_vm)) utils_log_time_line("state_ins_set_date_time", p_lead);
}

// The new clock from one reading of now with the given fields replaced;
// -1 when the result is outside the 32-bit registers.
int64_t moved_clock(int p_year, int p_month, int p_day, int p_h, int p_m, int p_s) {
  // A p_year of 0 keeps today's date and a p_h of -1 keeps the time of day, so each caller
  // replaces one half only. Both halves come from a single reading, which rules out a mix of two
  // moments around midnight.
  time_t now = timebase_now();
  struct tm tm {};
  localtime_r(&now, &tm);
  if (p_year > 0) {
    tm.tm_year = p_year - 1900;
    tm.tm_mon = p_month - 1;
    tm.tm_mday = p_day;
  }
  if (p_h >= 0) {
    tm.tm_hour = p_h;
    tm.tm_min = p_m;
    tm.tm_sec = p_s;
  }
  // Lets mktime find out whether daylight saving holds on the new date. With the old flag, a date
  // moved from January to July would shift the time of day by an hour.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  // The 32-bit limit is reached on 19 January 2038, so later dates fail here although
  // state_date_ok accepts years up to 2100.
  if (t == (time_t)-1 || (int64_t)t > kLastSecond || t < 0) return -1;
  return (int64_t)t;
}

// Takes the -1 of moved_clock as a failure, so set_time needs no check of its own before the call.
bool set_clock(int64_t p_utc) {
  return p_utc >= 0 && timebase_set_time((time_t)p_utc) == 0;
}

// Time from lcn (HHMMSS); false when refused or not set (err posted).
bool set_time(vm_t* p_vm) {
  uint32_t lcn = p_vm->reg->lcn;
  // 143005 splits into 14, 30 and 5. An lcn of 0 is refused, which makes 00:00:01 the earliest
  // time that can be set.
  int h = int(lcn / 10000), m = int((lcn % 10000) / 100), s = int(lcn % 100);
  if (h > 23 || m > 59 || s > 59 || (h == 0 && m == 0 && s == 0)) {
    log_errorfx(__func__, "Error. Invalid setting for Setting Time\n");
    state_ins_seterr(p_vm, STATE_ERROR_INVALID_TIME);
    return false;
  }
  log_debugfx(__func__, "Set Time = %02d:%02d:%02d\n", h, m, s);
  trace(p_vm, " state_ins_set_date_time STATE_CLOCKING_TYPE_SET_TIME:1 ");
  int64_t t = moved_clock(0, 0, 0, h, m, s);
  log_debugfx(__func__, "About to set the clock to %02d:%02d:%02d (%lld)\n", h, m, s, (long long)t);
  if (!set_clock(t)) {
    log_errorfx(__func__, "Error could not change time\n");
    state_ins_seterr(p_vm, STATE_ERROR_SET_TIME_FAILED);
    return false;
  }
  trace(p_vm, " state_ins_set_date_time STATE_CLOCKING_TYPE_SET_TIME:2 ");
  return true;
}

// Date from lcn by the date format; the time of day stays.
bool set_date(vm_t* p_vm) {
  int32_t y = 0, mo = 0, d = 0;
  state_split_date(p_vm->us->gd->DateFormat, p_vm->reg->lcn, &y, &mo, &d);
  // A date that does not exist and one beyond the 32-bit range both end as -1 and are reported as
  // an invalid date, before the clock is touched.
  int64_t t = state_date_ok(y, mo, d) ? moved_clock(y, mo, d, -1, 0, 0) : -1;
  if (t < 0) {
    log_errorfx(__func__, "Error. Invalid setting for Setting Date\n");
    state_ins_seterr(p_vm, STATE_ERROR_INVALID_DATE);
    return false;
  }
  log_debugfx(__func__, "Set Date = %02d/%02d/%04d\n", (int)d, (int)mo, (int)y);
  trace(p_vm, " state_ins_set_date_time STATE_CLOCKING_TYPE_SET_DATE:1 ");
  if (!set_clock(t)) {
    log_errorfx(__func__, "Error could not change date\n");
    state_ins_seterr(p_vm, STATE_ERROR_SET_DATE_FAILED);
    return false;
  }
  trace(p_vm, " state_ins_set_date_time STATE_CLOCKING_TYPE_SET_DATE:2 ");
  return true;
}

// The system clock has already changed at this point. A failed hardware clock write therefore
// posts an error but does not stop the info clocking from being recorded.
void record_change(vm_t* p_vm, int32_t p_selector) {
  trace(p_vm, " state_ins_set_date_time:1 ");
  // -w copies the system time to the hardware clock and -u keeps that clock in UTC.
  const char* const argv[] = {"/sbin/hwclock", "-w", "-u", nullptr};
  if (runner_exit_code(runner_exec(argv, nullptr, nullptr)) != 0) {
    log_errorfx("state_ins_set_date_time", "Error could not store date and time to rtc\n");
    state_ins_seterr(p_vm, STATE_ERROR_HWCLOCK_FAILED);
  }
  char lead[24];
  snprintf(lead, sizeof lead, "%d ", (int)p_selector);
  // The log call receives the address of the pointer and can exchange the buffer, so the text must
  // be heap memory: free runs on whatever is there afterwards. If the copy fails, the plain
  // selector text is recorded instead.
  char* text = strdup(lead);
  if (text) utils_log_time(&text);
  char en[24];
  snprintf(en, sizeof en, "-%d", rand());
  sqlbits_add_info_clocking(p_vm, STATE_CLOCKING_TYPE_INFO_TIME_SET, en, 0, kSourceKeypad,
                            text ? text : lead, 0);
  free(text);
  trace(p_vm, " state_ins_set_date_time:2 ");
  utils_refresh_database();
}

}  // namespace

// Relies on utils_days_in_month to give less than 1 for a month outside 1 to 12, as the month is
// not tested here.
extern "C" int state_date_ok(int32_t p_year, int32_t p_month, int32_t p_day) {
  if (p_year < 2000 || p_year > 2100 || p_day < 1) return 0;
  return p_day <= utils_days_in_month(p_year, p_month) ? 1 : 0;
}

// 31 December 2025 is 12312025 in format 2, 20251231 in format 10 and 31122025 otherwise. A
// leading zero lost in the number does no harm: 1022025 still gives day 1, month 2. Nothing is
// checked here, so callers pass the parts to state_date_ok.
extern "C" void state_split_date(int32_t p_format, int64_t p_number, int32_t* p_year,
                                 int32_t* p_month, int32_t* p_day) {
  int64_t n = p_number;
  if (p_format == 2) {
    *p_month = int32_t(n / 1000000), *p_day = int32_t((n % 1000000) / 10000),
    *p_year = int32_t(n % 10000);
  } else if (p_format == 10) {
    *p_year = int32_t(n / 10000), *p_month = int32_t((n % 10000) / 100),
    *p_day = int32_t(n % 100);
  } else {
    *p_day = int32_t(n / 1000000), *p_month = int32_t((n % 1000000) / 10000),
    *p_year = int32_t(n % 10000);
  }
}

extern "C" int32_t state_ins_makedatetime(vm_t* p_vm) {
  STATE_VLOG("[%d] Run: MAKEDATETIME() vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
  p_vm->ip += 1;
  vm_xregisters_t* x = p_vm->xreg;
  time_t now = timebase_now();
  struct tm local {};
  localtime_r(&now, &local);
  int h = local.tm_hour, m = local.tm_min, s = local.tm_sec;
  // ax holds the date and bx the time; -1 in either takes that half from now. A bx of 93000 is
  // 09:30:00, and 0 is a valid midnight here, unlike in SETDT.
  if (x->bx != -1) {
    h = x->bx / 10000, m = (x->bx % 10000) / 100, s = x->bx % 100;
    if (h > 23 || m > 59 || s > 59) {
      log_errorfx(__func__, "Error. Invalid setting for Time hr=%d, m=%d s=%d\n", h, m, s);
      state_ins_seterr(p_vm, STATE_ERROR_INVALID_TIME);
      return 0;
    }
  }
  int32_t y = local.tm_year + 1900, mo = local.tm_mon + 1, d = local.tm_mday;
  if (x->ax != -1) {
    state_split_date(p_vm->us->gd->DateFormat, x->ax, &y, &mo, &d);
    if (!state_date_ok(y, mo, d)) {
      log_errorfx(__func__, "Error. Invalid setting for Date y=%d, m=%d, d=%d\n", (int)y,
                  (int)mo, (int)d);
      state_ins_seterr(p_vm, STATE_ERROR_INVALID_TIME);
      return 0;
    }
  }
  // The daylight-saving flag of now: the clocking's gd is that of now too.
  struct tm want {};
  want.tm_year = y - 1900, want.tm_mon = mo - 1, want.tm_mday = d;
  want.tm_hour = h, want.tm_min = m, want.tm_sec = s;
  // Example with a zone two hours ahead in summer and one in winter: in July a typed 10:00 in
  // January becomes 08:00 UTC, and CLOCK, adding July's two hours, gets 10:00 back. With the flag
  // left to mktime it would be 09:00 UTC and come back as 11:00.
  want.tm_isdst = local.tm_isdst;
  time_t ct = mktime(&want);
  if (ct == (time_t)-1) {
    log_errorfx(__func__, "Error. Mktime not happy\n");
    state_ins_seterr(p_vm, STATE_ERROR_INVALID_TIME);
    // CLOCK reads a ct of 0 as no back-dated time.
    p_vm->reg->ct = 0;
    return 0;
  }
  p_vm->reg->ct = (uint32_t)ct;
  log_debugfx(__func__, "CT set to %d  [%d/%d/%d - %d:%d:%d] DST=%d\n", (int)p_vm->reg->ct,
              (int)d, (int)mo, (int)y, h, m, s, local.tm_isdst);
  return 0;
}

extern "C" int32_t state_ins_set_date_time(vm_t* p_vm) {
  int32_t selector = (int8_t)p_vm->code[p_vm->ip + 1];
  p_vm->ip += 2;
  STATE_VLOG("Running SetDT (%d) in dvm[%d] LCN=%d\n", (int)selector, (int)p_vm->addr,
             (int)p_vm->reg->lcn);
  state_ins_seterr(p_vm, STATE_ERROR_NONE);
  bool set = false;
  if (selector == kSetTime)
    set = set_time(p_vm);
  else if (selector == kSetDate)
    set = set_date(p_vm);
  if (set) record_change(p_vm, selector);
  return 0;
}

extern "C" int32_t state_ins_settz(vm_t* p_vm) {
  p_vm->ip += 1;
  STATE_VLOG("Running SetTZ (%d) in dvm[%d]\n", (int)p_vm->xreg->ax, (int)p_vm->addr);
  state_ins_seterr(p_vm, STATE_ERROR_NONE);
  globaldata_t* gd = p_vm->us->gd;
  // A number that cannot be looked up ends here, before the zone in use is touched.
  if (utils_lookup_timezone_number(p_vm->xreg->ax, gd->tz_new, (int)sizeof gd->tz_new) != 0) {
    log_errorfx(__func__, "Error. Invalid TZ number value (%d). Ignoring command\n",
                (int)p_vm->xreg->ax);
    state_ins_seterr(p_vm, STATE_ERROR_TIMEZONE);
    return 0;
  }
  utils_set_timezone(p_vm, gd->tz_new);
  // Posts whatever the call left in err; the clearing above makes sure that it is not an older
  // error.
  state_ins_seterr(p_vm, p_vm->reg->err);
  return 0;
}

extern "C" int32_t state_ins_inttime(vm_t* p_vm) {
  STATE_VLOG("[%d] Run: INTTIME() vm[%d] \n", (int)p_vm->ip, (int)p_vm->addr);
  p_vm->ip += 1;
  state_ins_seterr(p_vm, STATE_ERROR_NONE);
  utils_set_time_via_internet(p_vm);
  state_ins_seterr(p_vm, p_vm->reg->err);
  return 0;
}

extern "C" void state_ins_datetime_register(void) {
  state_register_handler(OP_MAKEDATETIME, state_ins_makedatetime);
  state_register_handler(OP_SETDT, state_ins_set_date_time);
  state_register_handler(OP_SETTZ, state_ins_settz);
  state_register_handler(OP_INTTIME, state_ins_inttime);
}
