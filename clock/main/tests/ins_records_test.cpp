// Employee and card record instructions on the real interpreter and a real
// database file: the failure table, replacing rows, expiry, rights, the
// employee lookup, unknown cards and the purge.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "clock_main.h"
#include "ins_fixture.h"
#include "libquelt.h"
#include "simreader.h"
#include "sqlbits_finger.h"
#include "sqlbits_retention.h"
#include "sqlbits_settings.h"

namespace {

using core::Code;
using Bytes = std::vector<uint8_t>;

// A Bench on a shortened time scale. Both scales are set through free functions rather than on the
// Bench, so the destructor puts them back to 1.0; without that, tests run later in the same
// process would keep the short waits.
struct Records : ins::Bench {
  Records() {
    clock_set_time_scale(0.004);  // a lock held elsewhere fails in about 0.1 s
    quelt_set_time_scale(0.05);
  }
  ~Records() {
    clock_set_time_scale(1.0);
    quelt_set_time_scale(1.0);
    us->gs->SQLError = 0;
  }
  // Runs one instruction followed by SETREG ay 1, so ay is 1 afterwards if the sequence got past
  // the instruction. ay is cleared first so that a 1 left by an earlier call can't be mistaken for
  // this one.
  void exec(const char* p_mnemonic, int p_operand = -1) {
    Code c;
    // A negative operand means the instruction takes none. 0 is a real operand, as in GETEMP 0.
    if (p_operand >= 0)
      c.add(p_mnemonic, {p_operand});
    else
      c.add(p_mnemonic);
    c.add("SETREG", {STATE_REG_AY, 1});
    vm->reg->_wait = 0;
    vm->reg->ay = 0;
    run(c);
  }
  // Leaves one employee and one card that fit together: lcn 5 is both the enint of E5 and the
  // number of the card E5 holds. The exdate 4000000000 lies decades ahead, so E5 counts as not
  // expired.
  void seed() {
    sql("delete from emp; delete from card; delete from unknowncard; delete from clocking;"
        "insert into emp (en, enint, dn, exdate) values ('E5', 5, 'Five', 4000000000);"
        "insert into card (lcn, scn, en, cnv) values (5, '5', 'E5', 4);");
  }
};

// Every instruction under every failure: what err holds afterwards (77 was
// in it before: "77" means untouched).
TEST(Records, FailureTable) {
  Records b;
  // kConds comes last and so is the number of conditions. It sizes names and want, whose columns
  // must stay in the order of this enum.
  enum Cond { kNoDb, kAltDb, kLcn0, kDropped, kLocked, kConds };
  const char* names[kConds] = {"no database", "altdb", "lcn 0", "dropped table", "locked"};
  struct Row {
    const char* mnemonic;
    int operand;
    const char* table;  // the table dropped
    // One expected err per condition, in enum order. ASSIGNCARD, for example, gives 18 without a
    // database or on the altdb, 0 for lcn 0, 17 with its table gone and -5 when locked.
    int want[kConds];
  } rows[] = {
      {"ASSIGNCARD", -1, "card", {18, 18, 0, 17, -5}},
      {"ADDCARD", -1, "card", {18, 18, 14, -1, -5}},
      {"ADDEMP", -1, "emp", {18, 18, 14, 17, 17}},
      {"DELCARD", -1, "card", {18, 18, 0, -1, -5}},
      {"DELEMP", -1, "emp", {18, 18, 19, 18, 17}},
      {"UNDELEMP", -1, "emp", {18, 18, 19, 18, 17}},
      {"MANEMP", 3, "emp", {77, 77, 77, 17, 17}},
      {"GETEMP", 1, "emp", {18, 0, 19, 18, 18}},
      {"UNKNOWNCARD", -1, "unknowncard", {77, 77, 77, 77, 77}},
      {"DELETE_DB_ENTRIES", -1, "emp", {77, 77, 77, -5, -5}},
  };
  // Kept because the "no database" round sets gd->db to null; the pointer is put back from here
  // before the results are checked.
  sqlite3* db = b.us->gd->db;
  for (const auto& r : rows) {
    for (int c = 0; c < kConds; ++c) {
      SCOPED_TRACE(std::string(r.mnemonic) + ", " + names[c]);
      // Seeded again in each round, since the instruction of the round before may have changed or
      // deleted the rows.
      b.seed();
      snprintf(b.vm->reg->xens, sizeof b.vm->reg->xens, "E5");
      b.vm->reg->lcn = c == kLcn0 ? 0 : 5;
      b.vm->reg->err = 77;
      b.us->gs->SQLError = 0;
      // The purge remembers where it stopped between runs, so the cursor goes back to 0 for
      // DELETE_DB_ENTRIES to start from the same step under each condition.
      sqlbits_set_purge_cursor(0);
      std::string table = r.table;
      // A second connection to the same file plays the other user of the database, the one that
      // renames the table or holds the lock.
      testkit::Db other(b.dbpath);
      if (c == kNoDb) b.us->gd->db = nullptr;
      if (c == kAltDb) b.us->gd->altdb = 1;
      if (c == kDropped) {
        // Renamed, not dropped, so that the table can come back under its own name after the
        // instruction; the next seed() deletes from it.
        other.exec("alter table " + table + " rename to gone_" + table + ";");
        // The terminal's connection learns of it before the instruction runs.
        vindle_sql_single_statement(db, "test", "select count(*) from thisdev;");
      }
      // GETEMP only reads: the lock must keep readers out too.
      if (c == kLocked) other.exec(r.mnemonic == std::string("GETEMP") ? "begin exclusive;" : "begin immediate;");
      b.exec(r.mnemonic, r.operand);
      // The lock and the rename are undone before anything else touches the file, as the next
      // seed() needs to write to these tables.
      if (c == kLocked) other.exec("rollback;");
      if (c == kDropped) other.exec("alter table gone_" + table + " rename to " + table + ";");
      b.us->gd->db = db;
      b.us->gd->altdb = 0;
      EXPECT_EQ(b.vm->reg->err, r.want[c]);
      // The negative codes belong to failed SQL and must leave SQLError set. It was cleared before
      // the run, so a value found here comes from this round.
      if (r.want[c] < 0) {
        EXPECT_NE(b.us->gs->SQLError, 0) << "the SQL-error path was taken";
      }
      if (c == kNoDb || c == kAltDb) {
        // Counts can't be negative, so a sum of 0 means that each of the three is 0.
        EXPECT_EQ(b.value("select count(*) from emp where pc = 2") +
                      b.value("select count(*) from card where pc = 2 or deleted <> 0") +
                      b.value("select count(*) from unknowncard"),
                  0)
            << "nothing written";
      }
    }
  }
}

// The readers hang on boards 1 and 3 while the instructions run on b.vm, so a finger gone from
// both units shows that the removal goes through the boards and isn't limited to one reader.
TEST(Records, AddingAndAssigningCardsTakeOldFingersOutOfEveryBoard) {
  Records b;
  simreader::Fs83 u1("/dev/ttyS0");
  simreader::Fs83 u2("/dev/ttyS3");
  fp_reader* r1 = quelt_init_reader(0, READER_TYPE_FS83 | 1, READER_ID_UNIT1, 0, 0, 0, 0);
  fp_reader* r2 = quelt_init_reader(3, READER_TYPE_FS83 | 1, READER_ID_UNIT1, 0, 0, 0, 0);
  ASSERT_TRUE(r1 && r2);
  b.us->dvm[1]->fpreader1 = r1;
  b.us->dvm[3]->fpreader1 = r2;  // another board's unit
  // Gives a card a finger in all the places it can be lost from: the database, through the buffer
  // of r1, and the two simulated units.
  auto put = [&](uint32_t p_card) {
    Bytes t = simreader::Fs83::print(int(p_card));
    memcpy(r1->fp, t.data(), t.size());
    r1->fplen = int32_t(t.size());
    ASSERT_EQ(sqlbits_store_finger(b.vm, r1, p_card, 0), 0);
    u1.add_user(p_card, t);
    u2.add_user(p_card, t);
  };
  // Card 40 starts with enrolq 80 and deleted 5, so that the check after ADDCARD can tell a
  // replaced row from one that kept its old values.
  b.sql("insert into card (lcn, scn, en, cnv, enrolq, deleted) values (40, '40', 'OLD', 1, 80, 5);"
        "insert into card (lcn, scn, en, cnv) values (41, '41', 'OLD', 1);");
  put(40);
  put(41);
  snprintf(b.vm->reg->xens, sizeof b.vm->reg->xens, "NEW");
  snprintf(b.vm->data->lastsu, sizeof b.vm->data->lastsu, "SU1");
  b.vm->reg->lcn = 40;
  b.exec("ADDCARD");
  EXPECT_EQ(b.vm->reg->err, 0);
  EXPECT_EQ(b.text("select en || '/' || scn || '/' || asu from card where lcn = 40"), "NEW/40/SU1");
  EXPECT_EQ(b.value("select fpl + fpf + enrolq + deleted from card where lcn = 40"), 0);
  // Three columns in one number: cnv 4, fpsec 1 and pc 2 give 4 * 100 + 1 * 10 + 2 = 412. The old
  // row had cnv 1.
  EXPECT_EQ(b.value("select cnv * 100 + fpsec * 10 + pc from card where lcn = 40"), 412);
  b.vm->reg->lcn = 41;
  b.exec("ASSIGNCARD");
  EXPECT_EQ(b.text("select en from card where lcn = 41"), "NEW");
  EXPECT_EQ(b.value("select fpl from card where lcn = 41"), 0);
  for (auto* u : {&u1, &u2}) {
    EXPECT_FALSE(u->user(40).has_value());
    EXPECT_FALSE(u->user(41).has_value());
  }
  // The same holder again keeps the finger.
  put(41);
  snprintf(b.vm->reg->xens, sizeof b.vm->reg->xens, "OLD");
  // The row and xens now both name OLD, so ASSIGNCARD finds no change of holder and has no reason
  // to remove the template.
  b.sql("update card set en = 'OLD' where lcn = 41;");
  b.exec("ASSIGNCARD");
  EXPECT_GT(b.value("select fpl from card where lcn = 41"), 0);
  EXPECT_TRUE(u2.user(41).has_value());
  // A card with no row: nothing happens, no error.
  b.vm->reg->lcn = 4242;
  b.exec("ASSIGNCARD");
  EXPECT_EQ(b.vm->reg->err, 0);
  EXPECT_EQ(b.value("select count(*) from card where lcn = 4242"), 0);
  // The test owns both readers, so the boards must let go of them before they are freed.
  b.us->dvm[1]->fpreader1 = b.us->dvm[3]->fpreader1 = nullptr;
  free(r1);
  free(r2);
}

TEST(Records, AddEmpWritesTheConfiguredPasswordAndNeverLogsIt) {
  Records b;
  testkit::LogCapture logs;
  int verbose = gLog_Verbose;
  // Verbose logging is on so that the search through the captured lines covers what is logged at
  // that level too.
  gLog_Verbose = 1;
  // The doubled quote is SQL for a single one, so the stored password is pw-9d3'x. A quote inside
  // it would break any statement that pasted the text in unescaped.
  b.sql("update thisdev set defaultemppass = 'pw-9d3''x';");
  ASSERT_EQ(sqlbits_load_db_conf(b.vm), 0);
  EXPECT_STREQ(b.us->gd->DefaultEmpPass, "pw-9d3'x");
  // An older row under the same number, with su 1 and exdate 7. ADDEMP must replace it, which the
  // zero sum and the SuCount of 0 below confirm.
  b.sql("insert into emp (en, enint, dn, su, exdate) values ('123', 123, 'Old', 1, 7);");
  b.vm->reg->lcn = 123;
  b.vm->data->lastsu_deptid = 4;
  b.exec("ADDEMP");
  EXPECT_EQ(b.vm->reg->err, 0);
  EXPECT_STREQ(b.vm->reg->cedn, "Employee 123");
  EXPECT_EQ(b.text("select dn || '|' || fn || '|' || ln || '|' || pass from emp where en = '123'"),
            "Employee 123|Employee|123|pw-9d3'x");
  EXPECT_EQ(b.value("select su + admin + exdate + carea from emp where en = '123'"), 0);
  // 42 is deptid 4, taken from lastsu_deptid, times 10, plus pc 2.
  EXPECT_EQ(b.value("select deptid * 10 + pc from emp where en = '123'"), 42);
  EXPECT_EQ(b.us->gd->EmpCount, 1);
  EXPECT_EQ(b.us->gd->SuCount, 0);
  // A failing statement is logged with its text: the password is bound.
  b.sql("create trigger no_emp before insert on emp begin select raise(abort, 'no'); end;");
  b.vm->reg->lcn = 124;
  b.exec("ADDEMP");
  EXPECT_EQ(b.vm->reg->err, -5);
  gLog_Verbose = verbose;
  // Searches for the part before the quote, so that a copy logged with the quote escaped or
  // doubled is found as well.
  for (const auto& l : logs.lines()) EXPECT_EQ(l.text.find("pw-9d3"), std::string::npos) << l.text;
  // Without the column the setting is empty and the rest still loads.
  b.sql("drop trigger no_emp; alter table thisdev drop column defaultemppass;");
  ASSERT_EQ(sqlbits_load_db_conf(b.vm), 0);
  EXPECT_STREQ(b.us->gd->DefaultEmpPass, "");
}

TEST(Records, TheLastSupervisorOrAdministratorKeepsTheRight) {
  Records b;
  b.sql("insert into emp (en, enint, su, admin) values ('S1', 1, 1, 0), ('A1', 2, 0, 1),"
        "('X', 3, 1, 1);"
        "update emp set exdate = 1 where en = 'X';");  // expired: holds nothing
  // S1 is the one live supervisor and A1 the one live administrator, since the expired X counts
  // for neither. Action 4 would take su from S1 and is refused.
  snprintf(b.vm->reg->xens, sizeof b.vm->reg->xens, "S1");
  b.vm->reg->err = 0;
  b.exec("MANEMP", 4);
  EXPECT_EQ(b.vm->reg->err, STATE_ERROR_INVALID_VALUE);
  EXPECT_EQ(b.value("select su from emp where en = 'S1'"), 1);
  // DELEMP goes by lcn, and 2 is the enint of A1; xens still names S1.
  b.vm->reg->lcn = 2;
  b.exec("DELEMP");
  EXPECT_EQ(b.vm->reg->err, STATE_ERROR_INVALID_VALUE);
  EXPECT_EQ(b.value("select exdate from emp where en = 'A1'"), 0);
  // With a second supervisor the first may go.
  snprintf(b.vm->reg->xens, sizeof b.vm->reg->xens, "A1");
  // Action 3 gives A1 the supervisor right, which is what lets action 4 succeed for S1 next.
  b.exec("MANEMP", 3);
  snprintf(b.vm->reg->xens, sizeof b.vm->reg->xens, "S1");
  // Cleared by hand, as MANEMP has paths that leave err as it was; the refusal above could
  // otherwise still be standing here.
  b.vm->reg->err = 0;
  b.exec("MANEMP", 4);
  EXPECT_EQ(b.vm->reg->err, 0);
  EXPECT_EQ(b.value("select su from emp where en = 'S1'"), 0);
  // A1 alone is left: S1 has lost the right and X is expired.
  EXPECT_EQ(b.us->gd->SuCount, 1);
  b.exec("MANEMP", 2);  // no such action: nothing
  EXPECT_EQ(b.vm->reg->err, 0);
  // ay 1 shows that the sequence went on past the unknown action.
  EXPECT_EQ(b.vm->reg->ay, 1);
}

TEST(Records, DelempExpiresInOneScriptAndUndelempReinstatesLiveRows) {
  Records b;
  simreader::Fs83 u1("/dev/ttyS0");
  fp_reader* r1 = quelt_init_reader(0, READER_TYPE_FS83 | 1, READER_ID_UNIT1, 0, 0, 0, 0);
  ASSERT_NE(r1, nullptr);
  b.vm->fpreader1 = r1;
  Bytes t = simreader::Fs83::print(60);
  memcpy(r1->fp, t.data(), t.size());
  r1->fplen = int32_t(t.size());
  // E6old shares enint 6 with E6 but is marked deleted, so a lookup by number meets both rows and
  // must pass over this one. Of the two cards of E6, only 60 gets a finger.
  b.sql("insert into emp (en, enint, exdate) values ('E6', 6, 4000000000), ('E6old', 6, 1);"
        "update emp set deleted = 9 where en = 'E6old';"
        "insert into card (lcn, scn, en) values (60, '60', 'E6'), (61, '61', 'E6');");
  ASSERT_EQ(sqlbits_store_finger(b.vm, r1, 60, 0), 0);
  u1.add_user(60, t);
  b.vm->reg->lcn = 6;
  snprintf(b.vm->reg->dts, sizeof b.vm->reg->dts, "gone");
  b.exec("DELEMP");
  EXPECT_EQ(b.vm->reg->err, 0);
  long long exdate = b.value("select exdate from emp where en = 'E6'");
  // The expiry has moved from the far future to some time near the present, hence the wide bounds
  // on either side.
  EXPECT_GT(exdate, 1000000000);
  EXPECT_LT(exdate, 4000000000LL);
  EXPECT_EQ(b.value("select count(*) from card where en = '' and pc = 2"), 2);
  EXPECT_EQ(b.value("select fpl from card where lcn = 60"), 0);
  EXPECT_FALSE(u1.user(60).has_value());
  EXPECT_EQ(b.value("select count(*) from clocking where ty = 106 and en = 'E6' and dt2 = 'gone'"), 1);
  // Already expired: 20, nothing written, but the clean-up and the row.
  b.sql("update emp set exdate = exdate - 10 where en = 'E6';");
  // With the expiry moved back 10 s, a second write of the current time would show even if both
  // runs fell within the same second.
  exdate -= 10;
  b.exec("DELEMP");
  EXPECT_EQ(b.vm->reg->err, STATE_ERROR_EMPLOYEE_EXPIRED);
  EXPECT_EQ(b.value("select exdate from emp where en = 'E6'"), exdate);
  EXPECT_EQ(b.value("select count(*) from clocking where ty = 106"), 2);
  // A script that fails half-way leaves nothing half-done.
  b.sql("update emp set exdate = 0 where en = 'E6'; update card set en = 'E6';"
        "create trigger no_card before update on card begin select raise(abort, 'no'); end;");
  // The trigger makes the card update fail. The expiry of E6 belongs to the same script, so it
  // must be undone with it and exdate stay 0.
  b.exec("DELEMP");
  EXPECT_EQ(b.vm->reg->err, -5);
  EXPECT_EQ(b.value("select exdate from emp where en = 'E6'"), 0) << "rolled back";
  b.sql("drop trigger no_card; update emp set exdate = 77 where en = 'E6';");
  b.us->gs->SQLError = 0;
  b.exec("UNDELEMP");
  EXPECT_EQ(b.vm->reg->err, 0);
  EXPECT_EQ(b.value("select exdate from emp where en = 'E6'"), 0);
  EXPECT_EQ(b.value("select exdate from emp where en = 'E6old'"), 1) << "a deleted row stays";
  // E6 is live again after the first UNDELEMP, so a second one has nothing to reinstate and
  // reports that.
  b.exec("UNDELEMP");
  EXPECT_EQ(b.vm->reg->err, STATE_ERROR_EMPLOYEE_NOT_DELETED);
  b.vm->fpreader1 = nullptr;
  free(r1);
}

TEST(Records, GetempFindsEmployeesWithoutAnAreaRow) {
  Records b;
  // ADDEMP leaves carea at 0 and no area has that id, so the lookup must still return the
  // employee, with an empty aas.
  b.vm->reg->lcn = 123;
  b.exec("ADDEMP");
  b.sql("update emp set cstat = 1, careatime = 11, cstattime = 12 where en = '123';"
        "insert into area (id, desc) values (3, 'Hall');"
        "insert into emp (en, enint, dn, carea, su) values ('E9', 9, 'Nine', 3, 1);"
        "insert into card (lcn, scn, en) values (900, '900', 'E9');");
  b.exec("GETEMP", 1);
  EXPECT_EQ(b.vm->reg->err, 0);
  EXPECT_STREQ(b.vm->reg->cen, "123");
  EXPECT_STREQ(b.vm->reg->cedn, "Employee 123");
  EXPECT_STREQ(b.vm->reg->aas, "");
  // td 1 * 100 + aat 11 * 10 + (tdt 12 - 12) = 210, from the cstat, careatime and cstattime set
  // above.
  EXPECT_EQ(b.vm->reg->td * 100 + b.vm->reg->aat * 10 + (b.vm->reg->tdt - 12), 210);
  EXPECT_STREQ(b.vm->reg->tds, get_word(4));
  // By card: mode 1 falls back to the card's holder.
  b.vm->reg->lcn = 900;
  // Cleared so that the sum of 3 below can't be made up with flags left from the first lookup.
  b.vm->reg->cic = b.vm->reg->cie = 0;
  b.exec("GETEMP", 1);
  EXPECT_STREQ(b.vm->reg->cen, "E9");
  EXPECT_STREQ(b.vm->reg->aas, "Hall");
  EXPECT_EQ(b.vm->reg->cic + b.vm->reg->cie + b.vm->reg->cisu, 3);
  EXPECT_EQ(b.vm->reg->aa, 3);
  // 901 is neither an employee number nor a card, so cie must drop back to 0 from the 1 of the
  // lookup before.
  b.vm->reg->lcn = 901;
  b.exec("GETEMP", 0);
  EXPECT_EQ(b.vm->reg->err, STATE_ERROR_EMPLOYEE_NOT_FOUND);
  EXPECT_EQ(b.vm->reg->cie, 0);
}

TEST(Records, UnknownCardsAreCappedAndThePurgeKeepsPendingCards) {
  Records b;
  b.us->gd->MaxUnknownCards = 2;
  b.vm->reg->lcn = 77;
  // Three reads against a limit of 2 leave two rows. The limit of 0 further down stores none at
  // all.
  for (int i = 0; i < 3; ++i) b.exec("UNKNOWNCARD");
  EXPECT_EQ(b.value("select count(*) from unknowncard where lcn = 77"), 2);
  b.us->gd->MaxUnknownCards = 0;
  b.sql("delete from unknowncard;");
  b.exec("UNKNOWNCARD");
  EXPECT_EQ(b.value("select count(*) from unknowncard"), 0);
  // The purge: 27 steps (a slice ends after each table that had rows to
  // purge), a deleted pending card stays until its template left the units.
  b.sql("insert into card (lcn, deleted, cnv) values (1, 5, 4), (2, 5, -4), (3, 0, 4);"
        "insert into emp (en, deleted) values ('gone', 5);");
  // With no keeping period, rows marked deleted at time 5 are due at once.
  b.us->gd->deleteperiod = 0;
  sqlbits_set_purge_cursor(0);
  Code c;
  c.add("DELETE_DB_ENTRIES");
  c.add("SETREG", {STATE_REG_AY, 1});
  b.vm->reg->_wait = 0;
  // Loaded and sliced by hand because the purge spreads over several slices. The loop stops when
  // ay turns 1 and gives up after 10.
  b.load(c);
  b.vm->reg->ay = 0;
  for (int i = 0; i < 10 && b.vm->reg->ay != 1; i++) b.slice();
  EXPECT_EQ(b.vm->reg->ay, 1);
  EXPECT_EQ(sqlbits_purge_cursor(), 0);
  // Card 1 is purged. Card 2 is deleted as well, but its negative cnv marks it as pending, and
  // card 3 was not deleted.
  EXPECT_EQ(b.text("select group_concat(lcn, ',') from (select lcn from card order by lcn)"), "2,3");
  EXPECT_EQ(b.value("select count(*) from emp"), 0);
}

}  // namespace

namespace {

// Here both readers belong to the board that runs the instruction, as its fpreader1 and fpreader2,
// and each unit starts with users 70 and 71.
TEST(Records, DelcardDropsTheFingerFromBothUnitsAndRecordsIt) {
  Records b;
  simreader::Fs83 u1("/dev/ttyS0");
  simreader::Fs83 u2("/dev/ttyS3");
  fp_reader* r1 = quelt_init_reader(0, READER_TYPE_FS83 | 1, READER_ID_UNIT1, 0, 0, 0, 0);
  fp_reader* r2 = quelt_init_reader(3, READER_TYPE_FS83 | 1, READER_ID_UNIT2, 0, 0, 0, 0);
  ASSERT_TRUE(r1 && r2);
  b.vm->fpreader1 = r1;
  b.vm->fpreader2 = r2;
  for (auto* u : {&u1, &u2}) {
    u->add_user(70, simreader::Fs83::print(70));
    u->add_user(71, simreader::Fs83::print(71));
  }
  b.sql("insert into card (lcn, scn, en, pc) values (70, '70', 'E7', 0);");
  b.vm->reg->lcn = 70;
  b.exec("DELCARD");
  EXPECT_EQ(b.vm->reg->err, 0);
  EXPECT_GT(b.value("select deleted from card where lcn = 70"), 0);
  // The row was inserted with pc 0, and DELCARD must mark it deleted without changing that.
  EXPECT_EQ(b.value("select pc from card where lcn = 70"), 0);
  EXPECT_EQ(b.value("select count(*) from clocking where ty = 107 and en = 'E7' and cn = 70"), 1);
  // A card without a row: the units still drop it, the row names no one.
  b.vm->reg->lcn = 71;
  b.exec("DELCARD");
  for (auto* u : {&u1, &u2}) {
    EXPECT_FALSE(u->user(70).has_value());
    EXPECT_FALSE(u->user(71).has_value());
  }
  EXPECT_EQ(b.value("select count(*) from clocking where ty = 107 and en = '' and cn = 71"), 1);
  b.vm->fpreader1 = b.vm->fpreader2 = nullptr;
  free(r1);
  free(r2);
}

}  // namespace
