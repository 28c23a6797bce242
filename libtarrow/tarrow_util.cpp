// Time base, small text helpers, the stop counters and the throttle.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "tarrow_int.h"

// Weak: a host without a time base still loads the library.
extern "C" time_t timebase_now(void) __attribute__((weak));

extern "C" {
// Zero selects the one-second sleep in throttle(); another value is handed to usleep as
// microseconds, so 30000 pauses for 30 ms.
int32 gProcFast = 0;
}

namespace tarrow {

// The row walkers below set this to 1 and do not clear it, so it outlasts later statements that
// succeed.
int gStepFault = 0;

// An undefined weak function has a null address, so the test picks time() when the host brings no
// time base.
time_t utcnow() { return timebase_now ? timebase_now() : time(nullptr); }

bool should_stop() {
  return gSignalTermCount != 0 || gSignalIntCount != 0 || gSignalCustom00Count != 0 ||
         gSignalCustom01Count != 0;
}

void throttle() {
  if (gProcFast == 0) {
    TV("low priority sleep \n");
    sleep(1);
  } else {
    TV("high priority sleep \n");
    usleep(useconds_t(gProcFast));
  }
}

int each_row(sqlite3* p_db, const char* p_fn, char* p_sql, const RowFn& p_row, int32* p_last,
             const std::function<bool()>& p_before) {
  // p_sql is taken over, and must come from SQLite's allocator because the failure path gives it
  // to sqlite3_free. A return of 0 means the walk was started, not that it succeeded: the outcome
  // of the last step is in p_last.
  vindle_object* obj = nullptr;
  if (p_last) *p_last = 0;
  if (!p_sql) return -1;
  if (vindle_sql_init(&obj, p_db, &p_sql, p_fn) != 0 || !obj) {
    if (p_sql) sqlite3_free(p_sql);
    return -1;
  }
  // A result that is neither a row nor final leaves stop clear, and the loop steps again.
  while (!obj->stop) {
    if (p_before && !p_before()) break;
    vindle_sql(obj);
    if (obj->result == SQLITE_ROW) {
      if (!p_row(obj->sqlstatement)) break;
    } else if (obj->stop && obj->result != SQLITE_DONE) {
      gStepFault = 1;
    }
  }
  if (p_last) *p_last = obj->result;
  vindle_sql_kill(&obj);
  return 0;
}

// Returns 1 when the statement could not be set up, and -1 when it ran but did not end in
// SQLITE_DONE.
int32 exec(sqlite3* p_db, const char* p_fn, char* p_sql) {
  int32 last = 0;
  if (each_row(p_db, p_fn, p_sql, [](sqlite3_stmt*) { return true; }, &last) != 0) return 1;
  return last == SQLITE_DONE ? 0 : -1;
}

namespace {
int gPassDepth = 0;
unsigned gPassId = 0;
sqlite3_stmt* gVersionStmt = nullptr;
sqlite3* gVersionDb = nullptr;

// The statements prepared in this pass.
struct Prepared {
  sqlite3* db;
  std::string sql;
  vindle_object* obj;
};
std::vector<Prepared> gPrepared;

// Inside a pass the connection and the exact SQL text are the key, and the list owns the record.
// Outside one the caller must kill it, which p_kept tells. A row callback must not run its own SQL
// text again within a pass, as that resets the walk in progress.
vindle_object* prepared(sqlite3* p_db, const char* p_fn, const std::string& p_sql, bool* p_kept) {
  *p_kept = gPassDepth > 0;
  if (*p_kept)
    for (Prepared& p : gPrepared)
      if (p.db == p_db && p.sql == p_sql) {
        vindle_object* o = p.obj;
        // As vindle_sql_init leaves a new record.
        sqlite3_reset(o->sqlstatement);
        o->stop = 0;
        o->result = 0;
        o->rowcount = 0;
        o->_busycount = 0;
        o->functionname = p_fn;
        return o;
      }
  vindle_object* obj = nullptr;
  char* text = sqlite3_mprintf("%s", p_sql.c_str());
  if (!text) return nullptr;
  if (vindle_sql_init(&obj, p_db, &text, p_fn) != 0 || !obj) {
    if (text) sqlite3_free(text);
    if (obj) vindle_sql_kill(&obj);
    return nullptr;
  }
  if (*p_kept) gPrepared.push_back({p_db, p_sql, obj});
  return obj;
}
}  // namespace

Pass::Pass() {
  // A nested pass keeps the outer id. After the largest unsigned value the count wraps to 0, which
  // pass_id() reserves for "no pass", so it goes on at 1.
  if (gPassDepth++ == 0 && ++gPassId == 0) gPassId = 1;
}

Pass::~Pass() {
  // The outermost pass finalizes what was kept, so the connection must stay open until then.
  if (--gPassDepth != 0) return;
  sqlite3_finalize(gVersionStmt);
  gVersionStmt = nullptr;
  gVersionDb = nullptr;
  for (Prepared& p : gPrepared) vindle_sql_kill(&p.obj);
  gPrepared.clear();
}

int each_row_bound(sqlite3* p_db, const char* p_fn, const std::string& p_sql,
                   std::initializer_list<Param> p_params, const RowFn& p_row, int32* p_last) {
  if (p_last) *p_last = 0;
  bool kept = false;
  vindle_object* obj = prepared(p_db, p_fn, p_sql, &kept);
  if (!obj) return -1;
  sqlite3_stmt* st = obj->sqlstatement;
  int i = 1;
  for (const Param& p : p_params) {
    // SQLITE_STATIC makes no copy: the caller's text must live until the bindings are cleared
    // below. A null text binds SQL NULL.
    if (p.is_text) sqlite3_bind_text(st, i++, p.text, -1, SQLITE_STATIC);
    else sqlite3_bind_int64(st, i++, p.number);
  }
  while (!obj->stop) {
    vindle_sql(obj);
    if (obj->result == SQLITE_ROW) {
      if (!p_row(st)) break;
    } else if (obj->stop && obj->result != SQLITE_DONE) {
      gStepFault = 1;
    }
  }
  if (p_last) *p_last = obj->result;
  // Ends the statement's read at once and lets go of the caller's texts.
  sqlite3_reset(st);
  // A reset alone keeps the bindings, and a kept statement would go on pointing at texts that are
  // gone.
  sqlite3_clear_bindings(st);
  if (!kept) vindle_sql_kill(&obj);
  return 0;
}

int32 exec_bound(sqlite3* p_db, const char* p_fn, const std::string& p_sql,
                 std::initializer_list<Param> p_params) {
  int32 last = 0;
  if (each_row_bound(p_db, p_fn, p_sql, p_params, [](sqlite3_stmt*) { return true; }, &last) != 0)
    return 1;
  return last == SQLITE_DONE ? 0 : -1;
}

unsigned pass_id() { return gPassDepth > 0 ? gPassId : 0; }

// The number changes when another connection commits, not for this connection's own writes.
// Compare values from the same connection only.
long long data_version(sqlite3* p_db) {
  if (!p_db || gPassDepth == 0) return -1;
  if (gVersionDb != p_db) {
    sqlite3_finalize(gVersionStmt);
    gVersionStmt = nullptr;
    if (sqlite3_prepare_v2(p_db, "PRAGMA data_version;", -1, &gVersionStmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(gVersionStmt);
      gVersionStmt = nullptr;
      return -1;
    }
    gVersionDb = p_db;
  }
  long long v = sqlite3_step(gVersionStmt) == SQLITE_ROW ? sqlite3_column_int64(gVersionStmt, 0) : -1;
  sqlite3_reset(gVersionStmt);
  return v;
}

Txn::Txn(sqlite3* p_db) : db_(p_db) {
  // Inside a transaction that is already open nothing is begun, and its owner decides the outcome.
  own_ = p_db && sqlite3_get_autocommit(p_db) &&
         exec_bound(p_db, "begin", "begin immediate;", {}) == 0;
}

Txn::~Txn() {
  if (own_) exec_bound(db_, "rollback", "rollback;", {});
}

bool Txn::commit() {
  // True also comes back when this object began nothing, so it does not prove that rows were
  // committed.
  if (!own_) return true;
  // Cleared first, so that the destructor does not roll back a second time.
  own_ = false;
  if (exec_bound(db_, "commit", "commit;", {}) == 0) return true;
  exec_bound(db_, "rollback", "rollback;", {});
  return false;
}

}  // namespace tarrow

extern "C" time_t clocktime(void) {
  time_t now = tarrow::utcnow();
  struct tm tmv;
  if (!localtime_r(&now, &tmv)) return now;
  // The sum is local wall time in UTC form, so the day functions below work on it: 23:45 UTC at
  // one hour east becomes 00:45 of the next day.
  return now + tmv.tm_gmtoff;
}

extern "C" time_t datepart(time_t p_date) { return p_date / 86400 * 86400; }

// Day 0 of the epoch was a Thursday, hence the 4, and Sunday is 0. For 1704067200 the day is
// 19723, and 19727 % 7 gives 1, Monday.
extern "C" int32 dayofweek(time_t p_date) { return int32((p_date / 86400 + 4) % 7); }

extern "C" int32 timeofday(time_t p_date) { return int32(p_date % 86400); }

extern "C" char* strcpycalloc(char* p_dest, const char* p_source) {
  // The old text goes first, so p_source must not point into p_dest.
  free(p_dest);
  if (!p_source) return nullptr;
  size_t n = strlen(p_source);
  char* copy = static_cast<char*>(calloc(n + 1, 1));
  if (!copy) {
    TE("dest calloc failed\n");
    return nullptr;
  }
  memcpy(copy, p_source, n);
  return copy;
}

extern "C" int32 safestrcmp(const char* p_left, const char* p_right) {
  if (!p_left && !p_right) return 0;
  // One null gives 1 whichever side it is on: good for testing equality, not for sorting.
  if (!p_left || !p_right) return 1;
  return strcmp(p_left, p_right);
}

extern "C" void* safefree(void* p) {
  free(p);
  return nullptr;
}

extern "C" char* timetotext(char* p_text, time_t p_t) {
  int32 tod = timeofday(p_t);
  int32 h = tod / 3600;
  int32 m = tod % 3600 / 60;
  // Writes five characters and no terminator. A time of day of 28200 gives " 7:50"; seconds are
  // dropped.
  p_text[0] = h < 10 ? ' ' : char('0' + h / 10);
  p_text[1] = char('0' + h % 10);
  p_text[2] = ':';
  p_text[3] = char('0' + m / 10);
  p_text[4] = char('0' + m % 10);
  return p_text;
}
