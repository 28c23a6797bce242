// Byte-code emission into a bounded buffer.
#include "emit.h"

#include <string.h>

#include <initializer_list>

#include "opcodes.h"
#include "platform/log.h"

namespace {

// One operand as a call hands it over: its width in bytes (0 for a text)
// and its value, or the text.
struct arg {
  // Width also carries the text form: a positive width is a number of that many bytes, 0 a text
  // behind a 4-byte length, and -1 a text behind a 1-byte length. Emission and the shape check
  // both branch on these three cases.
  int width;
  int32_t value;
  // Borrowed, not copied, so the text has to live until the append returns. Exactly textlen bytes
  // are taken from it, and its terminator is not emitted.
  const char* text = nullptr;
  int32_t textlen = 0;
};

// These three set width and value only; text stays null and textlen 0, which lets the size sum in
// emit add textlen for every argument without asking its kind.
arg a8(int32_t v) { return {1, v}; }
arg a16(int32_t v) { return {2, v}; }
arg a32(int32_t v) { return {4, v}; }

// Each byte is tested on its own, so an instruction that straddles the end of the buffer keeps the
// bytes below alloclen and loses the rest. With no buffer at all nothing is stored, while emit
// still advances the position, which turns the same calls into a measuring pass.
void put(state_code_buffer* p_buf, int64_t p_at, uint8_t p_byte) {
  if (p_buf == nullptr || p_buf->code == nullptr) return;
  if (p_at < 0 || p_at >= p_buf->alloclen) return;
  p_buf->code[p_at] = p_byte;
}

// Lowest byte first, keeping only the low p_width bytes: 0x1234 in two bytes is stored as 34 12,
// and -2 arrives as 0xFFFFFFFE and is stored as FE FF.
void put_le(state_code_buffer* p_buf, int64_t p_at, uint32_t p_value, int p_width) {
  for (int i = 0; i < p_width; i++) put(p_buf, p_at + i, (uint8_t)(p_value >> (8 * i)));
}

// Maps a table operand kind to the width convention of arg. The plain width would not do for
// texts: opcode_operand_width gives 4 for OPK_TEXT, the same as a 32-bit number, and 1 for
// OPK_SHORT_TEXT, the same as a byte.
int kind_width(int p_kind) {
  if (p_kind == OPK_TEXT) return 0;  // a text argument
  if (p_kind == OPK_SHORT_TEXT) return -1;
  return opcode_operand_width(p_kind);
}

// The call's operands must have the widths of the opcode's operands.
bool shape_fits(const opcode_info* p_info, std::initializer_list<arg> p_args) {
  // The count is compared first, which keeps k inside the operands array in the loop below. A
  // number without a table entry fits nothing.
  if (p_info == nullptr || p_info->operand_count != p_args.size()) return false;
  int k = 0;
  for (const arg& a : p_args) {
    // Only widths are compared, so a register and a plain byte are interchangeable here, as are a
    // target and a 16-bit time. Values are not looked at.
    if (kind_width(p_info->operands[k]) != a.width) return false;
    k++;
  }
  return true;
}

// Appends one instruction; returns the position of its first byte, or -1
// when nothing was appended.
int64_t emit(const char* p_fn, state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op,
             std::initializer_list<arg> p_args) {
  // Tested before anything is written, since the position is both the place to write and the
  // result handed back to the caller.
  if (p_pos == nullptr || *p_pos < 0) {
    log_errorfx(p_fn, "Error: invalid write position for opcode %d\n", p_op);
    return -1;
  }
  const opcode_info* info = opcode_by_number(p_op);
  // A mismatch is reported but does not stop the append: the bytes follow the widths of the call,
  // not those of the table, and the position advances by them.
  if (!shape_fits(info, p_args))
    log_errorfx(p_fn, "Error: opcode %d (%s) does not take these operands\n", p_op,
                info != nullptr ? info->mnemonic : "unknown");
  int64_t start = *p_pos;
  int64_t end = start + 1;
  // The 1 in start + 1 is the opcode; each number adds its width and each text its length prefix
  // and bytes. A register with the text "abc" gives 1 + 1 + 4 + 3 = 9 bytes.
  for (const arg& a : p_args) end += (a.width > 0 ? a.width : (a.width == 0 ? 4 : 1)) + a.textlen;
  // The sum is kept in 64 bits and checked before the first put, so a refused instruction leaves
  // both buffer and position as they were.
  if (end > INT32_MAX) {
    log_errorfx(p_fn, "Error: sequence too large at opcode %d\n", p_op);
    return -1;
  }
  int64_t at = start;
  put(p_buf, at++, p_op);
  for (const arg& a : p_args) {
    if (a.width > 0) {
      put_le(p_buf, at, (uint32_t)a.value, a.width);
      at += a.width;
      continue;
    }
    int prefix = a.width == 0 ? 4 : 1;
    // The prefix holds the byte count of the text alone, without the prefix itself.
    put_le(p_buf, at, (uint32_t)a.textlen, prefix);
    at += prefix;
    for (int32_t i = 0; i < a.textlen; i++) put(p_buf, at + i, (uint8_t)a.text[i]);
    at += a.textlen;
  }
  *p_pos = (int32_t)end;
  return start;
}

// A null text becomes an empty one, so emit can index the text without testing it. The length is
// capped at INT32_MAX / 2 because textlen is 32 bits wide and size_t may hold more.
arg text_arg(const char* p_text) {
  arg a{0, 0};
  a.text = p_text != nullptr ? p_text : "";
  size_t n = strlen(a.text);
  a.textlen = n > (size_t)INT32_MAX / 2 ? INT32_MAX / 2 : (int32_t)n;
  return a;
}

// Patches a 16-bit operand, when it lies inside the buffer.
void patch16(state_code_buffer* p_buf, int64_t p_at, int32_t p_value) {
  // Goes through the same bounds test as an append, so patching an instruction that fell past
  // alloclen writes nothing there.
  put_le(p_buf, p_at, (uint32_t)p_value, 2);
}

// Shared by both IF forms. p_length is the full instruction length, and the skip is its last
// operand, hence its position is start + p_length - 2. An IF of 8 bytes at 10 sets the pointer to
// 16 and the bookmark to 18.
void if_start(const char* p_fn, state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op,
              std::initializer_list<arg> p_args, int32_t p_length, uint16_t* p_bookmark,
              int32_t* p_pointer) {
  // Without both places to record the skip, no IFEND could fill it in, so the IF is not appended
  // at all.
  if (p_bookmark == nullptr || p_pointer == nullptr) {
    log_errorfx(p_fn, "Error: no bookmark for the IF at %d\n", p_pos != nullptr ? *p_pos : -1);
    return;
  }
  // The caller starts with the pointer at 0. That value is free to mean "no open IF" because a
  // skip operand always follows an opcode and so never sits at position 0.
  if (*p_pointer > 0)
    log_errorfx(p_fn, "Error: IF bookmark still open (skip at %d) when reused\n", *p_pointer);
  int64_t start = emit(p_fn, p_buf, p_pos, p_op, p_args);
  // On a failed append the pair keeps its old contents, so no skip position is recorded for an IF
  // that does not exist.
  if (start < 0) return;
  *p_pointer = (int32_t)(start + p_length - 2);
  *p_bookmark = (uint16_t)(start + p_length);
}

void if_end(const char* p_fn, state_code_buffer* p_buf, int32_t* p_pos, int32_t p_length,
            int p_first_op, int p_last_op, uint16_t* p_bookmark, int32_t* p_pointer) {
  // The bookmark must be given but its value is not read; all positions below come from the
  // pointer.
  if (p_pos == nullptr || p_bookmark == nullptr || p_pointer == nullptr || *p_pointer <= 0) {
    log_errorfx(p_fn, "Error: IFEND without an open IF\n");
    return;
  }
  int64_t skip_at = *p_pointer;
  // Undoes the arithmetic of if_start, which is why p_length must be the same in both: pointer 16
  // and length 8 lead back to the opcode at 10.
  int64_t start = skip_at + 2 - p_length;
  // The opcode can be read back only where it was stored; in a measuring pass or past the end of
  // the buffer the kind check is left out.
  if (p_buf != nullptr && p_buf->code != nullptr && start >= 0 && start < p_buf->alloclen) {
    int op = p_buf->code[start];
    if (op < p_first_op || op > p_last_op)
      log_errorfx(p_fn, "Error: IFEND does not close an IF of its kind (opcode %d at %lld)\n", op,
                  (long long)start);
  }
  // Counted from the byte behind the skip operand, not from the start of the IF. With the pointer
  // at 16 and the position now 30, the skip is 30 - 18 = 12, the length of the body. An empty body
  // gives 0.
  int64_t skip = (int64_t)*p_pos - (skip_at + 2);
  // A distance that does not fit is logged and the placeholder 0 stays in the code. The pair is
  // released in both cases.
  if (skip < INT16_MIN || skip > INT16_MAX)
    log_errorfx(p_fn, "Error: IF skip %lld past the 16-bit range\n", (long long)skip);
  else
    patch16(p_buf, skip_at, (int32_t)skip);
  *p_pointer = 0;
}

}  // namespace

extern "C" {

// Like the fixed-operand appends below, this passes its own name to emit, so a logged error names
// the function the generator called.
void state_create_code(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op) {
  emit(__func__, p_buf, p_pos, p_op, {});
}

void state_create_code_8(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a) {
  emit(__func__, p_buf, p_pos, p_op, {a8(p_a)});
}

// Also serves backward jumps: JUMPA, CALLFUNC and MENUSHOW each take one 16-bit target, and the
// caller passes a position it already knows.
void state_create_code_16(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a) {
  emit(__func__, p_buf, p_pos, p_op, {a16(p_a)});
}

void state_create_code_32(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a) {
  emit(__func__, p_buf, p_pos, p_op, {a32(p_a)});
}

void state_create_code_8_8(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a,
                           int32_t p_b) {
  emit(__func__, p_buf, p_pos, p_op, {a8(p_a), a8(p_b)});
}

void state_create_code_8_32(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a,
                            int32_t p_b) {
  emit(__func__, p_buf, p_pos, p_op, {a8(p_a), a32(p_b)});
}

// The shape of TIMEOUT with a known target: milliseconds first, then the position.
void state_create_code_32_16(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a,
                             int32_t p_b) {
  emit(__func__, p_buf, p_pos, p_op, {a32(p_a), a16(p_b)});
}

void state_create_code_32_32(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a,
                             int32_t p_b) {
  emit(__func__, p_buf, p_pos, p_op, {a32(p_a), a32(p_b)});
}

void state_create_code_8_8_8(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a,
                             int32_t p_b, int32_t p_c) {
  emit(__func__, p_buf, p_pos, p_op, {a8(p_a), a8(p_b), a8(p_c)});
}

void state_create_code_8_16_8(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a,
                              int32_t p_b, int32_t p_c) {
  emit(__func__, p_buf, p_pos, p_op, {a8(p_a), a16(p_b), a8(p_c)});
}

void state_create_code_16_16_8(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op,
                               int32_t p_a, int32_t p_b, int32_t p_c) {
  emit(__func__, p_buf, p_pos, p_op, {a16(p_a), a16(p_b), a8(p_c)});
}

void state_create_code_8_32_8(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a,
                              int32_t p_b, int32_t p_c) {
  emit(__func__, p_buf, p_pos, p_op, {a8(p_a), a32(p_b), a8(p_c)});
}

void state_create_code_16_16_8_8(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op,
                                 int32_t p_a, int32_t p_b, int32_t p_c, int32_t p_d) {
  emit(__func__, p_buf, p_pos, p_op, {a16(p_a), a16(p_b), a8(p_c), a8(p_d)});
}

void state_create_code_string(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op,
                              const char* p_text) {
  emit(__func__, p_buf, p_pos, p_op, {text_arg(p_text)});
}

void state_create_code_8_string(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op,
                                int32_t p_a, const char* p_text) {
  emit(__func__, p_buf, p_pos, p_op, {a8(p_a), text_arg(p_text)});
}

// The shape of MATH, where a last register follows the text; its offset therefore depends on the
// text length.
void state_create_code_8_8_string_8(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op,
                                    int32_t p_a, int32_t p_b, const char* p_text, int32_t p_c) {
  emit(__func__, p_buf, p_pos, p_op, {a8(p_a), a8(p_b), text_arg(p_text), a8(p_c)});
}

void state_create_code_messagec(state_code_buffer* p_buf, int32_t* p_pos, int32_t p_line,
                                const char* p_text) {
  arg t = text_arg(p_text);
  // Switches the argument to the one-byte length prefix, which is what the shape check expects for
  // OPK_SHORT_TEXT.
  t.width = -1;
  // The length walk in opcodes.cpp reads this byte as signed: 128 would come back as -128 and be
  // refused as a bad text.
  if (t.textlen > 127) {
    log_errorfx(__func__, "Error: display text of %d bytes cut to 127\n", t.textlen);
    t.textlen = 127;
  }
  emit(__func__, p_buf, p_pos, OP_MESSAGEC, {a8(p_line), t});
}

void state_create_code_if(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_reg,
                          int32_t p_value, uint16_t* p_bookmark, int32_t* p_pointer) {
  if (p_op < OP_IF_EQ || p_op > OP_IF_LE)
    log_errorfx(__func__, "Error: opcode %d is not an IF\n", p_op);
  // The length 8 is opcode 1, register 1, value 4 and skip 2. It must agree with the operand list
  // here and with the 8 in state_create_code_ifend.
  if_start(__func__, p_buf, p_pos, p_op, {a8(p_reg), a32(p_value), a16(0)}, 8, p_bookmark,
           p_pointer);
}

void state_create_code_ifend(state_code_buffer* p_buf, int32_t* p_pos, uint16_t* p_bookmark,
                             int32_t* p_pointer) {
  if_end(__func__, p_buf, p_pos, 8, OP_IF_EQ, OP_IF_LE, p_bookmark, p_pointer);
}

void state_create_code_if_reg(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op,
                              int32_t p_reg1, int32_t p_reg2, uint16_t* p_bookmark,
                              int32_t* p_pointer) {
  if (p_op < OP_IFREG_EQ || p_op > OP_IFREG_LE)
    log_errorfx(__func__, "Error: opcode %d is not an IFREG\n", p_op);
  // Two registers in place of register and value make this 1 + 1 + 1 + 2 = 5 bytes, the length
  // state_create_code_ifend_reg passes too.
  if_start(__func__, p_buf, p_pos, p_op, {a8(p_reg1), a8(p_reg2), a16(0)}, 5, p_bookmark,
           p_pointer);
}

void state_create_code_ifend_reg(state_code_buffer* p_buf, int32_t* p_pos, uint16_t* p_bookmark,
                                 int32_t* p_pointer) {
  if_end(__func__, p_buf, p_pos, 5, OP_IFREG_EQ, OP_IFREG_LE, p_bookmark, p_pointer);
}

// Picks the operand layout from the table, so a new opcode with a lone target, or a target behind
// one number, works without a change here. IF opcodes are turned away: they have three operands
// and end in a skip, not a target.
void state_create_code_future(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op,
                              int32_t p_first, int32_t* p_mark) {
  const opcode_info* info = opcode_by_number(p_op);
  if (info == nullptr || p_mark == nullptr) {
    log_errorfx(__func__, "Error: no forward target possible for opcode %d\n", p_op);
    return;
  }
  if (*p_mark != 0)
    log_errorfx(__func__, "Error: forward mark still pending (target at %d) when reused\n",
                *p_mark);
  int64_t start = -1;
  int32_t offset = 0;
  if (info->operand_count == 1 && info->operands[0] == OPK_TARGET) {
    start = emit(__func__, p_buf, p_pos, p_op, {a16(0)});
    // The target directly follows the opcode byte: a JUMPA at 10 sets the mark to 11.
    offset = 1;
  } else if (info->operand_count == 2 && info->operands[1] == OPK_TARGET) {
    // The first operand's width decides where the target lies: offset 5 behind TIMEOUT's 32-bit
    // number, offset 2 behind TIMEOUTR's register byte.
    int w = opcode_operand_width(info->operands[0]);
    start = emit(__func__, p_buf, p_pos, p_op, {arg{w, p_first}, a16(0)});
    offset = 1 + w;
  } else {
    log_errorfx(__func__, "Error: opcode %d (%s) has no single target operand\n", p_op,
                info->mnemonic);
    return;
  }
  // The offset is at least 1, so a recorded mark is never 0 and cannot be mistaken for a free one.
  if (start >= 0) *p_mark = (int32_t)(start + offset);
}

void state_create_code_jumpa_future(state_code_buffer* p_buf, int32_t* p_pos, int32_t* p_mark) {
  state_create_code_future(p_buf, p_pos, OP_JUMPA, 0, p_mark);
}

void state_create_code_callfunc_future(state_code_buffer* p_buf, int32_t* p_pos,
                                       int32_t* p_mark) {
  state_create_code_future(p_buf, p_pos, OP_CALLFUNC, 0, p_mark);
}

void state_create_code_menushow_future(state_code_buffer* p_buf, int32_t* p_pos,
                                       int32_t* p_mark) {
  state_create_code_future(p_buf, p_pos, OP_MENUSHOW, 0, p_mark);
}

void state_create_code_timeout_future(state_code_buffer* p_buf, int32_t* p_pos, int32_t p_ms,
                                      int32_t* p_mark) {
  state_create_code_future(p_buf, p_pos, OP_TIMEOUT, p_ms, p_mark);
}

void state_create_code_timeoutr_future(state_code_buffer* p_buf, int32_t* p_pos, int32_t p_reg,
                                       int32_t* p_mark) {
  state_create_code_future(p_buf, p_pos, OP_TIMEOUTR, p_reg, p_mark);
}

void state_create_code_future_bookmark(state_code_buffer* p_buf, int32_t* p_pos,
                                       int32_t* p_mark) {
  if (p_pos == nullptr || p_mark == nullptr || *p_mark <= 0) {
    log_errorfx(__func__, "Error: no pending forward target\n");
    return;
  }
  // The target is the absolute position, unlike the relative skip of an IF: closing a mark at
  // position 40 writes 40 wherever the jump stands. A position over 32767 leaves the placeholder
  // 0, and the mark is cleared all the same.
  if (*p_pos > INT16_MAX)
    log_errorfx(__func__, "Error: target %d past the 16-bit range\n", *p_pos);
  else
    patch16(p_buf, *p_mark, *p_pos);
  *p_mark = 0;
}

}  // extern "C"
