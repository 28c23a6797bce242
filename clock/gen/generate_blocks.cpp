// The shared blocks of the built-in sequences.
#include "generate_blocks.h"

#include <string>

#include "common.h"
#include "opcodes.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "words.h"

namespace {

// Appends the instruction blocks that the built-in sequences share to a generation buffer, writing
// at *p_pos and moving it on. Nothing runs here: a plain C++ if decides while the code is
// generated, whereas a gen_if writes a register test that is made when the sequence runs and
// covers everything emitted until its C++ scope ends. The failed, success, in-progress and cancel
// screens share one helper. The authorisation is a chain of steps over one auth_steps object; the
// refusal must be emitted first, because the later steps jump back to the positions it stores.
constexpr int32_t kCentred = 1;

// Without a VM or its dreg the answer is 0, which makes the authorisation use its two-line layout.
int32_t lines_of(const vm_t* p_vm) {
  return p_vm != nullptr && p_vm->dreg != nullptr ? p_vm->dreg->lcdty : 0;
}

int32_t width_of(const vm_t* p_vm) {
  return p_vm != nullptr && p_vm->dreg != nullptr ? p_vm->dreg->lcdtx : 0;
}

// One screen of the standard blocks: every line centred.
void screen(vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos, int32_t p_reg1,
            const char* p_line1, int32_t p_reg2, const char* p_line2, int32_t p_reg3,
            const char* p_line3, int32_t p_reg4, const char* p_line4, int32_t p_delay,
            int32_t p_active, int32_t p_leds, int32_t p_broadcast) {
  state_generate_sequence_message(p_vm, p_buf, p_pos, p_reg1, p_line1, p_reg2, p_line2, p_reg3,
                                  p_line3, p_reg4, p_line4, p_delay, p_active, p_leds, kCentred,
                                  kCentred, kCentred, kCentred, p_broadcast);
}

void messagec(state_code_buffer* p_buf, int32_t* p_pos, int32_t p_line, const char* p_text) {
  state_create_code_messagec(p_buf, p_pos, p_line, p_text);
}

void setreg(state_code_buffer* p_buf, int32_t* p_pos, int32_t p_reg, int32_t p_value) {
  state_create_code_8_32(p_buf, p_pos, OP_SETREG, p_reg, p_value);
}

// The target goes in by value as a 16-bit buffer position, so it must already be known. Jumps to
// code not yet written use the future bookmarks instead.
void jumpa(state_code_buffer* p_buf, int32_t* p_pos, int32_t p_target) {
  state_create_code_16(p_buf, p_pos, OP_JUMPA, p_target);
}

// The refusal screen the authorisation shows for a failed second step.
void error_screen(vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos) {
  screen(p_vm, p_buf, p_pos, 0, get_word(99), MSG_ERROR_TEXT, "", MSG_BLANK, "", MSG_BLANK, "", 4,
         1, 3, 0);
}

// The authorisation's emitter state: where it writes, the display's
// shape, whose right it asks for and its way-out labels.
struct auth_steps {
  vm_t* vm;
  state_code_buffer* b;
  // The caller's own write position, not a copy: each step continues where the previous one
  // stopped, and the caller goes on after the last.
  int32_t* p;
  bool tall;
  bool admin;
  uint16_t cancel;         // the caller's cancel label
  int32_t refused = 0;     // refusal screen, then the cancel
  int32_t cancel_now = 0;  // the refusal's wait, then the cancel
};

// Refusal: word 192 and the card number, then back to the caller's cancel.
void auth_refusal(auth_steps& a) {
  state_code_buffer* b = a.b;
  int32_t* p = a.p;
  // Noted before anything is emitted, so a jump here runs the whole refusal. Until this step has
  // run the field is 0 and must not be used as a target.
  a.refused = *p;
  // The string opcodes append, so sf is emptied first; otherwise a second refusal would show the
  // text of the first one as well.
  state_create_code_8(b, p, OP_CLRREG, STATE_REG_SF);
  state_create_code_8_string(b, p, OP_STRCATC, STATE_REG_SF, get_word(192));
  state_create_code_8_8(b, p, OP_STRCATR, STATE_REG_SF, STATE_REG_LCN);
  screen(a.vm, b, p, 0, get_word(99), MSG_SF, "", 0, get_word(a.admin ? 108 : 110), MSG_BLANK, "",
         4, 1, 3, 0);
  // Entry for steps that have just shown their own error screen: they keep the wait but skip the
  // refusal text, which would overwrite the error.
  a.cancel_now = *p;
  state_create_code_32(b, p, OP_DELAY, 3000);
  jumpa(b, p, a.cancel);
}

// The prompt for the authoriser's card, under the function's description
// on a display tall enough; then the wait.
void auth_prompt(auth_steps& a, const char* p_description) {
  state_code_buffer* b = a.b;
  int32_t* p = a.p;
  state_create_code(b, p, OP_CLEARREG);
  state_create_code_32(b, p, OP_DNEW, 0);
  // The prompt takes two lines. With more than two lines available it moves to 3 and 4 below the
  // heading and description; otherwise it fills 1 and 2.
  int32_t prompt_line = 1;
  if (a.tall) {
    messagec(b, p, 1, get_word(93));
    std::string description = p_description != nullptr ? p_description : "";
    size_t cut = (size_t)(width_of(a.vm) + 1);
    if (description.size() > cut) description.resize(cut);
    messagec(b, p, 2, description.c_str());
    prompt_line = 3;
  }
  messagec(b, p, prompt_line, get_word(a.admin ? 48 : 49));
  messagec(b, p, prompt_line + 1, get_word(47));
  state_create_code_32(b, p, OP_DNOBDELAY, 11);
  state_create_code(b, p, OP_DSEND);
  state_create_code(b, p, OP_WAITC);
}

// No card, a key, a card of no live employee, one without the right or
// one expired: refused or cancelled.
void auth_check_card(auth_steps& a) {
  state_code_buffer* b = a.b;
  int32_t* p = a.p;
  int32_t right_reg = a.admin ? STATE_REG_CIA : STATE_REG_CISU;
  {
    gen_if no_event(b, p, OP_IF_EQ, STATE_REG_CNEW, 0);
    jumpa(b, p, a.refused);
  }
  // Left open to the end of the function, so the remaining checks are nested inside it.
  gen_if event(b, p, OP_IF_NE, STATE_REG_CNEW, 0);
  {
    // Tested before the employee check: a key leaves lcn at 0 and goes to the caller's cancel,
    // while a card without a live employee gets the refusal screen.
    gen_if no_card(b, p, OP_IF_EQ, STATE_REG_LCN, 0);
    jumpa(b, p, a.cancel);
  }
  {
    gen_if not_live(b, p, OP_IF_EQ, STATE_REG_CIE, 0);
    jumpa(b, p, a.refused);
  }
  {
    gen_if no_right(b, p, OP_IF_EQ, right_reg, 0);
    jumpa(b, p, a.refused);
  }
  // An exdate of 0 means no expiry, so the comparison is made only for other values; without this
  // test 0 would count as long past.
  gen_if expires(b, p, OP_IF_NE, STATE_REG_EXDATE, 0);
  state_create_code_8_8(b, p, OP_COPYREG, STATE_REG_AX, STATE_REG_CLOCK);
  // Strictly earlier: with the clock at 1000 an exdate of 999 is refused, while 1000 still passes.
  gen_if expired(b, p, OP_IFREG_LT, STATE_REG_EXDATE, STATE_REG_AX, true);
  jumpa(b, p, a.refused);
}

// The finger the card's verification mode asks for.
void auth_second_credential(auth_steps& a) {
  state_code_buffer* b = a.b;
  int32_t* p = a.p;
  {
    // Both tests must hold. This block has to precede the change from mode 5 to 4 below, which
    // would hide the case.
    gen_if from_board(b, p, OP_IF_EQ, STATE_REG_CDT, 2);
    gen_if card_only(b, p, OP_IF_EQ, STATE_REG_CNV, 5);
    setreg(b, p, STATE_REG_ERR, STATE_ERROR_VERIFY_NOT_POSSIBLE);
    error_screen(a.vm, b, p);
    jumpa(b, p, a.cancel_now);
  }
  {
    gen_if mode5(b, p, OP_IF_EQ, STATE_REG_CNV, 5);
    setreg(b, p, STATE_REG_CNV, 4);
  }
  // Mode 4, including a former 5, needs no second step. These two conditions enclose the rest of
  // the function, so otherwise nothing below runs.
  gen_if second_due(b, p, OP_IF_NE, STATE_REG_CNV, 4);
  gen_if not_finger(b, p, OP_IF_NE, STATE_REG_CDT, 64);
  screen(a.vm, b, p, MSG_EMPLOYEE_NAME, "", 0, get_word(16), MSG_BLANK, "", MSG_BLANK, "", 25, 1,
         0, 0);
  // The card number is parked in ax because lcn is about to be cleared and used to tell whether
  // the second step delivered anything.
  state_create_code_8_8(b, p, OP_COPYREG, STATE_REG_AX, STATE_REG_LCN);
  // Input mode 6 is the default, replaced by 7 for cnv 3 and by 8 for cnv 2. A cnv of 1, for
  // instance, keeps 6.
  setreg(b, p, STATE_REG_INM, 6);
  {
    gen_if mode3(b, p, OP_IF_EQ, STATE_REG_CNV, 3);
    setreg(b, p, STATE_REG_INM, 7);
  }
  {
    gen_if mode2(b, p, OP_IF_EQ, STATE_REG_CNV, 2);
    setreg(b, p, STATE_REG_INM, 8);
  }
  setreg(b, p, STATE_REG_LCN, 0);
  state_create_code(b, p, OP_WAITC);
  {
    gen_if none_given(b, p, OP_IF_EQ, STATE_REG_LCN, 0);
    {
      // Must come before the optional case. That one sets cnv to 100, which would satisfy "not 2"
      // here and turn a permitted omission into a failure.
      gen_if mandatory(b, p, OP_IF_NE, STATE_REG_CNV, 2);
      {
        // An error already reported during the wait is kept; 32 is filled in only when there is
        // none, so that the screen has a code to show.
        gen_if no_error(b, p, OP_IF_EQ, STATE_REG_ERR, 0);
        setreg(b, p, STATE_REG_ERR, 32);
      }
      error_screen(a.vm, b, p);
      jumpa(b, p, a.cancel_now);
    }
    {
      gen_if optional(b, p, OP_IF_EQ, STATE_REG_CNV, 2);
      setreg(b, p, STATE_REG_CNV, 100);
    }
  }
  // Puts the authoriser's card back, whether or not the second step gave a number, so that the
  // clocking recorded next belongs to that card.
  state_create_code_8_8(b, p, OP_COPYREG, STATE_REG_LCN, STATE_REG_AX);
}

// The authoriser's row is stored before the screen accepts the card; a
// function whose authoriser cannot be kept on record does not run.
void auth_record(auth_steps& a, int32_t p_clockingtype) {
  state_code_buffer* b = a.b;
  int32_t* p = a.p;
  setreg(b, p, STATE_REG_CLTY, p_clockingtype);
  state_create_code(b, p, OP_CLOCK);
  // Open until the function ends: the error screen and the jump run only when CLOCK reports an
  // error, and success falls through to the accepted screen.
  gen_if not_kept(b, p, OP_IF_NE, STATE_REG_ERR, 0);
  // CLOCK's own codes have no text of their own.
  setreg(b, p, STATE_REG_ERR, STATE_ERROR_WRITE_FAILED);
  error_screen(a.vm, b, p);
  jumpa(b, p, a.cancel_now);
}

// The accepted screen with the authoriser's name; s1x keeps who it was.
void auth_accepted(auth_steps& a) {
  state_code_buffer* b = a.b;
  int32_t* p = a.p;
  state_create_code_32(b, p, OP_DNEW, 0);
  messagec(b, p, 1, get_word(a.admin ? 50 : 51));
  state_create_code_8_16_8(b, p, OP_MESSAGEB, 2, MSG_EMPLOYEE_NAME, kCentred);
  if (a.tall) {
    state_create_code_8_16_8(b, p, OP_MESSAGEB, 3, MSG_BLANK, kCentred);
    state_create_code_8_16_8(b, p, OP_MESSAGEB, 4, MSG_BLANK, kCentred);
  }
  state_create_code_32(b, p, OP_DNOBDELAY, 3);
  state_create_code(b, p, OP_DSEND);
  state_create_code_32(b, p, OP_DELAY, 1000);
  // Copied before CLEARREG, which ends the block so that the authoriser's data is not carried into
  // the function that follows.
  state_create_code_8_8(b, p, OP_COPYREG, STATE_REG_S1X, STATE_REG_CEN);
  state_create_code(b, p, OP_CLEARREG);
}

}  // namespace

extern "C" {

void state_generate_sequence_message_line(vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos,
                                          int32_t p_line, int32_t p_item, const char* p_text,
                                          int32_t p_justify) {
  (void)p_vm;
  // Item 0 is the marker for "use the text", so p_text is ignored as soon as an item is given.
  if (p_item != 0)
    state_create_code_8_16_8(p_buf, p_pos, OP_MESSAGEB, p_line, p_item, p_justify);
  else
    messagec(p_buf, p_pos, p_line, p_text);
}

void state_generate_sequence_message_failed(vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos,
                                            int32_t p_reg, const char* p_action,
                                            int32_t p_broadcast) {
  screen(p_vm, p_buf, p_pos, p_reg, p_action, MSG_ERROR_TEXT, "", MSG_BLANK, "", 0, get_word(32),
         10, 1, 0, p_broadcast);
}

void state_generate_sequence_message_success(vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos,
                                             int32_t p_reg, const char* p_action,
                                             int32_t p_broadcast) {
  screen(p_vm, p_buf, p_pos, p_reg, p_action, 0, get_word(33), MSG_BLANK, "", MSG_BLANK, "", 4, 1,
         0, p_broadcast);
}

void state_generate_sequence_message_inprogress(vm_t* p_vm, state_code_buffer* p_buf,
                                                int32_t* p_pos, int32_t p_reg,
                                                const char* p_action, int32_t p_broadcast) {
  screen(p_vm, p_buf, p_pos, p_reg, p_action, 0, get_word(34), 0, get_word(101), 0, get_word(37),
         11, 0, 0, p_broadcast);
}

void state_generate_sequence_cancel(vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos,
                                    const char* p_action) {
  screen(p_vm, p_buf, p_pos, 0, p_action, 0, get_word(31), MSG_BLANK, "", MSG_BLANK, "", 4, 0, 4,
         0);
  // Ends the sequence here, so code emitted after this block is reached only by a jump over it.
  state_create_code(p_buf, p_pos, OP_EXITSEQ);
}

void state_generate_sequence_supervisor_admin_auth(vm_t* p_vm, state_code_buffer* p_buf,
                                                   int32_t* p_pos, uint16_t p_bookmark_cancel,
                                                   int32_t p_admin, int32_t p_clockingtype,
                                                   const char* p_description) {
  auth_steps a{p_vm, p_buf, p_pos, lines_of(p_vm) > 2, p_admin != 0, p_bookmark_cancel};
  int32_t futuremark_body = 0;
  // The refusal is written first so that its position is known to the checks, and this jump
  // carries normal execution past it.
  state_create_code_jumpa_future(p_buf, p_pos, &futuremark_body);
  auth_refusal(a);
  state_create_code_future_bookmark(p_buf, p_pos, &futuremark_body);
  // A terminal without employees is still being commissioned: no check.
  gen_if has_employees(p_buf, p_pos, OP_IF_NE, STATE_REG_EMPCOUNT, 0);
  auth_prompt(a, p_description);
  auth_check_card(a);
  auth_second_credential(a);
  auth_record(a, p_clockingtype);
  auth_accepted(a);
}

void state_generate_sequence_modem_reset(vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos) {
  log_verbosefx(__func__, "-- Generating modem reset Sequence\n");
  state_code_buffer* b = p_buf;
  int32_t* p = p_pos;
  state_create_code_8(b, p, OP_CLRREG, STATE_REG_SA);
  state_create_code_8_string(b, p, OP_STRCATC, STATE_REG_SA, get_word(190));
  state_create_code_8_string(b, p, OP_STRCATC, STATE_REG_SA, " ");
  state_create_code_8_string(b, p, OP_STRCATC, STATE_REG_SA, get_word(214));
  state_generate_sequence_message_inprogress(p_vm, b, p, MSG_SA, "", 1);

  state_create_code_string(b, p, OP_SYSTEM, (root_path("/etc/init.d/pppcontrol") + " stop").c_str());
  state_create_code_string(b, p, OP_SYSTEM, (root_path("/etc/init.d/muxcontrol") + " stop").c_str());
  state_create_code_32(b, p, OP_DELAY, 100);
  // dx counts down before each toggle: from 5 it becomes 4, 3, 2 and 1, each followed by a toggle,
  // and at 0 the loop is left. That gives four tries.
  setreg(b, p, STATE_REG_DX, 5);
  setreg(b, p, STATE_REG_CX, 1);

  int32_t bookmark_loop = *p;
  // Each forward jump keeps its own pending mark, so two are needed although both are resolved to
  // the same position below.
  int32_t futuremark_tries_out = 0, futuremark_modem_on = 0;
  state_create_code_8_8_string_8(b, p, OP_MATH, STATE_REG_DX, STATE_REG_CX, "-", STATE_REG_DX);
  {
    gen_if tries_out(b, p, OP_IF_EQ, STATE_REG_DX, 0);
    state_create_code_jumpa_future(b, p, &futuremark_tries_out);
  }
  state_create_code(b, p, OP_MODEM_TOGGLE);
  {
    gen_if modem_on(b, p, OP_IF_EQ, STATE_REG_AX, 1);
    state_create_code_jumpa_future(b, p, &futuremark_modem_on);
  }
  state_create_code_32(b, p, OP_DELAY, 2200);
  jumpa(b, p, bookmark_loop);

  // Success and exhausted tries meet here, so the daemons are started again even when the modem
  // never reported itself on. The start order is the reverse of the stop order.
  state_create_code_future_bookmark(b, p, &futuremark_tries_out);
  state_create_code_future_bookmark(b, p, &futuremark_modem_on);
  state_create_code_string(b, p, OP_SYSTEM, (root_path("/etc/init.d/muxcontrol") + " start").c_str());
  // The trailing "&" puts the command in the background, so the final screen does not wait for it.
  state_create_code_string(b, p, OP_SYSTEM, (root_path("/etc/init.d/pppcontrol") + " start &").c_str());
  state_generate_sequence_message(p_vm, b, p, MSG_BLANK, "", MSG_BLANK, "", MSG_BLANK, "",
                                  MSG_BLANK, "", 0, 1, 0, 0, 0, 0, 0, 0);
  state_create_code(b, p, OP_EXITSEQ);
}

void state_generate_sequence_set_enrollment_type(vm_t* p_vm, state_code_buffer* p_buf,
                                                 int32_t* p_pos, uint16_t p_bookmark_cancel) {
  (void)p_bookmark_cancel;
  log_verbosefx(__func__, "-- Generating Enrollment Type Sequence\n");
  state_code_buffer* b = p_buf;
  int32_t* p = p_pos;
  state_create_code(b, p, OP_ISLUMIDIGM);
  // Encloses the whole question: without the unit nothing is shown and fx keeps what ISLUMIDIGM
  // left.
  gen_if fitted(b, p, OP_IF_EQ, STATE_REG_FX, 1);
  state_generate_sequence_message(p_vm, b, p, 0, get_word(193), MSG_BLANK, "", MSG_BLANK, "", 0,
                                  get_word(194), 11, 1, 0, 0, 0, 0, 0, 0);
  setreg(b, p, STATE_REG_INM, 5);
  state_create_code_8_8_8(b, p, OP_INPUT, 1, 3, 2);
  {
    // fx is already 1 here, so only '*' changes the result. The key is an answer, not a cancel,
    // and any other outcome of the input leaves 1.
    gen_if no(b, p, OP_IF_EQ, STATE_REG_CKEY, '*');
    setreg(b, p, STATE_REG_FX, 0);
  }
  {
    gen_if yes(b, p, OP_IF_EQ, STATE_REG_CKEY, '#');
    setreg(b, p, STATE_REG_FX, 1);
  }
}

}  // extern "C"
