// Identification and verification on a Lumidigm unit through the front:
// results and their quality, repeat suppression, the unit's errors, a
// database that must be reloaded, and status replies that never come.
#include <set>

#include "lumidigm_fixture.h"

using ltest::Lumidigm;
using ltest::LumiPorts;

namespace {

// Gives the unit two known users, 812 and 900, so that a test can tell the right card from another
// enrolled one.
struct LumiIdent : LumiPorts {
  void SetUp() override {
    // Has to come first, as the base SetUp creates the unit. The users are added before open(), so
    // the bring-up finds them already stored.
    LumiPorts::SetUp();
    unit->add_user(812, Lumidigm::make_template(812));
    unit->add_user(900, Lumidigm::make_template(900));
  }
};

}  // namespace

TEST_P(LumiIdent, IdentifiesAFingerWithItsQuality) {
  // The score is divided by 1000 and rounded to the nearest: 44499 gives 44 and 44500 gives 45. A
  // negative score becomes 0 rather than wrapping in the unsigned field.
  struct Case {
    int32_t score;
    uint32_t fpq;
  } cases[] = {{44499, 44}, {44500, 45}, {-1, 0}, {91000, 91}};
  ASSERT_TRUE(open());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.score);
    unit->place_known(812, c.score, 17);
    prepare_wait();
    std::set<int> modes;
    bool beeped = false;
    // The beep shows during mode 4 and may be gone when the result arrives, so it has to be caught
    // after each poll.
    ASSERT_TRUE(poll_until([&] { return r->fnew || r->ferr; }, 400, [&] {
      modes.insert(r->pollmode);
      if (r->pollmode == 4 && r->beep == 1) beeped = true;
    }));
    EXPECT_EQ(r->fnew, 812);
    EXPECT_EQ(r->ferr, 0);
    EXPECT_EQ(r->fpq, c.fpq);
    EXPECT_EQ(r->spoofscore, 17);
    EXPECT_TRUE(beeped) << "the terminal shows its processing message";
    unit->lift();
    // Forgets the last card, so the next row's 812 cannot be taken for a repeat.
    r->lastcard = 0;
  }
}

TEST_P(LumiIdent, RefusesTheSameCardWithinTheRepeatTime) {
  ASSERT_TRUE(open(ltest::kType, 5, 3, 60));
  unit->place_known(812);
  prepare_wait();
  ASSERT_TRUE(poll_result());
  EXPECT_EQ(r->fnew, 812);
  // Clears the first result. While fnew is still set a poll does nothing, and the second
  // identification would not start.
  prepare_wait();
  ASSERT_TRUE(poll_result());
  EXPECT_EQ(r->fnew, 0);
  EXPECT_EQ(r->ferr, FERR_REPEAT);
  // Moves the last acceptance 61 seconds into the past, just beyond the repeat time of 60, instead
  // of waiting for it.
  r->lastcardtime -= 61;
  prepare_wait();
  ASSERT_TRUE(poll_result());
  EXPECT_EQ(r->fnew, 812) << "after the repeat time the card counts again";
}

TEST_P(LumiIdent, ReportsWhatTheUnitFound) {
  // Card 0 identifies, a positive card is verified against that user, and a negative one is
  // accepted without a match: -7 reports card 7. The unknown finger comes back with 812 next to
  // FERR_NO_MATCH, so callers must look at ferr before using fnew.
  struct Case {
    const char* what;
    std::function<void(Lumidigm&)> finger;
    int32_t verifycard, fnew, ferr;
  } cases[] = {
      {"unknown finger", [](Lumidigm& u) { u.place_unknown(); }, 0, 812, FERR_NO_MATCH},
      {"spoof", [](Lumidigm& u) { u.place_spoof(); }, 0, 0, FERR_SPOOF},
      {"own finger verified", [](Lumidigm& u) { u.place_known(900); }, 900, 900, 0},
      {"someone else's finger", [](Lumidigm& u) { u.place_known(812); }, 900, 0, FERR_NO_MATCH},
      {"card not on the unit", [](Lumidigm& u) { u.place_known(812); }, 4444, 0, FERR_USER_ABSENT},
      {"accepted without matching", [](Lumidigm& u) { u.place_unknown(); }, -7, 7, 0},
  };
  ASSERT_TRUE(open());
  // An accepted card without a match has no score of its own, so it reports this minimum as its
  // quality.
  r->minfpq = 33;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.finger(*unit);
    prepare_wait(c.verifycard);
    r->lastcard = 0;
    ASSERT_TRUE(poll_result());
    EXPECT_EQ(r->fnew, c.fnew);
    EXPECT_EQ(r->ferr, c.ferr);
    if (c.verifycard < 0) {
      EXPECT_EQ(r->fpq, 33u) << "minfpq";
    }
    if (c.verifycard > 0) {
      EXPECT_GT(unit->count(CMD_ID_VERIFY_USER_RECORD), 0);
    }
    unit->lift();
  }
}

TEST_P(LumiIdent, ReportsAnEmptyUnit) {
  ASSERT_TRUE(open());
  unit->clear_requests();
  // delete_all leaves an empty group behind, so the finger placed next gets FERR_READER_EMPTY and
  // not a plain mismatch.
  ASSERT_EQ(quelt_delete_all(r), 0);
  unit->place_known(812);
  prepare_wait();
  ASSERT_TRUE(poll_result());
  EXPECT_EQ(r->ferr, FERR_READER_EMPTY);
}

TEST_P(LumiIdent, ReloadsAnUnloadedDatabaseAndGoesOn) {
  ASSERT_TRUE(open());
  // The bring-up loads the database, so it is unloaded afterwards, and the log is cleared to keep
  // the bring-up's own selection out of the count below.
  unit->set_db_loaded(false);
  unit->clear_requests();
  unit->place_known(900);
  prepare_wait();
  ASSERT_TRUE(poll_result());
  EXPECT_EQ(r->fnew, 900);
  EXPECT_EQ(unit->count(CMD_ID_SET_WORKING_DB), 1);
  // The first identification fails on the unloaded database; after one reload the library repeats
  // it by itself, and the terminal sees just the result.
  EXPECT_EQ(unit->count(CMD_ID_IDENTIFY), 2) << "identification again after the reload";
}

TEST_P(LumiIdent, GivesUpOnStatusRepliesAfterTheEleventhFailure) {
  ASSERT_TRUE(open());
  unit->clear_requests();
  // Eleven status requests go without a reply, one more than the library puts up with.
  unit->cancel_reply(CMD_GET_OP_STATUS, 11);
  prepare_wait();
  std::vector<int> modes;
  // False is the wanted outcome: unlike an enrolment, which ends with FERR_COMMS, a waiting
  // identification starts over without showing an error.
  EXPECT_FALSE(poll_until([&] { return r->fnew || r->ferr; }, 80,
                          [&] { modes.push_back(r->pollmode); }));
  EXPECT_EQ(unit->count(CMD_GET_OP_STATUS) >= 11, true);
  EXPECT_NE(std::find(modes.begin(), modes.end(), 0), modes.end());
  EXPECT_GE(unit->count(CMD_ID_IDENTIFY), 2) << "through the clean-up to a new identification";
}

TEST_P(LumiIdent, StaysIdleWhileAResultWaits) {
  ASSERT_TRUE(open());
  // A waiting card or an ordinary refusal must hold the reader still until the terminal has taken
  // it. FERR_TIMEOUT counts as a fault and is cleared by a reset.
  struct Case {
    int32_t fnew, ferr;
    bool reset;
  } cases[] = {{812, 0, false}, {0, FERR_NO_MATCH, false}, {0, FERR_TIMEOUT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ferr);
    // A mode in the middle of an identification, so that a poll which does anything would show as
    // a changed mode or a request.
    r->pollmode = 4;
    r->fnew = c.fnew;
    r->ferr = c.ferr;
    unit->clear_requests();
    quelt_poll(r);
    if (c.reset) {
      EXPECT_EQ(r->ferr, 0) << "a fault resets the reader first";
      EXPECT_GT(unit->count(CMD_CANCEL_OPERATION), 0);
    } else {
      EXPECT_TRUE(unit->requests().empty());
      EXPECT_EQ(r->pollmode, 4);
      EXPECT_EQ(r->ferr, c.ferr);
    }
  }
}

TEST_P(LumiIdent, VerifiesOnlyWithACardInVerifyOnlyMode) {
  ASSERT_TRUE(open(READER_TYPE_LUMIDIGM | READER_MODE_IDENTIFY | READER_MODE_VERIFY_ONLY));
  unit->clear_requests();
  unit->place_known(812);
  prepare_wait();
  // Twenty polls with a known finger in place give neither a result nor an error, because
  // verify-only mode needs a card number first.
  EXPECT_FALSE(poll_until([&] { return r->fnew || r->ferr; }, 20));
  EXPECT_TRUE(unit->requests().empty()) << "nothing to do without a card";
  prepare_wait(812);
  ASSERT_TRUE(poll_result());
  EXPECT_EQ(r->fnew, 812);
}

TEST_P(LumiIdent, ReportsAFailedResultFetchAndCleansUp) {
  ASSERT_TRUE(open());
  unit->place_known(812);
  // Just the fetch of the result is lost; the identification on the unit has already finished by
  // then.
  unit->cancel_reply(CMD_ID_GET_RESULT);
  prepare_wait();
  ASSERT_TRUE(poll_result());
  EXPECT_EQ(r->fnew, 0);
  EXPECT_EQ(r->ferr, FERR_COMMS);
  EXPECT_EQ(r->pollmode, 10) << "the clean-up runs once the terminal took the error";
  unit->clear_requests();
  // Clearing the error is how the terminal says it has seen it. Until then the poll stays idle and
  // the clean-up in mode 10 cannot run.
  r->ferr = 0;
  quelt_poll(r);
  EXPECT_EQ(unit->count(CMD_CANCEL_OPERATION), 1);
  // One poll sends the cancel and returns to mode 0, from where the next identification works
  // normally.
  EXPECT_EQ(r->pollmode, 0);
  prepare_wait();
  ASSERT_TRUE(poll_result());
  EXPECT_EQ(r->fnew, 812);
}

// Each identification test runs on the serial line and on USB with the same expectations.
INSTANTIATE_TEST_SUITE_P(Ports, LumiIdent, ::testing::Bool(), ltest::port_name);
