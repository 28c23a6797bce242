// Daughterboard output instructions.
#include "state_ins_dravo.h"

#include <string.h>

#include "command_out.h"
#include "libquelt.h"
#include "opcodes.h"
#include "screens.h"
#include "sqlbits_daughter.h"
#include "platform/log.h"
#include "state_interp.h"

namespace {

// Offset 0 is the opcode itself, so operands start at 1. The pointer follows ip, which is why
// handlers read their operands before moving ip, or move it last.
inline const uint8_t* at(vm_t* p_vm, int32_t p_off) { return p_vm->code + p_vm->ip + p_off; }

// DNEW's operand as a destination.
int32_t destination(vm_t* p_vm, int32_t p_operand) {
  // The special values come first, because the later test against ADDRESS_NONE would take 0 and -1
  // for plain addresses.
  if (p_operand == 10) return ADDRESS_BROADCAST;
  if (p_operand == 0) {
    // The event and schedule machines have no board of their own.
    return p_vm->addr >= 1 && p_vm->addr < ADDRESS_NONE ? p_vm->addr : ADDRESS_NONE;
  }
  if (p_operand == -1) return ADDRESS_NONE;
  if (p_operand < ADDRESS_NONE) return p_operand;
  // A board serial.  Only a bound address names one board: a row holding 0
  // would broadcast, and without a database the lookup's 1 is no answer.
  if (p_vm->us->gd->db == nullptr) return ADDRESS_NONE;
  int32_t a = sqlbits_get_daughter_address(p_vm->us->gd->db, p_operand);
  return a >= 1 && a <= 4 ? a : ADDRESS_NONE;
}

// LED byte of one reader unit, when its option word lets the LEDs follow.
void set_unit_led(fp_reader* p_unit, uint32_t p_options, uint8_t p_value) {
  // The checks sit here because EXTERNAL LEDS passes both units unchecked, and either may be null.
  if (p_unit == nullptr || !(p_options & READER_OPTION_REMOTE_LED)) return;
  p_unit->gpio[0] = p_value;
  quelt_set_gpio(p_unit);
}

// Repeats the board's LED on the fingerprint readers. The numbering is shifted by one: LED0 lights
// READER_GPIO_LED1 and LED1 lights READER_GPIO_LED2, while LED2 is not repeated. The reader gets
// only the LED value, not the on and off times.
void mirror_led(vm_t* p_vm, int32_t p_command) {
  if (p_command != COMMAND_LED0 && p_command != COMMAND_LED1) return;
  if (p_vm->reg->remoteled != 1) return;
  uint8_t value = p_command == COMMAND_LED0 ? READER_GPIO_LED1 : READER_GPIO_LED2;
  const vm_registers_daughter_values_t* d = p_vm->dreg;
  fp_reader* units[2] = {p_vm->fpreader1, p_vm->fpreader2};
  uint32_t options[2] = {d->optionsf1, d->optionsf2};
  for (int u = 0; u < 2; ++u) {
    // Tests the same conditions as set_unit_led so that the trace names only units that are really
    // switched.
    if (units[u] == nullptr || !(options[u] & READER_OPTION_REMOTE_LED)) continue;
    STATE_VLOG(p_command == COMMAND_LED0 ? "GPIO out D\n" : "GPIO in E\n");
    set_unit_led(units[u], options[u], value);
  }
}

// Sending folds the command count into the first CRC; the unfolded byte is
// put back so that a DSEND without a new DNEW sends the same bytes again.
void send_again_able(vm_t* p_vm) {
  rs485_packet_t* p = p_vm->data->rs485_packet;
  int32_t pos = p->rs485_first_crc_pos;
  // A position of 0 or one beyond the data means there is no CRC byte to keep.
  bool keep = pos > 0 && pos < p->rs485_data_length;
  uint8_t first = keep ? p->rs485_data[pos] : 0;
  command_out_send_packet(p_vm);
  if (keep) p->rs485_data[pos] = first;
}

// BUTTONLED carries the operands of DRELAYD in the same seven bytes, so it switches the relay
// named by the last one.
int32_t buttonled(vm_t* p_vm) {
  STATE_VLOG("Reusing state_ins_dravo_relayd() for buttonled\n");
  return state_ins_dravo_relayd(p_vm);
}

}  // namespace

// Starts a new packet, and the D instructions that follow add their commands to it until DSEND. A
// destination that cannot be resolved is no error here: the packet is still built and DSEND drops
// it. The trace takes 5 off ip because ip has already moved.
extern "C" int32_t state_ins_dravo_new(vm_t* p_vm) {
  int32_t operand = opcode_read_s32(at(p_vm, 1));
  p_vm->ip += 5;
  int32_t dest = destination(p_vm, operand);
  STATE_VLOG("[%d] Run: DNEW(%d) -> %d vm[%d]\n", int(p_vm->ip - 5), int(operand), int(dest), int(p_vm->addr));
  command_out_header(p_vm, dest);
  p_vm->data->lcd_cursor = 0;
  p_vm->data->_lcd_cursor_goto = 0;
  return 0;
}

extern "C" int32_t state_ins_dravo_message(vm_t* p_vm) {
  uint8_t column = *at(p_vm, 1), line = *at(p_vm, 2);
  // The length is a signed byte, so after the clamp it is at most 127 and fits the 128 bytes kept
  // for the text.
  int32_t n = int8_t(*at(p_vm, 3));
  if (n < 0) n = 0;
  STATE_VLOG("[%d] Run: DMESSAGE(%d,%d,%.*s) vm[%d]\n", int(p_vm->ip), int(column), int(line), int(n),
             reinterpret_cast<const char*>(at(p_vm, 4)), int(p_vm->addr));
  char data[2 + 128];
  data[0] = char(uint8_t(column + 32 * line));
  data[1] = 0x20;
  memcpy(data + 2, at(p_vm, 4), size_t(n));
  command_out_add_command_with_data(p_vm, COMMAND_DISPLAY_TEXT, data, n + 2);
  // The text is read through at, so ip may move only now: past opcode, column, line, length and n
  // bytes.
  p_vm->ip += n + 4;
  return 0;
}

extern "C" int32_t state_ins_dravo_messagec(vm_t* p_vm) {
  uint8_t line = *at(p_vm, 1);
  int32_t n = int8_t(*at(p_vm, 2));
  if (n < 0) n = 0;
  STATE_VLOG("[%d] Run: MESSAGEC(%d,%.*s) vm[%d]\n", int(p_vm->ip), int(line), int(n),
             reinterpret_cast<const char*>(at(p_vm, 3)), int(p_vm->addr));
  // The display width comes from a register, and the clamp keeps both the padding and the text
  // inside data, which is sized for STATE_LAYOUT_MAX_WIDTH.
  int32_t w = p_vm->dreg->lcdtx;
  if (w < 0) w = 0;
  if (w > STATE_LAYOUT_MAX_WIDTH) w = STATE_LAYOUT_MAX_WIDTH;
  // On a 20-column display a 5-letter text gets 7 blanks in front and leaves 8 behind. The front
  // ones are sent as spaces, the 8 only as a count, making the second byte 0x28. An odd blank thus
  // falls to the right, and a text wider than the display is cut.
  int32_t s = n < w ? n : w;
  int32_t front = (w - s) / 2;
  char data[STATE_LAYOUT_MAX_WIDTH + 2];
  data[0] = char(uint8_t(32 * line + 1));
  data[1] = char(0x20 + (w - s - front));
  memset(data + 2, ' ', size_t(front));
  memcpy(data + 2 + front, at(p_vm, 3), size_t(s));
  command_out_add_command_with_data(p_vm, COMMAND_DISPLAY_TEXT, data, front + s + 2);
  // Moves by the full length n, not the shortened s, or the rest of a cut text would be run as
  // instructions.
  p_vm->ip += n + 3;
  return 0;
}

// The hold applies to the destination of the current packet, so DNEW has to come first.
extern "C" int32_t state_ins_dravo_nobdelay(vm_t* p_vm) {
  int32_t seconds = opcode_read_s32(at(p_vm, 1));
  STATE_VLOG("[%d] Run: DNOBDELAY(%d) vm[%d]\n", int(p_vm->ip), int(seconds), int(p_vm->addr));
  p_vm->ip += 5;
  // The main loop counts positive holds down; a negative one would stay.
  command_out_turn_off_broadcasts(p_vm, p_vm->data->rs485_dest_addr, seconds > 0 ? seconds : 0);
  return 0;
}

// Shared by the buzzer, relay and LED instructions, whose operands start alike: on time at 1, off
// time at 3, loop count at 5. It leaves ip alone, so the caller must move it afterwards and by its
// own length.
extern "C" void state_ins_toggle(vm_t* p_vm, int32_t p_command) {
  uint16_t on = opcode_read_u16(at(p_vm, 1));
  uint16_t off = opcode_read_u16(at(p_vm, 3));
  uint8_t loops = *at(p_vm, 5);
  char block[6];
  command_timed(block, on, off, loops);
  command_out_add_command_with_data(p_vm, p_command, block, 5);
  mirror_led(p_vm, p_command);
}

extern "C" int32_t state_ins_dravo_buzzer(vm_t* p_vm) {
  STATE_VLOG("[%d] Run: DBUZZER(%u,%u,%u) vm[%d]\n", int(p_vm->ip), unsigned(opcode_read_u16(at(p_vm, 1))),
             unsigned(opcode_read_u16(at(p_vm, 3))), unsigned(*at(p_vm, 5)), int(p_vm->addr));
  state_ins_toggle(p_vm, COMMAND_BUZZER);
  p_vm->ip += 6;
  return 0;
}

extern "C" int32_t state_ins_dravo_relayd(vm_t* p_vm) {
  int32_t relay = *at(p_vm, 6);
  STATE_VLOG("[%d] Run: DRELAYD(%u,%u,%u,%d) vm[%d]\n", int(p_vm->ip), unsigned(opcode_read_u16(at(p_vm, 1))),
             unsigned(opcode_read_u16(at(p_vm, 3))), unsigned(*at(p_vm, 5)), int(relay), int(p_vm->addr));
  int32_t model = p_vm->us->gd->DefaultModel;
  // Job and tool clocks have relays 1 and 2 wired the other way round.
  if ((model == 6 || model == 7) && (relay == 1 || relay == 2)) relay = 3 - relay;
  // The exchange above turns 1 into 2 and 2 into 1, and leaves 3 as it is. An unknown number is
  // only logged; ip still moves on by 7, so the program continues.
  switch (relay) {
    case 1: state_ins_toggle(p_vm, COMMAND_RELAY1); break;
    case 2: state_ins_toggle(p_vm, COMMAND_RELAY2); break;
    case 3: state_ins_toggle(p_vm, COMMAND_RELAY3); break;
    default:
      log_errorfx(__func__, "Error. Invalid Relay type [%d] in state_ins_dravo_relayd()\n", int(relay));
      break;
  }
  p_vm->ip += 7;
  return 0;
}

// Only LED 0 and 1 can also show on the fingerprint readers, through mirror_led.
extern "C" int32_t state_ins_dravo_led(vm_t* p_vm) {
  int32_t led = *at(p_vm, 6);
  STATE_VLOG("[%d] Run: DLED(%u,%u,%u,%d) vm[%d]\n", int(p_vm->ip), unsigned(opcode_read_u16(at(p_vm, 1))),
             unsigned(opcode_read_u16(at(p_vm, 3))), unsigned(*at(p_vm, 5)), int(led), int(p_vm->addr));
  switch (led) {
    case 0: state_ins_toggle(p_vm, COMMAND_LED0); break;
    case 1: state_ins_toggle(p_vm, COMMAND_LED1); break;
    case 2: state_ins_toggle(p_vm, COMMAND_LED2); break;
    default:
      log_errorfx(__func__, "Error. Invalid LED type [%d] in state_ins_dravo_led()\n", int(led));
      break;
  }
  p_vm->ip += 7;
  return 0;
}

// Opens what the reader's rule allows: the bits of nrbi choose the outputs and rdel of the
// reader's rule block gives the time. An nrbi of 0x81 switches relay 1 and the buzzer. ip moves
// first because several returns follow.
extern "C" int32_t state_ins_dravo_relayb(vm_t* p_vm) {
  vm_registers_t* r = p_vm->reg;
  STATE_VLOG("[%d] Run: DRELAYB(%d) crid %d vm[%d]\n", int(p_vm->ip), int(r->nrbi), int(r->crid), int(p_vm->addr));
  p_vm->ip += 1;
  // Job flows leave reader ids outside the rule blocks (28, -1).
  if (r->crid < 0 || r->crid >= STATE_RREG_BLOCKS || p_vm->rreg[r->crid] == nullptr) return 0;
  int32_t rdel = p_vm->rreg[r->crid]->rdel;
  // No output chosen or no time set leaves the packet unchanged.
  if (r->nrbi == 0 || rdel == 0) return 0;
  static const struct {
    int32_t bit, command;
  } kOutputs[] = {{0x01, COMMAND_RELAY1}, {0x02, COMMAND_RELAY2}, {0x04, COMMAND_RELAY3}, {0x80, COMMAND_BUZZER}};
  char block[6];
  // On for rdel, no off time, one loop: a single pulse, with the same block for each chosen
  // output.
  command_timed(block, uint16_t(rdel), 0, 1);
  for (const auto& o : kOutputs)
    if (r->nrbi & o.bit) command_out_add_command_with_data(p_vm, o.command, block, 5);
  return 0;
}

extern "C" int32_t state_ins_dravo_send(vm_t* p_vm) {
  vm_data_t* d = p_vm->data;
  STATE_VLOG("[%d] Run: DSEND() to %d vm[%d]\n", int(p_vm->ip), int(d->rs485_dest_addr), int(p_vm->addr));
  p_vm->ip += 1;
  // This is where a packet whose destination DNEW could not resolve is dropped.
  if (d->rs485_dest_addr == ADDRESS_NONE) return 0;
  send_again_able(p_vm);
  return 0;
}

extern "C" int32_t state_ins_dravo_stats(vm_t* p_vm) {
  STATE_VLOG("[%d] Run: DSTATS() vm[%d]\n", int(p_vm->ip), int(p_vm->addr));
  p_vm->ip += 1;
  // The request goes to each board, so the header call switches the destination to broadcast. The
  // earlier address is put back afterwards, so that a later DNOBDELAY does not act on the
  // broadcast address.
  int32_t dest = p_vm->data->rs485_dest_addr;
  command_out_header(p_vm, ADDRESS_BROADCAST);
  command_out_add_command(p_vm, COMMAND_REQUEST_SLAVE_INFO);
  send_again_able(p_vm);
  p_vm->data->rs485_dest_addr = dest;
  return 0;
}

extern "C" int32_t state_ins_dravo_cursor(vm_t* p_vm) {
  uint8_t on = *at(p_vm, 1), column = *at(p_vm, 2), line = *at(p_vm, 3);
  STATE_VLOG("[%d] Run: CURSOR(%d,%d,%d) vm[%d]\n", int(p_vm->ip), int(on), int(column), int(line), int(p_vm->addr));
  p_vm->ip += 4;
  vm_data_t* d = p_vm->data;
  if (on == 0) {
    d->lcd_cursor = 0;
    d->_lcd_cursor_goto = 0;
    char off[2] = {0, 0};
    command_out_add_command_with_data(p_vm, COMMAND_CURSOR, off, 2);
  } else {
    // Shown by the keypad input, which places its own cursor.
    d->lcd_cursor = 1;
    d->_lcd_cursor_goto = int8_t(uint8_t(line * 32 + column));
  }
  return 0;
}

extern "C" int32_t state_ins_dravo_inactive(vm_t* p_vm) {
  uint8_t flag = *at(p_vm, 1);
  STATE_VLOG("[%d] Run: DINACTIVE(%d) vm[%d]\n", int(p_vm->ip), int(flag), int(p_vm->addr));
  p_vm->ip += 2;
  command_out_add_command(p_vm, flag ? COMMAND_ALLOW_INACTIVE : COMMAND_DISALLOW_INACTIVE);
  return 0;
}

// A state of 0 switches the LEDs off whatever leds says. Otherwise leds must be 1 to 3 and picks
// the value counted from READER_GPIO_LED1, so 2 gives the one after it; other numbers change
// nothing. Unlike mirror_led this does not ask for remoteled, but each unit's option bit still
// decides.
extern "C" int32_t state_ins_dravo_external_leds(vm_t* p_vm) {
  int32_t leds = opcode_read_s32(at(p_vm, 1));
  int32_t state = opcode_read_s32(at(p_vm, 5));
  STATE_VLOG("[%d] Run: EXTERNAL LEDS(%d,%d) vm[%d]\n", int(p_vm->ip), int(leds), int(state), int(p_vm->addr));
  p_vm->ip += 9;
  uint8_t value = READER_GPIO_OFF;
  if (state != 0) {
    if (leds < 1 || leds > 3) return 0;
    value = uint8_t(READER_GPIO_LED1 + leds - 1);
  }
  set_unit_led(p_vm->fpreader1, p_vm->dreg->optionsf1, value);
  set_unit_led(p_vm->fpreader2, p_vm->dreg->optionsf2, value);
  return 0;
}

extern "C" void state_ins_dravo_register(void) {
  state_register_handler(OP_DNEW, state_ins_dravo_new);
  state_register_handler(OP_DMESSAGE, state_ins_dravo_message);
  state_register_handler(OP_MESSAGEC, state_ins_dravo_messagec);
  state_register_handler(OP_DNOBDELAY, state_ins_dravo_nobdelay);
  state_register_handler(OP_DBUZZER, state_ins_dravo_buzzer);
  state_register_handler(OP_DRELAYB, state_ins_dravo_relayb);
  state_register_handler(OP_DRELAYD, state_ins_dravo_relayd);
  state_register_handler(OP_DLED, state_ins_dravo_led);
  state_register_handler(OP_DSEND, state_ins_dravo_send);
  state_register_handler(OP_DSTATS, state_ins_dravo_stats);
  state_register_handler(OP_CURSOR, state_ins_dravo_cursor);
  state_register_handler(OP_DINACTIVE, state_ins_dravo_inactive);
  state_register_handler(OP_BUTTONLED, buttonled);
  state_register_handler(OP_EXTERNAL_LEDS, state_ins_dravo_external_leds);
}
