// Peer terminals: ask another terminal's network service for its serial
// number over the PC-link protocol and keep the table of known peers.
//
// The query holds the caller (the main loop) while it waits.  The whole
// query ends within the retry budget of the greeting plus that of the reply
// (6 attempts with their pause each), however the peer paces its bytes; the
// watchdog is fed only until then.  Pauses between attempts are 1 s; tests
// shorten them with utils_set_peer_pause_ms().
#pragma once
#include <stdint.h>

#include "state.h"

struct sqlite3;
struct brasko_connections_object;

// One recorded peer terminal in a list owned by the caller.
typedef struct peer_t {
  int32_t serial;
  char ip[16];       // dotted decimal, NUL-terminated
  int32_t lastcomm;  // UTC seconds of the last contact as stored; 0 never
  struct peer_t* next;
} peer_t;

// Serial number of the peer whose address is in the machine's ax..dx (one
// octet each, first in ax).  -1 invalid octet, -2 invalid address, -3 no
// connection table, -4 no connection, -5 greeting exchange failed, -6 the
// command could not be sent, -7 no usable reply.
int32_t utils_get_peer_serial(vm_t* p_vm);
// Greeting exchange on slot 0: 0 done; 1 poll failure, 2 not the service's
// greeting, 3 the answer could not be sent, 4 no (more) response.
int32_t utils_stavlo_handshaking(struct brasko_connections_object* p_cons);
// Collects a whole reply on slot 0 into a new text (*p_reply, caller frees
// with free()): 0 done; 1 poll failure, 2 out of memory or a reply beyond
// 64 KiB, 3 result code not 0, 4 no (more) response; no text on failure.
int32_t utils_stavlo_queryreturn(struct brasko_connections_object* p_cons, char** p_reply);

// Records the peer at the machine's ax..dx with this serial number:
// 0, -1 invalid address, -3 the insert failed.
int32_t sqlbits_add_peer(vm_t* p_vm, int32_t p_serial);
// Appends the listed peers (mcr <> 0) to *p_list: 0 done (also after a
// busy database, with the peers read so far), 1 no database, 2 the query
// cannot start, 3 out of memory, 4 a read failed.
int32_t sqlbits_cache_peers(struct sqlite3* p_db, peer_t** p_list);

// Pause between attempts of the query, in milliseconds (default 1000).
void utils_set_peer_pause_ms(int32_t p_ms);
