// Time keeping: local seconds, the clock floor, internet time on a worker
// thread, numbered time zones and the switch of the system's zone.
#pragma once
#include <stdint.h>
#include <time.h>

#include "platform/localtime.h"
#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sources recorded in dt1 of a clock-change information clocking.
#define TIME_SOURCE_PROGRAM_START 0
#define TIME_SOURCE_PC_REFRESHDB 1
#define TIME_SOURCE_TIME_MIN 2
#define TIME_SOURCE_INTERNET 4

// Information clocking type of a change of the clock.
#ifndef STATE_CLOCKING_TYPE_INFO_TIME_SET
#define STATE_CLOCKING_TYPE_INFO_TIME_SET 104
#endif

// The clock floor, 2007-01-01 00:00:00 local, in UTC seconds; computed once.
time_t utils_get_default_time(void);
// Tests: forget the cached floor (after changing TZ).
void utils_reset_default_time(void);

// Raises the clock to the floor when it is earlier.
void utils_set_time_min(vm_t* p_vm);

// 24-character ctime text without the line end, in one shared buffer; for
// log lines only.
const char* utils_time_string_non_thread_safe(time_t p_utc);
const char* utils_time_now_string_non_thread_safe(void);

// Start-up: fetch internet time when asked to, or when the clock is within
// 180 days after the floor.
void utils_manage_time_on_boot(vm_t* p_vm);
// Starts one counted, detached internet-time thread (err 12 / 13 on p_vm).
void utils_set_time_via_internet(vm_t* p_vm);
// The thread's body (argument: the machine).
void* utils_set_time_via_internet_on_new_thread(void* p_vm);
// Pauses of the internet-time thread: the settle time before the first
// server (5000 ms) and the pause after a failed server (4000 ms).  Tests
// shorten them here.
void utils_set_internet_time_pauses(int p_settle_ms, int p_retry_ms);

// Zone name of a zone number: 0, or -1 ("Unknown" for an unknown number;
// nothing written for a buffer shorter than 2).
int utils_lookup_timezone_number(int p_number, char* p_name, int p_len);
// 1 when p_name is a zone name that may reach a path: letters, digits and
// "_+-/", no leading '/', no empty, "." or ".." part, below 80 characters.
int utils_timezone_name_ok(const char* p_name);
// Links the zone, makes it current, stores it and asks for a reboot.
int utils_set_timezone(vm_t* p_vm, const char* p_name);

// Days of a month (1-12) of a year by the Gregorian rules; 0 for another month.
int utils_days_in_month(int p_year, int p_month);

#ifdef __cplusplus
}
#endif
