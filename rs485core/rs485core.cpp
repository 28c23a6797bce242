/*
 * Builds command packets for boards on an RS-485 bus and moves bytes through the serial port. A
 * packet starts with header, grows by add_command or add_command_with_data, and leaves through
 * send_packet, which completes the first CRC and calls port_write. These steps share the frame's
 * data, length and first_crc_pos, so the order matters: header resets all three, and sending
 * changes the packet in place. The text and timing helpers prepare command data, while port_open
 * and port_close frame the life of the descriptor and keep the terminal settings to restore.
 */
#include "rs485core.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/log.h"
#include "platform/pathroot.h"

namespace {

// Works lowest bit first: each of eight steps shifts right and, if the bit shifted out was 1, XORs
// in 0x8C. For index 1 the values run 0x8C, 0x46, 0x23, 0x9D, 0xC2, 0x61, 0xBC, 0x5E, and the last
// is the entry asserted below.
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

// Keeps the start byte's value out of command data by sending 0xFE in its place. The change is
// one-way: a receiver cannot tell it from a real 0xFE.
uint8_t no_start_byte(uint8_t p_byte) { return p_byte == RS485CORE_START_BYTE ? 0xFE : p_byte; }

// Takes the termios constants, which need not equal the rate they name, so a plain 9600 may come
// out as "Unknown".
const char* baud_name(int32_t p_speed) {
  switch (p_speed) {
    case B2400: return "2400";
    case B4800: return "4800";
    case B9600: return "9600";
    case B19200: return "19200";
    case B38400: return "38400";
    case B57600: return "57600";
    case B115200: return "115200";
    default: return "Unknown";
  }
}

}  // namespace

// A const array at namespace scope is local to its file by default; extern gives this one external
// linkage. R(i) spells out eight entries, and its 32 uses fill all 256.
extern const uint32_t our_crc8_table_array[256] = {
#define R(i) kCrc8[i], kCrc8[i + 1], kCrc8[i + 2], kCrc8[i + 3], kCrc8[i + 4], kCrc8[i + 5], kCrc8[i + 6], kCrc8[i + 7]
    R(0),   R(8),   R(16),  R(24),  R(32),  R(40),  R(48),  R(56),  R(64),  R(72),  R(80),
    R(88),  R(96),  R(104), R(112), R(120), R(128), R(136), R(144), R(152), R(160), R(168),
    R(176), R(184), R(192), R(200), R(208), R(216), R(224), R(232), R(240), R(248),
#undef R
};

namespace rs485core {

// Starts a packet and returns the address really used, so a caller can notice that a bad one was
// replaced. Frame is passed by value, yet length and first_crc_pos set here must reach the later
// calls, so its fields have to refer to the caller's storage.
int32_t header(Frame p_f, int32_t p_address) {
  if (p_address < 0 || p_address > RS485CORE_ADDRESS_NONE) {
    log_errorfx("command_out_header", "Error: Invalid address %d; the packet goes to no board", p_address);
    p_address = RS485CORE_ADDRESS_NONE;
  }
  p_f.data[0] = RS485CORE_START_BYTE;
  p_f.data[1] = uint8_t(RS485CORE_TO_BOARD | p_address);
  p_f.data[2] = RS485CORE_COUNT_BASE;
  p_f.length = 3;
  p_f.first_crc_pos = 0;
  return p_address;
}

// Appends one CRC over the bytes from p_startpos to p_endpos, both included. Returns -1 when no
// byte is free and -3 for a bad range, leaving the frame as it was.
int32_t add_crc(Frame p_f, uint32_t p_startpos, uint32_t p_endpos) {
  if (p_f.length + 1 > RS485CORE_PACKET_SIZE) {
    log_errorfx("command_out_add_crc",
                "Error -1: Packet Size = %d - which is too small. In function: command_out_add_crc()",
                RS485CORE_PACKET_SIZE);
    return -1;
  }
  if (p_endpos >= RS485CORE_PACKET_SIZE || p_startpos > p_endpos) {
    log_errorfx("command_out_add_crc", "Error -3: Invalid start and end ranges in function: command_out_add_crc()");
    return -3;
  }
  // Seeding with the address byte ties every command to its board, so the address must not change
  // once a command has been added.
  uint32_t crc = p_f.data[1];
  for (uint32_t i = p_startpos; i <= p_endpos; ++i) crc = our_crc8_table_array[(p_f.data[i] ^ crc) & 0xFF];
  // Position 0 holds the start byte, so 0 can stand for "no CRC yet". The first CRC is stored as
  // computed, even if it is 0xFF, because send_packet still needs the exact value; later ones are
  // final here.
  if (p_f.first_crc_pos == 0) {
    // The count byte is folded into the first CRC when the packet is sent.
    p_f.first_crc_pos = p_f.length;
  } else if (crc == 0xFF) {
    crc = 0x00;
  }
  p_f.data[p_f.length++] = uint8_t(crc);
  return 0;
}

// Adds a command without data: the code itself and its CRC, hence the two bytes of room. Refusals
// come before the first write, so a failed call leaves the packet usable.
int32_t add_command(Frame p_f, int32_t p_command) {
  if (p_f.length + 2 > RS485CORE_PACKET_SIZE) {
    log_errorfx("command_out_add_command",
                "Error -1: Packet Size = %d - which is too small. In function: command_out_add_command()",
                RS485CORE_PACKET_SIZE);
    return -1;
  }
  // Bit 0x20 marks commands without data, which admits 0x20-0x3F and 0x60-0x7F. The variant with
  // data takes 0x40-0x5F, and codes below 0x20 are refused by both.
  if (!(p_command & 0x20) || p_command < 0 || p_command > 0x7F) {
    log_errorfx("command_out_add_command",
                "Error -4: This Command (%d) has data, use command_out_add_command() to send this command. In "
                "function: command_out_add_command()",
                p_command);
    return -4;
  }
  int32_t start = p_f.length;
  p_f.data[p_f.length++] = uint8_t(p_command);
  p_f.data[2]++;
  // The result can be ignored: the room was checked above and the range is one byte already
  // written.
  add_crc(p_f, uint32_t(start), uint32_t(start));
  return 0;
}

int32_t add_command_with_data(Frame p_f, int32_t p_command, const char* p_data, int32_t p_data_length) {
  // A negative length, or a null pointer with a positive length, becomes a command with zero data
  // bytes rather than an error.
  if (p_data_length < 0 || (p_data_length > 0 && !p_data)) p_data_length = 0;
  // The three extra bytes are command, length and CRC.
  if (p_f.length + p_data_length + 3 > RS485CORE_PACKET_SIZE) {
    log_errorfx("command_out_add_command_with_data",
                "Error -1: Packet Size = %d - which is too small. In function: command_out_add_command_with_data()",
                RS485CORE_PACKET_SIZE);
    return -1;
  }
  if (p_data_length > RS485CORE_MAX_DATA) {
    log_errorfx("command_out_add_command_with_data",
                "Error -2: Data Length = %d - which is too big. In function: command_out_add_command_with_data()",
                p_data_length);
    return -2;
  }
  if (!(p_command & 0x40) || (p_command & 0x20) || p_command < 0 || p_command > 0x7F) {
    log_errorfx("command_out_add_command_with_data",
                "Error -4: This Command (%d) has no data, use command_out_add_command() to send this command. In "
                "function: command_out_add_command_with_data()",
                p_command);
    return -4;
  }
  int32_t start = p_f.length;
  p_f.data[p_f.length++] = uint8_t(p_command);
  p_f.data[p_f.length++] = uint8_t(p_data_length);
  for (int32_t i = 0; i < p_data_length; ++i) p_f.data[p_f.length++] = no_start_byte(uint8_t(p_data[i]));
  p_f.data[2]++;
  // The CRC covers command, length and the data as replaced by no_start_byte. With three data
  // bytes right after the header, these are positions 3 to 7 and the CRC lands at 8.
  add_crc(p_f, uint32_t(start), uint32_t(p_f.length - 1));
  return 0;
}

// Looks at the count byte alone. The add functions do not limit the number of commands, so an
// excess is first noticed here, when sending.
int32_t check_packet(const uint8_t* p_data) {
  if (p_data[2] >= RS485CORE_COUNT_BASE + RS485CORE_MAX_COMMANDS + 1) {
    log_errorfx("command_out_check_packet",
                "Error -1: Invalid packet detected in function: command_out_check_packet() Too many commands!!");
    return -1;
  }
  return 0;
}

// Finishes the packet in place, so each one may be sent once: a second call would fold the count
// into the first CRC again. A failed write is logged but still gives 0; negative results mean the
// packet was refused before writing.
int32_t send_packet(Frame p_f, int32_t p_fd, int32_t p_pause_ms) {
  if (check_packet(p_f.data) != 0) return -1;
  if (p_f.first_crc_pos < 0 || p_f.first_crc_pos >= p_f.length || p_f.length > RS485CORE_PACKET_SIZE) {
    log_errorfx("command_out_send_packet",
                "Error -5: Invalid p_vm->data->rs485_packet->rs485_first_crc_pos value in function: "
                "command_out_send_packet()");
    return -5;
  }
  // Without commands first_crc_pos is still 0, and folding would overwrite the start byte; such a
  // packet goes out as the bare header.
  if (p_f.data[2] > RS485CORE_COUNT_BASE) {
    uint8_t& first = p_f.data[p_f.first_crc_pos];
    uint32_t crc = our_crc8_table_array[(p_f.data[2] ^ first) & 0xFF];
    first = uint8_t(crc == 0xFF ? 0x00 : crc);
  }
  if (port_write(p_fd, reinterpret_cast<const char*>(p_f.data), p_f.length) != 0)
    log_errorfx("command_out_send_packet", "Error sending 485 (%d bytes)", p_f.length);
  if (p_pause_ms > 0) usleep(useconds_t(p_pause_ms) * 1000);
  return 0;
}

// Writes five bytes, high byte first, and a terminator, so p_str needs room for six. An on time of
// 300 (0x012C) becomes 0x01, 0x2C. Small values produce zero bytes, so the length must be passed
// on as 5, not measured with strlen.
void timed(char* p_str, uint16_t p_on, uint16_t p_off, uint8_t p_loops) {
  p_str[0] = char(no_start_byte(uint8_t(p_on >> 8)));
  p_str[1] = char(no_start_byte(uint8_t(p_on & 0xFF)));
  p_str[2] = char(no_start_byte(uint8_t(p_off >> 8)));
  p_str[3] = char(no_start_byte(uint8_t(p_off & 0xFF)));
  p_str[4] = char(no_start_byte(p_loops));
  p_str[5] = 0;
}

// Pads on the left only and cuts text longer than the width. "HELLO" in 20 columns gets (20 - 5) /
// 2 = 7 blanks, so *p_len is 12 and the odd column falls to the right. p_dest needs p_width + 1
// bytes; a null source yields just the left blanks.
void center_text(char* p_dest, const char* p_src, int32_t* p_len, int32_t p_width) {
  int32_t width = p_width > 0 ? p_width : 0;
  int32_t n = p_src ? int32_t(strnlen(p_src, size_t(width))) : 0;
  int32_t pad = (width - n) / 2;
  std::memset(p_dest, ' ', size_t(pad));
  if (n) std::memcpy(p_dest + pad, p_src, size_t(n));
  p_dest[pad + n] = '\0';
  *p_len = pad + n;
}

int32_t center_text_line(Frame p_f, int32_t p_line, const char* p_src, int32_t p_width) {
  // Beyond 240 columns the command is refused as too long anyway.
  int32_t width = p_width;
  // This cap also keeps center_text inside data, which has room for two leading bytes, the text
  // and the terminator.
  if (width > RS485CORE_PACKET_SIZE) width = RS485CORE_PACKET_SIZE;
  char data[2 + RS485CORE_PACKET_SIZE + 1];
  int32_t len = 0;
  center_text(data + 2, p_src, &len, width);
  static const uint8_t kLinePos[] = {0x21, 0x21, 0x41, 0x61, 0x81};
  data[0] = char(kLinePos[(p_line >= 1 && p_line <= 4) ? p_line : 0]);
  // Carries the columns left to the right of the text, offset by 0x20: "HELLO" in 20 columns
  // leaves 20 - 12 = 8, giving 0x28.
  data[1] = char(0x20 + (width > len ? width - len : 0));
  return add_command_with_data(p_f, RS485CORE_DISPLAY_TEXT, data, 2 + len);
}

int32_t port_open(const char* p_abs_path, int32_t* p_fd, int32_t p_baud_speed, int32_t p_print_baud_rate,
                  struct termios* p_saved) {
  std::string path = root_path(p_abs_path);
  // O_NONBLOCK keeps open from waiting for a carrier and lets port_read return at once when
  // nothing has arrived; O_NOCTTY stops the port from becoming the controlling terminal.
  int f = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
  if (f < 0) {
    log_errorfx("rs485_init", "Error %d opening %s", f, path.c_str());
    *p_fd = -1;
    return -1;
  }
  struct serial_rs485 rs;
  std::memset(&rs, 0, sizeof rs);
  rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND;
  // A driver that refuses RS-485 mode is logged and the port is used all the same.
  if (ioctl(f, TIOCSRS485, &rs) < 0) log_errorfx("rs485_init", "RS465 ioctl error %d", errno);
  if (p_print_baud_rate) log_debugfx("rs485_init", "Starting rs-485 with baud rate: %s", baud_name(p_baud_speed));
  // Must come before any change, since port_close puts these settings back.
  tcgetattr(f, p_saved);
  struct termios t;
  tcgetattr(f, &t);
  cfsetospeed(&t, speed_t(p_baud_speed));
  cfsetispeed(&t, speed_t(p_baud_speed));
  cfmakeraw(&t);
  tcsetattr(f, TCSANOW, &t);
  *p_fd = f;
  return 0;
}

int32_t port_close(int32_t* p_fd, struct termios* p_saved) {
  // With HUPCL cleared, closing the port does not drop the modem control lines. The flag is
  // cleared in the caller's saved copy too.
  p_saved->c_cflag &= ~tcflag_t(HUPCL);
  tcsetattr(*p_fd, TCSANOW, p_saved);
  if (close(*p_fd) != 0) {
    log_errorfx("rs485_kill",
                "Error: Could not close file description to rs-485 in function: rs485_kill. Error = %d", errno);
    return 1;
  }
  *p_fd = 0;
  return 0;
}

// A p_len of zero or less means "measure the string", so data that may contain zero bytes needs
// its length given. Nothing is retried: a short write returns the count written, a failed one -1.
int32_t port_write(int32_t p_fd, const char* p_str, int32_t p_len) {
  size_t len = p_len > 0 ? size_t(p_len) : std::strlen(p_str);
  ssize_t n = write(p_fd, p_str, len);
  if (n == ssize_t(len)) return 0;
  log_errorfx("rs485_write", "Error sending rs485 data in function: rs485_write_write. Error = %i.", int(n));
  return int32_t(n);
}

int32_t port_read(int32_t p_fd, char* p_buf, int32_t p_bufsize, int32_t* p_size_read) {
  *p_size_read = 0;
  if (p_bufsize <= 0) return 0;
  ssize_t n = read(p_fd, p_buf, size_t(p_bufsize));
  if (n > 0) {
    *p_size_read = int32_t(n);
    return 0;
  }
  // No data yet is a success with *p_size_read at 0, so callers must check the size as well as the
  // result. n == 0 is tested first because errno has meaning only after a failed read.
  if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  return errno ? errno : -1;
}

}  // namespace rs485core
