// Modem reset and password update sequences.
#include "generate_oneshot.h"

#include "common.h"
#include "generate.h"
#include "generate_blocks.h"
#include "opcodes.h"
#include "platform/log.h"
#include "words.h"

extern "C" int32_t state_generate_sequence_modem_reset_wrapped(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Set Modem Reset Wrapped Sequence\n");
  if (p_vm == nullptr) return -1;
  state_free_code(p_vm);
  state_code_buffer* buf = state_generate_sequence_buffer(__func__, STATE_GENERATE_BUFFER_SIZE);
  if (buf == nullptr) return -1;
  int32_t pos = 0;
  int32_t futuremark_start = 0;
  // Jumps over the exit instruction that follows. That exit is the cancel target and has to exist
  // before the timeout and the authorisation can be given its address.
  state_create_code_jumpa_future(buf, &pos, &futuremark_start);
  uint16_t bookmark_cancel = (uint16_t)pos;
  state_create_code(buf, &pos, OP_EXITSEQ);
  state_create_code_future_bookmark(buf, &pos, &futuremark_start);
  state_create_code_32_16(buf, &pos, OP_TIMEOUT, 10000, bookmark_cancel);
  // The modem's name (190) describes what is being authorised; the zone
  // dialogue's clocking type is kept for the PC software.
  state_generate_sequence_supervisor_admin_auth(p_vm, buf, &pos, bookmark_cancel, 1,
                                                STATE_CLOCKING_TYPE_SET_TIMEZONE, get_word(190));
  state_generate_sequence_message(p_vm, buf, &pos, 0, get_word(190), 0, get_word(214), MSG_BLANK,
                                  "", 0, get_word(34), 11, 1, 0, 1, 1, 1, 1, 0);
  // Each block appends at pos and moves it on, so the order of these calls is the order in which
  // the sequence runs.
  state_generate_sequence_modem_reset(p_vm, buf, &pos);
  return state_generate_sequence_copy(p_vm, &buf, pos, __func__, STATE_GENERATE_BUFFER_SIZE);
}

extern "C" int32_t state_generate_sequence_password_update(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating password update Sequence\n");
  if (p_vm == nullptr) return -1;
  state_free_code(p_vm);
  state_code_buffer* buf = state_generate_sequence_buffer(__func__, STATE_GENERATE_BUFFER_SIZE);
  if (buf == nullptr) return -1;
  int32_t pos = 0;
  // The message is emitted before the command so that it is already on screen while the tool runs.
  // There is no timeout or cancel block: the sequence is a straight line from message to exit.
  state_generate_sequence_message(p_vm, buf, &pos, 0, get_word(37), MSG_BLANK, "", MSG_BLANK, "",
                                  MSG_BLANK, "", 0, 1, 0, 0, 0, 0, 0, 0);
  state_create_code_string(buf, &pos, OP_SYSTEM, "/usr/local/bin/trovik");
  state_create_code(buf, &pos, OP_EXITSEQ);
  return state_generate_sequence_copy(p_vm, &buf, pos, __func__, STATE_GENERATE_BUFFER_SIZE);
}
