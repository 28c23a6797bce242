// Fingerprint templates: the card.fp text form, stores and verified loads
// against simulated FS83 units, the comparison, the drops, and hand-made
// unit records of families without a simulated unit here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "clock_main.h"
#include "ins_fixture.h"
#include "libquelt.h"
#include "simreader.h"
#include "sqlbits_finger.h"
#include "sqlbits_settings.h"
#include "platform/timebase.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The buffer gets one byte beyond the computed length, and the string is then cut to the count
// that the encoder returned.
std::string encode(const Bytes& p_bytes) {
  std::string out(size_t(sqlbits_encoded_length(p_bytes.data(), int32_t(p_bytes.size()))) + 1, '\0');
  int32_t n = sqlbits_encode_db(out.data(), p_bytes.data(), int32_t(p_bytes.size()));
  out.resize(size_t(n));
  return out;
}

// Sixteen bytes of 0xEE follow the p_size bytes on offer. The first of them must be unchanged
// after the call, which catches a decoder that writes one byte too far.
Bytes decode(const std::string& p_text, int32_t p_len, int32_t p_size = SQLBITS_FP_MAX) {
  Bytes out(size_t(p_size) + 16, 0xEE);
  int32_t n = sqlbits_decode_db(out.data(), p_text.c_str(), p_len, p_size);
  EXPECT_EQ(out[size_t(p_size)], 0xEE) << "wrote past the buffer";
  out.resize(size_t(n));
  return out;
}

Bytes bytes_of(const std::string& p_text) { return Bytes(p_text.begin(), p_text.end()); }

TEST(FingerText, EveryByteValueRoundTrips) {
  Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(uint8_t(b));
  std::string text = encode(all);
  // Five of the 256 values become two-character pairs and the rest stay single, hence 256 + 5 =
  // 261 characters.
  EXPECT_EQ(text.size(), 256u + 5u);
  // The explicit length 4 makes the NUL part of the search set. The per cent sign is not in it,
  // because it starts each pair and so must appear in the text.
  EXPECT_EQ(text.find_first_of(std::string("\"';\0", 4)), std::string::npos);
  EXPECT_EQ(decode(text, int32_t(text.size())), all);
}

TEST(FingerText, DecodingCases) {
  struct Case {
    std::string text;
    int32_t len;
    Bytes want;
  } cases[] = {
      {"%6x", 3, bytes_of("%6x")},             // not a pair: both stay
      {"ab%", 3, bytes_of("ab%")},             // trailing per cent
      {"ab%1", 3, bytes_of("ab%")},            // the pair's digit lies beyond fpl
      {"%1%2%3%4%5", 10, Bytes{0x00, 0x22, 0x25, 0x27, 0x3B}},
      {"%0%9", 4, bytes_of("%0%9")},
      {"abcd", 40, bytes_of("abcd")},          // fpl beyond the text's end
      {"abcd", 2, bytes_of("ab")},
      {"abcd", -3, Bytes{}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text, c.len), c.want) << c.text << " " << c.len;
  std::string many(7000, 'A');
  // Plain characters decode one to one, so 7000 of them would give 7000 bytes; the result stops at
  // the buffer size, first the default and then 10.
  EXPECT_EQ(decode(many, 7000).size(), 6300u);
  EXPECT_EQ(decode(many, 7000, 10).size(), 10u);
}

// A template with every byte value that needs a pair.
Bytes sample(int p_seed, size_t p_len = 498) {
  Bytes t = simreader::Fs83::print(p_seed, p_len);
  const uint8_t special[] = {0x00, 0x22, 0x25, 0x27, 0x3B};
  // The special values go to offsets 120, 127, 134, 141 and 148. A template of 120 bytes or fewer
  // gets none of them, so the 50-byte sample used further down stays as print() made it.
  for (size_t i = 0; i < 5 && 120 + i * 7 < t.size(); ++i) t[120 + i * 7] = special[i];
  return t;
}

// This is the shared bench of the finger tests. It owns every reader record that open() and
// hand_made() return, so tests use these pointers without freeing them.
struct Units : ins::Bench {
  testkit::LogCapture logs;
  int saved_debug = gLog_Debug;
  std::vector<fp_reader*> owned;

  Units() {
    // The scales are process-wide settings that shorten the waits of retries and power cycles; the
    // destructor puts them back to 1.0 for the tests that follow.
    quelt_set_time_scale(0.05);
    clock_set_time_scale(0.005);
    gLog_Debug = 1;
    // The line starts at 1, so a test can check that a power cycle has brought it back up.
    root.write_file("/sys/class/gpio/pioC29/value", "1\n");
  }
  ~Units() {
    // The boards' reader pointers are cleared before the records are freed, so the base class,
    // which is destroyed after this body, finds no dangling pointer.
    for (int a = 1; a <= 4; ++a) us->dvm[a]->fpreader1 = us->dvm[a]->fpreader2 = nullptr;
    for (fp_reader* r : owned) free(r);
    quelt_set_time_scale(1.0);
    clock_set_time_scale(1.0);
    gLog_Debug = saved_debug;
  }
  fp_reader* open(int p_port, int p_id) {
    fp_reader* r =
        quelt_init_reader(p_port, READER_TYPE_FS83 | READER_MODE_IDENTIFY, p_id, 0, 0, 0, 0);
    EXPECT_NE(r, nullptr);
    if (r) owned.push_back(r);
    return r;
  }
  // A record of a family without a unit on a line: every exchange is a no-op.
  fp_reader* hand_made(int32_t p_type) {
    // calloc() leaves every other field zero, so the record starts with no template and no length.
    auto* r = static_cast<fp_reader*>(calloc(1, sizeof(fp_reader)));
    r->type = p_type;
    r->readerid = READER_ID_UNIT1;
    owned.push_back(r);
    return r;
  }
  void card(uint32_t p_lcn, const std::string& p_en, const Bytes& p_tmpl, int32_t p_fpf,
            int p_cnv = 1, long long p_deleted = 0) {
    // The row's fpl is the length of the encoded text, not of the template: a 498-byte template
    // with five paired bytes is stored with 503.
    std::string fp = encode(p_tmpl);
    sql("insert or replace into card (lcn, scn, en, fp, fpl, fpf, cnv, deleted, fpsec) values (" +
        std::to_string(p_lcn) + ", '" + std::to_string(p_lcn) + "', '" + p_en + "', '" + fp +
        "', " + std::to_string(fp.size()) + ", " + std::to_string(p_fpf) + ", " +
        std::to_string(p_cnv) + ", " + std::to_string(p_deleted) + ", 1);");
  }
  Bytes stored(uint32_t p_lcn) {
    // Text and length both come from the row, so a wrong fpl shows up as a wrong template here.
    std::string fp = text("select fp from card where lcn = " + std::to_string(p_lcn));
    return decode(fp, int32_t(value("select fpl from card where lcn = " + std::to_string(p_lcn))));
  }
};

// The value serves as a unit's type and as a card's fpf, which is what makes the two match in the
// load tests.
const int32_t kFs83 = READER_TYPE_FS83 | READER_MODE_IDENTIFY;

TEST(FingerStore, StoresTheUnitsTemplateAndMarksTheCard) {
  Units b;
  fp_reader* r = b.hand_made(kFs83);
  Bytes t = sample(7);
  memcpy(r->fp, t.data(), t.size());
  r->fplen = int32_t(t.size());
  // The three rows differ in what a store may change: 555 is marked deleted with cnv 0, 556
  // already has cnv 2, and 2147483653 is 2^31 + 5, which would turn negative in a signed 32-bit
  // number.
  b.sql("insert into card (lcn, scn, en, cnv, deleted) values (555, '555', 'E1', 0, 99);"
        "insert into card (lcn, scn, en, cnv) values (556, '556', 'E2', 2);"
        "insert into card (lcn, scn, en, cnv) values (2147483653, 'big', 'E3', 0);");
  EXPECT_EQ(sqlbits_store_finger(b.vm, r, 555, 0), 0);
  EXPECT_EQ(b.stored(555), t);
  size_t pairs = 0;
  // The generated part of the template may hold such bytes by chance, so they are counted instead
  // of assuming the five placed by sample().
  for (uint8_t c : t) pairs += (c == 0x00 || c == 0x22 || c == 0x25 || c == 0x27 || c == 0x3B);
  const long long fpl = (long long)(t.size() + pairs);
  EXPECT_GE(pairs, 5u);
  EXPECT_EQ(b.value("select fpl from card where lcn = 555"), fpl);
  EXPECT_EQ(b.value("select fpf from card where lcn = 555"), kFs83);
  // One number checks four columns: cnv 1 gives 1000, pc 2 gives 20, and deleted and fpcrc add 0.
  // The earlier deleted value 99 is therefore gone after the store.
  EXPECT_EQ(b.value("select cnv*1000 + pc*10 + deleted + fpcrc from card where lcn = 555"), 1020);
  EXPECT_EQ(sqlbits_store_finger(b.vm, r, 556, 0), 0);
  // The store raised card 555 from 0 to 1, but a cnv that is already 2 is kept.
  EXPECT_EQ(b.value("select cnv from card where lcn = 556"), 2);
  // Numbers from 2^31 are cards of their own, not negative ones.
  EXPECT_EQ(sqlbits_store_finger(b.vm, r, 2147483653u, 1), 0);
  EXPECT_EQ(b.value("select fpl from card where lcn = 2147483653"), fpl);
  // With 1 as the last argument the cnv of 0 stays, whereas the same store with 0 set card 555 to
  // 1.
  EXPECT_EQ(b.value("select cnv from card where lcn = 2147483653"), 0) << "a repeat store";
  // No row to store into is a failure.
  EXPECT_EQ(sqlbits_store_finger(b.vm, r, 999, 0), 1);
  EXPECT_EQ(sqlbits_store_finger(b.vm, nullptr, 555, 0), -1);
  EXPECT_EQ(b.vm->reg->err, STATE_ERROR_INVALID_VALUE);
  // With altdb set the store is refused with its own error code, although reader and card are
  // valid. The flag is reset afterwards because the bench is still in use.
  b.us->gd->altdb = 1;
  EXPECT_EQ(sqlbits_store_finger(b.vm, r, 555, 0), -1);
  EXPECT_EQ(b.vm->reg->err, STATE_ERROR_NO_DATABASE_FINGER);
  b.us->gd->altdb = 0;
}

TEST(FingerLoad, VerifiedLoadsIntoAnFs83Unit) {
  Units b;
  // The simulated unit has to exist before open(), since the reader is initialised against the
  // line it answers on.
  simreader::Fs83 unit("/dev/ttyS0");
  fp_reader* r = b.open(0, READER_ID_UNIT1);
  ASSERT_NE(r, nullptr);
  b.card(555, "E1", sample(1), kFs83);
  b.card(556, "E2", sample(2), kFs83);
  b.card(557, "", sample(3), kFs83);               // no holder: not in a full load
  b.card(558, "E4", sample(4), kFs83, 1, 1234);    // deleted
  b.card(559, "E5", Bytes{}, kFs83);               // no template
  // Here -1 asks for a full load. Of the five cards just 555 and 556 have a holder, a template and
  // no deleted mark, so the unit ends with two users.
  EXPECT_EQ(sqlbits_read_finger(b.vm, r, -1), 0);
  auto users = unit.users();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(unit.user(555)->tmpl, sample(1));
  EXPECT_EQ(unit.user(556)->tmpl, sample(2));
  // One card; a card without template counts as done.
  EXPECT_EQ(sqlbits_read_finger(b.vm, r, 557), 0);
  EXPECT_TRUE(unit.user(557).has_value());
  EXPECT_EQ(sqlbits_read_finger(b.vm, r, 559), 0);
  EXPECT_EQ(sqlbits_read_finger(b.vm, r, 4242), 0) << "no such card";
  EXPECT_EQ(sqlbits_read_finger(b.vm, nullptr, 555), -1);
  EXPECT_FALSE(b.logs.contains("No CRC match"));
}

TEST(FingerLoad, ReadBacksThatNeverMatchRetryAndPowerCycle) {
  Units b;
  simreader::Fs83 unit("/dev/ttyS0");
  fp_reader* r = b.open(0, READER_ID_UNIT1);
  ASSERT_NE(r, nullptr);
  b.card(555, "E1", sample(1), kFs83, -1);
  unit.damage_reads(3);
  // Requests from opening the unit are dropped, so the count below covers this load alone.
  unit.clear_requests();
  EXPECT_EQ(sqlbits_read_finger(b.vm, r, 555), -1);
  // Each try sends one such request, so the count of three is the number of tries for one card.
  EXPECT_EQ(unit.count('T'), 3);
  EXPECT_TRUE(b.logs.contains("ERROR! Sending Fingerprint to FP Reader. No CRC match. Card 555. "));
  // Giving up on the card after three damaged reads leaves two of these log lines; the run with
  // two damaged reads at the end of this test leaves none.
  EXPECT_EQ(b.logs.count("power cycle low"), 2);
  EXPECT_EQ(b.root.read_file("/sys/class/gpio/pioC29/value").substr(0, 1), "1");
  EXPECT_EQ(b.value("select cnv from card where lcn = 555"), -1) << "a load leaves the mark";
  // A failed card fails the load even when a later one verifies.
  b.card(556, "E2", sample(2), kFs83, -1);
  b.logs.clear();
  // Card 555 uses up the three damaged reads, so 556 is read back intact and verifies. The load by
  // -2, which takes the cards with a negative cnv, still returns -1.
  unit.damage_reads(3);
  EXPECT_EQ(sqlbits_read_finger(b.vm, r, -2), -1);
  EXPECT_EQ(unit.user(556)->tmpl, sample(2));
  EXPECT_EQ(b.logs.count("No CRC match"), 1);
  // Two damaged reads: the third try verifies, no power cycle.
  b.logs.clear();
  unit.damage_reads(2);
  EXPECT_EQ(sqlbits_read_finger(b.vm, r, 555), 0);
  EXPECT_EQ(b.logs.count("power cycle low"), 0);
}

TEST(FingerLoad, AUnitThatStaysDeadEndsTheLoad) {
  Units b;
  simreader::Fs83 unit("/dev/ttyS0");
  fp_reader* r = b.open(0, READER_ID_UNIT1);
  ASSERT_NE(r, nullptr);
  for (uint32_t c = 600; c < 606; ++c) b.card(c, "E", sample(int(c)), kFs83, -1);
  // The number is far above what the tries can use, so the unit does not recover during this load.
  unit.damage_reads(1000);
  finger_outcome out;
  EXPECT_EQ(sqlbits_read_finger_outcome(b.vm, r, -2, &out), -1);
  EXPECT_FALSE(out.complete);
  // All six cards are reported as failed, although the log shows that just two were tried. A
  // caller can thus leave the marks of the untried cards standing.
  EXPECT_EQ(out.failed.size(), 6u);
  EXPECT_EQ(b.logs.count("power cycle low"), 2) << "one cycle, then the next card failed too";
  EXPECT_EQ(b.logs.count("No CRC match"), 2);
}

TEST(FingerCompare, RepairsMissingAndDifferentCopiesAndPullsMarkedOnes) {
  Units b;
  simreader::Fs83 unit("/dev/ttyS0");
  fp_reader* r = b.open(0, READER_ID_UNIT1);
  ASSERT_NE(r, nullptr);
  b.card(555, "E1", sample(1), kFs83);  // missing from the unit
  b.card(556, "E2", sample(2), kFs83);  // the unit's copy differs
  b.card(557, "E3", sample(3), kFs83);  // equal
  b.card(558, "E4", Bytes{'x'}, kFs83);
  // An fpl of -1 marks a card whose template is to be fetched from the unit. The helper writes the
  // encoded length, so the mark needs its own update.
  b.sql("update card set fpl = -1, fp = '' where lcn = 558;");  // pull from the unit
  b.card(559, "E5", sample(9), READER_TYPE_VIRDI, -3);           // other family
  // The unit holds a template under the right number but with other contents, so a check by card
  // number alone would miss it.
  unit.add_user(556, sample(20));
  unit.add_user(557, sample(3));
  unit.add_user(558, sample(8));
  EXPECT_EQ(sqlbits_sync_fingers(b.vm, r), 0);
  EXPECT_EQ(unit.user(555)->tmpl, sample(1));
  EXPECT_EQ(unit.user(556)->tmpl, sample(2));
  // The copy went the other way here: the row had no template and now holds the unit's. The pc
  // value 2 below is the one a direct store leaves as well.
  EXPECT_EQ(b.stored(558), sample(8));
  EXPECT_EQ(b.value("select pc from card where lcn = 558"), 2);
  // A card of another family is not sent to this unit, yet its pending mark is cleared by turning
  // -3 into 3.
  EXPECT_EQ(b.value("select cnv from card where lcn = 559"), 3);
  EXPECT_FALSE(unit.user(559).has_value());
  EXPECT_TRUE(b.logs.contains("template Data Missing for card 555"));
  EXPECT_TRUE(b.logs.contains("template Data Mismatch for card 556"));
  EXPECT_FALSE(b.logs.contains("for card 557"));
}

TEST(FingerDrop, CardsWithoutHolderAndDeletedPendingCardsLeaveTheUnits) {
  Units b;
  simreader::Fs83 u1("/dev/ttyS0");
  simreader::Fs83 u2("/dev/ttyS3");
  // Both readers are attached to the board, because the drop takes just the board and has to reach
  // its units from there.
  b.vm->fpreader1 = b.open(0, READER_ID_UNIT1);
  b.vm->fpreader2 = b.open(3, READER_ID_UNIT2);
  ASSERT_TRUE(b.vm->fpreader1 && b.vm->fpreader2);
  for (auto* u : {&u1, &u2})
    for (uint32_t c : {555u, 556u, 557u}) u->add_user(c, sample(int(c)));
  b.card(555, "", sample(555), kFs83);               // holder gone
  b.card(556, "E2", sample(556), kFs83, -1, 1234);   // deleted, pending
  b.card(557, "E3", sample(557), kFs83);
  // This call removes the card without holder from both units, but leaves 556, which is deleted
  // and still pending; that one goes with the call for a single reader below.
  EXPECT_EQ(sqlbits_sync_delete_fingers(b.vm), 0);
  for (auto* u : {&u1, &u2}) {
    EXPECT_FALSE(u->user(555).has_value());
    EXPECT_TRUE(u->user(556).has_value());
  }
  // The row loses its template along with the units, so a later load cannot bring the finger back.
  EXPECT_EQ(b.value("select fpl + fpf from card where lcn = 555"), 0);
  EXPECT_EQ(b.value("select fpl > 0 from card where lcn = 557"), 1);
  EXPECT_EQ(sqlbits_delete_fingers(b.vm, b.vm->fpreader2), 0);
  EXPECT_FALSE(u2.user(556).has_value());
  EXPECT_TRUE(u1.user(556).has_value());
  EXPECT_TRUE(u2.user(557).has_value());
  // The pending load drops each card before loading it.
  u1.clear_requests();
  b.sql("update card set cnv = -1 where lcn = 557;");
  EXPECT_EQ(sqlbits_read_finger(b.vm, b.vm->fpreader1, -2), 0);
  // Card 556 is pending too, but it is deleted, so a single drop request for 557 is expected.
  EXPECT_EQ(u1.count('H'), 1);
  EXPECT_EQ(u1.user(557)->tmpl, sample(557));
  // The load leaves the mark at -1; it takes this separate call to turn it into 1.
  EXPECT_EQ(sqlbits_update_cnv(b.vm, 557), 0);
  EXPECT_EQ(b.value("select cnv from card where lcn = 557"), 1);
}

// Records of the Virdi, Lumidigm and GTM5 families, built by hand: the
// family is chosen from template and unit type, and what would go to the
// unit is left in its record.
TEST(FingerFamilies, HandMadeRecordsChooseTheirFamily) {
  Units b;
  Bytes lumi(300, 0x41);
  lumi[0] = 7;  // group 7 as stored
  const char id[] = "user-7";
  // sizeof includes the NUL, so the id that starts at byte 4 is terminated within its 32 bytes.
  memcpy(lumi.data() + 4, id, sizeof id);
  Bytes long_id = lumi;
  // Bytes 4 to 35 are overwritten, which removes that NUL and leaves an id of the full 32
  // characters.
  memset(long_id.data() + 4, 'u', 32);  // no NUL within 32 bytes
  // The sent field tells whether the template should reach the unit's record. The rows with false
  // cover an over-long id, templates too short for their layout, and templates that do not match
  // the unit's family.
  struct Case {
    const char* name;
    int32_t unit;
    int32_t fpf;
    Bytes tmpl;
    bool sent;
  } cases[] = {
      {"Virdi", 0x111, 0x111, sample(1, 400), true},
      {"GTM5", 0x140, 0x140, sample(2, 504), true},
      {"Lumidigm", 0x121, 0x121, lumi, true},
      {"Lumidigm 32-character id", 0x121, 0x121, long_id, false},
      {"Virdi shorter than its layout", 0x111, 0x111, sample(3, 50), false},
      {"GTM5 shorter than its layout", 0x140, 0x140, Bytes{1, 2, 3}, false},
      {"FS83 template, Virdi unit", 0x111, kFs83, sample(4), false},
      {"Virdi template, GTM5 unit", 0x140, 0x111, sample(5, 400), false},
  };
  uint32_t lcn = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fp_reader* r = b.hand_made(c.unit);
    // The number is raised before use, so the cards are 701 to 708, and each starts pending with
    // -4.
    b.card(++lcn, "E", c.tmpl, c.fpf, -4);
    b.logs.clear();
    // A sent template cannot be read back from a hand-made record, so the load fails. A card that
    // does not suit the unit is skipped and counts as success.
    EXPECT_EQ(sqlbits_read_finger(b.vm, r, int32_t(lcn)), c.sent ? -1 : 0)
        << "a hand-made unit never confirms";
    EXPECT_EQ(b.logs.count("No CRC match"), c.sent ? 1 : 0);
    EXPECT_EQ(b.logs.count("power cycle low"), 0) << "only FS83 units are power-cycled";
    EXPECT_EQ(b.value("select cnv from card where lcn = " + std::to_string(lcn)), c.sent ? -4 : 4)
        << "a skipped card's mark clears";
    if (c.sent) {
      EXPECT_EQ(r->fpf, c.fpf);
    }
    // The vectors are compared by content, which picks the one row with the over-long id.
    if (c.tmpl == long_id) {
      EXPECT_TRUE(b.logs.contains("UserID too long (32). Card: " + std::to_string(lcn)));
    }
  }
  // The Lumidigm template went out with group 1; the row keeps group 7.
  fp_reader* r = b.hand_made(0x121);
  b.card(800, "E", lumi, 0x121);
  // The return value is ignored because this record cannot confirm; what counts is the template
  // left in it.
  sqlbits_read_finger(b.vm, r, 800);
  ASSERT_EQ(r->fplen, 300);
  EXPECT_EQ(r->fp[0], 1);
  // Together with the 1 in the first byte, three zero bytes show that the group is replaced as a
  // whole four-byte field.
  EXPECT_EQ(r->fp[1] | r->fp[2] | r->fp[3], 0);
  EXPECT_EQ(b.stored(800)[0], 7);
}

}  // namespace

namespace {

// The PC's requests in thisdev.refreshdb, on two boards with a unit each.
struct Refresh : Units {
  // Both units are members, so they are constructed after the bench and before the constructor
  // body opens the readers. On the way out they go first, and the readers are freed by the base
  // class.
  simreader::Fs83 a{"/dev/ttyS1"};
  simreader::Fs83 c{"/dev/ttyS3"};
  Refresh() {
    us->dvm[1]->fpreader1 = open(1, READER_ID_UNIT1);
    us->dvm[2]->fpreader1 = open(3, READER_ID_UNIT1);
  }
  void request(int p_bits) {
    // The request is a bit mask in the table, as the PC would write it, and the refresh call finds
    // it there.
    sql("update thisdev set refreshdb = " + std::to_string(p_bits));
    sqlbits_dbrefresh(vm, int64_t(timebase_now()) - 20);
  }
  std::vector<uint32_t> ids(const simreader::Fs83& p_unit) const {
    std::vector<uint32_t> out;
    for (const auto& u : p_unit.users()) out.push_back(u.id);
    // Sorting lets the tests compare whole lists without relying on the order in which a unit
    // keeps its users.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(FingerRefresh, PartialLoadOnEveryBoardThenTheMarksClear) {
  Refresh b;
  b.card(500, "E1", sample(500), kFs83);
  b.card(501, "E2", sample(501), kFs83, -4, 99);  // soft-deleted
  b.card(502, "E3", sample(902), kFs83, -1);      // template changed
  for (auto* u : {&b.a, &b.c})
    for (uint32_t id : {500u, 501u, 502u}) u->add_user(id, sample(int(id)));
  // Board 2's unit never confirms: its marks must stay.
  b.c.damage_reads(1000);
  b.request(DBF5_FP_PARTIAL_SYNC);
  // Card 501 is dropped and 502 is replaced. Card 500 has no pending mark and stays as it was.
  EXPECT_EQ(b.ids(b.a), (std::vector<uint32_t>{500, 502}));
  EXPECT_EQ(b.a.user(502)->tmpl, sample(902));
  // The damage affects read-backs alone, so the drop still works on board 2, and the mark of 501
  // can change from -4 to 4.
  EXPECT_FALSE(b.c.user(501).has_value());
  EXPECT_EQ(b.value("select cnv from card where lcn = 501"), 4) << "dropped everywhere";
  // Board 1 holds the new template by now, but a mark is cleared only after every board has taken
  // the card; otherwise board 2 would not be tried again.
  EXPECT_EQ(b.value("select cnv from card where lcn = 502"), -1) << "board 2 did not take it";
  b.c.damage_reads(0);
  // The PC marks card 500 while the units are being loaded: that mark stays.
  std::string path = b.dbpath;
  // The hook runs in the middle of an exchange with the unit, which puts the update between the
  // choice of cards and the clearing of marks. It opens the database by path, as a separate
  // connection.
  b.a.mangle_next([path](simreader::Bytes&) {
    testkit::Db(path).exec("update card set cnv = -1 where lcn = 500;");
  });
  b.request(DBF5_FP_PARTIAL_SYNC);
  EXPECT_EQ(b.c.user(502)->tmpl, sample(902));
  EXPECT_EQ(b.value("select cnv from card where lcn = 502"), 1);
  // Clearing all negative marks at the end would have lost this one, and the card would not be
  // loaded at the next request.
  EXPECT_EQ(b.value("select cnv from card where lcn = 500"), -1);
  // The request bit is taken back, so the same work is not done again.
  EXPECT_EQ(b.value("select refreshdb from thisdev"), 0);
}

TEST(FingerRefresh, FullLoadMakesEveryStoreTheAssignedCards) {
  Refresh b;
  b.card(500, "E1", sample(500), kFs83);
  b.card(502, "E3", sample(502), kFs83, -2);
  b.card(503, "", sample(503), kFs83);             // no holder
  b.card(504, "E4", sample(504), kFs83, 1, 99);    // deleted
  for (auto* u : {&b.a, &b.c}) {
    // User 77 has no card row at all and 504 is a deleted card, so a full load has to remove both
    // instead of just adding what is missing.
    u->add_user(77, sample(77));
    u->add_user(504, sample(504));
  }
  b.request(DBF5_FP_FULL_SYNC);
  for (auto* u : {&b.a, &b.c}) {
    EXPECT_EQ(b.ids(*u), (std::vector<uint32_t>{500, 502}));
    EXPECT_EQ(u->user(502)->tmpl, sample(502));
  }
  EXPECT_EQ(b.value("select cnv from card where lcn = 502"), 2);
  // Cards that cannot be read: no unit is emptied.
  b.sql("alter table card rename to card_gone;");
  b.request(DBF5_FP_FULL_SYNC);
  EXPECT_EQ(b.ids(b.a), (std::vector<uint32_t>{500, 502}));
  b.sql("alter table card_gone rename to card;");
}

TEST(FingerRefresh, ComparisonRepairsAndPullsOnTheFirstBoard) {
  Refresh b;
  b.card(500, "E1", sample(500), kFs83);
  b.card(505, "E5", Bytes{'x'}, kFs83);
  b.sql("update card set fpl = -1, fp = '' where lcn = 505;");
  b.a.add_user(505, sample(505));
  b.a.add_user(500, sample(500));
  // Removed behind the terminal's back.
  quelt_delete_finger(b.us->dvm[1]->fpreader1, 500, -1, 0);
  ASSERT_FALSE(b.a.user(500).has_value());
  b.request(DBF5_FP_CHECK_SYNC);
  EXPECT_EQ(b.a.user(500)->tmpl, sample(500));
  EXPECT_EQ(b.stored(505), sample(505));
  // Card 500 belongs on board 2 as well, but its unit started empty and stays so.
  EXPECT_TRUE(b.c.users().empty()) << "only the first board compares";
}

}  // namespace
