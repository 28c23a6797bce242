// Database menus and the key mode on the real interpreter and the
// simulated board.
#include "command_out.h"
#include "ins_fixture.h"
#include "state_ins_menu.h"

namespace {

using core::Code;
using ins::Bench;
using ins::data_of;

// Differs from the 0 that ay holds after a shown page, so finding it in ay proves that MENUSHOW
// took its jump.
constexpr int kJumped = 77;

// MENUSHOW whose jump target marks ay, inside a packet to the own board.
Code menu_code() {
  // The jump target is known only once the code behind MENUSHOW has been added, so a 0 is stored
  // first and patch16 overwrites it, one byte past the opcode. Without a jump the machine sends
  // the packet and rests in the first DELAY, which keeps it from running on into SETREG.
  Code c;
  c.add("DNEW", {0});
  int show = c.add("MENUSHOW", {0});
  c.add("DSEND");
  c.add("DELAY", {1000000});
  int target = c.add("SETREG", {STATE_REG_AY, kJumped});
  c.add("DELAY", {1000000});
  c.patch16(show + 1, target);
  return c;
}

void categories(Bench& b, int p_count, const char* p_language = "english", int p_model = 0) {
  for (int i = 1; i <= p_count; ++i)
    b.sql("insert into menucat (language, model, catno, desc) values ('" + std::string(p_language) + "', " +
          std::to_string(p_model) + ", " + std::to_string(i) + ", 'Category " + std::to_string(i) + "');");
}

// The four lines of the page sent, without position and blanks bytes.
std::vector<std::string> page(Bench& b) {
  // Forgets earlier packets, so the one read below comes from this run. If nothing was sent the
  // result is empty, which is why callers assert four lines before indexing.
  b.sim.clear_log();
  b.run(menu_code());
  auto p = b.sent(1);
  std::vector<std::string> lines;
  if (p.empty()) return lines;
  for (int i = 0; i < 4; ++i) lines.push_back(data_of(p[0], COMMAND_DISPLAY_TEXT, size_t(i)).substr(2));
  return lines;
}

TEST(MenuShow, CategoryPageOnTwentyByFour) {
  Bench b;
  categories(b, 6);
  categories(b, 2, "french");
  // A disabled category must vanish from the page: number 6 is missing below, and 12 follows 5
  // directly.
  b.sql("update menucat set disabled = 1 where catno = 6 and language = 'english';");
  b.sql("insert into menucat (language, model, catno, desc) values ('english', 0, 12, 'Twelve');");
  auto l = page(b);
  ASSERT_EQ(l.size(), 4u);
  // Right entries: a blank at column 11, the number at 12, "." at 13.
  EXPECT_EQ(l[0], "1.Category 5.Categor");
  // Category 12 is labelled with the character twelve places after '0': 48 + 12 = 60, which is
  // '<'.
  EXPECT_EQ(l[1], "2.Category <.Twelve ");
  EXPECT_EQ(l[2], "3.Category 3        ");
  EXPECT_EQ(l[3], "4.Category 4        ");
  auto p = b.sent(1);
  EXPECT_TRUE(p[0].has(COMMAND_KEYCHARS_ON));
  EXPECT_EQ(b.vm->reg->ay, 0);
}

// Four of the nine items fit on two lines of two columns. The packet still carries four text
// lines, the last two blank. The key character '3' in menuc is turned into the number 3 before the
// category is looked up.
TEST(MenuShow, ItemPageOnTwoLines) {
  Bench b;
  b.screen(16, 2);
  for (int i = 1; i <= 9; ++i)
    b.sql("insert into menuitem (language, model, catno, itemno, desc, seqid) values ('english', 0, 3, " +
          std::to_string(i) + ", 'Item number " + std::to_string(i) + "', 20);");
  b.vm->reg->menuc = '3';  // a key character copied in
  auto l = page(b);
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "1.Item n 3.Item ");
  EXPECT_EQ(l[1], "2.Item n 4.Item ");
  EXPECT_EQ(l[2], std::string(16, ' '));
  EXPECT_EQ(b.vm->reg->menuc, 3);
}

TEST(MenuShow, LanguageIsATextValueNotSql) {
  Bench b;
  categories(b, 2);
  // Pasted into the query text, this value would make the condition true for the rows present.
  // Bound as a value it matches no category, so MENUSHOW jumps.
  snprintf(b.us->gd->language, sizeof b.us->gd->language, "x' or '1'='1");
  page(b);
  EXPECT_EQ(b.vm->reg->ay, kJumped);
  EXPECT_EQ(b.value("select count(*) from menucat"), 2);
}

TEST(MenuShow, ChoiceStartsTheLargestSequenceOverLanguages) {
  Bench b;
  b.sql("insert into seq (id, name, source) values (21, 'b', 'SETREG 41 21\nDELAY 100000\n'), "
        "(20, 'a', 'SETREG 41 20\nDELAY 100000\n');");
  // The French row wins with 21 over the English 20, while 99 is passed over because its model is
  // 6 and not 0.
  b.sql("insert into menuitem (language, model, catno, itemno, desc, seqid) values "
        "('english', 0, 1, 2, 'A', 20), ('french', 0, 1, 2, 'B', 21), ('english', 6, 1, 2, 'C', 99);");
  b.vm->reg->menuc = 1;
  b.vm->reg->menui = '2';
  b.run(menu_code());
  EXPECT_EQ(b.vm->reg->cseq, 21);
  EXPECT_EQ(b.vm->reg->ay, 21);
  // No such item: the jump, cseq untouched.
  b.vm->reg->menui = 5;
  b.vm->reg->ay = 0;
  // Clears the wait left by the sequence's DELAY, so that the second run is not held up by it.
  b.vm->reg->_wait = 0;
  b.run(menu_code());
  EXPECT_EQ(b.vm->reg->ay, kJumped);
  EXPECT_EQ(b.vm->reg->cseq, 21);
}

TEST(MenuShow, CancelKeysNegativeChoicesAndNoDatabase) {
  for (int ckey : {'*', '#', '0'}) {
    Bench b;
    categories(b, 2);
    b.vm->reg->ckey = ckey;
    b.run(menu_code());
    EXPECT_EQ(b.vm->reg->ay, kJumped) << ckey;
  }
  Bench neg;
  categories(neg, 2);
  // A negative choice takes the jump as well, instead of showing the page.
  neg.vm->reg->menui = -1;
  neg.run(menu_code());
  EXPECT_EQ(neg.vm->reg->ay, kJumped);
  Bench none(false);
  none.run(menu_code());
  EXPECT_EQ(none.vm->reg->ay, 0);
  // Without a database there is neither a jump nor a stop at MENUSHOW: the machine rests on a
  // DELAY, and ay still being 0 shows that it is the first one.
  EXPECT_EQ(none.vm->code[none.vm->ip], OP_DELAY);
}

TEST(KeyChars, ModeCommandsAndLcn) {
  Bench b;
  b.sim.add_board(100, 1);
  b.vm->reg->lcn = 5;
  Code c;
  c.add("DNEW", {0});
  c.add("KEYCHARS", {0});
  c.add("DSEND");
  c.add("DELAY", {1000000});
  b.run(c);
  EXPECT_EQ(b.vm->reg->lcn, 5u);
  auto p = b.sent(1);
  ASSERT_GE(p.size(), 1u);
  EXPECT_TRUE(p[0].has(COMMAND_KEYCHARS_OFF));
  Code d;
  d.add("DNEW", {0});
  d.add("KEYCHARS", {1});
  d.add("DSEND");
  d.add("DELAY", {1000000});
  b.vm->reg->_wait = 0;
  b.run(d);
  EXPECT_EQ(b.vm->reg->lcn, 0u);
  // The board handles the packet on its own time, so its state is polled for up to three seconds.
  EXPECT_TRUE(testkit::wait_for([&] { return b.sim.state(0).keychars; }, 3000));
}

}  // namespace
