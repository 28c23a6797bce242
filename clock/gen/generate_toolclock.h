// The tool clock (model 7): its idle sequence, and booking tools out or in
// alone.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Each returns 0, or -1 when no buffer can be had (logged; machine halted).
int32_t state_generate_sequence_default_toolclock(vm_t* p_vm);
int32_t state_generate_sequence_tool_out(vm_t* p_vm);
int32_t state_generate_sequence_tool_in(vm_t* p_vm);

#ifdef __cplusplus
}
#endif
