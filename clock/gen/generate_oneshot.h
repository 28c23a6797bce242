// Built-in sequences made only of the shared blocks: modem reset (-821)
// and password update (-822).
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Administrator-protected modem reset.  0, or -1 (logged; machine halted).
int32_t state_generate_sequence_modem_reset_wrapped(vm_t* p_vm);
// Runs the password rollover tool behind a "please wait" screen; no
// authorisation, as the schedule starts it.  0, or -1.
int32_t state_generate_sequence_password_update(vm_t* p_vm);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Short sequences that do one thing and end, most started by the schedule
// machine.  Each returns 0, or -1 (logged; the machine stays halted).
int32_t state_generate_sequence_sync_fp(vm_t* p_vm);
int32_t state_generate_sequence_delete_db_entries(vm_t* p_vm);
int32_t state_generate_sequence_modem_toggle(vm_t* p_vm);
// p_channel 0..5: release, beta, alpha, gamma, job, dev.
int32_t state_generate_sequence_set_app_update(vm_t* p_vm, int32_t p_channel);
int32_t state_generate_sequence_vacuum(vm_t* p_vm);
int32_t state_generate_sequence_backup(vm_t* p_vm);
int32_t state_generate_sequence_gsm_balance(vm_t* p_vm);
int32_t state_generate_sequence_check_disk_space(vm_t* p_vm);
int32_t state_generate_sequence_refresh_db(vm_t* p_vm);
// Pulses the relays of the board in sds for si2 ms and shows ss1..ss4,
// all taken from the machine's registers when generated.
int32_t state_generate_sequence_relay(vm_t* p_vm);
int32_t state_generate_sequence_truncate_clockings(vm_t* p_vm);
int32_t state_generate_sequence_dravo_stats(vm_t* p_vm);

#ifdef __cplusplus
}
#endif
