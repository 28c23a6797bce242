// Serial barcode readers (codes as text ending in a carriage return) and
// PolyComp LED text displays (one framed line of text, nothing read back).
#pragma once
#include <stdint.h>

#include "libquelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BARCODE_END 0x0D
// Longest code kept; the kept text and the digits each fit 100 bytes.
#define BARCODE_MAX_CODE 99

// The display frames around the text.
#define POLYCOMP_END 0x04
// Widest GTXC text field that fits the frame into the record's buffer.
#define POLYCOMP_MAX_WIDTH (QUELT_BUFFER_SIZE - 13)

void barcode_init(fp_reader* p_reader);
void barcode_poll(fp_reader* p_reader);
void barcode_read_into_buffer(fp_reader* p_reader);

void polycomp_init(fp_reader* p_reader);
void polycomp_write_s(fp_reader* p_reader);
void polycomp_write_g(fp_reader* p_reader);

#ifdef __cplusplus
}
#endif
