// The job clock (model 6): its idle sequence, the job list, start and end
// of a job without an employee, and the job clocking with a typed time.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Each returns 0, or -1 when no buffer can be had (logged; machine halted).
int32_t state_generate_sequence_default_jobclock(vm_t* p_vm);
int32_t state_generate_sequence_list_jobs(vm_t* p_vm);
int32_t state_generate_sequence_start_new_job_jobclock(vm_t* p_vm);
int32_t state_generate_sequence_end_job_jobclock(vm_t* p_vm);
int32_t state_generate_sequence_add_clocking_job_jobclock(vm_t* p_vm);

#ifdef __cplusplus
}
#endif
