// The shared blocks run on the real interpreter against a simulated board:
// a protected test function built from them (cancel block, time-out,
// authorisation, success screen), -821 and -822.  Each authorisation
// outcome with what the board shows, the authoriser's clocking row and the
// employee number kept in s1x; the screens of a two-line display; the LED
// patterns of a job and a tool clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "clocking_writer.h"
#include "command_out.h"
#include "generate.h"
#include "generate_blocks.h"
#include "ins_fixture.h"
#include "opcodes.h"
#include "simmodem.h"
#include "state_card.h"
#include "state_regs.h"
#include "words.h"

namespace {

constexpr long long kNow = 1700000000;

const char* kWords =
    "2 ~\n16 Place finger\n31 Cancelled\n32 Try again\n33 Done\n34 Working\n37 Do not power off\n"
    "47 Present card\n48 Admin card\n49 Super card\n50 Administrator\n51 Supervisor\n"
    "93 Authorise\n99 Not allowed\n101 Please wait\n108 Not an admin\n110 Not a super\n"
    "190 Modem\n192 Card~\n214 Reset\n300 None\n317 Write failed\n332 No finger match\n357 Cannot verify\n";

// A function a generator protects: a cancel block ("Stopped"), the menu
// time-out, the authorisation (clocking type 16), then "Passed" and a
// long hold.
int32_t protected_function(vm_t* p_vm, int32_t p_admin) {
  state_code_buffer* buf = state_generate_sequence_buffer(__func__, STATE_GENERATE_BUFFER_SIZE);
  if (buf == nullptr) return -1;
  int32_t pos = 0, futuremark_start = 0;
  state_create_code_jumpa_future(buf, &pos, &futuremark_start);
  uint16_t bookmark_cancel = uint16_t(pos);
  state_generate_sequence_cancel(p_vm, buf, &pos, "Stopped");
  state_create_code_future_bookmark(buf, &pos, &futuremark_start);
  state_create_code(buf, &pos, OP_CLEARREG);
  state_create_code_32_16(buf, &pos, OP_TIMEOUT, 10000, bookmark_cancel);
  state_generate_sequence_supervisor_admin_auth(p_vm, buf, &pos, bookmark_cancel, p_admin, 16,
                                                "Test function");
  state_generate_sequence_message_success(p_vm, buf, &pos, 0, "Passed", 0);
  state_create_code_32(buf, &pos, OP_DELAY, 600000);
  state_create_code(buf, &pos, OP_EXITSEQ);
  return state_generate_sequence_copy(p_vm, &buf, pos, __func__, STATE_GENERATE_BUFFER_SIZE);
}

std::string trimmed(const std::string& p_text) {
  size_t b = p_text.find_first_not_of(' '), e = p_text.find_last_not_of(' ');
  return b == std::string::npos ? "" : p_text.substr(b, e - b + 1);
}

// Sue Super (E1, card 1001), Bob (E2, 1002, no rights) and Ada Admin (E3,
// 1003) on a terminal that has supervisors and administrators.
struct Auth : ins::Bench {
  testkit::FakeClock clock{kNow};
  testkit::RecordingRunner runner;
  int board = -1;

  explicit Auth(int p_width = 20, int p_lines = 4) {
    setenv("TZ", "UTC", 1);
    tzset();
    clocking_writer_set_time_scale(0.02);
    root.write_file("/usr/local/bin/english.lang", kWords);
    words_init();
    words_load("english", 3);
    screen(p_width, p_lines);
    board = sim.add_board(100, 1, p_width, p_lines);
    vm->serial = 100;
    us->gd->DefaultSequence = STATE_SEQUENCE_NONE;
    sql("insert into emp (en, enint, dn, su, admin) values ('E1', 1, 'Sue Super', 1, 0), "
        "('E2', 2, 'Bob', 0, 0), ('E3', 3, 'Ada Admin', 0, 1);"
        "insert into card (lcn, ecn, en) values (1001, 1001, 'E1'), (1002, 1002, 'E2'), (1003, 1003, 'E3');");
    us->gd->EmpCount = 3;
    us->gd->SuCount = 1;
    us->gd->AdminCount = 1;
  }
  ~Auth() {
    unsetenv("TZ");
    tzset();
  }
  void settle() {
    for (int i = 0; i < 6; i++) slice();
  }
  void present(uint32_t p_number, int32_t p_type) {
    state_process_new_card(vm, p_number, 1, p_type);
    settle();
  }
  // Waits for the clocking writer, then the board's four lines.
  std::vector<std::string> lines() {
    testkit::wait_for([] { return clocking_writer_queued() == 0; }, 10000, 5);
    std::vector<std::string> want_stable;
    testkit::wait_for([&] {
      simboard::BoardState s = sim.state(board);
      std::vector<std::string> now;
      for (const auto& l : s.lines) now.push_back(trimmed(l));
      bool same = now == want_stable;
      want_stable = now;
      return same;
    }, 2000, 50);
    return want_stable;
  }
  std::string rows() const {
    return text("select coalesce(group_concat(ty || ':' || en, ','), '') from "
                "(select ty, en from clocking order by id);");
  }
  std::string s1x() {
    const char* t = state_ins_get_creg(vm, STATE_REG_S1X, nullptr);
    return t != nullptr ? t : "";
  }
  bool halted() const { return vm->ip < 0 || vm->code == nullptr; }
  // Every text and position the board was sent.
  std::vector<std::pair<int, std::string>> texts() const {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& p : sim.master_packets())
      for (const auto& c : p.commands)
        if (c.code == COMMAND_DISPLAY_TEXT && c.data.size() >= 2)
          out.emplace_back(c.data[0], std::string(c.data.begin() + 2, c.data.end()));
    return out;
  }
  bool sent_text(const std::string& p_text) const {
    for (const auto& t : texts())
      if (t.second.find(p_text) != std::string::npos) return true;
    return false;
  }
  // The LED and buzzer blocks of the packet that showed p_text.
  std::string pattern_of(const std::string& p_text) const {
    for (const auto& p : sim.master_packets()) {
      if (ins::data_of(p, COMMAND_DISPLAY_TEXT).find(p_text) == std::string::npos) continue;
      std::string out;
      for (uint8_t code : {COMMAND_LED0, COMMAND_LED1, COMMAND_BUZZER}) {
        const simboard::Command* c = p.find(code);
        if (c == nullptr || c->data.size() != 5) {
          out += "- ";
          continue;
        }
        out += std::to_string(c->data[0] << 8 | c->data[1]) + "/" + std::to_string(c->data[2] << 8 | c->data[3]) +
               "/" + std::to_string(c->data[4]) + " ";
      }
      return out;
    }
    return "(not shown)";
  }
};

// none: a terminal without employees, nothing presented.
enum class Act { card, typed, star, card_then_key, none };

struct Outcome {
  const char* name;
  int admin;
  const char* setup;
  Act act;
  uint32_t number;
  // Expected: the screen after the event, the screen 3 s later, whether
  // the function was cancelled, the rows, s1x, a text never sent.
  std::vector<std::string> first, later;
  bool cancelled;
  const char* rows;
  const char* s1x;
  const char* never;
};

const std::vector<std::string> kPassed{"Passed", "Done", "", ""};
const std::vector<std::string> kCancelled{"Stopped", "Cancelled", "", ""};

TEST(AuthorisationRun, Outcomes) {
  const Outcome outcomes[] = {
      {"supervisor passes", 0, "", Act::card, 1001, {"Supervisor", "Sue Super", "", ""}, kPassed, false, "16:E1",
       "E1", "Not allowed"},
      {"an expiry date still ahead passes", 0, "update emp set exdate = 1700003600 where en = 'E1';", Act::card,
       1001, {"Supervisor", "Sue Super", "", ""}, kPassed, false, "16:E1", "E1", "Not allowed"},
      {"administrator passes", 1, "", Act::card, 1003, {"Administrator", "Ada Admin", "", ""}, kPassed, false,
       "16:E3", "E3", "Not allowed"},
      {"unknown card", 0, "", Act::card, 4444, {"Not allowed", "Card 4444", "Not a super", ""}, kCancelled, true, "",
       "", "Supervisor"},
      {"no supervisor right", 0, "", Act::card, 1002, {"Not allowed", "Card 1002", "Not a super", ""}, kCancelled,
       true, "", "", "Supervisor"},
      {"a supervisor is no administrator", 1, "", Act::card, 1001, {"Not allowed", "Card 1001", "Not an admin", ""},
       kCancelled, true, "", "", "Administrator"},
      {"supervisor expired", 0, "update emp set exdate = 1699999940 where en = 'E1';", Act::card, 1001,
       {"Not allowed", "Card 1001", "Not a super", ""}, kCancelled, true, "", "", "Supervisor"},
      {"star cancels at once", 0, "", Act::star, 0, kCancelled, kCancelled, true, "", "", "Not allowed"},
      {"finger required, a key instead", 0, "update card set cnv = 1 where lcn = 1001;", Act::card_then_key, 1001,
       {"Not allowed", "No finger match", "", ""}, kCancelled, true, "", "", "Supervisor"},
      {"finger optional, a key instead", 0, "update card set cnv = 2 where lcn = 1001;", Act::card_then_key, 1001,
       {"Supervisor", "Sue Super", "", ""}, kPassed, false, "16:E1", "E1", "Not allowed"},
      {"card-only mode, number typed", 0, "update card set cnv = 5 where lcn = 1001;", Act::typed, 1001,
       {"Not allowed", "Cannot verify", "", ""}, kCancelled, true, "", "", "Supervisor"},
      {"card-only mode, card shown", 0, "update card set cnv = 5 where lcn = 1001;", Act::card, 1001,
       {"Supervisor", "Sue Super", "", ""}, kPassed, false, "16:E1", "E1", "Not allowed"},
      {"no employees yet: no check", 0, "", Act::none, 0, kPassed, kPassed, false, "", "", "Super card"},
  };
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.name);
    Auth t;
    if (*o.setup) t.sql(o.setup);
    // The unit the board's settings name asks for the finger even when it
    // is not there.
    t.vm->dreg->fptype1 = 0x109;
    if (o.act == Act::none) t.us->gd->EmpCount = 0;
    ASSERT_EQ(protected_function(t.vm, o.admin), 0);
    t.settle();
    if (t.us->gd->EmpCount != 0) {
      EXPECT_EQ(t.lines(), (std::vector<std::string>{"Authorise", "Test function",
                                                     o.admin ? "Admin card" : "Super card", "Present card"}));
      switch (o.act) {
        case Act::card:
        case Act::card_then_key:
          t.present(o.number, STATE_DATA_TYPE_CARD);
          break;
        case Act::typed:
          t.present(o.number, STATE_DATA_TYPE_2);
          break;
        case Act::star:
          t.present('*', STATE_DATA_TYPE_KEY);
          break;
        case Act::none:
          break;
      }
      if (o.act == Act::card_then_key) {
        EXPECT_EQ(t.lines(), (std::vector<std::string>{"Sue Super", "Place finger", "", ""}));
        t.present('#', STATE_DATA_TYPE_KEY);
      }
    }
    EXPECT_EQ(t.lines(), o.first);
    t.clock.advance_ms(3000);
    t.settle();
    EXPECT_EQ(t.lines(), o.later);
    EXPECT_EQ(t.halted(), o.cancelled);
    EXPECT_EQ(t.rows(), o.rows);
    if (!o.cancelled) {
      EXPECT_EQ(t.s1x(), o.s1x);
    }
    EXPECT_FALSE(t.sent_text(o.never)) << o.never;
  }
}

// An authoriser whose row CLOCK cannot make durable (a directory where the
// pending store belongs) is not accepted: the error screen with the write
// error, then the cancel; the row is still written from memory.
TEST(AuthorisationRun, AnAuthoriserThatCannotBeKeptOnRecordIsNotAccepted) {
  const struct {
    int admin;
    uint32_t card;
    const char* rows;
    const char* accepted;
  } cases[] = {{0, 1001, "16:E1", "Supervisor"}, {1, 1003, "16:E3", "Administrator"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accepted);
    Auth t;
    t.root.write_file(std::string(CLOCKING_PENDING_FILE) + "/in-the-way", "");
    ASSERT_EQ(protected_function(t.vm, c.admin), 0);
    t.settle();
    t.present(c.card, STATE_DATA_TYPE_CARD);
    EXPECT_EQ(t.lines(), (std::vector<std::string>{"Not allowed", "Write failed", "", ""}));
    t.clock.advance_ms(3000);
    t.settle();
    EXPECT_EQ(t.lines(), kCancelled);
    EXPECT_TRUE(t.halted());
    EXPECT_EQ(t.rows(), c.rows);
    EXPECT_FALSE(t.sent_text(c.accepted));
    EXPECT_FALSE(t.sent_text("Passed"));
  }
}

// Refusal (pattern 3) and cancel (pattern 4) screens light both LEDs on a
// time clock, one on a job or a tool clock.
TEST(AuthorisationRun, PatternsOfTheJobAndToolClocks) {
  struct Case {
    int model;
    const char* refusal;
    const char* cancel;
  } cases[] = {
      {3, "26/26/10 26/26/10 13/13/20 ", "26/26/10 26/26/10 52/0/1 "},
      {6, "26/26/10 - 13/13/20 ", "- 26/26/10 52/0/1 "},
      {7, "26/26/10 - 13/13/20 ", "- 26/26/10 52/0/1 "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.model);
    Auth t;
    t.us->gd->DefaultModel = k.model;
    ASSERT_EQ(protected_function(t.vm, 0), 0);
    t.settle();
    t.present(1002, STATE_DATA_TYPE_CARD);
    t.clock.advance_ms(3000);
    t.settle();
    ASSERT_TRUE(t.halted());
    EXPECT_EQ(t.pattern_of("Not allowed"), k.refusal);
    EXPECT_EQ(t.pattern_of("Stopped"), k.cancel);
  }
}

// A two-line display gets nothing at lines 3 and 4 (0x61, 0x81): the
// prompts take lines 1 and 2 and the description is left out; -822 too.
TEST(AuthorisationRun, TwoLineDisplay) {
  Auth t(16, 2);
  ASSERT_EQ(protected_function(t.vm, 0), 0);
  t.settle();
  EXPECT_EQ(t.lines(), (std::vector<std::string>{"Super card", "Present card"}));
  t.present(1001, STATE_DATA_TYPE_CARD);
  EXPECT_EQ(t.lines(), (std::vector<std::string>{"Supervisor", "Sue Super"}));
  t.clock.advance_ms(1000);
  t.settle();
  EXPECT_EQ(t.lines(), (std::vector<std::string>{"Passed", "Done"}));
  EXPECT_EQ(t.rows(), "16:E1");
  // Loaded over the function's hold, whose DELAY leaves the wait flag set.
  t.vm->reg->_wait = 0;
  ASSERT_EQ(state_load_code(t.vm, STATE_SEQUENCE_PASSWORD_UPDATE), 0);
  t.settle();
  EXPECT_EQ(t.runner.texts(), std::vector<std::string>{t.root.path("/usr/local/bin/trovik")});
  EXPECT_TRUE(t.sent_text("Do not power off"));
  EXPECT_FALSE(t.sent_text("Test function"));
  for (const auto& s : t.texts()) EXPECT_LT(s.first, 0x61) << s.second;
}

// -821: an administrator authorises with a type-16 row, the reset screen
// follows and the modem reset runs to its end.
TEST(AuthorisationRun, ModemResetNeedsAnAdministrator) {
  setenv("ATTN_GSM_TIME_SCALE", "0.1", 1);
  {
    Auth t;
    t.sql("update thisdev set modemtype = 1, modemcomport = 2;");
    simmodem::Modem modem;
    modem.set_powered(false);
    ASSERT_EQ(state_load_code(t.vm, STATE_SEQUENCE_MODEM_RESET), 0);
    t.settle();
    EXPECT_EQ(t.lines(), (std::vector<std::string>{"Authorise", "Modem", "Admin card", "Present card"}));
    t.present(1003, STATE_DATA_TYPE_CARD);
    EXPECT_EQ(t.lines(), (std::vector<std::string>{"Administrator", "Ada Admin", "", ""}));
    EXPECT_EQ(t.rows(), "16:E3");
    t.clock.advance_ms(1000);
    t.settle();
    EXPECT_TRUE(t.sent_text("Modem Reset"));
    t.clock.advance_ms(100);
    EXPECT_TRUE(testkit::wait_for([&] {
      t.slice();
      return t.halted();
    }, 10000, 5));
    EXPECT_TRUE(modem.powered());
    EXPECT_EQ(t.runner.texts(), (std::vector<std::string>{t.root.path("/etc/init.d/pppcontrol") + " stop", t.root.path("/etc/init.d/muxcontrol") + " stop",
                                                          t.root.path("/etc/init.d/muxcontrol") + " start",
                                                          t.root.path("/etc/init.d/pppcontrol") + " start &"}));
  }
  unsetenv("ATTN_GSM_TIME_SCALE");
}

}  // namespace
