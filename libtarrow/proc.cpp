// Host interface: working records, loads, one employee-day, and the
// waiting-work operations.
#include <stdlib.h>

#include "tarrow_int.h"

extern "C" {
// These four records are shared by every calculated day and overwritten each time. They stay null
// until proc_init, though proc_load allocates the global rules itself if needed.
glorules_type* gglorules = nullptr;
// Doubles as a one-employee cache: read_get_emp rereads the rules only when the en held here
// differs.
emprules_type* gemprules = nullptr;
dayrules_type* gdayrules = nullptr;
hour_type* ghour = nullptr;
}

namespace {

// Set while proc_waiting_clocking holds its own transaction: a failed day
// then rolls back the whole unit, so the days need no savepoints.
bool gUnitTxn = false;

// Tests bit 1 only: autoproc 1 and 3 are on, 0 and 2 are off. Missing rules count as off.
bool processing_on() { return gglorules && (gglorules->autoproc & 1); }

// A table found empty earlier in this pass, with nothing committed to the
// database by anybody else since, is empty still: not read again.
struct EmptyRead {
  unsigned pass = 0;
  long long version = -1;
  // Pass 0 means nothing was noted, and a negative version means the data version could not be
  // had. Either way the table is read again.
  bool holds(long long p_version) const {
    return pass != 0 && pass == tarrow::pass_id() && version >= 0 && version == p_version;
  }
};
EmptyRead gNoLeaveTypes, gNoHolidays;

// Zeroed memory matters because the text fields must start as null. The result is null when memory
// runs out.
template <typename T>
T* zalloc() {
  return static_cast<T*>(calloc(1, sizeof(T)));
}

// One employee-day; true only when every step completed, none cut short
// by a failing statement (a busy database, a failed hour write).
bool process_day(sqlite3* p_db, char* p_en, time_t p_time) {
  TV("Processing: Start p_time=%s (%d)\n", log_format_time(gTime1, p_time), int(p_time));
  // Cleared here so that a fault left by earlier work does not fail this day.
  tarrow::gStepFault = 0;
  // One transaction per day: the hour row and the processed marks land
  // together or not at all.  Inside the host's transaction a savepoint
  // undoes a failed day alone.
  tarrow::Txn txn(p_db);
  // Autocommit is also off when txn has just begun its own transaction, so the savepoint is set in
  // that case too. Only a unit held by proc_waiting_clocking goes without.
  bool nested = !gUnitTxn && p_db && !sqlite3_get_autocommit(p_db) &&
                tarrow::exec_bound(p_db, __func__, "savepoint tarrow_day;", {}) == 0;
  // Each step runs only while rc is 0, and the order is fixed: the rules give the window, the
  // window selects the clockings, and apply_all turns those into ghour for hour_write.
  int32 rc = proc_load(p_db, 0);
  if (rc == 0 && !processing_on()) rc = -10;
  if (rc == 0) rc = read_get_emp(p_db, p_en, p_time, gdayrules, gemprules);
  if (rc == 0) rc = cache_read_clocking(p_db, p_en, gdayrules->from, gdayrules->to);
  if (rc == 0) rc = apply_all(p_db, gglorules, gemprules, gdayrules, gfirstclocking, ghour, p_time);
  // A step can fail without showing in rc, so the fault flag is checked before anything calculated
  // from partial reads is stored.
  if (rc == 0 && tarrow::gStepFault) rc = -11;
  if (rc == 0) rc = hour_write(p_db, ghour);
  if (rc == 0) {
    cache_update_clockings(p_db);
    cache_free_clocking();
  }
  // The second check catches faults raised while the hour row and the clocking marks were written.
  if (rc == 0 && tarrow::gStepFault) rc = -11;
  if (nested) {
    // In SQLite "rollback to" undoes the work but keeps the savepoint open, so the release must
    // follow in both cases.
    if (rc != 0) tarrow::exec_bound(p_db, __func__, "rollback to tarrow_day;", {});
    tarrow::exec_bound(p_db, __func__, "release tarrow_day;", {});
  }
  if (rc == 0 && !txn.commit()) rc = -12;
  TV("proc_process returning %d \n", rc);
  return rc == 0;
}

}  // namespace

// Allocates only what is still null, so a repeated call keeps the loaded rules.
extern "C" void proc_init(int32 argc, const char** argv) {
  (void)argc;
  (void)argv;
  if (!gglorules) gglorules = zalloc<glorules_type>();
  if (!gdayrules) gdayrules = zalloc<dayrules_type>();
  if (!gemprules) gemprules = zalloc<emprules_type>();
  if (!ghour) ghour = zalloc<hour_type>();
  TV("proc_init \n");
}

// The value is a duration, not a flag: 1 asks for a pause of one microsecond, while 0 brings back
// the one-second pause.
extern "C" void proc_fast_processing(int32 is_fast) { gProcFast = is_fast; }

// With p_force 1 everything is read again; any other value fills only lists that are empty.
// Returns 0, or a negative code naming the load that failed: -1 global rules, -2 leave types, -3
// holidays, -4 employees, -5 memory.
extern "C" int32 proc_load(sqlite3* p_db, int32 p_force) {
  tarrow::Pass pass;
  watchdog_poll();
  bool forced = p_force == 1;
  if (!gglorules) {
    TV("READING: GGLORULES=NULL \n");
    gglorules = zalloc<glorules_type>();
    if (!gglorules) {
      TE("gglorules calloc failed.\n");
      return -5;
    }
  }
  // The global rules are read only when forced. Until then the record is all zero and processing
  // counts as off.
  if (forced && rules_read_glo(p_db, gglorules) != 0) return -1;
  if (processing_on()) {
    long long version = -2;  // not asked yet; taken before any read
    // A filled list is reread only when forced. An empty one is reread unless it was noted empty
    // in this pass at the same data version, which spares a query per day for tables without rows.
    auto due = [&](const void* p_head, const EmptyRead& p_empty) {
      if (p_head && !forced) return false;
      if (version == -2) version = tarrow::data_version(p_db);
      return forced || !p_empty.holds(version);
    };
    auto note = [&](EmptyRead& p_empty, bool p_found_none) {
      p_empty = p_found_none ? EmptyRead{tarrow::pass_id(), version} : EmptyRead{};
    };
    if (due(gfirstleavetype, gNoLeaveTypes)) {
      if (cache_read_leavetype(p_db) != 0) {
        note(gNoLeaveTypes, false);
        TV("READING: LeaveType failed \n");
        return -2;
      }
      note(gNoLeaveTypes, !gfirstleavetype);
    }
    if (due(gfirstholiday, gNoHolidays)) {
      if (cache_read_holiday(p_db) != 0) {
        note(gNoHolidays, false);
        TV("READING: Holiday Failed\n");
        return -3;
      }
      note(gNoHolidays, !gfirstholiday);
    }
  }
  // Runs even with processing off, because the direction pass walks this list too. It comes after
  // the global rules since it needs lastdate.
  if ((forced || !gfirstemp) && cache_read_emp(p_db, gglorules->lastdate) != 0) {
    TV("READING: Employee Failed\n");
    return -4;
  }
  return 0;
}

// Returns 0 whether the day was stored or rolled back, so callers cannot tell the two apart.
extern "C" int32 proc_process(sqlite3* p_db, char* p_en, time_t p_time) {
  tarrow::Pass pass;
  process_day(p_db, p_en, p_time);
  return 0;
}

// Tries the clocking's own day, then the day before. With a shift from 22:00 to 06:00 the window
// runs from 14:00 to 14:00, so a clocking at 05:50 belongs to yesterday's shift.
extern "C" int32 proc_waiting_clocking(sqlite3* p_db, clocking_type* p_clocking) {
  tarrow::Pass pass;
  if (gglorules && !(gglorules->autoproc & 1)) {
    TV("AutoProc is Off \n");
    return 0;
  }
  if (get_unprocessed_clocking(p_db, p_clocking) != 0 || p_clocking->id == 0) return 0;
  // The unit in one transaction: its days, the checks and the mark.  A
  // day cut short rolls all of it back; the clocking waits for the next
  // round.
  tarrow::Txn txn(p_db);
  struct Unit {
    // The destructor clears the flag on every return path. Inside a host transaction the flag
    // stays false and each day keeps its own savepoint.
    explicit Unit(bool p_own) { gUnitTxn = p_own; }
    ~Unit() { gUnitTxn = false; }
  } unit(txn.own());
  // Saved because get_unprocessed_clocking overwrites p_clocking, and the id is needed to see
  // whether the same clocking comes back.
  int32 id = p_clocking->id;
  time_t t = p_clocking->t;
  TV("Unprocessed clocking found %d \n", id);
  if (!process_day(p_db, p_clocking->en, t)) return 0;
  if (get_unprocessed_clocking(p_db, p_clocking) != 0 || p_clocking->id != id) {
    txn.commit();
    return 0;
  }
  TV("Clocking not processed - trying yesterday %d \n", id);
  if (!process_day(p_db, p_clocking->en, t - 86400)) return 0;
  if (get_unprocessed_clocking(p_db, p_clocking) != 0 || p_clocking->id != id) {
    txn.commit();
    return 0;
  }
  // Both days were computed in full: the clocking is outside every window.
  log_errorfx(__func__, "Clocking outside shift rules: %d \n", id);
  p_clocking->pr = 0;
  int32 rc = cache_update_clocking(p_db, p_clocking);
  // The commit is tried whatever rc holds; its failure only replaces an rc of 0.
  if (!txn.commit() && rc == 0) rc = -1;
  return rc;
}

// Returns 1 only when a day was completed. After a failed day the row is still unprocessed and is
// found again on the next call.
extern "C" int32 proc_waiting_hour(sqlite3* p_db, hour_type* p_hour) {
  tarrow::Pass pass;
  if (gglorules && !(gglorules->autoproc & 1)) {
    TV("AutoProc is Off \n");
    return 0;
  }
  if (get_unprocessed_hour(p_db, p_hour) != 0 || p_hour->id == 0) return 0;
  TV("Unprocessed hour found %d \n", p_hour->id);
  return process_day(p_db, p_hour->en, p_hour->date) ? 1 : 0;
}

extern "C" int32 proc_waiting_leave(sqlite3* p_db, leave_type* p_leave) {
  tarrow::Pass pass;
  if (!processing_on()) {
    TV("AutoProc is Off \n");
    return 0;
  }
  p_leave->id = 0;
  time_t now = tarrow::utcnow();
  if (get_unprocessed_leave(p_db, p_leave) != 0 || p_leave->id == 0) return 0;
  TV("Unprocessed leave found %d \n", p_leave->id);
  // Both end dates are included, and days still to come are skipped. For leave from Monday to
  // Friday, seen on Wednesday noon, three days are calculated; proc_waiting_emp reaches the others
  // later, and prime_day looks up the leave then.
  for (time_t d = p_leave->fromdate; d <= p_leave->todate; d += 86400)
    if (d <= now + 1) proc_process(p_db, p_leave->en, d);
  leave_update_processed(p_db, p_leave->id);
  return 1;
}

// Moves each due employee on by a single day per call, so a backlog of five days takes five calls.
extern "C" int32 proc_waiting_emp(sqlite3* p_db) {
  tarrow::Pass pass;
  if (!processing_on()) {
    TV("AutoProc is Off \n");
    return 0;
  }
  time_t now = tarrow::utcnow();
  // Starts 30 days ahead, above any value the loop can produce: a due time lies before now and
  // gains one day. low thus ends as the earliest next day among the employees handled.
  time_t low = now + 2592000;
  bool due_seen = false, stopped = false;
  for (cache_emp_type* e = gfirstemp; e; e = e->next) {
    if (tarrow::should_stop()) {
      stopped = true;
      break;
    }
    watchdog_poll();
    if (e->time < now && (e->expiry == 0 || e->time < e->expiry)) {
      proc_process(p_db, e->en, e->time);
      e->time += 86400;
      if (e->time < low) {
        low = e->time;
        due_seen = true;
      }
    } else {
      TV("Employee %s ignored, emp->time = %d, t=%d, emp-> expiry = %d \n", tarrow::nz(e->en),
         int(e->time), int(now), int(e->expiry));
    }
  }
  // After a stopped walk lastdate stays put, since employees not reached may have an earlier next
  // day than low.
  if (!stopped && due_seen && gglorules->lastdate < low) {
    gglorules->lastdate = datepart(low) + 1;
    rules_write_lastdate(p_db, gglorules->lastdate);
  }
  return 0;
}

// Returns 1 as soon as one employee has been set out, leaving the rest for the next call, and 0
// when the walk ends without a change.
extern "C" int32 proc_waiting_emp_direction(sqlite3* p_db, int32 debug) {
  tarrow::Pass pass;
  if (gglorules && (gglorules->autoproc & 2)) {
    TV("AutoProc Direction is Off \n");
    return 0;
  }
  time_t now = clocktime();
  for (cache_emp_type* e = gfirstemp; e; e = e->next) {
    if (tarrow::should_stop()) break;
    watchdog_poll();
    tarrow::throttle();
    if (e->mustbeoutby == 0) {
      rules_read_outby(p_db, e, now);
      TV("on startup read employees must-be-out-by time for %s is %d \n", tarrow::nz(e->en),
         int(e->mustbeoutby));
    }
    if (e->mustbeoutby > 0 && e->mustbeoutby < now) {
      bool set_out = false;
      if (cache_read_emp_status(p_db, e) != 0) {
        TV("updating employee direction \n");
        cache_write_emp_status(p_db, e, debug);
        watchdog_send_signal(36);
        set_out = true;
      }
      // Renewed even when no status was written; otherwise the passed time would trigger the
      // status check on every walk.
      rules_read_outby(p_db, e, now);
      TV("out time for emp passed: employees must-be-out-by time for %s is now %d \n",
         tarrow::nz(e->en), int(e->mustbeoutby));
      if (set_out) return 1;
    }
  }
  return 0;
}
