// Fingerprint enrolment and template instructions.
#include "state_ins_finger.h"

#include <string>

#include "camera.h"
#include "utils_power.h"
#include "command_out.h"
#include "libquelt.h"
#include "opcodes.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/watchdog.h"
#include "screens.h"
#include "sqlbits_finger.h"
#include "sqlbits_links.h"
#include "sqlbits_retention.h"
#include "sqlbits_rows.h"
#include "state_interp.h"
#include "state_loader.h"
#include "state_regs.h"
#include "words.h"

namespace {

using sqlrows::Rows;

// Runs fingerprint enrolment on one or two reader units and moves templates between the units and
// the card table. ENROLLF is executed again and again at the same ip: its first pass starts the
// units, and later passes poll them until one delivers a template, one fails or the time-out
// passes. The winner's reader id stays in the register fnew, which STOREF reads to know the unit
// holding the new template, so STOREF has to follow ENROLLF before fnew changes. BusyEnrolling,
// shared by the machines, is raised when an enrolment starts and lowered again on each way out.
constexpr int32_t kInfoFingerStored = 105;

// One matching bit is enough here, and a null unit counts as no fingerprint unit, so callers need
// no null test of their own.
bool is_finger(const fp_reader* p_unit) {
  return p_unit && (p_unit->type & READER_TYPE_FINGERPRINT) != 0;
}

// The machine's fingerprint units, unit 1 first (null where there is none).
void units_of(vm_t* p_vm, fp_reader* p_units[2]) {
  p_units[0] = is_finger(p_vm->fpreader1) ? p_vm->fpreader1 : nullptr;
  p_units[1] = is_finger(p_vm->fpreader2) ? p_vm->fpreader2 : nullptr;
}

// All bits of the mask must be set, so a mask of several bits matches only a unit that carries the
// whole group.
bool has_type(const fp_reader* p_unit, int32_t p_mask) {
  return p_unit && (p_unit->type & p_mask) == p_mask;
}

// A GTM5 unit reports 3 as soon as its enrolment starts, finger or not.
bool has_the_finger(const fp_reader* p_unit) {
  return p_unit->enrollmode == 3 && !has_type(p_unit, READER_TYPE_GTM5);
}

// Enrolments in progress on all machines; the last to end lets the reader
// polls and the refresh at the units again.
void end_enrolling(vm_t* p_vm) {
  // The count stops at zero. INPUT polls its readers only while the count is zero, so wrapping
  // below zero would shut them out.
  globalstate_t* gs = p_vm->us->gs;
  if (gs->BusyEnrolling > 0) gs->BusyEnrolling = gs->BusyEnrolling - 1;
}

// Stops the enrolment of a unit that lost to the other one.
void stop_unit(fp_reader* p_unit) {
  // Mode and error are both zeroed because ENROLLF takes mode 0 with a positive ferr as a failed
  // enrolment; a stale error in the losing unit would otherwise end the winner's run.
  if (!p_unit || p_unit->enrollmode == 0) return;
  quelt_reset(p_unit);
  p_unit->enrollmode = 0;
  p_unit->ferr = 0;
}

// First pass of ENROLLF. ip stays where it is and _wait becomes 1, so the next execution of the
// same instruction goes on to polling. Clearing fnew matters, as a value left from an earlier
// enrolment would be taken for a finished one.
void start(vm_t* p_vm, fp_reader* p_units[2]) {
  vm_registers_t* r = p_vm->reg;
  state_trace(__func__, "[%d] Run: ENROLLF() in dvm[%d]\n", p_vm->ip, p_vm->addr);
  r->_wait = 1;
  r->fnew = 0;
  p_vm->us->gs->BusyEnrolling = p_vm->us->gs->BusyEnrolling + 1;
  // Security level and enrolment type are in the unit's record before quelt_set_enroll_mode is
  // called on it below.
  for (int i = 0; i < 2; ++i)
    if (p_units[i]) p_units[i]->seclevel = r->seclevel;
  state_ins_seterr(p_vm, 0);
  r->imageq = 0;
  for (int i = 0; i < 2; ++i)
    if (p_units[i]) p_units[i]->enrolltype = p_vm->xreg->fx;
  for (int i = 0; i < 2; ++i)
    if (p_units[i]) quelt_set_enroll_mode(p_units[i], int32_t(r->lcn));
  state_ins_set_timeout(p_vm);
  // After state_ins_set_timeout a zero second means that no deadline is running. With no unit to
  // deliver a template either, the instruction is finished here, undoing the wait and the count
  // raised above.
  if (!p_units[0] && !p_units[1] && p_vm->data->seq_timeout_check_s == 0) {
    // Nothing would ever end the wait.
    log_errorfx("state_ins_enroll_fingerprint",
                "No fingerprint unit and no time-out in dvm[%d]; enrolment ended\n", p_vm->addr);
    r->_wait = 0;
    end_enrolling(p_vm);
    state_ins_seterr(p_vm, STATE_ERROR_NO_FINGER_READER);
    p_vm->ip += 1;
  }
}

// Ends the wait after a template arrived: fnew picks the winner, the other unit is stopped and ip
// moves past the one-byte instruction. fnew is left set for STOREF.
void complete(vm_t* p_vm, fp_reader* p_units[2]) {
  vm_registers_t* r = p_vm->reg;
  state_trace("state_ins_enroll_fingerprint", "ENROLLF() completed \n");
  end_enrolling(p_vm);
  r->_wait = 0;
  int winner = r->fnew == READER_ID_UNIT2 ? 1 : 0;
  fp_reader* got = p_units[winner];
  // The register is unsigned, so a negative quality is cut to 0; -1 would otherwise turn into
  // 4294967295.
  r->imageq = got ? uint32_t(got->imageq < 0 ? 0 : got->imageq) : 0;
  stop_unit(p_units[1 - winner]);
  p_vm->ip += 1;
}

// One failing unit ends the enrolment on both. The deadline is cleared first, since the caller
// still runs its time-out check in the same pass.
void failed(vm_t* p_vm, fp_reader* p_units[2]) {
  vm_registers_t* r = p_vm->reg;
  r->_wait = 0;
  p_vm->data->seq_timeout_check_s = 0;
  p_vm->data->seq_timeout_check_ms = 0;
  log_errorfx("state_ins_enroll_fingerprint", "An error has occured while enrolling in dvm[%d]\n",
              p_vm->addr);
  p_vm->ip += 1;
  // Each unit's code is read before that unit is reset. If both failed, the code of unit 2
  // remains; if neither shows a positive code, err stays 0.
  r->err = 0;
  for (int i = 0; i < 2; ++i) {
    fp_reader* u = p_units[i];
    if (!u) continue;
    // The reader's own code: its text shows through the message catalogue.
    if (u->enrollmode == 0 && u->ferr > 0) r->err = u->ferr;
    quelt_reset(u);
  }
  end_enrolling(p_vm);
}

}  // namespace

// An idle unit is left at once, which is also what makes polling a unit stopped by stop_unit()
// harmless. The sign of enrollmessage chooses the prompt: 37 shows word 37, while -37 shows the
// same word with a beep.
extern "C" void state_enroll_poll(vm_t* p_vm, fp_reader* p_reader) {
  if (!p_reader || p_reader->enrollmode == 0) return;
  quelt_poll(p_reader);
  int32_t m = p_reader->enrollmessage;
  if (m >= 1) {
    const char* w = link_word(m);
    state_trace(__func__, "-------- showing message %d %s for reader %d\n", m, w,
                p_reader->readerid);
    state_show_message(p_vm, p_reader, w);
  } else if (m == ENROLL_MESSAGE_BEEP) {
    state_short_beep(p_vm);
  } else if (m <= -2) {
    state_show_message_beep(p_vm, p_reader, link_word(-m));
  }
  // Modes 30 to 32 and 40 to 42 are two rounds of the same three steps: the camera is stopped, the
  // watchdog is told of a long operation, and the camera is started again.
  if (has_type(p_reader, READER_TYPE_LUMIDIGM) && p_reader->enrollmode > 29) {
    int32_t e = p_reader->enrollmode;
    if (e == 30 || e == 40) utils_cam_stop(p_vm);
    if (e == 32 || e == 42) utils_cam_start(p_vm);
    if (e == 31 || e == 41) watchdog_send_signal(MYSIG_LONG_OPERATION);
  }
  // A positive template length without an error is the sign of success; writing the reader id to
  // fnew passes the result to state_ins_enroll_fingerprint.
  if (p_reader->fplen > 0 && p_reader->ferr == 0) {
    p_vm->reg->fnew = p_reader->readerid;
    state_trace(__func__, "new fingerprint has been detected on fp reader %d \n",
                p_reader->readerid);
  }
}

// Each later pass first polls, then looks for success, failure and time-out in that order, so a
// template that arrives in the same pass as the deadline still counts.
extern "C" int32_t state_ins_enroll_fingerprint(vm_t* p_vm) {
  vm_registers_t* r = p_vm->reg;
  fp_reader* units[2];
  units_of(p_vm, units);
  if (r->_wait == 0) {
    start(p_vm, units);
    return 0;
  }
  // fnew is tested again before unit 2, so a template from unit 1 is not overwritten by one from
  // unit 2. The first unit that sees a finger stops the other.
  if (r->fnew == 0 && units[0]) {
    state_enroll_poll(p_vm, units[0]);
    if (r->fnew == 0 && has_the_finger(units[0])) stop_unit(units[1]);
  }
  if (r->fnew == 0 && units[1]) {
    state_enroll_poll(p_vm, units[1]);
    if (r->fnew == 0 && has_the_finger(units[1])) stop_unit(units[0]);
  }
  if (r->fnew >= 1) {
    complete(p_vm, units);
    return 0;
  }
  // Mode 0 alone is also the state of a stopped or idle unit; only together with a positive ferr
  // does it mean failure.
  for (fp_reader* u : units)
    if (u && u->enrollmode == 0 && u->ferr > 0) {
      failed(p_vm, units);
      break;
    }
  if (state_ins_check_timeout(p_vm)) {
    for (fp_reader* u : units)
      if (u) quelt_reset(u);
    end_enrolling(p_vm);
  }
  return 0;
}

// The answer goes into fx, the register ENROLLF reads as enrolment type, so a sequence has to set
// fx again after this test if it needs another type.
extern "C" int32_t state_ins_islumidigm(vm_t* p_vm) {
  p_vm->xreg->fx =
      has_type(p_vm->fpreader1, READER_TYPE_LUMIDIGM) || has_type(p_vm->fpreader2, READER_TYPE_LUMIDIGM)
          ? 1
          : 0;
  p_vm->ip += 1;
  return 0;
}

namespace {

// The card number in the integer register named by the operand; false
// (logged) when the number names no integer register.
bool operand_card(vm_t* p_vm, const char* p_name, const char* p_word, uint32_t* p_card) {
  // The operand is a signed byte: 0xFF names register -1. ip moves by 2 on both the good and the
  // bad path, so callers just return when this gives false.
  int32_t reg = int8_t(p_vm->code[p_vm->ip + 1]);
  int32_t* value = state_ins_get_ireg(p_vm, reg);
  if (!value) {
    log_errorfx(p_name, "Register %d is no integer register; instruction skipped\n", reg);
    p_vm->ip += 2;
    return false;
  }
  *p_card = uint32_t(*value);
  state_trace(p_name, "[%d] Run: %s(%d) vm[%d]\n", p_vm->ip, p_word, int32_t(*p_card),
              p_vm->addr);
  p_vm->ip += 2;
  return true;
}

}  // namespace

// Stores the template, copies it to the other unit, then writes the quality and an information
// clocking. Only a failed store stops the later steps.
extern "C" int32_t state_ins_storef(vm_t* p_vm) {
  const char* fn = "state_ins_storef";
  vm_registers_t* r = p_vm->reg;
  uint32_t card = 0;
  if (!operand_card(p_vm, fn, "STOREF", &card)) return 0;
  fp_reader* source = nullptr;
  fp_reader* other = nullptr;
  if (p_vm->fpreader1 && r->fnew == READER_ID_UNIT1) {
    source = p_vm->fpreader1;
    other = p_vm->fpreader2;
  } else if (p_vm->fpreader2 && r->fnew == READER_ID_UNIT2) {
    source = p_vm->fpreader2;
    other = p_vm->fpreader1;
  }
  if (!source) {
    log_errorfx(fn, "No enrolled template to store for card %u\n", card);
    state_ins_seterr(p_vm, STATE_ERROR_INVALID_VALUE);
    return 0;
  }
  int32_t rc = sqlbits_store_finger(p_vm, source, card, 0);
  // The general error is set only if err is still 0, so a more exact code already there is kept.
  if (rc == 1 && r->err == 0) state_ins_seterr(p_vm, STATE_ERROR_INVALID_VALUE);  // no card row
  if (rc != 0) return 0;
  // The copy is loaded from the database, not from the first unit, so it can run only after the
  // store. If it fails, the error is set but the stored template stays and the work goes on.
  if (is_finger(other) && sqlbits_read_finger(p_vm, other, int32_t(card)) != 0)
    state_ins_seterr(p_vm, STATE_ERROR_TEMPLATE_COPY);
  globaldata_t* gd = p_vm->us->gd;
  // A failed update is logged and nothing more, as the template itself is already stored.
  if (vindle_sql_single_statement_timeout(gd->db, fn, clock_busy_budget_us(25000),
                                          "update card set enrolq = %u where lcn = %u;", r->imageq,
                                          card) != 0)
    log_errorfx(fn, "Enrolment quality of card %u not written\n", card);
  std::string en;
  {
    // The braces end the life of rows before the clocking is added. Without a matching row en
    // stays empty.
    Rows rows(gd->db, fn, sqlite3_mprintf("select en from card where lcn = %u;", card));
    if (!rows.ok()) {
      link_handle_error(p_vm, fn, -1, 7, "Out of Memory", "Out of Memory");
      return 0;
    }
    while (rows.next()) en = rows.text(0, STATE_TEXT_SIZE - 1);
  }
  sqlbits_add_info_clocking(p_vm, kInfoFingerStored, en.c_str(), card, 0, r->dts, r->imageq);
  return 0;
}

// Loads the card's template into each unit present. The results are not looked at, so a failure at
// unit 1 does not keep unit 2 from being loaded.
extern "C" int32_t state_ins_putf(vm_t* p_vm) {
  uint32_t card = 0;
  if (!operand_card(p_vm, "state_ins_putf", "PUTF", &card)) return 0;
  if (p_vm->fpreader1) sqlbits_read_finger(p_vm, p_vm->fpreader1, int32_t(card));
  if (p_vm->fpreader2) sqlbits_read_finger(p_vm, p_vm->fpreader2, int32_t(card));
  return 0;
}

// The camera is off for the whole reload and started once at the end. The notice goes out again
// for each unit, and the inactive permission is withdrawn until both are done.
extern "C" int32_t state_ins_syncf(vm_t* p_vm) {
  const char* fn = "state_ins_syncf";
  state_trace(fn, "[%d] Run: SYNCF() vm[%d]\n", p_vm->ip, p_vm->addr);
  p_vm->ip += 1;
  utils_cam_stop(p_vm);
  fp_reader* units[2] = {p_vm->fpreader1, p_vm->fpreader2};
  for (int i = 0; i < 2; ++i) {
    fp_reader* u = units[i];
    if (!u) continue;
    command_out_header(p_vm, ADDRESS_BROADCAST);
    command_out_turn_off_broadcasts(p_vm, ADDRESS_BROADCAST, 0);
    command_out_send_packet(p_vm);
    std::string l1 = link_word(165), l2 = link_word(166), l3 = " ", l4 = link_word(37);
    command_broadcast(p_vm, l1.data(), l2.data(), l3.data(), l4.data(), 0);
    command_broadcast_inactive(p_vm, 0);
    if (!is_finger(u)) continue;
    // This test has to come before quelt_delete_all, because the unit is refilled only from the
    // database.
    if (!sqlbits_fingers_readable(p_vm)) {
      // Emptying the unit now would leave it empty.
      log_errorfx(fn, "Cards cannot be read; reader %d kept as it is\n", i + 1);
      continue;
    }
    quelt_delete_all(u);
    // Here -1 stands in place of a card number and loads the cards as a whole, where STOREF and
    // PUTF pass a single one.
    sqlbits_read_finger(p_vm, u, -1);
  }
  command_broadcast_inactive(p_vm, 1);
  utils_cam_start(p_vm);
  return 0;
}

extern "C" void state_ins_finger_register(void) {
  state_register_handler(OP_ENROLLF, state_ins_enroll_fingerprint);
  state_register_handler(OP_STOREF, state_ins_storef);
  state_register_handler(OP_PUTF, state_ins_putf);
  state_register_handler(OP_SYNCF, state_ins_syncf);
  state_register_handler(OP_ISLUMIDIGM, state_ins_islumidigm);
}
