/*
 * Builds RS485 packets in the machine's packet buffer and writes them to the bus.
 * command_out_header opens a packet, the two command calls append a command with its own CRC and
 * raise the count byte, and command_out_send_packet folds the final count into the first CRC and
 * writes the bytes. The calls must come in that order, because the adds continue from the length
 * and CRC position that the header resets. The text and broadcast helpers are built from the same
 * steps.
 */
#include "command_out.h"

#include <unistd.h>

#include <array>
#include <cstring>

#include "command_in.h"
#include "platform/log.h"
#include "rs485.h"

namespace {

// Computes the reflected CRC-8 table at compile time. For i = 1 the eight steps give 8C, 46, 23,
// 9D, C2, 61, BC and 5E, the value asserted below.
constexpr std::array<uint32_t, 256> make_crc8_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8C : crc >> 1;
    t[i] = crc;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrc8 = make_crc8_table();
static_assert(kCrc8[1] == 0x5E && kCrc8[7] == 0x83, "CRC-8 table");

rs485_packet_t* packet(vm_t* p_vm) { return p_vm->data->rs485_packet; }

// Keeps payload data from looking like the start of a packet. The replacement is one-way: the
// board receives 0xFE in its place.
uint8_t no_start_byte(uint8_t p_byte) { return p_byte == RS485_START_BYTE ? 0xFE : p_byte; }

}  // namespace

const uint32_t our_crc8_table_array[256] = {
#define R(i) kCrc8[i], kCrc8[i + 1], kCrc8[i + 2], kCrc8[i + 3], kCrc8[i + 4], kCrc8[i + 5], kCrc8[i + 6], kCrc8[i + 7]
    R(0),   R(8),   R(16),  R(24),  R(32),  R(40),  R(48),  R(56),  R(64),  R(72),  R(80),
    R(88),  R(96),  R(104), R(112), R(120), R(128), R(136), R(144), R(152), R(160), R(168),
    R(176), R(184), R(192), R(200), R(208), R(216), R(224), R(232), R(240), R(248),
#undef R
};

void command_init(unitedstates_t* p_us) {
  for (int a = 1; a <= 6; ++a) p_us->gs->NoBroadcastDisplay[a] = 2;
  command_in_reset_data();
}

// Drops whatever the buffer held. An address out of range is logged and replaced by ADDRESS_NONE;
// the result is 0 even then, so the caller goes on building.
int32_t command_out_header(vm_t* p_vm, int32_t p_address) {
  if (p_address < 0 || p_address > ADDRESS_NONE) {
    log_errorfx("command_out_header", "Error: Invalid address %d; the packet goes to no board", p_address);
    p_address = ADDRESS_NONE;
  }
  rs485_packet_t* p = packet(p_vm);
  p->rs485_data[0] = RS485_START_BYTE;
  p->rs485_data[1] = uint8_t(RS485_TO_BOARD | p_address);
  p->rs485_data[2] = RS485_COUNT_BASE;
  p->rs485_data_length = 3;
  // Zero means no CRC has been written yet. It cannot be a real position, since the header fills
  // bytes 0 to 2.
  p->rs485_first_crc_pos = 0;
  p_vm->data->rs485_dest_addr = p_address;
  return 0;
}

int32_t command_out_add_crc(vm_t* p_vm, uint32_t p_startpos, uint32_t p_endpos) {
  rs485_packet_t* p = packet(p_vm);
  if (p->rs485_data_length + 1 > RS485_DATA_SIZE) {
    log_errorfx("command_out_add_crc",
                "Error -1: Packet Size = %d - which is too small. In function: command_out_add_crc()", RS485_DATA_SIZE);
    return -1;
  }
  if (p_endpos >= RS485_DATA_SIZE || p_startpos > p_endpos) {
    log_errorfx("command_out_add_crc", "Error -3: Invalid start and end ranges in function: command_out_add_crc()");
    return -3;
  }
  // The address byte seeds the CRC, so the same command sent to another address carries a
  // different one.
  uint32_t crc = p->rs485_data[1];
  for (uint32_t i = p_startpos; i <= p_endpos; ++i) crc = our_crc8_table_array[(p->rs485_data[i] ^ crc) & 0xFF];
  // The first CRC is stored raw, even as 0xFF, because command_out_send_packet still runs it
  // through the table with the count. Later ones are final here, so 0xFF becomes 0 at once.
  if (p->rs485_first_crc_pos == 0) {
    // The count byte is folded into the first CRC when the packet is sent.
    p->rs485_first_crc_pos = p->rs485_data_length;
  } else if (crc == 0xFF) {
    crc = 0x00;
  }
  p->rs485_data[p->rs485_data_length++] = uint8_t(crc);
  return 0;
}

int32_t command_out_add_command(vm_t* p_vm, int32_t p_command) {
  rs485_packet_t* p = packet(p_vm);
  if (p->rs485_data_length + 2 > RS485_DATA_SIZE) {
    log_errorfx("command_out_add_command",
                "Error -1: Packet Size = %d - which is too small. In function: command_out_add_command()",
                RS485_DATA_SIZE);
    return -1;
  }
  if (!(p_command & COMMAND_FLAG_NO_DATA) || p_command < 0 || p_command > 0x7F) {
    log_errorfx("command_out_add_command",
                "Error -4: This Command (%d) has data, use command_out_add_command() to send this command. In "
                "function: command_out_add_command()",
                p_command);
    return -4;
  }
  int32_t start = p->rs485_data_length;
  p->rs485_data[p->rs485_data_length++] = uint8_t(p_command);
  p->rs485_data[2]++;
  command_out_add_crc(p_vm, uint32_t(start), uint32_t(start));
  return 0;
}

int32_t command_out_add_command_with_data(vm_t* p_vm, int32_t p_command, char* p_data, int32_t p_data_length) {
  rs485_packet_t* p = packet(p_vm);
  if (p_data_length < 0 || (p_data_length > 0 && !p_data)) p_data_length = 0;
  // The three extra bytes are the command, the length and the CRC. This test runs before the
  // length limit, so data too big for both reports -1.
  if (p->rs485_data_length + p_data_length + 3 > RS485_DATA_SIZE) {
    log_errorfx("command_out_add_command_with_data",
                "Error -1: Packet Size = %d - which is too small. In function: command_out_add_command_with_data()",
                RS485_DATA_SIZE);
    return -1;
  }
  if (p_data_length > RS485_MAX_DATA) {
    log_errorfx("command_out_add_command_with_data",
                "Error -2: Data Length = %d - which is too big. In function: command_out_add_command_with_data()",
                p_data_length);
    return -2;
  }
  if (!(p_command & COMMAND_FLAG_DATA) || (p_command & COMMAND_FLAG_NO_DATA) || p_command < 0 || p_command > 0x7F) {
    log_errorfx("command_out_add_command_with_data",
                "Error -4: This Command (%d) has no data, use command_out_add_command() to send this command. In "
                "function: command_out_add_command_with_data()",
                p_command);
    return -4;
  }
  int32_t start = p->rs485_data_length;
  p->rs485_data[p->rs485_data_length++] = uint8_t(p_command);
  p->rs485_data[p->rs485_data_length++] = uint8_t(p_data_length);
  for (int32_t i = 0; i < p_data_length; ++i)
    p->rs485_data[p->rs485_data_length++] = no_start_byte(uint8_t(p_data[i]));
  p->rs485_data[2]++;
  // The range ends at the last data byte, so the CRC covers the bytes as no_start_byte left them,
  // which are the ones sent.
  command_out_add_crc(p_vm, uint32_t(start), uint32_t(p->rs485_data_length - 1));
  return 0;
}

int32_t command_out_check_packet(rs485_packet_t* p_rs485_packet) {
  // The adds do not test the count, so the limit is applied here: RS485_MAX_COMMANDS commands
  // pass, one more is refused.
  if (p_rs485_packet->rs485_data[2] >= RS485_COUNT_BASE + RS485_MAX_COMMANDS + 1) {
    log_errorfx("command_out_check_packet",
                "Error -1: Invalid packet detected in function: command_out_check_packet() Too many commands!!");
    return -1;
  }
  return 0;
}

// Meant for one send per header: the fold changes the stored first CRC, so sending the same buffer
// again would fold the count twice. A write error is logged and the result stays 0.
int32_t command_out_send_packet(vm_t* p_vm) {
  rs485_packet_t* p = packet(p_vm);
  if (command_out_check_packet(p) != 0) return -1;
  if (p->rs485_first_crc_pos < 0 || p->rs485_first_crc_pos >= p->rs485_data_length ||
      p->rs485_data_length > RS485_DATA_SIZE) {
    log_errorfx("command_out_send_packet",
                "Error -5: Invalid p_vm->data->rs485_packet->rs485_first_crc_pos value in function: "
                "command_out_send_packet()");
    return -5;
  }
  // A packet of the header alone has no CRC to finish; its CRC position of 0 would point at the
  // start byte.
  if (p->rs485_data[2] > RS485_COUNT_BASE) {
    uint8_t& first = p->rs485_data[p->rs485_first_crc_pos];
    uint32_t crc = our_crc8_table_array[(p->rs485_data[2] ^ first) & 0xFF];
    first = uint8_t(crc == 0xFF ? 0x00 : crc);
  }
  if (rs485_write(p_vm->us->gd->fd485, reinterpret_cast<char*>(p->rs485_data), p->rs485_data_length) != 0)
    log_errorfx("command_out_send_packet", "Error sending 485 (%d bytes)", p->rs485_data_length);
  int32_t pause = rs485_packet_pause_ms();
  if (pause > 0) usleep(useconds_t(pause) * 1000);
  return 0;
}

// Needs room for six bytes. Times go high byte first: 208 becomes 0x00, 0xD0. That zero is why the
// five bytes must be passed on with their length, not as a string.
void command_timed(char* p_str, uint16_t p_OnTime, uint16_t p_OffTime, uint8_t p_Loops) {
  p_str[0] = char(no_start_byte(uint8_t(p_OnTime >> 8)));
  p_str[1] = char(no_start_byte(uint8_t(p_OnTime & 0xFF)));
  p_str[2] = char(no_start_byte(uint8_t(p_OffTime >> 8)));
  p_str[3] = char(no_start_byte(uint8_t(p_OffTime & 0xFF)));
  p_str[4] = char(no_start_byte(p_Loops));
  p_str[5] = 0;
}

// Pads on the left only: in 20 columns HELLO gets (20 - 5) / 2 = 7 spaces and *p_len is 12. Longer
// text is cut to the width, a null source counts as empty, and p_strdest needs the width plus one
// byte.
void command_center_text(char* p_strdest, char* p_strsrc, int32_t* p_len, int32_t p_line_length) {
  int32_t width = p_line_length > 0 ? p_line_length : 0;
  int32_t n = p_strsrc ? int32_t(strnlen(p_strsrc, size_t(width))) : 0;
  int32_t pad = (width - n) / 2;
  std::memset(p_strdest, ' ', size_t(pad));
  if (n) std::memcpy(p_strdest + pad, p_strsrc, size_t(n));
  p_strdest[pad + n] = '\0';
  *p_len = pad + n;
}

void command_out_center_text_line(vm_t* p_vm, int32_t p_line, char* p_strsrc) {
  // Beyond 240 columns the command is refused as too long anyway.
  int32_t width = p_vm->dreg->lcdtx;
  if (width > RS485_DATA_SIZE) width = RS485_DATA_SIZE;
  char data[2 + RS485_DATA_SIZE + 1];
  int32_t len = 0;
  command_center_text(data + 2, p_strsrc, &len, width);
  static const uint8_t kLinePos[] = {0x21, 0x21, 0x41, 0x61, 0x81};
  data[0] = char(kLinePos[(p_line >= 1 && p_line <= 4) ? p_line : 0]);
  // Columns left over after the text, offset by 0x20: 20 columns with a length of 12 give 0x28.
  data[1] = char(0x20 + (width > len ? width - len : 0));
  command_out_add_command_with_data(p_vm, COMMAND_DISPLAY_TEXT, data, 2 + len);
}

// Adds to the packet already open and records the time in the shared state. A time of 0 or less
// switches broadcasts back on; an address outside 1 to 4 sets all four entries.
void command_out_turn_off_broadcasts(vm_t* p_vm, int32_t p_daughteraddress, int32_t p_NoDisplayTime) {
  command_out_add_command(p_vm, p_NoDisplayTime > 0 ? COMMAND_BROADCASTS_OFF : COMMAND_BROADCASTS_ON);
  globalstate_t* gs = p_vm->us->gs;
  if (p_daughteraddress >= 1 && p_daughteraddress <= 4) {
    gs->NoBroadcastDisplay[p_daughteraddress] = p_NoDisplayTime;
  } else {
    for (int a = 1; a <= 4; ++a) gs->NoBroadcastDisplay[a] = p_NoDisplayTime;
  }
}

// The four lines and the broadcast switch share one packet, so together they have to fit its size
// and command limit.
void command_broadcast(vm_t* p_vm, char* p_line1, char* p_line2, char* p_line3, char* p_line4, uint32_t timeoff) {
  command_out_header(p_vm, ADDRESS_BROADCAST);
  command_out_center_text_line(p_vm, 1, p_line1);
  command_out_center_text_line(p_vm, 2, p_line2);
  command_out_center_text_line(p_vm, 3, p_line3);
  command_out_center_text_line(p_vm, 4, p_line4);
  command_out_turn_off_broadcasts(p_vm, ADDRESS_BROADCAST, int32_t(timeoff));
  command_out_send_packet(p_vm);
}

void command_broadcast_inactive(vm_t* p_vm, uint32_t inactive_on) {
  command_out_header(p_vm, ADDRESS_BROADCAST);
  command_out_add_command(p_vm, inactive_on ? COMMAND_ALLOW_INACTIVE : COMMAND_DISALLOW_INACTIVE);
  command_out_send_packet(p_vm);
}
