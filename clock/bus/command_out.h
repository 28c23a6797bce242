// Packets to the daughterboards: header, commands with their CRC-8, send;
// the timed block of LEDs, relays and buzzer; centred display text; the
// broadcast-display suppression bookkeeping; every command code.
//
// Use: command_out_header, any number of add calls, one
// command_out_send_packet.  A refused add leaves the packet as it was.
// No byte after the start byte is ever 0xFF: address, count, code and
// length bytes stay below 0x80, CRCs of 0xFF go out as 0x00, and a data
// byte 0xFF (display text included) goes out as 0xFE, the substitution
// the timed block uses.
#pragma once
#include <stdint.h>

#include "state.h"

#define RS485_START_BYTE 0xFF
#define RS485_TO_BOARD 0x40
#define RS485_FROM_BOARD 0x80
#define RS485_COUNT_BASE 0x20
#define RS485_MAX_COMMANDS 48
#define RS485_MAX_DATA 24
#define COMMAND_FLAG_NO_DATA 0x20
#define COMMAND_FLAG_DATA 0x40

#define ADDRESS_BROADCAST 0
#define ADDRESS_UNADDRESSED 6
#define ADDRESS_NONE 7

// Master to board.
#define COMMAND_INDICATOR1_ON 0x22
#define COMMAND_INDICATOR1_OFF 0x23
#define COMMAND_INDICATOR2_ON 0x24
#define COMMAND_INDICATOR2_OFF 0x25
#define COMMAND_INDICATOR3_ON 0x26
#define COMMAND_INDICATOR3_OFF 0x27
#define COMMAND_BROADCASTS_OFF 0x30
#define COMMAND_BROADCASTS_ON 0x31
#define COMMAND_REQUEST_SLAVE_INFO 0x33
#define COMMAND_REBOOT 0x35
#define COMMAND_PERMISSION_TO_TALK 0x36
#define COMMAND_REQUEST_DELAYED_SERIAL_INFO 0x37
#define COMMAND_KEYCHARS_ON 0x38
#define COMMAND_KEYCHARS_OFF 0x39
#define COMMAND_ALLOW_INACTIVE 0x3A
#define COMMAND_DISALLOW_INACTIVE 0x3B
#define COMMAND_REQUEST_DIGITAL_IN_DATA 0x3C
#define COMMAND_PSEUDO_SHUTDOWN 0x3E
#define COMMAND_DISPLAY_TEXT 0x41
#define COMMAND_LED0 0x4C
#define COMMAND_LED1 0x4D
#define COMMAND_LED2 0x4E
#define COMMAND_RELAY1 0x4F
#define COMMAND_RELAY2 0x50
#define COMMAND_RELAY3 0x51
#define COMMAND_BUZZER 0x52
#define COMMAND_ADDRESS_LIST 0x53
#define COMMAND_DAUGHTER_CONFIG 0x56
#define COMMAND_CURSOR 0x58

// CRC-8 table (reflected polynomial 0x8C); one step: crc = table[byte ^ crc].
extern const uint32_t our_crc8_table_array[256];

// NoBroadcastDisplay[1..6] = 2 and an empty input buffer.
void command_init(unitedstates_t* p_us);
// Starts a packet in p_vm's buffer: FF, 0x40|address, 0x20.  Addresses are
// 0-7; any other value is logged and the packet goes to ADDRESS_NONE.  0.
int32_t command_out_header(vm_t* p_vm, int32_t p_address);
// 0, -1 no room, -4 not a no-data code (bit 0x20; codes below 0x80).
int32_t command_out_add_command(vm_t* p_vm, int32_t p_command);
// 0, -1 no room, -2 more than 24 data bytes, -4 not a data code.
int32_t command_out_add_command_with_data(vm_t* p_vm, int32_t p_command, char* p_data, int32_t p_data_length);
// Appends the CRC of bytes p_startpos..p_endpos.  0, -1 or -3.
int32_t command_out_add_crc(vm_t* p_vm, uint32_t p_startpos, uint32_t p_endpos);
// 0, or -1 when the count byte is 0x51 or more.
int32_t command_out_check_packet(rs485_packet_t* p_rs485_packet);
// Completes the first CRC, writes the packet and pauses (20 ms).  0, -1 too
// many commands, -5 first-CRC position outside the packet (nothing written).
int32_t command_out_send_packet(vm_t* p_vm);

// The 5-byte timed block (on, off big-endian, loops; 0xFF sent as 0xFE) and
// a 0 behind it: p_str holds at least 6 bytes.
void command_timed(char* p_str, uint16_t p_OnTime, uint16_t p_OffTime, uint8_t p_Loops);
// Centres p_strsrc (cut to the width) with blanks on the left only.
// p_strdest holds at least p_line_length + 1 bytes; *p_len gets its length.
void command_center_text(char* p_strdest, char* p_strsrc, int32_t* p_len, int32_t p_line_length);
// Appends COMMAND_DISPLAY_TEXT with the text centred on display line 1-4.
void command_out_center_text_line(vm_t* p_vm, int32_t p_line, char* p_strsrc);
// Appends 0x30 (time above 0) or 0x31 and records the suppression time.
void command_out_turn_off_broadcasts(vm_t* p_vm, int32_t p_daughteraddress, int32_t p_NoDisplayTime);
// One packet to all boards: four centred lines (null = empty) and a
// suppression of timeoff seconds.
void command_broadcast(vm_t* p_vm, char* p_line1, char* p_line2, char* p_line3, char* p_line4,
                       uint32_t timeoff);
void command_broadcast_inactive(vm_t* p_vm, uint32_t inactive_on);
// Asks one board for its digital inputs.
void utils_request_din_data(vm_t* p_vm, int p_address);
