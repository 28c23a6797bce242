// Date, time and zone instructions: SETDT sets the clock from a typed time
// or date, MAKEDATETIME builds the time of a back-dated clocking, SETTZ
// changes the zone by number, INTTIME starts a fetch of internet time.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the date lies in 2000 to 2100 and the day exists in that month
// (Gregorian leap years).
int state_date_ok(int32_t p_year, int32_t p_month, int32_t p_day);
// Splits a typed eight-digit date by the date format (2 month first, 10 year
// first, any other day first).
void state_split_date(int32_t p_format, int64_t p_number, int32_t* p_year, int32_t* p_month,
                      int32_t* p_day);

int32_t state_ins_makedatetime(vm_t* p_vm);
int32_t state_ins_set_date_time(vm_t* p_vm);
int32_t state_ins_settz(vm_t* p_vm);
int32_t state_ins_inttime(vm_t* p_vm);
void state_ins_datetime_register(void);

#ifdef __cplusplus
}
#endif
