// Clocking instruction (CLOCK) and the employee message instructions
// (EMPMSG, EMPMSGLOG).  CLOCK decides the clocking type, builds the employee
// update and the clocking insert as one transaction and hands it to the
// clocking writer; it never waits for a write.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t state_ins_clock(vm_t* p_vm);
int32_t state_ins_empmsg(vm_t* p_vm);
int32_t state_ins_empmsglog(vm_t* p_vm);
void state_ins_clock_register(void);

#ifdef __cplusplus
}
#endif
