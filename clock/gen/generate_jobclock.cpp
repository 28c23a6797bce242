// The job clock: a job button, a card, a job number (and a line number
// where the board asks for one), then a job clocking "start" or "stop".
#include "generate_jobclock.h"

#include "common.h"
#include "generate_writer.h"
#include "platform/log.h"

// The type does not tell a start from a stop; that is carried by the text in DTS.
#define STATE_CLOCKING_TYPE_JOB 41
#define STATE_CLOCKING_TYPE_JOB_BACKDATED 42
// Reader id recorded for a clocking from a job button.
#define JOBCLOCK_BUTTON_READER 28

namespace {

using namespace gen;

constexpr const char* kLiveJobCount = "select count(id) from job where deleted = 0;";
constexpr const char* kJobDescBefore = "select desc from job where id = ";
constexpr const char* kLiveAfter = " and deleted = 0;";

// Leaves the description of a live job in SB and uses SA to build the statement, so SA is lost.
// For job 12 it reads "select desc from job where id = 12 and deleted = 0;". Callers test SQLR for
// 0 to find an unknown or deleted job.
void job_desc_into_sb(writer& w, int32_t p_number) {
  w.sql_number(STATE_REG_SB, STATE_REG_SA, kJobDescBefore, p_number, kLiveAfter);
}

// '*' at the last input: the cancelled notice, back to p_start.
void star_returns(writer& w, int32_t p_start) {
  gen_if star(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CKEY, kKeyStar);
  w.notice(word(31), 2, 1, 4);
  w.jumpa(p_start);
}

// Silent, unlike star_returns: its targets are the cancel block or a prompt that draws its own
// screen.
void star_jumps(writer& w, int32_t p_target) {
  gen_if star(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CKEY, kKeyStar);
  w.jumpa(p_target);
}

// Ends in an unconditional jump, so code placed after a call is reached just when the condition
// around that call was false. The callers' chains of cases rely on this instead of an else.
void word369(writer& w, int32_t p_item, int32_t p_target) {
  w.screen(word(369), item(p_item), blank(), blank(), 4, 0, 3);
  w.jumpa(p_target);
}

// The card of a live employee goes on (through *p_mark); expired, unknown,
// unassigned and orphaned cards show their screen and go to p_refused.
// p_expired_item is line 1 of the expiry screen when not 0.
void card_checks(writer& w, int32_t p_refused, int32_t p_expired_item, int32_t* p_mark) {
  {
    // Comes before the live test, which would otherwise let an expired employee through. With
    // EXDATE 1000, a clock of 1000 goes on and 1001 is refused. AX is overwritten.
    gen_if expires(w.buf, &w.pos, OP_IF_NE, STATE_REG_EXDATE, 0);
    w.copyreg(STATE_REG_AX, STATE_REG_CLOCK);
    gen_if expired(w.buf, &w.pos, OP_IFREG_LT, STATE_REG_EXDATE, STATE_REG_AX, true);
    w.setreg(STATE_REG_ERR, STATE_ERROR_EXPIRED);
    if (p_expired_item != 0)
      w.screen(item(p_expired_item), item(MSG_ERROR_TEXT), blank(), blank(), 10, 1, 5);
    else
      w.notice(item(MSG_ERROR_TEXT), 10, 1, 5);
    w.jumpa(p_refused);
  }
  {
    // The one way out that accepts the card. The caller must land *p_mark, because the jump target
    // is not known yet.
    gen_if live(w.buf, &w.pos, OP_IF_NE, STATE_REG_CIE, 0);
    w.jumpa_future(p_mark);
  }
  {
    gen_if unknown(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CIC, 0);
    word369(w, MSG_CARD_NUMBER, p_refused);
  }
  {
    // Order matters for what is shown: an unknown card and a card without an employee number show
    // the card number. What is left names an employee who was not found, so the last screen shows
    // the employee number.
    gen_if unassigned(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CE, 0);
    word369(w, MSG_CARD_NUMBER, p_refused);
  }
  word369(w, MSG_EMPLOYEE_NUMBER, p_refused);
}

// Idle wait events: a job button goes on through *p_mark with `by` set.
void idle_events(writer& w, int32_t p_start, int32_t* p_mark) {
  {
    // Handled before the card tests, since this error has its own notice and goes straight back to
    // waiting.
    gen_if finger(w.buf, &w.pos, OP_IF_EQ, STATE_REG_ERR, 32);
    w.notice(item(MSG_ERROR_TEXT), 4, 1, 4);
    w.jumpa(p_start);
  }
  // Without a new event the sequence drops out of this function, and the caller's jump returns it
  // to the wait. p_mark is the first of two marks, both of which the caller lands.
  gen_if event(w.buf, &w.pos, OP_IF_NE, STATE_REG_CNEW, 0);
  idle_no_card(w, p_start, p_mark);
  // A card before a job button is never clocked.
  {
    gen_if unknown(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CIC, 0);
    word369(w, MSG_CARD_NUMBER, p_start);
  }
  {
    // Placed ahead of the unassigned test, so a card with its own sequence can run it without
    // having an employee.
    gen_if own_sequence(w.buf, &w.pos, OP_IF_NE, STATE_REG_CHS, 0);
    w.runscript(0);
  }
  {
    gen_if unassigned(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CE, 0);
    word369(w, MSG_CARD_NUMBER, p_start);
  }
  word369(w, MSG_EMPLOYEE_NUMBER, p_start);
}

// Job number and its confirmation; every way out but the confirmation
// returns to p_start.
void idle_job_stage(writer& w, int32_t p_start) {
  // Counts the live jobs first, so nobody is asked for a number that could not match. The
  // confirmed number is left in BX for idle_clocking.
  w.settext(STATE_REG_SA, kLiveJobCount);
  w.sqlstr(STATE_REG_CX, STATE_REG_SA);
  {
    gen_if none(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CX, 0);
    w.notice(word(299), 4, 0, 3);
    w.jumpa(p_start);
  }
  w.screen(word(135), blank(), blank(), blank(), 11, 1, 0, 1, 0, 0, 1);
  // The timeout is set again after each screen, so each answer has its full 11000 before the
  // sequence returns to p_start.
  w.timeout(11000, p_start);
  w.clrreg(STATE_REG_AX);
  w.input(STATE_INPUT_MODE_NUMBER, 1, 2, INPUT_TYPE_NUMBER);
  star_returns(w, p_start);
  // Saved at once because the yes/no input below writes LCN again. The confirmation shows BX and
  // SB together, so both must survive until then.
  w.copyreg(STATE_REG_BX, STATE_REG_LCN);
  job_desc_into_sb(w, STATE_REG_BX);
  {
    gen_if no_row(w.buf, &w.pos, OP_IF_EQ, STATE_REG_SQLR, 0);
    w.notice(word(368), 2, 1, 4);
    w.jumpa(p_start);
  }
  w.screen(item(MSG_BX_AND_SB), item(MSG_INPUT_HINT), blank(), blank(), 11, 1, 0);
  w.timeout(11000, p_start);
  w.input(STATE_INPUT_MODE_YES_NO, 1, 3, INPUT_TYPE_ANY_KEY);
  star_returns(w, p_start);
}

// Shown and confirmed only: the clocking row has no place for it.
void idle_line_stage(writer& w, int32_t p_start) {
  w.screen(word(236), blank(), blank(), blank(), 11, 1, 0, 1, 0, 0, 1);
  w.timeout(11000, p_start);
  w.clrreg(STATE_REG_AX);
  w.input(STATE_INPUT_MODE_NUMBER, 1, 2, INPUT_TYPE_NUMBER);
  star_returns(w, p_start);
  // The typed line number goes to SA for display. BX must stay untouched, as it still holds the
  // job number to be clocked.
  w.clrreg(STATE_REG_SA);
  w.strcati(STATE_REG_SA, STATE_REG_LCN, STRCATI_DECIMAL);
  w.screen(text("Line number"), item(MSG_SA), blank(), item(MSG_INPUT_HINT), 11, 1, 0);
  w.timeout(11000, p_start);
  w.input(STATE_INPUT_MODE_YES_NO, 1, 3, INPUT_TYPE_ANY_KEY);
  star_returns(w, p_start);
}

// Needs BX as the job number and BY as the button, 1 for start and 2 for stop. The moment is taken
// here, after the confirmations, so the clocking carries the time of the confirmation and not of
// the button press.
void idle_clocking(writer& w, int32_t p_start) {
  w.screen(word(34), word(101), blank(), blank(), 11, 0, 0);
  w.copyreg(STATE_REG_CT, STATE_REG_CLOCK);
  w.copyreg(STATE_REG_DT, STATE_REG_BX);
  w.setreg(STATE_REG_CLTY, STATE_CLOCKING_TYPE_JOB);
  // Emits one block per button at generation time. BY does not change inside the blocks, so one of
  // them runs and the other is skipped; a store failure leaves early through p_start.
  for (int32_t button = 1; button <= 2; button++) {
    gen_if chosen(w.buf, &w.pos, OP_IF_EQ, STATE_REG_BY, button);
    w.setreg(STATE_REG_CRID, JOBCLOCK_BUTTON_READER);
    w.settext(STATE_REG_DTS, button == 1 ? "start" : "stop");
    w.delay(1000);
    w.settext(STATE_REG_SC, get_word(228));
    w.strcati(STATE_REG_SC, STATE_REG_BX, STRCATI_FIVE_DIGITS);
    // Stored before the screen tells the employee it was; one that CLOCK
    // could not keep is never announced as started or stopped.
    w.op(OP_CLOCK);
    {
      gen_if not_kept(w.buf, &w.pos, OP_IF_NE, STATE_REG_ERR, 0);
      // Replaces whatever code CLOCK left, so the failed screen reports a write failure in each
      // case.
      w.setreg(STATE_REG_ERR, STATE_ERROR_WRITE_FAILED);
      state_generate_sequence_message_failed(w.vm, w.buf, &w.pos, 0, get_word(128), 0);
      w.jumpa(p_start);
    }
    w.screen(word(button == 1 ? 226 : 227), item(MSG_SC), blank(), blank(), 4, 1,
             button == 1 ? 7 : 8);
  }
  w.jumpa(p_start);
}

// After CLOCK: the failed screen, or the done page; ct is cleared.
void clock_outcome(writer& w, line p_1, line p_2, line p_4, int32_t p_leds) {
  {
    // Must follow OP_CLOCK directly, since it judges ERR. Both ways out clear CT, so the moment of
    // this clocking does not stay behind in the register.
    gen_if failed(w.buf, &w.pos, OP_IF_NE, STATE_REG_ERR, 0);
    state_generate_sequence_message_failed(w.vm, w.buf, &w.pos, 0, get_word(128), 0);
    w.setreg(STATE_REG_CT, 0);
    w.op(OP_EXITSEQ);
  }
  w.screen(p_1, p_2, blank(), p_4, 4, 1, p_leds);
  w.setreg(STATE_REG_CT, 0);
  w.op(OP_EXITSEQ);
}

// Builds both the start and the end dialogue; p_start is settled at generation time and changes
// the DTS text, the final word and the last screen argument. '*' at the job number cancels, while
// '*' at the confirmation asks for the number again.
int32_t start_or_end(vm_t* p_vm, const char* p_name, bool p_start) {
  writer w{p_vm, nullptr};
  if (!begin(w, p_name)) return -1;
  int32_t cancel = w.cancel_block(get_word(128));
  w.op(OP_CLEARREG);
  w.timeout(10000, cancel);
  // Taken after the register clear and the timeout, so going back for another number repeats
  // neither.
  int32_t bookmark_job = w.pos;
  w.screen(word(135), blank(), blank(), blank(), 11, 1, 0, 1, 0, 0, 1);
  w.clrreg(STATE_REG_AX);
  w.input(STATE_INPUT_MODE_NUMBER, 1, 2, INPUT_TYPE_NUMBER);
  star_jumps(w, cancel);
  w.copyreg(STATE_REG_BX, STATE_REG_LCN);
  job_desc_into_sb(w, STATE_REG_BX);
  {
    // An unknown or deleted job brings the number prompt back without a notice.
    gen_if no_row(w.buf, &w.pos, OP_IF_EQ, STATE_REG_SQLR, 0);
    w.jumpa(bookmark_job);
  }
  w.screen(item(MSG_BX_AND_SB), item(MSG_INPUT_HINT), blank(), blank(), 11, 1, 0);
  w.input(STATE_INPUT_MODE_YES_NO, 1, 3, INPUT_TYPE_ANY_KEY);
  star_jumps(w, bookmark_job);
  state_generate_sequence_message_inprogress(w.vm, w.buf, &w.pos, 0, get_word(128), 0);
  w.copyreg(STATE_REG_DT, STATE_REG_BX);
  w.setreg(STATE_REG_CLTY, STATE_CLOCKING_TYPE_JOB);
  // No job button is involved, so -1 is recorded in place of the button reader id.
  w.setreg(STATE_REG_CRID, -1);
  w.settext(STATE_REG_DTS, p_start ? "start" : "stop");
  w.op(OP_CLOCK);
  clock_outcome(w, word(p_start ? 229 : 230), item(MSG_BX), blank(), p_start ? 7 : 8);
  return w.copy(p_name);
}

// Formats without a hint, including the 0 that date_format gives when settings are missing, yield
// an empty string. Format 6, for example, gives ":dd/mm/yyyy".
const char* date_hint_jobclock(int32_t p_format) {
  switch (p_format) {
    case 2: return ":mm/dd/yyyy";
    case 6: return ":dd/mm/yyyy";
    case 10: return ":yyyy/mm/dd";
    default: return "";
  }
}

int32_t date_format(vm_t* p_vm) {
  if (p_vm->us == nullptr || p_vm->us->gd == nullptr) return 0;
  return p_vm->us->gd->DateFormat;
}

// -256: the card for choices 3 and 4.
void typed_time_card(writer& w, int32_t p_cancel) {
  // Choices 1 and 2 jump over the card through skip, while 3 and 4 need a live card to arrive
  // through live. Both marks land at the same place, where the job stage begins.
  int32_t skip = 0, live = 0;
  {
    gen_if no_card_needed(w.buf, &w.pos, OP_IF_LT, STATE_REG_BY, 3);
    w.jumpa_future(&skip);
  }
  w.screen(word(12), word(13), blank(), blank(), 4, 1, 0);
  w.setreg(STATE_REG_INM, STATE_INPUT_MODE_CARD);
  w.op(OP_WAITC);
  {
    gen_if none(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CNEW, 0);
    w.jumpa(p_cancel);
  }
  card_checks(w, p_cancel, 0, &live);
  w.land(&live);
  w.land(&skip);
}

// -256: the job, asked only when there is more than one.
void typed_time_job(writer& w, int32_t p_cancel) {
  // Leaves the job number in DX, not in BX as the other dialogues do, because the date and time
  // stage that follows uses BX and CX.
  w.settext(STATE_REG_SA, kLiveJobCount);
  w.sqlstr(STATE_REG_CX, STATE_REG_SA);
  {
    gen_if none(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CX, 0);
    w.notice(word(299), 4, 0, 3);
    w.jumpa(p_cancel);
  }
  int32_t done = 0;
  {
    // With a single live job there is nothing to choose: its id and description are fetched and
    // the prompt and confirmation are skipped through done.
    gen_if one(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CX, 1);
    w.settext(STATE_REG_SA, "select id from job where deleted = 0 limit 1;");
    w.sqlstr(STATE_REG_DX, STATE_REG_SA);
    job_desc_into_sb(w, STATE_REG_DX);
    w.jumpa_future(&done);
  }
  w.screen(word(135), blank(), blank(), blank(), 11, 1, 0, 1, 0, 0, 1);
  w.clrreg(STATE_REG_AX);
  w.input(STATE_INPUT_MODE_NUMBER, 1, 2, INPUT_TYPE_NUMBER);
  star_jumps(w, p_cancel);
  w.copyreg(STATE_REG_DX, STATE_REG_LCN);
  job_desc_into_sb(w, STATE_REG_DX);
  {
    gen_if no_row(w.buf, &w.pos, OP_IF_EQ, STATE_REG_SQLR, 0);
    w.notice(word(299), 2, 1, 4);
    w.jumpa(p_cancel);
  }
  w.screen(item(MSG_SB), item(MSG_INPUT_HINT), blank(), blank(), 11, 1, 0);
  w.input(STATE_INPUT_MODE_YES_NO, 1, 3, INPUT_TYPE_ANY_KEY);
  star_jumps(w, p_cancel);
  w.land(&done);
}

// ERR is set before the failed screen so that the screen is generated for p_error; the sequence
// then ends with no return to the prompts.
void failed_exit(writer& w, int32_t p_error) {
  w.setreg(STATE_REG_ERR, p_error);
  state_generate_sequence_message_failed(w.vm, w.buf, &w.pos, 0, get_word(128), 0);
  w.op(OP_EXITSEQ);
}

// -256: date and time, refused when not sound or later than
// the moment the stage began.
void typed_time_moment(writer& w, int32_t p_cancel) {
  // EX keeps the starting moment as the reference: the later-than check below uses it, and so does
  // the caller when it decides whether the clocking is backdated. It must not be changed in
  // between.
  w.copyreg(STATE_REG_EX, STATE_REG_CLOCK);
  w.copyreg(STATE_REG_AX, STATE_REG_EX);
  w.copyreg(STATE_REG_CT, STATE_REG_EX);
  date_time_lines(w, date_hint_jobclock(date_format(w.vm)));
  w.screen(item(MSG_SA), item(MSG_SC), blank(), blank(), 11, 1, 0, 0, 0, 0, 0);
  w.input(STATE_INPUT_MODE_NUMBER, 1, 2, INPUT_TYPE_DATE);
  star_jumps(w, p_cancel);
  // The time input overwrites LCN, so the date waits in CX. OP_MAKEDATETIME then works from the
  // date in AX and the time in BX and leaves the moment in CT.
  w.copyreg(STATE_REG_CX, STATE_REG_LCN);
  w.screen(item(MSG_SB), item(MSG_SD), blank(), blank(), 11, 1, 0, 0, 0, 0, 0);
  w.input(STATE_INPUT_MODE_NUMBER, 1, 2, INPUT_TYPE_TIME);
  star_jumps(w, p_cancel);
  w.copyreg(STATE_REG_BX, STATE_REG_LCN);
  w.copyreg(STATE_REG_AX, STATE_REG_CX);
  // A refused date or time must not pass for the captured moment.
  w.setreg(STATE_REG_ERR, 0);
  w.op(OP_MAKEDATETIME);
  {
    gen_if refused(w.buf, &w.pos, OP_IF_NE, STATE_REG_ERR, 0);
    failed_exit(w, STATE_ERROR_INVALID_TIME);
  }
  {
    // Equal moments pass. With EX at 5000, a typed moment of 5060 is refused, 5000 is accepted as
    // it stands, and 4940 is accepted and later marked as backdated.
    gen_if later(w.buf, &w.pos, OP_IFREG_GT, STATE_REG_CT, STATE_REG_EX, true);
    failed_exit(w, STATE_ERROR_INVALID_TIME);
  }
}

}  // namespace

// The idle loop of the job clock: wait for a button, then card, job, optional line number and
// clocking. The stages share registers, so BY from the button and BX from the job stage must last
// until idle_clocking. Refusals, timeouts and the finished clocking lead back to bookmark_start.
extern "C" int32_t state_generate_sequence_default_jobclock(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Default Sequence (Job Clock)\n");
  writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;
  int32_t bookmark_start = idle_wait(w);
  int32_t futuremark_button[2] = {0, 0};
  idle_events(w, bookmark_start, futuremark_button);
  // Catches waits that brought no event, and keeps them from running on into the card stage, which
  // is entered through the two button marks.
  w.jumpa(bookmark_start);

  w.land(&futuremark_button[0]);
  w.land(&futuremark_button[1]);
  w.screen(word(12), word(13), blank(), blank(), 11, 1, 0);
  w.timeout(11000, bookmark_start);
  w.op(OP_WAITC);
  {
    gen_if none(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CNEW, 0);
    w.jumpa(bookmark_start);
  }
  int32_t futuremark_job = 0;
  card_checks(w, bookmark_start, MSG_REFUSED, &futuremark_job);
  w.land(&futuremark_job);
  idle_job_stage(w, bookmark_start);
  // Read while generating, so a changed setting takes effect when the sequence is next generated.
  // Without dreg the line stage is left out.
  if (p_vm->dreg != nullptr && p_vm->dreg->jobclocklineno != 0) idle_line_stage(w, bookmark_start);
  idle_clocking(w, bookmark_start);
  return w.copy(__func__);
}

extern "C" int32_t state_generate_sequence_list_jobs(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Show Jobs List Sequence\n");
  writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;
  int32_t cancel = w.cancel_block(nullptr);
  w.op(OP_CLEARREG);
  w.timeout(8000, cancel);
  // Each row joins id and description, such as "12 Paint", ordered by id.
  w.settext(STATE_REG_SA, "select id || ' ' || desc from job where deleted = 0 order by id;");
  w.sqlstr(STATE_REG_LIST, STATE_REG_SA);
  // Set again after the query, so the user gets the full time however long the query took.
  w.timeout(8000, cancel);
  // Set outside the loop; inside it, each key would put AX back to 0 before the list is redrawn.
  w.setreg(STATE_REG_AX, 0);
  int32_t loop = w.pos;
  w.screen(item(MSG_LIST_ITEM0), item(MSG_LIST_ITEM1), blank(), blank(), 9, 1, 0, 0, 0, 0, 0);
  w.input(STATE_INPUT_MODE_NUMBER, 0, 0, INPUT_TYPE_LIST);
  // Emits one test for each key. Either one blanks the screen and ends the sequence, while other
  // keys reach the jump below and redraw the list.
  for (int32_t key : {kKeyStar, kKeyHash}) {
    gen_if done(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CKEY, key);
    w.screen(blank(), blank(), blank(), blank(), 0, 1, 0, 0, 0, 0, 0);
    w.op(OP_EXITSEQ);
  }
  w.jumpa(loop);
  return w.copy(__func__);
}

extern "C" int32_t state_generate_sequence_start_new_job_jobclock(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Start New Job Clocking Sequence (job clock)\n");
  return start_or_end(p_vm, __func__, true);
}

extern "C" int32_t state_generate_sequence_end_job_jobclock(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating End Job Clocking Sequence (job clock)\n");
  return start_or_end(p_vm, __func__, false);
}

// Clocks a job start or stop at a typed date and time. The moment stage comes last because it
// reuses BX and CX and leaves CT ready for the clocking; the job waits in DX until it is copied to
// DT.
extern "C" int32_t state_generate_sequence_add_clocking_job_jobclock(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Add Job Clocking Sequence\n");
  writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;
  int32_t cancel = w.cancel_block(get_word(128));
  w.op(OP_CLEARREG);
  w.timeout(10000, cancel);
  // The order carries meaning, as BY becomes the index plus 1: odd values start, even values stop,
  // and 3 and 4 also ask for a card. "End Job Work?" has index 3, so BY is 4, which means a card
  // and "stop".
  static const char* const kChoices[] = {"Start New Job?", "End New Job?", "Start Job Work?",
                                         "End Job Work?"};
  int32_t chosen[4] = {0, 0, 0, 0};
  for (int32_t i = 0; i < 4; i++) {
    w.screen(word(128), text(kChoices[i]), blank(), blank(), 11, 1, 0);
    w.input(STATE_INPUT_MODE_YES_NO, 1, 3, INPUT_TYPE_ANY_KEY);
    // A key other than '#' moves on to the next choice, and after the fourth the sequence cancels.
    // The four marks land on one spot, so from there on BY alone tells the choices apart.
    gen_if yes(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CKEY, kKeyHash);
    w.setreg(STATE_REG_BY, i + 1);
    w.jumpa_future(&chosen[i]);
  }
  w.jumpa(cancel);
  for (int32_t& mark : chosen) w.land(&mark);
  typed_time_card(w, cancel);
  typed_time_job(w, cancel);
  typed_time_moment(w, cancel);

  state_generate_sequence_message_inprogress(w.vm, w.buf, &w.pos, 0, get_word(128), 0);
  w.clrreg(STATE_REG_SA);
  // The done page shows this text through MSG_SA, so it is built from CT before the clocking
  // steps.
  w.strcati(STATE_REG_SA, STATE_REG_CT, STRCATI_DATE_TIME);
  w.copyreg(STATE_REG_DT, STATE_REG_DX);
  w.setreg(STATE_REG_CLTY, STATE_CLOCKING_TYPE_JOB);
  {
    // EX is the moment the date stage began. Leaving that moment unchanged keeps the ordinary type
    // 41; an earlier one is stored as 42, and later ones were refused before this point.
    gen_if backdated(w.buf, &w.pos, OP_IFREG_NE, STATE_REG_EX, STATE_REG_CT, true);
    w.setreg(STATE_REG_CLTY, STATE_CLOCKING_TYPE_JOB_BACKDATED);
  }
  for (int32_t by = 1; by <= 4; by++) {
    gen_if choice(w.buf, &w.pos, OP_IF_EQ, STATE_REG_BY, by);
    w.setreg(STATE_REG_CRID, -1);
    w.settext(STATE_REG_DTS, by % 2 == 1 ? "start" : "stop");
  }
  w.op(OP_CLOCK);
  clock_outcome(w, word(128), word(33), item(MSG_SA), 0);
  return w.copy(__func__);
}
