// Virdi fingerprint units: 20-byte headers (and a data part for templates)
// at 19200 baud.  The unit identifies fingers on its own in auto-sensing
// mode and reports them unasked; the poller only waits for those reports.
// Enrolment is its own machine; everything else waits for its reply.
#pragma once
#include <stdint.h>

#include "libquelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VIRDI_HEADER_SIZE 20
#define VIRDI_START 0x02

// Command codes.
#define VIRDI_CMD_VERSION 0x05
#define VIRDI_CMD_SETTING 0x20
#define VIRDI_CMD_IDENTIFY 'V'
#define VIRDI_CMD_CAPTURE1 'P'
#define VIRDI_CMD_CAPTURE2 'Q'
#define VIRDI_CMD_READ 's'
#define VIRDI_CMD_STORE 'q'
#define VIRDI_CMD_DELETE 'r'
#define VIRDI_CMD_DELETE_ALL 'v'

// System settings.
#define VIRDI_SETTING_MASTER_AUTH 0
#define VIRDI_SETTING_AUTOSENSE 29

// Largest data part a reply may announce: the receive buffer less the
// header and the byte kept for a terminating NUL.
#define VIRDI_MAX_DATA (QUELT_BUFFER_SIZE - VIRDI_HEADER_SIZE - 1)

// Templates are checked from this byte on (fpcrc).
#define VIRDI_CRC_OFFSET 56

// Same finger refused within this many whole seconds.
#define VIRDI_REPEAT_S 4

void virdi_init(fp_reader* p_reader);
void virdi_reset(fp_reader* p_reader);
void virdi_enroll(fp_reader* p_reader, int32_t p_card);
void virdi_get_stats(fp_reader* p_reader);
void virdi_poll(fp_reader* p_reader);
void virdi_put_template(fp_reader* p_reader, int32_t p_card);
void virdi_delete_template(fp_reader* p_reader, int32_t p_card);
void virdi_get_user(fp_reader* p_reader, int32_t p_card);
void virdi_delete_all(fp_reader* p_reader);
// CRC of a template as the terminal checks it.
uint32_t virdi_template_crc(const unsigned char* p_fp, int32_t p_len);

#ifdef __cplusplus
}
#endif
