// libvindle against real database files, with a second plain connection
// holding locks so that SQLite really answers busy.  The back-off sleep is
// replaced by a recorder, so the waits are checked without waiting.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "libvindle.h"
#include "testkit/testkit.h"
#include "vindle_cpp.h"

namespace {

// The recorder and its callback are globals because the sleep hook is a plain function pointer,
// which cannot carry a reference to the fixture.
std::vector<int32_t> g_waits;
std::function<void(size_t)> g_on_wait;  // called with the number of the wait (1, 2, ...)

// Runs wherever the library would sleep. The wait is stored before the callback is called, so the
// callback gets 1 for the first wait and may change the lock before the library tries again.
void record_wait(int32_t p_usec) {
  g_waits.push_back(p_usec);
  if (g_on_wait) g_on_wait(g_waits.size());
}

// Waits 100 ms, 200 ms, ... n times.
std::vector<int32_t> waits_of(int p_n) {
  std::vector<int32_t> w;
  // The waits grow by 100 ms each, so n of them add up to 100000 * n * (n + 1) / 2 microseconds:
  // 600000 for three.
  for (int i = 1; i <= p_n; i++) w.push_back(100000 * i);
  return w;
}

// Puts two connections on one database file: db is driven through the library, while other takes
// locks by plain SQL. A test locks through other, calls the library, and often lets the lock go
// from g_on_wait, which stands in for time passing. The hook, the recorded waits and the log flags
// are global, so SetUp and TearDown put them back around each test.
class Vindle : public ::testing::Test {
 protected:
  testkit::TempRoot root;
  std::string file = root.create_database();
  testkit::Db other{file};  // the far end holding locks
  sqlite3* db = nullptr;

  void SetUp() override {
    g_waits.clear();
    g_on_wait = nullptr;
    // Installed before the first library call, so that no call in a test can really sleep.
    vindle_set_sleep_hook(record_wait);
    ASSERT_EQ(vindle_db_init(&db, file.c_str()), 0);
    // Schema read now, so that later busy answers come from steps.
    ASSERT_EQ(vindle_sql_single_statement(db, "SetUp", "select count(*) from emp;"), 0);
  }
  void TearDown() override {
    // The callback may hold references to locals of a test body that has already ended, so it has
    // to go before anything else here can wait.
    g_on_wait = nullptr;
    // A test that ends while still holding its lock leaves other inside a transaction, which shows
    // as autocommit being off. A rollback without an open transaction would be an error, hence the
    // check.
    if (!sqlite3_get_autocommit(other.db)) sqlite3_exec(other.db, "rollback", 0, 0, 0);
    vindle_db_kill(&db);
    vindle_set_sleep_hook(nullptr);
    gLog_Debug = 0;
    gLog_Verbose = 0;
  }
  // An exclusive transaction keeps our reads out as well as our writes. Tests that need our BEGIN
  // to pass and only the write to be busy use "begin immediate" instead.
  void lock_other(const char* p_how = "begin exclusive") { other.exec(p_how); }
  // Ends the transaction of lock_other(). Calling it without one open would make the commit fail.
  void release_other() { other.exec("commit"); }
};

TEST_F(Vindle, BusyBudgetGivesUpAfterTheGrowingWaits) {
  struct Case {
    int32_t timeout;
    int waits;  // 100 ms, 200 ms, ... before giving up
  };
  // Each busy answer first adds its next wait to a running total, and the wait happens only while
  // that total is below the budget. With 1000000 the totals are 100000, 300000 and 600000, then
  // 1000000 is reached: three waits. So 100000 allows none and 100001 allows one. A timeout of -1
  // behaves like 25000000.
  const Case cases[] = {{-1, 21}, {25000000, 21}, {0, 0}, {1000000, 3}, {2000000, 5}, {100000, 0},
                        {100001, 1}};
  // The lock stays for the whole loop, so every attempt is busy and only the budget decides when a
  // case ends.
  lock_other();
  for (const auto& c : cases) {
    g_waits.clear();
    EXPECT_EQ(vindle_sql_single_statement_timeout(db, "t", c.timeout,
                                                  "insert into job (desc) values (%Q);", "x"),
              SQLITE_BUSY)
        << c.timeout;
    EXPECT_EQ(g_waits, waits_of(c.waits)) << c.timeout;
  }
  const auto all = waits_of(21);
  // The 22nd wait of 2.2 s would bring the total to 25.3 s, above the 25 s budget. That is why the
  // default ends after 21 waits and 23.1 s.
  EXPECT_EQ(std::accumulate(all.begin(), all.end(), 0LL), 23100000LL);
  release_other();
  // Giving up must leave nothing behind: none of the refused inserts may appear once the lock is
  // gone.
  EXPECT_EQ(other.int64("select count(*) from job"), 0);
}

TEST_F(Vindle, BusyStepRetriesUntilTheLockGoes) {
  testkit::LogCapture log;
  gLog_Debug = 1;
  lock_other();
  // The lock goes during the third wait, so the fourth attempt is the one that succeeds.
  g_on_wait = [this](size_t n) {
    if (n == 3) release_other();
  };
  // The %q in the text doubles the quote of "it's" for SQL, and the value read back has a single
  // one again.
  EXPECT_EQ(vindle_sql_single_statement(db, "caller_fn", "insert into job (id, desc) values (5, '%q');",
                                        "it's"),
            0);
  EXPECT_EQ(g_waits, waits_of(3));
  EXPECT_EQ(other.text("select desc from job where id = 5"), "it's");
  EXPECT_EQ(log.count("vindle_sql() result == SQLITE_BUSY - BusyCount="), 3);
  // The logged count is the running total in microseconds: 100000 + 200000 + 300000.
  EXPECT_TRUE(log.contains("BusyCount=600000 Called from caller_fn()"));
}

TEST_F(Vindle, BusyPrepareOfAFreshConnection) {
  // Preparing on a connection that has not read the schema must first read it from the file, so
  // the exclusive lock makes the prepare itself busy. The fixture's db is past that point, which
  // is why this test opens its own handle.
  sqlite3* fresh = nullptr;  // schema not read yet
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &fresh, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  lock_other();
  testkit::LogCapture log;
  vindle_object* o = nullptr;
  char* sql = sqlite3_mprintf("select count(*) from emp;");
  // The same budget rule holds for the prepare: 1000000 gives three waits and then SQLITE_BUSY,
  // with no object made.
  EXPECT_EQ(vindle_sql_init_timeout(&o, fresh, &sql, "prep_fn", 1000000), SQLITE_BUSY);
  EXPECT_EQ(o, nullptr);
  // The call takes over the text and clears the caller's pointer, on failure too. The caller must
  // make a new text before trying again, as happens below.
  EXPECT_EQ(sql, nullptr);
  EXPECT_EQ(g_waits, waits_of(3));
  EXPECT_TRUE(log.contains("SQL Error: SQL Prepare failed. Database Busy/Locked Timeout. Result = "
                           "SQLITE_BUSY (5)"));
  EXPECT_TRUE(log.contains("in vindle_sql_init called from function: prep_fn()"));
  // Released during the waits: the prepare goes through and the budget starts over.
  g_waits.clear();
  g_on_wait = [this](size_t n) {
    if (n == 2) release_other();
  };
  sql = sqlite3_mprintf("select count(*) from emp;");
  ASSERT_EQ(vindle_sql_init(&o, fresh, &sql, "prep_fn"), 0);
  EXPECT_EQ(g_waits, waits_of(2));
  // Two waits were spent on the prepare, yet the object starts with a count of 0 and the first
  // back-off of 100 ms, so the steps have the full budget.
  EXPECT_EQ(o->_busycount, 0);
  EXPECT_EQ(o->_busy_max, 25000000);
  EXPECT_EQ(o->_busy_usleep, 100000);
  vindle_sql(o);
  EXPECT_EQ(o->result, SQLITE_ROW);
  EXPECT_EQ(vindle_sql_kill(&o), 0);
  vindle_db_kill(&fresh);
}

// The budget is spent across the steps of one statement, while each step's
// back-off starts again at 100 ms.
TEST_F(Vindle, BusyCountIsKeptAcrossSteps) {
  vindle_object* o = nullptr;
  char* sql = sqlite3_mprintf("insert into job (desc) values ('a');");
  ASSERT_EQ(vindle_sql_init_timeout(&o, db, &sql, "t", 1000000), 0);
  lock_other();
  // Three waits use up 600000 of the 1000000 before the insert goes through.
  g_on_wait = [this](size_t n) {
    if (n == 3) release_other();
  };
  EXPECT_EQ(vindle_sql(o), 0);
  EXPECT_EQ(o->result, SQLITE_DONE);
  EXPECT_EQ(o->_busycount, 600000);
  // Makes the finished statement ready to run again. Together with clearing stop this gives a
  // second run on the same object, with its busy count still in place.
  sqlite3_reset(o->sqlstatement);
  o->stop = 0;
  g_waits.clear();
  g_on_wait = nullptr;
  // The other side can lock again because the insert has reached its end and committed, so db
  // holds no lock of its own.
  lock_other();
  // The returned 5 is SQLITE_BUSY, the same code that is left in result.
  EXPECT_EQ(vindle_sql(o), 5);
  EXPECT_EQ(g_waits, waits_of(2));  // 700000, 900000, then 1200000 is over budget
  EXPECT_EQ(o->stop, 1);
  EXPECT_EQ(o->result, SQLITE_BUSY);
  EXPECT_NE(o->errorstr, nullptr);
  vindle_sql_kill(&o);
}

// A plain BEGIN takes no lock, so under another connection's "begin immediate" it passes and the
// first insert is what gets the busy answer, with a transaction already open.
const char kTxn[] =
    "BEGIN; insert into job (id, desc) values (1, 'a'); insert into job (id, desc) values (2, "
    "'b'); commit;";

TEST_F(Vindle, ExecTransactionRollsBackBeforeEachWaitAndReruns) {
  testkit::LogCapture log;
  gLog_Verbose = 1;
  other.exec("begin immediate");  // our BEGIN passes, the first write is busy
  // Autocommit is on only when no transaction is open. Checked from inside the wait, it proves
  // that the rollback came first, so we do not sit on an open transaction while waiting.
  g_on_wait = [this](size_t n) {
    EXPECT_TRUE(sqlite3_get_autocommit(db)) << "rolled back before wait " << n;
    if (n == 4) release_other();
  };
  vindle_object* o = nullptr;
  char* sql = sqlite3_mprintf("%s", kTxn);
  // The argument 1 selects exec mode, where the whole text is run in one go, and -1 selects the
  // default budget.
  ASSERT_EQ(vindle_sql_init_with_exec(&o, db, &sql, "exec_fn", 1, -1), 0);
  EXPECT_EQ(sql, nullptr);
  // Set because the text starts with a begin; it allows the rollback after a busy answer.
  EXPECT_EQ(o->_use_exec_rollback, 1);
  EXPECT_EQ(vindle_sql(o), 0);
  EXPECT_EQ(o->stop, 1);
  EXPECT_EQ(o->result, SQLITE_DONE);
  EXPECT_EQ(g_waits, waits_of(4));
  EXPECT_EQ(log.count("Issued Rollback SQLITE_OK. Called from function: exec_fn()"), 4);
  // Exactly two rows: the rerun started again at BEGIN, and the rolled-back tries left nothing to
  // double them.
  EXPECT_EQ(other.int64("select count(*) from job"), 2);
  vindle_sql_kill(&o);
}

TEST_F(Vindle, ExecTransactionGivesUpAtThe22ndBusyWithAFinalRollback) {
  testkit::LogCapture log;
  gLog_Verbose = 1;
  other.exec("begin immediate");
  vindle_object* o = nullptr;
  char* sql = sqlite3_mprintf("%s", kTxn);
  ASSERT_EQ(vindle_sql_init_with_exec(&o, db, &sql, "exec_fn", 1, -1), 0);
  EXPECT_EQ(vindle_sql(o), 5);
  EXPECT_EQ(o->stop, 1);
  EXPECT_EQ(o->result, SQLITE_BUSY);
  EXPECT_EQ(g_waits, waits_of(21));
  // One more rollback than waits: the last busy answer is over budget, so it is rolled back but
  // not waited for.
  EXPECT_EQ(log.count("Issued Rollback SQLITE_OK."), 22);
  EXPECT_TRUE(sqlite3_get_autocommit(db));
  vindle_sql_kill(&o);
}

// A busy answer to the begin itself opens nothing: no rollback is tried, so
// no error line; a busy answer inside the transaction rolls it back.  The
// try answers busy at once, without a wait or an error line.
TEST_F(Vindle, BusyRollsBackOnlyAnOpenTransaction) {
  // With a budget of 1000000 a normal call makes four attempts and three waits. The "begin
  // immediate" is refused itself, so there is nothing to roll back, whereas kTxn gets past its
  // BEGIN and is rolled back on each of the four attempts. The try makes a single attempt, so kTxn
  // gives one rollback and no wait.
  struct Case {
    const char* text;
    bool try_only;
    int rollbacks;  // issued and logged OK
    int waits;
  } cases[] = {
      {"begin immediate; insert into job (id, desc) values (1, 'a'); commit;", false, 0, 3},
      {"begin immediate; insert into job (id, desc) values (1, 'a'); commit;", true, 0, 0},
      {kTxn, false, 4, 3},
      {kTxn, true, 1, 0},
  };
  other.exec("begin immediate");
  for (const Case& c : cases) {
    // A new capture for each case keeps its counts apart from those of the case before.
    testkit::LogCapture log;
    gLog_Verbose = 1;
    g_waits.clear();
    vindle_object* o = nullptr;
    char* sql = sqlite3_mprintf("%s", c.text);
    ASSERT_EQ(vindle_sql_init_with_exec(&o, db, &sql, "exec_fn", 1, 1000000), 0);
    EXPECT_EQ(c.try_only ? vindle_sql_try(o) : vindle_sql(o), 5) << c.text;
    EXPECT_EQ(o->stop, 1);
    EXPECT_EQ(o->result, SQLITE_BUSY);
    EXPECT_EQ(g_waits, waits_of(c.waits)) << c.text;
    EXPECT_EQ(log.count("Error Issueing Rollback"), 0) << c.text;
    EXPECT_EQ(log.count("Issued Rollback SQLITE_OK."), c.rollbacks) << c.text;
    // The timeout line belongs to giving up after a spent budget. The try returns the same code 5
    // without it.
    EXPECT_EQ(log.count("Busy/Locked Timeout"), c.try_only ? 0 : 1) << c.text;
    EXPECT_TRUE(sqlite3_get_autocommit(db)) << c.text;
    vindle_sql_kill(&o);
  }
  release_other();
  EXPECT_EQ(other.int64("select count(*) from job"), 0);
}

TEST_F(Vindle, ExecWithoutLeadingBeginGetsNoRollback) {
  testkit::LogCapture log;
  gLog_Verbose = 1;
  other.exec("begin immediate");
  g_on_wait = [this](size_t n) {
    if (n == 1) release_other();
  };
  vindle_object* o = nullptr;
  // The single space before BEGIN is the whole difference from the tests above: the text no longer
  // counts as starting with a begin, so a busy answer is followed by a wait but no rollback.
  char* sql = sqlite3_mprintf(" %s", kTxn);
  ASSERT_EQ(vindle_sql_init_with_exec(&o, db, &sql, "exec_fn", 1, -1), 0);
  EXPECT_EQ(o->_use_exec_rollback, 0);
  // Rerun inside the transaction left open by the first try.
  EXPECT_EQ(vindle_sql(o), 1);
  EXPECT_EQ(log.count("Issueing Rollback"), 0);
  EXPECT_TRUE(log.contains("SQL Error = 1 [cannot start a transaction within a transaction]"));
  vindle_sql_kill(&o);
  // The library did not roll back here, so the transaction opened by the first attempt is closed
  // by hand.
  sqlite3_exec(db, "rollback", 0, 0, 0);
}

TEST_F(Vindle, StatementModeRunsOnlyTheFirstStatementExecRunsAll) {
  // SQLite's prepare compiles only the first statement of a text, so statement mode inserts one
  // row, while exec mode works through the whole text and inserts two.
  const char text[] = "insert into job (id) values (1); insert into job (id) values (2);";
  for (int use_exec : {0, 1}) {
    // Clears the rows of the previous mode, so the count belongs to this run alone.
    other.exec("delete from job");
    vindle_object* o = nullptr;
    char* sql = sqlite3_mprintf("%s", text);
    ASSERT_EQ(vindle_sql_init_with_exec(&o, db, &sql, "t", use_exec, -1), 0);
    while (o->stop == 0) vindle_sql(o);
    EXPECT_EQ(o->result, SQLITE_DONE);
    EXPECT_EQ(other.int64("select count(*) from job"), use_exec ? 2 : 1);
    vindle_sql_kill(&o);
  }
}

TEST_F(Vindle, SelectRowsThenDone) {
  other.exec("insert into job (id, desc) values (1, 'a'), (2, 'b')");
  struct Case {
    const char* sql;
    int rows;
  };
  for (const Case& c : {Case{"select id from job where id > 5;", 0},
                        Case{"select id from job order by id;", 2}}) {
    vindle_object* o = nullptr;
    char* sql = sqlite3_mprintf("%s", c.sql);
    ASSERT_EQ(vindle_sql_init(&o, db, &sql, "t"), 0);
    int seen = 0;
    // The normal reading loop: a return of 0 means no error, result tells a row from the end, and
    // stop is set once there is nothing more to fetch. An empty select passes through once with
    // SQLITE_DONE and no row.
    while (o->stop == 0) {
      ASSERT_EQ(vindle_sql(o), 0);
      if (o->result == SQLITE_ROW) {
        // The ids were inserted as 1 and 2 and come back sorted, so each must equal the number of
        // rows seen so far.
        EXPECT_EQ(sqlite3_column_int(o->sqlstatement, 0), ++seen);
      }
    }
    EXPECT_EQ(o->result, SQLITE_DONE);
    // The last step, which only reports the end, is not counted as a row.
    EXPECT_EQ(o->rowcount, c.rows);
    EXPECT_EQ(seen, c.rows);
    vindle_sql_kill(&o);
  }
}

TEST_F(Vindle, FailuresAndTheirCodes) {
  testkit::LogCapture log;
  other.exec("insert into emp (en) values ('1')");
  struct Case {
    const char* sql;
    int32_t result;
  };
  // A text that cannot be prepared gives 7 whatever SQLite's own code was (the log shows 1 for
  // it), while an error during the step is passed on as it is.
  const Case cases[] = {
      {"selec nonsense;", 7},                        // cannot be prepared
      {"select nope from emp;", 7},                  // unknown column
      {"insert into emp (en) values ('1');", 19},    // constraint: the step's code
      {"update emp set dn = 'x' where en = '1';", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vindle_sql_single_statement(db, "fail_fn", c.sql), c.result) << c.sql;
  EXPECT_TRUE(log.contains("Error: SQL Prepare failed. Error=1 (1) (near \"selec\": syntax error)"));
  EXPECT_TRUE(log.contains("SQL Error = 19 [UNIQUE constraint failed: emp.en] called from function: "
                           "fail_fn() in vindle_sql \n"));
  // Missing handle or text: 7, nothing left behind.
  vindle_object* o = nullptr;
  char* sql = sqlite3_mprintf("select 1;");
  // Even without a database handle the text is taken over and the pointer cleared. The next call
  // uses that null pointer as its missing text.
  EXPECT_EQ(vindle_sql_init(&o, nullptr, &sql, "t"), 7);
  EXPECT_EQ(sql, nullptr);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(vindle_sql_init(&o, db, &sql, "t"), 7);
  EXPECT_EQ(o, nullptr);
  EXPECT_TRUE(log.contains("Error: SQL String is NULL."));
  EXPECT_EQ(vindle_sql(nullptr), -1000);
  EXPECT_EQ(vindle_sql_kill(&o), -1);
  EXPECT_TRUE(log.contains("Error: vindle_sql_kill() called with a NULL object.\n"));
}

TEST_F(Vindle, Int32FromSql) {
  other.exec("insert into emp (en, enint) values ('1', 41), ('2', 42)");
  struct Case {
    const char* sql;
    int32_t rc, value;
  };
  // With several rows the first one counts, hence 41 and not 42. No row and NULL both give 0 with
  // success, so a caller cannot tell them from a stored 0. A failed prepare returns 1 here, not
  // the 7 of vindle_sql_single_statement().
  const Case cases[] = {
      {"select enint from emp order by enint;", 0, 41},
      {"select enint from emp where en = 'none';", 0, 0},
      {"select count(*) from emp;", 0, 2},
      {"select null;", 0, 0},
      {"select bad from emp;", 1, 0},
  };
  for (const auto& c : cases) {
    // 99 is in none of the cases, so an expected 0 proves that the function wrote it, also on
    // failure.
    int32_t v = 99;
    EXPECT_EQ(vindle_get_int32_from_sql(db, "t", c.sql, &v), c.rc) << c.sql;
    EXPECT_EQ(v, c.value) << c.sql;
  }
  lock_other();
  int32_t v = 99;
  // A budget of 0 ends at the first busy answer without a wait, and the value is still set to 0.
  EXPECT_EQ(vindle_get_int32_from_sql_timeout(db, "t", "select count(*) from emp;", &v, 0),
            SQLITE_BUSY);
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(g_waits.empty());
  release_other();
  // The row callback for sqlite3_exec.
  v = -5;
  sqlite3_exec(db, "select enint from emp where en = '2'", vindle_int32_value_callback, &v, nullptr);
  EXPECT_EQ(v, 42);
  // sqlite3_exec hands a NULL column to its callback as a null pointer, which the callback has to
  // turn into 0.
  sqlite3_exec(db, "select null", vindle_int32_value_callback, &v, nullptr);
  EXPECT_EQ(v, 0);
}

TEST_F(Vindle, FixedString) {
  other.exec("insert into emp (en, dn) values ('1', 'abcdef'), ('2', NULL)");
  struct Case {
    const char* en;
    int32_t len;
    const char* expect;
  };
  // The length is the size of the buffer with its terminating null included: 6 holds "abcde", 7 is
  // the first that holds all of "abcdef", and 1 has room for the terminator only. A NULL column
  // gives an empty string.
  const Case cases[] = {{"1", 1, ""},      {"1", 6, "abcde"}, {"1", 7, "abcdef"},
                        {"1", 50, "abcdef"}, {"2", 10, ""}};
  for (const auto& c : cases) {
    vindle::Stmt s(db, "t", "select dn from emp where en = ?", c.en);
    ASSERT_TRUE(s.step());
    char buf[64];
    // Filling the buffer first makes the byte just behind the given length a marker. The largest
    // length is 50, so that byte is still inside the 64.
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(vindle_get_fixed_string(s.handle(), 0, buf, c.len), 0);
    EXPECT_STREQ(buf, c.expect) << c.en << " " << c.len;
    EXPECT_EQ(buf[c.len], 'Z');  // nothing past the buffer
  }
  vindle::Stmt s(db, "t", "select dn from emp");
  ASSERT_TRUE(s.step());
  char buf[4];
  // A length of 0 leaves no room even for a terminator and has its own code, apart from the one
  // for a missing buffer.
  EXPECT_EQ(vindle_get_fixed_string(s.handle(), 0, buf, 0), -3);
  EXPECT_EQ(vindle_get_fixed_string(s.handle(), 0, nullptr, 4), -1);
}

// Slots guarded on both sides: a write wider than the slot shows.
struct IntSlot {
  int32_t before = 0x5a5a5a5a;
  // Marks a slot that was not written; tests look for 12345 where a column must not be delivered.
  int32_t v = 12345;
  int32_t after = 0x5a5a5a5a;
  bool intact() const { return before == 0x5a5a5a5a && after == 0x5a5a5a5a; }
};

TEST_F(Vindle, RowFieldsFollowTheDeclaredTypes) {
  // What the PC may write: text that is no number stays TEXT in an INTEGER
  // column, and NULL goes anywhere.
  other.exec(
      "insert into emp (en, enint, dn, carea, fn) values ('1', '12abc', NULL, '', NULL);"
      "insert into emp (en, enint, dn, carea, fn) values ('2', 5, 42, 3, 'x');");
  // Checks the setup first: SQLite must really have kept '12abc' and '' as text in INTEGER
  // columns, or the cases below would not test what they are meant to.
  ASSERT_EQ(other.text("select typeof(enint) || typeof(dn) || typeof(carea) from emp where en = '1'"),
            "textnulltext");
  // The slot follows the column's declaration, not the stored value. The text '12abc' arrives as
  // the number 12 from its leading digits, '' arrives as 0, and 42 written to the TEXT column dn
  // arrives as "42".
  struct Case {
    const char* en;
    int32_t enint;
    const char* dn;
    int32_t carea;
    const char* fn;
  };
  // NULL in a text slot: a null pointer, the whole pointer written.
  const Case cases[] = {{"1", 12, nullptr, 0, nullptr}, {"2", 5, "42", 3, "x"}};
  for (const auto& c : cases) {
    vindle::Stmt s(db, "t", "select enint, dn, carea, fn from emp where en = ?", c.en);
    ASSERT_TRUE(s.step());
    IntSlot enint, carea;
    // Every byte set: a write of less than the whole pointer shows.
    const char* dn = reinterpret_cast<const char*>(~uintptr_t(0));
    const char* fn = reinterpret_cast<const char*>(~uintptr_t(0));
    // The slots are passed as bare addresses, so they must match the columns in order and kind: an
    // int32 for an INTEGER column, a char pointer for a TEXT one.
    ASSERT_EQ(vindle_get_row_fields(s.handle(), 4, &enint.v, &dn, &carea.v, &fn), 0);
    EXPECT_EQ(enint.v, c.enint);
    EXPECT_TRUE(enint.intact() && carea.intact());
    EXPECT_STREQ(dn, c.dn);
    EXPECT_EQ(carea.v, c.carea);
    EXPECT_STREQ(fn, c.fn);
  }
}

// Slot kinds are remembered per statement: a statement made where a killed
// one lived, and statements nested in a row loop, get their own kinds.
TEST_F(Vindle, RowFieldsKindsFollowEachStatement) {
  // enint gets text that is no number, so its stored type disagrees with its declared one. Kinds
  // wrongly carried over from a text statement would write a pointer into the int32 slot and break
  // its guards.
  other.exec("insert into emp (en, enint, dn) values ('1', 'x1', 'Ann'), ('2', 'x2', 'Bob')");
  // The inner block destroys its statement before the next one is made, so the new one may get the
  // same address. Several rounds give that more chances to happen.
  for (int round = 0; round < 3; round++) {
    {
      vindle::Stmt t(db, "t", "select dn, en from emp order by en");
      ASSERT_TRUE(t.step());
      const char* dn = nullptr;
      const char* en = nullptr;
      ASSERT_EQ(vindle_get_row_fields(t.handle(), 2, &dn, &en), 0);
      EXPECT_STREQ(dn, "Ann");
    }
    vindle::Stmt n(db, "t", "select enint, carea from emp order by en");
    ASSERT_TRUE(n.step());
    IntSlot enint, carea;
    ASSERT_EQ(vindle_get_row_fields(n.handle(), 2, &enint.v, &carea.v), 0);
    EXPECT_EQ(enint.v, 0);  // 'x1' is no number
    EXPECT_TRUE(enint.intact() && carea.intact());
  }
  vindle::Stmt outer(db, "t", "select en, dn from emp order by en");
  std::vector<std::string> seen;
  while (outer.step()) {
    const char* en = nullptr;
    const char* dn = nullptr;
    {
      // Made and destroyed while outer stands on a row, with a different number and kind of
      // columns. For en '1' it counts 1 and for '2' it counts 2.
      vindle::Stmt inner(db, "t", "select count(*) from emp where en <= ?", outer.text(0));
      ASSERT_TRUE(inner.step());
      IntSlot c;
      ASSERT_EQ(vindle_get_row_fields(inner.handle(), 1, &c.v), 0);
      EXPECT_TRUE(c.intact());
      seen.push_back(std::to_string(c.v));
    }
    // Read only after inner is gone: both columns must still be taken as text.
    ASSERT_EQ(vindle_get_row_fields(outer.handle(), 2, &en, &dn), 0);
    seen.push_back(std::string(en) + dn);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "1Ann", "2", "2Bob"}));
}

TEST_F(Vindle, RowFieldsOfExpressionsAndUnsupportedValues) {
  testkit::LogCapture log;
  // The table is empty, but an aggregate query still gives one row: count 0 and a NULL maximum.
  // These columns are expressions without a declared type, so the value itself has to decide the
  // kind.
  vindle::Stmt s(db, "t", "select count(*), 'a' || 'b', max(tstamp), 1.5, 7 from emp");
  ASSERT_TRUE(s.step());
  IntSlot count, maxv, last;
  const char* text = nullptr;
  // Columns are filled from left to right until the REAL one stops the call with -1. The three
  // slots before it are already written by then.
  EXPECT_EQ(vindle_get_row_fields(s.handle(), 5, &count.v, &text, &maxv.v, &last.v, &last.v), -1);
  EXPECT_EQ(count.v, 0);
  EXPECT_STREQ(text, "ab");
  EXPECT_EQ(maxv.v, 0);     // NULL of an expression: an int32 0
  EXPECT_EQ(last.v, 12345);  // after the REAL column: untouched
  EXPECT_TRUE(count.intact() && maxv.intact() && last.intact());
  EXPECT_TRUE(log.contains("Error: Unsupported Database Type in vindle_get_row_fields() Type = 2\n"));
  // Fewer slots than columns, and more slots than columns.
  IntSlot a, b;
  // The given number of slots is the limit: only the first of the row's five columns is read, and
  // the address of b is ignored.
  EXPECT_EQ(vindle_get_row_fields(s.handle(), 1, &a.v, &b.v), 0);
  EXPECT_EQ(a.v, 0);
  EXPECT_EQ(b.v, 12345);
  vindle::Stmt one(db, "t", "select 9");
  ASSERT_TRUE(one.step());
  // Here the row is the limit: it has one column, so the other two slots stay as they were.
  EXPECT_EQ(vindle_get_row_fields(one.handle(), 3, &a.v, &b.v, &b.v), 0);
  EXPECT_EQ(a.v, 9);
  EXPECT_EQ(b.v, 12345);
}

TEST_F(Vindle, TypedStatementBindsAndRetries) {
  const std::string en = "o'brien; drop table emp;--";
  {
    // Values are bound to the question marks and not put into the text, so the quote and the
    // semicolons in en remain plain data. The nullptr is stored as NULL.
    vindle::Stmt w(db, "t", "insert into emp (en, enint, dn) values (?, ?, ?)", en, 7, nullptr);
    EXPECT_TRUE(w.run());
  }
  EXPECT_EQ(other.int64("select enint from emp where en = 'o''brien; drop table emp;--'"), 7);
  vindle::Stmt r(db, "t", "select en, enint, dn, exdate from emp where en = ?", en);
  ASSERT_TRUE(r.step());
  EXPECT_STREQ(r.text(0), en.c_str());
  EXPECT_EQ(r.int32(1), 7);
  // text() gives an empty string for NULL, so is_null() is needed to tell the two apart.
  EXPECT_STREQ(r.text(2), "");
  EXPECT_TRUE(r.is_null(2));
  EXPECT_EQ(r.int64(3), 0);
  // False means the end of the rows as well as a failure; ok() tells which. Reaching the end also
  // frees the read lock, without which the exclusive lock below could not be taken.
  EXPECT_FALSE(r.step());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.rows(), 1);
  lock_other();
  // The value is 2 to the power of 40, too large for 32 bits, so the 64-bit binding is used. The
  // update stays busy and is never stored.
  vindle::Stmt busy(db, "t", vindle::Timeout{1000000}, "update emp set enint = ?", int64_t{1} << 40);
  EXPECT_FALSE(busy.run());
  EXPECT_EQ(busy.rc(), SQLITE_BUSY);
  EXPECT_EQ(g_waits, waits_of(3));
  vindle::Stmt bad(db, "t", "select nope");
  EXPECT_FALSE(bad.step());
  EXPECT_EQ(bad.rc(), 1);
}

TEST_F(Vindle, LockIsHeldWhileWaitingAndNestsInOneThread) {
  // The nested call needs a database that the file lock does not touch. On the locked file it
  // would be busy too, and its own waits would call this hook again.
  sqlite3* mem = nullptr;
  ASSERT_EQ(vindle_db_init_create(&mem, ":memory:"), 0);
  int other_thread = -1;
  int32_t nested = -1;
  g_on_wait = [&](size_t n) {
    std::thread t([&] {
      // Asked from a second thread, because the waiting thread already owns the mutex and could
      // take it again. A trylock returns at once, where a real lock would hang: the waiting thread
      // is itself blocked in join().
      other_thread = pthread_mutex_trylock(&gVindleMutex);
      if (other_thread == 0) pthread_mutex_unlock(&gVindleMutex);
    });
    t.join();
    // Runs in the thread that is waiting and holds the mutex. Getting 5 back shows that the same
    // thread may enter the library a second time.
    EXPECT_EQ(vindle_get_int32_from_sql(mem, "nested", "select 5", &nested), 0);
    if (n == 2) release_other();
  };
  lock_other();
  EXPECT_EQ(vindle_sql_single_statement(db, "t", "insert into job (desc) values ('x');"), 0);
  EXPECT_EQ(other_thread, EBUSY);
  EXPECT_EQ(nested, 5);
  // Free again once the call is back.
  std::thread t([&] {
    other_thread = pthread_mutex_trylock(&gVindleMutex);
    if (other_thread == 0) pthread_mutex_unlock(&gVindleMutex);
  });
  t.join();
  EXPECT_EQ(other_thread, 0);
  vindle_db_kill(&mem);
}

TEST_F(Vindle, OpenAndClose) {
  sqlite3* h = nullptr;
  const std::string missing = root.path("/var/local/data/missing.db");
  // Plain opening does not create a missing file and reports SQLITE_CANTOPEN, while
  // vindle_db_init_create() below makes it at the same path.
  EXPECT_EQ(vindle_db_init(&h, missing.c_str()), SQLITE_CANTOPEN);
  EXPECT_NE(h, nullptr);  // SQLite's handle stays for the caller to close
  // Closing also clears the caller's pointer, so h can be used for the next opening.
  EXPECT_EQ(vindle_db_kill(&h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(root.exists("/var/local/data/missing.db"));
  EXPECT_EQ(vindle_db_init_create(&h, missing.c_str()), 0);
  EXPECT_TRUE(root.exists("/var/local/data/missing.db"));
  int32_t v = 0;
  EXPECT_EQ(vindle_get_int32_from_sql(h, "t", "PRAGMA cache_size;", &v), 0);
  // Cache size and temp store belong to the connection, so reading them back through the new
  // handle shows what the opening call set on it.
  EXPECT_EQ(v, 100);
  EXPECT_EQ(vindle_get_int32_from_sql(h, "t", "PRAGMA temp_store;", &v), 0);
  EXPECT_EQ(v, 2);  // memory
  EXPECT_EQ(vindle_db_kill(&h), 0);
  EXPECT_EQ(vindle_db_kill(nullptr), -1);
}

}  // namespace
