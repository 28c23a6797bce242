// The blocks every built-in sequence shares: one screen line, the failed,
// success, in-progress and cancel screens, the supervisor/administrator
// authorisation, the modem reset and the enrolment-type choice.  Each
// appends to a generation buffer at *p_pos (see generate.h for the shape
// of a generator).
#pragma once
#include <stdint.h>

#include "generate.h"
#include "state_ins_message.h"

// Message catalogue items the generated screens use.
#define MSG_CARD_NUMBER (-1)
#define MSG_EMPLOYEE_NAME (-2)
#define MSG_EMPLOYEE_NUMBER (-3)
#define MSG_AREA_AND_DIRECTION (-5)
#define MSG_BLANK (-6)
#define MSG_SA (-27)
#define MSG_SB (-28)
#define MSG_SF (-32)
#define MSG_ERROR_TEXT (-33)
#define MSG_W217 (-55)
#define MSG_REFUSED (-1002)

// Clocking type of the authoriser's row in the zone and modem dialogues.
#define STATE_CLOCKING_TYPE_SET_TIMEZONE 16

#ifdef __cplusplus
extern "C" {
#endif

// Line p_line (1..4): item p_item with justification p_justify (0 left,
// 1 centred, 2 right) when the item is not 0, else the text.
void state_generate_sequence_message_line(vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos,
                                          int32_t p_line, int32_t p_item, const char* p_text,
                                          int32_t p_justify);

// Standard screens; line 1 is item p_reg, or the text p_action when p_reg
// is 0.
void state_generate_sequence_message_failed(vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos,
                                            int32_t p_reg, const char* p_action,
                                            int32_t p_broadcast);
void state_generate_sequence_message_success(vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos,
                                             int32_t p_reg, const char* p_action,
                                             int32_t p_broadcast);
void state_generate_sequence_message_inprogress(vm_t* p_vm, state_code_buffer* p_buf,
                                                int32_t* p_pos, int32_t p_reg,
                                                const char* p_action, int32_t p_broadcast);
// The cancel screen of a dialogue (own board only), then EXITSEQ.
void state_generate_sequence_cancel(vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos,
                                    const char* p_action);

// Asks for an administrator's (p_admin 1) or supervisor's card while the
// terminal has employees; a refusal or '*' ends at p_bookmark_cancel.  The
// authoriser's clocking row gets type p_clockingtype; their employee
// number is left in s1x.
void state_generate_sequence_supervisor_admin_auth(vm_t* p_vm, state_code_buffer* p_buf,
                                                   int32_t* p_pos, uint16_t p_bookmark_cancel,
                                                   int32_t p_admin, int32_t p_clockingtype,
                                                   const char* p_description);

// Stops the modem daemons, toggles the modem's power until it reports
// itself on (at most four times), starts the daemons again and ends the
// sequence.
void state_generate_sequence_modem_reset(vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos);

// With a Lumidigm unit fitted, asks which enrolment to run and leaves the
// answer in fx (1 by default).
void state_generate_sequence_set_enrollment_type(vm_t* p_vm, state_code_buffer* p_buf,
                                                 int32_t* p_pos, uint16_t p_bookmark_cancel);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// Nesting helper for the generators: an IF whose end is written when the
// object leaves scope.
struct gen_if {
  state_code_buffer* buf;
  int32_t* pos;
  uint16_t bookmark = 0;
  int32_t pointer = 0;
  bool reg_form;
  gen_if(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_reg, int32_t p_value)
      : buf(p_buf), pos(p_pos), reg_form(false) {
    state_create_code_if(buf, pos, p_op, p_reg, p_value, &bookmark, &pointer);
  }
  // IFREG form: two registers.
  gen_if(state_code_buffer* p_buf, int32_t* p_pos, uint8_t p_op, int32_t p_reg1, int32_t p_reg2,
         bool)
      : buf(p_buf), pos(p_pos), reg_form(true) {
    state_create_code_if_reg(buf, pos, p_op, p_reg1, p_reg2, &bookmark, &pointer);
  }
  ~gen_if() {
    if (reg_form)
      state_create_code_ifend_reg(buf, pos, &bookmark, &pointer);
    else
      state_create_code_ifend(buf, pos, &bookmark, &pointer);
  }
  gen_if(const gen_if&) = delete;
  gen_if& operator=(const gen_if&) = delete;
};
#endif
