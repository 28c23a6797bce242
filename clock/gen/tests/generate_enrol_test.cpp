// Card and finger enrolment dialogues: the variant each setting picks and
// the layout the record instructions rely on; on the interpreter once the
// card wait and the record instructions are registered.
#include <gtest/gtest.h>

#include "gen_fixture.h"
#include "generate_enrol.h"
#include "generate_writer.h"
#include "state_ins_register.h"
#include "state_interp.h"

namespace {

using gent::Board;
using gent::listing;
using gent::with_op;



// The setting is read while the sequence is generated, so each pass sets it first and then
// generates again. Code generated earlier would keep the variant it was built with.
TEST(EnrolSequences, StrictSettingPicksTheVariantAtGeneration) {
  Board b;
  for (int32_t strict : {0, 1}) {
    SCOPED_TRACE(strict);
    b.us->gd->strictFPEnroll = strict;
    ASSERT_EQ(state_generate_sequence(b.vm, STATE_SEQUENCE_ADD_CARD), 0);
    auto card = listing(b.vm);
    EXPECT_EQ(gent::texts(card).find("strictFPEnroll = 1") != std::string::npos, strict == 1);
    // Both sides are booleans, so one line covers both passes: with strict 0 at least one
    // ASSIGNCARD must be present, with strict 1 none.
    EXPECT_EQ(with_op(card, OP_ASSIGNCARD).empty(), strict == 1);
    ASSERT_EQ(state_generate_sequence(b.vm, STATE_SEQUENCE_ADD_FINGER_TO_CARD), 0);
    // Only the strict variant refuses with word 345.
    EXPECT_EQ(gent::texts(listing(b.vm)).find("|W345|") != std::string::npos, strict == 1);
    // This sequence number is strict by itself, so word 345 is expected in both passes, even with
    // the setting at 0.
    ASSERT_EQ(state_generate_sequence(b.vm, STATE_SEQUENCE_ADD_FINGER_TO_CARD_STRICT), 0);
    EXPECT_NE(gent::texts(listing(b.vm)).find("|W345|"), std::string::npos);
  }
}

// The card goes to the intake's xens: the typed text is copied into it
// only after ADDEMP, and the other-holder test compares cen with xens.
TEST(EnrolSequences, AddCardNamesTheEmployeeByTheIntakesNumber) {
  Board b;
  ASSERT_EQ(state_generate_sequence(b.vm, STATE_SEQUENCE_ADD_CARD), 0);
  auto all = listing(b.vm);
  auto addemp = with_op(all, OP_ADDEMP);
  // Exactly one ADDEMP is required because its position is the boundary that the writes to xens
  // are measured against below.
  ASSERT_EQ(addemp.size(), 1u);
  int writes = 0;
  for (const auto& i : all) {
    // Operand 0 is the destination of all three instructions, so this catches a copy into xens as
    // well as text appended to it.
    bool to_xens = (i.info->op == OP_COPYREG || i.info->op == OP_STRCATR || i.info->op == OP_STRCATC) &&
                   i.operands[0].value == STATE_REG_XENS;
    if (to_xens) {
      EXPECT_GT(i.pos, addemp[0].pos);
      writes++;
    }
  }
  EXPECT_EQ(writes, 1);
  bool compared = false;
  for (const auto& i : with_op(all, OP_IFREG_NE))
    compared |= i.operands[0].value == STATE_REG_CEN && i.operands[1].value == STATE_REG_XENS;
  EXPECT_TRUE(compared);
  // The enrolment failure screen names the catalogue item and loops back.
  bool enrol_failed = false;
  for (const auto& i : with_op(all, OP_MESSAGEB)) enrol_failed |= i.operands[1].value == MSG_ENROL_FAILED;
  EXPECT_TRUE(enrol_failed);
  auto t = with_op(all, OP_TIMEOUT);
  ASSERT_FALSE(t.empty());
  // The first TIMEOUT in listing order is the one checked: 44000 ms, so 44 s.
  EXPECT_EQ(t[0].operands[0].value, 44000);
}

TEST(EnrolSequences, PhotosAreNamedCardESerialTime) {
  Board b;
  for (int32_t n : {STATE_SEQUENCE_ADD_CARD, STATE_SEQUENCE_ADD_FINGER_TO_CARD,
                    STATE_SEQUENCE_ADD_FINGER_TO_CARD_STRICT}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(state_generate_sequence(b.vm, n), 0);
    auto all = listing(b.vm);
    auto cam = with_op(all, OP_CAMCAPTURE);
    ASSERT_EQ(cam.size(), 1u);
    EXPECT_EQ(cam[0].operands[0].value, 3);
    EXPECT_EQ(cam[0].operands[1].value, 0);
    int32_t name = cam[0].operands[2].value;
    std::vector<std::string> parts;
    // Replays the listing up to CAMCAPTURE to rebuild the photo name. CLRREG drops what was
    // gathered so far, so only the last build of the name register counts. Jumps are not followed,
    // so the name has to be built in one straight run.
    for (const auto& i : all) {
      if (i.pos >= cam[0].pos || i.operands[0].value != name) continue;
      if (i.info->op == OP_CLRREG) parts.clear();
      if (i.info->op == OP_STRCATR) parts.push_back("r" + std::to_string(i.operands[1].value));
      if (i.info->op == OP_STRCATC) parts.push_back(gent::text_of(i, 1));
    }
    // Adding a card keeps the card number in ax, the two finger sequences keep it in ex.
    int32_t card = n == STATE_SEQUENCE_ADD_CARD ? STATE_REG_AX : STATE_REG_EX;
    // The pieces must match one by one: "-E-" has to be a single STRCATC, as "-E" followed by "-"
    // would give six parts instead of five.
    std::vector<std::string> want{"r" + std::to_string(card), "-E-", "r" + std::to_string(STATE_REG_SERIAL),
                                  "-", "r" + std::to_string(STATE_REG_CLOCK)};
    EXPECT_EQ(parts, want);
  }
}

TEST(EnrolSequences, DeleteCardWaitsInCardMode) {
  Board b;
  ASSERT_EQ(state_generate_sequence(b.vm, STATE_SEQUENCE_DEL_CARD), 0);
  auto all = listing(b.vm);
  auto waits = with_op(all, OP_WAITC);
  // An empty list has to stop the test here, since waits.back() below needs an element.
  ASSERT_FALSE(waits.empty());
  const decode_instruction* mode = nullptr;
  for (const auto& i : all) {
    // Stopping at the last WAITC leaves mode on the nearest SETREG of inm listed before it, so an
    // earlier mode that was overwritten does not count.
    if (i.pos == waits.back().pos) break;
    if (i.info->op == OP_SETREG && i.operands[0].value == STATE_REG_INM) mode = &i;
  }
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->operands[1].value, STATE_INPUT_MODE_CARD);
}

TEST(EnrolSequences, AddFingerWithoutReaderEndsOnError58) {
  state_ins_register_all();
  Board b;
  b.us->gd->EmpCount = 0;
  b.vm->reg->fp = 0;
  b.generate(STATE_SEQUENCE_ADD_FINGER_TO_CARD);
  EXPECT_TRUE(b.showed("W358"));
  // The sequence must also end by itself, which shows as the code being unloaded from the vm.
  EXPECT_TRUE(b.run_until([&] { return b.vm->code == nullptr; }, 3000));
}

TEST(EnrolSequences, DeleteCardOfAnUnknownCard) {
  state_ins_register_all();
  // The skip returns from the test at the first opcode without a handler, so only that one is
  // named.
  for (uint8_t op : {OP_WAITC, OP_DELCARD})
    if (state_get_handler(op) == nullptr)
      GTEST_SKIP() << "no handler for " << opcode_by_number(op)->mnemonic;
  Board b;
  b.us->gd->EmpCount = 0;
  b.generate(STATE_SEQUENCE_DEL_CARD);
  b.card(5555);
  EXPECT_TRUE(b.showed("W328"));
}

}  // namespace
