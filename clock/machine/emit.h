// Byte-code emission: the appends through which generators write code.
//
// Every append takes the buffer and the address of the caller's 32-bit
// write position, then the opcode and its operands; it writes at the
// position and advances the position past the whole instruction.  Operands
// are little-endian, unaligned, back to back, in the widths the suffix
// names.  The buffer is bounded: bytes that would land at or past
// `alloclen` are not written, but the position still advances, so after
// the last append the position is the size the sequence needs (compare it
// with `alloclen`; state_generate_sequence_copy reports an overflow).
// Instruction lengths and operand shapes are checked against the opcode
// table; a call that does not fit its opcode is logged as an error.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct state_code_buffer {
  uint8_t* code;     // zero-filled work area, alloclen bytes
  int32_t alloclen;  // bytes that may be written
} state_code_buffer;

// Opcode alone.
void state_create_code(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op);

// Fixed operands.
void state_create_code_8(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a);
void state_create_code_16(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a);
void state_create_code_32(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a);
void state_create_code_8_8(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a,
                           int32_t p_b);
void state_create_code_8_32(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a,
                            int32_t p_b);
void state_create_code_32_16(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a,
                             int32_t p_b);
void state_create_code_32_32(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a,
                             int32_t p_b);
void state_create_code_8_8_8(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a,
                             int32_t p_b, int32_t p_c);
void state_create_code_8_16_8(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a,
                              int32_t p_b, int32_t p_c);
void state_create_code_16_16_8(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op,
                               int32_t p_a, int32_t p_b, int32_t p_c);
void state_create_code_8_32_8(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_a,
                              int32_t p_b, int32_t p_c);
void state_create_code_16_16_8_8(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op,
                                 int32_t p_a, int32_t p_b, int32_t p_c, int32_t p_d);

// Text operands: the NUL-terminated text (null = empty) becomes a 32-bit
// length and its bytes.
void state_create_code_string(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op,
                              const char* p_text);
void state_create_code_8_string(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op,
                                int32_t p_a, const char* p_text);
void state_create_code_8_8_string_8(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op,
                                    int32_t p_a, int32_t p_b, const char* p_text, int32_t p_c);

// MESSAGEC: line byte, 8-bit length, bytes.  Texts over 127 bytes are cut
// to 127 (the length is a signed byte) and logged.
void state_create_code_messagec(state_code_buffer* p_buf, int32_t* p_pos, int32_t p_line,
                                const char* p_text);

// IF pairs.  state_create_code_if appends IF (opcodes 7..12) with a
// placeholder skip and fills the caller's bookmark (position behind the IF)
// and pointer (position of its skip operand); state_create_code_ifend
// appends nothing and sets that skip so that a failing test resumes at the
// current position, then marks the pair free (pointer 0).  Pairs nest: use
// one bookmark/pointer pair per open IF.  The _reg forms do the same for
// IFREG (opcodes 13..18, two registers).
void state_create_code_if(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_reg,
                          int32_t p_value, uint16_t* p_bookmark, int32_t* p_pointer);
void state_create_code_ifend(state_code_buffer* p_buf, int32_t* p_pos, uint16_t* p_bookmark,
                             int32_t* p_pointer);
void state_create_code_if_reg(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op,
                              int32_t p_reg1, int32_t p_reg2, uint16_t* p_bookmark,
                              int32_t* p_pointer);
void state_create_code_ifend_reg(state_code_buffer* p_buf, int32_t* p_pos, uint16_t* p_bookmark,
                                 int32_t* p_pointer);

// Forward targets.  Each _future append writes its instruction with a
// placeholder target and records the target operand's position in the
// caller's mark (0 beforehand); state_create_code_future_bookmark appends
// nothing, writes the current position into that target and sets the mark
// back to 0.  Backward targets need none of this: pass the position.
void state_create_code_jumpa_future(state_code_buffer* p_buf, int32_t* p_pos, int32_t* p_mark);
void state_create_code_callfunc_future(state_code_buffer* p_buf, int32_t* p_pos, int32_t* p_mark);
void state_create_code_menushow_future(state_code_buffer* p_buf, int32_t* p_pos, int32_t* p_mark);
void state_create_code_timeout_future(state_code_buffer* p_buf, int32_t* p_pos, int32_t p_ms,
                                      int32_t* p_mark);
void state_create_code_timeoutr_future(state_code_buffer* p_buf, int32_t* p_pos, int32_t p_reg,
                                       int32_t* p_mark);
// Any opcode with one target operand: p_first is the operand before the
// target (TIMEOUT's milliseconds, TIMEOUTR's register), ignored otherwise.
void state_create_code_future(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op,
                              int32_t p_first, int32_t* p_mark);
void state_create_code_future_bookmark(state_code_buffer* p_buf, int32_t* p_pos, int32_t* p_mark);

#ifdef __cplusplus
}
#endif
