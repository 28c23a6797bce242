// Local time of the terminal and the date/hardware-clock texts of its time
// traces, shared by the terminal program and the network service.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Local seconds (UTC plus the zone's offset) and UTC minus local, from one
// reading of the clock.  Either pointer may be null.
void utils_get_localtime(int32_t* p_local, int32_t* p_gmtdiff);
// 64-bit form of the same reading.
void utils_get_localtime64(int64_t* p_local, int64_t* p_gmtdiff);

// Appends " date: ..." and " hwclock: ...\n" to a heap text (grown with
// realloc).  1 when p_text is null, else 0.
int utils_log_time(char** p_text);
// Writes p_lead followed by the date and hwclock texts to the clocking log.
void utils_log_time_line(const char* p_fn, const char* p_lead);

#ifdef __cplusplus
}
#endif
