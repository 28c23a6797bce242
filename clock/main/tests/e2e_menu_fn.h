// The real `clock` as a stock terminal whose menu names every supervisor,
// administrator and information function, with a supervisor and
// administrator (Ann, card 1001, department 3), a plain employee (Bob,
// card 1002) and a supervisor only (Sue, card 1003).  Optionally an FS83
// unit on ROOT/dev/ttyS0 and a camera that photographs enrolments.
#pragma once
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e_menu_rig.h"
#include "simcamera.h"
#include "simreader.h"

namespace e2e {

// Where each function sits in the menu: category, item.
struct MenuPlace {
  int seqid, cat, item;
};
inline const MenuPlace kMenuPlaces[] = {
    {-300, 1, 1}, {-301, 1, 2}, {-302, 1, 3}, {-303, 1, 4}, {-401, 1, 5}, {-410, 1, 6},
    {-421, 1, 7}, {-434, 1, 8}, {-435, 2, 1}, {-500, 2, 2}, {-700, 2, 3}, {-701, 2, 4},
    {-704, 2, 5},
};

struct FnRig : MenuRig {
  std::unique_ptr<simreader::Fs83> unit;
  std::unique_ptr<simcamera::Camera> cam;

  // p_unit: an FS83 unit on the board's first reader port; p_photos: a
  // camera with photographs at enrolment.
  explicit FnRig(const char* p_seq_scale, bool p_unit = false, bool p_photos = false) : MenuRig(p_seq_scale) {
    testkit::Db db(dbpath);
    db.exec("update emp set su = 1, admin = 1, deptid = 3 where en = 'E1';");
    db.exec("insert into emp (en, enint, dn, su) values ('E3', 3, 'Sue', 1);");
    db.exec("insert into card (lcn, ecn, en) values (1003, 3, 'E3');");
    db.exec("insert into dept (id, desc) values (3, 'Stores'), (4, 'Yard');");
    db.exec("insert into menucat (language, model, catno, desc) values ('english', 0, 2, 'More');");
    for (const auto& m : kMenuPlaces)
      db.exec("insert into menuitem (language, model, catno, itemno, desc, seqid) values ('english', 0, " +
              std::to_string(m.cat) + ", " + std::to_string(m.item) + ", 'F" + std::to_string(-m.seqid) +
              "', " + std::to_string(m.seqid) + ");");
    if (p_unit) {
      db.exec("update daughter set comportf1 = 0, tyf1 = 265 where serial = 100;");
      unit = std::make_unique<simreader::Fs83>("/dev/ttyS0");
    }
    if (p_photos) {
      db.exec("update daughter set cam1 = 1, cam1control = 4, cam1size = 0 where serial = 100;");
      std::filesystem::create_directories(root.path("/mnt/4"));
      cam = std::make_unique<simcamera::Camera>(0);
    }
  }

  void begin() {
    // Reader and camera records live as long as the process, by design.
    root.write_file("/lsan.supp", "leak:quelt_init_reader\n");
    setenv("LSAN_OPTIONS", ("suppressions=" + root.path("/lsan.supp")).c_str(), 1);
    MenuRig::begin();
    unsetenv("LSAN_OPTIONS");
    // The time clock's first card wait.
    ASSERT_TRUE(wait_for([&] {
      for (const auto& p : bus->master_packets())
        if (p.has(0x39)) return true;
      return false;
    }));
    if (unit) {
      ASSERT_TRUE(wait_for([&] { return unit->count(0x00) >= 1; }, 20000));
    }
  }

  // A display line that reads exactly p_text (blanks around it aside).
  bool has_line(const std::string& p_text) const {
    for (int l = 1; l <= 4; l++)
      if (line(board, l) == p_text) return true;
    return false;
  }
  // Now or at some moment since the last input.
  bool sees(const std::string& p_text, int p_ms = 15000) {
    return displayed(
        board,
        [&](const std::vector<std::string>& p_lines) {
          for (const auto& l : p_lines)
            if (trimmed(l) == p_text) return true;
          return false;
        },
        p_ms);
  }

  // A keypad field or question waits: p_text on display, keys sent one by
  // one and (for a field off the top left corner) the cursor shown.
  bool asks(const std::string& p_text, bool p_cursor = true, int p_ms = 15000) {
    return wait_for(
        [&] {
          simboard::BoardState s = bus->state(board);
          return has_line(p_text) && s.keychars && (s.cursor_on || !p_cursor);
        },
        p_ms);
  }
  // Packets on the bus when the last key or card was given.
  size_t mark = 0;
  void keys(const std::string& p_keys) {
    mark = bus->master_packets().size();
    MenuRig::keys(p_keys);
  }
  void card(uint64_t p_number, int p_reader = 1) {
    mark = bus->master_packets().size();
    MenuRig::card(p_number, p_reader);
  }

  // Since the last key or card, the board's card wait has begun: its
  // key-mode command, which each card wait sends first, came after the last
  // text holding p_text (any text when empty), so an event now is not lost
  // to a sequence's tail.  p_code 0x38 (keys one by one) tells the same of
  // a page's pause.  Only packets to the board count (idle texts are
  // broadcast).
  bool waiting_since(const std::string& p_text, uint8_t p_code = 0x39) const {
    std::vector<simboard::Packet> log = bus->master_packets();
    long text_at = -1, wait_at = -1;
    for (size_t i = mark; i < log.size(); i++) {
      if (log[i].address != 1) continue;
      for (const auto& c : log[i].commands) {
        if (c.code == p_code) wait_at = long(i);
        if (c.code == 0x41 && std::string(c.data.begin(), c.data.end()).find(p_text) != std::string::npos)
          text_at = long(i);
      }
    }
    return (text_at >= 0 || p_text.empty()) && wait_at > text_at;
  }
  // A text holding p_text went to the board since the last key or card.
  bool sent_since(const std::string& p_text) const {
    std::vector<simboard::Packet> log = bus->master_packets();
    for (size_t i = mark; i < log.size(); i++)
      for (const auto& c : log[i].commands)
        if (log[i].address == 1 && c.code == 0x41 &&
            std::string(c.data.begin(), c.data.end()).find(p_text) != std::string::npos)
          return true;
    return false;
  }
  // A page's pause (which asks for keys one by one) has begun.
  bool pauses(const std::string& p_text, int p_ms = 15000) {
    return wait_for([&] { return shows(p_text, 0) && waiting_since(p_text, 0x38); }, p_ms);
  }
  // A card or number wait: p_text on display and the wait begun.
  bool waits(const std::string& p_text, int p_ms = 15000) {
    return wait_for([&] { return has_line(p_text) && waiting_since(p_text); }, p_ms);
  }

  // The menu key opens the categories.  A key that comes while a
  // sequence's tail runs is dropped: once more when the menu does not come.
  void menu() {
    mark = bus->master_packets().size();
    mark_input();
    bus->press_menu_key(board);
    if (!shows("1.Main", 3000)) {
      mark_input();
      bus->press_menu_key(board);
    }
    ASSERT_TRUE(shows("1.Main")) << screen();
  }

  // Opens the function p_seqid from the menu key.
  void open(int p_seqid) {
    const MenuPlace* m = nullptr;
    for (const auto& x : kMenuPlaces)
      if (x.seqid == p_seqid) m = &x;
    ASSERT_NE(m, nullptr) << p_seqid;
    menu();
    if (testing::Test::HasFatalFailure()) return;
    keys(std::string(1, char('0' + m->cat)));
    ASSERT_TRUE(shows(std::to_string(m->item) + ".F" + std::to_string(-p_seqid))) << screen();
    keys(std::string(1, char('0' + m->item)));
  }

  // The authorisation prompt (word 47 on line 4) answered with p_card.
  void authorise(uint64_t p_card = 1001) {
    ASSERT_TRUE(waits("W47")) << screen();
    card(p_card);
  }

  // Back in the time clock: once the board's card wait has begun, card
  // 1001 clocks a row again (presented anew every 2 s) and the card wait
  // begins once more.  Unlike clocks_again() the granted screen's 4 s are
  // not waited out: the next menu key may come at once.
  bool clocks(int p_ms = 30000) {
    std::string q = "select count(*) from clocking where en = 'E1' and ty = 0";
    long long before = value(q);
    if (!wait_for([&] { return waiting_since(""); })) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(p_ms);
    while (std::chrono::steady_clock::now() < end) {
      card(1001);
      if (testkit::wait_for([&] { return value(q) > before; }, 2000, 50))
        return wait_for([&] { return waiting_since(""); });
    }
    return false;
  }

  long long rows(const std::string& p_where) const {
    return value("select count(*) from clocking where " + p_where);
  }
  std::string text(const std::string& p_sql) const { return testkit::Db(dbpath).text(p_sql); }

  std::vector<std::string> photos() const {
    std::vector<std::string> names;
    if (!root.exists("/mnt/4")) return names;
    for (const auto& e : std::filesystem::directory_iterator(root.path("/mnt/4")))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace e2e
