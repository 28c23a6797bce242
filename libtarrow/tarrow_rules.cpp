// Global rules (gloproc), weekly employee rules (empproc) and the rules of
// one employee-day with its processing window, holiday and leave.
#include <stdlib.h>

#include "tarrow_int.h"

using tarrow::each_row;

namespace {

// The index follows dayofweek, with 0 for Sunday. Used only when gloproc has no row.
const char* const kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};

// Returns the address of the field so that strcpycalloc's result can be stored back. p_day must be
// 0 to 6.
char** day_name_slot(glorules_type* p, int32 p_day) {
  char** slots[7] = {&p->sunday,   &p->monday, &p->tuesday, &p->wednesday,
                     &p->thursday, &p->friday, &p->saturday};
  return slots[p_day];
}

// The five rules of a weekday (0 Sunday): start, end, lunch, expected, otmax.
int32* day_rules(emprules_type* p, int32 p_day) {
  // Callers index the result from 0 to 4, which relies on emprules_type keeping the five int32
  // fields of a weekday next to each other in this order. Adding or moving a field there would
  // shift the rules unnoticed.
  int32* firsts[7] = {&p->sunstart, &p->monstart, &p->tuestart, &p->wedstart,
                      &p->thustart, &p->fristart, &p->satstart};
  return firsts[p_day];
}

// Sets the rules for an employee without an empproc row. Start 0 and end 86400 make prime_day's
// window exactly the local day: the middle is 43200, so it runs from date to date + 86400.
// Rounding -1 takes the global value, while the three zeros are settings of their own and do not.
void emp_no_row(emprules_type* p) {
  for (int32 d = 0; d < 7; d++) {
    int32* r = day_rules(p, d);
    r[0] = 0;
    r[1] = 86400;
    r[2] = 0;
    r[3] = 0;
    r[4] = 86400;
  }
  p->balancing = 0;
  p->runningtotals = 0;
  p->autoendday = 0;
  p->rounding = -1;
}

}  // namespace

// Sets defaults first and lets a gloproc row overwrite them, so a missing row is no error and
// still returns 0. autoproc and normalcat get no default: without a row they keep what the record
// held, which is 0 in a fresh one.
extern "C" int32 rules_read_glo(sqlite3* p_db, glorules_type* p_rules) {
  if (!p_rules) {
    TV("rules_read_glo : p_rules is NULL \n");
    return -1;
  }
  glorules_type* g = p_rules;
  g->balancing = 1;
  g->rounding = 15;
  g->extracat = 1;
  g->overtimecat = 3;
  g->satcat = 4;
  g->suncat = 5;
  g->holidaycat = 6;
  g->variancecat = 9;
  g->overtime2cat = 10;
  g->autoendday = 1;
  g->runningtotals = 0;
  g->lastdate = 0;
  // One table of addresses serves both the reset and the row read below, which keeps the threshold
  // order the same in both.
  int32* thresholds[10] = {&g->dailythreshold1, &g->dailythreshold2, &g->dailythreshold3,
                           &g->dailythreshold4, &g->dailythreshold5, &g->dailythreshold6,
                           &g->dailythreshold7, &g->dailythreshold8, &g->dailythreshold9,
                           &g->dailythreshold10};
  for (int32* t : thresholds) *t = 0;
  int rows = 0;
  char* sql = sqlite3_mprintf(
      "select autoproc, balancing, rounding, extracat, normalcat, overtimecat, satcat, suncat, "
      "holidaycat, variancecat, overtime2cat, sunday, monday, tuesday, wednesday, thursday, "
      "friday, saturday, lastdate, autoendday, runningtotals, threshold1, threshold2, "
      "threshold3, threshold4, threshold5, threshold6, threshold7, threshold8, threshold9, "
      "threshold10 from gloproc where deleted = 0;");
  int rc = each_row(p_db, __func__, sql, [&](sqlite3_stmt* st) {
    const char* names[7] = {nullptr};
    int32 lastdate = 0;
    vindle_get_row_fields(st, 31, &g->autoproc, &g->balancing, &g->rounding, &g->extracat,
                          &g->normalcat, &g->overtimecat, &g->satcat, &g->suncat, &g->holidaycat,
                          &g->variancecat, &g->overtime2cat, &names[0], &names[1], &names[2],
                          &names[3], &names[4], &names[5], &names[6], &lastdate, &g->autoendday,
                          &g->runningtotals, thresholds[0], thresholds[1], thresholds[2],
                          thresholds[3], thresholds[4], thresholds[5], thresholds[6],
                          thresholds[7], thresholds[8], thresholds[9]);
    // Copied inside the callback because the name pointers belong to the current row.
    for (int32 d = 0; d < 7; d++) {
      char** slot = day_name_slot(g, d);
      *slot = strcpycalloc(*slot, names[d]);
    }
    // Keeps the form the record promises, day start plus one second: 1700050000 becomes 1700006400
    // + 1 = 1700006401.
    g->lastdate = datepart(lastdate) + 1;
    TV("READING: GloProc found. LastDate=%d \n", int(g->lastdate));
    rows++;
    return true;
  });
  if (rc != 0) return -1;
  if (rows == 0) {
    for (int32 d = 0; d < 7; d++) {
      char** slot = day_name_slot(g, d);
      *slot = strcpycalloc(*slot, kDayNames[d]);
    }
  }
  // Without a row lastdate is still the 0 set above, so the starting day is derived from the
  // clockings instead.
  if (g->lastdate == 0) {
    time_t first = get_first_clocking_time(p_db, nullptr);
    TV("first clocking time = %d \n", int(first));
    g->lastdate = datepart(first) + 1;
    TV("last date = %d \n", int(g->lastdate));
  }
  return 0;
}

// The update has no where clause, so it reaches all gloproc rows, and matching none still counts
// as success. Returns 1 on failure, unlike the negative codes used elsewhere here.
extern "C" int32 rules_write_lastdate(sqlite3* p_db, time_t p_lastdate) {
  char* sql = sqlite3_mprintf("update gloproc set lastdate = %lld;", (long long)p_lastdate);
  if (tarrow::exec(p_db, __func__, sql) != 0) {
    TE("rules_write_lastdate: lastdate %lld not written\n", (long long)p_lastdate);
    return 1;
  }
  return 0;
}

// Loads the weekly rules of one employee over the defaults from emp_no_row. Returns 0 even when no
// row exists, and -1 when the statement could not be prepared.
extern "C" int32 rules_read_emp(sqlite3* p_db, char* p_en, emprules_type* p_emprules) {
  tarrow::throttle();
  emprules_type* e = p_emprules;
  emp_no_row(e);
  int rc = tarrow::each_row_bound(p_db, __func__,
      "select monstart, monend, monlunch, monexpected, monotmax, tuestart, tueend, tuelunch, "
      "tueexpected, tueotmax, wedstart, wedend, wedlunch, wedexpected, wedotmax, thustart, "
      "thuend, thulunch, thuexpected, thuotmax, fristart, friend, frilunch, friexpected, "
      "friotmax, satstart, satend, satlunch, satexpected, satotmax, sunstart, sunend, sunlunch, "
      "sunexpected, sunotmax, balancing, runningtotals, autoendday, rounding from empproc "
      "where en = ? and deleted = 0 limit 1;",
      {p_en}, [&](sqlite3_stmt* st) {
    vindle_get_row_fields(
        st, 39, &e->monstart, &e->monend, &e->monlunch, &e->monexpected, &e->monotmax,
        &e->tuestart, &e->tueend, &e->tuelunch, &e->tueexpected, &e->tueotmax, &e->wedstart,
        &e->wedend, &e->wedlunch, &e->wedexpected, &e->wedotmax, &e->thustart, &e->thuend,
        &e->thulunch, &e->thuexpected, &e->thuotmax, &e->fristart, &e->fri_end, &e->frilunch,
        &e->friexpected, &e->friotmax, &e->satstart, &e->satend, &e->satlunch, &e->satexpected,
        &e->satotmax, &e->sunstart, &e->sunend, &e->sunlunch, &e->sunexpected, &e->sunotmax,
        &e->balancing, &e->runningtotals, &e->autoendday, &e->rounding);
    return false;
  });
  if (rc != 0) {
    // en tells read_get_emp whose rules the record holds. Dropping it after a failure forces a new
    // read next time.
    e->en = static_cast<char*>(safefree(e->en));
    return -1;
  }
  // Set even when no row was found, so the defaults are remembered for this employee without
  // another query.
  e->en = strcpycalloc(e->en, p_en);
  // Negative values mean not set: start, end, lunch and expected become 0, while the overtime
  // maximum becomes a whole day. A stored -1 as maximum thus gives 86400, not 0.
  for (int32 d = 0; d < 7; d++) {
    int32* r = day_rules(e, d);
    for (int32 i = 0; i < 4; i++)
      if (r[i] < 0) r[i] = 0;
    if (r[4] < 0) r[4] = 86400;
  }
  TV("rules loaded : %d %d \n", e->monstart, e->monend);
  return 0;
}

// Prepares the rules of one employee-day. Weekly rules are read only when the employee changes;
// the day part is worked out on each call. -3 stands for null day rules as well as for a failed
// read.
extern "C" int32 read_get_emp(sqlite3* p_db, char* p_en, time_t p_time, dayrules_type* p_dayrules,
                              emprules_type* p_emprules) {
  if (!p_db) {
    TV("read_get_emp: p_db NULL \n");
    return -1;
  }
  if (!p_en) {
    TV("read_get_emp: p_en NULL \n");
    return -2;
  }
  if (!p_dayrules) {
    TV("read_get_emp: p_dayrules NULL \n");
    return -3;
  }
  if (!p_emprules) {
    TV("read_get_emp: p_emprules NULL \n");
    return -4;
  }
  if (safestrcmp(p_en, p_emprules->en) != 0) {
    // Cleared before the read, so a failure cannot leave the previous employee's name on a partly
    // filled record.
    p_emprules->en = static_cast<char*>(safefree(p_emprules->en));
    if (rules_read_emp(p_db, p_en, p_emprules) != 0) return -3;
    TV("after rules read emp: en= %s \n", tarrow::nz(p_emprules->en));
  }
  prime_day(p_db, p_en, p_time, p_dayrules, p_emprules, 0);
  return 0;
}

extern "C" void prime_day(sqlite3* p_db, char* p_en, time_t p_time, dayrules_type* p_dayrules,
                          emprules_type* p_emprules, int32 p_offset) {
  if (!p_db) {
    TV("p_db = NULL \n");
    return;
  }
  if (!p_en) {
    TV("p_en = NULL \n");
    return;
  }
  if (!p_dayrules) {
    TV("p_dayrules = NULL \n");
    return;
  }
  if (!p_emprules) {
    TV("p_emprules = NULL \n");
    return;
  }
  dayrules_type* d = p_dayrules;
  int32 weekday = dayofweek(p_time);
  int32 date = int32(datepart(p_time));
  const int32* r = day_rules(p_emprules, weekday);
  // Adding 6 modulo 7 steps back one weekday without going negative: Sunday 0 gives 6, Saturday.
  const int32* prev = day_rules(p_emprules, (weekday + 6) % 7);
  d->start = r[0];
  d->end = r[1];
  d->lunch = r[2];
  d->expected = r[3];
  d->overtimemax = r[4];
  // Overtime is counted from the end of the shift: an end of 61200 with a maximum of 7200 gives
  // 68400.
  d->overtimeend = r[1] + r[4];
  // The override replaces the weekday's lunch only when it is 0 or more, so a stored 0 means no
  // lunch while -1 keeps the rule.
  if (!(p_offset & 8)) {
    int32 orlunch = hour_read_orlunch(p_db, p_en, date);
    if (orlunch >= 0) d->lunch = orlunch;
  }
  TV("daynum = %d, start=%d end=%d \n", weekday, d->start, d->end);
  // A day without a shift normally spans the local day. If the previous weekday ran past midnight,
  // it starts at that shift's end: 79200 to 21600 the day before gives from = date + 21600.
  if (d->start == 0 && d->end == 0) {
    d->from = prev[1] < prev[0] ? date + prev[1] : date;
    d->to = date + 86400;
  } else {
    // An end before the start lies on the next day. Both ends must move before the middle is
    // taken: 79200 to 21600 becomes 79200 to 108000, with its middle at 93600 instead of 50400.
    if (d->end < d->start) {
      d->end += 86400;
      d->overtimeend += 86400;
    }
    // The window is 24 hours centred on the shift, leaving equal room for early and late
    // clockings. A shift from 32400 to 61200 has its middle at 46800, so the window runs from date
    // + 3600 to date + 90000, 01:00 the next day.
    int32 mid = (d->start + d->end) / 2;
    d->from = date + mid - 43200;
    d->to = date + mid + 43200;
  }
  // With flag 4 the holiday and leave fields keep whatever they held, so such a caller may use
  // only the shift and window fields.
  if (p_offset & 4) return;
  cache_holiday_type* h = cache_get_holiday_by_date(p_time);
  if (h) {
    d->holiday = h->id;
    d->holidaytext = strcpycalloc(d->holidaytext, h->text);
  } else {
    // The record is reused from day to day, so a day without a holiday must clear what an earlier
    // one left.
    d->holiday = 0;
    d->holidaytext = static_cast<char*>(safefree(d->holidaytext));
  }
  TV("checking for leave \n");
  cache_leave_type* l = cache_get_leave_by_date(p_db, p_en, date);
  if (l) {
    d->leavetype = l->type;
    d->leavepartial = l->partial;
    cache_leavetype_type* lt = cache_get_leavetype_by_id(l->type);
    if (lt) {
      d->leavepaid = lt->paid;
      d->leaveflexi = lt->flexi;
      d->leavecat = lt->cat;
      d->leavetext = strcpycalloc(d->leavetext, lt->desc);
    } else {
      // Leave whose type is not in the cache still counts, as paid, not flexi, in category 7 and
      // without a text.
      d->leavepaid = 1;
      d->leaveflexi = 0;
      d->leavecat = 7;
      d->leavetext = static_cast<char*>(safefree(d->leavetext));
    }
    TV("leave found %d -- %s \n", d->leavetype, tarrow::nz(d->leavetext));
  } else {
    // Only the type is reset. The other leave fields may still describe an earlier day, so
    // leavetype must be checked before they are used.
    d->leavetype = 0;
  }
  TV("leave check complete \n");
}

// Sets mustbeoutby to the end of the first window, among yesterday, today and tomorrow, that has
// not passed at p_time. It works on records of its own, so the shared rules of the day being
// processed stay as they are.
extern "C" int32 rules_read_outby(sqlite3* p_db, cache_emp_type* p_emp, time_t p_time) {
  emprules_type* e = static_cast<emprules_type*>(calloc(1, sizeof(emprules_type)));
  dayrules_type* d = static_cast<dayrules_type*>(calloc(1, sizeof(dayrules_type)));
  if (!p_emp) {
    free(e);
    free(d);
    return -1;
  }
  if (!e || !d) {
    free(e);
    free(d);
    TE("Error: Out of memory in rules_read_outby()\n");
    return -1;
  }
  rules_read_emp(p_db, p_emp->en, e);
  // Yesterday comes first because its window can reach into today: with a shift from 09:00 to
  // 17:00 it ends at 01:00, which still applies at 00:30. The 12 is 4 + 8, window only and no
  // lunch query.
  prime_day(p_db, p_emp->en, p_time - 86400, d, e, 12);
  p_emp->mustbeoutby = d->to;
  TV("checked yesterday - out time is %d, time now is %d \n", int(p_emp->mustbeoutby), int(p_time));
  if (p_emp->mustbeoutby < p_time) {
    prime_day(p_db, p_emp->en, p_time, d, e, 12);
    p_emp->mustbeoutby = d->to;
    TV("checked today - out time is %d, time now is %d \n", int(p_emp->mustbeoutby), int(p_time));
  }
  // Early shifts need tomorrow: from 00:00 to 06:00 the window closes at 15:00, so at 16:00
  // today's end has passed too and the next one is 15:00 tomorrow.
  if (p_emp->mustbeoutby < p_time) {
    prime_day(p_db, p_emp->en, p_time + 86400, d, e, 12);
    p_emp->mustbeoutby = d->to;
    TV("checked tomorrow - out time is %d, time now is %d \n", int(p_emp->mustbeoutby),
       int(p_time));
  }
  free(e->en);
  free(e);
  free(d->holidaytext);
  free(d->leavetext);
  free(d);
  return 0;
}
