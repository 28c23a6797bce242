// Each instruction group's registration function joins this list once.
#include "state_ins_register.h"

#include "state_ins_dravo.h"
#include "state_ins_finger.h"
#include "state_ins_input.h"
#include "state_ins_menu.h"
#include "state_ins_message.h"
#include "state_ins_records.h"

extern "C" void state_ins_register_all(void) {
  state_ins_dravo_register();
  state_ins_message_register();
  state_ins_input_register();
  state_ins_menu_register();
  state_ins_finger_register();
  state_ins_records_register();
}
