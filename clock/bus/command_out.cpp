/*
 * Builds and sends the master's packets by wrapping the packet buffer of a vm_t in an
 * rs485core::Frame for each call and leaving layout and CRC work to rs485core. The buffer belongs
 * to the vm_t and holds one packet, so header, adds and send must run in that order, with no
 * second packet begun on the same vm_t in between. The file itself adds the NoBroadcastDisplay
 * bookkeeping and a few ready-made packets.
 */
#include "command_out.h"

#include "command_in.h"
#include "platform/log.h"
#include "rs485.h"
#include "rs485core.h"

namespace {

rs485_packet_t* packet(vm_t* p_vm) { return p_vm->data->rs485_packet; }

rs485core::Frame frame(vm_t* p_vm) {
  rs485_packet_t* p = packet(p_vm);
  return {p->rs485_data, p->rs485_data_length, p->rs485_first_crc_pos};
}

// The core works on a buffer whose size is declared outside it, so a difference in either constant
// has to stop the build.
static_assert(RS485_DATA_SIZE == RS485CORE_PACKET_SIZE && RS485_MAX_DATA == RS485CORE_MAX_DATA,
              "one packet layout");

}  // namespace

void command_init(unitedstates_t* p_us) {
  for (int a = 1; a <= 6; ++a) p_us->gs->NoBroadcastDisplay[a] = 2;
  command_in_reset_data();
}

int32_t command_out_header(vm_t* p_vm, int32_t p_address) {
  // Stores the address the core returns, not p_address, because an address outside 0-7 is
  // replaced.
  p_vm->data->rs485_dest_addr = rs485core::header(frame(p_vm), p_address);
  return 0;
}

int32_t command_out_add_crc(vm_t* p_vm, uint32_t p_startpos, uint32_t p_endpos) {
  return rs485core::add_crc(frame(p_vm), p_startpos, p_endpos);
}

int32_t command_out_add_command(vm_t* p_vm, int32_t p_command) {
  return rs485core::add_command(frame(p_vm), p_command);
}

int32_t command_out_add_command_with_data(vm_t* p_vm, int32_t p_command, char* p_data, int32_t p_data_length) {
  return rs485core::add_command_with_data(frame(p_vm), p_command, p_data, p_data_length);
}

int32_t command_out_check_packet(rs485_packet_t* p_rs485_packet) {
  return rs485core::check_packet(p_rs485_packet->rs485_data);
}

int32_t command_out_send_packet(vm_t* p_vm) {
  return rs485core::send_packet(frame(p_vm), p_vm->us->gd->fd485, rs485_packet_pause_ms());
}

void command_timed(char* p_str, uint16_t p_OnTime, uint16_t p_OffTime, uint8_t p_Loops) {
  rs485core::timed(p_str, p_OnTime, p_OffTime, p_Loops);
}

void command_center_text(char* p_strdest, char* p_strsrc, int32_t* p_len, int32_t p_line_length) {
  rs485core::center_text(p_strdest, p_strsrc, p_len, p_line_length);
}

void command_out_center_text_line(vm_t* p_vm, int32_t p_line, char* p_strsrc) {
  // Reads dreg as well, so p_vm needs its register values here and not just a packet buffer.
  rs485core::center_text_line(frame(p_vm), p_line, p_strsrc, p_vm->dreg->lcdtx);
}

// Appends to the packet already begun, whose destination was fixed by its header;
// p_daughteraddress only picks the slots to record. Address 2 with 10 sets slot 2 to 10, while
// ADDRESS_BROADCAST sets slots 1 to 4.
void command_out_turn_off_broadcasts(vm_t* p_vm, int32_t p_daughteraddress, int32_t p_NoDisplayTime) {
  command_out_add_command(p_vm, p_NoDisplayTime > 0 ? COMMAND_BROADCASTS_OFF : COMMAND_BROADCASTS_ON);
  globalstate_t* gs = p_vm->us->gs;
  if (p_daughteraddress >= 1 && p_daughteraddress <= 4) {
    gs->NoBroadcastDisplay[p_daughteraddress] = p_NoDisplayTime;
  } else {
    for (int a = 1; a <= 4; ++a) gs->NoBroadcastDisplay[a] = p_NoDisplayTime;
  }
}

void command_broadcast(vm_t* p_vm, char* p_line1, char* p_line2, char* p_line3, char* p_line4, uint32_t timeoff) {
  command_out_header(p_vm, ADDRESS_BROADCAST);
  command_out_center_text_line(p_vm, 1, p_line1);
  command_out_center_text_line(p_vm, 2, p_line2);
  command_out_center_text_line(p_vm, 3, p_line3);
  command_out_center_text_line(p_vm, 4, p_line4);
  // A timeoff of 0 sends COMMAND_BROADCASTS_ON and records 0, so the same call also lifts a
  // suppression.
  command_out_turn_off_broadcasts(p_vm, ADDRESS_BROADCAST, int32_t(timeoff));
  command_out_send_packet(p_vm);
}

void command_broadcast_inactive(vm_t* p_vm, uint32_t inactive_on) {
  command_out_header(p_vm, ADDRESS_BROADCAST);
  command_out_add_command(p_vm, inactive_on ? COMMAND_ALLOW_INACTIVE : COMMAND_DISALLOW_INACTIVE);
  command_out_send_packet(p_vm);
}

// Only sends the request and does not wait; the answer comes in later as
// COMMAND_DATA_FROM_DIGITAL_IN through the command_in parser.
void utils_request_din_data(vm_t* p_vm, int p_address) {
  log_debugfx("utils_request_din_data", "Sending COMMAND_REQUEST_DIGITAL_IN_DATA command to daughterboard.\n");
  command_out_header(p_vm, p_address);
  command_out_add_command(p_vm, COMMAND_REQUEST_DIGITAL_IN_DATA);
  command_out_send_packet(p_vm);
}
