// Supervisor-added clockings on the real interpreter: S1 authorises, E7 is
// clocked.  Every case checks the authoriser's own row (type 49, nothing
// of S1 moved) beside what is written for the employee.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "clocking_writer.h"
#include "flow_run_fixture.h"

namespace {

using flowrun::Flow;

struct Member {
  const char* name;
  int32_t seq;
  const char* title;  // the cancel and failure screens' title word
  int now_type, backdated_type;
  bool job, access;
};

const Member kPayroll{"payroll", STATE_SEQUENCE_ADD_CLOCKING_PAYROLL, "W129", 97, 96, false, false};
const Member kAccess{"access", STATE_SEQUENCE_ADD_CLOCKING_ACCESS, "W130", 43, 43, false, true};
const Member kBoth{"both", STATE_SEQUENCE_ADD_CLOCKING_BOTH, "W238", 99, 95, false, false};
const Member kJob{"job", STATE_SEQUENCE_ADD_CLOCKING_JOB, "W128", 41, 42, true, false};
const Member* const kMembers[] = {&kPayroll, &kAccess, &kBoth, &kJob};

constexpr const char* kRows =
    "insert into emp(en, dn, su, carea, cstat, careatime, cstattime, pc, tstamp) values"
    "('S1', 'Sue', 1, 3, 1, 1767000111, 1767000222, 0, 5);"
    "insert into emp(en, dn, carea) values ('E7', 'Eve', 5);"
    "insert into emp(en, dn, exdate) values ('X9', 'Xan', 1767268000);"
    "insert into card(lcn, en) values (1001, 'S1'), (1007, 'E7'), (1009, 'X9'), (1060, 'GHOST');"
    "insert into job(id, desc) values (42, 'Paint');";

// Which moment is typed on a board that sends key characters.
enum class Typed { nothing, equal, earlier, later, refused };

struct Added : Flow {
  const Member& m;
  std::string s1_before;
  int64_t moment = 0;  // the wall clock when the choice is asked

  Added(const Member& p_m, int32_t p_payroll = 1, int32_t p_dateformat = 6) : Flow(3), m(p_m) {
    sql(kRows);
    us->gd->DateFormat = p_dateformat;
    us->gd->EmpCount = 3;
    us->gd->SuCount = 1;
    vm->dreg->defaultpayroll = p_payroll;
    s1_before = s1_row();
    start(m.seq);
  }
  std::string s1_row() {
    return text("select su || '/' || carea || '/' || cstat || '/' || careatime || '/' || "
                "cstattime || '/' || pc || '/' || tstamp || '/' || exdate from emp where en = 'S1';");
  }
  std::string card_page_word() const {
    return m.job ? "W12" : m.access ? "W132" : m.seq == kPayroll.seq ? "W131" : "W2";
  }
  // Supervisor's card, then the employee's card.
  void authorise_and_present(uint32_t p_card) {
    ASSERT_TRUE(shows("W49"));
    card(1001);
    ASSERT_TRUE(shows(card_page_word()));
    card(p_card);
  }
  // The choice (a job: its number and confirmation) as keys (edition 268)
  // or as whole numbers (267).
  void choose(int p_edition, char p_choice) {
    ASSERT_TRUE(shows(m.job ? "W135" : m.access ? "W133" : "W134"));
    moment = timebase_now();
    if (m.job) {
      if (p_edition >= 268) {
        keys("42#");
        ASSERT_TRUE(shows("Paint"));
        key('#');
      } else {
        number(42);
        ASSERT_TRUE(shows("Paint"));
        number(1);
      }
    } else if (p_edition >= 268) {
      key(p_choice);
    } else {
      number(uint32_t(p_choice - '0'));
    }
  }
  std::string date_line() const {
    switch (us->gd->DateFormat) {
      case 2: return "W22: (mm/dd/yyyy)";
      case 6: return "W22: (dd/mm/yyyy)";
      case 10: return "W22: (yyyy/mm/dd)";
      default: return "W22";
    }
  }
  static std::string digits(const std::string& p_text) {
    std::string out;
    for (char c : p_text)
      if (c >= '0' && c <= '9') out += c;
    return out;
  }
  // The date and the time shown, the time moved by the case.
  void type_moment(Typed p_typed) {
    ASSERT_TRUE(until([&] { return at_op(OP_INPUT) && !reg_text(STATE_REG_SD).empty(); }));
    EXPECT_TRUE(shows(date_line()));
    std::string date = digits(reg_text(STATE_REG_SC)), time = digits(reg_text(STATE_REG_SD));
    ASSERT_EQ(date.size(), 8u);
    ASSERT_EQ(time.size(), 6u);
    ASSERT_EQ(time.substr(4), "31");  // the fake clock's :30, one DELAY on
    const char* typed = p_typed == Typed::earlier ? "30" : p_typed == Typed::later ? "32" : "31";
    // Each input ends by itself once its digits are in.
    keys(date);
    keys(p_typed == Typed::refused ? std::string("256161") : time.substr(0, 4) + typed);
  }
  void run(int p_edition, char p_choice, Typed p_typed) {
    authorise_and_present(1007);
    choose(p_edition, p_choice);
    if (p_typed != Typed::nothing) type_moment(p_typed);
  }
  // The flow has ended: back in the terminal's own sequence, every
  // clocking handed over committed.
  bool ended() {
    return until([&] { return at_default() && clocking_writer_queued() == 0 && rows("en = 'S1'") > 0; });
  }
  std::string e7_row() {
    return text("select ty || ' [' || dt2 || '] ' || dt1 from clocking where en = 'E7';");
  }
  // What every case asserts of the authoriser.
  void authoriser_unchanged() {
    EXPECT_EQ(rows("en = 'S1' and ty = 49"), 1);
    EXPECT_EQ(rows("en = 'S1'"), 1);
    EXPECT_EQ(s1_row(), s1_before);
  }
};

// Recorded rows of each member on both kinds of board.
TEST(AddedRun, EachMemberOnBothEditions) {
  struct Case {
    const Member* m;
    int edition;
    Typed typed;
    int ty;
    int64_t back;  // seconds before the captured moment
    char choice = '1';
  };
  std::vector<Case> cases;
  for (const Member* m : kMembers) {
    cases.push_back({m, 267, Typed::nothing, m->now_type, 0});
    if (m->access) {
      // Never asks a date, even where keys are sent.
      cases.push_back({m, 268, Typed::nothing, 43, 0});
    } else {
      cases.push_back({m, 268, Typed::equal, m->now_type, 0});
      cases.push_back({m, 268, Typed::earlier, m->backdated_type, 1});
    }
  }
  // Out.
  cases.push_back({&kPayroll, 267, Typed::nothing, 97, 0, '2'});
  cases.push_back({&kBoth, 268, Typed::earlier, 95, 1, '2'});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.m->name) + " " + std::to_string(c.edition) + " " +
                 std::to_string(int(c.typed)) + " " + c.choice);
    Added f(*c.m);
    f.run(c.edition, c.choice, c.typed);
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(f.vm->dreg->edition, c.edition);
    if (c.typed == Typed::nothing) {
      EXPECT_FALSE(f.showed("W22: (dd/mm/yyyy)"));
    }
    EXPECT_TRUE(f.showed("Eve"));  // the result page
    ASSERT_TRUE(f.until([&] { return f.rows("en = 'E7'") > 0; }));
    std::string dt2 = c.m->job ? "" : "Authorised by S1";
    EXPECT_EQ(f.e7_row(), std::to_string(c.ty) + " [" + dt2 + "] " + (c.m->job ? "42" : "0"));
    int in = c.choice == '1' ? 1 : 0;
    if (!c.m->job && !c.m->access) {
      EXPECT_EQ(f.value("select stat from clocking where en = 'E7';"), in);
    }
    // t is local; with gd it gives the moment back.
    EXPECT_EQ(f.value("select t + gd from clocking where en = 'E7';"), f.moment - c.back);
    EXPECT_EQ(f.rows("en = 'E7'"), 1);
    // Payroll and both move the status alone (both's area goes into the
    // row, not the employee); access moves the area alone.
    std::string e7 = f.text("select cstat || '/' || carea from emp where en = 'E7';");
    if (c.m->job) {
      EXPECT_EQ(e7, "0/5");
    } else if (c.m->access) {
      EXPECT_EQ(e7, "0/1");  // the reader's area in
    } else {
      EXPECT_EQ(e7, std::to_string(in) + "/5");
    }
    f.authoriser_unchanged();
  }
}

// The date shown is typed back in the order of each date format.
TEST(AddedRun, TheShownMomentTypedBackInEachDateFormat) {
  for (int32_t format : {0, 2, 10}) {
    SCOPED_TRACE(format);
    Added f(kPayroll, 1, format);
    f.run(268, '1', Typed::earlier);
    ASSERT_TRUE(f.ended());
    ASSERT_TRUE(f.until([&] { return f.rows("en = 'E7'") > 0; }));
    EXPECT_EQ(f.e7_row(), "96 [Authorised by S1] 0");
    EXPECT_EQ(f.value("select t + gd from clocking where en = 'E7';"), f.moment - 1);
  }
}

// The employee's card number typed on the board's keypad is looked up
// like the card.
TEST(AddedRun, TypedCardNumberIsTheCard) {
  Added f(kPayroll);
  ASSERT_TRUE(f.shows("W49"));
  f.card(1001);
  ASSERT_TRUE(f.shows("W131"));
  f.typed(1007);
  f.choose(267, '1');
  ASSERT_TRUE(f.ended());
  ASSERT_TRUE(f.until([&] { return f.rows("en = 'E7'") > 0; }));
  EXPECT_EQ(f.e7_row(), "97 [Authorised by S1] 0");
  f.authoriser_unchanged();
}

// Refusals: nothing of the employee is written, the authoriser's row is.
void refusals(const Member& p_m) {
  struct Case {
    const char* what;
    const Member* m;
    int32_t payroll;
    std::function<void(Added&)> walk;
    const char* shown;
  };
  const Member* m = &p_m;
  std::vector<Case> cases = {
      {"expired", m, 1, [](Added& f) { f.authorise_and_present(1009); }, "W345"},
      {"no live employee", m, 1, [](Added& f) { f.authorise_and_present(1060); }, "W319"},
      {"unknown card", m, 1, [](Added& f) { f.authorise_and_present(1099); }, "W319"},
      {"no number at the employee", m, 1, [](Added& f) { f.authorise_and_present(0); }, "W31"},
      {"10 s at the employee", m, 1,
       [](Added& f) {
         ASSERT_TRUE(f.shows("W49"));
         f.card(1001);
         ASSERT_TRUE(f.shows(f.card_page_word()));
         f.elapse(9);
         ASSERT_FALSE(f.showed("W31"));
         f.elapse(1);
       },
       "W31"},
      {"10 s at the choice", m, 1,
       [](Added& f) {
         f.authorise_and_present(1007);
         ASSERT_TRUE(f.shows(f.m.job ? "W135" : f.m.access ? "W133" : "W134"));
         f.elapse(10);
       },
       "W31"},
      {"'*' at the choice", m, 1,
       [](Added& f) {
         f.authorise_and_present(1007);
         ASSERT_TRUE(f.shows(f.m.job ? "W135" : f.m.access ? "W133" : "W134"));
         f.key('*');
       },
       "W31"},
  };
  if (!m->access) {
    for (Typed t : {Typed::later, Typed::refused})
      cases.push_back({t == Typed::later ? "one second later" : "a time refused", m, 1,
                       [t](Added& f) { f.run(268, '1', t); }, "W307"});
    cases.push_back({"'*' at the date", m, 1,
                     [](Added& f) {
                       f.run(268, '1', Typed::nothing);
                       ASSERT_TRUE(f.shows("W22: (dd/mm/yyyy)"));
                       f.key('*');
                     },
                     "W31"});
  }
  if (!m->job) {
    for (int edition : {267, 268})
      for (char choice : {'0', '3'})
        cases.push_back({"choice 0 or 3", m, 1,
                         [edition, choice](Added& f) { f.run(edition, choice, Typed::nothing); },
                         "W330"});
  }
  // A board without payroll decides no direction.
  if (!m->job && !m->access)
    cases.push_back({"board without payroll", m, 0, [](Added& f) { f.run(267, '1', Typed::nothing); },
                     "W330"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.m->name) + ": " + c.what);
    Added f(*c.m, c.payroll);
    c.walk(f);
    EXPECT_TRUE(f.shows(c.shown)) << f.texts();
    EXPECT_TRUE(f.showed(c.m->title));
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(f.rows("en != 'S1'"), 0);
    EXPECT_EQ(f.text("select group_concat(cstat || '/' || carea) from emp where en != 'S1';"),
              "0/5,0/0");
    f.authoriser_unchanged();
  }
}

TEST(AddedRefusalsRun, Payroll) { refusals(kPayroll); }
TEST(AddedRefusalsRun, Access) { refusals(kAccess); }
TEST(AddedRefusalsRun, Both) { refusals(kBoth); }
TEST(AddedRefusalsRun, Job) { refusals(kJob); }

// Keys pressed on the simulated board: the flow has the board send key
// characters from the choice on, so the clocking may be back-dated.
TEST(AddedRun, KeysPressedOnTheBoardBackDate) {
  Added f(kPayroll);
  f.authorise_and_present(1007);
  ASSERT_TRUE(f.shows("W134"));
  int64_t moment = timebase_now();
  f.board_keys("1");
  ASSERT_TRUE(f.until([&] { return f.at_op(OP_INPUT) && !f.reg_text(STATE_REG_SD).empty(); }));
  std::string date = Added::digits(f.reg_text(STATE_REG_SC));
  std::string time = Added::digits(f.reg_text(STATE_REG_SD));
  ASSERT_EQ(time.size(), 6u);
  time = time.substr(0, 4) + "30";  // a second before the captured :31
  f.board_keys(date + time);
  ASSERT_TRUE(f.ended());
  ASSERT_TRUE(f.until([&] { return f.rows("en = 'E7'") > 0; }));
  EXPECT_EQ(f.e7_row(), "96 [Authorised by S1] 0");
  EXPECT_EQ(f.value("select t + gd from clocking where en = 'E7';"), moment - 1);
  f.authoriser_unchanged();
}

// An expiry still to come refuses nothing.
TEST(AddedRun, AnExpiryToComeIsNoExpiry) {
  Added f(kPayroll);
  f.sql("insert into emp(en, dn, exdate) values ('F8', 'Fay', 1767300000);"
        "insert into card(lcn, en) values (1008, 'F8');");
  f.authorise_and_present(1008);
  f.choose(267, '1');
  ASSERT_TRUE(f.ended());
  ASSERT_TRUE(f.until([&] { return f.rows("en = 'F8'") > 0; }));
  EXPECT_EQ(f.text("select ty || ' ' || dt2 from clocking where en = 'F8';"), "97 Authorised by S1");
}

// Without the payroll board the access member still records its row.
TEST(AddedRun, AccessNeedsNoPayroll) {
  Added f(kAccess, 0);
  f.run(267, '2', Typed::nothing);
  ASSERT_TRUE(f.ended());
  ASSERT_TRUE(f.until([&] { return f.rows("en = 'E7'") > 0; }));
  EXPECT_EQ(f.e7_row(), "43 [Authorised by S1] 0");
  f.authoriser_unchanged();
}

}  // namespace
