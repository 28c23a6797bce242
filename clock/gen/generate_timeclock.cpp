// The time clock's idle sequence: card, typed number or finger; refusals
// with their screen and photo; second credential; direction and access;
// random search; the clocking; the card's own sequence.
#include "generate_timeclock.h"

#include "common.h"
#include "generate.h"
#include "generate_blocks.h"
#include "generate_jobclock.h"
#include "generate_toolclock.h"
#include "opcodes.h"
#include "platform/log.h"
#include "words.h"

extern "C" const state_default_model_entry gStateDefaultModels[] = {
    {6, "state_generate_sequence_default_jobclock", state_generate_sequence_default_jobclock},
    {7, "state_generate_sequence_default_toolclock", state_generate_sequence_default_toolclock},
};
extern "C" const int32_t gStateDefaultModelCount =
    (int32_t)(sizeof(gStateDefaultModels) / sizeof(gStateDefaultModels[0]));

namespace {

constexpr int32_t kCentred = 1;

struct Gen {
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
  void strcatr(int32_t p_to, int32_t p_from) {
    state_create_code_8_8(buf, &pos, OP_STRCATR, p_to, p_from);
  }
  void jumpa(int32_t p_target) { state_create_code_16(buf, &pos, OP_JUMPA, p_target); }
  void callfunc(int32_t p_target) { state_create_code_16(buf, &pos, OP_CALLFUNC, p_target); }
  void runscript(int32_t p_id) { state_create_code_32(buf, &pos, OP_RUNSCRIPT, p_id); }
  void extleds(int32_t p_leds, int32_t p_state) {
    state_create_code_32_32(buf, &pos, OP_EXTERNAL_LEDS, p_leds, p_state);
  }
  void dnew() { state_create_code_32(buf, &pos, OP_DNEW, 0); }
  void messageb(int32_t p_line, int32_t p_item, int32_t p_justify) {
    state_create_code_8_16_8(buf, &pos, OP_MESSAGEB, p_line, p_item, p_justify);
  }
  void led(int32_t p_on, int32_t p_off, int32_t p_count, int32_t p_led) {
    state_create_code_16_16_8_8(buf, &pos, OP_DLED, p_on, p_off, p_count, p_led);
  }
  void buzzer(int32_t p_on, int32_t p_off, int32_t p_count) {
    state_create_code_16_16_8(buf, &pos, OP_DBUZZER, p_on, p_off, p_count);
  }
  // A screen of items and words, centred, to the own board.
  void screen(int32_t p_reg1, const char* p_line1, int32_t p_reg2, const char* p_line2,
              int32_t p_reg3, const char* p_line3, int32_t p_reg4, const char* p_line4,
              int32_t p_delay, int32_t p_active, int32_t p_leds) {
    state_generate_sequence_message(vm, buf, &pos, p_reg1, p_line1, p_reg2, p_line2, p_reg3,
                                    p_line3, p_reg4, p_line4, p_delay, p_active, p_leds, kCentred,
                                    kCentred, kCentred, kCentred, 0);
  }
  void items(int32_t p_reg1, int32_t p_reg2, int32_t p_reg3, int32_t p_delay, int32_t p_active,
             int32_t p_leds) {
    screen(p_reg1, "", p_reg2, "", p_reg3, "", MSG_BLANK, "", p_delay, p_active, p_leds);
  }
  // sa := word 191, the finger's quality and "%".
  void quality_into_sa() {
    clrreg(STATE_REG_SA);
    strcatc(STATE_REG_SA, get_word(191));
    strcatr(STATE_REG_SA, STATE_REG_FPQ);
    strcatc(STATE_REG_SA, "%");
  }
};

// Photo named card-serial-UTC before the clocking, card-C-serial-local
// clocking time after it.
int32_t emit_func_capture(Gen& g) {
  int32_t at = g.pos;
  state_create_code_8_8(g.buf, &g.pos, OP_FUNCDEC, 0, 0);
  g.clrreg(STATE_REG_SA);
  g.strcatr(STATE_REG_SA, STATE_REG_LCN);
  g.strcatc(STATE_REG_SA, "-");
  {
    gen_if clocked(g.buf, &g.pos, OP_IF_NE, STATE_REG_CT, 0);
    g.strcatc(STATE_REG_SA, "C");
    g.strcatc(STATE_REG_SA, "-");
  }
  g.strcatr(STATE_REG_SA, STATE_REG_SERIAL);
  g.strcatc(STATE_REG_SA, "-");
  {
    gen_if not_clocked(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CT, 0);
    g.strcatr(STATE_REG_SA, STATE_REG_CLOCK);
  }
  {
    gen_if clocked(g.buf, &g.pos, OP_IF_NE, STATE_REG_CT, 0);
    g.strcatr(STATE_REG_SA, STATE_REG_CT);
  }
  state_create_code_8_32_8(g.buf, &g.pos, OP_CAMCAPTURE, 1, 0, STATE_REG_SA);
  g.op(OP_ENDFUNC);
  return at;
}

// A finger that did not match ended the wait.
void emit_finger_failed(Gen& g, int32_t p_capture) {
  gen_if failed(g.buf, &g.pos, OP_IF_EQ, STATE_REG_ERR, 32);
  g.setreg(STATE_REG_AX, 1);
  state_create_code_8_8_string_8(g.buf, &g.pos, OP_MATH, STATE_REG_DEBUG, STATE_REG_AX, "&",
                                 STATE_REG_BX);
  g.extleds(1, 1);
  {
    gen_if plain(g.buf, &g.pos, OP_IF_EQ, STATE_REG_BX, 0);
    g.screen(MSG_ERROR_TEXT, "", MSG_BLANK, "", MSG_BLANK, "", MSG_BLANK, "", 4, 1, 4);
  }
  {
    gen_if traced(g.buf, &g.pos, OP_IF_EQ, STATE_REG_BX, 1);
    g.clrreg(STATE_REG_SB);
    g.strcatc(STATE_REG_SB, get_word(192));
    g.strcatr(STATE_REG_SB, STATE_REG_LCN);
    g.clrreg(STATE_REG_SA);
    {
      gen_if quality(g.buf, &g.pos, OP_IF_NE, STATE_REG_FPQ, 0);
      g.strcatc(STATE_REG_SA, get_word(191));
      g.strcatr(STATE_REG_SA, STATE_REG_FPQ);
      g.strcatc(STATE_REG_SA, "%");
    }
    {
      gen_if no_quality(g.buf, &g.pos, OP_IF_EQ, STATE_REG_FPQ, 0);
      g.strcatc(STATE_REG_SA, get_word(2));
    }
    g.screen(MSG_ERROR_TEXT, "", MSG_BLANK, "", MSG_SB, "", MSG_SA, "", 4, 1, 4);
  }
  g.callfunc(p_capture);
}

// A refusal before the clocking: its screen, the photo, back to start.
void refuse(Gen& g, int32_t p_item1, int32_t p_item2, int32_t p_capture, int32_t p_start) {
  g.extleds(1, 1);
  g.items(p_item1, p_item2, MSG_BLANK, 4, 0, 3);
  g.callfunc(p_capture);
  g.jumpa(p_start);
}

void refuse_with_error(Gen& g, int32_t p_error, int32_t p_capture, int32_t p_start) {
  g.setreg(STATE_REG_ERR, p_error);
  g.extleds(1, 1);
  g.items(MSG_REFUSED, MSG_ERROR_TEXT, MSG_BLANK, 10, 1, 5);
  g.callfunc(p_capture);
  g.jumpa(p_start);
}

// Every event of the idle wait; a live employee's card leaves through
// *p_futuremark_clocking.
void emit_event(Gen& g, int32_t p_capture, int32_t p_start, int32_t* p_futuremark_clocking) {
  gen_if event(g.buf, &g.pos, OP_IF_NE, STATE_REG_CNEW, 0);
  {
    gen_if no_card(g.buf, &g.pos, OP_IF_EQ, STATE_REG_LCN, 0);
    {
      gen_if menu_key(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CDT, 2);
      g.runscript(STATE_SEQUENCE_MENU);
    }
    g.items(MSG_BLANK, MSG_BLANK, MSG_BLANK, 0, 0, 0);
    g.jumpa(p_start);
  }
  {
    gen_if expires(g.buf, &g.pos, OP_IF_NE, STATE_REG_EXDATE, 0);
    g.copyreg(STATE_REG_AX, STATE_REG_CLOCK);
    gen_if expired(g.buf, &g.pos, OP_IFREG_LT, STATE_REG_EXDATE, STATE_REG_AX, true);
    refuse_with_error(g, STATE_ERROR_EXPIRED, p_capture, p_start);
  }
  {
    gen_if live(g.buf, &g.pos, OP_IF_NE, STATE_REG_CIE, 0);
    state_create_code_jumpa_future(g.buf, &g.pos, p_futuremark_clocking);
  }
  {
    gen_if unknown(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CIC, 0);
    g.extleds(1, 1);
    g.items(MSG_UNKNOWN_CARD, MSG_CARD_NUMBER, MSG_BLANK, 4, 0, 3);
    g.op(OP_UNKNOWNCARD);
    g.callfunc(p_capture);
    g.jumpa(p_start);
  }
  {
    gen_if own_sequence(g.buf, &g.pos, OP_IF_NE, STATE_REG_CHS, 0);
    g.runscript(0);
  }
  {
    gen_if unassigned(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CE, 0);
    refuse(g, MSG_CARD_NOT_ASSIGNED, MSG_CARD_NUMBER, p_capture, p_start);
  }
  refuse(g, MSG_NO_EMPLOYEE, MSG_EMPLOYEE_NUMBER, p_capture, p_start);
}

// The finger a card's verification mode asks for, within 11 s.
void emit_second_credential(Gen& g, int32_t p_start) {
  gen_if due(g.buf, &g.pos, OP_IF_NE, STATE_REG_CNV, 4);
  gen_if not_finger(g.buf, &g.pos, OP_IF_NE, STATE_REG_CDT, 64);
  g.screen(MSG_EMPLOYEE_NAME, "", 0, get_word(16), MSG_BLANK, "", MSG_BLANK, "", 25, 1, 0);
  g.copyreg(STATE_REG_AX, STATE_REG_LCN);
  g.setreg(STATE_REG_INM, 6);
  {
    gen_if mode3(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CNV, 3);
    g.setreg(STATE_REG_INM, 7);
  }
  {
    gen_if mode2(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CNV, 2);
    g.setreg(STATE_REG_INM, 8);
  }
  g.setreg(STATE_REG_LCN, 0);
  int32_t futuremark_waited = 0;
  state_create_code_timeout_future(g.buf, &g.pos, 11000, &futuremark_waited);
  g.op(OP_WAITC);
  state_create_code_future_bookmark(g.buf, &g.pos, &futuremark_waited);
  {
    gen_if none(g.buf, &g.pos, OP_IF_EQ, STATE_REG_LCN, 0);
    {
      gen_if mandatory(g.buf, &g.pos, OP_IF_NE, STATE_REG_CNV, 2);
      {
        gen_if no_error(g.buf, &g.pos, OP_IF_EQ, STATE_REG_ERR, 0);
        g.setreg(STATE_REG_ERR, 32);
      }
      g.extleds(1, 1);
      g.items(MSG_ERROR_TEXT, MSG_REFUSED, MSG_BLANK, 10, 1, 5);
      g.jumpa(p_start);
    }
    {
      gen_if optional(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CNV, 2);
      g.setreg(STATE_REG_CNV, 100);
    }
  }
  g.copyreg(STATE_REG_LCN, STATE_REG_AX);
}

// Granted: the search screen, or the door relays with name and direction.
// The clocking is stored before either goes out: a crash after the door
// opened must not lose it.  The screens read nothing CLOCK changes.  A
// clocking CLOCK could not keep gets the failed screen instead, and the
// door stays shut: an "IN" must never stand for a row that may be lost.
void emit_granted(Gen& g) {
  gen_if granted(g.buf, &g.pos, OP_IF_EQ, STATE_REG_NADE, 0);
  g.op(OP_RANDOMCHECK);
  g.op(OP_CLOCK);
  {
    gen_if not_kept(g.buf, &g.pos, OP_IF_NE, STATE_REG_ERR, 0);
    // CLOCK's own codes have no text of their own.
    g.setreg(STATE_REG_ERR, STATE_ERROR_WRITE_FAILED);
    state_generate_sequence_message_failed(g.vm, g.buf, &g.pos, MSG_EMPLOYEE_NAME, "", 0);
  }
  gen_if kept(g.buf, &g.pos, OP_IF_EQ, STATE_REG_ERR, 0);
  {
    gen_if picked(g.buf, &g.pos, OP_IF_EQ, STATE_REG_RCHK, 1);
    g.extleds(1, 1);
    g.dnew();
    g.op(OP_DRELAYB);
    g.led(2002, 0, 1, 0);
    g.buzzer(2002, 0, 1);
    state_create_code_messagec(g.buf, &g.pos, 1, get_word(99));
    g.messageb(2, MSG_EMPLOYEE_NAME, kCentred);
    g.messageb(3, MSG_W217, kCentred);
    g.messageb(4, MSG_BLANK, kCentred);
    state_create_code_32(g.buf, &g.pos, OP_DNOBDELAY, 4);
    state_create_code_8(g.buf, &g.pos, OP_DINACTIVE, 0);
    g.op(OP_DSEND);
  }
  gen_if not_picked(g.buf, &g.pos, OP_IF_EQ, STATE_REG_RCHK, 0);
  g.dnew();
  state_create_code_32(g.buf, &g.pos, OP_DNOBDELAY, 4);
  {
    gen_if going_out(g.buf, &g.pos, OP_IF_EQ, STATE_REG_NTD, 0);
    g.led(208, 0, 1, 0);
    g.buzzer(208, 0, 1);
  }
  {
    gen_if other(g.buf, &g.pos, OP_IF_NE, STATE_REG_NTD, 0);
    g.led(208, 104, 2, 1);
    g.buzzer(208, 104, 2);
  }
  g.extleds(2, 1);
  g.op(OP_DRELAYB);
  g.messageb(1, MSG_EMPLOYEE_NAME, kCentred);
  g.messageb(2, MSG_AREA_AND_DIRECTION, kCentred);
  {
    gen_if skipped(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CNV, 100);
    state_create_code_messagec(g.buf, &g.pos, 3, get_word(332));
  }
  {
    gen_if not_skipped(g.buf, &g.pos, OP_IF_NE, STATE_REG_CNV, 100);
    g.messageb(3, MSG_BLANK, kCentred);
  }
  {
    gen_if quality(g.buf, &g.pos, OP_IF_NE, STATE_REG_FPQ, 0);
    g.quality_into_sa();
    g.messageb(4, MSG_SA, 0);
  }
  {
    gen_if no_quality(g.buf, &g.pos, OP_IF_EQ, STATE_REG_FPQ, 0);
    g.messageb(4, MSG_BLANK, kCentred);
  }
  g.op(OP_DSEND);
}

}  // namespace

extern "C" int32_t state_generate_sequence_default(vm_t* p_vm) {
  int32_t model = 0;
  if (p_vm != nullptr && p_vm->us != nullptr && p_vm->us->gd != nullptr)
    model = p_vm->us->gd->DefaultModel;
  for (int32_t i = 0; i < gStateDefaultModelCount; i++) {
    const state_default_model_entry& e = gStateDefaultModels[i];
    if (e.model != model) continue;
    if (e.generate != nullptr) return e.generate(p_vm);
    if (p_vm != nullptr) state_free_code(p_vm);
    log_errorfx(__func__, "Error: no generator for the default sequence of model %d (%s)\n",
                (int)model, e.name);
    return -1;
  }
  return state_generate_sequence_default_timeclock(p_vm);
}

extern "C" int32_t state_generate_sequence_default_timeclock(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Default Sequence\n");
  if (p_vm == nullptr) return -1;
  state_free_code(p_vm);
  Gen g{p_vm, state_generate_sequence_buffer(__func__, STATE_GENERATE_BUFFER_SIZE)};
  if (g.buf == nullptr) return -1;

  int32_t futuremark_start = 0, futuremark_clocking1 = 0;
  state_create_code_jumpa_future(g.buf, &g.pos, &futuremark_start);
  int32_t func_capture = emit_func_capture(g);

  state_create_code_future_bookmark(g.buf, &g.pos, &futuremark_start);
  int32_t bookmark_start = g.pos;
  g.op(OP_CLEARREG);
  g.op(OP_CLEARREGX);
  g.dnew();
  state_create_code_8_8_8(g.buf, &g.pos, OP_CURSOR, 0, 0, 0);
  state_create_code_8(g.buf, &g.pos, OP_DINACTIVE, 1);
  g.op(OP_DSEND);
  state_create_code_32_16(g.buf, &g.pos, OP_TIMEOUT, 0, bookmark_start);
  g.op(OP_WAITC);

  emit_finger_failed(g, func_capture);
  emit_event(g, func_capture, bookmark_start, &futuremark_clocking1);
  g.jumpa(bookmark_start);

  state_create_code_future_bookmark(g.buf, &g.pos, &futuremark_clocking1);
  {
    gen_if from_board(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CDT, 2);
    gen_if card_only(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CNV, 5);
    refuse_with_error(g, STATE_ERROR_VERIFY_NOT_POSSIBLE, func_capture, bookmark_start);
  }
  {
    gen_if mode5(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CNV, 5);
    g.setreg(STATE_REG_CNV, 4);
  }
  emit_second_credential(g, bookmark_start);
  state_create_code_8(g.buf, &g.pos, OP_TNA, 0);
  state_create_code_8(g.buf, &g.pos, OP_ACCESS, 0);
  emit_granted(g);
  {
    gen_if refused(g.buf, &g.pos, OP_IF_NE, STATE_REG_NADE, 0);
    g.copyreg(STATE_REG_ERR, STATE_REG_NADE);
    g.extleds(1, 1);
    g.screen(MSG_ERROR_TEXT, "", MSG_EMPLOYEE_NAME, "", MSG_REFUSED, "", MSG_BLANK, "", 4, 0, 5);
    // After the screen: CLOCK clears the error register the screen shows.
    g.op(OP_CLOCK);
  }
  g.callfunc(func_capture);
  {
    gen_if own_sequence(g.buf, &g.pos, OP_IF_NE, STATE_REG_CHS, 0);
    state_create_code_32(g.buf, &g.pos, OP_DELAY, 1000);
    g.runscript(0);
  }
  g.jumpa(bookmark_start);
  return state_generate_sequence_copy(p_vm, &g.buf, g.pos, __func__, STATE_GENERATE_BUFFER_SIZE);
}
