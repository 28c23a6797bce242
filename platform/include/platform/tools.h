// Small tools shared by the reader-unit library and the terminal program.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// CRC-32 (IEEE 802.3, reflected, init and final xor 0xFFFFFFFF).
uint32_t tools_crc32(const void* p_data, size_t p_len);
// Frees a text and returns null, so callers write p = tools_safefree(p).
void* tools_safefree(void* p_ptr);
// Runs p_cmd with the shell (through the runner); 0 with the output as a
// new text (*p_text, freed with tools_safefree), its buffer size and length.
// Any other result is a failure and leaves *p_text null.
int tools_system_pipe_to_string(const char* p_cmd, char** p_text, int* p_size, int* p_length);

#ifdef __cplusplus
}
#endif
