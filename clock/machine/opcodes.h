// The one opcode table of the byte code: number, mnemonic, operand shape,
// waiting flag and which module builds the handler.  The interpreter, the
// emitter, the compiler and the decompiler all take instruction lengths from
// here.  Operands are packed little-endian after the opcode byte.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum opcode_number {
  OP_NOOP = 0,
  OP_SETIP = 1,
  OP_SETREG = 2,
  OP_TIMEOUT = 3,
  OP_WAITC = 5,
  OP_IF_EQ = 7,
  OP_IF_NE = 8,
  OP_IF_GT = 9,
  OP_IF_GE = 10,
  OP_IF_LT = 11,
  OP_IF_LE = 12,
  OP_IFREG_EQ = 13,
  OP_IFREG_NE = 14,
  OP_IFREG_GT = 15,
  OP_IFREG_GE = 16,
  OP_IFREG_LT = 17,
  OP_IFREG_LE = 18,
  OP_JUMPA = 24,
  OP_DNEW = 26,
  OP_DMESSAGE = 27,
  OP_MESSAGEB = 28,
  OP_MESSAGEC = 29,
  OP_DNOBDELAY = 30,
  OP_DBUZZER = 32,
  OP_DRELAYB = 33,
  OP_DRELAYD = 34,
  OP_DLED = 35,
  OP_DSEND = 36,
  OP_RUNSCRIPT = 37,
  OP_EXITSEQ = 38,
  OP_CALLFUNC = 39,
  OP_ENDFUNC = 41,
  OP_TNA = 42,
  OP_ACCESS = 43,
  OP_CLOCK = 44,
  OP_DELAY = 47,
  OP_UNKNOWNCARD = 50,
  OP_SQL = 51,
  OP_DISKSPACE = 52,
  OP_DBF5 = 53,
  OP_INTTIME = 54,
  OP_TRUNCC = 55,
  OP_DSTATS = 56,
  OP_USBIE = 57,
  OP_ADDCARD = 58,
  OP_ADDEMP = 59,
  OP_CLEARREG = 60,
  OP_CLEARREGX = 61,
  OP_COPYREG = 62,
  OP_SETDT = 63,
  OP_SETTZ = 64,
  OP_SYSTEM = 65,
  OP_DELCARD = 66,
  OP_DELEMP = 67,
  OP_MANEMP = 68,
  OP_KEYCHARS = 69,
  OP_CURSOR = 70,
  OP_GETIP = 71,
  OP_MENUSHOW = 72,
  OP_REBOOT = 73,
  OP_DINACTIVE = 74,
  OP_STRCATC = 75,
  OP_STRCATI = 76,
  OP_STRCATR = 77,
  OP_CLRREG = 78,
  OP_SYSTEMSTR = 79,
  OP_SQLSTR = 80,
  OP_INPUT = 81,
  OP_GETEMP = 82,
  OP_ASSIGNCARD = 83,
  OP_MAKEDATETIME = 84,
  OP_ENROLLF = 85,
  OP_STOREF = 86,
  OP_PUTF = 87,
  OP_DHCP = 88,
  OP_IPOK = 89,
  OP_UNDELEMP = 90,
  OP_SYNCF = 91,
  OP_CAMCAPTURE = 92,
  OP_COMMENT = 93,
  OP_FUNCDEC = 94,
  OP_MODEMTEST = 95,
  OP_MODEMBAL = 96,
  OP_ISLUMIDIGM = 97,
  OP_SENDSMS = 98,
  OP_DELETE_DB_ENTRIES = 99,
  OP_MCR_PEER_LIST = 100,
  OP_INPUTSTATE = 101,
  OP_SENDMAIL = 102,
  OP_RANDOMCHECK = 103,
  OP_MATH = 104,
  OP_GETDT = 105,
  OP_EMPMSG = 106,
  OP_EMPMSGLOG = 107,
  OP_ANNOTATE = 108,
  OP_BUTTONLED = 109,
  OP_MODEM_TOGGLE = 110,
  OP_TIMEOUTR = 111,
  OP_EXTERNAL_LEDS = 112,
  OP_HIGHEST = 112,
};

// Operand kinds and their encoded widths.
enum opcode_operand_kind {
  OPK_NONE = 0,
  OPK_REGISTER,    // 1 byte, register number
  OPK_BYTE,        // 1 byte
  OPK_TIME16,      // 2 bytes unsigned
  OPK_NUMBER16,    // 2 bytes signed
  OPK_TARGET,      // 2 bytes signed, absolute code position
  OPK_SKIP,        // 2 bytes signed, relative to the end of the instruction
  OPK_INT32,       // 4 bytes signed
  OPK_TEXT,        // 4-byte length n, then n bytes
  OPK_SHORT_TEXT,  // 1-byte signed length n (0..127), then n bytes
};

// Which module builds the handler of an opcode.
enum opcode_group {
  OPCODE_GROUP_CORE = 0,             // control flow, registers, strings, SQL, shell
  OPCODE_GROUP_INSTRUCTION_SET = 1,  // output, input, readers, records, devices
};

#define OPCODE_MAX_OPERANDS 4

typedef struct opcode_info {
  uint8_t op;
  const char* mnemonic;
  uint8_t operand_count;
  uint8_t operands[OPCODE_MAX_OPERANDS];  // enum opcode_operand_kind
  uint8_t waits;                          // 1: keeps ip and sets _wait
  uint8_t group;                          // enum opcode_group
  uint8_t fixed_length;                   // total bytes when it has no text operand
} opcode_info;

// Lookups: null for a hole or a number above OP_HIGHEST / an unknown name.
const opcode_info* opcode_by_number(int p_op);
const opcode_info* opcode_by_mnemonic(const char* p_mnemonic);
// Every defined opcode in number order; *p_count receives the count.
const opcode_info* opcode_table(size_t* p_count);

// Encoded width of an operand kind without its text bytes (0 for OPK_NONE).
int opcode_operand_width(int p_kind);

// Results of opcode_instruction_length.
enum opcode_length_result {
  OPCODE_LEN_OK = 0,
  OPCODE_LEN_UNKNOWN = -1,    // not an instruction
  OPCODE_LEN_TRUNCATED = -2,  // operands or text run past the code
  OPCODE_LEN_BAD_TEXT = -3,   // negative short-text length
  OPCODE_LEN_BAD_POS = -4,    // position outside the code
};

// Total length of the instruction at p_pos of p_code (p_codesize bytes),
// checked against the code end.  *p_len receives it on OPCODE_LEN_OK.
int opcode_instruction_length(const uint8_t* p_code, int32_t p_codesize, int32_t p_pos,
                              int32_t* p_len);

// Byte offset of operand p_index of an instruction at p_pos (text operands
// count their length prefix as part of the operand).  -1 when it cannot be
// located inside the code.
int32_t opcode_operand_offset(const uint8_t* p_code, int32_t p_codesize, int32_t p_pos,
                              int p_index);

// Little-endian reads without alignment; the caller checks the bounds.
static inline uint16_t opcode_read_u16(const uint8_t* p) {
  return (uint16_t)(p[0] | (p[1] << 8));
}
static inline int16_t opcode_read_s16(const uint8_t* p) { return (int16_t)opcode_read_u16(p); }
static inline uint32_t opcode_read_u32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline int32_t opcode_read_s32(const uint8_t* p) { return (int32_t)opcode_read_u32(p); }

#ifdef __cplusplus
}
#endif
