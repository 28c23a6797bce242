// The maintenance dialogues on the real program, started from the menu key
// of a stock terminal: an administrator's card, the keys, the outside
// programs they start (recording scripts with chosen statuses), the rows
// and files they leave, and the time clock again after each one.
#include <algorithm>
#include <string>
#include <vector>

#include "e2e_menu_rig.h"
#include "simmodem.h"

namespace {

constexpr uint64_t kAdminCard = 9001;
constexpr uint64_t kSupervisorCard = 8001;
const char kNewlatch[] = "/usr/local/bin/newlatch";
const char kRestore[] = "/usr/local/bin/usbrestore.sh";
// The reboot command to every board, as it leaves the terminal.
const std::vector<uint8_t> kRebootAll = {0xFF, 0x40, 0x21, 0x35, 0x34};
const char kMainLog[] = "/var/log/" CLOCK_PRODUCT_NAME ".log";

// A stock terminal with an administrator (card 9001) and a supervisor who
// is no administrator (card 8001).
struct MaintRig : e2e::MenuRig {
  explicit MaintRig(const char* p_seq_scale = "0.2") : MenuRig(p_seq_scale) {
    testkit::Db db(dbpath);
    db.exec("insert into emp (en, enint, dn, admin, su) values ('E9', 9, 'Ada Admin', 1, 1), "
            "('E8', 8, 'Sam Super', 0, 1);");
    db.exec("insert into card (lcn, ecn, en) values (9001, 9, 'E9'), (8001, 8, 'E8');");
    root.write_file("/var/local/updates/.keep", "");
    stand_in("hwclock");  // start-up reads the hardware clock
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (int n = 1; n <= 4; n++) out.push_back(line(board, n));
    return out;
  }
  std::string shown() const {
    std::string out;
    for (const auto& l : lines()) out += "[" + l + "]";
    return out;
  }
  // The texts of the last packets sent to this board only ("line:text|").
  std::string sent_texts(size_t p_last = 12) const {
    std::vector<std::string> out;
    for (const auto& p : bus->master_packets()) {
      if (p.address != 1) continue;
      std::string t;
      for (const auto& c : p.commands)
        if (c.code == 0x41 && c.data.size() >= 2)
          t += std::to_string(c.data[0] >> 5) + ":" + std::string(c.data.begin() + 2, c.data.end()) + "|";
      if (!t.empty()) out.push_back(t);
    }
    std::string joined;
    for (size_t i = out.size() > p_last ? out.size() - p_last : 0; i < out.size(); i++) joined += out[i] + "\n";
    return joined;
  }
  // The four lines, trimmed, exactly these: now or at some moment since the
  // last input.
  bool screen_is(const std::vector<std::string>& p_lines, int p_ms = 15000) {
    return displayed(
        board,
        [&](const std::vector<std::string>& p_shown) {
          std::vector<std::string> four(4);
          for (size_t i = 0; i < four.size() && i < p_shown.size(); i++) four[i] = trimmed(p_shown[i]);
          return four == p_lines;
        },
        p_ms);
  }
  bool line_is(int p_line, const std::string& p_text, int p_ms = 15000) {
    return displayed(
        board,
        [&](const std::vector<std::string>& p_shown) {
          return p_line >= 1 && size_t(p_line) <= p_shown.size() && trimmed(p_shown[size_t(p_line - 1)]) == p_text;
        },
        p_ms);
  }

  // The authorisation asks for an administrator's card for p_title.
  bool asks_admin(const std::string& p_title) { return screen_is({"W93", p_title, "W48", "W47"}); }
  void admin_card() {
    card(kAdminCard);
    ASSERT_TRUE(line_is(2, "Ada Admin")) << shown();
  }
  // Opens menu item p_item and gives the administrator's card.
  void authorise(int p_item, const std::string& p_title) {
    open_item(p_item);
    ASSERT_TRUE(asks_admin(p_title)) << shown();
    admin_card();
  }
  // Back in the time clock of a locked board: card 1001 is refused with
  // error 53 (presented anew every 2 s, as MenuRig::clocks_again does),
  // then the refusal has made way.
  bool refuses_locked(int p_ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(p_ms);
    while (std::chrono::steady_clock::now() < end) {
      card(1001);
      if (testkit::wait_for([&] { return line(board, 1) == "W353" && line(board, 2) == "Ann Smith"; }, 2000, 20))
        return wait_for([&] { return line(board, 1) != "W353"; });
    }
    return false;
  }
  long long auth_rows(int p_type) const {
    return value("select count(*) from clocking where en = 'E9' and ty = " + std::to_string(p_type));
  }

  std::string main_log() const { return root.exists(kMainLog) ? root.read_file(kMainLog) : ""; }
  int refused() const {
    std::string l = main_log();
    int n = 0;
    for (size_t at = l.find("Refused under the test root"); at != std::string::npos;
         at = l.find("Refused under the test root", at + 1))
      n++;
    return n;
  }
  // A master packet that begins with these bytes.
  bool sent(const std::vector<uint8_t>& p_start) const {
    for (const auto& p : bus->master_packets())
      if (p.bytes.size() >= p_start.size() && std::equal(p_start.begin(), p_start.end(), p.bytes.begin()))
        return true;
    return false;
  }
  // A master packet to every board carrying this text.
  bool broadcast_text(const std::string& p_text) const {
    for (const auto& p : bus->master_packets())
      if (p.address == 0 && std::string(p.bytes.begin(), p.bytes.end()).find(p_text) != std::string::npos)
        return true;
    return false;
  }
};

// Who answers the first authorisation of a walk.  At a card prompt the
// board sends keys only as a number ended by '#': a lone '#' is the cancel
// there, and '*' only clears what was typed.
enum class Who { kAdmin, kSupervisor, kHash, kSilence };
// A prompt shown as p_text on line p_line, answered by p_keys (empty:
// silence, or only waiting for the screen).
struct Prompt {
  int line;
  std::string text;
  std::string keys;
};
struct Walk {
  const char* name;
  Who who;
  std::vector<Prompt> prompts;
  std::vector<std::string> end;  // the last screen; empty: none checked
  // How the walk shows the time clock again.
  enum class Back { kClocks, kLocked, kNextWalk } back = Back::kClocks;
};

// One dialogue from the menu key to the time clock again.
void walk(MaintRig& r, int p_item, const std::string& p_title, const Walk& p_walk) {
  SCOPED_TRACE(p_walk.name);
  r.open_item(p_item);
  ASSERT_TRUE(r.asks_admin(p_title)) << r.shown();
  if (p_walk.who == Who::kAdmin) r.admin_card();
  if (p_walk.who == Who::kSupervisor) r.card(kSupervisorCard);
  if (p_walk.who == Who::kHash) r.keys("#");
  for (const Prompt& p : p_walk.prompts) {
    ASSERT_TRUE(r.line_is(p.line, p.text)) << p.text << " " << r.shown();
    r.keys(p.keys);
  }
  if (!p_walk.end.empty()) {
    EXPECT_TRUE(r.screen_is(p_walk.end)) << r.shown() << "\n" << r.sent_texts();
  }
  // kNextWalk: the next walk's menu key, which only the time clock takes.
  if (p_walk.back == Walk::Back::kClocks) {
    EXPECT_TRUE(r.clocks_again()) << r.shown();
  } else if (p_walk.back == Walk::Back::kLocked) {
    EXPECT_TRUE(r.refuses_locked()) << r.shown();
  }
}

// Screens below: word 2 ("W2") is a blank line, and also what a word the
// table lacks shows.

// The refusal of a card without the right, then the cancel screen.
std::vector<Prompt> refused_then() { return {{2, "W1928001", ""}, {3, "W108", ""}}; }
std::vector<std::string> cancel_of(const std::string& p_title) { return {p_title, "W31", "W2", "W2"}; }

// ---- firmware update -------------------------------------------------------

// Each answer pair picks its fixed options; status 1 is the update done,
// any other status (0 too) the error of that number, a status beyond the
// word table word 2.  Nothing from the stick runs, and '*' to both
// questions runs nothing.
TEST(MaintE2EFirmware, AnswersPickTheOptionsAndTheStatusTheScreen) {
  MaintRig r;
  r.menu_item(1, -810, "Update");
  r.root.write_file("/mnt/1/newlatch", "#!/bin/sh\necho \"$*\" >> \"$0.argv\"\n", 0755);
  r.begin();
  struct Case {
    Walk walk;
    int status;
    const char* options;  // null: nothing runs
  };
  const Prompt net_yes{2, "W54", "#"}, net_no{2, "W54", "*"}, stick_yes{2, "W55", "#"},
      stick_no{2, "W55", "*"}, force_yes{2, "W56", "#"}, force_no{2, "W56", "*"};
  const auto next = Walk::Back::kNextWalk;
  const Case cases[] = {
      {{"network", Who::kAdmin, {net_yes, force_no}, {"W57", "W58", "W2", "W2"}, next}, 1, ""},
      {{"network forced", Who::kAdmin, {net_yes, force_yes}, {"W57", "W300", "W2", "W32"}, next}, 0, "--force"},
      {{"stick", Who::kAdmin, {net_no, stick_yes, force_no}, {"W57", "W303", "W2", "W32"}, next}, 3,
       "--memstick"},
      {{"stick forced", Who::kAdmin, {net_no, stick_yes, force_yes}, {"W57", "W2", "W2", "W32"}, next},
       200, "--memstick --force"},
      {{"neither", Who::kAdmin, {net_no, stick_no}, {}}, 1, nullptr},
  };
  std::string want_calls;
  for (const Case& c : cases) {
    r.script(kNewlatch, c.status, "fetched " + std::to_string(c.status));
    r.root.write_file("/var/local/updates/update.log", "");
    long long rows = r.auth_rows(21);
    walk(r, 1, "W57", c.walk);
    if (c.options != nullptr) want_calls += std::string(c.options) + "\n";
    EXPECT_EQ(r.calls(kNewlatch), want_calls) << c.walk.name;
    EXPECT_EQ(r.root.read_file("/var/local/updates/update.log"),
              c.options != nullptr ? "fetched " + std::to_string(c.status) : "")
        << c.walk.name;
    EXPECT_EQ(r.auth_rows(21), rows + 1) << c.walk.name;
  }
  EXPECT_TRUE(r.broadcast_text("W57"));  // the in-progress screen went to every board
  EXPECT_EQ(r.stop(), 0);
  EXPECT_EQ(r.calls("/mnt/1/newlatch"), "");
  EXPECT_EQ(r.refused(), 0) << r.main_log();
  EXPECT_FALSE(r.root.exists("/var/local/data/update_type"));
}

// A lone '#' or a card without the right at the authorisation, silence at
// each question: the cancel screen, nothing runs, the time clock again.
TEST(MaintE2EFirmware, EveryPromptLeftGoesBackToTheTimeClock) {
  MaintRig r;
  r.menu_item(1, -810, "Update");
  r.script(kNewlatch, 1);
  r.begin();
  const Walk walks[] = {
      {"lone # at the card", Who::kHash, {}, cancel_of("W57")},
      {"supervisor", Who::kSupervisor, refused_then(), cancel_of("W57")},
      {"silence at the network", Who::kAdmin, {{2, "W54", ""}}, cancel_of("W57")},
      {"silence at the stick", Who::kAdmin, {{2, "W54", "*"}, {2, "W55", ""}}, cancel_of("W57")},
      {"silence at force", Who::kAdmin, {{2, "W54", "#"}, {2, "W56", ""}}, cancel_of("W57")},
  };
  for (const Walk& w : walks) walk(r, 1, "W57", w);
  EXPECT_EQ(r.auth_rows(21), 3);
  EXPECT_EQ(r.value("select count(*) from clocking where en = 'E8'"), 0);
  EXPECT_EQ(r.stop(), 0);
  EXPECT_EQ(r.calls(kNewlatch), "");
  EXPECT_EQ(r.refused(), 0) << r.main_log();
}

// ---- lock and unlock --------------------------------------------------------

// The board's own row decides the way, and changes only on '#'.  While
// locked, the time clock refuses the board's cards.
TEST(MaintE2ELock, LocksAndUnlocksTheOwnBoard) {
  MaintRig r;
  r.menu_item(1, -705, "Lock");
  r.begin();
  auto locked = [&] { return r.value("select locked from daughter where serial = 100"); };
  const Prompt lock_yes{1, "W141?", "#"}, unlock_no{1, "W142?", "*"}, unlock_yes{1, "W142?", "#"};
  walk(r, 1, "W141", {"lock", Who::kAdmin, {lock_yes}, {"W141", "W33", "W2", "W2"}, Walk::Back::kLocked});
  EXPECT_EQ(locked(), 1);
  EXPECT_EQ(r.auth_rows(45), 1);
  walk(r, 1, "W142", {"unlock refused", Who::kAdmin, {unlock_no}, cancel_of("W142"), Walk::Back::kLocked});
  EXPECT_EQ(locked(), 1);
  walk(r, 1, "W142", {"unlock", Who::kAdmin, {unlock_yes}, {"W142", "W33", "W2", "W2"}});
  EXPECT_EQ(locked(), 0);
  EXPECT_EQ(r.auth_rows(46), 2);
  // The unlocked board is offered the lock again.
  walk(r, 1, "W141", {"silence at the card", Who::kSilence, {}, cancel_of("W141")});
  walk(r, 1, "W141", {"silence at the question", Who::kAdmin, {{1, "W141?", ""}}, cancel_of("W141")});
  EXPECT_EQ(locked(), 0);
  EXPECT_EQ(r.auth_rows(45), 2);
  EXPECT_EQ(r.stop(), 0);
}

// ---- restart and shutdown ---------------------------------------------------

// '1' restarts and '2' shuts down: the notice to every board, the reboot
// command to every board, the program handed over to its script.
TEST(MaintE2EReboot, RestartAndShutdownHandOverToTheirScripts) {
  struct Case {
    const char* key;
    const char* notice;
    const char* ran;
    const char* not_ran;
    bool boards_told;  // the shutdown notice to the boards
  };
  const Case cases[] = {{"1", "W52", "reboot", "shutdown", false}, {"2", "W53", "shutdown", "reboot", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    MaintRig r;
    r.menu_item(1, -490, "Restart");
    r.begin();
    r.authorise(1, "W140");
    ASSERT_TRUE(r.screen_is({"W138", "W139", "W2", "W2"})) << r.shown();
    r.keys(c.key);
    EXPECT_EQ(r.wait_exit(30000), 0);
    EXPECT_TRUE(r.broadcast_text(c.notice));
    EXPECT_TRUE(r.sent(kRebootAll));
    EXPECT_TRUE(r.root.exists(std::string("/usr/local/bin/") + c.ran + ".sh.ran"));
    EXPECT_FALSE(r.root.exists(std::string("/usr/local/bin/") + c.not_ran + ".sh.ran"));
    EXPECT_EQ(r.bus->state(r.board).shutdowns, c.boards_told ? 1 : 0);
    EXPECT_EQ(r.auth_rows(38), 1);
    EXPECT_EQ(r.refused(), 0) << r.main_log();
  }
}

// '*' blanks the screen, any other key ends after the tests, silence
// cancels: the program goes on with its time clock.
TEST(MaintE2EReboot, OtherKeysAndSilenceGoBackToTheTimeClock) {
  MaintRig r;
  r.menu_item(1, -490, "Restart");
  r.begin();
  const Walk walks[] = {
      {"star", Who::kAdmin, {{1, "W138", "*"}}, {"W2", "W2", "W2", "W2"}},
      {"key 3", Who::kAdmin, {{1, "W138", "3"}}, {}},
      {"silence at the card", Who::kSilence, {}, cancel_of("W140")},
      {"silence at the choice", Who::kAdmin, {{1, "W138", ""}}, cancel_of("W140")},
  };
  for (const Walk& w : walks) walk(r, 1, "W140", w);
  EXPECT_EQ(r.stop(), 0);
  EXPECT_FALSE(r.sent(kRebootAll));
  EXPECT_FALSE(r.root.exists("/usr/local/bin/reboot.sh.ran"));
  EXPECT_FALSE(r.root.exists("/usr/local/bin/shutdown.sh.ran"));
  EXPECT_EQ(r.auth_rows(38), 3);
}

// ---- USB restore ------------------------------------------------------------

struct RestoreRig : MaintRig {
  RestoreRig() {
    menu_item(1, -703, "Restore");
    // Nothing on the stick may run, and the terminal mounts nothing itself.
    root.write_file("/mnt/1/usbrestore.sh", "#!/bin/sh\necho \"$*\" >> \"$0.argv\"\n", 0755);
    stand_in("mount");
    stand_in("umount");
  }
  // mount called with arguments (without, it only lists what is mounted).
  bool mounted() const {
    std::string c = stand_in_calls("mount");
    return c.find_first_not_of('\n') != std::string::npos;
  }
  // Through both authorisations to the restore.
  void restore() {
    authorise(1, "W98");
    ASSERT_TRUE(screen_is({"W99", "W100", "W2", "W43"})) << shown();
    card(kAdminCard);
    ASSERT_TRUE(asks_admin("W98")) << shown();
    admin_card();
  }
};

// The installed script replaces the database; after its 0 the success
// screen, then the restart, and nothing more through the old handle.
TEST(MaintE2ERestore, SuccessShowsAndRestarts) {
  RestoreRig r;
  std::string backup = r.root.create_database("/mnt/1/backup.db");
  testkit::Db(backup).exec("update thisdev set keepclockings = 77;");
  r.script(kRestore, 0);
  r.root.write_file(kRestore, "#!/bin/sh\necho \"$*\" >> \"$0.argv\"\ncat '" + backup + "' > '" + r.dbpath + "'\n",
                    0755);
  r.begin();
  r.restore();
  // The restart follows the success page at once.
  EXPECT_TRUE(r.screen_is({"W98", "W33", "W2", "W2"})) << r.shown();
  EXPECT_EQ(r.wait_exit(30000), 0);
  EXPECT_TRUE(r.broadcast_text("W98"));  // the in-progress screen to every board
  EXPECT_TRUE(r.sent(kRebootAll));
  EXPECT_TRUE(r.root.exists("/usr/local/bin/reboot.sh.ran"));
  EXPECT_EQ(r.calls(kRestore), "\n");
  EXPECT_EQ(r.calls("/mnt/1/usbrestore.sh"), "");
  EXPECT_FALSE(r.mounted()) << r.stand_in_calls("mount");
  EXPECT_EQ(r.stand_in_calls("umount"), "");
  testkit::Db db(r.dbpath);
  EXPECT_EQ(db.text("pragma integrity_check;"), "ok");
  EXPECT_EQ(db.int64("select keepclockings from thisdev;"), 77);
  EXPECT_EQ(r.refused(), 0) << r.main_log();
}

// A failing script shows its status after the title and the terminal goes
// on; silence at each step and a card without the right cancel.
TEST(MaintE2ERestore, FailureAndEveryPromptLeftGoBackToTheTimeClock) {
  RestoreRig r;
  r.script(kRestore, 5);
  r.begin();
  r.restore();
  EXPECT_TRUE(r.screen_is({"W985", "W300", "W2", "W32"})) << r.shown();
  EXPECT_TRUE(r.clocks_again()) << r.shown();
  const Walk walks[] = {
      {"silence at the first card", Who::kSilence, {}, cancel_of("W98")},
      {"silence at the stick", Who::kAdmin, {{1, "W99", ""}}, cancel_of("W98")},
      {"silence at the second card", Who::kAdmin, {{1, "W99", "#"}, {3, "W48", ""}}, cancel_of("W98")},
  };
  for (const Walk& w : walks) walk(r, 1, "W98", w);
  // The last walk gives the supervisor's card at the second authorisation.
  r.open_item(1);
  ASSERT_TRUE(r.asks_admin("W98")) << r.shown();
  r.admin_card();
  ASSERT_TRUE(r.line_is(1, "W99")) << r.shown();
  r.card(kAdminCard);
  ASSERT_TRUE(r.asks_admin("W98")) << r.shown();
  r.card(kSupervisorCard);
  EXPECT_TRUE(r.line_is(2, "W1928001")) << r.shown();
  EXPECT_TRUE(r.screen_is(cancel_of("W98"))) << r.shown();
  EXPECT_TRUE(r.clocks_again()) << r.shown();
  EXPECT_EQ(r.stop(), 0);
  EXPECT_EQ(r.calls(kRestore), "\n");
  EXPECT_FALSE(r.root.exists("/usr/local/bin/reboot.sh.ran"));
  EXPECT_FALSE(r.mounted()) << r.stand_in_calls("mount");
  EXPECT_EQ(r.stand_in_calls("umount"), "");
  EXPECT_EQ(r.refused(), 0) << r.main_log();
}

// ---- days of clockings kept ---------------------------------------------------

TEST(MaintE2EHistory, DaysKept) {
  MaintRig r;
  r.menu_item(1, -707, "History");
  testkit::Db(r.dbpath).exec("update thisdev set keepclockings = 0, pc = 0;");
  r.begin();
  auto kept = [&] { return r.value("select keepclockings from thisdev"); };
  // A stored 0 is offered as 365, and '#' keeps what is offered.
  walk(r, 1, "W39", {"offered", Who::kAdmin, {{1, "W21", ""}, {2, "365", "#"}}, {"W39", "W33", "W2", "W2"}});
  EXPECT_EQ(kept(), 365);
  EXPECT_EQ(r.value("select pc from thisdev"), 2);
  walk(r, 1, "W39", {"31", Who::kAdmin, {{2, "365", "31#"}}, {"W39", "W33", "W2", "W2"}});
  EXPECT_EQ(kept(), 31);
  walk(r, 1, "W39", {"30", Who::kAdmin, {{2, "31", "30#"}}, {"W39", "W344", "W2", "W32"}});
  walk(r, 1, "W39", {"star", Who::kAdmin, {{2, "31", "*"}}, cancel_of("W39")});
  walk(r, 1, "W39", {"silence", Who::kAdmin, {{2, "31", ""}}, cancel_of("W39")});
  EXPECT_EQ(kept(), 31);
  EXPECT_EQ(r.auth_rows(60), 5);
  EXPECT_EQ(r.stop(), 0);
}

// ---- language -----------------------------------------------------------------

TEST(MaintE2ELanguage, KeysPickTheLanguage) {
  MaintRig r;
  r.menu_item(1, -604, "Language");
  // The menu of the language chosen.
  testkit::Db(r.dbpath).exec("insert into menucat (language, model, catno, desc) values ('danish', 0, 1, 'Main');"
                             "insert into menuitem (language, model, catno, itemno, desc, seqid) values "
                             "('danish', 0, 1, 1, 'Language', -604);");
  r.begin();
  auto language = [&] { return testkit::Db(r.dbpath).text("select language from thisdev"); };
  const Prompt menu{1, "1. Afrikns", ""};
  walk(r, 1, "W82", {"danish", Who::kAdmin, {menu, {4, "4. Spanish", "2"}}, {"W82", "W33", "W2", "W2"}});
  EXPECT_EQ(language(), "danish");
  walk(r, 1, "W82", {"key 5", Who::kAdmin, {{4, "4. Spanish", "5"}}, {"W82", "W330", "W2", "W32"}});
  walk(r, 1, "W82", {"star", Who::kAdmin, {{4, "4. Spanish", "*"}}, cancel_of("W82")});
  walk(r, 1, "W82", {"silence", Who::kAdmin, {{4, "4. Spanish", ""}}, cancel_of("W82")});
  EXPECT_EQ(language(), "danish");
  EXPECT_EQ(r.stop(), 0);
  std::string v = r.verbose_log();
  EXPECT_NE(v.find("SQLSTR(update thisdev set language='danish';"), std::string::npos);
  EXPECT_EQ(v.find("language=\""), std::string::npos);
}

// An update the database refuses: the failure screen, and the database
// error ends the run as any database error does.
TEST(MaintE2ELanguage, FailedUpdateShowsTheFailure) {
  MaintRig r;
  r.menu_item(1, -604, "Language");
  testkit::Db(r.dbpath).exec("create trigger no_language before update of language on thisdev "
                             "begin select raise(abort, 'refused'); end;");
  r.begin();
  r.authorise(1, "W82");
  ASSERT_TRUE(r.line_is(4, "4. Spanish")) << r.shown();
  r.bus->clear_log();
  r.keys("3");
  // The screen may last only until the program ends: read it from the bus.
  EXPECT_TRUE(r.wait_for([&] {
    std::string t = r.sent_texts(100);
    return t.find("W82|") != std::string::npos && t.find("W32|") != std::string::npos;
  })) << r.sent_texts();
  EXPECT_NE(r.wait_exit(30000), -1);
  EXPECT_EQ(testkit::Db(r.dbpath).text("select language from thisdev"), "english");
  EXPECT_EQ(r.sent_texts(100).find("W33|"), std::string::npos);
}

// ---- self test ------------------------------------------------------------------

// Every board shows the test lines and switches its relays and buzzer on
// for 5 s.
TEST(MaintE2ESelfTest, EveryBoardShowsTheLinesAndSwitchesItsOutputs) {
  MaintRig r;
  r.menu_item(1, -816, "Self test");
  testkit::Db db(r.dbpath);
  db.exec("insert into _daughterinfo (serial, addr, rcode) values (101, 2, 1);");
  db.exec("insert into daughter (serial, model, defaultpayroll, inarb1, outarb1, rdms) values (101, 3, 1, 1, 1, 3000);");
  int second = r.bus->add_board(101, 2);
  r.begin();
  ASSERT_TRUE(r.wait_for([&] { return r.configured(second, 2); }));
  const std::vector<std::string> test_lines = {"ABCDEFGHIJKLMNOPQRST", "abcdefghijklmnopqrst",
                                               "01234567899876543210", "*-*-*-*-*-*-*-*-*-*-"};
  r.authorise(1, "W82");
  EXPECT_TRUE(r.screen_is(test_lines)) << r.shown();
  EXPECT_TRUE(r.wait_for([&] {
    std::vector<std::string> l;
    for (int n = 1; n <= 4; n++) l.push_back(r.line(second, n));
    return l == test_lines;
  }));
  for (int b : {r.board, second}) {
    simboard::BoardState s = r.bus->state(b);
    for (const auto& relay : s.relay) EXPECT_TRUE(relay.set) << b;
    EXPECT_TRUE(s.buzzer.set) << b;
  }
  EXPECT_TRUE(r.clocks_again()) << r.shown();
  walk(r, 1, "W82", {"silence at the card", Who::kSilence, {}, cancel_of("W82")});
  EXPECT_EQ(r.auth_rows(61), 1);
  EXPECT_EQ(r.stop(), 0);
}

// ---- modem status ---------------------------------------------------------------

struct ModemRig : MaintRig {
  std::unique_ptr<simmodem::Modem> modem;
  ModemRig() {
    menu_item(1, -817, "Modem");
    testkit::Db(dbpath).exec("update thisdev set modemtype = 1, modemsignal = -1, modemmode = -1;");
    env.push_back({"ATTN_GSM_TIME_SCALE", "0.1"});
    modem = std::make_unique<simmodem::Modem>();
    modem->set_signal(24);
    modem->set_mode(2);
  }
  long rounds() const {
    auto c = modem->commands();
    return long(std::count(c.begin(), c.end(), std::string("AT+CSQ")));
  }
  long long signal() const { return value("select modemsignal from thisdev"); }
};

// Without a key the page ends after its 60 rounds and stores the modem's
// state; without a modem it ends at once.
TEST(MaintE2EModem, PageEndsAfterItsRounds) {
  ModemRig r;
  r.begin();
  r.authorise(1, "W190");
  ASSERT_TRUE(r.line_is(4, "W40")) << r.shown();
  EXPECT_TRUE(r.wait_for([&] { return r.signal() == 24; }, 30000));
  EXPECT_EQ(r.rounds(), 60);
  EXPECT_EQ(r.value("select modemmode from thisdev"), 2);
  EXPECT_TRUE(r.clocks_again()) << r.shown();
  r.modem.reset();
  testkit::Db(r.dbpath).exec("update thisdev set modemsignal = -1;");
  walk(r, 1, "W190", {"no modem", Who::kAdmin, {}, {"W2", "W2", "W2", "W2"}});
  EXPECT_EQ(r.signal(), -1);
  EXPECT_EQ(r.auth_rows(100), 2);
  EXPECT_EQ(r.stop(), 0);
}

// '*' ends the page early and closes the modem; silence at the card ends
// it without a screen and without the modem.
TEST(MaintE2EModem, StarOrSilenceEndsThePage) {
  ModemRig r;
  r.begin();
  r.authorise(1, "W190");
  ASSERT_TRUE(r.line_is(4, "W40")) << r.shown();
  r.keys("*");
  EXPECT_TRUE(r.wait_for([&] { return r.signal() == 24; }));
  EXPECT_LT(r.rounds(), 60);
  EXPECT_TRUE(r.clocks_again()) << r.shown();
  r.modem->clear_commands();
  walk(r, 1, "W190", {"silence at the card", Who::kSilence, {}, {}});
  EXPECT_TRUE(r.modem->commands().empty());
  EXPECT_EQ(r.auth_rows(100), 1);
  EXPECT_EQ(r.stop(), 0);
}

}  // namespace
