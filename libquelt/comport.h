// Serial ports of the reader units: the process-wide port tables, opening
// in raw mode, restoring the found settings at exit, and the pacing test.
#pragma once
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define COM_PORT_COUNT 7

// 1 stored, 0 speed not supported (unchanged), -1 port not 0..6.
int32_t com_set_baud_rate(int32_t p_port, int32_t p_baud);
// Baud of the stored speed; an unknown code reads as 4800.
int32_t com_get_baud_rate(int32_t p_port);
// Descriptor; -1 bad port number, -2 device cannot be opened.  Port 64 is
// the USB virtual port.  Opening a port again keeps its descriptor number.
int32_t com_init(int32_t p_port);
void com_close(int32_t p_port);
// Restores and closes every port still held; registered once at exit.
void com_cleanup(void);
void com_display_com(int32_t p_port);
// 1 when more than p_timeout ms have passed since p_time (monotonic).
int32_t time_elapsed(const struct timeval* p_time, int32_t p_timeout);

#ifdef __cplusplus
}
#endif
