// Time base, small text helpers, the stop counters and the throttle.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tarrow_int.h"

// Weak: a host without a time base still loads the library.
extern "C" time_t timebase_now(void) __attribute__((weak));

extern "C" {
int32 gProcFast = 0;
}

namespace tarrow {

int gStepFault = 0;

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
  vindle_object* obj = nullptr;
  if (p_last) *p_last = 0;
  if (!p_sql) return -1;
  if (vindle_sql_init(&obj, p_db, &p_sql, p_fn) != 0 || !obj) {
    if (p_sql) sqlite3_free(p_sql);
    return -1;
  }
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

int32 exec(sqlite3* p_db, const char* p_fn, char* p_sql) {
  int32 last = 0;
  if (each_row(p_db, p_fn, p_sql, [](sqlite3_stmt*) { return true; }, &last) != 0) return 1;
  return last == SQLITE_DONE ? 0 : -1;
}

Txn::Txn(sqlite3* p_db) : db_(p_db) {
  own_ = p_db && sqlite3_get_autocommit(p_db) &&
         exec(p_db, "begin", sqlite3_mprintf("begin immediate;")) == 0;
}

Txn::~Txn() {
  if (own_) exec(db_, "rollback", sqlite3_mprintf("rollback;"));
}

bool Txn::commit() {
  if (!own_) return true;
  own_ = false;
  if (exec(db_, "commit", sqlite3_mprintf("commit;")) == 0) return true;
  exec(db_, "rollback", sqlite3_mprintf("rollback;"));
  return false;
}

}  // namespace tarrow

extern "C" time_t clocktime(void) {
  time_t now = tarrow::utcnow();
  struct tm tmv;
  if (!localtime_r(&now, &tmv)) return now;
  return now + tmv.tm_gmtoff;
}

extern "C" time_t datepart(time_t p_date) { return p_date / 86400 * 86400; }

extern "C" int32 dayofweek(time_t p_date) { return int32((p_date / 86400 + 4) % 7); }

extern "C" int32 timeofday(time_t p_date) { return int32(p_date % 86400); }

extern "C" char* strcpycalloc(char* p_dest, const char* p_source) {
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
  p_text[0] = h < 10 ? ' ' : char('0' + h / 10);
  p_text[1] = char('0' + h % 10);
  p_text[2] = ':';
  p_text[3] = char('0' + m / 10);
  p_text[4] = char('0' + m % 10);
  return p_text;
}
