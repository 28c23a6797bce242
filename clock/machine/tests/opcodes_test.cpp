// The opcode table against the instruction lengths of the byte-code format.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "opcodes.h"

namespace {

// One reference row. The length counts the opcode byte, the fixed operands and the length field of
// a text, and per_text is multiplied by the text size: SQL has 5 and 1, so a text of 7 bytes gives
// 5 + 1 * 7 = 12.
struct Len {
  int op;
  // Compared character by character with the table's name, so case and inner blanks count, as in
  // "SetDT" and "MCR PEER LIST".
  const char* mnemonic;
  int length;  // total length with empty texts
  int per_text;  // 1 when one text operand follows
};

// Reference lengths of every instruction (empty inline texts).
const Len kLengths[] = {
    {0, "NOOP", 1, 0},        {1, "SETIP", 1, 0},        {2, "SETREG", 6, 0},
    {3, "TIMEOUT", 7, 0},     {5, "WAITC", 1, 0},        {7, "IF ==", 8, 0},
    {8, "IF !=", 8, 0},       {9, "IF >", 8, 0},         {10, "IF >=", 8, 0},
    {11, "IF <", 8, 0},       {12, "IF <=", 8, 0},       {13, "IFREG ==", 5, 0},
    {14, "IFREG !=", 5, 0},   {15, "IFREG >", 5, 0},     {16, "IFREG >=", 5, 0},
    {17, "IFREG <", 5, 0},    {18, "IFREG <=", 5, 0},    {24, "JUMPA", 3, 0},
    {26, "DNEW", 5, 0},       {27, "DMESSAGE", 4, 1},    {28, "MESSAGEB", 5, 0},
    {29, "MESSAGEC", 3, 1},   {30, "DNOBDELAY", 5, 0},   {32, "DBUZZER", 6, 0},
    {33, "DRELAYB", 1, 0},    {34, "DRELAYD", 7, 0},     {35, "DLED", 7, 0},
    {36, "DSEND", 1, 0},      {37, "RUNSCRIPT", 5, 0},   {38, "EXITSEQ", 1, 0},
    {39, "CALLFUNC", 3, 0},   {41, "ENDFUNC", 1, 0},     {42, "TNA", 2, 0},
    {43, "ACCESS", 2, 0},     {44, "CLOCK", 1, 0},       {47, "DELAY", 5, 0},
    {50, "UNKNOWNCARD", 1, 0}, {51, "SQL", 5, 1},        {52, "DISKSPACE", 1, 0},
    {53, "DBF5", 1, 0},       {54, "INTTIME", 1, 0},     {55, "TRUNCC", 1, 0},
    {56, "DSTATS", 1, 0},     {57, "USBIE", 1, 0},       {58, "ADDCARD", 1, 0},
    {59, "ADDEMP", 1, 0},     {60, "CLEARREG", 1, 0},    {61, "CLEARREGX", 1, 0},
    {62, "COPYREG", 3, 0},    {63, "SetDT", 2, 0},       {64, "SetTZ", 1, 0},
    {65, "SYSTEM", 5, 1},     {66, "DELCARD", 1, 0},     {67, "DELEMP", 1, 0},
    {68, "MANEMP", 2, 0},     {69, "KEYCHARS", 2, 0},    {70, "CURSOR", 4, 0},
    {71, "GETIP", 1, 0},      {72, "MENUSHOW", 3, 0},    {73, "REBOOT", 2, 0},
    {74, "DINACTIVE", 2, 0},  {75, "STRCATC", 6, 1},     {76, "STRCATI", 4, 0},
    {77, "STRCATR", 3, 0},    {78, "CLRREG", 2, 0},      {79, "SYSTEMSTR", 3, 0},
    {80, "SQLSTR", 3, 0},     {81, "INPUT", 4, 0},       {82, "GETEMP", 2, 0},
    {83, "ASSIGNCARD", 1, 0}, {84, "MAKEDATETIME", 1, 0}, {85, "ENROLLF", 1, 0},
    {86, "STOREF", 2, 0},     {87, "PUTF", 2, 0},        {88, "DHCP", 1, 0},
    {89, "IPOK", 1, 0},       {90, "UNDELEMP", 1, 0},    {91, "SYNCF", 1, 0},
    {92, "CAMCAPTURE", 7, 0}, {93, "COMMENT", 5, 1},     {94, "FUNCDEC", 3, 0},
    {95, "MODEMTEST", 2, 0},  {96, "MODEMBAL", 1, 0},    {97, "ISLUMIDIGM", 1, 0},
    {98, "SENDSMS", 4, 0},    {99, "DELETE_DB_ENTRIES", 1, 0}, {100, "MCR PEER LIST", 5, 0},
    {101, "INPUTSTATE", 5, 0}, {102, "SENDMAIL", 5, 0},  {103, "RANDOMCHECK", 1, 0},
    {104, "MATH", 8, 1},      {105, "GETDT", 4, 0},      {106, "EMPMSG", 2, 0},
    {107, "EMPMSGLOG", 3, 0}, {108, "ANNOTATE", 7, 0},   {109, "BUTTONLED", 7, 0},
    {110, "MODEM TOGGLE", 1, 0}, {111, "TIMEOUTR", 4, 0}, {112, "EXTERNAL LEDS", 9, 0},
};

// Builds one instruction with zero operands and an inline text of n bytes.
std::vector<uint8_t> build(const opcode_info* info, int n) {
  // The operands follow the opcode in table order, so the size of the built vector is a second
  // measure of the instruction length.
  std::vector<uint8_t> code{info->op};
  for (int k = 0; k < info->operand_count; k++) {
    int kind = info->operands[k];
    if (kind == OPK_TEXT) {
      // A long text starts with its length in four bytes, low byte first: n = 7 gives 07 00 00 00
      // before the seven characters.
      for (int b = 0; b < 4; b++) code.push_back((uint8_t)(n >> (8 * b)));
      code.insert(code.end(), (size_t)n, 'x');
    } else if (kind == OPK_SHORT_TEXT) {
      // A short text has a single length byte that is read as signed, so n must stay at 127 or
      // less.
      code.push_back((uint8_t)n);
      code.insert(code.end(), (size_t)n, 'x');
    } else {
      // Zeros are enough, because the length function accepts them even where a register number of
      // 0 would not compile.
      code.insert(code.end(), (size_t)opcode_operand_width(kind), 0);
    }
  }
  return code;
}

TEST(Opcodes, EveryInstructionHasItsLengthAndNameBothWays) {
  size_t count = 0;
  opcode_table(&count);
  // Fails when an instruction is added to the table without a reference row, and stops before the
  // rows are compared.
  ASSERT_EQ(count, sizeof(kLengths) / sizeof(kLengths[0]));
  std::set<int> defined;
  for (const auto& want : kLengths) {
    SCOPED_TRACE(want.mnemonic);
    defined.insert(want.op);
    const opcode_info* info = opcode_by_number(want.op);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->mnemonic, want.mnemonic);
    // Compares pointers: both lookups must lead to the same table entry, not to two entries with
    // equal contents.
    EXPECT_EQ(opcode_by_mnemonic(want.mnemonic), info);
    // With n = 0 the plain length is tested, with n = 7 the share of the text. Instructions
    // without a text have per_text 0, so their length must not change.
    for (int n : {0, 7}) {
      auto code = build(info, n);
      int32_t len = 0;
      ASSERT_EQ(opcode_instruction_length(code.data(), (int32_t)code.size(), 0, &len), OPCODE_LEN_OK);
      EXPECT_EQ(len, want.length + want.per_text * n);
      // The built bytes must be used up exactly. The next check drops the last byte: a one-byte
      // instruction then has size 0, so position 0 is outside the code and gives BAD_POS instead
      // of TRUNCATED.
      EXPECT_EQ((size_t)len, code.size());
      // One byte short of the instruction is truncated.
      EXPECT_EQ(opcode_instruction_length(code.data(), (int32_t)code.size() - 1, 0, &len),
                code.size() == 1 ? OPCODE_LEN_BAD_POS : OPCODE_LEN_TRUNCATED);
    }
  }
  // Starts below the byte range and then covers each value an opcode byte can hold. Gaps such as
  // 4, 6 and 113 must give null, not a neighbouring entry.
  for (int op = -1; op <= 255; op++)
    if (!defined.count(op)) {
      EXPECT_EQ(opcode_by_number(op), nullptr) << op;
    }
  // "IF" begins six mnemonics but is none itself, so the lookup must match whole names.
  EXPECT_EQ(opcode_by_mnemonic("IF"), nullptr);
}

TEST(Opcodes, WaitingInstructions) {
  std::set<int> waits;
  size_t count = 0;
  const opcode_info* t = opcode_table(&count);
  for (size_t i = 0; i < count; i++)
    if (t[i].waits) waits.insert(t[i].op);
  // Comparing whole sets catches a missing flag as well as an extra one. An instruction that gains
  // or loses the flag needs a change here.
  EXPECT_EQ(waits, (std::set<int>{OP_WAITC, OP_DELAY, OP_TRUNCC, OP_INPUT, OP_ENROLLF, OP_DELETE_DB_ENTRIES}));
}

struct Fixed {
  const char* name;
  std::vector<uint8_t> bytes;
  std::vector<int64_t> operands;  // decoded integer operands, texts as length
};

TEST(Opcodes, QuotedEncodingsDecode) {
  const Fixed cases[] = {
      {"SETREG", {0x02, 0x19, 0x2C, 0x01, 0x00, 0x00}, {25, 300}},
      {"IF ==", {0x07, 0x09, 0x05, 0x00, 0x00, 0x00, 0x03, 0x00}, {9, 5, 3}},
      {"JUMPA", {0x18, 0x0A, 0x00}, {10}},
      {"STRCATC", {0x4B, 0x36, 0x02, 0x00, 0x00, 0x00, 0x61, 0x62}, {54, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const opcode_info* info = opcode_by_mnemonic(c.name);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->op, c.bytes[0]);
    int32_t len = 0;
    ASSERT_EQ(opcode_instruction_length(c.bytes.data(), (int32_t)c.bytes.size(), 0, &len), OPCODE_LEN_OK);
    EXPECT_EQ((size_t)len, c.bytes.size());
    for (size_t k = 0; k < c.operands.size(); k++) {
      int32_t at = opcode_operand_offset(c.bytes.data(), (int32_t)c.bytes.size(), 0, (int)k);
      // Byte 0 is the opcode, so an operand starts at 1 or later. A lower result must stop the
      // test before it is used to form a pointer.
      ASSERT_GE(at, 1);
      const uint8_t* p = c.bytes.data() + at;
      int64_t v = 0;
      // Handles the operand kinds that occur in the cases above. Another kind would leave v at 0,
      // so a new case may need a new branch.
      switch (info->operands[k]) {
        case OPK_REGISTER: case OPK_BYTE: v = p[0]; break;
        case OPK_TARGET: case OPK_SKIP: v = opcode_read_s16(p); break;
        case OPK_INT32: case OPK_TEXT: v = opcode_read_s32(p); break;
      }
      EXPECT_EQ(v, c.operands[k]) << "operand " << k;
    }
  }
  // The literal of STRCATC follows its length.
  const uint8_t strcatc[] = {0x4B, 0x36, 0x02, 0x00, 0x00, 0x00, 0x61, 0x62};
  // The offset is that of the length field, not of the characters: opcode at 0, register at 1,
  // length at 2 to 5, "ab" from 6.
  EXPECT_EQ(opcode_operand_offset(strcatc, 8, 0, 1), 2);
}

TEST(Opcodes, MalformedInstructionsAreRefused) {
  int32_t len = 0;
  // Four FF bytes read as a signed length are -1, which is a bad text, not a truncated one.
  const uint8_t neg_text[] = {OP_SQL, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(opcode_instruction_length(neg_text, 5, 0, &len), OPCODE_LEN_BAD_TEXT);
  // 0x7FFFFFFF is the largest signed 32-bit length. Adding the 5 leading bytes would pass the
  // int32_t range, yet the answer must be a plain TRUNCATED.
  const uint8_t huge_text[] = {OP_SYSTEM, 0xFF, 0xFF, 0xFF, 0x7F, 'a'};
  EXPECT_EQ(opcode_instruction_length(huge_text, 6, 0, &len), OPCODE_LEN_TRUNCATED);
  // 0x80 as a signed byte is -128, so short texts end at 127 characters.
  const uint8_t neg_short[] = {OP_MESSAGEC, 1, 0x80};
  EXPECT_EQ(opcode_instruction_length(neg_short, 3, 0, &len), OPCODE_LEN_BAD_TEXT);
  const uint8_t hole[] = {4, 200};
  EXPECT_EQ(opcode_instruction_length(hole, 2, 0, &len), OPCODE_LEN_UNKNOWN);
  EXPECT_EQ(opcode_instruction_length(hole, 2, 1, &len), OPCODE_LEN_UNKNOWN);
  // Position 2 equals the size and is already outside; the last usable position is 1.
  EXPECT_EQ(opcode_instruction_length(hole, 2, 2, &len), OPCODE_LEN_BAD_POS);
  EXPECT_EQ(opcode_instruction_length(hole, 2, -1, &len), OPCODE_LEN_BAD_POS);
  // A MATH whose text runs into the destination register byte.
  const uint8_t math[] = {OP_MATH, 25, 26, 1, 0, 0, 0, '+'};
  // Without text MATH takes 8 bytes, so one character makes 9, and 8 are given.
  EXPECT_EQ(opcode_instruction_length(math, 8, 0, &len), OPCODE_LEN_TRUNCATED);
}

}  // namespace
