// Stored sequences: the readable form kept in table `seq`, its compiler
// and decompiler.  The line format is described in docs/sequences.md.
#pragma once
#include <sqlite3.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Error-register codes of a stored sequence that cannot be loaded (besides
// STATE_ERROR_MEMORY 1, STATE_ERROR_NO_DATABASE 18 and
// STATE_ERROR_QUERY_FAILED 49).  They sit in the free numbers of the
// error-register table, clear of the reader-unit codes and
// of the access denials 50-54, whose words a refused clocking shows.
enum seq_error_code {
  SEQ_ERROR_NOT_FOUND = 21,         // no live row of that sequence number
  SEQ_ERROR_SYNTAX = 22,            // malformed line, operand, text or label
  SEQ_ERROR_UNKNOWN_MNEMONIC = 23,  // no instruction of that name
  SEQ_ERROR_RANGE = 24,             // operand value outside its width
  SEQ_ERROR_REGISTER = 25,          // register number outside 1..121
  SEQ_ERROR_TEXT_TOO_LONG = 26,     // display text over 127 bytes
  SEQ_ERROR_TARGET = 31,            // unknown label, or target/skip not at an instruction
  SEQ_ERROR_TOO_LONG = 80,          // code longer than 32767 bytes
  SEQ_ERROR_TRUNCATED = 81,         // operands or text past the end of the code
  SEQ_ERROR_BAD_CODE = 82,          // bytes that are no instruction (DATA lines)
  SEQ_ERROR_EMPTY = 83,             // no instruction at all
};

const char* seq_error_text(int32_t p_error);

// Compiles the readable form.  Returns malloc'd code (free()) and its size,
// or null with an error code and the 1-based line at fault (0 when no line
// is to blame).  Out pointers may be null.
uint8_t* seq_compile(const char* p_source, int32_t* p_size, int32_t* p_error, int32_t* p_line);

// The readable form of a code block (malloc'd, free()).  Valid code
// compiles back to the same bytes; what cannot be decoded is written as
// DATA lines, which the compiler refuses.
char* seq_decompile(const uint8_t* p_code, int32_t p_size);

// Reads the live row p_id of table `seq` and compiles its source.  Returns
// malloc'd code the caller owns and frees, with its size; or null with an
// error-register code and the line.
uint8_t* seq_get(sqlite3* p_db, int32_t p_id, int32_t* p_size, int32_t* p_error, int32_t* p_line);

// Stores the readable form of the code as row p_id of table `seq` (live,
// pc 2, tstamp now), keeping the row's name when it exists.  0, or the
// SQLite code of the failure (-1 without a database or without code: an
// empty block leaves the row as it is).
int32_t seq_write_decompile(sqlite3* p_db, int32_t p_id, const uint8_t* p_code, int32_t p_size);

#ifdef __cplusplus
}

#include <string>
// Compiler with the reason of a failure, for logs and tests.
struct seq_compile_result {
  uint8_t* code = nullptr;  // malloc'd, owned by the caller
  int32_t size = 0;
  int32_t error = 0;
  int32_t line = 0;
  std::string message;
};
seq_compile_result seq_compile_detail(const char* p_source);
#endif
