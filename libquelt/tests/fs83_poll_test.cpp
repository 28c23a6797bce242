// Identification and verification through the front against a simulated
// FS83 unit: results, repeat suppression, the unit's error answers,
// time-outs and replies that are not what they claim.
#include <cstring>
#include <set>

#include "fs83.h"
#include "quelt_fixture.h"

using qtest::QueltUnit;
using simreader::Fs83;

namespace {

// Reduces the unit's request log to its command bytes in order of arrival, so a test can compare a
// whole exchange and notice a repeated or extra step.
std::vector<uint8_t> commands(const Fs83& p_unit) {
  std::vector<uint8_t> out;
  for (const auto& q : p_unit.requests()) out.push_back(q.cmd);
  return out;
}

}  // namespace

TEST_F(QueltUnit, IdentifiesAStoredFingerAndReportsProcessing) {
  unit->add_user(812, Fs83::print(1));
  ASSERT_TRUE(open());
  unit->clear_requests();
  unit->place_user_finger(812);
  prepare_wait();
  std::set<int> modes;
  // The mode is recorded after each poll and before the end condition is checked, so a mode that
  // appears only on the last step is still caught.
  ASSERT_TRUE(poll_until([&] { return r->fnew || r->ferr; }, 2000, [&] { modes.insert(r->pollmode); }));
  EXPECT_EQ(r->fnew, 812);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_TRUE(modes.count(4)) << "the terminal shows its processing message on pollmode 4";
  // The finger is on the unit before the first poll, so one 'K' is enough. The comparison is
  // exact: a second 'K' or a retried step would fail it.
  EXPECT_EQ(commands(*unit), (std::vector<uint8_t>{'K', 'I', 'P', 'R'}));
  EXPECT_EQ(unit->requests().back().flag, 1) << "identify 1:N";
}

TEST_F(QueltUnit, WaitsForAFingerWithoutReportingAnything) {
  ASSERT_TRUE(open());
  prepare_wait();
  EXPECT_FALSE(poll_until([&] { return r->fnew || r->ferr; }, 60));
  // A repeated 'K' shows that the driver keeps asking while no finger is there. With no 'I', the
  // sequence has not moved past that first step.
  EXPECT_GE(unit->count('K'), 2);
  EXPECT_EQ(unit->count('I'), 0);
}

TEST_F(QueltUnit, VerifiesTheCardItWasGiven) {
  unit->add_user(812, Fs83::print(1));
  unit->add_user(900, Fs83::print(2));
  struct Case {
    const char* what;
    int finger_of;  // user whose finger is placed
    int32_t card;
    int32_t fnew, ferr;
  } cases[] = {
      {"own finger", 812, 812, 812, 0},
      {"someone else's finger", 900, 812, 0, FERR_NO_MATCH},
      {"card not on the unit", 812, 4444, 0, FERR_USER_ABSENT},
  };
  // One reader serves all three cases, so each relies on prepare_wait() to clear the result and
  // error left by the one before.
  ASSERT_TRUE(open(READER_TYPE_FS83 | READER_MODE_VERIFY));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unit->clear_requests();
    unit->place_user_finger(uint32_t(c.finger_of));
    prepare_wait(c.card);
    ASSERT_TRUE(poll_result());
    EXPECT_EQ(r->fnew, c.fnew);
    EXPECT_EQ(r->ferr, c.ferr);
    auto reqs = unit->requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().cmd, 'R');
    // The card number goes to the unit even when the unit does not hold it (4444), so
    // FERR_USER_ABSENT is the unit's answer and not a check made beforehand.
    EXPECT_EQ(reqs.back().param1, c.card);
    EXPECT_EQ(reqs.back().flag, 0) << "verify 1:1";
  }
}

TEST_F(QueltUnit, AcceptsTheCardOnAnyFingerWithoutSearching) {
  ASSERT_TRUE(open());
  unit->clear_requests();
  unit->place_unknown_finger();
  // A negative verifycard asks for a finger but no comparison: -812 comes back as fnew 812
  // although the finger is unknown to the unit.
  prepare_wait(-812);
  ASSERT_TRUE(poll_result());
  EXPECT_EQ(r->fnew, 812);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_EQ(unit->count('R'), 0);
  // A card accepted this way is not remembered as the last card.
  EXPECT_EQ(r->lastcard, 0);
}

TEST_F(QueltUnit, RefusesTheSameFingerWithinTheRepeatTime) {
  unit->add_user(812, Fs83::print(1));
  ASSERT_TRUE(open(READER_TYPE_FS83 | READER_MODE_IDENTIFY, 3600));
  unit->place_user_finger(812);
  prepare_wait();
  ASSERT_TRUE(poll_result());
  ASSERT_EQ(r->fnew, 812);
  time_t first = r->lastcardtime;

  // As if most of the window had run out (with room for a slow machine
  // between the two searches): the refusal starts it again.
  r->lastcardtime = first - 3500;
  prepare_wait();
  ASSERT_TRUE(poll_result());
  EXPECT_EQ(r->fnew, 0);
  EXPECT_EQ(r->ferr, FERR_REPEAT);
  // lastcardtime had been set to first - 3500, so a value of at least first can only come from the
  // refusal writing the current time. The test allows a later value because seconds may pass
  // between the searches.
  EXPECT_GE(r->lastcardtime, first);

  // Once the window has passed the finger is taken again.
  r->lastcardtime -= 3600;
  prepare_wait();
  ASSERT_TRUE(poll_result());
  EXPECT_EQ(r->fnew, 812);
}

TEST_F(QueltUnit, NoRepeatTimeTakesEveryFinger) {
  unit->add_user(812, Fs83::print(1));
  ASSERT_TRUE(open(READER_TYPE_FS83 | READER_MODE_IDENTIFY, 0));
  unit->place_user_finger(812);
  // The second round meets the same user at once, which a repeat time above 0 would refuse.
  for (int i = 0; i < 2; ++i) {
    prepare_wait();
    ASSERT_TRUE(poll_result());
    EXPECT_EQ(r->fnew, 812);
  }
}

TEST_F(QueltUnit, APendingResultKeepsTheUnitIdle) {
  unit->add_user(812, Fs83::print(1));
  ASSERT_TRUE(open());
  unit->place_user_finger(812);
  prepare_wait();
  ASSERT_TRUE(poll_result());
  size_t before = unit->requests().size();
  // Snapshot of the whole record with fnew still set to 812. Until the caller clears that result,
  // further polls must neither send a request nor change a field.
  auto copy = std::make_unique<fp_reader>(*r);
  for (int i = 0; i < 10; ++i) quelt_poll(r);
  EXPECT_EQ(unit->requests().size(), before);
  EXPECT_EQ(std::memcmp(copy.get(), r, sizeof(fp_reader)), 0) << "the record is left as it was";
}

// Each of the unit's answers to the processing and search steps, and its
// silence, becomes the error code the terminal reads.
TEST_F(QueltUnit, UnitAnswersBecomeErrorCodes) {
  unit->add_user(812, Fs83::print(1));
  struct Case {
    uint8_t cmd;
    int status;  // -1: the unit stays silent
    int32_t ferr;
  } cases[] = {
      {'P', 0x42, FERR_BAD_IMAGE},        {'P', 0x43, FERR_BAD_IMAGE},
      {'P', 0x47, FERR_UNKNOWN},          {'P', -1, FERR_TIMEOUT},
      {'R', 0x45, FERR_NO_MATCH},         {'R', 0x44, FERR_READER_EMPTY},
      {'R', 0x4D, FERR_USER_ABSENT},      {'R', 0x5B, FERR_TOO_MANY_TEMPLATES},
      {'R', 0x47, FERR_NO_MATCH},         {'R', -1, FERR_TIMEOUT_LOADING},
  };
  ASSERT_TRUE(open());
  unit->place_user_finger(812);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << char(c.cmd) << " status " << c.status);
    prepare_wait();
    // Only the named command gets the forced answer, so a case for 'R' still passes normally
    // through the steps before it. The same status can mean different things by step: 0x47 is
    // FERR_UNKNOWN for 'P' but FERR_NO_MATCH for 'R', and silence also has a code for each step.
    unit->next_status(c.cmd, c.status);
    ASSERT_TRUE(poll_result());
    EXPECT_EQ(r->ferr, c.ferr);
    EXPECT_EQ(r->fnew, 0);
    EXPECT_EQ(r->pollmode, 0);
  }
}

TEST_F(QueltUnit, AFaultResetsThePollerOnItsNextStep) {
  ASSERT_TRUE(open());
  unit->place_unknown_finger();
  prepare_wait();
  r->ferr = FERR_TIMEOUT;  // left by an earlier exchange
  // A mode from the middle of a search, paired with an error, must not be resumed. The single poll
  // below has to clear the error and also send the first 'K'.
  r->pollmode = 3;
  unit->clear_requests();
  quelt_poll(r);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_EQ(r->pollmode, 1) << "reset, then the first step of a new search";
  // The request can reach the unit's log a little after quelt_poll() returns, so the count is
  // waited for instead of read once.
  EXPECT_TRUE(testkit::wait_for([&] { return unit->count('K') == 1; }, 2000));
}

TEST_F(QueltUnit, SplitAndDelayedRepliesAreJoined) {
  unit->add_user(812, Fs83::print(1));
  ASSERT_TRUE(open());
  unit->place_user_finger(812);
  prepare_wait();
  // The pieces add up to the whole reply: 1 + 5 + 3 + 4 = 13 bytes. The first break falls right
  // after the start byte.
  unit->split_next({1, 5, 3, 4}, 10);
  ASSERT_TRUE(poll_result());
  EXPECT_EQ(r->fnew, 812);

  prepare_wait();
  unit->delay_next(60);  // well inside the shortened 500 ms deadline
  ASSERT_TRUE(poll_result());
  EXPECT_EQ(r->fnew, 812);
}

// Replies the driver must not take at face value: each ends the exchange
// with a communication error.
TEST_F(QueltUnit, MalformedRepliesBecomeCommunicationErrors) {
  unit->add_user(812, Fs83::print(1));
  struct Case {
    const char* what;
    // Changes the 13-byte reply in place. The checksum in b[11] is not recomputed, and it covers
    // b[0] to b[10], so the start byte case upsets the sum as well. The end byte b[12] lies
    // outside the sum, so that case rests on the end byte check alone.
    std::function<void(simreader::Bytes&)> mangle;
  } cases[] = {
      {"start byte", [](simreader::Bytes& b) { b[0] = 0x41; }},
      {"end byte", [](simreader::Bytes& b) { b[12] = 0x0A; }},
      {"checksum", [](simreader::Bytes& b) { b[11] ^= 0x5A; }},
  };
  ASSERT_TRUE(open());
  unit->place_user_finger(812);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    prepare_wait();
    unit->clear_requests();
    unit->mangle_next(c.mangle);  // the reply to 'K'
    ASSERT_TRUE(poll_result());
    EXPECT_EQ(r->ferr, FERR_COMMS);
    EXPECT_EQ(r->error, QUELT_ERROR_MALFORMED);
    // The exchange stops at the first bad reply: no 'I' follows and 'K' is not sent again.
    EXPECT_EQ(commands(*unit), std::vector<uint8_t>{'K'});
  }
  prepare_wait();
  unit->corrupt_next();
  ASSERT_TRUE(poll_result());
  EXPECT_EQ(r->ferr, FERR_COMMS);
}

TEST_F(QueltUnit, AStreamingUnitDoesNotHoldTheCaller) {
  ASSERT_TRUE(open());
  unit->set_streaming(true);
  prepare_wait();
  // Bytes keep coming without ever forming a valid reply, so the wait must end in an error instead
  // of reading for as long as data arrives.
  ASSERT_TRUE(poll_result());
  EXPECT_EQ(r->ferr, FERR_COMMS);
  quelt_get_stats(r);  // drains, then finds no valid reply
  EXPECT_EQ(r->firmvermajor, 0);
  unit->set_streaming(false);
}
