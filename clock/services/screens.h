// Own-board screens shared by the instruction groups (short beep, centred
// message, message with beep, the finger-processing screen), the line
// layout of display text, and the preparation of a reader unit for a wait.
#pragma once
#include <stdint.h>

#include "state.h"
#include "state_card.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts a packet to the machine's own board (destination = own address).
// 1 when the machine has a board; 0 for the event and schedule machines,
// whose packet then goes to no board and must not be sent.
int32_t state_own_board_packet(vm_t* p_vm);

void state_short_beep(vm_t* p_vm);
// p_text centred on line 1 of the own board; an 8-second hold unless
// p_reader is waiting to verify a card's finger.
void state_show_message(vm_t* p_vm, fp_reader* p_reader, const char* p_text);
void state_show_message_beep(vm_t* p_vm, fp_reader* p_reader, const char* p_text);
void state_processing_biometrics_message(vm_t* p_vm);

// Lays out p_word into p_line from byte 2 on for a display p_width wide
// (justification 0 left, 2 right, else centre): the text is cut to the width;
// front blanks are written, back blanks only counted.  p_line holds at least
// p_width + 3 bytes.  Out: *p_len text bytes, *p_max the width, *p_front and
// *p_back the blank counts.
void state_use_word(const char* p_word, char* p_line, int32_t* p_len, int32_t* p_max, int32_t* p_front,
                    int32_t* p_back, int32_t p_width, int32_t p_just);
void state_use_uint32(uint32_t p_value, char* p_line, int32_t* p_len, int32_t* p_max, int32_t* p_front,
                      int32_t* p_back, int32_t p_width, int32_t p_just);
// Widths beyond this are laid out as this (a text command refuses them).
#define STATE_LAYOUT_MAX_WIDTH 240

#ifdef __cplusplus
}
#endif
