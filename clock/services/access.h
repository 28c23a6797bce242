// Access time zones and the current employee's access rights at a board.
// The zones of table `timezone` live in one process-wide list, rebuilt by
// read_timezone at start-up and at every settings refresh, and tested
// without a query; access_getemp works out a machine's access record from
// its board settings and the employee's `empaccess` rows.  Main thread only.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

extern timezone_type* gfirsttimezone;
extern int32_t gnumberoftimezones;

// 0 read; -1 the statement cannot be prepared or a step failed (the list is
// then empty); -2 no machine or no database (the list is left as it was).
int32_t read_timezone(vm_t* p_vm);
void free_timezone(void);
// Puts a zone at the head of the list; -1 when memory runs out.
int32_t add_timezone(int32_t p_id, int32_t p_setid, int32_t p_num, int32_t p_monstart, int32_t p_monend,
                     int32_t p_tuestart, int32_t p_tueend, int32_t p_wedstart, int32_t p_wedend,
                     int32_t p_thustart, int32_t p_thuend, int32_t p_fristart, int32_t p_friend,
                     int32_t p_satstart, int32_t p_satend, int32_t p_sunstart, int32_t p_sunend);
// 1 when local time p_local lies inside the zone, else 0.
int32_t timezone_check(const timezone_type* p_zone, int64_t p_local);
// 1 when a zone of set p_setid is inside at p_local, else 0.
int32_t timezone_checkset(int32_t p_setid, int64_t p_local);
// Writes the machine's access record: 0; 1 no database; -1 the rows could
// not be read.  Both failures leave a record without rights.
int32_t access_getemp(vm_t* p_vm);

#ifdef __cplusplus
}
#endif
