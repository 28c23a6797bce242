// The employee list (-421), the details lookup (-410) and the details
// pages (-411).
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t state_generate_sequence_show_employee_list(vm_t* p_vm);
int32_t state_generate_sequence_show_employee_details(vm_t* p_vm);
int32_t state_generate_sequence_show_employee_details_part2(vm_t* p_vm);

#ifdef __cplusplus
}
#endif
