// The real program deciding access and attendance and recording clockings:
// board 100 at address 1 runs a stored sequence of TNA, ACCESS, the relay
// packet and CLOCK on each card, against a real database file that another
// connection may hold back.
#include <time.h>

#include "e2e_rig.h"

namespace {

using e2e::Rig;

// IF falls through when its comparison holds and otherwise jumps to the label, so the steps below
// run while register 2 holds 1. SETREG 2 0 clears it before the work, so one card gives one run.
const char* kAccessSequence =
    "top:\n"
    "  IF == 2 1 idle\n"
    "  SETREG 2 0\n"
    "  TNA 0\n"
    "  ACCESS 0\n"
    "  DNEW 0\n"
    "  DRELAYB\n"
    "  DSEND\n"
    "  CLOCK\n"
    "  JUMPA top\n"
    "idle:\n"
    "  DELAY 100\n"
    "  JUMPA top\n";

// Compared as the full hex text, so a packet that differs in one byte is not counted. 03 E8 is
// 1000, the same number as rdms in the daughter row below.
const char* kRelayPacket = "FF 41 21 4F 05 03 E8 00 00 01 74";

// The constructor only prepares the database and the simulated board; the program starts in run(),
// so a test can still change tables in between.
struct AccessRig : Rig {
  int board = -1;
  AccessRig() {
    testkit::Db db(dbpath);
    db.exec("insert into _daughterinfo (serial, addr, rcode) values (100, 1, 1);");
    db.exec("insert into daughter (serial, ae1, ca1, in1, out1, inarb1, rdms, td1, defaultpayroll) values "
            "(100, 1, 1, 10, 20, 1, 1000, 3, 1);");
    db.exec("insert into area (id, desc) values (10, 'Inside'), (20, 'Outside');");
    // The employee starts in area 20 with cstat 0; a granted entry at this board must turn that
    // into cstat 1 and area 10, its in1.
    db.exec("update emp set carea = 20, cstat = 0 where en = 'E1';");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.db, "update seq set source = ? where id = 10;", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, kAccessSequence, -1, SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_finalize(st);
    board = bus->add_board(100, 1);
  }
  // Waits until the board is configured, so no card is presented too early. A failed ASSERT leaves
  // only run(), not the calling test.
  void run() {
    start();
    ASSERT_TRUE(wait_for([&] { return configured(board, 1); }));
  }
  int relay_packets() const {
    int n = 0;
    for (const auto& p : bus->master_packets()) n += p.hex() == kRelayPacket;
    return n;
  }
  // Counts store lines that begin with "C1 "; a missing store counts as 0. For "C1 a\nC1 b\n" the
  // first search hits at 0, the next finds the line break at 4, and the result is 2.
  int pending() const {
    std::string s = root.exists(CLOCKING_STORE) ? root.read_file(CLOCKING_STORE) : "";
    int n = 0;
    for (size_t at = s.find("C1 "); at != std::string::npos; at = s.find("\nC1 ", at + 1)) n++;
    return n;
  }
  // Card clockings (the start-up adds its own information rows).
  long long rows() const { return value("select count(*) from clocking where en = 'E1'"); }
  std::string text(const std::string& p_sql) const { return testkit::Db(dbpath).text(p_sql); }
  static constexpr const char* CLOCKING_STORE = "/var/local/data/clocking.pending";
};

// tm_gmtoff counts seconds east of UTC, so the sign is turned: two hours east gives -7200.
long long utc_minus_local() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  return -tm.tm_gmtoff;
}

TEST(AccessE2E, GrantedThenAntiPassback) {
  AccessRig rig;
  rig.run();
  rig.bus->present_card(rig.board, 1, 1001, 32);
  ASSERT_TRUE(rig.wait_for([&] { return rig.rows() == 1; }));
  EXPECT_EQ(rig.relay_packets(), 1);

  EXPECT_EQ(rig.value("select count(*) from clocking where pc = 0 and pr = 0 and en = 'E1' and ty = 0 and ds = 100 "
                      "and r = 1 and aid = 10 and stat = 1 and cn = 1 and dt1 = 0 and dt2 = '' and fpq = 0 and t = ot"),
            1);
  EXPECT_EQ(rig.value("select gd from clocking where en = 'E1'"), utc_minus_local());
  // Packs two columns into one number: cstat 1 * 100 + carea 10 = 110.
  EXPECT_EQ(rig.value("select cstat * 100 + carea from emp where en = 'E1'"), 110);
  rig.bus->present_card(rig.board, 1, 1001, 32);
  ASSERT_TRUE(rig.wait_for([&] { return rig.rows() == 2; }));
  // 52010 reads as ty 52, stat 0, aid 10: the same card is refused because the employee is already
  // inside.
  EXPECT_EQ(rig.value("select ty * 1000 + stat * 100 + aid from clocking where en = 'E1' order by id desc limit 1"), 52010);
  EXPECT_EQ(rig.text("select dt2 from clocking where en = 'E1' order by id desc limit 1"),
            "Access(ACCESS_NOT)->AccessDirRule=ACCESS_IN->Dir=ACCESS_IN [dir:td=In ntd=Out] area=Inside(10)");
  EXPECT_EQ(rig.value("select cstat * 100 + carea from emp where en = 'E1'"), 110);
  EXPECT_EQ(rig.relay_packets(), 1);
  EXPECT_EQ(rig.stop(), 0);
}

TEST(AccessE2E, SecondCardDecidesOnTheHeldBackFirst) {
  AccessRig rig;
  rig.run();
  testkit::Db other(rig.dbpath);
  // Takes SQLite's write lock: the program cannot write its rows, while rows() can still read.
  other.exec("begin immediate;");
  rig.bus->present_card(rig.board, 1, 1001, 32);
  ASSERT_TRUE(rig.wait_for([&] { return rig.relay_packets() == 1 && rig.pending() == 1; }));
  rig.bus->present_card(rig.board, 1, 1001, 32);
  ASSERT_TRUE(rig.wait_for([&] { return rig.pending() == 2; }));
  // Still no row, so the second decision was made before the first clocking reached the table.
  EXPECT_EQ(rig.rows(), 0);
  other.exec("commit;");
  ASSERT_TRUE(rig.wait_for([&] { return rig.rows() == 2; }));
  EXPECT_EQ(rig.value("select ty from clocking where en = 'E1' order by id limit 1"), 0);
  EXPECT_EQ(rig.value("select ty * 1000 + stat * 100 + aid from clocking where en = 'E1' order by id desc limit 1"), 52010);
  EXPECT_EQ(rig.text("select dt2 from clocking where en = 'E1' order by id desc limit 1"),
            "Access(ACCESS_NOT)->AccessDirRule=ACCESS_IN->Dir=ACCESS_IN [dir:td=In ntd=Out] area=Inside(10)");
  EXPECT_EQ(rig.value("select cstat * 100 + carea from emp where en = 'E1'"), 110);
  EXPECT_EQ(rig.relay_packets(), 1);
  EXPECT_EQ(rig.stop(), 0);
}

// A held-back write survives every way the program can end.
TEST(AccessE2E, HeldBackClockingSurvivesTheEnd) {
  enum End { KILL, TERM, HANDOVER };
  for (End end : {KILL, TERM, HANDOVER}) {
    AccessRig rig;
    // Without this table the card is recorded as ty 54, sends no relay packet and leaves the
    // employee at cstat 0, area 20, which is the 20 expected below.
    testkit::Db(rig.dbpath).exec("drop table empaccess;");
    rig.run();
    testkit::Db other(rig.dbpath);
    other.exec("begin immediate;");
    rig.bus->present_card(rig.board, 1, 1001, 32);
    ASSERT_TRUE(rig.wait_for([&] { return rig.pending() == 1; })) << end;
    if (end == KILL) {
      kill(rig.pid, SIGKILL);
      EXPECT_EQ(rig.wait_exit(10000), 128 + SIGKILL);
    } else if (end == TERM) {
      EXPECT_EQ(rig.stop(), 0) << end;
    } else {
      rig.bus->ask_shutdown(rig.board);
      EXPECT_EQ(rig.wait_exit(15000), 0) << end;
      EXPECT_TRUE(rig.root.exists("/usr/local/bin/shutdown.sh.ran"));
    }
    // The lock is still held here, so the row seen after the restart can only come from the
    // pending store.
    EXPECT_EQ(rig.rows(), 0) << end;
    other.exec("commit;");
    rig.bus->power_cycle(rig.board);
    rig.run();
    ASSERT_TRUE(rig.wait_for([&] { return rig.rows() == 1 && rig.pending() == 0; })) << end;
    EXPECT_EQ(rig.value("select ty from clocking where en = 'E1'"), 54) << end;
    EXPECT_EQ(rig.value("select cstat * 100 + carea from emp where en = 'E1'"), 20) << end;
    EXPECT_EQ(rig.relay_packets(), 0) << end;
    EXPECT_EQ(rig.stop(), 0) << end;
    // Counted again after the orderly exit, so a second write of the same clocking at shutdown
    // would show.
    EXPECT_EQ(rig.rows(), 1) << end;
  }
}

TEST(AccessE2E, KillJustAfterACommitKeepsOneRow) {
  AccessRig rig;
  rig.run();
  rig.bus->present_card(rig.board, 1, 1001, 32);
  ASSERT_TRUE(rig.wait_for([&] { return rig.rows() == 1; }, 15000));
  // The kill does not wait for the store to empty, so it may fall between the commit and the
  // removal of the entry. Either way the next run must end with one row.
  kill(rig.pid, SIGKILL);
  rig.wait_exit(10000);
  rig.bus->power_cycle(rig.board);
  rig.run();
  ASSERT_TRUE(rig.wait_for([&] { return rig.pending() == 0; }));
  EXPECT_EQ(rig.stop(), 0);
  EXPECT_EQ(rig.rows(), 1);
}

}  // namespace
