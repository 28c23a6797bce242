// The PC-link side of the service: identity, the greeting exchange, command
// framing, dot commands, the network change, and the main loop with its
// push scheduler.
#pragma once
#include <sqlite3.h>
#include <stdint.h>
#include <time.h>

#include "libbrasko.h"

#ifdef __cplusplus
extern "C" {
#endif

// Identity.
int32_t instructions_read_serial_number(const char* p_filename);

// Network change from the settings row: 0 changed, -1 on the first failure.
int instructions_change_ip(const char* ip, const char* netmask, const char* broadcast,
                           const char* gateway, const char* nameserver1,
                           const char* nameserver2, const char* nameserver3,
                           const char* nameserver4, int32_t dhcp, const char* proxy);
// 0 acceptable, -1 not; *p_do 1 when the value is to be applied.  A blank
// word ("not set", "blank") empties *p_ip when allowed.
int instructions_invalid_address(char* p_ip, int* p_do, int p_allow_blank);

// Connections.
void instructions_manage_new_connection(brasko_connections_object* p_cons, int p_i, sqlite3* p_db);
void instructions_manage_new_data(brasko_connections_object* p_cons, int p_i, sqlite3* p_db);
int instructions_send_auth(brasko_connections_object* p_cons, int p_i, sqlite3* p_db);
// 1 answer right, 0 wrong, -1 too few bytes yet.
int instructions_verify_auth(brasko_connections_object* p_cons, int p_i);
int instructions_check_for_whole_command(brasko_connections_object* p_cons, int p_i);
void instructions_process_command(brasko_connections_object* p_cons, int p_i, sqlite3* p_db);
int instructions_check_min_packet_size(brasko_connections_object* p_cons, int p_i, int p_size);
void instructions_process_dot_command(brasko_connections_object* p_cons, int p_i, sqlite3* p_db);
int instruction_check_if_data_available(brasko_connections_object* p_cons, int p_i, sqlite3* p_db);
void instructions_skel_get_time(brasko_connections_object* p_cons, int p_i);
// 0 time set and replied, -1 invalid time (replied).
int instructions_skel_set_time(brasko_connections_object* p_cons, int p_i, int p_first,
                               sqlite3* p_db);
// UTC seconds now; *p_diff local minus UTC.
void clocktime(time_t* p_now, long* p_diff);

// Main loop.
void setup_signals(void);
void instructions_manage_tcp(brasko_connections_object* p_cons, sqlite3* p_db);
// Scheduler times are monotonic milliseconds (timebase_mono_ms): a clock
// set by the PC moves no deadline.
void manage_new_or_reuse_connections(brasko_connections_object* p_cons, int64_t p_now_ms,
                                     sqlite3* p_db, int p_new);
int check_if_client_connection_needed(int64_t p_now_ms, int* p_new);
int can_we_reuse_client_connection(brasko_connections_object* p_cons);
void instructions_manage_data_available(brasko_connections_object* p_cons, sqlite3* p_db);
int instructions_interval_reached(void);
int instructions_manage_reread_database(sqlite3* p_db);
void clean_up(brasko_connections_object* p_cons, sqlite3** p_db);
// The whole service: start-up, loop, end; returns the exit code.
int stavlo_main(int argc, char** argv);

// Scheduler: forced connect and the time of the last failed connect.
void instructions_request_connect_back(void);
// Resets the scheduler to its start values (tests).
void instructions_reset_scheduler(void);
// Seconds the scheduler still waits for the retry gap (tests, logs).
int64_t instructions_retry_wait_ms(void);

#ifdef __cplusplus
}
#endif
