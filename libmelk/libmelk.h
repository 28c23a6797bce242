// Text straight to the daughterboard displays, without the terminal
// program: up to four centred lines, the hold command and the shutdown
// notice.  The bus port and packet builder it exports work on the caller's
// own packet record.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIBMELK_PACKET_SIZE 240
#define LIBMELK_DEFAULT_WIDTH 20

// Command codes the library sends.
#define COMMAND_BROADCASTS_OFF 0x30
#define COMMAND_BROADCASTS_ON 0x31
#define COMMAND_DISALLOW_INACTIVE 0x3B
#define COMMAND_PSEUDO_SHUTDOWN 0x3E
#define COMMAND_DISPLAY_TEXT 0x41

typedef struct child_cmd_t {
  int32_t address;  // 1-4; 0 all boards
  int32_t timeout;  // 0: the boards keep the text (hold command sent)
  int32_t delay;    // seconds before sending (the tool waits)
  char* line1;      // null: line not sent
  char* line2;
  char* line3;
  char* line4;
  int32_t reboot;
  int32_t shutdown;    // above 0: the shutdown notice first
  int32_t linelength;  // centring width; 0 or less: 20
} child_cmd_t;

typedef struct rs485_packet_t {
  uint8_t rs485_data[LIBMELK_PACKET_SIZE];
  int32_t rs485_data_length;
  int32_t rs485_first_crc_pos;
  int32_t fd485;        // the open port
  int32_t screenwidth;  // centring width
} rs485_packet_t;

int32_t libmelk_init(void);
// Sends the request; 0 in every case (failures are logged).
int32_t libmelk_sendscreen(child_cmd_t* p_cmd);

// The bus port (/dev/ttyS2): 0, or -1 with *fd negative.
int32_t rs485_init(int32_t* fd, int32_t p_baud_speed, int32_t p_print_baud_rate);
int32_t rs485_kill(int32_t* fd);
int32_t rs485_write(int32_t fd, char* p_str, int32_t p_len);
int32_t rs485_read(int32_t fd, char* buf, int32_t p_bufsize, int32_t* p_size_read);

// The packet builder on the caller's record (results as in the terminal).
int32_t command_out_header(rs485_packet_t* p_packet, int32_t p_address);
int32_t command_out_add_command(rs485_packet_t* p_packet, int32_t p_command);
int32_t command_out_add_command_with_data(rs485_packet_t* p_packet, int32_t p_command, char* p_data,
                                          int32_t p_data_length);
// Writes to fd485 and pauses 20 ms.
int32_t command_out_send_packet(rs485_packet_t* p_packet);
void command_timed(char* p_str, uint16_t p_OnTime, uint16_t p_OffTime, uint8_t p_Loops);
// Centred in screenwidth (0 or less: 20); a line over 24 data bytes is refused.
void command_out_center_text_line(rs485_packet_t* p_packet, int32_t p_line, char* p_strsrc);
// Only appends 0x30 (seconds above 0) or 0x31: no hold is recorded here.
void command_out_turn_off_broadcasts(rs485_packet_t* p_packet, int32_t p_daughteraddress, int32_t p_NoDisplayTime);
void command_broadcast(rs485_packet_t* p_packet, char* p_line1, char* p_line2, char* p_line3, char* p_line4,
                       uint32_t timeoff);

#ifdef __cplusplus
}
#endif
