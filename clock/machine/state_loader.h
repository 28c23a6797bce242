// Sequence loading and the sequence time-out service.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Replaces the machine's code by sequence p_number: 0 halts, a built-in
// number is generated, any other number is loaded from the database (the
// compile-error sequence when that fails).  0, or -1 when generation or
// loading failed.
int32_t state_load_code(vm_t* p_vm, int32_t p_number);
// Loads a stored sequence; 0 or -1.
int32_t state_load_sequence(int32_t p_number, vm_t* p_vm);
// 1 when p_number names a built-in generator.
int32_t state_sequence_is_builtin(int32_t p_number);

// Copies p_size bytes of code into the machine (which owns the copy), ip 0.
// 0, or -1 when the copy cannot be allocated (the machine then has none).
int32_t state_set_code(vm_t* p_vm, const uint8_t* p_code, int32_t p_size);

// The byte-code generators of the built-in sequences, which sit above the
// machine: registered once at start-up.  Until then no number is built in
// and generation fails.
typedef struct state_generator {
  int32_t (*generate)(vm_t* p_vm, int32_t p_number);
  int32_t (*compile_error)(vm_t* p_vm);
  int32_t (*is_builtin)(int32_t p_number);
} state_generator;
void state_loader_set_generator(const state_generator* p_generator);

// Sequence time-out: arm on the first execution of a waiting instruction,
// check once per waiting execution (1 = taken: ip at the time-out target).
void state_ins_set_timeout(vm_t* p_vm);
int32_t state_ins_check_timeout(vm_t* p_vm);

// Deadline arithmetic on the monotonic clock: now as seconds and
// milliseconds (seconds never 0, which marks a disarmed deadline), a
// deadline p_ms from now, and whether now has reached a deadline.
void state_mono_now(int32_t* p_s, int32_t* p_ms);
void state_deadline_after(int32_t p_ms, int32_t* p_s, int32_t* p_msout);
int32_t state_deadline_reached(int32_t p_s, int32_t p_ms);
// Scales the deadlines of TIMEOUT and DELAY for in-process tests (1, the
// product's, unless a test sets it).
void state_set_sequence_time_scale(double p_scale);

// A default sequence that failed to load is tried again only after this
// hold; meanwhile the machine keeps the compile-error page and stays idle.
#define STATE_DEFAULT_RETRY_HOLD_MS 30000
// 1 while the machine's default sequence is held after a failed load.
int32_t state_loader_default_on_hold(vm_t* p_vm);

#ifdef __cplusplus
}
#endif
