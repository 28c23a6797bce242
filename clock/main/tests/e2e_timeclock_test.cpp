// A stock terminal (no stored sequences, default sequence 0) is a time
// clock: the real program under a temporary root clocks cards, refuses the
// unknown ones, takes fingers from an FS83 unit and hands a card's own
// sequence the machine after the clocking.  The run needs the card wait,
// direction, access, clocking, camera and record instructions; until every
// one of them is registered the cases skip and say which are missing.
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clock_main.h"
#include "e2e_rig.h"
#include "opcodes.h"
#include "simcamera.h"
#include "simreader.h"
#include "state_ins_register.h"
#include "state_interp.h"

namespace {

using e2e::Rig;

// The opcodes the time clock's idle sequence runs.
std::string missing_handlers() {
  state_ins_register_all();
  std::string names;
  for (int op : {OP_WAITC, OP_TNA, OP_ACCESS, OP_CLOCK, OP_UNKNOWNCARD, OP_CAMCAPTURE,
                 OP_RANDOMCHECK, OP_EXTERNAL_LEDS, OP_DRELAYB, OP_MESSAGEB})
    if (state_get_handler(op) == nullptr)
      names += std::string(names.empty() ? "" : ", ") + opcode_by_number(op)->mnemonic;
  return names;
}

#define SKIP_UNTIL_HANDLERS()                                              \
  do {                                                                     \
    std::string missing = missing_handlers();                              \
    if (!missing.empty()) GTEST_SKIP() << "handlers not registered yet: " << missing; \
  } while (0)

std::string shipped_words() {
  std::ifstream in(std::string(ATTN_SOURCE_DIR_DEFAULT) + "/lang/english.lang");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr int kSerial = 100;

// The stock terminal of the README demo, model 3 at 20x4, with the shipped
// words.
struct TimeClock : Rig {
  int board = -1;
  TimeClock() {
    e2e::stock_terminal_rows(dbpath);
    root.write_file("/usr/local/bin/english.lang", shipped_words());
  }
  void begin() {
    board = bus->add_board(kSerial, 1);
    start();
    ASSERT_TRUE(wait_for([&] { return configured(board, 1); }));
  }
  // The granted screen has made way for the idle one.
  bool back_in_wait(const std::string& p_line1 = "Ann Smith") {
    return wait_for([&] { return line(board, 1) != p_line1; });
  }
  bool sent(const std::string& p_hex) const {
    for (const auto& p : bus->master_packets())
      if (p.hex().find(p_hex) != std::string::npos) return true;
    return false;
  }
  std::string logs() const {
    std::string all;
    for (const char* f : {"/var/log/" CLOCK_PRODUCT_NAME ".log",
                          "/var/log/" CLOCK_PRODUCT_NAME "-verbose.log"})
      if (root.exists(f)) all += root.read_file(f);
    EXPECT_FALSE(all.empty());
    return all;
  }
  void expect_clean_logs() const {
    std::string l = logs();
    for (const char* bad : {"A Warning", "B Warning", "not available", "Unknown Instruction",
                            "Error the Generated Sequence Code Size"})
      EXPECT_EQ(l.find(bad), std::string::npos) << bad;
  }
};

TEST(ClockE2ETimeClock, CardsAreClockedInAndOutAndUnknownCardsRefused) {
  SKIP_UNTIL_HANDLERS();
  TimeClock t;
  t.begin();
  t.bus->clear_log();
  t.bus->present_card(t.board, 1, 1001, 32);
  ASSERT_TRUE(t.wait_for([&] {
    return t.value("select count(*) from clocking where en = 'E1' and ty = 0") == 1;
  }));
  EXPECT_EQ(t.value("select stat from clocking where en = 'E1' and ty = 0"), 1);
  EXPECT_EQ(t.value("select aid from clocking where en = 'E1' and ty = 0"), 1);
  EXPECT_EQ(t.value("select ds from clocking where en = 'E1' and ty = 0"), kSerial);
  EXPECT_EQ(t.value("select r from clocking where en = 'E1' and ty = 0"), 1);
  EXPECT_TRUE(t.wait_for([&] { return t.line(t.board, 1) == "Ann Smith"; }));
  std::string l2 = t.line(t.board, 2);
  EXPECT_EQ(l2.rfind("Site", 0), 0u) << l2;
  EXPECT_EQ(l2.substr(l2.size() - 2), "IN") << l2;
  EXPECT_TRUE(t.sent("4D 05 00 D0 00 68 02"));
  EXPECT_TRUE(t.sent("52 05 00 D0 00 68 02"));
  EXPECT_TRUE(t.sent("4F 05 0B B8 00 00 01"));
  // The same card read again while the sequence's tail still runs is
  // dropped as a repeat: present it again once the machine waits.
  ASSERT_TRUE(t.back_in_wait());

  t.bus->clear_log();
  t.bus->present_card(t.board, 1, 1001, 32);
  ASSERT_TRUE(t.wait_for([&] {
    return t.value("select count(*) from clocking where en = 'E1' and ty = 0") == 2;
  }));
  EXPECT_EQ(t.value("select stat from clocking where en = 'E1' and ty = 0 order by rowid desc"),
            0);
  EXPECT_EQ(t.value("select aid from clocking where en = 'E1' and ty = 0 order by rowid desc"),
            0);
  EXPECT_TRUE(t.wait_for([&] { return t.sent("4C 05 00 D0 00 00 01"); }));
  ASSERT_TRUE(t.back_in_wait());

  t.bus->clear_log();
  t.bus->present_card(t.board, 1, 555, 32);
  // The screen first, and the database only once the machine is back in its
  // card wait: the unknown-card row is written with the main loop's short
  // busy budget, which this test's polling reads could outlast on a loaded
  // machine.
  EXPECT_TRUE(t.wait_for([&] { return t.line(t.board, 1) == "Unknown card" && t.line(t.board, 2) == "555"; }));
  ASSERT_TRUE(t.back_in_wait("Unknown card"));
  ASSERT_TRUE(t.wait_for([&] { return t.value("select count(*) from unknowncard where lcn = 555") == 1; }));
  EXPECT_TRUE(t.wait_for([&] {
    return t.value("select count(*) from clocking where ty = 55 and (en = '' or en is null)") == 1;
  }));
  EXPECT_EQ(t.value("select count(*) from clocking where ty = 0"), 2);
  EXPECT_TRUE(t.sent("4C 05 00 1A 00 1A 0A") && t.sent("4D 05 00 1A 00 1A 0A"));
  EXPECT_TRUE(t.sent("52 05 00 0D 00 0D 14"));
  EXPECT_EQ(t.stop(), 0);
  t.expect_clean_logs();
}

// Every person who presents a card gets an answer: a card read while the
// board's machine is busy with another one (two cards at once), or before
// its sequence has started (a card waiting at the reader when the program
// starts), is held and taken by the next idle card wait.
TEST(ClockE2ETimeClock, ACardReadWhileTheMachineIsBusyIsAnsweredNext) {
  SKIP_UNTIL_HANDLERS();
  auto run = [](bool at_start) {
    SCOPED_TRACE(at_start ? "card waiting at start-up" : "card behind another");
    TimeClock t;
    t.board = t.bus->add_board(kSerial, 1);
    if (at_start) t.bus->present_card(t.board, 1, 1002, 32);
    t.start();
    ASSERT_TRUE(t.wait_for([&] { return t.configured(t.board, 1); }));
    if (!at_start) {
      t.bus->present_card(t.board, 1, 1001, 32);
      t.bus->present_card(t.board, 1, 1002, 32);
    }
    ASSERT_TRUE(t.wait_for([&] {
      return t.value("select count(*) from clocking where en = 'E2' and ty = 0") == 1;
    }));
    if (!at_start) {
      ASSERT_TRUE(t.wait_for([&] {
        return t.value("select count(*) from clocking where en = 'E1' and ty = 0") == 1;
      }));
      EXPECT_EQ(t.value("select count(*) from clocking where ty = 0"), 2);
    }
    EXPECT_TRUE(t.wait_for([&] { return t.line(t.board, 1) == "Bob"; }));
    EXPECT_EQ(t.stop(), 0);
    t.expect_clean_logs();
  };
  run(false);
  run(true);
}

TEST(ClockE2ETimeClock, FingerOnAnFs83UnitClocksWithoutAQuality) {
  SKIP_UNTIL_HANDLERS();
  TimeClock t;
  {
    testkit::Db db(t.dbpath);
    db.exec("update daughter set comportf1 = 1, tyf1 = 265 where serial = 100;");
  }
  simreader::Fs83 unit("/dev/ttyS1");
  unit.add_user(1001, simreader::Fs83::print(7));
  t.root.write_file("/lsan.supp", "leak:quelt_init_reader\n");
  setenv("LSAN_OPTIONS", ("suppressions=" + t.root.path("/lsan.supp")).c_str(), 1);
  t.begin();
  unsetenv("LSAN_OPTIONS");
  unit.place_user_finger(1001);
  ASSERT_TRUE(t.wait_for([&] {
    return t.value("select count(*) from clocking where en = 'E1' and ty = 0 and r = 4") == 1;
  }));
  unit.lift_finger();
  // An FS83 only identifies and reports no match quality: the row carries
  // none and the granted screen leaves the quality line blank.
  EXPECT_EQ(t.value("select fpq from clocking where en = 'E1' and r = 4"), 0);
  EXPECT_TRUE(t.wait_for([&] { return t.line(t.board, 1) == "Ann Smith"; }));
  EXPECT_EQ(t.line(t.board, 4), "");
  EXPECT_EQ(t.stop(), 0);
  t.expect_clean_logs();
}

TEST(ClockE2ETimeClock, CardOwnSequenceRunsAfterwardsAndTheIdleSequenceReturns) {
  SKIP_UNTIL_HANDLERS();
  TimeClock t;
  {
    testkit::Db db(t.dbpath);
    db.exec("insert into card (lcn, ecn, en, seqid) values (2002, 9, '', -822);");
  }
  // The password tool changes the machine: the test's own stands in for it
  // at its installed place under the root.
  t.root.write_file("/usr/local/bin/trovik", "#!/bin/sh\necho ran >> '" + t.root.path("/trovik.ran") + "'\n", 0755);
  t.begin();
  t.bus->present_card(t.board, 1, 2002, 32);
  ASSERT_TRUE(t.wait_for([&] { return t.root.exists("/trovik.ran"); }));
  // Back in the idle sequence: the next card is clocked.
  ASSERT_TRUE(t.back_in_wait("Do not power off"));
  t.bus->present_card(t.board, 1, 1001, 32);
  ASSERT_TRUE(t.wait_for([&] {
    return t.value("select count(*) from clocking where en = 'E1' and ty = 0") == 1;
  }));
  EXPECT_EQ(t.stop(), 0);
  t.expect_clean_logs();
}

// A random search fires the search relay for its own time; the card's next
// (ordinary) clocking at that reader opens the door for the reader's time
// again, not the search's.
TEST(ClockE2ETimeClock, SearchRelayTimeDoesNotStayWithTheReader) {
  SKIP_UNTIL_HANDLERS();
  TimeClock t;
  {
    testkit::Db db(t.dbpath);
    db.exec("update daughter set randomcheck = 1, randomchecktotal = 1, checktime = 3600, "
            "rcrelay = 1, rcrelayms = 5000 where serial = 100;");
  }
  t.begin();
  t.bus->clear_log();
  t.bus->present_card(t.board, 1, 1001, 32);
  ASSERT_TRUE(t.wait_for([&] { return t.value("select count(*) from clocking where ty = 64") == 1; }));
  EXPECT_TRUE(t.wait_for([&] { return t.sent("4F 05 13 88 00 00 01"); }));
  EXPECT_TRUE(t.wait_for([&] { return t.line(t.board, 3) == "Random check"; })) << t.line(t.board, 3);
  // The search screen holds the display; the idle loop's screen, sent once
  // its registers are cleared, lets it fall back again.
  ASSERT_TRUE(t.wait_for([&] { return t.bus->state(t.board).inactive_allowed; }));
  t.bus->clear_log();
  t.bus->present_card(t.board, 1, 1001, 32);
  ASSERT_TRUE(t.wait_for([&] {
    return t.value("select count(*) from clocking where en = 'E1' and ty = 0") == 1;
  }));
  EXPECT_TRUE(t.wait_for([&] { return t.sent("4F 05 0B B8 00 00 01"); }));
  EXPECT_FALSE(t.sent("4F 05 13 88"));
  EXPECT_EQ(t.stop(), 0);
  t.expect_clean_logs();
}

// With the board's camera on, the clocking's photo carries "C" and the
// row's local time; an unknown card's photo the UTC time of the refusal.
TEST(ClockE2ETimeClock, PhotosOfAClockingAndOfARefusal) {
  SKIP_UNTIL_HANDLERS();
  TimeClock t;
  {
    testkit::Db db(t.dbpath);
    db.exec("update daughter set cam1 = 1, cam1control = 0, cam1size = 0 where serial = 100;");
  }
  std::filesystem::create_directories(t.root.path("/mnt/4"));
  simcamera::Camera cam(0);
  auto photos = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(t.root.path("/mnt/4")))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Camera records stay until the process ends, by design.
  t.root.write_file("/lsan.supp", "leak:quelt_init_reader\n");
  setenv("LSAN_OPTIONS", ("suppressions=" + t.root.path("/lsan.supp")).c_str(), 1);
  t.begin();
  unsetenv("LSAN_OPTIONS");
  ASSERT_TRUE(t.wait_for([&] { return cam.count("OPEN") >= 1; }));
  t.bus->present_card(t.board, 1, 1001, 32);
  ASSERT_TRUE(t.wait_for([&] {
    return t.value("select count(*) from clocking where en = 'E1' and ty = 0") == 1;
  }));
  std::string clocked = "1001-C-" + std::to_string(kSerial) + "-" +
                        std::to_string(t.value("select t from clocking where en = 'E1' and ty = 0")) + "-000.jpg";
  ASSERT_TRUE(t.wait_for([&] { return photos() == std::vector<std::string>{clocked}; })) << clocked;
  EXPECT_EQ(simcamera::photo_number(t.root.path("/mnt/4/" + clocked)), 1);
  ASSERT_TRUE(t.back_in_wait());

  long long before = (long long)time(nullptr);
  t.bus->present_card(t.board, 1, 555, 32);
  ASSERT_TRUE(t.wait_for([&] { return photos().size() == 2; }));
  long long after = (long long)time(nullptr);
  std::string refused;
  for (const auto& n : photos())
    if (n != clocked) refused = n;
  const std::string head = "555-" + std::to_string(kSerial) + "-";
  ASSERT_EQ(refused.rfind(head, 0), 0u) << refused;
  ASSERT_GE(refused.size(), head.size() + 8);
  EXPECT_EQ(refused.substr(refused.size() - 8), "-000.jpg") << refused;
  long long utc = std::stoll(refused.substr(head.size(), refused.size() - 8 - head.size()));
  EXPECT_GE(utc, before);
  EXPECT_LE(utc, after);
  EXPECT_EQ(t.stop(), 0);
  t.expect_clean_logs();
}

}  // namespace
