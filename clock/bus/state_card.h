// Card intake: an input event of a board (card, key, typed number) or of a
// reader unit becomes the registers of the board's machine, with the card's
// employee, rights and reader rules looked up when the event completes an
// identification.
#pragma once
#include <stdint.h>

#include "state.h"

// Data types of an input event (register cdt).
#define STATE_DATA_TYPE_CARD 0
#define STATE_DATA_TYPE_KEY 1
#define STATE_DATA_TYPE_2 2
#define STATE_DATA_TYPE_READER_UNIT 64

// Input modes (register inm).
#define STATE_INPUT_MODE_CARD 0
#define STATE_INPUT_MODE_DIGITS3 1
#define STATE_INPUT_MODE_EMPLOYEE 2
#define STATE_INPUT_MODE_MENU 3
#define STATE_INPUT_MODE_NUMBER 4
#define STATE_INPUT_MODE_YES_NO 5
#define STATE_INPUT_MODE_VERIFY 6
#define STATE_INPUT_MODE_VERIFY_NEGATIVE 7
#define STATE_INPUT_MODE_VERIFY_OPTIONAL 8

// Card verification modes (magnitude of card.cnv).
#define CNV_CARD_AND_FINGER 1
#define CNV_CARD_FINGER_OPTIONAL 2
#define CNV_CARD_AND_FINGER_3 3
#define CNV_CARD_ONLY 4
#define CNV_CARD_ONLY_NO_TYPE2 5

// 0 when the event was taken (cnew set); 1 when the lookup statement cannot
// be prepared; the error routine's result when the lookup failed; -1 when
// the reader id is outside 1..5 (nothing delivered).
int32_t state_process_new_card(vm_t* p_vm, uint32_t p_card_uint32, int32_t p_readerid, int32_t p_data_type);
// The same for input mode 2: the value is an employee number.
int32_t state_process_new_card_xen(vm_t* p_vm, uint32_t p_card_uint32, int32_t p_readerid,
                                   int32_t p_data_type);

// Board input (card, key, typed number) for machine p_vm.  While the
// machine waits it goes to the intake at once; a card read while it waits
// for nothing is held for its next idle card wait, the newest one winning,
// unless it repeats the card the machine took last.
void state_card_from_board(vm_t* p_vm, uint32_t p_value, int32_t p_readerid, int32_t p_data_type);
// First pass of a card wait: a held card goes to the intake now when the
// wait is an idle one (no deadline, no finger asked for a card).
void state_card_hand_held(vm_t* p_vm);

// Clears a unit's request state (null unit: nothing) and sets what it
// waits for from the input mode: 6 and 8 verify card ax, 7 accept card -ax.
#ifdef __cplusplus
extern "C"
#endif
void state_clear_fp_struct(vm_t* p_vm, fp_reader* p_reader);
