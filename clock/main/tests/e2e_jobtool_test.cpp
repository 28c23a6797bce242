// The job clock, the tool clock and a supervisor-added payroll clocking on
// the real program: a stock terminal (no stored sequences) with the shipped
// word files, one bound board on the simulated bus and a real database.
// Job buttons are the board's digital inputs 0 and 1, active low; a tool's
// tag is read like a card, its number being the tag number.
#include <fstream>
#include <sstream>
#include <string>

#include "clock_main.h"
#include "e2e_rig.h"

namespace {

constexpr int kSerial = 100;
constexpr uint8_t kNoButton = 0xFF, kButton1 = 0xFE, kButton2 = 0xFD;

std::string shipped(const char* p_file) {
  std::ifstream in(std::string(ATTN_SOURCE_DIR_DEFAULT) + "/lang/" + p_file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A stock terminal of model p_model whose one board keeps payroll or not;
// Eve (E7) has card 1007.
struct Terminal : e2e::Rig {
  int board = -1;
  Terminal(int p_model, int p_payroll) {
    std::string model = std::to_string(p_model);
    testkit::Db db(dbpath);
    db.exec("update thisdev set defaultseq = 0, defaultmodel = " + model + " where id = 1;");
    db.exec("delete from seq;");
    if (p_model != 3) db.exec("insert into model (id, lcdwidth, lcdheight) values (" + model + ", 20, 4);");
    db.exec("update emp set dn = 'Ann Smith' where en = 'E1';");
    db.exec("insert into emp (en, enint, dn) values ('E7', 7, 'Eve');");
    db.exec("insert into card (lcn, ecn, en) values (1007, 7, 'E7');");
    db.exec("insert into area (id, desc) values (0, 'Outside');");
    db.exec("insert into _daughterinfo (serial, addr, rcode) values (100, 1, 1);");
    db.exec("insert into daughter (serial, model, defaultpayroll, inarb1, outarb1, rdms) values (100, " +
            model + ", " + std::to_string(p_payroll) + ", 1, 1, 3000);");
    root.write_file("/usr/local/bin/english.lang", shipped("english.lang"));
    root.write_file("/usr/local/bin/english-job.lang", shipped("english-job.lang"));
  }
  void begin() {
    board = bus->add_board(kSerial, 1);
    // At rest the buttons read high (the simulated board starts with every
    // input low, as both buttons held).
    bus->set_digital_inputs(board, kNoButton);
    start();
    ASSERT_TRUE(wait_for([&] { return configured(board, 1); }));
  }

  bool shows(const std::string& p_text) {
    return wait_for([&] {
      for (const auto& l : bus->state(board).lines)
        if (l.find(p_text) != std::string::npos) return true;
      return false;
    });
  }
  std::string screen() const {
    std::string out;
    for (const auto& l : bus->state(board).lines) out += "[" + l + "]";
    return out;
  }
  // Master packets, since the last clear_log, whose bytes hold p_text
  // (hex or plain): a screen that the next one replaces at once is seen
  // only on the wire.
  int sent(const std::string& p_text, bool p_hex = true) const {
    int n = 0;
    for (const auto& p : bus->master_packets()) {
      std::string bytes = p_hex ? p.hex() : std::string(p.bytes.begin(), p.bytes.end());
      if (bytes.find(p_text) != std::string::npos) n++;
    }
    return n;
  }
  bool sends(const std::string& p_text, bool p_hex = true) {
    return wait_for([&] { return sent(p_text, p_hex) > 0; });
  }
  void press(uint8_t p_button) {
    bus->set_digital_inputs(board, p_button);
    bus->set_digital_inputs(board, kNoButton);
  }
  void card(uint64_t p_number) { bus->present_card(board, 1, p_number, 32); }
  // Keys typed at an input, which puts the board into sending keys one by
  // one: a key pressed before that stays on the board.  A short gap lets
  // each one reach its own poll.
  void keys(const std::string& p_keys) {
    ASSERT_TRUE(wait_for([&] { return bus->state(board).keychars; })) << screen();
    for (char k : p_keys) {
      bus->press_key(board, k);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
  }
  long long rows(const std::string& p_where) const {
    return value("select count(*) from clocking where " + p_where);
  }
  std::string text(const std::string& p_sql) const {
    testkit::Db db(dbpath);
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db.db, p_sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        const unsigned char* t = sqlite3_column_text(st, i);
        out += std::string(i ? "|" : "") + (t ? reinterpret_cast<const char*>(t) : "");
      }
    sqlite3_finalize(st);
    return out;
  }
  // Stopped by signal 15 with exit 0 and no warnings in its logs.
  void stops_cleanly() {
    EXPECT_EQ(stop(), 0);
    std::string all;
    for (const char* f : {"/var/log/" CLOCK_PRODUCT_NAME ".log", "/var/log/" CLOCK_PRODUCT_NAME "-verbose.log"})
      if (root.exists(f)) all += root.read_file(f);
    EXPECT_FALSE(all.empty());
    for (const char* bad : {"A Warning", "B Warning", "not available", "Unknown Instruction"})
      EXPECT_EQ(all.find(bad), std::string::npos) << bad;
  }
};

TEST(ClockE2EJobTool, JobClockStartsALiveJobAndRefusesADeletedOne) {
  Terminal t(6, 0);
  {
    testkit::Db db(t.dbpath);
    db.exec("insert into job (id, desc, deleted) values (42, 'Paint', 0), (43, 'Sand', 1700000000);");
  }
  t.begin();
  t.bus->clear_log();
  t.press(kButton1);
  // Button light 1 is relay 2 on a job clock.
  EXPECT_TRUE(t.sends("50 05 01 F4 00 FA 02"));
  ASSERT_TRUE(t.shows("Please present") && t.shows("your card")) << t.screen();
  t.card(1007);
  ASSERT_TRUE(t.shows("Enter job number")) << t.screen();
  t.keys("42#");
  ASSERT_TRUE(t.shows("Paint")) << t.screen();
  t.bus->clear_log();
  t.keys("#");
  EXPECT_TRUE(t.shows("Job started")) << t.screen();
  EXPECT_TRUE(t.shows("Job 00042")) << t.screen();
  EXPECT_TRUE(t.sends("4D 05 01 98 00 CC 02"));
  ASSERT_TRUE(t.wait_for([&] { return t.rows("ty = 41") == 1; }));
  EXPECT_EQ(t.text("select dt1, dt2, r, en from clocking where ty = 41"), "42|start|28|E7");
  // Back at the idle wait once its start has put the button lights out.
  ASSERT_TRUE(t.sends("50 05 00 00 00 0A 01"));

  t.press(kButton1);
  ASSERT_TRUE(t.shows("Please present")) << t.screen();
  t.card(1007);
  ASSERT_TRUE(t.shows("Enter job number")) << t.screen();
  t.keys("43#");
  EXPECT_TRUE(t.sends("Unknown job", false));
  ASSERT_TRUE(t.sends("50 05 00 00 00 0A 01"));
  EXPECT_EQ(t.rows("ty in (41, 42)"), 1);
  EXPECT_EQ(t.rows("dt1 = 43"), 0);
  t.stops_cleanly();
}

TEST(ClockE2EJobTool, ToolClockBooksAToolInWithALowerQuality) {
  Terminal t(7, 0);
  {
    testkit::Db db(t.dbpath);
    db.exec("insert into tools (id, tagno, desc, quality, status) values (5, 777, 'Drill', 8, 0);");
  }
  t.begin();
  t.press(kButton2);
  ASSERT_TRUE(t.shows("Please present")) << t.screen();
  t.card(1007);
  ASSERT_TRUE(t.shows("Enter tool")) << t.screen();
  t.card(777);
  ASSERT_TRUE(t.shows("Quality was 8")) << t.screen();
  EXPECT_TRUE(t.shows("Update: ")) << t.screen();
  t.bus->clear_log();
  t.keys("9#");
  // Higher than stored: refused and asked again.
  EXPECT_TRUE(t.sends("Quality refused", false));
  EXPECT_TRUE(t.wait_for([&] { return t.sent("Quality was 8", false) >= 1 && t.sent("Update: ", false) >= 1; }));
  EXPECT_EQ(t.rows("ty = 109"), 0);
  EXPECT_EQ(t.value("select quality from tools where id = 5"), 8);
  t.keys("6#");
  ASSERT_TRUE(t.wait_for([&] { return t.rows("ty = 109") == 1; }));
  EXPECT_EQ(t.text("select dt1, dt2, fpq, en from clocking where ty = 109"), "5|IN|6|E7");
  // Status and quality are two statements, the quality second.
  EXPECT_TRUE(t.wait_for([&] { return t.text("select status || '/' || quality from tools where id = 5") == "1/6"; }))
      << t.text("select status || '/' || quality from tools where id = 5");
  EXPECT_TRUE(t.sends("Complete", false));
  t.stops_cleanly();
}

TEST(ClockE2EJobTool, FunctionCardAddsAPayrollClockingAuthorisedByASupervisor) {
  Terminal t(3, 1);
  {
    testkit::Db db(t.dbpath);
    // S1 is in: a clocking under S1 would move its presence.
    db.exec("insert into emp (en, enint, dn, su, carea, cstat, careatime, cstattime) values "
            "('S1', 91, 'Sam', 1, 1, 1, 1000, 1000);");
    db.exec("insert into card (lcn, ecn, en) values (1091, 91, 'S1'), (3003, 0, '');");
    db.exec("update card set seqid = -251 where lcn = 3003;");
  }
  const std::string s1 = "select * from emp where en = 'S1'";
  const std::string before = t.text(s1);
  t.begin();
  t.card(3003);
  ASSERT_TRUE(t.shows("Supervisor card")) << t.screen();
  t.card(1091);
  // The card page follows the supervisor's name ("Add payroll" is on both).
  ASSERT_TRUE(t.shows("Please present")) << t.screen();
  t.card(1007);
  ASSERT_TRUE(t.shows("Select direction")) << t.screen();
  // A board that sends whole numbers: no date or time is asked.
  t.bus->type_number(t.board, 1);
  ASSERT_TRUE(t.wait_for([&] { return t.rows("en = 'E7'") == 1; }));
  EXPECT_EQ(t.text("select ty, stat, dt2 from clocking where en = 'E7'"), "97|1|Authorised by S1");
  EXPECT_TRUE(t.wait_for([&] { return t.value("select cstat from emp where en = 'E7'") == 1; }));
  EXPECT_EQ(t.rows("en = 'S1' and ty = 49"), 1);
  EXPECT_EQ(t.rows("en = 'S1' and (ty = 0 or ty between 80 and 99)"), 0);
  EXPECT_EQ(t.text(s1), before);

  // Back in the time clock: Ann's card clocks (presented anew, as a card
  // read during the sequence's tail is dropped).
  bool clocked = false;
  for (int i = 0; i < 10 && !clocked; i++) {
    t.card(1001);
    clocked = testkit::wait_for([&] { return t.rows("en = 'E1' and ty = 0") == 1; }, 2000, 50);
  }
  EXPECT_TRUE(clocked) << t.screen();
  t.stops_cleanly();
}

}  // namespace
