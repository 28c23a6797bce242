/*
 * Builds display packets and writes them to the serial bus, leaving the packet format and port
 * handling to rs485core. The exported builder calls keep their progress in the caller's
 * rs485_packet_t: a header starts the packet, commands and text lines are appended, and the send
 * call writes the result to the record's fd485. libmelk_sendscreen runs that whole path for one
 * request, opening the port, sending one or two packets and closing it again.
 */
#include "libmelk.h"

#include <termios.h>

#include <memory>

#include "platform/log.h"
#include "rs485core.h"

// The record's array goes to the core without a size of its own, so both sides must agree on 240
// bytes.
static_assert(LIBMELK_PACKET_SIZE == RS485CORE_PACKET_SIZE, "one packet layout");

namespace {

constexpr const char* kPort = "/dev/ttyS2";
constexpr int32_t kPauseMs = 20;
// One instance for the process, handed to both port_open and port_close, so opens and closes have
// to pair up with one port in use at a time.
struct termios g_ti_prev;

// Made anew for each call; what lasts between calls is the record, with its data, length and CRC
// position.
rs485core::Frame frame(rs485_packet_t* p) { return {p->rs485_data, p->rs485_data_length, p->rs485_first_crc_pos}; }

// A record zeroed by its caller thus centres in 20 columns: "A" gets 9 spaces before it and 10
// after.
int32_t width(const rs485_packet_t* p) { return p->screenwidth > 0 ? p->screenwidth : LIBMELK_DEFAULT_WIDTH; }

}  // namespace

extern "C" {

int32_t rs485_init(int32_t* fd, int32_t p_baud_speed, int32_t p_print_baud_rate) {
  return rs485core::port_open(kPort, fd, p_baud_speed, p_print_baud_rate, &g_ti_prev);
}

int32_t rs485_kill(int32_t* fd) { return rs485core::port_close(fd, &g_ti_prev); }

int32_t rs485_write(int32_t fd, char* p_str, int32_t p_len) { return rs485core::port_write(fd, p_str, p_len); }

int32_t rs485_read(int32_t fd, char* buf, int32_t p_bufsize, int32_t* p_size_read) {
  return rs485core::port_read(fd, buf, p_bufsize, p_size_read);
}

int32_t command_out_header(rs485_packet_t* p_packet, int32_t p_address) {
  rs485core::header(frame(p_packet), p_address);
  return 0;
}

int32_t command_out_add_command(rs485_packet_t* p_packet, int32_t p_command) {
  return rs485core::add_command(frame(p_packet), p_command);
}

int32_t command_out_add_command_with_data(rs485_packet_t* p_packet, int32_t p_command, char* p_data,
                                          int32_t p_data_length) {
  return rs485core::add_command_with_data(frame(p_packet), p_command, p_data, p_data_length);
}

int32_t command_out_send_packet(rs485_packet_t* p_packet) {
  return rs485core::send_packet(frame(p_packet), p_packet->fd485, kPauseMs);
}

void command_timed(char* p_str, uint16_t p_OnTime, uint16_t p_OffTime, uint8_t p_Loops) {
  rs485core::timed(p_str, p_OnTime, p_OffTime, p_Loops);
}

void command_out_center_text_line(rs485_packet_t* p_packet, int32_t p_line, char* p_strsrc) {
  rs485core::center_text_line(frame(p_packet), p_line, p_strsrc, width(p_packet));
}

void command_out_turn_off_broadcasts(rs485_packet_t* p_packet, int32_t, int32_t p_NoDisplayTime) {
  // Only the sign of the time matters: 5 appends 0x30, 0 appends 0x31, and the number of seconds
  // is not sent.
  rs485core::add_command(frame(p_packet), p_NoDisplayTime > 0 ? COMMAND_BROADCASTS_OFF : COMMAND_BROADCASTS_ON);
}

void command_broadcast(rs485_packet_t* p_packet, char* p_line1, char* p_line2, char* p_line3, char* p_line4,
                       uint32_t timeoff) {
  // Address 0 speaks to all boards. The header must come first because it begins the packet the
  // following calls append to.
  command_out_header(p_packet, 0);
  command_out_center_text_line(p_packet, 1, p_line1);
  command_out_center_text_line(p_packet, 2, p_line2);
  command_out_center_text_line(p_packet, 3, p_line3);
  command_out_center_text_line(p_packet, 4, p_line4);
  command_out_turn_off_broadcasts(p_packet, 0, int32_t(timeoff));
  command_out_send_packet(p_packet);
}

int32_t libmelk_init(void) { return 0; }

int32_t libmelk_sendscreen(child_cmd_t* p_cmd) {
  if (!p_cmd) {
    log_errorfx("libmelk_sendscreen", "No request given\n");
    return 0;
  }
  // Value-initialised, so every field of the record starts at zero.
  auto packet = std::make_unique<rs485_packet_t>();
  // A port that fails to open only makes every send below log its failure.
  rs485_init(&packet->fd485, B57600, 1);
  packet->screenwidth = p_cmd->linelength > 0 ? p_cmd->linelength : LIBMELK_DEFAULT_WIDTH;
  // For all boards a packet of its own switches broadcasts on before the text, itself a broadcast,
  // goes out.
  if (p_cmd->address == 0) {
    command_out_header(packet.get(), 0);
    command_out_add_command(packet.get(), COMMAND_BROADCASTS_ON);
    command_out_send_packet(packet.get());
  }
  // Starts over in the same record. The shutdown notice and the hold command are placed ahead of
  // the text lines.
  command_out_header(packet.get(), p_cmd->address);
  if (p_cmd->shutdown > 0) command_out_add_command(packet.get(), COMMAND_PSEUDO_SHUTDOWN);
  if (p_cmd->timeout == 0) command_out_add_command(packet.get(), COMMAND_DISALLOW_INACTIVE);
  char* lines[] = {p_cmd->line1, p_cmd->line2, p_cmd->line3, p_cmd->line4};
  for (int32_t i = 0; i < 4; ++i)
    if (lines[i]) command_out_center_text_line(packet.get(), i + 1, lines[i]);
  command_out_send_packet(packet.get());
  // A failed open leaves the descriptor negative, so there is nothing to close.
  if (packet->fd485 > 0) rs485_kill(&packet->fd485);
  return 0;
}

}  // extern "C"
