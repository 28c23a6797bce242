// Template upload and download, deletes and the user list against a
// simulated FS83 unit.
#include <cstring>
#include <random>
#include <set>

#include "fs83.h"
#include "platform/tools.h"
#include "quelt_fixture.h"

using qtest::QueltUnit;
using simreader::Bytes;
using simreader::Fs83;

namespace {

// Expected check value, worked out apart from the driver. The size test comes first because size()
// - 100 is unsigned and would wrap to a huge length for a 40-byte template. Up to 100 bytes the
// result is the CRC of no bytes; at 101 it covers one byte.
uint32_t crc_from_100(const Bytes& p_tmpl) {
  if (p_tmpl.size() <= 100) return tools_crc32(p_tmpl.data(), 0);
  return tools_crc32(p_tmpl.data() + 100, p_tmpl.size() - 100);
}

}  // namespace

class QueltTemplate : public QueltUnit {
 protected:
  void SetUp() override {
    QueltUnit::SetUp();
    ASSERT_TRUE(open());
    // Drops the requests made while opening, so the counts and request lists in each test start
    // from nothing.
    unit->clear_requests();
  }
  // Fills the record the way quelt_put_finger() expects it: data in fp, length in fplen, family in
  // fpf. p_tmpl must not be longer than r->fp.
  void load(const Bytes& p_tmpl, int32_t p_fpf = READER_TYPE_FS83 | READER_MODE_IDENTIFY) {
    std::memcpy(r->fp, p_tmpl.data(), p_tmpl.size());
    r->fplen = int32_t(p_tmpl.size());
    r->fpf = p_fpf;
  }
};

TEST_F(QueltTemplate, UploadedTemplateReadsBackWithTheSameCrc) {
  auto tmpl = Fs83::print(11, 600);
  load(tmpl);
  r->seclevel = 3;
  quelt_put_finger(r, 55, 0);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_EQ(r->fpcrc, crc_from_100(tmpl));
  auto reqs = unit->requests();
  // An upload takes two steps: 'U' carries the data with its length in param2, then 'A' stores it
  // under the id. The order matters, since 'A' carries no template of its own.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].cmd, 'U');
  EXPECT_EQ(reqs[0].param2, 600);
  EXPECT_TRUE(reqs[0].checksum_ok);
  EXPECT_EQ(reqs[0].data, tmpl);
  EXPECT_EQ(reqs[1].cmd, 'A');
  EXPECT_EQ(reqs[1].param1, 55);
  // The flag byte joins the security level in the low two bits with the identify bit: 3 | 4 = 7.
  EXPECT_EQ(reqs[1].flag, 3 | 4);

  // Data, length and check value are wiped so that the comparisons below cannot pass on what the
  // upload left in the record.
  std::memset(r->fp, 0, sizeof r->fp);
  r->fplen = 0;
  r->fpcrc = 0;
  EXPECT_EQ(quelt_get_finger(r, 55), 0);
  EXPECT_EQ(r->ferr, 0);
  ASSERT_EQ(r->fplen, 600);
  EXPECT_EQ(std::memcmp(r->fp, tmpl.data(), tmpl.size()), 0);
  EXPECT_EQ(r->fpcrc, crc_from_100(tmpl));
}

TEST_F(QueltTemplate, ATemplateReplyInPiecesIsJoined) {
  auto tmpl = Fs83::print(16, 400);
  unit->add_user(63, tmpl);
  // 5 + 8 make the 13-byte header; 200 + 201 + 1 make the 402 bytes after it, which are 400 of
  // template and 2 trailing. The template is therefore complete before the reply is, and the
  // driver must still wait for the last byte.
  unit->split_next({5, 8, 200, 201, 1}, 20);  // header split, data, last trailing byte late
  quelt_get_finger(r, 63);
  EXPECT_EQ(r->ferr, 0);
  // A single 'T' proves that the pieces were joined within one try and not saved by a retry.
  EXPECT_EQ(unit->count('T'), 1);
  ASSERT_EQ(r->fplen, 400);
  EXPECT_EQ(std::memcmp(r->fp, tmpl.data(), tmpl.size()), 0);
  EXPECT_EQ(r->bufferplace, 13 + 402);
}

TEST_F(QueltTemplate, TemplatesOfAnotherFamilyAreNotUploaded) {
  load(Fs83::print(11), READER_TYPE_VIRDI);
  quelt_put_finger(r, 55, 0);
  // The upload is skipped, not refused: ferr stays 0, so it does not tell the caller that nothing
  // was sent.
  EXPECT_EQ(r->ferr, 0);
  EXPECT_TRUE(unit->requests().empty());
}

// The check value covers the template from byte 100 on; shorter ones
// leave nothing to cover and must not be read past their end.
TEST_F(QueltTemplate, CrcRangeStartsAtByte100) {
  // 101 is the shortest length with a byte to cover; 100, 40 and 0 all give the CRC of no bytes.
  // Length 0 also shows that an empty template is a successful download.
  for (size_t len : {size_t(6284), size_t(600), size_t(101), size_t(100), size_t(40), size_t(0)}) {
    SCOPED_TRACE(len);
    auto tmpl = Fs83::print(int(len), len);
    unit->add_user(9, tmpl);
    quelt_get_finger(r, 9);
    EXPECT_EQ(r->ferr, 0);
    EXPECT_EQ(r->fplen, int32_t(len));
    EXPECT_EQ(r->fpcrc, crc_from_100(tmpl));
  }
}

TEST_F(QueltTemplate, UploadRetriesUpToThreeTimes) {
  struct Case {
    int status;  // forced answer to 'U'; -1 none
    int times;
    int32_t ferr;
    int tries;
  } cases[] = {
      {0x49, 2, 0, 3},
      {0x49, 3, FERR_CRC_SENDING, 3},
      {0x4A, 3, FERR_TIMEOUT_SENDING, 3},
      {0x47, 3, FERR_UNKNOWN, 3},
      {-1, 3, FERR_TIMEOUT, 3},
  };
  auto tmpl = Fs83::print(12, 500);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status << " x" << c.times);
    unit->clear_requests();
    load(tmpl);
    // Forced answers are used up one per try. With 0x49 twice, the third 'U' is answered normally
    // and ferr ends at 0; with three, no try is left.
    unit->next_status('U', c.status, c.times);
    quelt_put_finger(r, 56, 0);
    EXPECT_EQ(r->ferr, c.ferr);
    EXPECT_EQ(unit->count('U'), c.tries);
    // 'A' goes out once after an accepted upload and not at all when the three tries fail.
    EXPECT_EQ(unit->count('A'), c.ferr == 0 ? 1 : 0);
  }
}

TEST_F(QueltTemplate, StoringTheUploadedTemplate) {
  struct Case {
    const char* what;
    int a_status;  // forced answers to 'A'
    int a_times;
    bool user_exists;
    int32_t ferr;
    int adds, deletes;
  } cases[] = {
      {"stored", 0, 0, false, 0, 1, 0},
      {"unit full", 0x46, 1, false, FERR_DB_FULL, 1, 0},
      {"id in use is replaced", 0, 0, true, 0, 2, 1},
      {"id stays in use", 0x4E, 2, true, FERR_STORE_FAILED, 2, 2},
      {"refused", 0x47, 1, false, FERR_UNKNOWN, 1, 0},
  };
  auto tmpl = Fs83::print(13, 500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The unit keeps id 57 from an earlier case, which would turn a plain store into a
    // replacement. The log is cleared afterwards, so this delete is not counted.
    quelt_delete_all(r);
    if (c.user_exists) unit->add_user(57, Fs83::print(1));
    unit->clear_requests();
    if (c.a_times) unit->next_status('A', c.a_status, c.a_times);
    load(tmpl);
    r->fpcrc = 0;
    quelt_put_finger(r, 57, 0);
    EXPECT_EQ(r->ferr, c.ferr);
    EXPECT_EQ(unit->count('U'), 1);
    EXPECT_EQ(unit->count('A'), c.adds);
    // A unit that reports the id in use gets one 'H' and a second 'A'. When that 'A' is answered
    // with 0x4E too, another 'H' follows and the upload ends with FERR_STORE_FAILED: two adds, two
    // deletes.
    EXPECT_EQ(unit->count('H'), c.deletes);
    // fpcrc was set to 0 before the call, so it shows that the check value is written only when
    // the template was stored.
    EXPECT_EQ(r->fpcrc, c.ferr == 0 ? crc_from_100(tmpl) : 0u);
  }
}

TEST_F(QueltTemplate, AnEmptyTemplateDeletesTheUser) {
  unit->add_user(58, Fs83::print(1));
  r->fplen = 0;
  r->fpf = READER_TYPE_FS83;
  quelt_put_finger(r, 58, 0);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_FALSE(unit->user(58));
  EXPECT_EQ(unit->count('U'), 0);
  EXPECT_GE(unit->count('H'), 1);
  // The user is absent on the later tries too; still no error.
  EXPECT_EQ(unit->count('H'), 3);
}

TEST_F(QueltTemplate, DownloadOutcomes) {
  struct Case {
    int status;  // forced answer to 'T'
    int times;
    int32_t ferr;
    int tries;
  } cases[] = {
      {0x44, 1, FERR_READER_EMPTY, 1}, {0x4D, 1, FERR_USER_ABSENT, 1},
      {0x49, 3, FERR_CRC_SENDING, 3},  {0x4A, 1, 0, 2},
      {0x47, 3, FERR_UNKNOWN, 3},      {-1, 3, FERR_TIMEOUT, 3},
  };
  auto tmpl = Fs83::print(14, 300);
  unit->add_user(60, tmpl);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status << " x" << c.times);
    unit->clear_requests();
    // With the length cleared, 300 can only come from a fresh download, and 0 shows that a failed
    // one leaves no length behind.
    r->fplen = 0;
    unit->next_status('T', c.status, c.times);
    quelt_get_finger(r, 60);
    EXPECT_EQ(r->ferr, c.ferr);
    // 0x44 and 0x4D are final after one try. The other answers are tried again up to three times,
    // so a single 0x4A costs one extra 'T' and the download still succeeds.
    EXPECT_EQ(unit->count('T'), c.tries);
    EXPECT_EQ(r->fplen, c.ferr == 0 ? 300 : 0);
  }
  unit->clear_requests();
  quelt_get_finger(r, 61);
  EXPECT_EQ(r->ferr, FERR_USER_ABSENT) << "a user the unit does not hold";
}

// A reply that announces more template bytes than the record can hold,
// or a negative count, is refused without writing past the buffers; the
// next try then reads the template.
TEST_F(QueltTemplate, OversizedTemplateRepliesAreRefused) {
  auto tmpl = Fs83::print(15, 300);
  unit->add_user(62, tmpl);
  // 6285 is one byte more than the longest template read above. Two trailing bytes follow a
  // template, so -1 and -2 would give totals of 1 and 0, and 0x7FFFFFFF plus 2 no longer fits an
  // int32_t.
  for (int32_t announced : {6285, 100000, int32_t(0x7FFFFFFF), -1, -2}) {
    SCOPED_TRACE(announced);
    unit->mangle_next([announced](Bytes& b) {
      // The length sits in b[6] to b[9], low byte first: 6285 is 0x188D, sent as 8D 18 00 00.
      for (int k = 0; k < 4; ++k) b[6 + k] = uint8_t(uint32_t(announced) >> (8 * k));
      // The checksum is made right again after the change, so the reply can only be refused for
      // its length.
      unsigned s = 0;
      for (int k = 0; k < 11; ++k) s += b[k];
      b[11] = uint8_t(s);
    });
    unit->clear_requests();
    r->fplen = 0;
    quelt_get_finger(r, 62);
    EXPECT_EQ(unit->count('T'), 2);
    EXPECT_EQ(r->ferr, 0);
    EXPECT_EQ(r->fplen, 300);
    EXPECT_EQ(r->fpcrc, crc_from_100(tmpl));
  }
}

// Replies with arbitrary status, length and data: whatever the unit
// claims, the record's buffers are never overrun and the outcome is one of
// the download's codes.
TEST_F(QueltTemplate, ArbitraryRepliesStayInsideTheRecord) {
  unit->add_user(64, Fs83::print(17, 200));
  // The fixed seed gives the same replies on every run, so a failing round can be repeated.
  std::mt19937 rng(20261218);
  const std::set<int32_t> outcomes = {0,  FERR_READER_EMPTY, FERR_USER_ABSENT, FERR_CRC_SENDING,
                                      FERR_TIMEOUT_SENDING, FERR_UNKNOWN, FERR_COMMS};
  for (int i = 0; i < 150; ++i) {
    uint8_t status = uint8_t(rng() % 2 ? 0x40 : rng());
    int32_t announced = int32_t(rng() % 7000) - 10;
    // A length that would fit is followed by that many bytes plus the two trailing ones, 302 for
    // 300. Any other length, such as -3 or 6500, gets 0 to 63 bytes.
    size_t sent = announced >= 0 && announced <= 6284 ? size_t(announced) + 2 : rng() % 64;
    Bytes data(sent);
    for (auto& c : data) c = uint8_t(rng());
    unit->mangle_next([status, announced, data](Bytes& b) {
      // Cuts the real reply down to its header, so that only the random data follows it.
      b.resize(13);
      b[10] = status;
      for (int k = 0; k < 4; ++k) b[6 + k] = uint8_t(uint32_t(announced) >> (8 * k));
      unsigned sum = 0;
      for (int k = 0; k < 11; ++k) sum += b[k];
      b[11] = uint8_t(sum);
      b.insert(b.end(), data.begin(), data.end());
    });
    quelt_get_finger(r, 64);
    ASSERT_TRUE(outcomes.count(r->ferr)) << r->ferr;
    ASSERT_GE(r->fplen, 0);
    ASSERT_LE(r->fplen, QUELT_FP_SIZE);
    ASSERT_LT(r->bufferplace, QUELT_BUFFER_SIZE);
  }
}

TEST_F(QueltTemplate, DeleteOneAndDeleteAll) {
  unit->add_user(70, Fs83::print(1));
  unit->add_user(71, Fs83::print(2));
  quelt_delete_finger(r, 70, 0, 0);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_FALSE(unit->user(70));
  quelt_delete_finger(r, 70, 0, 0);
  // Deleting a user who is absent is an error here, while the empty upload above passes over the
  // same answer.
  EXPECT_EQ(r->ferr, FERR_USER_ABSENT);
  unit->next_status('H', 0x47);
  quelt_delete_finger(r, 71, 0, 0);
  EXPECT_EQ(r->ferr, FERR_UNKNOWN);

  EXPECT_EQ(quelt_delete_all(r), 0);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_TRUE(unit->users().empty());
  unit->next_status('E', -1);
  // The return value stays 0 even when the unit is silent; for this family the failure shows only
  // in ferr.
  EXPECT_EQ(quelt_delete_all(r), 0);
  EXPECT_EQ(r->ferr, FERR_TIMEOUT);
  unit->next_status('E', 0x47);
  quelt_delete_all(r);
  EXPECT_EQ(r->ferr, FERR_UNKNOWN);
}

// Each byte renews the reply's deadline; a unit that trickles one byte at a
// time is still given up once the exchange's own limit has passed (here
// 3 s, while the whole reply would take about 4 s).
TEST_F(QueltTemplate, ATricklingReplyIsAbandoned) {
  unit->add_user(72, Fs83::print(1));
  // The 300 ms gaps are shorter than the 500 ms deadline for a byte, so only the limit on the
  // whole exchange can end this.
  unit->split_next(std::vector<size_t>(13, 1), 300);
  quelt_delete_finger(r, 72, 0, 0);
  EXPECT_EQ(r->ferr, FERR_TIMEOUT);
  EXPECT_EQ(r->error, QUELT_ERROR_TIMEOUT);
}

TEST_F(QueltTemplate, UserListCarriesIdsFlagsAndTemplateCrcs) {
  // The flags hold the level in bits 0 and 1 and identify in bit 2: 5 is level 1 with identify, 2
  // is level 2 without, 7 is level 3 with.
  unit->add_user(1, Fs83::print(1, 400), 5);
  unit->add_user(2, Fs83::print(2, 500), 2);
  unit->add_user(3, Fs83::print(3, 600), 7, 1);  // id with a high word
  for (int round = 0; round < 2; ++round) {
    fs83_get_list(r);
    int n = 0;
    for (fp_userlist* u = gfirstuser; u; u = u->next, ++n) {
      // The list runs against the order of adding: n = 0 is compared with users()[2], the user
      // added last.
      auto stored = unit->users()[size_t(2 - n)];  // newest node first
      EXPECT_EQ(uint32_t(u->idlow), stored.id);
      EXPECT_EQ(uint32_t(u->idhigh), stored.idhigh);
      EXPECT_EQ(u->type, stored.flags);
      EXPECT_EQ(u->seclevel, stored.flags & 3);
      EXPECT_EQ(u->identify, stored.flags >> 2);
      EXPECT_EQ(u->fpcrc, crc_from_100(stored.tmpl));
    }
    EXPECT_EQ(n, 3) << "each listing replaces the last";
  }
}
