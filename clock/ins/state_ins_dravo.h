// Daughterboard output instructions: open a packet to a board, queue text,
// timed LEDs, relays and buzzer, the broadcast hold, inactive permission
// and cursor, send it; board statistics; the reader units' LED byte.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t state_ins_dravo_new(vm_t* p_vm);
int32_t state_ins_dravo_message(vm_t* p_vm);
int32_t state_ins_dravo_messagec(vm_t* p_vm);
int32_t state_ins_dravo_nobdelay(vm_t* p_vm);
int32_t state_ins_dravo_buzzer(vm_t* p_vm);
int32_t state_ins_dravo_relayb(vm_t* p_vm);
int32_t state_ins_dravo_relayd(vm_t* p_vm);
int32_t state_ins_dravo_led(vm_t* p_vm);
int32_t state_ins_dravo_send(vm_t* p_vm);
int32_t state_ins_dravo_stats(vm_t* p_vm);
int32_t state_ins_dravo_cursor(vm_t* p_vm);
int32_t state_ins_dravo_inactive(vm_t* p_vm);
int32_t state_ins_dravo_external_leds(vm_t* p_vm);
// Shared body of DBUZZER, DLED, DRELAYD and BUTTONLED: the timed operands
// of the current instruction, the command queued, LED commands mirrored.
void state_ins_toggle(vm_t* p_vm, int32_t p_command);

// Bit 0 of a reader unit's option word: its LEDs follow the board's.
#define READER_OPTION_REMOTE_LED 0x01

void state_ins_dravo_register(void);

#ifdef __cplusplus
}
#endif
