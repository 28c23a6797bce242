// Idle display broadcast once a second (time, date, settings lines, the
// old-clockings indicator), the not-ready screens, the database-error
// screen, the wait for worker threads, the reader-unit busy test, the bus
// statistics write and the digital-input request.
#pragma once
#include <stdint.h>
#include <time.h>

#include "state.h"

// 1 when the idle screen was sent in this call and on the first two calls;
// 0 otherwise.
int utils_manage_general_broadcast(vm_t* p_vm);
// The database-error screen: up to 15 rounds, one a second.
void utils_display_sql_errors(vm_t* p_vm);
// Returns when no worker thread is busy.
void utils_wait_for_all_threads_to_close(vm_t* p_vm);
// 1 when a reader unit of any board is polling or enrolling.
int utils_check_fp_readers(vm_t* p_vm);

// The 16-character date line of narrow displays, from an asctime_r text and
// the month (0 January).  p_out holds 17 bytes.
void utils_compact_date_line(const char* p_asctime, int p_mon, char* p_out);
// Pause between rounds of the error screen in ms (1000).  Tests shorten it.
void utils_set_error_screen_pause_ms(int p_ms);
// Forget the idle display's start calls and blink phases (tests).
void utils_reset_general_broadcast(void);
