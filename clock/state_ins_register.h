// One start-up call registers the handlers of every instruction group
// beyond the core ones the interpreter carries itself.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void state_ins_register_all(void);

#ifdef __cplusplus
}
#endif
