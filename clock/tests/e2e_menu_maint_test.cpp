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
const char kMainLog[] = "/var/log/" CLOCK_PRODUCT_NAME ".log";

// A stock terminal with an administrator (card 9001) and a supervisor who
// is no administrator (card 8001).
struct MaintRig : e2e::MenuRig {
  explicit MaintRig(const char* p_seq_scale = "0.1") : MenuRig(p_seq_scale) {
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
  // The texts sent to this board and to all boards lately, for messages.
  std::string sent_texts(size_t p_last = 12) const {
    std::vector<std::string> out;
    for (const auto& p : bus->master_packets()) {
      if (p.address != 1) continue;
      std::string t;
      for (const auto& c : p.commands)
        if (c.code == 0x41 && c.data.size() >= 2)
          t += std::to_string(c.data[0] >> 5) + ":" + std::string(c.data.begin() + 2, c.data.end()) + "|";
      if (!t.empty()) out.push_back((p.address == 0 ? "all " : "own ") + t);
    }
    std::string joined;
    for (size_t i = out.size() > p_last ? out.size() - p_last : 0; i < out.size(); i++) joined += out[i] + "\n";
    return joined;
  }
  // The four lines, trimmed, exactly these.
  bool screen_is(const std::vector<std::string>& p_lines, int p_ms = 15000) {
    return wait_for([&] { return lines() == p_lines; }, p_ms);
  }
  bool line_is(int p_line, const std::string& p_text, int p_ms = 15000) {
    return wait_for([&] { return line(board, p_line) == p_text; }, p_ms);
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

// Who answers the first authorisation of a walk.
enum class Who { kAdmin, kSupervisor, kStar, kSilence };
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
};

// One dialogue from the menu key to the time clock again.
void walk(MaintRig& r, int p_item, const std::string& p_title, const Walk& p_walk) {
  SCOPED_TRACE(p_walk.name);
  r.open_item(p_item);
  ASSERT_TRUE(r.asks_admin(p_title)) << r.shown();
  if (p_walk.who == Who::kAdmin) r.admin_card();
  if (p_walk.who == Who::kSupervisor) r.card(kSupervisorCard);
  if (p_walk.who == Who::kStar) r.keys("*");
  for (const Prompt& p : p_walk.prompts) {
    ASSERT_TRUE(r.line_is(p.line, p.text)) << p.text << " " << r.shown();
    r.keys(p.keys);
  }
  if (!p_walk.end.empty()) {
    EXPECT_TRUE(r.screen_is(p_walk.end)) << r.shown() << "\n" << r.sent_texts();
  }
  EXPECT_TRUE(r.clocks_again()) << r.shown();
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
  const Case cases[] = {
      {{"network", Who::kAdmin, {net_yes, force_no}, {"W57", "W58", "W2", "W2"}}, 1, ""},
      {{"network forced", Who::kAdmin, {net_yes, force_yes}, {"W57", "W300", "W2", "W32"}}, 0, "--force"},
      {{"stick", Who::kAdmin, {net_no, stick_yes, force_no}, {"W57", "W303", "W2", "W32"}}, 3, "--memstick"},
      {{"stick forced", Who::kAdmin, {net_no, stick_yes, force_yes}, {"W57", "W2", "W2", "W32"}},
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

// '*', silence or a card without the right at the authorisation, silence
// at each question: the cancel screen, nothing runs, the time clock again.
TEST(MaintE2EFirmware, EveryPromptLeftGoesBackToTheTimeClock) {
  MaintRig r;
  r.menu_item(1, -810, "Update");
  r.script(kNewlatch, 1);
  r.begin();
  const Walk walks[] = {
      {"star at the card", Who::kStar, {}, cancel_of("W57")},
      {"silence at the card", Who::kSilence, {}, cancel_of("W57")},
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

}  // namespace
