// The built-in sequence numbers and their generators.  A generator joins
// by filling `generate` (machine only) or `generate_arg` (machine and the
// row's argument) in its row; nothing else changes.
#include "common.h"
#include "generate.h"
#include "generate_added.h"
#include "generate_jobclock.h"
#include "generate_oneshot.h"
#include "generate_timeclock.h"
#include "generate_emp.h"
#include "generate_enrol.h"
#include "generate_maint.h"
#include "generate_menu.h"
#include "generate_network.h"
#include "generate_time.h"
#include "generate_toolclock.h"

// Binds the numbers of the built-in sequences to the functions that write their code, as one
// constant array with its length beside it. A row holds the number, a name string, two function
// pointers and an integer argument. In the rows below exactly one of the two pointers is set, and
// that choice tells a caller whether to pass the machine alone or the machine and the row's
// argument. The table only points at generators; no sequence code exists until one of them is
// called.
#define ROW(number, name) {number, name, nullptr, nullptr, 0}
#define ROW_ARG(number, name, arg) {number, name, nullptr, nullptr, arg}
// Fills the pointer that takes the machine alone. The # operator turns the function's spelling
// into the name string, so renaming a generator renames its row too: the vacuum row becomes
// {STATE_SEQUENCE_VACUUM, "state_generate_sequence_vacuum", state_generate_sequence_vacuum,
// nullptr, 0}.
#define ROW_FN(number, fn) {number, #fn, fn, nullptr, 0}
// Fills the other pointer and stores the argument next to it, so one generator can serve several
// numbers. The two pointers have different function types, so a generator put through the wrong
// macro does not compile. Rows that share a generator also share its name string, so only the
// number tells them apart.
#define ROW_ARG_FN(number, fn, arg) {number, #fn, nullptr, fn, arg}

// The arguments are part of the generators' contracts. Set time and set date are one function told
// apart by 14 and 15, and the update rows pass the channel: 2 is alpha, 5 is dev. Job and dev
// stand at the end, so a row's place says nothing about its channel. The extern "C" on the
// declaration itself also gives this const array external linkage, which a plain const at file
// scope in C++ would not have.
extern "C" const state_generator_entry gStateGenerators[] = {
    ROW_FN(STATE_SEQUENCE_RELAY, state_generate_sequence_relay),
    ROW_FN(STATE_SEQUENCE_RELAY_2, state_generate_sequence_relay),
    ROW_FN(STATE_SEQUENCE_CHECK_DISK_SPACE, state_generate_sequence_check_disk_space),
    ROW_FN(STATE_SEQUENCE_VACUUM, state_generate_sequence_vacuum),
    ROW_FN(STATE_SEQUENCE_REFRESH_DB, state_generate_sequence_refresh_db),
    ROW_FN(STATE_SEQUENCE_INTERNET_TIME, state_generate_sequence_internet_time),
    ROW_FN(STATE_SEQUENCE_TRUNCATE_CLOCKINGS, state_generate_sequence_truncate_clockings),
    ROW_FN(STATE_SEQUENCE_DRAVO_STATS, state_generate_sequence_dravo_stats),
    ROW_FN(STATE_SEQUENCE_BACKUP, state_generate_sequence_backup),
    ROW_FN(STATE_SEQUENCE_GSM_BALANCE, state_generate_sequence_gsm_balance),
    ROW_FN(STATE_SEQUENCE_DEFAULT, state_generate_sequence_default),
    ROW_FN(STATE_SEQUENCE_MENU, state_generate_sequence_menu),
    ROW_FN(STATE_SEQUENCE_ADD_CLOCKING_ACCESS, state_generate_sequence_add_clocking_access),
    ROW_FN(STATE_SEQUENCE_ADD_CLOCKING_PAYROLL, state_generate_sequence_add_clocking_payroll),
    ROW_FN(STATE_SEQUENCE_ADD_CLOCKING_JOB, state_generate_sequence_add_clocking_job),
    ROW_FN(STATE_SEQUENCE_LIST_JOBS, state_generate_sequence_list_jobs),
    ROW_FN(STATE_SEQUENCE_START_NEW_JOB_JOBCLOCK, state_generate_sequence_start_new_job_jobclock),
    ROW_FN(STATE_SEQUENCE_END_JOB_JOBCLOCK, state_generate_sequence_end_job_jobclock),
    ROW_FN(STATE_SEQUENCE_ADD_CLOCKING_JOB_JOBCLOCK, state_generate_sequence_add_clocking_job_jobclock),
    ROW_FN(STATE_SEQUENCE_ADD_CLOCKING_BOTH, state_generate_sequence_add_clocking_both),
    ROW_FN(STATE_SEQUENCE_TOOL_OUT, state_generate_sequence_tool_out),
    ROW_FN(STATE_SEQUENCE_TOOL_IN, state_generate_sequence_tool_in),
    ROW_FN(STATE_SEQUENCE_ADD_CARD, state_generate_sequence_add_card_entry),
    ROW_FN(STATE_SEQUENCE_DEL_CARD, state_generate_sequence_del_card),
    ROW_FN(STATE_SEQUENCE_ADD_FINGER_TO_CARD, state_generate_sequence_add_finger_entry),
    ROW_FN(STATE_SEQUENCE_ADD_FINGER_TO_CARD_STRICT, state_generate_sequence_add_finger_to_card_strict),
    ROW_FN(STATE_SEQUENCE_DEL_EMPLOYEE, state_generate_sequence_del_employee),
    ROW_FN(STATE_SEQUENCE_SHOW_EMPLOYEE_DETAILS, state_generate_sequence_show_employee_details),
    ROW_FN(STATE_SEQUENCE_SHOW_EMPLOYEE_DETAILS_PART2, state_generate_sequence_show_employee_details_part2),
    ROW_FN(STATE_SEQUENCE_SHOW_EMPLOYEE_LIST, state_generate_sequence_show_employee_list),
    ROW_FN(STATE_SEQUENCE_EMP_DEPT, state_generate_sequence_emp_dept),
    ROW_FN(STATE_SEQUENCE_EMP_RIGHTS, state_generate_sequence_emp_rights),
    ROW_FN(STATE_SEQUENCE_REBOOT, state_generate_sequence_reboot),
    ROW_FN(STATE_SEQUENCE_SHOW_IP, state_generate_sequence_show_ip),
    ROW_FN(STATE_SEQUENCE_SET_NETWORK, state_generate_sequence_set_network),
    ROW_FN(STATE_SEQUENCE_AUTH_GET_INTERNET_TIME, state_generate_sequence_auth_get_internet_time),
    ROW_ARG_FN(STATE_SEQUENCE_SET_TIME, state_generate_sequence_set_date_time, 14),
    ROW_ARG_FN(STATE_SEQUENCE_SET_DATE, state_generate_sequence_set_date_time, 15),
    ROW_FN(STATE_SEQUENCE_SET_TIMEZONE, state_generate_sequence_set_timezone),
    ROW_FN(STATE_SEQUENCE_SET_LANGUAGE, state_generate_sequence_set_language),
    ROW_ARG_FN(STATE_SEQUENCE_USB_IMPORT_EXPORT, state_generate_sequence_usb_import_export, -700),
    ROW_FN(STATE_SEQUENCE_USB_EXPORT_CSV, state_generate_sequence_usb_export_csv),
    ROW_FN(STATE_SEQUENCE_USB_RESTORE, state_generate_sequence_usb_restore),
    ROW_ARG_FN(STATE_SEQUENCE_USB_IMPORT_EXPORT_2, state_generate_sequence_usb_import_export, -704),
    ROW_FN(STATE_SEQUENCE_LOCK_UNLOCK, state_generate_sequence_lock_unlock),
    ROW_FN(STATE_SEQUENCE_SET_HISTORY, state_generate_sequence_set_history),
    ROW_FN(STATE_SEQUENCE_AUTO_FIRMWARE_UPDATE, state_generate_sequence_auto_firmware_update),
    ROW_ARG_FN(STATE_SEQUENCE_APP_UPDATE_RELEASE, state_generate_sequence_set_app_update, 0),
    ROW_ARG_FN(STATE_SEQUENCE_APP_UPDATE_BETA, state_generate_sequence_set_app_update, 1),
    ROW_ARG_FN(STATE_SEQUENCE_APP_UPDATE_ALPHA, state_generate_sequence_set_app_update, 2),
    ROW_ARG_FN(STATE_SEQUENCE_APP_UPDATE_GAMMA, state_generate_sequence_set_app_update, 3),
    ROW_FN(STATE_SEQUENCE_FIRMWARE_UPDATE, state_generate_sequence_firmware_update),
    ROW_FN(STATE_SEQUENCE_SYNC_FP, state_generate_sequence_sync_fp),
    ROW_FN(STATE_SEQUENCE_SELF_TEST, state_generate_self_test),
    ROW_FN(STATE_SEQUENCE_SHOW_MODEM, state_generate_sequence_show_modem),
    ROW_FN(STATE_SEQUENCE_DELETE_DB_ENTRIES, state_generate_sequence_delete_db_entries),
    ROW_FN(STATE_SEQUENCE_MODEM_TOGGLE, state_generate_sequence_modem_toggle),
    ROW_FN(STATE_SEQUENCE_MODEM_RESET, state_generate_sequence_modem_reset_wrapped),
    ROW_FN(STATE_SEQUENCE_PASSWORD_UPDATE, state_generate_sequence_password_update),
    ROW_ARG_FN(STATE_SEQUENCE_APP_UPDATE_JOB, state_generate_sequence_set_app_update, 4),
    ROW_ARG_FN(STATE_SEQUENCE_APP_UPDATE_DEV, state_generate_sequence_set_app_update, 5),
};

// Derived from the array, so a new row is counted without an edit here. It has to stay in the file
// that defines the array, because sizeof needs the complete type and an extern declaration without
// a length does not give it.
extern "C" const size_t gStateGeneratorCount = sizeof(gStateGenerators) / sizeof(gStateGenerators[0]);
