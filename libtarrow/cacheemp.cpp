// Employee cache, each employee's next day, and the presence reset.
#include "cacheemp.h"

#include "tarrow_int.h"
#include "tarrow_list.h"

extern "C" {
// Keeps a linked list of the employees who are neither deleted nor expired, each with a time taken
// from its hour rows or clockings. cache_read_emp empties the list, fills it from table emp and
// then has cache_read_hired work out the times. The two status functions leave the list alone:
// they go to the emp row in the database and need only the en of the entry they are given.
cache_emp_type* gfirstemp = nullptr;
}

extern "C" void cache_free_emp(void) {
  tarrow::list_free(gfirstemp, [](cache_emp_type* e) { free(e->en); });
}

extern "C" int32 cache_add_emp(char* p_en, time_t p_expiry, time_t p_time) {
  cache_emp_type* e = tarrow::list_push_front(gfirstemp);
  if (!e) {
    TE("Error: Out of memory C in cache_add_emp()\n");
    return -1;
  }
  // The entry must own this string, because cache_free_emp passes it to free().
  e->en = strcpycalloc(nullptr, p_en);
  e->expiry = p_expiry;
  e->time = p_time;
  return 0;
}

// An exdate of null or 0 counts as no expiry; any other must lie after p_time, so an employee
// whose exdate equals p_time is left out.
extern "C" int32 cache_read_emp(sqlite3* p_db, time_t p_time) {
  cache_free_emp();
  char* sql = sqlite3_mprintf(
      "select en, exdate from emp where deleted = 0 and (exdate is null or exdate = 0 or "
      "exdate > %lld);",
      (long long)p_time);
  TV("READING: Emp : about to process SQL %s \n", tarrow::nz(sql));
  int rc = tarrow::each_row(
      p_db, __func__, sql,
      [](sqlite3_stmt* st) {
        const char* en = nullptr;
        int32 exdate = 0;
        vindle_get_row_fields(st, 2, &en, &exdate);
        watchdog_poll();
        TV("Adding Emp to Cache: Emp: en=%s \n", tarrow::nz(en));
        // Time 0 means not yet known, which is what makes cache_read_hired look it up.
        cache_add_emp(const_cast<char*>(tarrow::nz(en)), exdate, 0);
        return true;
      },
      nullptr, [] { return !tarrow::should_stop(); });
  if (rc != 0) return -1;
  cache_read_hired(p_db, p_time);
  return 0;
}

// Tries the last hour row first and the first clocking only if that gives 0, then caps the result
// at p_time: with p_time 5000 a time of 7000 becomes 5000, while 3000 stays. When a stop is
// requested, the remaining entries keep the time they had.
extern "C" int32 cache_read_hired(sqlite3* p_db, time_t p_time) {
  for (cache_emp_type* e = gfirstemp; e; e = e->next) {
    if (tarrow::should_stop()) break;
    watchdog_poll();
    if (e->time == 0) {
      e->time = get_last_hour_time(p_db, e->en);
      TV("Hired for emp %s set to %d, based on last hours record \n", e->en, int(e->time));
    }
    if (e->time == 0) {
      e->time = get_first_clocking_time(p_db, e->en);
      TV("Hired for emp %s set to %d, based on first clockings record \n", e->en, int(e->time));
    }
    if (p_time < e->time) {
      e->time = p_time;
      TV("Setting Emp time back to global time %d \n", int(p_time));
    }
  }
  return 0;
}

extern "C" int32 cache_write_emp_status(sqlite3* p_db, cache_emp_type* p_emp, int32 debug) {
  if (!p_emp) return -1;
  long long now = tarrow::utcnow();
  int32 last = 0;
  char* sql = sqlite3_mprintf(
      "update emp set carea = 0, cstat = 0, careatime = %lld, cstattime = %lld, tstamp = %lld "
      "where en = %Q;",
      now, now, now, tarrow::nz(p_emp->en));
  if (tarrow::each_row(p_db, __func__, sql, [](sqlite3_stmt*) { return true; }, &last) != 0)
    return -1;
  if (last != 0 && last != SQLITE_DONE) TE("cache_write_emp_status error %d\n", last);
  if (debug & 4)
    log_clockingfx(__func__,
                   " %u | cache_write_emp_status: update emp set carea=0, cstat=0, careatime=%d, "
                   "cstattime=%d, tstamp=%d where en='%s'; (%d)\n",
                   unsigned(now), int(now), int(now), int(now), tarrow::nz(p_emp->en), last);
  return 0;
}

// Returns carea + cstat, so 2 and 1 give 3. The result is 0 if both are 0 or no live row has this
// en, and -1 for a null entry or a failed query.
extern "C" int32 cache_read_emp_status(sqlite3* p_db, cache_emp_type* p_emp) {
  if (!p_emp) return -1;
  TV("cache read emp status for %s \n", tarrow::nz(p_emp->en));
  int32 status = 0;
  int rc = tarrow::each_row_bound(p_db, __func__,
                                  "select carea, cstat from emp where en = ? and deleted = 0;",
                                  {p_emp->en}, [&](sqlite3_stmt* st) {
    int32 carea = 0, cstat = 0;
    vindle_get_row_fields(st, 2, &carea, &cstat);
    TV("carea= %d, cstat = %d \n", carea, cstat);
    status = carea + cstat;
    return false;
  });
  return rc == 0 ? status : -1;
}
