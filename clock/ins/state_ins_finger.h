// Fingerprint enrolment and template instructions: ENROLLF waits for a
// template from one of the machine's units, STOREF stores it and copies it
// to the other unit, PUTF loads one card, SYNCF empties and reloads both
// units, ISLUMIDIGM tells a sequence whether such a unit is fitted.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t state_ins_enroll_fingerprint(vm_t* p_vm);
// One step of an enrolling unit: its prompt, camera and template.
void state_enroll_poll(vm_t* p_vm, fp_reader* p_reader);
int32_t state_ins_storef(vm_t* p_vm);
int32_t state_ins_putf(vm_t* p_vm);
int32_t state_ins_syncf(vm_t* p_vm);
int32_t state_ins_islumidigm(vm_t* p_vm);
void state_ins_finger_register(void);

#ifdef __cplusplus
}
#endif
