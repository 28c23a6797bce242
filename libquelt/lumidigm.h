// Lumidigm units: bring-up on their port, the on-device database (group 1
// is the working database the unit identifies against), user records,
// GPIO outputs, and the identification and enrolment state machines.
// Every exchange goes through the V100 layer.
#pragma once
#include <stdint.h>

#include "libquelt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LUMIDIGM_GROUP 1

// Files of the image rating (under the path root).
#define LUMIDIGM_IMAGE_FILE "/var/tmp/test.fp"
#define LUMIDIGM_NFIQ_FILE "/var/tmp/nfiq.out"
#define LUMIDIGM_NFIQ_SCRIPT "/usr/local/bin/nfiqwsq.sh"

void lumidigm_init(fp_reader* p_reader);
void lumidigm_get_stats(fp_reader* p_reader);
// 0 done, -1 failed.
int32_t lumidigm_config_com(fp_reader* p_reader, int32_t baud);
void lumidigm_set_cmd(fp_reader* p_reader);
void lumidigm_set_parameters(fp_reader* p_reader);
void lumidigm_set_option(fp_reader* p_reader);
void lumidigm_test_option(fp_reader* p_reader);
int32_t lumidigm_get_gpio(fp_reader* p_reader);
int32_t lumidigm_set_gpio(fp_reader* p_reader);
void lumidigm_comm_known_state(fp_reader* p_reader);
void lumidigm_cmd_cancel(fp_reader* p_reader, uint32_t usage);
int32_t lumidigm_db(fp_reader* p_reader);
// 0 created, 1 already there, -1 failed.
int32_t lumidigm_create_db(fp_reader* p_reader, uint32_t group);
int32_t lumidigm_set_working_db(fp_reader* p_reader, uint32_t group);
int32_t lumidigm_delete_db(fp_reader* p_reader, uint32_t group);
// 0 done, -1 delete failed, -2 create failed, -3 select failed, -4 not idle.
int32_t lumidigm_delete_all(fp_reader* p_reader);
void lumidigm_put_user_record(fp_reader* p_reader, int32_t card, int32_t complete);
void lumidigm_delete_user_record(fp_reader* p_reader, int32_t card, int32_t complete);
// The card when read, 0 refused by the unit, -2 comms failure, -4 not idle.
int32_t lumidigm_get_user_record(fp_reader* p_reader, int32_t card);
int32_t lumidigm_imageq(int32_t nfiq);

void lumidigm_poll(fp_reader* p_reader);
void lumidigm_state_reset(fp_reader* p_reader);
void lumidigm_enroll(fp_reader* p_reader, int32_t p_card);
void lumidigm_enroll_poll(fp_reader* p_reader);

#ifdef __cplusplus
}
#endif
