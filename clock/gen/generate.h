// Built-in sequences: the dispatch from a negative sequence number to its
// generator, the generation buffer and copy step, the message screen, and
// the compile-error sequence.
//
// A generator is added by filling its row of gStateGenerators
// (generate_table.cpp); the dispatcher is never edited.  Every generator
// follows the same shape: log its line, state_free_code, take a buffer from
// state_generate_sequence_buffer, append with the emission calls (emit.h),
// and end with state_generate_sequence_copy, whose result it returns.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "emit.h"
#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STATE_GENERATE_BUFFER_SIZE 4096

// A generator takes the machine, or the machine and the row's argument.
typedef int32_t (*state_generator_fn)(vm_t* p_vm);
typedef int32_t (*state_generator_arg_fn)(vm_t* p_vm, int32_t p_arg);

typedef struct state_generator_entry {
  int32_t number;                       // negative sequence number
  const char* name;                     // generator's function name, for logs
  state_generator_fn generate;          // one of these two is set once the
  state_generator_arg_fn generate_arg;  // generator exists
  int32_t arg;                          // passed to generate_arg
} state_generator_entry;

// Every sequence number that names a built-in generator, one row each
// (generate_table.cpp).
extern const state_generator_entry gStateGenerators[];
extern const size_t gStateGeneratorCount;

// 1 when p_number names a built-in generator (whether or not it exists
// yet); such numbers never go to the stored sequences.
int32_t state_generate_sequence_is_builtin(int32_t p_number);

// Builds sequence p_number into the machine.  0, or -1 when the number
// has no generator or its generation failed (logged; the machine is left
// without code).
int32_t state_generate_sequence(vm_t* p_vm, int32_t p_number);

// Puts a generator in front of its table row for the rest of the process
// (tests, and generators that cannot live in the table).  0, or -1 when
// p_number is no built-in number or the entry is incomplete.
int32_t state_generate_sequence_register(const state_generator_entry* p_entry);
// Drops every registration (the table rows remain).
void state_generate_sequence_unregister_all(void);

// Hands the generators to the sequence loader (once at start-up).
void state_generate_register_with_loader(void);

// A zero-filled generation buffer of p_alloclen bytes, or null after
// logging "Error could not allocate memory in %s()" with p_name.  Freed by
// state_generate_sequence_copy or state_generate_sequence_buffer_free.
state_code_buffer* state_generate_sequence_buffer(const char* p_name, int32_t p_alloclen);
void state_generate_sequence_buffer_free(state_code_buffer** p_buf);

// Installs the p_size bytes built into the machine (ip 0) and frees the
// buffer.  A sequence larger than the buffer is logged and not installed:
// the machine stays halted and the result is -1, as after a failed copy
// allocation.  0 on success.
int32_t state_generate_sequence_copy(vm_t* p_vm, state_code_buffer** p_buf, int32_t p_size,
                                     const char* p_name, int32_t p_alloclen);

// Four-line message screen: line n is message item p_regn (MESSAGEB with
// justification p_justifyn: 0 left, 1 centred, 2 right) when that is not
// 0, else the text p_linen (MESSAGEC); lines 3 and 4 only on displays of
// more than two lines.  p_leds picks one of the LED and buzzer patterns
// 1..8 (0 none); p_broadcast sends the screen to every board.
void state_generate_sequence_message(vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos,
                                     int32_t p_reg1, const char* p_line1, int32_t p_reg2,
                                     const char* p_line2, int32_t p_reg3, const char* p_line3,
                                     int32_t p_reg4, const char* p_line4, int32_t p_delay,
                                     int32_t p_active, int32_t p_leds, int32_t p_justify1,
                                     int32_t p_justify2, int32_t p_justify3, int32_t p_justify4,
                                     int32_t p_broadcast);

// The page shown instead of a stored sequence that could not be loaded:
// word 156, the error text, the line (ax) and the sequence number (cseq),
// then EXITSEQ.
int32_t state_generate_sequence_compile_error(vm_t* p_vm);

#ifdef __cplusplus
}
#endif
