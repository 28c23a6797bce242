// Holiday cache.
#include "cacheholiday.h"

#include "tarrow_int.h"
#include "tarrow_list.h"

extern "C" {
// Holds the live holiday rows in a linked list that cache_read_holiday rebuilds from the database
// and the two lookups search from the front. The lookups never touch the database, so a changed
// row shows only after the next read.
cache_holiday_type* gfirstholiday = nullptr;
}

extern "C" void cache_free_holiday(void) {
  tarrow::list_free(gfirstholiday, [](cache_holiday_type* e) { free(e->text); });
}

extern "C" int32 cache_add_holiday(int32 p_id, time_t p_date, char* p_text) {
  cache_holiday_type* e = tarrow::list_push_front(gfirstholiday);
  if (!e) {
    TE("Error: Out of memory C in add_holiday()\n");
    return -1;
  }
  e->id = p_id;
  e->date = p_date;
  e->text = strcpycalloc(nullptr, p_text);
  return 0;
}

extern "C" int32 cache_read_holiday(sqlite3* p_db) {
  cache_free_holiday();
  // Id order: of two holidays on one day the higher id is read last and wins.
  char* sql = sqlite3_mprintf("select id, date, desc from holiday where deleted = 0 order by id;");
  int rc = tarrow::each_row(p_db, __func__, sql, [](sqlite3_stmt* st) {
    int32 id = 0, date = 0;
    const char* text = nullptr;
    vindle_get_row_fields(st, 3, &id, &date, &text);
    cache_add_holiday(id, date, const_cast<char*>(text));
    return true;
  });
  return rc == 0 ? 0 : -1;
}

// The match is exact: an entry is found only if its stored date equals what datepart() gives for
// p_date. The result points into the list, so it must not be freed or kept across the next
// cache_read_holiday.
extern "C" cache_holiday_type* cache_get_holiday_by_date(time_t p_date) {
  time_t day = datepart(p_date);
  TV("checking for holiday on %s(%d) \n", log_format_time(gTime1, day), int(day));
  for (cache_holiday_type* e = gfirstholiday; e; e = e->next) {
    if (e->date == day) {
      TV("holiday found %s \n", tarrow::nz(e->text));
      return e;
    }
  }
  return nullptr;
}

// Tells whether the id is cached: returns the id itself if so, otherwise 0.
extern "C" int32 cache_get_holiday_by_id(int32 p_id, cache_holiday_type* p_holiday) {
  (void)p_holiday;
  for (cache_holiday_type* e = gfirstholiday; e; e = e->next)
    if (e->id == p_id) return p_id;
  return 0;
}
