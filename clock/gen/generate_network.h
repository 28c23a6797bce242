// The network settings dialogue (-505): DHCP, the address fields and name
// servers; on a time clock also the modem, the wireless adapter, the peer
// terminals and the modem's own number.
#pragma once
#include <stdint.h>

#include "generate.h"
#include "state.h"

#define STATE_CLOCKING_TYPE_SET_NETWORK 48
// The time-clock variant needs more room than the common buffer.
#define STATE_GENERATE_NETWORK_BUFFER_SIZE 5076

#ifdef __cplusplus
extern "C" {
#endif

// Picks the variant by the terminal model.  0, or -1 (logged).
int32_t state_generate_sequence_set_network(vm_t* p_vm);
int32_t state_generate_sequence_set_network_jobclock(vm_t* p_vm);
int32_t state_generate_sequence_set_network_timeclock(vm_t* p_vm);
// The time-clock variant's buffer: STATE_GENERATE_NETWORK_BUFFER_SIZE on a
// terminal; under a path root the scripts' paths are longer by the root
// each, and the buffer by as much, so that the terminal's own size is what
// is checked.
int32_t state_generate_network_buffer_size(void);
// Asks for the modem's number, stores it and writes it into the modem;
// '*' ends the sequence on its own cancel screen.
void state_generate_sequence_set_modem_phone(vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos);

#ifdef __cplusplus
}
#endif
