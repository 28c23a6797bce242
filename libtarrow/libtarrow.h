/* libtarrow: attendance rules.  Turns the terminal's attendance clockings
 * into one hour row per employee and day for a host program.
 *
 * The host loads the library, opens the database itself and calls, in
 * this order: proc_init once, proc_fast_processing, proc_load(db, 1), then
 * any of the waiting operations from its own loop (each does one unit of
 * work).  The host supplies the database access calls (vindle_*), the
 * watchdog calls (watchdog_poll, watchdog_send_signal) and the logging
 * calls (log_*fx, log_format_time, gTime1, gTime2).
 *
 * The signal counters below are defined here so the library loads on its
 * own; a host defining the same names wins.  The library only reads them
 * (any of them non-zero stops the long walks); the host clears them.
 * Single-threaded and not reentrant. */
#ifndef LIBTARROW_H
#define LIBTARROW_H
#include <signal.h>
#include <sqlite3.h>

#include "cacheemp.h"
#include "cacheholiday.h"
#include "cacheleave.h"
#include "cacheleavetype.h"
#include "clockings.h"
#include "libtarrow_types.h"

#ifdef __cplusplus
extern "C" {
#endif

extern volatile sig_atomic_t gSignalTermCount;     /* 15 */
extern volatile sig_atomic_t gSignalIntCount;      /* 2 */
extern volatile sig_atomic_t gSignalCustom00Count; /* 35: refresh database */
extern volatile sig_atomic_t gSignalCustom01Count; /* 36: data available */

extern int32 gProcFast; /* 0: 1 s pauses; otherwise the pause in microseconds */
extern glorules_type *gglorules;
extern emprules_type *gemprules;
extern dayrules_type *gdayrules;
extern hour_type *ghour;

/* Time and text functions (local seconds). */
time_t clocktime(void);
time_t datepart(time_t p_date);
int32 dayofweek(time_t p_date); /* 0 Sunday .. 6 Saturday */
int32 timeofday(time_t p_date);
char *strcpycalloc(char *p_dest, const char *p_source);
int32 safestrcmp(const char *p_left, const char *p_right);
void *safefree(void *p);
char *timetotext(char *p_text, time_t p_t); /* exactly five characters, no terminator */

/* Global, employee and day rules. */
int32 rules_read_glo(sqlite3 *p_db, glorules_type *p_rules);
int32 rules_write_lastdate(sqlite3 *p_db, time_t p_lastdate);
int32 rules_read_emp(sqlite3 *p_db, char *p_en, emprules_type *p_emprules);
int32 read_get_emp(sqlite3 *p_db, char *p_en, time_t p_time, dayrules_type *p_dayrules,
                   emprules_type *p_emprules);
/* p_offset flags: 4 stops after the processing window, 8 skips the lunch override. */
void prime_day(sqlite3 *p_db, char *p_en, time_t p_time, dayrules_type *p_dayrules,
               emprules_type *p_emprules, int32 p_offset);
int32 rules_read_outby(sqlite3 *p_db, cache_emp_type *p_emp, time_t p_time);

/* Hours calculation. */
int32 apply_all(sqlite3 *p_db, glorules_type *p_glorules, emprules_type *p_emprules,
                dayrules_type *p_dayrules, clocking_type *p_firstclocking, hour_type *p_hour,
                time_t p_time);
void apply_round_clockings(glorules_type *p_glorules, emprules_type *p_emprules,
                           clocking_type *p_firstclocking);
char *apply_summarise_clockings(clocking_type *p_firstclocking);
char *apply_summarise_expected(dayrules_type *p_dayrules);
int32 apply_time_worked(time_t p_date, int32 p_from, int32 p_to, clocking_type *p_firstclocking,
                        int32 p_autoend);
void apply_add_hours(hour_type *p_hour, int32 p_time, int32 p_cat);
int32 apply_get_hours(hour_type *p_hour, int32 p_cat);

/* Host interface. */
void proc_init(int32 argc, const char **argv);
void proc_fast_processing(int32 is_fast);
int32 proc_load(sqlite3 *p_db, int32 p_force);
int32 proc_waiting_emp_direction(sqlite3 *p_db, int32 debug);
int32 proc_waiting_emp(sqlite3 *p_db);
int32 proc_waiting_clocking(sqlite3 *p_db, clocking_type *p_clocking);
int32 proc_waiting_hour(sqlite3 *p_db, hour_type *p_hour);
int32 proc_waiting_leave(sqlite3 *p_db, leave_type *p_leave);
int32 proc_process(sqlite3 *p_db, char *p_en, time_t p_time);

#ifdef __cplusplus
}
#endif
#endif
