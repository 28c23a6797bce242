// Emission into a bounded buffer, and the decoder's checks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "decode.h"
#include "emit.h"
#include "opcodes.h"
#include "testkit/testkit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Script = std::function<void(state_code_buffer*, int32_t*)>;

// Runs an emission script into a buffer of p_alloclen bytes followed by a
// guard area; returns the bytes inside the buffer and the final position.
struct Emitted {
  Bytes inside;
  // Counts the bytes the script needed, so it can be larger than the size of inside when the
  // buffer was too small.
  int32_t pos = 0;
  bool guard_intact = true;
};

// Lays out one block as p_alloclen buffer bytes followed by 64 guard bytes, and tells the emitter
// only about the first part. A write past the end therefore lands in memory the test owns and can
// inspect.
Emitted run(const Script& p_script, int32_t p_alloclen) {
  const int kGuard = 64;
  std::vector<uint8_t> mem((size_t)p_alloclen + kGuard, 0xA5);
  // Only the buffer part is zeroed. The guard keeps its 0xA5 pattern, which the loop after the
  // script compares byte by byte.
  for (int32_t i = 0; i < p_alloclen; i++) mem[(size_t)i] = 0;
  state_code_buffer buf{mem.data(), p_alloclen};
  Emitted r;
  p_script(&buf, &r.pos);
  r.inside.assign(mem.begin(), mem.begin() + p_alloclen);
  // The &= makes a mismatch stick: once one guard byte differs, later intact bytes cannot turn the
  // flag true again.
  for (int i = 0; i < kGuard; i++) r.guard_intact &= mem[(size_t)p_alloclen + i] == 0xA5;
  return r;
}

// For scripts expected to fit in 8192 bytes. The zero padding behind the final position is
// dropped, so the result can be compared directly with an expected encoding.
Bytes emit_all(const Script& p_script) {
  Emitted r = run(p_script, 8192);
  r.inside.resize((size_t)r.pos);
  return r.inside;
}

TEST(Emit, EncodesTheDocumentedExamplesAndEveryVariant) {
  struct Case {
    const char* name;
    Script script;
    Bytes bytes;
  };
  // Integers are little-endian and negative ones are two's complement: 300 is 0x012C and appears
  // as 2C 01 00 00, and -33 in 16 bits is 0xFFDF and appears as DF FF. Ordinary texts carry a
  // four-byte length, MESSAGEC a one-byte length, and neither stores a terminator. A null text is
  // encoded like an empty one, with length 0.
  const Case cases[] = {
      {"SETREG 25 300", [](auto b, auto p) { state_create_code_8_32(b, p, OP_SETREG, 25, 300); },
       {0x02, 0x19, 0x2C, 0x01, 0x00, 0x00}},
      {"JUMPA 10", [](auto b, auto p) { state_create_code_16(b, p, OP_JUMPA, 10); },
       {0x18, 0x0A, 0x00}},
      {"STRCATC 54 ab", [](auto b, auto p) { state_create_code_8_string(b, p, OP_STRCATC, 54, "ab"); },
       {0x4B, 0x36, 0x02, 0x00, 0x00, 0x00, 0x61, 0x62}},
      {"EXITSEQ", [](auto b, auto p) { state_create_code(b, p, OP_EXITSEQ); }, {0x26}},
      {"TNA 1", [](auto b, auto p) { state_create_code_8(b, p, OP_TNA, 1); }, {0x2A, 0x01}},
      {"DNEW 10", [](auto b, auto p) { state_create_code_32(b, p, OP_DNEW, 10); },
       {0x1A, 0x0A, 0, 0, 0}},
      {"COPYREG 25 62", [](auto b, auto p) { state_create_code_8_8(b, p, OP_COPYREG, 25, 62); },
       {0x3E, 25, 62}},
      {"TIMEOUT 10000 7", [](auto b, auto p) { state_create_code_32_16(b, p, OP_TIMEOUT, 10000, 7); },
       {0x03, 0x10, 0x27, 0, 0, 0x07, 0}},
      {"EXTERNAL LEDS -1 2",
       [](auto b, auto p) { state_create_code_32_32(b, p, OP_EXTERNAL_LEDS, -1, 2); },
       {0x70, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0}},
      {"INPUT 1 3 2", [](auto b, auto p) { state_create_code_8_8_8(b, p, OP_INPUT, 1, 3, 2); },
       {0x51, 1, 3, 2}},
      {"MESSAGEB 2 -33 1", [](auto b, auto p) { state_create_code_8_16_8(b, p, OP_MESSAGEB, 2, -33, 1); },
       {0x1C, 2, 0xDF, 0xFF, 1}},
      {"DBUZZER 208 104 2",
       [](auto b, auto p) { state_create_code_16_16_8(b, p, OP_DBUZZER, 208, 104, 2); },
       {0x20, 0xD0, 0, 0x68, 0, 2}},
      {"CAMCAPTURE 3 500 54",
       [](auto b, auto p) { state_create_code_8_32_8(b, p, OP_CAMCAPTURE, 3, 500, 54); },
       {0x5C, 3, 0xF4, 0x01, 0, 0, 54}},
      {"DLED 26 26 10 1",
       [](auto b, auto p) { state_create_code_16_16_8_8(b, p, OP_DLED, 26, 26, 10, 1); },
       {0x23, 26, 0, 26, 0, 10, 1}},
      {"SQL x;", [](auto b, auto p) { state_create_code_string(b, p, OP_SQL, "x;"); },
       {0x33, 2, 0, 0, 0, 'x', ';'}},
      {"SQL null", [](auto b, auto p) { state_create_code_string(b, p, OP_SQL, nullptr); },
       {0x33, 0, 0, 0, 0}},
      {"MATH 28 27 - 28",
       [](auto b, auto p) { state_create_code_8_8_string_8(b, p, OP_MATH, 28, 27, "-", 28); },
       {0x68, 28, 27, 1, 0, 0, 0, '-', 28}},
      {"MESSAGEC 1 Hi", [](auto b, auto p) { state_create_code_messagec(b, p, 1, "Hi"); },
       {0x1D, 1, 2, 'H', 'i'}},
  };
  for (const Case& c : cases) {
    Bytes got = emit_all(c.script);
    EXPECT_EQ(got, c.bytes) << c.name;
    // The length the emitter wrote is the one the opcode table gives.
    decode_instruction ins;
    // Decoding the emitted bytes ties the two sides together: an emitter and an opcode table that
    // disagreed on an operand width would give different lengths here.
    ASSERT_EQ(decode_instruction_at(got.data(), (int32_t)got.size(), 0, &ins), OPCODE_LEN_OK)
        << c.name;
    EXPECT_EQ(ins.length, (int32_t)got.size()) << c.name;
  }
}

// The length byte is read as signed, as the decoder's negative short text case shows with 0xFF, so
// 127 is the longest text it can express. A 200-character text must shrink to that and leave a log
// message.
TEST(Emit, LongDisplayTextIsCutTo127Bytes) {
  // The capture has to exist before the script runs, or the message about the cut would be missed.
  testkit::LogCapture log;
  std::string text(200, 'x');
  Bytes got = emit_all([&](auto b, auto p) { state_create_code_messagec(b, p, 2, text.c_str()); });
  // Opcode, first operand and length byte make 3 bytes, followed by the 127 that were kept, 130 in
  // total.
  ASSERT_EQ(got.size(), 3u + 127u);
  EXPECT_EQ(got[2], 127);
  EXPECT_TRUE(log.contains("cut to 127"));
}

// One IF per kind of target, nested, with forward targets of every kind.
void mixed_script(state_code_buffer* b, int32_t* p) {
  // An open IF is tracked by a bm and pt pair, which its matching ifend call takes back. The m_
  // variables remember forward targets until future_bookmark resolves them. They start at 0, the
  // state in which nothing is pending.
  uint16_t bm1 = 0, bm2 = 0, bm3 = 0;
  int32_t pt1 = 0, pt2 = 0, pt3 = 0;
  int32_t m_jump = 0, m_timeout = 0, m_timeoutr = 0, m_call = 0, m_menu = 0;
  state_create_code_jumpa_future(b, p, &m_jump);
  state_create_code_timeout_future(b, p, 10000, &m_timeout);
  state_create_code_timeoutr_future(b, p, 25, &m_timeoutr);
  state_create_code_callfunc_future(b, p, &m_call);
  state_create_code_menushow_future(b, p, &m_menu);
  state_create_code_if(b, p, OP_IF_NE, 93, 0, &bm1, &pt1);
  // The 40 characters make this instruction 46 bytes long, with opcode, register and four-byte
  // length, so many of the buffer sizes tried later end in the middle of it.
  state_create_code_8_string(b, p, OP_STRCATC, 54, "a longer text that crosses small buffers");
  state_create_code_if_reg(b, p, OP_IFREG_LT, 85, 25, &bm2, &pt2);
  state_create_code_if(b, p, OP_IF_EQ, 2, 0, &bm3, &pt3);
  state_create_code(b, p, OP_NOOP);
  // IFs are closed in the reverse order of opening, the third first. Closing and bookmarking emit
  // no bytes of their own, they only fill in earlier operands, so the jump and timeout bookmarks
  // and both inner ends share the position where DSEND starts.
  state_create_code_ifend(b, p, &bm3, &pt3);
  state_create_code_future_bookmark(b, p, &m_jump);
  state_create_code_ifend_reg(b, p, &bm2, &pt2);
  state_create_code_future_bookmark(b, p, &m_timeout);
  state_create_code(b, p, OP_DSEND);
  state_create_code_ifend(b, p, &bm1, &pt1);
  state_create_code_future_bookmark(b, p, &m_timeoutr);
  state_create_code_future_bookmark(b, p, &m_call);
  state_create_code_messagec(b, p, 1, "end");
  state_create_code_future_bookmark(b, p, &m_menu);
  state_create_code(b, p, OP_EXITSEQ);
}

TEST(Emit, IfPairsNestAndEveryForwardTargetIsPatched) {
  Bytes code = emit_all(mixed_script);
  // The whole code is checked first, so the walk below may rely on complete instructions and valid
  // targets.
  ASSERT_EQ(decode_check(code.data(), (int32_t)code.size(), nullptr), DECODE_FAULT_NONE);
  std::vector<decode_instruction> list;
  // The step is the decoded length, so a wrong length would throw the walk off the instruction
  // boundaries and show up in the list size or the destinations.
  for (int32_t pos = 0; pos < (int32_t)code.size();) {
    decode_instruction ins;
    ASSERT_EQ(decode_instruction_at(code.data(), (int32_t)code.size(), pos, &ins), OPCODE_LEN_OK);
    list.push_back(ins);
    pos += ins.length;
  }
  // The target is the last operand of these instructions. decode_destination turns it into a
  // position in the code, so absolute jumps and relative IF skips can be compared with instruction
  // starts in the same way.
  auto dest = [&](size_t i) {
    const decode_instruction& ins = list[i];
    return decode_destination(&ins, ins.info->operand_count - 1);
  };
  auto start = [&](size_t i) { return list[i].pos; };
  // 0 JUMPA, 1 TIMEOUT, 2 TIMEOUTR, 3 CALLFUNC, 4 MENUSHOW, 5 IF, 6 STRCATC,
  // 7 IFREG, 8 IF, 9 NOOP, 10 DSEND, 11 MESSAGEC, 12 EXITSEQ
  ASSERT_EQ(list.size(), 13u);
  EXPECT_EQ(dest(0), start(10));  // JUMPA lands behind both inner IFs
  EXPECT_EQ(dest(1), start(10));  // TIMEOUT
  EXPECT_EQ(dest(2), start(11));  // TIMEOUTR
  EXPECT_EQ(dest(3), start(11));  // CALLFUNC
  EXPECT_EQ(dest(4), start(12));  // MENUSHOW
  EXPECT_EQ(dest(5), start(11));  // outer IF skips to its end
  EXPECT_EQ(dest(7), start(10));  // IFREG
  EXPECT_EQ(dest(8), start(10));  // inner IF
  // The operands in front of the targets must survive the later patching. A patch written at the
  // wrong offset could damage them.
  EXPECT_EQ(list[1].operands[0].value, 10000);
  EXPECT_EQ(list[2].operands[0].value, 25);
}

TEST(Emit, NothingIsWrittenPastTheBufferAndTheNeededSizeIsCounted) {
  Bytes full = emit_all(mixed_script);
  // Starts with no buffer at all, cuts the code at each possible byte and ends two bytes above the
  // exact fit, so the boundary is tried from both sides.
  for (int32_t alloclen = 0; alloclen <= (int32_t)full.size() + 2; alloclen++) {
    Emitted r = run(mixed_script, alloclen);
    EXPECT_TRUE(r.guard_intact) << alloclen;
    // The position advances even when bytes are dropped, which lets a caller learn the required
    // size from a run that did not fit.
    EXPECT_EQ(r.pos, (int32_t)full.size()) << alloclen;
    // For the last two sizes the buffer is longer than the code, so the comparison is limited to
    // the shorter of the two.
    size_t n = std::min(r.inside.size(), full.size());
    // What did fit must equal the start of the full code, including forward targets inside the
    // buffer whose destination lies beyond its end.
    EXPECT_TRUE(std::equal(full.begin(), full.begin() + (long)n, r.inside.begin())) << alloclen;
  }
}

TEST(Emit, MisuseIsLogged) {
  struct Case {
    const char* name;
    Script script;
    const char* logged;
  };
  // Each script breaks one rule of the emitter: operands that do not match the opcode, an end
  // without an open IF, an end of the wrong kind, a bookmark that was not requested, and a forward
  // target on an opcode that has none. SETREG, for instance, takes a register and a 32-bit value
  // but gets only the register.
  const Case cases[] = {
      {"wrong shape", [](auto b, auto p) { state_create_code_8(b, p, OP_SETREG, 1); },
       "does not take these operands"},
      {"ifend without if",
       [](auto b, auto p) {
         uint16_t bm = 0;
         int32_t pt = 0;
         state_create_code_ifend(b, p, &bm, &pt);
       },
       "IFEND without an open IF"},
      {"ifend of the other kind",
       [](auto b, auto p) {
         uint16_t bm = 0;
         int32_t pt = 0;
         state_create_code_if(b, p, OP_IF_EQ, 2, 0, &bm, &pt);
         state_create_code_ifend_reg(b, p, &bm, &pt);
       },
       "does not close an IF of its kind"},
      {"bookmark without mark",
       [](auto b, auto p) {
         int32_t m = 0;
         state_create_code_future_bookmark(b, p, &m);
       },
       "no pending forward target"},
      {"future on an opcode without target",
       [](auto b, auto p) {
         int32_t m = 0;
         state_create_code_future(b, p, OP_SETREG, 1, &m);
       },
       "no single target operand"},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps a message from an earlier script from satisfying this one.
    // The emitted bytes are ignored, as only the log is under test.
    testkit::LogCapture log;
    emit_all(c.script);
    EXPECT_TRUE(log.contains(c.logged)) << c.name;
  }
}

// ---- decoder -------------------------------------------------------------

// One instance of every instruction, operands filled with small values.
Bytes instance_of(const opcode_info& p_info) {
  // Texts get a correct length prefix, four bytes for the long form and one for the short. Other
  // operands are filled with bytes of 1, so a 16-bit operand reads as 0x0101, or 257.
  Bytes b{p_info.op};
  for (int k = 0; k < p_info.operand_count; k++) {
    int kind = p_info.operands[k];
    if (kind == OPK_TEXT) b.insert(b.end(), {3, 0, 0, 0, 'a', 'b', 'c'});
    else if (kind == OPK_SHORT_TEXT) b.insert(b.end(), {2, 'h', 'i'});
    else b.insert(b.end(), (size_t)opcode_operand_width(kind), 1);
  }
  return b;
}

TEST(Decode, EveryCutInstructionIsReportedWithoutReadingPastTheEnd) {
  size_t count = 0;
  const opcode_info* table = opcode_table(&count);
  for (size_t i = 0; i < count; i++) {
    Bytes full = instance_of(table[i]);
    decode_instruction ins;
    // The uncut instance must decode completely first; otherwise a truncation result below would
    // say nothing about the cut.
    ASSERT_EQ(decode_instruction_at(full.data(), (int32_t)full.size(), 0, &ins), OPCODE_LEN_OK);
    ASSERT_EQ(ins.length, (int32_t)full.size()) << table[i].mnemonic;
    // Starts at 1 because a length of 0 is reported as empty code, not as a cut instruction. For
    // instructions of a single byte the loop does not run.
    for (size_t cut = 1; cut < full.size(); cut++) {
      // An exact-size heap block, so a read past it trips the sanitizer.
      uint8_t* block = (uint8_t*)malloc(cut);
      memcpy(block, full.data(), cut);
      EXPECT_EQ(decode_instruction_at(block, (int32_t)cut, 0, &ins), OPCODE_LEN_TRUNCATED)
          << table[i].mnemonic << " cut " << cut;
      decode_problem pr;
      EXPECT_EQ(decode_check(block, (int32_t)cut, &pr), DECODE_FAULT_TRUNCATED);
      free(block);
    }
  }
}

TEST(Decode, CheckFindsEachFault) {
  struct Case {
    const char* name;
    Bytes code;
    int fault;
    int32_t pos;
  };
  // Jump targets are absolute and must be the start of an instruction, so the end of the code is
  // refused. Skips count from the end of their own instruction and may reach the end of the code:
  // in the five-byte case, 0xFFFB is -5 and leads to position 0, while 0xFFFA is -6 and leads to
  // -1. Registers 1 to 121 are valid. A text with length 16 and one byte present is truncated,
  // whereas a negative length is a bad text.
  const Case cases[] = {
      {"valid jump to start", {0x18, 0x00, 0x00}, DECODE_FAULT_NONE, -1},
      {"empty", {}, DECODE_FAULT_EMPTY, -1},
      {"hole opcode 4", {0x00, 0x04}, DECODE_FAULT_UNKNOWN_OPCODE, 1},
      {"opcode above the table", {0xC8}, DECODE_FAULT_UNKNOWN_OPCODE, 0},
      {"target into an instruction", {0x18, 0x01, 0x00}, DECODE_FAULT_TARGET, 0},
      {"target at the end", {0x18, 0x03, 0x00}, DECODE_FAULT_TARGET, 0},
      {"negative target", {0x00, 0x18, 0xFF, 0xFF}, DECODE_FAULT_TARGET, 1},
      {"skip to the end", {0x0D, 1, 2, 0x00, 0x00}, DECODE_FAULT_NONE, -1},
      {"skip into an instruction", {0x0D, 1, 2, 0x01, 0x00, 0x2A, 0x01}, DECODE_FAULT_SKIP, 0},
      {"skip backwards to the start", {0x0D, 1, 2, 0xFB, 0xFF}, DECODE_FAULT_NONE, -1},
      {"skip before the start", {0x0D, 1, 2, 0xFA, 0xFF}, DECODE_FAULT_SKIP, 0},
      {"register 0", {0x4E, 0}, DECODE_FAULT_REGISTER, 0},
      {"register 122", {0x26, 0x4E, 122}, DECODE_FAULT_REGISTER, 1},
      {"register 121", {0x4E, 121}, DECODE_FAULT_NONE, -1},
      {"negative short text", {0x1D, 1, 0xFF}, DECODE_FAULT_BAD_TEXT, 0},
      {"negative text", {0x33, 0xFF, 0xFF, 0xFF, 0xFF}, DECODE_FAULT_BAD_TEXT, 0},
      {"text past the end", {0x33, 0x10, 0, 0, 0, 'a'}, DECODE_FAULT_TRUNCATED, 0},
      {"target into undecodable tail", {0x18, 0x03, 0x00, 0x04}, DECODE_FAULT_TARGET, 0},
  };
  for (const Case& c : cases) {
    decode_problem pr;
    EXPECT_EQ(decode_check(c.code.data(), (int32_t)c.code.size(), &pr), c.fault) << c.name;
    // The position is that of the instruction's opcode, not of the operand at fault, and -1 when
    // there is no fault or no code. It is compared for valid code too, so decode_check has to fill
    // it in there as well.
    EXPECT_EQ(pr.pos, c.pos) << c.name;
  }
  // Zero is a valid one-byte instruction, so size is the only thing wrong with this code. Removing
  // one byte brings it to exactly DECODE_MAX_CODE_SIZE, which must still pass.
  Bytes huge((size_t)DECODE_MAX_CODE_SIZE + 1, 0x00);
  EXPECT_EQ(decode_check(huge.data(), (int32_t)huge.size(), nullptr), DECODE_FAULT_TOO_LONG);
  huge.pop_back();
  EXPECT_EQ(decode_check(huge.data(), (int32_t)huge.size(), nullptr), DECODE_FAULT_NONE);
}

TEST(Decode, ListingShowsInstructionsAndStopsAtTheFirstBadByte) {
  // Three instructions start at 0, 6 and 11. The text of the second holds a quote and a newline,
  // which the listing must escape, and the last is a JUMPA with only one of its two target bytes.
  Bytes code{0x02, 0x19, 0x2C, 0x01, 0x00, 0x00, 0x1D, 0x01, 0x02, '"', '\n', 0x18, 0x00};
  char* text = decode_disassemble(code.data(), (int32_t)code.size());
  ASSERT_NE(text, nullptr);
  std::string s = text;
  // The listing is a heap block that the caller releases, so it is copied into a string first and
  // freed before the checks.
  free(text);
  EXPECT_NE(s.find("    0  02 19 2C 01 00 00"), std::string::npos) << s;
  EXPECT_NE(s.find("SETREG 25 300"), std::string::npos) << s;
  EXPECT_NE(s.find("MESSAGEC 1 \"\\\"\\n\""), std::string::npos) << s;
  // The incomplete instruction is still listed with its position and remaining bytes, followed by
  // the reason in place of a mnemonic.
  EXPECT_NE(s.find("   11  18 00"), std::string::npos) << s;
  EXPECT_NE(s.find("?? operands or text past the end"), std::string::npos) << s;
}

}  // namespace
