/*
 * Keeps the time zones in memory and works out what an employee may do at a terminal.
 * read_timezone() fills a linked list from the database through add_timezone(), and
 * timezone_checkset() searches that list for a zone that covers a local time. access_getemp()
 * joins terminal defaults, the employee's access rows and that check into one record. The list has
 * to be loaded first, since an empty one covers no time. When a read fails, the partial result is
 * thrown away: no zones are kept, or the employee gets no rights.
 */
#include "access.h"

#include <stdlib.h>

#include "libvindle.h"
#include "platform/log.h"
#include "sqlbits_rows.h"
#include "timekeep.h"

// Head of a doubly linked list with the newest zone first. The nodes come from calloc() and belong
// to this list until free_timezone() releases them.
timezone_type* gfirsttimezone = nullptr;
// free_timezone() does not touch this count, so read_timezone() resets it itself.
int32_t gnumberoftimezones = 0;

namespace {

constexpr int64_t kDay = 86400;

// Floor division and modulo, so that times before 1970 (negative local
// seconds west of Greenwich) fall on the right weekday and second.
int64_t floor_div(int64_t p_a, int64_t p_b) {
  // C++ division cuts towards zero, so -1 / 86400 is 0; the correction makes it -1. floor_mod()
  // then gives 86399, the last second of the day before.
  int64_t q = p_a / p_b;
  return (p_a % p_b != 0 && (p_a < 0) != (p_b < 0)) ? q - 1 : q;
}
int64_t floor_mod(int64_t p_a, int64_t p_b) { return p_a - floor_div(p_a, p_b) * p_b; }

struct Pair {
  int32_t start, end;
};

// The zone's pair of weekday p_day (0 Sunday ... 6 Saturday).
Pair day_pair(const timezone_type* p_z, int p_day) {
  switch (p_day) {
    case 0: return {p_z->sunstart, p_z->sunend};
    case 1: return {p_z->monstart, p_z->monend};
    case 2: return {p_z->tuestart, p_z->tueend};
    case 3: return {p_z->wedstart, p_z->wedend};
    case 4: return {p_z->thustart, p_z->thuend};
    case 5: return {p_z->fristart, p_z->friend_};
    default: return {p_z->satstart, p_z->satend};
  }
}

sqlite3* db_of(vm_t* p_vm) {
  return (p_vm && p_vm->us && p_vm->us->gd) ? p_vm->us->gd->db : nullptr;
}

// Pathing code to (pathingin, pathingout, apbin, apbout).
void pathing_flags(int32_t p_code, vm_emp_access_type* p_rec) {
  // A code that is not listed leaves all four flags 0, while -1 sets them all to -1. Code 5, for
  // example, sets apbout alone.
  int32_t pi = 0, po = 0, ai = 0, ao = 0;
  switch (p_code) {
    case -1: pi = po = ai = ao = -1; break;
    case 1: ai = ao = 1; break;
    case 2:
    case 3: pi = po = 1; break;
    case 5: ao = 1; break;
    case 6:
    case 7: po = 1; break;
    case 9: ai = 1; break;
    case 10:
    case 11: pi = 1; break;
    default: break;
  }
  p_rec->pathingin = pi;
  p_rec->pathingout = po;
  p_rec->apbin = ai;
  p_rec->apbout = ao;
}

// A lookup that could not finish grants nothing: no direction is allowed,
// no zone is inside, the door neither opens nor changes its lock.
void no_rights(vm_emp_access_type* p_rec) { *p_rec = vm_emp_access_type{}; }

}  // namespace

extern "C" void free_timezone(void) {
  timezone_type* z = gfirsttimezone;
  while (z) {
    // The link is read before the node is freed, because it lies inside the freed memory.
    timezone_type* next = z->next;
    free(z);
    z = next;
  }
  gfirsttimezone = nullptr;
}

extern "C" int32_t add_timezone(int32_t p_id, int32_t p_setid, int32_t p_num, int32_t p_monstart,
                                int32_t p_monend, int32_t p_tuestart, int32_t p_tueend, int32_t p_wedstart,
                                int32_t p_wedend, int32_t p_thustart, int32_t p_thuend, int32_t p_fristart,
                                int32_t p_friend, int32_t p_satstart, int32_t p_satend, int32_t p_sunstart,
                                int32_t p_sunend) {
  auto* z = static_cast<timezone_type*>(calloc(1, sizeof(timezone_type)));
  if (!z) {
    log_errorfx(__func__, "Error: Out of memory C in add_timezone()\n");
    return -1;
  }
  *z = timezone_type{p_id,      p_setid,   p_num,      p_monstart, p_monend,  p_tuestart, p_tueend,
                     p_wedstart, p_wedend, p_thustart, p_thuend,   p_fristart, p_friend,  p_satstart,
                     p_satend,  p_sunstart, p_sunend,  nullptr,    gfirsttimezone};
  // The old head gets its back link before the global moves on to the new node; afterwards the old
  // head could be reached only through z->next.
  if (gfirsttimezone) gfirsttimezone->previous = z;
  gfirsttimezone = z;
  return 0;
}

extern "C" int32_t read_timezone(vm_t* p_vm) {
  static const char* fn = "read_timezone";
  gnumberoftimezones = 0;
  sqlite3* db = db_of(p_vm);
  if (!db) return -2;
  free_timezone();
  const char* sql =
      "select id,setid,num,monstart,monend,tuestart,tueend,wedstart,wedend,thustart,thuend,fristart,friend,"
      "satstart,satend,sunstart,sunend from timezone where deleted = 0;";
  log_verbosefx(fn, "CACHING: Timezone : about to process SQL %s \n", sql);
  sqlrows::Rows r(db, fn, sqlite3_mprintf("%s", sql));
  if (!r.ok()) return -1;
  while (r.next()) {
    // The 17 columns are read in the order of the select list, which is also the parameter order
    // of add_timezone(). A change to one needs the same change in the other two.
    int32_t v[17];
    for (int i = 0; i < 17; i++) v[i] = r.i32(i);
    log_verbosefx(fn, "add_timezone \n");
    add_timezone(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14],
                 v[15], v[16]);
    gnumberoftimezones++;
  }
  if (r.failed() || r.interrupted()) {
    // Half a list would let a set grant or refuse by which rows came first.
    log_errorfx(fn, "Reading the time zones failed (%d): no zone loaded\n", r.result());
    free_timezone();
    gnumberoftimezones = 0;
    return -1;
  }
  return 0;
}

extern "C" int32_t timezone_check(const timezone_type* p_zone, int64_t p_local) {
  if (!p_zone) return 0;
  // Day 0, 1 January 1970, was a Thursday, hence the 4 in a week that counts from Sunday as 0.
  int d = int(floor_mod(floor_div(p_local, kDay) + 4, 7));
  int64_t s = floor_mod(p_local, kDay);
  Pair today = day_pair(p_zone, d);
  Pair prev = day_pair(p_zone, (d + 6) % 7);
  int64_t end = today.end;
  // An end before the start means that the period runs past midnight, so today's part lasts until
  // the day is over.
  if (end < today.start) end = kDay;
  // This covers a start and end that are both negative: with -1 and -1 the whole day is inside.
  if (end < 0) end = kDay;
  // The rest of yesterday's period counts today. With Friday from 79200 to 21600, Saturday at
  // 18000 is inside whatever Saturday's own pair says.
  if (prev.end < prev.start && s <= prev.end) return 1;
  // Both ends are inclusive, so a pair of 0 and 0 covers just the first second of the day.
  return (today.start <= s && s <= end) ? 1 : 0;
}

// One matching zone of the set is enough. A set without zones in the list gives 0.
extern "C" int32_t timezone_checkset(int32_t p_setid, int64_t p_local) {
  for (const timezone_type* z = gfirsttimezone; z; z = z->next)
    if (z->setid == p_setid && timezone_check(z, p_local)) return 1;
  return 0;
}

extern "C" int32_t access_getemp(vm_t* p_vm) {
  static const char* fn = "access_getemp";
  vm_emp_access_type* rec = p_vm->empaccess;
  const vm_registers_daughter_values_t* d = p_vm->dreg;
  // The result is built in w and copied to the caller's record at the end, so the record does not
  // show half-read values.
  vm_emp_access_type w{1, 1, -1, -1, -1, -1, -1, 0, 1, 0};
  int32_t pathing = -1;
  bool decided = false;
  int64_t now = 0;
  // The time is taken once, so every zone check of this call judges the same moment.
  utils_get_localtime64(&now, nullptr);
  sqlite3* db = db_of(p_vm);
  if (!db) {
    log_errorfx(fn, "No database: no access rights for %s\n", p_vm->reg->cen);
    no_rights(rec);
    return 1;
  }
  // Bit 1 takes away the way in and bit 2 the way out. This happens before the rows are read, so
  // an access row replaces these defaults.
  if (d->defaultnoaccess & 1) w.accessin = 0;
  if (d->defaultnoaccess & 2) w.accessout = 0;
  // A positive override names the zone set to check, a negative one allows any time, and 0 leaves
  // the choice to the rows. Once decided is set, no row's zone is looked at.
  if (d->overridetimezone > 0) {
    w.timezoneok = timezone_checkset(d->overridetimezone, now);
    decided = true;
  } else if (d->overridetimezone < 0) {
    w.timezoneok = 1;
    decided = true;
  }
  sqlrows::Rows r(db, fn,
                  sqlite3_mprintf("select access, accessout, payroll, timezoneid, pathing, lockdoor, opendoor, serial "
                                  "from empaccess where en = %Q and (serial = 0 or serial = %d) and deleted = 0 "
                                  "order by serial desc;",
                                  p_vm->reg->cen, p_vm->serial));
  if (!r.ok()) {
    log_errorfx(fn, "Access rows of %s cannot be read (%d): no access rights\n", p_vm->reg->cen, r.init_result());
    no_rights(rec);
    return -1;
  }
  while (r.next()) {
    w.accessin = r.i32(0);
    w.accessout = r.i32(1);
    w.payroll = r.i32(2);
    int32_t zone = r.i32(3);
    pathing = r.i32(4);
    w.lockdoor = r.i32(5);
    w.opendoor = r.i32(6);
    log_verbosefx(fn, "row found AccessIn= %d, AccessOut=%d, Payroll=%d, TimeZoneId=%d \n", w.accessin, w.accessout,
                  w.payroll, zone);
    // The first row with a zone above 0 settles the question; zones in later rows are ignored.
    if (!decided && zone > 0) {
      w.timezoneok = timezone_checkset(zone, now);
      decided = true;
    }
  }
  if (r.failed() || r.interrupted()) {
    log_errorfx(fn, "Reading the access rows of %s failed (%d): no access rights\n", p_vm->reg->cen, r.result());
    no_rights(rec);
    return -1;
  }
  // This is reached with no override and no row that names a zone. A default of 0 means no limit
  // on time.
  if (!decided) w.timezoneok = d->defaulttimezone == 0 ? 1 : timezone_checkset(d->defaulttimezone, now);
  // Without any row, pathing is still -1, so all four flags become -1.
  pathing_flags(pathing, &w);
  *rec = w;
  return 0;
}
