// Card and finger enrolment dialogues.
//
// The employee the card goes to is named by xens: the intake's own `en`
// when the typed number found a live employee, the typed text only for an
// employee just created (a typed 7 must not stand for "007").
#include "generate_enrol.h"

#include <initializer_list>

#include "generate_writer.h"
#include "platform/log.h"

using gen::begin;
using gen::blank;
using gen::item;
using gen::text;
using gen::word;

namespace {

// Each dialogue hands its own number to frame; the two add-finger variants share 12 through
// open_add_finger.
constexpr int32_t kClockingAddCard = 10;
constexpr int32_t kClockingAddFinger = 12;
constexpr int32_t kClockingDelCard = 19;

// Missing settings count as 0, so they lead to the ordinary dialogues. The setting is read while
// the sequence is generated, not while it runs, and p_vm must already be known to be non-null.
int32_t strict_enrol(const vm_t* p_vm) {
  return p_vm->us != nullptr && p_vm->us->gd != nullptr ? p_vm->us->gd->strictFPEnroll : 0;
}

void screen(gen::writer& w, gen::line a, gen::line b, gen::line c, gen::line d, int32_t p_hold) {
  w.page(a, b, c, d, p_hold, gen::kCentred);
}

// The jump is the whole body of the condition, which closes when cond leaves scope. The target is
// passed by value, so it must be a position already emitted; forward jumps need a mark instead.
void jump_if(gen::writer& w, uint8_t p_op, int32_t p_reg, int32_t p_value, int32_t p_target) {
  gen_if cond(w.buf, &w.pos, p_op, p_reg, p_value);
  w.jumpa(p_target);
}

// Just '*' is tested here; whatever else ends the input falls through to the caller's next step as
// a yes. p_clear drops the error that the question displayed, so that a later fail_end does not
// take it for the result of its own op.
void ask(gen::writer& w, bool p_clear, int32_t p_star) {
  w.setreg(STATE_REG_INM, STATE_INPUT_MODE_YES_NO);
  if (p_clear) w.setreg(STATE_REG_ERR, 0);
  w.input(1, 3, INPUT_TYPE_ANY_KEY);
  jump_if(w, OP_IF_EQ, STATE_REG_CKEY, gen::kKeyStar, p_star);
}

// Belongs directly after the op it judges, since it reads whatever ERR holds at that point. A
// failure ends the whole sequence; with ERR at 0 the steps after it run.
void fail_end(gen::writer& w, int32_t p_word) {
  gen_if failed(w.buf, &w.pos, OP_IF_NE, STATE_REG_ERR, 0);
  state_generate_sequence_message_failed(w.vm, w.buf, &w.pos, 0, get_word(p_word), 0);
  w.op(OP_EXITSEQ);
}

void inprogress(gen::writer& w, int32_t p_word) {
  state_generate_sequence_message_inprogress(w.vm, w.buf, &w.pos, 0, get_word(p_word), 0);
}

// What is missing, p_question, and on '#' made under p_action from the
// number in p_number; '*' goes to p_star.
void create_on_yes(gen::writer& w, int32_t p_error, int32_t p_question, int32_t p_star,
                   int32_t p_number, int32_t p_action, uint8_t p_op) {
  w.setreg(STATE_REG_ERR, p_error);
  screen(w, item(MSG_ERROR_TEXT), word(p_question), blank(), item(MSG_INPUT_HINT), 10);
  ask(w, true, p_star);
  // The op works on the number in LCN, and inputs write there too, so the kept number goes back in
  // after the question.
  w.copyreg(STATE_REG_LCN, p_number);
  inprogress(w, p_action);
  w.op(p_op);
  fail_end(w, p_action);
}

// The typed employee number is in sa (text) and bx.  An unknown number
// creates the employee, an expired one is reinstated; xens then names the
// employee the card goes to.
void employee_steps(gen::writer& w, int32_t p_cancel) {
  {
    gen_if unknown(w.buf, &w.pos, OP_IF_EQ, STATE_REG_XEN, 0);
    create_on_yes(w, STATE_ERROR_EMPLOYEE_NOT_FOUND, 85, p_cancel, STATE_REG_BX, 84, OP_ADDEMP);
    w.clrreg(STATE_REG_XENS);
    w.strcatr(STATE_REG_XENS, STATE_REG_SA);
  }
  // Both conditions stay open to the end of the function, so the question and OP_UNDELEMP are
  // reached just when an expiry date is set and has passed. With EXDATE 1000, a clock of 1000 goes
  // on without a question and 1001 asks.
  gen_if expires(w.buf, &w.pos, OP_IF_NE, STATE_REG_EXDATE, 0);
  // AX is scratch here. A card number kept across this function must therefore sit elsewhere, as
  // the add-finger dialogue does with EX.
  w.copyreg(STATE_REG_AX, STATE_REG_CLOCK);
  gen_if expired(w.buf, &w.pos, OP_IFREG_GT, STATE_REG_AX, STATE_REG_EXDATE, true);
  w.setreg(STATE_REG_ERR, STATE_ERROR_EXPIRED);
  screen(w, item(MSG_ERROR_TEXT), word(144), blank(), item(MSG_INPUT_HINT), 10);
  ask(w, true, p_cancel);
  w.copyreg(STATE_REG_LCN, STATE_REG_BX);
  inprogress(w, 145);
  w.op(OP_UNDELEMP);
  fail_end(w, 145);
}

// Keeps the typed number twice, because later input overwrites LCN: SA as text for XENS, BX for
// the ops that create or reinstate the employee. SA is cleared first since strcatr appends.
void read_employee_number(gen::writer& w) {
  screen(w, word(62), blank(), word(41), word(42), 11);
  w.setreg(STATE_REG_INM, STATE_INPUT_MODE_EMPLOYEE);
  w.op(OP_WAITC);
  w.clrreg(STATE_REG_SA);
  w.strcatr(STATE_REG_SA, STATE_REG_LCN);
  w.copyreg(STATE_REG_BX, STATE_REG_LCN);
}

// A photo is taken when the bit of value 4 is set in CAM1CONTROL: 6 & 4 gives 4 and captures, 3 &
// 4 gives 0 and skips everything below. AY and BY are overwritten either way, p_name just when a
// photo is taken.
void photo_block(gen::writer& w, int32_t p_name, int32_t p_card) {
  w.setreg(STATE_REG_AY, 4);
  state_create_code_8_8_string_8(w.buf, &w.pos, OP_MATH, STATE_REG_CAM1CONTROL, STATE_REG_AY, "&",
                                 STATE_REG_BY);
  gen_if photos(w.buf, &w.pos, OP_IF_NE, STATE_REG_BY, 0);
  screen(w, word(222), word(223), blank(), word(2), 4);
  w.delay(500);
  // The capture name joins card, "-E-", serial, "-" and clock, so captures of one card at
  // different clock values get different names.
  w.clrreg(p_name);
  w.strcatr(p_name, p_card);
  w.strcatc(p_name, "-E-");
  w.strcatr(p_name, STATE_REG_SERIAL);
  w.strcatc(p_name, "-");
  w.strcatr(p_name, STATE_REG_CLOCK);
  state_create_code_8_32_8(w.buf, &w.pos, OP_CAMCAPTURE, 3, 0, p_name);
}

// Builds the page line by line between dnew and OP_DSEND. p_item has to be the item that displays
// register p_q, as in the pairs SA with MSG_SA and SB with MSG_SB.
void result_screen(gen::writer& w, int32_t p_q, int32_t p_item) {
  w.dnew();
  w.dnobdelay(4);
  state_create_code_8_16_8(w.buf, &w.pos, OP_MESSAGEB, 1, MSG_WORD15, gen::kCentred);
  state_create_code_8_16_8(w.buf, &w.pos, OP_MESSAGEB, 2, MSG_W33, gen::kCentred);
  state_create_code_8_16_8(w.buf, &w.pos, OP_MESSAGEB, 3, MSG_BLANK, gen::kCentred);
  {
    gen_if quality(w.buf, &w.pos, OP_IF_NE, STATE_REG_IMAGEQ, 0);
    w.clrreg(p_q);
    w.strcatw(p_q, 191);
    w.strcatr(p_q, STATE_REG_IMAGEQ);
    w.strcatc(p_q, "%");
    state_create_code_8_16_8(w.buf, &w.pos, OP_MESSAGEB, 4, p_item, gen::kLeft);
  }
  {
    gen_if none(w.buf, &w.pos, OP_IF_EQ, STATE_REG_IMAGEQ, 0);
    state_create_code_8_16_8(w.buf, &w.pos, OP_MESSAGEB, 4, MSG_BLANK, gen::kCentred);
  }
  w.op(OP_DSEND);
}

// Must run before OP_STOREF, so that DTS holds the enrolment note when the template is stored.
void enrol_dts(gen::writer& w) {
  w.clrreg(STATE_REG_DTS);
  w.strcatc(STATE_REG_DTS, "Enrolled by ");
  w.strcatr(STATE_REG_DTS, STATE_REG_S1X);
}

// Photo, enrolment, template store and result for the card in ex; a
// failure ends on word 15.
void finger_steps(gen::writer& w) {
  // Callers leave the card in EX, which photo_block does not touch; its AY, BY and SB are free at
  // this point.
  photo_block(w, STATE_REG_SB, STATE_REG_EX);
  screen(w, word(41), blank(), word(41), word(41), 25);
  w.setreg(STATE_REG_INM, STATE_INPUT_MODE_CARD);
  w.copyreg(STATE_REG_LCN, STATE_REG_EX);
  w.op(OP_ENROLLF);
  // Ends the sequence before the store, so a failed enrolment does not reach OP_STOREF.
  fail_end(w, 15);
  inprogress(w, 15);
  enrol_dts(w);
  state_create_code_8(w.buf, &w.pos, OP_STOREF, STATE_REG_EX);
  fail_end(w, 15);
  result_screen(w, STATE_REG_SA, MSG_SA);
  w.op(OP_EXITSEQ);
}

// Add finger, to the card prompt: the reader check and the enrolment type.
int32_t open_add_finger(gen::writer& w) {
  // The returned position is the cancel target for the later prompts. It is narrowed to 16 bits
  // below, so it has to stay under 65536.
  int32_t cancel = w.frame(get_word(15), 0, kClockingAddFinger, 44000);
  {
    // Checked before the card prompt, so nobody is asked for a card on a clock that has no finger
    // reader.
    gen_if no_reader(w.buf, &w.pos, OP_IF_EQ, STATE_REG_FP, 0);
    w.setreg(STATE_REG_ERR, STATE_ERROR_NO_FINGER_READER);
    state_generate_sequence_message_failed(w.vm, w.buf, &w.pos, 0, get_word(15), 0);
    w.op(OP_EXITSEQ);
  }
  state_generate_sequence_set_enrollment_type(w.vm, w.buf, &w.pos, (uint16_t)cancel);
  return cancel;
}

// Returns the position of its own screen, so a jump there draws the prompt again and waits for
// another card. LCN 0 means no card came and goes to p_cancel. The number is copied to p_keep
// because the next input replaces LCN.
int32_t card_prompt(gen::writer& w, int32_t p_cancel, int32_t p_keep) {
  int32_t at = w.pos;
  screen(w, word(12), blank(), word(41), word(42), 11);
  w.setreg(STATE_REG_INM, STATE_INPUT_MODE_CARD);
  w.op(OP_WAITC);
  jump_if(w, OP_IF_EQ, STATE_REG_LCN, 0, p_cancel);
  w.copyreg(p_keep, STATE_REG_LCN);
  return at;
}

// Unlike fail_end this keeps the dialogue alive: the notice stands for the delay, then the jump to
// p_target replaces it. Without the delay the next screen would follow at once.
void refuse_back(gen::writer& w, uint8_t p_op, int32_t p_reg, int32_t p_value, int32_t p_word,
                 int32_t p_target) {
  gen_if refused(w.buf, &w.pos, p_op, p_reg, p_value);
  state_generate_sequence_message_failed(w.vm, w.buf, &w.pos, 0, get_word(p_word), 0);
  w.delay(2000);
  w.jumpa(p_target);
}

}  // namespace

// The null check comes first because strict_enrol dereferences p_vm. A strictFPEnroll value other
// than 1 selects the ordinary dialogue.
extern "C" int32_t state_generate_sequence_add_card_entry(vm_t* p_vm) {
  if (p_vm == nullptr) return -1;
  if (strict_enrol(p_vm) == 1) return state_generate_sequence_add_card_strict(p_vm);
  return state_generate_sequence_add_card(p_vm);
}

extern "C" int32_t state_generate_sequence_add_finger_entry(vm_t* p_vm) {
  if (p_vm == nullptr) return -1;
  if (strict_enrol(p_vm) == 1) return state_generate_sequence_add_finger_to_card_strict(p_vm);
  return state_generate_sequence_add_finger_to_card(p_vm);
}

extern "C" int32_t state_generate_sequence_add_card_strict(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Disabled Add Card Sequence\n");
  gen::writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;
  state_generate_sequence_message(p_vm, w.buf, &w.pos, 0, get_word(94), 0, get_word(31), 0,
                                  "strictFPEnroll = 1", MSG_BLANK, "", 4, 0, 4, gen::kCentred,
                                  gen::kCentred, gen::kCentred, gen::kCentred, 0);
  w.op(OP_EXITSEQ);
  return w.copy(__func__);
}

// Asks for the employee, then the card, then an optional finger, and links card and employee last.
// OP_ADDEMP, OP_UNDELEMP and OP_ADDCARD run as soon as each is confirmed, so these changes come
// before a later cancel, while the link waits for OP_ASSIGNCARD.
extern "C" int32_t state_generate_sequence_add_card(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Add Card Sequence\n");
  gen::writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;
  int32_t cancel = w.frame(get_word(94), 0, kClockingAddCard, 44000);

  read_employee_number(w);
  employee_steps(w, cancel);

  // The card stays in AX from here to the end. This has to follow employee_steps, which uses AX
  // for the clock.
  int32_t bookmark_card = card_prompt(w, cancel, STATE_REG_AX);
  {
    gen_if unknown(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CIC, 0);
    create_on_yes(w, STATE_ERROR_CARD_UNKNOWN, 88, bookmark_card, STATE_REG_AX, 87, OP_ADDCARD);
  }
  {
    // Nested conditions: the question appears when the card has an employee and that employee's
    // number differs from XENS. A card already held by the same employee passes without a
    // question.
    gen_if held(w.buf, &w.pos, OP_IF_NE, STATE_REG_CIE, 0);
    gen_if other(w.buf, &w.pos, OP_IFREG_NE, STATE_REG_CEN, STATE_REG_XENS, true);
    w.setreg(STATE_REG_ERR, STATE_ERROR_CARD_OTHER_EMPLOYEE);
    screen(w, item(MSG_ERROR_TEXT), word(92), blank(), item(MSG_INPUT_HINT), 10);
    ask(w, false, bookmark_card);
  }
  {
    gen_if own_sequence(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CHS, 1);
    w.setreg(STATE_REG_ERR, STATE_ERROR_CARD_HAS_SEQUENCE);
    state_generate_sequence_message_failed(p_vm, w.buf, &w.pos, 0, get_word(87), 0);
    w.delay(1000);
    w.jumpa(bookmark_card);
  }

  // A failed enrolment returns to this question rather than to the scan, so the user can decline
  // the finger and still have the card assigned.
  int32_t bookmark_finger = w.pos;
  {
    gen_if reader(w.buf, &w.pos, OP_IF_GE, STATE_REG_FP, 1);
    screen(w, word(86), blank(), blank(), item(MSG_INPUT_HINT), 10);
    w.setreg(STATE_REG_INM, STATE_INPUT_MODE_YES_NO);
    w.input(1, 3, INPUT_TYPE_ANY_KEY);
    // This condition and the reader test stay open to the end of the block. Without a reader, or
    // with a key other than '#', the sequence goes straight on to the assignment.
    gen_if yes(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CKEY, gen::kKeyHash);
    state_generate_sequence_set_enrollment_type(p_vm, w.buf, &w.pos, (uint16_t)cancel);
    photo_block(w, STATE_REG_SC, STATE_REG_AX);
    screen(w, word(41), blank(), word(41), word(41), 25);
    w.setreg(STATE_REG_INM, STATE_INPUT_MODE_CARD);
    w.copyreg(STATE_REG_LCN, STATE_REG_AX);
    w.op(OP_ENROLLF);
    // The loop runs while generating and emits the failure branch twice: pass 0 tests the result
    // of OP_ENROLLF, pass 1 first emits the store and then tests that.
    for (int step = 0; step < 2; step++) {
      if (step == 1) {
        inprogress(w, 15);
        enrol_dts(w);
        state_create_code_8(w.buf, &w.pos, OP_STOREF, STATE_REG_AX);
      }
      gen_if failed(w.buf, &w.pos, OP_IF_NE, STATE_REG_ERR, 0);
      state_generate_sequence_message_failed(p_vm, w.buf, &w.pos, MSG_ENROL_FAILED, "", 0);
      w.delay(1000);
      w.jumpa(bookmark_finger);
    }
    result_screen(w, STATE_REG_SB, MSG_SB);
    {
      // The assignment screen follows directly, so the result needs a pause: 3000 when there is a
      // quality figure to read, 500 when there is none. finger_steps exits after its result and
      // has no such pause.
      gen_if quality(w.buf, &w.pos, OP_IF_NE, STATE_REG_IMAGEQ, 0);
      w.delay(3000);
    }
    gen_if none(w.buf, &w.pos, OP_IF_EQ, STATE_REG_IMAGEQ, 0);
    w.delay(500);
  }

  inprogress(w, 89);
  w.copyreg(STATE_REG_LCN, STATE_REG_AX);
  w.op(OP_ASSIGNCARD);
  fail_end(w, 89);
  state_generate_sequence_message_success(p_vm, w.buf, &w.pos, 0, get_word(89), 0);
  w.op(OP_EXITSEQ);
  return w.copy(__func__);
}

// Takes the card first and keeps it in EX, because the employee steps overwrite AX, BX and SA. '*'
// at the question cancels, so the prompt's position is not kept.
extern "C" int32_t state_generate_sequence_add_finger_to_card(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Add Finger to Card Sequence\n");
  gen::writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;
  int32_t cancel = open_add_finger(w);
  card_prompt(w, cancel, STATE_REG_EX);
  {
    // An unknown card is added for the typed employee first.
    gen_if unknown(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CIC, 0);
    // Written out instead of using create_on_yes, because the employee has to be read between the
    // question and OP_ADDCARD.
    w.setreg(STATE_REG_ERR, STATE_ERROR_CARD_UNKNOWN);
    screen(w, item(MSG_ERROR_TEXT), word(88), blank(), item(MSG_INPUT_HINT), 10);
    ask(w, true, cancel);
    read_employee_number(w);
    employee_steps(w, cancel);
    // LCN last served the employee number, so the card must be put back before OP_ADDCARD.
    w.copyreg(STATE_REG_LCN, STATE_REG_EX);
    inprogress(w, 87);
    w.op(OP_ADDCARD);
    fail_end(w, 87);
  }
  finger_steps(w);
  return w.copy(__func__);
}

// Creates neither card nor employee: a refused card shows its reason and returns to the prompt.
// The card test comes before the employee test, so an unknown card gets its own message.
extern "C" int32_t state_generate_sequence_add_finger_to_card_strict(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Add Finger (alternate) to Card Sequence\n");
  gen::writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;
  int32_t cancel = open_add_finger(w);
  int32_t bookmark_card = card_prompt(w, cancel, STATE_REG_EX);
  refuse_back(w, OP_IF_EQ, STATE_REG_CIC, 0, 3, bookmark_card);
  refuse_back(w, OP_IF_EQ, STATE_REG_CIE, 0, 91, bookmark_card);
  refuse_back(w, OP_IF_NE, STATE_REG_EXDATE, 0, 345, bookmark_card);
  screen(w, word(15), item(MSG_EMPLOYEE_NAME), text(""), item(MSG_INPUT_HINT), 11);
  ask(w, false, bookmark_card);
  finger_steps(w);
  return w.copy(__func__);
}

// There is no yes/no question: a known card is deleted once it is presented. No input comes
// between the wait and OP_DELCARD, so LCN still holds the card and needs no copy.
extern "C" int32_t state_generate_sequence_del_card(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Del Card Sequence\n");
  gen::writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;
  const char* action = get_word(61);
  int32_t cancel = w.frame(action, 0, kClockingDelCard);
  state_generate_sequence_message(p_vm, w.buf, &w.pos, 0, action, 0, get_word(12), 0, get_word(13),
                                  0, get_word(99), 11, 0, 6, gen::kCentred, gen::kCentred,
                                  gen::kCentred, gen::kCentred, 0);
  // Without employees the authorisation leaves the menu's mode behind.
  w.setreg(STATE_REG_INM, STATE_INPUT_MODE_CARD);
  w.op(OP_WAITC);
  jump_if(w, OP_IF_EQ, STATE_REG_LCN, 0, cancel);
  {
    gen_if unknown(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CIC, 0);
    w.setreg(STATE_REG_ERR, STATE_ERROR_CARD_UNKNOWN);
    state_generate_sequence_message_failed(p_vm, w.buf, &w.pos, 0, action, 0);
    w.op(OP_EXITSEQ);
  }
  inprogress(w, 61);
  w.op(OP_DELCARD);
  fail_end(w, 61);
  state_generate_sequence_message_success(p_vm, w.buf, &w.pos, 0, action, 0);
  w.op(OP_EXITSEQ);
  return w.copy(__func__);
}
