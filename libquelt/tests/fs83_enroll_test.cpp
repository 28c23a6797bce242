// Enrolment on a simulated FS83 unit, read the way the terminal reads it:
// poll while enrollmode is not 0, show enrollmessage, success on fplen > 0
// with ferr 0, failure on enrollmode 0 with ferr above 0.
#include <set>

#include "quelt_fixture.h"

using qtest::QueltUnit;
using simreader::Fs83;

namespace {

struct Seen {
  std::set<int> modes;
  std::set<int> messages;
};

}  // namespace

class QueltEnroll : public QueltUnit {
 protected:
  // Runs the enrolment to its end as the terminal would; false when it
  // never ended (the terminal's own time-out would have to stop it).
  bool enroll(int32_t p_card, Seen* p_seen = nullptr, int p_max_steps = 5000) {
    r->seclevel = 2;
    quelt_set_enroll_mode(r, p_card);
    return poll_until([&] { return r->enrollmode == 0; }, p_max_steps, [&] {
      if (!p_seen) return;
      p_seen->modes.insert(r->enrollmode);
      p_seen->messages.insert(r->enrollmessage);
    });
  }
};

TEST_F(QueltEnroll, ThreeSamplesMakeATemplateStoredUnderTheCard) {
  ASSERT_TRUE(open());
  auto finger = Fs83::print(7);
  unit->place_finger(finger);
  unit->set_cooperative(true);
  unit->clear_requests();
  Seen seen;
  ASSERT_TRUE(enroll(1234, &seen));
  EXPECT_EQ(r->ferr, 0);
  ASSERT_EQ(r->fplen, int32_t(finger.size()));
  EXPECT_TRUE(std::equal(finger.begin(), finger.end(), r->fp));
  // Place the finger, a beep when it is seen, lift it.
  EXPECT_TRUE(seen.messages.count(16));
  EXPECT_TRUE(seen.messages.count(ENROLL_MESSAGE_BEEP));
  EXPECT_TRUE(seen.messages.count(17));
  EXPECT_TRUE(seen.modes.count(3)) << "the terminal stops the board's other unit on 3";

  std::vector<int32_t> samples;
  for (const auto& q : unit->requests())
    if (q.cmd == 'S') samples.push_back(q.param1);
  EXPECT_EQ(samples, (std::vector<int32_t>{0, 1, 2}));
  auto stored = unit->user(1234);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tmpl, finger);
  EXPECT_EQ(stored->flags, 2 | 4) << "security level 2, identify bit of the type";
}

TEST_F(QueltEnroll, WaitsForTheFingerUntilTheTerminalResets) {
  ASSERT_TRUE(open());
  r->seclevel = 1;
  quelt_set_enroll_mode(r, 5);
  std::set<int> modes;
  EXPECT_FALSE(poll_until([&] { return r->enrollmode == 0; }, 80, [&] { modes.insert(r->enrollmode); }));
  EXPECT_EQ(modes, (std::set<int>{1, 2}));
  EXPECT_EQ(r->ferr, 0);
  quelt_reset(r);
  EXPECT_EQ(r->enrollmode, 0);
  EXPECT_EQ(r->fplen, 0);
}

TEST_F(QueltEnroll, AnIdAlreadyInUseIsReplaced) {
  unit->add_user(1234, Fs83::print(3));
  ASSERT_TRUE(open());
  auto finger = Fs83::print(8);
  unit->place_finger(finger);
  unit->set_cooperative(true);
  unit->clear_requests();
  ASSERT_TRUE(enroll(1234));
  EXPECT_EQ(r->ferr, 0);
  EXPECT_EQ(unit->count('A'), 2);
  EXPECT_EQ(unit->count('H'), 1);
  EXPECT_EQ(unit->user(1234)->tmpl, finger);
}

// Every way an enrolment can fail ends it with enrollmode 0 and a code
// above 0, so the terminal shows the error at once instead of waiting for
// its own time-out.  A bad image and a unit that stops answering are
// reported the same way.
TEST_F(QueltEnroll, FailuresEndTheEnrolmentVisibly) {
  struct Case {
    uint8_t cmd;
    int status;  // -1: no answer
    int32_t ferr;
  } cases[] = {
      {'K', -1, FERR_COMMS},          {'I', 0x47, FERR_UNKNOWN},    {'I', -1, FERR_COMMS},
      {'P', 0x42, FERR_BAD_IMAGE},    {'P', 0x43, FERR_BAD_IMAGE},  {'P', 0x47, FERR_UNKNOWN},
      {'S', 0x47, FERR_UNKNOWN},      {'S', -1, FERR_COMMS},        {'A', 0x46, FERR_DB_FULL},
      {'A', 0x47, FERR_UNKNOWN},      {'A', -1, FERR_COMMS},        {'T', 0x47, FERR_REFUSED},
      {'T', 0x4D, FERR_USER_ABSENT},  {'T', 0x45, FERR_UNKNOWN},    {'T', -1, FERR_COMMS},
  };
  ASSERT_TRUE(open());
  unit->set_cooperative(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << char(c.cmd) << " status " << c.status);
    unit->place_finger(Fs83::print(9));
    unit->next_status(c.cmd, c.status);
    ASSERT_TRUE(enroll(77));
    EXPECT_EQ(r->ferr, c.ferr);
    EXPECT_EQ(r->fplen, 0);
    quelt_reset(r);
    unit->next_status(c.cmd, 0, 0);
  }
}

TEST_F(QueltEnroll, AMalformedReplyEndsTheEnrolment) {
  ASSERT_TRUE(open());
  unit->place_finger(Fs83::print(9));
  unit->mangle_next([](simreader::Bytes& b) { b[0] = 0x00; });
  ASSERT_TRUE(enroll(77));
  EXPECT_EQ(r->ferr, FERR_COMMS);
}

TEST_F(QueltEnroll, StatisticsAbandonAnEnrolment) {
  ASSERT_TRUE(open());
  quelt_set_enroll_mode(r, 5);
  quelt_poll(r);
  ASSERT_NE(r->enrollmode, 0);
  quelt_get_stats(r);
  EXPECT_EQ(r->enrollmode, 0);
  EXPECT_EQ(r->pollmode, 0);
}
