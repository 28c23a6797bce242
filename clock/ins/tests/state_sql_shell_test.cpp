// SQL and shell instructions against a real database file and the
// recording runner.
#include <gtest/gtest.h>

#include <string>

#include "core_code.h"
#include "libvindle.h"
#include "state_interp.h"
#include "state_regs.h"
#include "testkit/testkit.h"
#include "words.h"

namespace {

using core::Code;
using core::Tree;

// The Tree base exists before this constructor body, so us can be used here. On the way out the
// destructor body closes the database first, and only then are the temporary directory and the
// tree torn down; closing later would act on a removed file or a freed tree.
struct DbTree : Tree {
  DbTree() {
    root.write_file("/usr/local/bin/english.lang", "2 ?\n300 None\n314 Invalid value\n349 Query failed\n");
    words_init();
    words_load("english", 0);
    path = root.create_database();
    EXPECT_EQ(vindle_db_init(&us->gd->db, path.c_str()), 0);
    // The rows are inserted through a second, short-lived connection. Row 2 has an empty name on
    // purpose, for the display list test.
    testkit::Db(path).exec(
        "create table t (id integer primary key, name text, n integer);"
        "insert into t values (1, 'ann', 10), (2, '', 20), (3, 'cy', 30), (4, 'dee', 40), (5, 'eve', 50);");
  }
  ~DbTree() { vindle_db_kill(&us->gd->db); }
  testkit::TempRoot root;
  std::string path;
};

// STRCATC appends, so the register is cleared first; without that, a second run on the same tree
// would execute the old statement joined to the new one.
Code sqlstr(int p_dst, const std::string& p_statement) {
  Code c;
  c.add("CLRREG", {STATE_REG_SF});
  c.add("STRCATC", {STATE_REG_SF}, p_statement);
  c.add("SQLSTR", {p_dst, STATE_REG_SF});
  c.add("EXITSEQ");
  return c;
}

// Both statements in the first text must take effect. SQLite refuses VACUUM inside a transaction,
// so the second instruction passes only if no transaction is open around it. The preset 7 shows
// that sqlr is set back to 0.
TEST(StateSql, SqlRunsTheWholeText) {
  DbTree t;
  Code c;
  c.add("SQL", {}, "insert into t values (6, 'fay', 60); update t set n = n + 1 where id = 1;");
  c.add("SQL", {}, "vacuum;");
  c.add("EXITSEQ");
  t.vm->reg->sqlr = 7;
  t.run(c);
  // A separate connection sees only committed data, so this checks the file and not the state of
  // the program's own handle.
  testkit::Db db(t.path);
  EXPECT_EQ(db.int64("select count(*) from t;"), 6);
  EXPECT_EQ(db.int64("select n from t where id = 1;"), 11);
  EXPECT_EQ(t.vm->reg->sqlr, 0);
  EXPECT_EQ(t.us->gs->SQLError, 0);
}

// The error register gets the instruction's own code, -7, while SQLError and the texts carry
// SQLite's code 1.
TEST(StateSql, FailingSqlRaisesTheSqlError) {
  DbTree t;
  Code c;
  c.add("SQL", {}, "insert into nosuchtable values (1);");
  c.add("EXITSEQ");
  testkit::LogCapture log;
  t.run(c);
  EXPECT_EQ(t.vm->reg->err, -7);
  EXPECT_EQ(t.us->gs->SQLError, 1);
  EXPECT_STREQ(t.vm->reg->err1, "Error 1");
  EXPECT_STREQ(t.us->gd->SQLErrorStr1, "SQL Error 1");
  EXPECT_TRUE(log.contains("SQL Data Error in SQL Sequence"));
}

TEST(StateSql, NothingRunsWithoutDatabaseOrOnTheAlternateCopy) {
  DbTree t;
  Code c;
  c.add("SQL", {}, "delete from t;");
  c.add("CLRREG", {STATE_REG_SF});
  c.add("STRCATC", {STATE_REG_SF}, "delete from t;");
  c.add("SQLSTR", {STATE_REG_AX, STATE_REG_SF});
  c.add("EXITSEQ");
  t.us->gd->altdb = 1;
  t.vm->reg->err = 5;
  t.run(c);
  EXPECT_EQ(testkit::Db(t.path).int64("select count(*) from t;"), 5);
  EXPECT_EQ(t.vm->reg->err, 0);  // SQLSTR clears the error register first
  // The handle is set aside and put back after the run, because the DbTree destructor closes
  // whatever gd->db holds.
  sqlite3* db = t.us->gd->db;
  t.us->gd->altdb = 0;
  t.us->gd->db = nullptr;
  t.run(c);
  t.us->gd->db = db;
  EXPECT_EQ(testkit::Db(t.path).int64("select count(*) from t;"), 5);
}

// The row count and the list length differ: five rows are read, but the empty name of row 2 adds
// no entry, so "cy" is at index 1. The earlier entry "old" is gone, so the query replaces the
// list.
TEST(StateSql, SqlstrIntoTheDisplayList) {
  DbTree t;
  add_list(t.vm, "old");
  t.run(sqlstr(STATE_REG_LIST, "select name from t order by id;"));
  EXPECT_EQ(t.vm->reg->sqlr, 5);
  EXPECT_EQ(t.vm->reg->listlen, 4);
  EXPECT_STREQ(get_list(t.vm, 0), "ann");
  EXPECT_STREQ(get_list(t.vm, 1), "cy");
  EXPECT_STREQ(get_list(t.vm, 3), "eve");
}

// The rows member is compared with sqlr, which counts the rows read even when nothing is stored.
struct Dest {
  int reg;
  const char* statement;
  const char* text;  // expected text, or null for an integer register
  int32_t value;
  int32_t rows;
};

TEST(StateSql, SqlstrIntoRegisters) {
  const Dest cases[] = {
      {STATE_REG_SA, "select name from t order by id;", "eve", 0, 5},  // last row wins
      {STATE_REG_SA, "select name from t where id > 99;", "", 0, 0},
      {STATE_REG_SA, "select null;", "", 0, 1},
      {STATE_REG_AX, "select n from t where id = 3;", nullptr, 30, 1},
      {STATE_REG_AX, "select n from t where id > 99;", nullptr, 0, 0},
      {STATE_REG_AX, "select '12';", nullptr, 12, 1},
      {STATE_REG_LCDBROADCASTLINE3, "select 'abcdefghijklmnopqrstuvwxyz';", "abcdefghijklmnopqrst", 0, 1},
      {13, "select n from t;", nullptr, 0, 5},  // rows counted, stored nowhere
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.statement);
    DbTree t;
    // Both destinations start with stale contents, so the queries without a row must actively
    // leave "" and 0 behind.
    strcpy(t.vm->reg->sa, "before");
    t.vm->xreg->ax = 77;
    t.run(sqlstr(k.reg, k.statement));
    EXPECT_EQ(t.vm->reg->sqlr, k.rows);
    EXPECT_EQ(t.vm->reg->err, 0);
    // Register 13 has no field, and the lookup below would return null and be dereferenced.
    if (k.reg == 13) continue;
    if (k.text != nullptr) EXPECT_STREQ(state_ins_get_creg(t.vm, k.reg, nullptr), k.text);
    else EXPECT_EQ(*state_ins_get_ireg(t.vm, k.reg), k.value);
  }
}

// A source that is no text register gives error 14, shown as word 314. A statement that SQLite
// rejects gives 49 and leaves SQLError at 0, unlike the SQL instruction, which raises that flag.
TEST(StateSql, SqlstrErrors) {
  {
    DbTree t;
    Code c;
    c.add("SQLSTR", {STATE_REG_SA, STATE_REG_AX});
    c.add("EXITSEQ");
    t.run(c);
    EXPECT_EQ(t.vm->reg->err, 14);
    EXPECT_STREQ(t.vm->reg->err1, "Invalid value");
  }
  {
    DbTree t;
    t.run(sqlstr(STATE_REG_SA, "selec nothing;"));
    EXPECT_EQ(t.vm->reg->err, 49);
    EXPECT_EQ(t.us->gs->SQLError, 0);
  }
}

// The exit status lands in bx and each SYSTEM overwrites it, so the first status, 3, is copied to
// cx before the second command sets bx to 0. The command text must reach the runner unchanged,
// quotes included.
TEST(StateShell, SystemRunsTheCommandAndKeepsItsExitStatus) {
  testkit::TempRoot root;
  testkit::RecordingRunner runner;
  runner.on("exit-three", 3);
  Tree t;
  Code c;
  c.add("SYSTEM", {}, "/usr/local/bin/exit-three.sh 'a b'");
  c.add("COPYREG", {STATE_REG_CX, STATE_REG_BX});
  c.add("SYSTEM", {}, "true");
  c.add("EXITSEQ");
  t.run(c);
  EXPECT_EQ(t.vm->xreg->cx, 3);
  EXPECT_EQ(t.vm->xreg->bx, 0);
  EXPECT_EQ(runner.texts(), (std::vector<std::string>{"/usr/local/bin/exit-three.sh 'a b'", "true"}));
}

// The operands are checked before anything is started. Without a result register, or with an
// integer register as the command, nothing runs: the runner sees one command and by keeps its 9.
TEST(StateShell, SystemstrRunsTheRegisterText) {
  testkit::TempRoot root;
  testkit::RecordingRunner runner;
  runner.on("wifi", 2);
  Tree t;
  Code c;
  c.add("STRCATC", {STATE_REG_SA}, "/usr/local/bin/wificheck.sh");
  c.add("SYSTEMSTR", {STATE_REG_AY, STATE_REG_SA});
  c.add("SYSTEMSTR", {13, STATE_REG_SA});          // no result register
  c.add("SYSTEMSTR", {STATE_REG_BY, STATE_REG_AX});  // no command register
  c.add("EXITSEQ");
  t.vm->reg->by = 9;
  t.run(c);
  EXPECT_EQ(t.vm->reg->ay, 2);
  EXPECT_EQ(t.vm->reg->by, 9);
  EXPECT_EQ(runner.texts(), (std::vector<std::string>{"/usr/local/bin/wificheck.sh"}));
}

}  // namespace
