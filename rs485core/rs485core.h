// The daughterboard bus framing shared by the terminal's packet builder and
// the display library: the CRC-8, the packet header, commands with and
// without data, centred display text, the timed block, the send with its
// pause, and the RS-485 port itself.  Each caller keeps its own packet
// record and hands a view of it here.
//
// No byte after the start byte is ever 0xFF: address, count, code and length
// bytes stay below 0x80, CRCs of 0xFF go out as 0x00 and data bytes of 0xFF
// as 0xFE.
#pragma once
#include <stdint.h>
#include <termios.h>

#define RS485CORE_PACKET_SIZE 240
#define RS485CORE_START_BYTE 0xFF
#define RS485CORE_TO_BOARD 0x40
#define RS485CORE_COUNT_BASE 0x20
#define RS485CORE_MAX_COMMANDS 48
#define RS485CORE_MAX_DATA 24
#define RS485CORE_ADDRESS_NONE 7
#define RS485CORE_DISPLAY_TEXT 0x41

// CRC-8 table (reflected polynomial 0x8C); one step: crc = table[byte ^ crc].
extern const uint32_t our_crc8_table_array[256];

namespace rs485core {

// A caller's packet record: RS485CORE_PACKET_SIZE bytes, their length and
// the position of the first command's CRC (0: no command yet).
struct Frame {
  uint8_t* data;
  int32_t& length;
  int32_t& first_crc_pos;
};

// Starts a packet: FF, 0x40|address, 0x20.  Addresses outside 0-7 are logged
// and replaced by RS485CORE_ADDRESS_NONE; returns the address used.
int32_t header(Frame p_f, int32_t p_address);
// Appends the CRC of bytes p_startpos..p_endpos.  0, -1 or -3.
int32_t add_crc(Frame p_f, uint32_t p_startpos, uint32_t p_endpos);
// 0, -1 no room, -4 not a no-data code.  Nothing appended on failure.
int32_t add_command(Frame p_f, int32_t p_command);
// 0, -1 no room, -2 more than 24 data bytes, -4 not a data code.
int32_t add_command_with_data(Frame p_f, int32_t p_command, const char* p_data, int32_t p_data_length);
// 0, or -1 when the count byte says 49 commands or more.
int32_t check_packet(const uint8_t* p_data);
// Completes the first CRC, writes the packet to p_fd (a failed write is only
// logged) and pauses p_pause_ms.  0, -1 too many commands, -5 first-CRC
// position outside the packet (nothing written).
int32_t send_packet(Frame p_f, int32_t p_fd, int32_t p_pause_ms);

// The 5-byte timed block and a 0 behind it (p_str holds 6 bytes).
void timed(char* p_str, uint16_t p_on, uint16_t p_off, uint8_t p_loops);
// p_src cut to the width, preceded by (width - length) / 2 blanks.
// p_dest holds p_width + 1 bytes; *p_len gets the length.
void center_text(char* p_dest, const char* p_src, int32_t* p_len, int32_t p_width);
// Appends the display text command for line 1-4 (any other: line 1) with
// the text centred in p_width columns; the builder's result.
int32_t center_text_line(Frame p_f, int32_t p_line, const char* p_src, int32_t p_width);

// The bus port: p_abs_path under the path root, non-blocking, kernel RS-485
// mode with RTS after send (a refused mode is logged), raw 8N1 at the
// termios speed; the old settings go to *p_saved.  0, or -1 with *p_fd -1.
int32_t port_open(const char* p_abs_path, int32_t* p_fd, int32_t p_baud_speed, int32_t p_print_baud_rate,
                  struct termios* p_saved);
// Restores *p_saved without HUPCL and closes; 0 (and *p_fd = 0) or 1.
int32_t port_close(int32_t* p_fd, struct termios* p_saved);
// One write (p_len <= 0: the text's length); 0, or the count written.
int32_t port_write(int32_t p_fd, const char* p_str, int32_t p_len);
// One non-blocking read; 0, or the error number of a failed read.
int32_t port_read(int32_t p_fd, char* p_buf, int32_t p_bufsize, int32_t* p_size_read);

}  // namespace rs485core
