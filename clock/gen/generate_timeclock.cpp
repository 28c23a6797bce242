// The time clock's idle sequence: card, typed number or finger; refusals
// with their screen and photo; second credential; direction and access;
// random search; the clocking; the card's own sequence.
#include "generate_timeclock.h"

#include "generate_jobclock.h"
#include "generate_toolclock.h"
#include "generate_writer.h"
#include "platform/log.h"

// Picks the idle sequence for the configured clock model and writes the one for the time clock.
// Models 6 and 7 have their own generators in this table, and a model without a row gets the time
// clock. That sequence is a loop: clear the registers, wait for a credential, then either refuse
// and start again or go on to the second credential, direction, access, clocking and photo. Its
// parts pass state through registers: lcn holds the card, cnv its verification mode, err the error
// to show and nade the access result, where 0 means granted.
extern "C" const state_default_model_entry gStateDefaultModels[] = {
    {6, "state_generate_sequence_default_jobclock", state_generate_sequence_default_jobclock},
    {7, "state_generate_sequence_default_toolclock", state_generate_sequence_default_toolclock},
};
extern "C" const int32_t gStateDefaultModelCount =
    (int32_t)(sizeof(gStateDefaultModels) / sizeof(gStateDefaultModels[0]));

namespace {

using namespace gen;

// sa := word 191, the finger's quality and "%".
void quality_into_sa(writer& g) {
  // The append instructions add to what sa holds, so it is cleared first. The photo function
  // builds its file name in the same register.
  g.clrreg(STATE_REG_SA);
  g.strcatc(STATE_REG_SA, get_word(191));
  g.strcatr(STATE_REG_SA, STATE_REG_FPQ);
  g.strcatc(STATE_REG_SA, "%");
}

// Photo named card-serial-UTC before the clocking, card-C-serial-local
// clocking time after it.
int32_t emit_func_capture(writer& g) {
  // Taken before FUNCDEC is emitted, so the returned address is the one callfunc needs.
  int32_t at = g.pos;
  state_create_code_8_8(g.buf, &g.pos, OP_FUNCDEC, 0, 0);
  g.clrreg(STATE_REG_SA);
  g.strcatr(STATE_REG_SA, STATE_REG_LCN);
  g.strcatc(STATE_REG_SA, "-");
  {
    // Card 123 on serial 77 gives "123-77-" and the clock before a clocking, and "123-C-77-" and
    // the clocking time once ct is set.
    gen_if clocked(g.buf, &g.pos, OP_IF_NE, STATE_REG_CT, 0);
    g.strcatc(STATE_REG_SA, "C");
    g.strcatc(STATE_REG_SA, "-");
  }
  g.strcatr(STATE_REG_SA, STATE_REG_SERIAL);
  g.strcatc(STATE_REG_SA, "-");
  {
    // The two cases are written as opposite tests of ct, which nothing changes in between, so
    // exactly one time is appended.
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
void emit_finger_failed(writer& g, int32_t p_capture) {
  gen_if failed(g.buf, &g.pos, OP_IF_EQ, STATE_REG_ERR, 32);
  // Isolates the lowest debug bit in bx: debug 3 gives 1 and the detailed screen, debug 2 gives 0
  // and the plain one. The result can only be 0 or 1, so the two tests below cover every case.
  g.setreg(STATE_REG_AX, 1);
  state_create_code_8_8_string_8(g.buf, &g.pos, OP_MATH, STATE_REG_DEBUG, STATE_REG_AX, "&",
                                 STATE_REG_BX);
  g.extleds(1, 1);
  {
    gen_if plain(g.buf, &g.pos, OP_IF_EQ, STATE_REG_BX, 0);
    g.screen(item(MSG_ERROR_TEXT), blank(), blank(), blank(), 4, 1, 4);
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
    g.screen(item(MSG_ERROR_TEXT), blank(), item(MSG_SB), item(MSG_SA), 4, 1, 4);
  }
  // There is no jump here: control goes on to the event test that the caller emits next.
  g.callfunc(p_capture);
}

// A refusal before the clocking: its screen, the photo, back to start.
void refuse(writer& g, int32_t p_item1, int32_t p_item2, int32_t p_capture, int32_t p_start) {
  g.extleds(1, 1);
  g.screen(item(p_item1), item(p_item2), blank(), blank(), 4, 0, 3);
  // The photo's name uses the card number, so it is taken before the jump to start, where the
  // registers are cleared.
  g.callfunc(p_capture);
  g.jumpa(p_start);
}

void refuse_with_error(writer& g, int32_t p_error, int32_t p_capture, int32_t p_start) {
  // Loaded before the screen, which takes its error text from this register.
  g.setreg(STATE_REG_ERR, p_error);
  g.extleds(1, 1);
  g.screen(item(MSG_REFUSED), item(MSG_ERROR_TEXT), blank(), blank(), 10, 1, 5);
  g.callfunc(p_capture);
  g.jumpa(p_start);
}

// Every event of the idle wait; a live employee's card leaves through
// *p_futuremark_clocking.
void emit_event(writer& g, int32_t p_capture, int32_t p_start, int32_t* p_futuremark_clocking) {
  gen_if event(g.buf, &g.pos, OP_IF_NE, STATE_REG_CNEW, 0);
  {
    // An event without a card number opens the menu when cdt is 2; otherwise it blanks the display
    // and waits again.
    gen_if no_card(g.buf, &g.pos, OP_IF_EQ, STATE_REG_LCN, 0);
    {
      gen_if menu_key(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CDT, 2);
      g.runscript(STATE_SEQUENCE_MENU);
    }
    g.screen(blank(), blank(), blank(), blank(), 0, 0, 0);
    g.jumpa(p_start);
  }
  {
    gen_if expires(g.buf, &g.pos, OP_IF_NE, STATE_REG_EXDATE, 0);
    // The comparison works on two registers, so the clock is copied to ax. With exdate 1000 the
    // card still passes at 1000 and is refused at 1001; exdate 0 means no expiry. This stands
    // before the live test, so an expired card is refused even when its employee is live.
    g.copyreg(STATE_REG_AX, STATE_REG_CLOCK);
    gen_if expired(g.buf, &g.pos, OP_IFREG_LT, STATE_REG_EXDATE, STATE_REG_AX, true);
    refuse_with_error(g, STATE_ERROR_EXPIRED, p_capture, p_start);
  }
  {
    // The only way out of the event block towards the clocking; the tests after it deal with cards
    // that have no live employee.
    gen_if live(g.buf, &g.pos, OP_IF_NE, STATE_REG_CIE, 0);
    g.jumpa_future(p_futuremark_clocking);
  }
  {
    gen_if unknown(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CIC, 0);
    g.extleds(1, 1);
    g.screen(item(MSG_UNKNOWN_CARD), item(MSG_CARD_NUMBER), blank(), blank(), 4, 0, 3);
    g.op(OP_UNKNOWNCARD);
    g.callfunc(p_capture);
    g.jumpa(p_start);
  }
  {
    // Tested before the two refusals below, so a known card without a live employee can still
    // start its own sequence.
    gen_if own_sequence(g.buf, &g.pos, OP_IF_NE, STATE_REG_CHS, 0);
    g.runscript(0);
  }
  {
    gen_if unassigned(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CE, 0);
    refuse(g, MSG_CARD_NOT_ASSIGNED, MSG_CARD_NUMBER, p_capture, p_start);
  }
  // What remains is a card that names an employee who was not found.
  refuse(g, MSG_NO_EMPLOYEE, MSG_EMPLOYEE_NUMBER, p_capture, p_start);
}

// The finger a card's verification mode asks for, within 11 s.
void emit_second_credential(writer& g, int32_t p_start) {
  // Both tests cover the rest of the function: mode 4 asks for no finger, and someone who began
  // with a finger is not asked again.
  gen_if due(g.buf, &g.pos, OP_IF_NE, STATE_REG_CNV, 4);
  gen_if not_finger(g.buf, &g.pos, OP_IF_NE, STATE_REG_CDT, 64);
  g.screen(item(MSG_EMPLOYEE_NAME), word(16), blank(), blank(), 25, 1, 0);
  // The wait below reuses lcn, so the card's number is kept in ax until the end.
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
  // Zeroed so that a 0 after the wait means no finger was accepted. The time-out lands directly
  // behind WAITC, so both outcomes meet at the same test.
  g.setreg(STATE_REG_LCN, 0);
  int32_t futuremark_waited = 0;
  g.timeout_future(11000, &futuremark_waited);
  g.op(OP_WAITC);
  g.land(&futuremark_waited);
  {
    gen_if none(g.buf, &g.pos, OP_IF_EQ, STATE_REG_LCN, 0);
    {
      // This test must stay ahead of the one for mode 2, which changes cnv to 100. In the other
      // order, 100 would count as not 2 and an optional finger would be refused.
      gen_if mandatory(g.buf, &g.pos, OP_IF_NE, STATE_REG_CNV, 2);
      {
        // A wait that simply ran out leaves no error, so 32, the code for an unmatched finger, is
        // filled in to give the screen a text. An error already set is kept.
        gen_if no_error(g.buf, &g.pos, OP_IF_EQ, STATE_REG_ERR, 0);
        g.setreg(STATE_REG_ERR, 32);
      }
      g.extleds(1, 1);
      g.screen(item(MSG_ERROR_TEXT), item(MSG_REFUSED), blank(), blank(), 10, 1, 5);
      g.jumpa(p_start);
    }
    {
      gen_if optional(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CNV, 2);
      g.setreg(STATE_REG_CNV, 100);
    }
  }
  // Direction, access and clocking then work on the card that was presented first.
  g.copyreg(STATE_REG_LCN, STATE_REG_AX);
}

// Granted: the search screen, or the door relays with name and direction.
// The clocking is stored before either goes out: a crash after the door
// opened must not lose it.  The screens read nothing CLOCK changes.  A
// clocking CLOCK could not keep gets the failed screen instead, and the
// door stays shut: an "IN" must never stand for a row that may be lost.
void emit_granted(writer& g) {
  gen_if granted(g.buf, &g.pos, OP_IF_EQ, STATE_REG_NADE, 0);
  g.op(OP_RANDOMCHECK);
  g.op(OP_CLOCK);
  {
    gen_if not_kept(g.buf, &g.pos, OP_IF_NE, STATE_REG_ERR, 0);
    // CLOCK's own codes have no text of their own.
    g.setreg(STATE_REG_ERR, STATE_ERROR_WRITE_FAILED);
    state_generate_sequence_message_failed(g.vm, g.buf, &g.pos, MSG_EMPLOYEE_NAME, "", 0);
  }
  // The failed branch above leaves err nonzero, so this test also keeps it away from the door
  // relay. It covers the rest of the function.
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
    g.dnobdelay(4);
    state_create_code_8(g.buf, &g.pos, OP_DINACTIVE, 0);
    g.op(OP_DSEND);
  }
  gen_if not_picked(g.buf, &g.pos, OP_IF_EQ, STATE_REG_RCHK, 0);
  g.dnew();
  g.dnobdelay(4);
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
    quality_into_sa(g);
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
  // Without a configuration the model stays 0, which has no row, so the time clock is chosen.
  if (p_vm != nullptr && p_vm->us != nullptr && p_vm->us->gd != nullptr)
    model = p_vm->us->gd->DefaultModel;
  for (int32_t i = 0; i < gStateDefaultModelCount; i++) {
    const state_default_model_entry& e = gStateDefaultModels[i];
    if (e.model != model) continue;
    if (e.generate != nullptr) return e.generate(p_vm);
    // A row without a generator is an error, not a reason to fall back: the old code is freed so
    // that it does not stay in place.
    if (p_vm != nullptr) state_free_code(p_vm);
    log_errorfx(__func__, "Error: no generator for the default sequence of model %d (%s)\n",
                (int)model, e.name);
    return -1;
  }
  return state_generate_sequence_default_timeclock(p_vm);
}

extern "C" int32_t state_generate_sequence_default_timeclock(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Default Sequence\n");
  writer g{p_vm, nullptr};
  if (!begin(g, __func__)) return -1;

  int32_t futuremark_start = 0, futuremark_clocking1 = 0;
  // The photo function is emitted first so its address is known to the calls below, and this jump
  // carries the start of the sequence past its body.
  g.jumpa_future(&futuremark_start);
  int32_t func_capture = emit_func_capture(g);

  g.land(&futuremark_start);
  int32_t bookmark_start = g.pos;
  g.op(OP_CLEARREG);
  g.op(OP_CLEARREGX);
  g.dnew();
  state_create_code_8_8_8(g.buf, &g.pos, OP_CURSOR, 0, 0, 0);
  state_create_code_8(g.buf, &g.pos, OP_DINACTIVE, 1);
  g.op(OP_DSEND);
  // Set on each pass, because emit_second_credential loads an 11 s time-out with a different
  // target.
  g.timeout(0, bookmark_start);
  g.op(OP_WAITC);

  // Comes before the event block, whose branches jump back to start and would skip the
  // failed-finger screen.
  emit_finger_failed(g, func_capture);
  emit_event(g, func_capture, bookmark_start, &futuremark_clocking1);
  // Keeps a wait without an event from running into the clocking code, which is entered only
  // through the live employee's jump.
  g.jumpa(bookmark_start);

  g.land(&futuremark_clocking1);
  {
    // Mode 5 is refused when cdt is 2. For other sources it is turned into mode 4 just below, so
    // no finger is asked for; the refusal has to come first because it tests for 5.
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
    // The access result doubles as an error code, and the screen reads its text from err.
    g.copyreg(STATE_REG_ERR, STATE_REG_NADE);
    g.extleds(1, 1);
    g.screen(item(MSG_ERROR_TEXT), item(MSG_EMPLOYEE_NAME), item(MSG_REFUSED), blank(), 4, 0, 5);
    // After the screen: CLOCK clears the error register the screen shows.
    g.op(OP_CLOCK);
  }
  // Taken after CLOCK has run on either path, so a clocking time it set goes into the photo's
  // name.
  g.callfunc(func_capture);
  {
    gen_if own_sequence(g.buf, &g.pos, OP_IF_NE, STATE_REG_CHS, 0);
    // Leaves the result on the display for a second before the card's own sequence takes over.
    g.delay(1000);
    g.runscript(0);
  }
  g.jumpa(bookmark_start);
  return g.copy(__func__);
}
