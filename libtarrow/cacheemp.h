/* Employee cache: the employees processed day by day and their presence. */
#ifndef CACHEEMP_H
#define CACHEEMP_H
#include <sqlite3.h>

#include "libtarrow_types.h"

#ifdef __cplusplus
extern "C" {
#endif

extern cache_emp_type *gfirstemp;

void cache_free_emp(void);
int32 cache_add_emp(char *p_en, time_t p_expiry, time_t p_time);
int32 cache_read_emp(sqlite3 *p_db, time_t p_time);
int32 cache_read_hired(sqlite3 *p_db, time_t p_time);
int32 cache_write_emp_status(sqlite3 *p_db, cache_emp_type *p_emp, int32 debug);
int32 cache_read_emp_status(sqlite3 *p_db, cache_emp_type *p_emp);

#ifdef __cplusplus
}
#endif
#endif
