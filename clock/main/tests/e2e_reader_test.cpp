// The real program with a reader unit: a bound board whose settings name an
// FS83 unit gets that unit opened and queried on its own serial port, and
// the port's line settings are handed back at exit.
#include <cstdlib>

#include "e2e_rig.h"
#include "simreader.h"

namespace {

using e2e::Rig;

TEST(ClockE2EReader, ConfiguredBoardOpensItsFs83Unit) {
  Rig rig;
  {
    testkit::Db db(rig.dbpath);
    db.exec("insert into _daughterinfo (serial, addr, rcode) values (100, 1, 1);");
    db.exec("insert into daughter (serial, model, comportf1, tyf1) values (100, 3, 1, 265);");
  }
  simreader::Fs83 unit("/dev/ttyS1");
  struct termios before = unit.line();
  // Reader records stay until the process ends, by design; every other
  // leak of the program is still reported under the leak checker.
  rig.root.write_file("/lsan.supp", "leak:quelt_init_reader\n");
  setenv("LSAN_OPTIONS", ("suppressions=" + rig.root.path("/lsan.supp")).c_str(), 1);
  int b = rig.bus->add_board(100, 1);
  rig.start();
  unsetenv("LSAN_OPTIONS");
  ASSERT_TRUE(rig.wait_for([&] { return rig.configured(b, 1); }));
  // Version and free memory, at the unit's speed.
  ASSERT_TRUE(rig.wait_for([&] { return unit.count(0x00) >= 1 && unit.count('O') >= 1; }));
  EXPECT_EQ(unit.baud(), 115200);
  // The board still takes cards while its unit is driven.
  rig.bus->present_card(b, 1, 1001, 32);
  ASSERT_TRUE(rig.wait_for([&] { return rig.value("select count(*) from clocking where en = 'E1'") == 1; }));
  EXPECT_EQ(rig.stop(), 0);
  struct termios after = unit.line();
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

}  // namespace
