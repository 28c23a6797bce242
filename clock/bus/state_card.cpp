/*
 * Turns one input event into registers of a board's machine and looks up the card or employee when
 * the event completes an identification. Board input enters at state_card_from_board, which passes
 * it to take() or parks a card in the machine's data until state_card_hand_held passes it on.
 * take() picks the card or the employee intake by input mode. Both intakes set cnew last and
 * return before it when a query fails, so cnew marks an event that went through.
 * state_clear_fp_struct stands apart: it prepares a fingerprint reader from the same input mode
 * and register ax.
 */
#include "state_card.h"

#include <climits>
#include <cstring>

#include "clocking_writer.h"
#include "libquelt.h"
#include "platform/log.h"
#include "platform/timebase.h"
#include "sqlbits_daughter.h"
#include "sqlbits_rows.h"
#include "state_interp.h"
#include "state_regs.h"
#include "words.h"

namespace {

// With a null database both intakes skip their query and still deliver the event.
sqlite3* db_of(vm_t* p_vm) { return (p_vm->us && p_vm->us->gd) ? p_vm->us->gd->db : nullptr; }

// Both intakes call this before they write a register, so an event with a bad reader id leaves the
// machine's registers as they were.
bool reader_id_ok(int32_t p_readerid, const char* p_fn) {
  if (p_readerid >= READER_ID_MIN && p_readerid <= READER_ID_MAX) return true;
  log_errorfx(p_fn, "Reader id %d out of range: event dropped", p_readerid);
  return false;
}

void restart_low_power(vm_t* p_vm) {
  globaldata_t* gd = p_vm->us->gd;
  // LowPowerStart holds a moment in the future, in seconds: an event at 1000 with a timeout of 60
  // sets 1060, and each further event pushes it out again.
  if (gd->LowPowerEnabled) gd->LowPowerStart = int32_t(timebase_now()) + gd->LowPowerTimeout;
}

// A reader whose configured type is 4 counts with its low 16 bits only: 0x00123456 becomes 0x3456.
// Readers 4 and 5 have no type here and pass their value unchanged.
uint32_t cut_16bit(vm_t* p_vm, uint32_t p_value, int32_t p_readerid) {
  const vm_registers_daughter_values_t* d = p_vm->dreg;
  if ((p_readerid == 1 && d->ty1 == 4) || (p_readerid == 2 && d->ty2 == 4) ||
      (p_readerid == 3 && d->ty3 == 4))
    return p_value & 0xFFFF;
  return p_value;
}

bool is_digit(int p_c) { return p_c >= '0' && p_c <= '9'; }

// A fingerprint unit the board's settings name counts even when it could
// not be opened: its cards must still ask for the finger (and fail without
// one) rather than pass on the card alone.
bool has_finger_unit(vm_t* p_vm) {
  const vm_registers_daughter_values_t* d = p_vm->dreg;
  return (p_vm->fpreader1 && (p_vm->fpreader1->type & 0x100)) ||
         (p_vm->fpreader2 && (p_vm->fpreader2->type & 0x100)) ||
         (d != nullptr && ((d->fptype1 & 0x100) || (d->fptype2 & 0x100)));
}

// Puts back what the card row would fill, so a card that is not in the table ends with cic 0 and
// empty names instead of the last holder's rights. lcn is left alone because it is the key of the
// query that follows.
void reset_lookup(vm_t* p_vm) {
  vm_registers_t* r = p_vm->reg;
  state_ins_seterr(p_vm, 0);
  r->ce = r->cic = r->cie = r->cisu = r->cia = r->cnv = r->seclevel = r->chs = r->cseq = 0;
  r->aa = r->td = r->naa = 0;
  // Relay bits belong to one card event: the last card's door must not
  // open again for a refused one.
  r->nrbi = 0;
  r->icn = 0;
  r->cnew = 0;
  r->ct = 0;
  r->dt = 0;
  r->exdate = 0;
  r->ntd = 2;
  r->err2[0] = r->cen[0] = r->cedn[0] = r->aas[0] = r->tds[0] = 0;
  r->naas[0] = r->ntds[0] = r->scn[0] = r->dts[0] = 0;
}

// A right that only a count of 0 gives (commissioning: nobody holds it
// yet) is worth one line per card: it opens the protected functions.
void log_opened_by_count(const vm_registers_t* p_r, int32_t p_su, int32_t p_admin) {
  // p_r holds the rights as granted, p_su and p_admin the raw columns. A right that is set while
  // its column is 0 can only have come from the count.
  bool su = p_r->cisu != 0 && p_su == 0, admin = p_r->cia != 0 && p_admin == 0;
  if (!su && !admin) return;
  log_errorfx("state_process_new_card", "Card %u of employee %s passes as %s: none on record\n",
              unsigned(p_r->lcn), p_r->cen,
              su && admin ? "supervisor and administrator" : su ? "supervisor" : "administrator");
}

// false when the reader's rules could not be read.
bool take_card_row(vm_t* p_vm, const sqlrows::Rows& p_row) {
  vm_registers_t* r = p_vm->reg;
  globaldata_t* gd = p_vm->us->gd;
  log_debugfx("state_process_new_card", "case SQLITE_ROW: ");
  r->icn = uint32_t(p_row.i64(0));
  std::string scn = p_row.text(1, STATE_TEXT_MAX);
  if (!scn.empty()) sqlrows::copy_text(r->scn, sizeof r->scn, scn);
  r->cic = 1;
  std::string card_en = p_row.text(2, STATE_TEXT_MAX);
  if (!card_en.empty()) {
    r->ce = 1;
    sqlrows::copy_text(r->cen, sizeof r->cen, card_en);
  }
  // The employee number of the joined row is empty when no such employee exists. ce 1 with cie 0
  // therefore means the card names an employee who has no row, and no rights are taken from the
  // row.
  std::string emp_en = p_row.text(3, STATE_TEXT_MAX);
  if (!emp_en.empty()) {
    r->cie = 1;
    sqlrows::copy_text(r->cen, sizeof r->cen, emp_en);
    // With SuCount 0 an employee whose su column is 0 still gets cisu 1; as soon as one supervisor
    // is counted, the column decides. The administrator right works the same way with AdminCount.
    r->cisu = gd->SuCount == 0 ? 1 : p_row.i32(7);
    r->cia = gd->AdminCount == 0 ? 1 : p_row.i32(8);
    // Has to come before the step below that gives an administrator cisu as well. After it, an
    // administrator with su 0 would be logged as a supervisor by count whenever SuCount is 0.
    log_opened_by_count(r, p_row.i32(7), p_row.i32(8));
    std::string dn = p_row.text(11, STATE_TEXT_MAX);
    if (!dn.empty()) sqlrows::copy_text(r->cedn, sizeof r->cedn, dn);
    // Someone with both rights takes this branch and leaves the own department in lastsu_deptid;
    // an administrator without the supervisor right leaves 0 there.
    if (r->cisu) {
      sqlrows::copy_text(p_vm->data->lastsu, sizeof p_vm->data->lastsu, r->cen);
      p_vm->data->lastsu_deptid = p_row.i32(12);
    } else if (r->cia) {
      r->cisu = 1;
      sqlrows::copy_text(p_vm->data->lastsu, sizeof p_vm->data->lastsu, r->cen);
      p_vm->data->lastsu_deptid = 0;
    }
  }
  r->cseq = p_row.i32(4);
  r->chs = r->cseq != 0 ? 1 : 0;
  // Only the magnitude counts here. A stored -2 becomes 2 on a board with a finger unit and card
  // only (4) on one without; 0 becomes 4, and 5 stays as it is on either board.
  int32_t cnv = p_row.i32(5);
  if (cnv < 0) cnv = -cnv;
  if (cnv == 0) cnv = CNV_CARD_ONLY;
  if (cnv >= 1 && cnv <= 3 && !has_finger_unit(p_vm)) cnv = CNV_CARD_ONLY;
  r->cnv = cnv;
  r->seclevel = p_row.i32(6);
  r->aa = p_row.i32(9);
  r->td = p_row.i32(10);
  r->exdate = p_row.i32(13);
  if (r->cie) {
    // Clockings accepted but not yet committed count as the last ones.
    int64_t stime = p_row.i64(15), atime = p_row.i64(14);
    // Gets td and aa by pointer and may replace both. It runs before the texts and the naa and ntd
    // copies are made, so these follow a pending clocking too.
    clocking_writer_presence(r->cen, &r->td, &stime, &r->aa, &atime);
  }
  // Without the reader's rules nothing may be decided: the defaults would
  // grant without anti-passback.  A board without a row keeps them.
  int32_t rules = sqlbits_get_daughter_info_from_cache(p_vm);
  if (rules != 0 && rules != STATE_DBERR_NO_READER_INFO) return false;
  sqlrows::copy_text(r->tds, sizeof r->tds, get_word(r->td == 0 ? 5 : 4));
  sqlbits_get_access_area_from_cache(p_vm);
  // naa and ntd start as copies of the current area and status, which replaces the values from
  // reset_lookup. The texts are copied by the size of the target, so naas and ntds must not be
  // larger than aas and tds.
  r->naa = r->aa;
  std::memcpy(r->naas, r->aas, sizeof r->naas);
  r->ntd = r->td;
  std::memcpy(r->ntds, r->tds, sizeof r->ntds);
  return true;
}

// The card lookup; 0, 1 when the statement cannot be prepared, or the error
// routine's result.
int32_t lookup_card(vm_t* p_vm) {
  static const char* fn = "state_process_new_card";
  vm_registers_t* r = p_vm->reg;
  reset_lookup(p_vm);
  // take_card_row reads the columns by position, 0 to 15, so a change in the select list has to be
  // made there as well. The outer join keeps a card without an employee row, while the last
  // condition drops a card whose employee is marked deleted.
  sqlrows::Rows rows(db_of(p_vm), fn,
                     sqlite3_mprintf("select card.ecn, card.scn, card.en, emp.en, card.seqid, card.cnv, "
                                     "card.fpsec, emp.su, emp.admin, emp.carea, emp.cstat, emp.dn, "
                                     "emp.deptid, emp.exdate, emp.careatime, emp.cstattime from card left outer join emp on card.en = "
                                     "emp.en where card.lcn = %u and card.deleted = 0 and (emp.en is "
                                     "null or emp.deleted = 0);",
                                     unsigned(r->lcn)));
  if (!rows.ok()) return 1;
  // No row at all is not an error: the function returns 0 with the registers as reset_lookup left
  // them, and cic 0 tells that the card is unknown.
  while (rows.next())
    if (!take_card_row(p_vm, rows)) {
      log_errorfx(fn, "Reader rules of reader %d unreadable: card %u refused\n", r->crid, unsigned(r->lcn));
      return r->err;
    }
  if (rows.failed()) {
    int code = rows.result();
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) log_errorfx(fn, "case SQLITE_busy: ");
    log_errorfx(fn, "Error: SQLITE Error (%d) in 1st Select in state_process_new_card", code);
    return sqlbits_handle_error(p_vm, fn, -6, code, "Data Read Error", "Could not read data (1) from SQL database.");
  }
  log_debugfx(fn, "case SQLITE_done: ");
  log_debugfx(fn, "------ (B) Clocking Received lcn = %u, icn = %u, scn = %s, en = %s (%s). TNA=%s, Area=(%s)",
              unsigned(r->lcn), unsigned(r->icn), r->scn, r->cen, r->cedn, r->tds, r->aas);
  return 0;
}

}  // namespace

// Each input mode reads the event its own way into ckey and lcn, and only a case that completes an
// identification asks for the lookup. crid and cdt are stored for every mode. When the lookup
// fails, these registers have already changed but cnew has not been set.
int32_t state_process_new_card(vm_t* p_vm, uint32_t p_card_uint32, int32_t p_readerid, int32_t p_data_type) {
  static const char* fn = "state_process_new_card";
  vm_registers_t* r = p_vm->reg;
  log_debugfx(fn, "PNC:: p_card_uint32=%d, p_data_type=%d, p_readerid=%d, inputmode= %d ", int(p_card_uint32),
              p_data_type, p_readerid, r->inm);
  log_debugfx(fn, "addr %d LPE %d", p_vm->addr, p_vm->us->gd->LowPowerEnabled);
  if (!reader_id_ok(p_readerid, fn)) return -1;
  restart_low_power(p_vm);
  uint32_t value = cut_16bit(p_vm, p_card_uint32, p_readerid);
  r->crid = p_readerid;
  r->cdt = p_data_type;
  const bool key = p_data_type == STATE_DATA_TYPE_KEY;
  const int ch = int(value & 0xFF);
  bool lookup = false;
  switch (r->inm) {
    case STATE_INPUT_MODE_MENU:
      r->ckey = 0;
      if (key) {
        r->ckey = ch;
        p_vm->dreg->edition = 268;
      } else if (p_data_type == STATE_DATA_TYPE_CARD) {
        p_vm->dreg->edition = 267;
        // Turns a small number into its digit character: value 3 gives 51, which is '3'. Only the
        // low byte is used, read as signed. An event of data type 2 matches neither branch and
        // leaves ckey at 0.
        r->ckey = 48 + int(int8_t(value & 0xFF));
      }
      log_debugfx(fn, "Input mode is MENU - p_vm->reg->ckey=%c [%d] ", r->ckey, r->ckey);
      break;
    case STATE_INPUT_MODE_NUMBER:
      if (key) {
        p_vm->dreg->edition = 268;
        r->ckey = ch;
        // Keys build the number digit by digit: 47 followed by '1' gives 471. Nothing in this case
        // clears lcn, so it must be 0 before the first key. Other keys change only ckey.
        if (is_digit(ch)) r->lcn = r->lcn * 10 + uint32_t(ch - '0');
      } else {
        p_vm->dreg->edition = 267;
        // A number that arrives whole needs no closing key, so it is delivered as if '#' had been
        // pressed after it.
        r->ckey = '#';
        r->lcn = value;
      }
      log_debugfx(fn, "Input mode is NUMBER - p_vm->reg->lcn=%d ", int(r->lcn));
      break;
    case STATE_INPUT_MODE_YES_NO:
      if (key) {
        p_vm->dreg->edition = 268;
        r->ckey = ch;
      } else {
        p_vm->dreg->edition = 267;
        // An event that is no key can answer too: value 7 counts as '*', any other value as '#'.
        r->ckey = value == 7 ? '*' : '#';
      }
      log_debugfx(fn, "Input mode is YES_NO - p_vm->reg->ckey=%c [%d] ", r->ckey, r->ckey);
      break;
    case STATE_INPUT_MODE_VERIFY:
    case STATE_INPUT_MODE_VERIFY_NEGATIVE:
    case STATE_INPUT_MODE_VERIFY_OPTIONAL:
      // Only readers 4 and 5 can answer a verification. An event from readers 1 to 3 is still
      // delivered with cnew set, but with lcn 0, so it does not pass for a verified card.
      if (p_readerid == 4 || p_readerid == 5) {
        r->ckey = '#';
        r->lcn = value;
        lookup = true;
      } else {
        r->lcn = 0;
      }
      break;
    default:
      if (key) {
        r->ckey = ch;
        if (r->inm == STATE_INPUT_MODE_DIGITS3) {
          if (is_digit(ch)) {
            static const uint32_t place[3] = {100, 10, 1};
            if (r->jy >= 0 && r->jy <= 2) {
              // Replaces one decimal place and keeps the others: with lcn 123, jy 1 and key '7', p
              // is 10 and old is 2, so 123 - 20 + 70 gives 173.
              uint32_t p = place[r->jy];
              uint32_t old = (r->lcn / p) % 10;
              r->lcn = r->lcn - old * p + uint32_t(ch - '0') * p;
            }
            // The third digit closes the entry like '#', and moves jx by two in all, one here and
            // one below.
            if (r->jy == 2) {
              r->ckey = '#';
              p_vm->xreg->jx += 1;
            }
            r->jy += 1;
            p_vm->xreg->jx += 1;
          } else if (ch == '#') {
            // Makes up for the digits not typed, so that jx ends 4 further either way: three
            // digits add 1, 1 and 2, while one digit and '#' add 1 and 3.
            p_vm->xreg->jx += 4 - r->jy;
          }
        } else if (is_digit(ch)) {
          r->lcn = r->lcn * 10 + uint32_t(ch - '0');
        } else if (ch == '#') {
          // Typed digits only collect in lcn; '#' starts the lookup. A card or a whole number
          // takes the other branch and is looked up at once.
          lookup = true;
        }
      } else {
        r->ckey = '#';
        r->lcn = value;
        lookup = true;
      }
      break;
  }
  log_debugfx(fn, "----- (A) Clocking Received lcn = %u, skipsql=%d ", unsigned(r->lcn), lookup ? 0 : 1);
  if (lookup && db_of(p_vm)) {
    int32_t rc = lookup_card(p_vm);
    // Returning here keeps cnew unset, so a card whose data could not be read is not delivered as
    // a new one.
    if (rc != 0) return rc;
  }
  r->cnew = 1;
  log_debugfx(fn, "PNC: END p_vm->reg->lcn=%d, ce=%d ", int(r->lcn), r->ce);
  return 0;
}

// Works like the card intake but searches emp by number and leaves crid, cdt and ckey alone. When
// no employee matches, xen stays 0 and the names stay empty, yet cnew is set and 0 is returned, so
// the result has to be judged by xen.
int32_t state_process_new_card_xen(vm_t* p_vm, uint32_t p_card_uint32, int32_t p_readerid, int32_t p_data_type) {
  static const char* fn = "state_process_new_card_xen";
  (void)p_data_type;
  if (!reader_id_ok(p_readerid, fn)) return -1;
  vm_registers_t* r = p_vm->reg;
  uint32_t value = cut_16bit(p_vm, p_card_uint32, p_readerid);
  r->lcn = value;
  restart_low_power(p_vm);
  state_ins_seterr(p_vm, 0);
  r->err2[0] = r->xens[0] = r->xedn[0] = r->dts[0] = 0;
  r->xen = 0;
  r->ct = 0;
  r->dt = 0;
  sqlite3* db = db_of(p_vm);
  if (db) {
    sqlrows::Rows rows(db, fn,
                       sqlite3_mprintf("select exdate, enint, dn, en from emp where enint = %u and deleted = 0;",
                                       unsigned(value)));
    if (!rows.ok()) return 1;
    if (rows.next()) {
      r->exdate = rows.i32(0);
      r->xen = rows.i32(1);
      sqlrows::copy_text(r->xedn, sizeof r->xedn, rows.text(2, STATE_TEXT_MAX));
      sqlrows::copy_text(r->xens, sizeof r->xens, rows.text(3, STATE_TEXT_MAX));
      if (r->xens[0]) log_debugfx(fn, "xen lookup returned %d [%s : %s]", r->xen, r->xens, r->xedn);
    } else if (rows.failed()) {
      int code = rows.result();
      log_errorfx(fn, "Error: SQLITE Error (%d) in 1st Select in state_process_new_card_xen", code);
      return sqlbits_handle_error(p_vm, fn, -6, code, "Data Read Error",
                                  "Could not read data (1) from SQL database.");
    }
  }
  r->cnew = 1;
  return 0;
}

namespace {

// A held card older than this is dropped: the door must not open for a
// person who has gone.
constexpr int64_t kHeldCardMs = 10000;

// The machine waits only when it has a program, a valid position in it and the wait flag; a flag
// without a program does not count.
bool machine_waits(const vm_t* p_vm) {
  return p_vm->code != nullptr && p_vm->ip >= 0 && p_vm->reg->_wait != 0;
}

// A card or a typed number, as opposed to a key or the menu key.
bool is_card(uint32_t p_value, int32_t p_data_type) {
  return p_value != 0 && (p_data_type == STATE_DATA_TYPE_CARD || p_data_type == STATE_DATA_TYPE_2);
}

void take(vm_t* p_vm, uint32_t p_value, int32_t p_readerid, int32_t p_data_type) {
  // Noted before the intake runs, so a second read of the same card is recognised even if the
  // lookup fails.
  if (is_card(p_value, p_data_type)) {
    p_vm->data->answered_card = 1;
    p_vm->data->answered_value = p_value;
  }
  if (p_vm->reg->inm == STATE_INPUT_MODE_EMPLOYEE)
    state_process_new_card_xen(p_vm, p_value, p_readerid, p_data_type);
  else
    state_process_new_card(p_vm, p_value, p_readerid, p_data_type);
}

}  // namespace

void state_card_from_board(vm_t* p_vm, uint32_t p_value, int32_t p_readerid, int32_t p_data_type) {
  static const char* fn = "state_card_from_board";
  if (!p_vm || !p_vm->reg || !p_vm->data) return;
  // Keys pass even when the machine waits for nothing; only cards are worth holding.
  if (machine_waits(p_vm) || !is_card(p_value, p_data_type)) {
    take(p_vm, p_value, p_readerid, p_data_type);
    return;
  }
  vm_data_t* d = p_vm->data;
  // Compares the value alone, so the same card shown at another reader of the board is dropped as
  // well.
  if (d->answered_card && d->answered_value == p_value) {
    log_debugfx(fn, "Card %u read again while dvm[%d] answers it: dropped", unsigned(p_value), int(p_vm->addr));
    return;
  }
  if (d->held_card)
    log_errorfx(fn, "Card %u held for dvm[%d] replaced by card %u: it gets no answer\n", unsigned(d->held_value),
                int(p_vm->addr), unsigned(p_value));
  log_debugfx(fn, "Card %u read while dvm[%d] waits for nothing: held for its next card wait", unsigned(p_value),
              int(p_vm->addr));
  d->held_card = 1;
  d->held_value = p_value;
  // Reader and type are kept with the value because the intake needs them later to treat the card
  // as it was read.
  d->held_reader = p_readerid;
  d->held_type = p_data_type;
  // Monotonic time, so setting the wall clock neither ages a held card nor keeps it alive.
  d->held_mono_ms = timebase_mono_ms();
}

void state_card_hand_held(vm_t* p_vm) {
  static const char* fn = "state_card_hand_held";
  vm_data_t* d = p_vm->data;
  if (!d || !d->held_card) return;
  int32_t inm = p_vm->reg->inm;
  // A wait with a deadline belongs to someone's dialogue (an authoriser's
  // card, a second credential): an earlier card is not theirs.
  if (d->seq_timeout_ms != 0 || inm == STATE_INPUT_MODE_VERIFY || inm == STATE_INPUT_MODE_VERIFY_NEGATIVE ||
      inm == STATE_INPUT_MODE_VERIFY_OPTIONAL)
    return;
  // Cleared before the age check and before take(), so a card is handed over at most once, whether
  // it is used or dropped.
  d->held_card = 0;
  // A card held for exactly 10,000 ms is still taken; at 10,001 ms it is dropped.
  if (timebase_mono_ms() - d->held_mono_ms > kHeldCardMs) {
    log_errorfx(fn, "Card %u held for dvm[%d] longer than %d s: dropped\n", unsigned(d->held_value),
                int(p_vm->addr), int(kHeldCardMs / 1000));
    return;
  }
  log_debugfx(fn, "Held card %u handed to the card wait of dvm[%d]", unsigned(d->held_value), int(p_vm->addr));
  take(p_vm, d->held_value, d->held_reader, d->held_type);
}

// Reads inm and ax as they stand, so both must be set for the coming request before this is
// called. The request flag is cleared in the unit and in the machine's registers alike.
extern "C" void state_clear_fp_struct(vm_t* p_vm, fp_reader* p_reader) {
  if (p_reader == nullptr) {
    STATE_VLOG("Clear Struct for Null Reader \n");
    return;
  }
  p_reader->pollmode = 0;
  p_reader->fnew = 0;
  p_reader->ferr = 0;
  p_reader->fpq = 0;
  p_vm->reg->fpq = 0;
  int32_t ax = p_vm->xreg->ax;
  switch (p_vm->reg->inm) {
    case STATE_INPUT_MODE_VERIFY:
    case STATE_INPUT_MODE_VERIFY_OPTIONAL:
      // The card to verify, taken straight from ax: 4711 waits for card 4711. In the negative mode
      // an ax of -4711 gives the same card. lcn is emptied so that a card read earlier is not
      // taken for the answer.
      p_reader->verifycard = ax;
      p_vm->reg->lcn = 0;
      break;
    case STATE_INPUT_MODE_VERIFY_NEGATIVE:
      // -INT_MIN does not exist: no card can be accepted, so identify.
      p_reader->verifycard = ax == INT_MIN ? 0 : -ax;
      p_vm->reg->lcn = 0;
      break;
    default:
      // Other modes expect no particular card, and 0 says so.
      p_reader->verifycard = 0;
      break;
  }
  STATE_VLOG("XAX inm=%d, ax=%d, verifycard=%d \n", int(p_vm->reg->inm), int(ax), int(p_reader->verifycard));
}
