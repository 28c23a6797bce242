// Board records over a real database: settings load, row creation, address
// records and the reader-rule cache.
#include <gtest/gtest.h>

#include "sqlbits_daughter.h"
#include "term_fixture.h"

namespace {

using term::Terminal;

// Both kinds of unusable row must give the same answer: the serial itself as the result, cleared
// options and a full set of defaults in the registers.
TEST(BoardSettings, BoardWithoutUsableRowGetsDefaults) {
  Terminal t;
  vm_t* vm = t.dvm(1);
  // No row at all, then a row whose model has no model row.
  for (int step = 0; step < 2; step++) {
    // The second pass has a daughter row with port 3 and camera 1, but model 9 has no model row.
    // The checks still expect -1 for both, so values of a half-usable row must not reach the
    // registers.
    if (step == 1) t.sql("insert into daughter (serial, model, comportf1, cam1) values (4660, 9, 3, 1);");
    // These values differ from the expected defaults and are set again in each pass, so a load
    // that leaves the registers alone fails the checks below.
    vm->dreg->fpcomport1 = 7;
    vm->dreg->lcdtx = 40;
    vm->dreg->_dooropen = 5;
    uint8_t opt = 0xAA;
    EXPECT_EQ(sqlbits_get_daughter_config(vm, 4660, &opt), 4660) << step;
    EXPECT_EQ(opt, 0);
    EXPECT_EQ(vm->dreg->fpcomport1, -1);
    EXPECT_EQ(vm->dreg->fpcomport2, -1);
    EXPECT_EQ(vm->dreg->cam1, -1);
    EXPECT_EQ(vm->dreg->fprepeattime1, 5);
    EXPECT_EQ(vm->dreg->noduplicatesf2, 1);
    EXPECT_EQ(vm->dreg->ty2, -1);
    EXPECT_EQ(vm->dreg->cam1brightness, -1);
    EXPECT_EQ(vm->dreg->lcdtx, 20);
    EXPECT_EQ(vm->dreg->lcdty, 4);
    EXPECT_EQ(vm->dreg->_dooropen, 0);
  }
}

TEST(BoardSettings, RowFillsSettingsAndOptions) {
  Terminal t;
  vm_t* vm = t.dvm(2);
  t.sql("insert into model (id, lcdwidth, lcdheight) values (3, 16, 2);");
  // fprepeattime1 is NULL on purpose, and the columns left out keep the schema's defaults. The
  // values differ between neighbouring columns, such as 264 and 513 for the two types, so a
  // swapped column shows.
  t.sql("insert into daughter (serial, model, quiet, comportf1, tyf1, comportf2, tyf2, fprepeattime1, "
        "locked, ty1, doortimeoutms2, optionsf2, jobclocklineno, cam1control) values "
        "(77, 3, 1, 2, 264, 2, 513, NULL, 1, 4, 1500, 1, 2, 1);");
  vm->dreg->din = 9;
  uint8_t opt = 0;
  EXPECT_EQ(sqlbits_get_daughter_config(vm, 77, &opt), 0);
  EXPECT_EQ(opt, 1);
  EXPECT_EQ(vm->dreg->fpcomport1, 3);  // port 2 of unit 1 means port 3
  EXPECT_EQ(vm->dreg->fpcomport2, 2);
  EXPECT_EQ(vm->dreg->fptype1, 264);
  EXPECT_EQ(vm->dreg->fptype2, 513);
  EXPECT_EQ(vm->dreg->fprepeattime1, 0);  // NULL reads as 0, not the no-row 5
  EXPECT_EQ(vm->dreg->locked, 1);
  EXPECT_EQ(vm->dreg->ty1, 4);
  // The column numbers its doors from 1 and the array from 0, so doortimeoutms2 lands in element
  // 1.
  EXPECT_EQ(vm->dreg->door_timeout_ms[1], 1500);
  EXPECT_EQ(vm->dreg->optionsf2, 1u);
  EXPECT_EQ(vm->dreg->jobclocklineno, 2u);
  EXPECT_EQ(vm->dreg->cam1control, 1);
  EXPECT_EQ(vm->dreg->lcdtx, 16);
  EXPECT_EQ(vm->dreg->lcdty, 2);
  EXPECT_EQ(vm->dreg->din, 9);  // not named by the load
}

// Width and height grow independently: after a 20 by 4 board and a 40 by 2 board the broadcast
// size is 40 by 4, which neither board has. The evm and svm machines take the grown width too.
TEST(BoardSettings, BroadcastSizeOnlyGrows) {
  Terminal t;
  t.sql("insert into model (id, lcdwidth, lcdheight) values (1, 20, 4), (2, 40, 2);");
  t.sql("insert into daughter (serial, model) values (10, 1), (11, 2);");
  EXPECT_EQ(sqlbits_get_daughter_config(t.dvm(1), 10, nullptr), 0);
  EXPECT_EQ(sqlbits_get_daughter_config(t.dvm(2), 11, nullptr), 0);
  EXPECT_EQ(t.us->gd->broadcastlcdtx, 40);
  EXPECT_EQ(t.us->gd->broadcastlcdty, 4);
  EXPECT_EQ(t.us->evm->dreg->lcdtx, 40);
  EXPECT_EQ(t.us->svm->dreg->lcdtx, 40);
}

// Without a database the result is the serial, as for a missing row, and the defaults are still
// written. The null option pointer must be accepted as well.
TEST(BoardSettings, NoDatabaseReturnsSerial) {
  Terminal t(false);
  EXPECT_EQ(sqlbits_get_daughter_config(t.dvm(1), 5, nullptr), 5);
  EXPECT_EQ(t.dvm(1)->dreg->fpcomport1, -1);
}

TEST(BoardRows, CreatedOnceWithOrWithoutReaders) {
  Terminal t;
  t.us->gd->DefaultModel = 6;
  t.us->gd->AutoReader = 1;
  sqlbits_check_daughter_exists(t.us, 100);
  EXPECT_EQ(t.value("select tyf1 from daughter where serial = 100"), 1000);
  EXPECT_EQ(t.value("select tyf2 from daughter where serial = 100"), 1000);
  EXPECT_EQ(t.value("select ty3 from daughter where serial = 100"), 1);
  // One sum covers four columns, so it fails when one of them alone strays from its preset.
  EXPECT_EQ(t.value("select td2 + ae2 + in2 + da2 from daughter where serial = 100"), 9);
  EXPECT_EQ(t.value("select model from daughter where serial = 100"), 6);
  EXPECT_EQ(t.value("select pc from daughter where serial = 100"), 2);
  EXPECT_EQ(t.text("select desc from daughter where serial = 100"), "Automatically Created Clock (With Readers)");
  EXPECT_EQ(t.value("select count(*) from _daughterinfo where serial = 100"), 1);

  t.us->gd->AutoReader = 0;
  sqlbits_check_daughter_exists(t.us, 101);
  EXPECT_EQ(t.text("select desc from daughter where serial = 101"), "Automatically Created Clock (No Readers)");
  // The schema's defaults stand for everything else.
  EXPECT_EQ(t.value("select tyf1 from daughter where serial = 101"), 0);
  EXPECT_EQ(t.value("select ty1 from daughter where serial = 101"), -1);

  // A second report of the same serial adds nothing; a missing info row is added.
  t.sql("delete from _daughterinfo where serial = 101;");
  // Board 100 still has both of its rows and board 101 has lost its info row, so the two calls may
  // add exactly one row: both tables must end with 2.
  sqlbits_check_daughter_exists(t.us, 100);
  sqlbits_check_daughter_exists(t.us, 101);
  EXPECT_EQ(t.value("select count(*) from daughter"), 2);
  EXPECT_EQ(t.value("select count(*) from _daughterinfo"), 2);
}

// A record stores address and code in the info row and binds the serial to the machine at that
// address. The instruction pointer moves from -1 to 0 when the machine has code, and stays put
// otherwise.
TEST(BoardAddress, RecordBindsAndStartsOnlyHaltedMachines) {
  Terminal t;
  t.sql("insert into _daughterinfo (serial) values (300), (301);");
  vm_t* vm = t.dvm(3);
  Terminal::give_code(vm, -1);
  EXPECT_EQ(sqlbits_set_daughter_addr_serial(t.us, 300, 3, 2, 12345, 1), 0);
  EXPECT_EQ(vm->serial, 300);
  EXPECT_EQ(vm->ip, 0);
  // Packs two columns into one number: address 3 and code 2 read as 3 * 10 + 2 = 32. The tests
  // below use the same form.
  EXPECT_EQ(t.value("select addr * 10 + rcode from _daughterinfo where serial = 300"), 32);
  EXPECT_EQ(t.value("select addrdt from _daughterinfo where serial = 300"), 12345);
  vm->ip = 2;  // running: a further record leaves it where it is
  // The last argument is a count that is added when positive. The -4 here changes nothing, so the
  // board stays at 1, and the total checked below is 1 + 2 = 3.
  EXPECT_EQ(sqlbits_set_daughter_addr_serial(t.us, 300, 3, 1, 12346, -4), 0);
  EXPECT_EQ(vm->ip, 2);
  EXPECT_EQ(t.value("select sd_reb from _daughterinfo where serial = 300"), 1);
  EXPECT_EQ(sqlbits_set_daughter_addr_serial(t.us, 301, 4, 1, 1, 2), 0);
  EXPECT_EQ(t.value("select sdt_reb from _info where id = 1"), 3);
  // A machine without code stays halted.
  EXPECT_EQ(t.dvm(4)->ip, -1);
  EXPECT_EQ(t.dvm(4)->serial, 301);
}

// Address 6 with code 1 returns 2 and leaves the stored pair at address 2, code 1. The same
// address with code 2 is written, giving 62.
TEST(BoardAddress, AddressSixConfirmedIsRefused) {
  Terminal t;
  t.sql("insert into _daughterinfo (serial, addr, rcode) values (400, 2, 1);");
  EXPECT_EQ(sqlbits_set_daughter_addr_serial(t.us, 400, 6, 1, 1, 0), 2);
  EXPECT_EQ(t.value("select addr * 10 + rcode from _daughterinfo where serial = 400"), 21);
  EXPECT_EQ(sqlbits_set_daughter_addr_serial(t.us, 400, 6, 2, 1, 0), 0);
  EXPECT_EQ(t.value("select addr * 10 + rcode from _daughterinfo where serial = 400"), 62);
}

// The pairing check returns 0 for a match and 1 for a mismatch or a null database.
TEST(BoardAddress, PairingCountAndLookup) {
  Terminal t;
  t.sql("insert into _daughterinfo (serial, addr, rcode) values (500, 2, 1), (501, 0, 0);");
  sqlite3* db = t.us->gd->db;
  EXPECT_EQ(sqlbits_check_daughter_serial_and_addr_valid(db, 500, 2), 0);
  EXPECT_EQ(sqlbits_check_daughter_serial_and_addr_valid(db, 500, 3), 1);
  EXPECT_EQ(sqlbits_check_daughter_serial_and_addr_valid(nullptr, 500, 2), 1);
  // The count accumulates, 2 + 1 = 3, and a negative argument sets it back to 0.
  EXPECT_EQ(sqlbits_set_daughter_count(db, 2), 0);
  EXPECT_EQ(sqlbits_set_daughter_count(db, 1), 0);
  EXPECT_EQ(t.value("select sdt_count from _info"), 3);
  EXPECT_EQ(sqlbits_set_daughter_count(db, -1), 0);
  EXPECT_EQ(t.value("select sdt_count from _info"), 0);
  EXPECT_EQ(sqlbits_get_daughter_address(db, 500), 2);
  // An unknown serial gives -1, while a null database gives 1, so the two cases have different
  // results.
  EXPECT_EQ(sqlbits_get_daughter_address(db, 999), -1);
  EXPECT_EQ(sqlbits_get_daughter_address(nullptr, 500), 1);
}

// One board with rules for reader 2 and for unit 2. The unit's out area is 3, which is left out of
// the area table so that a test can add it later. The machine's serial must equal the row's 600
// for the rules to be found.
struct RuleFixture : ::testing::Test {
  Terminal t;
  vm_t* vm = nullptr;
  void SetUp() override {
    vm = t.dvm(1);
    vm->serial = 600;
    t.sql("insert into area (id, desc) values (1, 'Lobby'), (2, 'Yard'), (5, 'Store');");
    t.sql("insert into daughter (serial, ae2, in2, out2, da2, inrb2, outrb2, inarb2, outarb2, ca2, pa2, td2, "
          "rdms, inf2, outf2) values (600, 1, 5, 2, 0, 1, 2, 4, 8, 1, 7, 2, 750, 2, 3);");
  }
};

TEST_F(RuleFixture, LoadsTheReadersColumnsOnce) {
  vm->reg->crid = 2;
  EXPECT_EQ(sqlbits_get_daughter_info_from_cache(vm), 0);
  vm_rregisters_t* r = vm->rreg[2];
  EXPECT_EQ(r->loaded, 1);
  EXPECT_EQ(r->accessdirrule, 1);
  EXPECT_EQ(r->areain, 5);
  EXPECT_EQ(r->areaout, 2);
  EXPECT_EQ(r->dda, 0);
  // The four columns hold 1, 2, 4 and 8, each with its own decimal place: 1 + 20 + 400 + 8000 =
  // 8421. Two columns read in the wrong order would give another number.
  EXPECT_EQ(r->rbit + r->rbot * 10 + r->rbia * 100 + r->rboa * 1000, 8421);
  EXPECT_EQ(r->accessarearule, 1);
  EXPECT_EQ(r->accesspayrollrule, 7);
  EXPECT_EQ(r->tnadirrule, 2);
  EXPECT_EQ(r->rdel, 750);
  EXPECT_STREQ(r->areaindesc, "Store");
  EXPECT_STREQ(r->areaoutdesc, "Yard");
  // Cached: a change in the table is not seen until the block is unloaded.
  t.sql("update daughter set ae2 = 3 where serial = 600;");
  EXPECT_EQ(sqlbits_get_daughter_info_from_cache(vm), 0);
  EXPECT_EQ(r->accessdirrule, 1);
  sqlbits_unload_reader_rules(vm);
  EXPECT_EQ(sqlbits_get_daughter_info_from_cache(vm), 0);
  EXPECT_EQ(r->accessdirrule, 3);
}

TEST_F(RuleFixture, ReaderWithoutLiveAreasHasNoRules) {
  vm->reg->crid = 5;  // unit 2: out area 3 does not exist
  EXPECT_EQ(sqlbits_get_daughter_info_from_cache(vm), -3);
  EXPECT_EQ(vm->reg->err, -3);
  EXPECT_EQ(vm->rreg[5]->loaded, 0);
  EXPECT_EQ(vm->rreg[5]->accessdirrule, 4);  // defaults stand
  // Missing rules are an ordinary outcome: the error register gets -3, but no SQL error is raised.
  EXPECT_EQ(t.us->gs->SQLError, 0);
  t.sql("insert into area (id, desc) values (3, 'Back');");
  // A failed load leaves the block unloaded, so this call goes back to the table and finds the new
  // area without an unload in between.
  EXPECT_EQ(sqlbits_get_daughter_info_from_cache(vm), 0);
  EXPECT_STREQ(vm->rreg[5]->areaoutdesc, "Back");
  // Area 5 is reader 2's in area. A row marked deleted counts as absent, and the mark here is 99,
  // not 1.
  t.sql("update area set deleted = 99 where id = 5;");
  vm->reg->crid = 2;
  EXPECT_EQ(sqlbits_get_daughter_info_from_cache(vm), -3);
}

// Reader 0 has no rules and gives -3, while -1 and 6 lie outside the cache and return 0.
TEST_F(RuleFixture, ReaderIdsOutsideTheCache) {
  struct Case {
    int crid, result;
  } cases[] = {{0, -3}, {-1, 0}, {6, 0}};
  for (const Case& c : cases) {
    vm->reg->err = 0;
    vm->reg->crid = c.crid;
    EXPECT_EQ(sqlbits_get_daughter_info_from_cache(vm), c.result) << c.crid;
  }
}

TEST_F(RuleFixture, AreaNameIsReadEveryTime) {
  vm->reg->aa = 2;
  EXPECT_EQ(sqlbits_get_access_area_from_cache(vm), 0);
  EXPECT_STREQ(vm->reg->aas, "Yard");
  // The second read must both report -3 and empty the name, so the earlier "Yard" does not linger
  // in the register.
  t.sql("update area set deleted = 1 where id = 2;");
  EXPECT_EQ(sqlbits_get_access_area_from_cache(vm), -3);
  EXPECT_STREQ(vm->reg->aas, "");
}

// An area table that is missing (no statement), or fails while the
// statement steps, fails both rule reads the same way: the code returned,
// the error register and the SQL error shown.
TEST_F(RuleFixture, UnreadableAreasFailBothRuleReads) {
  // The first case leaves no area object at all, so preparing fails. The second puts a view in its
  // place whose abs() of the smallest 64-bit integer has no 64-bit result, which SQLite reports as
  // an error. That value is written as a subtraction because its digits alone exceed the integer
  // range and would be read as a floating-point number.
  struct Case {
    const char* area;
    int result, sqlite_code;
    const char* shown;
  } cases[] = {
      {"", STATE_DBERR_PREPARE, SQLITE_NOMEM, "Out of Memory"},
      // The overflow is raised while the statement steps, not when prepared.
      {"create view area as select 2 as id, 'Yard' as desc, abs(-9223372036854775807 - 1) as "
       "deleted;",
       STATE_DBERR_READ, SQLITE_ERROR, "Data Read Error"},
  };
  // The table goes first because a view cannot take a name that a table still holds.
  t.sql("drop table area;");
  for (const Case& c : cases) {
    t.sql("drop view if exists area;");
    if (c.area[0]) t.sql(c.area);
    // The terminal's connection takes in the new schema before the reads.
    ASSERT_EQ(sqlite3_exec(t.us->gd->db, "select count(*) from sqlite_master;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    vm->reg->crid = 2;
    vm->reg->aa = 2;
    using Read = int (*)(vm_t*);
    for (Read read :
         {Read(sqlbits_get_daughter_info_from_cache), Read(sqlbits_get_access_area_from_cache)}) {
      // Both error places are cleared before each read, so the second function cannot pass on
      // codes left by the first. The unload keeps the rule read from being answered by a cached
      // block.
      vm->reg->err = 0;
      t.us->gs->SQLError = 0;
      sqlbits_unload_reader_rules(vm);
      EXPECT_EQ(read(vm), c.result) << c.shown;
      EXPECT_EQ(vm->reg->err, c.result) << c.shown;
      EXPECT_EQ(t.us->gs->SQLError, c.sqlite_code) << c.shown;
      EXPECT_STREQ(t.us->gd->SQLErrorStr2, c.shown);
    }
    EXPECT_EQ(vm->rreg[2]->loaded, 0);
  }
}

TEST_F(RuleFixture, LockedFlagIsWrittenBack) {
  vm->dreg->locked = 1;
  EXPECT_EQ(sqlbits_write_locked(vm), 0);
  EXPECT_EQ(t.value("select locked from daughter where serial = 600"), 1);
  sqlite3* db = t.us->gd->db;
  // The connection is taken away just for the failing call and put back afterwards, so the fixture
  // is torn down with the handle it was set up with.
  t.us->gd->db = nullptr;
  EXPECT_EQ(sqlbits_write_locked(vm), 1);
  t.us->gd->db = db;
}

}  // namespace
