// Card intake over a real database: input modes, the 16-bit cut, the card
// and employee lookup and the employee-number mode.
#include <gtest/gtest.h>

#include <vector>

#include "opcodes.h"
#include "state_card.h"
#include "state_loader.h"
#include "term_fixture.h"
#include "testkit/testkit.h"
#include "words.h"

namespace {

using term::Terminal;

// One terminal on a real database, with board 1 as vm. The four employees are a plain one, a
// supervisor, an administrator and a deleted one. Among the cards are one that names nobody, one
// short enough to type (123) and one that equals a number cut to 16 bits (4660 is 0x1234).
struct Intake : ::testing::Test {
  Terminal t;
  vm_t* vm = nullptr;
  void SetUp() override {
    vm = t.dvm(1);
    // Has to match the serial in the daughter row below, or the board would not get that row's
    // rules.
    vm->serial = 900;
    t.root.write_file("/usr/local/bin/english.lang", "2 ?\n4 In\n5 Out\n");
    words_init();
    words_load("english", 3);
    // Must not be 0 here: with no supervisor counted, a plain employee passes as one too, as the
    // next test shows.
    t.us->gd->SuCount = 1;
    t.us->gd->AdminCount = 1;
    t.sql("insert into area (id, desc) values (1, 'Lobby'), (4, 'Lab');");
    t.sql("insert into daughter (serial, ae1, in1, out1) values (900, 2, 1, 4);");
    t.sql("insert into emp (en, enint, dn, su, admin, carea, cstat, deptid, exdate) values "
          "('E1', 11, 'Ann', 0, 0, 4, 1, 3, 0), ('E2', 12, 'Bob', 1, 0, 1, 0, 7, 0), "
          "('E3', 13, 'Cy', 0, 1, 1, 0, 8, 0), ('E4', 14, 'Del', 0, 0, 1, 0, 0, 0);");
    t.sql("update emp set deleted = 5 where en = 'E4';");
    t.sql("insert into card (lcn, ecn, scn, en, cnv, seqid, fpsec) values "
          "(1001, 51, 'S-1', 'E1', -2, 0, 3), (1002, 52, '', 'E2', 0, 40, 0), (1003, 53, '', 'E3', 5, 0, 0), "
          "(1004, 54, '', 'E4', 0, 0, 0), (1005, 55, '', 'NOBODY', 0, 0, 0), (123, 56, '', 'E1', 0, 0, 0), "
          "(4660, 57, '', 'E1', 0, 0, 0);");
  }
};

TEST_F(Intake, CardFindsEmployeeRightsAndRules) {
  EXPECT_EQ(state_process_new_card(vm, 1001, 1, STATE_DATA_TYPE_CARD), 0);
  vm_registers_t* r = vm->reg;
  EXPECT_EQ(r->cnew, 1);
  EXPECT_EQ(r->lcn, 1001u);
  EXPECT_EQ(r->ckey, '#');
  EXPECT_EQ(r->crid, 1);
  EXPECT_EQ(r->icn, 51u);
  EXPECT_STREQ(r->scn, "S-1");
  // Three flags of 0 or 1, so a sum of 3 means that the card row, its employee number and the
  // employee row were all found.
  EXPECT_EQ(r->cic + r->ce + r->cie, 3);
  EXPECT_STREQ(r->cen, "E1");
  EXPECT_STREQ(r->cedn, "Ann");
  EXPECT_EQ(r->cisu, 0);
  EXPECT_EQ(r->cnv, 4);  // -2 without a finger unit on the board
  // A unit the settings name but that could not be opened still asks.
  vm->dreg->fptype1 = 265;
  EXPECT_EQ(state_process_new_card(vm, 1001, 1, STATE_DATA_TYPE_CARD), 0);
  // The stored -2 turns into 2 once a unit is named in fptype1, and into 4 when there is none.
  EXPECT_EQ(r->cnv, 2);
  vm->dreg->fptype1 = 0;
  EXPECT_EQ(state_process_new_card(vm, 1001, 1, STATE_DATA_TYPE_CARD), 0);
  EXPECT_EQ(r->seclevel, 3);
  EXPECT_EQ(r->aa, 4);
  EXPECT_STREQ(r->aas, "Lab");
  EXPECT_STREQ(r->naas, "Lab");
  EXPECT_EQ(r->td, 1);
  EXPECT_STREQ(r->tds, "In");
  EXPECT_EQ(r->ntd, 1);
  EXPECT_EQ(vm->rreg[1]->loaded, 1);
  // Taken from the daughter row: ae1 is 2, and out1 is 4, the area described as Lab.
  EXPECT_EQ(vm->rreg[1]->accessdirrule, 2);
  EXPECT_STREQ(vm->rreg[1]->areaoutdesc, "Lab");
}

TEST_F(Intake, SupervisorsAdministratorsAndMissingEmployees) {
  struct Case {
    uint32_t card;
    // Card 1005 shows the flags apart: cic and ce are 1 because the card row exists and names an
    // employee, cie is 0 because no employee row matches. For 1004 the deleted employee takes the
    // card's own flag down with it.
    int cic, ce, cie, cisu, cia, chs, cnv;
    const char* lastsu;
    int lastsu_dept;
  } cases[] = {
      {1002, 1, 1, 1, 1, 0, 1, 4, "E2", 7},   // supervisor with an own sequence
      {1003, 1, 1, 1, 1, 1, 0, 5, "E3", 0},   // administrator counts as supervisor
      {1004, 0, 0, 0, 0, 0, 0, 0, "E3", 0},   // employee soft-deleted: no row
      {1005, 1, 1, 0, 0, 0, 0, 4, "E3", 0},   // card names nobody
      {7777, 0, 0, 0, 0, 0, 0, 0, "E3", 0},   // unknown card
  };
  // The order of the cases matters, since lastsu outlives a card: E3 from the second case must
  // still stand after the three that follow. Its department is expected as 0 although E3 has
  // deptid 8, while the supervisor E2 leaves its 7.
  for (const Case& c : cases) {
    EXPECT_EQ(state_process_new_card(vm, c.card, 2, STATE_DATA_TYPE_CARD), 0) << c.card;
    vm_registers_t* r = vm->reg;
    EXPECT_EQ(r->cic, c.cic) << c.card;
    EXPECT_EQ(r->ce, c.ce) << c.card;
    EXPECT_EQ(r->cie, c.cie) << c.card;
    EXPECT_EQ(r->cisu, c.cisu) << c.card;
    EXPECT_EQ(r->cia, c.cia) << c.card;
    EXPECT_EQ(r->chs, c.chs) << c.card;
    // A stored 0 comes back as 4 and a stored 5 stays 5; where the lookup found no card the result
    // is 0.
    EXPECT_EQ(r->cnv, c.cnv) << c.card;
    EXPECT_STREQ(vm->data->lastsu, c.lastsu) << c.card;
    EXPECT_EQ(vm->data->lastsu_deptid, c.lastsu_dept) << c.card;
    if (!c.cic) {
      EXPECT_EQ(r->ntd, 2) << c.card;
    }
  }
  // With no supervisor on record everyone is one.
  t.us->gd->SuCount = 0;
  // E1 has su 0, so the supervisor flag and the entry in lastsu come from the zero count alone.
  EXPECT_EQ(state_process_new_card(vm, 1001, 1, STATE_DATA_TYPE_CARD), 0);
  EXPECT_EQ(vm->reg->cisu, 1);
  EXPECT_STREQ(vm->data->lastsu, "E1");
}

TEST_F(Intake, KeysAndNumbersByInputMode) {
  // Type 1 carries a key as its character, type 0 a number that is already complete.
  struct Ev {
    uint32_t v;
    int type;
  };
  struct Case {
    const char* what;
    int inm, jy0;
    // The number left over from before. Typing 7, 8, 9 over 456 gives 789, so the first digit
    // starts afresh, while # alone keeps 456.
    uint32_t lcn0;
    std::vector<Ev> events;
    uint32_t lcn;
    // In modes 3 and 4 a key leaves edition at 268 and a whole number leaves 267. In mode 5 the
    // number 7 turns into '*' and 3 into '#'.
    int ckey, jy, jx, cic, edition;
  } cases[] = {
      {"card mode digits then #", 0, 0, 0, {{'1', 1}, {'2', 1}, {'3', 1}, {'#', 1}}, 123, '#', 0, 0, 1, 0},
      {"three digits", 1, 0, 456, {{'7', 1}, {'8', 1}, {'9', 1}}, 789, '#', 3, 4, 0, 0},
      {"three digits #", 1, 1, 456, {{'#', 1}}, 456, '#', 1, 3, 0, 0},
      {"menu key", 3, 0, 0, {{'5', 1}}, 0, '5', 0, 0, 0, 268},
      {"menu number", 3, 0, 0, {{2, 0}}, 0, '2', 0, 0, 0, 267},
      {"number keys", 4, 0, 0, {{'4', 1}, {'2', 1}}, 42, '2', 0, 0, 0, 268},
      {"number whole", 4, 0, 9, {{31, 0}}, 31, '#', 0, 0, 0, 267},
      {"yes", 5, 0, 0, {{7, 0}}, 0, '*', 0, 0, 0, 267},
      {"no", 5, 0, 0, {{3, 0}}, 0, '#', 0, 0, 0, 267},
      {"verify from board reader", 6, 0, 55, {{1001, 0}}, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // One vm serves all the cases, so whatever the table checks is set first; otherwise a result
    // could be left over from the case before.
    vm->reg->inm = c.inm;
    vm->reg->jy = c.jy0;
    vm->xreg->jx = 0;
    vm->reg->lcn = c.lcn0;
    vm->reg->ckey = 0;
    vm->reg->cic = 0;
    vm->dreg->edition = 0;
    for (const Ev& e : c.events) {
      // Cleared before each event, which shows that even a digit in the middle of a number is
      // delivered.
      vm->reg->cnew = 0;
      EXPECT_EQ(state_process_new_card(vm, e.v, 1, e.type), 0) << c.what;
      EXPECT_EQ(vm->reg->cnew, 1) << c.what;
    }
    EXPECT_EQ(vm->reg->lcn, c.lcn) << c.what;
    EXPECT_EQ(vm->reg->ckey, c.ckey) << c.what;
    EXPECT_EQ(vm->reg->jy, c.jy) << c.what;
    EXPECT_EQ(vm->xreg->jx, c.jx) << c.what;
    EXPECT_EQ(vm->reg->cic, c.cic) << c.what;
    EXPECT_EQ(vm->dreg->edition, c.edition) << c.what;
  }
}

TEST_F(Intake, SixteenBitReadersAndReaderIdRange) {
  // Type 4 on reader 2 keeps the low 16 bits: 0xABC1234 becomes 0x1234, or 4660, whose card row
  // has ecn 57. Reader 1 is not set so and passes the full number.
  vm->dreg->ty2 = 4;
  EXPECT_EQ(state_process_new_card(vm, 0xABC1234, 2, STATE_DATA_TYPE_CARD), 0);
  EXPECT_EQ(vm->reg->lcn, 0x1234u);
  EXPECT_EQ(vm->reg->icn, 57u);
  EXPECT_EQ(state_process_new_card(vm, 0xABC1234, 1, STATE_DATA_TYPE_CARD), 0);
  EXPECT_EQ(vm->reg->lcn, 0xABC1234u);
  // Reader ids from the wire outside 1..5 deliver nothing.
  for (int id : {0, 6, 200, -1}) {
    vm->reg->cnew = 0;
    EXPECT_EQ(state_process_new_card(vm, 1001, id, STATE_DATA_TYPE_CARD), -1) << id;
    EXPECT_EQ(state_process_new_card_xen(vm, 11, id, STATE_DATA_TYPE_CARD), -1) << id;
    EXPECT_EQ(vm->reg->cnew, 0) << id;
  }
}

TEST_F(Intake, EmployeeNumberMode) {
  vm->reg->inm = STATE_INPUT_MODE_EMPLOYEE;
  // The number is matched against enint, so 12 finds E2. For 14 the row is deleted: what the first
  // call left in xen and the strings must be cleared, and the event still comes.
  EXPECT_EQ(state_process_new_card_xen(vm, 12, 1, STATE_DATA_TYPE_CARD), 0);
  EXPECT_EQ(vm->reg->xen, 12);
  EXPECT_STREQ(vm->reg->xens, "E2");
  EXPECT_STREQ(vm->reg->xedn, "Bob");
  EXPECT_EQ(vm->reg->cnew, 1);
  EXPECT_EQ(state_process_new_card_xen(vm, 14, 1, STATE_DATA_TYPE_CARD), 0);  // deleted
  EXPECT_EQ(vm->reg->xen, 0);
  EXPECT_STREQ(vm->reg->xens, "");
  EXPECT_EQ(vm->reg->cnew, 1);
}

TEST_F(Intake, ClosedDatabaseStillDeliversTheEvent) {
  sqlite3* db = t.us->gd->db;
  // The pointer is hidden, not closed, and put back at the end so that the fixture tears down its
  // own database.
  t.us->gd->db = nullptr;
  EXPECT_EQ(state_process_new_card(vm, 1001, 1, STATE_DATA_TYPE_CARD), 0);
  EXPECT_EQ(vm->reg->cnew, 1);
  EXPECT_EQ(vm->reg->cic, 0);
  t.us->gd->db = db;
}

TEST_F(Intake, LowPowerStartIsPostponed) {
  t.us->gd->LowPowerEnabled = 1;
  t.us->gd->LowPowerTimeout = 600;
  t.us->gd->LowPowerStart = 1;
  EXPECT_EQ(state_process_new_card(vm, 1001, 1, STATE_DATA_TYPE_CARD), 0);
  // The bound tells a moved start from the old value 1; it does not pin the exact time.
  EXPECT_GT(t.us->gd->LowPowerStart, 1000000);
}

// A board card read while the machine waits for nothing is held for its
// next idle card wait (the newest one of another person); what the wait
// then finds, and what a later idle wait finds.
TEST_F(Intake, CardsReadWhileTheMachineIsBusyWaitForItsIdleCardWait) {
  struct Event {
    bool waiting;  // the machine waits (the card goes to the intake at once)
    uint32_t value;
    int32_t type;
  };
  const int32_t kCard = STATE_DATA_TYPE_CARD, kKey = STATE_DATA_TYPE_KEY;
  const struct {
    const char* what;
    std::vector<Event> events;
    int32_t inm, timeout_ms, later_ms;  // the first wait's mode and deadline; time until it
    uint32_t first, later;              // card taken by the first wait, by a later idle one
  } cases[] = {
      {"held, taken by the idle wait", {{false, 1002, kCard}}, 0, 0, 0, 1002, 0},
      {"the newest of two", {{false, 1001, kCard}, {false, 1002, kCard}}, 0, 0, 0, 1002, 0},
      {"typed on the board as a card", {{false, 1002, STATE_DATA_TYPE_2}}, 0, 0, 0, 1002, 0},
      {"behind the card answered", {{true, 1001, kCard}, {false, 1002, kCard}}, 0, 0, 0, 1002, 0},
      {"a repeat of the card answered", {{true, 1001, kCard}, {false, 1001, kCard}}, 0, 0, 0, 0, 0},
      {"a repeat does not push out another", {{true, 1001, kCard}, {false, 1002, kCard}, {false, 1001, kCard}},
       0, 0, 0, 1002, 0},
      {"not for a wait for a finger", {{false, 1002, kCard}}, STATE_INPUT_MODE_VERIFY, 0, 0, 0, 1002},
      {"not for a dialogue's wait", {{false, 1002, kCard}}, 0, 10000, 0, 0, 1002},
      {"keys are not held", {{false, '5', kKey}}, 0, 0, 0, 0, 0},
      {"the menu key is not held", {{false, 0, STATE_DATA_TYPE_2}}, 0, 0, 0, 0, 0},
      {"held 10 s", {{false, 1002, kCard}}, 0, 0, 10000, 1002, 0},
      {"held longer", {{false, 1002, kCard}}, 0, 0, 10001, 0, 0},
  };
  static const uint8_t kWait[] = {OP_WAITC};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::FakeClock clock(1700000000);
    vm_data_t* d = vm->data;
    // The fixture's vm is shared by the cases, so neither a held card nor the last answered one
    // may reach the next case.
    d->held_card = d->answered_card = 0;
    ASSERT_EQ(state_set_code(vm, kWait, 1), 0);
    state_clear_reg(vm);
    for (const Event& e : c.events) {
      // With _wait set the card is answered at once and remembered as such, which is what later
      // makes a second read of 1001 a repeat; with 0 it is held.
      vm->reg->_wait = e.waiting ? 1 : 0;
      state_card_from_board(vm, e.value, 1, e.type);
    }
    // A wait's first pass: what came before is flushed, then handed.
    auto wait = [&](int32_t p_inm, int32_t p_timeout_ms) {
      vm->reg->cnew = 0;
      vm->reg->lcn = 0;
      vm->reg->inm = p_inm;
      // A deadline above 0 marks a dialogue's wait, which must leave the held card where it is.
      d->seq_timeout_ms = p_timeout_ms;
      state_card_hand_held(vm);
      return vm->reg->cnew == 1 ? vm->reg->lcn : 0u;
    };
    // Time passes between the reading and the first wait: at 10000 ms the card is still handed
    // over, at 10001 ms it is not.
    clock.advance_ms(c.later_ms);
    EXPECT_EQ(wait(c.inm, c.timeout_ms), c.first);
    // The second wait proves that a card is handed over once, and that a wait for a finger or a
    // dialogue has left it for the next idle one.
    EXPECT_EQ(wait(0, 0), c.later);
  }
}

}  // namespace
