// The employee list (-421), the details lookup (-410), the details pages
// (-411) and the employee administration functions.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t state_generate_sequence_show_employee_list(vm_t* p_vm);
int32_t state_generate_sequence_show_employee_details(vm_t* p_vm);
int32_t state_generate_sequence_show_employee_details_part2(vm_t* p_vm);

// Employee administration: expire an employee (-401), set a department
// (-434), grant and withdraw rights (-435), the spreadsheet export (-701)
// and the USB import and export (-700, -704, named by p_number).
int32_t state_generate_sequence_del_employee(vm_t* p_vm);
int32_t state_generate_sequence_emp_dept(vm_t* p_vm);
int32_t state_generate_sequence_emp_rights(vm_t* p_vm);
int32_t state_generate_sequence_usb_export_csv(vm_t* p_vm);
int32_t state_generate_sequence_usb_import_export(vm_t* p_vm, int32_t p_number);

#ifdef __cplusplus
}
#endif
