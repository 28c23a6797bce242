// The built-in dialogues on the real interpreter: board machine 1 on the
// simulated bus, words "W<n>", keys through the card intake, a recording
// default (-100) so that the end of a dialogue can be seen, the machine's
// clock faked.
#pragma once
#include <string>
#include <vector>

#include "command_out.h"
#include "generate.h"
#include "ins_fixture.h"
#include "state_card.h"
#include "state_loader.h"
#include "words.h"

namespace dialogue {

inline int gDefaultLoads = 0;

// The default a dialogue returns to: one long wait, counted.
inline int32_t counting_default(vm_t* p_vm) {
  gDefaultLoads++;
  state_free_code(p_vm);
  state_code_buffer* buf = state_generate_sequence_buffer("default", 64);
  int32_t pos = 0;
  state_create_code_32(buf, &pos, 47 /* DELAY */, 100000000);
  return state_generate_sequence_copy(p_vm, &buf, pos, "default", 64);
}

inline std::string numbered_words() {
  std::string out;
  for (int n = 1; n < WORDS_COUNT; n++) out += std::to_string(n) + " W" + std::to_string(n) + "\n";
  return out;
}

// Whether the handlers of every opcode named are registered; the first
// missing one's name lands in p_missing.
inline bool handlers_present(std::initializer_list<std::pair<uint8_t, const char*>> p_ops,
                             std::string* p_missing) {
  state_ins_register_all();
  for (const auto& op : p_ops)
    if (state_get_handler(op.first) == nullptr) {
      *p_missing = op.second;
      return false;
    }
  return true;
}

struct Rig : ins::Bench {
  testkit::FakeClock clock;
  explicit Rig(long long p_utc = 1797675072 /* 2026-12-19 10:11:12 UTC */) : clock(p_utc) {
    root.write_file("/usr/local/bin/english.lang", numbered_words());
    words_init();
    words_load("english", 3);
    us->gd->EmpCount = 0;
    us->gd->DefaultSequence = STATE_SEQUENCE_DEFAULT;
    gDefaultLoads = 0;
    state_generator_entry e{STATE_SEQUENCE_DEFAULT, "counting_default", counting_default, nullptr,
                            0};
    state_generate_sequence_register(&e);
  }
  ~Rig() { state_generate_sequence_unregister_all(); }

  void start(int32_t p_number) {
    ASSERT_EQ(state_load_code(vm, p_number), 0);
    slice();
  }
  bool back_in_default() const { return gDefaultLoads > 0; }
  // Keys one by one, a slice after each.
  void keys(const std::string& p_keys) {
    for (char k : p_keys) {
      state_process_new_card(vm, uint8_t(k), 1, STATE_DATA_TYPE_KEY);
      slice();
    }
  }
  // Lets p_ms of the machine's time pass, a slice after each second.
  void pass_ms(long long p_ms) {
    for (long long done = 0; done < p_ms; done += 1000) {
      clock.advance_ms(p_ms - done < 1000 ? p_ms - done : 1000);
      slice();
    }
  }
  // Every display text sent so far, one line each.
  std::string shown() const {
    std::string out;
    for (const auto& p : sim.master_packets())
      for (const auto& c : p.commands)
        if (c.code == COMMAND_DISPLAY_TEXT && c.data.size() > 2)
          out += std::string(c.data.begin() + 2, c.data.end()) + "\n";
    return out;
  }
  bool shows(const std::string& p_text, int p_ms = 3000) const {
    return testkit::wait_for([&] { return shown().find(p_text) != std::string::npos; }, p_ms);
  }
};

}  // namespace dialogue
