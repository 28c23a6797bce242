// Card and finger enrolment: add a card (-300), add a finger to a card
// (-302, -303), delete a card (-301).
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// -300: the notice alone while strict enrolment is set, else the add-card
// dialogue.
int32_t state_generate_sequence_add_card_entry(vm_t* p_vm);
int32_t state_generate_sequence_add_card(vm_t* p_vm);
int32_t state_generate_sequence_add_card_strict(vm_t* p_vm);
// -302: the strict variant while strict enrolment is set.
int32_t state_generate_sequence_add_finger_entry(vm_t* p_vm);
int32_t state_generate_sequence_add_finger_to_card(vm_t* p_vm);
int32_t state_generate_sequence_add_finger_to_card_strict(vm_t* p_vm);
int32_t state_generate_sequence_del_card(vm_t* p_vm);

#ifdef __cplusplus
}
#endif
