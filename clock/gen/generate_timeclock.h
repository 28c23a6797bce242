// The default sequence (-100): the idle behaviour of a board, chosen by the
// terminal model, and the time clock's idle sequence.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Model 6: job clock, 7: tool clock, any other: time clock.  The chosen
// generator's result.
int32_t state_generate_sequence_default(vm_t* p_vm);
// 0, or -1 when the buffer cannot be had (logged; machine halted).
int32_t state_generate_sequence_default_timeclock(vm_t* p_vm);

// Generators of the other two models; they join this table when they
// exist, until then their model fails like a default without generator.
typedef int32_t (*state_default_model_fn)(vm_t* p_vm);
typedef struct state_default_model_entry {
  int32_t model;
  const char* name;
  state_default_model_fn generate;
} state_default_model_entry;
extern const state_default_model_entry gStateDefaultModels[];
extern const int32_t gStateDefaultModelCount;

#ifdef __cplusplus
}
#endif
