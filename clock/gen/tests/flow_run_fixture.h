// The job-clock, tool-clock and supervisor-added flows on the real
// interpreter: a board machine bound to a simulated board, a real database
// file, "W<n>" word files and a frozen clock.  Time moves only when a
// DELAY waits (by its length) or when a test lets the seconds pass.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "command_in.h"
#include "command_out.h"
#include "generate.h"
#include "ins_fixture.h"
#include "opcodes.h"
#include "platform/timebase.h"
#include "state_card.h"
#include "state_regs.h"
#include "testkit/testkit.h"
#include "words.h"

namespace flowrun {

// 2026-01-01 12:00:30 UTC.
constexpr int64_t kNow = 1767268830;

inline std::string numbered_words() {
  std::string out;
  for (int n = 1; n < WORDS_COUNT; n++) out += std::to_string(n) + " W" + std::to_string(n) + "\n";
  return out;
}

struct Flow : ins::Bench {
  int board = 0;
  std::vector<uint8_t> default_code;

  explicit Flow(int32_t p_model) {
    timebase_fake(kNow * 1000000LL, 9000000000LL);
    // Screens follow one another quickly here; the pause between packets
    // is the bus's own setting.
    rs485_set_timing(-1, 2, -1);
    root.write_file("/usr/local/bin/english.lang", numbered_words());
    root.write_file("/usr/local/bin/english-job.lang", numbered_words());
    board = sim.add_board(100, 1);
    us->gd->DefaultModel = p_model;
    us->gd->DefaultSequence = STATE_SEQUENCE_DEFAULT;
    words_init();
    words_load("english", p_model);
  }
  ~Flow() { timebase_real(); }

  // Loads sequence p_number and runs it to its first wait; the default
  // sequence is generated first, to know it when the flow ends.
  void start(int32_t p_number) {
    ASSERT_EQ(state_generate_sequence(vm, STATE_SEQUENCE_DEFAULT), 0);
    default_code.assign(vm->code, vm->code + vm->codesize);
    ASSERT_EQ(state_generate_sequence(vm, p_number), 0);
    step();
  }
  // The machine runs its default sequence again (a flow ended).
  bool at_default() const {
    return vm->code != nullptr && size_t(vm->codesize) == default_code.size() &&
           std::equal(default_code.begin(), default_code.end(), vm->code);
  }
  bool at_op(uint8_t p_op) const {
    return vm->code != nullptr && vm->ip >= 0 && vm->ip < vm->codesize && vm->code[vm->ip] == p_op;
  }
  // One slice; a DELAY that waits gets its second.
  void step() {
    slice();
    if (at_op(OP_DELAY) && vm->reg->_wait) timebase_fake_advance(1000000);
  }
  bool until(const std::function<bool()>& p_pred, int p_ms = 10000) {
    return testkit::wait_for(
        [&] {
          step();
          return p_pred();
        },
        p_ms, 2);
  }
  // Runs until the machine waits for an event (card or key).
  bool waiting() {
    return until([&] { return (at_op(OP_WAITC) || at_op(OP_INPUT)) && vm->reg->_wait != 0; });
  }
  void event(uint32_t p_value, int32_t p_type) {
    ASSERT_TRUE(waiting()) << "no wait at ip " << vm->ip;
    state_process_new_card(vm, p_value, 1, p_type);
    step();
  }
  void key(char p_key) { event(uint8_t(p_key), STATE_DATA_TYPE_KEY); }
  void keys(const std::string& p_keys) {
    for (char k : p_keys) key(k);
  }
  void card(uint32_t p_number) { event(p_number, STATE_DATA_TYPE_CARD); }
  // A number as a board without key characters sends it: whole, on '#'.
  void number(uint32_t p_number) { event(p_number, STATE_DATA_TYPE_CARD); }
  void menu_key() { event(0, STATE_DATA_TYPE_2); }
  // Grants the board its turn to talk until p_done (its queued event has
  // reached the machine's registers).
  void over_the_bus(const std::function<bool()>& p_done) {
    ASSERT_TRUE(testkit::wait_for(
        [&] {
          us->gs->BusyListening = 0;
          pass();
          for (int i = 0; i < 300 && us->gs->BusyListening; i++)
            if (command_in_read(us) == COMMAND_IN_NOTHING) usleep(1000);
          us->gs->BusyListening = 0;
          return p_done();
        },
        5000));
    step();
  }
  // A job button: its input bit low on the board.
  void button(int p_button) {
    ASSERT_TRUE(waiting());
    sim.set_digital_inputs(board, p_button == 1 ? 0xFE : 0xFD);
    over_the_bus([&] { return vm->reg->jobbutton != 0; });
  }
  // A number typed on the board's keypad, sent whole.
  void typed(uint32_t p_number) {
    ASSERT_TRUE(waiting());
    sim.type_number(board, p_number);
    over_the_bus([&] { return vm->reg->cnew != 0; });
  }
  // Keys pressed on the board while it sends key characters (an input).
  void board_keys(const std::string& p_keys) {
    for (char k : p_keys) {
      ASSERT_TRUE(waiting());
      ASSERT_TRUE(testkit::wait_for([&] { return sim.state(board).keychars; }, 3000));
      sim.press_key(board, k);
      over_the_bus([&] { return vm->reg->cnew != 0; });
    }
  }
  // The seconds pass at a wait.
  void elapse(int p_seconds) {
    ASSERT_TRUE(waiting());
    timebase_fake_advance(int64_t(p_seconds) * 1000000);
    step();
  }

  // Every text the board was sent since the log was cleared, one a line.
  std::string texts() {
    std::string out;
    for (const auto& p : sim.master_packets())
      for (const auto& c : p.commands)
        if (c.code == COMMAND_DISPLAY_TEXT && c.data.size() > 2)
          out += std::string(c.data.begin() + 2, c.data.end()) + "\n";
    return out;
  }
  // A line of the board's display reads p_text (blanks around it aside).
  // How many lines read p_text.
  int count(const std::string& p_text) {
    int n = 0;
    std::string all = texts();
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      std::string line = all.substr(at, end - at);
      size_t a = line.find_first_not_of(' '), b = line.find_last_not_of(' ');
      if (a != std::string::npos && line.substr(a, b - a + 1) == p_text) n++;
      at = end + 1;
    }
    return n;
  }
  bool showed(const std::string& p_text) { return count(p_text) > 0; }
  bool shows(const std::string& p_text) {
    return until([&] { return showed(p_text); });
  }
  void clear() { sim.clear_log(); }
  long long rows(const std::string& p_where = "1") {
    return value("select count(*) from clocking where " + p_where + ";");
  }
  // Waits until the write thread has committed n rows in all.
  bool committed(long long p_n) {
    return until([&] { return rows() >= p_n; });
  }
  std::string reg_text(int32_t p_reg) {
    const char* t = state_ins_get_creg(vm, p_reg, nullptr);
    return t != nullptr ? t : "";
  }
};

}  // namespace flowrun
