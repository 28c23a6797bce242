// Shared by the tests of the menu, employee and enrolment sequences: the
// generated code as decoded instructions, a word file of "W<n>" words, and
// key and card events into a machine on the real interpreter.
#pragma once
#include <string>
#include <vector>

#include "command_out.h"
#include "decode.h"
#include "generate.h"
#include "ins_fixture.h"
#include "state_card.h"

namespace gent {

using Listing = std::vector<decode_instruction>;

inline Listing listing(const vm_t* p_vm) {
  Listing out;
  for (int32_t at = 0; at < p_vm->codesize;) {
    decode_instruction ins{};
    if (decode_instruction_at(p_vm->code, p_vm->codesize, at, &ins) != OPCODE_LEN_OK) break;
    out.push_back(ins);
    at += ins.length;
  }
  return out;
}

inline std::string text_of(const decode_instruction& p_ins, int p_k) {
  return std::string((const char*)p_ins.operands[p_k].text, (size_t)p_ins.operands[p_k].value);
}

// Instructions with this opcode, in code order.
inline Listing with_op(const Listing& p_all, uint8_t p_op) {
  Listing out;
  for (const auto& i : p_all)
    if (i.info->op == p_op) out.push_back(i);
  return out;
}

inline const decode_instruction* at_pos(const Listing& p_all, int32_t p_pos) {
  for (const auto& i : p_all)
    if (i.pos == p_pos) return &i;
  return nullptr;
}

// Every text of MESSAGEC and STRCATC instructions, joined by '|'.
inline std::string texts(const Listing& p_all) {
  std::string out;
  for (const auto& i : p_all) {
    uint8_t op = i.info->op;
    if (op == OP_MESSAGEC || op == OP_STRCATC || op == OP_SYSTEM) out += text_of(i, op == OP_SYSTEM ? 0 : 1) + "|";
  }
  return out;
}

inline std::string w_words() {
  std::string out;
  for (int n = 1; n < 400; n++) out += std::to_string(n) + " W" + std::to_string(n) + "\n";
  return out;
}

// A bench with "W<n>" words and a board at address 1.
struct Board : ins::Bench {
  Board() {
    root.write_file("/usr/local/bin/english.lang", w_words());
    words_init();
    words_load("english", 3);
    sim.add_board(100, 1);
    us->gd->DefaultSequence = STATE_SEQUENCE_NONE;
  }
  void key(char p_key) {
    state_process_new_card(vm, uint8_t(p_key), 1, STATE_DATA_TYPE_KEY);
    settle();
  }
  void card(uint32_t p_card) {
    state_process_new_card(vm, p_card, 1, STATE_DATA_TYPE_CARD);
    settle();
  }
  void generate(int32_t p_number) {
    ASSERT_EQ(state_generate_sequence(vm, p_number), 0);
    vm->reg->cseq = p_number;
    settle();
  }
  // A slice ends at a wait or after 50 instructions: a few slices bring
  // the machine to its next wait.
  void settle() {
    for (int i = 0; i < 6; i++) slice();
  }
  // Display texts sent since the log was cleared, each without its
  // position and blanks bytes.
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const auto& p : sim.master_packets())
      for (const auto& c : p.commands)
        if (c.code == COMMAND_DISPLAY_TEXT && c.data.size() >= 2)
          out.emplace_back(c.data.begin() + 2, c.data.end());
    return out;
  }
  bool showed(const std::string& p_text, int p_ms = 3000) {
    return testkit::wait_for([&] {
      for (const auto& s : shown())
        if (s.find(p_text) != std::string::npos) return true;
      return false;
    }, p_ms);
  }
  // Slices until p_done or p_ms pass.
  template <class F>
  bool run_until(F p_done, int p_ms = 5000) {
    return testkit::wait_for([&] {
      slice();
      return p_done();
    }, p_ms);
  }
};

}  // namespace gent
