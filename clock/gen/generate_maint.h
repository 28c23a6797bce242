// The maintenance dialogues: firmware update (by hand and automatic), lock
// and unlock, restart or shutdown, USB restore, days of clockings kept,
// language, self test and the modem status page.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Each returns 0, or -1 (logged; the machine stays halted).
int32_t state_generate_sequence_firmware_update(vm_t* p_vm);
int32_t state_generate_sequence_auto_firmware_update(vm_t* p_vm);
int32_t state_generate_sequence_lock_unlock(vm_t* p_vm);
int32_t state_generate_sequence_reboot(vm_t* p_vm);
int32_t state_generate_sequence_usb_restore(vm_t* p_vm);
int32_t state_generate_sequence_set_history(vm_t* p_vm);
int32_t state_generate_sequence_set_language(vm_t* p_vm);
int32_t state_generate_self_test(vm_t* p_vm);
int32_t state_generate_sequence_show_modem(vm_t* p_vm);

#ifdef __cplusplus
}
#endif
