// XMODEM transfers over a Lumidigm unit's serial line: each V100 packet is
// one transfer, announced by NAK NAK from the side that has it to send.
// All waits are short sleeps and non-blocking reads with fixed ends.
#pragma once
#include <stdint.h>

#include "libquelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XMODEM_SOH 0x01
#define XMODEM_STX 0x02
#define XMODEM_EOT 0x04
#define XMODEM_ACK 0x06
#define XMODEM_NAK 0x15
#define XMODEM_CAN 0x18
#define XMODEM_CRC_MODE 0x43
#define XMODEM_PAD 0x1A

// 0 when the unit acknowledged the end of transfer, else -1, -3 .. -7.
int32_t xmodem_send(fp_reader* p_reader, const unsigned char* v100_packet, int32_t v100_len);
// Receives one transfer into p_buffer (QUELT_BUFFER_SIZE bytes); bufferplace
// holds the bytes stored.  0 on EOT, else -9, -11, -12, -13.
int32_t xmodem_recv(fp_reader* p_reader, int32_t multiplier, unsigned char* p_buffer);
// The same into a buffer of p_capacity bytes: a frame that would not fit
// whole cancels the transfer (-13).
int32_t xmodem_recv_into(fp_reader* p_reader, int32_t multiplier, unsigned char* p_buffer,
                         int32_t p_capacity);
// Drains the line and cancels a transfer in progress; drain passes made (0
// at once on the USB port).
int32_t xmodem_cancel_incoming(fp_reader* p_reader);
uint16_t xmodem_crc16_ccitt(const unsigned char* buf, int32_t len);
// 0 when the last two of len bytes are the CRC of those before, else all ones.
uint32_t xmodem_crc_check(const unsigned char* buf, int32_t len);

// Test setting: the sender's answer windows (start and block polls; a tenth
// of it for each EOT) last at least p_ms (0, the default, keeps the
// product's windows).  The library's time scale never narrows them: a unit
// on a real line needs the full windows.
void xmodem_set_min_window_ms(int32_t p_ms);

#ifdef __cplusplus
}
#endif
