// Card and reader wait: WAITC waits for a card, a typed number, a finger or
// barcode from the board's reader units, a job button, a door held open too
// long or the sequence time-out; RANDOMCHECK picks employees for a search.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 on the first pass, while waiting and when an error ends the wait (the
// slice limit is lifted); 0 when an event ends it.
int32_t state_ins_wait_card(vm_t* p_vm);
int32_t state_ins_randomcheck(vm_t* p_vm);

// One non-blocking step of a unit and the handling of its result.
void state_poll_serial_reader(vm_t* p_vm, fp_reader* p_reader);
// Shows and records a reader error: 1 when it was neither shown nor set.
int32_t state_ins_bad_finger(vm_t* p_vm, fp_reader* p_reader);

// Door watching (bits 1, 2, 4 for doors 1 to 3).
int32_t state_are_doors_open(vm_t* p_vm);
void state_manage_doors(vm_t* p_vm, int32_t p_open);
void state_close_doors(vm_t* p_vm, int32_t p_open);
void state_ins_set_door_timeout(vm_t* p_vm, int32_t p_bit);
int32_t state_ins_check_door_timeout(vm_t* p_vm, int32_t p_bit);

// The card that power-cycles the reader units: ATTN_READER_RESET_CARD
// (1 to 4294967295; 0 or any other text turns it off), read once.
uint32_t state_reader_reset_card(void);
#define STATE_READER_RESET_CARD_DEFAULT 3168813u
#define STATE_READER_RESET_CARD_ENV "ATTN_READER_RESET_CARD"
// Forgets the value read, so the next call reads the setting again (tests).
void state_reader_reset_card_reload(void);

#define STATE_CLOCKING_TYPE_INFO_FINGER_NO_MATCH 58
#define STATE_CLOCKING_TYPE_INFO_FINGER_ERROR 62
#define STATE_CLOCKING_TYPE_INFO_STOCK_BARCODE 108

void state_ins_wait_register(void);

#ifdef __cplusplus
}
#endif
