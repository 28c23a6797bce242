// A state tree with every instruction group registered, over a real
// database file under a temporary root; runs byte code on board machine 1.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core_code.h"
#include "libvindle.h"
#include "platform/signals.h"
#include "state_ins_register.h"
#include "testkit/testkit.h"
#include "words.h"

namespace ins {

using core::Code;

struct Ins : core::Tree {
  testkit::TempRoot root;
  std::string path;

  explicit Ins(bool p_database = true) {
    state_ins_register_all();
    gSignalCustom00Count = 0;
    root.write_file("/usr/local/bin/english.lang", "2 ?\n300 None\n");
    words_init();
    words_load("english", 0);
    if (p_database) {
      path = root.create_database("/var/local/data/varnclock.db");
      EXPECT_EQ(vindle_db_init(&us->gd->db, path.c_str()), 0);
    }
  }
  ~Ins() {
    if (us->gd->db) vindle_db_kill(&us->gd->db);
    gSignalCustom00Count = 0;
  }
  // Runs one instruction (then EXITSEQ) in one slice.
  void one(const char* p_mnemonic, std::initializer_list<long long> p_ints = {},
           const std::string& p_text = "") {
    Code c;
    c.add(p_mnemonic, p_ints, p_text);
    c.add("EXITSEQ");
    run(c);
  }
  // Loads one instruction and calls its handler once: ip shows the advance.
  int32_t step(const char* p_mnemonic, std::initializer_list<long long> p_ints = {}) {
    Code c;
    c.add(p_mnemonic, p_ints);
    c.add("NOOP");
    load(c);
    vm->ip = 0;
    state_get_handler(c.bytes[0])(vm);
    return vm->ip;
  }
  testkit::Db db() const { return testkit::Db(path); }
  vm_xregisters_t* x() const { return vm->xreg; }
};

}  // namespace ins
