// The menu and the device information pages: their layout as generated,
// and the menu and pages on the real interpreter with a simulated board.
#include <gtest/gtest.h>

#include "clock_main.h"
#include "gen_fixture.h"
#include "generate_menu.h"
#include "generate_writer.h"
#include "state_loader.h"
#include "seq.h"

namespace {

using core::Code;
using gent::Board;
using gent::listing;
using gent::with_op;

// Category 2 has no items on purpose, for the case where a valid category leads nowhere.
void menu_rows(Board& b) {
  b.sql("insert into menucat (language, model, catno, desc) values ('english', 0, 1, 'Staff');");
  b.sql("insert into menucat (language, model, catno, desc) values ('english', 0, 2, 'Empty');");
  b.sql("insert into menuitem (language, model, catno, itemno, desc, seqid) values "
        "('english', 0, 1, 1, 'First', 20), ('english', 0, 1, 2, 'Second', 21);");
}

// Stored sequence p_id marks ay with p_mark and waits.
void stored(Board& b, int32_t p_id, int32_t p_mark) {
  Code c;
  // The mark in ay tells which sequence was started, and the long DELAY holds the machine there so
  // that the mark can still be read.
  c.add("SETREG", {STATE_REG_AY, p_mark});
  c.add("DELAY", {1000000});
  ASSERT_EQ(seq_write_decompile(b.us->gd->db, p_id, c.bytes.data(), int32_t(c.bytes.size())), 0);
}

bool waiting_on_input(const Board& b) {
  return b.vm->ip >= 0 && b.vm->code != nullptr && b.vm->code[b.vm->ip] == OP_INPUT;
}

// Checks the generated instructions without running them. The sequence opens with a jump, and
// right behind it stands the cancel block: new display, DNOBDELAY 1, send, exit. The time-out and
// the menu instructions must all lead to that block.
TEST(MenuSequence, LayoutTimesOutToTheCancelBlockAndReturnsKeysToNumbers) {
  Board b;
  ASSERT_EQ(state_generate_sequence_menu(b.vm), 0);
  auto all = listing(b.vm);
  // The checks below index the first entries directly, so a shorter listing has to stop the test
  // here.
  ASSERT_GE(all.size(), 6u);
  ASSERT_EQ(all[0].info->op, OP_JUMPA);
  int32_t cancel = all[1].pos;
  EXPECT_EQ(all[1].info->op, OP_DNEW);
  EXPECT_EQ(all[2].info->op, OP_DNOBDELAY);
  EXPECT_EQ(all[2].operands[0].value, 1);
  EXPECT_EQ(all[3].info->op, OP_DSEND);
  EXPECT_EQ(all[4].info->op, OP_EXITSEQ);
  auto t = with_op(all, OP_TIMEOUT);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].operands[0].value, 10000);
  // The destination is the second operand of TIMEOUT but the first of MENUSHOW, hence the index 1
  // here and 0 below.
  EXPECT_EQ(decode_destination(&t[0], 1), cancel);
  auto shows = with_op(all, OP_MENUSHOW);
  ASSERT_EQ(shows.size(), 3u);
  for (const auto& s : shows) EXPECT_EQ(decode_destination(&s, 0), cancel);
  for (const auto& i : with_op(all, OP_INPUT)) {
    EXPECT_EQ(i.operands[0].value, 0);
    EXPECT_EQ(i.operands[1].value, 0);
    EXPECT_EQ(i.operands[2].value, 2);
  }
  auto kc = with_op(all, OP_KEYCHARS);
  ASSERT_EQ(kc.size(), 1u);
  EXPECT_EQ(kc[0].operands[0].value, 0);
  // The key mode has to be reset before the third MENUSHOW.
  EXPECT_LT(kc[0].pos, shows[2].pos);
}

TEST(MenuSequence, CategoryThenItemStartsTheItemsSequence) {
  Board b;
  menu_rows(b);
  // Both items get a stored sequence with its own mark, so starting the wrong item would show as
  // 20 instead of 21.
  stored(b, 20, 20);
  stored(b, 21, 21);
  b.generate(STATE_SEQUENCE_MENU);
  EXPECT_TRUE(b.showed("1.Staff"));
  b.key('1');
  EXPECT_TRUE(b.showed("1.First"));
  b.key('2');
  ASSERT_TRUE(b.run_until([&] { return b.vm->reg->ay == 21; }));
  EXPECT_EQ(b.vm->reg->cseq, 21);
}

TEST(MenuSequence, StarOrHashAtTheItemsGoesBackToTheCategories) {
  for (char k : {'*', '#'}) {
    SCOPED_TRACE(k);
    Board b;
    menu_rows(b);
    stored(b, 20, 20);
    b.generate(STATE_SEQUENCE_MENU);
    b.key('1');
    ASSERT_TRUE(b.showed("1.First"));
    // "1.Staff" was already shown at the start; without clearing the log the check below would
    // pass on that old page.
    b.sim.clear_log();
    b.key(k);
    EXPECT_TRUE(b.showed("1.Staff"));
    // No category is chosen any more, so the next key is taken as a category again. The two keys
    // that follow prove it by reaching item 1, sequence 20.
    EXPECT_EQ(b.vm->reg->menuc, 0);
    EXPECT_TRUE(waiting_on_input(b));
    b.key('1');
    b.key('1');
    EXPECT_TRUE(b.run_until([&] { return b.vm->reg->ay == 20; }));
  }
}

// Keys that name no category or item, and silence, end the menu: the
// machine goes back to its default sequence.
TEST(MenuSequence, KeysThatNameNothingAndSilenceEndTheMenu) {
  // The first key picks a category and the second an item: "10" is category 1 and then key 0, "19"
  // is category 1 and then item 9, which has no row. Category 2 exists but is empty, so a single
  // key ends the menu.
  struct Case {
    const char* name;
    std::string keys;
  } cases[] = {{"star at categories", "*"}, {"hash at categories", "#"},
               {"zero at categories", "0"}, {"category without items", "2"},
               {"zero at items", "10"},     {"item without row", "19"},
               {"silence", ""}};
  state_set_sequence_time_scale(0.01);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Board b;
    menu_rows(b);
    stored(b, 7, 7);
    // Gives the machine a default sequence with a mark of its own, so that ay 7 proves the return
    // to it.
    b.us->gd->DefaultSequence = 7;
    b.generate(STATE_SEQUENCE_MENU);
    for (char k : c.keys) b.key(k);
    EXPECT_TRUE(b.run_until([&] { return b.vm->reg->ay == 7; }, 3000));
    EXPECT_EQ(b.us->gs->NoBroadcastDisplay[1], 1);
  }
  state_set_sequence_time_scale(1.0);
}

// -500: which pages a setting adds, and the scripts it names.
TEST(ShowIpSequence, PagesFollowTheModelAndTheDomain) {
  Board b;
  // The script leaves a log file beside itself, which shows that it was run.
  b.root.write_file("/usr/local/bin/ipnotify", "#!/bin/sh\necho run >> \"$0.log\"\n", 0755);
  snprintf(b.us->gd->domainname, sizeof b.us->gd->domainname, "site.lan");
  ASSERT_EQ(state_generate_sequence_show_ip(b.vm), 0);
  auto all = listing(b.vm);
  std::string t = gent::texts(all);
  // The bar closes each text, so W239 must be a whole text and not the start of a longer one.
  EXPECT_NE(t.find("W239|"), std::string::npos);
  EXPECT_NE(t.find(b.root.path("/usr/local/bin/wifiroute.sh") + "|"), std::string::npos);
  EXPECT_NE(t.find("W74|3.02i|"), std::string::npos);
  EXPECT_EQ(with_op(all, OP_MCR_PEER_LIST).size(), 3u);  // load, next, release
  EXPECT_EQ(with_op(all, OP_SYSTEMSTR).size(), 1u);
  // The sequence was only generated, not run, so it is generating it that starts the script. The
  // file may appear a little later, hence the wait.
  EXPECT_TRUE(testkit::wait_for([&] { return b.root.exists("/usr/local/bin/ipnotify.log"); }, 3000));

  // A domain name of two characters counts as none and adds no page.
  snprintf(b.us->gd->domainname, sizeof b.us->gd->domainname, "ab");
  ASSERT_EQ(state_generate_sequence_show_ip(b.vm), 0);
  EXPECT_EQ(gent::texts(listing(b.vm)).find("W239|"), std::string::npos);

  for (int32_t model : {6, 7}) {
    b.us->gd->DefaultModel = model;
    // The long name is put back so that the missing W239 page is due to the model and not to the
    // domain.
    snprintf(b.us->gd->domainname, sizeof b.us->gd->domainname, "site.lan");
    ASSERT_EQ(state_generate_sequence_show_ip(b.vm), 0);
    auto job = listing(b.vm);
    EXPECT_TRUE(with_op(job, OP_MCR_PEER_LIST).empty());
    EXPECT_EQ(gent::texts(job).find("W239|"), std::string::npos);
    EXPECT_NE(gent::texts(job).find("W150|"), std::string::npos);
  }
}

// The pages in order on the board, moved on by keys; a Wi-Fi route makes
// the "WiFi" page; no modem, no modem pages; no peers, the end after the
// peer count.
TEST(ShowIpSequence, KeysPageThroughToTheEnd) {
  for (int wifi : {1, 0}) {
    SCOPED_TRACE(wifi);
    Board b;
    // The exit status of the script decides the page: 1 gives "WiFi", 0 gives W189.
    b.root.write_file("/usr/local/bin/wifiroute.sh", "#!/bin/sh\nexit " + std::to_string(wifi) + "\n", 0755);
    b.root.write_file("/usr/local/bin/ipnotify", "#!/bin/sh\nexit 0\n", 0755);
    b.us->gd->modem = 0;
    b.generate(STATE_SEQUENCE_SHOW_IP);
    ASSERT_TRUE(b.showed("W743.02i"));
    // The limit of 12 keys ends the loop even if the sequence does not; the check for null code
    // then fails.
    for (int i = 0; i < 12 && b.vm->code != nullptr; i++) b.key('1');
    EXPECT_TRUE(b.showed("MCR"));
    EXPECT_TRUE(b.showed("W207"));
    EXPECT_TRUE(b.showed(wifi ? "WiFi" : "W189"));
    EXPECT_FALSE(b.showed("W190", 10));
    EXPECT_EQ(b.vm->code, nullptr);
  }
}

TEST(ShowIpSequence, StarEndsWithABlankPage) {
  Board b;
  b.root.write_file("/usr/local/bin/ipnotify", "#!/bin/sh\nexit 0\n", 0755);
  b.generate(STATE_SEQUENCE_SHOW_IP);
  ASSERT_TRUE(b.showed("W743.02i"));
  b.key('1');
  ASSERT_TRUE(b.showed("W79"));
  // From here on the log holds only what the star causes, so W2 has to be its answer and W64 would
  // mean that paging went on.
  b.sim.clear_log();
  b.key('*');
  EXPECT_TRUE(b.showed("W2"));
  EXPECT_FALSE(b.showed("W64", 10));
  EXPECT_EQ(b.vm->code, nullptr);
}

}  // namespace

namespace {

// The simulated board's menu key reaches the machine as an event of data
// type 2 without a number.
TEST(MenuKey, ArrivesAsDataTypeTwoWithoutANumber) {
  Board b;
  core::Code c;
  // The machine only needs something to sit in while the key arrives; no instruction here reads
  // the event.
  c.add("DELAY", {1000000});
  c.add("DELAY", {1000000});
  b.load(c);
  b.slice();
  b.sim.press_menu_key(0);
  // Nothing drives the board in the background, so each round passes and listens by hand until
  // cnew reports an event.
  EXPECT_TRUE(testkit::wait_for([&] {
    b.pass();
    b.listen();
    return b.vm->reg->cnew != 0;
  }, 3000));
  EXPECT_EQ(b.vm->reg->cdt, 2);
  EXPECT_EQ(b.vm->reg->lcn, 0u);
}

}  // namespace
