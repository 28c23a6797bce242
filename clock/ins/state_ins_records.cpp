// Employee and card record instructions.
#include "state_ins_records.h"

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>

#include "camera.h"
#include "utils_power.h"
#include "libquelt.h"
#include "opcodes.h"
#include "platform/log.h"
#include "platform/timebase.h"
#include "sqlbits_finger.h"
#include "sqlbits_links.h"
#include "sqlbits_retention.h"
#include "sqlbits_rows.h"
#include "sqlbits_settings.h"
#include "state_interp.h"
#include "state_regs.h"
#include "words.h"

namespace {

using sqlrows::Rows;
using sqlrows::copy_text;

// Runs the instructions that create, change, expire and look up employee and card rows in the
// SQLite database. Handlers take their input from the registers (lcn, xens) or from the byte after
// the opcode, and answer through registers and the error register; their return value is 0 in
// every case. Most statements go through run or run_script, which reduce the outcome to a Step
// that the handler turns into an error code. DELEMP and MANEMP ask last_holder before they
// withdraw a right, and call sqlbits_count_admin once the rows have changed.
constexpr int32_t kInfoEmployeeDeleted = 106;
constexpr int32_t kInfoCardDeleted = 107;

// kPrepare means that nothing was executed, kBusy that the database stayed locked through the
// budget, kFailed any other SQLite error. kDone says only that the statement ran to its end, even
// when it matched no row.
enum class Step { kDone, kPrepare, kBusy, kFailed };

// Record changes are held off while altdb is set. GETEMP tests db alone, so lookups go on in that
// state.
bool usable(vm_t* p_vm) { return p_vm->us->gd->db && !p_vm->us->gd->altdb; }

// Gives tstamp, deleted and exdate the same clock, so they can be compared with each other. The
// cast matches the %lld in the format strings, which take the value as a variadic argument.
long long now_utc() { return (long long)timebase_now(); }

// The library's busy budget, shortened with the terminal's other waits.
int budget_us() { return clock_busy_budget_us(25000); }
// A write with nothing waiting behind it holds the main loop, and the bus
// with it, no longer than the boards tolerate: one wait of 100 ms.
int main_loop_write_budget_us() { return clock_busy_budget_us(300); }

// Reports a failed statement: busy or another failure, read or write.
Step report(vm_t* p_vm, const char* p_fn, int p_rc, bool p_read) {
  // SQLITE_LOCKED is a conflict inside the same connection or shared cache, SQLITE_BUSY one with
  // another connection; callers handle both as a busy database.
  bool busy = p_rc == SQLITE_BUSY || p_rc == SQLITE_LOCKED;
  const char* text = p_read ? (busy ? "Busy Read Error" : "Data Read Error")
                            : (busy ? "Busy Write Error" : "Data Write Error");
  // Reads are reported as -6 and writes as -5, with the SQLite code passed alongside.
  link_handle_error(p_vm, p_fn, p_read ? -6 : -5, p_rc, text, text);
  return busy ? Step::kBusy : Step::kFailed;
}

// One statement with its texts bound in order; p_row sees every row.  A
// statement that cannot be prepared is reported only when p_report_prepare.
Step run(vm_t* p_vm, const char* p_fn, char* p_sql, std::initializer_list<const char*> p_texts,
         bool p_read, const std::function<void(const Rows&)>& p_row = nullptr,
         bool p_report_prepare = true) {
  // Callers hand over a fresh sqlite3_mprintf string and do not touch it afterwards.
  Rows rows(p_vm->us->gd->db, p_fn, p_sql, budget_us());
  bool bound = rows.ok();
  // SQLite numbers its parameters from 1, so the first text goes to the first question mark. The
  // order of p_texts must follow the order of the placeholders.
  int index = 1;
  for (const char* t : p_texts)
    if (bound) bound = rows.bind_text(index++, t);
  // A failed prepare and a failed bind end alike: no row was read or written.
  if (!bound) {
    // The code 7 is SQLITE_NOMEM; it is passed whatever kept the statement from being prepared or
    // bound.
    if (p_report_prepare) link_handle_error(p_vm, p_fn, -1, 7, "Out of Memory", "Out of Memory");
    return Step::kPrepare;
  }
  // A write yields no rows but still needs this loop, because stepping is what executes it.
  while (rows.next())
    if (p_row) p_row(rows);
  if (rows.failed()) return report(p_vm, p_fn, rows.result(), p_read);
  return Step::kDone;
}

// A script of several statements in the library's exec mode.
Step run_script(vm_t* p_vm, const char* p_fn, char* p_sql) {
  vindle_object* obj = nullptr;
  // The script runs without bound parameters, so callers must quote text values into it
  // themselves, as DELEMP does with %Q.
  if (vindle_sql_init_with_exec(&obj, p_vm->us->gd->db, &p_sql, p_fn, 1, budget_us()) != 0 ||
      !obj) {
    // A failed start can still leave an object behind, which has to be released here.
    if (obj) vindle_sql_kill(&obj);
    log_errorfx(p_fn, "Script not started\n");
    return Step::kPrepare;
  }
  while (!obj->stop) vindle_sql(obj);
  // The result is taken out before the kill, which gives up the object holding it.
  int rc = obj->result;
  vindle_sql_kill(&obj);
  // The last statement may leave any of these three codes, and none of them is an error.
  if (rc == SQLITE_DONE || rc == SQLITE_OK || rc == SQLITE_ROW) return Step::kDone;
  // Scripts are reported as writes, hence the false.
  return report(p_vm, p_fn, rc, false);
}

// The card and employee number register lcn as a decimal text.
std::string number_text(uint32_t p_number) { return std::to_string(p_number); }

// Live employees holding a right now (su or admin): p_en alone (p_self)
// or everybody else.  A NULL expiry is no expiry, as in the counts; -1
// when the count cannot be read.
int32_t holders(vm_t* p_vm, const char* p_fn, const char* p_column, const char* p_en, bool p_self) {
  // Stays -1 unless the count row arrives, so an unread count cannot be mistaken for 0.
  int32_t n = -1;
  // A column name cannot be a bound parameter, so p_column is put into the SQL as text and must be
  // one of this code's own literals, su or admin. The employee number is bound. The final false
  // keeps a failed prepare out of the error report; the caller sees only -1.
  Step s = run(p_vm, p_fn,
               sqlite3_mprintf("select count(*) from emp where %s = 1 and (exdate is null or "
                               "exdate = 0 or exdate > %lld) and deleted = 0 and en %s ?;",
                               p_column, now_utc(), p_self ? "=" : "<>"),
               {p_en}, true, [&](const Rows& r) { n = r.i32(0); }, false);
  return s == Step::kDone ? n : -1;
}

// True when p_en is a live holder of the right and nobody else holds it:
// withdrawing it would leave a count of 0, which hands the right to every
// card holder at card intake.  A count that cannot be read is taken as
// the last one.
bool last_holder(vm_t* p_vm, const char* p_fn, const char* p_column, const char* p_en) {
  int32_t mine = holders(p_vm, p_fn, p_column, p_en, true);
  // An unreadable count blocks the withdrawal rather than risking a count of 0.
  if (mine < 0) return true;
  // An employee who does not hold the right, or whose exdate has passed, takes nothing away from
  // the count.
  if (mine == 0) return false;
  // Covers 0 and the -1 of a failed read. With one other live holder the count is 1 and the
  // withdrawal may go ahead.
  return holders(p_vm, p_fn, p_column, p_en, false) <= 0;
}

// Expiring an employee ends both rights at once, so each is checked. On true the error register is
// set and the caller must stop before it writes.
bool refuse_last(vm_t* p_vm, const char* p_fn, const char* p_en) {
  const char* rights[2] = {"su", "admin"};
  for (const char* right : rights)
    if (last_holder(p_vm, p_fn, right, p_en)) {
      log_errorfx(p_fn, "Employee %s is the last %s; refused\n", p_en,
                  right[0] == 's' ? "supervisor" : "administrator");
      state_ins_seterr(p_vm, STATE_ERROR_INVALID_VALUE);
      return true;
    }
  return false;
}

// The holder and template length of a card row; false when there is none.
bool card_holder(vm_t* p_vm, const char* p_fn, uint32_t p_card, std::string* p_en,
                 int32_t* p_fpl) {
  bool found = false;
  // There is no filter on deleted, so the row of a deleted card is found too, along with any
  // template length it still has.
  run(p_vm, p_fn, sqlite3_mprintf("select en, fpl from card where lcn = %u;", p_card), {}, true,
      [&](const Rows& r) {
        found = true;
        *p_en = r.text(0);
        *p_fpl = r.i32(1);
      },
      false);
  // False stands for a missing row and for a failed read alike.
  return found;
}

// The error register cleared, then set when the database cannot take
// records; false when the instruction ends there.
bool begin(vm_t* p_vm) {
  state_ins_seterr(p_vm, 0);
  if (usable(p_vm)) return true;
  state_ins_seterr(p_vm, STATE_ERROR_NO_DATABASE);
  return false;
}

// begin() for an instruction that needs a number in lcn.
bool begin_numbered(vm_t* p_vm) {
  if (!begin(p_vm)) return false;
  // Card and employee numbers start at 1 here; 0 counts as no number given.
  if (p_vm->reg->lcn != 0) return true;
  state_ins_seterr(p_vm, STATE_ERROR_INVALID_VALUE);
  return false;
}

// A statement not prepared or kept busy sets p_error; false when it was not
// prepared, which ends the instruction.
bool settle(vm_t* p_vm, Step p_step, int32_t p_error) {
  // kFailed leaves the error register as it is, since report has already passed the failure on,
  // and the caller carries on as after kBusy.
  if (p_step == Step::kPrepare || p_step == Step::kBusy) state_ins_seterr(p_vm, p_error);
  return p_step != Step::kPrepare;
}

}  // namespace

// Hands an existing card to the employee in xens and revives it if it was deleted. It creates no
// row: for an unknown lcn the update matches nothing and still ends as kDone.
extern "C" int32_t state_ins_assign_card(vm_t* p_vm) {
  const char* fn = "state_ins_assign_card";
  vm_registers_t* r = p_vm->reg;
  STATE_VLOG("[%d] Run: ASSIGNCARD() lcn=%u xens=%s\n", p_vm->ip, r->lcn, r->xens);
  p_vm->ip += 1;
  if (!usable(p_vm)) {
    state_ins_seterr(p_vm, STATE_ERROR_NO_DATABASE);
    return 0;
  }
  state_ins_seterr(p_vm, 0);
  std::string before;
  int32_t fpl = 0;
  // The old holder has to be read before the update overwrites en.
  bool had = card_holder(p_vm, fn, r->lcn, &before, &fpl);
  Step s = run(p_vm, fn,
               sqlite3_mprintf("update card set en = ?, pc = 2, deleted = 0, tstamp = %lld where "
                               "lcn = %u;",
                               now_utc(), r->lcn),
               {r->xens}, false);
  if (s == Step::kPrepare) state_ins_seterr(p_vm, STATE_ERROR_WRITE_FAILED);
  // The previous holder's finger must not clock for the new one.
  if (s == Step::kDone && had && fpl != 0 && before != r->xens) sqlbits_forget_finger(p_vm, r->lcn);
  return 0;
}

// Unlike ASSIGNCARD this creates the row when it is missing. An existing row with the same number
// is replaced as a whole, not merged, so columns left out of the insert fall back to their
// defaults.
extern "C" int32_t state_ins_add_card(vm_t* p_vm) {
  const char* fn = "state_ins_add_card";
  vm_registers_t* r = p_vm->reg;
  STATE_VLOG("[%d] Run: ADDCARD() lcn=%u xens=%s\n", p_vm->ip, r->lcn, r->xens);
  p_vm->ip += 1;
  if (!begin_numbered(p_vm)) return 0;
  std::string before;
  int32_t fpl = 0;
  // Read before the insert, because the replace removes the row that holds fpl.
  bool had = card_holder(p_vm, fn, r->lcn, &before, &fpl);
  // Kept in a local so that the pointer from c_str stays valid until run has bound it.
  std::string scn = number_text(r->lcn);
  // The placeholders are scn, en and asu in that order. Card 1234 gets lcn 1234, ecn 1234 and scn
  // '1234'.
  Step s = run(p_vm, fn,
               sqlite3_mprintf("insert or replace into card (lcn, ecn, scn, en, pc, cnv, asu, "
                               "seqid, fpsec, deleted, tstamp) values (%u, %u, ?, ?, 2, 4, ?, 0, "
                               "1, 0, %lld);",
                               r->lcn, r->lcn, now_utc()),
               {scn.c_str(), r->xens, p_vm->data->lastsu}, false);
  // The replaced row's template went with it; the units still hold it.
  if (s == Step::kDone && had && fpl != 0) sqlbits_forget_finger(p_vm, r->lcn);
  return 0;
}

// Creates an employee from a number alone. With lcn 57 the row gets en '57', enint 57, dn
// 'Employee 57', fn 'Employee' and ln '57', with neither right set.
extern "C" int32_t state_ins_add_emp(vm_t* p_vm) {
  const char* fn = "state_ins_add_emp";
  vm_registers_t* r = p_vm->reg;
  STATE_VLOG("[%d] Run: ADDEMP() lcn=%u\n", p_vm->ip, r->lcn);
  p_vm->ip += 1;
  if (!begin_numbered(p_vm)) return 0;
  std::string en = number_text(r->lcn);
  char dn[STATE_TEXT_SIZE];
  snprintf(dn, sizeof dn, "Employee %u", r->lcn);
  // Taken once so that careatime, cstattime and tstamp of the row are equal.
  long long now = now_utc();
  // The five placeholders are en, dn, ln, pass and asu, in the order of the list below. exdate is
  // not named and so takes the column's default.
  Step s = run(p_vm, fn,
               sqlite3_mprintf("insert or replace into emp (en, enint, pc, dn, fn, ln, su, admin, "
                               "pass, deptid, asu, carea, cstat, careatime, cstattime, deleted, "
                               "tstamp) values (?, %u, 2, ?, 'Employee', ?, 0, 0, ?, %d, ?, 0, 0, "
                               "%lld, %lld, 0, %lld);",
                               r->lcn, p_vm->data->lastsu_deptid, now, now, now),
               {en.c_str(), dn, en.c_str(), p_vm->us->gd->DefaultEmpPass, p_vm->data->lastsu},
               false);
  if (!settle(p_vm, s, STATE_ERROR_WRITE_FAILED)) return 0;
  // The display name is put into cedn only once the row has been written.
  if (s == Step::kDone) copy_text(r->cedn, STATE_TEXT_SIZE, dn);
  // The new row has su 0 and admin 0, so replacing an existing employee can change the number of
  // holders.
  sqlbits_count_admin(p_vm);
  return 0;
}

// Marks the card as deleted but keeps its row, which is why the holder can still be read for the
// info clocking afterwards.
extern "C" int32_t state_ins_del_card(vm_t* p_vm) {
  const char* fn = "state_ins_del_card";
  vm_registers_t* r = p_vm->reg;
  STATE_VLOG("[%d] Run: DELCARD() lcn=%u\n", p_vm->ip, r->lcn);
  p_vm->ip += 1;
  if (!begin(p_vm)) return 0;
  // The camera is stopped only around the two reader calls. No return may be put between stop and
  // start, or the camera would stay off.
  utils_cam_stop(p_vm);
  quelt_delete_finger(p_vm->fpreader1, int32_t(r->lcn), -1, 1);
  quelt_delete_finger(p_vm->fpreader2, int32_t(r->lcn), -1, 1);
  utils_cam_start(p_vm);
  long long now = now_utc();
  // deleted holds the time of deletion, not a flag; 0 means live, which is what the other queries
  // test for.
  Step s = run(p_vm, fn,
               sqlite3_mprintf("update card set deleted = %lld, tstamp = %lld where lcn = %u;",
                               now, now, r->lcn),
               {}, false);
  if (s == Step::kPrepare) return 0;
  std::string en;
  // Works after the update because the query does not filter on deleted. en stays empty when no
  // card has this number.
  s = run(p_vm, fn, sqlite3_mprintf("select en from card where lcn = %u;", r->lcn), {}, true,
          [&](const Rows& row) { en = row.text(0, STATE_TEXT_SIZE - 1); });
  if (s == Step::kPrepare) return 0;
  sqlbits_add_info_clocking(p_vm, kInfoCardDeleted, en.c_str(), r->lcn, 0, "", 0);
  return 0;
}

namespace {

// found is needed beside exdate, because an exdate of 0 is a valid row without expiry.
struct EmpRow {
  std::string en;
  int64_t exdate = 0;
  bool found = false;
};

// Starts an instruction on the live employee rows numbered lcn and reads
// the first (p_first) or the last.  Returns false when the instruction
// ends (its error set).
bool open_emp(vm_t* p_vm, const char* p_fn, bool p_first, EmpRow* p_emp) {
  if (!begin(p_vm)) return false;
  Step s = run(p_vm, p_fn,
               sqlite3_mprintf("select en, exdate from emp where enint = %u and deleted = 0%s;",
                               p_vm->reg->lcn, p_first ? " limit 1" : ""),
               {}, true,
               [&](const Rows& r) {
                 // Without the limit the callback runs for each matching row and overwrites the
                 // one before, which leaves the last.
                 p_emp->found = true;
                 // Cut to what a text register can hold with its terminator.
                 p_emp->en = r.text(0, STATE_TEXT_SIZE - 1);
                 p_emp->exdate = r.i64(1);
               },
               false);
  return settle(p_vm, s, STATE_ERROR_NO_DATABASE);
}

}  // namespace

// Deletes by expiry: exdate is set to now while deleted stays 0, so that UNDELEMP can find the row
// again. The employee's cards lose their holder in the same transaction.
extern "C" int32_t state_ins_del_emp(vm_t* p_vm) {
  const char* fn = "state_ins_del_emp";
  vm_registers_t* r = p_vm->reg;
  STATE_VLOG("[%d] Run: DELEMP() lcn=%u\n", p_vm->ip, r->lcn);
  p_vm->ip += 1;
  EmpRow emp;
  if (!open_emp(p_vm, fn, true, &emp)) return 0;
  const std::string& en = emp.en;
  long long now = now_utc();
  // With now at 1000, an exdate of 900 is refused as expired, while 0 or 2000 goes on and is
  // replaced by 1000.
  if (!emp.found) {
    state_ins_seterr(p_vm, STATE_ERROR_EMPLOYEE_NOT_FOUND);
  } else if (emp.exdate > 0 && emp.exdate < now) {
    state_ins_seterr(p_vm, STATE_ERROR_EMPLOYEE_EXPIRED);
  } else {
    // Has to come before the script, as the count must still include this employee.
    if (refuse_last(p_vm, fn, en.c_str())) return 0;
    // One transaction keeps the employee and the cards in step: without it, cards could stay
    // assigned to an expired employee. %Q quotes and escapes en, as the script has no bound
    // parameters.
    Step s = run_script(p_vm, fn,
                        sqlite3_mprintf("begin; update emp set exdate = %lld, pc = 2, tstamp = "
                                        "%lld where en = %Q; update card set en = '', pc = 2, "
                                        "tstamp = %lld where en = %Q; commit;",
                                        now, now, en.c_str(), now, en.c_str()));
    if (s == Step::kPrepare) return 0;
    if (s == Step::kBusy) state_ins_seterr(p_vm, STATE_ERROR_WRITE_FAILED);
  }
  sqlbits_count_admin(p_vm);
  // Only a missing employee ends here; an expired one goes on to the finger sync and the info
  // clocking.
  if (!emp.found) return 0;
  // Runs after the script, which has by then cleared en on the employee's cards.
  sqlbits_sync_delete_fingers(p_vm);
  sqlbits_add_info_clocking(p_vm, kInfoEmployeeDeleted, en.c_str(), r->lcn, 0, r->dts, 0);
  return 0;
}

// Clears the expiry of every live row with this number, though only the last one read decides
// whether to go on. Cards are not given back, since DELEMP emptied their en; they need ASSIGNCARD.
extern "C" int32_t state_ins_undel_emp(vm_t* p_vm) {
  const char* fn = "state_ins_undel_emp";
  vm_registers_t* r = p_vm->reg;
  STATE_VLOG("[%d] Run: UNDELEMP() lcn=%u\n", p_vm->ip, r->lcn);
  p_vm->ip += 1;
  EmpRow emp;
  if (!open_emp(p_vm, fn, false, &emp)) return 0;
  if (!emp.found) {
    state_ins_seterr(p_vm, STATE_ERROR_EMPLOYEE_NOT_FOUND);
    return 0;
  }
  // Any other value passes, including an expiry date still in the future, which is cleared as
  // well.
  if (emp.exdate == 0) {
    state_ins_seterr(p_vm, STATE_ERROR_EMPLOYEE_NOT_DELETED);
    return 0;
  }
  Step s = run_script(p_vm, fn,
                      sqlite3_mprintf("update emp set exdate = 0, pc = 2, tstamp = %lld where "
                                      "enint = %u and deleted = 0;",
                                      now_utc(), r->lcn));
  if (s == Step::kBusy) state_ins_seterr(p_vm, STATE_ERROR_WRITE_FAILED);
  return 0;
}

// Grants or withdraws one right for the employee in xens, chosen by the operand byte: 0 and 1 set
// and clear admin, 3 and 4 set and clear su. Other values, 2 among them, do nothing.
extern "C" int32_t state_ins_man_emp(vm_t* p_vm) {
  const char* fn = "state_ins_man_emp";
  vm_registers_t* r = p_vm->reg;
  int32_t action = int8_t(p_vm->code[p_vm->ip + 1]);
  STATE_VLOG("[%d] Run: MANEMP(%d) xens=%s\n", p_vm->ip, action, r->xens);
  // Moved past opcode and operand before the first return, so an ignored action does not run
  // again.
  p_vm->ip += 2;
  if (!usable(p_vm)) return 0;
  // Points only at the literals below, which is why it can go into the SQL as text.
  const char* set = nullptr;
  switch (action) {
    case 0: set = "admin = 1"; break;
    case 1: set = "admin = 0"; break;
    case 3: set = "su = 1"; break;
    case 4: set = "su = 0"; break;
    default: return 0;
  }
  // Only the two withdrawals are checked; granting a right cannot lower a count.
  if ((action == 1 && last_holder(p_vm, fn, "admin", r->xens)) ||
      (action == 4 && last_holder(p_vm, fn, "su", r->xens))) {
    log_errorfx(fn, "Employee %s holds the last such right; refused\n", r->xens);
    state_ins_seterr(p_vm, STATE_ERROR_INVALID_VALUE);
    return 0;
  }
  Step s = run(p_vm, fn,
               sqlite3_mprintf("update emp set %s, pc = 2, tstamp = %lld where en = ?;", set,
                               now_utc()),
               {r->xens}, false);
  if (!settle(p_vm, s, STATE_ERROR_WRITE_FAILED)) return 0;
  // The update may have added or removed a holder, so the rights are counted anew.
  sqlbits_count_admin(p_vm);
  return 0;
}

namespace {

// The order is a contract with fill, which reads by position: dn is 0, cstat is 6, area.desc is 9.
// A new column belongs at the end, or fill has to change with it.
const char kEmpColumns[] =
    "emp.dn, emp.en, emp.exdate, emp.admin, emp.su, emp.carea, emp.cstat, emp.careatime, "
    "emp.cstattime, area.desc";

// An employee's current area is shown when it has a live row; without one
// the employee is still found.
const char kAreaJoin[] = "left join area on area.id = emp.carea and area.deleted = 0";

// Copies one row selected with kEmpColumns into the employee registers. Texts are cut to
// STATE_TEXT_SIZE - 1 characters to leave room for the terminator.
void fill(vm_t* p_vm, const Rows& p_row, bool p_by_number) {
  vm_registers_t* r = p_vm->reg;
  copy_text(r->cedn, STATE_TEXT_SIZE, p_row.text(0, STATE_TEXT_SIZE - 1));
  copy_text(r->cen, STATE_TEXT_SIZE, p_row.text(1, STATE_TEXT_SIZE - 1));
  r->eexd = p_row.i32(2);
  // Only a lookup by employee number writes the exdate register; a lookup by card fills eexd
  // alone.
  if (p_by_number) r->exdate = p_row.i32(2);
  r->cia = p_row.i32(3);
  r->cisu = p_row.i32(4);
  r->aa = p_row.i32(5);
  r->td = p_row.i32(6);
  // Word 4 goes with a cstat other than 0, word 5 with 0.
  copy_text(r->tds, STATE_TEXT_SIZE, link_word(r->td != 0 ? 4 : 5));
  r->aat = p_row.i32(7);
  r->tdt = p_row.i32(8);
  copy_text(r->aas, STATE_TEXT_SIZE, p_row.text(9, STATE_TEXT_SIZE - 1));
}

}  // namespace

// Looks lcn up as an employee number first when the operand is 1, then as a card number if that
// found nobody; other modes go straight to the card. In mode 1 with lcn 57, employee 57 wins over
// the holder of card 57.
extern "C" int32_t state_ins_getemp(vm_t* p_vm) {
  const char* fn = "state_ins_getemp";
  vm_registers_t* r = p_vm->reg;
  int32_t mode = int8_t(p_vm->code[p_vm->ip + 1]);
  STATE_VLOG("[%d] Run: GETEMP(%d) lcn=%u\n", p_vm->ip, mode, r->lcn);
  p_vm->ip += 2;
  state_ins_seterr(p_vm, 0);
  if (!p_vm->us->gd->db) {
    state_ins_seterr(p_vm, STATE_ERROR_NO_DATABASE);
    return 0;
  }
  bool found = false;
  if (mode == 1) {
    Step s = run(p_vm, fn,
                 sqlite3_mprintf("select %s from emp %s where emp.enint = %u and emp.deleted = 0 "
                                 "limit 1;",
                                 kEmpColumns, kAreaJoin, r->lcn),
                 {}, true,
                 [&](const Rows& row) {
                   found = true;
                   fill(p_vm, row, true);
                 },
                 false);
    if (!settle(p_vm, s, STATE_ERROR_NO_DATABASE)) return 0;
  }
  if (!found) {
    // Cards with an empty en are left out because DELEMP leaves them behind without a holder.
    Step s = run(p_vm, fn,
                 sqlite3_mprintf("select %s from card join emp on emp.en = card.en %s where "
                                 "card.lcn = %u and card.deleted = 0 and card.en <> '' and "
                                 "emp.deleted = 0;",
                                 kEmpColumns, kAreaJoin, r->lcn),
                 {}, true,
                 [&](const Rows& row) {
                   found = true;
                   // Only a match through a card sets cic and cie to 1; a match by employee number
                   // leaves both as they were.
                   r->cic = 1;
                   r->cie = 1;
                   fill(p_vm, row, false);
                 },
                 false);
    if (!settle(p_vm, s, STATE_ERROR_NO_DATABASE)) return 0;
  }
  if (!found) {
    // The employee registers are not cleared, so they still hold whatever an earlier instruction
    // put there.
    state_ins_seterr(p_vm, STATE_ERROR_EMPLOYEE_NOT_FOUND);
    r->cie = 0;
  }
  return 0;
}

// Records a card number nobody knows, up to a configured number of live rows. Failures are logged
// and leave the error register alone.
extern "C" int32_t state_ins_unknowncard(vm_t* p_vm) {
  const char* fn = "state_ins_unknowncard";
  vm_registers_t* r = p_vm->reg;
  STATE_VLOG("[%d] Run: UNKNOWNCARD() lcn=%u\n", p_vm->ip, r->lcn);
  p_vm->ip += 1;
  globaldata_t* gd = p_vm->us->gd;
  // A limit of 0 or less turns the recording off.
  if (!usable(p_vm) || gd->MaxUnknownCards <= 0) return 0;
  // Starts below 0 so that a count that was never filled in is caught with the failed ones.
  int32_t count = -1;
  if (vindle_get_int32_from_sql_timeout(gd->db, fn,
                                        "select count(*) from unknowncard where deleted = 0;",
                                        &count, main_loop_write_budget_us()) != 0 ||
      count < 0) {
    log_errorfx(fn, "Unknown cards not counted; card %u not recorded\n", r->lcn);
    return 0;
  }
  // With a limit of 50, the card is recorded at 49 rows and dropped at 50.
  if (count >= gd->MaxUnknownCards) return 0;
  if (vindle_sql_single_statement_timeout(gd->db, fn, main_loop_write_budget_us(),
                                          "insert into unknowncard (lcn, tstamp) values (%u, %lld);",
                                          r->lcn, now_utc()) != 0)
    log_errorfx(fn, "Unknown card %u not recorded\n", r->lcn);
  return 0;
}

extern "C" int32_t state_ins_delete_db_entries(vm_t* p_vm) {
  STATE_VLOG("[%d] Run: DELETE_DB_ENTRIES() cursor %d\n", p_vm->ip, sqlbits_purge_cursor());
  // One committed batch a slice; the machine waits on the instruction while
  // the purge goes on.
  int32_t ip = p_vm->ip;
  // This handler does not move ip itself; whether the purge call did is read from the comparison
  // below.
  int deleted = sqlbits_delete_db_entries(p_vm);
  // _wait becomes 1 only when this slice deleted something and ip still points at the instruction.
  // If nothing was deleted, or ip has moved on, it becomes 0.
  p_vm->reg->_wait = deleted && p_vm->ip == ip ? 1 : 0;
  return 0;
}

// Binds each opcode to its handler. An instruction added above also needs its line here to be
// reached.
extern "C" void state_ins_records_register(void) {
  state_register_handler(OP_ASSIGNCARD, state_ins_assign_card);
  state_register_handler(OP_ADDCARD, state_ins_add_card);
  state_register_handler(OP_ADDEMP, state_ins_add_emp);
  state_register_handler(OP_DELCARD, state_ins_del_card);
  state_register_handler(OP_DELEMP, state_ins_del_emp);
  state_register_handler(OP_UNDELEMP, state_ins_undel_emp);
  state_register_handler(OP_MANEMP, state_ins_man_emp);
  state_register_handler(OP_GETEMP, state_ins_getemp);
  state_register_handler(OP_UNKNOWNCARD, state_ins_unknowncard);
  state_register_handler(OP_DELETE_DB_ENTRIES, state_ins_delete_db_entries);
}
