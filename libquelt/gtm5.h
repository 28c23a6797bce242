// GTM5 fingerprint units: fixed 12-byte command and acknowledgement
// packets, data packets for device information and templates, at 9600
// baud.  The unit keeps templates under numeric ids and matches on its
// own; every reception waits for the unit's answer (up to 5 s of silence).
#pragma once
#include <stdint.h>

#include "libquelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GTM5_PACKET_SIZE 12
#define GTM5_START1 0x55
#define GTM5_START2 0xAA
#define GTM5_DATA_START1 0x5A
#define GTM5_DATA_START2 0xA5
#define GTM5_DEVID 1
// The command field of an acknowledgement; any other value is a refusal
// whose code is in param.
#define GTM5_ACK 0x30

// Command and acknowledgement packet, little-endian on the wire.
typedef struct gtm5packet_t {
  uint8_t start1;
  uint8_t start2;
  uint16_t devid;
  uint32_t param;
  uint16_t command;
  uint16_t checksum;
} gtm5packet_t;

// Payload of the device-information data packet.
typedef struct devinfo_t {
  uint32_t FirmwareVersion;
  uint32_t IsoAreaMaxSize;
  uint8_t DeviceSerialNumber[16];
} devinfo_t;

#define GTM5_DEVINFO_PACKET 30
// A template travels as a 504-byte data packet; the record keeps its first
// 502 bytes (header included, checksum not).
#define GTM5_TEMPLATE_PACKET 504
#define GTM5_TEMPLATE_LEN 502
#define GTM5_CRC_OFFSET 4
#define GTM5_CAPACITY 2000

// Command codes.
#define GTM5_CMD_OPEN 0x01
#define GTM5_CMD_AFTER_OPEN 0x12
#define GTM5_CMD_COUNT 0x20
#define GTM5_CMD_ENROLL_START 0x22
#define GTM5_CMD_ENROLL1 0x23
#define GTM5_CMD_ENROLL2 0x24
#define GTM5_CMD_ENROLL3 0x25
#define GTM5_CMD_PRESSED 0x26
#define GTM5_CMD_DELETE 0x40
#define GTM5_CMD_DELETE_ALL 0x41
#define GTM5_CMD_VERIFY 0x50
#define GTM5_CMD_IDENTIFY 0x51
#define GTM5_CMD_CAPTURE 0x60
#define GTM5_CMD_READ 0x70
#define GTM5_CMD_WRITE 0x71

// Refusal codes the driver tells apart.
#define GTM5_NACK_INVALID_ID 0x1003
#define GTM5_NACK_NO_MATCH1 0x1004
#define GTM5_NACK_ID_IN_USE 0x1005
#define GTM5_NACK_NO_MATCH2 0x1007
#define GTM5_NACK_NO_MATCH3 0x1008
#define GTM5_NACK_DB_FULL 0x1009
#define GTM5_NACK_EMPTY 0x100A
#define GTM5_NACK_BAD_IMAGE 0x100C
#define GTM5_NACK_ENROLL_FAILED 0x100D

// Transfer flags.
#define GTM5_TX_CMD 1
#define GTM5_TX_DATA 2
#define GTM5_RX_ACK 4
#define GTM5_RX_DATA 8

void gtm5_init(fp_reader* p_reader);
void gtm5_reset(fp_reader* p_reader);
void gtm5_enroll(fp_reader* p_reader, int32_t p_card);
void gtm5_get_stats(fp_reader* p_reader);
void gtm5_poll(fp_reader* p_reader);
void gtm5_put_template(fp_reader* p_reader, int32_t p_card);
void gtm5_delete_template(fp_reader* p_reader, int32_t p_card);
void gtm5_get_user(fp_reader* p_reader, int32_t p_card);
// 0 done, -1 refused or unanswered.
int32_t gtm5_delete_all(fp_reader* p_reader);
// The firmware version as the terminal shows it: major from the first four
// hexadecimal digits, minor from the rest, each read as decimal.
void gtm5_firmware_version(uint32_t p_version, int32_t* p_major, int32_t* p_minor);
uint32_t gtm5_template_crc(const unsigned char* p_fp, int32_t p_len);

#ifdef __cplusplus
}
#endif
