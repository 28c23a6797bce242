// FS83 fingerprint units: 13-byte command and reply packets at 115200 baud.
// The unit keeps its users and matches on its own; the driver's poller and
// enrolment machine advance one exchange step per call, everything else
// waits for its reply.
#pragma once
#include <stdint.h>

#include "libquelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS83_PACKET_SIZE 13
#define FS83_START 0x40
#define FS83_END 0x0D

// Command codes.
#define FS83_CMD_VERSION 0x00
#define FS83_CMD_FREE 'O'
#define FS83_CMD_FINGER 'K'
#define FS83_CMD_IMAGE 'I'
#define FS83_CMD_PROCESS 'P'
#define FS83_CMD_SAMPLE 'S'
#define FS83_CMD_ADD 'A'
#define FS83_CMD_DELETE 'H'
#define FS83_CMD_DELETE_ALL 'E'
#define FS83_CMD_READ 'T'
#define FS83_CMD_DATA_M 'M'
#define FS83_CMD_RECEIVE 'U'
#define FS83_CMD_SEARCH 'R'
#define FS83_CMD_LIST 'W'

// Status codes in the reply's flag byte.
#define FS83_OK 0x40
#define FS83_NO_IMAGE 0x41
#define FS83_BAD_IMAGE 0x42
#define FS83_BAD_IMAGE2 0x43
#define FS83_EMPTY 0x44
#define FS83_NO_MATCH 0x45
#define FS83_FULL 0x46
#define FS83_REFUSED 0x47
#define FS83_CHECKSUM 0x49
#define FS83_TIMEOUT 0x4A
#define FS83_ABSENT 0x4D
#define FS83_IN_USE 0x4E
#define FS83_TOO_MANY 0x5B

// Templates are checked from this byte on (fpcrc).
#define FS83_CRC_OFFSET 100

void fs83_init(fp_reader* p_reader);
void fs83_reset(fp_reader* p_reader);
void fs83_enroll(fp_reader* p_reader, int32_t p_card);
void fs83_get_stats(fp_reader* p_reader);
void fs83_poll(fp_reader* p_reader);
void fs83_put_template(fp_reader* p_reader, int32_t p_card);
void fs83_delete_template(fp_reader* p_reader, int32_t p_card);
void fs83_get_user(fp_reader* p_reader, int32_t p_card);
void fs83_delete_all(fp_reader* p_reader);
// Rebuilds gfirstuser from the unit's list, with each user's template CRC.
void fs83_get_list(fp_reader* p_reader);
void fs83_get_template(fp_reader* p_reader, int32_t p_card);
// CRC of a template as the terminal checks it.
uint32_t fs83_template_crc(const unsigned char* p_fp, int32_t p_len);

#ifdef __cplusplus
}
#endif
