// db/schema.sql against a real database file: rows, defaults, keys, the
// purge tables and the statements the programs run.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

// Gives each test its own database file from create_database() and one open connection to it. The
// members depend on their order: root must exist before file is made from it, and db opens that
// path last. Destruction runs the other way, so the connection closes before root goes. The tests
// then question the database itself: its catalogue, its column defaults and its answers to
// statements.
class Schema : public ::testing::Test {
 protected:
  testkit::TempRoot root;
  std::string file = root.create_database();
  testkit::Db db{file};

  // Hands back SQLite's own result code, so a test can expect a failure such as SQLITE_CONSTRAINT.
  // With a null error pointer there is no message string to free afterwards.
  int exec_rc(const std::string& p_sql) {
    return sqlite3_exec(db.db, p_sql.c_str(), nullptr, nullptr, nullptr);
  }
};

// Reads the row that loading the schema leaves behind, before anything else writes to it, so a
// changed default shows up here under its column name.
TEST_F(Schema, SettingsRowHoldsTheDefaults) {
  struct Case {
    const char* column;
    const char* value;
  };
  // Values are compared as text, so one table serves numeric and text columns alike: a stored 6000
  // is expected as "6000".
  const Case cases[] = {
      {"initialised", "0"},        {"log", "1"},
      {"idletimeout", "6000"},     {"keepclockings", "365"},
      {"autoreader", "1"},         {"maxunknowncards", "100"},
      {"internettimeonboot", "1"}, {"internettimeserver1", ""},
      {"language", ""},            {"defaultmodel", "3"},
      {"defaultseq", "0"},         {"lowpowertimeout", "600"},
      {"refreshdb", "0"},          {"sip", "127.0.0.1"},
      {"cip", "127.0.0.1"},        {"sport", "5123"},
      {"cport", "999"},            {"enabled", "1"},
      {"connectiontimeout", "5"},  {"retryclientconnect", "900"},
      {"waitidealmin", "5"},       {"waitmax", "20"},
      {"countidealmin", "1"},      {"countmax", "10"},
      {"connectioninterval", "0"}, {"quietconnection", "0"},
      {"setip", "0"},              {"debug", "0"},
  };
  // Counted without a where clause: a second row under another id would fail here, although the
  // lookups below by id = 1 would still pass.
  EXPECT_EQ(db.int64("select count(*) from thisdev"), 1);
  // A column name cannot be a bound parameter, so each query is put together from the case and run
  // on its own. The streamed name tells which column differs.
  for (const auto& c : cases)
    EXPECT_EQ(db.text(std::string("select ") + c.column + " from thisdev where id = 1"), c.value)
        << c.column;
  EXPECT_EQ(db.int64("select count(*) from _info where id = 1"), 1);
  // One query covers four counters. It expects their sum to be 0, which is what four zero defaults
  // give.
  EXPECT_EQ(db.int64("select sdt_count + sdt_reb + scrc + skelvaneversion from _info"), 0);
}

// Runs the schema script again over a database already in use. The script must neither fail on
// objects that exist, nor add a second settings row, nor put changed settings back to their
// defaults.
TEST_F(Schema, LoadingTwiceKeepsOneSettingsRow) {
  // The default of log is 1, so 3 can only come from this update. If the reload replaced the row,
  // the last check would read 1.
  db.exec("update thisdev set log = 3 where id = 1");
  // The reload goes through a connection of its own, so the checks at the end read what really
  // reached the file and not the state of one connection.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  std::string sql;
  {
    FILE* f = fopen(testkit::schema_path().c_str(), "r");
    ASSERT_NE(f, nullptr);
    // The script is read in pieces of up to 4096 bytes. The buffer is not null-terminated, which
    // is why the append needs the byte count that fread returned.
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) sql.append(buf, n);
    fclose(f);
  }
  // sqlite3_exec runs the statements one after another and stops at the first error, so SQLITE_OK
  // means that the whole script went through a second time.
  EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_EQ(db.int64("select count(*) from thisdev"), 1);
  EXPECT_EQ(db.int64("select log from thisdev"), 3);
}

// Each pair inserts the same key twice: the first insert must pass and the second must hit the
// unique key. That proves the key exists and covers the columns named, without reading its
// definition.
TEST_F(Schema, UniqueKeysRejectDuplicates) {
  // Every key column gets a value on purpose. SQLite treats NULLs in a unique index as different
  // from one another, so a pair that left out catno, with NULL as its default, could go in twice.
  const char* pairs[][2] = {
      {"insert into emp (en) values ('7')", "insert into emp (en) values ('7')"},
      {"insert into card (lcn) values (42)", "insert into card (lcn) values (42)"},
      {"insert into daughter (serial) values (9)", "insert into daughter (serial) values (9)"},
      {"insert into _daughterinfo (serial) values (9)",
       "insert into _daughterinfo (serial) values (9)"},
      {"insert into menucat (language, model, catno) values ('english', 0, 1)",
       "insert into menucat (language, model, catno) values ('english', 0, 1)"},
      {"insert into menuitem (language, model, catno, itemno) values ('english', 0, 1, 2)",
       "insert into menuitem (language, model, catno, itemno) values ('english', 0, 1, 2)"},
  };
  // The first result matters as much as the second: were p[0] to fail, for instance on a missing
  // column, the rejection of p[1] would say nothing about the key.
  for (const auto& p : pairs) {
    EXPECT_EQ(exec_rc(p[0]), SQLITE_OK) << p[0];
    EXPECT_EQ(exec_rc(p[1]), SQLITE_CONSTRAINT) << p[1];
  }
  // Replacing a row whole relies on the key.
  db.exec("insert or replace into card (lcn, en) values (42, 'x')");
  // "insert or replace" removes the row with the same lcn before it adds the new one. Without a
  // unique key on lcn there would be nothing to collide with, and this count would be 2.
  EXPECT_EQ(db.int64("select count(*) from card where lcn = 42"), 1);
  // The first insert for 42 gave no en, so "x" shows that the new row is the one that stayed.
  EXPECT_EQ(db.text("select en from card where lcn = 42"), "x");
  // A different item of the same category is fine.
  EXPECT_EQ(exec_rc("insert into menuitem (language, model, catno, itemno) values ('english', 0, 1, 3)"),
            SQLITE_OK);
}

// Compares the stored text of the two indexes, not just their effect, so even a change of spacing
// or of column order in the schema fails here.
TEST_F(Schema, MenuIndexesHaveTheCheckedDefinitions) {
  // SQLite keeps the text of a create statement nearly as it was written, hence the lower-case
  // "on" and the missing space before the bracket. The index name stands in double quotes, which
  // SQLite reads as a string when no column has that name.
  EXPECT_EQ(db.text("select sql from sqlite_master where name = \"menucat_catkey\""),
            "CREATE UNIQUE INDEX menucat_catkey on menucat(language,model,catno)");
  EXPECT_EQ(db.text("select sql from sqlite_master where name = \"menuitem_catitemkey\""),
            "CREATE UNIQUE INDEX menuitem_catitemkey on menuitem(language,model,catno,itemno)");
}

// Checks for each listed table that a deleted column exists with default 0, and that the purge
// statement takes a marked row and leaves a fresh one.
TEST_F(Schema, EveryPurgeTableExistsWithDeleted) {
  const char* tables[] = {"emp",       "dept",     "area",      "branch",    "brand",
                          "card",      "cat",      "center",    "company",   "empaccess",
                          "empproc",   "emptype",  "gloproc",   "holiday",   "job",
                          "leave",     "leavetype", "menucat",  "menuitem",  "payroll",
                          "payscale",  "seq",      "sms",       "timezone",  "timezoneset",
                          "unknowncard", "workgroup"};
  // Guards the list itself: a table dropped from it by accident would otherwise just go untested.
  // Adding a table means raising this number too.
  ASSERT_EQ(sizeof tables / sizeof tables[0], 27u);
  for (const char* t : tables) {
    // The default is asked for by its text, '0', because dflt_value holds the default expression
    // as a string. The purge below could not tell a default of 0 from NULL, since NULL > 0 is not
    // true either and the row would stay as well.
    EXPECT_EQ(db.int64(std::string("select count(*) from pragma_table_info('") + t +
                       "') where name = 'deleted' and dflt_value = '0'"),
              1)
        << t;
    // The purge range is 1 to 199. A row with deleted = 0 stays, and so does one with 200 or more.
    const std::string purge = std::string("delete from ") + t + " where deleted > 0 and deleted < 200;";
    // 100 lies inside the purge range, so this row has to go. Only id and deleted are given, which
    // means the table's other columns must accept being left out.
    db.exec(std::string("insert into ") + t + " (id, deleted) values (1, 100)");
    db.exec(purge);
    // The count has no where clause, so it also relies on the schema leaving these tables empty.
    EXPECT_EQ(db.int64(std::string("select count(*) from ") + t), 0) << t;
    // Without a value for deleted the row takes the default 0, which the purge passes over. It is
    // the one row expected below.
    db.exec(std::string("insert into ") + t + " (id) values (2)");
    db.exec(purge);
    EXPECT_EQ(db.int64(std::string("select count(*) from ") + t), 1) << t;
  }
}

// Walks the columns of each table in the catalogue. The integer and text slots that
// vindle_get_row_fields() fills are the two kinds its tests expect to work; a REAL value is
// refused there.
TEST_F(Schema, DeclaredTypesAreIntegerOrText) {
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.db,
                               "select m.name, p.name, p.type from sqlite_master m, "
                               "pragma_table_info(m.name) p where m.type = 'table'",
                               -1, &st, nullptr),
            SQLITE_OK);
  int columns = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Copied into a string at once, because the pointer SQLite returns lasts only until the
    // statement is stepped again or finalized.
    std::string type = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    EXPECT_TRUE(type == "INTEGER" || type == "TEXT")
        << sqlite3_column_text(st, 0) << "." << sqlite3_column_text(st, 1) << " " << type;
    columns++;
  }
  sqlite3_finalize(st);
  // With no rows the loop would check nothing and the test would pass. The lower bound makes sure
  // that a real schema was walked.
  EXPECT_GT(columns, 300);
}

// Inserts one row into each of five tables with only a few columns given, then reads columns that
// were left out.
TEST_F(Schema, NewRowsTakeTheNamedDefaults) {
  // The columns set here are not among those read below, so the daughter cases see nothing but
  // defaults.
  db.exec("insert into daughter (serial, model, quiet, rdms, pc) values (77, 3, 0, 0, 2)");
  db.exec("insert into emp (en) values ('5')");
  db.exec("insert into hour (en) values ('5')");
  db.exec("insert into empaccess (en) values ('5')");
  db.exec("insert into _daughterinfo (serial) values (77)");
  struct Case {
    const char* sql;
    long long value;
  };
  // The selects need no where clause because each table holds exactly one row. Where two columns
  // are added, such as cstat + carea, one query stands for two zero defaults.
  const Case cases[] = {
      {"select comportf1 from daughter", -1},   {"select comportf2 from daughter", -1},
      {"select cam1 from daughter", -1},        {"select cam1brightness from daughter", -1},
      {"select fprepeattime1 from daughter", 5}, {"select noduplicatesf2 from daughter", 1},
      {"select ty3 from daughter", -1},         {"select tyf1 from daughter", 0},
      {"select aef1 from daughter", 4},         {"select in2 from daughter", 1},
      {"select td1 from daughter", 3},          {"select da3 from daughter", 1},
      {"select exdate from emp", 0},            {"select cstat + carea from emp", 0},
      {"select orlunch from hour", -1},         {"select orrunningtotal from hour", -1},
      {"select payroll from empaccess", -1},    {"select opendoor from empaccess", 1},
      {"select addr + rcode from _daughterinfo", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(db.int64(c.sql), c.value) << c.sql;
}

// Statements the programs run, with their values filled in.
TEST_F(Schema, ProgramStatementsPrepare) {
  // Preparing a statement makes SQLite look up its tables and columns, so a renamed column fails
  // here and not in a running program. The statements also run in list order on one database, so
  // later ones meet the rows of earlier ones: the clocking row has t = 1 and pc = 0, and the
  // delete "t < 1 or (t < 2 and pc =1)" leaves it in place.
  const char* statements[] = {
      "select lcdwidth, lcdheight from model, thisdev where model.id = thisdev.defaultmodel and "
      "thisdev.id = 1;",
      "select initialised, log, idletimeout, keepclockings, autoreader, maxunknowncards, "
      "internettimeonboot, internettimeserver1, internettimeserver2, internettimeserver3, "
      "internettimeserver4, internettimeserver5, internettimeserver6, lower(language), tz_new, "
      "tz_current, defaultmodel, special, dateformat, defaultseq, strictfpenroll, debug, "
      "wlanssid, wlanpsk, modem, modemprovider, deleteperiod, ntp, lcdbroadcastline3, "
      "lcdbroadcastline4, lowpowerenabled, lowpowertimeout, domainname from thisdev where id = 1;",
      "select sip, ssip, cip, csip, sport, ssport, sson, cport, csport, cson, enabled, "
      "initialised, log, idletimeout, connectiontimeout, retryclientconnect, waitidealmin, "
      "waitmax, countidealmin, countmax, connectioninterval, setip, dhcp, ip, netmask, "
      "broadcast, gateway, nameserver1, nameserver2, nameserver3, nameserver4, proxy, debug, "
      "quietconnection, keepalivetime, keepaliveinterval, keepaliveprobes from thisdev where id = 1;",
      "update thisdev set modemsignal = 1, modemmode = 2, modemstime = 3;",
      "select modembalance, modembalancea from thisdev where id = 1;",
      "select modemtime, modemphone, modemtype, modemcomport, csvdays, mcr, maxemployees from thisdev;",
      "update thisdev set pc=2,keepclockings=5;",
      "update _info set sreb = 0, scrc = 0, sres = 0, sdt_count = 0, sdt_reb = 0, sdt_485 = 0, "
      "sdt_crc = 0, sdt_res = 0, sdt_r = 0, std = -1 where id = 1;",
      "update _info set scrc = scrc + 1, sres = sres + 1, std = 1, sgd = 1 where id = 1",
      "update _info set diskspacetotal = 1, diskspaceleft = 1, diskspaceperc = 1 where id = 1;",
      "update _info set skelvaneversion = 3029 where id = 1;",
      "update _info set stavloversion = 3029, serial= 5 where id = 1;",
      "update _daughterinfo set sd_reb = 0, sd_485 = 0, sd_crc = 0, sd_res = 0, sd_resto = 0, "
      "sr1_errs = 0, sr2_errs = 0, sr3_errs = 0, sdt = -1;",
      "update _daughterinfo set addr = 1, rcode = 2, addrdt = 3, sd_reb = sd_reb + 1 where serial = 4;",
      "select serial, addr from _daughterinfo where addr > 0 and rcode between 1 and 3 order by "
      "addr, rcode, serial;",
      "select daughter.ae1, daughter.in1, daughter.out1, daughter.da1, daughter.inrb1, "
      "daughter.outrb1, daughter.inarb1, daughter.outarb1, daughter.ca1,daughter.pa1,daughter.td1, "
      "ain.desc, aout.desc, daughter.rdms from daughter left join area ain on ain.id = "
      "daughter.in1 left join area aout on aout.id = daughter.out1 where daughter.serial = 1 and "
      "ain.deleted = 0 and aout.deleted = 0;",
      "select aef2, inf2, outf2, daf2, inrbf2, outrbf2, inarbf2, outarbf2, caf2, paf2, tdf2 from daughter;",
      "select model, defaultnoaccess, defaultpayroll, locked, defaulttimezone, overridetimezone, "
      "timezoneoninonly, comportf1, tyf1, comportf2, tyf2, cam1, fpthreshold1, fpthreshold2, "
      "seclevel1, seclevel2, fprepeattime1, fprepeattime2, optionsf1, optionsf2, noduplicatesf1, "
      "noduplicatesf2, minfpqf1, minfpqf2, verifyretriesf1, verifyretriesf2, jobclocklineno, "
      "doorfeedback, doortimeoutms1, doortimeoutms2, doortimeoutms3, dininvert, randomcheck, "
      "randomchecktotal, checktime, rcrelay, rcrelayms, cam1brightness, cam1control, cam1size, "
      "ty1, ty2, ty3, quiet, desc from daughter where serial = 1;",
      "select id, _nextdue, seqid, dserial, si1, si2, ss1, ss2, ss3, ss4, desc from schedule "
      "where _nextdue <= 5 order by _nextdue;",
      "select id, _nextdue, seconds, mon, tue, wed, thu, fri, sat, sun from schedule;",
      "select id, olddatatime, checkolddatainterval from chore;",
      "select id,setid,num,monstart,monend,tuestart,tueend,wedstart,wedend,thustart,thuend,"
      "fristart,friend,satstart,satend,sunstart,sunend from timezone where deleted = 0;",
      "select serial, access, accessout, payroll, timezoneid, pathing, lockdoor, opendoor from "
      "empaccess where en = '1' and deleted = 0;",
      "insert into clocking (pc, pr, t, ot, gd, en, ty, ds, r, aid, stat, cn, scn,del,dt1,dt2,"
      "tstamp,fpq) values (0, 0, 1, 1, 1, 'a', 0, 1, 1, 1, 1, 1, 'b',0,1,'c',1, 1); \n",
      "select ty, max(tstamp) from clocking where scn = 'x';",
      "delete from clocking where t < 1 or (t < 2 and pc =1);",
      "select message, messageguid, allowaccess, allowclocking, acknowledged from empmessage "
      "where toemp = 'x' and datevisible <= 1 and dateexp > 1 and deleted = 0 order by "
      "datevisible asc;",
      "update empmessage set acknowledged = 1, tstamp = 1 where messageguid = 'x';",
      "insert into empmessagelog (messageguid, datetime, action, tstamp) values ('g', 1, 3, 1);",
      "insert into sms (message, phone, sendat, tstamp) values ('m', 'p', 1, 1);",
      "insert or replace into emp (en, enint, pc, dn, fn, ln, su, admin, pass, deptid, asu, "
      "carea, cstat, careatime, cstattime, deleted, tstamp) values ('1', 1, 2, 'E', 'F', 'L', 0, "
      "0, '', 0, '', 0, 0, 1, 1, 0, 1);",
      "insert or replace into card (lcn, ecn, scn, en, pc, cnv, asu, seqid, fpsec, deleted, "
      "tstamp) values (1, 1, '1', '1', 2, 4, '', 0, 1, 0, 1);",
      "select scn,lcn,fpsec,fpl,fp,fpf,cnv from card where cnv < 0 and deleted = 0;",
      "update card set fpl = 0, fpf=0, fp='', fpcrc=0, pc = 2, tstamp = 1 where fpl > 0 and en "
      "='' and deleted = 0;",
      "select enrolq, ecn from card;",
      "update emp set carea=0, cstat=0, careatime=1, cstattime=1, tstamp=1 where en='1';",
      "select substr(fn||' '||ln||'              ',1,14)||' '||strftime('%H:%M',(case when "
      "cstattime is null then 0 else cstattime end),'unixepoch','localtime') from emp;",
      "select language, model, catno, desc, disabled from menucat where deleted = 0;",
      "select language, model, catno, itemno, desc, seqid, disabled from menuitem where deleted = 0;",
      "select id || ' ' || desc from job where deleted = 0 order by id;",
      "select id, desc, status, quality from tools where tagno = 1 and deleted = 0;",
      "select desc from dept where id = 1 and deleted = 0;",
      "select desc from area where id = 1 and deleted = 0;",
      "INSERT INTO otherdev (serial, ip, port, mcr) VALUES (1, '1.2.3.4', 5123, 1);",
      "select serial, ip, lastcomm from otherdev where mcr <> 0;",
      "select id, name, source from seq where deleted = 0;",
      "select autoproc, balancing, rounding, extracat, normalcat, overtimecat, satcat, suncat, "
      "holidaycat, variancecat, overtime2cat, sunday, monday, tuesday, wednesday, thursday, "
      "friday, saturday, lastdate, autoendday, runningtotals, threshold1, threshold2, threshold3, "
      "threshold4, threshold5, threshold6, threshold7, threshold8, threshold9, threshold10 from "
      "gloproc where deleted = 0;",
      "select en, monstart, monend, monlunch, monexpected, monotmax, sunstart, sunend, sunlunch, "
      "sunexpected, sunotmax, balancing, runningtotals, autoendday, rounding from empproc;",
      "select id, date, desc from holiday where deleted = 0;",
      "select id, desc, paid, flexi, cat from leavetype where deleted = 0;",
      "select id, en, fromdate, todate, partial, type, processed, sdel from leave;",
      "update leave set deleted = 1 where todate < 2;",
      "select id, processed, en, date, desc, hours1, hours2, hours3, hours4, hours5, hours6, "
      "hours7, hours8, hours9, hours10, lunch, orlunch, clockings, expected, awol, runningtotal, "
      "orhours9, orrunningtotal from hour;",
      "delete from hour where date < 1;",
      "select id, en, pr, t, stat, del, ty from clocking where pr = 0;",
      "select lcn, tstamp from unknowncard where deleted = 0;",
  };
  for (const char* s : statements) {
    sqlite3_stmt* st = nullptr;
    // The length -1 reads up to the terminating null. Prepare compiles only the first statement of
    // a text, so each entry has to hold just one.
    int rc = sqlite3_prepare_v2(db.db, s, -1, &st, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << s << "\n" << sqlite3_errmsg(db.db);
    // A failed prepare leaves st null, and then there is nothing to step.
    if (st) {
      // A single step is enough to run an insert, update or delete to its end, and to bring a
      // select to its first row. A row and an empty result both pass, since the contents are not
      // the point here.
      EXPECT_NE(sqlite3_step(st), SQLITE_ERROR) << s << "\n" << sqlite3_errmsg(db.db);
    }
    // Ends a select that is still on its first row before the next statement runs. For a null st
    // the call does nothing.
    sqlite3_finalize(st);
  }
}

}  // namespace
