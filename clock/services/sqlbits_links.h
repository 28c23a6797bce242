// Calls from the settings, scheduler, retention and identity modules into
// other modules of the terminal program (error register, interpreter, bus
// packets, board records, reader units, templates, words, access zones).
#pragma once
#include <stdint.h>

#include "state.h"

#include "command_out.h"
#include "idle.h"
#include "libquelt.h"
#include "rs485.h"
#include "sqlbits_daughter.h"
#include "state_interp.h"
#include "state_loader.h"
#include "state_regs.h"
#include "words.h"

// Access time zones are access's; the template calls are sqlbits_finger's.
extern "C" {
int32_t read_timezone(vm_t* p_vm);
int32_t sqlbits_read_finger(vm_t* p_vm, fp_reader* p_reader, int32_t p_card);
int32_t sqlbits_delete_fingers(vm_t* p_vm, fp_reader* p_reader);
int32_t sqlbits_sync_fingers(vm_t* p_vm, fp_reader* p_reader);
int32_t sqlbits_update_cnv(vm_t* p_vm, int32_t p_card);
}

// The text of word n, never null.
inline const char* link_word(int32_t p_number) {
  const char* w = get_word(p_number);
  return w ? w : "";
}

// Records a database failure in the machine's error register.
inline int link_handle_error(vm_t* p_vm, const char* p_fn, int p_code, int p_sqlcode,
                             const char* p_short, const char* p_long) {
  return sqlbits_handle_error(p_vm, p_fn, p_code, p_sqlcode, p_short, p_long);
}
