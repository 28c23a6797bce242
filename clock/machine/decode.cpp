// Byte-code decoder and disassembler.
#include "decode.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

// The length decides where the text ends, so zero bytes are shown as \x00 and do not cut it. The
// result is plain printable ASCII.
std::string decode_quote(const uint8_t* p_text, int32_t p_len) {
  std::string out = "\"";
  for (int32_t i = 0; i < p_len; i++) {
    uint8_t c = p_text[i];
    // The named escapes have to come before the range test, or a newline would be printed as \x0A.
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c < 0x20 || c > 0x7e) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else out += (char)c;
  }
  out += '"';
  return out;
}

// The length check runs first and its failure code is passed straight on, leaving p_out untouched.
// On success the text operands point into p_code, so the code buffer must outlive the decoded
// instruction. A null p_out is allowed.
extern "C" int decode_instruction_at(const uint8_t* p_code, int32_t p_size, int32_t p_pos,
                                     decode_instruction* p_out) {
  int32_t length = 0;
  int rc = opcode_instruction_length(p_code, p_size, p_pos, &length);
  if (rc != OPCODE_LEN_OK) return rc;
  // From here every operand lies inside the code.
  decode_instruction ins{};
  ins.pos = p_pos;
  ins.length = length;
  // The result is used without a null test; an unknown opcode is expected to have been turned away
  // by the length check.
  ins.info = opcode_by_number(p_code[p_pos]);
  int32_t at = p_pos + 1;
  for (int k = 0; k < ins.info->operand_count; k++) {
    decode_operand& o = ins.operands[k];
    o.kind = ins.info->operands[k];
    o.offset = at;
    const uint8_t* p = p_code + at;
    switch (o.kind) {
      case OPK_REGISTER:
      case OPK_BYTE: o.value = p[0]; break;
      // Times are read unsigned and the other 16-bit operands signed: the bytes FF FF give 65535
      // here and -1 below.
      case OPK_TIME16: o.value = opcode_read_u16(p); break;
      case OPK_NUMBER16:
      case OPK_TARGET:
      case OPK_SKIP: o.value = opcode_read_s16(p); break;
      case OPK_INT32: o.value = opcode_read_s32(p); break;
      case OPK_TEXT:
        // Only the text itself is skipped here; the shared step after the switch adds the length
        // prefix. That works as long as opcode_operand_width gives the prefix alone for both text
        // kinds, 4 bytes here and 1 for the short form.
        o.value = opcode_read_s32(p);
        o.text = p + 4;
        at += o.value;
        break;
      case OPK_SHORT_TEXT:
        o.value = (int8_t)p[0];
        o.text = p + 1;
        at += o.value;
        break;
      default: break;
    }
    at += opcode_operand_width(o.kind);
  }
  if (p_out != nullptr) *p_out = ins;
  return OPCODE_LEN_OK;
}

// A target is an absolute position, while a skip counts from the end of its own instruction: at
// position 10 with length 4, a skip of 6 leads to 20. The value -1 means no destination, but a
// backward skip can also compute a negative position, so callers have to check the range.
extern "C" int32_t decode_destination(const decode_instruction* p_ins, int p_index) {
  if (p_ins == nullptr || p_ins->info == nullptr || p_index < 0 ||
      p_index >= p_ins->info->operand_count)
    return -1;
  const decode_operand& o = p_ins->operands[p_index];
  if (o.kind == OPK_TARGET) return o.value;
  if (o.kind == OPK_SKIP) return p_ins->pos + p_ins->length + o.value;
  return -1;
}

namespace {

int fault_of(int p_len_result) {
  switch (p_len_result) {
    case OPCODE_LEN_UNKNOWN: return DECODE_FAULT_UNKNOWN_OPCODE;
    case OPCODE_LEN_BAD_TEXT: return DECODE_FAULT_BAD_TEXT;
    default: return DECODE_FAULT_TRUNCATED;
  }
}

// The fault is returned as well as stored, so callers can report and leave in one statement.
int report(decode_problem* p_out, int p_fault, int32_t p_pos, int32_t p_operand,
           int32_t p_value) {
  if (p_out != nullptr) *p_out = decode_problem{p_fault, p_pos, p_operand, p_value};
  return p_fault;
}

}  // namespace

// Two passes are needed because a jump may point forward: the first marks every instruction start,
// the second checks the operands against those marks. Only the first fault found is reported.
extern "C" int decode_check(const uint8_t* p_code, int32_t p_size, decode_problem* p_out) {
  report(p_out, DECODE_FAULT_NONE, -1, -1, 0);
  if (p_code == nullptr || p_size <= 0) return report(p_out, DECODE_FAULT_EMPTY, -1, -1, p_size);
  if (p_size > DECODE_MAX_CODE_SIZE) return report(p_out, DECODE_FAULT_TOO_LONG, -1, -1, p_size);
  std::vector<decode_instruction> list;
  // The extra entry for the position just past the end stays false; a skip to the end is accepted
  // by its own test below.
  std::vector<bool> start((size_t)p_size + 1, false);
  int32_t pos = 0;
  int structural = DECODE_FAULT_NONE;
  while (pos < p_size) {
    decode_instruction ins;
    int rc = decode_instruction_at(p_code, p_size, pos, &ins);
    if (rc != OPCODE_LEN_OK) {
      structural = fault_of(rc);
      break;
    }
    start[(size_t)pos] = true;
    list.push_back(ins);
    pos += ins.length;
  }
  // Operand faults before the first undecodable byte come first.
  for (const decode_instruction& ins : list) {
    for (int k = 0; k < ins.info->operand_count; k++) {
      const decode_operand& o = ins.operands[k];
      if (o.kind == OPK_REGISTER && (o.value < DECODE_REGISTER_MIN || o.value > DECODE_REGISTER_MAX))
        return report(p_out, DECODE_FAULT_REGISTER, ins.pos, k, o.value);
      int32_t dest = decode_destination(&ins, k);
      // After a structural fault the marks are incomplete, so the first target or skip met is
      // reported, even one that leads to a decoded instruction.
      if (o.kind == OPK_TARGET && (structural != DECODE_FAULT_NONE || dest < 0 ||
                                   dest >= p_size || !start[(size_t)dest]))
        return report(p_out, DECODE_FAULT_TARGET, ins.pos, k, o.value);
      // A skip may land exactly at the end of the code, which a target may not: with a size of 5,
      // destination 5 is valid for a skip and a fault for a target.
      if (o.kind == OPK_SKIP &&
          (structural != DECODE_FAULT_NONE || dest < 0 || dest > p_size ||
           (dest < p_size && !start[(size_t)dest])))
        return report(p_out, DECODE_FAULT_SKIP, ins.pos, k, o.value);
    }
  }
  if (structural != DECODE_FAULT_NONE) {
    // The first loop stopped at pos while it was still below p_size, so this byte can be read.
    int32_t value = p_code[pos];
    return report(p_out, structural, pos, -1, value);
  }
  return DECODE_FAULT_NONE;
}

extern "C" const char* decode_fault_text(int p_fault) {
  switch (p_fault) {
    case DECODE_FAULT_NONE: return "valid";
    case DECODE_FAULT_EMPTY: return "no code";
    case DECODE_FAULT_TOO_LONG: return "code longer than the 16-bit target range";
    case DECODE_FAULT_UNKNOWN_OPCODE: return "byte that is no instruction";
    case DECODE_FAULT_TRUNCATED: return "operands or text past the end";
    case DECODE_FAULT_BAD_TEXT: return "negative text length";
    case DECODE_FAULT_REGISTER: return "register number out of range";
    case DECODE_FAULT_TARGET: return "target that is not an instruction start";
    case DECODE_FAULT_SKIP: return "skip that does not land on an instruction";
    default: return "unknown fault";
  }
}

// The caller owns the returned text and releases it with free; null means the allocation failed.
// Null or empty code gives an empty string. Jumps are printed as they stand, without the checks of
// decode_check.
extern "C" char* decode_disassemble(const uint8_t* p_code, int32_t p_size) {
  std::string out;
  int32_t pos = 0;
  char line[64];
  while (p_code != nullptr && pos < p_size) {
    decode_instruction ins;
    int rc = decode_instruction_at(p_code, p_size, pos, &ins);
    // If decoding fails, the rest of the code is shown as one block, since the start of the next
    // instruction cannot be known.
    int32_t shown = rc == OPCODE_LEN_OK ? ins.length : p_size - pos;
    std::string hex;
    // Eight bytes take 24 characters, and " ..." brings them to 28, exactly the column width used
    // below.
    for (int32_t i = 0; i < shown && i < 8; i++) {
      snprintf(line, sizeof line, " %02X", p_code[pos + i]);
      hex += line;
    }
    if (shown > 8) hex += " ...";
    snprintf(line, sizeof line, "%5d %-28s", pos, hex.c_str());
    out += line;
    if (rc != OPCODE_LEN_OK) {
      out += " ?? ";
      out += decode_fault_text(fault_of(rc));
      out += '\n';
      break;
    }
    out += ' ';
    out += ins.info->mnemonic;
    for (int k = 0; k < ins.info->operand_count; k++) {
      const decode_operand& o = ins.operands[k];
      if (o.kind == OPK_TEXT || o.kind == OPK_SHORT_TEXT) {
        // Quoted text can be longer than the line buffer, so it is added to the string directly.
        out += ' ' + decode_quote(o.text, o.value);
      } else if (o.kind == OPK_SKIP) {
        snprintf(line, sizeof line, " %+d(->%d)", o.value, decode_destination(&ins, k));
        out += line;
      } else if (o.kind == OPK_TARGET) {
        snprintf(line, sizeof line, " ->%d", o.value);
        out += line;
      } else {
        snprintf(line, sizeof line, " %d", o.value);
        out += line;
      }
    }
    out += '\n';
    pos += ins.length;
  }
  // decode_quote has escaped any zero bytes, so the copy is one C string with its terminator
  // included.
  char* text = (char*)malloc(out.size() + 1);
  if (text != nullptr) memcpy(text, out.c_str(), out.size() + 1);
  return text;
}
