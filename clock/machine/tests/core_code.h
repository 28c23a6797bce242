// Test helper: builds byte code from the opcode table, and a state tree
// whose machines run it.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "opcodes.h"
#include "state.h"
#include "state_interp.h"
#include "state_loader.h"

namespace core {

class Code {
 public:
  // Appends one instruction: integer operands in order, the text (if the
  // instruction has one) in its place.  Returns the instruction's position.
  int32_t add(const char* p_mnemonic, std::initializer_list<long long> p_ints = {},
              const std::string& p_text = "") {
    const opcode_info* info = opcode_by_mnemonic(p_mnemonic);
    EXPECT_NE(info, nullptr) << p_mnemonic;
    if (info == nullptr) return -1;
    int32_t at = (int32_t)bytes.size();
    bytes.push_back(info->op);
    auto it = p_ints.begin();
    for (int k = 0; k < info->operand_count; k++) {
      int kind = info->operands[k];
      if (kind == OPK_TEXT) {
        put((long long)p_text.size(), 4);
        bytes.insert(bytes.end(), p_text.begin(), p_text.end());
      } else if (kind == OPK_SHORT_TEXT) {
        put((long long)p_text.size(), 1);
        bytes.insert(bytes.end(), p_text.begin(), p_text.end());
      } else {
        long long v = it != p_ints.end() ? *it++ : 0;
        put(v, opcode_operand_width(kind));
      }
    }
    return at;
  }
  int32_t here() const { return (int32_t)bytes.size(); }
  // Overwrites a 16-bit operand at p_pos.
  void patch16(int32_t p_pos, int p_value) {
    bytes[(size_t)p_pos] = (uint8_t)(p_value & 0xFF);
    bytes[(size_t)p_pos + 1] = (uint8_t)((p_value >> 8) & 0xFF);
  }
  void raw(const std::vector<uint8_t>& p_bytes) {
    bytes.insert(bytes.end(), p_bytes.begin(), p_bytes.end());
  }
  std::vector<uint8_t> bytes;

 private:
  void put(long long p_v, int p_width) {
    for (int b = 0; b < p_width; b++) bytes.push_back((uint8_t)((unsigned long long)p_v >> (8 * b)));
  }
};

// A whole state tree; the first daughterboard machine is the usual subject.
struct Tree {
  Tree() {
    state_init(&us);
    // No RS-485 port in tests unless one is given.
    us->gd->fd485 = -1;
    us->gd->DateFormat = 6;
    vm = us->dvm[1];
  }
  ~Tree() { state_kill(&us); }
  void load(vm_t* p_vm, const Code& p_code) {
    ASSERT_EQ(state_set_code(p_vm, p_code.bytes.data(), (int32_t)p_code.bytes.size()), 0);
  }
  void load(const Code& p_code) { load(vm, p_code); }
  // Loads and runs one slice of the first board machine.
  void run(const Code& p_code) {
    load(p_code);
    state_run_code(vm, 0);
  }
  unitedstates_t* us = nullptr;
  vm_t* vm = nullptr;
};

}  // namespace core
