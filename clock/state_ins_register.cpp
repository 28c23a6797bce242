// Each instruction group's registration function joins this list once.
#include "state_ins_register.h"

#include "state_ins_access.h"
#include "state_ins_clock.h"
#include "state_ins_datetime.h"
#include "state_ins_dravo.h"
#include "state_ins_finger.h"
#include "state_ins_input.h"
#include "state_ins_maint.h"
#include "state_ins_menu.h"
#include "state_ins_message.h"
#include "state_ins_modem.h"
#include "state_ins_network.h"
#include "state_ins_records.h"
#include "state_ins_camera.h"
#include "state_ins_wait.h"

// Runs each group's registration in turn on the caller's thread and returns nothing, so a caller
// gets no result to check. A new group needs both its include above and a call here: with the call
// left out the file still compiles, but this function does not register that group's handlers.
extern "C" void state_ins_register_all(void) {
  state_ins_dravo_register();
  state_ins_message_register();
  state_ins_input_register();
  state_ins_menu_register();
  state_ins_network_register();
  state_ins_datetime_register();
  state_ins_maint_register();
  state_ins_modem_register();
  state_ins_access_register();
  state_ins_clock_register();
  state_ins_finger_register();
  state_ins_records_register();
  state_ins_camera_register();
  state_ins_wait_register();
}
