// Settings of the terminal from table thisdev, the supervisor and
// administrator counts, the version stamp, and the two refresh paths:
// signal 35 with its handler, and the request bits of thisdev.refreshdb.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SKELVANE_VERSION 3029
#define STATE_SEQUENCE_DEFAULT (-100)
#define DEFAULT_TIMEZONE_NAME "Africa/Johannesburg"

// Request bits of thisdev.refreshdb.
#define DBF5_RELOAD 0x001
#define DBF5_DATA_AVAILABLE 0x002
#define DBF5_REBOOT 0x004
#define DBF5_FP_FULL_SYNC 0x008
#define DBF5_FP_PARTIAL_SYNC 0x010
#define DBF5_SHUTDOWN 0x020
#define DBF5_FP_CHECK_SYNC 0x040
#define DBF5_TIME_SET 0x080
#define DBF5_UPDATE 0x100
#define DBF5_UPDATE_FORCE 0x200
#define DBF5_PASSWORD_ROLL 0x400

// Loads the settings: 0, 1 on a database failure (error register and the
// SQL-error path set), 2 without an open database (defaults in force).
int sqlbits_load_db_conf(vm_t* p_vm);
// Counts supervisors, administrators and employees.  A count that cannot
// be read keeps its previous value, except that a failed supervisor or
// administrator count never reads 0 (it becomes -1, unknown): a busy
// database must not hand every card those rights.
void sqlbits_count_admin(vm_t* p_vm);
// Writes the version number and the start-up information clocking; 0, or 1.
int sqlbits_write_skelvane_version(vm_t* p_vm);
// Asks every process (this one included) to re-read the database.
void utils_refresh_database(void);
// Signal-35 handler: 0 done or deferred, 1 when the settings load failed.
int utils_handle_mysig_refresh_database(vm_t* p_vm);
// The refresh poll; returns the time to pass next time (1 after a failed
// clearing of the column).
int64_t sqlbits_dbrefresh(vm_t* p_vm, int64_t p_lasttime);

// 1 when a language name may become part of the word file's path.
int sqlbits_language_ok(const char* p_language);

#ifdef __cplusplus
}
#endif
