/*
 * Keeps the database from growing: old hours and clockings are deleted, old leave is marked
 * deleted, and rows marked long enough ago are purged table by table. Deletions of rows go in
 * batches of at most SQLBITS_DELETE_BATCH, and the place reached is held in static state (the
 * purge cursor with its cutoff, and one Run for each machine), so that a repeated call carries on
 * where the last one stopped. That state has no lock, so the calls must come from one thread.
 * Beside this stand the index set-up, the default schedules, the information rows and a few small
 * reads used by instructions.
 */
#include "sqlbits_retention.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "clocking_writer.h"
#include "timescale.h"
#include "libvindle.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/timebase.h"
#include "platform/watchdog.h"
#include "platform/localtime.h"
#include "sqlbits_rows.h"
#include "state_regs.h"
#include "words.h"

using sqlrows::Rows;

namespace {

// The purge cursor indexes this list, so its order is the purge order. Each table needs a deleted
// column, and card needs cnv as well. The names go into the SQL unquoted. The size must match
// SQLBITS_PURGE_TABLES, as an entry short would leave a null name.
const char* const kPurgeTables[SQLBITS_PURGE_TABLES] = {
    "emp",       "dept",     "area",       "branch",   "brand",    "card",     "cat",
    "center",    "company",  "empaccess",  "empproc",  "emptype",  "gloproc",  "holiday",
    "job",       "leave",    "leavetype",  "menucat",  "menuitem", "payroll",  "payscale",
    "seq",       "sms",      "timezone",   "timezoneset", "unknowncard", "workgroup"};

int gPurgeCursor = 0;
// The cursor's table has rows left from the last call, to go with this cutoff.
bool gPurgeStays = false;
// Valid only while gPurgeStays is set; otherwise the next call works it out afresh.
long long gPurgeCutoff = 0;

// Each line as it stands in db/schema.sql.
const char* const kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS clocking_scn_tstamp on clocking(scn, tstamp, id desc);",
    "CREATE INDEX IF NOT EXISTS clocking_cn_tstamp on clocking(cn, tstamp, id desc);",
    "CREATE INDEX IF NOT EXISTS clocking_t on clocking(t);",
    "CREATE INDEX IF NOT EXISTS clocking_pc_t on clocking(pc, t);",
    "CREATE INDEX IF NOT EXISTS card_deleted on card(deleted);",
    "CREATE INDEX IF NOT EXISTS hour_date on hour(date);"};

const int64_t kDay = 86400;

// Steps one truncation statement until the library marks it stopped; false
// when it failed (reported).
bool run_truncation(vm_t* p_vm, const char* p_name, const char* p_what, char* p_sql) {
  globaldata_t* gd = p_vm->us->gd;
  vindle_object* obj = nullptr;
  int rc = vindle_sql_init(&obj, gd->db, &p_sql, const_cast<char*>(p_name));
  if (rc != 0 || !obj) {
    if (std::string(p_what) == "Clockings")
      log_verbosefx(p_name, "Truncate Old Clockings failed with SQL error \n");
    sqlbits_handle_error(p_vm, "state_ins_sql", -1, 7, "Out of Memory",
                      "Out of Memory in SQL Sequence.");
    return false;
  }
  bool ok = true;
  // The stop flag ends the loop, not SQLITE_DONE, which counts as a normal result here. After any
  // other result the loop is left at once, and the object is released below on both ways out.
  while (!obj->stop) {
    vindle_sql(obj);
    if (obj->result != SQLITE_ROW && obj->result != SQLITE_DONE) {
      log_errorfx(p_name, "Error: Schedule Event: Truncate Old %s from Database Failed.\n", p_what);
      sqlbits_handle_error(p_vm, p_name, -7, obj->result, "SQL Error",
                        "SQL Data Error in SQL Sequence");
      ok = false;
      break;
    }
  }
  vindle_sql_kill(&obj);
  return ok;
}

// Common gate of the three truncations; local now when they may go on.
bool truncation_gate(vm_t* p_vm, const char* p_fn, const char* p_what, int64_t* p_now) {
  // The alternate database is not truncated, and a KeepClockings of zero or less means that
  // everything is kept, hours and leave included. The time is written only when the answer is
  // true.
  globaldata_t* gd = p_vm->us->gd;
  log_verbosefx(p_fn, "Truncate Old %s\n", p_what);
  if (!gd->db || gd->altdb) return false;
  if (gd->KeepClockings <= 0) {
    log_verbosefx(p_fn,
                  "Nothing to do: KeepClockings = %d Truncate Old %s from Database (Cleaning Up "
                  "Data)\n",
                  gd->KeepClockings, p_what);
    return false;
  }
  utils_get_localtime64(p_now, nullptr);
  return true;
}

// Copies a string from sqlite3_mprintf and frees it, so the predicate can live in a std::string
// over many calls. A null from a failed allocation becomes an empty string.
std::string take(char* p_sql) {
  std::string text = p_sql ? p_sql : "";
  sqlite3_free(p_sql);
  return text;
}

// An old-row deletion: the rows of one predicate, with the cutoffs taken
// when it began, so later batches delete what one statement would have.
struct Deletion {
  const char* name = "";
  const char* what = "";
  const char* table = "";
  std::string where;
};

// With KeepClockings 40 and a local time of 10000000, the cutoff is 10000000 - 40 * 86400 =
// 6544000. The product is taken in 64 bits because beyond 24855 days it would overflow an int.
bool begin_hours(vm_t* p_vm, Deletion* p_d) {
  globaldata_t* gd = p_vm->us->gd;
  int64_t now = 0;
  if (!truncation_gate(p_vm, "utils_truncate_hours", "Hours", &now)) return false;
  utils_long_sql(30);
  *p_d = Deletion{"schedule_truncate_old_hours", "Hours", "hour",
                  take(sqlite3_mprintf("date < %lld", (long long)(now - int64_t(gd->KeepClockings) * kDay)))};
  return true;
}

bool begin_clockings(vm_t* p_vm, Deletion* p_d) {
  globaldata_t* gd = p_vm->us->gd;
  int64_t now = 0;
  if (!truncation_gate(p_vm, "utils_truncate_clockings", "Clockings", &now)) return false;
  // Read before the minimum of 32 is applied, since it gives rows with pc = 1 their own, earlier
  // end. With KeepClockings 10 those go after 10 days and the others after 32. The raised value
  // stays in gd, so whoever reads KeepClockings afterwards sees 32.
  int64_t keep = gd->KeepClockings;
  int64_t collected = now - keep * kDay;
  if (gd->KeepClockings < 32) gd->KeepClockings = 32;
  int64_t any = now - int64_t(gd->KeepClockings) * kDay;
  utils_long_sql(30);
  *p_d = Deletion{"schedule_truncate_old_clockings", "Clockings", "clocking",
                  take(sqlite3_mprintf("t < %lld or (t < %lld and pc =1)", (long long)any,
                                   (long long)collected))};
  return true;
}

// True when a row of the predicate is there; p_unread is the answer when
// that cannot be read.
bool rows_left(sqlite3* p_db, const char* p_table, const std::string& p_where, bool p_unread) {
  // The limit of 1 makes this a test for existence and not a count, so it can stop at the first
  // match.
  Rows left(p_db, "sqlbits_rows_left",
            sqlite3_mprintf("select 1 from %s where %s limit 1;", p_table, p_where.c_str()));
  if (!left.ok()) return p_unread;
  if (left.next()) return true;
  return left.failed() ? p_unread : false;
}

// Deletes one batch; true while rows of the predicate remain.
bool delete_batch(vm_t* p_vm, const Deletion& p_d) {
  // The rows are picked by a subselect on rowid because SQLite accepts a limit directly on a
  // delete only when built with that option. A failed batch answers false like a finished one,
  // which ends the loops of the callers instead of repeating the same error.
  globaldata_t* gd = p_vm->us->gd;
  if (!run_truncation(p_vm, p_d.name, p_d.what,
                      sqlite3_mprintf("delete from %s where rowid in (select rowid from %s where %s "
                                      "limit %d);",
                                      p_d.table, p_d.table, p_d.where.c_str(),
                                      SQLBITS_DELETE_BATCH)))
    return false;
  return rows_left(gd->db, p_d.table, p_d.where, false);
}

// TRUNCC's run on one machine: 0 hours, 1 clockings, 2 done.
struct Run {
  int stage = 0;
  // True while d holds the predicate of the current stage; it keeps the cutoffs from being taken
  // again for each batch.
  bool begun = false;
  Deletion d;
};

// An entry exists only while a run is unfinished, and its absence is what makes the next call
// start afresh. The machine pointer serves as a key and is not followed.
std::map<const vm_t*, Run> gRuns;

// Returns 1 in both cases so that callers can pass it on directly. Code -1 stands for a statement
// that was not prepared, -6 for one that failed while reading.
int read_error(vm_t* p_vm, const char* p_fn, const Rows& p_rows) {
  if (!p_rows.ok())
    sqlbits_handle_error(p_vm, p_fn, -1, p_rows.init_result(), "SQL Init", "SQL Init Error");
  else
    sqlbits_handle_error(p_vm, p_fn, -6, p_rows.result(), "SQL Read Error",
                      "SQL Read Error - while reading DB Configuration");
  return 1;
}

void no_row_warning(const char* p_fn) {
  log_errorfx(p_fn,
              "Warning: Database table thisdev had no data in it - in sqlbits_load_bd_conf() - "
              "will use default values [1].\n");
}

// A missing row counts as success and leaves the buffer untouched, so the caller has to put its
// default there beforehand. A null buffer is allowed; the query is then run without keeping the
// text.
int read_text(vm_t* p_vm, const char* p_fn, const char* p_sql, int p_col, char* p_buf,
              size_t p_size) {
  globaldata_t* gd = p_vm->us->gd;
  Rows rows(gd->db, p_fn, sqlite3_mprintf("%s", p_sql));
  if (!rows.ok()) return read_error(p_vm, p_fn, rows);
  if (rows.next()) {
    if (p_buf && p_size > 0) sqlrows::copy_text(p_buf, p_size, rows.text(p_col));
    return 0;
  }
  if (rows.failed()) return read_error(p_vm, p_fn, rows);
  no_row_warning(p_fn);
  return 0;
}

}  // namespace

// The null after the last entry is what ends the loop in sqlbits_create_indexes.
extern "C" const char* sqlbits_index_statement(int p_i) {
  return p_i >= 0 && p_i < int(sizeof kIndexes / sizeof kIndexes[0]) ? kIndexes[p_i] : nullptr;
}

// Can be repeated, since IF NOT EXISTS passes over what is there. That test goes by name alone: an
// index whose columns change needs a new name, or databases that have the old one will keep it. A
// failure is logged and the next index is still tried.
extern "C" void sqlbits_create_indexes(sqlite3* p_db) {
  if (!p_db) return;
  for (int i = 0; const char* sql = sqlbits_index_statement(i); i++) {
    // Building one over a year of clockings takes seconds.
    watchdog_poll();
    int rc = vindle_sql_single_statement(p_db, "sqlbits_create_indexes", "%s", sql);
    if (rc != 0) log_errorfx("sqlbits_create_indexes", "Index not created (%d): %s\n", rc, sql);
  }
}

extern "C" void utils_long_sql(int32_t p_weight) {
  // Counts from 1, so a weight of 30 sends 29 signals, and a weight of 1 or less sends none.
  for (int32_t i = 1; i < p_weight; ++i) watchdog_send_signal(MYSIG_LONG_OPERATION);
}

// Runs batch after batch within one call until nothing is left or a batch fails;
// utils_truncate_step spreads the same work over many calls.
extern "C" void utils_truncate_clockings(vm_t* p_vm) {
  Deletion d;
  if (begin_clockings(p_vm, &d))
    while (delete_batch(p_vm, d)) {
    }
}

extern "C" void utils_truncate_hours(vm_t* p_vm) {
  Deletion d;
  if (begin_hours(p_vm, &d))
    while (delete_batch(p_vm, d)) {
    }
}

// Returns 1 while the current stage has rows left and 0 when the run is over. For example, if
// hours need two batches and clockings one, the first call returns 1; the second finishes the
// hours, goes on to the clockings and returns 0.
extern "C" int utils_truncate_step(vm_t* p_vm, int p_start) {
  // Must be worked out before the next line, because operator[] creates the entry and would make
  // each run look already started.
  bool fresh = p_start || gRuns.find(p_vm) == gRuns.end();
  Run& run = gRuns[p_vm];
  if (fresh) {
    run = Run{};
    // Leave is done once, at the start of a run and in one statement, as it is an update without
    // batches.
    utils_truncate_leave(p_vm);
  }
  // A stage that ends goes straight on to the next: a call holds at most
  // one batch of each.
  while (run.stage < 2) {
    if (!run.begun) {
      run.begun = true;
      // A stage that its gate refuses is skipped, so with KeepClockings at zero the run ends in
      // its first call.
      if (!(run.stage == 0 ? begin_hours(p_vm, &run.d) : begin_clockings(p_vm, &run.d))) {
        run.stage++;
        run.begun = false;
        continue;
      }
    }
    // Stage, begun and predicate stay as they are, so the next call goes on with the same cutoffs.
    if (delete_batch(p_vm, run.d)) return 1;
    run.stage++;
    run.begun = false;
  }
  gRuns.erase(p_vm);
  return 0;
}

extern "C" void utils_truncate_leave(vm_t* p_vm) {
  globaldata_t* gd = p_vm->us->gd;
  int64_t now = 0;
  if (!truncation_gate(p_vm, "utils_truncate_leave", "Leave", &now)) return;
  utils_long_sql(3);
  // Rows are marked here, not removed. The mark takes timebase_now(), the clock the purge compares
  // it with, while todate is compared with local time.
  run_truncation(p_vm, "schedule_truncate_old_leave", "Leave",
                 sqlite3_mprintf("update leave set deleted = %lld where todate < %lld;",
                                 (long long)timebase_now(),
                                 (long long)(now - int64_t(gd->KeepClockings) * kDay)));
}

extern "C" int sqlbits_add_info_clocking(vm_t* p_vm, int32_t p_type, const char* p_en,
                                         uint32_t p_card, int32_t p_dt1, const char* p_dt2,
                                         uint32_t p_fpq) {
  globaldata_t* gd = p_vm->us->gd;
  if (!gd->db) return 1;
  // A reader holding the database must not cost the row, nor hold the main
  // loop: what cannot be written at once waits in line with the clockings.
  clocking_entry e = clocking_writer_info_entry(p_type, p_en, p_vm->serial, p_vm->reg ? p_vm->reg->crid : 0, p_card,
                                                p_dt1, p_dt2, p_fpq, p_vm->addr);
  // An empty text means that no statement could be made, so there is nothing to hand over.
  if (e.text.empty()) return 1;
  // An entry that the writer holds in memory only is reported as 1 too, since it is not yet
  // durable.
  return clocking_writer_info(p_vm->us, std::move(e)) == 0 ? 0 : 1;
}

// Adds the row only when the sequence has none, so times and days changed later are kept. The
// result tells where it stopped: 1 no database, 2 the query was not prepared, 3 the insert failed.
extern "C" int sqlbits_set_auto_schedule(vm_t* p_vm, int32_t p_seqid, int32_t p_seconds,
                                         int32_t p_mon, int32_t p_tue, int32_t p_wed,
                                         int32_t p_thu, int32_t p_fri, int32_t p_sat,
                                         int32_t p_sun, const char* p_desc) {
  globaldata_t* gd = p_vm->us->gd;
  if (!gd->db) return 1;
  int found = 0;
  {
    Rows rows(gd->db, "sqlbits_set_auto_schedule",
              sqlite3_mprintf("select seconds from schedule where seqid = %d;", p_seqid));
    if (!rows.ok()) return 2;
    while (rows.next()) ++found;
  }
  if (found > 0) return 0;
  // %Q quotes the description and doubles any quote inside it; the column desc is itself quoted
  // because it is an SQL keyword.
  int rc = vindle_sql_single_statement(
      gd->db, const_cast<char*>("sqlbits_set_auto_schedule"),
      const_cast<char*>("insert into schedule (seqid, seconds, mon, tue, wed, thu, fri, sat, sun, "
                        "\"desc\") values (%d, %d, %d, %d, %d, %d, %d, %d, %d, %Q);"),
      p_seqid, p_seconds, p_mon, p_tue, p_wed, p_thu, p_fri, p_sat, p_sun, p_desc ? p_desc : "");
  if (rc != 0) {
    sqlbits_handle_error(p_vm, "sqlbits_set_auto_schedule", -5, rc, "SQL Error",
                      "SQL Database Error");
    return 3;
  }
  return 0;
}

extern "C" void sqlbits_set_auto_schedules(vm_t* p_vm) {
  bool modem = p_vm->us->gd->modem == 1;
  if (modem)
    sqlbits_set_auto_schedule(p_vm, STATE_SEQUENCE_GSM_BALANCE, rand() % 2700, 0, 0, 0, 0, 0, 0, 1,
                              get_word(190));
  // With a modem the backup is scheduled for Sunday only, otherwise for each day of the week. The
  // random part gives a value from 3600 to 17999, so that terminals do not all start together; it
  // has no effect once the row exists.
  int weekdays = modem ? 0 : 1;
  sqlbits_set_auto_schedule(p_vm, STATE_SEQUENCE_BACKUP, 3600 + rand() % 14400, weekdays, weekdays,
                            weekdays, weekdays, weekdays, weekdays, 1, get_word(97));
  sqlbits_set_auto_schedule(p_vm, STATE_SEQUENCE_AUTO_FIRMWARE_UPDATE, 3600 + rand() % 14400, 1, 0,
                            0, 0, 0, 0, 0, get_word(57));
}

extern "C" int sqlbits_purge_cursor(void) { return gPurgeCursor; }
extern "C" void sqlbits_set_purge_cursor(int p_cursor) {
  // An index out of range starts again at the first table. The stay flag is cleared because the
  // held cutoff belongs to the table that was being purged before.
  gPurgeCursor = (p_cursor >= 0 && p_cursor < SQLBITS_PURGE_TABLES) ? p_cursor : 0;
  gPurgeStays = false;
}

// Handles one batch of one table for each call and returns 1 when that table had rows to go, 0
// when it had none. The machine's ip moves on only after the last table, so until then the same
// instruction comes round again.
extern "C" int sqlbits_delete_db_entries(vm_t* p_vm) {
  globaldata_t* gd = p_vm->us->gd;
  if (gPurgeCursor < 0 || gPurgeCursor >= SQLBITS_PURGE_TABLES) gPurgeCursor = 0;
  const char* table = kPurgeTables[gPurgeCursor];
  log_verbosefx(__func__, "Deleting from %s\n", table);
  // 64-bit: a period longer than the clock's age must delete nothing.  A
  // table purged over several calls keeps the cutoff of its first.
  if (!gPurgeStays) gPurgeCutoff = (long long)timebase_now() - (long long)gd->deleteperiod;
  // A deleted card whose mark is pending still has a template in the units.
  const char* keep = std::string(table) == "card" ? " and cnv >= 0" : "";
  // With a time of 1000000 and a deleteperiod of 2000000 the cutoff is -1000000, which no row with
  // deleted > 0 can be below.
  std::string where = take(sqlite3_mprintf("deleted > 0 and deleted < %lld%s", gPurgeCutoff, keep));
  // Asked before the delete, as afterwards the rows are gone. If the table cannot be read the
  // answer is true.
  bool any = gd->db && rows_left(gd->db, table, where, true);
  int rc = gd->db ? vindle_sql_single_statement_timeout(
                        gd->db, "sqlbits_delete_db_entries", clock_busy_budget_us(25000),
                        "delete from %s where rowid in (select rowid from %s where %s limit %d);",
                        table, table, where.c_str(), SQLBITS_DELETE_BATCH)
                  : 0;
  if (rc != 0)
    sqlbits_handle_error(p_vm, "sqlbits_delete_db_entries", -5, rc, "SQL Error",
                      "SQL Database Error");
  // Needs a delete that worked: after an error the cursor moves on, so one failing table cannot
  // hold up the others.
  gPurgeStays = rc == 0 && any && rows_left(gd->db, table, where, false);
  if (gPurgeStays) return 1;
  if (gPurgeCursor % 4 == 0) watchdog_poll();
  if (++gPurgeCursor >= SQLBITS_PURGE_TABLES) {
    gPurgeCursor = 0;
    p_vm->ip += 1;
  }
  return any ? 1 : 0;
}

// Both balances are selected and p_which picks the column: 1 gives modembalance, any other value
// modembalancea.
extern "C" int sqlbits_get_m_balance(vm_t* p_vm, char* p_buf, size_t p_size, int32_t p_which) {
  return read_text(p_vm, "sqlbits_get_m_balance",
                   "select modembalance, modembalancea from thisdev where id = 1;",
                   p_which == 1 ? 0 : 1, p_buf, p_size);
}

extern "C" int sqlbits_get_m_phone(vm_t* p_vm, char* p_buf, size_t p_size) {
  return read_text(p_vm, "sqlbits_get_m_phone", "select modemphone from thisdev where id = 1;", 0,
                   p_buf, p_size);
}

extern "C" int sqlbits_get_m_time(vm_t* p_vm, char* p_buf, size_t p_size) {
  globaldata_t* gd = p_vm->us->gd;
  const char* fn = "sqlbits_get_m_time";
  Rows rows(gd->db, fn, sqlite3_mprintf("select modemtime from thisdev where id = 1;"));
  if (!rows.ok()) return read_error(p_vm, fn, rows);
  if (rows.next()) {
    time_t t = time_t(rows.i64(0));
    struct tm tm {};
    localtime_r(&t, &tm);
    int y = tm.tm_year + 1900, mo = tm.tm_mon + 1, d = tm.tm_mday;
    if (p_buf && p_size > 0) {
      // For 5 March 2024 format 2 gives 03/05/2024, format 10 gives 2024/03/05 and any other value
      // 05/03/2024, each followed by the time. snprintf cuts the text to the buffer and ends it
      // with a zero.
      if (gd->DateFormat == 2)
        snprintf(p_buf, p_size, "%02d/%02d/%04d %02d:%02d:%02d", mo, d, y, tm.tm_hour, tm.tm_min,
                 tm.tm_sec);
      else if (gd->DateFormat == 10)
        snprintf(p_buf, p_size, "%04d/%02d/%02d %02d:%02d:%02d", y, mo, d, tm.tm_hour, tm.tm_min,
                 tm.tm_sec);
      else
        snprintf(p_buf, p_size, "%02d/%02d/%04d %02d:%02d:%02d", d, mo, y, tm.tm_hour, tm.tm_min,
                 tm.tm_sec);
    }
    return 0;
  }
  if (rows.failed()) return read_error(p_vm, fn, rows);
  no_row_warning(fn);
  return 0;
}

// Returns 0 only when the newest clocking is a random check made within checktime; a failed read
// gives 1, as if there had been none. In SQLite a plain column beside max() comes from the row
// holding the maximum, so ty belongs to the newest clocking.
extern "C" int sqlbits_recently_checked(vm_t* p_vm) {
  globaldata_t* gd = p_vm->us->gd;
  const char* fn = "sqlbits_recently_checked";
  // Cards without a system number would share one history: those go by the
  // stored number, which is what a clocking row keeps in cn.
  Rows rows(gd->db, fn,
            p_vm->reg->scn[0] != '\0'
                ? sqlite3_mprintf("select ty, max(tstamp) from clocking where scn = %Q;", p_vm->reg->scn)
                : sqlite3_mprintf("select ty, max(tstamp) from clocking where cn = %u;", p_vm->reg->icn));
  if (!rows.ok()) {
    read_error(p_vm, fn, rows);
    return 1;
  }
  int64_t ty = 0, ts = 0;
  if (rows.next()) {
    ty = rows.i64(0);
    ts = rows.i64(1);
  } else if (rows.failed()) {
    read_error(p_vm, fn, rows);
    return 1;
  }
  // At time 1000 with a checktime of 300 the limit is 700: a check at 800 is recent, one at
  // exactly 700 is not. Without board registers the limit is the present moment, so a past check
  // does not count.
  int64_t since = int64_t(timebase_now()) - (p_vm->dreg ? p_vm->dreg->checktime : 0);
  log_verbosefx(fn, "ty %d ts %d %d\n", int(ty), int(ts), int(since));
  return (ty == STATE_CLOCKING_TYPE_RANDOM_CHECK && since < ts) ? 0 : 1;
}
