// Clockings a supervisor adds for another employee: payroll, access, both,
// or a job clocking, shown by card or typed number, back-dated on boards
// that send key characters.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Each returns 0, or -1 when no buffer can be had (logged; machine halted).
int32_t state_generate_sequence_add_clocking_payroll(vm_t* p_vm);
int32_t state_generate_sequence_add_clocking_access(vm_t* p_vm);
int32_t state_generate_sequence_add_clocking_both(vm_t* p_vm);
// -252 always builds the time-clock variant.
int32_t state_generate_sequence_add_clocking_job(vm_t* p_vm);
int32_t state_generate_sequence_add_clocking_job_timeclock(vm_t* p_vm);

#ifdef __cplusplus
}
#endif
