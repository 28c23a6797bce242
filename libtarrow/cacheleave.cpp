// Leave cache and the waiting leave rows.
#include "cacheleave.h"

#include "tarrow_int.h"
#include "tarrow_list.h"

extern "C" {
// Answers whether an employee is on leave at a given moment, and hands out leave rows still to be
// processed. A lookup by date refills the one shared list with the employee's leave around that
// day and then picks the entry covering the exact time. The queue side bypasses the list:
// get_unprocessed_leave fetches one row and leave_update_processed takes it out of the queue.
cache_leave_type* gfirstleave = nullptr;
}

extern "C" void cache_free_leave(void) {
  tarrow::list_free(gfirstleave, [](cache_leave_type*) {});
}

extern "C" int32 cache_add_leave(int32 p_id, time_t p_fromdate, time_t p_todate, int32 p_partial,
                                 int32 p_type) {
  cache_leave_type* e = tarrow::list_push_front(gfirstleave);
  if (!e) {
    TE("Error: Out of memory C in add_leave()\n");
    return -1;
  }
  e->id = p_id;
  e->fromdate = p_fromdate;
  e->todate = p_todate;
  e->partial = p_partial;
  e->type = p_type;
  return 0;
}

extern "C" int32 cache_read_leave(sqlite3* p_db, char* p_en, time_t p_fromdate, time_t p_todate) {
  cache_free_leave();
  long long f = p_fromdate, t = p_todate;
  // Three ways to overlap the range, ends included: the leave ends in it, starts in it, or spans
  // it. For the range 86400 to 172800, a leave from 0 to 90000 qualifies by its end, one from 0 to
  // 200000 by spanning.
  int rc = tarrow::each_row_bound(p_db, __func__,
      "select id, fromdate, todate, partial, type from leave where en = ?1 and "
      "(sdel = 0 or sdel is null) and deleted = 0 and ((todate >= ?2 and todate <= ?3) or "
      "(fromdate >= ?2 and fromdate <= ?3) or (fromdate <= ?2 and todate >= ?3));",
      {p_en, f, t}, [](sqlite3_stmt* st) {
    int32 id = 0, from = 0, to = 0, partial = 0, type = 0;
    vindle_get_row_fields(st, 5, &id, &from, &to, &partial, &type);
    cache_add_leave(id, from, to, partial, type);
    return true;
  });
  return rc == 0 ? 0 : -1;
}

extern "C" cache_leave_type* cache_get_leave_by_date(sqlite3* p_db, char* p_en, time_t p_date) {
  if (!p_db) {
    TV("p_db = NULL \n");
    return nullptr;
  }
  if (!p_en) {
    TV("p_en = NULL \n");
    return nullptr;
  }
  time_t f = datepart(p_date);
  TV("reading leave \n");
  if (cache_read_leave(p_db, p_en, f, f + 86400) != 0) {
    TV("reading leave failed \n");
    return nullptr;
  }
  tarrow::throttle();
  // The day's rows still need this check against the time itself: a leave ending at 90000 is
  // loaded for p_date 100000 but not returned.
  for (cache_leave_type* e = gfirstleave; e; e = e->next)
    if (e->fromdate <= p_date && p_date <= e->todate) return e;
  return nullptr;
}

// With nothing waiting this returns 0 and leaves p_leave untouched, so a caller has to clear the
// id beforehand to tell the cases apart.
extern "C" int32 get_unprocessed_leave(sqlite3* p_db, leave_type* p_leave) {
  if (!p_leave) return -1;
  char* sql = sqlite3_mprintf(
      "select id, en, fromdate, todate from leave where processed = 0 or "
      "(processed is null and deleted = 0) limit 1;");
  int rc = tarrow::each_row(p_db, __func__, sql, [&](sqlite3_stmt* st) {
    int32 id = 0, from = 0, to = 0;
    const char* en = nullptr;
    vindle_get_row_fields(st, 4, &id, &en, &from, &to);
    p_leave->id = id;
    p_leave->en = strcpycalloc(p_leave->en, tarrow::nz(en));
    p_leave->fromdate = from;
    p_leave->todate = to;
    TV("Got Unprocessed Leave : id=%d \n", id);
    return false;
  });
  return rc == 0 ? 0 : -1;
}

extern "C" int32 leave_update_processed(sqlite3* p_db, int32 p_id) {
  return tarrow::exec(p_db, __func__,
                      sqlite3_mprintf("update leave set processed = 1 where id = %d;", p_id));
}
