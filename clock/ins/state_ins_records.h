// Employee and card record instructions: ASSIGNCARD, ADDCARD, ADDEMP,
// DELCARD, DELEMP, UNDELEMP, MANEMP, GETEMP, UNKNOWNCARD and the stepwise
// purge DELETE_DB_ENTRIES.  Rows changed here get pc 2 and a fresh tstamp.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t state_ins_assign_card(vm_t* p_vm);
int32_t state_ins_add_card(vm_t* p_vm);
int32_t state_ins_add_emp(vm_t* p_vm);
int32_t state_ins_del_card(vm_t* p_vm);
int32_t state_ins_del_emp(vm_t* p_vm);
int32_t state_ins_undel_emp(vm_t* p_vm);
int32_t state_ins_man_emp(vm_t* p_vm);
int32_t state_ins_getemp(vm_t* p_vm);
int32_t state_ins_unknowncard(vm_t* p_vm);
int32_t state_ins_delete_db_entries(vm_t* p_vm);
void state_ins_records_register(void);

#ifdef __cplusplus
}
#endif
