// The real program end to end: addressing, configuration, card to machine
// input, a stored sequence recording and showing it, and every way out.
#include <fcntl.h>

#include "e2e_rig.h"

namespace {

using e2e::Rig;

TEST(ClockE2E, NewBoardIsAddressedConfiguredAndRecordsACard) {
  Rig rig;
  // 0x1234 is 4660 in decimal, the serial that the query below looks for. The 0 means the board
  // starts without an address, so the program has to find it by its serial and give it address 1
  // before `configured(b, 1)` can hold.
  int b = rig.bus->add_board(0x1234, 0);
  rig.start();
  ASSERT_TRUE(rig.wait_for([&] { return rig.configured(b, 1) && rig.value(
      "select rcode from _daughterinfo where serial = 4660") == 1; }));
  // The idle display shows the time on line 1.
  EXPECT_TRUE(rig.wait_for([&] { return rig.line(b, 1).size() == 8 && rig.line(b, 1)[2] == ':'; }));
  rig.bus->present_card(b, 1, 1001, 32);
  ASSERT_TRUE(rig.wait_for([&] { return rig.value("select count(*) from clocking where en = 'E1' and ty = 1") == 1; }));
  EXPECT_TRUE(rig.wait_for([&] { return rig.line(b, 3) == "Ann"; }));
  // Counted while the program still runs, so the 1 is the program itself; the same count after
  // `stop()` must fall to 0, which shows that no child process outlives it.
  EXPECT_EQ(rig.processes_under_root(), 1);
  EXPECT_EQ(rig.stop(), 0);
  EXPECT_EQ(rig.processes_under_root(), 0);  // nothing left running
  EXPECT_FALSE(rig.root.exists("/usr/local/bin/reboot.sh.ran"));
  EXPECT_FALSE(rig.root.exists("/usr/local/bin/shutdown.sh.ran"));
}

TEST(ClockE2E, BoundBoardsTakeTheFastPath) {
  Rig rig;
  {
    // The block closes this connection before the program starts, so the rows are committed and
    // the test holds no handle on the file. The serials and addresses must match those given to
    // `add_board` below, as a mismatch would bring back the serial search this test rules out.
    testkit::Db db(rig.dbpath);
    db.exec("insert into _daughterinfo (serial, addr, rcode) values (100, 1, 1), (200, 2, 1);");
  }
  int b1 = rig.bus->add_board(100, 1);
  int b2 = rig.bus->add_board(200, 2);
  rig.start();
  ASSERT_TRUE(rig.wait_for([&] { return rig.configured(b1, 1) && rig.configured(b2, 2); }));
  // The cards go to board 2 first and then to board 1, with a different employee on each, so a row
  // for E2 and a row for E1 show that both addresses are really polled.
  rig.bus->present_card(b2, 2, 1002, 32);
  ASSERT_TRUE(rig.wait_for([&] { return rig.value("select count(*) from clocking where en = 'E2'") == 1; }));
  rig.bus->present_card(b1, 1, 1001, 32);
  ASSERT_TRUE(rig.wait_for([&] { return rig.value("select count(*) from clocking where en = 'E1'") == 1; }));
  // No serial request went to unaddressed boards.
  for (const auto& p : rig.bus->master_packets()) EXPECT_FALSE(p.has(0x37)) << p.hex();
  EXPECT_EQ(rig.stop(), 0);
}

TEST(ClockE2E, TwoNewBoardsGetAddressesOneAndTwo) {
  Rig rig;
  int b1 = rig.bus->add_board(0x0101, 0);
  int b2 = rig.bus->add_board(0x0202, 0);
  rig.start();
  ASSERT_TRUE(rig.wait_for([&] {
    simboard::BoardState s1 = rig.bus->state(b1), s2 = rig.bus->state(b2);
    return s1.options >= 0 && s2.options >= 0 && s1.address > 0 && s2.address > 0 &&
           rig.value("select count(*) from _daughterinfo where rcode = 1") == 2;
  }));
  // Both addresses are above 0 by now, so a sum of 3 can only be 1 and 2. Which board gets which
  // is left open on purpose.
  EXPECT_EQ(rig.bus->state(b1).address + rig.bus->state(b2).address, 3);
  EXPECT_EQ(rig.stop(), 0);
}

// Boards that answer the serial request late, half a second after it, in
// the product's 6 s window (the rest of the run scaled down): both are
// heard and addressed.
TEST(ClockE2E, LateSerialRepliesInTheProductWindowAreAddressed) {
  simboard::Bus::Options late;
  // The answer comes after 500 ms, well inside the 6000 ms window set through the environment
  // below. The variable has to be in `rig.env` before `start()`, because the program gets its
  // environment when it is launched.
  late.serial_answer_ms = 500;
  Rig rig(true, late);
  rig.env = {{"ATTN_CLOCK_SERIAL_WINDOW_MS", "6000"}};
  int b1 = rig.bus->add_board(0x0101, 0);
  int b2 = rig.bus->add_board(0x0202, 0);
  rig.start();
  ASSERT_TRUE(rig.wait_for([&] {
    simboard::BoardState s1 = rig.bus->state(b1), s2 = rig.bus->state(b2);
    return s1.options >= 0 && s2.options >= 0 && s1.address > 0 && s2.address > 0 &&
           rig.value("select count(*) from _daughterinfo where rcode = 1") == 2;
  }, 60000));
  EXPECT_EQ(rig.bus->state(b1).address + rig.bus->state(b2).address, 3);
  EXPECT_EQ(rig.stop(), 0);
}

TEST(ClockE2E, ShutdownRequestRunsTheOrderlyExit) {
  Rig rig;
  {
    testkit::Db db(rig.dbpath);
    db.exec("insert into _daughterinfo (serial, addr, rcode) values (100, 1, 1);");
  }
  int b = rig.bus->add_board(100, 1);
  rig.start();
  ASSERT_TRUE(rig.wait_for([&] { return rig.configured(b, 1); }));
  // The request comes from the board and no signal is sent, so the program has to leave by itself;
  // `wait_exit` then returns its exit code.
  rig.bus->ask_shutdown(b);
  EXPECT_EQ(rig.wait_exit(15000), 0);  // the shutdown script's own exit code
  EXPECT_TRUE(rig.root.exists("/usr/local/bin/shutdown.sh.ran"));
  EXPECT_FALSE(rig.root.exists("/usr/local/bin/reboot.sh.ran"));
  EXPECT_TRUE(rig.bus->state(b).shut_down);
}

TEST(ClockE2E, SilentBusRebootsOnceThenShutsDown) {
  Rig rig;
  // No board is on the bus, so nothing ever answers. The first run leaves the `indicate` file
  // behind, and the second run, finding it, shuts down where the first rebooted and removes the
  // file again. Both runs must therefore share one rig and its root directory.
  rig.start({"--nofpreset"}, "0.004");
  EXPECT_EQ(rig.wait_exit(30000), 0);
  EXPECT_TRUE(rig.root.exists("/usr/local/bin/reboot.sh.ran"));
  EXPECT_TRUE(rig.root.exists("/var/local/data/indicate"));
  // Drops the packets of the first run, so that the search for command 0x3E at address 0 below
  // sees the second run alone.
  rig.bus->clear_log();
  rig.start({"--nofpreset"}, "0.004");
  EXPECT_EQ(rig.wait_exit(30000), 0);
  EXPECT_TRUE(rig.root.exists("/usr/local/bin/shutdown.sh.ran"));
  EXPECT_FALSE(rig.root.exists("/var/local/data/indicate"));
  bool pseudo = false;
  for (const auto& p : rig.bus->master_packets()) pseudo = pseudo || (p.address == 0 && p.has(0x3E));
  EXPECT_TRUE(pseudo);
}

TEST(ClockE2E, MissingDatabaseIsRestoredFromItsCompressedCopy) {
  Rig rig;
  std::string copy = rig.root.path("/var/local/data/orig.varnclock.db.orig.gz");
  // The `&&` removes the database only once the copy has been written, and the result is 0 only if
  // both steps worked. Without the removal the program would open the old file and the restore
  // would go untested.
  ASSERT_EQ(std::system(("gzip -c " + rig.dbpath + " > " + copy + " && rm " + rig.dbpath).c_str()), 0);
  int b = rig.bus->add_board(0x0707, 0);
  rig.start();
  ASSERT_TRUE(rig.wait_for([&] { return rig.configured(b, 1); }));
  EXPECT_TRUE(rig.root.exists("/var/local/data/varnclock.db"));
  // 1799 is 0x0707, the serial of the board added above: the restored database is not just present
  // but also takes new rows.
  EXPECT_EQ(rig.value("select count(*) from _daughterinfo where serial = 1799"), 1);
  EXPECT_EQ(rig.stop(), 0);
}

TEST(ClockE2E, DatabaseThatCannotBeOpenedEndsWithOne) {
  Rig rig(false);
  rig.start();
  EXPECT_EQ(rig.wait_exit(20000), 1);
}

TEST(ClockE2E, SettingsThatCannotBeReadEndWithRestartCode) {
  Rig rig;
  {
    testkit::Db db(rig.dbpath);
    // The database still opens, but the settings table is gone. That separates this case, which
    // ends with 100, from a database that cannot be opened, which ends with 1.
    db.exec("drop table thisdev;");
  }
  int b = rig.bus->add_board(100, 0);
  rig.start();
  EXPECT_EQ(rig.wait_exit(20000), 100);
  // The error screen reached the boards; no sequence ran.
  bool error_screen = false;
  // One single packet to address 0 has to carry all three commands; finding them spread over
  // several packets does not count. Address 0 is the one that reaches a board without an address,
  // which this one still is at the end.
  for (const auto& p : rig.bus->master_packets())
    if (p.address == 0 && p.has(0x24) && p.has(0x23) && p.has(0x41)) error_screen = true;
  EXPECT_TRUE(error_screen);
  EXPECT_EQ(rig.bus->state(b).address, 0);
}

TEST(ClockE2E, UsageTextEndsTheRun) {
  Rig rig;
  // The rig is used for two runs in turn, and the first must have exited before the second starts.
  // Both an unknown option and `--485loop` end with 0, not with an error code.
  rig.start({"--bogus", "--nofpreset"});
  EXPECT_EQ(rig.wait_exit(15000), 0);
  rig.start({"--485loop"});
  EXPECT_EQ(rig.wait_exit(15000), 0);
}

}  // namespace
