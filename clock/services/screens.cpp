/*
 * Builds display-text and buzzer commands in a packet for the machine's own board. Each screen
 * opens the packet with state_own_board_packet, queues its commands and sends last, and only if
 * that call returned 1. Text goes through state_use_word, which leaves bytes 0 and 1 of the line
 * free; the caller then puts the screen position and the count of trailing blanks there.
 */
#include "screens.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "command_out.h"
#include "libquelt.h"
#include "platform/log.h"
#include "state_card.h"
#include "state_interp.h"
#include "words.h"

namespace {

constexpr int32_t kHoldSeconds = 8;

int32_t clamp_width(int32_t p_width) {
  if (p_width < 0) return 0;
  return p_width > STATE_LAYOUT_MAX_WIDTH ? STATE_LAYOUT_MAX_WIDTH : p_width;
}

// Queues p_text centred at position p_pos over the display width.
void queue_centred(vm_t* p_vm, uint8_t p_pos, const char* p_text) {
  // Two leading bytes, up to 240 characters and the closing zero.
  char line[STATE_LAYOUT_MAX_WIDTH + 3];
  int32_t len = 0, max = 0, front = 0, back = 0;
  state_use_word(p_text, line, &len, &max, &front, &back, p_vm->dreg->lcdtx, 1);
  line[0] = char(p_pos);
  // Trailing blanks travel as a count added to 0x20, not as characters. On a display 20 wide, a
  // 5-character text gets 7 front and 8 back blanks, so this byte is 0x28 and 5 + 7 + 2 = 14 bytes
  // are queued.
  line[1] = char(0x20 + back);
  command_out_add_command_with_data(p_vm, COMMAND_DISPLAY_TEXT, line, len + front + 2);
}

void queue_beep(vm_t* p_vm) {
  char block[6];
  command_timed(block, 8, 0, 1);
  command_out_add_command_with_data(p_vm, COMMAND_BUZZER, block, 5);
}

void message(vm_t* p_vm, fp_reader* p_reader, const char* p_text, bool p_beep) {
  bool send = state_own_board_packet(p_vm);
  queue_centred(p_vm, 0x21, p_text);
  if (p_beep) queue_beep(p_vm);
  // While a unit waits to verify a card's finger the screen gets no hold.
  if (p_reader == nullptr || p_reader->verifycard == 0)
    command_out_turn_off_broadcasts(p_vm, p_vm->addr, kHoldSeconds);
  if (send) command_out_send_packet(p_vm);
}

}  // namespace

extern "C" int32_t state_own_board_packet(vm_t* p_vm) {
  if (p_vm->addr < 1 || p_vm->addr >= ADDRESS_NONE) {
    // A header is opened here too, so callers can queue their commands without a test and need the
    // result only for the send.
    command_out_header(p_vm, ADDRESS_NONE);
    return 0;
  }
  command_out_header(p_vm, p_vm->addr);
  return 1;
}

extern "C" void state_use_word(const char* p_word, char* p_line, int32_t* p_len, int32_t* p_max,
                               int32_t* p_front, int32_t* p_back, int32_t p_width, int32_t p_just) {
  int32_t w = clamp_width(p_width);
  // Looking one character past the width is enough to tell that a text is too long. A null word
  // counts as empty and gives a line of blanks.
  int32_t len = p_word ? int32_t(strnlen(p_word, size_t(w) + 1)) : 0;
  int32_t front = 0, back = 0;
  if (len > w) {
    len = w;
  } else if (p_just == 0) {
    back = w - len;
  } else if (p_just == 2) {
    front = w - len;
  } else {
    // An odd blank goes to the back.
    front = (w - len) / 2;
    back = w - len - front;
  }
  memset(p_line + 2, ' ', size_t(front));
  if (len > 0) memcpy(p_line + 2 + front, p_word, size_t(len));
  p_line[2 + front + len] = '\0';
  *p_len = len;
  *p_max = w;
  *p_front = front;
  *p_back = back;
}

extern "C" void state_use_uint32(uint32_t p_value, char* p_line, int32_t* p_len, int32_t* p_max,
                                 int32_t* p_front, int32_t* p_back, int32_t p_width, int32_t p_just) {
  // The largest value, 4294967295, needs ten digits and the closing zero.
  char text[16];
  snprintf(text, sizeof text, "%u", p_value);
  state_use_word(text, p_line, p_len, p_max, p_front, p_back, p_width, p_just);
}

extern "C" void state_short_beep(vm_t* p_vm) {
  bool send = state_own_board_packet(p_vm);
  queue_beep(p_vm);
  if (send) command_out_send_packet(p_vm);
}

extern "C" void state_show_message(vm_t* p_vm, fp_reader* p_reader, const char* p_text) {
  message(p_vm, p_reader, p_text, false);
}

extern "C" void state_show_message_beep(vm_t* p_vm, fp_reader* p_reader, const char* p_text) {
  message(p_vm, p_reader, p_text, true);
}

extern "C" void state_processing_biometrics_message(vm_t* p_vm) {
  bool send = state_own_board_packet(p_vm);
  queue_centred(p_vm, 0x21, get_word(218));
  queue_centred(p_vm, 0x41, get_word(219));
  // Lines 3 and 4: word 2 from column 1, blanked to the end of the line.
  char line[STATE_LAYOUT_MAX_WIDTH + 3];
  int32_t len = 0, max = 0, front = 0, back = 0;
  // Left justification leaves no front blanks, so the length below is len + 2, and one layout
  // serves both positions.
  state_use_word(get_word(WORDS_FALLBACK), line, &len, &max, &front, &back, p_vm->dreg->lcdtx, 0);
  for (uint8_t pos : {uint8_t(0x61), uint8_t(0x81)}) {
    line[0] = char(pos);
    line[1] = char(0x20 + back);
    command_out_add_command_with_data(p_vm, COMMAND_DISPLAY_TEXT, line, len + 2);
  }
  command_out_turn_off_broadcasts(p_vm, p_vm->addr, kHoldSeconds);
  if (send) command_out_send_packet(p_vm);
}

