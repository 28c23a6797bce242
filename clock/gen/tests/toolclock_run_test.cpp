// The tool clock on the real interpreter: a tag alone shows its tool,
// booking out takes tools until 11 s pass without one, booking in takes
// one tool and its quality; -258 and -259 do one direction alone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "flow_run_fixture.h"

namespace {

using flowrun::Flow;

// Drill and Saw are in, Vice is out, Lathe is not available, Gone deleted.
constexpr const char* kRows =
    "insert into emp(en, dn) values ('E7', 'Eve');"
    "insert into emp(en, dn, exdate) values ('X9', 'Xan', 1767268000);"
    "insert into card(lcn, en) values (1007, 'E7'), (1009, 'X9'), (1060, 'GHOST');"
    "insert into tools(id, tagno, desc, quality, status) values (5, 777, 'Drill', 8, 1),"
    "(6, 778, 'Saw', 7, 1), (7, 779, 'Vice', 5, 0), (8, 780, 'Lathe', 9, 2);"
    "insert into tools(id, tagno, desc, quality, status, deleted) values"
    "(9, 781, 'Gone', 4, 1, 1700000000);";
// Each entry is id:status/quality as tools() prints it, with status 1 for in, 0 for out and 2 for
// not available, so 7:0/5 is the Vice, out with quality 5. The deleted tool 9 is listed too,
// because tools() does not filter on the deleted column.
constexpr const char* kToolsBefore = "5:1/8,6:1/7,7:0/5,8:2/9,9:1/4";

// Runs one sequence on the stock tools and remembers where it first waits. The rows go in before
// the sequence starts, and start_ip is read once the machine is waiting, so it belongs to
// whichever sequence p_seq named.
struct Tools : Flow {
  int32_t start_ip = -1;
  explicit Tools(int32_t p_seq = STATE_SEQUENCE_DEFAULT) : Flow(7) {
    sql(kRows);
    start(p_seq);
    EXPECT_TRUE(waiting());
    start_ip = vm->ip;
  }
  // Being back at start_ip is not enough: the machine must also be in a wait, and not at an
  // OP_INPUT.
  bool at_start() {
    return until([&] { return vm->ip == start_ip && vm->reg->_wait != 0 && !at_op(OP_INPUT); });
  }
  std::string tools() {
    // The inner select fixes the order by id, so the joined text can be compared with a literal.
    return text("select group_concat(id || ':' || status || '/' || quality) from "
                "(select * from tools order by id);");
  }
  // "ty dt1 dt2 fpq r en" of each clocking, in order.
  std::string rows_text() {
    // The brackets make an empty employee visible, as in "109 7 IN 4 1 []". A NULL in one of these
    // columns would turn the whole concatenation NULL, and group_concat would then leave that row
    // out.
    return text("select group_concat(ty || ' ' || dt1 || ' ' || dt2 || ' ' || fpq || ' ' || r || "
                "' [' || en || ']', ',') from (select * from clocking order by id);");
  }
};

// One visit to the tool clock and what it must leave behind. An ASSERT that fails inside walk
// returns from the lambda alone, so the loop's own checks still run afterwards.
struct ToolCase {
  const char* what;
  std::function<void(Tools&)> walk;
  std::vector<std::string> shown, absent;
  std::string rows;   // rows_text() once committed; empty: none
  std::string tools;  // tools() after
};

TEST(ToolClockIdleRun, TagStatusBookingOutAndIn) {
  const std::vector<ToolCase> cases = {
      {"tags alone: status words, deleted and unknown tags",
       [](Tools& f) {
         // A null line2 means no status word is expected: the deleted tag 781 gets W372, the same
         // answer as a tag that is not in the table.
         const struct {
           uint32_t tag;
           const char *line1, *line2;
         } tags[] = {{777, "Drill", "W4"}, {779, "Vice", "W5"}, {780, "Lathe", "W243"},
                     {781, "W372", nullptr}};
         for (const auto& t : tags) {
           f.clear();
           f.card(t.tag);
           ASSERT_TRUE(f.at_start());
           EXPECT_TRUE(f.shows(t.line1)) << t.tag;
           if (t.line2 != nullptr) {
             EXPECT_TRUE(f.showed(t.line2)) << t.tag;
           }
         }
         // 781 is the last tag of the list, so this looks at the texts it brought up: a deleted
         // tool's name must not appear.
         EXPECT_FALSE(f.showed("Gone"));
       },
       {}, {"W12"}, "", kToolsBefore},
      {"out: two tools, then 11 s without a tag completes",
       [](Tools& f) {
         // Button 1 opens a booking out and button 2 a booking in; the card that follows names the
         // employee.
         f.button(1);
         f.card(1007);
         ASSERT_TRUE(f.shows("W241"));
         f.card(777);
         // Each tool is written when its tag is shown, not when the booking ends: one row is
         // committed here and a second after the Saw, both before the 11 s run out.
         ASSERT_TRUE(f.committed(1));
         f.clear();
         f.card(778);
         ASSERT_TRUE(f.committed(2));
         ASSERT_TRUE(f.shows("W240"));  // still booking out
         f.elapse(11);
       },
       {"W242"}, {},
       "109 5 OUT 8 1 [E7],109 6 OUT 7 1 [E7]", "5:0/8,6:0/7,7:0/5,8:2/9,9:1/4"},
      {"out: the same tool twice in one booking",
       [](Tools& f) {
         f.button(1);
         f.card(1007);
         f.card(777);
         // The first booking must be committed before the tag is shown again. The Drill has then
         // gone from status 1 to 0, so the second showing is refused with W370 and adds no row.
         ASSERT_TRUE(f.committed(1));
         f.card(777);
       },
       {"W370"}, {}, "109 5 OUT 8 1 [E7]", "5:0/8,6:1/7,7:0/5,8:2/9,9:1/4"},
      {"out: a tool already out",
       [](Tools& f) {
         f.button(1);
         f.card(1007);
         f.card(779);
       },
       {"W370"}, {"W34"}, "", kToolsBefore},
      {"out: a tool not available",
       [](Tools& f) {
         f.button(1);
         f.card(1007);
         f.card(780);
       },
       {"W243"}, {"W34"}, "", kToolsBefore},
      {"out: an unknown tag, then the menu key",
       [](Tools& f) {
         f.button(1);
         f.card(1007);
         f.card(781);
         ASSERT_TRUE(f.shows("W372"));
         // A refused tag ends the booking, so button and card are needed again before the menu key
         // can be tried at the tag stage.
         ASSERT_TRUE(f.at_start());
         f.button(1);
         f.card(1007);
         f.menu_key();
       },
       {"W242"}, {"W34"}, "", kToolsBefore},
      {"in: a number 0 in place of a tag",
       [](Tools& f) {
         f.button(2);
         f.card(1007);
         // The number 0 is not looked up as a tag: it ends in W31, not in the W372 of an unknown
         // one.
         f.number(0);
       },
       {"W31"}, {"W34", "W372"}, "", kToolsBefore},
      {"in: a tool already in",
       [](Tools& f) {
         f.button(2);
         f.card(1007);
         // The refusal comes before the quality question, which is why the stored quality must not
         // have been shown.
         f.card(777);
       },
       {"W371"}, {"Quality was 8"}, "", kToolsBefore},
      {"in: a tool not available",
       [](Tools& f) {
         f.button(2);
         f.card(1007);
         f.card(780);
       },
       {"W243"}, {"Quality was 9"}, "", kToolsBefore},
      {"in: '*' at the quality writes nothing",
       [](Tools& f) {
         f.button(2);
         f.card(1007);
         f.card(779);
         ASSERT_TRUE(f.shows("Quality was 5"));
         EXPECT_TRUE(f.showed("Update:"));
         // The tag has been accepted by now, yet leaving at the quality keeps the tool out: status
         // stays 0 and no row is written.
         f.key('*');
       },
       {"W31"}, {"W34"}, "", kToolsBefore},
      {"in: an unanswered quality keeps the stored one",
       [](Tools& f) {
         f.button(2);
         f.card(1007);
         f.card(779);
         ASSERT_TRUE(f.shows("Quality was 5"));
         // Running out of time here still books the tool in, with the stored 5, but without the
         // W34 that an answer of '#' brings.
         f.elapse(11);
       },
       {"W242"}, {"W34"}, "109 7 IN 5 1 [E7]", "5:1/8,6:1/7,7:1/5,8:2/9,9:1/4"},
      {"in: '#' alone keeps the stored quality, one tool ends the booking",
       [](Tools& f) {
         f.button(2);
         f.card(1007);
         f.card(779);
         ASSERT_TRUE(f.shows("Quality was 5"));
         f.key('#');
       },
       {"W34", "W242"}, {}, "109 7 IN 5 1 [E7]", "5:1/8,6:1/7,7:1/5,8:2/9,9:1/4"},
      {"in: a higher quality is asked again, a lower one is kept",
       [](Tools& f) {
         f.button(2);
         f.card(1007);
         f.card(779);
         // The stored quality is 5, so 6 is turned down with W335 and the question is put a second
         // time. The 3 is then accepted and ends up both in the clocking and in the tool, 7:1/3.
         f.keys("6#");
         ASSERT_TRUE(f.shows("W335"));
         EXPECT_TRUE(f.until([&] { return f.count("Quality was 5") == 2; }));
         EXPECT_EQ(f.count("Update:"), 2);
         f.keys("3#");
       },
       {"W242"}, {}, "109 7 IN 3 1 [E7]", "5:1/8,6:1/7,7:1/3,8:2/9,9:1/4"},
      {"card stage: expired employee",
       [](Tools& f) {
         f.button(1);
         f.card(1009);
       },
       {"W6", "W345"}, {"W240"}, "", kToolsBefore},
      {"card stage: no such employee",
       [](Tools& f) {
         f.button(2);
         // Card 1060 exists but its employee GHOST does not, so the screen names the missing
         // employee.
         f.card(1060);
       },
       {"W369", "GHOST"}, {"W240"}, "", kToolsBefore},
      {"card stage: 11 s",
       [](Tools& f) {
         f.button(1);
         f.elapse(11);
       },
       {"W12"}, {"W240"}, "", kToolsBefore},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new bench for each case, so bookings of one case do not change the tools of the next.
    Tools f;
    c.walk(f);
    EXPECT_TRUE(f.at_start());
    for (const std::string& s : c.shown) EXPECT_TRUE(f.shows(s)) << s << "\n" << f.texts();
    for (const std::string& s : c.absent) EXPECT_FALSE(f.showed(s)) << s << "\n" << f.texts();
    if (!c.rows.empty()) {
      // rows_text() puts one comma between rows, so the expected number is the commas plus one:
      // the two-tool text has one comma and waits for 2 rows. This holds as long as no field
      // contains a comma.
      EXPECT_TRUE(f.committed(std::count(c.rows.begin(), c.rows.end(), ',') + 1));
      EXPECT_EQ(f.rows_text(), c.rows);
    }
    // A tag at the idle wait shows its status: the booking is over.
    f.clear();
    // In a booking this tag would be taken as a tool to book. The row count and the tools are
    // compared after it, so they also show that a tag at the idle wait changes nothing.
    f.card(778);
    EXPECT_TRUE(f.shows("Saw"));
    if (c.rows.empty()) {
      EXPECT_EQ(f.rows(), 0);
    }
    EXPECT_EQ(f.tools(), c.tools);
  }
}

// -258: the card, any number of tools, 11 s; a refusal ends the flow.
TEST(ToolOutRun, ToolsUntilElevenSecondsThenTheDefaultSequence) {
  {
    Tools f(STATE_SEQUENCE_TOOL_OUT);
    // This sequence asks for the card straight away, with no button before it.
    ASSERT_TRUE(f.shows("W12"));
    f.card(1007);
    ASSERT_TRUE(f.shows("W241"));
    f.card(777);
    ASSERT_TRUE(f.committed(1));
    f.card(778);
    ASSERT_TRUE(f.committed(2));
    // Two tools are booked and the sequence must still be waiting for more; it is the 11 s below
    // that end it.
    EXPECT_FALSE(f.at_default());
    f.elapse(11);
    EXPECT_TRUE(f.shows("W242"));
    // The end is checked with at_default(), not at_start(): start_ip is the first wait of -258,
    // while the flow finishes in the default sequence.
    EXPECT_TRUE(f.until([&] { return f.at_default(); }));
    EXPECT_EQ(f.rows_text(), "109 5 OUT 8 1 [E7],109 6 OUT 7 1 [E7]");
    EXPECT_EQ(f.tools(), "5:0/8,6:0/7,7:0/5,8:2/9,9:1/4");
  }
  const struct {
    const char* what;
    std::function<void(Tools&)> walk;
    const char* shown;
  } refusals[] = {
      {"already out", [](Tools& f) { f.card(1007), f.card(779); }, "W370"},
      {"expired", [](Tools& f) { f.card(1009); }, "W345"},
      {"card stage 11 s", [](Tools& f) { f.elapse(11); }, "W12"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    Tools f(STATE_SEQUENCE_TOOL_OUT);
    c.walk(f);
    EXPECT_TRUE(f.shows(c.shown));
    EXPECT_TRUE(f.until([&] { return f.at_default(); }));
    // All three ways out happen before a tool is accepted, so neither table may have changed.
    EXPECT_EQ(f.rows(), 0);
    EXPECT_EQ(f.tools(), kToolsBefore);
  }
}

// The quality keyed on the simulated board.
TEST(ToolInRun, QualityKeyedOnTheBoard) {
  Tools f(STATE_SEQUENCE_TOOL_IN);
  f.card(779);
  ASSERT_TRUE(f.shows("Quality was 5"));
  // 4 is below the stored 5, so it is taken at the first answer, without the second question a
  // higher value would bring.
  f.board_keys("4#");
  ASSERT_TRUE(f.committed(1));
  // No card is asked for in this sequence, so the employee is empty.
  EXPECT_EQ(f.rows_text(), "109 7 IN 4 1 []");
  EXPECT_TRUE(f.until([&] { return f.at_default(); }));
  EXPECT_EQ(f.tools(), "5:1/8,6:1/7,7:1/4,8:2/9,9:1/4");
}

// -259: no card; the unanswered quality books the tool in with the stored
// one and no employee; a refusal or 11 s without a tag ends the flow.
TEST(ToolInRun, UnansweredQualityAndTheWaysOut) {
  {
    Tools f(STATE_SEQUENCE_TOOL_IN);
    f.card(779);
    ASSERT_TRUE(f.shows("Quality was 5"));
    f.elapse(11);
    EXPECT_TRUE(f.shows("W242"));
    EXPECT_TRUE(f.until([&] { return f.at_default(); }));
    // The row is waited for separately, since being back in the default sequence does not by
    // itself show that it is committed.
    ASSERT_TRUE(f.committed(1));
    EXPECT_EQ(f.rows_text(), "109 7 IN 5 1 []");
    EXPECT_EQ(f.tools(), "5:1/8,6:1/7,7:1/5,8:2/9,9:1/4");
  }
  const struct {
    const char* what;
    std::function<void(Tools&)> walk;
    const char* shown;
  } ends[] = {
      {"already in", [](Tools& f) { f.card(777); }, "W371"},
      {"not available", [](Tools& f) { f.card(780); }, "W243"},
      {"unknown tag", [](Tools& f) { f.card(999); }, "W372"},
      {"11 s without a tag", [](Tools& f) { f.elapse(11); }, "W242"},
  };
  // Tag 999 is in no row of the tools table, unlike the deleted 781 used above; both are answered
  // with W372.
  for (const auto& c : ends) {
    SCOPED_TRACE(c.what);
    Tools f(STATE_SEQUENCE_TOOL_IN);
    c.walk(f);
    EXPECT_TRUE(f.shows(c.shown));
    EXPECT_TRUE(f.until([&] { return f.at_default(); }));
    EXPECT_EQ(f.rows(), 0);
    EXPECT_EQ(f.tools(), kToolsBefore);
  }
}

}  // namespace
