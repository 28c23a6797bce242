// One start-up call registers the handlers of every instruction group
// beyond the core ones the interpreter carries itself.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void state_ins_register_all(void);
// The control-flow, register, string, SQL and shell instructions alone (part
// of state_ins_register_all).
void state_ins_core_register(void);

#ifdef __cplusplus
}
#endif
