// The service binary against the PC end over loopback TCP: greeting and
// answer, framing, dot commands with their bytes and signals, the SQL
// pass-through and its XML replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pclink.h"
#include "service_rig.h"

namespace {

using sim::Answer;
using sim::PcClient;
using sim::Reply;

// One service process and one database serve the whole suite, so rows, signals and log text carry
// over from test to test. The tests lean on gtest's default order of definition: the framing test
// expects exactly three clocking rows, which holds before the set-time test adds more, and the
// reboot test has to come last because it ends the service.
class StavloProtocol : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new rig::Service();
    // Two of the three clocking rows have pc 0. That is the 2 expected later from .d; and from the
    // count over pc=0, so changing these rows changes those results.
    svc_->db().exec(
        "insert into clocking (id, pc, en, ty) values (1, 0, 'a', 0), (2, 0, 'b', 0), (3, 1, 'c', 0);"
        "insert into emp (id, dn) values (1, 'x');");
    svc_->start_receiver();
    ASSERT_TRUE(svc_->start());
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // A fatal failure here makes gtest skip the test body, so once the service is gone the tests
  // fail at once with its logs instead of running into timeouts.
  void SetUp() override { ASSERT_GT(svc_->pid, 0) << svc_->logs(); }
  static rig::Service* svc_;
};
rig::Service* StavloProtocol::svc_ = nullptr;

TEST_F(StavloProtocol, GreetingCarriesTheSerialAndTheAnswerOpensTheLink) {
  struct Case {
    const char* name;
    Answer how;
    bool served;
  };
  for (const Case& c : {Case{"right", Answer::right, true}, Case{"split 3+2", Answer::split, true},
                        Case{"wrong", Answer::wrong, false}}) {
    SCOPED_TRACE(c.name);
    PcClient pc;
    ASSERT_TRUE(pc.connect(svc_->address, svc_->port));
    ASSERT_TRUE(pc.read_greeting());
    // The serial travels as eight hexadecimal digits: 7b is 7 * 16 + 11 = 123, the value the .w;
    // row gives in decimal.
    EXPECT_EQ(pc.greeting(), "ATC0000007b\r\n");
    EXPECT_EQ(pc.serial(), 123u);
    ASSERT_TRUE(pc.answer(c.how));
    if (c.served) {
      Reply r = pc.command(".w;");
      ASSERT_TRUE(r.complete) << r.raw;
      ASSERT_EQ(r.rows.size(), 1u);
      EXPECT_EQ(r.rows[0]["serial"], "123");
    } else {
      EXPECT_TRUE(pc.closed_by_peer(5000));
      // A wrong answer is met with a plain close: no error text reaches the peer.
      EXPECT_EQ(pc.read_for(0), "");
      // The address is kept out for a while after a wrong answer.
      PcClient again;
      ASSERT_TRUE(again.connect(svc_->address, svc_->port));
      EXPECT_FALSE(again.read_greeting(500));
      // Besides proving that the refusal ends, this wait lets the following tests connect from the
      // same address again. Each attempt uses a new client, as a refused connection cannot be
      // reused.
      ASSERT_TRUE(testkit::wait_for([&] {
        PcClient later;
        return later.connect(svc_->address, svc_->port) && later.read_greeting(300);
      }, 10000, 200));
    }
  }
}

// Only the server tunnel's own port reads a PROXY line: on the plain port
// it is a wrong answer, held against the sender's real address.
TEST_F(StavloProtocol, APlainConnectionsProxyLineIsNotTrusted) {
  // Random loopback addresses keep the refusal this test provokes away from the address the other
  // tests connect from. The loop draws again until the two differ, since equal ones could not show
  // which address was held to account.
  std::string sender = sim::random_loopback_address(), named;
  do named = sim::random_loopback_address(); while (named == sender);
  PcClient liar;
  ASSERT_TRUE(liar.connect(svc_->address, svc_->port, 5000, sender));
  ASSERT_TRUE(liar.read_greeting());
  ASSERT_TRUE(liar.send_raw("PROXY TCP4 " + named + " " + svc_->address + " 40000 " +
                            std::to_string(svc_->port) + "\r\n"));
  EXPECT_TRUE(liar.closed_by_peer(5000));
  PcClient again;
  ASSERT_TRUE(again.connect(svc_->address, svc_->port, 5000, sender));
  EXPECT_FALSE(again.read_greeting(500));
  // The address named in the PROXY line is still greeted and served, which shows that the refusal
  // followed the socket's address and not the text.
  PcClient other;
  ASSERT_TRUE(other.connect(svc_->address, svc_->port, 5000, named));
  ASSERT_TRUE(other.read_greeting());
  ASSERT_TRUE(other.answer());
  EXPECT_EQ(other.command(".w;").rows.at(0).at("serial"), "123");
  EXPECT_NE(svc_->logs().find("Connection from " + sender + " refused"), std::string::npos);
}

TEST_F(StavloProtocol, AnswerWithACommandAndCommandsBeforeTheAnswer) {
  PcClient pc;
  ASSERT_TRUE(pc.connect(svc_->address, svc_->port) && pc.read_greeting());
  // A copy of the expected answer is needed only for the log search at the end. That search uses
  // its first three characters, so a partly logged answer would be found as well.
  char answer[PCLINK_ANSWER_LEN + 1];
  pclink_answer(answer);
  // The command arrives together with the answer, so the bytes behind the answer must be kept and
  // run as the first command. The capital W also shows that .W; does the same as .w;.
  ASSERT_TRUE(pc.answer(Answer::with_command, ".W;"));
  Reply r = pc.read_reply();
  ASSERT_EQ(r.rows.size(), 1u) << r.raw;
  EXPECT_EQ(r.rows[0]["serial"], "123");

  PcClient early;
  ASSERT_TRUE(early.connect(svc_->address, svc_->port) && early.read_greeting());
  // A complete SQL statement sent in place of the answer gets the connection closed instead of
  // being run.
  ASSERT_TRUE(early.send("select 1;"));
  EXPECT_TRUE(early.closed_by_peer(5000));
  // The answer is never logged.
  EXPECT_EQ(svc_->logs().find(std::string(answer, 3)), std::string::npos);
}

TEST_F(StavloProtocol, FramingEndsCommandsOnlyOutsideQuotes) {
  PcClient pc;
  ASSERT_TRUE(svc_->open(pc));
  struct Case {
    const char* name;
    std::string command;
    // Offsets at which the command is cut into separate sends: {3, 9} turns "select 42 as a;" into
    // "sel", "ect 42" and " as a;".
    std::vector<size_t> split;
    bool crlf;
    int code;
    std::string value;  // of column a in the first row
  };
  // The double-quoted case relies on SQLite reading a quoted name that matches no column as a
  // string. In 'it''s;' the doubled quote leaves the string open, so the semicolon behind it must
  // not end the command.
  const Case cases[] = {
      {"single-quoted ;", "select 'a;b' as a;", {}, false, 0, "a;b"},
      {"double-quoted ;", "select \"a;b\" as a;", {}, false, 0, "a;b"},
      {"doubled quote", "select 'it''s;' as a;", {}, false, 0, "it's;"},
      {"split", "select 42 as a;", {3, 9}, false, 0, "42"},
      {"CR LF around", "select 7 as a;", {}, true, 0, "7"},
      {"CR LF CR LF before", "\r\n\r\nselect 8 as a;", {}, false, 0, "8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pc.send(c.command, c.split, c.crlf));
    Reply r = pc.read_reply();
    ASSERT_TRUE(r.complete) << r.raw;
    EXPECT_EQ(r.code, c.code) << r.raw;
    if (!c.value.empty()) {
      ASSERT_EQ(r.rows.size(), 1u) << r.raw;
      EXPECT_EQ(r.rows[0]["a"], c.value);
    }
  }
  // The quote that would have hidden a second statement keeps it inside.
  ASSERT_TRUE(pc.send("update emp set dn='a;delete from clocking;' where id=1;"));
  EXPECT_EQ(pc.read_reply().code, 0);
  // Still the three rows from the suite's set-up: the delete inside the quotes was stored as text
  // and not run.
  EXPECT_EQ(svc_->db().int64("select count(*) from clocking"), 3);
  EXPECT_EQ(svc_->db().text("select dn from emp where id=1"), "a;delete from clocking;");
  // A lone ';' is too small; the link stays.
  Reply small = pc.command(";");
  EXPECT_EQ(small.raw, PCLINK_RESULT_PACKET_TOO_SMALL);
  EXPECT_EQ(pc.command(".w;").rows.size(), 1u);
}

TEST_F(StavloProtocol, FramingEndsCommandsWhereTheDatabaseEndsAStatement) {
  PcClient pc;
  ASSERT_TRUE(svc_->open(pc));
  // The tables are made through the test's own database connection, so the link carries just the
  // statements whose framing is under test.
  svc_->db().exec("create table tg_src (id integer primary key); create table tg_log (v text);");
  struct Case {
    const char* name;
    std::string command;
    std::vector<size_t> split;
    std::string value;  // of column a in the only row
  };
  // Comments, brackets and backquotes can each hide a quote or a semicolon from a simple scan. The
  // cut at 8 falls right after the opening backquote, so the scanner has to remember between reads
  // that it is inside a name.
  const Case cases[] = {
      {"apostrophe in a line comment", "select 5 as a -- it's\n;", {}, "5"},
      {"apostrophe and ; in a block comment", "select 6 as a /* it's; */;", {}, "6"},
      {"; in brackets", "select [a;b].v as a from (select 9 as v) as [a;b];", {}, "9"},
      {"; in backquotes", "select `q;r`.v as a from (select 10 as v) as `q;r`;", {8, 20}, "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pc.send(c.command, c.split));
    Reply r = pc.read_reply();
    ASSERT_TRUE(r.complete) << r.raw;
    EXPECT_EQ(r.code, 0) << r.raw;
    ASSERT_EQ(r.rows.size(), 1u) << r.raw;
    EXPECT_EQ(r.rows[0]["a"], c.value);
  }
  // A trigger body's statements travel as one command, also in pieces.
  ASSERT_TRUE(pc.send("create trigger tg after insert on tg_src begin "
                      "insert into tg_log values ('a;'); insert into tg_log values ('b'); end;",
                      {50, 70}));
  Reply made = pc.read_reply();
  EXPECT_EQ(made.code, 0) << made.raw;
  EXPECT_EQ(pc.command("insert into tg_src values (1);").code, 0);
  // Both inserts ran from one firing of the trigger and the first kept its semicolon, so the body
  // arrived whole.
  EXPECT_EQ(svc_->db().text("select group_concat(v, '|') from tg_log"), "a;|b");
  EXPECT_EQ(pc.command(".w;").rows.size(), 1u);
}

TEST_F(StavloProtocol, AttachNeedsTheLiteralEmptyName) {
  PcClient pc;
  ASSERT_TRUE(svc_->open(pc));
  // Another database the service could open.
  const std::string file = svc_->root.path("/var/local/data/other.db");
  // The other file exists and holds a row before the attempts, so a refusal cannot come from a
  // missing file and a delete that got through would show in the count.
  testkit::Db(file).exec("create table kept (v text); insert into kept values ('mine');");
  struct Case {
    const char* name;
    std::string command;
    int code;
  };
  // Code 23 is SQLITE_AUTH. The authorizer gets the literal name as text and refuses it for not
  // being empty; the computed names come as null and are refused for that. VACUUM attaches a
  // literal empty name, which passes.
  const Case cases[] = {
      {"literal name", "attach '" + file + "' as x;", 23},
      {"concatenated name", "attach '" + file + "' || '' as x;", 23},
      {"name from a function", "attach replace('" + file + "', 'q', 'q') as x;", 23},
      {"name from a subquery", "attach (select '" + file + "') as x;", 23},
      {"blob name", "attach cast('" + file + "' as blob) as x;", 23},
      {"vacuum's own empty name", "vacuum main;", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = pc.command(c.command);
    ASSERT_TRUE(r.complete) << r.raw;
    EXPECT_EQ(r.code, c.code) << r.raw;
  }
  // Nothing stayed attached to reach the other file through.
  EXPECT_NE(pc.command("delete from x.kept;").code, 0);
  EXPECT_EQ(testkit::Db(file).int64("select count(*) from kept"), 1);
}

// Some commands reply, some only signal and some do neither, so each case checks the bytes and the
// signals together.
TEST_F(StavloProtocol, DotCommandsReplyAndSignal) {
  PcClient pc;
  ASSERT_TRUE(svc_->open(pc));
  struct Case {
    const char* command;
    std::string reply_begins;  // "" no reply at all
    std::vector<int> signals;
  };
  const Case cases[] = {
      {".w;", PCLINK_XML_DECL "\r\n<result code=\"0\" message=\"Okay\">\r\n<table>\r\n<row>\r\n<serial>123</serial>\r\n", {}},
      {".d;", "<da>2</da>", {}},
      {".D;", "<da>2</da>", {}},
      {".N;", "", {}},
      {".Q;", "", {}},
      {".X;", "", {}},
      {".C;", "", {}},
      {".K;", "", {38}},
      {".O;", "", {37}},
      {".R;", "", {35}},
      {".g;", PCLINK_XML_DECL "\r\n<result code=\"0\" message=\"Okay\">\r\n<table>\r\n<row>\r\n<h>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The signal list grows over the whole suite, so a case compares it with the earlier list plus
    // its own signals, which catches a wrong number or order too.
    std::vector<int> before = svc_->signals();
    ASSERT_TRUE(pc.send(c.command));
    // A silent command is given 400 ms in which a stray reply could arrive; for the others nothing
    // is waited for here, and the reply is read below.
    std::string got = pc.read_for(c.reply_begins.empty() ? 400 : 0);
    if (!c.reply_begins.empty()) {
      // The second character tells the bare <da> notice from an XML reply. The two need different
      // readers, since the notice has no result element around it.
      if (c.reply_begins[0] == '<' && c.reply_begins[1] == 'd') {
        int n = -1;
        ASSERT_TRUE(pc.read_notice(&n)) << got;
        EXPECT_EQ(n, 2);
      } else {
        Reply r = pc.read_reply();
        EXPECT_EQ(r.raw.substr(0, c.reply_begins.size()), c.reply_begins);
      }
    } else {
      EXPECT_EQ(got, "");
    }
    std::vector<int> want = before;
    want.insert(want.end(), c.signals.begin(), c.signals.end());
    EXPECT_TRUE(testkit::wait_for([&] { return svc_->signals() == want; }, 3000));
  }
}

TEST_F(StavloProtocol, SetTimeMovesTheClockWritesTheRowAndRefreshes) {
  PcClient pc;
  ASSERT_TRUE(svc_->open(pc));
  struct Case {
    const char* command;
    bool valid;
    long long t;
  };
  // The date is day-month-year in UTC: 12:30:00 on 1 February 2024 is 1706790600. Month 13 of 2023
  // is accepted and becomes 1 January 2024, 1704067200, whereas a missing part or a letter in the
  // time is refused.
  const Case cases[] = {
      {".S12:30:00 01-02-2024;", true, 1706790600},
      {".S12:30;", false, 0},
      {".S12:3x:00 01-02-2024;", false, 0},
      {".S00:00:00 01-13-2023;", true, 1704067200},  // month 13 carries into January
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    size_t signals = svc_->signals().size();
    long long rows = svc_->db().int64("select count(*) from clocking where ty=104");
    std::string calls = svc_->file("/hwclock.calls");
    Reply r = pc.command(c.command);
    ASSERT_TRUE(r.complete) << r.raw;
    if (c.valid) {
      ASSERT_EQ(r.rows.size(), 1u) << r.raw;
      long long t = std::stoll(r.rows[0]["t"]);
      // The clock runs on between setting and reading it, so the reported time may lie up to ten
      // seconds past the requested one, but not before it.
      EXPECT_GE(t, c.t);
      EXPECT_LT(t, c.t + 10);
      EXPECT_EQ(r.rows[0]["gd"], "0");
      EXPECT_EQ(svc_->db().int64("select count(*) from clocking where ty=104"), rows + 1);
      EXPECT_EQ(svc_->db().int64("select dt1 from clocking where ty=104 order by id desc limit 1"), 5);
      // The peer's address (the client connects from 127.0.0.1), then the date texts.
      EXPECT_EQ(svc_->db().text("select substr(dt2, 1, 16) from clocking where ty=104 order by id desc limit 1"),
                "127.0.0.1  date:");
      // Exactly one more hwclock call is recorded, with -w to copy the system time to the hardware
      // clock and -u to keep that in UTC. A refused time adds none.
      EXPECT_EQ(svc_->file("/hwclock.calls"), calls + "-w -u\n");
    } else {
      EXPECT_EQ(r.raw, PCLINK_RESULT_INVALID_TIME);
      EXPECT_EQ(svc_->db().int64("select count(*) from clocking where ty=104"), rows);
      EXPECT_EQ(svc_->file("/hwclock.calls"), calls);
    }
    // This stands outside the branch on purpose: a refused time also sends one signal, though it
    // changes neither the clock nor the table.
    EXPECT_TRUE(testkit::wait_for([&] { return svc_->signals().size() == signals + 1; }, 3000));
  }
}

TEST_F(StavloProtocol, UpdateReportsWhetherTheProgramStarted) {
  PcClient pc;
  ASSERT_TRUE(svc_->open(pc));
  char want[200];
  snprintf(want, sizeof want, PCLINK_RESULT_DONE_FMT, 1);
  // No update program exists yet under the root, so the reply reports 1; once the script below is
  // in place the same command reports 0.
  EXPECT_EQ(pc.command(".U;").raw, want);
  // The update program is the maker's, at its own path under the root.
  svc_->root.write_file("/usr/local/bin/newlatch", "#!/bin/sh\ntouch '" + svc_->root.path("/latched") + "'\n", 0755);
  snprintf(want, sizeof want, PCLINK_RESULT_DONE_FMT, 0);
  EXPECT_EQ(pc.command(".u;").raw, want);
  // The reply tells only that the program was started, so the file it touches may appear later and
  // has to be waited for.
  EXPECT_TRUE(testkit::wait_for([&] { return svc_->root.exists("/latched"); }, 5000));
}

TEST_F(StavloProtocol, SqlRepliesStreamAsXml) {
  PcClient pc;
  ASSERT_TRUE(svc_->open(pc));
  // Larger than the 65536-byte row buffer, which needs at least nine steps of 4096 bytes to hold
  // this one value, and past the 32768-byte batch limit, so the row is sent before the footer.
  std::string big(100000, 'z');
  svc_->db().exec("create table if not exists t (id integer primary key, v text);"
                  "insert into t values (1, '" + big + "'), (2, 'a<b & \"c\"');");
  struct Case {
    const char* name;
    std::string command;
    int code;
    std::string message;  // "" any
    int rows;
    std::string column, value;  // of the first row, when given
  };
  // Code 1 is SQLite's general error, 19 a constraint failure and 23 a refusal by the authorizer.
  // VACUUM INTO fails with 23 because it attaches its target under a name that is not empty. The
  // NULL case has a row but no column to look up, since a NULL writes no element.
  const Case cases[] = {
      {"select", "select 1 as a;", 0, "Okay", 1, "a", "1"},
      {"negative", "select -42 as a;", 0, "Okay", 1, "a", "-42"},
      {"largest integer", "select 9223372036854775807 as a;", 0, "Okay", 1, "a", "9223372036854775807"},
      {"real", "select 1.5 as a;", 0, "Okay", 1, "a", "1.5"},
      {"null only", "select null as a;", 0, "Okay", 1, "", ""},
      {"no match", "update emp set dn='q' where id=99;", 0, "Okay", 0, "", ""},
      {"missing table", "select * from nosuch;", 1, "no such table: nosuch", 0, "", ""},
      {"unique", "insert into emp (id) values (1);", 19, "UNIQUE constraint failed: emp.id", 0, "", ""},
      {"syntax", "selec 1;", 1, "near \"selec\": syntax error", 0, "", ""},
      {"markup", "select v from t where id=2;", 0, "Okay", 1, "v", "a<b & \"c\""},
      {"100000 bytes", "select v from t where id=1;", 0, "Okay", 1, "v", big},
      {"count(*)", "select count(*) from clocking where pc=0;", 0, "Okay", 1, "count(*)", "2"},
      {"attach", "attach '/tmp/x.db' as x;", 23, "", 0, "", ""},
      {"vacuum into", "vacuum into '/tmp/x.db';", 23, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = pc.command(c.command);
    ASSERT_TRUE(r.complete) << r.raw.substr(0, 300);
    EXPECT_EQ(r.code, c.code) << r.raw.substr(0, 300);
    if (!c.message.empty()) {
      EXPECT_EQ(r.message, c.message);
    }
    // The count in the footer and the rows parsed from the body are checked apart, so a lost row
    // shows even when the footer is right.
    EXPECT_EQ(r.rows_reported, c.rows);
    EXPECT_EQ(int(r.rows.size()), c.rows);
    if (!c.column.empty()) {
      EXPECT_EQ(r.rows[0][c.column], c.value);
    }
  }
  // A NULL value leaves nothing between the row tags; markup is escaped on the wire.
  EXPECT_NE(pc.command("select null as a;").raw.find("<row>\r\n</row>\r\n"), std::string::npos);
  EXPECT_NE(pc.command("select v from t where id=2;").raw.find("<v>a&lt;b &amp; &quot;c&quot;</v>"),
            std::string::npos);
  EXPECT_NE(pc.command("selec 1;").raw.find("message=\"near &quot;selec&quot;: syntax error\""),
            std::string::npos);
  EXPECT_FALSE(svc_->root.exists("/tmp/x.db"));
  EXPECT_EQ(pc.command("vacuum;").code, 0);
}

// A reply split over writes waits for the peer's delayed acknowledgement
// before its last piece: short replies leave in one segment.
TEST_F(StavloProtocol, ShortRepliesLeaveInOneWrite) {
  PcClient pc;
  ASSERT_TRUE(svc_->open(pc));
  // These cover rows, no rows and an error. In each the head and any rows wait in the buffer,
  // below the 32768 bytes that would force an early send, until the footer flushes everything in
  // one go.
  for (const char* command : {"select 1 as a;", "select id, en from clocking;",
                              "update emp set dn='q' where id=99;", "select * from nosuch;"}) {
    SCOPED_TRACE(command);
    // The count runs over the life of the connection, so the difference is what belongs to this
    // reply.
    int before = pc.data_segments_in();
    ASSERT_TRUE(pc.command(command).complete);
    EXPECT_EQ(pc.data_segments_in() - before, 1);
  }
}

TEST_F(StavloProtocol, SecretsNeverReachTheLogs) {
  PcClient pc;
  ASSERT_TRUE(svc_->open(pc));
  // Bit 4 of the debug value turns on the logging of received statements, without which the search
  // at the end would prove little.
  svc_->db().exec("update thisdev set debug=4;");
  EXPECT_EQ(pc.command("update thisdev set wlanpsk='Sekr3tPsk' where id=1;").code, 0);
  EXPECT_EQ(pc.command("select 'Sekr3tPass' as pass from nosuch;").code, 1);
  // SQLite quotes the second string in its syntax error, so here the secret sits in the message as
  // well as in the statement. The log line goes through redact_message, while the reply carries
  // the message unchanged.
  Reply bad = pc.command("update thisdev set wlanpsk = 'a' 'Sekr3tOops';");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.message.find("Sekr3tOops"), std::string::npos);  // the reply keeps it
  // A secret waiting in the buffer behind another command stays out too.
  ASSERT_TRUE(pc.send("select 1;update thisdev set wlanpsk='Sekr3tTwo' where id=1;"));
  EXPECT_EQ(pc.read_reply().code, 0);
  EXPECT_EQ(pc.read_reply().code, 0);
  // The service is shared, so debugging is switched off again for the tests that follow.
  svc_->db().exec("update thisdev set debug=0;");
  std::string logs = svc_->logs();
  // The test secrets share this beginning, so one search covers them. The masked wlanpsk=? checked
  // next proves that the statement was logged at all.
  EXPECT_EQ(logs.find("Sekr3t"), std::string::npos);
  EXPECT_NE(logs.find("wlanpsk=?"), std::string::npos);
}

TEST_F(StavloProtocol, APeerThatStopsReadingIsDropped) {
  PcClient slow;
  ASSERT_TRUE(svc_->open(slow));
  std::string big(2000, 'y');
  // The recursive query counts from 1 to 3000, giving 3000 rows of 2000 bytes, about 6 MB, which
  // is meant to be far more than the socket buffers take from a peer that does not read.
  svc_->db().exec("create table if not exists bulk (v text);"
                  "insert into bulk select '" + big + "' from (with recursive n(i) as (select 1 union all select i+1 from n where i < 3000) select i from n);");
  slow.stop_reading();
  ASSERT_TRUE(slow.send("select * from bulk;"));
  // The service gives up after one stalled send and serves others again.
  PcClient other;
  // send_text waits up to 20 seconds for room before it fails, so 60 seconds leave time for that
  // and for the next client to be served.
  ASSERT_TRUE(testkit::wait_for([&] {
    return svc_->open(other) && other.command(".w;", 2000).rows.size() == 1;
  }, 60000, 500));
  // The service closes with a zero linger time, which discards the unsent rest and resets the
  // connection instead of waiting for the peer.
  EXPECT_TRUE(slow.closed_by_peer(20000));
  EXPECT_NE(svc_->logs().find("The peer stopped taking the reply"), std::string::npos);
}

TEST_F(StavloProtocol, SlowReaderGetsEveryRow) {
  PcClient pc;
  ASSERT_TRUE(svc_->open(pc));
  pc.slow_reads(1, 512);
  Reply r = pc.command("select id, en from clocking order by id;");
  EXPECT_EQ(r.rows_reported, int(r.rows.size()));
  // At least three and not exactly three, because the set-time test adds rows to clocking.
  EXPECT_GE(r.rows.size(), 3u);
}

TEST_F(StavloProtocol, UnansweredConnectionsAreClosedAfterTenSeconds) {
  // The four clients are kept in the vector so that their connections are open and silent at the
  // same time.
  std::vector<std::unique_ptr<PcClient>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<PcClient>());
    ASSERT_TRUE(silent.back()->connect(svc_->address, svc_->port));
  }
  for (auto& s : silent) EXPECT_TRUE(s->closed_by_peer(20000));
  // A new client that is greeted and served shows that the silent connections no longer hold up
  // the service.
  PcClient pc;
  ASSERT_TRUE(svc_->open(pc));
  EXPECT_EQ(pc.command(".w;").rows.size(), 1u);
}

// Has to stay the last test, since the service exits in it. gtest runs tests in the order they are
// defined unless told to shuffle them.
TEST_F(StavloProtocol, ZZRebootRepliesClosesAndStillRunsTheRest) {
  PcClient pc;
  ASSERT_TRUE(svc_->open(pc));
  size_t signals = svc_->signals().size();
  // The three commands go out in one send, so the update is already waiting when .B; closes the
  // link. The row checked below shows that it still ran before the process ended.
  ASSERT_TRUE(pc.send(".B;update emp set dn='after' where id=1;.w;"));
  EXPECT_EQ(pc.read_reply().raw, PCLINK_RESULT_REBOOTING);
  EXPECT_TRUE(pc.closed_by_peer(5000));
  int code = rig::wait_exit(svc_->pid, 10000);
  // With the pid at -1, a test that came after this one would stop at the check in SetUp.
  if (code != -1000) svc_->pid = -1;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(svc_->db().text("select dn from emp where id=1"), "after");
  EXPECT_TRUE(svc_->root.exists("/rebooted"));
  EXPECT_TRUE(testkit::wait_for([&] { return svc_->signals().size() == signals + 1; }, 3000));
  EXPECT_EQ(svc_->signals().back(), 43);
}

}  // namespace
