// One-shot sequences: modem reset, password update and the short jobs of
// the schedules and menus.
#include "generate_oneshot.h"

#include <stdio.h>

#include <string>

#include "common.h"
#include "generate.h"
#include "generate_blocks.h"
#include "opcodes.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "words.h"

extern "C" int32_t state_generate_sequence_modem_reset_wrapped(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Set Modem Reset Wrapped Sequence\n");
  if (p_vm == nullptr) return -1;
  state_free_code(p_vm);
  state_code_buffer* buf = state_generate_sequence_buffer(__func__, STATE_GENERATE_BUFFER_SIZE);
  if (buf == nullptr) return -1;
  int32_t pos = 0;
  int32_t futuremark_start = 0;
  // The cancel block sits ahead of the body because OP_TIMEOUT and the authorisation take its
  // position, which has to be known by then; the jump carries a normal run past it.
  state_create_code_jumpa_future(buf, &pos, &futuremark_start);
  uint16_t bookmark_cancel = (uint16_t)pos;
  // A bare exit: the time-out ends the sequence with no screen of its own, unlike the app update's
  // cancel.
  state_create_code(buf, &pos, OP_EXITSEQ);
  state_create_code_future_bookmark(buf, &pos, &futuremark_start);
  state_create_code_32_16(buf, &pos, OP_TIMEOUT, 10000, bookmark_cancel);
  // The modem's name (190) describes what is being authorised; the zone
  // dialogue's clocking type is kept for the PC software.
  state_generate_sequence_supervisor_admin_auth(p_vm, buf, &pos, bookmark_cancel, 1,
                                                STATE_CLOCKING_TYPE_SET_TIMEZONE, get_word(190));
  state_generate_sequence_message(p_vm, buf, &pos, 0, get_word(190), 0, get_word(214), MSG_BLANK,
                                  "", 0, get_word(34), 11, 1, 0, 1, 1, 1, 1, 0);
  state_generate_sequence_modem_reset(p_vm, buf, &pos);
  return state_generate_sequence_copy(p_vm, &buf, pos, __func__, STATE_GENERATE_BUFFER_SIZE);
}

// No authorisation and no time-out: the screen goes up and the program is started. The sequence
// ends after it whatever the result, as bx is not looked at.
extern "C" int32_t state_generate_sequence_password_update(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating password update Sequence\n");
  if (p_vm == nullptr) return -1;
  state_free_code(p_vm);
  state_code_buffer* buf = state_generate_sequence_buffer(__func__, STATE_GENERATE_BUFFER_SIZE);
  if (buf == nullptr) return -1;
  int32_t pos = 0;
  state_generate_sequence_message(p_vm, buf, &pos, 0, get_word(37), MSG_BLANK, "", MSG_BLANK, "",
                                  MSG_BLANK, "", 0, 1, 0, 0, 0, 0, 0, 0);
  state_create_code_string(buf, &pos, OP_SYSTEM, root_path("/usr/local/bin/trovik").c_str());
  state_create_code(buf, &pos, OP_EXITSEQ);
  return state_generate_sequence_copy(p_vm, &buf, pos, __func__, STATE_GENERATE_BUFFER_SIZE);
}

namespace {

constexpr int32_t kClockingTypeAppUpdate = 22;

// The old code is released before the buffer is asked for, so a null return for want of a buffer
// leaves the vm without its former sequence. A null vm is turned away before anything is touched.
state_code_buffer* oneshot_begin(vm_t* p_vm, const char* p_name) {
  if (p_vm == nullptr) return nullptr;
  state_free_code(p_vm);
  return state_generate_sequence_buffer(p_name, STATE_GENERATE_BUFFER_SIZE);
}

// p_buf is this function's own copy of the pointer, so what the copy step does to it is not seen
// by the caller. The caller's pointer must not be used after this call; each one returns straight
// away.
int32_t oneshot_end(vm_t* p_vm, state_code_buffer* p_buf, int32_t p_pos, const char* p_name) {
  return state_generate_sequence_copy(p_vm, &p_buf, p_pos, p_name, STATE_GENERATE_BUFFER_SIZE);
}

// The work instruction alone behind an optional broadcast in-progress
// screen (line 1 the text p_action, or item p_reg), then EXITSEQ.
int32_t broadcast_work(vm_t* p_vm, const char* p_name, bool p_clear, int32_t p_reg,
                       const char* p_action, uint8_t p_op, const char* p_sql = nullptr) {
  // p_sql picks the form of the work instruction: null emits the bare opcode, else the text goes
  // along as its operand, which is SQL for OP_SQL but a shell command for OP_SYSTEM. For vacuum
  // the code is OP_CLEARREG, the screen, OP_SQL with "vacuum;", then OP_EXITSEQ.
  state_code_buffer* buf = oneshot_begin(p_vm, p_name);
  if (buf == nullptr) return -1;
  int32_t pos = 0;
  if (p_clear) state_create_code(buf, &pos, OP_CLEARREG);
  state_generate_sequence_message_inprogress(p_vm, buf, &pos, p_reg, p_action, 1);
  if (p_sql != nullptr)
    state_create_code_string(buf, &pos, p_op, p_sql);
  else
    state_create_code(buf, &pos, p_op);
  state_create_code(buf, &pos, OP_EXITSEQ);
  return oneshot_end(p_vm, buf, pos, p_name);
}

// A two-line notice on every board, then the work instruction.
int32_t notice_work(vm_t* p_vm, const char* p_name, const char* p_line1, const char* p_line2,
                    uint8_t p_op) {
  // OP_DSEND stands before the work instruction so that the notice is sent before the work begins.
  // Both lines have to be added between OP_DNEW and the send.
  state_code_buffer* buf = oneshot_begin(p_vm, p_name);
  if (buf == nullptr) return -1;
  int32_t pos = 0;
  state_create_code(buf, &pos, OP_CLEARREG);
  state_create_code_32(buf, &pos, OP_DNEW, 10);
  state_create_code_messagec(buf, &pos, 1, p_line1);
  state_create_code_messagec(buf, &pos, 2, p_line2);
  state_create_code_32(buf, &pos, OP_DNOBDELAY, 2);
  state_create_code(buf, &pos, OP_DSEND);
  state_create_code(buf, &pos, p_op);
  state_create_code(buf, &pos, OP_EXITSEQ);
  return oneshot_end(p_vm, buf, pos, p_name);
}

struct Channel {
  const char* shown;
  const char* written;
};
// Indexed by p_channel, so the order is the channel numbering: 0 is Release, 5 is Dev. A row put
// in the middle would shift the numbers callers pass; one added at the end is taken in by the
// range check by itself.
const Channel kChannels[] = {{"Release", "release"}, {"Beta", "beta"}, {"Alpha", "alpha"},
                             {"Gamma", "gamma"},     {"Job", "job"},   {"Dev", "dev"}};

}  // namespace

extern "C" int32_t state_generate_sequence_sync_fp(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Sync FP Sequence\n");
  state_code_buffer* buf = oneshot_begin(p_vm, __func__);
  if (buf == nullptr) return -1;
  int32_t pos = 0;
  state_create_code(buf, &pos, OP_SYNCF);
  state_create_code(buf, &pos, OP_EXITSEQ);
  return oneshot_end(p_vm, buf, pos, __func__);
}

extern "C" int32_t state_generate_sequence_delete_db_entries(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Delete DB entries Sequence\n");
  return broadcast_work(p_vm, __func__, false, 0, get_word(159), OP_DELETE_DB_ENTRIES);
}

extern "C" int32_t state_generate_sequence_modem_toggle(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating modem on/off toggle Sequence Sequence\n");
  state_code_buffer* buf = oneshot_begin(p_vm, __func__);
  if (buf == nullptr) return -1;
  int32_t pos = 0;
  // OP_STRCATC appends, so sa is emptied first; otherwise the line would start with text left
  // there earlier. The screen then takes its line from sa through MSG_SA.
  state_create_code_8(buf, &pos, OP_CLRREG, STATE_REG_SA);
  state_create_code_8_string(buf, &pos, OP_STRCATC, STATE_REG_SA, get_word(190));
  state_create_code_8_string(buf, &pos, OP_STRCATC, STATE_REG_SA, " ");
  state_create_code_8_string(buf, &pos, OP_STRCATC, STATE_REG_SA, get_word(213));
  state_generate_sequence_message_inprogress(p_vm, buf, &pos, MSG_SA, "", 1);
  state_create_code(buf, &pos, OP_MODEM_TOGGLE);
  state_create_code(buf, &pos, OP_EXITSEQ);
  return oneshot_end(p_vm, buf, pos, __func__);
}

extern "C" int32_t state_generate_sequence_set_app_update(vm_t* p_vm, int32_t p_channel) {
  log_verbosefx(__func__, "-- Generating Set App Update Type (%d) Sequence\n", (int)p_channel);
  // Tested before oneshot_begin, so a wrong channel leaves the vm's present sequence in place.
  // With six rows 0 to 5 pass; -1 and 6 are logged and give -1.
  if (p_channel < 0 || p_channel >= (int32_t)(sizeof kChannels / sizeof kChannels[0])) {
    log_errorfx(__func__, "Error unknown update channel %d\n", (int)p_channel);
    return -1;
  }
  state_code_buffer* buf = oneshot_begin(p_vm, __func__);
  if (buf == nullptr) return -1;
  const Channel& ch = kChannels[p_channel];
  char command[160];
  // The longest command without a path root, for the release channel, has 42 characters; 159 fit
  // beside the terminator, so a root may add up to 117 before snprintf cuts the path short.
  snprintf(command, sizeof command, "echo %s > %s", ch.written,
           root_path("/var/local/data/update_type").c_str());
  const char* title = get_word(59);
  int32_t pos = 0;
  int32_t futuremark_start = 0;
  state_create_code_jumpa_future(buf, &pos, &futuremark_start);
  uint16_t bookmark_cancel = (uint16_t)pos;
  state_generate_sequence_cancel(p_vm, buf, &pos, title);
  state_create_code_future_bookmark(buf, &pos, &futuremark_start);
  state_create_code_32_16(buf, &pos, OP_TIMEOUT, 10000, bookmark_cancel);
  state_generate_sequence_supervisor_admin_auth(p_vm, buf, &pos, bookmark_cancel, 1,
                                                kClockingTypeAppUpdate, title);
  state_generate_sequence_message(p_vm, buf, &pos, 0, title, 0, ch.shown, MSG_BLANK, "", 0,
                                  get_word(37), 11, 1, 0, 1, 1, 1, 1, 0);
  state_create_code_string(buf, &pos, OP_SYSTEM, command);
  {
    // bx holds the result of the command just run, so this test has to follow OP_SYSTEM. The block
    // ends in its own OP_EXITSEQ; without it the success screen would come after the failed one.
    gen_if failed(buf, &pos, OP_IF_NE, STATE_REG_BX, 0);
    state_create_code_8_32(buf, &pos, OP_SETREG, STATE_REG_ERR, 0);
    state_generate_sequence_message_failed(p_vm, buf, &pos, 0, title, 0);
    state_create_code(buf, &pos, OP_EXITSEQ);
  }
  state_generate_sequence_message_success(p_vm, buf, &pos, 0, title, 0);
  state_create_code(buf, &pos, OP_EXITSEQ);
  return oneshot_end(p_vm, buf, pos, __func__);
}

extern "C" int32_t state_generate_sequence_vacuum(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Vacuum Sequence\n");
  return broadcast_work(p_vm, __func__, true, 0, get_word(159), OP_SQL, "vacuum;");
}

extern "C" int32_t state_generate_sequence_backup(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Backup Sequence\n");
  // The trailing & lets the shell start the backup in the background: the sequence ends without
  // waiting for it, and a failure of the script is not seen here.
  std::string command = root_path("/usr/local/bin/autobackup.sh") + " &";
  return broadcast_work(p_vm, __func__, true, 0, get_word(97), OP_SYSTEM, command.c_str());
}

extern "C" int32_t state_generate_sequence_gsm_balance(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating GSM balance Sequence\n");
  state_code_buffer* buf = oneshot_begin(p_vm, __func__);
  if (buf == nullptr) return -1;
  int32_t pos = 0;
  state_create_code(buf, &pos, OP_CLEARREG);
  {
    // Without a modem the sequence ends here, before any screen is broadcast.
    gen_if no_modem(buf, &pos, OP_IF_NE, STATE_REG_MODEM, 1);
    state_create_code(buf, &pos, OP_EXITSEQ);
  }
  state_generate_sequence_message_inprogress(p_vm, buf, &pos, 0, get_word(190), 1);
  state_create_code(buf, &pos, OP_MODEMBAL);
  state_create_code(buf, &pos, OP_EXITSEQ);
  return oneshot_end(p_vm, buf, pos, __func__);
}

extern "C" int32_t state_generate_sequence_check_disk_space(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Check Disk Space Sequence\n");
  return notice_work(p_vm, __func__, "Checking", "Disk Space...", OP_DISKSPACE);
}

extern "C" int32_t state_generate_sequence_refresh_db(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Refresh Database Sequence\n");
  return notice_work(p_vm, __func__, "Refresh", "Database...", OP_DBF5);
}

extern "C" int32_t state_generate_sequence_truncate_clockings(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Truncate Clocking Sequence\n");
  return notice_work(p_vm, __func__, "Truncating Old", "Clockings...", OP_TRUNCC);
}

extern "C" int32_t state_generate_sequence_dravo_stats(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Get Dravik Stats Sequence\n");
  return notice_work(p_vm, __func__, "Getting Device", "Stats...", OP_DSTATS);
}

extern "C" int32_t state_generate_sequence_relay(vm_t* p_vm) {
  // reg is needed because the sequence is built from the register values present at the time of
  // this call; what they hold later has no effect on the code.
  if (p_vm == nullptr || p_vm->reg == nullptr) return -1;
  const vm_registers_t* r = p_vm->reg;
  log_verbosefx(__func__,
                "-- Generating Relay Sequence. Will set NRBI = %d and RDEL = %d: Message = %s:%s\n",
                (int)r->si1, (int)r->si2, r->ss1, r->ss2);
  // Taken now: the code's own CLEARREG empties these registers.
  int32_t si1 = r->si1, si2 = r->si2, sds = r->sds;
  std::string ss[4] = {r->ss1, r->ss2, r->ss3, r->ss4};
  // Whole seconds from si2, kept within 1 to 10: 500 gives 0 and becomes 1, 3500 gives 3, 25000
  // becomes 10. Only the screen time is limited; RDEL gets si2 unchanged.
  int32_t hold = si2 / 1000;
  if (hold < 1) hold = 1;
  if (hold > 10) hold = 10;
  bool tall = p_vm->dreg != nullptr && p_vm->dreg->lcdty > 3;
  state_code_buffer* buf = oneshot_begin(p_vm, __func__);
  if (buf == nullptr) return -1;
  int32_t pos = 0;
  state_create_code(buf, &pos, OP_CLEARREG);
  state_create_code_8_32(buf, &pos, OP_SETREG, STATE_REG_NRBI, si1);
  state_create_code_8_32(buf, &pos, OP_SETREG, STATE_REG_RDEL, si2);
  state_create_code_32(buf, &pos, OP_DNEW, sds);
  state_create_code(buf, &pos, OP_DRELAYB);
  for (int line = 1; line <= (tall ? 4 : 2); line++)
    if (!ss[line - 1].empty()) state_create_code_messagec(buf, &pos, line, ss[line - 1].c_str());
  state_create_code_32(buf, &pos, OP_DNOBDELAY, hold);
  state_create_code(buf, &pos, OP_DSEND);
  state_create_code(buf, &pos, OP_EXITSEQ);
  return oneshot_end(p_vm, buf, pos, __func__);
}
