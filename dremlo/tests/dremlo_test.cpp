// The schema alteration tool as a process on a real database under a root.
#include <gtest/gtest.h>

#include <string>

#include "testkit/process.h"
#include "testkit/testkit.h"

namespace {

// Runs the tool as a separate process over a scratch root, then checks its exit code, output and
// log and the rows and schema left in the database. The fixture seeds two rows each in menucat,
// menuitem and emp, and a test writes the scripts it needs before starting the tool. Index checks
// compare the exact text that SQLite stores, so spacing and case in these two constants matter.
constexpr const char* kCatKey = "CREATE UNIQUE INDEX menucat_catkey on menucat(language,model,catno)";
constexpr const char* kItemKey = "CREATE UNIQUE INDEX menuitem_catitemkey on menuitem(language,model,catno,itemno)";

struct Dremlo : ::testing::Test {
  testkit::TempRoot root;
  // root has to stay declared before dbpath: members are initialised in declaration order and this
  // initialiser calls root.
  std::string dbpath = root.create_database("/var/local/data/varnclock.db");
  Dremlo() {
    testkit::Db db(dbpath);
    db.exec("insert into menucat (language, model, catno) values ('english', 3, 1), ('english', 3, 8);");
    db.exec("insert into menuitem (language, model, catno, itemno) values ('english', 3, 1, 1), ('english', 3, 8, 1);");
    db.exec("insert into emp (en, dn) values ('abc', 'A'), ('xyz', 'X');");
  }
  testkit::ProcessResult run() { return testkit::run_tool("dremlo"); }
  // Each query uses a handle made for that call, so the test holds no connection open while the
  // tool runs.
  long long n(const std::string& p_sql) const { return testkit::Db(dbpath).int64(p_sql); }
  std::string s(const std::string& p_sql) const { return testkit::Db(dbpath).text(p_sql); }
  std::string log() const { return testkit::root_file(root, "/var/log/dremlo.log"); }
  int count(const std::string& p_text) const {
    std::string l = log();
    int c = 0;
    for (size_t at = l.find(p_text); at != std::string::npos; at = l.find(p_text, at + 1)) c++;
    return c;
  }
};

TEST_F(Dremlo, FreshSchemaHasBothIndexesRight) {
  EXPECT_EQ(s("select sql from sqlite_master where name = 'menucat_catkey';"), kCatKey);
  EXPECT_EQ(s("select sql from sqlite_master where name = 'menuitem_catitemkey';"), kItemKey);
}

TEST_F(Dremlo, AlterScriptLinesRunAsRead) {
  // The 3 characters of "-- " and 296 of 'p' make 299, so a reader taking the line in pieces of
  // that size would see the delete as a line of its own.
  std::string tail_as_statement = "-- " + std::string(296, 'p') + "delete from emp;\n";  // 299 + a statement
  root.write_file("/usr/local/bin/alter.sql",
                  "alter table emp add column xtest integer;\n"
                  "Alter table emp add column ytest integer;\n"
                  "update emp set dn = 'pct%' where en LIKE 'a%';\n" +
                      tail_as_statement +
                      "create table t1 (\r\n"
                      "a integer,\r\n"
                      "b text\r\n"
                      ");\r\n"
                      "create table t2 (\n"
                      "c integer\n"
                      ");\n"
                      "  update emp set dn = 'indented';\n"
                      "create table t3 (\n"
                      "d integer\n");
  root.write_file("/usr/local/bin/altermenus.sql", "insert into menucat (language, model, catno) values ('x', 1, 2);\n");
  auto r = run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "dremlo 3.02i\n");
  EXPECT_EQ(n("select count(*) from pragma_table_info('emp') where name = 'xtest';"), 1);
  // This line starts with a capital A and is expected to be passed over; only the lower-case alter
  // adds its column.
  EXPECT_EQ(n("select count(*) from pragma_table_info('emp') where name = 'ytest';"), 0);
  EXPECT_EQ(s("select dn from emp where en = 'abc';"), "pct%");
  // 'xyz' does not match a%, and its unchanged X also shows that the indented update, which has no
  // where clause, did not run.
  EXPECT_EQ(s("select dn from emp where en = 'xyz';"), "X");
  EXPECT_EQ(n("select count(*) from emp;"), 2);  // the long comment's tail never ran
  // SQLite keeps the text after the table name as it was given, so the CRLF line ends were dropped
  // before the statement reached it, while t2 keeps its plain LF ends.
  EXPECT_EQ(s("select sql from sqlite_master where name = 't1';"), "CREATE TABLE t1 (a integer,b text)");
  EXPECT_EQ(s("select sql from sqlite_master where name = 't2';"), "CREATE TABLE t2 (\nc integer\n)");
  // t3 lacks its closing line, so the statement is never complete and must leave nothing behind.
  EXPECT_EQ(n("select count(*) from sqlite_master where name = 't3';"), 0);
  // Both indexes right: the menus stay, the menu script adds its row.
  EXPECT_EQ(n("select count(*) from menucat;"), 3);
  EXPECT_EQ(n("select count(*) from menuitem;"), 2);
}

TEST_F(Dremlo, WrongIndexIsRebuiltOverClearedMenus) {
  // The columns match kCatKey and only the spaces after the commas differ, so nothing but a
  // comparison of text can find this index wrong.
  testkit::Db(dbpath).exec(
      "drop index menucat_catkey; create unique index menucat_catkey on menucat(language, model, catno);");
  root.write_file("/usr/local/bin/alter.sql", "");
  root.write_file("/usr/local/bin/altermenus.sql",
                  "insert into menucat (language, model, catno) values ('english', 3, 2);\n"
                  "insert into nosuch values (1);\n"
                  "select 1;\n");
  auto r = run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(s("select sql from sqlite_master where name = 'menucat_catkey';"), kCatKey);
  // Row 1 is gone, row 8 outlives the clearing, and 2 comes from the menu script.
  EXPECT_EQ(s("select group_concat(catno) from (select catno from menucat order by catno);"), "2,8");
  EXPECT_EQ(n("select count(*) from menuitem;"), 2);  // its index was right
  // The failing insert is expected in the log five times, yet the exit code above stays 0.
  EXPECT_EQ(count("Error: insert into nosuch values (1);"), 5);
}

TEST_F(Dremlo, MissingFilesEndEarly) {
  // A wrong index and no menu script: exit 2 with the menus kept.
  testkit::Db(dbpath).exec("drop index menuitem_catitemkey;");
  root.write_file("/usr/local/bin/alter.sql", "update emp set dn = 'ran';\n");
  EXPECT_EQ(run().exit_code, 2);
  EXPECT_EQ(n("select count(*) from menucat;"), 2);
  EXPECT_EQ(n("select count(*) from menuitem;"), 2);
  EXPECT_EQ(s("select dn from emp where en = 'abc';"), "ran");

  unlink(root.path("/usr/local/bin/alter.sql").c_str());
  root.write_file("/usr/local/bin/altermenus.sql", "");
  EXPECT_EQ(run().exit_code, 2);

  unlink(dbpath.c_str());
  // alter.sql is still absent here, so a 1 instead of a 2 shows that the failed open takes
  // precedence over the missing script.
  auto r = run();
  EXPECT_EQ(r.exit_code, 1);
  // A default SQLite open creates a missing file, so this catches a run that leaves an empty
  // database behind.
  EXPECT_FALSE(root.exists("/var/local/data/varnclock.db"));
  EXPECT_NE(log().find("dremlo: Unable to open database:"), std::string::npos);
}

TEST_F(Dremlo, HelpPrintsUsageOnly) {
  // The delete would empty emp if --help went on to the normal work.
  root.write_file("/usr/local/bin/alter.sql", "delete from emp;\n");
  root.write_file("/usr/local/bin/altermenus.sql", "");
  auto r = testkit::run_tool("dremlo", {"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage: dremlo"), std::string::npos);
  EXPECT_NE(r.out.find("Exit codes"), std::string::npos);
  EXPECT_EQ(n("select count(*) from emp;"), 2);
}

}  // namespace
