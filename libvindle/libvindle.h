// libvindle: locked access to the terminal's SQLite database.
//
// Every call of a process is serialised on one recursive lock
// (gVindleMutex).  Busy and locked answers of SQLite are waited out with a
// growing back-off (100 ms, 200 ms, ...) until the statement's budget is
// spent; the lock stays held while waiting.  SQL text handed to an
// initialisation call belongs to the library from then on: the caller's
// pointer is null when the call returns.
//
// Calling order: vindle_sql_init* (record pointer null on entry), then
// while stop is 0: vindle_sql, and when result is 100 read the row; then
// vindle_sql_kill (also after a failed step).
#pragma once
#include <pthread.h>
#include <sqlite3.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One SQL statement in progress.
typedef struct vindle_object {
  int32_t stop;                 // 1 once done, failed or timed out
  int32_t result;               // SQLite code of the last step (OK is stored as 101)
  int32_t rowcount;             // rows delivered so far
  const char* functionname;     // caller's name for log lines (not copied)
  int32_t exterror;             // extended code of a failed prepare
  const char* errorstr;         // SQLite's message or a constant; never freed by callers
  sqlite3_stmt* sqlstatement;   // statement mode: the prepared statement
  sqlite3* _db;
  char* _sqlstr;                // freed once prepared: do not use afterwards
  int32_t _busycount;           // back-off spent so far, microseconds
  int32_t _busy_usleep;         // back-off step, 100000
  int32_t _busy_max;            // budget, microseconds
  int32_t _use_exec;            // 1: the text runs whole through sqlite3_exec
  int32_t _use_exec_rollback;   // 1: "rollback;" on problems (text begins with "begin")
  char* _use_exec_str;          // exec mode: the text, freed by vindle_sql_kill
  // The slot kind of each column from its declared type: looked up once
  // per statement (again when SQLite re-prepares it), not per row.
  int32_t _columns;
  int32_t _kind_count;
  int32_t _kind_reprepares;
  unsigned char _kinds[32];
  sqlite3_mutex* _db_mutex;
} vindle_object;

extern pthread_mutex_t gVindleMutex;  // process-wide, recursive
extern int32_t gVindle_Verbose;        // the library's own verbose switch

int32_t vindle_db_init(sqlite3** p_db, const char* p_db_name);         // read-write, existing file
int32_t vindle_db_init_create(sqlite3** p_db, const char* p_db_name);  // created when missing
int32_t vindle_db_init_v2(sqlite3** p_db, const char* p_db_name, int32_t p_flags);
int32_t vindle_db_kill(sqlite3** p_db);

// Time-outs are busy budgets in microseconds; negative = 25000000.
int32_t vindle_sql_init(vindle_object** p_object, sqlite3* p_db, char** p_sqlstr,
                        const char* p_functionname);
int32_t vindle_sql_init_timeout(vindle_object** p_object, sqlite3* p_db, char** p_sqlstr,
                                const char* p_functionname, int32_t timeout);
int32_t vindle_sql_init_with_exec(vindle_object** p_object, sqlite3* p_db, char** p_sqlstr,
                                  const char* p_functionname, int32_t p_use_exec,
                                  int32_t timeout);
// One step: 0 on row/done, 5 on busy time-out, 1 on another error, -1000 for null.
int32_t vindle_sql(vindle_object* p_object);
int32_t vindle_sql_kill(vindle_object** p_object);
// As vindle_sql, but a busy or locked answer ends the step at once with 5
// (stop 1, an open transaction rolled back, no error line): for callers
// that wait on their own, outside the lock.
int32_t vindle_sql_try(vindle_object* p_object);

// Copies the current row into the caller's variables, one pointer per
// column in column order.  Each slot is either an int32_t or a
// `const char*`.  The kind of a slot is taken from the column's declared
// type: a column declared with INT in its type fills an int32_t, one
// declared with CHAR, CLOB or TEXT fills a `const char*`; the value is
// converted to that kind (a TEXT value in an INTEGER column is read as a
// number, an INTEGER value in a TEXT column as its decimal text), and NULL
// gives 0, or a null pointer (the whole pointer written) in a text slot:
// callers read a null text as empty.  Only columns without a declared type
// (expressions) take the kind from the value's storage class: INTEGER
// fills an int32_t, TEXT a pointer, and NULL writes an int32_t 0 (so a text
// slot of an expression must start as a null pointer).  A REAL or BLOB value stops the copy with -1.  Texts
// belong to SQLite and live until the next step, reset or kill.
int32_t vindle_get_row_fields(sqlite3_stmt* p_stmt, int32_t p_paramcount, ...);
int32_t vindle_get_fixed_string(sqlite3_stmt* p_sqlstatement, int32_t p_column, char* p_string,
                                int32_t p_maxstringlen);

// One formatted statement (sqlite3_mprintf rules: %q, %Q) run to its end.
int32_t vindle_sql_single_statement(sqlite3* p_db, const char* p_functionname,
                                    const char* format, ...);
int32_t vindle_sql_single_statement_timeout(sqlite3* p_db, const char* p_functionname,
                                            int32_t timeout, const char* format, ...);
// First column of the first row into *p_value (0 when no row).
int32_t vindle_get_int32_from_sql(sqlite3* p_db, const char* p_functionname,
                                  const char* p_sqlstr, int32_t* p_value);
int32_t vindle_get_int32_from_sql_timeout(sqlite3* p_db, const char* p_functionname,
                                          const char* p_sqlstr, int32_t* p_value,
                                          int32_t timeout);
// Row callback for sqlite3_exec: first field into the int32_t at p_my_int32.
int vindle_int32_value_callback(void* p_my_int32, int p_number_of_fields, char** p_fields,
                                char** p_column_names);
void vindle_set_verbose_logging(int32_t p_value);

// Typed column reads for our own callers (no lock, like the row copy).
int32_t vindle_column_int32(sqlite3_stmt* p_stmt, int32_t p_column);
int64_t vindle_column_int64(sqlite3_stmt* p_stmt, int32_t p_column);
// Never null: NULL reads as "".
const char* vindle_column_text(sqlite3_stmt* p_stmt, int32_t p_column);

// Test only: replaces the busy back-off sleep (null restores usleep).  The
// hook is called with the wait in microseconds while the lock is held.
typedef void (*vindle_sleep_fn)(int32_t p_usec);
void vindle_set_sleep_hook(vindle_sleep_fn p_hook);

// As vindle_sql_init, but a failed prepare is logged without the statement's
// text or SQLite's message about it (for statements from outside that may
// hold secrets; the caller logs its own redacted form).
int32_t vindle_sql_init_quiet(vindle_object** p_object, sqlite3* p_db, char** p_sqlstr,
                              const char* p_functionname);

#ifdef __cplusplus
}
#endif
