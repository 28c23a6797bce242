// Supervisor-added clockings.  The authoriser's own row is of the type
// that updates nothing and counts as no attendance: it records who
// authorised and when, and leaves their presence as it was.
#include "generate_added.h"

#include "common.h"
#include "generate_writer.h"
#include "platform/log.h"

#define STATE_CLOCKING_TYPE_JOB 41
#define STATE_CLOCKING_TYPE_JOB_BACKDATED 42
#define STATE_CLOCKING_TYPE_ACCESS 43
#define STATE_CLOCKING_TYPE_NONE 49
#define STATE_CLOCKING_TYPE_BOTH_BACKDATED 95
#define STATE_CLOCKING_TYPE_PAYROLL_BACKDATED 96
#define STATE_CLOCKING_TYPE_PAYROLL 97
#define STATE_CLOCKING_TYPE_BOTH_ADDED 99
// TNA's direction when the board keeps no payroll.
#define STATE_DIRECTION_NONE 2

namespace {

using namespace gen;

enum class member { payroll, access, both, job };

// Title word and clocking types of one variant; backdated_type applies when the entered moment
// differs from the captured one.
struct member_info {
  int32_t title;            // word
  int32_t now_type, backdated_type;
};

member_info info(member p_m) {
  switch (p_m) {
    case member::payroll:
      return {129, STATE_CLOCKING_TYPE_PAYROLL, STATE_CLOCKING_TYPE_PAYROLL_BACKDATED};
    case member::access:
      // The same type twice, because the access variant has no back-dating step.
      return {130, STATE_CLOCKING_TYPE_ACCESS, STATE_CLOCKING_TYPE_ACCESS};
    case member::both:
      return {238, STATE_CLOCKING_TYPE_BOTH_ADDED, STATE_CLOCKING_TYPE_BOTH_BACKDATED};
    case member::job:
    default:
      return {128, STATE_CLOCKING_TYPE_JOB, STATE_CLOCKING_TYPE_JOB_BACKDATED};
  }
}

bool uses_direction(member p_m) { return p_m == member::payroll || p_m == member::both; }

// The format is read while generating, so the hint is fixed in the sequence until it is generated
// again. An unlisted format gives no hint.
const char* date_hint(vm_t* p_vm) {
  int32_t format = (p_vm->us != nullptr && p_vm->us->gd != nullptr) ? p_vm->us->gd->DateFormat : 0;
  switch (format) {
    case 6: return ": (dd/mm/yyyy)";
    case 10: return ": (yyyy/mm/dd)";
    case 2: return ": (mm/dd/yyyy)";
    default: return "";
  }
}

// Emits the steps of one sequence into the writer. The C++ runs once, while generating; the tests
// and jumps it emits run later on the machine. A gen_if covers what is emitted while it is in
// scope, so the braces mark where its condition ends. cancel has to be set before a method that
// jumps to it is called.
struct flow {
  writer& w;
  member m;
  const char* title;
  int32_t cancel = 0;

  void failed_exit() {
    state_generate_sequence_message_failed(w.vm, w.buf, &w.pos, 0, title, 0);
    w.op(OP_EXITSEQ);
  }
  void error_exit(int32_t p_error) {
    w.setreg(STATE_REG_ERR, p_error);
    failed_exit();
  }
  void star_cancels() {
    gen_if star(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CKEY, kKeyStar);
    w.jumpa(cancel);
  }
  void page(line p_1, line p_2, line p_3, line p_4, int32_t p_j1, int32_t p_j2, int32_t p_j3,
            int32_t p_j4, int32_t p_delay = 11) {
    w.screen(p_1, p_2, p_3, p_4, p_delay, 1, 0, p_j1, p_j2, p_j3, p_j4);
  }

  void card_page() {
    switch (m) {
      case member::payroll: page(word(129), word(131), word(12), word(13), 1, 1, 1, 1); break;
      case member::access: page(word(130), word(132), word(12), word(13), 1, 1, 1, 1); break;
      case member::both: page(word(238), word(2), word(12), word(13), 1, 1, 1, 1); break;
      case member::job: page(word(128), word(12), word(13), blank(), 1, 1, 1, 1); break;
    }
  }

  // Reads the employee's card. No card number leads to the cancel block; an unknown or expired
  // employee ends the flow with an error. An expiry of 0 skips the last test, and as the
  // comparison is less-than, an expiry equal to the current time still passes.
  void employee() {
    card_page();
    w.setreg(STATE_REG_INM, STATE_INPUT_MODE_CARD);
    w.op(OP_WAITC);
    {
      gen_if no_card(w.buf, &w.pos, OP_IF_EQ, STATE_REG_LCN, 0);
      w.jumpa(cancel);
    }
    {
      gen_if nobody(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CIE, 0);
      error_exit(STATE_ERROR_EMPLOYEE_NOT_FOUND);
    }
    gen_if expires(w.buf, &w.pos, OP_IF_NE, STATE_REG_EXDATE, 0);
    w.copyreg(STATE_REG_AX, STATE_REG_CLOCK);
    gen_if expired(w.buf, &w.pos, OP_IFREG_LT, STATE_REG_EXDATE, STATE_REG_AX, true);
    error_exit(STATE_ERROR_EXPIRED);
  }

  // '1' or '2'; anything else is refused.
  void choice() {
    w.settext(STATE_REG_SA, "1 ");
    w.settext(STATE_REG_SB, "2 ");
    if (m == member::access) {
      w.strcatr(STATE_REG_SA, STATE_REG_AREAINDESC);
      w.strcatr(STATE_REG_SB, STATE_REG_AREAOUTDESC);
    } else {
      w.strcatc(STATE_REG_SA, get_word(4));
      w.strcatc(STATE_REG_SB, get_word(5));
    }
    page(word(m == member::access ? 133 : 134), item(MSG_SA), item(MSG_SB), blank(), 1, 0, 0, 1);
    w.input(STATE_INPUT_MODE_MENU, 1, 4, INPUT_TYPE_ANY_KEY);
    // Tested before the range, which would refuse star as an invalid choice.
    star_cancels();
    {
      gen_if below(w.buf, &w.pos, OP_IF_LT, STATE_REG_CKEY, '1');
      error_exit(STATE_ERROR_INVALID_CHOICE);
    }
    gen_if above(w.buf, &w.pos, OP_IF_GT, STATE_REG_CKEY, '2');
    error_exit(STATE_ERROR_INVALID_CHOICE);
  }

  // A live job's number into fx, its description into se.
  void job_choice() {
    // Jump target for another try, taken before the page so that the prompt is shown again.
    int32_t job_entry = w.pos;
    page(word(135), blank(), blank(), blank(), 1, 0, 0, 1);
    w.clrreg(STATE_REG_AX);
    w.input(STATE_INPUT_MODE_NUMBER, 1, 2, INPUT_TYPE_NUMBER);
    star_cancels();
    w.copyreg(STATE_REG_FX, STATE_REG_LCN);
    w.sql_number(STATE_REG_SE, STATE_REG_SA, "select desc from job where id = ", STATE_REG_FX,
                 " and deleted = 0;");
    {
      // An unknown or deleted job leads back to the number prompt without an error.
      gen_if no_row(w.buf, &w.pos, OP_IF_EQ, STATE_REG_SQLR, 0);
      w.jumpa(job_entry);
    }
    page(item(MSG_SE), item(MSG_INPUT_HINT), blank(), blank(), 1, 1, 1, 1);
    w.input(STATE_INPUT_MODE_YES_NO, 1, 3, INPUT_TYPE_ANY_KEY);
    // Star goes back one step here instead of cancelling; another key accepts the job.
    gen_if star(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CKEY, kKeyStar);
    w.jumpa(job_entry);
  }

  // Keeps the chosen key in dx, since the inputs of backdate() overwrite ckey, and the present
  // moment in ex. ct starts equal to ex and stays so when nothing is back-dated, which recording()
  // uses to pick the type.
  void capture() {
    if (uses_direction(m)) w.copyreg(STATE_REG_DX, STATE_REG_CKEY);
    w.copyreg(STATE_REG_EX, STATE_REG_CLOCK);
    if (m == member::job) {
      w.copyreg(STATE_REG_AX, STATE_REG_EX);
      w.copyreg(STATE_REG_CT, STATE_REG_EX);
    } else {
      w.copyreg(STATE_REG_CT, STATE_REG_EX);
      w.copyreg(STATE_REG_AX, STATE_REG_EX);
    }
  }

  void moment_text() {
    // The moment is appended, so text left in sa by earlier steps, such as the first menu line,
    // must go first.
    w.clrreg(STATE_REG_SA);
    w.strcati(STATE_REG_SA, STATE_REG_CT, STRCATI_DATE_TIME);
  }

  // Boards that send key characters may back-date; a refused date or time
  // and a moment after the captured one end the flow with error 7.
  void backdate() {
    // Spans the whole method: below edition 268 nothing is asked and ct keeps the captured moment.
    gen_if keys(w.buf, &w.pos, OP_IF_GE, STATE_REG_EDITION, 268);
    date_time_lines(w, date_hint(w.vm));
    page(item(MSG_SA), item(MSG_SC), item(MSG_SB), item(MSG_SD), 0, 0, 0, 0);
    w.input(STATE_INPUT_MODE_NUMBER, 1, 2, INPUT_TYPE_DATE);
    star_cancels();
    // The date is put aside because the time input reuses lcn.
    w.copyreg(STATE_REG_CX, STATE_REG_LCN);
    w.input(STATE_INPUT_MODE_NUMBER, 1, 4, INPUT_TYPE_TIME);
    star_cancels();
    w.copyreg(STATE_REG_BX, STATE_REG_LCN);
    w.copyreg(STATE_REG_AX, STATE_REG_CX);
    // Cleared so that the test below sees the outcome of MAKEDATETIME and not an earlier error.
    w.setreg(STATE_REG_ERR, 0);
    w.op(OP_MAKEDATETIME);
    {
      gen_if refused(w.buf, &w.pos, OP_IF_NE, STATE_REG_ERR, 0);
      error_exit(STATE_ERROR_INVALID_TIME);
    }
    if (uses_direction(m)) moment_text();
    // Equal moments pass. With 10:00 captured, 10:01 is refused and 09:59 goes on as back-dated.
    gen_if later(w.buf, &w.pos, OP_IFREG_GT, STATE_REG_CT, STATE_REG_EX, true);
    error_exit(STATE_ERROR_INVALID_TIME);
  }

  // A board without payroll leaves no direction: such a row would read as
  // an OUT.
  void direction(int32_t p_key, int32_t p_direction) {
    gen_if chosen(w.buf, &w.pos, OP_IF_EQ, STATE_REG_DX, p_key);
    state_create_code_8(w.buf, &w.pos, OP_TNA, p_direction);
    {
      gen_if no_payroll(w.buf, &w.pos, OP_IF_EQ, STATE_REG_NTD, STATE_DIRECTION_NONE);
      // Leaves the sequence ahead of OP_ACCESS and OP_CLOCK, so the refused choice is not clocked.
      error_exit(STATE_ERROR_INVALID_CHOICE);
    }
    if (m == member::both) state_create_code_8(w.buf, &w.pos, OP_ACCESS, p_direction);
  }

  void recording() {
    member_info mi = info(m);
    if (uses_direction(m)) {
      direction('1', 1);
      direction('2', 2);
    } else if (m == member::access) {
      for (int32_t area = 1; area <= 2; area++) {
        // The access variant has had no input since choice(), so ckey still holds the menu key;
        // '0' + 1 is '1' for area 1.
        gen_if chosen(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CKEY, '0' + area);
        state_create_code_8(w.buf, &w.pos, OP_ACCESS, area);
      }
    } else {
      w.copyreg(STATE_REG_DT, STATE_REG_FX);
    }
    w.setreg(STATE_REG_CLTY, mi.now_type);
    if (m != member::access) {
      // The present type is set first and overruled when ct was moved away from ex: payroll
      // changes from 97 to 96, job from 41 to 42, both from 99 to 95.
      gen_if backdated(w.buf, &w.pos, OP_IFREG_NE, STATE_REG_EX, STATE_REG_CT, true);
      w.setreg(STATE_REG_CLTY, mi.backdated_type);
    }
    if (m != member::job) {
      w.settext(STATE_REG_DTS, "Authorised by ");
      w.strcatr(STATE_REG_DTS, STATE_REG_S1X);
    }
    w.op(OP_CLOCK);
  }

  // ct is reset on the failed and the successful way out alike, except for access, whose steps
  // here do not set it. The success page shows the moment from sa, a text made beforehand.
  void result() {
    {
      gen_if failed(w.buf, &w.pos, OP_IF_NE, STATE_REG_ERR, 0);
      state_generate_sequence_message_failed(w.vm, w.buf, &w.pos, 0, title, 0);
      if (m != member::access) w.setreg(STATE_REG_CT, 0);
      w.op(OP_EXITSEQ);
    }
    switch (m) {
      case member::payroll:
      case member::both:
        page(item(MSG_EMPLOYEE_NAME), item(MSG_NEW_AREA), item(MSG_NEW_DIRECTION), item(MSG_SA),
             1, 1, 1, 1, 4);
        break;
      case member::access:
        page(item(MSG_EMPLOYEE_NAME), item(MSG_NEW_AREA), item(MSG_NEW_DIRECTION), blank(), 1, 0,
             0, 1, 4);
        break;
      case member::job:
        page(item(MSG_EMPLOYEE_NAME), item(MSG_SE), blank(), item(MSG_SA), 1, 1, 1, 1, 4);
        break;
    }
    if (m != member::access) w.setreg(STATE_REG_CT, 0);
    w.op(OP_EXITSEQ);
  }
};

// Fixes the order of the steps. The cancel block is emitted first because the timeout, the
// supervisor step and the star jumps need its position. The access variant goes from choice() to
// the recording without a captured moment.
int32_t generate(vm_t* p_vm, member p_m, const char* p_name) {
  writer w{p_vm, nullptr};
  if (!begin(w, p_name)) return -1;
  flow f{w, p_m, get_word(info(p_m).title)};
  f.cancel = w.cancel_block(f.title);
  w.op(OP_CLEARREG);
  w.timeout(10000, f.cancel);
  state_generate_sequence_supervisor_admin_auth(w.vm, w.buf, &w.pos, (uint16_t)f.cancel, 0,
                                                STATE_CLOCKING_TYPE_NONE, f.title);
  f.employee();
  if (p_m == member::job)
    f.job_choice();
  else
    f.choice();
  if (p_m != member::access) {
    f.capture();
    f.backdate();
  }
  state_generate_sequence_message_inprogress(w.vm, w.buf, &w.pos, 0, f.title, 0);
  // Needed even after backdate(), which skips its body below edition 268 and makes no text for
  // jobs; sa would still hold earlier text.
  if (p_m != member::access) f.moment_text();
  f.recording();
  f.result();
  return w.copy(p_name);
}

}  // namespace

extern "C" int32_t state_generate_sequence_add_clocking_payroll(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Add Payroll Clocking Sequence \n");
  return generate(p_vm, member::payroll, __func__);
}

extern "C" int32_t state_generate_sequence_add_clocking_access(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Add Access Clocking Sequence \n");
  return generate(p_vm, member::access, __func__);
}

extern "C" int32_t state_generate_sequence_add_clocking_both(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Add Payroll And Access Clocking Sequence \n");
  return generate(p_vm, member::both, __func__);
}

extern "C" int32_t state_generate_sequence_add_clocking_job_timeclock(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Add Job Clocking Sequence\n");
  return generate(p_vm, member::job, __func__);
}

// The same sequence under a second name; the log shows the name of the function called here.
extern "C" int32_t state_generate_sequence_add_clocking_job(vm_t* p_vm) {
  return state_generate_sequence_add_clocking_job_timeclock(p_vm);
}
