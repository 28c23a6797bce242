// A board at address 2 (serial 40) whose reader unit the test drives, with
// the terminal's database open and Eve (E9) on file; the test adds her card
// and the reader timing it needs.  Reader records live until the process
// ends; these go with the test.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "bus_rig.h"
#include "libquelt.h"
#include "libvindle.h"
#include "sqlbits_daughter.h"

struct ReaderRigTest : ::testing::Test {
  static constexpr int kSerial = 40;
  static constexpr int kAddr = 2;
  BusRig rig;
  std::string dbpath;

  void open_database(double p_reader_time_scale) {
    gZQcount = 5;
    quelt_set_time_scale(p_reader_time_scale);
    dbpath = rig.root.create_database("/var/local/data/varnclock.db");
    ASSERT_EQ(vindle_db_init(&rig.us->gd->db, const_cast<char*>(dbpath.c_str())), 0);
    db().exec("insert into model (id) values (3);");
    db().exec("insert into emp (en, enint, dn, su, admin) values ('E9', 9, 'Eve', 0, 0);");
  }
  void TearDown() override {
    quelt_set_time_scale(1.0);
    vindle_db_kill(&rig.us->gd->db);
    free(vm()->fpreader1);
    free(vm()->fpreader2);
    vm()->fpreader1 = vm()->fpreader2 = nullptr;
  }
  testkit::Db db() const { return testkit::Db(dbpath); }
  vm_t* vm() { return rig.us->dvm[kAddr]; }
};
