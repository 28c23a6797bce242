/* Holiday cache: the live rows of table holiday, newest read in front. */
#ifndef CACHEHOLIDAY_H
#define CACHEHOLIDAY_H
#include <sqlite3.h>

#include "libtarrow_types.h"

#ifdef __cplusplus
extern "C" {
#endif

extern cache_holiday_type *gfirstholiday;

void cache_free_holiday(void);
int32 cache_add_holiday(int32 p_id, time_t p_date, char *p_text);
int32 cache_read_holiday(sqlite3 *p_db);
cache_holiday_type *cache_get_holiday_by_date(time_t p_date);
int32 cache_get_holiday_by_id(int32 p_id, cache_holiday_type *p_holiday);

#ifdef __cplusplus
}
#endif
#endif
