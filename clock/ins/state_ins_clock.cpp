/*
 * Carries out CLOCK, EMPMSG and EMPMSGLOG: a clocking is decided from the registers and written, a
 * message is loaded into the registers, and its handling is logged. Database changes are built as
 * SQL text and handed to the clocking writer in two forms, a plain one and a guarded one for a
 * replay. EMPMSG and CLOCK meet in the registers: a message that forbids something leaves a code
 * in nade, which a following CLOCK takes as the clocking type. CLOCK settles type, direction and
 * area first, then the time, and only then builds the texts, because they are made from the final
 * register values.
 */
#include "state_ins_clock.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cstdarg>
#include <string>

#include "clocking_writer.h"
#include "libvindle.h"
#include "opcodes.h"
#include "platform/log.h"
#include "platform/timebase.h"
#include "sqlbits_rows.h"
#include "state_interp.h"
#include "state_regs.h"
#include "timekeep.h"
#include "utils_clocklog.h"
#include "words.h"

namespace {

// A missing word becomes an empty string, so the result can go straight to the log and to
// set_text.
const char* word(int32_t p_n) {
  const char* w = get_word(p_n);
  return w ? w : "";
}

// Copies at most STATE_TEXT_MAX bytes and then adds the terminator, so p_dst needs room for
// STATE_TEXT_MAX + 1. A null source gives an empty text.
void set_text(char* p_dst, const char* p_src) {
  size_t n = p_src ? strnlen(p_src, STATE_TEXT_MAX) : 0;
  if (n) memcpy(p_dst, p_src, n);
  p_dst[n] = 0;
}

// Which employee columns a granted clocking of type p_ty moves.
bool type_moves_status(int32_t p_ty) { return p_ty == 0 || (p_ty >= 80 && p_ty <= 99); }
// Together with type_moves_status this splits the types: 0 and 85 to 89 move both columns, 43 and
// 44 only the area, 97 only the status, and 49 or 64 neither.
bool type_moves_area(int32_t p_ty) {
  return p_ty == 0 || p_ty == 43 || p_ty == 44 || (p_ty >= 65 && p_ty <= 69) || (p_ty >= 75 && p_ty <= 79) ||
         (p_ty >= 85 && p_ty <= 89);
}

// Formats with SQLite's own printf for the sake of %q, which doubles quotes inside a value, and
// %Q, which also puts quotes around it. When memory runs out the result is an empty string, which
// write_behind refuses.
std::string mprintf(const char* p_fmt, ...) {
  va_list ap;
  va_start(ap, p_fmt);
  char* s = sqlite3_vmprintf(p_fmt, ap);
  va_end(ap);
  std::string out = s ? s : "";
  sqlite3_free(s);
  return out;
}

// What one clocking writes. t is the clocking time, ot the local time now; they differ only for a
// back-dated clocking. r is borrowed, so the registers must not change until both texts are built.
struct Row {
  int64_t t, ot, gd;
  uint32_t utc;
  const vm_registers_t* r;
  int32_t serial;
  bool status, area;
};

// The write text; p_guard makes every statement do nothing once a row with
// the same key is in the table (a leftover replayed after a crash).
std::string write_text(const Row& p_row, bool p_guard) {
  const vm_registers_t* r = p_row.r;
  std::string guard;
  if (p_guard)
    guard = mprintf(
        " and not exists (select 1 from clocking where en = '%q' and t = %lld and ty = %d and ds = %d and r = %d "
        "and tstamp = %u)",
        r->cen, (long long)p_row.t, int(r->clty), int(p_row.serial), int(r->crid), unsigned(p_row.utc));
  // The employee updates must stand before the insert. The guard looks for the clocking row, so
  // with the insert first it would find the row just written and the updates would do nothing.
  // Their time test keeps a clocking that is written late from replacing a newer status or area.
  std::string text = "begin immediate; ";
  if (p_row.status)
    text += mprintf("update emp set cstat = %d, cstattime = %u, tstamp = %u where en = '%q' and (cstattime is null "
                    "or cstattime <= %u)%s; ",
                    int(r->ntd), unsigned(p_row.utc), unsigned(p_row.utc), r->cen, unsigned(p_row.utc), guard.c_str());
  // The guard goes in with %s because it is finished SQL; %q would double the quotes it already
  // holds.
  if (p_row.area)
    text += mprintf("update emp set carea = %d, careatime = %u, tstamp = %u where en = '%q' and (careatime is null "
                    "or careatime <= %u)%s; ",
                    int(r->naa), unsigned(p_row.utc), unsigned(p_row.utc), r->cen, unsigned(p_row.utc), guard.c_str());
  // One value list serves both forms, in the order of the column list below: naa lands in aid, ntd
  // in stat, and utc in tstamp.
  std::string values = mprintf(
      "0, 0, %lld, %lld, %lld, '%q', %d, %d, %d, %d, %d, %u, '%q',0,%d,'%q',%u, %u", (long long)p_row.t,
      (long long)p_row.ot, (long long)p_row.gd, r->cen, int(r->clty), int(p_row.serial), int(r->crid), int(r->naa),
      int(r->ntd), unsigned(r->icn), r->scn, int(r->dt), r->dts, unsigned(p_row.utc), unsigned(r->fpq));
  text += "insert into clocking (pc, pr, t, ot, gd, en, ty, ds, r, aid, stat, cn, scn,del,dt1,dt2,tstamp,fpq) ";
  // A values clause cannot carry a condition, so the guarded form inserts from a select, which
  // yields no row when the guard fails.
  text += p_guard ? "select " + values + " where 1" + guard : "values (" + values + ")";
  text += "; commit;";
  return text;
}

// The clocking's journal line: the plain insert.
std::string journal_insert(const std::string& p_text) {
  // Cuts "begin immediate; update emp ...; insert into clocking (...) values (...); commit;" down
  // to "insert into clocking (...) values (...);". The end is searched from the back, so that a
  // text value containing " commit;" does not cut the line short.
  size_t at = p_text.find("insert into clocking");
  size_t end = p_text.rfind(" commit;");
  return at == std::string::npos ? p_text : p_text.substr(at, end - at);
}

// A write of the main loop: at once when the database answers, else in
// line behind the queued clockings, so that neither a reader nor the PC
// costs the row or holds the loop.  p_guarded does nothing when the row is
// already there (a replay after a crash).
bool write_behind(vm_t* p_vm, const std::string& p_sql, const std::string& p_guarded) {
  // An empty text means that mprintf ran out of memory. Both texts must bring their own closing
  // semicolon, since the commit is simply appended.
  if (!p_vm->us->gd->db || p_sql.empty() || p_guarded.empty()) return false;
  clocking_entry e;
  e.text = "begin immediate; " + p_sql + " commit;";
  e.guarded = "begin immediate; " + p_guarded + " commit;";
  e.addr = p_vm->addr;
  return clocking_writer_info(p_vm->us, std::move(e)) == 0;
}

// The guarded form takes a row with the same guid, second and action as already written.
bool log_message(vm_t* p_vm, const char* p_guid, uint32_t p_now, uint32_t p_action) {
  return write_behind(p_vm,
                      mprintf("insert into empmessagelog (messageguid, datetime, action, tstamp) values (%Q, %u, %u, "
                              "%u);",
                              p_guid, p_now, p_action, p_now),
                      mprintf("insert into empmessagelog (messageguid, datetime, action, tstamp) select %Q, %u, %u, %u "
                              "where not exists (select 1 from empmessagelog where messageguid = %Q and datetime = %u "
                              "and action = %u);",
                              p_guid, p_now, p_action, p_now, p_guid, p_now, p_action));
}

}  // namespace

// ip moves on before anything can fail, so each early return continues with the next instruction.
extern "C" int32_t state_ins_clock(vm_t* p_vm) {
  static const char* fn = "state_ins_clock";
  vm_registers_t* r = p_vm->reg;
  globaldata_t* gd = p_vm->us->gd;
  uint32_t utc = uint32_t(timebase_now());
  STATE_VLOG("[%d] Run: CLOCK() vm[%d]\n", int(p_vm->ip), int(p_vm->addr));
  p_vm->ip += 1;
  state_ins_seterr(p_vm, 0);
  if (!gd->db) {
    utils_write_clocking_log("Db is null or Alt Db is running", 1, p_vm);
    return 0;
  }
  // Type 64 passes through the rest unchanged: a nade code replaces only 0, 43 and 44, the
  // refinement below touches only 0, and 64 moves neither employee column.
  if (r->rchk == 1) {
    r->clty = 64;
    r->ntd = 2;
    r->naa = -1;
    set_text(r->dts, word(217));
    utils_write_clocking_log(word(217), 1, p_vm);
  }
  int64_t local = 0, diff = 0;
  utils_get_localtime64(&local, &diff);
  bool status = false, area = false;
  // With a code in nade the clocking is still stored, but status and area stay false and the
  // employee row is not touched.
  if (r->nade != 0) {
    if (r->clty == 0 || r->clty == 43 || r->clty == 44) r->clty = r->nade;
    if (r->nade == 50 || r->nade == 52) {
      char tail[1024];
      snprintf(tail, sizeof tail, " [dir:td=%s ntd=%s] area=%s(%d)", r->tds, r->ntds, r->aas, int(r->aa));
      std::string all = std::string(r->_dts) + tail;
      // The text may only shrink here; without the min a short one would be padded with zero
      // bytes.
      all.resize(std::min(all.size(), size_t(STATE_TEXT_MAX)));
      set_text(r->_dts, all.c_str());
      set_text(r->dts, r->_dts);
    }
  } else {
    // Type 0 is refined by what is known, where ntd 2 means no direction and naa -1 no area:
    // neither gives 49, only an area 43, only a direction 97, both stay 0. So ntd 2 with naa 5
    // becomes 43 and moves the area alone.
    if (r->clty == 0) {
      if (r->ntd == 2)
        r->clty = r->naa == -1 ? 49 : 43;
      else
        r->clty = r->naa == -1 ? 97 : 0;
    }
    // No direction or no area is nothing to store: a 2 or a -1 in the
    // employee row would refuse pathing and read back as a presence.
    status = type_moves_status(r->clty) && r->ntd != 2;
    area = type_moves_area(r->clty) && r->naa != -1;
  }
  int64_t t = local;
  if (r->ct != 0) {
    // ct arrives in UTC and diff is UTC minus local time. One hour east of UTC diff is -3600, so a
    // ct of 1000000 becomes 1003600. A ct of 0 means the present moment.
    t = int64_t(r->ct) - diff;
    // Only the future is refused; a time equal to now passes.
    if (t > local) {
      state_ins_seterr(p_vm, STATE_ERROR_INVALID_TIME);
      utils_write_clocking_log("Update of employee information failed, invalid time", 1, p_vm);
      return 0;
    }
  }
  // Held for what follows the clocking (the photo's name).
  r->ct = uint32_t(t);
  Row row{t, local, diff, utc, r, p_vm->serial, status, area};
  clocking_entry e;
  e.text = write_text(row, false);
  e.guarded = write_text(row, true);
  e.en = r->cen;
  e.addr = p_vm->addr;
  // The entry repeats the employee change as plain values, and only when the text holds the
  // matching update.
  if (status) {
    e.status = r->ntd;
    e.status_time = utc;
  }
  if (area) {
    e.area = r->naa;
    e.area_time = utc;
  }
  // The journal line has to be taken before the submit, which moves the text out of e. It is
  // therefore written even if the submit then fails.
  utils_write_clocking_log(journal_insert(e.text).c_str(), 0, p_vm);
  if (gd->altdb) log_errorfx(fn, "Alternate database in use: clocking of %s kept for the main database\n", r->cen);
  int32_t rc = clocking_writer_submit(p_vm->us, std::move(e));
  if (rc < 0) {
    sqlbits_handle_error(p_vm, fn, STATE_DBERR_WRITE_THREAD, SQLITE_NOMEM, "Thread Failure",
                         "Could not create a new thread to save data");
    return 0;
  }
  // Held in memory only, a stop or a crash would lose it: the board must
  // not answer as if it were kept.
  if (rc == 1)
    sqlbits_handle_error(p_vm, fn, STATE_DBERR_WRITE, 0, "Clocking Not Saved", "The clocking could not be made durable");
  STATE_VLOG("After calling state_sql_exe_on_new_thread()\n");
  return 0;
}

// The operand is the place of the wanted message in the visible list, counted from 1. If the list
// is shorter, empmessage stays 0 and the permission registers keep their values.
extern "C" int32_t state_ins_empmsg(vm_t* p_vm) {
  static const char* fn = "state_ins_empmsg";
  vm_registers_t* r = p_vm->reg;
  STATE_VLOG("Running EmpMessage in dvm[%d] : %d cen %s\n", int(p_vm->addr), int(sizeof(vm_registers_t)), r->cen);
  int8_t p = int8_t(p_vm->code[p_vm->ip + 1]);
  p_vm->ip += 2;
  uint32_t now = uint32_t(timebase_now());
  r->empmessage = 0;
  auto unreadable = [&]() {
    // A message that cannot be read may be one that forbids both.
    state_ins_seterr(p_vm, STATE_ERROR_QUERY_FAILED);
    // These are the values a message with both permissions at 0 would leave, code 103 included, so
    // a program that only looks at the registers refuses as well.
    r->empmessage = 1;
    r->allowaccess = 0;
    r->allowtnaclocking = 0;
    r->nade = 103;
    r->naa = -1;
    r->ntd = 2;
    r->ntds[0] = 0;
  };
  sqlite3* db = p_vm->us->gd->db;
  if (!db) {
    log_errorfx(fn, "No database: messages of %s cannot be read\n", r->cen);
    unreadable();
    return 0;
  }
  // A message counts from datevisible up to, but not including, dateexp. Acknowledged ones are not
  // filtered out, so they keep their place in the count. The column order is the index used with
  // rows below.
  sqlrows::Rows rows(db, fn,
                     sqlite3_mprintf("select message, messageguid, allowaccess, allowclocking, acknowledged from "
                                     "empmessage where toemp = %Q and datevisible <= %u and dateexp > %u and deleted "
                                     "= 0 order by datevisible asc;",
                                     r->cen, now, now));
  if (!rows.ok()) {
    unreadable();
    return 0;
  }
  while (rows.next()) {
    // With operand 2 the first row brings p to 1 and is skipped, the second brings it to 0 and is
    // taken.
    p = int8_t(p - 1);
    if (p != 0) {
      STATE_VLOG("which = %d\n", int(p));
      continue;
    }
    if (rows.i32(4) != 0) {
      STATE_VLOG("Acknowledged\n");
      break;
    }
    std::string guid = rows.text(1, STATE_TEXT_MAX);
    set_text(r->sf, guid.c_str());
    STATE_VLOG("%s\n", r->sf);
    r->allowaccess = rows.i32(2);
    r->allowtnaclocking = rows.i32(3);
    r->empmessage += 1;
    // Both permissions at 0 give 103, access alone 102, clocking alone 101. With neither forbidden
    // nade, naa and ntd are left as they were.
    int32_t code = 0;
    if (!r->allowaccess && !r->allowtnaclocking)
      code = 103;
    else if (!r->allowaccess)
      code = 102;
    else if (!r->allowtnaclocking)
      code = 101;
    if (code) {
      r->nade = code;
      r->naa = -1;
      r->ntd = 2;
      r->ntds[0] = 0;
    }
    if (!log_message(p_vm, guid.c_str(), now, 3)) log_errorfx(fn, "Error writing to empmessagelog table\n");
    r->sc[0] = r->sd[0] = r->se[0] = 0;
    std::string msg = rows.text(0, 100000);
    STATE_VLOG("message: %s\n", msg.c_str());
    char* dest[3] = {r->sc, r->sd, r->se};
    int n = 0;
    size_t at = 0;
    // Takes up to three lines of 20 bytes. Searching for the first byte that is no line break
    // drops blank lines and treats a CR LF pair as one break. "Hello\r\n\r\nPlease call the office
    // today" gives "Hello" and "Please call the offi"; the rest of a long line is cut, not
    // wrapped.
    while (n < 3 && at < msg.size()) {
      size_t b = msg.find_first_not_of("\r\n", at);
      if (b == std::string::npos) break;
      size_t e = msg.find_first_of("\r\n", b);
      std::string piece = msg.substr(b, (e == std::string::npos ? msg.size() : e) - b).substr(0, 20);
      set_text(dest[n++], piece.c_str());
      STATE_VLOG("token: %s\n", piece.c_str());
      at = e == std::string::npos ? msg.size() : e;
    }
    break;
  }
  // A failed read ends the loop just as the end of the list does, so without this test it would
  // pass for having no message.
  if (rows.failed()) {
    sqlbits_handle_error(p_vm, fn, STATE_DBERR_SEQUENCE_SQL, rows.result(), "SQL Error",
                         "SQL Data Error in SQL Sequence");
    unreadable();
  }
  STATE_VLOG("Empmessage = %d\n", int(r->empmessage));
  return 0;
}

extern "C" int32_t state_ins_empmsglog(vm_t* p_vm) {
  static const char* fn = "state_ins_empmsglog";
  STATE_VLOG("Running EmpMessageLog in dvm[%d] : %d\n", int(p_vm->addr), int(sizeof(vm_registers_t)));
  int32_t reg = int8_t(p_vm->code[p_vm->ip + 1]);
  int32_t action = int8_t(p_vm->code[p_vm->ip + 2]);
  p_vm->ip += 3;
  const char* text = state_ins_get_creg(p_vm, reg, nullptr);
  STATE_VLOG("reg: %d %s\n", int(reg), text ? text : "");
  if (!text) {
    log_errorfx(fn, "Invalid register\n");
    return 0;
  }
  uint32_t now = uint32_t(timebase_now());
  if (!log_message(p_vm, text, now, uint32_t(action))) log_errorfx(fn, "Error writing to empmessagelog table\n");
  // Action 4 also marks the message itself, after which EMPMSG reports it as no message. The
  // update can run twice with the same result, so one text serves as plain and guarded form.
  if (action == 4) {
    std::string ack = mprintf("update empmessage set acknowledged = 1, tstamp = %u where messageguid = %Q;", now, text);
    if (!write_behind(p_vm, ack, ack)) log_errorfx(fn, "Error writing to empmessagelog table\n");
  }
  return 0;
}

extern "C" void state_ins_clock_register(void) {
  state_register_handler(OP_CLOCK, state_ins_clock);
  state_register_handler(OP_EMPMSG, state_ins_empmsg);
  state_register_handler(OP_EMPMSGLOG, state_ins_empmsglog);
}
