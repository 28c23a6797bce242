// Register, string and arithmetic instructions.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "opcodes.h"
#include "platform/timebase.h"
#include "state_ins.h"
#include "state_interp.h"
#include "state_regs.h"

namespace {

// Carries out the instructions that set, copy, clear, join and compute registers, and those that
// read the clock and the inputs. Operands follow the opcode in the code bytes and are fetched
// through at(), which counts from ip, so a handler must read them before it moves ip. A register
// number is resolved to an integer or a text register by trying the two lookups in turn; an
// unknown one is logged or traced and the program goes on. Numbers become text through
// state_format_number and format_datetime.
inline const uint8_t* at(vm_t* p_vm, int32_t p_off) { return p_vm->code + p_vm->ip + p_off; }

// The fallback 6 is neither 10 nor 2, so without global data dates come out day first.
int32_t date_format(vm_t* p_vm) {
  return (p_vm->us && p_vm->us->gd) ? p_vm->us->gd->DateFormat : 6;
}

// Uses the reentrant localtime_r, which fills the caller's struct; false means the value could not
// be converted.
bool local_tm(int32_t p_value, struct tm* p_tm) {
  time_t t = (time_t)p_value;
  return localtime_r(&t, p_tm) != nullptr;
}

// For 9 March 2024, format 10 gives 2024/03/09, format 2 gives 03/09/2024 and any other
// 09/03/2024. A value that cannot be converted is written as a plain number.
void format_datetime(int32_t p_value, int32_t p_dateformat, bool p_with_time, char* p_out,
                     size_t p_size) {
  struct tm tm {};
  if (!local_tm(p_value, &tm)) {
    snprintf(p_out, p_size, "%d", (int)p_value);
    return;
  }
  // struct tm counts years from 1900 and months from 0.
  int y = tm.tm_year + 1900, m = tm.tm_mon + 1, d = tm.tm_mday;
  char date[32];
  if (p_dateformat == 10) snprintf(date, sizeof date, "%04d/%02d/%02d", y, m, d);
  else if (p_dateformat == 2) snprintf(date, sizeof date, "%02d/%02d/%04d", m, d, y);
  else snprintf(date, sizeof date, "%02d/%02d/%04d", d, m, y);
  if (p_with_time)
    snprintf(p_out, p_size, "%s %02d:%02d:%02d", date, tm.tm_hour, tm.tm_min, tm.tm_sec);
  else
    snprintf(p_out, p_size, "%s", date);
}

// Registers whose integer is a point in time; COPYREG writes these as date and time when the
// target is a text register.
bool is_time_register(int32_t p_reg) {
  return p_reg == STATE_REG_CLOCK || p_reg == STATE_REG_AAT || p_reg == STATE_REG_TDT ||
         p_reg == STATE_REG_EEXD;
}

}  // namespace

// Writes a number in the layout chosen by p_code: zero-padded, hours and minutes, local time,
// date, or date with time. An unknown code gives the plain decimal.
extern "C" void state_format_number(vm_t* p_vm, int32_t p_value, int32_t p_code, char* p_out,
                                    size_t p_size) {
  switch (p_code) {
    case 4:
      // 42 becomes 00042.
      snprintf(p_out, p_size, "%05d", (int)p_value);
      break;
    case 41:
      // Takes the value as a length in seconds and drops the odd seconds: 3725 gives 1 hour and
      // 125 / 60 = 2 minutes, so 1:02.
      snprintf(p_out, p_size, "%d:%02d", (int)(p_value / 3600), (int)((p_value % 3600) / 60));
      break;
    case 42: {
      struct tm tm {};
      if (local_tm(p_value, &tm)) snprintf(p_out, p_size, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
      else snprintf(p_out, p_size, "%d", (int)p_value);
      break;
    }
    case 50:
      format_datetime(p_value, date_format(p_vm), false, p_out, p_size);
      break;
    case 80:
      format_datetime(p_value, date_format(p_vm), true, p_out, p_size);
      break;
    default:
      snprintf(p_out, p_size, "%d", (int)p_value);
      break;
  }
}

extern "C" int32_t state_ins_setreg(vm_t* p_vm) {
  int32_t r = *at(p_vm, 1);
  int32_t v = opcode_read_s32(at(p_vm, 2));
  STATE_VLOG("[%d] Run: SETREG(%d,%d) in vm[%d]\n", (int)p_vm->ip, (int)r, (int)v, (int)p_vm->addr);
  // One byte opcode, one byte register and four bytes value.
  p_vm->ip += 6;
  if (r > STATE_REG_HIGHEST) {
    log_errorfx(__func__, "Unknown Register in SETREG (%d)\n", (int)r);
    return 0;
  }
  if (int32_t* ireg = state_ins_get_ireg(p_vm, r)) {
    *ireg = v;
    // The error register also goes through state_ins_seterr, as in COPYREG, instead of being
    // stored only.
    if (r == STATE_REG_ERR) state_ins_seterr(p_vm, v);
  } else if (state_ins_get_creg(p_vm, r, nullptr) != nullptr) {
    // The longest value, -2147483648, takes 11 characters and the terminator.
    char text[16];
    snprintf(text, sizeof text, "%d", (int)v);
    state_creg_set(p_vm, r, text);
  } else {
    log_errorfx(__func__, "Unknown Register in SETREG (%d)\n", (int)r);
  }
  return 0;
}

// Reads the source both as a number and as text, so that either kind of target can take it. From a
// text register, atoi keeps the leading digits: "12ab" gives 12, and "ab" gives 0.
extern "C" int32_t state_ins_copy_reg(vm_t* p_vm) {
  int32_t dst = (int8_t)*at(p_vm, 1);
  int32_t src = (int8_t)*at(p_vm, 2);
  STATE_VLOG("[%d] Run: COPYREG(%d,%d) in vm[%d]\n", (int)p_vm->ip, (int)dst, (int)src, (int)p_vm->addr);
  p_vm->ip += 3;
  int32_t v = 0;
  char text[STATE_TEXT_SIZE] = "";
  if (int32_t* is = state_ins_get_ireg(p_vm, src)) {
    v = *is;
    snprintf(text, sizeof text, "%d", (int)v);
  } else if (char* cs = state_ins_get_creg(p_vm, src, nullptr)) {
    snprintf(text, sizeof text, "%s", cs);
    v = atoi(text);
  } else {
    // The copy still goes on, with 0 and an empty text.
    log_errorfx(__func__, "Unknown Source Register in COPYREG (%d)\n", (int)src);
  }
  STATE_VLOG("          Source: %d : %s \n", (int)v, text);
  if (int32_t* id = state_ins_get_ireg(p_vm, dst)) {
    *id = v;
    if (dst == STATE_REG_ERR) state_ins_seterr(p_vm, v);
  } else if (state_ins_get_creg(p_vm, dst, nullptr) != nullptr) {
    if (is_time_register(src)) {
      int32_t df = date_format(p_vm);
      // Date format 0 keeps the raw number; any other turns the time into date and time.
      if (df == 0) snprintf(text, sizeof text, "%d", (int)v);
      else format_datetime(v, df, true, text, sizeof text);
    }
    state_creg_set(p_vm, dst, text);
  } else {
    log_errorfx(__func__, "Unknown Destination Register in COPYREG (%d)\n", (int)dst);
  }
  return 0;
}

extern "C" int32_t state_ins_string_append_chars(vm_t* p_vm) {
  int32_t r = (int8_t)*at(p_vm, 1);
  int32_t n = opcode_read_s32(at(p_vm, 2));
  // The literal lies in the code bytes without a promised terminator, so its length n goes with
  // it.
  const char* lit = reinterpret_cast<const char*>(at(p_vm, 6));
  STATE_VLOG("[%d] Run: STRCATC(%d,%d,%.*s) in vm[%d]\n", (int)p_vm->ip, (int)r, (int)n, (int)n, lit,
             (int)p_vm->addr);
  // A literal of 5 characters makes the instruction 11 bytes long.
  p_vm->ip += n + 6;
  if (string_append_string(p_vm, r, lit, n) != 0)
    log_errorfx(__func__, "STRCATC: Unknown String Register (%d)\n", (int)r);
  return 0;
}

extern "C" int32_t state_ins_string_append_number(vm_t* p_vm) {
  int32_t d = (int8_t)*at(p_vm, 1);
  int32_t i = (int8_t)*at(p_vm, 2);
  // The layout code, as taken by state_format_number.
  int32_t f = *at(p_vm, 3);
  STATE_VLOG("[%d] Run: STRCATI(%d,%d,%d) in vm[%d]\n", (int)p_vm->ip, (int)d, (int)i, (int)f,
             (int)p_vm->addr);
  p_vm->ip += 4;
  int32_t* ireg = state_ins_get_ireg(p_vm, i);
  if (ireg == nullptr) {
    log_errorfx(__func__, "STRCATI: Unknown Integer Register (%d)\n", (int)i);
    return 0;
  }
  char text[64];
  state_format_number(p_vm, *ireg, f, text, sizeof text);
  if (string_append_string(p_vm, d, text, (int32_t)strlen(text)) != 0)
    log_errorfx(__func__, "STRCATI: Unknown String Register (%d)\n", (int)d);
  return 0;
}

extern "C" int32_t state_ins_string_append_register(vm_t* p_vm) {
  int32_t d = (int8_t)*at(p_vm, 1);
  int32_t s = (int8_t)*at(p_vm, 2);
  p_vm->ip += 3;
  STATE_VLOG("[%d] Run: STRCATR(%d,%d) vm[%d]\n", (int)p_vm->ip, (int)d, (int)s, (int)p_vm->addr);
  char text[STATE_TEXT_SIZE];
  // The text lookup comes first here, and a number is converted only when there is no such text
  // register.
  if (char* cs = state_ins_get_creg(p_vm, s, nullptr)) {
    snprintf(text, 250, "%s", cs);  // at most 249 characters
  } else if (int32_t* is = state_ins_get_ireg(p_vm, s)) {
    snprintf(text, sizeof text, "%d", (int)*is);
  } else {
    log_errorfx(__func__, "STRCATR: Unknown Right-Register (%d)\n", (int)s);
    return 0;
  }
  int32_t len = (int32_t)strlen(text);
  STATE_VLOG("STRCATR: appending register %d, length=%d, string=%s \n", (int)s, (int)len, text);
  if (string_append_string(p_vm, d, text, len) != 0)
    log_errorfx(__func__, "STRCATR: Unknown Left-Register (%d)\n", (int)d);
  return 0;
}

extern "C" int32_t state_ins_string_clear(vm_t* p_vm) {
  int32_t r = (int8_t)*at(p_vm, 1);
  STATE_VLOG("[%d] Run: CLRREG(reg=%d) vm[%d].\n", (int)p_vm->ip, (int)r, (int)p_vm->addr);
  p_vm->ip += 2;
  if (int32_t* ireg = state_ins_get_ireg(p_vm, r)) *ireg = 0;
  else if (state_creg_set(p_vm, r, "") != 0)
    log_errorfx(__func__, "          CLRREG: Unknown String Register (%d)\n", (int)r);
  return 0;
}

extern "C" int32_t state_ins_clear_reg(vm_t* p_vm) {
  STATE_VLOG("[%d] Run: CLEARREG() vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
  p_vm->ip += 1;
  state_clear_reg(p_vm);
  return 0;
}

extern "C" int32_t state_ins_clear_xreg(vm_t* p_vm) {
  STATE_VLOG("[%d] Run: CLEARREGX() vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
  p_vm->ip += 1;
  state_clear_xreg(p_vm);
  return 0;
}

// Computes rd = ra op rb on integer registers. The operator is stored as a counted text and rd
// follows it, so with the usual length of 1 rd sits at offset 8 and the instruction takes 9 bytes.
extern "C" int32_t state_ins_math(vm_t* p_vm) {
  int32_t ra = *at(p_vm, 1);
  int32_t rb = *at(p_vm, 2);
  int32_t n = opcode_read_s32(at(p_vm, 3));
  const char* opText = reinterpret_cast<const char*>(at(p_vm, 7));
  int32_t rd = *at(p_vm, 7 + n);
  p_vm->ip += n + 8;
  int32_t* a = ra <= STATE_REG_HIGHEST ? state_ins_get_ireg(p_vm, ra) : nullptr;
  int32_t* b = rb <= STATE_REG_HIGHEST ? state_ins_get_ireg(p_vm, rb) : nullptr;
  int32_t* d = rd <= STATE_REG_HIGHEST ? state_ins_get_ireg(p_vm, rd) : nullptr;
  // Stops with the target unchanged; ip has already moved on.
  if (a == nullptr || b == nullptr || d == nullptr) {
    STATE_VLOG("We had a null register\n");
    return 0;
  }
  if (n != 1) {
    STATE_VLOG("Invalid operator length\n");
    return 0;
  }
  // Wrapping 32-bit arithmetic, computed without signed overflow.
  int32_t va = *a, vb = *b;
  uint32_t ua = (uint32_t)va, ub = (uint32_t)vb;
  int32_t out = 0;
  char op = opText[0];
  switch (op) {
    case '+': out = (int32_t)(ua + ub); break;
    case '-': out = (int32_t)(ua - ub); break;
    // The product is formed in 64 bits and cut to the low 32: 65536 * 65536 gives 0.
    case '*': out = (int32_t)(uint32_t)((uint64_t)ua * (uint64_t)ub); break;
    case '/':
      // Division by 0 yields 0 instead of a trap. The 64-bit quotient covers -2147483648 / -1,
      // which does not fit in 32 bits and wraps back to -2147483648.
      if (vb == 0) out = 0;
      else out = (int32_t)(uint32_t)(int64_t)((int64_t)va / (int64_t)vb);
      break;
    case '%':
      // The remainder takes the sign of the left operand: -7 % 3 is -1.
      if (vb == 0) out = 0;
      else out = (int32_t)((int64_t)va % (int64_t)vb);
      break;
    case '&': out = (int32_t)(ua & ub); break;
    case '|': out = (int32_t)(ua | ub); break;
    default:
      STATE_VLOG("Invalid operator\n");
      out = 0;
      break;
  }
  *d = out;
  STATE_VLOG("MATH: %ld %c %ld = %ld\n", (long)va, op, (long)vb, (long)out);
  return 0;
}

// Puts the current time (k 14) or date (k 15) into an integer register as decimal digits, in UTC
// for g 0 and local time for g 1. Any other k leaves 0 there.
extern "C" int32_t state_ins_getdt(vm_t* p_vm) {
  int32_t k = *at(p_vm, 1);
  int32_t g = *at(p_vm, 2);
  int32_t r = (int8_t)*at(p_vm, 3);
  p_vm->ip += 4;
  int32_t* reg = state_ins_get_ireg(p_vm, r);
  if (reg == nullptr) {
    log_errorfx(__func__, "NULL register\n");
    return 0;
  }
  if (g != 0 && g != 1) {
    log_errorfx(__func__, "Localtime value is incorrect. Setting to 0 (UTC)\n");
    g = 0;
  }
  *reg = 0;
  time_t now = timebase_now();
  struct tm tm {};
  struct tm* ok = g ? localtime_r(&now, &tm) : gmtime_r(&now, &tm);
  if (ok == nullptr) {
    log_errorfx(__func__, "Error setting timebits errno %d\n", errno);
    return 0;
  }
  int y = tm.tm_year + 1900, m = tm.tm_mon + 1, d = tm.tm_mday;
  // 14:05:09 becomes 140509. Leading zeros are lost, so 00:07:30 becomes 730.
  if (k == 14) {
    *reg = tm.tm_hour * 10000 + tm.tm_min * 100 + tm.tm_sec;
  } else if (k == 15) {
    int32_t df = date_format(p_vm);
    // 9 March 2024 becomes 20240309 in format 10, 3092024 in format 2 and 9032024 otherwise.
    if (df == 10) *reg = y * 10000 + m * 100 + d;
    else if (df == 2) *reg = m * 1000000 + d * 10000 + y;
    else *reg = d * 1000000 + m * 10000 + y;
  }
  STATE_VLOG("OUT: %d\n", (int)*reg);
  return 0;
}

extern "C" int32_t state_ins_input_state(vm_t* p_vm) {
  int32_t n = opcode_read_s32(at(p_vm, 1));
  STATE_VLOG("door state\n");
  // Inputs 1, 2 and 3 map to the bits 1, 2 and 4; any other number gets no bit and reads as 0.
  int32_t bit = n == 1 ? 1 : n == 2 ? 2 : n == 3 ? 4 : 0;
  vm_registers_daughter_values_t* d = p_vm->dreg;
  // Stays 0 when there are no daughter values or the input is unknown.
  p_vm->reg->ay = 0;
  if (d != nullptr && bit != 0) {
    // A bit set in dininvert flips the reading: for input 3 with din 4, ay is 1 normally and 0
    // when dininvert has 4 set.
    if ((d->dininvert & bit) == 0) p_vm->reg->ay = (d->din & bit) ? 1 : 0;
    else p_vm->reg->ay = (d->din & bit) ? 0 : 1;
  }
  p_vm->ip += 5;
  return 0;
}
