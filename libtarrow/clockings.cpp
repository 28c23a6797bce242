// Attendance clockings: the list of one employee-day, the waiting queue
// and the processed mark.
#include "clockings.h"

#include <malloc.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tarrow_int.h"

// Loads an employee's clockings for a time range into a doubly linked list in time order, flags
// those that repeat a direction, and writes the processed mark pr back to the database. Both
// readers go through read_clockings, which replaces the shared list at gfirstclocking, so entries
// must not be kept across a read. Apart from the list, get_unprocessed_clocking fetches one
// waiting row into a record of the caller's, and get_first_clocking_time finds where an employee's
// clockings begin.
#define ATTENDANCE "(ty = 0 or (ty >= 80 and ty <= 99) or ty is null)"
// A null del counts as not deleted. The parentheses here and in ATTENDANCE keep each OR together
// when the text is joined to other conditions with AND.
#define LIVE "(del = 0 or del is null)"

extern "C" {
clocking_type* gfirstclocking = nullptr;
int32 gSKtesti = 0;
}

extern "C" void cache_free_clocking(void) {
  while (gfirstclocking) {
    // The link has to be saved before the entry holding it is freed.
    clocking_type* next = gfirstclocking->next;
    free(gfirstclocking->en);
    free(gfirstclocking);
    gfirstclocking = next;
  }
}

// Appends at the end and stores the time and reject flag as given; the rounding and the direction
// check are done only in read_clockings.
extern "C" int32 cache_add_clocking(int32 p_id, char* p_en, int32 p_pr, time_t p_t, int32 p_dir,
                                    int32 p_reject) {
  clocking_type* e = static_cast<clocking_type*>(calloc(1, sizeof(clocking_type)));
  if (!e) {
    TE("Error: Out of memory C in add_clocking()\n");
    return -1;
  }
  e->id = p_id;
  e->en = strcpycalloc(nullptr, p_en);
  e->pr = p_pr;
  e->t = p_t;
  e->dir = p_dir;
  e->reject = p_reject;
  clocking_type* last = gfirstclocking;
  while (last && last->next) last = last->next;
  if (last) {
    last->next = e;
    e->previous = last;
  } else {
    gfirstclocking = e;
  }
  return 0;
}

namespace {

// Reads rows of (id, en, pr, t, stat) into the list: a clocking repeating
// the direction before it (0 before the first) is rejected.
int read_clockings(const std::function<int(const tarrow::RowFn&)>& p_each) {
  cache_free_clocking();
  int32 prevstat = 0;
  clocking_type* last = nullptr;
  return p_each([&](sqlite3_stmt* st) {
    int32 id = 0, pr = 0, t = 0, stat = 0;
    const char* en = nullptr;
    vindle_get_row_fields(st, 5, &id, &en, &pr, &t, &stat);
    // Relies on the rows coming in time order. Directions 1, 1, 0, 0 give reject 0, 1, 0, 1; a day
    // that opens with 0 has its first clocking rejected.
    int32 reject = stat == prevstat ? 1 : 0;
    prevstat = stat;
    // Appended by hand: the list is ours and walking it per row is quadratic.
    clocking_type* e = static_cast<clocking_type*>(calloc(1, sizeof(clocking_type)));
    if (!e) {
      TE("Error: Out of memory C in add_clocking()\n");
      return true;
    }
    e->id = id;
    e->en = strcpycalloc(nullptr, tarrow::nz(en));
    e->pr = pr;
    // Drops the seconds, so 28699 becomes 28680. Only the cached time is cut; the row keeps its
    // own.
    e->t = t - t % 60;
    e->dir = stat;
    e->reject = reject;
    if (last) {
      last->next = e;
      e->previous = last;
    } else {
      gfirstclocking = e;
    }
    last = e;
    TV("READING: Clocking added:\tid=%d, en=%s, pr=%d, t=%d, dir=%d \n", id, e->en, pr,
       int(e->t), stat);
    return true;
  });
}

}  // namespace

// Both ends of the range are included, so a clocking exactly at p_todate is loaded too.
extern "C" int32 cache_read_clocking(sqlite3* p_db, char* p_en, time_t p_fromdate,
                                     time_t p_todate) {
  auto each = [&](const tarrow::RowFn& p_row) {
    return tarrow::each_row_bound(
        p_db, "cache_read_clocking",
        "select id, en, pr, t, stat from clocking where en = ? and t >= ? and t <= ? and "
        ATTENDANCE " and " LIVE " order by t;",
        {p_en, (long long)p_fromdate, (long long)p_todate}, p_row);
  };
  if (read_clockings(each) != 0) return -1;
  TV("cache_read_clocking complete \n");
  return 0;
}

// Looks only at the first clocking at or after p_fromtime. If that is an IN, the list ends up
// empty and the result is still 0, so the caller has to test gfirstclocking.
extern "C" int32 cache_read_out_clocking(sqlite3* p_db, char* p_en, time_t p_fromtime) {
  char* sql = sqlite3_mprintf(
      "select id, en, pr, t, stat from clocking where en = %Q and t >= %lld and " ATTENDANCE
      " and " LIVE " order by t limit 1;",
      tarrow::nz(p_en), (long long)p_fromtime);
  auto each = [&](const tarrow::RowFn& p_row) {
    return tarrow::each_row(p_db, "cache_read_out_clocking", sql, p_row);
  };
  if (read_clockings(each) != 0) return -1;
  // Only an OUT (rejected against the assumed OUT before it) stays.
  if (gfirstclocking && !gfirstclocking->reject) cache_free_clocking();
  return 0;
}

extern "C" int32 cache_update_clocking(sqlite3* p_db, clocking_type* p_write) {
  if (!p_write || p_write->pr == 1) return 0;
  int32 rc = tarrow::exec(p_db, __func__,
                          sqlite3_mprintf("update clocking set pr = 1 where id = %d;", p_write->id));
  // Set only after the write succeeded, so that a failed one is tried again on the next call.
  if (rc == 0) p_write->pr = 1;
  return rc;
}

extern "C" int32 cache_update_clockings(sqlite3* p_db) {
  // One statement for the day: a write per clocking would cost a
  // transaction each.
  std::string ids;
  for (clocking_type* c = gfirstclocking; c; c = c->next) {
    // Entries already marked stay out of the statement: ids 7, 8 and 9 with 8 marked give "7,9".
    // If none is left, nothing is written.
    if (c->pr == 1) continue;
    if (!ids.empty()) ids += ',';
    ids += std::to_string(c->id);
  }
  if (ids.empty()) return 0;
  char* sql = sqlite3_mprintf("update clocking set pr = 1 where id in (%s);", ids.c_str());
  // On failure the entries keep their old pr, and a later call collects the same ids again.
  if (tarrow::exec(p_db, __func__, sql) == 0)
    for (clocking_type* c = gfirstclocking; c; c = c->next) c->pr = 1;
  return 0;
}

extern "C" void cache_debug_clocking_queue(clocking_type* p_firstclocking) {
  clocking_type* c = p_firstclocking;
  while (c && c->next) c = c->next;
  TV("..... done %d\n", int((long)sbrk(0)));
  // The counter starts at 0, so the statistics, which go to stderr, come with the first call and
  // then with every 25th.
  if (gSKtesti % 25 == 0) malloc_stats();
  gSKtesti++;
}

extern "C" int32 get_unprocessed_clocking(sqlite3* p_db, clocking_type* p_clocking) {
  if (!p_clocking) {
    TV("p_clocking = NULL \n");
    return -1;
  }
  // Cleared first because an id of 0 is how the caller learns that nothing waits; the return value
  // is 0 in that case as well.
  p_clocking->id = 0;
  // pr 0 first, then NULL: one OR over the index would gather every
  // waiting row before yielding the first.
  for (const char* waiting : {"pr = 0", "pr is null"}) {
    // A null en is passed over like an empty one, since in SQL a comparison with null is not true.
    std::string sql = std::string("select id, en, t from clocking where ") + waiting +
                      " and " LIVE " and " ATTENDANCE " and en <> '' and en <> '0' limit 1;";
    int rc = tarrow::each_row_bound(p_db, __func__, sql, {}, [&](sqlite3_stmt* st) {
      int32 id = 0, t = 0;
      const char* en = nullptr;
      vindle_get_row_fields(st, 3, &id, &en, &t);
      p_clocking->id = id;
      p_clocking->en = strcpycalloc(p_clocking->en, tarrow::nz(en));
      p_clocking->t = t;
      TV("Got Unprocessed Clocking : %d, %s, %d \n", id, p_clocking->en, t);
      return false;
    });
    if (rc != 0) return -1;
    // A hit on pr = 0 ends the search, so rows with a null pr are reached only once no other row
    // waits.
    if (p_clocking->id != 0) break;
  }
  return 0;
}

// A null p_en searches the clockings of all employees. Returns -1 if the query fails.
extern "C" time_t get_first_clocking_time(sqlite3* p_db, char* p_en) {
  // Stays the result when no clocking matches, so an employee without clockings gets the current
  // time, which cache_read_hired then caps at its p_time.
  time_t first = tarrow::utcnow();
  char* sql = p_en ? sqlite3_mprintf(
                         "select id, t from clocking where t > 1199145600 and " ATTENDANCE
                         " and en = %Q order by t limit 1;",
                         p_en)
                   : sqlite3_mprintf("select id, t from clocking where t > 1199145600 and "
                                     ATTENDANCE " order by t limit 1;");
  int rc = tarrow::each_row(p_db, __func__, sql, [&](sqlite3_stmt* st) {
    int32 id = 0, t = 0;
    vindle_get_row_fields(st, 2, &id, &t);
    first = t;
    TV("first clocking has id= %d, time = %d \n", id, t);
    return false;
  });
  return rc == 0 ? first : -1;
}
