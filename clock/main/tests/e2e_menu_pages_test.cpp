// The information and employee pages from the menu key in the real
// program, and every menu function back in the time clock after '*' or
// silence at each of its prompts.
#include <functional>
#include <regex>

#include "e2e_menu_fn.h"

namespace {

using e2e::FnRig;

// Any key other than '*' moves a page on, once the page's pause has begun.
void next_page(FnRig& r, const std::string& p_mark) {
  // An ASSERT that fails in here returns from this helper alone: the key is then not sent, and the
  // calling test goes on to its own next step.
  ASSERT_TRUE(r.pauses(p_mark)) << p_mark << r.screen();
  r.keys("5");
}

// The seeded rows decide each number and list position checked below. Ann is clocked in and out
// between the two visits, so the second visit must show her on the other side of the count and
// with the other letter at the end of her line.
TEST(ClockE2EMenuPages, EmployeeListCountsListsAndOpensAnEntry) {
  FnRig r("0.25");
  {
    // The inner block ends the life of this handle before begin() starts the program, so the rows
    // are in place when the program first reads them.
    testkit::Db db(r.dbpath);
    db.exec("update emp set fn = 'Ann', ln = 'Smith', cstat = 1, cstattime = 0 where en = 'E1';");
    db.exec("update emp set fn = 'Bob', ln = 'Brown' where en = 'E2';");
    db.exec("update emp set fn = 'Sue', ln = 'Smith' where en = 'E3';");
    db.exec("insert into emp (en, enint, dn, fn, ln, cstat, cstattime) values "
            "('E4', 4, 'Dan', 'Dan', 'Adams', 1, null), "
            "('E5', 5, 'Gone', 'Gone', 'Aaron', 1, 0), "
            "('E6', 6, 'Past', 'Past', 'Abel', 0, 0);");
    db.exec("update emp set deleted = 1000 where en = 'E5';");
    db.exec("update emp set exdate = 1000 where en = 'E6';");
    db.exec("update emp set exdate = null where en = 'E4';");  // no expiry
  }
  r.begin();
  // Those who are in: first and last name cut to 14, a blank, HH:MM.
  r.open(-421);
  // Of the six employees E5 is deleted and E6 expired, which leaves four: Ann and Dan are in, Bob
  // and Sue are out. Hence 2, 2 and 4.
  ASSERT_TRUE(r.sees("W162 (2)")) << r.screen();
  EXPECT_TRUE(r.has_line("W163 (2)")) << r.screen();
  EXPECT_TRUE(r.has_line("W164 (4)")) << r.screen();
  ASSERT_TRUE(r.asks("W164 (4)", false)) << r.screen();
  r.keys("1");
  // rfind with position 0 can match only at the start of the line, so this is a test for a prefix.
  // Adams comes before Smith, which puts Dan above Ann.
  ASSERT_TRUE(r.wait_for([&] { return r.line(r.board, 1).rfind("Dan Adams", 0) == 0; })) << r.screen();
  // Fourteen characters of name, a blank and five of time make 20. Only the form of the time is
  // checked, so the result does not hang on the time zone, and Dan's null cstattime must still
  // give a time.
  std::regex in_entry("[A-Za-z ]{14} [0-2][0-9]:[0-5][0-9]");
  EXPECT_TRUE(std::regex_match(r.line(r.board, 1), in_entry)) << r.screen();
  EXPECT_TRUE(std::regex_match(r.line(r.board, 2), in_entry)) << r.screen();
  // "Ann Smith" has 9 characters, so 5 blanks must fill the name up to 14.
  EXPECT_EQ(r.line(r.board, 2).substr(0, 14), "Ann Smith     ") << r.screen();
  EXPECT_EQ(r.line(r.board, 3), "") << r.screen();
  r.keys("#");
  ASSERT_TRUE(r.clocks()) << r.screen();  // Ann is out now

  // All live employees by last name, equal names by number.
  r.open(-421);
  ASSERT_TRUE(r.asks("W164 (4)", false)) << r.screen();
  EXPECT_TRUE(r.has_line("W162 (1)")) << r.screen();
  r.keys("3");
  ASSERT_TRUE(r.wait_for([&] { return r.line(r.board, 1).rfind("Dan", 0) == 0; })) << r.screen();
  auto entry = [&](int p_line) {
    std::string l = r.line(r.board, p_line);
    return l.substr(0, l.find(' ')) + l.back();
  };
  // The order is Adams, Brown, Smith, Smith. Ann (E1) stands before Sue (E3) because equal last
  // names go by number, and only Dan is still in.
  EXPECT_EQ(entry(1) + entry(2) + entry(3) + entry(4), "DanIBobOAnnOSueO") << r.screen();
  // One down, then 5 opens the entry at the top of the page.
  r.keys("0");
  ASSERT_TRUE(r.wait_for([&] { return r.line(r.board, 1).rfind("Bob", 0) == 0; })) << r.screen();
  // Bob is now the top entry, so the page that opens must carry his number E2. Had the list not
  // scrolled, 5 would open Dan.
  r.keys("5");
  ASSERT_TRUE(r.sees("W66E2")) << r.screen();
  EXPECT_EQ(r.line(r.board, 1), "Bob") << r.screen();
  r.keys("*");
  EXPECT_TRUE(r.clocks()) << r.screen();
  EXPECT_EQ(r.stop(), 0);
}

// Details pages by card: direction, area and rights, and for an employee
// with an expiry date the expiry pages first; an unknown card fails.
TEST(ClockE2EMenuPages, EmployeeDetailsByCard) {
  FnRig r("0.25");
  // The expiry date lies far ahead, so card 1003 still works as a live employee's card and yet
  // brings up the expiry pages, which Bob's card does not.
  testkit::Db(r.dbpath).exec("update emp set exdate = 4000000000 where en = 'E3';");
  r.begin();
  r.open(-410);
  ASSERT_TRUE(r.sees("W40")) << r.screen();
  r.card(1002);
  ASSERT_TRUE(r.sees("W66E2")) << r.screen();
  EXPECT_EQ(r.line(r.board, 1), "Bob");
  // Each page scrolls lines 2 to 4 up by one and adds line 4.
  std::vector<std::string> fourth;
  // Holds the screen of the page accepted last. The wait below takes a screen only if it differs
  // from this one, as otherwise a page still on display could be read twice and shift all later
  // entries of fourth.
  std::string shown;
  for (int page = 0; page < 7; page++) {
    ASSERT_TRUE(r.wait_for([&] {
      std::string now = r.screen();
      if (r.line(r.board, 1) != "Bob" || now == shown) return false;
      shown = now;
      return true;
    })) << r.screen();
    fourth.push_back(r.line(r.board, 4));
    if (page < 6) next_page(r, fourth.back().empty() ? r.line(r.board, 3) : fourth.back());
  }
  ASSERT_EQ(fourth.size(), 7u);
  EXPECT_EQ(fourth[0].substr(0, 3), "W70") << fourth[0];
  EXPECT_EQ(fourth[1], "W680 Outside");
  EXPECT_EQ(fourth[2].substr(0, 3), "W70") << fourth[2];
  EXPECT_EQ(fourth[3], "W71W46");
  EXPECT_EQ(fourth[4], "W72W46");
  EXPECT_EQ(fourth[5], "");
  EXPECT_EQ(fourth[6], "");
  ASSERT_TRUE(r.clocks()) << r.screen();

  r.open(-410);
  ASSERT_TRUE(r.sees("W40")) << r.screen();
  r.card(1003);
  ASSERT_TRUE(r.wait_for([&] { return r.line(r.board, 3).rfind("W73", 0) == 0; })) << r.screen();
  next_page(r, "W73");
  ASSERT_TRUE(r.wait_for([&] { return r.line(r.board, 2).rfind("W73", 0) == 0 && r.line(r.board, 3) == ""; }))
      << r.screen();
  next_page(r, "W73");
  // The direction page follows the expiry pages.
  ASSERT_TRUE(r.wait_for([&] { return r.line(r.board, 4).rfind("W70", 0) == 0; })) << r.screen();
  ASSERT_TRUE(r.pauses(r.line(r.board, 4))) << r.screen();
  r.keys("*");
  // '*' ends the pages: back in the card wait without the area page.
  ASSERT_TRUE(r.wait_for([&] { return r.waiting_since(""); })) << r.screen();
  EXPECT_FALSE(r.sent_since("W68")) << r.screen();
  ASSERT_TRUE(r.clocks()) << r.screen();

  r.open(-410);
  ASSERT_TRUE(r.sees("W40")) << r.screen();
  r.card(4444);
  ASSERT_TRUE(r.sees("W319")) << r.screen();
  EXPECT_TRUE(r.has_line("W63")) << r.screen();
  EXPECT_TRUE(r.clocks()) << r.screen();
  EXPECT_EQ(r.stop(), 0);
}

TEST(ClockE2EMenuPages, InformationPagesWithDomainWifiAndPeers) {
  FnRig r("0.3");
  {
    // Each value set here brings a page of its own in the loop below: the domain name, the MCR
    // page, and the peer whose serial 555 ends the mark W75555.
    testkit::Db db(r.dbpath);
    db.exec("update thisdev set domainname = 'site.example', mcr = 1 where id = 1;");
    db.exec("insert into otherdev (serial, ip, mcr, lastcomm) values (555, '127.0.0.5', 1, 0);");
  }
  // Both programs are replaced by recording scripts before the program starts. The wifiroute.sh
  // one answers with status 1. The last two checks ask only whether each was called, not with what
  // arguments.
  r.script("/usr/local/bin/ipnotify");
  r.script("/usr/local/bin/wifiroute.sh", 1);
  r.begin();
  r.open(-500);
  // Identity, domain, Wi-Fi, wired network, MCR, peers: each page's mark
  // in turn, moved on by a key.
  for (const char* mark : {"W743.02i", "site.example", "WiFi", "W189", "MCR", "W2071", "W75555"}) {
    SCOPED_TRACE(mark);
    ASSERT_TRUE(r.sees(mark, 30000)) << r.screen();
    next_page(r, mark);
  }
  EXPECT_TRUE(r.clocks()) << r.screen();
  EXPECT_EQ(r.stop(), 0);
  EXPECT_NE(r.calls("/usr/local/bin/ipnotify"), "");
  EXPECT_NE(r.calls("/usr/local/bin/wifiroute.sh"), "");
}

// One walk: the function, what leads to its prompt, the keys there (empty:
// silence) and a line the end shows ("" none checked).  A number wait
// takes whole numbers: '*' clears what was typed and '#' sends it, so
// "*#" ends it with no number.
struct Walk {
  // Names the walk in the trace of a failure, since many walks share one program run.
  const char* what;
  // Takes the board from the time clock to the prompt under test and returns once the prompt is
  // ready for the keys. Failures inside it are fatal ones, which walk_all looks for afterwards.
  std::function<void(FnRig&)> to_prompt;
  const char* keys;
  const char* shows;
};

// Stops at the authorisation without giving a card. This is a number wait, so the walks that
// cancel here send "*#" and not a lone '*'.
std::function<void(FnRig&)> at_auth(int p_seqid) {
  return [=](FnRig& r) {
    r.open(p_seqid);
    ASSERT_TRUE(r.waits("W47")) << r.screen();
  };
}
// Passes the authorisation with card 1001 and then runs p_then, if there is one, to go deeper into
// the function.
std::function<void(FnRig&)> authorised(int p_seqid, std::function<void(FnRig&)> p_then = nullptr) {
  return [=](FnRig& r) {
    r.open(p_seqid);
    r.authorise(1001);
    if (p_then) p_then(r);
  };
}
std::function<void(FnRig&)> asks(const char* p_text, bool p_cursor = true) {
  return [=](FnRig& r) { ASSERT_TRUE(r.asks(p_text, p_cursor)) << p_text << r.screen(); };
}
std::function<void(FnRig&)> waits(const char* p_text) {
  return [=](FnRig& r) { ASSERT_TRUE(r.waits(p_text)) << p_text << r.screen(); };
}
// Joins steps into one. An ASSERT that fails inside a step leaves only that step's lambda, so the
// check after each step is what keeps the later ones from sending keys to the wrong prompt.
std::function<void(FnRig&)> then(std::vector<std::function<void(FnRig&)>> p_steps) {
  return [=](FnRig& r) {
    for (const auto& s : p_steps) {
      s(r);
      if (testing::Test::HasFatalFailure()) return;
    }
  };
}
std::function<void(FnRig&)> keys(const char* p_keys) {
  return [=](FnRig& r) { r.keys(p_keys); };
}
// A menu page showing p_text waits for its key.
std::function<void(FnRig&)> menu_page(const char* p_text) {
  // The text alone is not enough: the board must also have keychars set before the next key is
  // sent.
  return [=](FnRig& r) {
    ASSERT_TRUE(r.wait_for([&] { return r.shows(p_text, 0) && r.bus->state(r.board).keychars; })) << p_text
                                                                                                 << r.screen();
  };
}
std::function<void(FnRig&)> opens(int p_seqid) {
  return [=](FnRig& r) { r.open(p_seqid); };
}
// Line 1 begins with p_text.
std::function<void(FnRig&)> first(const char* p_text) {
  return [=](FnRig& r) {
    ASSERT_TRUE(r.wait_for([&] { return r.line(r.board, 1).rfind(p_text, 0) == 0; })) << p_text << r.screen();
  };
}
std::function<void(FnRig&)> paused(const char* p_text) {
  return [=](FnRig& r) { ASSERT_TRUE(r.pauses(p_text)) << p_text << r.screen(); };
}
std::function<void(FnRig&)> card(uint64_t p_card) {
  return [=](FnRig& r) { r.card(p_card); };
}

// Each walk starts from the time clock that the one before it left behind. A missing end text is
// only noted and the run goes on, but a failed step or a time clock that does not answer ends all
// the walks, because the next would start from an unknown screen.
void walk_all(FnRig& r, const std::vector<Walk>& p_walks) {
  for (const auto& w : p_walks) {
    SCOPED_TRACE(w.what);
    w.to_prompt(r);
    if (testing::Test::HasFatalFailure()) return;
    r.keys(w.keys);
    if (w.shows[0]) {
      EXPECT_TRUE(r.sees(w.shows)) << r.screen();
    }
    ASSERT_TRUE(r.clocks()) << r.screen();
  }
}

// Runs the walks in one program run, with Old (number 9) expired.
void walk_run(const std::vector<Walk>& p_walks, bool p_unit = false) {
  FnRig r("0.15", p_unit);
  // Old makes number 9 an expired employee, which leads the enrolment walks to the reinstate
  // question W144. As he is expired, the employee list counts only three in W164.
  testkit::Db(r.dbpath).exec("insert into emp (en, enint, dn, exdate) values ('E9', 9, 'Old', 1000);");
  r.begin();
  walk_all(r, p_walks);
  EXPECT_TRUE(r.clocks()) << r.screen();
  EXPECT_EQ(r.stop(), 0);
  // Nothing was written by the cancelled functions.
  EXPECT_EQ(r.value("select count(*) from emp where en = '77'"), 0);
  EXPECT_EQ(r.value("select exdate from emp where en = 'E9'"), 1000);
  // These are the new cards whose question W88 the walks leave unconfirmed. Card 5003 is not among
  // them, because its walk accepts the card with '#' and declines only the finger.
  EXPECT_EQ(r.value("select count(*) from card where lcn in (5002, 5004)"), 0);
  // The one row is Old. A null exdate would not be counted, as SQL does not take null <> 0 for
  // true.
  EXPECT_EQ(r.value("select count(*) from emp where exdate <> 0"), 1);
  // The department walk keys 4 for Bob and gets as far as the confirmation W69Yard, so this shows
  // that the number is not stored before it is confirmed.
  EXPECT_EQ(r.value("select deptid from emp where en = 'E2'"), 0);
  EXPECT_EQ(r.value("select su from emp where en = 'E2'"), 0);
}

void menu(FnRig& r) { r.menu(); }

TEST(ClockE2EMenuPages, MenuListsAndPagesEndInTheTimeClockAfterStarOrSilence) {
  // A '*' among the menu items goes up one level to the categories and not to the time clock, so
  // that walk waits for "2.More" again and lets silence end it.
  walk_run({
      {"menu categories: silence", menu, "", ""},
      {"menu categories: *", then({menu, menu_page("2.More")}), "*", ""},
      {"menu items: * back to the categories, then silence",
       then({menu, menu_page("2.More"), keys("1"), menu_page("1.F300"), keys("*"), menu_page("2.More")}),
       "", ""},
      {"employee list, group: *", then({opens(-421), asks("W164 (3)", false)}), "*", ""},
      {"employee list, group: silence", then({opens(-421), asks("W164 (3)", false)}), "", ""},
      {"employee list, list: silence", then({opens(-421), asks("W164 (3)", false), keys("3"), first("Ann Smith")}),
       "", ""},
      {"employee list, list: *", then({opens(-421), asks("W164 (3)", false), keys("2"), first("Ann Smith")}),
       "*", ""},
      {"employee details, card: silence", then({opens(-410), waits("W40")}), "", "W31"},
      {"employee details, pages: *", then({opens(-410), waits("W40"), card(1002), paused("Bob")}), "*", ""},
      {"information pages: *", then({opens(-500), paused("W743.02i")}), "*", ""},
  });
}

TEST(ClockE2EMenuPages, EnrolmentEndsInTheTimeClockAfterStarOrSilence) {
  // The number keyed at W62 picks the branch: 77 is unknown and gives W85, 9 is expired and gives
  // W144, 1 goes on to the card prompt W12. There 5002 is a new card (W88) and 1003 belongs to
  // another (W92). A '*' to either question only returns to W12, so it takes "*#" there to cancel.
  walk_run({
      {"add card, authorisation: *", at_auth(-300), "*#", "W31"},
      {"add card, new employee question: *", authorised(-300, then({waits("W62"), keys("77#"), asks("W85")})),
       "*", "W31"},
      {"add card, reinstate question: *", authorised(-300, then({waits("W62"), keys("9#"), asks("W144")})),
       "*", "W31"},
      {"add card, card prompt: *", authorised(-300, then({waits("W62"), keys("1#"), waits("W12")})), "*#",
       "W31"},
      {"add card, new card question: * back to the card prompt, then *",
       authorised(-300, then({waits("W62"), keys("1#"), waits("W12"), card(5002), asks("W88"), keys("*"),
                              waits("W12")})),
       "*#", "W31"},
      {"add card, another's card question: * back to the card prompt, then *",
       authorised(-300, then({waits("W62"), keys("1#"), waits("W12"), card(1003), asks("W92"), keys("*"),
                              waits("W12")})),
       "*#", "W31"},
      {"delete card, authorisation: silence", at_auth(-301), "", "W31"},
      {"delete card, card prompt: silence", authorised(-301, waits("W13")), "", "W31"},
      {"add finger, authorisation: *", at_auth(-302), "*#", "W31"},
      {"strict add finger, authorisation: *", at_auth(-303), "*#", "W31"},
  });
}

TEST(ClockE2EMenuPages, DeleteEmployeeAndDepartmentEndInTheTimeClockAfterStarOrSilence) {
  // W62 is a question here and a lone '*' leaves it, while add card and rights show the same word
  // in a number wait that needs "*#". The steps asks and waits keep the two apart.
  walk_run({
      {"delete employee, authorisation: silence", at_auth(-401), "", "W31"},
      {"delete employee, number: *", authorised(-401, asks("W62")), "*", "W31"},
      {"delete employee, number: silence", authorised(-401, asks("W62")), "", "W31"},
      {"department, authorisation: *", at_auth(-434), "*#", "W31"},
      {"department, card prompt: silence", authorised(-434, waits("W13")), "", "W31"},
      {"department, number: *", authorised(-434, then({waits("W13"), card(1002), asks("W136")})), "*", "W31"},
      {"department, confirmation: * back to the number, then silence",
       authorised(-434, then({waits("W13"), card(1002), asks("W136"), keys("4#"), asks("W69Yard"), keys("*"),
                              asks("W136")})),
       "", "W31"},
  });
}

TEST(ClockE2EMenuPages, RightsExportAndUsbEndInTheTimeClockAfterStarOrSilence) {
  // At the administrator question '*' is an answer and not a cancel, so that walk ends with W33
  // where the others here end with W31.
  walk_run({
      {"rights, authorisation: silence", at_auth(-435), "", "W31"},
      {"rights, employee number: *", authorised(-435, waits("W62")), "*#", "W31"},
      {"rights, supervisor question: silence", authorised(-435, then({waits("W62"), keys("2#"), asks("W80")})),
       "", "W31"},
      {"rights, administrator question: * leaves the right as it is",
       authorised(-435, then({waits("W62"), keys("2#"), asks("W80"), keys("*"), asks("W81")})), "*", "W33"},
      {"spreadsheet export, authorisation: *", at_auth(-701), "*#", "W31"},
      {"spreadsheet export, days: *", authorised(-701, asks("W20")), "*", "W31"},
      {"spreadsheet export, days: silence", authorised(-701, asks("W20")), "", "W31"},
      {"USB import and export, authorisation: silence", at_auth(-700), "", "W31"},
      {"USB import and export 2, authorisation: *", at_auth(-704), "*#", "W31"},
  });
}

// With a finger reader: the prompts of the two add-finger variants and the
// finger question of add card.
TEST(ClockE2EMenuPages, AddFingerPromptsEndInTheTimeClockAfterStar) {
  // The true at the end sets p_unit, which gives the rig its finger reader. At the employee number
  // "*#" sends no number, which leads on to the new employee question and does not cancel, so one
  // more '*' is needed there.
  walk_run(
      {
      {"add card, finger question: * skips the finger",
       authorised(-300, then({waits("W62"), keys("1#"), waits("W12"), card(5003), asks("W88"), keys("#"),
                              asks("W86")})),
       "*", "W89"},
      {"add finger, card prompt: *", authorised(-302, waits("W12")), "*#", "W31"},
      {"add finger, new card question: *", authorised(-302, then({waits("W12"), card(5004), asks("W88")})), "*",
       "W31"},
      {"add finger, employee number of the new card: * leads to the new employee question, *",
       authorised(-302, then({waits("W12"), card(5004), asks("W88"), keys("#"), waits("W62"), keys("*#"),
                              asks("W85")})),
       "*", "W31"},
      {"add finger, reinstate question: *",
       authorised(-302, then({waits("W12"), card(5004), asks("W88"), keys("#"), waits("W62"), keys("9#"),
                              asks("W144")})),
       "*", "W31"},
      {"strict add finger, card prompt: *", authorised(-303, waits("W12")), "*#", "W31"},
      {"strict add finger, confirmation: * back to the card prompt, then *",
       authorised(-303, then({waits("W12"), card(1002), asks("Bob"), keys("*"), waits("W12")})), "*#", "W31"},
      },
      true);
}

}  // namespace
