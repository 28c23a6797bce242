// The employee list, lookup and details pages on the real interpreter over
// a real database, with a simulated board.
#include <gtest/gtest.h>
#include <time.h>

#include "clock_main.h"
#include "gen_fixture.h"
#include "generate_emp.h"
#include "generate_writer.h"
#include "state_loader.h"
#include "state_regs.h"

namespace {

using gent::Board;

// in, out, deleted, expired, expiring later, NULL names, equal last names,
// NULL exdate.
void staff(Board& b) {
  // Seven of the nine are live: 4 is deleted and 5 expired in 1970, while 6 expires only in 2033.
  // Of the seven, 1, 3, 7 and 9 are in and 2, 6 and 8 are out, which gives the counts 4, 3 and 7
  // expected below.
  b.sql("insert into emp (en, enint, dn, fn, ln, cstat, cstattime, exdate, deleted) values "
        "('1', 1, 'Alice Brown', 'Alice', 'Brown', 1, NULL, 0, 0),"
        "('2', 2, 'Bob Adams', 'Bob', 'Adams', 0, 0, 0, 0),"
        "('3', 3, 'Carl Adams', 'Carl', 'Adams', 1, 3600, 0, 0),"
        "('4', 4, 'Dora Gone', 'Dora', 'Gone', 1, 0, 0, 1700000000),"
        "('5', 5, 'Eve Past', 'Eve', 'Past', 0, 0, 1000, 0),"
        "('6', 6, 'Fay Later', 'Fay', 'Later', 0, 0, 2000000000, 0),"
        "('7', 7, NULL, NULL, NULL, 1, 0, 0, 0),"
        "('8', 8, 'Gus Adams', 'Gus', 'Adams', 0, 0, 0, 0),"
        "('9', 9, 'Hal Open', 'Hal', 'Open', 1, 0, NULL, 0);");
}

std::vector<std::string> list_of(Board& b) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < b.vm->reg->listlen; i++) out.emplace_back(get_list(b.vm, i));
  return out;
}

// Formats in local time, so the expected text follows the time zone of the host: in UTC, 3600
// gives 01:00.
std::string hhmm(time_t p_t) {
  char s[8];
  struct tm tm;
  localtime_r(&p_t, &tm);
  strftime(s, sizeof s, "%H:%M", &tm);
  return s;
}

// A sequence that has ended leaves code null, so that is tested before ip is used as an index.
bool on_input(const Board& b) {
  return b.vm->code != nullptr && b.vm->ip >= 0 && b.vm->code[b.vm->ip] == OP_INPUT;
}

TEST(EmployeeList, CountsAndListsTakeTheSameLiveEmployees) {
  // The rows are sorted by last name, with the three Adams in the order Bob, Carl, Gus. Group 1
  // pads the name to 15 columns and adds five for the time; group 3 pads it to 19 and adds one
  // letter. Both make 20 columns. Alice's NULL cstattime is shown like time 0. Employee 7, who has
  // no names, is in the counts but not in these lists.
  struct Case {
    char key;
    std::vector<std::string> entries;
  } cases[] = {
      {'1', {"Carl Adams     " + hhmm(3600), "Alice Brown    " + hhmm(0), "Hal Open       " + hhmm(0)}},
      {'2', {"Bob Adams", "Gus Adams", "Fay Later"}},
      {'3', {"Bob Adams          O", "Carl Adams         I", "Gus Adams          O",
             "Alice Brown        I", "Fay Later          O", "Hal Open           I"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Board b;
    staff(b);
    b.generate(STATE_SEQUENCE_SHOW_EMPLOYEE_LIST);
    ASSERT_TRUE(on_input(b));
    EXPECT_TRUE(b.showed("W162 (4)"));
    EXPECT_TRUE(b.showed("W163 (3)"));
    EXPECT_TRUE(b.showed("W164 (7)"));
    b.key('4');  // names no group
    ASSERT_TRUE(on_input(b));
    // The key was refused without building a list, and the machine waits for another.
    EXPECT_EQ(b.vm->reg->listlen, 0);
    b.key(c.key);
    EXPECT_EQ(list_of(b), c.entries);
    EXPECT_TRUE(b.showed(c.entries[0].substr(0, 9)));

    // An employee whose expiry is the captured moment is not live.
    char* filter = state_ins_get_creg(b.vm, STATE_REG_SE, nullptr);
    ASSERT_NE(filter, nullptr);
    // The SE register holds the condition as text that completes a select on emp, so the test can
    // run the very filter the sequence built.
    std::string f = filter;
    long long before = b.value("select count(*) from emp " + f + ";");
    // The new row gets the cstat of the group under test, so only its expiry can keep it out. With
    // a filter that accepted exdate equal to dx, the count would rise by one.
    b.sql("insert into emp (en, enint, dn, fn, ln, cstat, exdate) values ('10', 10, 'Ian Edge', "
          "'Ian', 'Edge', " + std::string(c.key == '2' ? "0" : "1") + ", " +
          std::to_string(b.vm->xreg->dx) + ");");
    EXPECT_EQ(b.value("select count(*) from emp " + f + ";"), before);
  }
}

// Key 5 opens the entry at the top of the page: the offset query counts
// the rows the list shows.
TEST(EmployeeList, KeyFiveOpensTheEntryAtTheTopOfThePage) {
  // In group 3 the order is 2, 3, 8, 1, 6, 9. Keys 0 and 8 move down one entry, 2 moves up one, 9
  // moves down four and 7 goes to the last. Moves stop at both ends: "99" would reach the ninth
  // entry but stays on the sixth, employee 9, and "2" stays on the first.
  struct Case {
    char group;
    std::string moves;
    uint32_t enint;
  } cases[] = {{'3', "", 2}, {'3', "0", 3}, {'3', "08", 8}, {'3', "9", 6}, {'3', "7", 9},
               {'3', "72", 6}, {'1', "0", 1}, {'2', "00", 6}, {'3', "2", 2}, {'3', "70", 9}, {'3', "99", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.group) + " " + c.moves);
    Board b;
    staff(b);
    b.generate(STATE_SEQUENCE_SHOW_EMPLOYEE_LIST);
    b.key(c.group);
    for (char k : c.moves) b.key(k);
    b.key('5');
    // Opening an entry leaves the employee's enint in lcn.
    EXPECT_EQ(b.vm->reg->lcn, c.enint);
  }
}

TEST(EmployeeList, StarOrHashOnTheListAndSilenceEnd) {
  // Shortens the waits, so that the two cases that end by silence, "" at the groups and "3" on a
  // list, finish within the 3000 limit.
  state_set_sequence_time_scale(0.01);
  for (std::string keys : {"*", "1*", "1#", "", "3"}) {
    SCOPED_TRACE(keys);
    Board b;
    staff(b);
    b.generate(STATE_SEQUENCE_SHOW_EMPLOYEE_LIST);
    for (char k : keys) b.key(k);
    EXPECT_TRUE(b.run_until([&] { return b.vm->code == nullptr; }, 3000));
  }
  // The scale belongs to no board, so it would carry over into the tests that follow.
  state_set_sequence_time_scale(1.0);
}

// Fills the registers that the second part reads, so its pages can be tested without a card, a
// lookup or an emp row.
struct Details : Board {
  void employee(int32_t p_exdate, int32_t p_su, int32_t p_admin) {
    state_creg_set(vm, STATE_REG_CEDN, "Alice Brown");
    state_creg_set(vm, STATE_REG_CEN, "007");
    state_creg_set(vm, STATE_REG_TDS, "In");
    state_creg_set(vm, STATE_REG_AAS, "Hall");
    *state_ins_get_ireg(vm, STATE_REG_EEXD) = p_exdate;
    *state_ins_get_ireg(vm, STATE_REG_AA) = 3;
    *state_ins_get_ireg(vm, STATE_REG_CISU) = p_su;
    *state_ins_get_ireg(vm, STATE_REG_CIA) = p_admin;
  }
};

// Lines 2 to 4 scroll up a line a page; an expiry date adds two pages in
// front and the others follow.
TEST(EmployeeDetails, PagesScrollThroughTheRegisters) {
  for (int32_t exdate : {0, 1767225600}) {
    SCOPED_TRACE(exdate);
    Details b;
    b.employee(exdate, 0, 1);
    b.generate(STATE_SEQUENCE_SHOW_EMPLOYEE_DETAILS_PART2);
    ASSERT_TRUE(b.showed("Alice Brown"));
    // The limit of ten keys lets a sequence that never ends fail at the last check instead of
    // looping forever.
    for (int i = 0; i < 10 && b.vm->code != nullptr; i++) b.key('1');
    auto s = b.shown();
    std::string all;
    // The bar keeps a search from matching across the end of one text and the start of the next.
    for (const auto& t : s) all += t + "|";
    if (exdate != 0) {
      EXPECT_NE(all.find("W73"), std::string::npos);
      EXPECT_NE(all.find("W66007"), std::string::npos);
    } else {
      EXPECT_EQ(all.find("W73"), std::string::npos);
    }
    EXPECT_NE(all.find("W67In"), std::string::npos);
    // Label W68, then register AA with 3, a space and the text of AAS.
    EXPECT_NE(all.find("W683 Hall"), std::string::npos);
    // The two flags are set to 0 and 1, so reading one in place of the other would swap W46 and
    // W45.
    EXPECT_NE(all.find("W71W46"), std::string::npos);
    EXPECT_NE(all.find("W72W45"), std::string::npos);
    EXPECT_EQ(b.vm->code, nullptr);
  }
}

TEST(EmployeeDetails, StarEndsWithABlankPage) {
  Details b;
  b.employee(0, 1, 1);
  b.generate(STATE_SEQUENCE_SHOW_EMPLOYEE_DETAILS_PART2);
  ASSERT_TRUE(b.showed("Alice Brown"));
  b.key('*');
  EXPECT_EQ(b.vm->code, nullptr);
  EXPECT_FALSE(b.showed("W68", 10));
}

// The lookup needs the card wait and the record instructions.
TEST(EmployeeDetails, LookupByCardOpensThePagesOrShowsTheFailure) {
  state_ins_register_all();
  for (uint8_t op : {OP_WAITC, OP_GETEMP})
    if (state_get_handler(op) == nullptr)
      GTEST_SKIP() << "no handler for " << opcode_by_number(op)->mnemonic;
  Board b;
  staff(b);
  // Card 4242 leads to employee 1, so the name on the page proves both steps of the lookup.
  b.sql("insert into card (lcn, en) values (4242, '1');");
  b.generate(STATE_SEQUENCE_SHOW_EMPLOYEE_DETAILS);
  ASSERT_TRUE(b.showed("W12"));
  EXPECT_FALSE(b.showed("Alice Brown", 10));
  b.card(4242);
  // RUNSCRIPT loads the second part's code without touching cseq: its first
  // page shows that the lookup opened it.
  EXPECT_TRUE(b.run_until([&] { return b.showed("Alice Brown", 10); }));
  EXPECT_TRUE(b.showed("Alice Brown"));

  // This board has neither staff nor cards, so card 999 is unknown.
  Board u;
  u.generate(STATE_SEQUENCE_SHOW_EMPLOYEE_DETAILS);
  u.card(999);
  EXPECT_TRUE(u.showed("W32"));
}

}  // namespace
