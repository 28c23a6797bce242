// Data retention and small table routines: the indexes of the terminal's
// own statements, information clockings,
// truncation of old clockings, hours and leave, the table-by-table purge of
// soft-deleted rows, the automatic schedules, the modem status columns and
// the random-check recency test.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define STATE_SEQUENCE_BACKUP (-10)
#define STATE_SEQUENCE_GSM_BALANCE (-11)
#define STATE_SEQUENCE_AUTO_FIRMWARE_UPDATE (-800)
#ifndef STATE_CLOCKING_TYPE_RANDOM_CHECK
#define STATE_CLOCKING_TYPE_RANDOM_CHECK 64
#endif
#define SQLBITS_PURGE_TABLES 27
// Rows of one batch of old or purged rows: few enough that the changed pages of
// the clocking indexes fit the connection's page cache, so a batch holds
// the main loop little longer than its commit.
#define SQLBITS_DELETE_BATCH 25

// Sends signal 44 n - 1 times before an operation that holds the main loop.
void utils_long_sql(int32_t p_weight);
void utils_truncate_clockings(vm_t* p_vm);
void utils_truncate_hours(vm_t* p_vm);
void utils_truncate_leave(vm_t* p_vm);
// TRUNCC's work spread over main-loop passes: p_start begins a run (the
// leave at once); each call then deletes at most one batch of old hours and
// one of old clockings.  1 while rows remain, 0 when the run is over.
int utils_truncate_step(vm_t* p_vm, int p_start);
// Start-up: the indexes the terminal's own statements need, made when
// missing (databases from the PC software or an older schema); a failure
// is logged and changes nothing else.
void sqlbits_create_indexes(sqlite3* p_db);
// The p_i-th of those statements, null past the last.
const char* sqlbits_index_statement(int p_i);
// Inserts one information row into clocking; 0 written, 1 not written.
int sqlbits_add_info_clocking(vm_t* p_vm, int32_t p_type, const char* p_en, uint32_t p_card,
                              int32_t p_dt1, const char* p_dt2, uint32_t p_fpq);
// 0 inserted or present, 1 no database, 2 lookup failed, 3 insert failed.
int sqlbits_set_auto_schedule(vm_t* p_vm, int32_t p_seqid, int32_t p_seconds, int32_t p_mon,
                              int32_t p_tue, int32_t p_wed, int32_t p_thu, int32_t p_fri,
                              int32_t p_sat, int32_t p_sun, const char* p_desc);
// Start-up: the backup, modem-balance (with a modem) and automatic-update
// rows at random times, unless rows for those sequences exist.
void sqlbits_set_auto_schedules(vm_t* p_vm);
// Purges one batch of the cursor's table per call; the cursor moves on once
// the table has none left, and after the 27th ip moves past the
// instruction.  1 when rows were deleted (the caller may end its slice).
int sqlbits_delete_db_entries(vm_t* p_vm);
// The purge cursor (0 to 26), for tests.
int sqlbits_purge_cursor(void);
void sqlbits_set_purge_cursor(int p_cursor);
// Modem status texts of thisdev row 1, cut to p_size - 1 characters.
int sqlbits_get_m_balance(vm_t* p_vm, char* p_buf, size_t p_size, int32_t p_which);
int sqlbits_get_m_time(vm_t* p_vm, char* p_buf, size_t p_size);
int sqlbits_get_m_phone(vm_t* p_vm, char* p_buf, size_t p_size);
// 0 when the current card had a random check less than checktime ago.
int sqlbits_recently_checked(vm_t* p_vm);

#ifdef __cplusplus
}
#endif
