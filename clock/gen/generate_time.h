// Built-in sequences that set the terminal's clock from the keypad: the
// internet fetch (with and without authorisation), the time, the date and
// the time zone.
#pragma once
#include <stdint.h>

#include "state.h"

#define STATE_CLOCKING_TYPE_INTERNET_TIME 13
#define STATE_CLOCKING_TYPE_SET_TIME 14
#define STATE_CLOCKING_TYPE_SET_DATE 15

#ifdef __cplusplus
extern "C" {
#endif

// Each returns 0, or -1 (logged; the machine stays halted).
int32_t state_generate_sequence_internet_time(vm_t* p_vm);
int32_t state_generate_sequence_auth_get_internet_time(vm_t* p_vm);
// p_selector 14 sets the time, 15 the date.
int32_t state_generate_sequence_set_date_time(vm_t* p_vm, int32_t p_selector);
int32_t state_generate_sequence_set_timezone(vm_t* p_vm);

#ifdef __cplusplus
}
#endif
