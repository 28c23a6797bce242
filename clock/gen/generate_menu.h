// The two-level menu (-180) and the device information pages (-500).
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t state_generate_sequence_menu(vm_t* p_vm);
int32_t state_generate_sequence_menu_regular(vm_t* p_vm);
// The job-clock pages on a terminal whose default model is 6 or 7, else
// the time-clock pages.  Starts the address notifier in the background.
int32_t state_generate_sequence_show_ip(vm_t* p_vm);
int32_t state_generate_sequence_show_ip_jobclock(vm_t* p_vm);
int32_t state_generate_sequence_show_ip_timeclock(vm_t* p_vm);

#ifdef __cplusplus
}
#endif
