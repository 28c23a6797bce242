// Hour rows: one per employee and local day.
#include <string.h>

#include "clockings.h"
#include "tarrow_int.h"

using tarrow::nz;

namespace {

// Maps category 1 to 10 to the address of hours1 to hours10, so callers can loop over the fields.
// p_n is not range-checked: 1 gives slots[0], and 0 or 11 would read outside the array.
int32* hours_slot(hour_type* p, int32 p_n) {
  int32* slots[10] = {&p->hours1, &p->hours2, &p->hours3, &p->hours4, &p->hours5,
                      &p->hours6, &p->hours7, &p->hours8, &p->hours9, &p->hours10};
  return slots[p_n - 1];
}

// A null text and an empty one are the same stored value.
bool same_text(const char* a, const char* b) { return strcmp(nz(a), nz(b)) == 0; }

// Returns the column of the lowest-id row, -1 when no row was delivered, or 0 when the statement
// could not be prepared. p_column becomes part of the SQL text because a ? can bind a value but
// not a column name, so pass only fixed names as the two callers do.
int32 read_override(sqlite3* p_db, const char* p_fn, const char* p_column, char* p_en,
                    time_t p_date) {
  int32 value = -1;
  std::string sql = std::string("select ") + p_column +
                    " from hour where en = ? and date = ? order by id limit 1;";
  int rc = tarrow::each_row_bound(p_db, p_fn, sql, {p_en, (long long)p_date}, [&](sqlite3_stmt* st) {
    value = 0;
    vindle_get_row_fields(st, 1, &value);
    return false;
  });
  return rc == 0 ? value : 0;
}

}  // namespace

// Fills p_hour from the lowest-id row of the day. Returns 0 when found, -1 without a row and -2
// when the statement could not be prepared. Existing texts in p_hour are handed to strcpycalloc,
// so they must be null or heap copies.
extern "C" int32 hour_read(sqlite3* p_db, hour_type* p_hour, char* p_en, time_t p_date) {
  int rows = 0;
  int32 keep = 0;
  int rc = tarrow::each_row_bound(p_db, __func__,
      "select id, processed, en, date, \"desc\", hours1, hours2, hours3, hours4, hours5, hours6, "
      "hours7, hours8, hours9, hours10, lunch, clockings, expected, awol, runningtotal from hour "
      "where date = ? and en = ? order by id limit 2;",
      {(long long)p_date, p_en}, [&](sqlite3_stmt* st) {
    // The limit of 2 exists only to detect duplicates: the second row is counted but not copied,
    // so p_hour and keep still describe the first.
    if (++rows > 1) return false;
    hour_type* h = p_hour;
    const char *en = nullptr, *desc = nullptr, *clockings = nullptr, *expected = nullptr;
    // The count 20 and the pointer order must match the select list. The text pointers belong to
    // the current row, so they are copied before the next step.
    vindle_get_row_fields(st, 20, &h->id, &h->processed, &en, &h->date, &desc, &h->hours1,
                          &h->hours2, &h->hours3, &h->hours4, &h->hours5, &h->hours6, &h->hours7,
                          &h->hours8, &h->hours9, &h->hours10, &h->lunch, &clockings, &expected,
                          &h->awol, &h->runningtotal);
    h->en = strcpycalloc(h->en, en);
    h->desc = strcpycalloc(h->desc, desc);
    h->clockings = strcpycalloc(h->clockings, clockings);
    h->expected = strcpycalloc(h->expected, expected);
    keep = h->id;
    return true;
  });
  if (rc != 0) return -2;
  if (rows == 0) return -1;
  if (rows > 1) {
    // Keep the oldest row: it holds the PC's overrides.
    TV("duplicate hour rows for %s at %d, keeping id %d \n", nz(p_en), int(p_date), keep);
    // Deletes by "id <> keep", which clears further duplicates too, although the select saw only
    // two rows.
    tarrow::exec(p_db, __func__,
                 sqlite3_mprintf("delete from hour where en = %Q and date = %lld and id <> %d;",
                                 nz(p_en), (long long)p_date, keep));
  }
  return 0;
}

// Removes duplicates of the day as well. Deleting nothing still returns 0; -2 means the statement
// failed.
extern "C" int32 hour_delete(sqlite3* p_db, char* p_en, time_t p_date) {
  char* sql = sqlite3_mprintf("delete from hour where en = %Q and date = %lld;", nz(p_en),
                              (long long)p_date);
  return tarrow::exec(p_db, __func__, sql) == 0 ? 0 : -2;
}

// hour_insert stores -1 in orlunch, and prime_day replaces the rule's lunch only for values of 0
// or more, so -1 stands for no override.
extern "C" int32 hour_read_orlunch(sqlite3* p_db, char* p_en, time_t p_date) {
  return read_override(p_db, __func__, "orlunch", p_en, p_date);
}

// Follows the same result rules as hour_read_orlunch, but hour_insert does not set orhours9, so a
// new row carries the table's default there.
extern "C" int32 hour_read_orcat9(sqlite3* p_db, char* p_en, time_t p_date) {
  return read_override(p_db, __func__, "orhours9", p_en, p_date);
}

// Reads through an int32 that starts at 0, which is also the result when the statement cannot be
// prepared.
extern "C" time_t get_last_hour_time(sqlite3* p_db, char* p_en) {
  int32 date = 0;
  char* sql = sqlite3_mprintf("select max(date) from hour where en = %Q;", nz(p_en));
  tarrow::each_row(p_db, __func__, sql, [&](sqlite3_stmt* st) {
    vindle_get_row_fields(st, 1, &date);
    return false;
  });
  return date;
}

// The row is stored as processed, since it comes from a finished calculation, and with orlunch -1.
// The values follow the column list, where awol precedes expected; hour_update has these two the
// other way round.
extern "C" int32 hour_insert(sqlite3* p_db, hour_type* p_write) {
  hour_type* h = p_write;
  return tarrow::exec_bound(p_db, __func__,
      "insert into hour (processed, en, date, \"desc\", hours1, hours2, hours3, hours4, hours5, "
      "hours6, hours7, hours8, hours9, hours10, lunch, clockings, awol, expected, runningtotal, "
      "orlunch) values (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, -1);",
      {h->en, int32(h->date), h->desc, h->hours1, h->hours2, h->hours3, h->hours4, h->hours5,
       h->hours6, h->hours7, h->hours8, h->hours9, h->hours10, h->lunch, h->clockings, h->awol,
       h->expected, h->runningtotal});
}

// Skips the write when nothing differs. A row with processed other than 1 is written even with
// equal values, because otherwise get_unprocessed_hour would keep returning it. The row is
// addressed by the id in p_read, and the override columns are left alone.
extern "C" int32 hour_update(sqlite3* p_db, hour_type* p_write, hour_type* p_read) {
  hour_type* w = p_write;
  hour_type* r = p_read;
  bool same = r->processed == 1 && same_text(w->desc, r->desc) && w->lunch == r->lunch &&
              same_text(w->clockings, r->clockings) && same_text(w->expected, r->expected) &&
              w->awol == r->awol && w->runningtotal == r->runningtotal;
  for (int32 n = 1; same && n <= 10; n++) same = *hours_slot(w, n) == *hours_slot(r, n);
  if (same) return 0;
  return tarrow::exec_bound(p_db, __func__,
      "update hour set processed = 1, \"desc\" = ?, hours1 = ?, hours2 = ?, hours3 = ?, "
      "hours4 = ?, hours5 = ?, hours6 = ?, hours7 = ?, hours8 = ?, hours9 = ?, "
      "hours10 = ?, lunch = ?, clockings = ?, expected = ?, awol = ?, "
      "runningtotal = ? where id = ?;",
      {w->desc, w->hours1, w->hours2, w->hours3, w->hours4, w->hours5, w->hours6, w->hours7,
       w->hours8, w->hours9, w->hours10, w->lunch, w->clockings, w->expected, w->awol,
       w->runningtotal, r->id});
}

// Marks the employee's rows from p_date onwards for recalculation. Rows with a null processed are
// not touched, but get_unprocessed_hour picks those up anyway.
extern "C" int32 hour_set_dirty(sqlite3* p_db, char* p_en, time_t p_date) {
  return tarrow::exec_bound(
      p_db, __func__, "update hour set processed = 0 where en = ? and processed = 1 and date >= ?;",
      {p_en, (long long)p_date});
}

// Stores a calculated day as an insert or an update, then marks later days dirty when the running
// total moved. Returns -1 or -2 for null arguments, otherwise the result of the last statement
// run. p_write itself is changed by the cut to whole minutes.
extern "C" int32 hour_write(sqlite3* p_db, hour_type* p_write) {
  if (!p_db) {
    TV("p_db = NULL \n");
    return -1;
  }
  if (!p_write) {
    TV("p_write = NULL \n");
    return -2;
  }
  // Cuts seconds before the comparison in hour_update, so that leftover seconds do not look like a
  // change. 3659 becomes 3600, and -90 becomes -60, since % keeps the sign and the cut goes
  // towards zero.
  for (int32 n = 1; n <= 10; n++) *hours_slot(p_write, n) -= *hours_slot(p_write, n) % 60;
  p_write->lunch -= p_write->lunch % 60;
  p_write->runningtotal -= p_write->runningtotal % 60;
  hour_type stored;
  // The zeroed record gives strcpycalloc null texts to start from, and lets the frees at the end
  // run even when no row was read.
  memset(&stored, 0, sizeof stored);
  int32 rc = 0;
  bool ripple = false;
  if (hour_read(p_db, &stored, p_write->en, p_write->date) < 0) {
    TV("Inserting Hour record \n");
    rc = hour_insert(p_db, p_write);
    // A missing row counts as a total of 0, so inserting a day with a zero total changes nothing
    // for later days.
    ripple = p_write->runningtotal != 0;
  } else {
    TV("updating hour record \n");
    rc = hour_update(p_db, p_write, &stored);
    ripple = p_write->runningtotal != stored.runningtotal;
  }
  // Adding one second leaves out the row just written. Starting at the date itself would mark it
  // dirty again and the day would never settle.
  if (rc == 0 && ripple) rc = hour_set_dirty(p_db, p_write->en, p_write->date + 1);
  free(stored.en);
  free(stored.desc);
  free(stored.clockings);
  free(stored.expected);
  return rc;
}

// Returns 0 also when nothing is waiting, so callers must check for id 0, set before the query.
// The earliest date comes first, so a changed total works its way forward day by day.
extern "C" int32 get_unprocessed_hour(sqlite3* p_db, hour_type* p_hour) {
  if (!p_hour) {
    TV("p_hour = NULL \n");
    return -1;
  }
  p_hour->id = 0;
  char* sql = sqlite3_mprintf(
      "select id, en, date from hour where processed = 0 or processed is null order by date "
      "limit 1;");
  int rc = tarrow::each_row(p_db, __func__, sql, [&](sqlite3_stmt* st) {
    int32 id = 0, date = 0;
    const char* en = nullptr;
    vindle_get_row_fields(st, 3, &id, &en, &date);
    p_hour->id = id;
    p_hour->en = strcpycalloc(p_hour->en, nz(en));
    p_hour->date = date;
    TV("Got Unprocessed Hour : id=%d, en=%s, date=%d \n", id, p_hour->en, date);
    return false;
  });
  return rc == 0 ? 0 : -1;
}

// Takes the latest row on or before p_time, that day included. An orrunningtotal other than -1
// wins: with a runningtotal of 3600, an override of 7200 gives 7200 and -1 gives 3600. No row
// gives 0.
extern "C" int32 hour_get_running_total(sqlite3* p_db, char* p_en, time_t p_time) {
  if (!p_en) {
    TV("p_en = NULL \n");
    return -1;
  }
  int32 total = 0;
  int rc = tarrow::each_row_bound(p_db, __func__,
      "select runningtotal, orrunningtotal from hour where en = ? and date <= ? order by "
      "date desc limit 1;",
      {p_en, (long long)p_time}, [&](sqlite3_stmt* st) {
    int32 rt = 0, ort = 0;
    vindle_get_row_fields(st, 2, &rt, &ort);
    total = ort != -1 ? ort : rt;
    return false;
  });
  return rc == 0 ? total : -1;
}
