// A terminal state tree over a real database file under a temporary root,
// for the board-record, addressing, card-intake and idle-display tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "libvindle.h"
#include "platform/signals.h"
#include "state.h"
#include "testkit/testkit.h"

namespace term {

struct Terminal {
  testkit::TempRoot root;
  unitedstates_t* us = nullptr;
  std::string dbpath;

  explicit Terminal(bool p_with_db = true) {
    gSignalTermCount = 0;
    gSignalIntCount = 0;
    state_init(&us);
    if (p_with_db) {
      dbpath = root.create_database("/var/local/data/varnclock.db");
      EXPECT_EQ(vindle_db_init(&us->gd->db, const_cast<char*>(dbpath.c_str())), 0);
    }
  }
  ~Terminal() {
    if (us && us->gd && us->gd->db) vindle_db_kill(&us->gd->db);
    state_kill(&us);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  vm_t* dvm(int p_addr) const { return us->dvm[p_addr]; }
  testkit::Db db() const { return testkit::Db(dbpath); }
  void sql(const std::string& p_sql) const { db().exec(p_sql); }
  long long value(const std::string& p_sql) const { return db().int64(p_sql); }
  std::string text(const std::string& p_sql) const { return db().text(p_sql); }

  // Gives a machine some code (one byte) so it can be started.
  static void give_code(vm_t* p_vm, int p_ip = -1) {
    state_free_code(p_vm);
    p_vm->code = static_cast<uint8_t*>(std::calloc(1, 4));
    p_vm->codesize = 4;
    p_vm->ip = p_ip;
  }
};

}  // namespace term
