// The real `clock` as a stock terminal (built-in time clock, no stored
// sequences) with one bound board, a word file of "W<n>" words and menu
// rows, for runs that start a dialogue from the menu key.  Outside scripts
// are recording test scripts under the root; sequence waits are shortened
// only through ATTN_CLOCK_SEQUENCE_TIME_SCALE.
#pragma once
#include <string>
#include <vector>

#include "clock_main.h"
#include "e2e_rig.h"

namespace e2e {

inline std::string w_words_file(int p_last = 999) {
  std::string out;
  for (int n = 1; n <= p_last; n++) out += std::to_string(n) + " W" + std::to_string(n) + "\n";
  return out;
}

struct MenuRig : Rig {
  static constexpr int kSerial = 100;
  int board = -1;

  // p_seq_scale shortens TIMEOUT and DELAY of the sequences ("1": product
  // lengths).
  explicit MenuRig(const char* p_seq_scale = "1") {
    stock_terminal_rows(dbpath);
    testkit::Db db(dbpath);
    db.exec("insert into menucat (language, model, catno, desc) values ('english', 0, 1, 'Main');");
    root.write_file("/usr/local/bin/english.lang", w_words_file());
    root.write_file("/usr/local/bin/english-job.lang", w_words_file());
    env.push_back({"ATTN_CLOCK_SEQUENCE_TIME_SCALE", p_seq_scale});
  }

  // Menu item p_item of category 1 starts sequence p_seqid.
  void menu_item(int p_item, int p_seqid, const std::string& p_desc = "") {
    testkit::Db(dbpath).exec("insert into menuitem (language, model, catno, itemno, desc, seqid) values "
                             "('english', 0, 1, " + std::to_string(p_item) + ", '" +
                             (p_desc.empty() ? "Item" + std::to_string(p_item) : p_desc) + "', " +
                             std::to_string(p_seqid) + ");");
  }

  // A recording script at p_abs: appends its arguments, one call a line,
  // to p_abs + ".argv" and exits with p_status (p_out on standard output).
  void script(const std::string& p_abs, int p_status = 0, const std::string& p_out = "") {
    root.write_file(p_abs,
                    "#!/bin/sh\necho \"$*\" >> \"$0.argv\"\n" +
                        (p_out.empty() ? std::string() : "printf '%s' '" + p_out + "'\n") + "exit " +
                        std::to_string(p_status) + "\n",
                    0755);
  }
  std::string calls(const std::string& p_abs) const {
    return root.exists(p_abs + ".argv") ? root.read_file(p_abs + ".argv") : "";
  }
  // A recording stand-in for a system program named by its bare name or a
  // system path.
  void stand_in(const std::string& p_name, int p_status = 0) {
    root.stand_in(p_name, "echo \"$*\" >> \"$0.argv\"\nexit " + std::to_string(p_status) + "\n");
  }
  std::string stand_in_calls(const std::string& p_name) const {
    std::string f = "/stand-in/" + p_name + ".argv";
    return root.exists(f) ? root.read_file(f) : "";
  }

  void begin() {
    board = bus->add_board(kSerial, 1);
    start();
    ASSERT_TRUE(wait_for([&] { return configured(board, 1); }));
  }

  std::string verbose_log() const {
    const char* f = "/var/log/" CLOCK_PRODUCT_NAME "-verbose.log";
    return root.exists(f) ? root.read_file(f) : "";
  }
  std::string logs() const {
    std::string all;
    for (const char* f : {"/var/log/" CLOCK_PRODUCT_NAME ".log", "/var/log/" CLOCK_PRODUCT_NAME "-verbose.log"})
      if (root.exists(f)) all += root.read_file(f);
    return all;
  }
  int log_count(const std::string& p_text) const {
    std::string l = logs();
    int n = 0;
    for (size_t at = l.find(p_text); at != std::string::npos; at = l.find(p_text, at + 1)) n++;
    return n;
  }
  // Back in the time clock: card 1001 clocks again (presented anew every
  // 2 s, as a card read during a sequence's tail is dropped), then the
  // granted screen has made way.  The verbose log is not flushed per line,
  // so it cannot tell this in time.
  bool clocks_again(int p_ms = 30000) {
    std::string q = "select count(*) from clocking where en = 'E1' and ty = 0";
    long long before = value(q);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(p_ms);
    while (std::chrono::steady_clock::now() < end) {
      card(1001);
      if (testkit::wait_for([&] { return value(q) > before; }, 2000, 50))
        return wait_for([&] { return line(board, 1) != "Ann Smith"; });
    }
    return false;
  }

  // p_text on the display now or at some moment since the last input.
  bool shows(const std::string& p_text, int p_ms = 15000) { return displays_text(board, p_text, p_ms); }
  std::string screen() const {
    std::string out;
    for (const auto& l : bus->state(board).lines) out += "[" + l + "]";
    return out;
  }

  // Opens the menu and starts item p_item of category 1.
  void open_item(int p_item) {
    mark_input();
    bus->press_menu_key(board);
    ASSERT_TRUE(shows("1.Main")) << screen();
    mark_input();
    bus->press_key(board, '1');
    ASSERT_TRUE(shows("1.")) << screen();
    mark_input();
    bus->press_key(board, char('0' + p_item));
  }
  // Keys, with a short gap so each one reaches its own poll.
  void keys(const std::string& p_keys) {
    if (!p_keys.empty()) mark_input();
    for (char k : p_keys) {
      bus->press_key(board, k);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
  }
  void card(uint64_t p_number, int p_reader = 1) {
    mark_input();
    bus->present_card(board, p_reader, p_number, 32);
  }
};

}  // namespace e2e
