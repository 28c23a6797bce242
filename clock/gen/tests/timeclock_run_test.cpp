// The time clock's idle sequence on the real interpreter: one board on the
// simulated bus, a real database file, FS83 and Lumidigm units on ptys, the
// simulated camera and the recording runner.  Each case presents one event
// and checks the rows written (or none), what the board shows, its LED and
// buzzer pattern, the relays and the photo.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clocking_writer.h"
#include "camera.h"
#include "generate.h"
#include "handshake.h"
#include "ins_fixture.h"
#include "libquelt.h"
#include "opcodes.h"
#include "simcamera.h"
#include "simlumidigm.h"
#include "simreader.h"
#include "state_card.h"
#include "state_loader.h"
#include "words.h"
#include "xmodem.h"

namespace {

constexpr int kSerial = 100;
constexpr long long kNow = 1700000000;  // UTC
constexpr long long kLocal = kNow - 5 * 3600;

std::string shipped_words() {
  std::ifstream in(std::string(ATTN_SOURCE_DIR_DEFAULT) + "/lang/english.lang");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trimmed(const std::string& p_text) {
  size_t b = p_text.find_first_not_of(' '), e = p_text.find_last_not_of(' ');
  return b == std::string::npos ? "" : p_text.substr(b, e - b + 1);
}

// "w<n>" stands for word n as the board shows it, "w<n>|x" for word n
// followed by x; anything else as it is.
std::string expand(const std::string& p_spec) {
  if (p_spec.size() > 1 && p_spec[0] == 'w' && isdigit((unsigned char)p_spec[1])) {
    size_t end = 1;
    while (end < p_spec.size() && isdigit((unsigned char)p_spec[end])) end++;
    std::string rest = p_spec.substr(end);
    if (!rest.empty() && rest[0] == '|') rest.erase(0, 1);
    return trimmed(std::string(get_word(std::stoi(p_spec.substr(1, end - 1)))) + rest);
  }
  return p_spec;
}

struct Blink {
  int on, off, loops;  // loops 0: not sent
};
struct Pattern {
  Blink led0, led1, buzzer;
};
constexpr Blink kNone{0, 0, 0};
const Pattern kRefusedCard{{26, 26, 10}, {26, 26, 10}, {13, 13, 20}};  // 3
const Pattern kFingerFailed{{26, 26, 10}, {26, 26, 10}, {52, 0, 1}};   // 4
const Pattern kRefused{{2002, 0, 1}, kNone, {2002, 0, 1}};            // 5, and the search
const Pattern kIn{kNone, {208, 104, 2}, {208, 104, 2}};
const Pattern kOut{{208, 0, 1}, kNone, {208, 0, 1}};

std::string shown(const simboard::Timed& p_t) {
  if (!p_t.set) return "-";
  return std::to_string(p_t.on) + "/" + std::to_string(p_t.off) + "/" + std::to_string(p_t.loops);
}
std::string shown(const Blink& p_b) {
  if (p_b.loops == 0) return "-";
  return std::to_string(p_b.on) + "/" + std::to_string(p_b.off) + "/" + std::to_string(p_b.loops);
}

// A stock time clock: model 3 at 20x4, areas 0 "Outside" and 1 "Site", Ann
// Smith (E1) with card 1001, the board's readers clocking in and out of the
// site with a 3 s door pulse, a camera on the board.
struct TimeClock : ins::Bench {
  testkit::RecordingRunner runner;
  std::optional<testkit::FakeClock> clock;
  std::unique_ptr<simcamera::Camera> cam;
  int board = -1;
  int32_t idle_ip = -1;

  explicit TimeClock(bool p_fake_clock) {
    setenv("TZ", "EST5", 1);
    tzset();
    if (p_fake_clock) clock.emplace(kNow);
    clocking_writer_set_time_scale(0.02);
    quelt_set_time_scale(0.05);
    xmodem_set_min_window_ms(150);
    root.write_file("/usr/local/bin/english.lang", shipped_words());
    words_init();
    words_load("english", 3);
    std::filesystem::create_directories(root.path("/mnt/4"));
    sql("insert into model (id, lcdwidth, lcdheight) values (3, 20, 4);"
        "insert into area (id, desc) values (0, 'Outside'), (1, 'Site');"
        "insert into emp (en, enint, dn) values ('E1', 1, 'Ann Smith');"
        "insert into card (lcn, ecn, en) values (1001, 1001, 'E1');"
        "insert into daughter (serial, model, defaultpayroll, inarb1, outarb1, rdms, cam1) values "
        "(100, 3, 1, 1, 1, 3000, 1);");
    cam = std::make_unique<simcamera::Camera>(0);
    board = sim.add_board(kSerial, 1);
    vm->serial = kSerial;
    us->gd->DefaultSequence = STATE_SEQUENCE_DEFAULT;
    us->gd->MaxUnknownCards = 100;
  }
  ~TimeClock() {
    state_camera_close(vm);
    free(vm->fpreader1);
    vm->fpreader1 = nullptr;
    state_set_sequence_time_scale(1.0);
    quelt_set_time_scale(1.0);
    xmodem_set_min_window_ms(0);
    unsetenv("TZ");
    tzset();
  }
  // The board configured as the main loop does (settings, reader unit,
  // camera), then the idle sequence up to its wait.
  void begin() {
    us->gs->ConfigureDaughter[1] = kSerial;
    ASSERT_EQ(state_manage_daughter_config(us->evm), 1);
    ASSERT_EQ(state_load_code(vm, STATE_SEQUENCE_DEFAULT), 0);
    for (int i = 0; i < 4; i++) slice();
    ASSERT_EQ(vm->code[vm->ip], OP_WAITC);
    idle_ip = vm->ip;
    ASSERT_TRUE(sim.wait_for([](const std::vector<simboard::Packet>& p_log) { return !p_log.empty(); },
                             3000));
    sim.clear_log();
  }
  bool idle() const { return vm->ip == idle_ip && vm->reg->cnew == 0 && vm->reg->_wait == 1; }
  bool at_second_credential() const {
    return vm->ip >= 0 && vm->ip != idle_ip && vm->code[vm->ip] == OP_WAITC && vm->reg->_wait == 1;
  }
  template <class F>
  bool until(F p_done, int p_ms = 10000) {
    return testkit::wait_for([&] {
      slice();
      return p_done();
    }, p_ms, 2);
  }
  void present(uint32_t p_number, int32_t p_type = STATE_DATA_TYPE_CARD) {
    state_process_new_card(vm, p_number, 1, p_type);
    slice();
  }
  // Back in the idle wait with every queued row committed.
  bool settled() {
    return until([&] { return idle(); }) &&
           testkit::wait_for([] { return clocking_writer_queued() == 0; }, 10000, 5);
  }
  std::string rows() const {
    return text("select coalesce(group_concat(ty || ':' || en, ','), '') from "
                "(select ty, en from clocking order by id);");
  }
  std::string line(int p_line) const {
    simboard::BoardState s = sim.state(board);
    return trimmed(s.lines[size_t(p_line - 1)]);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (int l = 1; l <= 4; l++) out.push_back(line(l));
    return out;
  }
  std::string pattern() const {
    simboard::BoardState s = sim.state(board);
    return shown(s.led[0]) + " " + shown(s.led[1]) + " " + shown(s.buzzer);
  }
  std::string relays() const {
    simboard::BoardState s = sim.state(board);
    return shown(s.relay[0]) + " " + shown(s.relay[1]) + " " + shown(s.relay[2]);
  }
  std::vector<std::string> photos() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root.path("/mnt/4")))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

std::string pattern_text(const Pattern& p_p) {
  return shown(p_p.led0) + " " + shown(p_p.led1) + " " + shown(p_p.buzzer);
}

// A line spec: "w<n>" for word n, "a*b" for a line that begins with a and
// ends with b (each expanded), anything else as it stands.
bool line_matches(const std::string& p_spec, const std::string& p_line) {
  size_t star = p_spec.find('*');
  if (star == std::string::npos) return p_line == expand(p_spec);
  std::string head = expand(p_spec.substr(0, star)), tail = expand(p_spec.substr(star + 1));
  return p_line.size() >= head.size() + tail.size() && p_line.compare(0, head.size(), head) == 0 &&
         p_line.compare(p_line.size() - tail.size(), tail.size(), tail) == 0;
}

// The board has drawn p_lines (a screen's texts reach the simulator a
// little after the slice that sent them).
void expect_lines(TimeClock& p_t, const std::vector<std::string>& p_lines) {
  auto all = [&] {
    std::vector<std::string> got = p_t.lines();
    for (size_t i = 0; i < p_lines.size(); i++)
      if (!line_matches(p_lines[i], got[i])) return false;
    return true;
  };
  testkit::wait_for(all, 3000);
  EXPECT_TRUE(all()) << testing::PrintToString(p_t.lines());
}

// The photos taken: none for "", else one whose name p_photo matches.
void expect_photo(const TimeClock& p_t, const std::string& p_photo) {
  std::vector<std::string> names = p_t.photos();
  if (p_photo.empty()) {
    EXPECT_TRUE(names.empty()) << testing::PrintToString(names);
    return;
  }
  ASSERT_EQ(names.size(), 1u) << testing::PrintToString(names);
  EXPECT_TRUE(line_matches(p_photo, names[0])) << names[0];
}

struct Event {
  const char* name;
  const char* setup;  // SQL before the board is configured
  int32_t type;       // data type of the event
  uint32_t number;
  // Expected: rows "ty:en" in order; the screen; its hold; the pattern;
  // relays "on/off/loops" of relays 1-3; the photo ("" none, {t} the row's
  // local time).
  const char* rows;
  std::vector<std::string> lines;
  int hold;
  Pattern pattern;
  const char* relays;
  const char* photo;
};

// Outcomes of a card or a typed number at a board reader.  The fake clock
// fixes the photo names: before the clocking card-serial-UTC, after it
// card-C-serial-local clocking time.
TEST(TimeClockRun, CardOutcomes) {
  const std::string refused_photo = "1001-100-" + std::to_string(kNow) + "-000.jpg";
  const std::string clocked_photo = "1001-C-100-" + std::to_string(kLocal) + "-000.jpg";
  const Event events[] = {
      {"unknown card", "", STATE_DATA_TYPE_CARD, 555, "55:", {"w3", "555", "", ""}, 4, kRefusedCard,
       "- - -", "555-100-1700000000-000.jpg"},
      {"card without employee", "insert into card (lcn, ecn, en) values (2002, 2002, '');",
       STATE_DATA_TYPE_CARD, 2002, "56:", {"w91", "2002", "", ""}, 4, kRefusedCard, "- - -",
       "2002-100-1700000000-000.jpg"},
      {"card of a missing employee", "insert into card (lcn, ecn, en) values (3003, 3003, 'E9');",
       STATE_DATA_TYPE_CARD, 3003, "57:E9", {"w14", "E9", "", ""}, 4, kRefusedCard, "- - -",
       "3003-100-1700000000-000.jpg"},
      {"employee expired yesterday", "update emp set exdate = 1699913600;", STATE_DATA_TYPE_CARD, 1001,
       "", {"w6", "w345", "", ""}, 10, kRefused, "- - -", refused_photo.c_str()},
      {"pathing: in from the wrong area", "update daughter set ae1 = 1, ca1 = 2; update emp set carea = 5;",
       STATE_DATA_TYPE_CARD, 1001, "50:E1", {"w350", "Ann Smith", "w6", ""}, 4, kRefused, "- - -",
       clocked_photo.c_str()},
      {"outside the time zone",
       "insert into empaccess (en, serial, access, accessout, payroll, timezoneid, pathing, lockdoor, "
       "opendoor) values ('E1', 0, 1, 1, -1, 5, -1, 0, 1); update daughter set ae1 = 1;",
       STATE_DATA_TYPE_CARD, 1001, "51:E1", {"w351", "Ann Smith", "w6", ""}, 4, kRefused, "- - -",
       clocked_photo.c_str()},
      {"anti-passback", "update daughter set ae1 = 1, ca1 = 1; update emp set carea = 1, cstat = 1;",
       STATE_DATA_TYPE_CARD, 1001, "52:E1", {"w352", "Ann Smith", "w6", ""}, 4, kRefused, "- - -",
       clocked_photo.c_str()},
      {"locked door", "update daughter set ae1 = 1, locked = 1;", STATE_DATA_TYPE_CARD, 1001, "53:E1",
       {"w353", "Ann Smith", "w6", ""}, 4, kRefused, "- - -", clocked_photo.c_str()},
      {"no access right",
       "insert into empaccess (en, serial, access, accessout, payroll, timezoneid, pathing, lockdoor, "
       "opendoor) values ('E1', 0, 0, 1, -1, 0, -1, 0, 1); update daughter set ae1 = 1;",
       STATE_DATA_TYPE_CARD, 1001, "54:E1", {"w354", "Ann Smith", "w6", ""}, 4, kRefused, "- - -",
       clocked_photo.c_str()},
      {"card-only mode, number typed on the board", "update card set cnv = 5;", STATE_DATA_TYPE_2, 1001, "",
       {"w6", "w357", "", ""}, 10, kRefused, "- - -", refused_photo.c_str()},
      {"card-only mode, card shown", "update card set cnv = 5;", STATE_DATA_TYPE_CARD, 1001, "0:E1",
       {"Ann Smith", "Site*w4", "", ""}, 4, kIn, "3000/0/1 - -", clocked_photo.c_str()},
      {"going in", "", STATE_DATA_TYPE_CARD, 1001, "0:E1", {"Ann Smith", "Site*w4", "", ""}, 4, kIn,
       "3000/0/1 - -", clocked_photo.c_str()},
      {"going out", "update emp set carea = 1, cstat = 1;", STATE_DATA_TYPE_CARD, 1001, "0:E1",
       {"Ann Smith", "Outside*w5", "", ""}, 4, kOut, "3000/0/1 - -", clocked_photo.c_str()},
      {"random search",
       "update daughter set randomcheck = 1, randomchecktotal = 1, checktime = 3600, rcrelay = 2, "
       "rcrelayms = 5000;",
       STATE_DATA_TYPE_CARD, 1001, "64:E1", {"w99", "Ann Smith", "w217", ""}, 4, kRefused, "- 5000/0/1 -",
       clocked_photo.c_str()},
  };
  for (const Event& ev : events) {
    SCOPED_TRACE(ev.name);
    TimeClock t(true);
    if (*ev.setup) t.sql(ev.setup);
    t.begin();
    t.present(ev.number, ev.type);
    ASSERT_TRUE(t.settled());
    expect_lines(t, ev.lines);
    EXPECT_EQ(t.rows(), ev.rows);
    EXPECT_EQ(t.us->gs->NoBroadcastDisplay[1], ev.hold);
    EXPECT_EQ(t.pattern(), pattern_text(ev.pattern));
    EXPECT_EQ(t.relays(), ev.relays);
    expect_photo(t, ev.photo);
    if (ev.number == 555) {
      EXPECT_EQ(t.value("select count(*) from unknowncard where lcn = 555;"), 1);
    }
  }
}

// The door opens with the granted screen's packet: by the time that packet
// reaches the board the clocking must be durable, in the pending store or
// already in the table (the terminal may die right after its bus pause).
TEST(TimeClockRun, TheClockingIsDurableWhenTheDoorOpens) {
  const struct {
    const char* name;
    const char* setup;
    uint8_t relay;  // the relay command of the granted packet
    const char* rows;
  } cases[] = {
      {"going in", "", COMMAND_RELAY1, "0:E1"},
      {"going out", "update emp set carea = 1, cstat = 1;", COMMAND_RELAY1, "0:E1"},
      {"random search",
       "update daughter set randomcheck = 1, randomchecktotal = 1, checktime = 3600, rcrelay = 2, "
       "rcrelayms = 5000;",
       COMMAND_RELAY2, "64:E1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimeClock t(true);
    if (*c.setup) t.sql(c.setup);
    t.begin();
    const std::string store = t.root.path(CLOCKING_PENDING_FILE), dbpath = t.dbpath;
    const uint8_t relay = c.relay;
    auto durable = std::make_shared<std::atomic<int>>(-1);  // -1 no granted packet yet
    t.sim.on_master_packet([store, dbpath, relay, durable](const simboard::Packet& p_packet) {
      if (!p_packet.has(relay) || durable->load() != -1) return;
      std::ifstream in(store);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bool stored = text.find("insert into clocking") != std::string::npos &&
                    text.find("'E1'") != std::string::npos;
      *durable = stored || testkit::Db(dbpath).int64("select count(*) from clocking where en = 'E1';") > 0;
    });
    t.present(1001);
    ASSERT_TRUE(t.settled());
    ASSERT_TRUE(testkit::wait_for([&] { return durable->load() != -1; }, 3000));
    EXPECT_EQ(durable->load(), 1);
    // The screen and the row stay what they were.
    EXPECT_EQ(t.rows(), c.rows);
    expect_lines(t, {c.relay == COMMAND_RELAY1 ? "Ann Smith" : "w99"});
  }
}

// A clocking CLOCK cannot make durable (a directory where the pending store
// belongs) is never announced: the failed screen with the write error, no
// granted screen, no relay, the door shut; the row is still written from
// memory and the photo taken.  A writable store, the same card: as ever.
TEST(TimeClockRun, AClockingThatCannotBeKeptOpensNoDoor) {
  const std::string clocked_photo = "1001-C-100-" + std::to_string(kLocal) + "-000.jpg";
  const char* search =
      "update daughter set randomcheck = 1, randomchecktotal = 1, checktime = 3600, rcrelay = 2, "
      "rcrelayms = 5000;";
  const struct {
    const char* name;
    const char* setup;
    bool writable;
    const char* rows;
    std::vector<std::string> lines;
    int hold;
    Pattern pattern;
    const char* relays;
    bool relay_sent;
  } cases[] = {
      {"going in, store writable", "", true, "0:E1", {"Ann Smith", "Site*w4", "", ""}, 4, kIn, "3000/0/1 - -", true},
      {"going in, store unwritable", "", false, "0:E1", {"Ann Smith", "w317", "", "w32"}, 10, {kNone, kNone, kNone},
       "- - -", false},
      {"going out, store unwritable", "update emp set carea = 1, cstat = 1;", false, "0:E1",
       {"Ann Smith", "w317", "", "w32"}, 10, {kNone, kNone, kNone}, "- - -", false},
      {"random search, store unwritable", search, false, "64:E1", {"Ann Smith", "w317", "", "w32"}, 10,
       {kNone, kNone, kNone}, "- - -", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimeClock t(true);
    if (!c.writable) t.root.write_file(std::string(CLOCKING_PENDING_FILE) + "/in-the-way", "");
    if (*c.setup) t.sql(c.setup);
    t.begin();
    t.present(1001);
    ASSERT_TRUE(t.settled());
    expect_lines(t, c.lines);
    EXPECT_EQ(t.rows(), c.rows);
    EXPECT_EQ(t.us->gs->NoBroadcastDisplay[1], c.hold);
    EXPECT_EQ(t.pattern(), pattern_text(c.pattern));
    EXPECT_EQ(t.relays(), c.relays);
    bool relay = false, granted = false;
    for (const auto& p : t.sim.master_packets()) {
      relay |= p.has(COMMAND_RELAY1) || p.has(COMMAND_RELAY2) || p.has(COMMAND_RELAY3);
      for (const auto& cmd : p.commands) {
        if (cmd.code != COMMAND_DISPLAY_TEXT) continue;
        const std::string text(cmd.data.begin(), cmd.data.end());
        for (int w : {4, 5, 217}) granted |= text.find(trimmed(get_word(w))) != std::string::npos;
      }
    }
    EXPECT_EQ(relay, c.relay_sent);
    EXPECT_EQ(granted, c.writable);
    expect_photo(t, clocked_photo);
  }
}

// The second credential and the reader units: the card's verification
// mode asks for a finger for 11 s (shortened), a finger identified by the
// unit is never asked again, a finger that does not match shows the error
// (with card and quality when debug bit 0 is set).
enum class Unit { fs83, fs83_absent, lumidigm };
enum class Act { card, card_then_finger, finger, unknown_finger, low_quality };

struct FingerEvent {
  const char* name;
  Unit unit;
  int cnv;
  int debug;
  Act act;
  const char* rows;
  std::vector<std::string> lines;
  int hold;
  Pattern pattern;
  const char* photo;  // {t}: the clocking row's local time
};

TEST(TimeClockRun, SecondCredentialAndFingers) {
  const FingerEvent events[] = {
      {"finger required, none comes", Unit::fs83, 1, 0, Act::card, "", {"w332", "w6", "", ""}, 10, kRefused, ""},
      {"finger required, the named unit is missing", Unit::fs83_absent, 1, 0, Act::card, "",
       {"w332", "w6", "", ""}, 10, kRefused, ""},
      {"finger required and matching", Unit::fs83, 1, 0, Act::card_then_finger, "0:E1",
       {"Ann Smith", "Site*w4", "", ""}, 4, kIn, "1001-C-100-{t}-000.jpg"},
      {"finger optional, none comes", Unit::fs83, 2, 0, Act::card, "0:E1", {"Ann Smith", "Site*w4", "w332", ""},
       4, kIn, "1001-C-100-{t}-000.jpg"},
      {"finger at the unit is not asked again", Unit::fs83, 1, 0, Act::finger, "0:E1",
       {"Ann Smith", "Site*w4", "", ""}, 4, kIn, "1001-C-100-{t}-000.jpg"},
      {"unknown finger", Unit::fs83, 0, 0, Act::unknown_finger, "58:", {"w332", "", "", ""}, 4, kFingerFailed,
       "0-100-*-000.jpg"},
      {"unknown finger, debug bit 0", Unit::fs83, 0, 1, Act::unknown_finger, "58:", {"w332", "", "w192|0", "w2"}, 4,
       kFingerFailed, "0-100-*-000.jpg"},
      {"quality too low, debug bit 0", Unit::lumidigm, 0, 3, Act::low_quality, "58:",
       {"w332", "", "w192|0", "w191|52%"}, 4, kFingerFailed, "0-100-*-000.jpg"},
  };
  for (const FingerEvent& ev : events) {
    SCOPED_TRACE(ev.name);
    TimeClock t(false);
    // The 11 s wait is shortened where no finger comes; a finger must not
    // race it on a loaded machine.
    state_set_sequence_time_scale(ev.act == Act::card_then_finger ? 1.0 : 0.02);
    std::unique_ptr<simreader::Fs83> fs83;
    std::unique_ptr<simreader::Lumidigm> lumi;
    switch (ev.unit) {
      case Unit::fs83:
        t.sql("update daughter set comportf1 = 1, tyf1 = 265;");
        fs83 = std::make_unique<simreader::Fs83>("/dev/ttyS1");
        fs83->add_user(1001, simreader::Fs83::print(1001));
        break;
      case Unit::fs83_absent:
        t.sql("update daughter set comportf1 = 3, tyf1 = 265;");
        break;
      case Unit::lumidigm:
        t.sql("update daughter set comportf1 = 1, tyf1 = 289, minfpqf1 = 70;");
        lumi = std::make_unique<simreader::Lumidigm>("/dev/ttyS1");
        lumi->add_user(1001, simreader::Lumidigm::make_template(1001));
        break;
    }
    t.sql("update card set cnv = " + std::to_string(ev.cnv) + ";");
    t.us->gd->debug = ev.debug;
    t.begin();
    switch (ev.act) {
      case Act::card:
      case Act::card_then_finger:
        t.present(1001);
        ASSERT_TRUE(t.until([&] { return t.at_second_credential(); }));
        expect_lines(t, {"Ann Smith", "w16"});
        if (ev.act == Act::card_then_finger) fs83->place_user_finger(1001);
        break;
      case Act::finger:
        fs83->place_user_finger(1001);
        break;
      case Act::unknown_finger:
        fs83->place_unknown_finger();
        break;
      case Act::low_quality:
        lumi->place_known(1001, 52000);
        break;
    }
    if (ev.act != Act::card) {
      ASSERT_TRUE(t.until([&] { return t.value("select count(*) from clocking;") > 0; }));
    }
    ASSERT_TRUE(t.settled());
    expect_lines(t, ev.lines);
    EXPECT_EQ(t.rows(), ev.rows);
    EXPECT_EQ(t.us->gs->NoBroadcastDisplay[1], ev.hold);
    EXPECT_EQ(t.pattern(), pattern_text(ev.pattern));
    std::string photo = ev.photo;
    size_t at = photo.find("{t}");
    if (at != std::string::npos)
      photo.replace(at, 3, std::to_string(t.value("select t from clocking where ty = 0;")));
    expect_photo(t, photo);
    if (ev.act == Act::finger) {
      EXPECT_EQ(t.value("select r from clocking;"), READER_ID_UNIT1);
      for (const auto& p : t.sim.master_packets())
        EXPECT_EQ(ins::data_of(p, COMMAND_DISPLAY_TEXT).find(trimmed(get_word(16))), std::string::npos);
    }
  }
}

// The board's menu key hands the machine to the menu; a card with its own
// sequence is clocked first, and its sequence runs 1 s after the row.
TEST(TimeClockRun, MenuKeyAndTheCardsOwnSequence) {
  {
    TimeClock t(true);
    t.sql("insert into menucat (language, model, catno, desc) values ('english', 0, 1, 'Main');");
    t.begin();
    t.present(0, STATE_DATA_TYPE_2);
    ASSERT_TRUE(t.until([&] { return t.sim.state(t.board).lines[0].find("Main") != std::string::npos; }));
    std::vector<uint8_t> ran(t.vm->code, t.vm->code + t.vm->codesize);
    ASSERT_EQ(state_generate_sequence(t.vm, STATE_SEQUENCE_MENU), 0);
    EXPECT_EQ(ran, std::vector<uint8_t>(t.vm->code, t.vm->code + t.vm->codesize));
    EXPECT_EQ(t.rows(), "");
    EXPECT_TRUE(t.photos().empty());
  }
  TimeClock t(true);
  t.sql("update card set seqid = -822;");
  t.begin();
  t.present(1001);
  ASSERT_TRUE(testkit::wait_for([&] { return t.rows() == "0:E1" && clocking_writer_queued() == 0; }, 10000));
  for (int ms : {0, 500, 499}) {
    t.clock->advance_ms(ms);
    for (int i = 0; i < 3; i++) t.slice();
    EXPECT_FALSE(t.runner.ran("/usr/local/bin/trovik")) << ms;
  }
  t.clock->advance_ms(1);
  ASSERT_TRUE(t.until([&] { return t.runner.ran("/usr/local/bin/trovik"); }));
  // The password tool's sequence ends and the time clock waits again.
  ASSERT_TRUE(t.until([&] { return t.idle(); }));
  EXPECT_EQ(t.runner.texts(), std::vector<std::string>{t.root.path("/usr/local/bin/trovik")});
}

}  // namespace
