// V100 command layer of the Lumidigm units: request packets, the exchange
// over XMODEM (serial) or framed USB blocks, and one function per command.
// Every command function leaves its outcome in the record's `error` and
// the reply in its `buffer`.
#pragma once
#include <stdint.h>

#include "libquelt.h"

#ifdef __cplusplus
extern "C" {
#endif

// Command codes.
#define CMD_GET_IMAGE 0x41
#define CMD_GET_COMPOSITE_IMAGE 0x43
#define CMD_GET_TEMPLATE 0x45
#define CMD_ARM_TRIGGER 0x47
#define CMD_GET_ACQ_STATUS 0x48
#define CMD_GET_CONFIG 0x49
#define CMD_GET_STATUS 0x4A
#define CMD_GET_CMD 0x4C
#define CMD_SET_CMD 0x4D
#define CMD_CONFIG_COMPORT 0x56
#define CMD_SET_OPTION 0x58
#define CMD_SET_GPIO 0x62
#define CMD_GET_GPIO 0x63
#define CMD_CANCEL_OPERATION 0x64
#define CMD_ID_CREATE_DB 0x70
#define CMD_ID_SET_WORKING_DB 0x71
#define CMD_ID_VERIFY_USER_RECORD 0x73
#define CMD_ID_GET_USER_RECORD 0x74
#define CMD_ID_SET_USER_RECORD 0x75
#define CMD_ID_ENROLL_USER_RECORD 0x76
#define CMD_ID_IDENTIFY_378 0x77
#define CMD_ID_DELETE_DB 0x78
#define CMD_ID_IDENTIFY 0x79
#define CMD_ID_GET_RESULT 0x7B
#define CMD_ID_DELETE_USER_RECORD 0x7C
#define CMD_ID_GET_SYSTEM_METRICS 0x7D
#define CMD_ID_SET_PARAMETERS 0x7F
#define CMD_GET_OP_STATUS 0x8B
#define CMD_ID_VERIFY_378 0xA0
#define CMD_RESET 0xC2

// Arguments of error replies.
#define GEN_OK 0
#define GEN_ERROR_APP_BUSY 0x98
#define GEN_ERROR_USER_NOT_FOUND 0x9E

// Operation modes.
#define NO_OP 0
#define OP_IN_PROGRESS 1
#define OP_ERROR 2
#define OP_COMPLETE 3

// Status codes.
#define ERROR_ENROLLMENT_QUALIFICATION 2
#define ERROR_UID_DOES_NOT_EXIST 3
#define ERROR_SPOOF_DETECTED 8
#define ERROR_DB_DOES_NOT_EXIST 10
#define ERROR_ID_DB_EXISTS 17
#define ERROR_ID_USER_EXISTS 18
#define ERROR_ID_USER_NOT_FOUND 19
#define STATUS_ID_MATCH 20
#define ERROR_ID_DB_FULL 26
#define ERROR_ID_DB_NOT_LOADED 28
#define STATUS_ID_USER_FOUND 34
#define ERROR_ID_USER_FINGERS_FULL 36
#define ERROR_ID_USERS_FULL 38
#define ERROR_ID_OPERATION_NOT_SUPPORTED 39
#define ERROR_ID_DUPLICATE 41
#define ERROR_CAPTURE_TIMEOUT 48
#define ERROR_CAPTURE_LATENT 49
#define ERROR_CAPTURE_CANCELLED 50
#define ERROR_CAPTURE_INTERNAL 51

// Acquisition status.
#define ACQ_DONE 0
#define ACQ_PROCESSING 1
#define ACQ_BUSY 2
#define ACQ_TIMEOUT 3
#define ACQ_NO_FINGER_PRESENT 4
#define ACQ_MOVE_FINGER_UP 5
#define ACQ_MOVE_FINGER_RIGHT 8
#define ACQ_FINGER_POSITION_OK 9
#define ACQ_CANCELLED_BY_USER 10
#define ACQ_LATENT_DETECTED 11
#define ACQ_NOOP 99

#define IMAGE_WSQ 18
#define OPTION_PD_LEVEL 1
#define OPTION_SET_LATENT_DETECTION_MODE 4097
#define OPTION_SET_FORCE_FINGER_LIFT_MODE 8194

// Results in `error`.
#define V100_TX_OK 64
#define V100_TX_COMM_FAILED 1
#define V100_TX_NO_REPLY 2
#define V100_TX_WRONG_REPLY 3
#define V100_TX_NO_MEMORY 4

// Usages.
#define V100_SEND 0
#define V100_RECV 1
#define V100_SEND_RECV 2

#define V100_HEADER 12
#define V100_USER_RECORD_SIZE 44
#define V100_RESULT_SIZE 68
#define V100_OP_STATUS_SIZE 16
#define V100_CONFIG_SIZE 128
#define V100_COMMAND_BLOCK_SIZE 64
#define V100_IMAGE_BUFFER 100000

// Reply fields of the record's buffer.
uint32_t v100_reply_code(const fp_reader* p_reader);
uint16_t v100_reply_arg(const fp_reader* p_reader);
// Payload of a reply of p_place bytes in p_buf: its start, and in *p_len
// the stated length cut to the bytes that arrived.
const unsigned char* v100_payload(const unsigned char* p_buf, int32_t p_place, int32_t* p_len);
// Decimal user id of a user-id field (32 bytes, NUL-terminated or not).
int32_t v100_user_id(const unsigned char* p_field);

void v100_transmission(fp_reader* p_reader, uint32_t usage);
int32_t v100_send_command_imm(fp_reader* p_reader, unsigned char* p_buffer);
int32_t v100_send_command(fp_reader* p_reader);
int32_t v100_recv_command(fp_reader* p_reader, unsigned char* p_buffer);
int32_t v100_cancel_incoming(fp_reader* p_reader);

void v100_cmd_get_gpio(fp_reader* p_reader, uint32_t usage);
void v100_cmd_set_gpio(fp_reader* p_reader, uint32_t usage);
void v100_cmd_reset(fp_reader* p_reader, uint32_t usage);
void v100_cmd_cancel(fp_reader* p_reader, uint32_t usage);
void v100_cmd_arm(fp_reader* p_reader, uint32_t state, uint32_t usage);
void v100_cmd_id_identify(fp_reader* p_reader, uint32_t usage);
void v100_cmd_id_verify_user_record(fp_reader* p_reader, uint32_t usage);
void v100_check_acq(fp_reader* p_reader, uint32_t usage);
void v100_get_status(fp_reader* p_reader, uint32_t usage);
void v100_get_system_metrics(fp_reader* p_reader, uint32_t usage);
void v100_config_com(fp_reader* p_reader, uint32_t baud, uint32_t usage);
void v100_get_config(fp_reader* p_reader, uint32_t usage);
// Copies the unit's 64-byte command block into p_cmd on success.
void v100_get_cmd(fp_reader* p_reader, unsigned char* p_cmd, uint32_t usage);
void v100_set_cmd(fp_reader* p_reader, const unsigned char* p_cmd, uint32_t usage);
// The option number is the caller's param1; p_size at most 12.
void v100_set_option(fp_reader* p_reader, const unsigned char* p_value, uint32_t p_size,
                     uint32_t usage);
void v100_set_parameters(fp_reader* p_reader, const unsigned char* p_params, uint32_t usage);
void v100_get_op_status(fp_reader* p_reader, uint32_t usage);
void v100_create_db(fp_reader* p_reader, const unsigned char* p_init, uint32_t usage);
void v100_set_working_db(fp_reader* p_reader, uint32_t group, uint32_t usage);
void v100_delete_db(fp_reader* p_reader, uint32_t group, uint32_t usage);
void v100_enroll_user(fp_reader* p_reader, uint32_t usage);
void v100_id_verify_378(fp_reader* p_reader, uint32_t usage);
void v100_id_identify_378(fp_reader* p_reader, uint32_t usage);
void v100_get_result(fp_reader* p_reader, uint32_t usage);
void v100_get_template(fp_reader* p_reader, uint32_t usage);
// Image replies go to a fresh V100_IMAGE_BUFFER-byte buffer returned to the
// caller (who frees it); null on failure or with usage 0.  fplen = image size.
unsigned char* v100_get_composite_image(fp_reader* p_reader, uint32_t usage);
unsigned char* v100_get_image(fp_reader* p_reader, uint32_t usage);
void v100_set_user_record(fp_reader* p_reader, int32_t card, uint32_t usage);
void v100_delete_user_record(fp_reader* p_reader, int32_t card, uint32_t usage);
void v100_get_user(fp_reader* p_reader, int32_t card, uint32_t usage);

#ifdef __cplusplus
}
#endif
