// Hours calculation of one employee-day.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "tarrow_int.h"

namespace {

// Maps categories 1 to 10 to their fields. Any other number gives null, which makes
// apply_add_hours do nothing and apply_get_hours return 0, so time booked to such a category
// disappears without an error.
int32* hours_slot(hour_type* p, int32 p_cat) {
  if (!p || p_cat < 1 || p_cat > 10) return nullptr;
  int32* slots[10] = {&p->hours1, &p->hours2, &p->hours3, &p->hours4, &p->hours5,
                      &p->hours6, &p->hours7, &p->hours8, &p->hours9, &p->hours10};
  return slots[p_cat - 1];
}

// -1 on the employee means the global value applies; 0 is a choice of its own and overrides it.
int32 pick(int32 p_emp, int32 p_glo) { return p_emp == -1 ? p_glo : p_emp; }

const char* day_name(const glorules_type* g, int32 p_day) {
  const char* names[7] = {g->sunday,   g->monday, g->tuesday, g->wednesday,
                          g->thursday, g->friday, g->saturday};
  return names[p_day];
}

// Moves time between the day's category and the two overtime categories to bring the day to its
// expected time. Each branch takes away what it adds, so the total stays the same. The three
// categories must differ, or one slot would be counted twice.
void balance(const dayrules_type* d, hour_type* h, int32 daycat, int32 otcat, int32 ot2cat) {
  int32 n = apply_get_hours(h, daycat);
  int32 o = apply_get_hours(h, otcat);
  int32 o2 = apply_get_hours(h, ot2cat);
  int32 diff = d->expected - n;
  TV("Daily Balancing: Normal:%d Overtime:%d Overtime2:%d Expected:%d Difference:%d \n", n, o, o2,
     d->expected, diff);
  if (diff <= 0) {
    if (o2 > 0) {
      apply_add_hours(h, diff, daycat);
      apply_add_hours(h, -diff, ot2cat);
      return;
    }
    // diff is zero or negative here, so this adds the surplus to overtime. With 3000 overtime, a
    // surplus of 1200 and a maximum of 3600, over is 4200: overtime ends at 3600 and 600 goes to
    // overtime2. The cap also applies when the surplus is 0.
    int32 over = o - diff;
    TV("over:%d otmax:%d\n", over, d->overtimemax);
    apply_add_hours(h, diff, daycat);
    if (over > d->overtimemax) {
      apply_add_hours(h, d->overtimemax - o, otcat);
      apply_add_hours(h, over - d->overtimemax, ot2cat);
    } else {
      apply_add_hours(h, -diff, otcat);
    }
    return;
  }
  // A short day is filled from overtime2 first, then from overtime. If 3600 is missing with 1000
  // in overtime2 and 2000 in overtime, both are emptied and the day gains 3000.
  if (o2 == 0) {
    int32 m = std::min(o, diff);
    apply_add_hours(h, m, daycat);
    apply_add_hours(h, -m, otcat);
  } else if (o2 >= diff) {
    apply_add_hours(h, diff, daycat);
    apply_add_hours(h, -diff, ot2cat);
  } else {
    // The day gains what the overtime categories give up, no more.
    int32 m = std::min(o, diff - o2);
    apply_add_hours(h, -o2, ot2cat);
    apply_add_hours(h, -m, otcat);
    apply_add_hours(h, o2 + m, daycat);
  }
}

}  // namespace

extern "C" void apply_add_hours(hour_type* p_hour, int32 p_time, int32 p_cat) {
  int32* slot = hours_slot(p_hour, p_cat);
  if (!slot) return;
  TV("Adding %d time to category %d \n", p_time, p_cat);
  *slot += p_time;
}

extern "C" int32 apply_get_hours(hour_type* p_hour, int32 p_cat) {
  int32* slot = hours_slot(p_hour, p_cat);
  return slot ? *slot : 0;
}

extern "C" void apply_round_clockings(glorules_type* p_glorules, emprules_type* p_emprules,
                                      clocking_type* p_firstclocking) {
  if (!p_glorules) {
    TV("p_glorules = NULL \n");
    return;
  }
  if (!p_emprules) {
    TV("p_emprules = NULL \n");
    return;
  }
  // The global rule is also the main switch: at 0 or below nobody's clockings are rounded, even
  // with an employee rule set.
  if (p_glorules->rounding <= 0) {
    TV("p_glorules->rounding <= 0 \n");
    return;
  }
  int32 r;
  if (p_emprules->rounding >= 0) {
    r = p_emprules->rounding;
    TV("Employee Rounding Rule applies, Rounding = %d minutes \n", r);
  } else {
    r = p_glorules->rounding;
    TV("Global Rounding Rule applies, Rounding = %d minutes \n", r);
  }
  time_t step = time_t(r) * 60;
  if (step == 0) return;
  // Rounds to the nearest step, halves upward: with 15 minutes, 08:07:29 becomes 08:00 and
  // 08:07:30 becomes 08:15. The list itself is changed, so later steps see the rounded times.
  for (clocking_type* c = p_firstclocking; c; c = c->next) c->t = (c->t + step / 2) / step * step;
}

extern "C" char* apply_summarise_clockings(clocking_type* p_firstclocking) {
  if (!p_firstclocking) {
    TV("p_FirstClocking = NULL \n");
    return nullptr;
  }
  // Skips rejected clockings, and the first accepted one if it is not an IN. Rejected ones leave
  // the flag alone, so an OUT behind them still counts as leading. Both passes need this same
  // test, since the first sizes the buffer the second fills.
  auto counted = [](clocking_type* c, bool& first) {
    if (c->reject) return false;
    bool leading = first;
    first = false;
    return !(leading && c->dir != 1);
  };
  size_t n = 0;
  bool first = true;
  for (clocking_type* c = p_firstclocking; c; c = c->next)
    if (counted(c, first)) n++;
  // Eight bytes per entry: direction, dash, five for the time and a space. If no clocking counts,
  // the result is an empty string rather than null. The caller owns it.
  char* text = static_cast<char*>(calloc(n * 8 + 1, 1));
  if (!text) {
    TE("text calloc failed\n");
    return nullptr;
  }
  char* at = text;
  first = true;
  for (clocking_type* c = p_firstclocking; c; c = c->next) {
    if (!counted(c, first)) continue;
    at[0] = c->dir == 1 ? 'I' : 'O';
    at[1] = '-';
    timetotext(at + 2, c->t);
    at[7] = ' ';
    at += 8;
  }
  return text;
}

extern "C" char* apply_summarise_expected(dayrules_type* p_dayrules) {
  if (!p_dayrules) {
    TV("p_dayrules = NULL \n");
    return nullptr;
  }
  if (p_dayrules->start == 0 && p_dayrules->end == 0) return nullptr;
  char* text = static_cast<char*>(calloc(24, 1));
  if (!text) {
    TE("text calloc failed\n");
    return nullptr;
  }
  // The copy brings 23 characters without a terminator; the zeroed 24th byte ends the string. The
  // times go in at offsets 2, 10 and 18.
  memcpy(text, "I-      O-      L-     ", 23);
  timetotext(text + 2, p_dayrules->start);
  timetotext(text + 10, p_dayrules->end);
  timetotext(text + 18, p_dayrules->lunch);
  return text;
}

extern "C" int32 apply_time_worked(time_t p_date, int32 p_from, int32 p_to,
                                   clocking_type* p_firstclocking, int32 p_autoend) {
  // Times are seconds from the start of p_date, so an OUT after midnight is above 86400. The list
  // must be in time order, because the loop stops at the first clocking past the slot.
  time_t day = datepart(p_date);
  int32 worked = 0, intime = 0, outtime = 0;
  // An open IN is tracked apart from its time: an OUT without an IN adds
  // nothing, and an IN moved to a slot starting at 0 is still open.
  bool inopen = false;
  for (clocking_type* c = p_firstclocking; c; c = c->next) {
    int32 t = int32(c->t - day);
    if (c->reject) {
      TV("%d clocking set as rejected, %d \n", c->id, t);
      continue;
    }
    if (c->dir == 1) {
      intime = t;
      inopen = true;
      TV("In clocking found at %d, timeofday=%d \n", t, timeofday(c->t));
      if (intime > p_to) {
        TV("After end of slot \n");
        intime = 0;
        inopen = false;
        break;
      }
      if (intime < p_from) {
        intime = p_from;
        TV("before start of slot - moved to %d \n", intime);
      }
    } else {
      outtime = t;
      TV("Out clocking found at %d, timeofday=%d \n", t, timeofday(c->t));
      // With a slot of 08:00 to 16:30, an IN at 07:30 and an OUT at 17:00 are clamped to the slot
      // and add 30600. An OUT before the slot fails this test, as its IN was already moved up to
      // p_from.
      if (inopen && intime < outtime) {
        if (outtime > p_to) {
          outtime = p_to;
          TV("After end of slot - moved to %d \n", outtime);
        }
        worked += outtime - intime;
        TV("Time added: Accumulated time now %d \n", worked);
      }
      intime = 0;
      inopen = false;
    }
    if (outtime >= p_to) {
      TV("Finished inside slot \n");
      break;
    }
    TV("Moving to next clocking \n");
  }
  TV("intime = %d and AutoEnd = %d \n", intime, p_autoend);
  if (inopen && intime > 0 && p_autoend == 1) worked += p_to - intime;
  return worked;
}

extern "C" int32 apply_all(sqlite3* p_db, glorules_type* p_glorules, emprules_type* p_emprules,
                           dayrules_type* p_dayrules, clocking_type* p_firstclocking,
                           hour_type* p_hour, time_t p_time) {
  if (!p_glorules || !p_emprules || !p_dayrules) return -1;
  if (!p_hour) return -2;
  glorules_type* g = p_glorules;
  emprules_type* e = p_emprules;
  dayrules_type* d = p_dayrules;
  hour_type* h = p_hour;

  h->id = 0;
  h->processed = 1;
  h->en = strcpycalloc(h->en, e->en);
  h->date = int32(datepart(p_time));
  h->desc = static_cast<char*>(safefree(h->desc));
  h->clockings = static_cast<char*>(safefree(h->clockings));
  h->expected = static_cast<char*>(safefree(h->expected));
  for (int32 n = 1; n <= 10; n++) *hours_slot(h, n) = 0;
  h->lunch = h->orlunch = h->awol = h->runningtotal = 0;

  // Rounding must run before the summary and the slot calculations, so that the text and the hours
  // rest on the same times.
  apply_round_clockings(g, e, p_firstclocking);
  h->clockings = apply_summarise_clockings(p_firstclocking);
  h->expected = apply_summarise_expected(d);
  // Looks only at whether the list is empty, so a day with nothing but rejected clockings is not
  // marked.
  h->awol = !p_firstclocking && d->expected > 0 && d->holiday < 1 && d->leavetype < 1;

  if (d->holiday >= 1) {
    TV("Is a Holiday = %s. Holiday cat is %d expected is %d \n", tarrow::nz(d->holidaytext),
       g->holidaycat, d->expected);
    apply_add_hours(h, d->expected, g->holidaycat);
  } else if (d->leavetype >= 1) {
    TV("Is on Leave = %d. Leave cat is %d expected is %d partial=%d \n", d->leavetype, d->leavecat,
       d->expected, d->leavepartial);
    // leavepartial is a percentage: 50 of 28800 books 14400. The product is formed in 64 bits
    // because it can exceed int32 before the division. With leaveflexi set, the same amount is
    // also taken from the variance category.
    apply_add_hours(h, int32((long long)d->expected * d->leavepartial / 100), d->leavecat);
    if (d->leaveflexi > 0)
      apply_add_hours(h, int32((long long)d->leavepartial * -d->expected / 100), g->variancecat);
  }
  const char* desc = d->holiday >= 1     ? d->holidaytext
                     : d->leavetype >= 1 ? d->leavetext
                                         : day_name(g, dayofweek(p_time));
  h->desc = strcpycalloc(nullptr, desc);

  if (p_firstclocking) {
    int32 weekday = dayofweek(p_time);
    int32 daycat = weekday == 0 ? g->suncat : weekday == 6 ? g->satcat : g->normalcat;
    // Passed to the first two slots only; the overtime slots get 0, so a missing OUT never earns
    // overtime.
    int32 autoend = pick(e->autoendday, g->autoendday) == 1 ? 1 : 0;
    // The four slots join end to end up to 172800, the end of the following day. With limits
    // 08:00, 16:30 and 17:30, work from 07:30 to 18:00 splits into 1800 extra, 30600 day, 3600
    // overtime and 1800 overtime2.
    apply_add_hours(h, apply_time_worked(p_time, 0, d->start, p_firstclocking, autoend),
                    g->extracat);
    apply_add_hours(h, apply_time_worked(p_time, d->start, d->end, p_firstclocking, autoend),
                    daycat);
    apply_add_hours(h, apply_time_worked(p_time, d->end, d->overtimeend, p_firstclocking, 0),
                    g->overtimecat);
    apply_add_hours(h, apply_time_worked(p_time, d->overtimeend, 172800, p_firstclocking, 0),
                    g->overtime2cat);
    // Lunch comes off before balancing, so the expected time is compared with net time.
    if (d->lunch != 0) {
      int32 n = apply_get_hours(h, daycat);
      TV("Normaltime = % d Lunchtime %d \n", n, d->lunch);
      // A lunch at least as long as the day's time takes all of it, on
      // every weekday.
      int32 deduct = d->lunch < n ? d->lunch : n;
      apply_add_hours(h, -deduct, daycat);
      h->lunch = deduct;
      TV("Deducting %d for lunch \n", deduct);
    }
    if (pick(e->balancing, g->balancing) > 0 && daycat != g->overtimecat &&
        daycat != g->overtime2cat && d->expected > 0)
      balance(d, h, daycat, g->overtimecat, g->overtime2cat);
  }

  TV("flexitime \n");
  // The variance is the day's total less the expected time, added to any leave deduction made
  // above. hours1 and hours9 stay out of the sum.
  apply_add_hours(h,
                  h->hours2 + h->hours3 + h->hours4 + h->hours5 + h->hours6 + h->hours7 +
                      h->hours8 + h->hours10 - d->expected,
                  g->variancecat);

  if (pick(e->runningtotals, g->runningtotals) > 0) {
    int32 cat9 = hour_read_orcat9(p_db, h->en, h->date);
    if (cat9 == -1) cat9 = h->hours9;
    // The earlier total is asked for as of one second before this day, so the day's own share is
    // not counted twice.
    h->runningtotal = cat9 + hour_get_running_total(p_db, h->en, h->date - 1);
    TV("p_hour->runningtotal=%d, cat9=%d\n", h->runningtotal, cat9);
  }

  // Thresholds come last, so flexitime and the running total use the full hours. A category below
  // its threshold is cleared, not reduced: at 900, a value of 899 becomes 0 and 900 stays.
  const int32 thresholds[10] = {g->dailythreshold1, g->dailythreshold2, g->dailythreshold3,
                                g->dailythreshold4, g->dailythreshold5, g->dailythreshold6,
                                g->dailythreshold7, g->dailythreshold8, g->dailythreshold9,
                                g->dailythreshold10};
  for (int32 n = 1; n <= 10; n++)
    if (thresholds[n - 1] > 0 && *hours_slot(h, n) < thresholds[n - 1]) *hours_slot(h, n) = 0;
  return 0;
}
