// Device maintenance dialogues.
#include "generate_maint.h"

#include <string>

#include "common.h"
#include "generate.h"
#include "generate_blocks.h"
#include "opcodes.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/signals.h"
#include "platform/watchdog.h"
#include "state_card.h"
#include "state_ins_input.h"
#include "words.h"

namespace {

constexpr int32_t kMsgInputHint = -1015;
constexpr int32_t kMsgModemSignal = -47;
constexpr int32_t kMsgModemMode = -48;
constexpr int32_t kMsgAyStateWord = -51;
constexpr int32_t kShowModemRounds = 60;

struct Gen {
  vm_t* vm;
  state_code_buffer* buf;
  int32_t pos = 0;
  uint16_t cancel = 0;

  void op(uint8_t p_op) { state_create_code(buf, &pos, p_op); }
  void setreg(int32_t p_reg, int32_t p_value) {
    state_create_code_8_32(buf, &pos, OP_SETREG, p_reg, p_value);
  }
  void jumpa(int32_t p_target) { state_create_code_16(buf, &pos, OP_JUMPA, p_target); }
  void text(int32_t p_reg, const char* p_text) {
    state_create_code_8(buf, &pos, OP_CLRREG, p_reg);
    state_create_code_8_string(buf, &pos, OP_STRCATC, p_reg, p_text);
  }
  void cat(int32_t p_reg, const char* p_text) {
    state_create_code_8_string(buf, &pos, OP_STRCATC, p_reg, p_text);
  }
  void screen(int32_t p_reg1, const char* p_line1, int32_t p_reg2, const char* p_line2,
              int32_t p_reg3, const char* p_line3, int32_t p_reg4, const char* p_line4,
              int32_t p_delay, int32_t p_active, int32_t p_leds, int32_t p_justify = 1,
              int32_t p_broadcast = 0) {
    state_generate_sequence_message(vm, buf, &pos, p_reg1, p_line1, p_reg2, p_line2, p_reg3,
                                    p_line3, p_reg4, p_line4, p_delay, p_active, p_leds, p_justify,
                                    p_justify, p_justify, p_justify, p_broadcast);
  }
  void blank() {
    screen(MSG_BLANK, "", MSG_BLANK, "", MSG_BLANK, "", MSG_BLANK, "", 0, 1, 0, 0);
  }
  // Question (p_line1, p_line2, blank, hint); the answer in ckey.
  void question(const char* p_line1, const char* p_line2) {
    screen(0, p_line1, 0, p_line2, MSG_BLANK, "", kMsgInputHint, "", 11, 1, 0);
    setreg(STATE_REG_INM, STATE_INPUT_MODE_YES_NO);
    state_create_code_8_8_8(buf, &pos, OP_INPUT, 1, 3, INPUT_TYPE_ANY_KEY);
  }
  void on_key_jump(int32_t p_key, int32_t p_target) {
    gen_if key(buf, &pos, OP_IF_EQ, STATE_REG_CKEY, p_key);
    jumpa(p_target);
  }
  void exitseq() { op(OP_EXITSEQ); }
  // Jump over the cancel label, the time-out to it; then the
  // authorisation unless p_clockingtype is 0.
  void frame(const char* p_title, int32_t p_clockingtype) {
    int32_t futuremark_start = 0;
    state_create_code_jumpa_future(buf, &pos, &futuremark_start);
    cancel = (uint16_t)pos;
    state_generate_sequence_cancel(vm, buf, &pos, p_title);
    state_create_code_future_bookmark(buf, &pos, &futuremark_start);
    state_create_code_32_16(buf, &pos, OP_TIMEOUT, 10000, cancel);
    if (p_clockingtype != 0) auth(p_clockingtype, p_title);
  }
  void auth(int32_t p_clockingtype, const char* p_title) {
    state_generate_sequence_supervisor_admin_auth(vm, buf, &pos, cancel, 1, p_clockingtype,
                                                  p_title);
  }
  int32_t copy(const char* p_name) {
    return state_generate_sequence_copy(vm, &buf, pos, p_name, STATE_GENERATE_BUFFER_SIZE);
  }
};

bool begin(vm_t* p_vm, const char* p_name, Gen* p_gen) {
  if (p_vm == nullptr) return false;
  state_free_code(p_vm);
  p_gen->vm = p_vm;
  p_gen->buf = state_generate_sequence_buffer(p_name, STATE_GENERATE_BUFFER_SIZE);
  return p_gen->buf != nullptr;
}

// The update program's outcome: 1 is success, any other status its error.
void update_outcome(Gen& g, const char* p_title) {
  {
    gen_if done(g.buf, &g.pos, OP_IF_EQ, STATE_REG_AX, 1);
    g.screen(0, p_title, 0, get_word(58), MSG_BLANK, "", MSG_BLANK, "", 4, 1, 0);
    g.exitseq();
  }
  state_create_code_8_8(g.buf, &g.pos, OP_COPYREG, STATE_REG_ERR, STATE_REG_AX);
  state_generate_sequence_message_failed(g.vm, g.buf, &g.pos, 0, p_title, 0);
  g.exitseq();
}

// The installed update program with fixed options only; it and its log lie
// under the path root.
void run_update(Gen& g, const char* p_options) {
  std::string command = root_path("/usr/local/bin/newlatch") + std::string(p_options) + " > " +
                        root_path("/var/local/updates/update.log");
  g.text(STATE_REG_SA, command.c_str());
  state_create_code_8_8(g.buf, &g.pos, OP_SYSTEMSTR, STATE_REG_AX, STATE_REG_SA);
}

void announce_long_operation() {
  for (int i = 0; i < 10; i++) watchdog_send_signal(MYSIG_LONG_OPERATION);
}

}  // namespace

extern "C" int32_t state_generate_sequence_firmware_update(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Update Firmware Sequence\n");
  announce_long_operation();
  Gen g{};
  if (!begin(p_vm, __func__, &g)) return -1;
  const char* title = get_word(57);
  g.frame(title, 21);
  g.setreg(STATE_REG_EX, 0);
  g.setreg(STATE_REG_FX, 0);
  g.question(title, get_word(54));
  {
    gen_if yes(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '#');
    g.setreg(STATE_REG_EX, 1);
  }
  {
    gen_if none(g.buf, &g.pos, OP_IF_EQ, STATE_REG_EX, 0);
    g.question(title, get_word(55));
    gen_if yes(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '#');
    g.setreg(STATE_REG_EX, 2);
  }
  {
    gen_if none(g.buf, &g.pos, OP_IF_EQ, STATE_REG_EX, 0);
    state_create_code_32(g.buf, &g.pos, OP_DNEW, 0);
    state_create_code_32(g.buf, &g.pos, OP_DNOBDELAY, 0);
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
  for (int i = 0; i < 4; i++) {
    gen_if source(g.buf, &g.pos, OP_IF_EQ, STATE_REG_EX, variants[i].ex);
    gen_if force(g.buf, &g.pos, OP_IF_EQ, STATE_REG_FX, variants[i].fx);
    run_update(g, variants[i].options);
    if (i < 3) state_create_code_jumpa_future(g.buf, &g.pos, &futuremark_ran[i]);
  }
  for (int32_t& mark : futuremark_ran) state_create_code_future_bookmark(g.buf, &g.pos, &mark);
  update_outcome(g, title);
  return g.copy(__func__);
}

extern "C" int32_t state_generate_sequence_auto_firmware_update(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Auto Update Firmware Sequence\n");
  announce_long_operation();
  Gen g{};
  if (!begin(p_vm, __func__, &g)) return -1;
  const char* title = get_word(57);
  g.frame(title, 0);
  state_generate_sequence_message_inprogress(p_vm, g.buf, &g.pos, 0, title, 1);
  run_update(g, "");
  update_outcome(g, title);
  return g.copy(__func__);
}

extern "C" int32_t state_generate_sequence_lock_unlock(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Lock Sequence\n");
  Gen g{};
  if (!begin(p_vm, __func__, &g)) return -1;
  // A board without a row reads as unlocked, not as what ex held before.
  g.setreg(STATE_REG_EX, 0);
  g.text(STATE_REG_SA, "select locked from daughter where serial=");
  state_create_code_8_8(g.buf, &g.pos, OP_STRCATR, STATE_REG_SA, STATE_REG_SERIAL);
  g.cat(STATE_REG_SA, ";");
  state_create_code_8_8(g.buf, &g.pos, OP_SQLSTR, STATE_REG_EX, STATE_REG_SA);
  int32_t futuremark_start = 0;
  state_create_code_jumpa_future(g.buf, &g.pos, &futuremark_start);
  g.cancel = (uint16_t)g.pos;
  {
    gen_if unlocked(g.buf, &g.pos, OP_IF_EQ, STATE_REG_EX, 0);
    state_generate_sequence_cancel(p_vm, g.buf, &g.pos, get_word(141));
  }
  state_generate_sequence_cancel(p_vm, g.buf, &g.pos, get_word(142));
  state_create_code_future_bookmark(g.buf, &g.pos, &futuremark_start);
  state_create_code_32_16(g.buf, &g.pos, OP_TIMEOUT, 10000, g.cancel);
  state_create_code_8(g.buf, &g.pos, OP_CLRREG, STATE_REG_SA);
  state_create_code_8(g.buf, &g.pos, OP_CLRREG, STATE_REG_SB);
  // The authorisation clears the registers: each way sets ex (the state
  // read, for the cancel title) and dx (the state to write) again.
  int32_t futuremark_unlock = 0, futuremark_ask = 0;
  {
    gen_if locked(g.buf, &g.pos, OP_IF_NE, STATE_REG_EX, 0);
    state_create_code_jumpa_future(g.buf, &g.pos, &futuremark_unlock);
  }
  struct Way {
    int32_t word, clockingtype, now, next;
  };
  const Way ways[] = {{141, 45, 0, 1}, {142, 46, 1, 0}};
  for (int i = 0; i < 2; i++) {
    const Way& w = ways[i];
    if (i == 1) state_create_code_future_bookmark(g.buf, &g.pos, &futuremark_unlock);
    g.auth(w.clockingtype, get_word(w.word));
    g.text(STATE_REG_SA, get_word(w.word));
    g.text(STATE_REG_SB, get_word(w.word));
    g.cat(STATE_REG_SB, "?");
    g.setreg(STATE_REG_EX, w.now);
    g.setreg(STATE_REG_DX, w.next);
    if (i == 0) state_create_code_jumpa_future(g.buf, &g.pos, &futuremark_ask);
  }
  state_create_code_future_bookmark(g.buf, &g.pos, &futuremark_ask);
  g.screen(MSG_SB, "", MSG_BLANK, "", 0, get_word(41), kMsgInputHint, "", 11, 1, 0);
  g.setreg(STATE_REG_INM, STATE_INPUT_MODE_YES_NO);
  state_create_code_8_8_8(g.buf, &g.pos, OP_INPUT, 1, 2, INPUT_TYPE_ANY_KEY);
  g.on_key_jump('*', g.cancel);
  state_generate_sequence_message_inprogress(p_vm, g.buf, &g.pos, MSG_SA, "", 0);
  g.text(STATE_REG_SB, "update daughter set locked=");
  state_create_code_8_8(g.buf, &g.pos, OP_STRCATR, STATE_REG_SB, STATE_REG_DX);
  g.cat(STATE_REG_SB, " where serial=");
  state_create_code_8_8(g.buf, &g.pos, OP_STRCATR, STATE_REG_SB, STATE_REG_SERIAL);
  g.cat(STATE_REG_SB, ";");
  state_create_code_8_8(g.buf, &g.pos, OP_SQLSTR, STATE_REG_BX, STATE_REG_SB);
  {
    gen_if failed(g.buf, &g.pos, OP_IF_NE, STATE_REG_ERR, 0);
    state_generate_sequence_message_failed(p_vm, g.buf, &g.pos, MSG_SA, "", 0);
    g.exitseq();
  }
  g.op(OP_DBF5);
  state_generate_sequence_message_success(p_vm, g.buf, &g.pos, MSG_SA, "", 0);
  g.exitseq();
  return g.copy(__func__);
}

extern "C" int32_t state_generate_sequence_reboot(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Reboot Sequence\n");
  Gen g{};
  if (!begin(p_vm, __func__, &g)) return -1;
  g.frame(get_word(140), 38);
  g.screen(0, get_word(138), 0, get_word(139), MSG_BLANK, "", MSG_BLANK, "", 0, 1, 0, 0);
  g.setreg(STATE_REG_INM, STATE_INPUT_MODE_MENU);
  state_create_code_8_8_8(g.buf, &g.pos, OP_INPUT, 0, 0, INPUT_TYPE_ANY_KEY);
  {
    gen_if star(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '*');
    g.blank();
    g.exitseq();
  }
  const int32_t choices[][2] = {{'1', 52}, {'2', 53}};
  for (const auto& c : choices) {
    gen_if key(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, c[0]);
    state_generate_sequence_message_inprogress(p_vm, g.buf, &g.pos, 0, get_word(c[1]), 1);
    state_create_code_8(g.buf, &g.pos, OP_REBOOT, c[0] - '0');
    state_create_code_32(g.buf, &g.pos, OP_DELAY, 2000);
    g.exitseq();
  }
  g.exitseq();
  return g.copy(__func__);
}

extern "C" int32_t state_generate_sequence_usb_restore(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating USB Restore Sequence\n");
  Gen g{};
  if (!begin(p_vm, __func__, &g)) return -1;
  const char* title = get_word(98);
  g.frame(title, 40);
  g.screen(0, get_word(99), 0, get_word(100), MSG_BLANK, "", kMsgInputHint, "", 11, 0, 6);
  g.setreg(STATE_REG_ERR, 0);
  g.setreg(STATE_REG_INM, STATE_INPUT_MODE_CARD);
  g.op(OP_WAITC);
  g.on_key_jump('*', g.cancel);
  g.auth(40, title);
  state_generate_sequence_message_inprogress(p_vm, g.buf, &g.pos, 0, title, 1);
  state_create_code_string(g.buf, &g.pos, OP_SYSTEM,
                           root_path("/usr/local/bin/usbrestore.sh").c_str());
  {
    gen_if failed(g.buf, &g.pos, OP_IF_NE, STATE_REG_BX, 0);
    g.text(STATE_REG_SA, title);
    state_create_code_8_8(g.buf, &g.pos, OP_STRCATR, STATE_REG_SA, STATE_REG_BX);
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
  Gen g{};
  if (!begin(p_vm, __func__, &g)) return -1;
  const char* title = get_word(39);
  g.frame(title, 60);
  g.text(STATE_REG_SA, "select keepclockings from thisdev;");
  state_create_code_8_8(g.buf, &g.pos, OP_SQLSTR, STATE_REG_AX, STATE_REG_SA);
  {
    gen_if unset(g.buf, &g.pos, OP_IF_EQ, STATE_REG_AX, 0);
    g.setreg(STATE_REG_AX, 365);
  }
  g.screen(0, get_word(21), MSG_BLANK, "", 0, get_word(41), 0, get_word(42), 11, 1, 0);
  g.setreg(STATE_REG_INM, STATE_INPUT_MODE_NUMBER);
  state_create_code_8_8_8(g.buf, &g.pos, OP_INPUT, 1, 2, INPUT_TYPE_NUMBER);
  g.on_key_jump('*', g.cancel);
  {
    gen_if short_(g.buf, &g.pos, OP_IF_LT, STATE_REG_LCN, 31);
    g.setreg(STATE_REG_ERR, STATE_ERROR_HISTORY_TOO_SHORT);
    state_generate_sequence_message_failed(p_vm, g.buf, &g.pos, 0, title, 0);
    g.exitseq();
  }
  state_generate_sequence_message_inprogress(p_vm, g.buf, &g.pos, 0, title, 0);
  g.text(STATE_REG_SA, "update thisdev set pc=2,keepclockings=");
  state_create_code_8_8_8(g.buf, &g.pos, OP_STRCATI, STATE_REG_SA, STATE_REG_LCN, 0);
  g.cat(STATE_REG_SA, ";");
  state_create_code_8_8(g.buf, &g.pos, OP_SQLSTR, STATE_REG_BX, STATE_REG_SA);
  {
    gen_if failed(g.buf, &g.pos, OP_IF_NE, STATE_REG_ERR, 0);
    state_generate_sequence_message_failed(p_vm, g.buf, &g.pos, 0, title, 0);
    g.exitseq();
  }
  g.op(OP_DBF5);
  state_generate_sequence_message_success(p_vm, g.buf, &g.pos, 0, title, 0);
  g.exitseq();
  return g.copy(__func__);
}

extern "C" int32_t state_generate_sequence_set_language(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Set Language Sequence\n");
  Gen g{};
  if (!begin(p_vm, __func__, &g)) return -1;
  const char* title = get_word(82);
  g.frame(title, 61);
  int32_t model = p_vm->us != nullptr ? p_vm->us->gd->DefaultModel : 0;
  if (model == 6 || model == 7)
    g.screen(0, "1. Afr    3. Eng", 0, "2. Dan    4. Spa", 0, "", 0, "", 11, 1, 0, 0);
  else
    g.screen(0, "1. Afrikns", 0, "2. Danish", 0, "3. English", 0, "4. Spanish", 11, 1, 0, 0);
  g.setreg(STATE_REG_INM, STATE_INPUT_MODE_MENU);
  state_create_code_8_8_8(g.buf, &g.pos, OP_INPUT, 0, 0, INPUT_TYPE_ANY_KEY);
  g.on_key_jump('*', g.cancel);
  int32_t futuremark_bad = 0;
  {
    gen_if low(g.buf, &g.pos, OP_IF_LT, STATE_REG_CKEY, '1');
    state_create_code_jumpa_future(g.buf, &g.pos, &futuremark_bad);
  }
  {
    gen_if high(g.buf, &g.pos, OP_IF_GT, STATE_REG_CKEY, '4');
    // A key below '1' joins here.
    state_create_code_future_bookmark(g.buf, &g.pos, &futuremark_bad);
    g.setreg(STATE_REG_ERR, STATE_ERROR_INVALID_CHOICE);
    state_generate_sequence_message_failed(p_vm, g.buf, &g.pos, 0, title, 0);
    g.exitseq();
  }
  state_generate_sequence_message_inprogress(p_vm, g.buf, &g.pos, 0, title, 0);
  const char* languages[] = {"afrikaans", "danish", "english", "spanish"};
  for (int i = 0; i < 4; i++) {
    gen_if key(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '1' + i);
    // A text literal: double quotes would name a column.
    std::string update = std::string("update thisdev set language='") + languages[i] + "';";
    g.text(STATE_REG_SA, update.c_str());
  }
  state_create_code_8_8(g.buf, &g.pos, OP_SQLSTR, STATE_REG_BX, STATE_REG_SA);
  {
    gen_if failed(g.buf, &g.pos, OP_IF_NE, STATE_REG_ERR, 0);
    state_generate_sequence_message_failed(p_vm, g.buf, &g.pos, 0, title, 0);
    g.exitseq();
  }
  g.op(OP_DBF5);
  state_generate_sequence_message_success(p_vm, g.buf, &g.pos, 0, title, 0);
  g.exitseq();
  return g.copy(__func__);
}

extern "C" int32_t state_generate_self_test(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Self Test Sequence\n");
  Gen g{};
  if (!begin(p_vm, __func__, &g)) return -1;
  g.frame(get_word(82), 61);
  g.op(OP_CLEARREG);
  state_create_code_32(g.buf, &g.pos, OP_DNEW, 10);
  state_create_code_32(g.buf, &g.pos, OP_DNOBDELAY, 0);
  g.op(OP_DSEND);
  g.setreg(STATE_REG_NRBI, 0xFF);
  g.setreg(STATE_REG_RDEL, 5000);
  state_create_code_32(g.buf, &g.pos, OP_DNEW, 10);
  g.op(OP_DRELAYB);
  state_create_code_messagec(g.buf, &g.pos, 1, "ABCDEFGHIJKLMNOPQRST");
  state_create_code_messagec(g.buf, &g.pos, 2, "abcdefghijklmnopqrst");
  state_create_code_messagec(g.buf, &g.pos, 3, "01234567899876543210");
  state_create_code_messagec(g.buf, &g.pos, 4, "*-*-*-*-*-*-*-*-*-*-");
  state_create_code_32(g.buf, &g.pos, OP_DNOBDELAY, 5);
  state_create_code_8(g.buf, &g.pos, OP_DINACTIVE, 0);
  g.op(OP_DSEND);
  g.exitseq();
  return g.copy(__func__);
}

extern "C" int32_t state_generate_sequence_show_modem(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Show Modem Status Sequence\n");
  Gen g{};
  if (!begin(p_vm, __func__, &g)) return -1;
  int32_t futuremark_start = 0, futuremark_close[3] = {0, 0, 0};
  state_create_code_jumpa_future(g.buf, &g.pos, &futuremark_start);
  g.cancel = (uint16_t)g.pos;
  g.exitseq();
  state_create_code_future_bookmark(g.buf, &g.pos, &futuremark_start);
  state_create_code_32_16(g.buf, &g.pos, OP_TIMEOUT, 10000, g.cancel);
  g.auth(100, get_word(190));
  g.op(OP_CLEARREG);
  state_create_code_8(g.buf, &g.pos, OP_MODEMTEST, 0);
  {
    gen_if failed(g.buf, &g.pos, OP_IF_EQ, STATE_REG_JX, 1);
    g.blank();
    g.exitseq();
  }
  {
    gen_if star(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '*');
    g.blank();
    state_create_code_jumpa_future(g.buf, &g.pos, &futuremark_close[0]);
  }
  // Without a key the page closes the modem after its last round (gx
  // counts; the modem test itself uses ax, hx, ix and jx).
  g.setreg(STATE_REG_GX, kShowModemRounds);
  uint16_t loop = (uint16_t)g.pos;
  state_create_code_8(g.buf, &g.pos, OP_MODEMTEST, 1);
  {
    gen_if star(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '*');
    g.blank();
    state_create_code_jumpa_future(g.buf, &g.pos, &futuremark_close[1]);
  }
  g.setreg(STATE_REG_JX, 1);
  g.screen(kMsgModemSignal, "", kMsgModemMode, "", kMsgAyStateWord, "", 0, get_word(40), 9, 1, 0,
           0);
  state_create_code_32(g.buf, &g.pos, OP_DELAY, 1000);
  {
    gen_if star(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '*');
    g.blank();
    state_create_code_jumpa_future(g.buf, &g.pos, &futuremark_close[2]);
  }
  g.setreg(STATE_REG_CX, 1);
  state_create_code_8_8_string_8(g.buf, &g.pos, OP_MATH, STATE_REG_GX, STATE_REG_CX, "-",
                                 STATE_REG_GX);
  {
    gen_if more(g.buf, &g.pos, OP_IF_GT, STATE_REG_GX, 0);
    g.jumpa(loop);
  }
  g.blank();
  for (int32_t& mark : futuremark_close) state_create_code_future_bookmark(g.buf, &g.pos, &mark);
  state_create_code_8(g.buf, &g.pos, OP_MODEMTEST, 2);
  g.exitseq();
  return g.copy(__func__);
}
