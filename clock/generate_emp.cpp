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
#include "platform/log.h"

using gen::blank;
using gen::item;
using gen::word;

namespace {

constexpr int32_t kInputModeCard = 0;
constexpr int32_t kInputModeMenu = 3;
constexpr int32_t kInputModeNumber = 4;
constexpr int32_t kInputTypeAnyKey = 2;
constexpr int32_t kInputTypeList = 3;
constexpr int32_t kFormatTime = 42;
constexpr int32_t kFormatDate = 50;

// Frees the machine's current code before asking for a buffer, and passes on whatever the request
// returns. The buffer can be null, so each generator tests w.buf and returns -1 before it emits
// anything.
gen::Writer start(vm_t* p_vm, const char* p_name) {
  state_free_code(p_vm);
  return gen::Writer{p_vm, state_generate_sequence_buffer(p_name, STATE_GENERATE_BUFFER_SIZE)};
}

int32_t finish(gen::Writer& w, const char* p_name) {
  return state_generate_sequence_copy(w.vm, &w.buf, w.pos, p_name, STATE_GENERATE_BUFFER_SIZE);
}

// p_reg += the live-employee condition at the moment in dx.
void live_filter(gen::Writer& w, int32_t p_reg) {
  // A NULL and a 0 exdate both mean no expiry. Otherwise the date must lie strictly after dx: with
  // dx at 1000, a row with exdate 1000 is dropped and one with 1001 stays.
  w.strcatc(p_reg, "where deleted=0 and (ifnull(exdate,0)=0 or exdate>");
  w.strcatr(p_reg, STATE_REG_DX);
  w.strcatc(p_reg, ")");
}

// p_to := the count of live employees with p_extra.
void count_into(gen::Writer& w, int32_t p_to, const char* p_extra) {
  // sa is scratch space here and loses what it held, so the list page runs its three counts before
  // it writes the first count line into sa.
  w.clrreg(STATE_REG_SA);
  w.strcatc(STATE_REG_SA, "select count(*) from emp ");
  live_filter(w, STATE_REG_SA);
  w.strcatc(STATE_REG_SA, p_extra);
  w.strcatc(STATE_REG_SA, ";");
  w.sqlstr(p_to, STATE_REG_SA);
}

void count_line(gen::Writer& w, int32_t p_reg, int32_t p_word, int32_t p_count) {
  w.clrreg(p_reg);
  w.strcatw(p_reg, p_word);
  w.strcatc(p_reg, " (");
  w.strcatr(p_reg, p_count);
  w.strcatc(p_reg, ")");
}

// ex does two jobs: it is the value the sequence keeps in register ex and, added to '0', the key
// that picks the group.
struct Group {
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
void scroll(gen::Writer& w) {
  // Appending is the only copy used here, so each target is cleared first. The lines must move
  // from the top down: filling sc from sd first would destroy the line that sb still needs.
  w.clrreg(STATE_REG_SB);
  w.strcatr(STATE_REG_SB, STATE_REG_SC);
  w.clrreg(STATE_REG_SC);
  w.strcatr(STATE_REG_SC, STATE_REG_SD);
  w.clrreg(STATE_REG_SD);
}

void yes_no(gen::Writer& w, int32_t p_reg, int32_t p_flag) {
  {
    // The braces end this test before the next one is emitted. Without them the test for 0 would
    // sit inside the test for 1 and could not succeed. A flag that is neither 0 nor 1 appends
    // nothing.
    gen_if yes(w.buf, &w.pos, OP_IF_EQ, p_flag, 1);
    w.strcatw(p_reg, 45);
  }
  gen_if no(w.buf, &w.pos, OP_IF_EQ, p_flag, 0);
  w.strcatw(p_reg, 46);
}

void details_page(gen::Writer& w, int32_t p_hold, bool p_quit = true) {
  w.page(item(MSG_SA), item(MSG_SB), item(MSG_SC), item(MSG_SD), p_hold);
  w.delay(4000);
  if (p_quit) w.quit_on_star();
}

}  // namespace

extern "C" int32_t state_generate_sequence_show_employee_list(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Show Employee List Sequence\n");
  if (p_vm == nullptr) return -1;
  gen::Writer w = start(p_vm, __func__);
  if (w.buf == nullptr) return -1;

  int32_t futuremark_start = 0;
  // The cancel code comes first so that its address is known when the timeouts below refer to it;
  // this jump carries a normal start past it.
  state_create_code_jumpa_future(w.buf, &w.pos, &futuremark_start);
  int32_t bookmark_cancel = w.pos;
  w.op(OP_EXITSEQ);
  state_create_code_future_bookmark(w.buf, &w.pos, &futuremark_start);

  w.op(OP_CLEARREG);
  w.page(word(161), blank(), blank(), blank(), 9);
  // The moment is taken once. Counts, list and offset query all compare exdate with this dx, so an
  // employee who expires while the list is on screen doesn't shift the rows.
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
  // 0 stands for no choice yet. It is set again on each round, so a key other than 1, 2, 3 or star
  // leaves it at 0 and the jump below asks again.
  w.setreg(STATE_REG_EX, 0);
  w.setreg(STATE_REG_INM, kInputModeMenu);
  w.input(0, 0, kInputTypeAnyKey);
  w.quit_on_star();
  for (const Group& g : kGroups) {
    gen_if chosen(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CKEY, '0' + g.ex);
    w.setreg(STATE_REG_EX, g.ex);
  }
  {
    gen_if other(w.buf, &w.pos, OP_IF_EQ, STATE_REG_EX, 0);
    w.jumpa(bookmark_choice);
  }

  w.clrreg(STATE_REG_SA);
  w.clrreg(STATE_REG_SE);
  for (const Group& g : kGroups) {
    // The code of all three groups is emitted, and ex picks one of them when the sequence runs.
    // The filter goes into se, apart from the select in sa, because the offset query needs it
    // again later.
    gen_if chosen(w.buf, &w.pos, OP_IF_EQ, STATE_REG_EX, g.ex);
    live_filter(w, STATE_REG_SE);
    w.strcatc(STATE_REG_SE, g.condition);
    w.strcatc(STATE_REG_SA, g.select);
  }
  // The order matters: the select ends in "from emp ", se adds the where clause, and the sort
  // comes last.
  w.strcatr(STATE_REG_SA, STATE_REG_SE);
  w.strcatc(STATE_REG_SA, " order by ln,enint;");
  w.sqlstr(STATE_REG_LIST, STATE_REG_SA);
  w.timeout(8000, bookmark_cancel);
  // ax held the count of those in until now. From here on it is the row offset of the entry at the
  // top of the page, starting at the first row.
  w.setreg(STATE_REG_AX, 0);

  int32_t bookmark_list = w.pos;
  w.page(item(MSG_LIST_ITEM0), item(MSG_LIST_ITEM1), item(MSG_LIST_ITEM2), item(MSG_LIST_ITEM3), 9);
  w.setreg(STATE_REG_INM, kInputModeNumber);
  w.input(0, 0, kInputTypeList);
  {
    // 5 opens the entry at the top of the page.
    gen_if open(w.buf, &w.pos, OP_IF_EQ, STATE_REG_LCN, 5);
    w.clrreg(STATE_REG_SA);
    w.strcatc(STATE_REG_SA, "select enint from emp ");
    // Filter and sort must match the list statement exactly, or the offset points at another
    // employee. With ax at 4 the query ends in "limit 1 offset 4" and gives the fifth row of the
    // list.
    w.strcatr(STATE_REG_SA, STATE_REG_SE);
    w.strcatc(STATE_REG_SA, " order by ln,enint limit 1 offset ");
    w.strcatr(STATE_REG_SA, STATE_REG_AX);
    w.strcatc(STATE_REG_SA, " ;");
    // The enint found replaces the 5 in lcn before getemp runs.
    w.sqlstr(STATE_REG_LCN, STATE_REG_SA);
    w.getemp(1);
    w.runscript(STATE_SEQUENCE_SHOW_EMPLOYEE_DETAILS_PART2);
    w.op(OP_EXITSEQ);  // only when the pages could not be loaded
  }
  // Star and hash both leave with a blank page. After other keys the jump below shows the list
  // again without running the query a second time.
  for (int32_t key : {gen::kKeyStar, gen::kKeyHash}) {
    gen_if done(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CKEY, key);
    w.blank_page();
    w.op(OP_EXITSEQ);
  }
  w.jumpa(bookmark_list);
  return finish(w, __func__);
}

extern "C" int32_t state_generate_sequence_show_employee_details(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Show Employee Details Sequence code\n");
  if (p_vm == nullptr) return -1;
  gen::Writer w = start(p_vm, __func__);
  if (w.buf == nullptr) return -1;

  int32_t futuremark_start = 0;
  state_create_code_jumpa_future(w.buf, &w.pos, &futuremark_start);
  int32_t bookmark_cancel = w.pos;
  state_generate_sequence_cancel(p_vm, w.buf, &w.pos, get_word(63));
  state_create_code_future_bookmark(w.buf, &w.pos, &futuremark_start);

  w.timeout(10000, bookmark_cancel);
  w.page(word(12), blank(), word(2), word(40), 8, gen::kCentred);
  w.setreg(STATE_REG_AX, 0);
  w.setreg(STATE_REG_INM, kInputModeCard);
  w.op(OP_WAITC);
  w.getemp(1);
  {
    // The details pages only read registers, so a failed lookup has to end here with a message
    // instead of going on to them.
    gen_if failed(w.buf, &w.pos, OP_IF_NE, STATE_REG_ERR, 0);
    state_generate_sequence_message_failed(p_vm, w.buf, &w.pos, 0, get_word(63), 0);
    w.op(OP_EXITSEQ);
  }
  w.runscript(STATE_SEQUENCE_SHOW_EMPLOYEE_DETAILS_PART2);
  w.op(OP_EXITSEQ);
  return finish(w, __func__);
}

// Entered from the list as well as from the card lookup, with the employee already loaded. It sets
// up a cancel block and timeout of its own and doesn't rely on the caller's.
extern "C" int32_t state_generate_sequence_show_employee_details_part2(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Show Employee Details Sequence code\n");
  if (p_vm == nullptr) return -1;
  gen::Writer w = start(p_vm, __func__);
  if (w.buf == nullptr) return -1;

  int32_t futuremark_start = 0;
  state_create_code_jumpa_future(w.buf, &w.pos, &futuremark_start);
  int32_t bookmark_cancel = w.pos;
  state_generate_sequence_cancel(p_vm, w.buf, &w.pos, get_word(63));
  state_create_code_future_bookmark(w.buf, &w.pos, &futuremark_start);
  w.timeout(10000, bookmark_cancel);

  // The caller may leave text behind, as the list does with its query in sa. The lines below are
  // built by appending, so they must start empty.
  for (int32_t r : {STATE_REG_SA, STATE_REG_SB, STATE_REG_SC, STATE_REG_SD}) w.clrreg(r);
  w.strcatr(STATE_REG_SA, STATE_REG_CEDN);
  w.strcatw(STATE_REG_SB, 66);
  w.strcatr(STATE_REG_SB, STATE_REG_CEN);

  {
    // The expiry pages lead on to the others.
    gen_if expires(w.buf, &w.pos, OP_IF_NE, STATE_REG_EEXD, 0);
    w.strcatw(STATE_REG_SC, 73);
    w.strcati(STATE_REG_SC, STATE_REG_EEXD, kFormatDate);
    details_page(w, 1000);
    // The expiry line moves up into sb and takes the place of the number. Without an expiry date
    // sb still holds the number, so P1 finds a filled second line either way.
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
  w.strcati(STATE_REG_SD, STATE_REG_TDT, kFormatTime);
  details_page(w, 1000);

  // From here each page drops its second line and adds a new one at the bottom, while sa stays on
  // top. After P1 the direction moves to sb, its time to sc, and the area goes into sd.
  scroll(w);
  w.strcatw(STATE_REG_SD, 68);
  w.strcatr(STATE_REG_SD, STATE_REG_AA);
  w.strcatc(STATE_REG_SD, " ");
  w.strcatr(STATE_REG_SD, STATE_REG_AAS);
  details_page(w, 8);

  scroll(w);
  w.strcatw(STATE_REG_SD, 70);
  w.strcati(STATE_REG_SD, STATE_REG_AAT, kFormatTime);
  details_page(w, 8);

  scroll(w);
  w.strcatw(STATE_REG_SD, 71);
  yes_no(w, STATE_REG_SD, STATE_REG_CISU);
  details_page(w, 8);

  scroll(w);
  w.strcatw(STATE_REG_SD, 72);
  yes_no(w, STATE_REG_SD, STATE_REG_CIA);
  details_page(w, 8);

  // Nothing new is added in the last two rounds, so the remaining lines run out upwards: first the
  // two yes/no lines with a blank below, then the last one alone.
  scroll(w);
  details_page(w, 8);
  scroll(w);
  // No star check is needed here, as the sequence ends right after this page anyway.
  details_page(w, 8, false);

  w.blank_page();
  w.op(OP_EXITSEQ);
  return finish(w, __func__);
}
