// Attendance direction (TNA) and access decision (ACCESS) instructions: both
// work out the current employee's access record first, so each decides with
// the rights of the card just presented.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Access-denial codes (they double as clocking types).
enum access_denial_code {
  ACCESS_ALLOWED = 0,
  ACCESS_DENIED_PATHING = 50,
  ACCESS_DENIED_TIMEZONE = 51,
  ACCESS_DENIED_APB = 52,
  ACCESS_DENIED_LOCKED = 53,
  ACCESS_DENIED_NO_RIGHT = 54,
};

int32_t state_ins_tna_dir(vm_t* p_vm);
int32_t state_ins_access(vm_t* p_vm);
void state_ins_access_register(void);

#ifdef __cplusplus
}
#endif
