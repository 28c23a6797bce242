/*
 * Moves fingerprint templates between the card table and the reader units: it stores, loads,
 * compares and deletes them. The batch routines read their card rows into memory first, then work
 * through the units card by card, polling the watchdog and checking for a stop signal between
 * cards. Templates are kept as escaped text, decoded before sending and compared with the unit's
 * copy by a check value. A negative cnv marks a card as pending; abs(cnv) ends that state. Unit
 * calls given 0 as their last argument are followed by one quelt_set_working_db after the batch,
 * those given 1 are not.
 */
#include "sqlbits_finger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camera.h"
#include "utils_power.h"
#include "libquelt.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/timebase.h"
#include "platform/tools.h"
#include "platform/watchdog.h"
#include "sqlbits_links.h"
#include "sqlbits_rows.h"

using sqlrows::Rows;

namespace {

// Template families in the order a template's family is chosen, with the
// first byte of the range the check value covers.
struct Family {
  int32_t mask;
  // Bytes before this offset are left out of the check value. A 300-byte VIRDI template is checked
  // over bytes 56 to 299, which is 244 bytes.
  int32_t body;
};
// Order matters when a type carries the bits of several families: common_family takes the first
// match, while the loop in sqlbits_sync_fingers keeps the last.
const Family kFamilies[] = {{READER_TYPE_FS83, 100},
                            {READER_TYPE_VIRDI, 56},
                            {READER_TYPE_LUMIDIGM, 44},
                            {READER_TYPE_GTM5, 4}};
constexpr int32_t kTries = 3;
constexpr int32_t kUserIdMax = 31;

// Every bit of the mask must be set; sharing one bit is not enough.
bool has(int32_t p_type, int32_t p_mask) { return (p_type & p_mask) == p_mask; }

// Template work needs the database open and altdb not set.
bool usable(vm_t* p_vm) { return p_vm->us->gd->db && !p_vm->us->gd->altdb; }

bool stopping() { return gSignalTermCount || gSignalIntCount; }

long long now_utc() { return (long long)timebase_now(); }

// The library's busy budget, shortened with the terminal's other waits.
int budget_us() { return clock_busy_budget_us(25000); }

// One card row of a load or comparison.
struct CardRow {
  std::string scn;
  uint32_t lcn = 0;
  int32_t fpsec = 0;
  // Length of the escaped text in fp, not of the decoded template. In sqlbits_sync_fingers a
  // negative length means that the template has to be fetched from the unit.
  int32_t fpl = 0;
  std::string fp;
  int32_t fpf = 0;
  int32_t cnv = 0;
};

// Reads the rows first, so that no read lock is held while the units work.
bool read_rows(vm_t* p_vm, const char* p_fn, char* p_sql, std::vector<CardRow>* p_rows) {
  // The columns are read by position, so each select passed in must keep the order scn, lcn,
  // fpsec, fpl, fp, fpf, cnv.
  Rows rows(p_vm->us->gd->db, p_fn, p_sql, budget_us());
  if (!rows.ok()) {
    log_errorfx(p_fn, "Card rows cannot be read (%d)\n", rows.init_result());
    return false;
  }
  while (rows.next()) {
    CardRow c;
    c.scn = rows.text(0);
    c.lcn = uint32_t(rows.i64(1));
    c.fpsec = rows.i32(2);
    c.fpl = rows.i32(3);
    c.fp = rows.text(4);
    c.fpf = rows.i32(5);
    c.cnv = rows.i32(6);
    p_rows->push_back(std::move(c));
  }
  if (rows.failed()) {
    log_errorfx(p_fn, "Card rows not read to the end (%d)\n", rows.result());
    return false;
  }
  // An interrupted read also counts as a failure, so callers never work from a partial list.
  return !rows.interrupted();
}

// A write statement, optionally with one bound text; the rows it returned
// (with a returning clause) or -1 on failure (*p_rc the SQLite code).
int write_sql(vm_t* p_vm, const char* p_fn, char* p_sql, const char* p_bound, int* p_rc) {
  Rows rows(p_vm->us->gd->db, p_fn, p_sql, budget_us());
  *p_rc = rows.init_result();
  if (!rows.ok()) return -1;
  // A failed bind is reported as 7, SQLite's out-of-memory code.
  if (p_bound && !rows.bind_text(1, p_bound)) {
    *p_rc = 7;
    return -1;
  }
  // With a returning clause each changed row comes back as one result row, so 0 means that the
  // statement ran but matched nothing. Without such a clause the count stays 0 on success.
  int n = 0;
  while (rows.next()) ++n;
  if (rows.failed()) {
    *p_rc = rows.result();
    return -1;
  }
  *p_rc = 0;
  return n;
}

// Checks a decoded template against its family's layout and computes the
// check value over the family's body; false to skip the card (logged).
// A Lumidigm template goes out with group number 1.
bool check_value(unsigned char* p_fp, int32_t p_len, const Family& p_family, uint32_t p_card,
                 uint32_t* p_crc) {
  // A template exactly as long as its header passes, with an empty body. This test also guarantees
  // the bytes read below: a Lumidigm template that gets past it has at least 44.
  if (p_len < p_family.body) {
    log_errorfx("sqlbits_read_finger",
                "Invalid FP template. %d bytes, shorter than its layout (%d). Card: %u\n", p_len,
                p_family.body, p_card);
    return false;
  }
  // The group number is the little-endian value of the first four bytes and is overwritten in the
  // caller's buffer, so the copy that is sent differs from the stored one. The check value is not
  // affected, because this family's body starts at byte 44.
  if (p_family.mask == READER_TYPE_LUMIDIGM) {
    uint32_t group = uint32_t(p_fp[0]) | uint32_t(p_fp[1]) << 8 | uint32_t(p_fp[2]) << 16 |
                     uint32_t(p_fp[3]) << 24;
    log_verbosefx("sqlbits_read_finger", "groupID: %u\n", group);
    p_fp[0] = 1;
    p_fp[1] = p_fp[2] = p_fp[3] = 0;
    // The user ID starts at byte 4 and may have 31 characters before its zero. The search covers
    // bytes 4 to 35; if it finds no zero the length becomes 32 and the template is refused.
    const void* nul = memchr(p_fp + 4, 0, kUserIdMax + 1);
    uint32_t idlen = nul ? uint32_t(static_cast<const unsigned char*>(nul) - (p_fp + 4))
                         : uint32_t(kUserIdMax + 1);
    if (idlen > uint32_t(kUserIdMax)) {
      log_errorfx("sqlbits_read_finger", "Invalid FP template. UserID too long (%u). Card: %u\n",
                  idlen, p_card);
      return false;
    }
    log_verbosefx("sqlbits_read_finger", "UserID len: %u\n", idlen);
  }
  *p_crc = tools_crc32(p_fp + p_family.body, size_t(p_len - p_family.body));
  return true;
}

// The family a template of type p_fpf shares with the unit, or null.
const Family* common_family(int32_t p_fpf, int32_t p_unit) {
  // The mask must be complete in both types. A template and a unit that belong to different
  // families give null, and the card is then skipped.
  for (const Family& f : kFamilies)
    if (has(p_fpf, f.mask) && has(p_unit, f.mask)) return &f;
  return nullptr;
}

// Reads the unit's copy of a card; true when it came back with p_crc.
bool read_back(fp_reader* p_reader, uint32_t p_card, uint32_t p_crc) {
  // A read that fails leaves fpcrc as it was: it must not pass for a match.
  p_reader->fpcrc = ~p_crc;
  // Cleared so that an error left by an earlier call is not taken for one of this read.
  p_reader->ferr = 0;
  quelt_get_finger(p_reader, int32_t(p_card));
  log_verbosefx("sqlbits_read_finger", "crc = %X ; fpcrc = %X \n", p_crc, p_reader->fpcrc);
  return p_reader->ferr == 0 && p_reader->fpcrc == p_crc;
}

// What became of one card in a load.
enum class Load { kDone, kSkipped, kFailed };

// Sends one card and verifies it, with up to three attempts. kDone also covers a card without
// template data, kSkipped one that this unit cannot take, and kFailed three sends without a
// matching read-back. *p_sent becomes true with the first send, even if the card fails in the end.
Load load_card(vm_t* p_vm, fp_reader* p_reader, const CardRow& p_row, bool p_pending,
               int32_t* p_toggle, bool* p_sent) {
  for (int32_t attempt = 0; attempt < kTries; ++attempt) {
    if (attempt > 0) {
      // Each repeat announces a long operation to the watchdog, since a card that fails can take
      // several unit exchanges.
      watchdog_send_signal(MYSIG_LONG_OPERATION);
      log_verbosefx("sqlbits_read_finger", "Wsignal\n");
    }
    // The template is decoded afresh on every attempt, because reading the unit's copy back uses
    // the same reader buffer. A negative length becomes 0 and decodes to nothing.
    int32_t len = p_row.fpl > 0 ? p_row.fpl : 0;
    p_reader->fplen =
        sqlbits_decode_db(p_reader->fp, p_row.fp.c_str(), len, SQLBITS_FP_MAX);
    *p_toggle = sqlbits_write_message(p_vm, *p_toggle, p_row.scn.c_str());
    // Nothing to send, so the card counts as done; its cnv is left unchanged.
    if (p_reader->fplen < 1) return Load::kDone;
    const Family* family = common_family(p_row.fpf, p_reader->type);
    uint32_t crc = 0;
    if (!family || !check_value(p_reader->fp, p_reader->fplen, *family, p_row.lcn, &crc)) {
      if (!family)
        log_verbosefx("sqlbits_read_finger", "Card %u: template type %d not for unit type %d\n",
                      p_row.lcn, p_row.fpf, p_reader->type);
      // A card that this unit cannot take would otherwise stay pending and be picked up again by
      // every load of pending cards.
      if (p_row.cnv < 0) sqlbits_update_cnv(p_vm, int32_t(p_row.lcn));
      return Load::kSkipped;
    }
    p_reader->seclevel = p_row.fpsec;
    p_reader->fpf = p_row.fpf;
    quelt_put_finger(p_reader, int32_t(p_row.lcn), p_pending ? 1 : 0);
    *p_sent = true;
    if (read_back(p_reader, p_row.lcn, crc)) {
      log_verbosefx("sqlbits_read_finger", "=\n");
      return Load::kDone;
    }
  }
  return Load::kFailed;
}

// Selects the cards of a load: -1 takes all that have a holder and a template, -2 the pending
// ones, and another value that single card. Card numbers above 2147483647 arrive as negative
// values and are turned back by the unsigned cast: -1294967296 selects card 3000000000.
char* load_sql(int32_t p_card) {
  if (p_card == -1)
    return sqlite3_mprintf(
        "select scn,lcn,fpsec,fpl,fp,fpf,cnv from card where en <> '' and fpl > 0 and fpf > 0 "
        "and deleted = 0;");
  if (p_card == -2)
    return sqlite3_mprintf(
        "select scn,lcn,fpsec,fpl,fp,fpf,cnv from card where cnv < 0 and deleted = 0;");
  return sqlite3_mprintf(
      "select scn,lcn,fpsec,fpl,fp,fpf,cnv from card where lcn=%u and deleted = 0;",
      uint32_t(p_card));
}

}  // namespace

// The five byte values counted double here must be the ones sqlbits_encode_db escapes, since
// sqlbits_store_finger sizes its buffer from this result. The closing zero is not included.
extern "C" int32_t sqlbits_encoded_length(const unsigned char* p_src, int32_t p_len) {
  int32_t n = 0;
  for (int32_t i = 0; i < p_len; ++i) {
    unsigned char b = p_src[i];
    n += (b == 0x00 || b == 0x22 || b == 0x25 || b == 0x27 || b == 0x3B) ? 2 : 1;
  }
  return n;
}

// Replaces the zero byte, both quotes, the percent sign and the semicolon by a percent sign and a
// digit, so the result is text without embedded zeros. The bytes 41 00 25 (hex) become A%1%3, five
// characters. p_dest needs room for the encoded length plus the closing zero.
extern "C" int32_t sqlbits_encode_db(char* p_dest, const unsigned char* p_src, int32_t p_len) {
  int32_t n = 0;
  for (int32_t i = 0; i < p_len; ++i) {
    char pair = 0;
    switch (p_src[i]) {
      case 0x00: pair = '1'; break;
      case 0x22: pair = '2'; break;
      case 0x25: pair = '3'; break;
      case 0x27: pair = '4'; break;
      case 0x3B: pair = '5'; break;
      default: break;
    }
    if (pair) {
      p_dest[n++] = '%';
      p_dest[n++] = pair;
    } else {
      p_dest[n++] = char(p_src[i]);
    }
  }
  p_dest[n] = '\0';
  return n;
}

// Reverses sqlbits_encode_db. p_len counts escaped characters and p_destsize decoded bytes: A%1%3
// with p_len 5 gives the three bytes 41 00 25 (hex). Decoding stops at the first limit or at a
// zero character, and a full destination cuts the result without an error. No closing zero is
// written.
extern "C" int32_t sqlbits_decode_db(unsigned char* p_dest, const char* p_src, int32_t p_len,
                                     int32_t p_destsize) {
  static const unsigned char kBytes[] = {0x00, 0x22, 0x25, 0x27, 0x3B};
  log_verbosefx(__func__, "sqlbits_decode_db : p_len = %d, p_destsize= %d \n", p_len, p_destsize);
  int32_t out = 0;
  if (!p_dest || !p_src) return 0;
  for (int32_t i = 0; i < p_len && p_src[i] != '\0' && out < p_destsize; ++i) {
    char c = p_src[i];
    // A percent sign that is the last character within p_len, or is not followed by 1 to 5, is
    // copied as it stands.
    if (c == '%' && i + 1 < p_len && p_src[i + 1] >= '1' && p_src[i + 1] <= '5') {
      p_dest[out++] = kBytes[p_src[i + 1] - '1'];
      ++i;
    } else {
      p_dest[out++] = static_cast<unsigned char>(c);
    }
  }
  log_verbosefx(__func__, "decoded length  = %d \n", out);
  return out;
}

// Writes the template held in p_reader to an existing card row. Returns 0 when stored, 1 after a
// database error or when the card has no row, and -1 when it could not start, with the reason in
// the error register.
extern "C" int32_t sqlbits_store_finger(vm_t* p_vm, fp_reader* p_reader, uint32_t p_card,
                                        int32_t p_repeat) {
  const char* fn = "sqlbits_store_finger";
  state_ins_seterr(p_vm, 0);
  if (!usable(p_vm)) {
    state_ins_seterr(p_vm, STATE_ERROR_NO_DATABASE_FINGER);
    return -1;
  }
  if (!p_reader) {
    state_ins_seterr(p_vm, STATE_ERROR_INVALID_VALUE);
    return -1;
  }
  // Limits the length to 0..QUELT_FP_SIZE before it is used to read the buffer.
  int32_t raw = p_reader->fplen < 0 ? 0 : p_reader->fplen > QUELT_FP_SIZE ? QUELT_FP_SIZE
                                                                           : p_reader->fplen;
  int32_t encoded = sqlbits_encoded_length(p_reader->fp, raw);
  log_verbosefx(fn, "sqlbits_store_finger encoding : raw %d bytes, encoded %d bytes \n", raw,
                encoded);
  char* text = static_cast<char*>(calloc(size_t(encoded) + 5, 1));
  if (!text) {
    log_errorfx(fn, "Memory allocation error for fp.\n");
    state_ins_seterr(p_vm, STATE_ERROR_MEMORY);
    return -1;
  }
  sqlbits_encode_db(text, p_reader->fp, raw);
  long long now = now_utc();
  int rc = 0;
  // The returning clause reveals whether the card exists, as an update that matches no row is not
  // an SQL error. fpl receives the escaped length, which is what sqlbits_decode_db expects later.
  // The template is bound as a parameter, so only numbers are formatted into the statement.
  int changed = write_sql(
      p_vm, fn,
      sqlite3_mprintf("update card set fpf = %d, fpl = %d, fpcrc = 0, fp = ?, pc = 2, deleted = 0, "
                      "tstamp = %lld where lcn = %u returning lcn;",
                      p_reader->type, encoded, now, p_card),
      text, &rc);
  free(text);
  if (changed < 0) {
    link_handle_error(p_vm, fn, -5, rc, "SQL Error", "SQL Database Error");
    return 1;
  }
  if (changed == 0) {
    log_errorfx(fn, "No card row %u: template not stored\n", p_card);
    return 1;
  }
  // Only a cnv of 0 becomes 1; a pending or already set value stays as it is. sqlbits_sync_fingers
  // passes 1 to leave cnv alone.
  if (p_repeat == 0) {
    int rc2 = vindle_sql_single_statement_timeout(
        p_vm->us->gd->db, fn, budget_us(),
        "update card set cnv = 1, deleted = 0, tstamp = %lld where lcn = %u and (cnv = 0);", now,
        p_card);
    if (rc2 != 0) {
      link_handle_error(p_vm, fn, -5, rc2, "SQL Error", "SQL Database Error");
      return 1;
    }
  }
  return 0;
}

// Loads the cards chosen by p_card into one unit. Returns 0 only if the whole list was worked
// through and no card failed. With p_out, finished and skipped cards go to done; failed cards and
// those not reached go to failed, so a caller can tell which marks to keep.
extern "C++" int32_t sqlbits_read_finger_outcome(vm_t* p_vm, fp_reader* p_reader, int32_t p_card,
                                                 finger_outcome* p_out) {
  const char* fn = "sqlbits_read_finger";
  if (!usable(p_vm)) return -1;
  if (!p_reader) {
    log_verbosefx(fn, "FP Reader is null \n");
    return -1;
  }
  std::vector<CardRow> cards;
  // Returns before the camera is stopped, so this path needs no matching start.
  if (!read_rows(p_vm, fn, load_sql(p_card), &cards)) return -1;
  bool pending = p_card == -2;
  utils_cam_stop(p_vm);
  int32_t result = 0;  // any card that failed fails the load
  int32_t toggle = 0;
  bool sent_batch = false;
  bool cycled = false;  // the units were power-cycled after the last card
  size_t i = 0;
  for (; i < cards.size() && !stopping(); ++i) {
    const CardRow& row = cards[i];
    watchdog_poll();
    // For a pending card the unit's old copy is removed before the new one is sent.
    if (pending) quelt_delete_finger(p_reader, int32_t(row.lcn), -1, 1);
    bool sent = false;
    Load load = load_card(p_vm, p_reader, row, pending, &toggle, &sent);
    // Pending cards are sent with 1 as the last argument and need no closing quelt_set_working_db.
    if (sent && !pending) sent_batch = true;
    if (load != Load::kFailed) {
      // A finished or skipped card ends the run of failures, so a later failure may cycle the
      // power again.
      cycled = false;
      if (p_out) p_out->done.insert(row.lcn);
      continue;
    }
    // Makes the next card show its message again, whatever the alternation had reached.
    toggle = 0;
    result = -1;
    if (p_out) p_out->failed.insert(row.lcn);
    log_errorfx(fn, "ERROR! Sending Fingerprint to FP Reader. No CRC match. Card %d. \n",
                int32_t(row.lcn));
    if (has(p_reader->type, READER_TYPE_FS83)) {
      if (cycled) {
        // Two cards in a row after a power cycle: the unit is gone; more
        // tries and cycles would hold the terminal for hours.
        log_errorfx(fn, "FP Reader does not take templates after a power cycle; load ended\n");
        // Steps past the failed card, which is already recorded, so the loop below adds only those
        // never tried. With ten cards where indexes 3 and 4 fail, i becomes 5 and cards 5 to 9 are
        // added.
        ++i;
        break;
      }
      log_verbosefx(fn, "RESET FPR!\n");
      utils_fp_power_cycle(p_vm->us->gd->fdh, 0, nullptr);
      cycled = true;
    }
  }
  // A stop signal during the last card also makes the load incomplete, even though the list was
  // used up.
  bool complete = i >= cards.size() && !stopping();
  if (p_out) {
    for (size_t k = i; k < cards.size(); ++k) p_out->failed.insert(cards[k].lcn);
    p_out->complete = complete;
  }
  if (!complete) result = -1;
  if (sent_batch) quelt_set_working_db(p_reader);
  utils_cam_start(p_vm);
  return result;
}

extern "C" int32_t sqlbits_read_finger(vm_t* p_vm, fp_reader* p_reader, int32_t p_card) {
  return sqlbits_read_finger_outcome(p_vm, p_reader, p_card, nullptr);
}

// Compares the unit with the database, sends what is missing or different and fetches templates
// that only the unit has. Returns -1 only when the card rows cannot be read; trouble with single
// cards is logged and the result stays 0.
extern "C" int32_t sqlbits_sync_fingers(vm_t* p_vm, fp_reader* p_reader) {
  const char* fn = "sqlbits_sync_fingers";
  if (!p_reader || !usable(p_vm)) return 0;
  std::vector<CardRow> cards;
  if (!read_rows(p_vm, fn,
                 sqlite3_mprintf("select scn,lcn,fpsec,fpl,fp,fpf,cnv from card where en <> '' "
                                 "and fpf > 0 and fpl <> 0 and deleted = 0;"),
                 &cards))
    return -1;
  utils_cam_stop(p_vm);
  std::vector<unsigned char> work(SQLBITS_FP_MAX);
  int32_t toggle = 0;
  bool sent_any = false;
  for (const CardRow& row : cards) {
    if (stopping()) break;
    watchdog_poll();
    log_verbosefx(fn, "read from database: lcn=%d, len=%d \n", int32_t(row.lcn), row.fpl);
    toggle = sqlbits_write_message(p_vm, toggle, row.scn.c_str());
    // Fetches the template from the unit and stores it. The length is checked as well as the
    // error, so an empty answer does not overwrite the row.
    if (row.fpl < 0) {
      p_reader->ferr = 0;
      int32_t r = quelt_get_finger(p_reader, int32_t(row.lcn));
      log_verbosefx(fn, "did quelt_get_finger, result = %d \n", r);
      if (p_reader->ferr == 0 && p_reader->fplen > 0)
        sqlbits_store_finger(p_vm, p_reader, row.lcn, 1);
      continue;
    }
    int32_t len = sqlbits_decode_db(work.data(), row.fp.c_str(), row.fpl, SQLBITS_FP_MAX);
    const Family* family = nullptr;
    uint32_t crc = 0;
    bool valid = true;
    for (const Family& f : kFamilies)
      if (has(row.fpf, f.mask)) family = &f;
    if (family) valid = check_value(work.data(), len, *family, row.lcn, &crc);
    // Bits 2 to 8 of the unit's and the template's type must be equal, which is stricter than the
    // shared family asked for in a load. A card ruled out here loses its pending mark.
    if (!family || !valid || (p_reader->type & 0x1FC) != (row.fpf & 0x1FC)) {
      if (row.cnv < 0) sqlbits_update_cnv(p_vm, int32_t(row.lcn));
      continue;
    }
    // The first pass compares and sends if needed; the second checks that copy and may send it
    // once more. After any other reader error the second pass simply tries the read again.
    for (int pass = 0; pass < 2; ++pass) {
      if (read_back(p_reader, row.lcn, crc)) break;
      int32_t ferr = p_reader->ferr;
      if (ferr == FERR_USER_ABSENT || ferr == FERR_READER_EMPTY) {
        log_errorfx(fn, "Fingerprint Reader template Data Missing for card %d. FP Sent \n",
                    int32_t(row.lcn));
      } else if (ferr == 0) {
        log_errorfx(fn,
                    "Fingerprint Reader template Data Mismatch for card %d. crc=%d, reader=%d FP "
                    "Resent \n",
                    int32_t(row.lcn), int32_t(crc), int32_t(p_reader->fpcrc));
      } else {
        log_errorfx(fn, "Error from reader, %d \n", ferr);
        continue;
      }
      // The read-back uses the reader's own buffer and fields, so the template and its details are
      // put back from the decoded copy before each send.
      memcpy(p_reader->fp, work.data(), size_t(len));
      p_reader->fplen = len;
      p_reader->seclevel = row.fpsec;
      p_reader->fpf = row.fpf;
      quelt_put_finger(p_reader, int32_t(row.lcn), 0);
      sent_any = true;
    }
  }
  if (sent_any) quelt_set_working_db(p_reader);
  utils_cam_start(p_vm);
  // Keeps the error of the last comparison from being seen by the next user of the reader.
  p_reader->ferr = 0;
  log_verbosefx(fn, "Sync Fingers Complete \n");
  return 0;
}

// Removes the templates of cards without a holder (empty en) from both units, then clears them in
// the database. Returns -1 only if the query cannot be started; a failed update is logged.
extern "C" int32_t sqlbits_sync_delete_fingers(vm_t* p_vm) {
  const char* fn = "sqlbits_sync_delete_fingers";
  if ((!p_vm->fpreader1 && !p_vm->fpreader2) || !usable(p_vm)) return 0;
  std::vector<uint32_t> cards;
  {
    // The inner block closes the query before the units are addressed and the table is updated.
    Rows rows(p_vm->us->gd->db, fn,
              sqlite3_mprintf("select lcn from card where fpf > 0 and fpl >0 and en ='' and "
                              "deleted = 0;"),
              budget_us());
    if (!rows.ok()) return -1;
    while (rows.next()) cards.push_back(uint32_t(rows.i64(0)));
  }
  for (uint32_t lcn : cards) {
    if (stopping()) break;
    watchdog_poll();
    quelt_delete_finger(p_vm->fpreader1, int32_t(lcn), -1, 0);
    quelt_delete_finger(p_vm->fpreader2, int32_t(lcn), -1, 0);
  }
  if (!cards.empty()) {
    if (p_vm->fpreader1) quelt_set_working_db(p_vm->fpreader1);
    if (p_vm->fpreader2) quelt_set_working_db(p_vm->fpreader2);
  }
  int rc = vindle_sql_single_statement_timeout(
      p_vm->us->gd->db, fn, budget_us(),
      "update card set fpl = 0, fpf=0, fp='', fpcrc=0, pc = 2, tstamp = %lld where fpl > 0 and "
      "en ='' and deleted = 0;",
      now_utc());
  if (rc != 0) log_errorfx(fn, "Templates of cards without holder not cleared (%d)\n", rc);
  return 0;
}

// Deletes from one unit the cards that are both pending and marked deleted. The rows stay pending:
// done tells the caller which marks can now be cleared. A stop signal still gives 0, and only
// p_out->complete shows that cards were left over.
extern "C++" int32_t sqlbits_delete_fingers_outcome(vm_t* p_vm, fp_reader* p_reader,
                                                    finger_outcome* p_out) {
  const char* fn = "sqlbits_delete_fingers";
  if (!usable(p_vm)) return -1;
  if (!p_reader) {
    log_verbosefx(fn, "FP Reader is null \n");
    return -1;
  }
  std::vector<uint32_t> cards;
  {
    Rows rows(p_vm->us->gd->db, fn,
              sqlite3_mprintf("select lcn from card where cnv < 0 and deleted <> 0;"), budget_us());
    if (!rows.ok()) return -1;
    while (rows.next()) cards.push_back(uint32_t(rows.i64(0)));
    // A list that was not read to the end is given up before the unit is touched.
    if (rows.failed() || rows.interrupted()) return -1;
  }
  utils_cam_stop(p_vm);
  int32_t toggle = 0;
  size_t done = 0;
  for (uint32_t lcn : cards) {
    if (stopping()) break;
    watchdog_poll();
    toggle = sqlbits_write_message(p_vm, toggle, "");
    quelt_delete_finger(p_reader, int32_t(lcn), -1, 0);
    if (p_out) p_out->done.insert(lcn);
    ++done;
  }
  if (!cards.empty()) quelt_set_working_db(p_reader);
  utils_cam_start(p_vm);
  if (p_out) p_out->complete = done == cards.size();
  return 0;
}

extern "C" int32_t sqlbits_delete_fingers(vm_t* p_vm, fp_reader* p_reader) {
  return sqlbits_delete_fingers_outcome(p_vm, p_reader, nullptr);
}

// Ends the pending state of one card, or of every card when p_card is 0. A cnv of -2 becomes 2,
// while positive values and 0 do not change.
extern "C" int32_t sqlbits_update_cnv(vm_t* p_vm, int32_t p_card) {
  const char* fn = "sqlbits_update_cnv";
  if (!p_vm->us->gd->db) return 1;
  int rc = p_card == 0
               ? vindle_sql_single_statement_timeout(p_vm->us->gd->db, fn, budget_us(),
                                                     "update card set cnv = abs(cnv);")
               : vindle_sql_single_statement_timeout(p_vm->us->gd->db, fn, budget_us(),
                                             "update card set cnv = abs(cnv) where lcn = %u;",
                                             uint32_t(p_card));
  if (rc != 0) {
    link_handle_error(p_vm, fn, -5, rc, "SQL Error", "SQL Database Error");
    return 1;
  }
  return 0;
}

// Deletes one card's template from the fingerprint units of boards 1 to 4, then clears it in the
// database. Returns 1 when the database cannot be used or the update fails.
extern "C" int32_t sqlbits_forget_finger(vm_t* p_vm, uint32_t p_card) {
  const char* fn = "sqlbits_forget_finger";
  if (!usable(p_vm)) return 1;
  unitedstates_t* us = p_vm->us;
  for (int a = 1; a <= 4; ++a) {
    vm_t* board = us->dvm[a];
    if (!board) continue;
    fp_reader* units[2] = {board->fpreader1, board->fpreader2};
    for (fp_reader* u : units) {
      // A board may have no unit in either place, or one that is not a fingerprint reader.
      if (!u || !has(u->type, READER_TYPE_FINGERPRINT)) continue;
      utils_cam_stop(board);
      quelt_delete_finger(u, int32_t(p_card), -1, 1);
      utils_cam_start(board);
    }
  }
  // The test for a length other than 0 also catches the negative lengths of templates still to be
  // fetched, and leaves tstamp alone on cards that have nothing to clear.
  int rc = vindle_sql_single_statement_timeout(
      us->gd->db, fn, budget_us(),
      "update card set fpl = 0, fpf = 0, fp = '', fpcrc = 0, pc = 2, tstamp = %lld where lcn = "
      "%u and fpl <> 0;",
      now_utc(), p_card);
  if (rc != 0) {
    log_errorfx(fn, "Template of card %u not cleared (%d)\n", p_card, rc);
    return 1;
  }
  return 0;
}

// Tries the query of a full load but steps only to its first row. A table without matching cards
// still counts as readable.
extern "C" int32_t sqlbits_fingers_readable(vm_t* p_vm) {
  if (!usable(p_vm)) return 0;
  Rows rows(p_vm->us->gd->db, "sqlbits_fingers_readable", load_sql(-1), budget_us());
  if (!rows.ok()) return 0;
  rows.next();
  return rows.failed() || rows.interrupted() ? 0 : 1;
}

// Takes a snapshot of the pending marks, deleted cards included. Each value can be given to
// sqlbits_clear_mark once its card has been handled. An unusable database gives an empty map.
std::map<uint32_t, int32_t> sqlbits_pending_marks(vm_t* p_vm) {
  std::map<uint32_t, int32_t> marks;
  if (!usable(p_vm)) return marks;
  Rows rows(p_vm->us->gd->db, "sqlbits_pending_marks",
            sqlite3_mprintf("select lcn, cnv from card where cnv < 0;"), budget_us());
  while (rows.next()) marks[uint32_t(rows.i64(0))] = rows.i32(1);
  return marks;
}

// Clears the mark only if it still has the value from the snapshot. If a card was read with -1 and
// has been set to -3 since, no row matches and the newer change stays pending.
void sqlbits_clear_mark(vm_t* p_vm, uint32_t p_card, int32_t p_cnv) {
  int rc = vindle_sql_single_statement_timeout(p_vm->us->gd->db, "sqlbits_update_cnv", budget_us(),
                                       "update card set cnv = abs(cnv) where lcn = %u and cnv = %d;",
                                       p_card, p_cnv);
  if (rc != 0) link_handle_error(p_vm, "sqlbits_update_cnv", -5, rc, "SQL Error",
                                 "SQL Database Error");
}

// Shows the progress screen on every second call: 0 broadcasts and returns 1, 1 only returns 0.
// Callers pass the result back in for the next card. A null p_vm shows nothing but still advances
// the alternation.
extern "C" int32_t sqlbits_write_message(vm_t* p_vm, int32_t p_toggle, const char* p_card) {
  if (p_toggle == 0 && p_vm != nullptr) {
    std::string l1 = get_word(165), l2 = get_word(166), l3 = p_card ? p_card : "", l4 = get_word(2);
    command_broadcast(p_vm, l1.data(), l2.data(), l3.data(), l4.data(), 0);
  }
  int32_t next = p_toggle + 1;
  return next >= 2 ? 0 : next;
}
