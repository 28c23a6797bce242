// Calls from the settings, scheduler, retention and identity modules into
// other modules of the terminal program (error register, interpreter, bus
// packets, board records, reader units, templates, words, access zones).
// Calls into modules that may be absent from a build are weak references:
// the program links without them and LINK_CALL skips the call.
#pragma once
#include <stdint.h>

#include "state.h"

#define LINK_WEAK __attribute__((weak))

#include "command_out.h"
#include "idle.h"
#include "libquelt.h"
#include "rs485.h"
#include "sqlbits_daughter.h"
#include "state_interp.h"
#include "state_loader.h"
#include "state_regs.h"
#include "words.h"

// Access time zones and fingerprint templates live in modules that a build
// may not hold yet.  Each is declared weak under both its C and its C++
// symbol, so the call finds the module whichever linkage it was built with.
#define LINK_EITHER(ret, name, params)                                  \
  ret name params LINK_WEAK;                                           \
  ret name##_c_linkage params __asm__(#name) LINK_WEAK;                \
  inline auto link_##name() { return name ? &name : name##_c_linkage; }

LINK_EITHER(int32_t, read_timezone, (vm_t * p_vm))
LINK_EITHER(int32_t, sqlbits_read_finger, (vm_t * p_vm, fp_reader* p_reader, int32_t p_card))
LINK_EITHER(int32_t, sqlbits_delete_fingers, (vm_t * p_vm, fp_reader* p_reader))
LINK_EITHER(int32_t, sqlbits_sync_fingers, (vm_t * p_vm, fp_reader* p_reader))
LINK_EITHER(int32_t, sqlbits_update_cnv, (vm_t * p_vm, int32_t p_card))

// Calls f(args) when a module defines f.
#define LINK_CALL(f, ...)                 \
  do {                                    \
    if (auto fn_ = link_##f()) fn_(__VA_ARGS__); \
  } while (0)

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
