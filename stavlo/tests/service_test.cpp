// The service binary end to end: start-up order and exit codes, the push
// of the data notice to a listening PC and the fetch on that connection,
// and the terminal program's peer query against it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "libbrasko.h"
#include "libvindle.h"
#include "peer.h"
#include "platform/signals.h"
#include "platform/watchdog.h"
#include "service_rig.h"
#include "state.h"

namespace {

using sim::PcClient;

// Runs the real binary under a fresh temporary root for each case and steers it through database
// rows, signals and client sockets, then checks exit codes, stored values, notices and logs.
// Settings are written before the start, because the service reads them then; a later change takes
// effect through the refresh signal. In the push tests the PC's listener also comes first, as the
// service connects out as soon as it runs.
TEST(StavloStartup, ExitCodes) {
  struct Case {
    const char* name;
    int code;
  };
  for (const Case& c : {Case{"no serial", 255}, Case{"no database", 2}, Case{"column missing", 3},
                        Case{"no _info", 7}, Case{"port taken", 9}, Case{"serial 0", 255}}) {
    SCOPED_TRACE(c.name);
    rig::Service svc;
    PcClient holder;
    // A std::string makes the comparisons below compare text, not pointers.
    std::string n = c.name;
    if (n == "no serial") unlink(svc.root.path("/var/local/data/SerialNumber.txt").c_str());
    if (n == "serial 0") svc.root.write_file("/var/local/data/SerialNumber.txt", "x1\n");
    if (n == "no database") unlink(svc.root.path(rig::kDb).c_str());
    if (n == "column missing") svc.db().exec("alter table thisdev drop column proxy;");
    if (n == "no _info") svc.db().exec("drop table _info;");
    // The holder lives until the end of the loop body, so the port stays occupied for the whole
    // run.
    if (n == "port taken") {
      ASSERT_TRUE(holder.listen(svc.address, svc.port));
    }
    // A service that starts in spite of the defect gives -1000 after 15 s, which matches no
    // expected code.
    EXPECT_EQ(svc.run_to_exit(), c.code) << svc.logs();
  }
}

TEST(StavloStartup, RunsWritesItsVersionAndEndsOnSigterm) {
  rig::Service svc;
  ASSERT_TRUE(svc.start()) << svc.logs();
  EXPECT_EQ(svc.db().int64("select stavloversion from _info where id=1"), 3029);
  // The rig's serial file holds "00123abc": leading zeros and trailing letters drop out, leaving
  // 123.
  EXPECT_EQ(svc.db().int64("select serial from _info where id=1"), 123);
  PcClient pc;
  ASSERT_TRUE(svc.open(pc));
  EXPECT_EQ(pc.command(".w;").rows.at(0).at("serial"), "123");
  EXPECT_EQ(pc.command("select 1 as a;").rows.at(0).at("a"), "1");
  // Stopping comes before the log checks because the SIGTERM line is written only on the way out.
  EXPECT_EQ(svc.stop(), 0);
  EXPECT_NE(svc.logs().find("Stavlo: SIGTERM received."), std::string::npos);
  EXPECT_NE(svc.logs().find("3.02i"), std::string::npos);
}

TEST(StavloStartup, TheTerminalsPeerQueryReadsTheSerial) {
  rig::Service svc;
  ASSERT_TRUE(svc.start()) << svc.logs();
  // The query takes its argument from the VM's registers, so a zeroed VM is wired up by hand with
  // just the structures it is given here.
  globalstate_t gs{};
  globaldata_t gd{};
  unitedstates_t us{};
  vm_xregisters_t xreg{};
  vm_registers_t reg{};
  vm_t vm{};
  us.gs = &gs;
  us.gd = &gd;
  vm.us = &us;
  vm.xreg = &xreg;
  vm.reg = &reg;
  in_addr a{};
  inet_pton(AF_INET, svc.address.c_str(), &a);
  uint32_t h = ntohl(a.s_addr);
  xreg.ax = int32_t(h >> 24);
  xreg.bx = int32_t((h >> 16) & 255);
  xreg.cx = int32_t((h >> 8) & 255);
  xreg.dx = int32_t(h & 255);
  EXPECT_EQ(utils_get_peer_serial(&vm), 123);
}

// The PC listens; the service connects out to it.
class StavloPush : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, which must be known before cport is written
    // below. Of the three rows inserted, two have pc=0, so the first notice counts 2.
    ASSERT_TRUE(pc_.listen(svc_.address, 0));
    svc_.db().exec("update thisdev set cip='" + svc_.address + "', cport=" +
                   std::to_string(pc_.listen_port()) +
                   ", waitidealmin=1, waitmax=3, retryclientconnect=3;"
                   "insert into clocking (pc, en) values (0, 'a'), (0, 'b'), (1, 'c');");
  }
  // The service's connection: greeting checked; the notice that follows, if any.
  int take_connection(bool p_expect_notice) {
    // The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value. Without a notice the result stays -1.
    EXPECT_TRUE(pc_.accept(15000));
    EXPECT_TRUE(pc_.read_greeting());
    EXPECT_EQ(pc_.serial(), 123u);
    int n = -1;
    // Silence can only be shown by waiting the whole time out, so that case gets the shorter
    // limit.
    bool got = pc_.read_notice(&n, p_expect_notice ? 5000 : 500);
    EXPECT_EQ(got, p_expect_notice);
    return n;
  }
  rig::Service svc_;
  PcClient pc_;
};

TEST_F(StavloPush, ConnectsAtStartSendsTheCountAndServesTheFetch) {
  ASSERT_TRUE(svc_.start()) << svc_.logs();
  EXPECT_EQ(take_connection(true), 2);
  ASSERT_TRUE(pc_.answer());
  sim::Reply r = pc_.command("select id, en from clocking where pc=0 order by id;");
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[1]["en"], "b");
  // With no where clause this marks every row, so only the row inserted next is counted in the
  // following notice.
  EXPECT_EQ(pc_.command("update clocking set pc=1;").code, 0);
  // New data: the open connection is reused, no second greeting.
  svc_.db().exec("insert into clocking (pc, en) values (0, 'd');");
  ASSERT_EQ(watchdog_send_signal(MYSIG_DATA_AVAILABLE), 1);
  int n = -1;
  ASSERT_TRUE(pc_.read_notice(&n, 10000));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(pc_.read_for(300), "");
  // The PC hangs up; the next notice opens a new connection.
  pc_.hang_up();
  // The condition is never true, which makes this a plain 300 ms pause for the service to notice
  // the hang-up before the signal arrives.
  testkit::wait_for([] { return false; }, 300);
  ASSERT_EQ(watchdog_send_signal(MYSIG_DATA_AVAILABLE), 1);
  // Row 'd' was never fetched or marked, so the count is 1 again.
  EXPECT_EQ(take_connection(true), 1);
  EXPECT_EQ(svc_.stop(), 0);
}

TEST_F(StavloPush, QuietModeSendsOnlyTheGreeting) {
  svc_.db().exec("update thisdev set quietconnection=1;");
  ASSERT_TRUE(svc_.start()) << svc_.logs();
  take_connection(false);
  ASSERT_TRUE(pc_.answer());
  ASSERT_EQ(watchdog_send_signal(MYSIG_DATA_AVAILABLE), 1);
  EXPECT_EQ(pc_.read_for(2500), "");
  // An explicit request still gets the count in quiet mode; both pc=0 rows from SetUp are
  // untouched.
  ASSERT_TRUE(pc_.send(".d;"));
  int n = -1;
  ASSERT_TRUE(pc_.read_notice(&n));
  EXPECT_EQ(n, 2);
}

TEST_F(StavloPush, AFailedConnectWaitsForTheRetryGap) {
  // Nobody listens at first.
  int port = pc_.listen_port();
  pc_.close_listener();
  ASSERT_TRUE(svc_.start()) << svc_.logs();
  // The log line proves that the first attempt failed before the listener returns; otherwise that
  // attempt could succeed and no retry would be tested.
  ASSERT_TRUE(testkit::wait_for([&] {
    return svc_.logs().find("failed; next try in 3 s") != std::string::npos;
  }, 10000));
  ASSERT_TRUE(pc_.listen(svc_.address, port));
  ASSERT_EQ(watchdog_send_signal(MYSIG_DATA_AVAILABLE), 1);
  EXPECT_EQ(take_connection(true), 2);
}

TEST_F(StavloPush, DotCTriggersAConnectBack) {
  // A gap of 900 s is far beyond the 15 s allowed for the accept, so a connection arriving in time
  // comes from the command and not from the ordinary retry.
  svc_.db().exec("update thisdev set retryclientconnect=900;");
  int port = pc_.listen_port();
  pc_.close_listener();
  ASSERT_TRUE(svc_.start()) << svc_.logs();
  ASSERT_TRUE(testkit::wait_for([&] {
    return svc_.logs().find("failed; next try in 900 s") != std::string::npos;
  }, 10000));
  ASSERT_TRUE(pc_.listen(svc_.address, port));
  PcClient other;
  ASSERT_TRUE(svc_.open(other));
  ASSERT_TRUE(other.send(".C;"));
  EXPECT_EQ(take_connection(true), 2);
}

}  // namespace

namespace {

TEST(StavloReload, SignalThirtyFiveRereadsTheSettings) {
  rig::Service svc;
  ASSERT_TRUE(svc.start()) << svc.logs();
  PcClient pc;
  ASSERT_TRUE(pc.listen(svc.address, 0));
  // The rig starts with cport=0, so the service has had no PC to connect to; the new values only
  // count once the signal makes it read them.
  svc.db().exec("update thisdev set cip='" + svc.address + "', cport=" +
                std::to_string(pc.listen_port()) + ";");
  ASSERT_EQ(watchdog_send_signal(MYSIG_REFRESH_DATABASE), 1);
  // The notice pending since start goes to the newly configured PC.
  ASSERT_TRUE(pc.accept(15000)) << svc.logs();
  EXPECT_TRUE(pc.read_greeting());
  int n = -1;
  EXPECT_TRUE(pc.read_notice(&n));
  // The clocking table is empty here, and a notice with a count of 0 is still sent.
  EXPECT_EQ(n, 0);
  // A re-read that cannot start ends the service with 3 (the column goes
  // through the service's own handle, whose next prepare sees it gone).
  PcClient admin;
  ASSERT_TRUE(svc.open(admin));
  EXPECT_EQ(admin.command("alter table thisdev drop column quietconnection;").code, 0);
  ASSERT_EQ(watchdog_send_signal(MYSIG_REFRESH_DATABASE), 1);
  int code = rig::wait_exit(svc.pid, 10000);
  // The child has been reaped, so its pid is cleared to keep the destructor from signalling a
  // number that may belong to another process. After a timeout it stays set and the destructor
  // ends the service.
  if (code != -1000) svc.pid = -1;
  EXPECT_EQ(code, 3);
}

}  // namespace
