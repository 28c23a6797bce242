// Network link logger: the walk over one routing datagram from the kernel
// and the daily link log it writes.
#pragma once
#include <stddef.h>
#include <stdint.h>

#define NELVO_LOG_FORMAT "/var/sqllog/net_log_%d_%02d_%02d.log"

// Appends "<UTC seconds> <text> \n" to the link log of today's local date;
// 1 written, 0 when the file cannot be opened (logged, entry lost).
int32_t utils_write_net_log(const char* p_text);
// The state text of an interface flag word.
void nelvo_state_text(uint32_t p_flags, char* p_text, size_t p_size);
// Walks the messages of one datagram and writes an entry per link message;
// returns the entries written.
int32_t nelvo_walk(const uint8_t* p_buf, size_t p_len);
