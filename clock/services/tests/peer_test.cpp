// The peer query against a test peer speaking the service's side of the
// protocol on 127/8 port 5123, and the peer table in a real database.
#include "peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "libbrasko.h"
#include "libvindle.h"
#include "pclink.h"
#include "pcpeer.h"
#include "state.h"
#include "testkit/testkit.h"

namespace {

// Builds by hand the few structures the query needs and links them through vm_. The peer's address
// is passed in the registers ax to dx, as set_registers() leaves it.
class Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A shorter pause keeps the cases that wait for a silent peer quick. Pause, timeout and
    // environment are shared by the process, so TearDown sets them again.
    utils_set_peer_pause_ms(100);
    brasko_set_ConnectionTimeout_s(5);
    unsetenv(PCLINK_ANSWER_ENV);
    std::string path = root_.create_database();
    ASSERT_EQ(vindle_db_init(&gd_.db, path.c_str()), 0);
    us_.gs = &gs_;
    us_.gd = &gd_;
    vm_.us = &us_;
    vm_.xreg = &xreg_;
    vm_.reg = &reg_;
  }
  void TearDown() override {
    peer_.reset();
    vindle_db_kill(&gd_.db);
    utils_set_peer_pause_ms(1000);
    brasko_set_ConnectionTimeout_s(5);
    unsetenv(PCLINK_ANSWER_ENV);
  }

  // A peer on a free 127/8 address at the fixed service port.
  bool start_peer(const sim::PcPeerOptions& p_options) {
    // The port is fixed, so a clash can only be avoided by another address. Each of up to 20 tries
    // uses a new peer, and the registers are set only once one has started.
    for (int n = 0; n < 20; n++) {
      peer_ = std::make_unique<sim::PcPeer>(p_options);
      if (peer_->start(sim::random_loopback_address(), PCLINK_DEFAULT_PORT)) {
        aim_at(peer_->address());
        return true;
      }
    }
    return false;
  }
  void aim_at(const std::string& p_address) {
    in_addr a{};
    inet_pton(AF_INET, p_address.c_str(), &a);
    uint32_t h = ntohl(a.s_addr);
    set_registers(h >> 24, (h >> 16) & 255, (h >> 8) & 255, h & 255);
  }
  void set_registers(int p_a, int p_b, int p_c, int p_d) {
    xreg_.ax = p_a;
    xreg_.bx = p_b;
    xreg_.cx = p_c;
    xreg_.dx = p_d;
  }
  // A second connection to the same file, so results are checked apart from the handle under test.
  testkit::Db db() const { return testkit::Db(root_.path("/var/local/data/clock.db")); }

  testkit::TempRoot root_;
  globalstate_t gs_{};
  globaldata_t gd_{};
  unitedstates_t us_{};
  vm_xregisters_t xreg_{};
  vm_registers_t reg_{};
  vm_t vm_{};
  std::unique_ptr<sim::PcPeer> peer_;
};

// This has to be a macro, since GTEST_SKIP returns from the function it stands in and must leave
// the test body itself.
#define START_PEER(options) \
  if (!start_peer(options)) GTEST_SKIP() << "no free 127/8 address at the service port"

struct QueryCase {
  const char* name;
  sim::PcPeerOptions options;
  // The peer's serial on success. Otherwise a negative code tells how far the query got: -5 when
  // no valid greeting came, -7 when the command went out but no usable reply followed.
  int32_t result;
  const char* logged;       // a line the failure must leave, or ""
  int commands;             // commands the peer saw
};

// The options are reset to their defaults before each change, so a case differs from the plain one
// only in what is set just above it.
std::vector<QueryCase> query_cases() {
  std::vector<QueryCase> cases;
  sim::PcPeerOptions o;
  cases.push_back({"plain", o, 57, "", 1});

  o = {};
  o.greeting_split = {2, 7};
  cases.push_back({"greeting in pieces", o, 57, "", 1});

  o = {};
  o.serial = 4021;
  {
    // The default reply is built first to find where to cut it. The offsets rise through the text
    // and fall near its start, in the result element, just after the serial element begins and 4
    // bytes before the end, so a reader that expects whole elements in one read would fail.
    std::string r = sim::PcPeer(o).reply();
    size_t serial = r.find(PCLINK_SERIAL_OPEN) + 5;
    size_t code = r.find("<result") + 10;
    o.reply_split = {10, code, serial, r.size() - 4};
  }
  cases.push_back({"reply in pieces", o, 4021, "", 1});

  o = {};
  o.greeting_tag = "XYZ";
  cases.push_back({"foreign greeting", o, -5, "No handshake received.", 0});

  o = {};
  o.send_greeting = false;
  cases.push_back({"no greeting", o, -5, "No response from remote clock.", 0});

  o = {};
  o.answer_whoami = false;
  cases.push_back({"silent after the command", o, -7,
                   "No response from remote clock (queryreturn).", 1});

  o = {};
  o.result_code = 3;
  cases.push_back({"result code not 0", o, -7, "Query result code from remote clock was not 0.", 1});

  o = {};
  o.include_serial = false;
  cases.push_back({"no serial element", o, -7, "No serial number", 1});

  o = {};
  o.reply_override = PCLINK_XML_DECL "\r\n<result code=\"0\" message=\"Okay\">\r\n<serial>12x</serial>\r\n</result>\r\n";
  cases.push_back({"serial not a number", o, -7, "No serial number", 1});

  o = {};
  // A valid start followed by 1048576 filler bytes and no closing tag. The query has to stop on
  // length, as the end it looks for never comes.
  o.reply_override = PCLINK_XML_DECL "\r\n<result code=\"0\" message=\"Okay\">\r\n" +
                     std::string(1 << 20, 'x');
  cases.push_back({"reply that never ends", o, -7, "Reply from remote clock too long", 1});

  o = {};
  o.close_after_command = true;
  cases.push_back({"hangs up instead of replying", o, -7, "closed by remote clock", 1});
  return cases;
}

TEST_F(Peer, QueryAgainstTheTestPeer) {
  for (const QueryCase& c : query_cases()) {
    SCOPED_TRACE(c.name);
    testkit::LogCapture log;
    START_PEER(c.options);
    EXPECT_EQ(utils_get_peer_serial(&vm_), c.result);
    if (*c.logged) {
      EXPECT_TRUE(log.contains(c.logged));
    }
    // One connection per query, failed or not, shows that the query does not try again by itself.
    EXPECT_EQ(peer_->connections(), 1);
    std::vector<std::string> commands = peer_->commands();
    // An assertion, because the line below reads commands[0].
    ASSERT_EQ(static_cast<int>(commands.size()), c.commands);
    if (c.commands) {
      EXPECT_EQ(commands[0], PCLINK_WHOAMI);
    }
    peer_.reset();
  }
}

TEST_F(Peer, AnswerComesFromTheSettingAndIsNeverLogged) {
  int verbose = gLog_Verbose;
  // Verbose logging is switched on so that the search for the answer covers the fuller log as
  // well.
  gLog_Verbose = 1;
  setenv(PCLINK_ANSWER_ENV, "Q7z", 1);
  sim::PcPeerOptions o;
  o.answer = "Q7z";
  {
    testkit::LogCapture log;
    START_PEER(o);
    EXPECT_EQ(utils_get_peer_serial(&vm_), 57);
    EXPECT_EQ(peer_->authenticated(), 1);
    for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("Q7z"), std::string::npos) << line.text;
  }
  // A peer that expects another answer refuses this one.
  o.answer = "QQQ";
  START_PEER(o);
  int32_t r = utils_get_peer_serial(&vm_);
  // Either code is accepted for a refused answer. What must hold is that the peer counted one
  // wrong answer and never saw a command.
  EXPECT_TRUE(r == -6 || r == -7) << r;
  EXPECT_EQ(peer_->wrong_answers(), 1);
  EXPECT_TRUE(peer_->commands().empty());
  gLog_Verbose = verbose;
}

TEST_F(Peer, InvalidAddressesMakeNoTraffic) {
  struct Case {
    int a, b, c, d;
    int32_t result;
  };
  START_PEER(sim::PcPeerOptions{});
  for (const Case& c : {Case{192, 168, 0, 300, -1}, Case{-1, 0, 0, 1, -1},
                        Case{127, 256, 0, 1, -1}, Case{255, 255, 255, 255, -2}}) {
    set_registers(c.a, c.b, c.c, c.d);
    EXPECT_EQ(utils_get_peer_serial(&vm_), c.result);
  }
  EXPECT_EQ(peer_->connections(), 0);
}

TEST_F(Peer, UnreachablePeer) {
  brasko_set_ConnectionTimeout_s(1);
  // Nobody listens: refused at once.
  {
    sim::PcPeer probe;  // the address is free when it can be bound
    std::string address = sim::random_loopback_address();
    if (!probe.start(address, PCLINK_DEFAULT_PORT)) GTEST_SKIP() << "service port taken";
    // The bind proved that the address was free. Once the probe has stopped nobody listens there,
    // so the connect is refused.
    probe.stop();
    aim_at(address);
  }
  testkit::LogCapture log;
  EXPECT_EQ(utils_get_peer_serial(&vm_), -4);
  EXPECT_TRUE(log.contains("RemoteClock connection issues"));

  // A service whose accept queue is full never answers the connect.
  int lfd = -1, queued = -1;
  for (int n = 0; n < 20 && lfd < 0; n++) {
    std::string address = sim::random_loopback_address();
    lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(PCLINK_DEFAULT_PORT);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // Even with a backlog of 0, Linux lets one finished connection wait in the queue. The queued
    // socket takes that place and is never accepted, so the query's own connect gets no answer and
    // runs into the 1 second timeout.
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd, 0) != 0) {
      close(lfd);
      lfd = -1;
      continue;
    }
    queued = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    aim_at(address);
  }
  if (lfd < 0) GTEST_SKIP() << "no free 127/8 address at the service port";
  EXPECT_EQ(utils_get_peer_serial(&vm_), -4);
  close(queued);
  close(lfd);
}

TEST_F(Peer, HandshakeAndReplyOnATableOfOurOwn) {
  // The two halves on their own, as the query drives them.
  START_PEER(sim::PcPeerOptions{});
  brasko_connections_object cons{};
  ASSERT_EQ(brasko_cons_init(&cons, 1, 200, 0), 0);
  in_addr a{};
  inet_pton(AF_INET, peer_->address().c_str(), &a);
  ASSERT_EQ(brasko_cons_create_client(&cons, nullptr, a.s_addr, PCLINK_DEFAULT_PORT, 0, 0), 0);
  EXPECT_EQ(utils_stavlo_handshaking(&cons), 0);
  EXPECT_EQ(cons.con[0]->custom_authenticated, 1);
  // The handshake must use up the greeting completely, or its remains would stand in front of the
  // reply.
  EXPECT_EQ(cons.con[0]->bufferlen, 0);
  // Starts as a non-null value, so the check below proves that the call itself clears it when it
  // gives up.
  char* reply = reinterpret_cast<char*>(1);
  // Nothing asked yet: the peer stays silent and the collection gives up.
  EXPECT_EQ(utils_stavlo_queryreturn(&cons, &reply), 4);
  EXPECT_EQ(reply, nullptr);
  ASSERT_EQ(brasko_cons_send(&cons, 0, const_cast<char*>(PCLINK_WHOAMI), -1), 0);
  ASSERT_EQ(utils_stavlo_queryreturn(&cons, &reply), 0);
  EXPECT_EQ(std::string(reply), peer_->reply());
  // The collected reply belongs to the caller and is released with free.
  free(reply);
  brasko_cons_kill(&cons);
}

// A peer that answers a byte every 45 ms (the reply takes seconds) never
// renews the query's time: it ends at its deadline, with the reply unfinished.
TEST_F(Peer, DrippingPeerIsCutOffAtTheDeadline) {
  sim::PcPeerOptions o;
  o.drip_ms = 45;
  START_PEER(o);
  testkit::LogCapture logs;
  EXPECT_EQ(utils_get_peer_serial(&vm_), -7);
  EXPECT_TRUE(logs.contains("No whole reply from remote clock in time"));
  EXPECT_GT(peer_->reply_bytes_sent(), 0u);
  // Fewer than half the bytes went out, so the query ended on its own deadline; a timer renewed by
  // each byte would have let the whole reply through.
  EXPECT_LT(peer_->reply_bytes_sent(), peer_->reply().size() / 2);

  // The halves on their own keep the same bound.
  brasko_connections_object cons{};
  ASSERT_EQ(brasko_cons_init(&cons, 1, 200, 0), 0);
  in_addr a{};
  inet_pton(AF_INET, peer_->address().c_str(), &a);
  ASSERT_EQ(brasko_cons_create_client(&cons, nullptr, a.s_addr, PCLINK_DEFAULT_PORT, 0, 0), 0);
  ASSERT_EQ(utils_stavlo_handshaking(&cons), 0);
  ASSERT_EQ(brasko_cons_send(&cons, 0, const_cast<char*>(PCLINK_WHOAMI), -1), 0);
  // The peer's count includes the bytes of the first query, so only the difference belongs to this
  // one.
  size_t before = peer_->reply_bytes_sent();
  char* reply = nullptr;
  EXPECT_EQ(utils_stavlo_queryreturn(&cons, &reply), 4);
  EXPECT_EQ(reply, nullptr);
  EXPECT_LT(peer_->reply_bytes_sent() - before, peer_->reply().size() / 2);
  brasko_cons_kill(&cons);
}

TEST_F(Peer, RecordsPeers) {
  set_registers(10, 0, 0, 7);
  EXPECT_EQ(sqlbits_add_peer(&vm_, 57), 0);
  EXPECT_EQ(sqlbits_add_peer(&vm_, 57), 0);  // no look-up: a second row
  testkit::Db d = db();
  EXPECT_EQ(d.int64("select count(*) from otherdev where serial=57 and ip='10.0.0.7' and port=5123 "
                    "and mcr=1"),
            2);

  set_registers(10, 0, 0, 256);
  EXPECT_EQ(sqlbits_add_peer(&vm_, 58), -1);

  d.exec("drop table otherdev;");
  set_registers(10, 0, 0, 8);
  EXPECT_EQ(sqlbits_add_peer(&vm_, 59), -3);
  EXPECT_EQ(reg_.err, -5);
  EXPECT_EQ(gs_.SQLError, 0);  // a failed insert does not stop the program
}

TEST_F(Peer, ListsPeers) {
  testkit::Db d = db();
  d.exec("insert into otherdev (serial, ip, mcr, lastcomm) values (1, '10.0.0.1', 1, 1700000000);"
         "insert into otherdev (serial, ip, mcr) values (2, '10.0.0.2', 0);"
         "insert into otherdev (serial, ip, mcr) values (3, '100.100.100.100.99', 1);"
         "insert into otherdev (serial, ip, mcr) values (4, NULL, 1);");
  peer_t* list = nullptr;
  EXPECT_EQ(sqlbits_cache_peers(gd_.db, &list), 0);
  EXPECT_EQ(sqlbits_cache_peers(gd_.db, &list), 0);  // appended after the first set
  std::vector<std::string> got;
  for (peer_t* p = list; p; p = p->next)
    got.push_back(std::to_string(p->serial) + " " + p->ip + " " + std::to_string(p->lastcomm));
  std::vector<std::string> want = {"1 10.0.0.1 1700000000", "3 100.100.100.100 0", "4  0",
                                   "1 10.0.0.1 1700000000", "3 100.100.100.100 0", "4  0"};
  EXPECT_EQ(got, want);
  // The caller owns the nodes. next has to be saved before the free, and the loop leaves list
  // null, which the failure checks below rely on.
  while (list) {
    peer_t* next = list->next;
    free(list);
    list = next;
  }

  // A null handle gives 1 and a failed query gives 2; in both cases the list stays empty.
  EXPECT_EQ(sqlbits_cache_peers(nullptr, &list), 1);
  d.exec("drop table otherdev;");
  vindle_db_kill(&gd_.db);  // a fresh connection sees the table gone at once
  ASSERT_EQ(vindle_db_init(&gd_.db, root_.path("/var/local/data/clock.db").c_str()), 0);
  EXPECT_EQ(sqlbits_cache_peers(gd_.db, &list), 2);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
