// Keypad input instruction.
#include "state_ins_input.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "command_out.h"
#include "libquelt.h"
#include "opcodes.h"
#include "platform/log.h"
#include "screens.h"
#include "state_interp.h"
#include "state_loader.h"

namespace {

// Lets a person edit a number, text, address, time, date or list position on a board's keypad, one
// key per pass of the INPUT instruction. The first pass shows the starting value from the
// registers, and later passes each handle a new key, a reader result or the time-out. Typed
// characters overwrite the edit buffer _input, from which the shown text in sin is built anew with
// its separators. The result is left in lcn, sa or ax to dx, depending on the type. _input_mode
// tells a first pass from a later one, so each way out has to clear it.
constexpr int32_t kFieldHoldSeconds = 11;
// Room for the field text after sin's position and blanks bytes.
constexpr size_t kFieldText = STATE_TEXT_SIZE - 2;

// Operands are counted from the opcode byte, so this has to be used before end_input() moves ip.
inline const uint8_t* at(vm_t* p_vm, int32_t p_off) { return p_vm->code + p_vm->ip + p_off; }

bool is_digit(int32_t p_key) { return p_key >= '0' && p_key <= '9'; }

// A time that cannot be converted gives an all-zero structure, which the fields show as 00:00:00
// or as day 0 of month 1 in 1900.
struct tm local_of(int32_t p_utc) {
  struct tm tm {};
  time_t t = time_t(p_utc);
  if (localtime_r(&t, &tm) == nullptr) memset(&tm, 0, sizeof tm);
  return tm;
}

// Field text into sin after its two bytes; sinl when p_set_length.
void field(vm_t* p_vm, bool p_set_length, const char* p_fmt, ...) __attribute__((format(printf, 3, 4)));
// vsnprintf returns the length the full text would have had, so it is cut to what really fits.
// sinl also counts the two bytes in front: "  7" is 3 characters and gives 5.
void field(vm_t* p_vm, bool p_set_length, const char* p_fmt, ...) {
  vm_registers_t* r = p_vm->reg;
  va_list ap;
  va_start(ap, p_fmt);
  int n = vsnprintf(r->sin + 2, kFieldText, p_fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  if (size_t(n) >= kFieldText) n = int(kFieldText - 1);
  if (p_set_length) r->sinl = n + 2;
}

// Starting field text and edit buffer.
void start_field(vm_t* p_vm, int32_t p_type, int32_t p_column) {
  vm_registers_t* r = p_vm->reg;
  vm_xregisters_t* x = p_vm->xreg;
  char* buf = r->_input;
  switch (p_type) {
    case INPUT_TYPE_NUMBER:
    case INPUT_TYPE_NUMBER_4:
      field(p_vm, true, "  %d", int(x->ax));
      break;
    case INPUT_TYPE_IP:
      x->triplet = 0;
      field(p_vm, true, "  %03d.%03d.%03d.%03d", int(x->ax), int(x->bx), int(x->cx), int(x->dx));
      snprintf(buf, STATE_TEXT_SIZE, "%03d%03d%03d%03d", int(x->ax), int(x->bx), int(x->cx), int(x->dx));
      break;
    case INPUT_TYPE_PHONE:
      field(p_vm, true, "  %s", r->sa);
      // The first character of sa is the plus sign, which confirm() puts back, so the buffer
      // starts after it. The cursor moves one column to the right for the same reason.
      snprintf(buf, STATE_TEXT_SIZE, "%s", r->sa[0] ? r->sa + 1 : "");
      p_vm->data->cursorx = p_column + 1;
      break;
    case INPUT_TYPE_TEXT:
      field(p_vm, true, "  %s", r->sa);
      snprintf(buf, STATE_TEXT_SIZE, "%s", r->sa);
      break;
    case INPUT_TYPE_HOURS_MINUTES:
      // ax holds seconds here: 27000 is shown as 007:30.
      field(p_vm, true, "  %03d:%02d", int(x->ax / 3600), int((x->ax % 3600) / 60));
      break;
    case INPUT_TYPE_TIME: {
      struct tm t = local_of(x->ax);
      field(p_vm, true, "  %02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
      snprintf(buf, STATE_TEXT_SIZE, "%02d%02d%02d", t.tm_hour, t.tm_min, t.tm_sec);
      break;
    }
    case INPUT_TYPE_DATE_MDY:
    case INPUT_TYPE_DATE_DMY:
    case INPUT_TYPE_DATE_YMD: {
      struct tm t = local_of(x->ax);
      // tm_mon counts from 0 and tm_year from 1900, hence the two corrections.
      int d = t.tm_mday, m = t.tm_mon + 1, y = t.tm_year + 1900;
      if (p_type == INPUT_TYPE_DATE_MDY) {
        field(p_vm, true, "  %02d/%02d/%04d", m, d, y);
        snprintf(buf, STATE_TEXT_SIZE, "%02d%02d%04d", m, d, y);
      } else if (p_type == INPUT_TYPE_DATE_DMY) {
        field(p_vm, true, "  %02d/%02d/%04d", d, m, y);
        snprintf(buf, STATE_TEXT_SIZE, "%02d%02d%04d", d, m, y);
      } else {
        field(p_vm, true, "  %04d/%02d/%02d", y, m, d);
        snprintf(buf, STATE_TEXT_SIZE, "%04d%02d%02d", y, m, d);
      }
      break;
    }
    default:
      break;
  }
}

// The edit buffer's first p_n bytes, padded with NULs into p_out.
void take(const char* p_buf, size_t p_from, size_t p_n, char* p_out) {
  size_t len = strnlen(p_buf, STATE_TEXT_SIZE);
  size_t i = 0;
  for (; i < p_n && p_from + i < len; ++i) p_out[i] = p_buf[p_from + i];
  p_out[i] = '\0';
}

// Group 1 of 192168001010 is "168". A group with no digits gives 0.
int32_t group(const char* p_buf, size_t p_index) {
  char g[4];
  take(p_buf, p_index * 3, 3, g);
  return int32_t(atoi(g));
}

void ip_from_buffer(vm_t* p_vm) {
  vm_xregisters_t* x = p_vm->xreg;
  const char* b = p_vm->reg->_input;
  x->ax = group(b, 0);
  x->bx = group(b, 1);
  x->cx = group(b, 2);
  x->dx = group(b, 3);
}

// Puts a key into the edit buffer at the next place; false when full.
bool put_key(vm_t* p_vm, int32_t p_limit) {
  vm_registers_t* r = p_vm->reg;
  int32_t i = r->_input_chars;
  if (i < 0 || i >= p_limit || i >= STATE_TEXT_MAX) return false;
  size_t len = strnlen(r->_input, STATE_TEXT_SIZE);
  r->_input[i] = char(r->ckey);
  if (size_t(i) >= len) r->_input[i + 1] = '\0';
  r->_input_chars = i + 1;
  return true;
}

// The number taken: the intake built it, or the starting value.
bool whole_number_kept(vm_t* p_vm) { return p_vm->dreg->edition < 268 && p_vm->reg->lcn != 0; }

// The operands of the current pass, decoded anew each time the instruction runs.
struct Input {
  vm_t* vm;
  int32_t column, line, type;
};

void redraw(const Input& p_in, int32_t p_cursor_column) {
  state_ins_display_current_value(p_in.vm, p_in.column, p_in.line, p_cursor_column, p_in.line);
}

// Common end of a finished input: the mode and wait flags are cleared so that the next INPUT
// starts afresh, ip passes the opcode and three operands, and the board's cursor is switched off.
void end_input(vm_t* p_vm) {
  p_vm->reg->_input_mode = 0;
  p_vm->reg->_wait = 0;
  p_vm->ip += 4;
  state_ins_input_complete(p_vm);
}

// Clearing cnew keeps the same key from being handled twice. The time-out is set again here, so it
// runs from the last key and not from the start of the input.
void keep_waiting(vm_t* p_vm) {
  p_vm->reg->_wait = 1;
  p_vm->reg->cnew = 0;
  state_ins_set_timeout(p_vm);
}

// '#': the value by type.  false when the input goes on (IP octets).
bool confirm(const Input& p_in) {
  vm_t* vm = p_in.vm;
  vm_registers_t* r = vm->reg;
  vm_xregisters_t* x = vm->xreg;
  switch (p_in.type) {
    case INPUT_TYPE_NUMBER:
    case INPUT_TYPE_NUMBER_4:
      // With no key counted and no number kept, '#' accepts the starting value shown on the
      // display.
      if (r->_input_chars == 0 && !whole_number_kept(vm)) r->lcn = uint32_t(x->ax);
      return true;
    case INPUT_TYPE_IP:
      // Digits were typed into the buffer, so the whole address is read from it, including
      // starting digits that were not overwritten.
      if (r->_input_chars > 0) {
        ip_from_buffer(vm);
        return true;
      }
      // Without buffered digits the address may come in octet by octet through lcn, each closed by
      // '#'. triplet counts them: the first goes to ax, the fourth to dx and ends the input. Once
      // an octet has been taken, a 0 is accepted too.
      if (!(whole_number_kept(vm) || x->triplet > 0)) return true;
      x->triplet++;
      {
        int32_t* octets[] = {&x->ax, &x->bx, &x->cx, &x->dx};
        if (x->triplet >= 1 && x->triplet <= 4) *octets[x->triplet - 1] = int32_t(r->lcn);
      }
      if (x->triplet >= 4) return true;
      // Waits for the next octet: collecting again at once.
      r->lcn = 0;
      r->_input_mode = 1;
      keep_waiting(vm);
      return false;
    case INPUT_TYPE_TIME:
    case INPUT_TYPE_DATE_MDY:
    case INPUT_TYPE_DATE_DMY:
    case INPUT_TYPE_DATE_YMD:
      // The digits are read as one decimal number, not as seconds: 14:30:00 gives 143000, and
      // 09:05:00 gives 90500 because the leading zero is lost.
      if (r->_input_chars > 0 || !whole_number_kept(vm)) r->lcn = uint32_t(strtoul(r->_input, nullptr, 10));
      return true;
    case INPUT_TYPE_PHONE: {
      char taken[STATE_TEXT_SIZE];
      // Only characters typed in this input are taken. The number is cut to one character less
      // than the text limit to leave room for the plus sign.
      take(r->_input, 0, size_t(r->_input_chars > 0 ? r->_input_chars : 0), taken);
      r->sa[0] = '+';
      take(taken, 0, STATE_TEXT_MAX - 1, r->sa + 1);
      return true;
    }
    case INPUT_TYPE_TEXT:
      take(r->_input, 0, size_t(r->_input_chars > 0 ? r->_input_chars : 0), r->sa);
      return true;
    default:
      return true;
  }
}

// Cursor offset past the separators of a grouped field.
int32_t skip(int32_t p_chars, int32_t p_first, int32_t p_second, int32_t p_third) {
  if (p_chars <= p_first) return 0;
  if (p_chars <= p_second) return 1;
  if (p_third < 0 || p_chars <= p_third) return 2;
  return 3;
}

// Any other key.  true when it ends the input.
bool key(const Input& p_in) {
  vm_t* vm = p_in.vm;
  vm_registers_t* r = vm->reg;
  vm_xregisters_t* x = vm->xreg;
  const char* b = r->_input;
  char g[4][5];
  switch (p_in.type) {
    case INPUT_TYPE_NUMBER:
    case INPUT_TYPE_NUMBER_4:
      // The digits are already collected in lcn, so only their count is kept here, for the cursor
      // and for confirm().
      r->_input_chars++;
      field(vm, true, "  %u", unsigned(r->lcn));
      redraw(p_in, p_in.column + r->_input_chars);
      return false;
    case INPUT_TYPE_IP:
      put_key(vm, 12);
      for (int k = 0; k < 4; ++k) take(b, size_t(k) * 3, 3, g[k]);
      field(vm, false, "  %s.%s.%s.%s", g[0], g[1], g[2], g[3]);
      // The twelfth digit completes the address, which is taken over at once.
      if (r->_input_chars >= 12) {
        ip_from_buffer(vm);
        return true;
      }
      redraw(p_in, p_in.column + r->_input_chars + skip(r->_input_chars, 2, 5, 8));
      return false;
    case INPUT_TYPE_ANY_KEY:
      return true;
    case INPUT_TYPE_LIST: {
      // The position moves within the list and is held at its ends: with 10 entries and position
      // 7, key 9 would reach 11 and stops at 9. The sums are made in 64 bits so that they cannot
      // overflow before the limit is applied.
      int64_t pos = x->ax, last = int64_t(r->listlen) - 1;
      switch (r->lcn) {
        case 0: case 8: pos = pos + 1 < last ? pos + 1 : last; break;
        case 9: pos = pos + 4 < last ? pos + 4 : last; break;
        case 2: pos = pos - 1 > 0 ? pos - 1 : 0; break;
        case 3: pos = pos - 4 > 0 ? pos - 4 : 0; break;
        case 1: pos = 0; break;
        case 7: pos = last; break;
        default: break;
      }
      x->ax = int32_t(pos);
      return true;
    }
    case INPUT_TYPE_PHONE:
      // Digits only: the number reaches SQL and the modem later.
      if (is_digit(r->ckey) && put_key(vm, STATE_TEXT_MAX - 1)) {
        // The display gets at most the first 17 digits; further ones still go into the buffer and
        // into the result.
        char shown[18];
        take(b, 0, 17, shown);
        field(vm, false, "  +%s", shown);
        redraw(p_in, vm->data->cursorx + r->_input_chars);
      }
      return false;
    case INPUT_TYPE_TEXT:
      // Only printable ASCII characters are accepted; others are ignored without a redraw.
      if (r->ckey >= 0x20 && r->ckey <= 0x7E && put_key(vm, STATE_TEXT_MAX)) {
        char shown[19];
        take(b, 0, 18, shown);
        field(vm, false, "  %s", shown);
        redraw(p_in, vm->data->cursorx + r->_input_chars);
      }
      return false;
    case INPUT_TYPE_TIME:
      put_key(vm, 6);
      // Cuts the buffer into pairs, so typed digits and starting digits not reached yet are shown
      // together.
      for (int k = 0; k < 3; ++k) take(b, size_t(k) * 2, 2, g[k]);
      field(vm, false, "  %s:%s:%s", g[0], g[1], g[2]);
      if (r->_input_chars >= 6) return true;
      redraw(p_in, p_in.column + r->_input_chars + skip(r->_input_chars, 1, 3, -1));
      return false;
    case INPUT_TYPE_DATE_MDY:
    case INPUT_TYPE_DATE_DMY:
    case INPUT_TYPE_DATE_YMD:
      put_key(vm, 8);
      // The year comes first with four digits in this order and last in the other two, so both the
      // cuts and the cursor limits differ: after the fourth digit of the year the cursor passes
      // its first separator.
      if (p_in.type == INPUT_TYPE_DATE_YMD) {
        take(b, 0, 4, g[0]);
        take(b, 4, 2, g[1]);
        take(b, 6, 2, g[2]);
      } else {
        take(b, 0, 2, g[0]);
        take(b, 2, 2, g[1]);
        take(b, 4, 4, g[2]);
      }
      field(vm, false, "  %s/%s/%s", g[0], g[1], g[2]);
      if (r->_input_chars >= 8) return true;
      if (p_in.type == INPUT_TYPE_DATE_YMD)
        redraw(p_in, p_in.column + r->_input_chars + skip(r->_input_chars, 3, 5, -1));
      else
        redraw(p_in, p_in.column + r->_input_chars + skip(r->_input_chars, 1, 3, -1));
      return false;
    default:
      return false;
  }
}

// One poll of a unit: an identified finger ends the input like '#'.
bool poll_unit(vm_t* p_vm, fp_reader* p_unit) {
  if (p_unit == nullptr || p_vm->reg->_wait != 1) return false;
  quelt_poll(p_unit);
  bool identified = p_unit->fnew != 0 && p_unit->ferr == 0;
  if (identified) {
    p_vm->reg->ckey = '#';
    p_vm->reg->lcn = uint32_t(p_unit->fnew);
  }
  // A result left in the record keeps the unit's driver from starting the
  // next identification.
  if (p_unit->fnew != 0 || p_unit->ferr != 0) {
    if (!identified)
      STATE_VLOG("Reader unit %d result %d error %d ignored by the input\n", int(p_unit->readerid),
                 int(p_unit->fnew), int(p_unit->ferr));
    p_unit->fnew = 0;
    p_unit->ferr = 0;
  }
  return identified;
}

// The order matters: sin is cleared before start_field() writes to it, and cursorx is set before
// it because the phone type moves the cursor on. Old reader results are cleared so that a finger
// read earlier cannot end the new input.
void first_execution(const Input& p_in) {
  vm_t* vm = p_in.vm;
  vm_registers_t* r = vm->reg;
  r->_input_chars = 0;
  r->_input_mode = 1;
  r->lcn = 0;
  r->sinl = 0;
  memset(r->sin, 0, sizeof r->sin);
  vm->data->cursorx = p_in.column;
  state_clear_fp_struct(vm, vm->fpreader1);
  state_clear_fp_struct(vm, vm->fpreader2);
  start_field(vm, p_in.type, p_in.column);
  redraw(p_in, vm->data->cursorx);
  keep_waiting(vm);
}

}  // namespace

// Draws the field and places the cursor in one packet. state_own_board_packet tells whether this
// call has to send the packet itself.
extern "C" void state_ins_display_current_value(vm_t* p_vm, int32_t p_column, int32_t p_line,
                                                int32_t p_cursor_column, int32_t p_cursor_line) {
  vm_registers_t* r = p_vm->reg;
  bool send = state_own_board_packet(p_vm);
  command_out_add_command(p_vm, COMMAND_KEYCHARS_ON);
  int32_t sinl = r->sinl < 0 ? 0 : r->sinl > STATE_TEXT_MAX ? STATE_TEXT_MAX : r->sinl;
  // The second byte carries the blanks that fill up the line, offset by 0x20: with a width of 20
  // and sinl 8 it is 12 blanks, or 0x2C. A text longer than the line gives no blanks.
  int32_t blanks = p_vm->dreg->lcdtx - sinl;
  r->sin[0] = char(uint8_t(p_line * 32 + p_column));
  r->sin[1] = char(0x20 + (blanks > 0 ? blanks : 0));
  command_out_add_command_with_data(p_vm, COMMAND_DISPLAY_TEXT, r->sin, sinl);
  uint8_t pos = uint8_t(p_cursor_line * 32 + p_cursor_column);
  p_vm->data->_lcd_cursor_goto = int8_t(pos);
  char cursor[2] = {0, 0};
  if (pos == 0) {
    p_vm->data->lcd_cursor = 0;
  } else {
    p_vm->data->lcd_cursor = 1;
    cursor[0] = char(pos);
    cursor[1] = 2;
  }
  command_out_add_command_with_data(p_vm, COMMAND_CURSOR, cursor, 2);
  // Each redraw renews the hold, which keeps broadcast text from writing over the field while
  // someone is typing.
  command_out_turn_off_broadcasts(p_vm, p_vm->addr, kFieldHoldSeconds);
  if (send) command_out_send_packet(p_vm);
}

// Switches the cursor off, both in the machine's data and on the board, by sending position 0.
extern "C" void state_ins_input_complete(vm_t* p_vm) {
  bool send = state_own_board_packet(p_vm);
  command_out_add_command(p_vm, COMMAND_KEYCHARS_ON);
  p_vm->data->_lcd_cursor_goto = 0;
  p_vm->data->lcd_cursor = 0;
  char cursor[2] = {0, 0};
  command_out_add_command_with_data(p_vm, COMMAND_CURSOR, cursor, 2);
  if (send) command_out_send_packet(p_vm);
}

// Each pass handles one event: the start, a new key, or without a key the readers and the
// time-out. ip moves on through end_input() once a value is final or the input is cancelled.
extern "C" int32_t state_ins_input(vm_t* p_vm) {
  vm_registers_t* r = p_vm->reg;
  Input in{p_vm, *at(p_vm, 1), int8_t(*at(p_vm, 2)), int8_t(*at(p_vm, 3))};
  if (r->_input_mode == 0) {
    STATE_VLOG("[%d] Run: INPUT(%d,%d,%d) vm[%d]\n", int(p_vm->ip), int(in.column), int(in.line), int(in.type),
               int(p_vm->addr));
    if (in.type == INPUT_TYPE_DATE) {
      int32_t f = p_vm->us->gd->DateFormat;
      // Day first is the rule for every other date format.
      in.type = (f == 2 || f == 6 || f == 10) ? INPUT_TYPE_DATE + f : INPUT_TYPE_DATE_DMY;
      // The resolved type is written back into the loaded code, so later passes read it directly.
      // A change of DateFormat therefore does not reach this instruction while the same code stays
      // loaded.
      p_vm->code[p_vm->ip + 3] = uint8_t(in.type);
    }
    first_execution(in);
    return 0;
  }
  if (r->cnew != 1) {
    globaldata_t* gd = p_vm->us->gd;
    // The readers are left alone while any machine enrols a finger or when they are set to be
    // ignored. Unit 2 is polled only if unit 1 identified nobody.
    bool readers = !p_vm->us->gs->BusyEnrolling && !gd->IgnoreReaders;
    if (readers && (poll_unit(p_vm, p_vm->fpreader1) || poll_unit(p_vm, p_vm->fpreader2))) {
      end_input(p_vm);
      return 0;
    }
    if (state_ins_check_timeout(p_vm)) {
      STATE_VLOG("Timeout in state_ins_input()\n");
      // Without this the next INPUT would take itself for a later pass and skip its start.
      r->_input_mode = 0;
    }
    return 0;
  }
  // '*' cancels: the sequence sees lcn 0 with '*' still in ckey.
  if (r->ckey == '*') {
    r->lcn = 0;
    end_input(p_vm);
    return 0;
  }
  if (r->ckey == '#') {
    // confirm() gives false when an address still lacks octets; it has then already set up the
    // next wait itself.
    if (confirm(in)) end_input(p_vm);
    return 0;
  }
  if (key(in)) {
    end_input(p_vm);
    return 0;
  }
  keep_waiting(p_vm);
  return 0;
}

extern "C" void state_ins_input_register(void) { state_register_handler(OP_INPUT, state_ins_input); }
