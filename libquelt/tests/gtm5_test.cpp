// A simulated GTM5 unit through the front: opening with device information,
// identification and verification, enrolment with three presses, 504-byte
// template packets and deletes.
#include <cstring>

#include "family_fixture.h"
#include "gtm5.h"
#include "platform/tools.h"

using simreader::Bytes;
using simreader::Gtm5;

namespace {

// Identify mode serves the verification cases too, because a card in verifycard is enough to make
// the search a 1:1 check.
constexpr int32_t kType = READER_TYPE_GTM5 | READER_MODE_IDENTIFY;

class Gtm5Unit : public qtest::QueltFamily<Gtm5> {};

}  // namespace

TEST_F(Gtm5Unit, OpeningReadsDeviceInformationAndCapacity) {
  unit->add_user(1, Gtm5::print(1));
  unit->add_user(2, Gtm5::print(2));
  ASSERT_TRUE(open(kType));
  EXPECT_EQ(unit->baud(), 9600);
  auto reqs = unit->requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The last two bytes are the sum of the ten before them, low byte first: 0x55 + 0xAA + 1 + 1 + 1
  // = 0x102, sent as 02 01.
  EXPECT_EQ(reqs[0].bytes, (Bytes{0x55, 0xAA, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x01}));
  EXPECT_EQ(reqs[1].cmd, GTM5_CMD_COUNT);
  EXPECT_EQ(reqs[2].cmd, GTM5_CMD_AFTER_OPEN);
  EXPECT_EQ(reqs[2].param, 1u);
  EXPECT_EQ(r->firmvermajor, 1020);
  EXPECT_EQ(r->firmverminor, 3);
  // The user count read while opening enters this figure: with two users stored, 1998 places are
  // left.
  EXPECT_EQ(r->freeram, 1998);
  EXPECT_EQ(r->ferr, 0);
}

TEST_F(Gtm5Unit, FirmwareVersionText) {
  struct Case {
    uint32_t version;
    int32_t major, minor;
  } cases[] = {{0x10200003, 1020, 3}, {0xA0000001, 0, 1}, {0x123, 123, 0}, {0x1234567, 1234, 567}};
  // The version is read as hexadecimal text without leading zeros: the first four digits give
  // major, the rest minor, both taken as decimal. 0x10200003 splits into 1020 and 0003; 0x123
  // leaves nothing for minor, so it is 0; A000 does not start with a decimal digit, so major is 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.version);
    // Starting from -1 shows that the zeros in the table are really written by the function.
    int32_t major = -1, minor = -1;
    gtm5_firmware_version(c.version, &major, &minor);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
  }
  // A version read as major 0 counts as a unit that did not answer.
  unit->set_firmware(0xA0000001);
  // Opening still hands back a reader although the version counts as no answer; the polls below
  // then send nothing.
  ASSERT_TRUE(open(kType));
  EXPECT_EQ(r->firmvermajor, 0);
  unit->clear_requests();
  for (int i = 0; i < 3; ++i) quelt_poll(r);
  EXPECT_TRUE(unit->requests().empty());
}

TEST_F(Gtm5Unit, ASilentUnitIsNotDriven) {
  unit->set_silent(true);
  ASSERT_TRUE(open(kType));
  EXPECT_EQ(r->firmvermajor, 0);
  EXPECT_EQ(r->ferr, FERR_COMMS);
  // Opening gives up after the first unanswered request, so the count and the third command are
  // never sent.
  EXPECT_EQ(unit->requests().size(), 1u);
}

TEST_F(Gtm5Unit, IdentifiesAndVerifies) {
  unit->add_user(812, Gtm5::print(1));
  unit->add_user(900, Gtm5::print(2));
  ASSERT_TRUE(open(kType));
  unit->place_user_finger(812);
  prepare_wait();
  std::set<int> modes;
  ASSERT_TRUE(poll_until([&] { return r->fnew || r->ferr; }, 100, [&] { modes.insert(r->pollmode); }));
  EXPECT_EQ(r->fnew, 812);
  EXPECT_TRUE(modes.count(4));
  EXPECT_EQ(unit->requests().back().cmd, GTM5_CMD_IDENTIFY);

  struct Case {
    int32_t verifycard;
    int32_t fnew, ferr;
    uint16_t last_cmd;
  } cases[] = {
      {812, 812, 0, GTM5_CMD_VERIFY},
      {900, 0, FERR_NO_MATCH, GTM5_CMD_VERIFY},
      {4444, 0, FERR_USER_ABSENT, GTM5_CMD_VERIFY},
      {-77, 77, 0, GTM5_CMD_CAPTURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verifycard);
    // prepare_wait() leaves lastcard alone, so it is cleared here to keep one accepted card from
    // bearing on the next case.
    r->lastcard = 0;
    prepare_wait(c.verifycard);
    ASSERT_TRUE(poll_result(100));
    EXPECT_EQ(r->fnew, c.fnew);
    EXPECT_EQ(r->ferr, c.ferr);
    // The last command shows which path was taken. Card 4444 still reaches the unit as a verify,
    // while -77 ends with the capture and no comparison follows.
    EXPECT_EQ(unit->requests().back().cmd, c.last_cmd);
  }
}

// Refusals of the search, and answers the driver must not take as
// acknowledgements.
TEST_F(Gtm5Unit, SearchRefusalsBecomeErrorCodes) {
  unit->add_user(812, Gtm5::print(1));
  ASSERT_TRUE(open(kType));
  unit->place_user_finger(812);
  struct Case {
    uint32_t code;  // 0: no answer
    int32_t ferr;
  } cases[] = {
      {0x1003, FERR_USER_ABSENT}, {0x1004, FERR_NO_MATCH}, {0x1007, FERR_NO_MATCH},
      {0x1008, FERR_NO_MATCH},    {0x100A, FERR_READER_EMPTY}, {0x1234, FERR_UNKNOWN},
      {0x40, FERR_UNKNOWN},       {0, FERR_TIMEOUT},
  };
  // The silent case has to stay last: the poll after the loop needs its FERR_TIMEOUT still in
  // ferr, and prepare_wait() would clear it.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    prepare_wait();
    unit->next_nack(GTM5_CMD_IDENTIFY, c.code);
    ASSERT_TRUE(poll_result(100));
    EXPECT_EQ(r->ferr, c.ferr);
    EXPECT_EQ(r->fnew, 0);
  }
  // The time-out is a fault: the next step resets and searches again.
  quelt_poll(r);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_EQ(r->pollmode, 1);
}

TEST_F(Gtm5Unit, AcknowledgementsInPiecesAndDamaged) {
  unit->add_user(812, Gtm5::print(1));
  ASSERT_TRUE(open(kType));
  unit->place_user_finger(812);
  prepare_wait();
  // 5 + 7 bytes make up the 12-byte acknowledgement; the 60 ms pause stays well below the
  // shortened 500 ms deadline.
  unit->split_next({5, 7}, 60);
  ASSERT_TRUE(poll_result(100));
  EXPECT_EQ(r->fnew, 812);

  r->lastcard = 0;
  prepare_wait();
  unit->corrupt_next();  // checksum off by one
  ASSERT_TRUE(poll_result(100));
  EXPECT_EQ(r->ferr, FERR_COMMS);
  // ferr only says that communication failed; error tells damage apart from a time-out.
  EXPECT_EQ(r->error, QUELT_ERROR_MALFORMED);
}

TEST_F(Gtm5Unit, RepeatWindowOnTheLibraryClock) {
  unit->add_user(812, Gtm5::print(1));
  ASSERT_TRUE(open(kType, 10));
  unit->place_user_finger(812);
  // Two clocks are set, the second in microseconds: 7000 s. lastcardtime is checked against 7000 +
  // at, so the repeat window runs on the second clock and not on the first.
  testkit::FakeClock clock(1700000000, 7000LL * 1000000);
  struct Step {
    int advance_s;
    int32_t fnew, ferr;
  } steps[] = {{0, 812, 0}, {9, 0, FERR_REPEAT}, {9, 0, FERR_REPEAT}, {10, 812, 0}};
  // With a window of 10 s the finger is accepted at 7000 and refused at 7009. It is refused again
  // at 7018, 18 s after it was accepted, because the refusal at 7009 restarted the window. At 7028
  // exactly 10 s have passed, and that is enough.
  int at = 0;
  for (const auto& s : steps) {
    clock.advance_s(s.advance_s);
    at += s.advance_s;
    SCOPED_TRACE(at);
    prepare_wait();
    ASSERT_TRUE(poll_result(100));
    EXPECT_EQ(r->fnew, s.fnew);
    EXPECT_EQ(r->ferr, s.ferr);
    EXPECT_EQ(r->lastcardtime, 7000 + at);
  }
}

TEST_F(Gtm5Unit, EnrolmentWithThreePresses) {
  ASSERT_TRUE(open(kType));
  auto finger = Gtm5::print(9);
  unit->place_finger(finger);
  unit->set_cooperative(true);
  unit->clear_requests();
  std::set<int> modes, messages;
  quelt_set_enroll_mode(r, 55);
  // One poll is not enough to reach mode 3: the start has to be sent and its acknowledgement read
  // first.
  quelt_poll(r);
  quelt_poll(r);
  EXPECT_EQ(r->enrollmode, 3) << "right after the start is acknowledged";
  ASSERT_TRUE(poll_until([&] { return r->enrollmode == 0; }, 200, [&] {
    modes.insert(r->enrollmode);
    messages.insert(r->enrollmessage);
  }));
  EXPECT_EQ(r->ferr, 0);
  ASSERT_EQ(r->fplen, GTM5_TEMPLATE_LEN);
  auto rec = unit->record(55);
  ASSERT_TRUE(rec);
  EXPECT_EQ(Bytes(r->fp, r->fp + GTM5_TEMPLATE_LEN), *rec);
  // The modes repeat 8 apart for each press: 9, 17 and 25, then 10, 18 and 26, and so on. Seeing
  // all of them shows that no press was skipped.
  for (int m : {4, 9, 10, 11, 12, 17, 18, 19, 20, 25, 26, 27}) EXPECT_TRUE(modes.count(m)) << m;
  EXPECT_TRUE(messages.count(16) && messages.count(17) && messages.count(-1));
  EXPECT_EQ(unit->count(GTM5_CMD_ENROLL1), 1);
  EXPECT_EQ(unit->count(GTM5_CMD_ENROLL2), 1);
  EXPECT_EQ(unit->count(GTM5_CMD_ENROLL3), 1);

  // An id already in use is deleted and the enrolment starts over.
  unit->clear_requests();
  // Id 55 is still stored from the first enrolment, so the first start is refused. One delete and
  // a second start follow, and the caller sees no error.
  unit->place_finger(Gtm5::print(10));
  messages.clear();
  ASSERT_TRUE(enroll(55));
  EXPECT_EQ(r->ferr, 0);
  EXPECT_EQ(r->fplen, GTM5_TEMPLATE_LEN);
  EXPECT_EQ(unit->count(GTM5_CMD_DELETE), 1);
  EXPECT_EQ(unit->count(GTM5_CMD_ENROLL_START), 2);
  // The finger's data starts at byte 4 of the template, so the four bytes before it are left out
  // of the comparison.
  EXPECT_EQ(Bytes(r->fp + 4, r->fp + GTM5_TEMPLATE_LEN), Gtm5::print(10));
}

TEST_F(Gtm5Unit, TemplatesTravelAs504BytePackets) {
  unit->add_user(7, Gtm5::print(7));
  ASSERT_TRUE(open(kType));
  quelt_get_finger(r, 7);
  EXPECT_EQ(r->ferr, 0);
  ASSERT_EQ(r->fplen, GTM5_TEMPLATE_LEN);
  // For this family the check value covers 498 bytes from byte 4 on, not the range from byte 100
  // used for the FS83.
  EXPECT_EQ(r->fpcrc, tools_crc32(r->fp + 4, 498));
  Bytes tmpl(r->fp, r->fp + GTM5_TEMPLATE_LEN);

  // Loaded under another id, whatever unit made it.
  r->fpf = READER_TYPE_FS83;
  r->fpcrc = 0;
  unit->clear_requests();
  quelt_put_finger(r, 8, 0);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_EQ(r->fpcrc, tools_crc32(tmpl.data() + 4, 498));
  auto reqs = unit->requests();
  // The write command names the id and must come first; the template follows as a data packet with
  // its own checksum.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].cmd, GTM5_CMD_WRITE);
  EXPECT_EQ(reqs[0].param, 8u);
  EXPECT_TRUE(reqs[1].data);
  EXPECT_EQ(reqs[1].bytes.size(), size_t(GTM5_TEMPLATE_PACKET));
  EXPECT_TRUE(reqs[1].checksum_ok);
  EXPECT_EQ(unit->record(8), tmpl);

  struct Case {
    const char* what;
    std::function<void()> act;
    int32_t ferr;
  } cases[] = {
      {"write refused", [&] { unit->next_nack(GTM5_CMD_WRITE, 0x1003); quelt_put_finger(r, 8, 0); }, FERR_REFUSED},
      {"write not acknowledged", [&] { unit->corrupt_next(); quelt_put_finger(r, 8, 0); }, FERR_REFUSED},
      {"read refused", [&] { quelt_get_finger(r, 4444); }, FERR_COMMS},
      {"data packet damaged", [&] { unit->corrupt_next_data(); quelt_get_finger(r, 7); }, FERR_COMMS},
      {"delete refused", [&] { quelt_delete_finger(r, 4444, 0, 0); }, FERR_DELETE_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared by hand so that the code checked below comes from this case's call. A write ends in
    // FERR_REFUSED whether it was refused or its answer was damaged, and a read ends in FERR_COMMS
    // for both.
    r->ferr = 0;
    c.act();
    EXPECT_EQ(r->ferr, c.ferr);
  }

  // An empty template deletes the id.
  r->fplen = 0;
  quelt_put_finger(r, 8, 0);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_FALSE(unit->record(8));
}

TEST_F(Gtm5Unit, DeleteAllIsTriedTwice) {
  unit->add_user(7, Gtm5::print(7));
  ASSERT_TRUE(open(kType));
  unit->clear_requests();
  // Two refusals use up both tries, so the call returns -1 and the stored user must still be
  // there.
  unit->next_nack(GTM5_CMD_DELETE_ALL, 0x1234, 2);
  EXPECT_EQ(quelt_delete_all(r), -1);
  EXPECT_EQ(r->ferr, FERR_DELETE_ALL_FAILED);
  EXPECT_EQ(unit->count(GTM5_CMD_DELETE_ALL), 2);
  EXPECT_EQ(unit->user_count(), 1u);
  // Outside the unit's answers: the next poll step clears it.
  quelt_poll(r);
  EXPECT_EQ(r->ferr, 0);

  // With a single refusal the second try goes through, and the call reports plain success.
  unit->next_nack(GTM5_CMD_DELETE_ALL, 0x1234, 1);
  EXPECT_EQ(quelt_delete_all(r), 0);
  EXPECT_EQ(unit->user_count(), 0u);
}

// Each byte renews the deadline; a reception still ends after its own
// limit (here 3 s, while the whole acknowledgement would take about 3.6 s).
TEST_F(Gtm5Unit, ATricklingAcknowledgementIsAbandoned) {
  unit->add_user(7, Gtm5::print(7));
  ASSERT_TRUE(open(kType));
  // Twelve single bytes 300 ms apart: each arrives inside the 500 ms deadline, so the end must
  // come from the limit on the whole reception.
  unit->split_next(std::vector<size_t>(12, 1), 300);
  quelt_delete_finger(r, 7, 0, 0);
  // The two fields answer different questions: error says why the exchange failed, ferr which
  // operation was lost.
  EXPECT_EQ(r->error, QUELT_ERROR_TIMEOUT);
  EXPECT_EQ(r->ferr, FERR_DELETE_FAILED);
}
