// Byte-code decoder: walks code with the opcode table, never reading past
// its end, checks a whole block for what the interpreter takes on trust,
// and lists it for people.
#pragma once
#include <stdint.h>

#include "opcodes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Lowest and highest register number an operand may name.
#define DECODE_REGISTER_MIN 1
#define DECODE_REGISTER_MAX 121
// Targets are signed 16-bit positions, so no block may be longer.
#define DECODE_MAX_CODE_SIZE 32767

typedef struct decode_operand {
  uint8_t kind;         // enum opcode_operand_kind
  int32_t offset;       // position of the operand (of its length for texts)
  int32_t value;        // number as its kind reads it; text length for texts
  const uint8_t* text;  // text bytes inside the code, for the text kinds
} decode_operand;

typedef struct decode_instruction {
  int32_t pos;
  int32_t length;
  const opcode_info* info;
  decode_operand operands[OPCODE_MAX_OPERANDS];
} decode_instruction;

// Decodes the instruction at p_pos.  OPCODE_LEN_OK, or the
// opcode_length_result that says why not (nothing past the end is read).
int decode_instruction_at(const uint8_t* p_code, int32_t p_size, int32_t p_pos,
                          decode_instruction* p_out);

// Absolute position a target or skip operand leads to; -1 for other kinds.
int32_t decode_destination(const decode_instruction* p_ins, int p_index);

// Faults of a whole block, in the order decode_check looks for them.
enum decode_fault {
  DECODE_FAULT_NONE = 0,
  DECODE_FAULT_EMPTY,           // no code at all
  DECODE_FAULT_TOO_LONG,        // more than DECODE_MAX_CODE_SIZE bytes
  DECODE_FAULT_UNKNOWN_OPCODE,  // a byte that is no instruction
  DECODE_FAULT_TRUNCATED,       // operands or text past the end
  DECODE_FAULT_BAD_TEXT,        // negative inline text length
  DECODE_FAULT_REGISTER,        // register number out of range
  DECODE_FAULT_TARGET,          // target that is not an instruction start
  DECODE_FAULT_SKIP,            // skip that lands neither on an instruction nor at the end
};

typedef struct decode_problem {
  int32_t fault;    // enum decode_fault
  int32_t pos;      // start of the instruction at fault (-1 for the block)
  int32_t operand;  // operand index, or -1
  int32_t value;    // the offending value
} decode_problem;

// Checks a block: every instruction decodes inside the code, registers lie
// in DECODE_REGISTER_MIN..MAX, targets name instruction starts, skips land
// on an instruction start or the end.  0 when valid; otherwise the fault,
// with the first problem in *p_out when given.
int decode_check(const uint8_t* p_code, int32_t p_size, decode_problem* p_out);

const char* decode_fault_text(int p_fault);

// A listing, one instruction a line: position, bytes in hexadecimal, the
// mnemonic and its operands; undecodable bytes are listed as such.
// Returns a malloc'd text the caller frees.
char* decode_disassemble(const uint8_t* p_code, int32_t p_size);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
// The text bytes as a double-quoted literal: \" \\ \n escaped, other bytes
// below 0x20 or above 0x7e as \xHH.
std::string decode_quote(const uint8_t* p_text, int32_t p_len);
#endif
