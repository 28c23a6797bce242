// Board addressing (the three-state procedure, the address list with the
// ageing of pairing codes, the serial request to unaddressed boards), the
// configuration push after a confirmed address, and the housekeeping busy
// state signalled by the PC.
#pragma once
#include <stdint.h>
#include <sys/time.h>

#include "state.h"

#define STATE_ADDDRESSING_STATE_IDLE 0
#define STATE_ADDDRESSING_STATE_LISTENING_FOR_DELAY 1
#define STATE_ADDDRESSING_STATE_SEND_LIST 2

// Results of state_manage_address_state.
#define ADDRESSING_RESULT_IDLE 1
#define ADDRESSING_RESULT_HOLD 2
#define ADDRESSING_RESULT_WAIT 3
#define ADDRESSING_RESULT_REFUSED 4
#define ADDRESSING_RESULT_ENTERED 5


// The one options byte sent to configure a board (bit 0: quiet).
typedef struct daughter_config {
  uint8_t options;
} daughter_config;

// What the procedure and the configuration push ask of the services above
// the bus, registered once at start-up; a hook left null is skipped.
typedef struct handshake_hooks {
  // The board's camera, after its configuration and reader units.
  void (*camera_configure)(vm_t* p_vm);
  // The boards' statistics, when addressing ends with them due.
  void (*request_stats)(vm_t* p_vm, int p_quiet);
} handshake_hooks;
void handshake_set_hooks(const handshake_hooks* p_hooks);

// p_new_state 0: a tick; 2: a request to send the address list.
int32_t state_manage_address_state(vm_t* p_vm, int32_t p_new_state, struct timeval* p_tv_busyexpiretime);
void state_send_address_list(vm_t* p_vm);
void state_send_address_request_delayed_serial_info(vm_t* p_vm);
// -1 when either byte of the 16-bit serial is 0xFF or the value does not
// fit 16 bits, else 0.
int32_t state_check_valid_daughter_serial(int32_t p_serial);
// Configures at most one board (the lowest address due); 1 when a
// configuration was pushed.  A board whose settings did not load stays due
// and is pushed again a second later; the boards behind it go first.
int32_t state_manage_daughter_config(vm_t* p_vm);
void state_manage_busy_state(unitedstates_t* p_us);

// Current procedure state (tests and logs).
int32_t state_addressing_state(void);
// Dwell times of the list and listening states in ms (5000 and 6000).
// Tests shorten them here; values of 0 or less keep the current ones.
void state_set_addressing_dwell(int32_t p_list_ms, int32_t p_listen_ms);
// Forget the procedure state (tests).
void state_reset_addressing(void);
