// Built-in sequence dispatch, generation buffer, copy step, message screen
// and the compile-error sequence.
#include "generate.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "opcodes.h"
#include "state_loader.h"
#include "platform/log.h"
#include "words.h"

namespace {

// Message catalogue items shown by the compile-error page.
constexpr int32_t kMsgErrorText = -33;
constexpr int32_t kMsgLineNumber = -38;
constexpr int32_t kMsgSequenceNumber = -39;

// Guards gRegistered. It is held while the list is read or changed, not while a generator runs.
std::mutex gRegisteredMutex;
std::vector<state_generator_entry> gRegistered;

const state_generator_entry* table_row(int32_t p_number) {
  for (size_t i = 0; i < gStateGeneratorCount; i++)
    if (gStateGenerators[i].number == p_number) return &gStateGenerators[i];
  return nullptr;
}

// Copies the entry out under the lock, because a pointer into the vector could dangle once another
// thread registers. p_out stays untouched when nothing matches.
bool registered(int32_t p_number, state_generator_entry* p_out) {
  std::lock_guard<std::mutex> lock(gRegisteredMutex);
  for (const state_generator_entry& e : gRegistered)
    if (e.number == p_number) {
      *p_out = e;
      return true;
    }
  return false;
}

int32_t model_of(const vm_t* p_vm) {
  if (p_vm == nullptr || p_vm->us == nullptr || p_vm->us->gd == nullptr) return 0;
  return p_vm->us->gd->DefaultModel;
}

// The 0 for a missing display makes state_generate_sequence_message emit two lines.
int32_t lines_of(const vm_t* p_vm) {
  if (p_vm == nullptr || p_vm->dreg == nullptr) return 0;
  return p_vm->dreg->lcdty;
}

void led(state_code_buffer* p_buf, int32_t* p_pos, int32_t p_on, int32_t p_off, int32_t p_count,
         int32_t p_led) {
  state_create_code_16_16_8_8(p_buf, p_pos, OP_DLED, p_on, p_off, p_count, p_led);
}

void buzzer(state_code_buffer* p_buf, int32_t* p_pos, int32_t p_on, int32_t p_off,
            int32_t p_count) {
  state_create_code_16_16_8(p_buf, p_pos, OP_DBUZZER, p_on, p_off, p_count);
}

// Emits the LED and buzzer times of a numbered signal; a number outside 1 to 8 emits nothing. In
// pattern 3 an LED runs 10 x (26 + 26) = 520 and the buzzer 20 x (13 + 13) = 520, so both last
// equally long. Models 6 and 7 get a single LED in patterns 3 and 4: LED 0 in the first, LED 1 in
// the second.
void pattern(const vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos, int32_t p_leds) {
  bool job_or_tool = model_of(p_vm) == 6 || model_of(p_vm) == 7;
  switch (p_leds) {
    case 1: led(p_buf, p_pos, 208, 104, 2, 1); buzzer(p_buf, p_pos, 208, 104, 2); break;
    case 2: led(p_buf, p_pos, 208, 0, 1, 0); buzzer(p_buf, p_pos, 208, 0, 1); break;
    case 3:
      led(p_buf, p_pos, 26, 26, 10, 0);
      if (!job_or_tool) led(p_buf, p_pos, 26, 26, 10, 1);
      buzzer(p_buf, p_pos, 13, 13, 20);
      break;
    case 4:
      if (!job_or_tool) led(p_buf, p_pos, 26, 26, 10, 0);
      led(p_buf, p_pos, 26, 26, 10, 1);
      buzzer(p_buf, p_pos, 52, 0, 1);
      break;
    case 5: led(p_buf, p_pos, 2002, 0, 1, 0); buzzer(p_buf, p_pos, 2002, 0, 1); break;
    case 6:
      led(p_buf, p_pos, 52, 52, 20, 0);
      led(p_buf, p_pos, 52, 52, 20, 1);
      buzzer(p_buf, p_pos, 52, 52, 20);
      break;
    case 7: led(p_buf, p_pos, 408, 204, 2, 1); buzzer(p_buf, p_pos, 208, 104, 2); break;
    case 8: led(p_buf, p_pos, 408, 0, 1, 1); buzzer(p_buf, p_pos, 208, 0, 1); break;
    default: break;
  }
}

// A non-zero item wins over the text. Justification applies to MESSAGEB alone, as the MESSAGEC
// emission takes none.
void message_line(state_code_buffer* p_buf, int32_t* p_pos, int32_t p_line, int32_t p_item,
                  const char* p_text, int32_t p_justify) {
  if (p_item != 0)
    state_create_code_8_16_8(p_buf, p_pos, OP_MESSAGEB, p_line, p_item, p_justify);
  else
    state_create_code_messagec(p_buf, p_pos, p_line, p_text);
}

}  // namespace

extern "C" {

int32_t state_generate_sequence_is_builtin(int32_t p_number) {
  return table_row(p_number) != nullptr ? 1 : 0;
}

// The number must already have a table row, so an override cannot create a new built-in number,
// and state_generate_sequence_is_builtin can look at the table alone.
int32_t state_generate_sequence_register(const state_generator_entry* p_entry) {
  if (p_entry == nullptr || table_row(p_entry->number) == nullptr ||
      (p_entry->generate == nullptr && p_entry->generate_arg == nullptr)) {
    log_errorfx(__func__, "Error: generator for sequence %d refused\n",
                p_entry != nullptr ? p_entry->number : 0);
    return -1;
  }
  std::lock_guard<std::mutex> lock(gRegisteredMutex);
  // Replacing in place keeps one entry per number, which registered() relies on as it returns the
  // first match.
  for (state_generator_entry& e : gRegistered)
    if (e.number == p_entry->number) {
      e = *p_entry;
      return 0;
    }
  gRegistered.push_back(*p_entry);
  return 0;
}

void state_generate_sequence_unregister_all(void) {
  std::lock_guard<std::mutex> lock(gRegisteredMutex);
  gRegistered.clear();
}

// Looks for a registration first, then for the table row. A row with neither function set is
// treated like an unknown number, except that its name is logged. When both functions are set,
// generate is used.
int32_t state_generate_sequence(vm_t* p_vm, int32_t p_number) {
  if (p_vm == nullptr) {
    log_errorfx(__func__, "Error: no machine for sequence %d\n", p_number);
    return -1;
  }
  state_generator_entry e{};
  const state_generator_entry* row = table_row(p_number);
  if (!registered(p_number, &e) && row != nullptr) e = *row;
  if (e.generate == nullptr && e.generate_arg == nullptr) {
    // Dropping the old code keeps the previous sequence from staying in the machine after the
    // failure.
    state_free_code(p_vm);
    log_errorfx(__func__, "Error: no generator for sequence %d (%s) in dvm[%d]\n", p_number,
                row != nullptr ? row->name : "not a built-in number", p_vm->addr);
    return -1;
  }
  return e.generate != nullptr ? e.generate(p_vm) : e.generate_arg(p_vm, e.arg);
}

// Both allocations are tried before the test, and free accepts null, so one branch releases
// whichever succeeded. A length of 0 or less takes the same failure path.
state_code_buffer* state_generate_sequence_buffer(const char* p_name, int32_t p_alloclen) {
  state_code_buffer* buf = (state_code_buffer*)calloc(1, sizeof(state_code_buffer));
  uint8_t* code = p_alloclen > 0 ? (uint8_t*)calloc(1, (size_t)p_alloclen) : nullptr;
  if (buf == nullptr || code == nullptr) {
    free(buf);
    free(code);
    log_errorfx(p_name, "Error could not allocate memory in %s()\n", p_name);
    return nullptr;
  }
  buf->code = code;
  buf->alloclen = p_alloclen;
  return buf;
}

// Clears the caller's pointer, so a second call through the same pointer does nothing.
void state_generate_sequence_buffer_free(state_code_buffer** p_buf) {
  if (p_buf == nullptr || *p_buf == nullptr) return;
  free((*p_buf)->code);
  free(*p_buf);
  *p_buf = nullptr;
}

// Takes over the buffer: it is freed on success and on each failure, and the caller's pointer
// becomes null. The machine's old code goes first, so a failed copy does not leave the previous
// sequence in place. A size of 0 succeeds with a null code pointer.
int32_t state_generate_sequence_copy(vm_t* p_vm, state_code_buffer** p_buf, int32_t p_size,
                                     const char* p_name, int32_t p_alloclen) {
  state_free_code(p_vm);
  state_code_buffer* buf = p_buf != nullptr ? *p_buf : nullptr;
  // The buffer's own size overrules a larger p_alloclen, so the memcpy below cannot read past the
  // allocation. With 4096 bytes allocated, a size of 4097 is refused.
  if (buf != nullptr && buf->alloclen < p_alloclen) p_alloclen = buf->alloclen;
  if (p_size > p_alloclen) {
    log_errorfx(__func__, "Error the Generated Sequence Code Size is too small (%d : %d)\n",
                p_alloclen, p_size);
    state_generate_sequence_buffer_free(p_buf);
    return -1;
  }
  if (buf == nullptr || p_size < 0) {
    log_errorfx(__func__, "Error: no code to copy from %s()\n", p_name);
    state_generate_sequence_buffer_free(p_buf);
    return -1;
  }
  uint8_t* code = nullptr;
  if (p_size > 0) {
    code = (uint8_t*)calloc(1, (size_t)p_size);
    if (code == nullptr) {
      log_errorfx(__func__,
                  "Error could not allocate memory in state_generate_sequence_copy() called "
                  "from %s()\n",
                  p_name);
      state_generate_sequence_buffer_free(p_buf);
      return -1;
    }
    memcpy(code, buf->code, (size_t)p_size);
  }
  p_vm->code = code;
  p_vm->codesize = p_size;
  p_vm->ip = 0;
  state_generate_sequence_buffer_free(p_buf);
  return 0;
}

void state_generate_sequence_message(vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos,
                                     int32_t p_reg1, const char* p_line1, int32_t p_reg2,
                                     const char* p_line2, int32_t p_reg3, const char* p_line3,
                                     int32_t p_reg4, const char* p_line4, int32_t p_delay,
                                     int32_t p_active, int32_t p_leds, int32_t p_justify1,
                                     int32_t p_justify2, int32_t p_justify3, int32_t p_justify4,
                                     int32_t p_broadcast) {
  // A broadcast first sends a block of its own with DNOBDELAY 0 and then opens the block for the
  // screen with DNEW 10. What follows is emitted alike in both cases.
  if (p_broadcast != 0) {
    state_create_code_32(p_buf, p_pos, OP_DNEW, 0);
    state_create_code_32(p_buf, p_pos, OP_DNOBDELAY, 0);
    state_create_code(p_buf, p_pos, OP_DSEND);
    state_create_code_32(p_buf, p_pos, OP_DNEW, 10);
  } else {
    state_create_code_32(p_buf, p_pos, OP_DNEW, 0);
  }
  pattern(p_vm, p_buf, p_pos, p_leds);
  message_line(p_buf, p_pos, 1, p_reg1, p_line1, p_justify1);
  message_line(p_buf, p_pos, 2, p_reg2, p_line2, p_justify2);
  // Decided while generating, so the code fits the display known at that moment and has to be
  // generated again if the line count changes.
  if (lines_of(p_vm) > 2) {
    message_line(p_buf, p_pos, 3, p_reg3, p_line3, p_justify3);
    message_line(p_buf, p_pos, 4, p_reg4, p_line4, p_justify4);
  }
  state_create_code_32(p_buf, p_pos, OP_DNOBDELAY, p_delay);
  state_create_code_8(p_buf, p_pos, OP_DINACTIVE, p_active);
  state_create_code(p_buf, p_pos, OP_DSEND);
}

void state_generate_register_with_loader(void) {
  // Static because the loader is handed its address, which must stay valid after this function
  // returns.
  static const state_generator kGenerator = {state_generate_sequence,
                                             state_generate_sequence_compile_error,
                                             state_generate_sequence_is_builtin};
  state_loader_set_generator(&kGenerator);
}

int32_t state_generate_sequence_compile_error(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Compile Error Sequence\n");
  if (p_vm == nullptr) return -1;
  state_free_code(p_vm);
  state_code_buffer* buf = state_generate_sequence_buffer(__func__, STATE_GENERATE_BUFFER_SIZE);
  if (buf == nullptr) return -1;
  int32_t pos = 0;
  // The items are non-zero, so the empty strings beside them are ignored. On a two-line display
  // the page ends after the error text, without the line and sequence numbers.
  state_generate_sequence_message(p_vm, buf, &pos, 0, get_word(156), kMsgErrorText, "",
                                  kMsgLineNumber, "", kMsgSequenceNumber, "", 4, 0, 4, 1, 1, 1, 1,
                                  0);
  state_create_code(buf, &pos, OP_EXITSEQ);
  return state_generate_sequence_copy(p_vm, &buf, pos, __func__, STATE_GENERATE_BUFFER_SIZE);
}

}  // extern "C"
