// Calls from the settings, scheduler, retention and identity modules into
// other modules of the terminal program (error register, interpreter, bus
// packets, board records, reader units, templates, words, access zones).
// Calls into modules that may be absent from a build are weak references:
// the program links without them and LINK_CALL skips the call.
#pragma once
#include <stdint.h>

#include "state.h"

#define LINK_WEAK __attribute__((weak))

#include "state_regs.h"
#include "words.h"

#ifdef __cplusplus
extern "C" {
#endif
// Interpreter and sequence loader.
int32_t state_load_code(vm_t* p_vm, int32_t p_sequence) LINK_WEAK;
int32_t state_run_code(vm_t* p_vm, int32_t p_dontcount) LINK_WEAK;
// Outgoing packets.
int32_t command_out_header(vm_t* p_vm, int32_t p_address) LINK_WEAK;
int32_t command_out_add_command(vm_t* p_vm, int32_t p_command) LINK_WEAK;
int32_t command_out_add_command_with_data(vm_t* p_vm, int32_t p_command, char* p_data,
                                          int32_t p_data_length) LINK_WEAK;
void command_out_center_text_line(vm_t* p_vm, int32_t p_line, char* p_text) LINK_WEAK;
int32_t command_out_send_packet(vm_t* p_vm) LINK_WEAK;
void command_broadcast(vm_t* p_vm, char* p_line1, char* p_line2, char* p_line3, char* p_line4,
                       uint32_t p_timeoff) LINK_WEAK;
void command_broadcast_inactive(vm_t* p_vm, uint32_t p_inactive_on) LINK_WEAK;
void utils_tick_down_no_displays(vm_t* p_vm) LINK_WEAK;
// Idle display and board housekeeping.
int32_t utils_check_fp_readers(vm_t* p_vm) LINK_WEAK;
void utils_request_din_data(vm_t* p_vm, int32_t p_address) LINK_WEAK;
// Board records and access zones.
int32_t sqlbits_get_daughter_config(vm_t* p_vm, int32_t p_serial, uint8_t* p_config) LINK_WEAK;
int32_t read_timezone(vm_t* p_vm) LINK_WEAK;
// Reader units and templates.
int32_t quelt_delete_all(fp_reader* p_reader) LINK_WEAK;
int32_t sqlbits_read_finger(vm_t* p_vm, fp_reader* p_reader, int32_t p_card) LINK_WEAK;
int32_t sqlbits_delete_fingers(vm_t* p_vm, fp_reader* p_reader) LINK_WEAK;
int32_t sqlbits_sync_fingers(vm_t* p_vm, fp_reader* p_reader) LINK_WEAK;
int32_t sqlbits_update_cnv(vm_t* p_vm, int32_t p_card) LINK_WEAK;
#ifdef __cplusplus
}
#endif

// Calls f(args) when f is linked in.
#define LINK_CALL(f, ...) \
  do {                     \
    if (f) f(__VA_ARGS__); \
  } while (0)

// The text of word n, never null.
inline const char* link_word(int32_t p_number) {
  const char* w = get_word(p_number);
  return w ? w : "";
}

// Bus command codes used here.
#define LINK_COMMAND_INDICATOR1_OFF 0x23
#define LINK_COMMAND_INDICATOR2_OFF 0x25
#define LINK_COMMAND_BROADCASTS_ON 0x31
#define LINK_COMMAND_REQUEST_SLAVE_INFO 0x33
#define LINK_COMMAND_ALLOW_INACTIVE 0x3A
#define LINK_COMMAND_DISALLOW_INACTIVE 0x3B
#define LINK_COMMAND_DAUGHTER_CONFIG 0x56

// Records a database failure in the machine's error register.
inline int link_handle_error(vm_t* p_vm, const char* p_fn, int p_code, int p_sqlcode,
                             const char* p_short, const char* p_long) {
  return sqlbits_handle_error(p_vm, p_fn, p_code, p_sqlcode, p_short, p_long);
}
