// The menu key on a stock terminal: the real program opens the two-level
// menu, starts an item's sequence and goes back to its time clock after
// silence.
#include "e2e_menu_rig.h"

namespace {

using e2e::MenuRig;

TEST(ClockE2EMenu, MenuKeyOpensTheMenuAndSilenceGoesBackToTheTimeClock) {
  MenuRig r("0.1");
  r.menu_item(1, -500, "Status");
  r.begin();
  r.mark_input();
  r.bus->press_menu_key(r.board);
  ASSERT_TRUE(r.shows("1.Main")) << r.screen();
  EXPECT_TRUE(r.clocks_again()) << r.screen();
  EXPECT_EQ(r.stop(), 0);
  EXPECT_GE(r.log_count("-- Generating Menu Sequence\n"), 1);
}

TEST(ClockE2EMenu, AnItemStartsItsSequenceWhichEndsInTheTimeClock) {
  MenuRig r("0.1");
  r.menu_item(1, -500, "Status");
  r.script("/usr/local/bin/ipnotify");
  r.begin();
  r.open_item(1);
  EXPECT_TRUE(r.wait_for([&] { return r.calls("/usr/local/bin/ipnotify") != ""; }));
  EXPECT_TRUE(r.clocks_again(60000)) << r.screen();
  EXPECT_EQ(r.stop(), 0);
  EXPECT_EQ(r.log_count("-- Generating Show clock Status Sequence\n"), 1);
}

}  // namespace
