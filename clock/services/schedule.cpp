/*
 * Runs the terminal's timed work: events from the schedule table, two chores that repeat at an
 * interval, and the gathering of disk and device figures. schedule_check_schedule_and_chores is
 * one pass of it: it resumes a waiting batch, runs the chores that are due, and then takes a due
 * event and loads the schedule again. schedule_load works out the next due time of each row,
 * stores it in the row and keeps the earliest in globaldata. schedule_runevents picks its rows by
 * the stored time, so a load has to come before it, and another after it to move the times on.
 */
#include "schedule.h"

#include <sys/statfs.h>

#include <cstdio>
#include <climits>
#include <cstring>
#include <string>

#include "libplosk.h"
#include "opcodes.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/runner.h"
#include "platform/timebase.h"
#include "platform/tools.h"
#include "sqlbits_rows.h"
#include "sqlbits_links.h"
#include "timekeep.h"

using sqlrows::Rows;

namespace {

// A time of 0 or less stands for the current one, so a caller can pass a fixed moment or leave the
// choice to the clock.
int64_t now_or(int64_t p_now) { return p_now > 0 ? p_now : int64_t(timebase_now()); }

// A due time as the 32-bit settings field holds it; a far one must not wrap
// into the past (the chore would then run in every pass).
int32_t due32(int64_t p_due) { return p_due > INT32_MAX ? INT32_MAX : int32_t(p_due); }

// 1 when the command ran and printed something.
int has_output(const std::string& p_cmd) {
  char* out = nullptr;
  int size = 0, len = 0;
  int rc = tools_system_pipe_to_string(p_cmd.c_str(), &out, &size, &len);
  // Worked out before the release below, which is done whether the command succeeded or not.
  int any = rc == 0 && out && len > 0 && out[0];
  tools_safefree(out);
  return any;
}

}  // namespace

// p_days begins with Monday while tm_wday begins with Sunday as 0: Sunday gives (0 + 6) % 7 = 6,
// the last flag, and Monday (1 + 6) % 7 = 0, the first.
extern "C" int schedule_day_flag(const int p_days[7], int p_wday) {
  return p_days[(p_wday % 7 + 6) % 7];
}

// Finds the next day whose flag is set and builds the local time on it. Wednesday 10:00 with an
// event at 8:00 on Mondays and Wednesdays: today is past, so d = 1 and the search starts at
// Thursday; Monday is 4 days on, d becomes 5, and the result is Monday 8:00.
extern "C" int64_t schedule_calc_nextdue(int64_t p_now, const struct tm* p_localnow,
                                         int p_secofday, int p_seconds, const int p_days[7]) {
  (void)p_now;
  // An event of this very second counts as past, so the load that follows its run does not make it
  // due again. If today is the only day set, the search ends after 1 + 6 = 7 days, a week from
  // now.
  int d = p_secofday >= p_seconds ? 1 : 0;
  int w = (p_localnow->tm_wday + d) % 7;
  int k = 0;
  while (k < 7 && !schedule_day_flag(p_days, (w + k) % 7)) ++k;
  // No day is set, so the event never falls due.
  if (k == 7) return SCHEDULE_NEVER;
  d += k;
  struct tm due {};
  due.tm_year = p_localnow->tm_year;
  due.tm_mon = p_localnow->tm_mon;
  // The day may run past the end of the month; mktime carries it over, so 30 January plus 5 is
  // given as day 35 and becomes 4 February.
  due.tm_mday = p_localnow->tm_mday + d;
  due.tm_hour = p_seconds / 3600;
  due.tm_min = (p_seconds % 3600) / 60;
  due.tm_sec = p_seconds % 60;
  due.tm_isdst = p_localnow->tm_isdst;
  time_t t = mktime(&due);
  if (t == time_t(-1)) {
    log_errorfx(__func__, "Error making time in schedule_calc_nextdue().\n");
    return SCHEDULE_NEVER;
  }
  return int64_t(t);
}

// The stored time is what schedule_runevents selects by, so a row is not picked at its new time
// until this has succeeded.
extern "C" int schedule_save_nextdue(sqlite3* p_db, int p_id, int64_t p_due) {
  int rc = vindle_sql_single_statement(p_db, (char*)"schedule_save_nextdue",
                                       (char*)"update schedule set _nextdue = %lld where id = %d;",
                                       (long long)p_due, p_id);
  return rc == 0 ? 0 : 1;
}

// A due time already set, in the future and sooner than a full interval
// from now, stays.
static void set_next_due(int32_t& p_due, int64_t p_now, int32_t p_interval) {
  // With now = 1000 and an interval of 600 the limit is 1600: a due time of 1300 stays, while 900
  // (past) and 2000 (too far) both become 1600. Frequent reloads therefore do not keep pushing a
  // chore away, and a shortened interval takes effect at once.
  int64_t next = p_now + p_interval;
  if (p_due > p_now && p_due < next) return;
  p_due = due32(next);
}

extern "C" void schedule_set_next_chore1(vm_t* p_vm, int64_t p_now) {
  globaldata_t* gd = p_vm->us->gd;
  set_next_due(gd->ScheduleNextChore1Due, p_now, gd->ScheduleCheckOldDataInterval);
}

extern "C" void schedule_set_next_chore2(vm_t* p_vm, int64_t p_now) {
  globaldata_t* gd = p_vm->us->gd;
  set_next_due(gd->ScheduleNextChore2Due, p_now, gd->ScheduleCheckExtWDTInterval);
}

// Reads the intervals of the two chores first and the events after that. Without a database it
// returns 0 and leaves the due times as they are.
extern "C" int schedule_load(vm_t* p_vm, int64_t p_now) {
  globaldata_t* gd = p_vm->us->gd;
  if (!gd->db) return 0;
  int64_t now = now_or(p_now);
  // Set before the queries, so a load that fails on the way leaves no event due. The two zeros
  // likewise switch the old data check off when the chore table has no row with id 1.
  gd->ScheduleNextEventDue = SCHEDULE_NEVER;
  gd->ScheduleOldDataTime = 0;
  gd->ScheduleCheckOldDataInterval = 0;
  time_t tnow = time_t(now);
  struct tm lt {};
  localtime_r(&tnow, &lt);
  // Seconds since local midnight, the unit of the seconds column: 08:30:15 gives 30615. The same
  // moment is used for all rows.
  int secofday = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;

  {
    Rows rows(gd->db, "schedule_load.1",
              sqlite3_mprintf("select id, olddatatime, checkolddatainterval from chore;"));
    if (!rows.ok()) {
      gd->ScheduleNextChore1Due = 0;
      link_handle_error(p_vm, "schedule_load.1", -1, rows.init_result(), "SQL Init Error",
                           "SQL Init Error");
      return 1;
    }
    while (rows.next()) {
      int id = rows.i32(0);
      if (id == 1) {
        gd->ScheduleOldDataTime = rows.i32(1);
        gd->ScheduleCheckOldDataInterval = rows.i32(2);
        // Both values are needed; a zero in either one turns the check off.
        if (gd->ScheduleOldDataTime != 0 && gd->ScheduleCheckOldDataInterval != 0)
          schedule_set_next_chore1(p_vm, now);
        else
          gd->ScheduleNextChore1Due = 0;
      } else if (id == 2) {
        int32_t interval = rows.i32(2);
        // Only a changed interval touches the due time, so a reload leaves the rhythm of this
        // chore alone.
        if (interval != gd->ScheduleCheckExtWDTInterval) {
          gd->ScheduleCheckExtWDTInterval = interval;
          if (interval != 0)
            schedule_set_next_chore2(p_vm, now);
          else
            gd->ScheduleNextChore2Due = 0;
        }
      }
    }
    if (rows.failed()) {
      link_handle_error(p_vm, "schedule_load.1", -6, rows.result(), "SQL Read Error",
                           "SQL Read Error while processing Chore1 (A)");
      return 1;
    }
  }

  int64_t minimum = SCHEDULE_NEVER;
  Rows rows(gd->db, "schedule_load.2",
            sqlite3_mprintf("select id, _nextdue, seconds, mon, tue, wed, thu, fri, sat, sun "
                            "from schedule;"));
  if (!rows.ok()) {
    link_handle_error(p_vm, "schedule_load.2", -1, rows.init_result(), "SQL Init Error",
                         "SQL Init Error");
    return 1;
  }
  while (rows.next()) {
    int id = rows.i32(0);
    int64_t stored = rows.i64(1);
    int days[7];
    // The columns are selected from Monday to Sunday, the order schedule_day_flag expects. A
    // change to the select has to keep it.
    for (int i = 0; i < 7; ++i) days[i] = rows.i32(3 + i);
    int64_t due = schedule_calc_nextdue(now, &lt, secofday, rows.i32(2), days);
    // The minimum is taken from the computed time, not the stored one, and stays at SCHEDULE_NEVER
    // for an empty table.
    if (due < minimum) minimum = due;
    // Written only when it differs, which spares the database an update per row at each load. A
    // failed update is logged and the other rows are still handled.
    if (due != stored && schedule_save_nextdue(gd->db, id, due) != 0)
      log_errorfx(__func__, "Error: Could not set _nextdue in schedule for id = %d\n", id);
  }
  if (rows.failed()) {
    link_handle_error(p_vm, "schedule_load.2", -6, rows.result(), "SQL Sched Error",
                         "SQL Error processing Schedule");
    return 1;
  }
  gd->ScheduleNextEventDue = due32(minimum);
  log_verbosefx(__func__, "Schedule: ScheduleNextEventDue = %s\n",
                utils_time_string_non_thread_safe(time_t(minimum)));
  return 0;
}

// Puts the parameters of the due event into the registers and then runs its sequence, which finds
// them there. The registers are emptied first, even without a database, so values of an earlier
// event do not remain.
extern "C" int schedule_runevents(vm_t* p_vm, int64_t p_now) {
  globaldata_t* gd = p_vm->us->gd;
  vm_registers_t* reg = p_vm->reg;
  reg->si1 = 0;
  reg->si2 = 0;
  reg->ss1[0] = reg->ss2[0] = reg->ss3[0] = reg->ss4[0] = 0;
  if (!gd->db) return 0;
  {
    std::string due = utils_time_string_non_thread_safe(time_t(gd->ScheduleNextEventDue));
    std::string cur = utils_time_string_non_thread_safe(time_t(p_now));
    log_verbosefx(__func__, "============\n");
    log_verbosefx(__func__, "Schedule_runevents() ScheduleNextEventDue=%s CurrentTime=%s\n",
                  due.c_str(), cur.c_str());
  }
  int taken = 0;
  int seqid = 0;
  {
    Rows rows(gd->db, "schedule_runevents",
              sqlite3_mprintf("select id, _nextdue, seqid, dserial, si1, si2, ss1, ss2, ss3, ss4, "
                              "desc from schedule where _nextdue <= %lld order by _nextdue;",
                              (long long)p_now));
    // Returns 1 when the query cannot start, before a sequence is loaded.
    if (!rows.ok()) return 1;
    while (rows.next()) {
      ++taken;
      std::string desc = rows.text(10), ss1 = rows.text(6, 250), ss2 = rows.text(7, 250);
      seqid = rows.i32(2);
      log_debugfx(__func__,
                  "Running Schedule Event sid=%d (%s) seqid = %d at time: [%s], ss1=%s, ss2=%s\n",
                  rows.i32(0), desc.c_str(), seqid, utils_time_string_non_thread_safe(time_t(p_now)),
                  ss1.c_str(), ss2.c_str());
      reg->si1 = rows.i32(4);
      reg->si2 = rows.i32(5);
      reg->sds = rows.i32(3);
      sqlrows::copy_text(reg->ss1, sizeof reg->ss1, ss1);
      sqlrows::copy_text(reg->ss2, sizeof reg->ss2, ss2);
      sqlrows::copy_text(reg->ss3, sizeof reg->ss3, rows.text(8, 250));
      sqlrows::copy_text(reg->ss4, sizeof reg->ss4, rows.text(9, 250));
    }
    if (rows.failed()) {
      log_errorfx(__func__, "Error: Can't read Schedule info from the database. O that's bad.\n");
      return 1;
    }
  }
  // The statement is finished before the sequence runs: it may use the
  // database itself.
  if (taken == 0) return 0;
  // Sequence 0 is an event without an action: its parameters are in the registers, but no code is
  // loaded.
  if (seqid != 0) {
    log_debugfx(__func__, "Schedule - Loading Sequence ID = %d.\n", seqid);
    // A chore an earlier event left waiting must not pass for a wait of the
    // new sequence.
    reg->_wait = 0;
    state_load_code(p_vm, seqid);
    state_run_code(p_vm, 1);
  } else {
    log_debugfx(__func__, "Got a No Operation Schedule Action (Do Nothing).\n");
  }
  return 0;
}

namespace {

// The schedule machine stands on a chore that goes a batch per pass.
bool chore_waits(const vm_t* p_vm) {
  // The range of ip is tested before it is used as an index into the code. A wait at another
  // instruction gives false, so the pass below does not resume it.
  if (!p_vm->code || !p_vm->reg || !p_vm->reg->_wait || p_vm->ip < 0 || p_vm->ip >= p_vm->codesize)
    return false;
  uint8_t op = p_vm->code[p_vm->ip];
  return op == OP_TRUNCC || op == OP_DELETE_DB_ENTRIES;
}

}  // namespace

// One pass, with a single reading of the clock for its decisions. The waiting batch comes first,
// then the chores, and an event last, since its sequence replaces the code in the machine.
extern "C" void schedule_check_schedule_and_chores(vm_t* p_vm) {
  globaldata_t* gd = p_vm->us->gd;
  int64_t now = timebase_now();
  // Its next batch; an event that falls due meanwhile still takes the
  // machine (what is left goes at the chore's next run).
  if (chore_waits(p_vm)) state_run_code(p_vm, 1);
  // A due time of 0 lies in the past, so a chore that is switched off is still called in each pass
  // and returns on its zero interval.
  if (now >= gd->ScheduleNextChore1Due) schedule_run_chore1(p_vm, now);
  if (now >= gd->ScheduleNextChore2Due) schedule_run_chore2(p_vm, now);
  if (now < gd->ScheduleNextEventDue) return;
  // An event may be up to 60 s late: one due at 1000 still runs at 1060, but at 1061 it is passed
  // over. The load follows in both cases; otherwise the same due time would be met again in the
  // next pass. The sum is 64-bit because a due time near INT32_MAX would overflow.
  if (int64_t(gd->ScheduleNextEventDue) + 60 >= now) schedule_runevents(p_vm, now);
  schedule_load(p_vm, now);
}

extern "C" int schedule_run_chore1(vm_t* p_vm, int64_t p_now) {
  globaldata_t* gd = p_vm->us->gd;
  if (!gd->db) return 0;
  int64_t now = now_or(p_now);
  log_debugfx(__func__, "chore1 ODT %d ODI %d\n", gd->ScheduleOldDataTime,
              gd->ScheduleCheckOldDataInterval);
  // Cleared before the checks, so the flag is 0 when the check is off, when nothing old is found
  // and when the query fails.
  gd->OldClockingDataExists = 0;
  if (gd->ScheduleOldDataTime == 0 || gd->ScheduleCheckOldDataInterval == 0) return 0;
  // Moved on before the query, so a failing one is tried again after the interval and not in each
  // pass.
  schedule_set_next_chore1(p_vm, now);
  int64_t local = 0;
  utils_get_localtime64(&local, nullptr);
  // The limit is reckoned from local time, not from p_now: at 1000000 with an old data time of
  // 86400, rows with t below 913600 are old. One row is enough to set the flag, hence the limit of
  // 1.
  Rows rows(gd->db, "schedule_run_chore1",
            sqlite3_mprintf("select id from clocking where pc = 0 and t < %lld limit 1;",
                            (long long)(local - gd->ScheduleOldDataTime)));
  if (!rows.ok()) {
    link_handle_error(p_vm, "schedule_run_chore1", -1, rows.init_result(), "SQL Init Error",
                         "SQL Init Error");
    return 1;
  }
  while (rows.next()) {
    int id = rows.i32(0);
    log_debugfx(__func__, "Old Data Clockings Count = %d\n", id);
    if (id > 0) gd->OldClockingDataExists = 1;
  }
  if (rows.failed()) {
    log_errorfx(__func__,
                "Error: Can't check to see if there is old data in the database. (Chore 1)\n");
    link_handle_error(p_vm, "schedule_run_chore1", -6, rows.result(), "SQL Read Error",
                         "SQL Read Error while processing Chore1 (B)");
    return 1;
  }
  return 0;
}

// Gives one pulse on the pin and sets the time of the next. An interval of 0 turns it off and
// leaves the pin alone.
extern "C" int schedule_run_chore2(vm_t* p_vm, int64_t p_now) {
  globaldata_t* gd = p_vm->us->gd;
  int64_t now = now_or(p_now);
  if (gd->ScheduleCheckExtWDTInterval == 0) return 0;
  schedule_set_next_chore2(p_vm, now);
  log_debugfx(__func__, "chore2\n");
  // The pin is made an output only when it is not one yet; then setting and clearing it in this
  // order makes the pulse.
  if (!plosk_check_output(0, GPIO_PIN_EXT_WDT)) plosk_init_output(0, GPIO_PIN_EXT_WDT);
  plosk_set_output(0, GPIO_PIN_EXT_WDT);
  plosk_clear_output(0, GPIO_PIN_EXT_WDT);
  return 0;
}

extern "C" int schedule_disk_figures(uint64_t p_block_size, uint64_t p_blocks, uint64_t p_free,
                                     int64_t* p_total, int64_t* p_left, int* p_perc) {
  // No blocks would mean a division by zero, and more free than total would wrap the unsigned
  // difference. The results are left untouched then. Otherwise 1000 blocks of 4096 bytes with 250
  // free give 4096000 in total, 1024000 left and 75 percent used, rounded down.
  if (p_blocks == 0 || p_free > p_blocks) return -1;
  *p_total = int64_t(p_block_size * p_blocks);
  *p_left = int64_t(p_block_size * p_free);
  *p_perc = int((p_blocks - p_free) * 100 / p_blocks);
  return 0;
}

// Leaves its findings in ax (percent free), bx (where the data is linked to) and cx (file system
// of the card), and the disk figures also in the _info table.
extern "C" void schedule_check_disk_space(vm_t* p_vm) {
  globaldata_t* gd = p_vm->us->gd;
  struct statfs st {};
  std::string data = root_path("/var/local/data");
  int64_t total = 0, left = 0;
  int perc = 0;
  // The block counts are in units of f_frsize; f_bsize stands in when that is 0. When the figures
  // cannot be had, ax keeps its previous value.
  if (statfs(data.c_str(), &st) == 0 &&
      schedule_disk_figures(uint64_t(st.f_frsize ? st.f_frsize : st.f_bsize), uint64_t(st.f_blocks),
                            uint64_t(st.f_bfree), &total, &left, &perc) == 0) {
    // The register holds the free share while the table gets the used one: 75 percent used gives
    // 25 here.
    p_vm->xreg->ax = 100 - perc;
    log_debugfx(__func__, "Disk Space: Total = %lld Left = %lld Perc = %d%%\n", (long long)total,
                (long long)left, perc);
    if (gd->db &&
        vindle_sql_single_statement(
            gd->db, (char*)"schedule_check_disk_space",
            (char*)"update _info set diskspacetotal = %lld, diskspaceleft = %lld, "
                   "diskspaceperc = %d where id = 1;",
            (long long)total, (long long)left, perc) != 0)
      log_errorfx(__func__, "Error: Could not store diskspace info into the _info table\n");
  } else {
    log_errorfx(__func__, "Error: Checking disk space failed.\n");
  }
  std::string local = root_path("/var/local");
  // 0 unless one of the paths is found, with /mnt/flash taking precedence over /mnt/3. The listing
  // shows link targets, and since a file name cannot contain a slash, a match means a link to that
  // path.
  p_vm->xreg->bx = 0;
  std::string list = "ls -l " + runner_quote(local) + " | grep ";
  if (has_output(list + runner_quote(root_path("/mnt/flash"))))
    p_vm->xreg->bx = 1;
  else if (has_output(list + runner_quote(root_path("/mnt/3"))))
    p_vm->xreg->bx = 2;
  // 0 stands for no mount at the card's path or one of another type, 1 for vfat and 2 for ext2.
  p_vm->xreg->cx = 0;
  std::string card = root_path("/mnt/3");
  std::string mounted = "mount | grep " + runner_quote(card);
  if (has_output(mounted + " | grep vfat"))
    p_vm->xreg->cx = 1;
  else if (has_output(mounted + " | grep ext2"))
    p_vm->xreg->cx = 2;
}

// Builds one packet from header, command and, unless quiet, two lines of text, and sends it. It
// does not wait for the figures.
extern "C" void schedule_request_pic_stats(vm_t* p_vm, int p_quiet) {
  log_debugfx(__func__, "Schedule Event: Request Daughterboard (pic) Stats\n");
  command_out_header(p_vm, 0);
  command_out_add_command(p_vm, COMMAND_REQUEST_SLAVE_INFO);
  if (!p_quiet) {
    command_out_center_text_line(p_vm, 1, (char*)"Requested");
    command_out_center_text_line(p_vm, 2, (char*)"Device Stats");
  }
  command_out_send_packet(p_vm);
  log_debugfx(__func__, "Schedule Event: Request Daughter Board (pic) Stats End.\n");
}
