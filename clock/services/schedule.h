// Scheduler and chores: weekly schedule rows run on the schedule machine,
// the old-clockings check, the external watchdog pulse, the disk-space check
// and the request for board statistics.
#pragma once
#include <stdint.h>
#include <sqlite3.h>
#include <time.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SCHEDULE_NEVER 2147483647
#define GPIO_PIN_EXT_WDT 94

// One scheduler step (called once per main-loop pass while not listening).
void schedule_check_schedule_and_chores(vm_t* p_vm);
// Reads chore and schedule rows, recomputes every _nextdue and the due
// times; 0, or 1 after a database error.  p_now <= 0: now.
int schedule_load(vm_t* p_vm, int64_t p_now);
// Next due UTC time of a row, or SCHEDULE_NEVER.  p_days holds the weekday
// flags Monday (index 0) to Sunday (index 6).
int64_t schedule_calc_nextdue(int64_t p_now, const struct tm* p_localnow, int p_secofday,
                              int p_seconds, const int p_days[7]);
// Flag of weekday p_wday (0 Sunday .. 6 Saturday) in a Monday-first list.
int schedule_day_flag(const int p_days[7], int p_wday);
int schedule_save_nextdue(sqlite3* p_db, int p_id, int64_t p_due);
int schedule_runevents(vm_t* p_vm, int64_t p_now);
void schedule_set_next_chore1(vm_t* p_vm, int64_t p_now);
void schedule_set_next_chore2(vm_t* p_vm, int64_t p_now);
int schedule_run_chore1(vm_t* p_vm, int64_t p_now);
int schedule_run_chore2(vm_t* p_vm, int64_t p_now);

// Disk figures of a file system: total and free bytes, used percentage.
// 0, or -1 when the file system reports no blocks.
int schedule_disk_figures(uint64_t p_block_size, uint64_t p_blocks, uint64_t p_free,
                          int64_t* p_total, int64_t* p_left, int* p_perc);
void schedule_check_disk_space(vm_t* p_vm);
void schedule_request_pic_stats(vm_t* p_vm, int p_quiet);

#ifdef __cplusplus
}
#endif
