/* Leave-type cache: the live rows of table leavetype, newest read in front. */
#ifndef CACHELEAVETYPE_H
#define CACHELEAVETYPE_H
#include <sqlite3.h>

#include "libtarrow_types.h"

#ifdef __cplusplus
extern "C" {
#endif

extern cache_leavetype_type *gfirstleavetype;

void cache_free_leavetype(void);
int32 cache_add_leavetype(int32 p_id, char *p_desc, int32 p_paid, int32 p_flexi, int32 p_cat);
int32 cache_read_leavetype(sqlite3 *p_db);
cache_leavetype_type *cache_get_leavetype_by_id(int32 p_id);
/* The database types with five built-in types in front. */
int32 cache_leavetype(sqlite3 *p_db);

#ifdef __cplusplus
}
#endif
#endif
