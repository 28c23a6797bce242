// The real program runs stored sequences of the board output, message
// catalogue, keypad input and menu instructions on a bound board of the
// simulated bus; observed at the board, in its packet log and in the
// database.
#include <filesystem>

#include "e2e_rig.h"
#include "simreader.h"

namespace {

using e2e::Rig;

const char* kWords =
    "2 ?\n4 In\n5 Out\n43 Key\n44 Number\n91 Not assigned\n150 IP:\n160 No finger unit\n";

// A bound board 100 at address 1 whose default sequence is p_source.
void prepare(Rig& p_rig, const std::string& p_source, int p_height = 4) {
  // Must run before the program starts. A height other than 4 gets a model row of its own, id 4,
  // that the board's `daughter` row points to; otherwise the board uses model 3, for which no row
  // is added here.
  testkit::Db db(p_rig.dbpath);
  db.exec("insert into _daughterinfo (serial, addr, rcode) values (100, 1, 1);");
  if (p_height != 4) {
    db.exec("insert into model (id, lcdwidth, lcdheight) values (4, 20, " + std::to_string(p_height) + ");");
    db.exec("insert into daughter (serial, model) values (100, 4);");
  } else {
    db.exec("insert into daughter (serial, model) values (100, 3);");
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.db, "update seq set source = ? where id = 10;", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, p_source.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_step(st);
  sqlite3_finalize(st);
  p_rig.root.write_file("/usr/local/bin/english.lang", kWords);
  p_rig.root.write_file("/var/sqllog/.keep", "");
}

void add_seq(Rig& p_rig, int p_id, const std::string& p_source) {
  testkit::Db db(p_rig.dbpath);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.db, "insert into seq (id, name, source) values (?, 'x', ?);", -1, &st, nullptr);
  sqlite3_bind_int(st, 1, p_id);
  sqlite3_bind_text(st, 2, p_source.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_step(st);
  sqlite3_finalize(st);
}

// Returns the first packet from the master sent strictly after `p_after_us` whose bytes match
// `p_hex` exactly, or null. The result points into `p_log`, so the caller has to keep that vector
// in a variable while it uses the packet.
const simboard::Packet* find_hex(const std::vector<simboard::Packet>& p_log, const std::string& p_hex,
                                 int64_t p_after_us = 0) {
  for (const auto& p : p_log)
    if (p.from_master && p.us > p_after_us && p.hex() == p_hex) return &p;
  return nullptr;
}

TEST(ClockE2EInstructions, OneScreenThenTheHoldEndsAndIdleTextReturns) {
  Rig rig;
  prepare(rig,
          "  SETREG 9 4711\n"
          "  STRCATC 54 \"From sa\"\n"
          "  DNEW 0\n"
          "  MESSAGEC 1 \"Welcome\"\n"
          "  DMESSAGE 18 1 \"ok\"\n"
          "  MESSAGEB 2 -1 1\n"
          "  MESSAGEB 3 -27 0\n"
          "  MESSAGEB 4 -1014 1\n"
          "  DLED 100 100 3 0\n"
          "  DRELAYD 500 0 1 1\n"
          "  DBUZZER 8 0 1\n"
          "  DNOBDELAY 5\n"
          "  DSEND\n"
          "  DELAY 600000\n");
  int b = rig.bus->add_board(100, 1);
  rig.start();
  ASSERT_TRUE(rig.wait_for([&] { return rig.line(b, 1) == "Welcome    ok"; }, 20000)) << rig.line(b, 1);
  EXPECT_EQ(rig.line(b, 2), "4711");
  EXPECT_EQ(rig.line(b, 3), "From sa");
  EXPECT_EQ(rig.line(b, 4), "Not assigned");
  simboard::BoardState s = rig.bus->state(b);
  EXPECT_TRUE(s.led[0].set);
  EXPECT_EQ(s.led[0].loops, 3);
  EXPECT_EQ(s.relay[0].on, 500);
  EXPECT_EQ(s.buzzer.on, 8);
  EXPECT_TRUE(s.broadcasts_held);
  // The loop overwrites the time on each match, so it ends with the last 0x4F packet, from which
  // the length of the hold is measured.
  int64_t sent_us = 0;
  for (const auto& p : rig.bus->log())
    if (p.from_master && p.has(0x4F)) sent_us = p.us;
  ASSERT_GT(sent_us, 0);
  // About 5 s later the main loop ends the hold and the idle text returns.
  int64_t on_us = 0;
  ASSERT_TRUE(rig.wait_for([&] {
    auto log = rig.bus->log();
    // The packet that ends the hold is matched byte for byte and only after `sent_us`, so an equal
    // packet from the start of the run is not taken for it. The log is copied into a local because
    // the returned pointer points into it.
    const simboard::Packet* on = find_hex(log, "FF 41 21 31 CB", sent_us);
    if (on) on_us = on->us;
    return on != nullptr;
  }, 15000));
  // Counted down once a second from 5: held for seconds, never at once.
  EXPECT_GE(on_us - sent_us, 2000000);
  EXPECT_TRUE(rig.wait_for([&] { return rig.line(b, 1) != "Welcome    ok"; }, 5000));
  // Card 4711 belongs to nobody, so its row has an empty employee and the serial 100 of the board
  // in `ds`.
  EXPECT_EQ(rig.value("select count(*) from clocking where ty = 56 and cn = 4711 and en = '' and ds = 100"), 1);
  std::string journal;
  // Joins all files in the directory so that the test need not know their names. The directory
  // exists because `prepare` puts an empty `.keep` in it, which adds nothing to the text.
  for (const auto& e : std::filesystem::directory_iterator(rig.root.path("/var/sqllog")))
    journal += rig.root.read_file("/var/sqllog/" + e.path().filename().string());
  EXPECT_NE(journal.find("-Not assigned- [Lcn=4711, Ax=0]"), std::string::npos) << journal;
  EXPECT_EQ(rig.bus->master_errors(), 0);
  EXPECT_EQ(rig.stop(), 0);
}

TEST(ClockE2EInstructions, InputsByKeysWholeNumberTimeOutAndFinger) {
  Rig rig;
  {
    testkit::Db db(rig.dbpath);
    db.exec("insert into card (lcn, ecn, en) values (47, 47, 'E1');");
  }
  // Four inputs in turn: single keys, a whole number, one left without any key so that the timeout
  // jumps to `tmo`, and one ended by a finger. Each shows its result on a different line or with a
  // different text, so the test can tell how far the sequence has come.
  prepare(rig,
          "  SETREG 40 4\n"
          "  SETREG 25 0\n"
          "  INPUT 1 2 0\n"
          "  DNEW 0\n"
          "  MESSAGEB 3 -1 0\n"
          "  DSEND\n"
          "  INPUT 1 2 0\n"
          "  DNEW 0\n"
          "  MESSAGEB 4 -1 0\n"
          "  DSEND\n"
          "  TIMEOUT 300 tmo\n"
          "  INPUT 1 2 0\n"
          "  DELAY 600000\n"
          "tmo:\n"
          "  DNEW 0\n"
          "  MESSAGEC 1 \"Timed out\"\n"
          "  DSEND\n"
          "  TIMEOUT 0 tmo\n"
          "  INPUT 1 2 6\n"
          "  DNEW 0\n"
          "  MESSAGEC 1 \"Finger\"\n"
          "  MESSAGEB 2 -1 0\n"
          "  DSEND\n"
          "  DELAY 600000\n");
  {
    testkit::Db db(rig.dbpath);
    // Comes after `prepare`, which inserts the `daughter` row; before it, the update would match
    // no row and the board would have no finger unit. Port 1 is the `/dev/ttyS1` of the simulated
    // unit below.
    db.exec("update daughter set comportf1 = 1, tyf1 = 265 where serial = 100;");
  }
  simreader::Fs83 unit("/dev/ttyS1");
  // User 47 on the unit has the same number as card 47 in the database, and that number is what
  // the last input must show.
  unit.add_user(47, simreader::Fs83::print(47));
  rig.root.write_file("/lsan.supp", "leak:quelt_init_reader\n");
  setenv("LSAN_OPTIONS", ("suppressions=" + rig.root.path("/lsan.supp")).c_str(), 1);
  int b = rig.bus->add_board(100, 1);
  rig.start();
  unsetenv("LSAN_OPTIONS");
  auto field_cursor = [&](int p_col) {
    simboard::BoardState s = rig.bus->state(b);
    return s.keychars && s.cursor_on && s.cursor_line == 2 && s.cursor_col == p_col;
  };
  ASSERT_TRUE(rig.wait_for([&] { return field_cursor(1); }, 20000));
  // A key is pressed only after the cursor shows that the input is ready, and the next one only
  // after the echo of the last. This keeps a key from being lost before the input starts.
  rig.bus->press_key(b, '1');
  ASSERT_TRUE(rig.wait_for([&] { return field_cursor(2) && rig.line(b, 2) == "1"; }));
  rig.bus->press_key(b, '2');
  ASSERT_TRUE(rig.wait_for([&] { return field_cursor(3) && rig.line(b, 2) == "12"; }));
  rig.bus->press_key(b, '#');
  ASSERT_TRUE(rig.wait_for([&] { return rig.line(b, 3) == "12"; }));
  // A whole number typed on the board.
  ASSERT_TRUE(rig.wait_for([&] { return field_cursor(1); }));
  // The board hands over the complete number at once, so no '#' follows as it does with single
  // keys.
  rig.bus->type_number(b, 345);
  ASSERT_TRUE(rig.wait_for([&] { return rig.line(b, 4) == "345"; }));
  ASSERT_TRUE(rig.wait_for([&] { return rig.line(b, 1) == "Timed out"; }));
  // The stored user's finger ends the text input with its number.
  ASSERT_TRUE(rig.wait_for([&] { return unit.count(0x00) >= 1; }));
  unit.place_user_finger(47);
  ASSERT_TRUE(rig.wait_for([&] { return rig.line(b, 1) == "Finger"; }));
  EXPECT_EQ(rig.line(b, 2), "47");
  EXPECT_FALSE(rig.bus->state(b).cursor_on);
  EXPECT_EQ(rig.bus->master_errors(), 0);
  EXPECT_EQ(rig.stop(), 0);
}

// The same `MENUSHOW` does three jobs, depending on what has been chosen: it shows the categories,
// then, with the first key copied to register 51, the items of that category, and, with the second
// key in register 52, starts the item's sequence. Keys 1 and 2 lead to category 1, item 2 and so
// to sequence 30. No jump instruction leads to `cancel`; the label is reached through `MENUSHOW`
// alone.
const char* kMenuSequence =
    "  SETREG 40 3\n"
    "  DNEW 0\n"
    "  DNOBDELAY 30\n"
    "  MENUSHOW cancel\n"
    "  DSEND\n"
    "  INPUT 0 0 2\n"
    "  COPYREG 51 38\n"
    "  DNEW 0\n"
    "  MENUSHOW cancel\n"
    "  DSEND\n"
    "  INPUT 0 0 2\n"
    "  COPYREG 52 38\n"
    "  MENUSHOW cancel\n"
    "  DELAY 600000\n"
    "cancel:\n"
    "  DNEW 0\n"
    "  MESSAGEC 1 \"Cancelled\"\n"
    "  DSEND\n"
    "  DELAY 600000\n";

void menus(Rig& p_rig) {
  testkit::Db db(p_rig.dbpath);
  db.exec("insert into menucat (language, model, catno, desc) values ('english', 0, 1, 'Staff'), "
          "('english', 0, 2, 'Device'), ('english', 0, 3, 'Network');");
  // Sequence 31, named by item 1, is not stored here, so a test that starts an item has to choose
  // item 2, whose sequence 30 is added below.
  db.exec("insert into menuitem (language, model, catno, itemno, desc, seqid) values "
          "('english', 0, 1, 1, 'Add card', 31), ('english', 0, 1, 2, 'Details', 30);");
  add_seq(p_rig, 30, "  DNEW 0\n  MESSAGEC 1 \"Item two\"\n  DSEND\n  DELAY 600000\n");
}

TEST(ClockE2EInstructions, MenuKeysStartTheItemsSequence) {
  Rig rig;
  prepare(rig, kMenuSequence);
  menus(rig);
  int b = rig.bus->add_board(100, 1);
  rig.start();
  ASSERT_TRUE(rig.wait_for([&] { return rig.line(b, 1) == "1.Staff"; }, 20000)) << rig.line(b, 1);
  EXPECT_EQ(rig.line(b, 3), "3.Network");
  rig.bus->press_key(b, '1');
  ASSERT_TRUE(rig.wait_for([&] { return rig.line(b, 2) == "2.Details"; }));
  EXPECT_EQ(rig.line(b, 1), "1.Add card");
  rig.bus->press_key(b, '2');
  ASSERT_TRUE(rig.wait_for([&] { return rig.line(b, 1) == "Item two"; }));
  EXPECT_EQ(rig.stop(), 0);
}

TEST(ClockE2EInstructions, MenuCancelKeyAndTwoLinePages) {
  Rig rig;
  prepare(rig, kMenuSequence, 2);
  menus(rig);
  // The 20 by 2 display of the simulated board must agree with the height of 2 given to `prepare`,
  // since the program lays out its pages from the model row.
  int b = rig.bus->add_board(100, 1, 20, 2);
  rig.start();
  // Three categories on two lines: the third in the right half of line 1.
  ASSERT_TRUE(rig.wait_for([&] { return rig.line(b, 1) == "1.Staff    3.Network"; }, 20000)) << rig.line(b, 1);
  EXPECT_EQ(rig.line(b, 2), "2.Device");
  // The 0 is copied to register 51 like any other key, and the next `MENUSHOW` then goes to its
  // `cancel` label.
  rig.bus->press_key(b, '0');
  ASSERT_TRUE(rig.wait_for([&] { return rig.line(b, 1) == "Cancelled"; }));
  EXPECT_EQ(rig.stop(), 0);
}

}  // namespace
