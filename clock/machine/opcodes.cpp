// The opcode table and instruction-length arithmetic.
#include "opcodes.h"

#include <string.h>

#include <array>

namespace {

// Fixed bytes an operand takes in the code. For the two text kinds this is the length prefix
// alone; the text bytes vary and are added in walk. OPK_NONE and unlisted kinds count as 0, so mk
// can add up all four slots blindly.
constexpr int width_of(int k) {
  switch (k) {
    case OPK_REGISTER:
    case OPK_BYTE:
    case OPK_SHORT_TEXT:
      return 1;
    case OPK_TIME16:
    case OPK_NUMBER16:
    case OPK_TARGET:
    case OPK_SKIP:
      return 2;
    case OPK_INT32:
    case OPK_TEXT:
      return 4;
    default:
      return 0;
  }
}

// Builds a table row at compile time and derives operand count and length from the kinds, so
// neither can disagree with them.
constexpr opcode_info mk(uint8_t op, const char* name, uint8_t group, uint8_t waits,
                         uint8_t k0 = OPK_NONE, uint8_t k1 = OPK_NONE, uint8_t k2 = OPK_NONE,
                         uint8_t k3 = OPK_NONE) {
  // Counts the used slots. Kinds must be filled from k0 on without a gap, since readers take the
  // first `count` entries of the array.
  uint8_t count = (k0 != OPK_NONE) + (k1 != OPK_NONE) + (k2 != OPK_NONE) + (k3 != OPK_NONE);
  // The 1 is the opcode byte. An IF row gives 1 + 1 + 4 + 2 = 8; SQL gives 1 + 4 = 5, its length
  // with an empty text.
  uint8_t len = (uint8_t)(1 + width_of(k0) + width_of(k1) + width_of(k2) + width_of(k3));
  return opcode_info{op, name, count, {k0, k1, k2, k3}, waits, group, len};
}

// Short aliases that keep each table row on one line; the rows give group, waits flag and then the
// operand kinds in code order.
constexpr uint8_t C = OPCODE_GROUP_CORE;
constexpr uint8_t I = OPCODE_GROUP_INSTRUCTION_SET;
constexpr uint8_t R = OPK_REGISTER, B = OPK_BYTE, T16 = OPK_TIME16, N16 = OPK_NUMBER16,
                  TG = OPK_TARGET, SK = OPK_SKIP, I32 = OPK_INT32, TX = OPK_TEXT,
                  ST = OPK_SHORT_TEXT;

// Lookup by number goes through kByNumber, so the order of rows matters only to callers that walk
// the whole table. A row's operands define the byte layout that both emission and decoding rely
// on.
constexpr opcode_info kTable[] = {
    mk(OP_NOOP, "NOOP", C, 0),
    mk(OP_SETIP, "SETIP", I, 0),
    mk(OP_SETREG, "SETREG", C, 0, R, I32),
    mk(OP_TIMEOUT, "TIMEOUT", C, 0, I32, TG),
    mk(OP_WAITC, "WAITC", I, 1),
    mk(OP_IF_EQ, "IF ==", C, 0, R, I32, SK),
    mk(OP_IF_NE, "IF !=", C, 0, R, I32, SK),
    mk(OP_IF_GT, "IF >", C, 0, R, I32, SK),
    mk(OP_IF_GE, "IF >=", C, 0, R, I32, SK),
    mk(OP_IF_LT, "IF <", C, 0, R, I32, SK),
    mk(OP_IF_LE, "IF <=", C, 0, R, I32, SK),
    mk(OP_IFREG_EQ, "IFREG ==", C, 0, R, R, SK),
    mk(OP_IFREG_NE, "IFREG !=", C, 0, R, R, SK),
    mk(OP_IFREG_GT, "IFREG >", C, 0, R, R, SK),
    mk(OP_IFREG_GE, "IFREG >=", C, 0, R, R, SK),
    mk(OP_IFREG_LT, "IFREG <", C, 0, R, R, SK),
    mk(OP_IFREG_LE, "IFREG <=", C, 0, R, R, SK),
    mk(OP_JUMPA, "JUMPA", C, 0, TG),
    mk(OP_DNEW, "DNEW", I, 0, I32),
    mk(OP_DMESSAGE, "DMESSAGE", I, 0, B, B, ST),
    mk(OP_MESSAGEB, "MESSAGEB", I, 0, B, N16, B),
    mk(OP_MESSAGEC, "MESSAGEC", I, 0, B, ST),
    mk(OP_DNOBDELAY, "DNOBDELAY", I, 0, I32),
    mk(OP_DBUZZER, "DBUZZER", I, 0, T16, T16, B),
    mk(OP_DRELAYB, "DRELAYB", I, 0),
    mk(OP_DRELAYD, "DRELAYD", I, 0, T16, T16, B, B),
    mk(OP_DLED, "DLED", I, 0, T16, T16, B, B),
    mk(OP_DSEND, "DSEND", I, 0),
    mk(OP_RUNSCRIPT, "RUNSCRIPT", C, 0, I32),
    mk(OP_EXITSEQ, "EXITSEQ", C, 0),
    mk(OP_CALLFUNC, "CALLFUNC", C, 0, TG),
    mk(OP_ENDFUNC, "ENDFUNC", C, 0),
    mk(OP_TNA, "TNA", I, 0, B),
    mk(OP_ACCESS, "ACCESS", I, 0, B),
    mk(OP_CLOCK, "CLOCK", I, 0),
    mk(OP_DELAY, "DELAY", C, 1, I32),
    mk(OP_UNKNOWNCARD, "UNKNOWNCARD", I, 0),
    mk(OP_SQL, "SQL", C, 0, TX),
    mk(OP_DISKSPACE, "DISKSPACE", I, 0),
    mk(OP_DBF5, "DBF5", I, 0),
    mk(OP_INTTIME, "INTTIME", I, 0),
    mk(OP_TRUNCC, "TRUNCC", I, 1),
    mk(OP_DSTATS, "DSTATS", I, 0),
    mk(OP_USBIE, "USBIE", I, 0),
    mk(OP_ADDCARD, "ADDCARD", I, 0),
    mk(OP_ADDEMP, "ADDEMP", I, 0),
    mk(OP_CLEARREG, "CLEARREG", C, 0),
    mk(OP_CLEARREGX, "CLEARREGX", C, 0),
    mk(OP_COPYREG, "COPYREG", C, 0, R, R),
    mk(OP_SETDT, "SetDT", I, 0, B),
    mk(OP_SETTZ, "SetTZ", I, 0),
    mk(OP_SYSTEM, "SYSTEM", C, 0, TX),
    mk(OP_DELCARD, "DELCARD", I, 0),
    mk(OP_DELEMP, "DELEMP", I, 0),
    mk(OP_MANEMP, "MANEMP", I, 0, B),
    mk(OP_KEYCHARS, "KEYCHARS", I, 0, B),
    mk(OP_CURSOR, "CURSOR", I, 0, B, B, B),
    mk(OP_GETIP, "GETIP", I, 0),
    mk(OP_MENUSHOW, "MENUSHOW", I, 0, TG),
    mk(OP_REBOOT, "REBOOT", I, 0, B),
    mk(OP_DINACTIVE, "DINACTIVE", I, 0, B),
    mk(OP_STRCATC, "STRCATC", C, 0, R, TX),
    mk(OP_STRCATI, "STRCATI", C, 0, R, R, B),
    mk(OP_STRCATR, "STRCATR", C, 0, R, R),
    mk(OP_CLRREG, "CLRREG", C, 0, R),
    mk(OP_SYSTEMSTR, "SYSTEMSTR", C, 0, R, R),
    mk(OP_SQLSTR, "SQLSTR", C, 0, R, R),
    mk(OP_INPUT, "INPUT", I, 1, B, B, B),
    mk(OP_GETEMP, "GETEMP", I, 0, B),
    mk(OP_ASSIGNCARD, "ASSIGNCARD", I, 0),
    mk(OP_MAKEDATETIME, "MAKEDATETIME", I, 0),
    mk(OP_ENROLLF, "ENROLLF", I, 1),
    mk(OP_STOREF, "STOREF", I, 0, R),
    mk(OP_PUTF, "PUTF", I, 0, R),
    mk(OP_DHCP, "DHCP", I, 0),
    mk(OP_IPOK, "IPOK", I, 0),
    mk(OP_UNDELEMP, "UNDELEMP", I, 0),
    mk(OP_SYNCF, "SYNCF", I, 0),
    mk(OP_CAMCAPTURE, "CAMCAPTURE", I, 0, B, I32, R),
    mk(OP_COMMENT, "COMMENT", C, 0, TX),
    mk(OP_FUNCDEC, "FUNCDEC", C, 0, B, B),
    mk(OP_MODEMTEST, "MODEMTEST", I, 0, B),
    mk(OP_MODEMBAL, "MODEMBAL", I, 0),
    mk(OP_ISLUMIDIGM, "ISLUMIDIGM", I, 0),
    mk(OP_SENDSMS, "SENDSMS", I, 0, R, R, R),
    mk(OP_DELETE_DB_ENTRIES, "DELETE_DB_ENTRIES", I, 1),
    mk(OP_MCR_PEER_LIST, "MCR PEER LIST", I, 0, I32),
    mk(OP_INPUTSTATE, "INPUTSTATE", C, 0, I32),
    mk(OP_SENDMAIL, "SENDMAIL", I, 0, R, R, R, R),
    mk(OP_RANDOMCHECK, "RANDOMCHECK", I, 0),
    mk(OP_MATH, "MATH", C, 0, R, R, TX, R),
    mk(OP_GETDT, "GETDT", C, 0, B, B, R),
    mk(OP_EMPMSG, "EMPMSG", I, 0, B),
    mk(OP_EMPMSGLOG, "EMPMSGLOG", I, 0, R, B),
    mk(OP_ANNOTATE, "ANNOTATE", I, 0, R, R, I32),
    mk(OP_BUTTONLED, "BUTTONLED", I, 0, T16, T16, B, B),
    mk(OP_MODEM_TOGGLE, "MODEM TOGGLE", I, 0),
    mk(OP_TIMEOUTR, "TIMEOUTR", C, 0, R, TG),
    mk(OP_EXTERNAL_LEDS, "EXTERNAL LEDS", I, 0, I32, I32),
};

constexpr size_t kCount = sizeof(kTable) / sizeof(kTable[0]);
// Adding or removing a row stops the build until this number is changed as well.
static_assert(kCount == 99, "99 instructions");

// Index by number: -1 marks a hole.
struct ByNumber {
  // One slot for each number from 0 to OP_HIGHEST. A row with a higher number would index outside
  // the array during constant evaluation and so fail to compile.
  std::array<int16_t, OP_HIGHEST + 1> idx{};
  constexpr ByNumber() {
    // Every slot becomes -1 first, because 0 is a valid row index and could not mark a hole.
    for (auto& v : idx) v = -1;
    // If two rows shared a number, the later one would win here, while a search by mnemonic would
    // still find both.
    for (size_t i = 0; i < kCount; i++) idx[kTable[i].op] = (int16_t)i;
  }
};
constexpr ByNumber kByNumber;

}  // namespace

// Takes an int, so any value may be passed: negative numbers, numbers above OP_HIGHEST and holes
// all give null. Otherwise the result points into the static table and is never freed.
extern "C" const opcode_info* opcode_by_number(int p_op) {
  if (p_op < 0 || p_op > OP_HIGHEST) return nullptr;
  int i = kByNumber.idx[(size_t)p_op];
  return i < 0 ? nullptr : &kTable[i];
}

extern "C" const opcode_info* opcode_by_mnemonic(const char* p_mnemonic) {
  if (p_mnemonic == nullptr) return nullptr;
  // A linear search for the exact spelling, case and spaces included: "SetDT" and "IF ==" are
  // found, "SETDT" is not.
  for (const auto& e : kTable)
    if (strcmp(e.mnemonic, p_mnemonic) == 0) return &e;
  return nullptr;
}

// The count is optional. The rows come in table order, so an index into them is not an opcode
// number.
extern "C" const opcode_info* opcode_table(size_t* p_count) {
  if (p_count != nullptr) *p_count = kCount;
  return kTable;
}

extern "C" int opcode_operand_width(int p_kind) { return width_of(p_kind); }

// Walks the operands up to p_stop (or all when p_stop is the count); sets
// *p_end to the offset after the last walked operand.
static int walk(const uint8_t* p_code, int32_t p_codesize, int32_t p_pos, int p_stop,
                int64_t* p_end) {
  // Empty code ends here too, since no position is below a size of 0. Past this line the opcode
  // byte can be read.
  if (p_code == nullptr || p_pos < 0 || p_pos >= p_codesize) return OPCODE_LEN_BAD_POS;
  const opcode_info* info = opcode_by_number(p_code[p_pos]);
  if (info == nullptr) return OPCODE_LEN_UNKNOWN;
  // Kept in 64 bits: a text length near INT32_MAX added to a position would overflow 32 bits.
  int64_t at = (int64_t)p_pos + 1;
  // Stops at whichever comes first, the operand count or p_stop, so a p_stop of
  // OPCODE_MAX_OPERANDS walks the whole instruction and 0 only its opcode.
  for (int k = 0; k < info->operand_count && k < p_stop; k++) {
    int kind = info->operands[k];
    int w = width_of(kind);
    // The fixed part must lie inside the code before the length prefix is read from it below.
    if (at + w > p_codesize) return OPCODE_LEN_TRUNCATED;
    int64_t extra = 0;
    if (kind == OPK_TEXT) {
      extra = (int64_t)opcode_read_s32(p_code + at);
      if (extra < 0) return OPCODE_LEN_BAD_TEXT;
    } else if (kind == OPK_SHORT_TEXT) {
      // The one-byte length is signed, so 0x80 to 0xFF read as negative and are refused instead of
      // being taken as 128 to 255.
      extra = (int8_t)p_code[at];
      if (extra < 0) return OPCODE_LEN_BAD_TEXT;
    }
    at += w + extra;
    // Ending exactly at the code size is fine. A SQL at 0 with a text length of 10 needs 1 + 4 +
    // 10 = 15 bytes: it passes in a block of 15 and is truncated in one of 12.
    if (at > p_codesize) return OPCODE_LEN_TRUNCATED;
  }
  *p_end = at;
  return OPCODE_LEN_OK;
}

extern "C" int opcode_instruction_length(const uint8_t* p_code, int32_t p_codesize,
                                         int32_t p_pos, int32_t* p_len) {
  int64_t end = 0;
  int rc = walk(p_code, p_codesize, p_pos, OPCODE_MAX_OPERANDS, &end);
  // The length includes the opcode and all text bytes. On failure *p_len is left untouched, so the
  // return code has to be tested before it is used.
  if (rc == OPCODE_LEN_OK && p_len != nullptr) *p_len = (int32_t)(end - p_pos);
  return rc;
}

// Finds where an operand starts by walking over those before it. The offset is counted from the
// start of the code, not of the instruction, and for a text it is that of the length prefix.
extern "C" int32_t opcode_operand_offset(const uint8_t* p_code, int32_t p_codesize,
                                         int32_t p_pos, int p_index) {
  if (p_index < 0 || p_index >= OPCODE_MAX_OPERANDS) return -1;
  int64_t end = 0;
  // Operands before p_index must be complete, as a text among them moves everything behind it. In
  // MATH at 0 with a 3-byte text, the last register is at 1 + 1 + 1 + 4 + 3 = 10.
  if (walk(p_code, p_codesize, p_pos, p_index, &end) != OPCODE_LEN_OK) return -1;
  const opcode_info* info = opcode_by_number(p_code[p_pos]);
  // With too high an index the walk simply ends behind the last operand, which would look like a
  // valid offset without this test.
  if (p_index >= info->operand_count) return -1;
  // The walk stopped in front of this operand, so its own fixed part is checked here. For a text
  // that covers the prefix only; whether the text bytes fit is told by opcode_instruction_length.
  if (end + width_of(info->operands[p_index]) > p_codesize) return -1;
  return (int32_t)end;
}
