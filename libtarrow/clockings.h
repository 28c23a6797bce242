/* Attendance clockings (ty 0, 80..99 or NULL) and hour rows. */
#ifndef CLOCKINGS_H
#define CLOCKINGS_H
#include <sqlite3.h>

#include "libtarrow_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The clocking functions share this one list: a read replaces it, cache_update_clockings marks
   whatever it holds at that moment, and cache_free_clocking empties it. Marking therefore has to
   come before the next read. The hour functions are separate from the list in their signatures:
   each takes an hour_type, an employee or both. */
extern clocking_type *gfirstclocking;

void cache_free_clocking(void);
int32 cache_add_clocking(int32 p_id, char *p_en, int32 p_pr, time_t p_t, int32 p_dir,
                         int32 p_reject);
int32 cache_read_clocking(sqlite3 *p_db, char *p_en, time_t p_fromdate, time_t p_todate);
int32 cache_read_out_clocking(sqlite3 *p_db, char *p_en, time_t p_fromtime);
int32 cache_update_clocking(sqlite3 *p_db, clocking_type *p_write);
int32 cache_update_clockings(sqlite3 *p_db);
void cache_debug_clocking_queue(clocking_type *p_firstclocking);
/* Zero the record before the first call and pass the same one again: its en is handed back for
   reuse each time and is the caller's to free at the end. */
int32 get_unprocessed_clocking(sqlite3 *p_db, clocking_type *p_clocking);
time_t get_first_clocking_time(sqlite3 *p_db, char *p_en);

int32 hour_read(sqlite3 *p_db, hour_type *p_hour, char *p_en, time_t p_date);
int32 hour_delete(sqlite3 *p_db, char *p_en, time_t p_date);
int32 hour_read_orlunch(sqlite3 *p_db, char *p_en, time_t p_date);
int32 hour_read_orcat9(sqlite3 *p_db, char *p_en, time_t p_date);
time_t get_last_hour_time(sqlite3 *p_db, char *p_en);
int32 hour_insert(sqlite3 *p_db, hour_type *p_write);
int32 hour_update(sqlite3 *p_db, hour_type *p_write, hour_type *p_read);
int32 hour_set_dirty(sqlite3 *p_db, char *p_en, time_t p_date);
int32 hour_write(sqlite3 *p_db, hour_type *p_write);
int32 get_unprocessed_hour(sqlite3 *p_db, hour_type *p_hour);
int32 hour_get_running_total(sqlite3 *p_db, char *p_en, time_t p_time);

#ifdef __cplusplus
}
#endif
#endif
