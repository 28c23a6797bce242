// Modem, SMS and e-mail instructions: MODEMTEST (signal and mode), MODEMBAL
// (balances), MODEMTOGGLE (power key), SENDSMS (queue a text message) and
// SENDMAIL (hand a mail to the e-mail script).
#pragma once
#include <stdint.h>
#include <time.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Modem type and port from thisdev: 0, 2 without a database, -1 when the
// query fails or finds no row.
int32_t state_ins_get_modem_details(vm_t* p_vm, int32_t* p_type, int32_t* p_port);
// Send time of a send-at text at local time p_now (UTC seconds): 1 at once,
// a UTC second, or 0 when the text gives none.
int64_t state_sms_send_time(const char* p_sendat, int32_t p_date_format, time_t p_now);
// Longest wait for the e-mail script, in seconds (default 90).
void state_set_mail_timeout_s(int32_t p_seconds);

void state_ins_modem_test(vm_t* p_vm);
void state_ins_modem_balance(vm_t* p_vm);
void state_ins_modem_toggle(vm_t* p_vm);
void state_ins_sendsms(vm_t* p_vm);
void state_ins_sendmail(vm_t* p_vm);
void state_ins_modem_register(void);

#ifdef __cplusplus
}
#endif
