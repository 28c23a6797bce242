// Readers of the system's small text files.  Paths are system paths and are
// mapped under the path root.  No state, no lock: callable from any thread.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Whole file into a new NUL-terminated buffer (*p_buffer must be null on
// entry; the caller frees it).  0, -10 buffer not null, -11 cannot open or
// empty, -12 no memory, -13 short read.  *p_len = file size.
int32_t utils_file_to_string(const char* p_filename, char** p_buffer, int32_t* p_len);
// Integer at the start of non-empty line p_line (from 0).  -2 cannot open,
// -1 empty, unreadable or no such line.
int32_t utils_get_int_from_file(const char* p_filename, int32_t p_line);
// Reads line p_line_number (from 1) into *p_line (malloc'd, grown as needed,
// owned by the caller whenever set).  Length including the line feed, or -1.
int32_t utils_read_line_number(const char* p_filename, char** p_line, int32_t p_line_number);
// Copies the text strictly between the first p_open and the next p_close of
// p_start into p_dest; returns the position of the closing character, or
// null (p_dest untouched) when either is missing.
char* utils_getstring(char* p_dest, const char* p_start, char p_open, char p_close);

#ifdef __cplusplus
}
#endif
