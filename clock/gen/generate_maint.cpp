// Device maintenance dialogues.
#include "generate_maint.h"

#include <string>

#include "common.h"
#include "generate.h"
#include "generate_blocks.h"
#include "generate_writer.h"
#include "opcodes.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/signals.h"
#include "platform/watchdog.h"
#include "state_card.h"
#include "state_ins_input.h"
#include "words.h"

namespace {

// Builds the byte code of the clock's maintenance dialogues: the C++ runs once per build, the
// prompts, tests and updates it emits run later on the virtual machine. A generator gets a buffer,
// emits a cancel block and a time-out that leads to it, then the dialogue and its outcome, and
// ends with copy. All but the automatic update ask for an authorisation first. It clears the
// registers, so values needed after it are set after it. Registers carry answers between emitted
// steps: ckey the key, err the error, ax or bx a status. Forward jumps are noted in futuremark
// variables and resolved by land.
constexpr int32_t kShowModemRounds = 60;

using namespace gen;

// Adds to the plain writer the position of the dialogue's cancel block, shared by the time-out,
// the '*' key and the authorisation. It is 0 until a block has been emitted, and its value is
// written into the code at once, so nothing that uses it may be emitted earlier.
struct Gen : writer {
  uint16_t cancel = 0;

  // Question (p_line1, p_line2, blank, hint); the answer in ckey.
  void question(const char* p_line1, const char* p_line2) {
    page(text(p_line1), text(p_line2), blank(), item(MSG_INPUT_HINT), 11, kCentred);
    // Any key ends the input; the caller takes '#' as yes and every other key as no.
    input(STATE_INPUT_MODE_YES_NO, 1, 3, INPUT_TYPE_ANY_KEY);
  }
  void on_key_jump(int32_t p_key, int32_t p_target) {
    // The condition covers what is emitted while the guard is in scope, here just the jump. Any
    // other key falls through to what the caller emits next.
    gen_if key(buf, &pos, OP_IF_EQ, STATE_REG_CKEY, p_key);
    jumpa(p_target);
  }
  void exitseq() { op(OP_EXITSEQ); }
  void auth(int32_t p_clockingtype, const char* p_title) {
    state_generate_sequence_supervisor_admin_auth(vm, buf, &pos, cancel, 1, p_clockingtype,
                                                  p_title);
  }
};

// Every framed dialogue starts the same way: the old code freed, a fresh
// buffer, the cancel block for p_title and the time-out to it; then the
// administrator's authorisation unless p_clockingtype is 0.  False
// (machine halted) when no buffer can be had.
bool open_framed(Gen& g, const char* p_name, const char* p_title, int32_t p_clockingtype) {
  if (!begin(g, p_name)) return false;
  // frame covers cancel block, time-out and authorisation in one call; for type 0 the first two
  // are emitted singly and nobody is asked. The position is kept in 16 bits, so the block has to
  // start below 65536.
  if (p_clockingtype != 0) {
    g.cancel = (uint16_t)g.frame(p_title, 1, p_clockingtype);
  } else {
    g.cancel = (uint16_t)g.cancel_block(p_title);
    g.timeout(10000, g.cancel);
  }
  return true;
}

// Runs the statement in p_statement; its failure or success shown under
// (p_item, p_text), and the end.
void store_and_report(Gen& g, int32_t p_statement, int32_t p_item, const char* p_text) {
  // Success is judged by err, not by bx. p_statement must not be the register that p_item shows:
  // the lock dialogue keeps its title in sa and so builds its statement in sb, while the others
  // build it in sa and pass a fixed title with item 0.
  g.sqlstr(STATE_REG_BX, p_statement);
  {
    gen_if failed(g.buf, &g.pos, OP_IF_NE, STATE_REG_ERR, 0);
    state_generate_sequence_message_failed(g.vm, g.buf, &g.pos, p_item, p_text, 0);
    // Without this exit the failed path would run on into the success message.
    g.exitseq();
  }
  g.op(OP_DBF5);
  state_generate_sequence_message_success(g.vm, g.buf, &g.pos, p_item, p_text, 0);
  g.exitseq();
}

// The update program's outcome: 1 is success, any other status its error.
void update_outcome(Gen& g, const char* p_title) {
  {
    // This is not the usual shell convention: 0 counts as an error here like every status other
    // than 1.
    gen_if done(g.buf, &g.pos, OP_IF_EQ, STATE_REG_AX, 1);
    g.page(text(p_title), word(58), blank(), blank(), 4, kCentred);
    g.exitseq();
  }
  // The failure message goes by err, so the status is moved there first; a status of 5 is reported
  // as error 5.
  g.copyreg(STATE_REG_ERR, STATE_REG_AX);
  state_generate_sequence_message_failed(g.vm, g.buf, &g.pos, 0, p_title, 0);
  g.exitseq();
}

// The installed update program with fixed options only; it and its log lie
// under the path root.
void run_update(Gen& g, const char* p_options) {
  // The options are appended as they stand, so a non-empty one must bring its own leading space: "
  // --force" gives "newlatch --force > " and the log path. The single > starts the log afresh on
  // each run and takes standard output only.
  std::string command = root_path("/usr/local/bin/newlatch") + std::string(p_options) + " > " +
                        root_path("/var/local/updates/update.log");
  g.settext(STATE_REG_SA, command.c_str());
  // The exit status lands in ax, where update_outcome reads it; nothing emitted between the two
  // may write ax.
  state_create_code_8_8(g.buf, &g.pos, OP_SYSTEMSTR, STATE_REG_AX, STATE_REG_SA);
}

void announce_long_operation() {
  // The signals go out while the sequence is being built, before any of its code runs.
  for (int i = 0; i < 10; i++) watchdog_send_signal(MYSIG_LONG_OPERATION);
}

}  // namespace

extern "C" int32_t state_generate_sequence_firmware_update(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Update Firmware Sequence\n");
  announce_long_operation();
  Gen g{{p_vm, nullptr}};
  const char* title = get_word(57);
  if (!open_framed(g, __func__, title, 21)) return -1;
  // ex is the source (0 none chosen, 1 plain, 2 --memstick) and fx the force flag. Both are set
  // only after the authorisation, which would clear them.
  g.setreg(STATE_REG_EX, 0);
  g.setreg(STATE_REG_FX, 0);
  g.question(title, get_word(54));
  {
    gen_if yes(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '#');
    g.setreg(STATE_REG_EX, 1);
  }
  {
    // Asked only while no source is chosen. The second test is nested in the first, so '#' gives
    // ex 2 and any other key leaves 0 for the test that follows.
    gen_if none(g.buf, &g.pos, OP_IF_EQ, STATE_REG_EX, 0);
    g.question(title, get_word(55));
    gen_if yes(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '#');
    g.setreg(STATE_REG_EX, 2);
  }
  {
    // Both sources were declined: the display is emptied and the sequence ends before the force
    // question and the program.
    gen_if none(g.buf, &g.pos, OP_IF_EQ, STATE_REG_EX, 0);
    g.dnew();
    g.dnobdelay(0);
    g.op(OP_DSEND);
    g.exitseq();
  }
  g.question(title, get_word(56));
  {
    gen_if yes(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '#');
    g.setreg(STATE_REG_FX, 1);
  }
  state_generate_sequence_message_inprogress(p_vm, g.buf, &g.pos, 0, title, 1);
  int32_t futuremark_ran[3] = {0, 0, 0};
  struct Variant {
    int32_t ex, fx;
    const char* options;
  };
  const Variant variants[] = {{1, 0, ""}, {1, 1, " --force"}, {2, 0, " --memstick "},
                              {2, 1, " --memstick --force"}};
  // All four commands are emitted, and ex and fx pick one at run time: ex 2 with fx 0 runs the one
  // with --memstick alone. The jump skips the remaining tests; the fourth variant falls through to
  // the same place, hence three marks for four variants.
  for (int i = 0; i < 4; i++) {
    gen_if source(g.buf, &g.pos, OP_IF_EQ, STATE_REG_EX, variants[i].ex);
    gen_if force(g.buf, &g.pos, OP_IF_EQ, STATE_REG_FX, variants[i].fx);
    run_update(g, variants[i].options);
    if (i < 3) g.jumpa_future(&futuremark_ran[i]);
  }
  for (int32_t& mark : futuremark_ran) g.land(&mark);
  update_outcome(g, title);
  return g.copy(__func__);
}

extern "C" int32_t state_generate_sequence_auto_firmware_update(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Auto Update Firmware Sequence\n");
  announce_long_operation();
  Gen g{{p_vm, nullptr}};
  const char* title = get_word(57);
  if (!open_framed(g, __func__, title, 0)) return -1;
  state_generate_sequence_message_inprogress(p_vm, g.buf, &g.pos, 0, title, 1);
  // The same command as the manual dialogue runs for ex 1 and fx 0, here without authorisation or
  // question.
  run_update(g, "");
  update_outcome(g, title);
  return g.copy(__func__);
}

extern "C" int32_t state_generate_sequence_lock_unlock(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Lock Sequence\n");
  Gen g{{p_vm, nullptr}};
  // Uses begin instead of open_framed because the title of the cancel block depends on the lock
  // state, which has to be read first.
  if (!begin(g, __func__)) return -1;
  // A board without a row reads as unlocked, not as what ex held before.
  g.setreg(STATE_REG_EX, 0);
  g.settext(STATE_REG_SA, "select locked from daughter where serial=");
  g.strcatr(STATE_REG_SA, STATE_REG_SERIAL);
  g.strcatc(STATE_REG_SA, ";");
  g.sqlstr(STATE_REG_EX, STATE_REG_SA);
  int32_t futuremark_start = 0;
  g.jumpa_future(&futuremark_start);
  // The cancel block is emitted ahead of the dialogue and jumped over, so that its position is
  // known to all code that follows. It chooses its title by ex at the moment it runs.
  g.cancel = (uint16_t)g.pos;
  {
    gen_if unlocked(g.buf, &g.pos, OP_IF_EQ, STATE_REG_EX, 0);
    state_generate_sequence_cancel(p_vm, g.buf, &g.pos, get_word(141));
  }
  state_generate_sequence_cancel(p_vm, g.buf, &g.pos, get_word(142));
  g.land(&futuremark_start);
  g.timeout(10000, g.cancel);
  g.clrreg(STATE_REG_SA);
  g.clrreg(STATE_REG_SB);
  // The authorisation clears the registers: each way sets ex (the state
  // read, for the cancel title) and dx (the state to write) again.
  int32_t futuremark_unlock = 0, futuremark_ask = 0;
  {
    gen_if locked(g.buf, &g.pos, OP_IF_NE, STATE_REG_EX, 0);
    g.jumpa_future(&futuremark_unlock);
  }
  struct Way {
    int32_t word, clockingtype, now, next;
  };
  // Title word, authorisation type, state now, state to write. With ex 0 the first row asks word
  // 141 followed by "?" and leads to "update daughter set locked=1 where serial=" and the serial;
  // the second row is the reverse and writes 0.
  const Way ways[] = {{141, 45, 0, 1}, {142, 46, 1, 0}};
  for (int i = 0; i < 2; i++) {
    const Way& w = ways[i];
    if (i == 1) g.land(&futuremark_unlock);
    g.auth(w.clockingtype, get_word(w.word));
    g.settext(STATE_REG_SA, get_word(w.word));
    g.settext(STATE_REG_SB, get_word(w.word));
    g.strcatc(STATE_REG_SB, "?");
    g.setreg(STATE_REG_EX, w.now);
    g.setreg(STATE_REG_DX, w.next);
    // Keeps the first way from running into the second one's authorisation. The second needs no
    // jump, as the question follows it directly.
    if (i == 0) g.jumpa_future(&futuremark_ask);
  }
  g.land(&futuremark_ask);
  g.page(item(MSG_SB), blank(), word(41), item(MSG_INPUT_HINT), 11, kCentred);
  g.input(STATE_INPUT_MODE_YES_NO, 1, 2, INPUT_TYPE_ANY_KEY);
  g.on_key_jump('*', g.cancel);
  state_generate_sequence_message_inprogress(p_vm, g.buf, &g.pos, MSG_SA, "", 0);
  g.settext(STATE_REG_SB, "update daughter set locked=");
  g.strcatr(STATE_REG_SB, STATE_REG_DX);
  g.strcatc(STATE_REG_SB, " where serial=");
  g.strcatr(STATE_REG_SB, STATE_REG_SERIAL);
  g.strcatc(STATE_REG_SB, ";");
  store_and_report(g, STATE_REG_SB, MSG_SA, "");
  return g.copy(__func__);
}

extern "C" int32_t state_generate_sequence_reboot(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Reboot Sequence\n");
  Gen g{{p_vm, nullptr}};
  if (!open_framed(g, __func__, get_word(140), 38)) return -1;
  g.page(word(138), word(139), blank(), blank(), 0);
  g.input(STATE_INPUT_MODE_MENU, 0, 0, INPUT_TYPE_ANY_KEY);
  {
    // Leaves with an empty page; the titled cancel block serves the authorisation and the
    // time-out.
    gen_if star(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '*');
    g.blank_page();
    g.exitseq();
  }
  const int32_t choices[][2] = {{'1', 52}, {'2', 53}};
  for (const auto& c : choices) {
    gen_if key(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, c[0]);
    state_generate_sequence_message_inprogress(p_vm, g.buf, &g.pos, 0, get_word(c[1]), 1);
    // The digit's value is the operand: '1' - '0' is 1 and '2' - '0' is 2. The progress page comes
    // first because the display may be gone once this has run.
    state_create_code_8(g.buf, &g.pos, OP_REBOOT, c[0] - '0');
    g.delay(2000);
    g.exitseq();
  }
  // Any other key arrives here and changes nothing.
  g.exitseq();
  return g.copy(__func__);
}

extern "C" int32_t state_generate_sequence_usb_restore(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating USB Restore Sequence\n");
  Gen g{{p_vm, nullptr}};
  const char* title = get_word(98);
  if (!open_framed(g, __func__, title, 40)) return -1;
  g.screen(word(99), word(100), blank(), item(MSG_INPUT_HINT), 11, 0, 6);
  g.setreg(STATE_REG_ERR, 0);
  g.setreg(STATE_REG_INM, STATE_INPUT_MODE_CARD);
  g.op(OP_WAITC);
  // Tested before the second authorisation, which clears the registers and the key with them.
  g.on_key_jump('*', g.cancel);
  // The opening authorisation admits to the page, this one to the restore itself.
  g.auth(40, title);
  state_generate_sequence_message_inprogress(p_vm, g.buf, &g.pos, 0, title, 1);
  state_create_code_string(g.buf, &g.pos, OP_SYSTEM,
                           root_path("/usr/local/bin/usbrestore.sh").c_str());
  {
    // Here 0 is success, unlike the update program's 1. The status is appended to the title in sa,
    // and the exit skips the restart that follows a good restore.
    gen_if failed(g.buf, &g.pos, OP_IF_NE, STATE_REG_BX, 0);
    g.settext(STATE_REG_SA, title);
    g.strcatr(STATE_REG_SA, STATE_REG_BX);
    state_generate_sequence_message_failed(p_vm, g.buf, &g.pos, MSG_SA, "", 0);
    g.exitseq();
  }
  state_generate_sequence_message_success(p_vm, g.buf, &g.pos, 0, title, 0);
  // The database file was replaced under the open handle: nothing more
  // may be written through it.
  state_create_code_8(g.buf, &g.pos, OP_REBOOT, 1);
  g.exitseq();
  return g.copy(__func__);
}

extern "C" int32_t state_generate_sequence_set_history(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Set History Sequence\n");
  Gen g{{p_vm, nullptr}};
  const char* title = get_word(39);
  if (!open_framed(g, __func__, title, 60)) return -1;
  g.settext(STATE_REG_SA, "select keepclockings from thisdev;");
  g.sqlstr(STATE_REG_AX, STATE_REG_SA);
  {
    // A stored 0 is replaced by 365 in ax only; the table is not touched here.
    gen_if unset(g.buf, &g.pos, OP_IF_EQ, STATE_REG_AX, 0);
    g.setreg(STATE_REG_AX, 365);
  }
  g.page(word(21), blank(), word(41), word(42), 11, kCentred);
  g.input(STATE_INPUT_MODE_NUMBER, 1, 2, INPUT_TYPE_NUMBER);
  g.on_key_jump('*', g.cancel);
  {
    // lcn holds the number typed: 30 is refused, 31 is the smallest that gets stored. Nothing has
    // been written at this point.
    gen_if short_(g.buf, &g.pos, OP_IF_LT, STATE_REG_LCN, 31);
    g.setreg(STATE_REG_ERR, STATE_ERROR_HISTORY_TOO_SHORT);
    state_generate_sequence_message_failed(p_vm, g.buf, &g.pos, 0, title, 0);
    g.exitseq();
  }
  state_generate_sequence_message_inprogress(p_vm, g.buf, &g.pos, 0, title, 0);
  g.settext(STATE_REG_SA, "update thisdev set pc=2,keepclockings=");
  // Appended as decimal digits, so a typed 90 gives "keepclockings=90;".
  g.strcati(STATE_REG_SA, STATE_REG_LCN, STRCATI_DECIMAL);
  g.strcatc(STATE_REG_SA, ";");
  store_and_report(g, STATE_REG_SA, 0, title);
  return g.copy(__func__);
}

extern "C" int32_t state_generate_sequence_set_language(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Set Language Sequence\n");
  Gen g{{p_vm, nullptr}};
  const char* title = get_word(82);
  if (!open_framed(g, __func__, title, 61)) return -1;
  int32_t model = p_vm->us != nullptr ? p_vm->us->gd->DefaultModel : 0;
  // Models 6 and 7 get the four choices packed into two lines, the others one per line. The layout
  // is fixed when the sequence is built.
  if (model == 6 || model == 7)
    g.page(text("1. Afr    3. Eng"), text("2. Dan    4. Spa"), item(0), item(0), 11);
  else
    g.page(text("1. Afrikns"), text("2. Danish"), text("3. English"), text("4. Spanish"), 11);
  g.input(STATE_INPUT_MODE_MENU, 0, 0, INPUT_TYPE_ANY_KEY);
  // Must precede the range tests: '*' is character 42, below '1' at 49, and would be reported as
  // an invalid choice.
  g.on_key_jump('*', g.cancel);
  int32_t futuremark_bad = 0;
  {
    // Both range tests share one error message: '0' jumps from here into the body of the next
    // test, while '7' enters that body by its own condition.
    gen_if low(g.buf, &g.pos, OP_IF_LT, STATE_REG_CKEY, '1');
    g.jumpa_future(&futuremark_bad);
  }
  {
    gen_if high(g.buf, &g.pos, OP_IF_GT, STATE_REG_CKEY, '4');
    // A key below '1' joins here.
    g.land(&futuremark_bad);
    g.setreg(STATE_REG_ERR, STATE_ERROR_INVALID_CHOICE);
    state_generate_sequence_message_failed(p_vm, g.buf, &g.pos, 0, title, 0);
    g.exitseq();
  }
  state_generate_sequence_message_inprogress(p_vm, g.buf, &g.pos, 0, title, 0);
  const char* languages[] = {"afrikaans", "danish", "english", "spanish"};
  // The range tests leave only '1' to '4', so exactly one update is put into sa: key '2' is i = 1
  // and selects 'danish'.
  for (int i = 0; i < 4; i++) {
    gen_if key(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '1' + i);
    // A text literal: double quotes would name a column.
    std::string update = std::string("update thisdev set language='") + languages[i] + "';";
    g.settext(STATE_REG_SA, update.c_str());
  }
  store_and_report(g, STATE_REG_SA, 0, title);
  return g.copy(__func__);
}

extern "C" int32_t state_generate_self_test(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Self Test Sequence\n");
  Gen g{{p_vm, nullptr}};
  if (!open_framed(g, __func__, get_word(82), 61)) return -1;
  g.op(OP_CLEARREG);
  state_create_code_32(g.buf, &g.pos, OP_DNEW, 10);
  g.dnobdelay(0);
  g.op(OP_DSEND);
  g.setreg(STATE_REG_NRBI, 0xFF);
  g.setreg(STATE_REG_RDEL, 5000);
  state_create_code_32(g.buf, &g.pos, OP_DNEW, 10);
  g.op(OP_DRELAYB);
  // Four patterns of 20 characters, one for each display line.
  state_create_code_messagec(g.buf, &g.pos, 1, "ABCDEFGHIJKLMNOPQRST");
  state_create_code_messagec(g.buf, &g.pos, 2, "abcdefghijklmnopqrst");
  state_create_code_messagec(g.buf, &g.pos, 3, "01234567899876543210");
  state_create_code_messagec(g.buf, &g.pos, 4, "*-*-*-*-*-*-*-*-*-*-");
  g.dnobdelay(5);
  state_create_code_8(g.buf, &g.pos, OP_DINACTIVE, 0);
  g.op(OP_DSEND);
  g.exitseq();
  return g.copy(__func__);
}

extern "C" int32_t state_generate_sequence_show_modem(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Show Modem Status Sequence\n");
  Gen g{{p_vm, nullptr}};
  if (!begin(g, __func__)) return -1;
  int32_t futuremark_start = 0, futuremark_close[3] = {0, 0, 0};
  g.jumpa_future(&futuremark_start);
  g.cancel = (uint16_t)g.pos;
  g.exitseq();
  g.land(&futuremark_start);
  g.timeout(10000, g.cancel);
  g.auth(100, get_word(190));
  g.op(OP_CLEARREG);
  state_create_code_8(g.buf, &g.pos, OP_MODEMTEST, 0);
  {
    // jx 1 means the opening call failed. This exit skips the closing call at the end, which the
    // '*' key and the last round go through.
    gen_if failed(g.buf, &g.pos, OP_IF_EQ, STATE_REG_JX, 1);
    g.blank_page();
    g.exitseq();
  }
  {
    gen_if star(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '*');
    g.blank_page();
    g.jumpa_future(&futuremark_close[0]);
  }
  // Without a key the page closes the modem after its last round (gx
  // counts; the modem test itself uses ax, hx, ix and jx).
  g.setreg(STATE_REG_GX, kShowModemRounds);
  // Taken after gx is loaded; a start before that would reload the counter and never end. gx falls
  // from 60 to 0, where the jump back stops, so the page is shown at most 60 times.
  uint16_t loop = (uint16_t)g.pos;
  state_create_code_8(g.buf, &g.pos, OP_MODEMTEST, 1);
  {
    gen_if star(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '*');
    g.blank_page();
    g.jumpa_future(&futuremark_close[1]);
  }
  g.setreg(STATE_REG_JX, 1);
  g.page(item(MSG_MODEM_SIGNAL), item(MSG_MODEM_MODE), item(MSG_AY_STATE_WORD), word(40), 9);
  g.delay(1000);
  {
    // Tested again after the pause, so a key pressed while the page stands is answered without
    // another round.
    gen_if star(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '*');
    g.blank_page();
    g.jumpa_future(&futuremark_close[2]);
  }
  g.setreg(STATE_REG_CX, 1);
  state_create_code_8_8_string_8(g.buf, &g.pos, OP_MATH, STATE_REG_GX, STATE_REG_CX, "-",
                                 STATE_REG_GX);
  {
    gen_if more(g.buf, &g.pos, OP_IF_GT, STATE_REG_GX, 0);
    g.jumpa(loop);
  }
  g.blank_page();
  // The three '*' exits and the last round meet here, so one closing call serves them all.
  for (int32_t& mark : futuremark_close) g.land(&mark);
  state_create_code_8(g.buf, &g.pos, OP_MODEMTEST, 2);
  g.exitseq();
  return g.copy(__func__);
}
