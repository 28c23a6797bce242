// The real program at a supervisor function from the menu key: a plain
// employee's card is refused without an authoriser's row, a supervisor's
// card passes and writes one.
#include "e2e_menu_rig.h"

namespace {

// Delete card (a supervisor function) as item 1; E2 (card 1002) is the
// terminal's supervisor and administrator (with no administrator at all
// every employee would count as one), E1 (card 1001) a plain employee.
struct AuthRig : e2e::MenuRig {
  AuthRig() : MenuRig("0.5") {
    testkit::Db(dbpath).exec("update emp set su = 1, admin = 1 where en = 'E2';");
    menu_item(1, -301, "Delete card");
  }
  long long authoriser_rows(const std::string& p_en) const {
    return value("select count(*) from clocking where ty = 19 and en = '" + p_en + "'");
  }
};

TEST(ClockE2EAuth, ASupervisorFunctionRefusesAPlainCardAndPassesASupervisors) {
  AuthRig r;
  r.begin();

  r.open_item(1);
  ASSERT_TRUE(r.shows("W93")) << r.screen();
  ASSERT_TRUE(r.shows("W49")) << r.screen();
  r.card(1001);
  ASSERT_TRUE(r.shows("W1921001")) << r.screen();
  EXPECT_TRUE(r.shows("W110")) << r.screen();
  EXPECT_TRUE(r.shows("W31")) << r.screen();  // then the cancel screen
  EXPECT_TRUE(r.clocks_again()) << r.screen();

  r.open_item(1);
  ASSERT_TRUE(r.shows("W93")) << r.screen();
  r.card(1002);
  // The supervisor screen stays only a fraction of a second: the
  // function's card prompt and the authoriser row tell the pass.
  ASSERT_TRUE(r.shows("W12")) << r.screen();
  EXPECT_TRUE(r.wait_for([&] { return r.authoriser_rows("E2") == 1; }));
  // Silence at the card prompt ends the function; a card before that
  // would be the one to delete.
  ASSERT_TRUE(r.shows("W31")) << r.screen();
  EXPECT_TRUE(r.clocks_again()) << r.screen();

  EXPECT_EQ(r.authoriser_rows("E1"), 0);
  EXPECT_EQ(r.stop(), 0);
}

}  // namespace
