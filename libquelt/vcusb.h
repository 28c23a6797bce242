// The USB virtual serial port of the Lumidigm units: device discovery and
// framed blocks, each preceded by a 12-byte little-endian header.
#pragma once
#include <stdint.h>

#include "libquelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VCUSB_MAX_DEVICES 2

typedef struct usbcb_t {
  uint32_t command;  // 0 when sending
  uint32_t data;     // 0 when sending
  uint32_t count;    // bytes of the packet that follows
} usbcb_t;

// Numbers N of the first VCUSB_MAX_DEVICES "/dev/vcomN" entries into
// p_devices (room for VCUSB_MAX_DEVICES); returns how many were found.
int32_t vcusb_get_dev(int32_t* p_devices);
// Opens the first device found, non-blocking; descriptor or -1.
int32_t vcusb_init(void);
// 0 sent; -1 header not sent; -2 packet not sent.
int32_t vcusb_send(fp_reader* p_reader, const unsigned char* v100_packet, int32_t v100_len);
// Receives one block into p_buffer, which must hold QUELT_BUFFER_SIZE bytes.
// 0 received; -3 no complete header; -4 data incomplete or longer than the
// buffer (then drained and dropped).
int32_t vcusb_recv(fp_reader* p_reader, unsigned char* p_buffer);
// The same with the buffer's capacity given.
int32_t vcusb_recv_into(fp_reader* p_reader, unsigned char* p_buffer, int32_t p_capacity);
// Receives and drops one pending block into the record's buffer.
int32_t vcusb_cancel_incoming(fp_reader* p_reader);
// Closes the USB descriptor (the device goes away after a unit reset).
void vcusb_close(void);

#ifdef __cplusplus
}
#endif
