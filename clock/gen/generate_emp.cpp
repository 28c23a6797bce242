// Employee list, lookup and details pages.
//
// The list statements are built in 250-character registers, so they are
// written short.  List, count and offset queries share one row filter: an
// entry whose shown text would be NULL or empty never reaches the display
// list, so the filter leaves such rows out of the offset query too, and
// enint orders employees with equal last names the same way in both.
#include "generate_emp.h"

#include <initializer_list>

#include "generate_writer.h"
#include <stdio.h>

#include "platform/log.h"
#include "platform/pathroot.h"

using gen::begin;
using gen::blank;
using gen::item;
using gen::word;

namespace {


// p_reg += the live-employee condition at the moment in dx.
void live_filter(gen::writer& w, int32_t p_reg) {
  // The caller must have loaded dx. With dx 1000 the text ends in "exdate>1000)", so an employee
  // expiring exactly then is left out, while a null or 0 date never expires. The text starts with
  // "where", so further conditions must begin with " and".
  w.strcatc(p_reg, "where deleted=0 and (ifnull(exdate,0)=0 or exdate>");
  w.strcatr(p_reg, STATE_REG_DX);
  w.strcatc(p_reg, ")");
}

// p_to := the count of live employees with p_extra.
void count_into(gen::writer& w, int32_t p_to, const char* p_extra) {
  // sa is only scratch space here and its old content is lost. All counts must therefore be taken
  // before a display line is built in sa.
  w.clrreg(STATE_REG_SA);
  w.strcatc(STATE_REG_SA, "select count(*) from emp ");
  live_filter(w, STATE_REG_SA);
  w.strcatc(STATE_REG_SA, p_extra);
  w.strcatc(STATE_REG_SA, ";");
  w.sqlstr(p_to, STATE_REG_SA);
}

// Gives for example "word (12)". p_reg is cleared first because the string calls append, so it
// must not be the register that holds the count.
void count_line(gen::writer& w, int32_t p_reg, int32_t p_word, int32_t p_count) {
  w.clrreg(p_reg);
  w.strcatw(p_reg, p_word);
  w.strcatc(p_reg, " (");
  w.strcatr(p_reg, p_count);
  w.strcatc(p_reg, ")");
}

// One choice of the list menu, kept as data so that the key test, the row filter and the shown
// text of a choice stay together.
struct Group {
  // The value kept in ex; the key that selects the group is the same digit, '0' + ex.
  int32_t ex;
  const char* condition;  // after the live filter; drops rows without shown text
  const char* select;
};

const Group kGroups[] = {
    {1, " and cstat=1 and fn||ln is not null",
     "select substr(fn||' '||ln||'              ',1,14)||' '||strftime('%H:%M',"
     "ifnull(cstattime,0),'unixepoch','localtime') from emp "},
    {2, " and cstat=0 and dn<>''", "select dn from emp "},
    {3, " and dn is not null",
     "select substr(dn||'                  ',1,18)||' '||(case when cstat=1 then 'I' else 'O' "
     "end) from emp "},
};

// sb takes sc, sc takes sd, sd is emptied for the next line.
void scroll(gen::writer& w) {
  w.clrreg(STATE_REG_SB);
  w.strcatr(STATE_REG_SB, STATE_REG_SC);
  w.clrreg(STATE_REG_SC);
  w.strcatr(STATE_REG_SC, STATE_REG_SD);
  w.clrreg(STATE_REG_SD);
}

// A flag that is neither 0 nor 1 appends nothing, leaving only the label on the line.
void yes_no(gen::writer& w, int32_t p_reg, int32_t p_flag) {
  {
    gen_if yes(w.buf, &w.pos, OP_IF_EQ, p_flag, 1);
    w.strcatw(p_reg, 45);
  }
  gen_if no(w.buf, &w.pos, OP_IF_EQ, p_flag, 0);
  w.strcatw(p_reg, 46);
}

// Shows whatever sa to sd hold at that moment. The star test can be left out for a last page,
// where the sequence is about to end anyway.
void details_page(gen::writer& w, int32_t p_hold, bool p_quit = true) {
  w.page(item(MSG_SA), item(MSG_SB), item(MSG_SC), item(MSG_SD), p_hold);
  w.delay(4000);
  if (p_quit) w.quit_on_star();
}

}  // namespace

extern "C" int32_t state_generate_sequence_show_employee_list(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Show Employee List Sequence\n");
  gen::writer w{p_vm, nullptr};
  // The writer starts with a null buffer, so nothing may be emitted unless begin succeeds.
  if (!begin(w, __func__)) return -1;

  // Emitted first so that its position is known to the timeouts below.
  int32_t bookmark_cancel = w.cancel_block(nullptr);

  w.op(OP_CLEARREG);
  w.page(word(161), blank(), blank(), blank(), 9);
  // The time is taken once, so the three counts and the list apply the same expiry moment even if
  // the user is slow to choose.
  w.copyreg(STATE_REG_DX, STATE_REG_CLOCK);
  count_into(w, STATE_REG_AX, " and cstat=1");
  count_into(w, STATE_REG_BX, " and cstat=0");
  count_into(w, STATE_REG_CX, "");
  count_line(w, STATE_REG_SA, 162, STATE_REG_AX);
  count_line(w, STATE_REG_SB, 163, STATE_REG_BX);
  count_line(w, STATE_REG_SC, 164, STATE_REG_CX);
  w.page(word(161), item(MSG_SA), item(MSG_SB), item(MSG_SC), 9);
  w.timeout(8000, bookmark_cancel);

  // The group: 1 in, 2 out, 3 all.
  int32_t bookmark_choice = w.pos;
  // 0 marks "no group yet". It is set again on every pass because the test after the key checks
  // relies on it.
  w.setreg(STATE_REG_EX, 0);
  w.setreg(STATE_REG_INM, STATE_INPUT_MODE_MENU);
  w.input(0, 0, INPUT_TYPE_ANY_KEY);
  w.quit_on_star();
  // This loop runs while generating and writes one key test per group; at run time at most one of
  // them matches.
  for (const Group& g : kGroups) {
    gen_if chosen(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CKEY, '0' + g.ex);
    w.setreg(STATE_REG_EX, g.ex);
  }
  {
    // A key such as 7 matches no group, so ex is still 0 and the question is asked again.
    gen_if other(w.buf, &w.pos, OP_IF_EQ, STATE_REG_EX, 0);
    w.jumpa(bookmark_choice);
  }

  w.clrreg(STATE_REG_SA);
  // The filter is collected apart from the select because the offset query further down needs the
  // same filter with a different select.
  w.clrreg(STATE_REG_SE);
  for (const Group& g : kGroups) {
    gen_if chosen(w.buf, &w.pos, OP_IF_EQ, STATE_REG_EX, g.ex);
    live_filter(w, STATE_REG_SE);
    w.strcatc(STATE_REG_SE, g.condition);
    w.strcatc(STATE_REG_SA, g.select);
  }
  // The filter goes behind the select. Choice 2 yields "select dn from emp where deleted=0 and
  // (...) and cstat=0 and dn<>'' order by ln,enint;".
  w.strcatr(STATE_REG_SA, STATE_REG_SE);
  w.strcatc(STATE_REG_SA, " order by ln,enint;");
  w.sqlstr(STATE_REG_LIST, STATE_REG_SA);
  w.timeout(8000, bookmark_cancel);
  // ax is the offset of the entry at the top of the page, so a fresh list starts at 0.
  w.setreg(STATE_REG_AX, 0);

  int32_t bookmark_list = w.pos;
  w.page(item(MSG_LIST_ITEM0), item(MSG_LIST_ITEM1), item(MSG_LIST_ITEM2), item(MSG_LIST_ITEM3), 9);
  w.setreg(STATE_REG_INM, STATE_INPUT_MODE_NUMBER);
  w.input(0, 0, INPUT_TYPE_LIST);
  {
    // 5 opens the entry at the top of the page.
    gen_if open(w.buf, &w.pos, OP_IF_EQ, STATE_REG_LCN, 5);
    // Finds the employee by position: the same filter and order as the list make row ax here the
    // row shown on top. With ax 3 this is the fourth employee. A change to either query's filter
    // or order must be made in both.
    w.clrreg(STATE_REG_SA);
    w.strcatc(STATE_REG_SA, "select enint from emp ");
    w.strcatr(STATE_REG_SA, STATE_REG_SE);
    w.strcatc(STATE_REG_SA, " order by ln,enint limit 1 offset ");
    w.strcatr(STATE_REG_SA, STATE_REG_AX);
    w.strcatc(STATE_REG_SA, " ;");
    // The employee number replaces the typed 5 in lcn, ready for getemp.
    w.sqlstr(STATE_REG_LCN, STATE_REG_SA);
    w.getemp(1);
    w.runscript(STATE_SEQUENCE_SHOW_EMPLOYEE_DETAILS_PART2);
    w.op(OP_EXITSEQ);  // only when the pages could not be loaded
  }
  // Either key blanks the page and ends the sequence; any other input falls through to the jump
  // back to the list.
  for (int32_t key : {gen::kKeyStar, gen::kKeyHash}) {
    gen_if done(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CKEY, key);
    w.blank_page();
    w.op(OP_EXITSEQ);
  }
  w.jumpa(bookmark_list);
  return w.copy(__func__);
}

extern "C" int32_t state_generate_sequence_show_employee_details(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Show Employee Details Sequence code\n");
  gen::writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;

  int32_t bookmark_cancel = w.cancel_block(get_word(63));

  w.timeout(10000, bookmark_cancel);
  w.page(word(12), blank(), word(2), word(40), 8, gen::kCentred);
  w.setreg(STATE_REG_AX, 0);
  w.setreg(STATE_REG_INM, STATE_INPUT_MODE_CARD);
  w.op(OP_WAITC);
  w.getemp(1);
  {
    // The details pages only print registers, so a failed lookup has to end here, before they are
    // started.
    gen_if failed(w.buf, &w.pos, OP_IF_NE, STATE_REG_ERR, 0);
    state_generate_sequence_message_failed(p_vm, w.buf, &w.pos, 0, get_word(63), 0);
    w.op(OP_EXITSEQ);
  }
  w.runscript(STATE_SEQUENCE_SHOW_EMPLOYEE_DETAILS_PART2);
  w.op(OP_EXITSEQ);
  return w.copy(__func__);
}

// Expects the employee's registers to be loaded already; both sequences that start it call getemp
// first. The pages move upwards under a fixed name line: each new entry is written to sd and
// scroll lifts the earlier ones.
extern "C" int32_t state_generate_sequence_show_employee_details_part2(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Show Employee Details Sequence code\n");
  gen::writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;

  int32_t bookmark_cancel = w.cancel_block(get_word(63));
  w.timeout(10000, bookmark_cancel);

  // All four lines are built by appending, so text left by the calling sequence, such as the
  // list's query in sa, must go first.
  for (int32_t r : {STATE_REG_SA, STATE_REG_SB, STATE_REG_SC, STATE_REG_SD}) w.clrreg(r);
  w.strcatr(STATE_REG_SA, STATE_REG_CEDN);
  w.strcatw(STATE_REG_SB, 66);
  w.strcatr(STATE_REG_SB, STATE_REG_CEN);

  {
    // The expiry pages lead on to the others.
    gen_if expires(w.buf, &w.pos, OP_IF_NE, STATE_REG_EEXD, 0);
    w.strcatw(STATE_REG_SC, 73);
    w.strcati(STATE_REG_SC, STATE_REG_EEXD, STRCATI_DATE);
    details_page(w, 1000);
    w.clrreg(STATE_REG_SB);
    w.strcatr(STATE_REG_SB, STATE_REG_SC);
    w.clrreg(STATE_REG_SC);
    details_page(w, 8);
  }

  // P1: direction and its time.
  w.clrreg(STATE_REG_SC);
  w.strcatw(STATE_REG_SC, 67);
  w.strcatr(STATE_REG_SC, STATE_REG_TDS);
  w.clrreg(STATE_REG_SD);
  w.strcatw(STATE_REG_SD, 70);
  w.strcati(STATE_REG_SD, STATE_REG_TDT, STRCATI_TIME);
  details_page(w, 1000);

  scroll(w);
  w.strcatw(STATE_REG_SD, 68);
  w.strcatr(STATE_REG_SD, STATE_REG_AA);
  w.strcatc(STATE_REG_SD, " ");
  w.strcatr(STATE_REG_SD, STATE_REG_AAS);
  details_page(w, 8);

  scroll(w);
  w.strcatw(STATE_REG_SD, 70);
  w.strcati(STATE_REG_SD, STATE_REG_AAT, STRCATI_TIME);
  details_page(w, 8);

  scroll(w);
  w.strcatw(STATE_REG_SD, 71);
  yes_no(w, STATE_REG_SD, STATE_REG_CISU);
  details_page(w, 8);

  scroll(w);
  w.strcatw(STATE_REG_SD, 72);
  yes_no(w, STATE_REG_SD, STATE_REG_CIA);
  details_page(w, 8);

  scroll(w);
  details_page(w, 8);
  scroll(w);
  details_page(w, 8, false);

  w.blank_page();
  w.op(OP_EXITSEQ);
  return w.copy(__func__);
}

// ---- Employee administration ----

namespace {

constexpr int32_t kClockingDelEmployee = 20;
constexpr int32_t kClockingUsbExportCsv = 17;
constexpr int32_t kClockingEmpRights = 47;
constexpr int32_t kClockingUsbImportExport = 1;
constexpr int32_t kClockingUsbImportExport2 = 39;

// The target is a position already emitted, such as the cancel block or the start of a question,
// so this jumps backwards only.
void jump_if(gen::writer& w, uint8_t p_op, int32_t p_reg, int32_t p_value, int32_t p_target) {
  gen_if cond(w.buf, &w.pos, p_op, p_reg, p_value);
  w.jumpa(p_target);
}

// The failure screen when err is set, the success screen otherwise; then
// the end.
void outcome(gen::writer& w, const char* p_action, int32_t p_broadcast = 0) {
  {
    // Reads err as the last operation left it, so nothing that changes err may come between that
    // operation and this block.
    gen_if failed(w.buf, &w.pos, OP_IF_NE, STATE_REG_ERR, 0);
    state_generate_sequence_message_failed(w.vm, w.buf, &w.pos, 0, p_action, p_broadcast);
    // Keeps a failure from running on into the success screen.
    w.op(OP_EXITSEQ);
  }
  state_generate_sequence_message_success(w.vm, w.buf, &w.pos, 0, p_action, p_broadcast);
  w.op(OP_EXITSEQ);
}

// Sets err before the screen because the screen shows the error's text. It always ends the
// sequence, so callers place it inside a condition.
void fail_with(gen::writer& w, int32_t p_error, const char* p_action) {
  w.setreg(STATE_REG_ERR, p_error);
  state_generate_sequence_message_failed(w.vm, w.buf, &w.pos, 0, p_action, 0);
  w.op(OP_EXITSEQ);
}

// One rights question: "#" grants p_grant when the right is off, "*"
// withdraws with p_withdraw when it is on.  A refused change ends on the
// failure screen.
void rights_question(gen::writer& w, int32_t p_word, int32_t p_flag, int32_t p_grant,
                     int32_t p_withdraw, const char* p_action) {
  w.page(item(MSG_XEMPLOYEE_NAME), word(p_word), blank(), item(MSG_INPUT_HINT), 11,
         gen::kCentred);
  w.setreg(STATE_REG_INM, STATE_INPUT_MODE_YES_NO);
  w.input(1, 3, INPUT_TYPE_ANY_KEY);
  // Cleared because a key that changes nothing runs no MANEMP; an older error would then be taken
  // for a failure of this question.
  w.setreg(STATE_REG_ERR, 0);
  {
    // Both tests must hold, so "#" on a right that is already on does nothing, just as "*" does on
    // one that is off. Any other key leaves the right unchanged.
    gen_if yes(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CKEY, gen::kKeyHash);
    gen_if off(w.buf, &w.pos, OP_IF_EQ, p_flag, 0);
    state_create_code_8(w.buf, &w.pos, OP_MANEMP, p_grant);
  }
  {
    gen_if no(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CKEY, gen::kKeyStar);
    gen_if on(w.buf, &w.pos, OP_IF_EQ, p_flag, 1);
    state_create_code_8(w.buf, &w.pos, OP_MANEMP, p_withdraw);
  }
  // Stays open to the end of the function; without an error the sequence goes on with whatever the
  // caller emits next.
  gen_if failed(w.buf, &w.pos, OP_IF_NE, STATE_REG_ERR, 0);
  state_generate_sequence_message_failed(w.vm, w.buf, &w.pos, 0, p_action, 0);
  w.op(OP_EXITSEQ);
}

}  // namespace

extern "C" int32_t state_generate_sequence_del_employee(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Delete Employee Sequence\n");
  gen::writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;
  const char* action = get_word(60);
  int32_t cancel = w.frame(action, 0, kClockingDelEmployee);

  w.page(word(62), blank(), word(99), word(42), 11, gen::kCentred, 6);
  w.setreg(STATE_REG_AX, 0);
  // The authorisation leaves the menu's mode behind, or none without
  // employees: the number needs its own.
  w.setreg(STATE_REG_INM, STATE_INPUT_MODE_NUMBER);
  w.input(1, 2, INPUT_TYPE_NUMBER);
  // A number of 0 counts as a cancel, so DELEMP is never reached without an employee number.
  jump_if(w, OP_IF_EQ, STATE_REG_LCN, 0, cancel);
  // The remark is put together before DELEMP from the number the authorisation left in s1x; for 42
  // it reads "Deleted by 42".
  w.clrreg(STATE_REG_DTS);
  w.strcatc(STATE_REG_DTS, "Deleted by ");
  w.strcatr(STATE_REG_DTS, STATE_REG_S1X);
  w.op(OP_DELEMP);
  // Drops the deleted employee's number. err is not touched, so the outcome below still judges
  // DELEMP.
  w.setreg(STATE_REG_LCN, 0);
  outcome(w, action);
  return w.copy(__func__);
}

extern "C" int32_t state_generate_sequence_emp_dept(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Set Employee Department Sequence\n");
  gen::writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;
  const char* action = get_word(26);
  int32_t cancel = w.frame(action, 0, kClockingDelEmployee);

  w.page(word(12), word(13), blank(), blank(), 11, gen::kCentred);
  w.setreg(STATE_REG_INM, STATE_INPUT_MODE_CARD);
  w.op(OP_WAITC);
  jump_if(w, OP_IF_EQ, STATE_REG_LCN, 0, cancel);
  {
    gen_if no_holder(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CIE, 0);
    fail_with(w, STATE_ERROR_EMPLOYEE_NOT_FOUND, action);
  }
  // The card number moves to ex because the department number is entered through lcn as well.
  w.copyreg(STATE_REG_EX, STATE_REG_LCN);

  int32_t bookmark_dept = w.pos;
  state_generate_sequence_message(p_vm, w.buf, &w.pos, 0, get_word(136), MSG_BLANK, "", MSG_BLANK,
                                  "", MSG_BLANK, "", 11, 1, 0, gen::kCentred, gen::kLeft,
                                  gen::kLeft, gen::kCentred, 0);
  w.clrreg(STATE_REG_AX);
  w.setreg(STATE_REG_INM, STATE_INPUT_MODE_NUMBER);
  w.input(1, 2, INPUT_TYPE_NUMBER);
  // Tests the key rather than the number, so a department number of 0 is looked up like any other.
  jump_if(w, OP_IF_EQ, STATE_REG_CKEY, gen::kKeyStar, cancel);
  w.copyreg(STATE_REG_FX, STATE_REG_LCN);
  w.clrreg(STATE_REG_SA);
  w.strcatc(STATE_REG_SA, "select desc from dept where id = ");
  w.strcati(STATE_REG_SA, STATE_REG_FX, 0);
  w.strcatc(STATE_REG_SA, " and deleted = 0;");
  w.sqlstr(STATE_REG_SA, STATE_REG_SA);
  // No row means an unknown or deleted department, and the number is asked for again instead of
  // ending the dialogue.
  jump_if(w, OP_IF_EQ, STATE_REG_SQLR, 0, bookmark_dept);

  w.page(item(MSG_W69_SA), blank(), blank(), item(MSG_INPUT_HINT), 11, gen::kCentred);
  w.setreg(STATE_REG_INM, STATE_INPUT_MODE_YES_NO);
  w.input(1, 3, INPUT_TYPE_ANY_KEY);
  // Star goes back to the department number, not to the cancel screen; any other key confirms.
  jump_if(w, OP_IF_EQ, STATE_REG_CKEY, gen::kKeyStar, bookmark_dept);

  // Card numbers from 2^31 print negative: the mask compares the stored
  // unsigned number.
  w.clrreg(STATE_REG_SB);
  w.strcatc(STATE_REG_SB, "update emp set deptid=");
  w.strcati(STATE_REG_SB, STATE_REG_FX, 0);
  w.strcatc(STATE_REG_SB, ",pc=2,tstamp=");
  w.strcati(STATE_REG_SB, STATE_REG_CLOCK, 0);
  // Card 2147483649 held as a signed 32-bit value prints as -2147483647, and the mask turns it
  // back into 2147483649. The inner select passes over deleted cards; if it finds none it gives
  // NULL, which matches no employee.
  w.strcatc(STATE_REG_SB, " where en=(select en from card where lcn=(");
  w.strcati(STATE_REG_SB, STATE_REG_EX, 0);
  w.strcatc(STATE_REG_SB, " & 4294967295) and deleted=0);");
  w.sqlstr(STATE_REG_SB, STATE_REG_SB);
  {
    gen_if failed(w.buf, &w.pos, OP_IF_NE, STATE_REG_ERR, 0);
    state_generate_sequence_message_failed(p_vm, w.buf, &w.pos, 0, action, 0);
    w.setreg(STATE_REG_CT, 0);
    w.op(OP_EXITSEQ);
  }
  state_generate_sequence_message_success(p_vm, w.buf, &w.pos, 0, action, 0);
  w.setreg(STATE_REG_CT, 0);
  w.op(OP_EXITSEQ);
  return w.copy(__func__);
}

extern "C" int32_t state_generate_sequence_emp_rights(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Employee Rights Sequence\n");
  gen::writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;
  const char* action = get_word(27);
  int32_t cancel = w.frame(action, 1, kClockingEmpRights);

  w.page(word(62), blank(), word(41), word(42), 11, gen::kCentred);
  w.setreg(STATE_REG_INM, STATE_INPUT_MODE_EMPLOYEE);
  w.op(OP_WAITC);
  // Checked before the lookup result, so that giving no number cancels instead of reporting an
  // unknown employee.
  jump_if(w, OP_IF_EQ, STATE_REG_LCN, 0, cancel);
  {
    gen_if unknown(w.buf, &w.pos, OP_IF_EQ, STATE_REG_XEN, 0);
    fail_with(w, STATE_ERROR_EMPLOYEE_NOT_FOUND, action);
  }
  // Pairs each target register with a column choice: ex receives su and fx receives admin, the
  // current values that the two questions compare with.
  const int32_t rights[][2] = {{STATE_REG_EX, 0}, {STATE_REG_FX, 1}};
  for (const auto& r : rights) {
    w.clrreg(STATE_REG_SA);
    w.strcatc(STATE_REG_SA, r[1] == 0 ? "select su from emp where enint=" : "select admin from emp where enint=");
    w.strcati(STATE_REG_SA, STATE_REG_XEN, 0);
    w.strcatc(STATE_REG_SA, " and deleted=0;");
    w.sqlstr(r[0], STATE_REG_SA);
  }
  // The questions act one after the other. A failure in the first ends the sequence before the
  // second is asked, and a failure in the second does not undo the first.
  rights_question(w, 80, STATE_REG_EX, 3, 4, action);
  rights_question(w, 81, STATE_REG_FX, 0, 1, action);
  state_generate_sequence_message_success(p_vm, w.buf, &w.pos, 0, action, 0);
  w.op(OP_EXITSEQ);
  return w.copy(__func__);
}

extern "C" int32_t state_generate_sequence_usb_export_csv(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating USB Export to Excel Sequence\n");
  gen::writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;
  const char* action = get_word(38);
  int32_t cancel = w.frame(action, 0, kClockingUsbExportCsv);

  w.clrreg(STATE_REG_SA);
  w.strcatc(STATE_REG_SA, "select csvdays from thisdev;");
  w.sqlstr(STATE_REG_AX, STATE_REG_SA);
  {
    // A stored value of 0 is replaced by 7 in ax before the prompt appears.
    gen_if unset(w.buf, &w.pos, OP_IF_EQ, STATE_REG_AX, 0);
    w.setreg(STATE_REG_AX, 7);
  }
  w.page(word(20), blank(), word(41), word(42), 11, gen::kCentred);
  w.setreg(STATE_REG_INM, STATE_INPUT_MODE_NUMBER);
  w.input(1, 2, INPUT_TYPE_NUMBER);
  // Only the star key cancels here; a typed 0 goes on and is stored, to be read as 7 the next
  // time.
  jump_if(w, OP_IF_EQ, STATE_REG_CKEY, gen::kKeyStar, cancel);
  state_generate_sequence_message_inprogress(p_vm, w.buf, &w.pos, 0, action, 0);
  w.clrreg(STATE_REG_SA);
  w.strcatc(STATE_REG_SA, "update thisdev set pc=2,csvdays=");
  w.strcati(STATE_REG_SA, STATE_REG_LCN, 0);
  w.strcatc(STATE_REG_SA, ";");
  w.sqlstr(STATE_REG_AX, STATE_REG_SA);
  state_create_code_string(w.buf, &w.pos, OP_SYSTEM,
                           root_path("/usr/local/bin/usbexportcsv.sh").c_str());
  {
    // bx is tested right after SYSTEM, where a value other than 0 is taken as a failed script.
    gen_if failed(w.buf, &w.pos, OP_IF_NE, STATE_REG_BX, 0);
    // The script's failure has no code in err, so an older one is cleared before the screen that
    // prints the error text.
    w.setreg(STATE_REG_ERR, 0);
    state_generate_sequence_message_failed(p_vm, w.buf, &w.pos, 0, action, 0);
    w.op(OP_EXITSEQ);
  }
  state_generate_sequence_message_success(p_vm, w.buf, &w.pos, 0, action, 0);
  w.op(OP_EXITSEQ);
  return w.copy(__func__);
}

extern "C" int32_t state_generate_sequence_usb_import_export(vm_t* p_vm, int32_t p_number) {
  log_verbosefx(__func__, "-- Generating USB Import / Export Sequence\n");
  // Checked here because the number test and its log call come before begin, and both refusals
  // return before a buffer is requested.
  if (p_vm == nullptr) return -1;
  if (p_number != STATE_SEQUENCE_USB_IMPORT_EXPORT && p_number != STATE_SEQUENCE_USB_IMPORT_EXPORT_2) {
    log_errorfx(__func__, "Error no USB import / export sequence %d\n", (int)p_number);
    return -1;
  }
  bool second = p_number == STATE_SEQUENCE_USB_IMPORT_EXPORT_2;
  gen::writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;
  // Holds up to 250 characters and the terminator; snprintf cuts a longer word instead of
  // overrunning the array.
  char action[251];
  snprintf(action, sizeof action, "%s", get_word(second ? 96 : 95));
  w.frame(action, 1, second ? kClockingUsbImportExport2 : kClockingUsbImportExport);
  // The progress screen is broadcast, while the outcome below uses its default of 0 and is not.
  state_generate_sequence_message_inprogress(p_vm, w.buf, &w.pos, 0, action, 1);
  w.op(OP_USBIE);
  outcome(w, action);
  return w.copy(__func__);
}
