// Each instruction group's registration function joins this list once.
#include "state_ins_register.h"

#include "opcodes.h"
#include "state_ins.h"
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
#include "state_interp.h"

// Ties opcodes to the functions that carry them out, by handing each pair to
// state_register_handler. The core function binds the general instructions one by one, and
// state_ins_register_all calls it before the registration function of each further group. A new
// instruction therefore joins its own group's function, and only a new group needs another include
// and call here.
extern "C" void state_ins_core_register(void) {
  state_register_handler(OP_NOOP, state_ins_no_op);
  state_register_handler(OP_SETREG, state_ins_setreg);
  state_register_handler(OP_TIMEOUT, state_ins_timeout);
  // One handler serves all the comparisons, so the loop relies on OP_IF_EQ to OP_IF_LE being
  // consecutive; another opcode placed between them would be bound to state_ins_if as well.
  for (int op = OP_IF_EQ; op <= OP_IF_LE; op++) state_register_handler(op, state_ins_if);
  // The same holds for the register comparisons, whose range must stay unbroken too.
  for (int op = OP_IFREG_EQ; op <= OP_IFREG_LE; op++) state_register_handler(op, state_ins_if_reg);
  state_register_handler(OP_JUMPA, state_ins_jump_absolute);
  state_register_handler(OP_RUNSCRIPT, state_ins_call_seq);
  state_register_handler(OP_EXITSEQ, state_ins_exit_seq);
  state_register_handler(OP_CALLFUNC, state_ins_callfunc);
  state_register_handler(OP_ENDFUNC, state_ins_endfunc);
  state_register_handler(OP_DELAY, state_ins_delay);
  state_register_handler(OP_SQL, state_ins_sql);
  state_register_handler(OP_SQLSTR, state_ins_sql_str);
  state_register_handler(OP_CLEARREG, state_ins_clear_reg);
  state_register_handler(OP_CLEARREGX, state_ins_clear_xreg);
  state_register_handler(OP_COPYREG, state_ins_copy_reg);
  state_register_handler(OP_SYSTEM, state_ins_system);
  state_register_handler(OP_STRCATC, state_ins_string_append_chars);
  state_register_handler(OP_STRCATI, state_ins_string_append_number);
  state_register_handler(OP_STRCATR, state_ins_string_append_register);
  state_register_handler(OP_CLRREG, state_ins_string_clear);
  state_register_handler(OP_SYSTEMSTR, state_ins_system_str);
  state_register_handler(OP_COMMENT, state_ins_comment);
  state_register_handler(OP_FUNCDEC, state_ins_funcdec);
  state_register_handler(OP_INPUTSTATE, state_ins_input_state);
  state_register_handler(OP_MATH, state_ins_math);
  state_register_handler(OP_GETDT, state_ins_getdt);
  state_register_handler(OP_TIMEOUTR, state_ins_timeoutr);
}

// Must run before the machine meets an opcode of these groups, since these calls are what connects
// them to their handlers.
extern "C" void state_ins_register_all(void) {
  state_ins_core_register();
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
