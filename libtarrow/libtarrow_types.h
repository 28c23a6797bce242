/* libtarrow: the records of the attendance rules library, in their field
 * order.  Every text a record holds is its own heap copy. */
#ifndef LIBTARROW_TYPES_H
#define LIBTARROW_TYPES_H
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t int32;

typedef struct glorules_type {
  int32 autoproc; /* bit 1: processing on; bit 2: direction pass off */
  int32 balancing;
  int32 rounding; /* minutes; 0 or below: no rounding for anybody */
  int32 extracat;
  int32 normalcat;
  int32 overtimecat;
  int32 satcat;
  int32 suncat;
  int32 holidaycat;
  int32 variancecat;
  int32 overtime2cat;
  char *sunday;
  char *monday;
  char *tuesday;
  char *wednesday;
  char *thursday;
  char *friday;
  char *saturday;
  time_t lastdate; /* local day start + 1 */
  int32 autoendday;
  int32 runningtotals;
  int32 dailythreshold1;
  int32 dailythreshold2;
  int32 dailythreshold3;
  int32 dailythreshold4;
  int32 dailythreshold5;
  int32 dailythreshold6;
  int32 dailythreshold7;
  int32 dailythreshold8;
  int32 dailythreshold9;
  int32 dailythreshold10;
} glorules_type;

typedef struct emprules_type {
  char *en;
  int32 monstart, monend, monlunch, monexpected, monotmax;
  int32 tuestart, tueend, tuelunch, tueexpected, tueotmax;
  int32 wedstart, wedend, wedlunch, wedexpected, wedotmax;
  int32 thustart, thuend, thulunch, thuexpected, thuotmax;
  /* column "friend"; the field name avoids the C++ keyword */
  int32 fristart, fri_end, frilunch, friexpected, friotmax;
  int32 satstart, satend, satlunch, satexpected, satotmax;
  int32 sunstart, sunend, sunlunch, sunexpected, sunotmax;
  int32 balancing;     /* -1: the global setting */
  int32 runningtotals; /* -1: the global setting */
  int32 autoendday;    /* -1: the global setting */
  int32 rounding;      /* below 0: the global rounding */
} emprules_type;

typedef struct dayrules_type {
  int32 start;
  int32 end; /* + 86400 for a shift ending the next day */
  int32 lunch;
  int32 expected;
  int32 overtimeend;
  int32 overtimemax;
  int32 from; /* processing window, local seconds */
  int32 to;
  int32 holiday;
  char *holidaytext;
  int32 leavetype;
  int32 leavepartial;
  int32 leavepaid;
  int32 leaveflexi;
  int32 leavecat;
  char *leavetext;
} dayrules_type;

typedef struct cache_holiday_type {
  int32 id;
  time_t date;
  char *text;
  struct cache_holiday_type *previous;
  struct cache_holiday_type *next;
} cache_holiday_type;

typedef struct cache_leavetype_type {
  int32 id;
  char *desc;
  int32 paid;
  int32 flexi;
  int32 cat;
  struct cache_leavetype_type *previous;
  struct cache_leavetype_type *next;
} cache_leavetype_type;

typedef struct cache_leave_type {
  int32 id;
  time_t fromdate;
  time_t todate;
  int32 partial;
  int32 type;
  struct cache_leave_type *previous;
  struct cache_leave_type *next;
} cache_leave_type;

typedef struct cache_emp_type {
  char *en;
  time_t time;        /* local time whose day is processed next */
  time_t expiry;      /* exdate, 0 none */
  time_t mustbeoutby; /* local; 0 not yet computed */
  struct cache_emp_type *previous;
  struct cache_emp_type *next;
} cache_emp_type;

/* The host's record of a waiting leave row. */
typedef struct leave_type {
  int32 id;
  char *en;
  time_t fromdate;
  time_t todate;
  int32 partial;
  int32 type;
} leave_type;

typedef struct clocking_type {
  int32 id;
  char *en;
  int32 pr;
  time_t t; /* cut to the minute, then rounded */
  int32 dir; /* 1 IN, anything else OUT */
  int32 reject;
  struct clocking_type *previous;
  struct clocking_type *next;
} clocking_type;

typedef struct hour_type {
  int32 id;
  int32 processed;
  char *en;
  int32 date;
  char *desc;
  int32 hours1, hours2, hours3, hours4, hours5, hours6, hours7, hours8, hours9, hours10;
  int32 lunch;
  int32 orlunch;
  char *clockings;
  char *expected;
  int32 awol;
  int32 runningtotal;
} hour_type;

#ifdef __cplusplus
}
#endif
#endif
