// Shorthand appends for the generators: one call per instruction, named
// after it, screens written as four lines, and the start and end every
// generated sequence shares.
#pragma once
#include <stdint.h>

#include <initializer_list>

#include "common.h"
#include "generate.h"
#include "generate_blocks.h"
#include "opcodes.h"
#include "state_card.h"
#include "state_ins_input.h"
#include "words.h"

// Display items the generators show (message catalogue numbers).
#define MSG_XEMPLOYEE_NAME (-4)
#define MSG_IP (-7)
#define MSG_NETMASK (-8)
#define MSG_BROADCAST (-9)
#define MSG_GATEWAY (-10)
#define MSG_DNS1 (-11)
#define MSG_DNS2 (-12)
#define MSG_DNS3 (-13)
#define MSG_DNS4 (-14)
#define MSG_TIMEZONE (-18)
#define MSG_SC (-29)
#define MSG_SD (-30)
#define MSG_SE (-31)
#define MSG_NEW_AREA (-34)
#define MSG_NEW_DIRECTION (-35)
#define MSG_WEB_PORT_AND_UPDATE_TYPE (-36)
#define MSG_W69_SA (-37)
#define MSG_READER_STATS (-40)
#define MSG_LIST_ITEM0 (-41)
#define MSG_LIST_ITEM1 (-42)
#define MSG_LIST_ITEM2 (-43)
#define MSG_LIST_ITEM3 (-44)
#define MSG_MODEM_IP (-45)
#define MSG_W33 (-46)
#define MSG_MODEM_SIGNAL (-47)
#define MSG_MODEM_MODE (-48)
#define MSG_ETHERNET_CARRIER (-49)
#define MSG_OPERSTATE (-50)
#define MSG_AY_STATE_WORD (-51)
#define MSG_DATA_BALANCE (-52)
#define MSG_MODEM_TIME (-53)
#define MSG_AIRTIME_BALANCE (-54)
#define MSG_BX_AND_SB (-56)
#define MSG_BX (-57)
#define MSG_MODEM_PHONE (-58)
#define MSG_WORD15 (-1010)
#define MSG_INPUT_HINT (-1015)

// STRCATI formats.
#define STRCATI_DECIMAL 0
#define STRCATI_FIVE_DIGITS 4
#define STRCATI_TIME 42
#define STRCATI_DATE 50
#define STRCATI_DATE_TIME 80

namespace gen {

constexpr int32_t kLeft = 0;
constexpr int32_t kCentred = 1;
constexpr int32_t kKeyStar = '*';
constexpr int32_t kKeyHash = '#';

// One line of a screen: a message item, or a text when the item is 0.
struct line {
  int32_t item;
  const char* text;
};
inline line word(int32_t p_number) { return {0, get_word(p_number)}; }
inline line text(const char* p_text) { return {0, p_text}; }
inline line item(int32_t p_item) { return {p_item, ""}; }
inline line blank() { return {MSG_BLANK, ""}; }

struct writer {
  vm_t* vm;
  state_code_buffer* buf;
  int32_t pos = 0;

  void op(uint8_t p_op) { state_create_code(buf, &pos, p_op); }
  void setreg(int32_t p_reg, int32_t p_value) {
    state_create_code_8_32(buf, &pos, OP_SETREG, p_reg, p_value);
  }
  void copyreg(int32_t p_to, int32_t p_from) {
    state_create_code_8_8(buf, &pos, OP_COPYREG, p_to, p_from);
  }
  void clrreg(int32_t p_reg) { state_create_code_8(buf, &pos, OP_CLRREG, p_reg); }
  void strcatc(int32_t p_reg, const char* p_text) {
    state_create_code_8_string(buf, &pos, OP_STRCATC, p_reg, p_text);
  }
  void strcatw(int32_t p_reg, int32_t p_word) { strcatc(p_reg, get_word(p_word)); }
  void strcatr(int32_t p_to, int32_t p_from) {
    state_create_code_8_8(buf, &pos, OP_STRCATR, p_to, p_from);
  }
  void strcati(int32_t p_to, int32_t p_from, int32_t p_format) {
    state_create_code_8_8_8(buf, &pos, OP_STRCATI, p_to, p_from, p_format);
  }
  // p_reg := p_text, cleared first.
  void settext(int32_t p_reg, const char* p_text) {
    clrreg(p_reg);
    strcatc(p_reg, p_text);
  }
  void sqlstr(int32_t p_to, int32_t p_statement) {
    state_create_code_8_8(buf, &pos, OP_SQLSTR, p_to, p_statement);
  }
  // Runs p_before, the decimal number in p_number, p_after, into p_to;
  // the statement is built in p_scratch.
  void sql_number(int32_t p_to, int32_t p_scratch, const char* p_before, int32_t p_number,
                  const char* p_after) {
    settext(p_scratch, p_before);
    strcati(p_scratch, p_number, STRCATI_DECIMAL);
    strcatc(p_scratch, p_after);
    sqlstr(p_to, p_scratch);
  }
  void jumpa(int32_t p_target) { state_create_code_16(buf, &pos, OP_JUMPA, p_target); }
  void jumpa_future(int32_t* p_mark) { state_create_code_jumpa_future(buf, &pos, p_mark); }
  void land(int32_t* p_mark) { state_create_code_future_bookmark(buf, &pos, p_mark); }
  void callfunc(int32_t p_target) { state_create_code_16(buf, &pos, OP_CALLFUNC, p_target); }
  void timeout(int32_t p_ms, int32_t p_target) {
    state_create_code_32_16(buf, &pos, OP_TIMEOUT, p_ms, p_target);
  }
  void timeout_future(int32_t p_ms, int32_t* p_mark) {
    state_create_code_timeout_future(buf, &pos, p_ms, p_mark);
  }
  void delay(int32_t p_ms) { state_create_code_32(buf, &pos, OP_DELAY, p_ms); }
  void runscript(int32_t p_id) { state_create_code_32(buf, &pos, OP_RUNSCRIPT, p_id); }
  void getemp(int32_t p_how) { state_create_code_8(buf, &pos, OP_GETEMP, p_how); }
  // The edit field alone, in the input mode already set.
  void input(int32_t p_column, int32_t p_line, int32_t p_type) {
    state_create_code_8_8_8(buf, &pos, OP_INPUT, p_column, p_line, p_type);
  }
  // The input mode, then the edit field.
  void input(int32_t p_mode, int32_t p_column, int32_t p_line, int32_t p_type) {
    setreg(STATE_REG_INM, p_mode);
    input(p_column, p_line, p_type);
  }
  void buttonled(int32_t p_on, int32_t p_off, int32_t p_count, int32_t p_button) {
    state_create_code_16_16_8_8(buf, &pos, OP_BUTTONLED, p_on, p_off, p_count, p_button);
  }
  void led(int32_t p_on, int32_t p_off, int32_t p_count, int32_t p_led) {
    state_create_code_16_16_8_8(buf, &pos, OP_DLED, p_on, p_off, p_count, p_led);
  }
  void buzzer(int32_t p_on, int32_t p_off, int32_t p_count) {
    state_create_code_16_16_8(buf, &pos, OP_DBUZZER, p_on, p_off, p_count);
  }
  void extleds(int32_t p_leds, int32_t p_state) {
    state_create_code_32_32(buf, &pos, OP_EXTERNAL_LEDS, p_leds, p_state);
  }
  void dnew() { state_create_code_32(buf, &pos, OP_DNEW, 0); }
  void dnobdelay(int32_t p_s) { state_create_code_32(buf, &pos, OP_DNOBDELAY, p_s); }
  void messageb(int32_t p_line, int32_t p_item, int32_t p_justify) {
    state_create_code_8_16_8(buf, &pos, OP_MESSAGEB, p_line, p_item, p_justify);
  }
  // Button lights off, cursor off, idle display allowed.
  void idle_output() {
    dnew();
    buttonled(0, 10, 1, 1);
    buttonled(0, 10, 1, 2);
    state_create_code_8_8_8(buf, &pos, OP_CURSOR, 0, 0, 0);
    state_create_code_8(buf, &pos, OP_DINACTIVE, 1);
    op(OP_DSEND);
  }
  void screen(line p_1, line p_2, line p_3, line p_4, int32_t p_delay, int32_t p_active,
              int32_t p_leds, int32_t p_j1 = kCentred, int32_t p_j2 = kCentred,
              int32_t p_j3 = kCentred, int32_t p_j4 = kCentred) {
    state_generate_sequence_message(vm, buf, &pos, p_1.item, p_1.text, p_2.item, p_2.text,
                                    p_3.item, p_3.text, p_4.item, p_4.text, p_delay, p_active,
                                    p_leds, p_j1, p_j2, p_j3, p_j4, 0);
  }
  // A one-line notice: line 1 and three blanks.
  void notice(line p_1, int32_t p_delay, int32_t p_active, int32_t p_leds) {
    screen(p_1, blank(), blank(), blank(), p_delay, p_active, p_leds);
  }
  // A page: four lines, held p_delay seconds, idle display allowed after.
  void page(line p1, line p2, line p3, line p4, int32_t p_delay, int32_t p_justify = kLeft,
            int32_t p_leds = 0) {
    screen(p1, p2, p3, p4, p_delay, 1, p_leds, p_justify, p_justify, p_justify, p_justify);
  }
  void blank_page() { page(blank(), blank(), blank(), blank(), 0); }
  // '*' in ckey: a blank page and the end.
  void quit_on_star() {
    gen_if star(buf, &pos, OP_IF_EQ, STATE_REG_CKEY, kKeyStar);
    blank_page();
    op(OP_EXITSEQ);
  }
  // The wait after a page (ended early by a key or a card), then the quit
  // test.
  void wait_quit(int32_t p_ms) {
    delay(p_ms);
    quit_on_star();
  }
  // A cancel block jumped over: p_title's cancelled screen and the end,
  // or the end alone without a title.  Returns its position.
  int32_t cancel_block(const char* p_title) {
    int32_t over = 0;
    jumpa_future(&over);
    int32_t at = pos;
    if (p_title != nullptr)
      state_generate_sequence_cancel(vm, buf, &pos, p_title);
    else
      op(OP_EXITSEQ);
    land(&over);
    return at;
  }
  // The frame of a protected dialogue: its cancel block, the p_ms
  // time-out to it and the supervisor's (administrator's when p_admin)
  // authorisation.  Returns the cancel label.
  int32_t frame(const char* p_title, int32_t p_admin, int32_t p_clockingtype,
                int32_t p_ms = 10000) {
    int32_t cancel = cancel_block(p_title);
    timeout(p_ms, cancel);
    state_generate_sequence_supervisor_admin_auth(vm, buf, &pos, (uint16_t)cancel, p_admin,
                                                  p_clockingtype, p_title);
    return cancel;
  }
  int32_t copy(const char* p_name) {
    return state_generate_sequence_copy(vm, &buf, pos, p_name, STATE_GENERATE_BUFFER_SIZE);
  }
};

// The shape's start: free the code, take the buffer.  False (machine
// halted) when there is no machine or no buffer can be had.
inline bool begin(writer& p_w, const char* p_name) {
  if (p_w.vm == nullptr) return false;
  state_free_code(p_w.vm);
  p_w.buf = state_generate_sequence_buffer(p_name, STATE_GENERATE_BUFFER_SIZE);
  return p_w.buf != nullptr;
}

// Pieces the job, tool and added-clocking flows share.

// A key or job button in the idle wait, no card: a job button lights and
// goes on through p_mark[button - 1], the menu key runs the menu; else a
// blank screen and back to p_start.
inline void idle_no_card(writer& w, int32_t p_start, int32_t* p_mark) {
  gen_if no_card(w.buf, &w.pos, OP_IF_EQ, STATE_REG_LCN, 0);
  for (int32_t button = 1; button <= 2; button++) {
    gen_if pressed(w.buf, &w.pos, OP_IF_EQ, STATE_REG_JOBBUTTON, button);
    w.setreg(STATE_REG_BY, button);
    w.dnew();
    w.buttonled(500, 250, 2, button);
    w.op(OP_DSEND);
    w.jumpa_future(&p_mark[button - 1]);
  }
  {
    gen_if menu_key(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CDT, 2);
    w.runscript(STATE_SEQUENCE_MENU);
  }
  w.screen(blank(), blank(), blank(), blank(), 0, 0, 0);
  w.jumpa(p_start);
}

// The idle wait of the job and tool clocks: registers cleared, the idle
// display, the wait for a card or key.  Returns the wait's start.
inline int32_t idle_wait(writer& w) {
  int32_t start = w.pos;
  w.op(OP_CLEARREG);
  w.op(OP_CLEARREGX);
  w.idle_output();
  w.timeout(0, start);
  w.op(OP_WAITC);
  return start;
}

// sa, sb: the date and time prompts (the date's with p_date_hint); sc,
// sd: the date and time in ax.
inline void date_time_lines(writer& w, const char* p_date_hint) {
  w.settext(STATE_REG_SA, get_word(22));
  w.strcatc(STATE_REG_SA, p_date_hint);
  w.settext(STATE_REG_SB, get_word(23));
  w.strcatc(STATE_REG_SB, ": (hh:mm:ss)");
  w.clrreg(STATE_REG_SC);
  w.strcati(STATE_REG_SC, STATE_REG_AX, STRCATI_DATE);
  w.clrreg(STATE_REG_SD);
  w.strcati(STATE_REG_SD, STATE_REG_AX, STRCATI_TIME);
}

}  // namespace gen
