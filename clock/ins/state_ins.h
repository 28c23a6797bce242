// Handlers of the control-flow, timing, register, string, arithmetic, SQL
// and shell instructions.  Each takes the machine, reads its operands after
// the opcode at ip and moves ip itself.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Control flow and timing.
int32_t state_ins_no_op(vm_t* p_vm);
int32_t state_ins_comment(vm_t* p_vm);
int32_t state_ins_funcdec(vm_t* p_vm);
int32_t state_ins_if(vm_t* p_vm);
int32_t state_ins_if_reg(vm_t* p_vm);
int32_t state_ins_jump_absolute(vm_t* p_vm);
int32_t state_ins_callfunc(vm_t* p_vm);
int32_t state_ins_endfunc(vm_t* p_vm);
int32_t state_ins_call_seq(vm_t* p_vm);
int32_t state_ins_exit_seq(vm_t* p_vm);
int32_t state_ins_timeout(vm_t* p_vm);
int32_t state_ins_timeoutr(vm_t* p_vm);
int32_t state_ins_delay(vm_t* p_vm);

// Registers, strings and arithmetic.
int32_t state_ins_setreg(vm_t* p_vm);
int32_t state_ins_copy_reg(vm_t* p_vm);
int32_t state_ins_string_append_chars(vm_t* p_vm);
int32_t state_ins_string_append_number(vm_t* p_vm);
int32_t state_ins_string_append_register(vm_t* p_vm);
int32_t state_ins_string_clear(vm_t* p_vm);
int32_t state_ins_clear_reg(vm_t* p_vm);
int32_t state_ins_clear_xreg(vm_t* p_vm);
int32_t state_ins_math(vm_t* p_vm);
int32_t state_ins_getdt(vm_t* p_vm);
int32_t state_ins_input_state(vm_t* p_vm);

// SQL and shell.
int32_t state_ins_sql(vm_t* p_vm);
int32_t state_ins_sql_str(vm_t* p_vm);
int32_t state_ins_system(vm_t* p_vm);
int32_t state_ins_system_str(vm_t* p_vm);

// Number formats of STRCATI (also used for COPYREG's date-time texts):
// writes the text of p_value in format p_code into p_out.
void state_format_number(vm_t* p_vm, int32_t p_value, int32_t p_code, char* p_out, size_t p_size);

#ifdef __cplusplus
}
#endif
