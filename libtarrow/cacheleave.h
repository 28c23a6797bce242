/* Leave cache: one employee's leave rows around one day, rebuilt per lookup. */
#ifndef CACHELEAVE_H
#define CACHELEAVE_H
#include <sqlite3.h>

#include "libtarrow_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Both cache_read_leave and cache_get_leave_by_date replace this single list, whichever employee
   it was for, so an entry returned by the lookup is valid only until the next read or free and
   stays owned by the list. */
extern cache_leave_type *gfirstleave;

void cache_free_leave(void);
int32 cache_add_leave(int32 p_id, time_t p_fromdate, time_t p_todate, int32 p_partial,
                      int32 p_type);
int32 cache_read_leave(sqlite3 *p_db, char *p_en, time_t p_fromdate, time_t p_todate);
cache_leave_type *cache_get_leave_by_date(sqlite3 *p_db, char *p_en, time_t p_date);
int32 get_unprocessed_leave(sqlite3 *p_db, leave_type *p_leave);
int32 leave_update_processed(sqlite3 *p_db, int32 p_id);

#ifdef __cplusplus
}
#endif
#endif
