// Keypad input: INPUT reads a number, an IP address, a key, a list move, a
// phone number, a text, a duration, a time or a date through an edit field
// on the machine's own board; it waits until the value is complete, '#' or
// '*', a reader unit identifies a finger, or the time-out.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

enum state_input_type {
  INPUT_TYPE_NUMBER = 0,
  INPUT_TYPE_IP = 1,
  INPUT_TYPE_ANY_KEY = 2,
  INPUT_TYPE_LIST = 3,
  INPUT_TYPE_NUMBER_4 = 4,
  INPUT_TYPE_PHONE = 5,
  INPUT_TYPE_TEXT = 6,
  INPUT_TYPE_HOURS_MINUTES = 41,
  INPUT_TYPE_TIME = 42,
  INPUT_TYPE_DATE = 50,
  INPUT_TYPE_DATE_MDY = 52,
  INPUT_TYPE_DATE_DMY = 56,
  INPUT_TYPE_DATE_YMD = 60,
};

int32_t state_ins_input(vm_t* p_vm);
// Sends the field (sin, sinl) at the position and the cursor, with an
// 11-second hold, to the own board.
void state_ins_display_current_value(vm_t* p_vm, int32_t p_column, int32_t p_line, int32_t p_cursor_column,
                                     int32_t p_cursor_line);
// Sends the end of input: keys one by one, cursor off.
void state_ins_input_complete(vm_t* p_vm);

void state_ins_input_register(void);

#ifdef __cplusplus
}
#endif
