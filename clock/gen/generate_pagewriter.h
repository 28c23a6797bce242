// A small writer over the emission calls for the menu, employee and
// enrolment generators: one method per instruction shape they use, and the
// page and quit-test patterns they share.
#pragma once
#include <stdint.h>

#include "common.h"
#include "generate.h"
#include "generate_blocks.h"
#include "opcodes.h"
#include "words.h"

// Display items these generators show (message catalogue numbers).
#define MSG_XEMPLOYEE_NAME (-4)
#define MSG_W69_SA (-37)
#define MSG_W33 (-46)
#define MSG_WORD15 (-1010)
#define MSG_INPUT_HINT (-1015)
#define MSG_SC (-29)
#define MSG_SD (-30)
#define MSG_SE (-31)
#define MSG_IP (-7)
#define MSG_NETMASK (-8)
#define MSG_BROADCAST (-9)
#define MSG_GATEWAY (-10)
#define MSG_DNS1 (-11)
#define MSG_DNS2 (-12)
#define MSG_DNS3 (-13)
#define MSG_DNS4 (-14)
#define MSG_TIMEZONE (-18)
#define MSG_WEB_PORT_AND_UPDATE_TYPE (-36)
#define MSG_READER_STATS (-40)
#define MSG_LIST_ITEM0 (-41)
#define MSG_LIST_ITEM1 (-42)
#define MSG_LIST_ITEM2 (-43)
#define MSG_LIST_ITEM3 (-44)
#define MSG_MODEM_IP (-45)
#define MSG_MODEM_SIGNAL (-47)
#define MSG_MODEM_MODE (-48)
#define MSG_ETHERNET_CARRIER (-49)
#define MSG_OPERSTATE (-50)
#define MSG_AY_STATE_WORD (-51)
#define MSG_DATA_BALANCE (-52)
#define MSG_MODEM_TIME (-53)
#define MSG_AIRTIME_BALANCE (-54)
#define MSG_MODEM_PHONE (-58)

namespace pagegen {

constexpr int32_t kLeft = 0;
constexpr int32_t kCentred = 1;
constexpr int32_t kKeyStar = '*';
constexpr int32_t kKeyHash = '#';

// One page line: a display item, or a text when item is 0.
struct Line {
  int32_t item;
  const char* text;
};
inline Line item(int32_t p_item) { return {p_item, ""}; }
inline Line word(int32_t p_n) { return {0, get_word(p_n)}; }
inline Line text(const char* p_text) { return {0, p_text}; }
inline Line blank() { return {MSG_BLANK, ""}; }

struct Writer {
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
  // p_format 0 is "%d"; the others are the date and time formats.
  void strcati(int32_t p_to, int32_t p_from, int32_t p_format) {
    state_create_code_8_8_8(buf, &pos, OP_STRCATI, p_to, p_from, p_format);
  }
  void jumpa(int32_t p_target) { state_create_code_16(buf, &pos, OP_JUMPA, p_target); }
  void timeout(int32_t p_ms, int32_t p_target) {
    state_create_code_32_16(buf, &pos, OP_TIMEOUT, p_ms, p_target);
  }
  void delay(int32_t p_ms) { state_create_code_32(buf, &pos, OP_DELAY, p_ms); }
  void dnew() { state_create_code_32(buf, &pos, OP_DNEW, 0); }
  void dnobdelay(int32_t p_s) { state_create_code_32(buf, &pos, OP_DNOBDELAY, p_s); }
  void input(int32_t p_col, int32_t p_line, int32_t p_type) {
    state_create_code_8_8_8(buf, &pos, OP_INPUT, p_col, p_line, p_type);
  }
  void sqlstr(int32_t p_to, int32_t p_stmt) {
    state_create_code_8_8(buf, &pos, OP_SQLSTR, p_to, p_stmt);
  }
  void runscript(int32_t p_id) { state_create_code_32(buf, &pos, OP_RUNSCRIPT, p_id); }
  void getemp(int32_t p_how) { state_create_code_8(buf, &pos, OP_GETEMP, p_how); }

  // A page: four lines, held p_delay seconds, idle display allowed after.
  void page(Line p1, Line p2, Line p3, Line p4, int32_t p_delay, int32_t p_justify = kLeft,
            int32_t p_leds = 0) {
    state_generate_sequence_message(vm, buf, &pos, p1.item, p1.text, p2.item, p2.text, p3.item,
                                    p3.text, p4.item, p4.text, p_delay, 1, p_leds, p_justify,
                                    p_justify, p_justify, p_justify, 0);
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
};

// Every generator of these pages starts and ends the same way: the old
// code freed, a fresh buffer, and the code copied into the machine.
inline Writer start(vm_t* p_vm, const char* p_name) {
  state_free_code(p_vm);
  return Writer{p_vm, state_generate_sequence_buffer(p_name, STATE_GENERATE_BUFFER_SIZE)};
}

inline int32_t finish(Writer& w, const char* p_name) {
  return state_generate_sequence_copy(w.vm, &w.buf, w.pos, p_name, STATE_GENERATE_BUFFER_SIZE);
}

}  // namespace pagegen
