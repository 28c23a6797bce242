// TLS tunnels in front of the service: a server tunnel that takes TLS on
// ssport and forwards plain text to the service's own loopback port for it,
// each connection led by a PROXY line naming the client, and a client tunnel that
// takes the service's outgoing connections on 127.0.0.1:999 and carries them
// over TLS to the PC.  Each runs as our own child from a configuration file
// under /var/tmp/clockpids; it is stopped by its process id, never by name.
#pragma once
#include <stdint.h>

#define TUNNEL_CLIENT_LOCAL_PORT 999

#ifdef __cplusplus
extern "C" {
#endif

// The loopback port the server tunnel hands its connections to; no server
// tunnel is started while it is unknown.
void tunnel_set_service_port(int32_t p_port);
// Wanted tunnels of one settings load; a null host (or port 0) means not
// wanted.  A tunnel whose configuration is unchanged and whose process still
// runs is kept; others are (re)started, unwanted ones stopped.  Returns the
// number of tunnels running afterwards.
int tunnel_apply(int32_t p_ssport, int32_t p_sport, int p_server_wanted, const char* p_csip,
                 int32_t p_csport, int p_client_wanted);
// Stops every tunnel of this service, also one an earlier run left behind.
void tunnel_stop_all(void);
// Process id of the running server (0) or client (1) tunnel, 0 when none.
int tunnel_pid(int p_which);
// 1 when p_host may name the client tunnel's far end (host name or dotted
// address characters only).
int tunnel_host_ok(const char* p_host);

#ifdef __cplusplus
}
#endif
