/*
 * Moves board settings, bus pairing and reader rules between the database and the registers of a
 * board's machine. Settings are written as defaults first and then overwritten from one joined
 * row, so a board that cannot be read still ends up with a full set of values. Reader rules are
 * loaded one reader at a time and kept until sqlbits_unload_reader_rules clears their loaded
 * flags. Reads go through sqlrows::Rows and writes through write_sql; the rule readers turn a
 * failure into a code from sqlbits_handle_error and return it. Without a database nothing is read
 * or written, and what is returned then differs from function to function.
 */
#include "sqlbits_daughter.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "libvindle.h"
#include "platform/log.h"
#include "sqlbits_rows.h"
#include "platform/localtime.h"
#include "state_regs.h"

int gZQcount = 0;

namespace {

// Columns of the board settings, in query order, with their field and the
// value a board without a row gets.
struct setting_column {
  // Pasted into the select text as it is, so it must be a column of table daughter and hold no
  // percent sign.
  const char* name;
  // A pointer to member lets one loop set the defaults and another fill the fields from the row;
  // it fits int32_t fields only, which is why the unsigned option words are handled apart.
  int32_t vm_registers_daughter_values_t::*field;
  int32_t norow;
};

using D = vm_registers_daughter_values_t;
// The position in this table is also the column index in the row, since settings_select and the
// reading loop both walk it in order. A new entry needs no other change: the columns after the
// table are counted on from kSettingCount.
const setting_column kSettings[] = {
    {"defaultnoaccess", &D::defaultnoaccess, 0},
    {"defaultpayroll", &D::defaultpayroll, 0},
    {"locked", &D::locked, 0},
    {"defaulttimezone", &D::defaulttimezone, 0},
    {"overridetimezone", &D::overridetimezone, 0},
    {"timezoneoninonly", &D::timezoneoninonly, 0},
    {"comportf1", &D::fpcomport1, -1},
    {"tyf1", &D::fptype1, 0},
    {"comportf2", &D::fpcomport2, -1},
    {"tyf2", &D::fptype2, 0},
    {"cam1", &D::cam1, -1},
    {"fpthreshold1", &D::fpthreshold1, 0},
    {"fpthreshold2", &D::fpthreshold2, 0},
    {"seclevel1", &D::seclevel1, 0},
    {"seclevel2", &D::seclevel2, 0},
    {"fprepeattime1", &D::fprepeattime1, 5},
    {"fprepeattime2", &D::fprepeattime2, 5},
    {"noduplicatesf1", &D::noduplicatesf1, 1},
    {"noduplicatesf2", &D::noduplicatesf2, 1},
    {"minfpqf1", &D::minfpqf1, 0},
    {"minfpqf2", &D::minfpqf2, 0},
    {"verifyretriesf1", &D::verifyretriesf1, 0},
    {"verifyretriesf2", &D::verifyretriesf2, 0},
    {"doorfeedback", &D::doorfeedback, 0},
    {"dininvert", &D::dininvert, 0},
    {"randomcheck", &D::randomcheck, 0},
    {"randomchecktotal", &D::randomchecktotal, 0},
    {"checktime", &D::checktime, 0},
    {"rcrelay", &D::rcrelay, 0},
    {"rcrelayms", &D::rcrelayms, 0},
    {"cam1brightness", &D::cam1brightness, -1},
    {"cam1control", &D::cam1control, 0},
    {"cam1size", &D::cam1size, 0},
    {"ty1", &D::ty1, -1},
    {"ty2", &D::ty2, -1},
    {"ty3", &D::ty3, -1},
};
// With the 36 entries above, optionsf1 is column 36, the door time-outs are 39 to 41, quiet is 42
// and the display size is 43 and 44.
constexpr int kSettingCount = int(sizeof(kSettings) / sizeof(kSettings[0]));
// After the table: optionsf1, optionsf2, jobclocklineno, the three door
// time-outs, quiet, model width and height.

void set_norow_defaults(D* p_d) {
  for (const auto& c : kSettings) p_d->*c.field = c.norow;
  p_d->optionsf1 = 0;
  p_d->optionsf2 = 0;
  p_d->jobclocklineno = 0;
  for (int i = 0; i < 3; i++) p_d->door_timeout_ms[i] = 0;
  // A display of 20 by 4 is assumed for a board without a row, and it takes part in
  // widen_broadcast like a size that was read.
  p_d->lcdtx = 20;
  p_d->lcdty = 4;
  p_d->_dooropen = 0;
}

// Builds a format string, not finished SQL: the closing %d is filled with the serial by the
// caller's sqlite3_mprintf. The join with model is an inner one, so a board whose model has no row
// in that table yields no row at all and keeps its defaults.
std::string settings_select() {
  std::string s = "select ";
  for (const auto& c : kSettings) {
    s += "daughter.";
    s += c.name;
    s += ", ";
  }
  s += "daughter.optionsf1, daughter.optionsf2, daughter.jobclocklineno, daughter.doortimeoutms1, "
       "daughter.doortimeoutms2, daughter.doortimeoutms3, daughter.quiet, model.lcdwidth, "
       "model.lcdheight from daughter, model where daughter.model = model.id and "
       "daughter.serial = %d;";
  return s;
}

// Keeps the broadcast size at the largest display seen so far, width and height apart, and hands a
// new maximum to the evm and svm machines. It only grows: after a 40 wide board a 20 wide one
// changes nothing.
void widen_broadcast(vm_t* p_vm) {
  unitedstates_t* us = p_vm->us;
  if (!us || !us->gd) return;
  globaldata_t* gd = us->gd;
  D* d = p_vm->dreg;
  if (d->lcdtx != 0 && d->lcdtx > gd->broadcastlcdtx) {
    gd->broadcastlcdtx = int8_t(d->lcdtx);
    if (us->evm && us->evm->dreg) us->evm->dreg->lcdtx = d->lcdtx;
    if (us->svm && us->svm->dreg) us->svm->dreg->lcdtx = d->lcdtx;
  }
  if (d->lcdty != 0 && d->lcdty > gd->broadcastlcdty) {
    gd->broadcastlcdty = int8_t(d->lcdty);
    if (us->evm && us->evm->dreg) us->evm->dreg->lcdty = d->lcdty;
    if (us->svm && us->svm->dreg) us->svm->dreg->lcdty = d->lcdty;
  }
}

// Gives null when any link of the chain is missing, so callers need a single test.
sqlite3* db_of(unitedstates_t* p_us) { return (p_us && p_us->gd) ? p_us->gd->db : nullptr; }

// Runs one formatted write; 0 or the SQLite code.
template <typename... A>
int write_sql(sqlite3* p_db, const char* p_fn, const char* p_fmt, A... p_args) {
  return vindle_sql_single_statement(p_db, const_cast<char*>(p_fn), const_cast<char*>(p_fmt),
                                     p_args...);
}

// 1 when the query yields a row, 0 when not, -1 when it cannot be prepared.
int has_row(sqlite3* p_db, const char* p_fn, char* p_sql) {
  sqlrows::Rows r(p_db, p_fn, p_sql);
  if (!r.ok()) return -1;
  return r.next() ? 1 : 0;
}

// Reader column suffix of a reader id.
const char* reader_suffix(int p_crid) {
  switch (p_crid) {
    case 1: return "1";
    case 2: return "2";
    case 3: return "3";
    case 4: return "f1";
    case 5: return "f2";
    default: return nullptr;
  }
}

// The same rules that sqlbits_check_daughter_exists writes for the readers of a new board
// (direction rule 4, td 3, area in 1, out 0, da 1); change both together.
void set_rule_defaults(vm_rregisters_t* p_r) {
  p_r->accessdirrule = ACCESS_TNA;
  p_r->areain = 1;
  p_r->areaout = 0;
  p_r->dda = 1;
  p_r->rbit = p_r->rbot = p_r->rbia = p_r->rboa = 0;
  p_r->accessarearule = ACCESS_NOT;
  p_r->accesspayrollrule = 0;
  p_r->tnadirrule = 3;
  p_r->rdel = 0;
  p_r->areaindesc[0] = 0;
  p_r->areaoutdesc[0] = 0;
}

// A rule read whose statement was not prepared; p_fn names the reading
// function, which the log line repeats.
int not_prepared(vm_t* p_vm, const char* p_fn, int p_init) {
  // Busy and locked keep their own code, so the two can be told from the rest; any other
  // preparation failure is reported as SQLITE_NOMEM.
  if (p_init == SQLITE_BUSY || p_init == SQLITE_LOCKED) {
    log_errorfx(p_fn, "Warning: SQLITE_BUSY/LOCKED Timeout in %s()\n", p_fn);
    return sqlbits_handle_error(p_vm, p_fn, STATE_DBERR_READ, p_init, "Data Busy Error",
                                "Could not read data (2) from SQL database.");
  }
  return sqlbits_handle_error(p_vm, p_fn, STATE_DBERR_PREPARE, SQLITE_NOMEM, "Out of Memory",
                              "Could not allocate sqlite memory (2) for sqlstr");
}

// A read that ended without its row, busy or failed: true with the code to
// return.  False when there was simply no row.
bool read_failed(vm_t* p_vm, const char* p_fn, const sqlrows::Rows& p_rows, int* p_result) {
  // Busy and locked are tested before failed() so that they get the busy message. The result is
  // written only when true is returned.
  int code = p_rows.result();
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
    log_errorfx(p_fn, "Warning: SQLITE_BUSY/LOCKED Timeout in %s()\n", p_fn);
    *p_result = sqlbits_handle_error(p_vm, p_fn, STATE_DBERR_READ, code, "Data Busy Error",
                                     "Could not read data (2) from SQL database.");
    return true;
  }
  if (!p_rows.failed()) return false;
  log_errorfx(p_fn, "Error: SQLITE Error (%d) in %s()\n", code, p_fn);
  *p_result = sqlbits_handle_error(p_vm, p_fn, STATE_DBERR_READ, code, "Data Read Error",
                                   "Could not read data (2) from SQL database.");
  return true;
}

// Shared by the reader rules and the area name, so both report a missing row with the same code
// and text.
int no_rule_row(vm_t* p_vm, const char* p_fn) {
  return sqlbits_handle_error(p_vm, p_fn, STATE_DBERR_NO_READER_INFO, 0, "No Reader Info",
                              "No SQL Rows returned for 2nd Reader Select Statement");
}

}  // namespace

int sqlbits_get_daughter_config(vm_t* p_vm, int32_t p_serial, uint8_t* p_config) {
  static const char* fn = "sqlbits_get_daughter_config";
  log_verbosefx(fn, "ZQ serial=%d \n", p_serial);
  if (p_config) *p_config = 0;
  if (!p_vm || !p_vm->dreg) return p_serial;
  D* d = p_vm->dreg;
  // Done before the database is looked at, so that each later return, with no database, a busy one
  // or no row, leaves defaults and not the values of an earlier serial.
  set_norow_defaults(d);
  sqlite3* db = db_of(p_vm->us);
  if (!db) {
    log_verbosefx(fn, "DB is null, returning %d \n", p_serial);
    return p_serial;
  }
  int result = p_serial;
  {
    sqlrows::Rows r(db, fn, sqlite3_mprintf(settings_select().c_str(), p_serial));
    if (!r.ok()) {
      log_errorfx(fn, "Error Initing Daughter Config. returning %d \n", p_serial);
    } else if (r.next()) {
      result = 0;
      int i = 0;
      // The index is declared outside the loop because the reads below carry on from where it
      // stops; their order must match the tail of settings_select.
      for (; i < kSettingCount; i++) d->*kSettings[i].field = r.i32(i);
      // Applies to the first unit alone; fpcomport2 is taken as stored.
      if (d->fpcomport1 == 2) d->fpcomport1 = 3;
      // Read as 64 bits and then cut to 32, because an option word with its top bit set, such as
      // 2147483648, does not fit a signed 32-bit read.
      d->optionsf1 = uint32_t(r.i64(i++));
      d->optionsf2 = uint32_t(r.i64(i++));
      d->jobclocklineno = uint32_t(r.i64(i++));
      for (int k = 0; k < 3; k++) d->door_timeout_ms[k] = r.i32(i++);
      // The options byte was cleared on entry, so a board without a row is configured as not
      // quiet.
      if (r.i32(i++) != 0 && p_config) *p_config |= DAUGHTER_OPTION_QUIET;
      d->lcdtx = r.i32(i++);
      d->lcdty = r.i32(i++);
    } else if (r.result() == SQLITE_BUSY || r.result() == SQLITE_LOCKED) {
      // A busy database is only logged here: the defaults stay in place and the serial is
      // returned, as for a missing row.
      log_errorfx(fn, "Database busy or locked when reading Serial=%d \n", p_serial);
    } else if (!r.interrupted()) {
      log_errorfx(fn, "No SQL record read for Serial=%d \n", p_serial);
    }
  }
  // Reached with or without a row, but not when the database is null, which returned earlier.
  widen_broadcast(p_vm);
  log_verbosefx(fn, "Done, returning %d \n", result);
  return result;
}

// Asks for both rows with one joined query first, so a board already known costs a single read.
// Only when that finds nothing are the two tables checked and filled one by one. A query that
// cannot be prepared ends the function before an insert is tried.
void sqlbits_check_daughter_exists(unitedstates_t* p_us, int p_serial) {
  static const char* fn = "sqlbits_check_daughter_exists";
  sqlite3* db = db_of(p_us);
  if (!db) return;
  int both = has_row(db, fn,
                     sqlite3_mprintf("select daughter.serial from daughter, _daughterinfo where "
                                     "daughter.serial = _daughterinfo.serial and "
                                     "_daughterinfo.serial = %d;",
                                     p_serial));
  if (both < 0) return;
  if (both == 1) return;

  int have = has_row(db, fn, sqlite3_mprintf("select serial from daughter where serial = %d;", p_serial));
  if (have < 0) return;
  if (have == 1) {
    log_verbosefx(fn, "Okay Daughter has the Serial Number.\n");
  } else if (p_us->gd->AutoReader == 0) {
    // The reader columns are not named here, so they take whatever defaults the table gives them.
    if (write_sql(db, fn,
                  "insert into daughter (serial, model, quiet, rdms, pc, desc) values (%d, %d, 0, "
                  "0, 2, 'Automatically Created Clock (No Readers)');",
                  p_serial, p_us->gd->DefaultModel) != 0)
      log_errorfx(fn, "Error. Could not create the new daughter record !!\n");
  } else {
    // Column names and values grow side by side and must stay in step. Five readers with twelve
    // columns each add 60 pairs to the six set here; the values are written as numbers, so the two
    // %d for serial and model remain the only placeholders.
    std::string cols = "serial, model, quiet, rdms, pc, desc";
    std::string vals = "%d, %d, 0, 0, 2, 'Automatically Created Clock (With Readers)'";
    static const char* suffixes[] = {"f1", "f2", "1", "2", "3"};
    static const char* names[] = {"ty", "td", "ae", "ca", "pa", "in",
                                  "out", "da", "inrb", "outrb", "inarb", "outarb"};
    for (const char* s : suffixes) {
      bool unit = s[0] == 'f';
      // Same order as names: ty, td, ae, ca, pa, in, out, da and the four rb columns. The reader
      // units f1 and f2 get ty 1000, the inputs 1 to 3 get ty 1.
      const int values[] = {unit ? 1000 : 1, 3, 4, 0, 0, 1, 0, 1, 0, 0, 0, 0};
      for (int k = 0; k < 12; k++) {
        cols += std::string(", ") + names[k] + s;
        vals += ", " + std::to_string(values[k]);
      }
    }
    std::string sql = "insert into daughter (" + cols + ") values (" + vals + ");";
    if (write_sql(db, fn, sql.c_str(), p_serial, p_us->gd->DefaultModel) != 0)
      log_errorfx(fn, "Error. Could not create the new daughter record in !!\n");
  }

  // Checked even when the daughter insert above failed, as the two rows are made independently of
  // each other.
  have = has_row(db, fn, sqlite3_mprintf("select serial from _daughterinfo where serial = %d;", p_serial));
  if (have < 0) return;
  if (have == 1) {
    log_verbosefx(fn, "Okay _DaughterInfo has the Serial Number.\n");
  } else if (write_sql(db, fn, "insert into _daughterinfo (serial) values (%d);", p_serial) != 0) {
    log_errorfx(fn, "Error. Could not create the new _daughterinfo record !!\n");
  }
}

// Refusal comes before anything is touched. After that the machine's serial is taken away, the
// rows are written, and the serial is bound again. The binding also happens when a statement
// failed, so a result of 1 means that the database is behind, not that the machine is unbound.
int sqlbits_set_daughter_addr_serial(unitedstates_t* p_us, int p_serial, int p_new_addr,
                                     int p_new_rcode, int p_addrdt, int p_incboot) {
  static const char* fn = "sqlbits_set_daughter_addr_serial";
  if (gZQcount <= 1)
    log_kmsgfx(fn, "Address record serial=%d addr=%d rcode=%d", p_serial, p_new_addr, p_new_rcode);
  if (p_incboot < 0) p_incboot = 0;
  if (p_new_addr == 6 && p_new_rcode == RCODE_CONFIRMED) {
    log_errorfx(fn, "Error. You can't set Address 6 to rcode 1 - that will break the addressing!!\n");
    return 2;
  }
  vm_t* vm = nullptr;
  // Only addresses 1 to 4 have a machine to bind here; for others just the rows are updated.
  if (p_us && p_new_addr >= 1 && p_new_addr <= 4) vm = p_us->dvm[p_new_addr];
  if (vm) vm->serial = 0;
  int result = 0;
  sqlite3* db = db_of(p_us);
  if (db) {
    // The boot count is raised inside the statement, so the stored total is kept: 7 with an
    // increment of 1 becomes 8, and with 0 it stays 7.
    if (write_sql(db, fn,
                  "update _daughterinfo set addr = %d, rcode = %d, addrdt = %d, sd_reb = sd_reb + "
                  "%d where serial = %d;",
                  p_new_addr, p_new_rcode, p_addrdt, p_incboot, p_serial) != 0)
      result = 1;
    if (p_incboot != 0 &&
        write_sql(db, fn, "update _info set sdt_reb = sdt_reb + %d where id = 1;", p_incboot) != 0)
      result = 1;
  }
  if (vm) {
    vm->serial = p_serial;
    // An ip of -1 with code loaded is put to the start of the program. Any other ip is left alone,
    // so recording an address again does not restart a program that is under way.
    if (vm->code && vm->codesize > 0 && vm->ip == -1) vm->ip = 0;
  }
  return result;
}

// The answer 1 also covers a null database and a failed read, so it means "not confirmed" and not
// "paired with another address".
int sqlbits_check_daughter_serial_and_addr_valid(sqlite3* p_db, int p_serial, int p_addr) {
  static const char* fn = "sqlbits_check_daughter_serial_and_addr_valid";
  if (!p_db) return 1;
  sqlrows::Rows r(p_db, fn,
                  sqlite3_mprintf("select serial from _daughterinfo where addr = %d and serial = %d;",
                                  p_addr, p_serial));
  if (!r.ok()) return 1;
  if (r.next()) return 0;
  if (r.failed()) log_errorfx(fn, "Error: Could not check serial and addr are valid in database\n");
  return 1;
}

int sqlbits_set_daughter_count(sqlite3* p_db, int p_count) {
  static const char* fn = "sqlbits_set_daughter_count";
  if (!p_db) return 0;
  // Zero or less resets the total, so a negative count cannot be used to subtract: from 3, a count
  // of 2 gives 5 and a count of -1 gives 0.
  int rc = p_count <= 0
               ? write_sql(p_db, fn, "update _info set sdt_count = 0 where id = 1;")
               : write_sql(p_db, fn, "update _info set sdt_count = sdt_count + %d where id = 1;", p_count);
  return rc == 0 ? 0 : 1;
}

int sqlbits_get_daughter_address(sqlite3* p_db, int p_serial) {
  static const char* fn = "sqlbits_get_daughter_address";
  if (!p_db) return 1;
  sqlrows::Rows r(p_db, fn, sqlite3_mprintf("select addr from _daughterinfo where serial = %d;", p_serial));
  if (!r.ok()) return -1;
  // Stays -1 when the loop reads no row; with several rows for the serial the last one read
  // counts.
  int addr = -1;
  while (r.next()) addr = r.i32(0);
  return addr;
}

// Returns 0 not only after a load but also when there is nothing to do: id out of range, no block,
// block already loaded or no database. A caller that needs the rules must therefore look at the
// block's loaded flag. Both p_vm and its reg must be set.
int sqlbits_get_daughter_info_from_cache(vm_t* p_vm) {
  static const char* fn = "sqlbits_get_daughter_info_from_cache";
  int crid = p_vm->reg->crid;
  if (crid < 0 || crid > 5) {
    log_verbosefx(fn, "Crid out of range: %d \n", crid);
    return 0;
  }
  vm_rregisters_t* rr = p_vm->rreg[crid];
  if (!rr) return 0;
  // A change to the board's row is not seen until sqlbits_unload_reader_rules clears this flag.
  if (rr->loaded) {
    log_verbosefx(fn, "Crid already loaded: %d \n", crid);
    return 0;
  }
  sqlite3* db = db_of(p_vm->us);
  if (!db) {
    log_verbosefx(fn, "Database is Null \n");
    return 0;
  }
  // Set before the query, so that a failed read leaves the default rules in the block. The loaded
  // flag stays 0 in that case, and the next call reads again.
  set_rule_defaults(rr);
  const char* s = reader_suffix(crid);
  // Id 0 passes the range check above but has no columns, so it ends here.
  if (!s) {
    log_errorfx(fn, "Error: Invalid Reader value: %d\n", crid);
    return sqlbits_handle_error(p_vm, fn, STATE_DBERR_NO_READER_INFO, 0, "No Reader Info",
                                "Invalid Reader value in sqlbits_get_daughter_info_from_cache()");
  }
  // The suffix goes in 13 times, for eleven columns and two joins, and the serial comes last. The
  // deleted tests in the where clause also drop rows whose area was not found, because a null is
  // not equal to 0. So both areas of the reader must exist and be undeleted, id 0 included when
  // out is 0, or the reader counts as having no rules.
  char* sql = sqlite3_mprintf(
      "select daughter.ae%s, daughter.in%s, daughter.out%s, daughter.da%s, daughter.inrb%s, "
      "daughter.outrb%s, daughter.inarb%s, daughter.outarb%s, daughter.ca%s,daughter.pa%s,"
      "daughter.td%s, ain.desc, aout.desc, daughter.rdms from daughter left join area ain on "
      "ain.id = daughter.in%s left join area aout on aout.id = daughter.out%s where "
      "daughter.serial = %d and ain.deleted = 0 and aout.deleted = 0;",
      s, s, s, s, s, s, s, s, s, s, s, s, s, p_vm->serial);
  sqlrows::Rows r(db, fn, sql);
  if (!r.ok()) return not_prepared(p_vm, fn, r.init_result());
  if (r.next()) {
    rr->accessdirrule = r.i32(0);
    rr->areain = r.i32(1);
    rr->areaout = r.i32(2);
    rr->dda = r.i32(3);
    rr->rbit = r.i32(4);
    rr->rbot = r.i32(5);
    rr->rbia = r.i32(6);
    rr->rboa = r.i32(7);
    rr->accessarearule = r.i32(8);
    rr->accesspayrollrule = r.i32(9);
    rr->tnadirrule = r.i32(10);
    sqlrows::copy_text(rr->areaindesc, sizeof rr->areaindesc, r.text(11, STATE_TEXT_MAX));
    sqlrows::copy_text(rr->areaoutdesc, sizeof rr->areaoutdesc, r.text(12, STATE_TEXT_MAX));
    rr->rdel = r.i32(13);
    // Set after the fields are filled, so that only a complete block is taken as loaded.
    rr->loaded = 1;
    log_verbosefx(fn, "sqlbits_get_daughter_info_from_cache - After Select.\n");
    return 0;
  }
  int result = 0;
  // Tells a failed read from a query that simply had no row; only the latter goes on to the
  // missing-rule error.
  if (read_failed(p_vm, fn, r, &result)) return result;
  log_errorfx(fn,
              "Warning: No Reader Info in sqlbits_get_daughter_info_from_cache - No SQL Rows "
              "returned from Select Statement. REaderID= %d\n",
              crid);
  return no_rule_row(p_vm, fn);
}

int sqlbits_get_access_area_from_cache(vm_t* p_vm) {
  static const char* fn = "sqlbits_get_access_area_from_cache";
  log_verbosefx(fn, "sqlbits_get_access_area_from_cache() - Called.\n");
  // Cleared first, so that no name of an earlier area is left when the read fails or there is no
  // database, although the latter returns 0.
  p_vm->reg->aas[0] = 0;
  sqlite3* db = db_of(p_vm->us);
  if (!db) return 0;
  int aa = p_vm->reg->aa;
  sqlrows::Rows r(db, fn, sqlite3_mprintf("select desc from area where id = %d and deleted = 0;", aa));
  if (!r.ok()) return not_prepared(p_vm, fn, r.init_result());
  if (r.next()) {
    sqlrows::copy_text(p_vm->reg->aas, sizeof p_vm->reg->aas, r.text(0, STATE_TEXT_MAX));
    log_verbosefx(fn, "Area Info = %s for area id = %d\n", p_vm->reg->aas, aa);
    return 0;
  }
  int result = 0;
  if (read_failed(p_vm, fn, r, &result)) return result;
  log_errorfx(fn, "Warning: No Area Info for area id = %d in sqlbits_get_access_area_from_cache.\n", aa);
  return no_rule_row(p_vm, fn);
}

int sqlbits_write_locked(vm_t* p_vm) {
  static const char* fn = "sqlbits_write_locked";
  sqlite3* db = db_of(p_vm->us);
  if (!db) return 1;
  // Writes the column that sqlbits_get_daughter_config reads back, so the setting outlives the
  // next configuration of the board.
  int rc = write_sql(db, fn, "update daughter set locked = %d where serial = %d;", p_vm->dreg->locked,
                     p_vm->serial);
  if (rc != 0) {
    sqlbits_handle_error(p_vm, fn, STATE_DBERR_WRITE, rc, "SQL Error", "SQL Database Error");
    return 1;
  }
  return 0;
}

void sqlbits_unload_reader_rules(vm_t* p_vm) {
  if (!p_vm) return;
  // The rules themselves stay in the blocks; clearing the flag only makes the next use read them
  // again. Blocks that were not allocated are skipped.
  for (int i = 0; i < STATE_RREG_BLOCKS; i++)
    if (p_vm->rreg[i]) p_vm->rreg[i]->loaded = 0;
}

// The counters hold what has come in since the last write and are added to the stored totals,
// while std and sgd are simply replaced.
void utils_update_stats_to_db(unitedstates_t* p_us) {
  static const char* fn = "utils_update_stats_to_db";
  globaldata_t* gd = p_us->gd;
  log_debugfx(fn, "About to write new stats to the database.\n");
  int32_t local = 0, diff = 0;
  utils_get_localtime(&local, &diff);
  if (gd->db && gd->altdb == 0) {
    int rc = vindle_sql_single_statement(gd->db, const_cast<char*>(fn),
                                         const_cast<char*>("update _info set scrc = scrc + %d, sres = sres + "
                                                           "%d, std = %d, sgd = %d where id = 1"),
                                         gd->CRCErrors, gd->ResendsCount, local, diff);
    if (rc != 0) {
      log_errorfx(fn, "Error: Could not store stats info into database\n");
      // Leaves before the counters are cleared, so nothing is lost: 3 errors that could not be
      // stored, and 2 more since, go out as 5 the next time.
      return;
    }
  }
  gd->CRCErrors = 0;
  gd->ResendsCount = 0;
  log_debugfx(fn, "End of write new stats to the database\n");
}
