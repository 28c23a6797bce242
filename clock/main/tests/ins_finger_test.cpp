// Enrolment and template instructions on the real interpreter, with
// simulated FS83 units on ptys and simulated boards on the bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "clock_main.h"
#include "ins_fixture.h"
#include "libquelt.h"
#include "opcodes.h"
#include "simreader.h"
#include "sqlbits_finger.h"

namespace {

using core::Code;
using simreader::Fs83;
using Bytes = std::vector<uint8_t>;

// ENROLLF and STOREF work with the whole type word, reader type and mode together; the same value
// is expected in the card's fpf column.
const int32_t kFs83 = READER_TYPE_FS83 | READER_MODE_IDENTIFY;

// Bench for the finger instructions with shortened reader and clock times. It owns each reader
// that open and hand_made create, so tests hand out the pointers to machines freely and never free
// them.
struct Enrol : ins::Bench {
  std::vector<fp_reader*> owned;
  Enrol() {
    quelt_set_time_scale(0.05);
    clock_set_time_scale(0.005);
    // The language file has to exist before words_load reads it. Tests look for "Place finger" and
    // "Loading" on the display.
    root.write_file("/usr/local/bin/english.lang",
                    std::string(ins::kWords) +
                        "16 Place finger\n17 Lift finger\n37 Do not touch\n165 Loading\n"
                        "166 fingers\n");
    words_load("english", 3);
    root.write_file("/sys/class/gpio/pioC29/value", "1\n");
  }
  ~Enrol() {
    // The machines let go of their readers before these are freed, so none is left with a dangling
    // pointer.
    for (int a = 1; a <= 4; ++a) us->dvm[a]->fpreader1 = us->dvm[a]->fpreader2 = nullptr;
    for (fp_reader* r : owned) free(r);
    us->gs->BusyEnrolling = 0;
    quelt_set_time_scale(1.0);
    clock_set_time_scale(1.0);
  }
  // A failed open is recorded and null is returned, but the test goes on; a caller that cannot do
  // without the reader must check it. Port 1 goes with the simulated unit on ttyS1, port 3 with
  // ttyS3.
  fp_reader* open(int p_port, int p_id) {
    fp_reader* r = quelt_init_reader(p_port, kFs83, p_id, 0, 0, 0, 0);
    EXPECT_NE(r, nullptr);
    if (r) owned.push_back(r);
    return r;
  }
  // A zeroed reader with no port opened and no simulated unit behind it. The test plays the unit
  // by setting enrollmode, ferr or the template itself.
  fp_reader* hand_made(int32_t p_type, int p_id) {
    auto* r = static_cast<fp_reader*>(calloc(1, sizeof(fp_reader)));
    r->type = p_type;
    r->readerid = p_id;
    owned.push_back(r);
    return r;
  }
  // TIMEOUT, ENROLLF, then STOREF of register lcn unless p_store is false;
  // the time-out target sets ay 99.
  Code code(int p_timeout_ms, bool p_store = true) {
    Code c;
    c.add("TIMEOUT", {p_timeout_ms, 0});
    enrollf_at = c.add("ENROLLF");
    if (p_store) c.add("STOREF", {STATE_REG_LCN});
    after = c.add("SETREG", {STATE_REG_AY, 1});
    // Holds the machine here, so that it does not run on into the time-out branch and overwrite ay
    // 1 with 99.
    c.add("DELAY", {1000000});
    int target = c.add("SETREG", {STATE_REG_AY, 99});
    c.add("DELAY", {1000000});
    // The destination of TIMEOUT was added as 0 because the target was not known yet. It lies at
    // offset 5, after one opcode byte and the four bytes of the time, which holds only while
    // TIMEOUT is the first instruction.
    c.patch16(5, target);
    return c;
  }
  // Runs slices until the machine leaves ENROLLF.
  bool until_done(vm_t* p_vm = nullptr, int p_ms = 20000) {
    // Success, an error and the time-out all count as leaving, so callers check ay or err
    // afterwards. enrollf_at comes from the latest call of code, so two machines can share it only
    // because their programs begin alike.
    vm_t* v = p_vm ? p_vm : vm;
    return testkit::wait_for([&] {
      slice(v);
      return v->ip != enrollf_at;
    }, p_ms);
  }
  int32_t enrollf_at = 0, after = 0;
};

TEST(Enrollf, AFingerOnUnit2IsStoredAndCopiedToUnit1) {
  Enrol b;
  Fs83 u1("/dev/ttyS1");
  Fs83 u2("/dev/ttyS3");
  b.vm->fpreader1 = b.open(1, READER_ID_UNIT1);
  b.vm->fpreader2 = b.open(3, READER_ID_UNIT2);
  ASSERT_TRUE(b.vm->fpreader1 && b.vm->fpreader2);
  b.sql("insert into card (lcn, scn, en, cnv) values (555, '555', 'E1', 0);");
  Bytes finger = Fs83::print(55);
  // Only unit 2 gets the finger; whatever unit 1 holds at the end must have been copied there.
  u2.place_finger(finger);
  u2.set_cooperative(true);
  b.vm->reg->lcn = 555;
  snprintf(b.vm->reg->dts, sizeof b.vm->reg->dts, "enrolled");
  b.load(b.code(44000));
  b.slice();
  // ENROLLF does not block: the machine stays on the instruction and takes it up again in each
  // slice.
  EXPECT_EQ(b.vm->ip, b.enrollf_at);
  EXPECT_EQ(b.us->gs->BusyEnrolling, 1);
  ASSERT_TRUE(b.until_done());
  bool prompt = false;
  for (const auto& p : b.sim.master_packets()) {
    std::string t = ins::data_of(p, COMMAND_DISPLAY_TEXT);
    if (t.size() > 2 && t[0] == 0x21 && t.find("Place finger") != std::string::npos) prompt = true;
  }
  EXPECT_TRUE(prompt) << "line 1 shows the unit's prompts";
  EXPECT_EQ(b.vm->reg->fnew, READER_ID_UNIT2);
  EXPECT_EQ(b.us->gs->BusyEnrolling, 0);
  EXPECT_EQ(b.vm->fpreader1->enrollmode, 0) << "unit 1 was stopped";
  EXPECT_EQ(b.vm->reg->err, 0);
  // STOREF ran in the same slice.
  EXPECT_EQ(b.vm->reg->ay, 1);
  EXPECT_EQ(b.value("select fpf from card where lcn = 555"), kFs83);
  // Two columns in one number: 12 means that cnv went from 0 to 1 and pc is 2.
  EXPECT_EQ(b.value("select cnv * 10 + pc from card where lcn = 555"), 12);
  ASSERT_TRUE(u1.user(555).has_value());
  EXPECT_EQ(u1.user(555)->tmpl, finger);
  // Storing also writes a clocking row, which takes the employee from the card and its dt2 text
  // from register dts.
  EXPECT_EQ(b.value("select count(*) from clocking where ty = 105 and en = 'E1' and cn = 555 and "
                    "aid = -1 and stat = 2 and dt2 = 'enrolled'"),
            1);
}

TEST(Enrollf, AUnitErrorEndsTheEnrolmentAndResetsBothUnits) {
  Enrol b;
  Fs83 u1("/dev/ttyS1");
  b.vm->fpreader1 = b.open(1, READER_ID_UNIT1);
  fp_reader* u2 = b.hand_made(kFs83, READER_ID_UNIT2);
  b.vm->fpreader2 = u2;
  b.vm->reg->lcn = 9;
  // STOREF is left out because it sets err itself and would hide the error that ENROLLF reports.
  b.load(b.code(44000, false));
  b.slice();
  // Several quiet slices show that the enrolment keeps running until a unit answers.
  for (int i = 0; i < 5; ++i) b.slice();
  EXPECT_NE(b.vm->fpreader1->enrollmode, 0);
  u2->enrollmode = 0;
  u2->ferr = FERR_DUPLICATE;  // the unit's answer: this finger is enrolled already
  ASSERT_TRUE(b.until_done());
  EXPECT_EQ(b.vm->reg->err, FERR_DUPLICATE);
  EXPECT_EQ(b.vm->fpreader1->enrollmode, 0) << "the other unit was reset";
  EXPECT_EQ(b.us->gs->BusyEnrolling, 0);
  EXPECT_EQ(b.vm->reg->ay, 1) << "the sequence goes on";
}

TEST(Enrollf, NoFingerUntilTheTimeOut) {
  Enrol b;
  Fs83 u1("/dev/ttyS1");
  b.vm->fpreader1 = b.open(1, READER_ID_UNIT1);
  b.vm->reg->lcn = 9;
  b.load(b.code(300));
  ASSERT_TRUE(b.until_done());
  // The jump to the target passes over STOREF, so nothing is stored for card 9.
  EXPECT_EQ(b.vm->reg->ay, 99) << "at the time-out target";
  EXPECT_EQ(b.vm->reg->err, 0);
  EXPECT_EQ(b.vm->fpreader1->enrollmode, 0);
  EXPECT_EQ(b.us->gs->BusyEnrolling, 0);
}

// With no unit and no time-out there would be nothing to end the wait, so the instruction reports
// the error and the sequence goes on.
TEST(Enrollf, WithoutAUnitAndATimeOutItEndsAtOnce) {
  Enrol b;
  Code c;
  c.add("ENROLLF");
  c.add("SETREG", {STATE_REG_AY, 1});
  c.add("DELAY", {1000000});
  b.run(c);
  EXPECT_EQ(b.vm->reg->err, STATE_ERROR_NO_FINGER_READER);
  EXPECT_EQ(b.vm->reg->ay, 1);
  EXPECT_EQ(b.us->gs->BusyEnrolling, 0);
  // With a time-out armed it waits for it.
  b.vm->reg->ay = 0;
  b.vm->reg->_wait = 0;  // the DELAY is left behind
  b.load(b.code(200, false));
  ASSERT_TRUE(b.until_done());
  EXPECT_EQ(b.vm->reg->ay, 99);
  EXPECT_EQ(b.us->gs->BusyEnrolling, 0);
}

// BusyEnrolling is a count of enrolling machines and not a flag: it goes to 2, stays above 0 when
// machine 1 times out, and returns to 0 only when machine 2 has its finger.
TEST(Enrollf, TwoMachinesEnrollingKeepThePollsAwayUntilBothEnd) {
  Enrol b;
  Fs83 u1("/dev/ttyS1");
  Fs83 u3("/dev/ttyS3");
  vm_t* m2 = b.us->dvm[2];
  b.vm->fpreader1 = b.open(1, READER_ID_UNIT1);
  m2->fpreader1 = b.open(3, READER_ID_UNIT1);
  b.vm->reg->lcn = 1;
  m2->reg->lcn = 2;
  Code first = b.code(300, false);
  b.load(first);
  Code second = b.code(44000, false);
  b.load(second, m2);
  b.slice();
  b.slice(m2);
  EXPECT_EQ(b.us->gs->BusyEnrolling, 2);
  ASSERT_TRUE(b.until_done());
  EXPECT_EQ(b.vm->reg->ay, 99);
  EXPECT_NE(b.us->gs->BusyEnrolling, 0) << "machine 2 still enrols";
  // The finger comes only after machine 1 has ended, so the check before it sees machine 2 still
  // waiting.
  u3.place_finger(Fs83::print(3));
  u3.set_cooperative(true);
  ASSERT_TRUE(b.until_done(m2));
  EXPECT_EQ(m2->reg->fnew, READER_ID_UNIT1);
  EXPECT_EQ(b.us->gs->BusyEnrolling, 0);
}

// A GTM5 unit reports 3 before any finger: that must not stop unit 1.
TEST(Enrollf, AGtm5UnitsEarlyThreeDoesNotStopTheOtherUnit) {
  Enrol b;
  Fs83 u1("/dev/ttyS1");
  b.vm->fpreader1 = b.open(1, READER_ID_UNIT1);
  fp_reader* g = b.hand_made(READER_TYPE_GTM5 | READER_MODE_IDENTIFY, READER_ID_UNIT2);
  b.vm->fpreader2 = g;
  b.sql("insert into card (lcn, scn, en) values (77, '77', 'E7');");
  b.vm->reg->lcn = 77;
  b.load(b.code(44000));
  b.slice();
  // Set after the first slice, which starts the enrolment, as a report that comes while unit 1 is
  // still waiting.
  g->enrollmode = 3;
  for (int i = 0; i < 5; ++i) b.slice();
  EXPECT_NE(b.vm->fpreader1->enrollmode, 0);
  u1.place_finger(Fs83::print(77));
  u1.set_cooperative(true);
  ASSERT_TRUE(b.until_done());
  EXPECT_EQ(b.vm->reg->fnew, READER_ID_UNIT1);
  EXPECT_EQ(g->enrollmode, 0) << "the losing unit was reset";
  EXPECT_EQ(b.value("select fpl > 0 from card where lcn = 77"), 1);
}

// Each run removes one obstacle: first fnew names no unit, then card 31 has no row, then the
// database is marked unusable. Only the last run stores.
TEST(Storef, NeedsADeliveredTemplateAndACardRow) {
  Enrol b;
  fp_reader* u = b.hand_made(kFs83, READER_ID_UNIT1);
  b.vm->fpreader1 = u;
  // Any bytes will do as a template here, since the instruction only has to store them with their
  // length.
  memset(u->fp, 0x41, 200);
  u->fplen = 200;
  b.vm->reg->lcn = 31;
  Code c;
  c.add("STOREF", {STATE_REG_LCN});
  b.vm->reg->fnew = 0;
  b.run(c);
  EXPECT_EQ(b.vm->reg->err, STATE_ERROR_INVALID_VALUE);
  b.vm->reg->fnew = READER_ID_UNIT1;
  b.run(c);
  EXPECT_EQ(b.vm->reg->err, STATE_ERROR_INVALID_VALUE) << "no card row 31";
  EXPECT_EQ(b.value("select count(*) from clocking where ty = 105"), 0);
  // A register number that names no integer register.
  Code bad;
  bad.add("STOREF", {120});
  // The mark shows that the sequence continues after a bad register number.
  bad.add("SETREG", {STATE_REG_AY, 5});
  b.run(bad);
  EXPECT_EQ(b.vm->reg->ay, 5);
  // Without a usable database.
  b.sql("insert into card (lcn, scn, en) values (31, '31', 'E');");
  b.us->gd->altdb = 1;
  b.run(c);
  EXPECT_EQ(b.vm->reg->err, STATE_ERROR_NO_DATABASE_FINGER);
  b.us->gd->altdb = 0;
  // The image quality must reach both the card row and the clocking row.
  b.vm->reg->imageq = 71;
  b.run(c);
  EXPECT_EQ(b.vm->reg->err, 0);
  EXPECT_EQ(b.value("select enrolq from card where lcn = 31"), 71);
  EXPECT_EQ(b.value("select fpq from clocking where ty = 105 and cn = 31"), 71);
}

TEST(Putf, LoadsOneCardIntoBothUnits) {
  Enrol b;
  Fs83 u1("/dev/ttyS1");
  Fs83 u2("/dev/ttyS3");
  b.vm->fpreader1 = b.open(1, READER_ID_UNIT1);
  b.vm->fpreader2 = b.open(3, READER_ID_UNIT2);
  // A reader structure used only to carry a template into the card row; it is never attached to a
  // machine. PUTF then has to fetch the template from the database, as neither unit has seen it.
  fp_reader scratch{};
  Bytes t = Fs83::print(8);
  memcpy(scratch.fp, t.data(), t.size());
  scratch.fplen = int32_t(t.size());
  scratch.type = kFs83;
  b.sql("insert into card (lcn, scn, en) values (88, '88', 'E8');");
  ASSERT_EQ(sqlbits_store_finger(b.vm, &scratch, 88, 0), 0);
  b.vm->xreg->ax = 88;
  Code c;
  c.add("PUTF", {STATE_REG_AX});
  b.run(c);
  EXPECT_EQ(u1.user(88)->tmpl, t);
  EXPECT_EQ(u2.user(88)->tmpl, t);
}

TEST(Syncf, EmptiesAndReloadsBehindAHeldScreen) {
  Enrol b;
  Fs83 u1("/dev/ttyS1");
  b.vm->fpreader1 = b.open(1, READER_ID_UNIT1);
  // User 999 is on the unit but has no card row, so it must be gone after the reload, while card 5
  // must arrive.
  u1.add_user(999, Fs83::print(9));
  fp_reader scratch{};
  Bytes t = Fs83::print(5);
  memcpy(scratch.fp, t.data(), t.size());
  scratch.fplen = int32_t(t.size());
  scratch.type = kFs83;
  b.sql("insert into card (lcn, scn, en) values (5, '5', 'E5');");
  ASSERT_EQ(sqlbits_store_finger(b.vm, &scratch, 5, 1), 0);
  b.sim.clear_log();
  Code c;
  c.add("SYNCF");
  b.run(c);
  auto p = b.sent(4);
  // The first three packets and the last one are checked by position, so at least four are needed;
  // more may lie between them.
  ASSERT_GE(p.size(), 4u);
  EXPECT_EQ(p[0].hex(), "FF 40 21 31 0F");
  EXPECT_NE(ins::data_of(p[1], COMMAND_DISPLAY_TEXT).find("Loading"), std::string::npos);
  EXPECT_TRUE(p[1].has(0x31));
  EXPECT_EQ(p[2].hex(), "FF 40 21 3B E8");
  EXPECT_EQ(p.back().hex(), "FF 40 21 3A 2C");
  EXPECT_FALSE(u1.user(999).has_value());
  EXPECT_EQ(u1.user(5)->tmpl, t);
  // Cards that cannot be read leave the unit as it is.
  b.sql("alter table card rename to card_gone;");
  b.run(c);
  EXPECT_EQ(u1.user(5)->tmpl, t);
}

TEST(Islumidigm, TellsWhetherEitherUnitIsOne) {
  Enrol b;
  Code c;
  c.add("ISLUMIDIGM");
  b.run(c);
  EXPECT_EQ(b.vm->xreg->fx, 0);
  // Only unit 2 is ever set, so the instruction must cope with an absent unit 1 and still look at
  // the second. Type 0x121 gives 1 and 0x111 gives 0.
  b.vm->fpreader2 = b.hand_made(0x121, READER_ID_UNIT2);
  b.run(c);
  EXPECT_EQ(b.vm->xreg->fx, 1);
  b.vm->fpreader2->type = 0x111;
  b.run(c);
  EXPECT_EQ(b.vm->xreg->fx, 0);
}

}  // namespace
