// The daily SQL journal of clockings beside the database:
// /var/sqllog/clocking_log_YYYY_MM_DD.sql (local date), append only.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Appends one entry: p_comment 0 writes "TEXT \n" (a statement), 1 writes
// "-- [utc] -TEXT- [Lcn=%d, Ax=%d]\n" with the machine's lcn and ax (p_vm may
// be null for statements).  1 written, 0 when the file cannot be opened.
int32_t utils_write_clocking_log(const char* p_text, int32_t p_comment, vm_t* p_vm);

#ifdef __cplusplus
}
#endif
