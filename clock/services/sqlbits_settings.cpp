/*
 * Fills the shared gd and gs structures from the database and turns the request bits of
 * thisdev.refreshdb into actions. A load lays down defaults first, then overlays the settings row,
 * the display size of the default model, the employee password and the three counts, and applies
 * the time zone last. Two paths lead to a refresh: the poll reads the column and, for a reload,
 * only raises a signal; the signal handler then runs the load and renews schedule, words and board
 * data from it. The fingerprint syncs run inside the poll and share one tally over the boards, so
 * a pending mark is cleared only when no unit still lacks that card. The poll takes its bits out
 * of the column after the syncs and before it starts the external programs.
 */
#include "sqlbits_settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "libvindle.h"
#include "netinfo.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/runner.h"
#include "platform/signals.h"
#include "platform/timebase.h"
#include "platform/watchdog.h"
#include "schedule.h"
#include "sqlbits_finger.h"
#include "sqlbits_links.h"
#include "sqlbits_retention.h"
#include "handshake.h"
#include "sqlbits_rows.h"
#include "timekeep.h"


using sqlrows::Rows;
using sqlrows::copy_text;

namespace {

// Errors raised in the helpers of the load carry this name, so the error register shows the entry
// point whichever helper failed.
const char kFn[] = "sqlbits_load_db_conf";

// Kernel-log trace lines only while the start-up counter is at most 1.
bool trace_on() { return gZQcount <= 1; }

// Runs before the database handle is tested, so a terminal without a database still has these
// values. DateFormat, DefaultSequence, strictFPEnroll, domainname and the broadcast display size
// are not touched here and keep what they held when no row is read.
void apply_defaults(globaldata_t* gd, globalstate_t* gs) {
  gs->DBInitialised = 0;
  gd->Log = 1;
  gd->IdleTimeout = 6000;
  gd->KeepClockings = 365;
  gd->AutoReader = 1;
  gd->MaxUnknownCards = 100;
  gd->InternetTimeOnBoot = 1;
  gd->InternetTimeServer1[0] = gd->InternetTimeServer2[0] = gd->InternetTimeServer3[0] = 0;
  gd->InternetTimeServer4[0] = gd->InternetTimeServer5[0] = gd->InternetTimeServer6[0] = 0;
  // An empty first byte means "not set" for these texts: settle_settings tests language that way,
  // and apply_timezone tests both zone names.
  gd->language[0] = 0;
  gd->DefaultEmpPass[0] = 0;
  gd->tz_new[0] = 0;
  gd->tz_current[0] = 0;
  gd->DefaultModel = 3;
  gd->Special = 0;
  gd->debug = 0;
  gd->modem = 0;
  gd->modemprovider = 0;
  gd->deleteperiod = 0;
  gd->ntp = 0;
  gd->lcdbroadcastline3[0] = 0;
  gd->lcdbroadcastline4[0] = 0;
  gd->LowPowerEnabled = 0;
  gd->LowPowerTimeout = 600;
  // Stays 0 until a settings row has been read; settle_settings then puts the present time plus
  // LowPowerTimeout here.
  gd->LowPowerStart = 0;
}

// The levels are cumulative: a Log of 2 raises the error and debug flags but not verbose, 3 or
// more raises all three, and 0 raises none.
void apply_log_level(int p_log) {
  if (p_log > 0) gLog_Error = 1;
  if (p_log > 1) gLog_Debug = 1;
  if (p_log > 2) gLog_Verbose = 1;
}

// The count of one query; false when it cannot be read.
bool count_of(sqlite3* db, const char* fn, const char* format, long long now, int32_t* out) {
  // The format must hold exactly one %lld, which takes the time. The text belongs to SQLite's
  // allocator, hence sqlite3_free on success and failure alike.
  char* sql = sqlite3_mprintf(format, now);
  if (!sql) return false;
  // The value is read into a local first, so a failed query leaves the caller's count as it was;
  // sqlbits_count_admin relies on that to keep previous counts.
  int32_t value = 0;
  int rc = vindle_get_int32_from_sql_timeout(db, const_cast<char*>(fn), sql, &value, 1000000);
  sqlite3_free(sql);
  if (rc != 0) return false;
  *out = value;
  return true;
}

// Gives the information clockings an employee text with a leading minus, such as -42. rand() is
// never negative, so there is just one minus sign, and the 24 bytes have room for any int.
std::string random_employee() {
  char en[24];
  snprintf(en, sizeof en, "-%d", rand());
  return en;
}

// The text has to start on the heap because utils_log_time gets the address of the pointer;
// whatever it points to afterwards is copied and freed here. Without memory the result is a single
// blank.
std::string date_text() {
  char* text = strdup(" ");
  if (!text) return " ";
  utils_log_time(&text);
  std::string s = text;
  free(text);
  return s;
}

// A missing unit counts as type 0, so callers can pass fpreader1 or fpreader2 without testing for
// null.
uint32_t reader_type(const fp_reader* p_reader) { return p_reader ? uint32_t(p_reader->type) : 0; }

// Only bit 0x100 decides: a type of 264 (0x108) is a fingerprint unit, a type of 8 is not, and
// neither is a null unit.
bool is_fingerprint(const fp_reader* p_reader) { return (reader_type(p_reader) & 0x100) != 0; }

// Pending marks seen when a load began, and the cards some unit of some
// board has not yet taken (or dropped): only the others are cleared at the
// end, and a mark set meanwhile was never seen, so it stays.
struct MarkTally {
  // Card number to the cnv seen at the start. The value is kept because sqlbits_clear_mark clears
  // only a card that still holds it.
  std::map<uint32_t, int32_t> marks;
  // Cards are only added, never taken out: one unit that missed a card outweighs any number of
  // units that took it.
  std::set<uint32_t> unsettled;
  // Set once a fingerprint unit has been met. While it is false nothing was loaded anywhere, and
  // clear_marks must leave the marks alone.
  bool ran = false;
  // For a pass that cannot say which cards it missed: all marks stay pending for a later sync.
  void unsettle_all() {
    for (const auto& m : marks) unsettled.insert(m.first);
  }
};

// Empties the fingerprint units of one board and loads them again from the database. p_vm sends
// the messages to all boards, while p_board supplies the units and reads the templates. The
// readability test has to come before quelt_delete_all, since the database is the only source for
// refilling the unit.
void sync_full(vm_t* p_vm, vm_t* p_board, MarkTally* p_tally) {
  fp_reader* readers[2] = {p_board->fpreader1, p_board->fpreader2};
  for (int r = 0; r < 2; ++r) {
    if (!is_fingerprint(readers[r])) continue;
    log_debugfx(__func__, "Start Fingerprint Sync, Reader %d \n", r + 1);
    p_tally->ran = true;
    if (!sqlbits_fingers_readable(p_board)) {
      // Emptying the unit now would leave it empty.
      log_errorfx(__func__, "Cards cannot be read; reader %d of board %d kept as it is\n", r + 1,
                  p_board->addr);
      p_tally->unsettle_all();
      continue;
    }
    command_out_header(p_vm, ADDRESS_BROADCAST);
    command_out_turn_off_broadcasts(p_vm, ADDRESS_BROADCAST, 0);
    command_out_send_packet(p_vm);
    command_broadcast(p_vm, const_cast<char*>(link_word(165)),
              const_cast<char*>(link_word(166)), (char*)"", const_cast<char*>(link_word(37)), 0);
    // This call and the one with 1 form a pair around the emptying; a return added between them
    // would leave out the second.
    command_broadcast_inactive(p_vm, 0);
    quelt_delete_all(readers[r]);
    command_broadcast_inactive(p_vm, 1);
    finger_outcome outcome;
    // -1 asks for all assigned cards with a template, pending or not.
    sqlbits_read_finger_outcome(p_board, readers[r], -1, &outcome);
    // A pass that broke off cannot vouch for cards it did not report, so all marks are kept. After
    // a complete pass only the cards in failed keep theirs.
    if (!outcome.complete) p_tally->unsettle_all();
    p_tally->unsettled.insert(outcome.failed.begin(), outcome.failed.end());
  }
  log_debugfx(__func__, "Complete Fingerprint Sync Completed\n");
}

// Brings only the pending cards up to date, without emptying the unit: the first pass drops the
// templates of deleted cards, the second (-2) loads the others.
void sync_partial(vm_t* p_board, MarkTally* p_tally) {
  fp_reader* readers[2] = {p_board->fpreader1, p_board->fpreader2};
  for (int r = 0; r < 2; ++r) {
    log_debugfx(__func__, "Partial Fingerprint Sync, Reader %d \n", r + 1);
    if (!is_fingerprint(readers[r])) continue;
    p_tally->ran = true;
    finger_outcome dropped, loaded;
    sqlbits_delete_fingers_outcome(p_board, readers[r], &dropped);
    sqlbits_read_finger_outcome(p_board, readers[r], -2, &loaded);
    // A card is settled on this unit when either pass lists it as done. Because absence from both
    // lists is what counts, a pass that broke off needs no separate test of complete here.
    for (const auto& m : p_tally->marks)
      if (!dropped.done.count(m.first) && !loaded.done.count(m.first))
        p_tally->unsettled.insert(m.first);
  }
  log_debugfx(__func__, "Partial Fingerprint Sync Completed\n");
}

// Must run after the last board, when the tally covers all units. With marks {7: -1, 9: -2} and 9
// unsettled, only card 7 is cleared, and only if its cnv is still -1.
void clear_marks(vm_t* p_board, const MarkTally& p_tally) {
  if (!p_tally.ran) return;
  for (const auto& m : p_tally.marks)
    if (!p_tally.unsettled.count(m.first)) sqlbits_clear_mark(p_board, m.first, m.second);
}

// Takes no tally, so a comparison alone gives clear_marks nothing to clear.
void sync_check(vm_t* p_board) {
  log_verbosefx(__func__, "Fingerprint comparison, board %d \n", p_board->addr);
  if (is_fingerprint(p_board->fpreader1)) sqlbits_sync_fingers(p_board, p_board->fpreader1);
  if (is_fingerprint(p_board->fpreader2)) sqlbits_sync_fingers(p_board, p_board->fpreader2);
}

void time_set(vm_t* p_vm) {
  const char* fn = "sqlbits_dbrefresh";
  bool debug = (p_vm->us->gd->debug & 2) != 0;
  if (debug) utils_log_time_line(fn, " sqlbits_dbrefresh (dbf5 & 128):1 ");
  // -w copies the system time into the hardware clock and -u keeps that clock in UTC. A failure is
  // only logged; the information clocking below is written either way.
  if (runner_exit_code(runner_system("/sbin/hwclock -w -u")) != 0)
    log_errorfx(fn, "Error could not store date and time to rtc\n");
  std::string en = random_employee();
  std::string dt2 = date_text();
  sqlbits_add_info_clocking(p_vm, STATE_CLOCKING_TYPE_INFO_TIME_SET, en.c_str(), 0,
                            TIME_SOURCE_PC_REFRESHDB, dt2.c_str(), 0);
  if (debug) utils_log_time_line(fn, " sqlbits_dbrefresh (dbf5 & 128):2 ");
}

// The commands passed here end in &, so the poll does not wait for the program, and how that
// program ends is not seen here.
void background(const char* p_cmd, const char* p_error) {
  if (runner_exit_code(runner_system(p_cmd)) != 0) log_errorfx("sqlbits_dbrefresh", "%s", p_error);
}

}  // namespace

// Admits lower-case letters, digits, underscore and hyphen only. As the name goes into a file
// path, slash and dot must stay out: "pt_br" gives 1, "../x" gives 0 at its first character, and
// so do a null or empty name.
extern "C" int sqlbits_language_ok(const char* p_language) {
  if (!p_language || !p_language[0]) return 0;
  for (const char* c = p_language; *c; ++c) {
    // The ctype functions are undefined for negative values, which a plain char above 127 can be,
    // hence the unsigned copy.
    unsigned char u = static_cast<unsigned char>(*c);
    if (!(std::islower(u) || std::isdigit(u) || *c == '_' || *c == '-')) return 0;
  }
  return 1;
}

extern "C" void sqlbits_count_admin(vm_t* p_vm) {
  globaldata_t* gd = p_vm->us->gd;
  if (!gd->db) return;
  int64_t local = 0, diff = 0;
  utils_get_localtime64(&local, &diff);
  // Expiry dates are compared with local time: the value is local plus the difference
  // utils_get_localtime64 returns, not either one alone.
  long long now = local + diff;
  const char* fn = "sqlbits_count_admin";
  // A NULL expiry is no expiry, as at card intake: left out, a PC that
  // writes NULL would count no employees and open every function.
  bool su = count_of(gd->db, fn,
                     "select count(*) from emp where su = 1 and (exdate is null or exdate = 0 or "
                     "exdate > %lld) and deleted = 0;",
                     now, &gd->SuCount);
  bool admin = count_of(gd->db, fn,
                        "select count(*) from emp where admin = 1 and (exdate is null or exdate = 0 "
                        "or exdate > %lld) and deleted = 0;",
                        now, &gd->AdminCount);
  bool emp = count_of(gd->db, fn,
                      "select count(*) from emp where (exdate is null or exdate = 0 or exdate > %lld) "
                      "and deleted = 0;",
                      now, &gd->EmpCount);
  // The three counts fail independently. When the supervisor query fails, a previous SuCount of 2
  // stays 2, but a previous 0 becomes -1, because 0 would be taken as "no supervisor exists".
  if (!su || !admin || !emp) {
    log_errorfx(fn, "Counts not read (su %d admin %d emp %d); previous counts kept\n", su, admin,
                emp);
    // 0 would make every card a supervisor's or administrator's, and
    // an EmpCount of 0 asks for no card at all.
    if (!su && gd->SuCount == 0) gd->SuCount = -1;
    if (!admin && gd->AdminCount == 0) gd->AdminCount = -1;
    if (!emp && gd->EmpCount == 0) gd->EmpCount = -1;
  }
}

namespace {

// What the settings row leaves for after its statement has ended.
struct SettingsRead {
  bool row_read = false;
  // Tells a row with an empty network name from no row at all: utils_config_wlan runs in the first
  // case and not in the second.
  bool wlan = false;
  std::string ssid, psk;
};

// Like read_failed, returns false in every case, so a loader can record the error and leave in one
// statement. Code -1 stands for a statement that could not be set up, -6 for a failed read.
bool init_failed(vm_t* p_vm, const Rows& p_rows) {
  link_handle_error(p_vm, kFn, -1, p_rows.init_result(), "SQL Init", "SQL Init Error");
  return false;
}

bool read_failed(vm_t* p_vm, const Rows& p_rows) {
  link_handle_error(p_vm, kFn, -6, p_rows.result(), "SQL Read Error",
                    "SQL Read Error - while reading DB Configuration");
  return false;
}

// The load is the reload: only that request is taken out of the column.
bool take_reload_request(vm_t* p_vm) {
  // Taken out before the settings are read, so a reload requested during the load sets the bit
  // again and is not lost. A column of 9 (reload and full sync) becomes 8, leaving the sync for
  // the poll.
  int rc = vindle_sql_single_statement(
      p_vm->us->gd->db, const_cast<char*>(kFn),
      const_cast<char*>("update thisdev set refreshdb = refreshdb & ~%d where refreshdb & %d;"),
      DBF5_RELOAD, DBF5_RELOAD);
  if (rc == 0) return true;
  link_handle_error(p_vm, kFn, -5, rc, "SQL Error", "SQL Database Error");
  return false;
}

// A rejected name is logged and emptied, and settle_settings then falls back to "english". The
// query already lowers the name, so plain capitals in the table do not cause a rejection.
void read_language(globaldata_t* gd, std::string p_language) {
  if (!p_language.empty() && !sqlbits_language_ok(p_language.c_str())) {
    log_errorfx(kFn, "Language name rejected: [%s]\n", p_language.c_str());
    p_language.clear();
  }
  copy_text(gd->language, sizeof gd->language, p_language);
}

// The column numbers follow the order of the select in load_settings_row. A new column belongs at
// the end of that list; put in the middle, it would shift all the numbers after it.
void read_settings(unitedstates_t* us, const Rows& rows, SettingsRead* p_read) {
  globaldata_t* gd = us->gd;
  us->gs->DBInitialised = rows.i32(0);
  gd->Log = rows.i32(1);
  gd->IdleTimeout = rows.i32(2);
  gd->KeepClockings = rows.i32(3);
  gd->AutoReader = rows.i32(4);
  gd->MaxUnknownCards = rows.i32(5);
  gd->InternetTimeOnBoot = rows.i32(6);
  char* servers[6] = {gd->InternetTimeServer1, gd->InternetTimeServer2, gd->InternetTimeServer3,
                      gd->InternetTimeServer4, gd->InternetTimeServer5, gd->InternetTimeServer6};
  // Columns 7 to 12. The pointer array has lost the field sizes, so 40 is written out: 39
  // characters and the NUL. The six fields must not become smaller than that.
  for (int i = 0; i < 6; ++i) copy_text(servers[i], 40, rows.text(7 + i, 39));
  read_language(gd, rows.text(13, 70));
  copy_text(gd->tz_new, sizeof gd->tz_new, rows.text(14, 79));
  copy_text(gd->tz_current, sizeof gd->tz_current, rows.text(15, 79));
  gd->DefaultModel = rows.i32(16);
  gd->Special = rows.i32(17);
  gd->DateFormat = rows.i32(18);
  gd->DefaultSequence = rows.i32(19);
  // 0 means no sequence was chosen and is replaced by STATE_SEQUENCE_DEFAULT, -100.
  if (gd->DefaultSequence == 0) gd->DefaultSequence = STATE_SEQUENCE_DEFAULT;
  gd->strictFPEnroll = rows.i32(20);
  // Read as 64 bits and then narrowed, so a flag word with its top bit set, such as 2147483648,
  // arrives whole. The other unsigned settings are read the same way.
  gd->debug = uint32_t(rows.i64(21));
  p_read->ssid = rows.text(22);
  p_read->psk = rows.text(23);
  p_read->wlan = true;
  gd->modem = uint32_t(rows.i64(24));
  gd->modemprovider = uint32_t(rows.i64(25));
  gd->deleteperiod = uint32_t(rows.i64(26));
  gd->ntp = uint32_t(rows.i64(27));
  copy_text(gd->lcdbroadcastline3, sizeof gd->lcdbroadcastline3, rows.text(28, 20));
  copy_text(gd->lcdbroadcastline4, sizeof gd->lcdbroadcastline4, rows.text(29, 20));
  gd->LowPowerEnabled = rows.i32(30);
  gd->LowPowerTimeout = rows.i32(31);
  copy_text(gd->domainname, sizeof gd->domainname, rows.text(32, 39));
}

// What follows from the settings just read.
void settle_settings(unitedstates_t* us) {
  globaldata_t* gd = us->gd;
  // Restarts the low-power delay at each load: at time 1000 with a timeout of 600 it ends at 1600.
  // The sum is formed in 64 bits before it is narrowed.
  gd->LowPowerStart = int32_t(int64_t(timebase_now()) + gd->LowPowerTimeout);
  if (!gd->language[0]) copy_text(gd->language, sizeof gd->language, "english");
  apply_log_level(gd->Log);
  if (trace_on()) log_kmsgfx(kFn, "p_vm->us->gs->DBInitialised %d\n", int(us->gs->DBInitialised));
}

// False only when the statement cannot be set up or the read fails. A missing row and a read cut
// short by a signal both return true with row_read still false, so the load goes on with the
// defaults.
bool load_settings_row(vm_t* p_vm, SettingsRead* p_read) {
  Rows rows(p_vm->us->gd->db, kFn,
            sqlite3_mprintf(
                "select initialised, log, idletimeout, keepclockings, autoreader, "
                "maxunknowncards, internettimeonboot, internettimeserver1, internettimeserver2, "
                "internettimeserver3, internettimeserver4, internettimeserver5, "
                "internettimeserver6, lower(language), tz_new, tz_current, defaultmodel, "
                "special, dateformat, defaultseq, strictfpenroll, debug, wlanssid, wlanpsk, "
                "modem, modemprovider, deleteperiod, ntp, lcdbroadcastline3, lcdbroadcastline4, "
                "lowpowerenabled, lowpowertimeout, domainname from thisdev where id = 1;"));
  if (!rows.ok()) return init_failed(p_vm, rows);
  if (rows.next()) {
    p_read->row_read = true;
    read_settings(p_vm->us, rows, p_read);
    settle_settings(p_vm->us);
  } else if (rows.interrupted()) {
    if (trace_on())
      log_kmsgfx(kFn, "Signal received, term %d, Int %d\n ", int(gSignalTermCount),
                 int(gSignalIntCount));
  } else if (rows.failed()) {
    return read_failed(p_vm, rows);
  } else {
    log_errorfx(kFn,
                "Warning: Database table thisdev had no data in it - in sqlbits_load_bd_conf() - "
                "will use default values [1].\n");
  }
  return true;
}

// Keeps the size in gd and copies it at once to the two machines that have registers; a missing
// machine or one without dreg is passed over. The fields are int8_t, so sizes must not exceed 127.
void apply_lcd_size(unitedstates_t* us, int32_t p_width, int32_t p_height) {
  globaldata_t* gd = us->gd;
  gd->broadcastlcdtx = int8_t(p_width);
  gd->broadcastlcdty = int8_t(p_height);
  vm_t* machines[2] = {us->evm, us->svm};
  for (vm_t* m : machines)
    if (m && m->dreg) {
      m->dreg->lcdtx = gd->broadcastlcdtx;
      m->dreg->lcdty = gd->broadcastlcdty;
    }
}

// The join finds the model named by thisdev.defaultmodel. When no such model exists this is no
// error, and the display size stays as it was.
bool load_model_size(vm_t* p_vm, bool* p_row_read) {
  Rows rows(p_vm->us->gd->db, kFn,
            sqlite3_mprintf("select lcdwidth, lcdheight from model, thisdev where model.id = "
                            "thisdev.defaultmodel and thisdev.id = 1;"));
  if (!rows.ok()) return init_failed(p_vm, rows);
  if (rows.next()) {
    *p_row_read = true;
    apply_lcd_size(p_vm->us, rows.i32(0), rows.i32(1));
  } else if (rows.failed()) {
    return read_failed(p_vm, rows);
  }
  return true;
}

// Its own query: a database from before the column keeps the rest.
void load_default_password(globaldata_t* gd) {
  // A failure here is logged but does not fail the load; the password keeps the empty text from
  // apply_defaults.
  Rows rows(gd->db, kFn, sqlite3_mprintf("select defaultemppass from thisdev where id = 1;"));
  if (rows.ok() && rows.next())
    copy_text(gd->DefaultEmpPass, sizeof gd->DefaultEmpPass, rows.text(0, STATE_TEXT_SIZE - 1));
  else
    log_errorfx(kFn, "No default employee password setting; new employees get none\n");
}

void trace_loaded(const unitedstates_t* us) {
  if (!trace_on()) return;
  const globaldata_t* gd = us->gd;
  log_kmsgfx(kFn,
             "DBInit=%d Log=%d IdleTimeout=%d DefaultLCDx = %d DefaultLCDy = %d SuCount=%d "
             "AdminCount=%d\n",
             int(us->gs->DBInitialised), gd->Log, gd->IdleTimeout, gd->broadcastlcdtx,
             gd->broadcastlcdty, gd->SuCount, gd->AdminCount);
}

// A name in tz_new is applied. With only tz_current set nothing happens, and with both blank the
// default zone is put into tz_new and applied.
void apply_timezone(vm_t* p_vm) {
  globaldata_t* gd = p_vm->us->gd;
  if (!gd->tz_current[0] && !gd->tz_new[0]) {
    copy_text(gd->tz_new, sizeof gd->tz_new, DEFAULT_TIMEZONE_NAME);
    log_errorfx(kFn, "Warning both tz_new and tz_current are blank. Using default timezone [%s]\n",
                gd->tz_new);
  }
  if (gd->tz_new[0]) utils_set_timezone(p_vm, gd->tz_new);
}

}  // namespace

// An early return leaves the defaults plus whatever was read up to that point. Password and counts
// cannot fail the load, as both handle their own errors.
extern "C" int sqlbits_load_db_conf(vm_t* p_vm) {
  unitedstates_t* us = p_vm->us;
  apply_defaults(us->gd, us->gs);
  if (!us->gd->db) return 2;
  if (!take_reload_request(p_vm)) return 1;
  SettingsRead read;
  if (!load_settings_row(p_vm, &read)) return 1;
  // After the statement: the WLAN commands take seconds and must not hold a
  // read lock on the database meanwhile.
  if (read.wlan) utils_config_wlan(read.ssid.c_str(), read.psk.c_str());
  if (!load_model_size(p_vm, &read.row_read)) return 1;
  load_default_password(us->gd);
  sqlbits_count_admin(p_vm);
  trace_loaded(us);
  // Without a row both zone names are blank from the defaults, and applying them would replace the
  // terminal's zone with the default one.
  if (read.row_read) apply_timezone(p_vm);
  return 0;
}

extern "C" int sqlbits_write_skelvane_version(vm_t* p_vm) {
  globaldata_t* gd = p_vm->us->gd;
  if (!gd->db) return 1;
  const char* fn = "sqlbits_write_skelvane_version_and_pid";
  int rc = vindle_sql_single_statement(
      gd->db, const_cast<char*>(fn),
      const_cast<char*>("update _info set skelvaneversion = %d where id = 1;"), SKELVANE_VERSION);
  if (rc != 0) {
    link_handle_error(p_vm, fn, -5, rc, "SQL Error", "SQL Database Error");
    return 1;
  }
  std::string en = random_employee();
  std::string dt2 = date_text();
  // Has the same clocking type as a time setting; TIME_SOURCE_PROGRAM_START is what tells a
  // start-up apart. It is not written when the version update failed.
  sqlbits_add_info_clocking(p_vm, STATE_CLOCKING_TYPE_INFO_TIME_SET, en.c_str(), 0,
                            TIME_SOURCE_PROGRAM_START, dt2.c_str(), 0);
  return 0;
}

// Only raises the request. The load itself happens in utils_handle_mysig_refresh_database, so the
// calling thread does not touch the settings.
extern "C" void utils_refresh_database(void) {
  // Also called from the internet-time thread.
  __atomic_add_fetch(&gSignalCustom00Count, 1, __ATOMIC_SEQ_CST);
  watchdog_send_signal(MYSIG_REFRESH_DATABASE);
}

extern "C" int utils_handle_mysig_refresh_database(vm_t* p_vm) {
  unitedstates_t* us = p_vm->us;
  log_verbosefx(__func__,
                "Clock - SIG Cusom 00 received. This means we need to re-read from the database.\n");
  // Returns before the counter is reset, so the request stays pending and can be handled later.
  if (utils_check_fp_readers(p_vm) != 0) return 0;
  // Reset before the load: a request arriving while the load runs raises the counter again instead
  // of being wiped out.
  gSignalCustom00Count = 0;
  if (sqlbits_load_db_conf(p_vm) != 0) return 1;
  int64_t now = timebase_now();
  us->gd->ScheduleNextChore1Due = 0;
  schedule_load(p_vm, now);
  read_timezone(p_vm);
  // Needs the language and model just loaded, so it cannot move above sqlbits_load_db_conf.
  words_load(us->gd->language, us->gd->DefaultModel);
  for (int a = 1; a <= 4; ++a) {
    vm_t* board = us->dvm[a];
    if (!board || board->serial == 0) continue;
    log_verbosefx(__func__, "i= %d, serial = %d \n", a, board->serial);
    uint8_t config = 0;
    if (sqlbits_get_daughter_config(board, board->serial, &config) == 0 && board->data &&
        board->data->rs485_packet) {
      // A sequence may be building a packet on this machine: keep it.
      rs485_packet_t saved = *board->data->rs485_packet;
      // The destination belongs to the half-built packet and is saved with it. Both are put back
      // only after the configuration and the input request have gone out.
      int32_t saved_dest = board->data->rs485_dest_addr;
      char byte = char(config);
      command_out_header(board, board->addr);
      command_out_add_command_with_data(board, COMMAND_DAUGHTER_CONFIG, &byte, 1);
      command_out_send_packet(board);
      utils_request_din_data(board, board->addr);
      *board->data->rs485_packet = saved;
      board->data->rs485_dest_addr = saved_dest;
    }
    // Done whether or not the configuration could be sent, since these blocks may hold values from
    // before the refresh.
    for (int r = 0; r < STATE_RREG_BLOCKS; ++r)
      if (board->rreg[r]) board->rreg[r]->loaded = 0;
  }
  schedule_run_chore1(p_vm, now);
  return 0;
}

extern "C" int64_t sqlbits_dbrefresh(vm_t* p_vm, int64_t p_lasttime) {
  unitedstates_t* us = p_vm->us;
  globaldata_t* gd = us->gd;
  globalstate_t* gs = us->gs;
  // The old time is returned unchanged, so a poll that fell due during an enrolment runs as soon
  // as the enrolment ends.
  if (gs->BusyEnrolling) return p_lasttime;
  int64_t now = timebase_now();
  // Covers a clock set back: with a last time of 5000 and a present time of 4000, last becomes
  // 4000 and the next poll is due at 4010, not at 5010.
  int64_t last = p_lasttime > now ? now : p_lasttime;
  if (!gd->db || now - last < 10) return last;

  int32_t dbf5 = 0;
  {
    // With no row, or a read that fails, dbf5 stays 0 and nothing is requested.
    Rows rows(gd->db, "sqlbits_dbrefresh", sqlite3_mprintf("select refreshdb from thisdev;"));
    if (!rows.ok()) return now;
    while (rows.next()) dbf5 = rows.i32(0);
  }
  log_verbosefx(__func__, "DBF5 = %d \n", dbf5);
  if (dbf5 < 0) {
    // Every bit set, the reboot and shutdown among them, and never cleared:
    // acting on it would restart the terminal at every start.
    log_errorfx(__func__, "Refresh request %d is no set of requests; ignored and cleared\n", dbf5);
    // The condition limits this to a negative value, so a proper request written since the read is
    // kept.
    vindle_sql_single_statement(gd->db, "sqlbits_dbrefresh",
                                "update thisdev set refreshdb = 0 where refreshdb < 0;");
    return now;
  }
  // dbf5 loses the comparison bit in the loop below; this copy keeps all bits as read, for the
  // later tests and for clearing the column.
  const int32_t read = dbf5;

  if (dbf5 & DBF5_RELOAD) utils_refresh_database();
  if (dbf5 & DBF5_DATA_AVAILABLE) watchdog_send_signal(MYSIG_DATA_AVAILABLE);
  // Reboot is a set of bits, 1 for a reboot and 2 for a shutdown, so both together give 3. It is
  // only marked here, and the rest of the poll, including the clearing of the column, still runs.
  if (dbf5 & DBF5_REBOOT) gs->Reboot = gs->Reboot | 1;
  if (dbf5 & (DBF5_FP_FULL_SYNC | DBF5_FP_PARTIAL_SYNC | DBF5_FP_CHECK_SYNC)) {
    MarkTally tally;
    // Must be read before any unit is touched, so that a mark set during the sync is not among
    // those cleared.
    if (dbf5 & (DBF5_FP_FULL_SYNC | DBF5_FP_PARTIAL_SYNC)) tally.marks = sqlbits_pending_marks(p_vm);
    for (int a = 1; a <= 4; ++a) {
      vm_t* board = us->dvm[a];
      if (!board) continue;
      if (!is_fingerprint(board->fpreader1) && !is_fingerprint(board->fpreader2)) continue;
      log_verbosefx(__func__, "Child %d has serial reader Types: 1=%d, 2=%d \n", a,
                    int(reader_type(board->fpreader1) & 0x100),
                    int(reader_type(board->fpreader2) & 0x100));
      if (dbf5 & DBF5_FP_FULL_SYNC) sync_full(p_vm, board, &tally);
      if (dbf5 & DBF5_FP_PARTIAL_SYNC) sync_partial(board, &tally);
      if (dbf5 & DBF5_FP_CHECK_SYNC) {
        sync_check(board);
        dbf5 &= ~DBF5_FP_CHECK_SYNC;  // only the first such board compares
        // A request of 0x40 alone is now 0 and the loop ends; 0x48 is now 0x08, and the full sync
        // goes on to the remaining boards.
        if (dbf5 == 0) break;
      }
    }
    clear_marks(p_vm, tally);
  }
  if (read & DBF5_SHUTDOWN) gs->Reboot = gs->Reboot | 2;
  if (read & DBF5_TIME_SET) time_set(p_vm);
  // With 8 read and 128 added meanwhile, the column holds 136 and keeps 128. Clearing after the
  // syncs means that a program ending in the middle of one finds the request again.
  if (read > 0) {
    // Only the bits read are taken out: a request written meanwhile stays.
    int rc = vindle_sql_single_statement(
        gd->db, const_cast<char*>("sqlbits_dbrefresh"),
        const_cast<char*>("update thisdev set refreshdb = refreshdb & ~%d;"), read);
    if (rc != 0) {
      link_handle_error(p_vm, "sqlbits_dbrefresh", -5, rc, "SQL Error", "SQL Database Error");
      // A last time of 1 makes the next call poll at once. Returning here also keeps the programs
      // below from being started again with each retry.
      return 1;
    }
  }
  // Started only after the bits are out of the column, so one request starts one run. The >
  // replaces the log of an earlier run.
  if (read & DBF5_UPDATE)
    background((runner_quote(root_path("/usr/local/bin/newlatch")) + " > " +
                runner_quote(root_path("/var/local/updates/update.log")) + " &")
                   .c_str(),
               "Error could not run newlatch, see /var/local/updates/update.log\n");
  if (read & DBF5_UPDATE_FORCE)
    background((runner_quote(root_path("/usr/local/bin/newlatch")) + " --force > " +
                runner_quote(root_path("/var/local/updates/update.log")) + " &")
                   .c_str(),
               "Error could not run newlatch --force, see /var/local/updates/update.log\n");
  if (read & DBF5_PASSWORD_ROLL)
    background((runner_quote(root_path("/usr/local/bin/trovik")) + " &").c_str(),
               "Error could not run trovik\n");
  return now;
}
