// Built-in sequences made only of the shared blocks: modem reset (-821)
// and password update (-822).
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Administrator-protected modem reset.  0, or -1 (logged; machine halted).
int32_t state_generate_sequence_modem_reset_wrapped(vm_t* p_vm);
// Runs the password rollover tool behind a "please wait" screen; no
// authorisation, as the schedule starts it.  0, or -1.
int32_t state_generate_sequence_password_update(vm_t* p_vm);

#ifdef __cplusplus
}
#endif
