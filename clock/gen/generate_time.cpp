// Time, date and zone dialogues.
#include "generate_time.h"

#include "common.h"
#include "generate.h"
#include "generate_blocks.h"
#include "opcodes.h"
#include "platform/log.h"
#include "state_card.h"
#include "state_ins_input.h"
#include "utils_clocklog.h"
#include "words.h"

namespace {

// Writes the sequence code for fetching internet time and for setting the time, the date and the
// zone from the keypad. Nothing here touches the clock: the calls append instructions at pos, and
// those act when the machine later runs them. A generator frees the old code, takes a buffer
// through begin, emits its steps and hands the buffer and final pos to the copy call. Plain C++
// conditions choose what is emitted, while a gen_if emits a test that is made at run time and
// covers the rest of its braces. The dialogues that need authorisation share frame.
constexpr int32_t kSelectTime = 14;

void setreg(state_code_buffer* p_buf, int32_t* p_pos, int32_t p_reg, int32_t p_value) {
  state_create_code_8_32(p_buf, p_pos, OP_SETREG, p_reg, p_value);
}

// Each line is a pair: item 0 shows the text, any other item number shows that display item and
// its text is left empty. The four 1s centre the four lines.
void centred(vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos, int32_t p_reg1,
             const char* p_line1, int32_t p_reg2, const char* p_line2, int32_t p_reg3,
             const char* p_line3, int32_t p_reg4, const char* p_line4, int32_t p_delay,
             int32_t p_active, int32_t p_leds) {
  state_generate_sequence_message(p_vm, p_buf, p_pos, p_reg1, p_line1, p_reg2, p_line2, p_reg3,
                                  p_line3, p_reg4, p_line4, p_delay, p_active, p_leds, 1, 1, 1, 1,
                                  0);
}

// The frame of the menu dialogues: a jump over the cancel label, the
// time-out to it and (after p_between) the authorisation.  Returns the
// cancel label.
template <typename Between>
uint16_t frame(vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos, const char* p_title,
               int32_t p_admin, int32_t p_clockingtype, Between p_between) {
  // The cancel block is emitted first because the time-out and the authorisation need its address
  // as an operand. The jump keeps a normal start from running into it.
  int32_t futuremark_start = 0;
  state_create_code_jumpa_future(p_buf, p_pos, &futuremark_start);
  uint16_t bookmark_cancel = (uint16_t)*p_pos;
  state_generate_sequence_cancel(p_vm, p_buf, p_pos, p_title);
  state_create_code_future_bookmark(p_buf, p_pos, &futuremark_start);
  // Ten seconds, armed before the authorisation, so a user who walks away ends at the cancel
  // label.
  state_create_code_32_16(p_buf, p_pos, OP_TIMEOUT, 10000, bookmark_cancel);
  p_between();
  state_generate_sequence_supervisor_admin_auth(p_vm, p_buf, p_pos, bookmark_cancel, p_admin,
                                                p_clockingtype, p_title);
  return bookmark_cancel;
}

// A format not listed gets no hint, and the caller then emits no append for it.
const char* date_hint(int32_t p_format) {
  switch (p_format) {
    case 6: return ": (dd/mm/yyyy)";
    case 10: return ": (yyyy/mm/dd)";
    case 2: return ": (mm/dd/yyyy)";
    default: return "";
  }
}

// The old code is freed before the new buffer is requested, so when the request fails the machine
// is left without code and the caller returns -1. A null machine is turned away before anything is
// freed.
state_code_buffer* begin(vm_t* p_vm, const char* p_name) {
  if (p_vm == nullptr) return nullptr;
  state_free_code(p_vm);
  return state_generate_sequence_buffer(p_name, STATE_GENERATE_BUFFER_SIZE);
}

}  // namespace

extern "C" int32_t state_generate_sequence_internet_time(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Get Internet Time Sequence\n");
  if (p_vm != nullptr && p_vm->us != nullptr && (p_vm->us->gd->debug & 0x2) != 0)
    utils_write_clocking_log(" Seq", 0, nullptr);
  state_code_buffer* buf = begin(p_vm, __func__);
  if (buf == nullptr) return -1;
  int32_t pos = 0;
  state_create_code(buf, &pos, OP_CLEARREG);
  centred(p_vm, buf, &pos, 0, get_word(24), 0, get_word(35), 0, get_word(36), MSG_BLANK, "", 4, 1,
          0);
  // The result comes back in the error register: nonzero shows the failed page, while zero skips
  // it and ends with no page of its own.
  state_create_code(buf, &pos, OP_INTTIME);
  {
    gen_if failed(buf, &pos, OP_IF_NE, STATE_REG_ERR, 0);
    state_generate_sequence_message_failed(p_vm, buf, &pos, 0, get_word(24), 0);
    state_create_code(buf, &pos, OP_EXITSEQ);
  }
  state_create_code(buf, &pos, OP_EXITSEQ);
  return state_generate_sequence_copy(p_vm, &buf, pos, __func__, STATE_GENERATE_BUFFER_SIZE);
}

extern "C" int32_t state_generate_sequence_auth_get_internet_time(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Auth then Get Internet Time Sequence\n");
  state_code_buffer* buf = begin(p_vm, __func__);
  if (buf == nullptr) return -1;
  int32_t pos = 0;
  frame(p_vm, buf, &pos, get_word(24), 0, STATE_CLOCKING_TYPE_INTERNET_TIME, [] {});
  // Reached once the authorisation has passed. No EXITSEQ follows, as the fetch sequence ends
  // itself on both of its paths.
  state_create_code_32(buf, &pos, OP_RUNSCRIPT, STATE_SEQUENCE_INTERNET_TIME);
  return state_generate_sequence_copy(p_vm, &buf, pos, __func__, STATE_GENERATE_BUFFER_SIZE);
}

extern "C" int32_t state_generate_sequence_set_date_time(vm_t* p_vm, int32_t p_selector) {
  log_verbosefx(__func__, "-- Generating Set Time Sequence\n");
  state_code_buffer* buf = begin(p_vm, __func__);
  if (buf == nullptr) return -1;
  // Any selector but 14 gets the date's words, hint and input type, yet SETDT receives the
  // selector unchanged, so callers must keep to 14 and 15.
  bool time = p_selector == kSelectTime;
  const char* title = get_word(time ? 28 : 25);
  int32_t pos = 0;
  uint16_t bookmark_cancel =
      frame(p_vm, buf, &pos, title, 1,
            time ? STATE_CLOCKING_TYPE_SET_TIME : STATE_CLOCKING_TYPE_SET_DATE, [] {});
  setreg(buf, &pos, STATE_REG_AX, 0);
  state_create_code_8(buf, &pos, OP_CLRREG, STATE_REG_SA);
  state_create_code_8_string(buf, &pos, OP_STRCATC, STATE_REG_SA, get_word(time ? 23 : 22));
  // Chosen while generating and stored as text in the code, so a later change of DateFormat shows
  // only after the sequence is generated again.
  const char* hint = time ? ": (hh:mm:ss)" : date_hint(p_vm->us->gd->DateFormat);
  if (hint[0] != '\0') state_create_code_8_string(buf, &pos, OP_STRCATC, STATE_REG_SA, hint);
  centred(p_vm, buf, &pos, MSG_SA, "", MSG_BLANK, "", 0, get_word(41), 0, get_word(42), 11, 1, 0);
  setreg(buf, &pos, STATE_REG_INM, STATE_INPUT_MODE_NUMBER);
  // Loads the current time as the field's starting value. It must come before INPUT and replaces
  // the 0 put in ax above.
  state_create_code_8_8(buf, &pos, OP_COPYREG, STATE_REG_AX, STATE_REG_CLOCK);
  state_create_code_8_8_8(buf, &pos, OP_INPUT, 1, 2, time ? INPUT_TYPE_TIME : INPUT_TYPE_DATE);
  {
    gen_if cancelled(buf, &pos, OP_IF_EQ, STATE_REG_CKEY, '*');
    state_create_code_16(buf, &pos, OP_JUMPA, bookmark_cancel);
  }
  {
    // Nothing typed: the field still holds the time the entry began with,
    // and setting it would turn the clock back.
    gen_if untouched(buf, &pos, OP_IF_EQ, STATE_REG_INPUT_CHARS, 0);
    state_create_code_16(buf, &pos, OP_JUMPA, bookmark_cancel);
  }
  state_generate_sequence_message_inprogress(p_vm, buf, &pos, MSG_SA, "", 0);
  state_create_code_8(buf, &pos, OP_SETDT, p_selector);
  {
    gen_if failed(buf, &pos, OP_IF_NE, STATE_REG_ERR, 0);
    state_generate_sequence_message_failed(p_vm, buf, &pos, MSG_SA, "", 0);
    state_create_code(buf, &pos, OP_EXITSEQ);
  }
  state_generate_sequence_message_success(p_vm, buf, &pos, MSG_SA, "", 0);
  state_create_code(buf, &pos, OP_EXITSEQ);
  return state_generate_sequence_copy(p_vm, &buf, pos, __func__, STATE_GENERATE_BUFFER_SIZE);
}

extern "C" int32_t state_generate_sequence_set_timezone(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Set TimeZone Sequence\n");
  state_code_buffer* buf = begin(p_vm, __func__);
  if (buf == nullptr) return -1;
  const char* title = get_word(29);
  int32_t pos = 0;
  // The clearing goes in front of the authorisation, so it cannot wipe registers the authorisation
  // fills.
  frame(p_vm, buf, &pos, title, 1, STATE_CLOCKING_TYPE_SET_TIMEZONE,
        [&] { state_create_code(buf, &pos, OP_CLEARREGX); });
  centred(p_vm, buf, &pos, 0, get_word(30), MSG_BLANK, "", 0, get_word(41), 0, get_word(42), 11, 1,
          0);
  setreg(buf, &pos, STATE_REG_INM, STATE_INPUT_MODE_NUMBER);
  // A '*' leaves lcn 0, which no zone has: SETTZ refuses it with its error.
  state_create_code_8_8_8(buf, &pos, OP_INPUT, 1, 2, INPUT_TYPE_NUMBER);
  state_generate_sequence_message_inprogress(p_vm, buf, &pos, 0, title, 0);
  // The typed number arrives in lcn, and SETTZ has no operand, so the zone is handed over in ax.
  state_create_code_8_8(buf, &pos, OP_COPYREG, STATE_REG_AX, STATE_REG_LCN);
  state_create_code(buf, &pos, OP_SETTZ);
  {
    gen_if failed(buf, &pos, OP_IF_NE, STATE_REG_ERR, 0);
    state_generate_sequence_message_failed(p_vm, buf, &pos, 0, title, 0);
    state_create_code(buf, &pos, OP_EXITSEQ);
  }
  centred(p_vm, buf, &pos, 0, title, 0, get_word(33), 0, get_word(102), 0, get_word(37), 11, 0, 0);
  // Holds the sequence for two seconds with the result on the display before it ends.
  state_create_code_32(buf, &pos, OP_DELAY, 2000);
  state_create_code(buf, &pos, OP_EXITSEQ);
  return state_generate_sequence_copy(p_vm, &buf, pos, __func__, STATE_GENERATE_BUFFER_SIZE);
}
