// The tool clock: an employee books tools out (any number, until no tag
// comes within 11 s) or in (one, with its quality, which may stay or
// fall).  Each tool's clocking is written before its row is updated.
#include "generate_toolclock.h"

#include "common.h"
#include "generate_writer.h"
#include "platform/log.h"

#define STATE_CLOCKING_TYPE_TOOL 109

namespace {

using namespace gen;

constexpr const char* kLiveTag = " and deleted = 0;";

// Tag number in bx into register p_to.
void tool_query(writer& w, int32_t p_to, const char* p_before) {
  w.sql_number(p_to, STATE_REG_SA, p_before, STATE_REG_BX, kLiveTag);
}

// Updates return no row; their result lands in a scratch register.
void tool_update(writer& w, const char* p_before) {
  w.sql_number(STATE_REG_AY, STATE_REG_SA, p_before, STATE_REG_BX, kLiveTag);
}

void quality_update(writer& w, int32_t p_quality) {
  w.settext(STATE_REG_SA, "update tools set quality = ");
  w.strcati(STATE_REG_SA, p_quality, STRCATI_DECIMAL);
  w.strcatc(STATE_REG_SA, " where tagno = ");
  w.strcati(STATE_REG_SA, STATE_REG_BX, STRCATI_DECIMAL);
  w.strcatc(STATE_REG_SA, kLiveTag);
  w.sqlstr(STATE_REG_AY, STATE_REG_SA);
}

void notice_to(writer& w, int32_t p_word, int32_t p_target) {
  w.notice(word(p_word), 2, 1, 4);
  w.jumpa(p_target);
}

// The clocking registers of a tool, before dts and CLOCK.
void clocking_registers(writer& w) {
  w.copyreg(STATE_REG_CT, STATE_REG_CLOCK);
  w.copyreg(STATE_REG_DT, STATE_REG_CX);
  w.setreg(STATE_REG_CLTY, STATE_CLOCKING_TYPE_TOOL);
  w.copyreg(STATE_REG_CEN, STATE_REG_SD);
}

void clock_direction(writer& w, const char* p_direction) {
  w.settext(STATE_REG_DTS, p_direction);
  w.delay(1000);
  w.op(OP_CLOCK);
}

// Booked in with the quality in fpq.
void record_in(writer& w) {
  clock_direction(w, "IN");
  tool_update(w, "update tools set status = 1 where tagno = ");
  quality_update(w, STATE_REG_FPQ);
}

// The quality question's time-out: booked in with the stored quality.
int32_t default_quality(writer& w) {
  int32_t at = w.pos;
  w.copyreg(STATE_REG_FPQ, STATE_REG_DX);
  clocking_registers(w);
  record_in(w);
  return at;
}

int32_t complete_screen(writer& w) {
  int32_t at = w.pos;
  w.notice(word(242), 2, 1, 4);
  return at;
}

// Card stage: a live employee's number goes to sd.
void card_stage(writer& w, int32_t p_refused) {
  w.screen(word(12), word(13), blank(), blank(), 11, 1, 0);
  w.timeout(11000, p_refused);
  w.op(OP_WAITC);
  {
    gen_if none(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CNEW, 0);
    w.jumpa(p_refused);
  }
  {
    gen_if expires(w.buf, &w.pos, OP_IF_NE, STATE_REG_EXDATE, 0);
    w.copyreg(STATE_REG_AX, STATE_REG_CLOCK);
    gen_if expired(w.buf, &w.pos, OP_IFREG_LT, STATE_REG_EXDATE, STATE_REG_AX, true);
    w.setreg(STATE_REG_ERR, STATE_ERROR_EXPIRED);
    w.screen(item(MSG_REFUSED), item(MSG_ERROR_TEXT), blank(), blank(), 10, 1, 5);
    w.jumpa(p_refused);
  }
  int32_t live = 0;
  {
    gen_if employee(w.buf, &w.pos, OP_IF_NE, STATE_REG_CIE, 0);
    w.copyreg(STATE_REG_SD, STATE_REG_CEN);
    w.jumpa_future(&live);
  }
  for (int32_t reg : {STATE_REG_CIC, STATE_REG_CE}) {
    gen_if no_card(w.buf, &w.pos, OP_IF_EQ, reg, 0);
    w.screen(word(369), item(MSG_CARD_NUMBER), blank(), blank(), 4, 0, 3);
    w.jumpa(p_refused);
  }
  w.screen(word(369), item(MSG_EMPLOYEE_NUMBER), blank(), blank(), 4, 0, 3);
  w.jumpa(p_refused);
  w.land(&live);
}

// Where the tool stage's ways out go.
struct tool_targets {
  int32_t refused;   // every refusal and a wait without event
  int32_t complete;  // the stage's time-out
};

enum class prompt { out, in, by_direction };

void tool_prompt(writer& w, bool p_out) {
  w.screen(word(240), p_out ? word(241) : blank(), blank(), blank(), 11, 1, 0, 1, 0, 0, 1);
}

// Waits for a tag (word 240, and 241 when booking out) and reads the
// tool's row: description sb, id cx, quality dx, status cy.
void tool_stage(writer& w, const tool_targets& p_to, prompt p_prompt) {
  if (p_prompt == prompt::by_direction) {
    for (int32_t by = 1; by <= 2; by++) {
      gen_if direction(w.buf, &w.pos, OP_IF_EQ, STATE_REG_BY, by);
      tool_prompt(w, by == 1);
    }
  } else {
    tool_prompt(w, p_prompt == prompt::out);
  }
  w.timeout(11000, p_to.complete);
  w.op(OP_WAITC);
  {
    gen_if none(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CNEW, 0);
    w.jumpa(p_to.refused);
  }
  {
    gen_if no_tag(w.buf, &w.pos, OP_IF_EQ, STATE_REG_LCN, 0);
    {
      gen_if menu_key(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CDT, 2);
      notice_to(w, 242, p_to.refused);
    }
    notice_to(w, 31, p_to.refused);
  }
  w.copyreg(STATE_REG_BX, STATE_REG_LCN);
  tool_query(w, STATE_REG_SB, "select desc from tools where tagno = ");
  {
    gen_if no_row(w.buf, &w.pos, OP_IF_EQ, STATE_REG_SQLR, 0);
    notice_to(w, 372, p_to.refused);
  }
  tool_query(w, STATE_REG_CX, "select id from tools where tagno = ");
  tool_query(w, STATE_REG_DX, "select quality from tools where tagno = ");
  tool_query(w, STATE_REG_CY, "select status from tools where tagno = ");
}

void unavailable(writer& w, int32_t p_refused) {
  gen_if not_available(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CY, 2);
  notice_to(w, 243, p_refused);
}

// Out: refused when out or not available; the stored quality goes with it.
void out_checks(writer& w, int32_t p_refused) {
  {
    gen_if already(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CY, 0);
    notice_to(w, 370, p_refused);
  }
  unavailable(w, p_refused);
  w.copyreg(STATE_REG_FPQ, STATE_REG_DX);
}

// In: refused when in or not available; asks the quality, no higher than
// stored, into fpq.
void in_quality(writer& w, int32_t p_refused, int32_t p_default_quality) {
  int32_t bookmark_set_quality = w.pos;
  {
    gen_if already(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CY, 1);
    notice_to(w, 371, p_refused);
  }
  unavailable(w, p_refused);
  w.settext(STATE_REG_SC, "Quality was ");
  w.strcati(STATE_REG_SC, STATE_REG_DX, STRCATI_DECIMAL);
  w.settext(STATE_REG_SE, "Update: ");
  w.screen(item(MSG_SC), item(MSG_SE), blank(), blank(), 11, 1, 0, 0, 0, 0, 0);
  w.copyreg(STATE_REG_EX, STATE_REG_LCN);
  w.timeout(11000, p_default_quality);
  // '#' without digits keeps the stored quality.
  w.copyreg(STATE_REG_AX, STATE_REG_DX);
  w.input(STATE_INPUT_MODE_NUMBER, 8, 2, INPUT_TYPE_NUMBER);
  {
    gen_if star(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CKEY, kKeyStar);
    notice_to(w, 31, p_refused);
  }
  {
    gen_if higher(w.buf, &w.pos, OP_IFREG_GT, STATE_REG_LCN, STATE_REG_DX, true);
    w.notice(word(335), 2, 1, 4);
    w.jumpa(bookmark_set_quality);
  }
  w.copyreg(STATE_REG_FPQ, STATE_REG_LCN);
  w.copyreg(STATE_REG_LCN, STATE_REG_EX);
}

void in_progress(writer& w, int32_t p_hold) {
  w.screen(word(34), word(101), blank(), blank(), p_hold, 0, 0);
  clocking_registers(w);
}

void record_out(writer& w, int32_t p_tool_stage) {
  clock_direction(w, "OUT");
  tool_update(w, "update tools set status = 0 where tagno = ");
  w.jumpa(p_tool_stage);
}

// Begins -258 and -259: the cancel block is EXITSEQ behind the complete
// screen (and, booking in, the default-quality block in front of both).
struct flow_head {
  int32_t default_quality = 0, complete = 0, exit = 0;
};
flow_head flow_begin(writer& w, bool p_in) {
  flow_head h;
  int32_t over = 0;
  w.jumpa_future(&over);
  if (p_in) h.default_quality = default_quality(w);
  h.complete = complete_screen(w);
  h.exit = w.pos;
  w.op(OP_EXITSEQ);
  w.land(&over);
  w.op(OP_CLEARREG);
  w.op(OP_CLEARREGX);
  w.idle_output();
  return h;
}

// Idle wait events other than a tag: a job button goes on through *p_mark.
void idle_events(writer& w, int32_t p_start, int32_t* p_mark) {
  {
    gen_if none(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CNEW, 0);
    w.jumpa(p_start);
  }
  idle_no_card(w, p_start, p_mark);
}

// A tag without a button: its description and status word.
void tag_status(writer& w, int32_t p_start) {
  w.copyreg(STATE_REG_BX, STATE_REG_LCN);
  tool_query(w, STATE_REG_SB, "select desc from tools where tagno = ");
  {
    gen_if no_row(w.buf, &w.pos, OP_IF_EQ, STATE_REG_SQLR, 0);
    notice_to(w, 372, p_start);
  }
  tool_query(w, STATE_REG_CY, "select status from tools where tagno = ");
  const int32_t status_word[3] = {5, 4, 243};
  for (int32_t status = 0; status < 3; status++) {
    gen_if is(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CY, status);
    w.screen(item(MSG_SB), word(status_word[status]), blank(), blank(), 2, 1, 4);
  }
  w.jumpa(p_start);
}

}  // namespace

extern "C" int32_t state_generate_sequence_default_toolclock(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Default Sequence (Tool Clock)\n");
  writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;
  int32_t futuremark_start = 0;
  w.jumpa_future(&futuremark_start);
  int32_t bookmark_default_quality = default_quality(w);
  int32_t bookmark_complete = complete_screen(w);
  w.land(&futuremark_start);
  int32_t bookmark_start = idle_wait(w);
  int32_t futuremark_button[2] = {0, 0};
  idle_events(w, bookmark_start, futuremark_button);
  tag_status(w, bookmark_start);

  w.land(&futuremark_button[0]);
  w.land(&futuremark_button[1]);
  card_stage(w, bookmark_start);
  int32_t bookmark_tool_out = w.pos;
  tool_stage(w, {bookmark_start, bookmark_complete}, prompt::by_direction);
  int32_t futuremark_in = 0;
  {
    gen_if in(w.buf, &w.pos, OP_IF_EQ, STATE_REG_BY, 2);
    w.jumpa_future(&futuremark_in);
  }
  out_checks(w, bookmark_start);
  in_progress(w, 2);
  record_out(w, bookmark_tool_out);

  w.land(&futuremark_in);
  in_quality(w, bookmark_start, bookmark_default_quality);
  in_progress(w, 2);
  record_in(w);
  w.jumpa(bookmark_complete);
  return w.copy(__func__);
}

extern "C" int32_t state_generate_sequence_tool_out(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Tools Out Sequence (Tool Clock)\n");
  writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;
  flow_head h = flow_begin(w, false);
  card_stage(w, h.exit);
  int32_t bookmark_tool_out = w.pos;
  tool_stage(w, {h.exit, h.complete}, prompt::out);
  out_checks(w, h.exit);
  in_progress(w, 11);
  record_out(w, bookmark_tool_out);
  return w.copy(__func__);
}

extern "C" int32_t state_generate_sequence_tool_in(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Tools In Sequence (Tool Clock)\n");
  writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;
  flow_head h = flow_begin(w, true);
  tool_stage(w, {h.exit, h.complete}, prompt::in);
  in_quality(w, h.exit, h.default_quality);
  in_progress(w, 2);
  record_in(w);
  w.jumpa(h.complete);
  return w.copy(__func__);
}
