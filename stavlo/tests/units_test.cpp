// The service's modules in-process: the redactor, command framing on a
// connection table, settings loads from a real database, and the push
// scheduler on a frozen clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common.h"
#include "instructions.h"
#include "instructions_internal.h"
#include "libbrasko.h"
#include "libvindle.h"
#include "redact.h"
#include "sqlbits.h"
#include "platform/signals.h"
#include "platform/timebase.h"
#include "testkit/testkit.h"

namespace {

// When a statement names a secret, each whole literal turns into one mark: 'it''s' with its
// doubled quote, 42 and X'0a' give three. Double-quoted "pass" is an identifier and stays, as do
// the digits inside col2 and t2. The match ignores case, as the WLANPSK row shows, and a statement
// without a secret keeps its literals.
TEST(StavloRedact, LiteralsOfSecretStatementsBecomeMarks) {
  struct Case {
    const char* sql;
    const char* shown;
  };
  const Case cases[] = {
      {"update thisdev set wlanpsk='x;y' where id=1;", "update thisdev set wlanpsk=? where id=?;"},
      {"insert into passwords (pw) values ('it''s', 42, X'0a');",
       "insert into passwords (pw) values (?, ?, ?);"},
      {"SELECT \"pass\" FROM t WHERE a=1.5;", "SELECT \"pass\" FROM t WHERE a=?;"},
      {"select 'hello', 3 from emp;", "select 'hello', 3 from emp;"},  // no secret named
      {"select col2 from t2 where WLANPSK = 'k';", "select col2 from t2 where WLANPSK = ?;"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_statement(c.sql), c.shown) << c.sql;
  // A database error can quote part of the statement, so the message is redacted together with the
  // statement it belongs to. 'Sekr' becomes a mark while the double quotes around it stay.
  EXPECT_EQ(redact_message("update thisdev set wlanpsk = 'a' 'Sekr';",
                           "near \"'Sekr'\": syntax error"),
            "near \"?\": syntax error");
  EXPECT_EQ(redact_message("select 1;", "near \"x\": syntax error"), "near \"x\": syntax error");
}

// Every test gets a connection table of its own, and frame() works on slot 0 of it. SetUp asserts,
// because frame() dereferences that slot without a check.
class StavloFraming : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(brasko_cons_init(&cons_, 1, 1000, 1), 0); }
  void TearDown() override { brasko_cons_kill(&cons_); }
  // The commands the framing cuts from p_bytes arriving p_piece bytes at a
  // time (0: at once) on a fresh connection, and what stays buffered.
  std::vector<std::string> frame(const std::string& p_bytes, std::string* p_rest,
                                 size_t p_piece = 0) {
    brasko_connection_type* c = cons_.con[0];
    // The cases of one test share slot 0, so both lengths go back to zero before the slot is
    // watched again. Otherwise the unfinished text of one case, such as "select 'open", would lead
    // the next case's bytes.
    c->bufferlen = 0;
    c->custom_commandlen = 0;
    instructions_watch_slot(&cons_, 0);
    std::vector<std::string> out;
    // Empty input makes the step 0, but the loop below is then never entered, so it cannot spin.
    size_t step = p_piece ? p_piece : p_bytes.size();
    for (size_t at = 0; at < p_bytes.size(); at += step) {
      // The last piece may be shorter: 10 bytes in pieces of 7 arrive as 7 and 3.
      size_t n = std::min(step, p_bytes.size() - at);
      memcpy(c->buffer + c->bufferlen, p_bytes.data() + at, n);
      c->bufferlen += int32_t(n);
      // The terminator is rewritten after every piece and is not counted in bufferlen, so the next
      // piece overwrites it.
      c->buffer[c->bufferlen] = 0;
      // One piece can complete several commands, so the buffer is drained before more bytes are
      // added. A result of 0 means a whole command stands at the front, custom_commandlen bytes
      // long. It is copied out before the truncation removes it, and the length test ends the loop
      // once nothing is left.
      while (c->bufferlen > 0 && instructions_check_for_whole_command(&cons_, 0) == 0) {
        out.emplace_back(c->buffer, size_t(c->custom_commandlen));
        brasko_cons_truncate_command(&cons_, 0, 1);
      }
    }
    *p_rest = std::string(c->buffer, size_t(c->bufferlen));
    return out;
  }
  brasko_connections_object cons_{};
};

// A semicolon inside single or double quotes is plain text, and a quote of the other kind does not
// close the string. In the .w; .d; case the line ends behind a command do not show up in the next
// one, and the text with the open quote stays buffered. Empty input yields neither a command nor a
// rest.
TEST_F(StavloFraming, SemicolonsEndCommandsOnlyOutsideQuotes) {
  struct Case {
    std::string bytes;
    std::vector<std::string> commands;
    std::string rest;
  };
  const Case cases[] = {
      {"select 'a;b';", {"select 'a;b';"}, ""},
      {"select \"a;b\";", {"select \"a;b\";"}, ""},
      {"update emp set dn='a;delete from clocking;' where id=1;",
       {"update emp set dn='a;delete from clocking;' where id=1;"}, ""},
      {"select 'it''s;';.w;", {"select 'it''s;';", ".w;"}, ""},
      {"select '\"';select 1;", {"select '\"';", "select 1;"}, ""},
      {".w;\r\n.d;\r\nselect 'open", {".w;", ".d;"}, "select 'open"},
      {"", {}, ""},
      {"select 1", {}, "select 1"},
  };
  for (const Case& c : cases) {
    std::string rest;
    EXPECT_EQ(frame(c.bytes, &rest), c.commands) << c.bytes;
    EXPECT_EQ(rest, c.rest) << c.bytes;
  }
}

// Comments, bracketed and backquoted names and trigger bodies hide semicolons too, and the
// apostrophe in "-- it's" opens no string. A line comment without a line end keeps its semicolon
// hidden, so that text waits in the buffer. Line ends at the very front stay part of the first
// command, and a lone semicolon counts as a command.
TEST_F(StavloFraming, CommandsEndWhereTheDatabaseEndsAStatement) {
  // Four semicolons, of which only the one after "end" closes the statement: the others end a
  // statement of the body, sit inside 'x;' or end the second body statement.
  const std::string trigger =
      "create trigger tr after insert on emp begin delete from card; update emp set dn='x;'; end;";
  struct Case {
    std::string bytes;
    std::vector<std::string> commands;
    std::string rest;
  };
  const Case cases[] = {
      {trigger + "select 1;", {trigger, "select 1;"}, ""},
      {"select 1 -- it's\n;select 2;", {"select 1 -- it's\n;", "select 2;"}, ""},
      {"select 1 /* it's ; */;", {"select 1 /* it's ; */;"}, ""},
      {"select [a;b] from t;", {"select [a;b] from t;"}, ""},
      {"select `a;b` from t;.w;", {"select `a;b` from t;", ".w;"}, ""},
      {"select 1 -- open;", {}, "select 1 -- open;"},
      {"create trigger tr after insert on emp begin delete from card;",
       {},
       "create trigger tr after insert on emp begin delete from card;"},
      {"\r\n.s12:00:00 19/12/2026;", {"\r\n.s12:00:00 19/12/2026;"}, ""},
      {"\r.w;;", {"\r.w;", ";"}, ""},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t(0), size_t(1), size_t(7)}) {
      SCOPED_TRACE(testing::Message() << c.bytes << " in pieces of " << piece);
      std::string rest;
      EXPECT_EQ(frame(c.bytes, &rest, piece), c.commands);
      EXPECT_EQ(rest, c.rest);
    }
  }
}

// db_ is the handle given to the service's functions, while exec() changes the same file through a
// connection of its own. TearDown closes db_ before root_ is destroyed, so the handle is gone
// before the directory is removed.
class StavloSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = root_.create_database("/var/local/data/varnclock.db");
    ASSERT_EQ(vindle_db_init(&db_, path_.c_str()), 0);
  }
  void TearDown() override { vindle_db_kill(&db_); }
  // The Db is a temporary, destroyed at the end of the statement, so it does not outlive the call.
  void exec(const std::string& p_sql) { testkit::Db(path_).exec(p_sql); }
  // p_n is in network byte order, as in_addr holds it, so it is passed on unswapped. Sixteen bytes
  // fit the longest dotted address, 15 characters and the terminator. The result is copied into a
  // string before the local buffer goes away.
  static std::string ip(uint32_t p_n) {
    char b[16];
    in_addr a{p_n};
    return inet_ntop(AF_INET, &a, b, sizeof b);
  }
  testkit::TempRoot root_;
  std::string path_;
  sqlite3* db_ = nullptr;
};

// A missing row and a NULL column differ: without a row sport is 5123, with sport NULL it is 0.
// Likewise NULL turns the idle time-out into 0 and not 6000. A sip that is no dotted address loads
// as all zeros without failing the load, and the secure switches with an empty host and port 0
// leave the plain addresses in place.
TEST_F(StavloSettings, LoadsTakeTheRowOrTheDefaults) {
  struct Case {
    const char* name;
    const char* sql;
    std::string server;
    int sport;
    std::string client;
    int cport;
    int idle, retry, quiet;
  };
  const Case cases[] = {
      {"empty table", "delete from thisdev;", "127.0.0.1", 5123, "127.0.0.1", 999, 6000, 900, 0},
      {"plain row", "update thisdev set sip='127.4.5.6', sport=6000, cip='127.0.0.9', cport=7000, "
                    "idletimeout=30, retryclientconnect=3, quietconnection=1;",
       "127.4.5.6", 6000, "127.0.0.9", 7000, 30, 3, 1},
      {"sport NULL", "update thisdev set sport=NULL;", "127.0.0.1", 0, "127.0.0.1", 999, 6000, 900, 0},
      {"sip not dotted", "update thisdev set sip='nohost';", "0.0.0.0", 5123, "127.0.0.1", 999, 6000, 900, 0},
      {"secure, empty ssip", "update thisdev set sson=1, ssip='', ssport=0;", "127.0.0.1", 5123,
       "127.0.0.1", 999, 6000, 900, 0},
      {"client tunnel", "update thisdev set cson=1, csip='', csport=0;", "127.0.0.1", 5123, "127.0.0.1",
       999, 6000, 900, 0},
      {"NULL numbers read 0", "update thisdev set idletimeout=NULL, retryclientconnect=NULL;",
       "127.0.0.1", 5123, "127.0.0.1", 999, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new row with just its id gives every other column the schema's default, so no case sees
    // values set by an earlier one.
    exec("delete from thisdev; insert into thisdev (id) values (1);");
    exec(c.sql);
    ASSERT_EQ(sqlbits_load_thisdev(db_), 0);
    EXPECT_EQ(ip(gServerIPuint32), c.server);
    EXPECT_EQ(gServerPort, c.sport);
    EXPECT_EQ(ip(gClientIPuint32), c.client);
    EXPECT_EQ(gClientPort, c.cport);
    EXPECT_EQ(gIdleTimeout, c.idle);
    EXPECT_EQ(gRetryClientConnect, c.retry);
    EXPECT_EQ(int(gQuiet), c.quiet);
  }
  // A missing column makes the query fail to start.
  // A missing column makes the query fail to start (on a fresh handle, as
  // at start-up).
  exec("alter table thisdev drop column keepaliveprobes;");
  vindle_db_kill(&db_);
  ASSERT_EQ(vindle_db_init(&db_, path_.c_str()), 0);
  EXPECT_EQ(sqlbits_load_thisdev(db_), 1);
}

// The serial number set here has to turn up both in _info and in the ds column of the clocking.
TEST_F(StavloSettings, VersionRowAndInformationClocking) {
  gSerialNumber = 123;
  ASSERT_EQ(sqlbits_write_stavlo_version(db_), 0);
  testkit::Db db(path_);
  EXPECT_EQ(db.int64("select stavloversion from _info where id=1"), 3029);
  EXPECT_EQ(db.int64("select serial from _info where id=1"), 123);
  ASSERT_EQ(sqlbits_add_info_clocking(db_, 104, "-7", 0, 5, "it's"), 0);
  // Joining with || gives NULL as soon as one part is NULL, so this one comparison also proves
  // that all seven columns are filled. The apostrophe in "it's" must arrive unchanged in dt2.
  EXPECT_EQ(db.text("select en || '|' || ty || '|' || ds || '|' || dt1 || '|' || dt2 || '|' || aid "
                    "|| '|' || stat from clocking"),
            "-7|104|123|5|it's|-1|2");
  // A null handle is reported as 1, the same result as the failed write after the table is
  // dropped.
  EXPECT_EQ(sqlbits_add_info_clocking(nullptr, 104, "-7", 0, 5, ""), 1);
  exec("drop table _info;");
  EXPECT_EQ(sqlbits_write_stavlo_version(db_), 1);
}

// Reading the file also sets gGreeting, which carries the number as eight hex digits: 00123abc
// reads as 123, which is 7b. Text that starts with a letter gives 0, and so does 4294967296, which
// is 2^32 and too large for 32 bits. A missing file gives -1, which keeps it apart from a file
// without a number.
TEST(StavloSerial, FirstLineDigitsMakeTheNumberAndTheGreeting) {
  testkit::TempRoot root;
  struct Case {
    const char* text;
    int32_t serial;
    const char* greeting;
  };
  const Case cases[] = {{"00123abc\n", 123, "ATC0000007b\r\n"},
                        {"abc123\n", 0, "ATC00000000\r\n"},
                        {"4294967296\n", 0, "ATC00000000\r\n"}};
  for (const Case& c : cases) {
    root.write_file("/var/local/data/SerialNumber.txt", c.text);
    EXPECT_EQ(instructions_read_serial_number("/var/local/data/SerialNumber.txt"), c.serial);
    EXPECT_EQ(std::string(gGreeting), c.greeting);
  }
  EXPECT_EQ(instructions_read_serial_number("/var/local/data/none.txt"), -1);
}

// The scheduler's settings and counters are globals, so SetUp puts each one it relies on to a
// known value. The waits are in seconds while the clock moves in milliseconds. clock_ is a member
// and therefore already frozen when SetUp resets the scheduler.
class StavloScheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    gClientPort = 999;
    gRetryClientConnect = 3;
    gWaitIdealMin = 1;
    gWaitMax = 3;
    gCountIdealMin = 1;
    gCountMax = 10;
    gConnectionInterval = 0;
    instructions_reset_scheduler();
    gMakeClientConnection = 0;
    gDataAvailableCount = 0;
  }
  int64_t now() const { return timebase_mono_ms(); }
  // Asks at the frozen time, so the answer changes only when a test moves the clock or the state.
  // p_new receives the second result, whether a new connection is asked for.
  bool due(int* p_new = nullptr) {
    int fresh = 0;
    int r = check_if_client_connection_needed(now(), &fresh);
    if (p_new) *p_new = fresh;
    return r != 0;
  }
  // The count is set by hand and handled at once, so no real signal is raised and each call adds
  // exactly one notice.
  void notice() {
    gSignalCustom01Count = 1;
    instructions_manage_data_available(nullptr, nullptr);
  }
  testkit::FakeClock clock_{1700000000};
};

// Both limits are inclusive. With a quiet time of 1 s the answer is no at 999 ms and yes at 1000
// ms.
TEST_F(StavloScheduler, NoticesGatherUntilQuietOrTheLimit) {
  EXPECT_FALSE(due());
  // Quiet for waitidealmin after a notice.
  notice();
  EXPECT_FALSE(due());
  clock_.advance_ms(999);
  EXPECT_FALSE(due());
  clock_.advance_ms(1);
  EXPECT_TRUE(due());
  // A notice every 0.5 s: the connection comes waitmax after the first.
  gDataAvailableCount = 0;
  // The count was just zeroed, so this notice opens a new batch and the 3 s limit runs from here.
  // The loop adds notices at 500 to 2500 ms, each restarting the quiet second, and at 3000 ms the
  // limit wins.
  notice();
  for (int i = 0; i < 5; ++i) {
    clock_.advance_ms(500);
    notice();
    EXPECT_FALSE(due()) << i;
  }
  clock_.advance_ms(500);
  EXPECT_TRUE(due());
  // Ten together: at once.
  gDataAvailableCount = 0;
  // The clock stands still here, so only the count reaching gCountMax can make the connection due.
  for (int i = 0; i < 10; ++i) notice();
  EXPECT_TRUE(due());
}

// A forced request is due with no notice at all and asks for a new connection.
TEST_F(StavloScheduler, ForcedRetryGapAndNoClient) {
  gMakeClientConnection = 1;
  int fresh = 0;
  EXPECT_TRUE(due(&fresh));
  EXPECT_EQ(fresh, 1);
  // A failed connect holds every attempt for the retry gap, notices or not.
  brasko_connections_object cons{};
  ASSERT_EQ(brasko_cons_init(&cons, 1, 100, 1), 0);
  gClientIPuint32 = htonl(0x7f000001);
  gClientPort = 1;  // nobody listens on port 1
  manage_new_or_reuse_connections(&cons, now(), nullptr, 1);
  // The table goes away before the checks, so the retry gap has to live in the scheduler and not
  // in the connection.
  brasko_cons_kill(&cons);
  // Ten notices would normally be due at once, which shows that the gap outranks them. It ends at
  // exactly 3000 ms.
  for (int i = 0; i < 10; ++i) notice();
  EXPECT_FALSE(due());
  clock_.advance_ms(2999);
  EXPECT_FALSE(due());
  clock_.advance_ms(1);
  EXPECT_TRUE(due());
  // .C clears the gap.
  clock_.advance_ms(0);
  instructions_request_connect_back();
  EXPECT_TRUE(due(&fresh));
  EXPECT_EQ(fresh, 1);
  // Port 0 means there is no client: the request made just above is dropped and not kept for
  // later, so its flag reads 0.
  gClientPort = 0;
  EXPECT_FALSE(due());
  EXPECT_EQ(gMakeClientConnection, 0);
}

TEST_F(StavloScheduler, WallClockJumpsMoveNoDeadline) {
  notice();
  // The wall clock leaps by 100 million seconds while the monotonic value equals the one FakeClock
  // starts with. A deadline taken from wall time would have passed long ago.
  timebase_fake(int64_t(1800000000) * 1000000, int64_t(1000000000) + 0);
  // The monotonic clock stood still: still quiet-waiting.
  EXPECT_FALSE(due());
}

TEST_F(StavloScheduler, IntervalCountsANotice) {
  gConnectionInterval = 3600;
  // SetUp reset the scheduler with interval 0, so it is reset again now that 3600 is set, and the
  // interval counts from this moment.
  instructions_reset_scheduler();
  gMakeClientConnection = 0;
  gDataAvailableCount = 0;
  EXPECT_EQ(instructions_interval_reached(), 0);
  clock_.advance_s(3600);
  EXPECT_EQ(instructions_interval_reached(), 1);
  EXPECT_EQ(gDataAvailableCount, 1);
  EXPECT_TRUE(due());  // no deadline pending: on the same pass
}

}  // namespace
