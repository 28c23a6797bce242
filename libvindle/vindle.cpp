// Locked SQLite access with busy back-off; see libvindle.h.
#include "libvindle.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>

#include "platform/log.h"

// Runs SQL text on SQLite connections through statement records and retries busy answers until a
// waiting budget is spent. An init call takes over the text and sets up a vindle_object,
// vindle_sql steps it until its stop field is set, and vindle_sql_kill releases it; the
// single-statement and int32 helpers run that whole sequence themselves. Opening, closing, init,
// stepping and kill hold gVindleMutex, sleeps included, and these calls nest, so the mutex has to
// be recursive. The column readers take a bare statement and do not lock it; vindle_get_row_fields
// looks up the record this thread stepped last to reuse its column kinds.
pthread_mutex_t gVindleMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
int32_t gVindle_Verbose = 0;

namespace {

// In microseconds. Each further busy answer within one call waits this much longer than the one
// before: 0.1 s, 0.2 s, 0.3 s and so on.
constexpr int32_t kBusyStep = 100000;
// The budget used when the timeout is negative. Waits add up as 100000 * n(n+1)/2, so 21 busy
// answers charge 23100000 and the 22nd brings it to 25300000, which is over the limit; the call
// gives up after sleeping about 23 seconds.
constexpr int32_t kBusyDefault = 25000000;
const char kNoError[] = "Database Error - and Vindle can't find out what it was";
const char kEmpty[] = "";

void fill_kinds(vindle_object* p_object);

vindle_sleep_fn g_sleep_hook = nullptr;

// Holds gVindleMutex for a scope (recursive, so nesting is fine).
struct Lock {
  Lock() { pthread_mutex_lock(&gVindleMutex); }
  ~Lock() { pthread_mutex_unlock(&gVindleMutex); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

// Runs with gVindleMutex held by the caller, so other threads that need the mutex wait through the
// sleep too.
void busy_sleep(int32_t p_usec) {
  if (g_sleep_hook)
    g_sleep_hook(p_usec);
  else
    usleep(static_cast<useconds_t>(p_usec));
}

// The text belongs to SQLite or is a constant: it must not be freed, and a later SQLite call on
// the same connection may overwrite it.
const char* db_errmsg(sqlite3* p_db) {
  const char* m = p_db ? sqlite3_errmsg(p_db) : nullptr;
  return (m && *m) ? m : kNoError;
}

// Set while a caller's statement must not reach the log (it may hold secrets).
thread_local bool tQuietText = false;
// Error messages go through here as well as the SQL, because SQLite's messages can quote pieces of
// the statement.
const char* logged_text(const char* p_text) { return tQuietText ? "(not logged)" : p_text; }

// Matches the two primary codes only. Extended busy codes, which a connection returns once
// extended result codes are turned on, would be handled as ordinary errors.
bool is_busy(int p_rc) { return p_rc == SQLITE_BUSY || p_rc == SQLITE_LOCKED; }

// One busy result: grows the step, charges the budget; true when spent.
bool busy_spent(vindle_object* p_object, int32_t* p_step) {
  *p_step += p_object->_busy_usleep;
  // The charge comes before the sleep, so the wait that would reach the limit is never slept. With
  // a timeout of 250000 the first busy answer charges 100000 and sleeps, and the second brings the
  // count to 300000 and ends the call. A timeout of 0 gives up on the first busy answer.
  p_object->_busycount += *p_step;
  return p_object->_busycount >= p_object->_busy_max;
}

// Undoes what an exec text starting with "begin" got done before it failed. Without this a retry
// would run "begin" inside the transaction that is still open, and SQLite refuses that.
void vindle_rollback(vindle_object* p_object) {
  // A busy "begin" opened nothing: a rollback would only fail.
  if (sqlite3_get_autocommit(p_object->_db)) return;
  log_verbosefx(__func__, "Issueing Rollback...\n");
  // A failed rollback is only logged; the caller goes on with the result of the statement that
  // failed first.
  int rc = sqlite3_exec(p_object->_db, "rollback;", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK)
    log_verbosefx(__func__, "Issued Rollback SQLITE_OK. Called from function: %s()\n",
                  p_object->functionname);
  else
    log_errorfx(__func__,
                "Error Issueing Rollback. Result = %d [%s] in vindle_sql called from function: "
                "%s()\n",
                rc, db_errmsg(p_object->_db), p_object->functionname);
}

// Prepares the record's text, waiting out busy answers.
int32_t vindle_prepare(vindle_object* p_object, char** p_sqlstr, vindle_object** p_slot) {
  const char* fn = p_object->functionname;
  int32_t step = 0;
  for (;;) {
    int rc = sqlite3_prepare_v2(p_object->_db, p_object->_sqlstr, -1, &p_object->sqlstatement,
                                nullptr);
    // Success resets the budget, so waits during the prepare do not count against later steps. The
    // text is not needed any more, since SQLite keeps its own copy for a later re-prepare.
    if (rc == SQLITE_OK) {
      p_object->_busycount = 0;
      fill_kinds(p_object);
      sqlite3_free(p_object->_sqlstr);
      p_object->_sqlstr = nullptr;
      *p_sqlstr = nullptr;
      return 0;
    }
    if (is_busy(rc)) {
      bool spent = busy_spent(p_object, &step);
      if (rc == SQLITE_BUSY)
        log_debugfx(__func__,
                    "vindle_sql_init() result == SQLITE_BUSY - BusyCount=%d Called from %s()\n",
                    p_object->_busycount, fn);
      else
        log_debugfx(__func__,
                    "vindle_sql_init() result == SQLITE_LOCKED (SQLITE_BUSY)  - Called from "
                    "%s()\n",
                    fn);
      if (!spent) {
        busy_sleep(step);
        continue;
      }
      // Read before the finalize below, while the connection still reports this failure. The
      // record is freed further down, so these two values reach only the log.
      p_object->exterror = sqlite3_extended_errcode(p_object->_db);
      p_object->errorstr = db_errmsg(p_object->_db);
      log_errorfx(__func__,
                  rc == SQLITE_BUSY
                      ? "SQL Error: SQL Prepare failed. Database Busy/Locked Timeout. Result = "
                        "SQLITE_BUSY (%d) (%d) [%s] for sql = [%s] in vindle_sql_init called "
                        "from function: %s()\n"
                      : "SQL Error: SQL Prepare failed. Database Busy/Locked Timeout. Result = "
                        "SQLITE_LOCKED (%d) (%d) [%s] for sql = [%s] in vindle_sql_init called "
                        "from function: %s()\n",
                  rc, p_object->exterror, logged_text(p_object->errorstr), logged_text(p_object->_sqlstr), fn);
    } else {
      p_object->exterror = sqlite3_extended_errcode(p_object->_db);
      p_object->errorstr = db_errmsg(p_object->_db);
      log_errorfx(__func__,
                  "Error: SQL Prepare failed. Error=%d (%d) (%s) for SQL Statement = [%s] in "
                  "vindle_sql_init() called from function: %s()\n",
                  rc, p_object->exterror, logged_text(p_object->errorstr), logged_text(p_object->_sqlstr), fn);
      log_verbosefx(__func__, "returning result=%d \n", rc);
    }
    sqlite3_finalize(p_object->sqlstatement);
    sqlite3_free(p_object->_sqlstr);
    *p_sqlstr = nullptr;
    // Every failure ends here with the record freed and the caller's pointer null, even if the
    // caller had supplied the record. After a failed init there is nothing left to kill.
    free(p_object);
    *p_slot = nullptr;
    // This is SQLite's own code, unlike the fixed 7 that the init function returns for bad
    // arguments or lack of memory.
    return rc;
  }
}

// Formats, prepares, runs to the end and releases one statement, ignoring the rows it yields. An
// init failure is returned as 7 whatever its cause; a failure while stepping is returned as the
// SQLite code.
int32_t vindle_single_v(sqlite3* p_db, const char* p_functionname, int32_t p_timeout,
                        const char* p_format, va_list p_ap) {
  // Taken here and not just in the calls below, so no other thread can use this layer between the
  // init and the kill.
  Lock lock;
  char* sql = sqlite3_vmprintf(p_format, p_ap);
  vindle_object* o = nullptr;
  if (vindle_sql_init_with_exec(&o, p_db, &sql, p_functionname, 0, p_timeout) != 0) return 7;
  int32_t rc = 0;
  // The loop is sure to end on an error, because vindle_step sets stop for each outcome other than
  // a row.
  while (o->stop == 0) {
    vindle_sql(o);
    if (o->result != SQLITE_ROW && o->result != SQLITE_DONE) rc = o->result;
  }
  vindle_sql_kill(&o);
  return rc;
}

// Slot kind of a column from its declared type (SQLite's affinity rules).
enum class Slot { value, int32, text };

// True when p_word (upper case) occurs in p_text, ignoring case.
bool has_word(const char* p_text, const char* p_word) {
  // Clearing bit 0x20 turns a lower-case ASCII letter into upper case: for "bigint" and "INT" the
  // match starts at the fourth letter. The terminating zero matches no letter, so the inner loop
  // cannot run past the end of the text.
  for (; *p_text; p_text++) {
    const char* a = p_text;
    const char* b = p_word;
    while (*b && (*a & ~0x20) == *b) a++, b++;
    if (!*b) return true;
  }
  return false;
}

Slot slot_of(sqlite3_stmt* p_stmt, int p_col) {
  const char* t = sqlite3_column_decltype(p_stmt, p_col);
  // Expressions such as count(*) have no declared type; their kind is settled later from the value
  // in the row.
  if (!t || !*t) return Slot::value;
  // INT has to be tested first, as in SQLite: a type that contains both INT and CHAR counts as an
  // integer.
  if (has_word(t, "INT")) return Slot::int32;
  if (has_word(t, "CHAR") || has_word(t, "CLOB") || has_word(t, "TEXT")) return Slot::text;
  return Slot::value;
}

// Kinds are stored one byte each, so the array's size in bytes is also the number of columns it
// can hold.
constexpr int kKindColumns = static_cast<int>(sizeof(vindle_object::_kinds));

// Caches what vindle_get_row_fields needs for each row, to spare it a declared-type lookup per
// column. _columns keeps the full count while _kind_count stops at the array's size; columns
// beyond that are looked up on every read.
void fill_kinds(vindle_object* p_object) {
  sqlite3_stmt* st = p_object->sqlstatement;
  int n = st ? sqlite3_column_count(st) : 0;
  p_object->_columns = n;
  p_object->_db_mutex = sqlite3_db_mutex(p_object->_db);
  if (n > kKindColumns) n = kKindColumns;
  for (int i = 0; i < n; i++) p_object->_kinds[i] = static_cast<unsigned char>(slot_of(st, i));
  p_object->_kind_count = n;
  // The final 0 leaves SQLite's counter running, so note_row can tell a re-prepare by comparing
  // numbers.
  p_object->_kind_reprepares = st ? sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 0) : 0;
}

// The row copy gets only the statement: the record whose statement this
// thread stepped last lends it its kinds.  A kill of that record on this
// thread forgets it; a kill of any other record bumps the generation, so a
// record freed elsewhere is never read.
std::atomic<uint64_t> g_other_kills{0};
// One thread's memory of its last row. The generation is the kill count at that moment, and a
// different count later means the pointer must not be followed.
struct Stepped {
  const vindle_object* record = nullptr;
  const sqlite3_stmt* stmt = nullptr;
  uint64_t generation = 0;
};
thread_local Stepped t_stepped;

// SQLite re-prepares a statement only as a run starts, so the first row of
// a run is the one to check.
void note_row(vindle_object* p_object, bool p_first) {
  sqlite3_stmt* st = p_object->sqlstatement;
  if (p_first &&
      sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 0) != p_object->_kind_reprepares)
    fill_kinds(p_object);
  // The caller holds gVindleMutex, as does vindle_sql_kill, so no kill can fall between storing
  // the record and reading the count.
  t_stepped = {p_object, st, g_other_kills.load(std::memory_order_acquire)};
}

// Raising the count outdates the remembered record of every thread, this one included, until its
// next row. That costs only speed, since vindle_get_row_fields then asks SQLite for the kinds.
void note_kill(const vindle_object* p_object) {
  if (t_stepped.record == p_object)
    t_stepped = {};
  else
    g_other_kills.fetch_add(1, std::memory_order_acq_rel);
}

// The record that lends p_stmt its kinds, or null.
const vindle_object* record_of(sqlite3_stmt* p_stmt) {
  if (t_stepped.stmt != p_stmt ||
      t_stepped.generation != g_other_kills.load(std::memory_order_acquire))
    return nullptr;
  return t_stepped.record;
}

}  // namespace

static int32_t vindle_step(vindle_object* p_object, bool p_wait);

extern "C" {

// Passing null goes back to usleep. The hook gets the wait in microseconds and is called with
// gVindleMutex held.
void vindle_set_sleep_hook(vindle_sleep_fn p_hook) { g_sleep_hook = p_hook; }

void vindle_set_verbose_logging(int32_t p_value) { gVindle_Verbose = p_value; }

// Opens the database and applies two settings that last only as long as the connection. If one of
// them fails the connection stays open, and the caller still has to close it with vindle_db_kill.
int32_t vindle_db_init_v2(sqlite3** p_db, const char* p_db_name, int32_t p_flags) {
  Lock lock;
  if (gVindle_Verbose)
    log_verbosefx(__func__, "vindle_db_init_v2() Trying to open database [%s]\n",
                  p_db_name ? p_db_name : "");
  if (!p_db) return SQLITE_MISUSE;
  // SQLite usually hands back a handle even when the open fails; it carries the error and also
  // needs closing.
  int rc = sqlite3_open_v2(p_db_name, p_db, p_flags, nullptr);
  if (rc != SQLITE_OK) return rc;
  // The cache size is in pages, because the number is positive.
  rc = vindle_sql_single_statement(*p_db, "vindle_db_init_v2", "PRAGMA cache_size=100;");
  if (rc != 0) return rc;
  return vindle_sql_single_statement(*p_db, "vindle_db_init_v2", "PRAGMA temp_store = MEMORY;");
}

// Without the create flag, a missing file is an error and no new database is made.
int32_t vindle_db_init(sqlite3** p_db, const char* p_db_name) {
  return vindle_db_init_v2(p_db, p_db_name, SQLITE_OPEN_READWRITE);
}

int32_t vindle_db_init_create(sqlite3** p_db, const char* p_db_name) {
  return vindle_db_init_v2(p_db, p_db_name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

// Kill the connection's records first: sqlite3_close refuses with SQLITE_BUSY while a statement is
// not finalized, and the caller's pointer is cleared whatever the result.
int32_t vindle_db_kill(sqlite3** p_db) {
  Lock lock;
  if (!p_db) return -1;
  int rc = sqlite3_close(*p_db);
  *p_db = nullptr;
  return rc;
}

int32_t vindle_sql_init(vindle_object** p_object, sqlite3* p_db, char** p_sqlstr,
                        const char* p_functionname) {
  log_verbosefx(__func__, "vindle_sql_init start \n");
  int32_t rc = vindle_sql_init_with_exec(p_object, p_db, p_sqlstr, p_functionname, 0, -1);
  log_verbosefx(__func__, "vindle_sql_init end result = %d \n", rc);
  return rc;
}

int32_t vindle_sql_init_timeout(vindle_object** p_object, sqlite3* p_db, char** p_sqlstr,
                                const char* p_functionname, int32_t timeout) {
  log_verbosefx(__func__, "vindle_sql_init_timeout (%d) start \n", timeout);
  int32_t rc = vindle_sql_init_with_exec(p_object, p_db, p_sqlstr, p_functionname, 0, timeout);
  log_verbosefx(__func__, "vindle_sql_init_timeout end result = %d \n", rc);
  return rc;
}

// Takes ownership of the SQL text in every case, success or failure. The text must come from
// SQLite's allocator, for instance sqlite3_mprintf, because it is released with sqlite3_free.
int32_t vindle_sql_init_with_exec(vindle_object** p_object, sqlite3* p_db, char** p_sqlstr,
                                  const char* p_functionname, int32_t p_use_exec,
                                  int32_t timeout) {
  Lock lock;
  const char* fn = p_functionname ? p_functionname : "";
  if (gVindle_Verbose) log_verbosefx(__func__, "vindle_sql_init() from %s()\n", fn);
  char* text = p_sqlstr ? *p_sqlstr : nullptr;
  // Cleared before any check, so the caller cannot free or reuse the text whichever way this call
  // ends.
  if (p_sqlstr) *p_sqlstr = nullptr;
  if (!p_object) {
    sqlite3_free(text);
    return 7;
  }
  vindle_object* o = *p_object;
  if (o) {
    log_errorfx(__func__,
                "Warning: Object Pointer was not NULL when passed to vindle_sql_init(). This "
                "means you are re-using memory that was allocated somewhere else - this could "
                "lead to a memory fault. When you declare a vindle_object* please assign it to "
                "NULL, and also call vindle_sql_kill() after using it, otherwise you'll be "
                "leaking memory. Reported in vindle_sql_init() - called from %s().\n",
                fn);
  } else {
    o = static_cast<vindle_object*>(calloc(1, sizeof(vindle_object)));
    if (!o) {
      log_errorfx(__func__,
                  "Error: No memory to allocate to SQL object structure in vindle_sql_init() - "
                  "called from %s(). Will try to cleanup.\n",
                  fn);
      sqlite3_free(text);
      log_verbosefx(__func__,
                    "In vindle_sql_init() - called from %s(). Cleanup done after no memory.\n", fn);
      return 7;
    }
    *p_object = o;
  }
  if (!p_db) {
    log_errorfx(__func__,
                "Error: Database pointer is NULL. Passed to vindle_sql_init() from %s(). Will "
                "try to cleanup\n",
                fn);
    sqlite3_free(text);
    free(o);
    *p_object = nullptr;
    log_verbosefx(__func__, "In vindle_sql_init() - called from %s(). Cleanup done.\n", fn);
    return 7;
  }
  if (!text) {
    log_errorfx(__func__,
                "Error: SQL String is NULL. This means you've run out of memory or the string "
                "was not allocated. Passed to vindle_sql_init() from %s(). Will try to cleanup\n",
                fn);
    free(o);
    *p_object = nullptr;
    log_verbosefx(__func__, "In vindle_sql_init() - called from %s(). Cleanup done.\n", fn);
    return 7;
  }
  // A reused record starts over as well; its old contents are the caller's fault.
  o->result = 0;
  o->stop = 0;
  o->rowcount = 0;
  // Only the pointer is kept, so the name must outlive the record; a string literal or __func__
  // does.
  o->functionname = fn;
  o->exterror = 0;
  o->errorstr = nullptr;
  o->sqlstatement = nullptr;
  o->_sqlstr = text;
  o->_db = p_db;
  o->_busycount = 0;
  o->_busy_usleep = kBusyStep;
  // Zero is a real limit and means no waiting; only negative values select the default.
  o->_busy_max = timeout < 0 ? kBusyDefault : timeout;
  o->_use_exec = 0;
  o->_use_exec_rollback = 0;
  o->_use_exec_str = nullptr;
  // Exec mode prepares nothing here, so mistakes in the SQL show up at the first vindle_sql call.
  if (p_use_exec) {
    o->_use_exec = 1;
    o->_use_exec_str = text;
    o->_sqlstr = nullptr;
    // Only the first five characters count, in either case: "BEGIN EXCLUSIVE; ..." turns the
    // rollback on, but the same text with a leading space does not.
    if (strncasecmp(text, "begin", 5) == 0) {
      o->_use_exec_rollback = 1;
      log_verbosefx(__func__,
                    "This exec statement starts with begin. We have turned the rollback on "
                    "problems option on.\n");
    }
    return 0;
  }
  return vindle_prepare(o, &text, p_object);
}

}  // extern "C"

// Returns 0 for a row and also for the end, so callers loop on stop and look at result to tell
// them apart. It returns 5 for busy, 1 for other errors and -1000 for a null record.
static int32_t vindle_step(vindle_object* p_object, bool p_wait) {
  Lock lock;
  if (!p_object) {
    log_errorfx("vindle_sql", "Error: p_object == NULL in vindle_sql()\n");
    return -1000;
  }
  vindle_object* o = p_object;
  const char* fn = o->functionname ? o->functionname : "";
  // The step starts again in each call, but _busycount does not: waits in all steps of one record
  // draw on the same budget.
  int32_t step = 0;
  // A result other than SQLITE_ROW means this step begins a new run, the only time the cached
  // kinds can have gone stale.
  bool first = o->result != SQLITE_ROW;
  for (;;) {
    // An exec retry runs the whole text again from its start, while a prepared statement retries
    // just the step.
    int rc = o->_use_exec ? sqlite3_exec(o->_db, o->_use_exec_str, nullptr, nullptr, nullptr)
                          : sqlite3_step(o->sqlstatement);
    o->result = rc;
    if (rc == SQLITE_OK) {
      // sqlite3_exec reports a finished text as SQLITE_OK. Turning that into SQLITE_DONE lets
      // callers use one loop for both modes.
      o->result = rc = SQLITE_DONE;
      if (gVindle_Verbose)
        log_verbosefx("vindle_sql", "vindle_sql() result == SQLITE_OK => SQLITE_DONE - from %s()\n",
                      fn);
    }
    if (rc == SQLITE_DONE) {
      o->stop = 1;
      if (gVindle_Verbose)
        log_verbosefx("vindle_sql", "vindle_sql() result == SQLITE_DONE - from %s()\n", fn);
      return 0;
    }
    if (rc == SQLITE_ROW) {
      if (gLog_Verbose) log_verbosefx("vindle_sql", "vindle_sql() result == SQLITE_ROW - from %s()\n", fn);
      o->rowcount++;
      // Exec mode has no prepared statement to remember.
      if (!o->_use_exec) note_row(o, first);
      return 0;
    }
    // The no-wait path charges nothing to the budget and logs no error, leaving the caller to try
    // again later.
    if (is_busy(rc) && !p_wait) {
      o->errorstr = db_errmsg(o->_db);
      o->stop = 1;
      if (o->_use_exec && o->_use_exec_rollback) vindle_rollback(o);
      return 5;
    }
    if (is_busy(rc)) {
      bool spent = busy_spent(o, &step);
      if (rc == SQLITE_BUSY)
        log_debugfx("vindle_sql",
                    "vindle_sql() result == SQLITE_BUSY - BusyCount=%d Called from %s()\n",
                    o->_busycount, fn);
      else
        log_debugfx("vindle_sql", "vindle_sql() result == SQLITE_LOCKED (SQLITE_BUSY) - from %s()\n",
                    fn);
      if (!spent) {
        // Rolled back before the sleep, so locks held by the half-done transaction are not kept
        // through the wait.
        if (o->_use_exec && o->_use_exec_rollback) vindle_rollback(o);
        busy_sleep(step);
        continue;
      }
      o->errorstr = db_errmsg(o->_db);
      log_errorfx("vindle_sql",
                  rc == SQLITE_BUSY
                      ? "SQL Error: Database Busy/Locked Timeout. Result = SQLITE_BUSY (%d) [%s] "
                        "in vindle_sql called from function: %s()\n"
                      : "SQL Error: Database Busy/Locked Timeout. Result = SQLITE_LOCKED (%d) "
                        "[%s] in vindle_sql called from function: %s()\n",
                  rc, o->errorstr, fn);
      o->stop = 1;
      if (o->_use_exec && o->_use_exec_rollback) vindle_rollback(o);
      return 5;
    }
    o->errorstr = db_errmsg(o->_db);
    // Logged before the rollback, which runs on the same connection and can replace the message.
    log_errorfx("vindle_sql", "SQL Error = %d [%s] called from function: %s() in vindle_sql \n", rc,
                o->errorstr, fn);
    o->stop = 1;
    if (o->_use_exec && o->_use_exec_rollback) vindle_rollback(o);
    return 1;
  }
}

extern "C" {

int32_t vindle_sql(vindle_object* p_object) { return vindle_step(p_object, true); }

// Does not wait for a busy database, but can still wait for gVindleMutex while another thread
// sleeps under it.
int32_t vindle_sql_try(vindle_object* p_object) { return vindle_step(p_object, false); }

int32_t vindle_sql_kill(vindle_object** p_object) {
  Lock lock;
  if (!p_object || !*p_object) {
    log_errorfx(__func__, "Error: vindle_sql_kill() called with a NULL object.\n");
    return -1;
  }
  vindle_object* o = *p_object;
  if (gVindle_Verbose)
    log_verbosefx(__func__, "vindle_sql_kill() from %s()\n",
                  o->functionname ? o->functionname : "");
  // Exec text is kept until now because each run reads it again; prepared text was already freed
  // after the prepare.
  if (o->_use_exec) {
    sqlite3_free(o->_use_exec_str);
  } else {
    sqlite3_finalize(o->sqlstatement);
  }
  // Comes before the free, so this thread cannot find the record again once its memory is gone.
  note_kill(o);
  free(o);
  *p_object = nullptr;
  return 0;
}

// Call it after vindle_sql has produced a row, with one pointer per column in column order: const
// char** for text columns, int32_t* for integer ones. Text pointers belong to the statement and
// last until its next step or its kill. If fewer columns than pointers exist, the extra pointers
// are left untouched.
int32_t vindle_get_row_fields(sqlite3_stmt* p_stmt, int32_t p_paramcount, ...) {
  if (!p_stmt) return -1;
  const vindle_object* o = record_of(p_stmt);
  int n = o ? o->_columns : sqlite3_column_count(p_stmt);
  if (p_paramcount < n) n = p_paramcount;
  int cached = o ? o->_kind_count : 0;
  const unsigned char* kinds = o ? o->_kinds : nullptr;
  // The values read below must be protected: the connection's mutex is
  // held for the row (the calls inside then only nest on it).
  sqlite3_mutex* m = o ? o->_db_mutex : sqlite3_db_mutex(sqlite3_db_handle(p_stmt));
  sqlite3_mutex_enter(m);
  va_list ap;
  va_start(ap, p_paramcount);
  int32_t rc = 0;
  for (int i = 0; i < n; i++) {
    void* slot = va_arg(ap, void*);
    sqlite3_value* v = sqlite3_column_value(p_stmt, i);
    // The type is read before any conversion, because sqlite3_value_type is not dependable after
    // one.
    int type = sqlite3_value_type(v);
    // The declared type wins over the stored one, so an integer held in a TEXT column arrives as
    // text and the caller's pointer type stays right for each row.
    Slot kind = i < cached ? static_cast<Slot>(kinds[i]) : slot_of(p_stmt, i);
    if (type == SQLITE_INTEGER || type == SQLITE_TEXT) {
      if (kind == Slot::value) kind = type == SQLITE_TEXT ? Slot::text : Slot::int32;
      // A null pointer skips its column; va_arg has already moved on, so the later ones still line
      // up.
      if (!slot) continue;
      if (kind == Slot::int32) {
        *static_cast<int32_t*>(slot) = sqlite3_value_int(v);
      } else {
        const unsigned char* t = sqlite3_value_text(v);  // null only when out of memory
        *static_cast<const char**>(slot) = t ? reinterpret_cast<const char*>(t) : kEmpty;
      }
      continue;
    }
    // Floats and blobs stop the row here: earlier slots are already filled and later ones keep
    // their old contents.
    if (type != SQLITE_NULL) {
      log_errorfx(__func__, "Error: Unsupported Database Type in vindle_get_row_fields() Type = %d\n",
                  type);
      rc = -1;
      break;
    }
    log_debugfx(__func__, "Returning 0 for the NULL field in vindle_get_row_fields()\n");
    if (!slot) continue;
    if (kind == Slot::text)
      *static_cast<const char**>(slot) = nullptr;  // the whole pointer
    else
      *static_cast<int32_t*>(slot) = 0;
  }
  va_end(ap);
  sqlite3_mutex_leave(m);
  return rc;
}

int32_t vindle_get_fixed_string(sqlite3_stmt* p_sqlstatement, int32_t p_column, char* p_string,
                                int32_t p_maxstringlen) {
  if (p_maxstringlen <= 0) {
    log_errorfx(__func__,
                "Error in function vindle_get_fixed_string(): p_maxstringlen is zero or less.\n");
    return -3;
  }
  if (!p_string) {
    log_errorfx(__func__, "Error in function: vindle_get_fixed_string() p_string is null.\n");
    return -1;
  }
  // Written before the column is read, so a NULL column or a null statement leaves a terminated
  // string and returns 0.
  p_string[0] = '\0';
  const unsigned char* t = p_sqlstatement ? sqlite3_column_text(p_sqlstatement, p_column) : nullptr;
  if (!t) return 0;
  // Asked for after the text, since fetching the text may convert the value and change its length.
  size_t len = static_cast<size_t>(sqlite3_column_bytes(p_sqlstatement, p_column));
  size_t cap = static_cast<size_t>(p_maxstringlen) - 1;
  // Cuts by bytes and reports no error. With p_maxstringlen 8, ten bytes of text become seven plus
  // the terminator.
  if (len > cap) len = cap;
  memcpy(p_string, t, len);
  p_string[len] = '\0';
  return 0;
}

// The format goes through SQLite's printf: use %q or %Q for strings placed in the SQL, and write a
// literal percent sign as %%.
int32_t vindle_sql_single_statement(sqlite3* p_db, const char* p_functionname,
                                    const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t rc = vindle_single_v(p_db, p_functionname, -1, format, ap);
  va_end(ap);
  return rc;
}

int32_t vindle_sql_single_statement_timeout(sqlite3* p_db, const char* p_functionname,
                                            int32_t timeout, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t rc = vindle_single_v(p_db, p_functionname, timeout, format, ap);
  va_end(ap);
  return rc;
}

int32_t vindle_get_int32_from_sql(sqlite3* p_db, const char* p_functionname,
                                  const char* p_sqlstr, int32_t* p_value) {
  return vindle_get_int32_from_sql_timeout(p_db, p_functionname, p_sqlstr, p_value, -1);
}

// Reads the first column of the first row and ignores further rows. A query without rows returns 0
// and leaves *p_value at 0, so it looks the same as a stored zero.
int32_t vindle_get_int32_from_sql_timeout(sqlite3* p_db, const char* p_functionname,
                                          const char* p_sqlstr, int32_t* p_value,
                                          int32_t timeout) {
  if (p_value) *p_value = 0;
  // Makes a copy that init may free; going through "%s" keeps percent signs in the SQL from being
  // read as formats.
  char* sql = p_sqlstr ? sqlite3_mprintf("%s", p_sqlstr) : nullptr;
  vindle_object* o = nullptr;
  // An init failure of any kind becomes 1 here, while a failed step returns its SQLite code.
  if (vindle_sql_init_with_exec(&o, p_db, &sql, p_functionname, 0, timeout) != 0) return 1;
  int32_t rc = 0;
  while (o->stop == 0) {
    vindle_sql(o);
    if (o->result == SQLITE_ROW) {
      if (p_value) *p_value = sqlite3_column_int(o->sqlstatement, 0);
      break;
    }
    if (o->result != SQLITE_DONE) {
      log_errorfx(__func__,
                  "Error in vindle_get_int32_from_sql() called from %s(). SQL Result = %d\n",
                  o->functionname, o->result);
      rc = o->result;
    }
  }
  vindle_sql_kill(&o);
  return rc;
}

// Has the form of a sqlite3_exec callback. Returning 0 lets the query go on, so with several rows
// the last one's value remains.
int vindle_int32_value_callback(void* p_my_int32, int p_number_of_fields, char** p_fields,
                                char** p_column_names) {
  (void)p_column_names;
  if (p_fields && p_my_int32 && p_number_of_fields > 0)
    *static_cast<int32_t*>(p_my_int32) = p_fields[0] ? atoi(p_fields[0]) : 0;
  return 0;
}

int32_t vindle_column_int32(sqlite3_stmt* p_stmt, int32_t p_column) {
  return p_stmt ? sqlite3_column_int(p_stmt, p_column) : 0;
}

int64_t vindle_column_int64(sqlite3_stmt* p_stmt, int32_t p_column) {
  return p_stmt ? sqlite3_column_int64(p_stmt, p_column) : 0;
}

// A NULL column gives kEmpty here, whereas vindle_get_row_fields stores a null pointer for a NULL
// in a text column.
const char* vindle_column_text(sqlite3_stmt* p_stmt, int32_t p_column) {
  const unsigned char* t = p_stmt ? sqlite3_column_text(p_stmt, p_column) : nullptr;
  return t ? reinterpret_cast<const char*>(t) : kEmpty;
}

int32_t vindle_sql_init_quiet(vindle_object** p_object, sqlite3* p_db, char** p_sqlstr,
                              const char* p_functionname) {
  Lock lock;
  // The flag belongs to this thread and is cleared on return, so it covers the prepare done inside
  // this call and not the later steps.
  tQuietText = true;
  int32_t rc = vindle_sql_init(p_object, p_db, p_sqlstr, p_functionname);
  tQuietText = false;
  return rc;
}

}  // extern "C"
