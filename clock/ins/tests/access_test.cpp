// Access time zones, the employee's access record, and TNA and ACCESS on the
// real interpreter against a real database file.
#include <stdlib.h>
#include <time.h>

#include "access.h"
#include "ins_fixture.h"

namespace {

using core::Code;
using ins::Bench;

// Drives zone checks, access rights and door decisions, from hand-built structs up to bytecode.
// Zone tests call timezone_check directly or fill the timezone table and let read_timezone build
// the global list, which ZoneRig frees at the end so the next test starts empty. RightsRig adds a
// fixed Monday 09:00, an employee and two zone sets, so access_getemp gives repeatable results in
// vm->empaccess. The decision tests put reader rules straight into rreg, run TNA before ACCESS,
// and compare the registers.
constexpr long long kDay = 86400;
// 1970-01-05 was a Monday; local time 0 a Thursday.
constexpr long long kMonday = 4 * kDay;

// Weekday 0 is Monday: at(1, 8, 20, 0) is 345600 + 86400 + 30000 = 462000, Tuesday 08:20.
long long at(int p_weekday_from_monday, int p_h, int p_m, int p_s) {
  return kMonday + p_weekday_from_monday * kDay + p_h * 3600 + p_m * 60 + p_s;
}

// Fills start and end per weekday from Monday on by indexing from monstart, so the day fields must
// lie together as int32_t in that order and at most seven pairs fit. Days left out stay 0 to 0.
timezone_type zone(std::initializer_list<int32_t> p_pairs) {
  timezone_type z{};
  int32_t* f = &z.monstart;
  int i = 0;
  for (int32_t v : p_pairs) f[i++] = v;
  return z;
}

// Both ends of a zone count as inside: 17:00:00 passes and 17:00:01 does not. A day left at 0 to 0
// therefore still holds its first second, which is why Tuesday 00:00:00 is inside the Monday zone.
TEST(AccessZones, CheckCases) {
  const int h8 = 8 * 3600, h17 = 17 * 3600, h22 = 22 * 3600, h6 = 6 * 3600;
  timezone_type mon = zone({h8, h17});
  // Starts on Friday at 22:00 and has an end smaller than its start, so it runs on to Saturday
  // 06:00.
  timezone_type fri = zone({0, 0, 0, 0, 0, 0, 0, 0, h22, h6});
  // An end of -1 stands for the end of the day.
  timezone_type allday = zone({0, -1});
  timezone_type thu = zone({0, 0, 0, 0, 0, 0, 0, 5});
  struct Case {
    const timezone_type* z;
    long long t;
    int inside;
  } cases[] = {
      {&mon, at(0, 8, 0, 0), 1},   {&mon, at(0, 17, 0, 0), 1},  {&mon, at(0, 17, 0, 1), 0},
      {&mon, at(0, 7, 59, 59), 0}, {&mon, at(1, 8, 20, 0), 0},  {&mon, at(1, 0, 0, 0), 1},
      {&fri, at(4, 22, 0, 0), 1},  {&fri, at(4, 23, 59, 59), 1}, {&fri, at(5, 0, 0, 0), 1},
      {&fri, at(5, 6, 0, 0), 1},   {&fri, at(5, 6, 0, 1), 0},   {&fri, at(4, 21, 59, 59), 0},
      {&allday, at(0, 0, 0, 0), 1}, {&allday, at(0, 23, 59, 59), 1}, {&allday, at(1, 12, 0, 0), 0},
      {&thu, 0, 1},                {&thu, 5, 1},                {&thu, 6, 0},
      // Before 1970 in a western zone: Wednesday 31 December 1969, 23:00.
      {&thu, -3600, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(timezone_check(c.z, c.t), c.inside) << c.t;
  // The same hour on the Wednesday before 1970 falls inside a Wednesday zone.
  timezone_type wed = zone({0, 0, 0, 0, 22 * 3600, 23 * 3600 + 30 * 60});
  // -3600 lies in day -1, so day and second must be rounded down, giving Wednesday 23:00; plain
  // division would land on day 0 with a negative second.
  EXPECT_EQ(timezone_check(&wed, -3600), 1);
  EXPECT_EQ(timezone_check(&wed, -3600 + kDay), 0);
}

struct ZoneRig : Bench {
  void zones(const std::string& p_rows) { sql("insert into timezone (id, setid, num, monstart, monend, tuestart, "
                                              "tueend, deleted) values " + p_rows + ";"); }
  ~ZoneRig() { free_timezone(); }
};

TEST(AccessZones, ReadBuildsTheListAndSetsTestAnyZone) {
  ZoneRig b;
  // Set 7 is open on Monday from 08:00 to 10:00 and from 14:00 to 17:00, leaving noon outside. Row
  // 4 would cover all of Monday and Tuesday, so the checks below would show it if it were loaded.
  b.zones("(1, 7, 1, 28800, 36000, 0, 0, 0), (2, 7, 2, 50400, 61200, 0, 0, 0), (3, 8, 1, 0, -1, 0, 0, 0), "
          "(4, 7, 3, 0, -1, 0, -1, 99)");
  ASSERT_EQ(read_timezone(b.vm), 0);
  EXPECT_EQ(gnumberoftimezones, 3);
  ASSERT_NE(gfirsttimezone, nullptr);
  EXPECT_EQ(gfirsttimezone->id, 3);  // the last row read heads the list
  EXPECT_EQ(timezone_checkset(7, at(0, 9, 0, 0)), 1);
  EXPECT_EQ(timezone_checkset(7, at(0, 15, 0, 0)), 1);
  EXPECT_EQ(timezone_checkset(7, at(0, 12, 0, 0)), 0);
  EXPECT_EQ(timezone_checkset(7, at(1, 9, 0, 0)), 0);  // the deleted all-day row is not there
  EXPECT_EQ(timezone_checkset(5, at(0, 9, 0, 0)), 0);  // a set without zones
  // A refresh rebuilds from scratch.
  b.sql("update timezone set deleted = 1 where setid = 7;");
  ASSERT_EQ(read_timezone(b.vm), 0);
  EXPECT_EQ(gnumberoftimezones, 1);
  EXPECT_EQ(timezone_checkset(7, at(0, 9, 0, 0)), 0);
}

TEST(AccessZones, FailingReadsLeaveNoZones) {
  ZoneRig b;
  b.zones("(1, 7, 1, 0, -1, 0, -1, 0)");
  ASSERT_EQ(read_timezone(b.vm), 0);
  ASSERT_EQ(gnumberoftimezones, 1);
  // A row that fails in the middle of the read: none of them count.
  b.sql("alter table timezone rename to tz_rows;");
  b.sql("insert into tz_rows (id, setid, monstart, monend) values (2, 7, 0, -1), (3, 7, 0, -1);");
  // The view takes the table's place and makes row 3 fail: abs of the smallest 64-bit integer
  // raises an overflow error in SQLite, while rows 1 and 2 read normally.
  b.sql("create view timezone as select id, setid, num, monstart, monend, tuestart, tueend, wedstart, wedend, "
        "thustart, thuend, fristart, friend, satstart, satend, sunstart, sunend, case when id = 3 then "
        "abs(-9223372036854775807 - 1) else deleted end as deleted from tz_rows order by id;");
  EXPECT_EQ(read_timezone(b.vm), -1);
  EXPECT_EQ(gnumberoftimezones, 0);
  EXPECT_EQ(gfirsttimezone, nullptr);
  b.sql("drop view timezone;");
  b.sql("alter table tz_rows rename to timezone;");
  EXPECT_EQ(read_timezone(b.vm), 0);
  // The failure leaves no lasting state: the same three rows load once the table is back.
  EXPECT_EQ(gnumberoftimezones, 3);
  EXPECT_EQ(read_timezone(nullptr), -2);
}

// The employee's record as access_getemp writes it.
struct RightsRig : ZoneRig {
  std::unique_ptr<testkit::FakeClock> clock;
  RightsRig() {
    // at() knows no offset, so local time must equal UTC for 09:00 to stay 09:00.
    setenv("TZ", "UTC", 1);
    tzset();
    root.write_file("/usr/local/bin/english.lang", std::string(ins::kWords) + "4 In\n5 Out\n");
    words_load("english", 3);
    vm->serial = 100;
    snprintf(vm->reg->cen, sizeof vm->reg->cen, "E1");
    // Monday 09:00 UTC, 5 January 1970 + 52 weeks * 2000 stays a Monday.
    clock = std::make_unique<testkit::FakeClock>(at(0, 9, 0, 0) + 2000LL * 7 * kDay);
    // At 09:00 set 3 is inside and set 5 outside, which lets timezoneok tell which set was used.
    zones("(1, 3, 1, 28800, 36000, 0, 0, 0), (2, 5, 1, 0, 3600, 0, 0, 0)");
    read_timezone(vm);
  }
};

TEST(AccessRights, BoardRowAndGeneralRowCombine) {
  RightsRig b;
  // The row of board 200 must have no effect. The general row's set 5 would be outside at 09:00,
  // so timezoneok 1 shows that the own row's set was used.
  b.sql("insert into empaccess (en, serial, access, accessout, payroll, timezoneid, pathing, lockdoor, opendoor) "
        "values ('E1', 100, 0, 0, 0, 3, 1, 1, 0), ('E1', 0, 1, 1, 1, 5, 9, 0, 1), ('E1', 200, 0, 0, 0, 5, 1, 1, 0);");
  ASSERT_EQ(access_getemp(b.vm), 0);
  const vm_emp_access_type* e = b.vm->empaccess;
  EXPECT_EQ(e->accessin, 1);   // the general row, read last
  EXPECT_EQ(e->accessout, 1);
  EXPECT_EQ(e->payroll, 1);
  EXPECT_EQ(e->timezoneok, 1);  // set 3 of the board's own row: 08:00 to 10:00
  EXPECT_EQ(e->apbin, 1);       // pathing code 9
  EXPECT_EQ(e->apbout, 0);
  EXPECT_EQ(e->pathingin, 0);
  EXPECT_EQ(e->lockdoor, 0);
  EXPECT_EQ(e->opendoor, 1);
}

TEST(AccessRights, DefaultsOverrideAndFailures) {
  RightsRig b;
  vm_registers_daughter_values_t* d = b.vm->dreg;
  const vm_emp_access_type* e = b.vm->empaccess;
  // With no row for the employee the board's defaults decide; 3 takes away both directions.
  d->defaultnoaccess = 3;
  ASSERT_EQ(access_getemp(b.vm), 0);
  EXPECT_EQ(e->accessin, 0);
  EXPECT_EQ(e->accessout, 0);
  EXPECT_EQ(e->timezoneok, 1);  // no default set: always inside
  // -1 means no row gave a value, which differs from an explicit 0.
  EXPECT_EQ(e->payroll, -1);
  EXPECT_EQ(e->pathingin, -1);
  EXPECT_EQ(e->opendoor, 1);
  d->defaultnoaccess = 0;
  d->defaulttimezone = 5;  // 00:00 to 01:00: outside
  ASSERT_EQ(access_getemp(b.vm), 0);
  EXPECT_EQ(e->timezoneok, 0);
  d->overridetimezone = -1;  // zones not tested here, whatever the rows say
  b.sql("insert into empaccess (en, serial, timezoneid) values ('E1', 0, 5);");
  ASSERT_EQ(access_getemp(b.vm), 0);
  EXPECT_EQ(e->timezoneok, 1);
  d->overridetimezone = 5;
  ASSERT_EQ(access_getemp(b.vm), 0);
  EXPECT_EQ(e->timezoneok, 0);
  // A lookup that cannot finish leaves no rights, not the previous card's.
  d->overridetimezone = 0;
  b.sql("update empaccess set timezoneid = 0;");
  ASSERT_EQ(access_getemp(b.vm), 0);
  // Rights must be present before the table goes, or the zeros checked next would prove nothing.
  ASSERT_EQ(e->accessin, 1);
  b.sql("drop table empaccess;");
  EXPECT_EQ(access_getemp(b.vm), -1);
  EXPECT_EQ(e->accessin | e->accessout | e->timezoneok | e->opendoor | e->lockdoor, 0);
  sqlite3* db = b.us->gd->db;
  // A missing connection gives 1, unlike the -1 of a failed query. The pointer is put back before
  // the rig is torn down.
  b.us->gd->db = nullptr;
  EXPECT_EQ(access_getemp(b.vm), 1);
  EXPECT_EQ(e->accessin | e->accessout | e->timezoneok | e->opendoor | e->lockdoor, 0);
  b.us->gd->db = db;
}

TEST(AccessRights, PathingCodes) {
  RightsRig b;
  b.sql("insert into empaccess (en, serial, pathing) values ('E1', 0, 0);");
  struct Case {
    // The columns are the pathing code, then pathing in and out, then anti-passback in and out.
    // Code 9 sets just anti-passback in, code 6 just pathing out, and -1 leaves the four at -1.
    int code, pi, po, ai, ao;
  } cases[] = {{-1, -1, -1, -1, -1}, {0, 0, 0, 0, 0},  {1, 0, 0, 1, 1},  {2, 1, 1, 0, 0}, {3, 1, 1, 0, 0},
               {4, 0, 0, 0, 0},     {5, 0, 0, 0, 1},  {6, 0, 1, 0, 0},  {7, 0, 1, 0, 0}, {8, 0, 0, 0, 0},
               {9, 0, 0, 1, 0},     {10, 1, 0, 0, 0}, {11, 1, 0, 0, 0}, {12, 0, 0, 0, 0}, {13, 0, 0, 0, 0}};
  for (const auto& c : cases) {
    b.sql("update empaccess set pathing = " + std::to_string(c.code) + ";");
    ASSERT_EQ(access_getemp(b.vm), 0);
    const vm_emp_access_type* e = b.vm->empaccess;
    EXPECT_EQ(e->pathingin, c.pi) << c.code;
    EXPECT_EQ(e->pathingout, c.po) << c.code;
    EXPECT_EQ(e->apbin, c.ai) << c.code;
    EXPECT_EQ(e->apbout, c.ao) << c.code;
  }
}

// TNA and ACCESS: one card event at reader 1 of board 100 (areain 10
// 'Inside', areaout 20 'Outside'; relays: in 0x01/0x02 attendance, 0x04/0x08
// access), decided on the real interpreter.
struct Event {
  const char* name;
  // Direction rules are 1 in, 2 out, 3 toggle and 4 follow attendance; area rules are 1
  // anti-passback and 2 pathing. Attendance rule 3 flips the direction, 2 is out and 0 gives none.
  int dirrule, arearule, tnarule;
  const char* row;  // empaccess values (access, accessout, payroll, timezoneid, pathing, lockdoor, opendoor), "" none
  // An operand_tna of 1 overrides the reader's attendance rule; an operand_access of 3 skips the
  // checks.
  int aa, td, locked, operand_tna, operand_access;
  int defaultpayroll, defaultnoaccess;
  // expected
  int nade, ntd, naa, nrbi, locked_after;
  const char* trace;  // "" not checked
};

// The refusal codes in nade are 50 pathing, 51 zone, 52 anti-passback, 53 locked door and 54 no
// right; 0 is granted. Relays add up: a granted entry that also clocks in gives 0x01 | 0x04 =
// 0x05, while a refused one that still clocks in gives 0x01.
TEST(AccessDecision, Table) {
  const Event events[] = {
      {"in by rule, granted", 1, 0, 3, "", 20, 0, 0, 0, 0, 1, 0, 0, 1, 10, 0x05, 0,
       "Access(ACCESS_NOT)->AccessDirRule=ACCESS_IN->Dir=ACCESS_IN"},
      {"anti-passback in", 1, 1, 3, "", 10, 1, 0, 0, 0, 1, 0, 52, 0, 10, 0x02, 0, ""},
      {"anti-passback, out allowed", 2, 1, 3, "", 10, 1, 0, 0, 0, 1, 0, 0, 0, 20, 0x0A, 0,
       "Access(ACCESS_NOT)->AccessDirRule=ACCESS_OUT->Dir=ACCESS_OUT"},
      {"toggle from areain goes out", 3, 0, 3, "", 10, 1, 0, 0, 0, 1, 0, 0, 0, 20, 0x0A, 0,
       "Access(ACCESS_NOT)->AccessDirRule=ACCESS_TOGGLE->areain->Dir=ACCESS_OUT"},
      {"toggle from areaout goes in", 3, 0, 3, "", 20, 0, 0, 0, 0, 1, 0, 0, 1, 10, 0x05, 0,
       "Access(ACCESS_NOT)->AccessDirRule=ACCESS_TOGGLE->areaout->Dir=ACCESS_IN"},
      {"toggle from elsewhere with pathing", 3, 2, 3, "", 30, 0, 0, 0, 0, 1, 0, 50, 1, 30, 0x01, 0,
       "Access(ACCESS_NOT)->AccessDirRule=ACCESS_TOGGLE->accessarearule=ACCESS_PATHING->Dir=ACCESS_NOT"},
      {"toggle from elsewhere goes in", 3, 1, 3, "", 30, 0, 0, 0, 0, 1, 0, 0, 1, 10, 0x05, 0,
       "Access(ACCESS_NOT)->AccessDirRule=ACCESS_TOGGLE->accessarearule=ACCESS_APB->Dir=ACCESS_IN"},
      {"pathing in from the wrong area", 1, 2, 3, "", 30, 0, 0, 0, 0, 1, 0, 50, 1, 30, 0x01, 0, ""},
      {"follow attendance", 4, 0, 3, "", 20, 1, 0, 0, 0, 1, 0, 0, 0, 20, 0x0A, 0,
       "Access(ACCESS_NOT)->AccessDirRule=ACCESS_TNA->NTD=Out->Dir=ACCESS_OUT"},
      {"unknown rule", 7, 0, 3, "", 20, 0, 0, 0, 0, 1, 0, 0, 1, -1, 0x01, 0,
       "!Access(ACCESS_NOT)->AccessDirRule=7->Dir=ACCESS_NOT"},
      {"locked door refuses in", 1, 0, 3, "", 20, 0, 1, 0, 0, 1, 0, 53, 1, 20, 0x01, 1, ""},
      {"locked door lets out", 2, 0, 3, "", 10, 1, 1, 0, 0, 1, 0, 0, 0, 20, 0x0A, 1, ""},
      {"lock holder passes and flips", 1, 0, 3, "1, 1, -1, 0, -1, 1, 1", 20, 0, 1, 0, 0, 1, 0, 0, 1, 10, 0x05, 0, ""},
      {"refused lock holder leaves the lock", 1, 0, 3, "0, 1, -1, 0, -1, 1, 1", 20, 0, 1, 0, 0, 1, 0, 54, 1, 20, 0x01,
       1, ""},
      {"no right in", 1, 0, 3, "0, 1, -1, 0, -1, 0, 1", 20, 0, 0, 0, 0, 1, 0, 54, 1, 20, 0x01, 0, ""},
      {"defaultnoaccess", 2, 0, 3, "", 10, 1, 0, 0, 0, 1, 3, 54, 0, 10, 0x02, 0, ""},
      {"outside the zone", 1, 0, 3, "1, 1, -1, 5, -1, 0, 1", 20, 0, 0, 0, 0, 1, 0, 51, 1, 20, 0x01, 0, ""},
      {"opendoor 0", 1, 0, 3, "1, 1, -1, 0, -1, 0, 0", 20, 0, 0, 0, 0, 1, 0, 0, 1, 20, 0x00, 0, ""},
      {"operand 3: no checks", 1, 1, 3, "0, 0, -1, 5, 1, 0, 1", 10, 0, 1, 0, 3, 1, 0, 0, 1, 10, 0x01, 1,
       "Access(ACCESS_TOGGLE)->Dir=ACCESS_TOGGLE"},
      {"payroll -1 on a non-payroll board", 1, 0, 3, "", 20, 0, 0, 0, 0, 0, 0, 0, 2, 10, 0x04, 0, ""},
      {"payroll 1 on a non-payroll board", 1, 0, 3, "1, 1, 1, 0, -1, 0, 1", 20, 0, 0, 0, 0, 0, 0, 0, 1, 10, 0x05, 0,
       ""},
      {"tna rule out, operand in", 1, 0, 2, "", 20, 0, 0, 1, 0, 1, 0, 0, 1, 10, 0x05, 0, ""},
      {"tna rule none", 1, 0, 0, "", 20, 0, 0, 0, 0, 1, 0, 0, 2, 10, 0x04, 0, ""},
      {"rows unreadable: refused", 1, 0, 3, "drop", 20, 0, 0, 0, 0, 1, 0, 54, 2, 20, 0x00, 0, ""},
  };
  // A new rig per event keeps locks and rows of one case out of the next.
  for (const Event& ev : events) {
    RightsRig b;
    vm_t* vm = b.vm;
    if (std::string(ev.row) == "drop")
      b.sql("drop table empaccess;");
    else if (*ev.row)
      b.sql(std::string("insert into empaccess (en, serial, access, accessout, payroll, timezoneid, pathing, "
                        "lockdoor, opendoor) values ('E1', 0, ") + ev.row + ");");
    // The lock is kept in the table and in dreg, so both start equal and both are checked at the
    // end.
    b.sql("insert into daughter (serial, locked) values (100, " + std::to_string(ev.locked) + ");");
    vm_rregisters_t* rr = vm->rreg[1];
    *rr = vm_rregisters_t{};
    // Marks the block as read, so the rules set here are used instead of being fetched from the
    // database.
    rr->loaded = 1;
    rr->accessdirrule = ev.dirrule;
    rr->accessarearule = ev.arearule;
    rr->tnadirrule = ev.tnarule;
    rr->areain = 10;
    rr->areaout = 20;
    snprintf(rr->areaindesc, sizeof rr->areaindesc, "Inside");
    snprintf(rr->areaoutdesc, sizeof rr->areaoutdesc, "Outside");
    rr->rbit = 0x01;
    rr->rbot = 0x02;
    rr->rbia = 0x04;
    rr->rboa = 0x08;
    vm->dreg->locked = ev.locked;
    vm->dreg->defaultpayroll = ev.defaultpayroll;
    vm->dreg->defaultnoaccess = ev.defaultnoaccess;
    vm_registers_t* r = vm->reg;
    r->crid = 1;
    r->aa = r->naa = ev.aa;
    r->td = r->ntd = ev.td;
    snprintf(r->tds, sizeof r->tds, "%s", ev.td ? "In" : "Out");
    snprintf(r->ntds, sizeof r->ntds, "%s", r->tds);
    // No case expects 99, so a match means that the code was written during the run.
    r->nade = 99;
    Code c;
    c.add("TNA", {ev.operand_tna});
    c.add("ACCESS", {ev.operand_access});
    c.add("EXITSEQ");
    b.run(c);
    EXPECT_EQ(r->nade, ev.nade) << ev.name;
    EXPECT_EQ(r->ntd, ev.ntd) << ev.name;
    EXPECT_EQ(r->naa, ev.naa) << ev.name;
    EXPECT_EQ(r->nrbi, ev.nrbi) << ev.name;
    // The lock holder's entry turns 1 into 0; a refused holder leaves 1.
    EXPECT_EQ(vm->dreg->locked, ev.locked_after) << ev.name;
    EXPECT_EQ(b.value("select locked from daughter where serial = 100;"), ev.locked_after) << ev.name;
    if (*ev.trace) {
      EXPECT_STREQ(r->_dts, ev.trace) << ev.name;
    }
    // Operand 3 is left out because its 10 is just the value naa started with.
    if (ev.naa == 10 && ev.nade == 0 && ev.operand_access != 3) {
      EXPECT_STREQ(r->naas, "Inside") << ev.name;
    }
  }
}

TEST(AccessDecision, MessagesAndReaderIds) {
  RightsRig b;
  vm_registers_t* r = b.vm->reg;
  b.vm->dreg->defaultpayroll = 1;
  vm_rregisters_t* rr = b.vm->rreg[1];
  rr->loaded = 1;
  rr->accessdirrule = 1;
  rr->areain = 10;
  rr->tnadirrule = 1;
  Code c;
  c.add("TNA", {0});
  c.add("ACCESS", {0});
  c.add("EXITSEQ");
  // A message forbidding clocking only: TNA does nothing, ACCESS decides.
  r->crid = 1;
  r->empmessage = 1;
  r->allowaccess = 1;
  r->allowtnaclocking = 0;
  // A start value of 2 that survives the run shows that TNA left the register alone.
  r->ntd = 2;
  r->nade = 101;
  b.run(c);
  EXPECT_EQ(r->ntd, 2);
  EXPECT_EQ(r->nade, 0);
  EXPECT_EQ(r->naa, 10);
  // A message forbidding access keeps its code.
  r->allowaccess = 0;
  r->nade = 102;
  b.run(c);
  EXPECT_EQ(r->nade, 102);
  // A reader id without a rule block refuses.
  r->empmessage = 0;
  r->crid = 6;
  r->nade = 0;
  r->ntd = 0;
  b.run(c);
  EXPECT_EQ(r->nade, 54);
  EXPECT_EQ(r->ntd, 0);
  // A negative id must be refused before it is used as an index.
  r->crid = -1;
  // Reset, as the 54 of the run before would hide a missing write.
  r->nade = 0;
  b.run(c);
  EXPECT_EQ(r->nade, 54);
}

}  // namespace
