// The display message catalogue: MESSAGEB puts one ready-made line (a
// register, a language word, a network or modem value, a reader unit's
// statistics, a list entry) into the packet under construction; event items
// also record a journal line and an information row.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t state_ins_dravo_messageb(vm_t* p_vm);
void state_ins_message_register(void);

// Catalogue items with an event.
#define MSG_UNKNOWN_CARD (-1001)
#define MSG_NO_EMPLOYEE (-1009)
#define MSG_ENROL_FAILED (-1012)
#define MSG_CARD_NOT_ASSIGNED (-1014)

// Forgets the alternation of the reader statistics item (tests).
void state_ins_message_reset(void);

#ifdef __cplusplus
}
#endif
