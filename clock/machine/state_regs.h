// Register model: register numbers to record fields, text capacities, the
// display list and the error register.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Location of integer register p_reg, or null when it is not one.  62 is
// refreshed with the current time and 95 recounted on every lookup.
int32_t* state_ins_get_ireg(vm_t* p_vm, int32_t p_reg);
// Location of text register p_reg, or null.  *p_capacity (may be null)
// receives the most characters it holds (250, 20 for 114/115, 39 for 121).
char* state_ins_get_creg(vm_t* p_vm, int32_t p_reg, int32_t* p_capacity);
// Capacity of a text register number, 0 when it is not one.
int32_t state_creg_capacity(int32_t p_reg);
// Replaces text register p_reg with p_text cut to its capacity; -1 when it
// is not a text register.
int32_t state_creg_set(vm_t* p_vm, int32_t p_reg, const char* p_text);
// Appends p_len bytes (stopping at a NUL) to text register p_reg, cut at its
// capacity.  0, or -1 when it is not a text register.
int32_t string_append_string(vm_t* p_vm, int32_t p_reg, const char* p_src, int32_t p_len);

// Display list (register 96).
void add_list(vm_t* p_vm, const char* p_text);
const char* get_list(vm_t* p_vm, int32_t p_index);
void free_list(vm_t* p_vm);

// Error register: err = code, err1 = word words_error_number(code), journal line when
// the code is not 0.
void state_ins_seterr(vm_t* p_vm, int32_t p_code);
void sqlbits_seterr(vm_t* p_vm, int32_t p_code, const char* p_function);
// Records a database failure; a non-zero SQLite code raises the global
// SQL-error flag and writes the clocking log.  Returns p_program_code.
int32_t sqlbits_handle_error(vm_t* p_vm, const char* p_function, int32_t p_program_code,
                             int32_t p_sqlite_code, const char* p_short, const char* p_long);
// Copies err1 under the error-register lock (the clocking-write thread may
// be writing it).
void state_err_text_copy(vm_t* p_vm, char* p_out, size_t p_size);
// err1 := the text of the code in err (under the same lock).
void state_err_text_from_code(vm_t* p_vm);

#ifdef __cplusplus
}
#endif
