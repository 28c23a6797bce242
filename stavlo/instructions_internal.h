// Between the service's own modules only.
#pragma once
#include "libbrasko.h"

// Starts the answer clock of a new connection in slot p_i.
void instructions_watch_slot(brasko_connections_object* p_cons, int p_i);
// Closes connections that have not answered the greeting in time.
void instructions_close_unanswered(brasko_connections_object* p_cons);
// Port of the loopback listener the server tunnel connects to; connections
// accepted there begin with the tunnel's PROXY line.
void instructions_set_tunnel_listener(int32_t p_port);
// Forgets the addresses blocked after wrong answers (tests).
void instructions_forget_blocks(void);
extern "C" void instructions_process_sql_command(brasko_connections_object* p_cons, int p_i,
                                                 sqlite3* p_db);
