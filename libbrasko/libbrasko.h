// TCP connection library: a fixed table of IPv4 connections (listening
// sockets, connections accepted on them, outgoing clients) driven by one
// poll pass that the owner's loop calls repeatedly.  Single-threaded: a
// table belongs to the thread that drives it.
//
// Waits use poll(2), so descriptor numbers have no upper limit.  Idle
// limits are measured on the monotonic clock, so a change of the wall clock
// never closes (or keeps alive) connections by itself.  Accepted and
// outgoing sockets send without delay (TCP_NODELAY).
#pragma once
#include <netinet/in.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct brasko_connection_type {
  int32_t tcpsocket;       // descriptor; meaningful while in use and not closed
  int32_t inuse;           // 1 slot taken
  int32_t mode;            // 1 client, 2 accepted, 3 listening
  char* domainname;        // own copy of the host name given at creation, or null
  uint32_t ip;             // network byte order
  int32_t port;            // host byte order
  int32_t changed;         // something happened (data, accepted, closed)
  int32_t closed;          // socket closed; slot freed at the next pass
  int32_t timedout;        // closed by the idle check
  int32_t newconnection;   // accepted in this pass
  int32_t datareceived;    // data appended in this pass
  int32_t keepalive;       // client with TCP keepalive; exempt from the idle check
  char* buffer;            // maxbufferlength + 4 bytes; buffer[bufferlen] is 0
  int32_t maxbufferlength;
  int32_t bufferlen;
  time_t lastactivetime;   // wall seconds of creation, last data in, last send
  int32_t custom_commandlen;     // owner's: length of the command at the front
  int32_t custom_authenticated;  // owner's: 1 once its greeting exchange succeeded
  int64_t lastactive_mono_ms;    // monotonic twin of lastactivetime (idle check)
} brasko_connection_type;

struct pollfd;

typedef struct brasko_connections_object {
  int32_t connectioncount;
  int32_t maxbufferlength;
  int32_t maxserverconnections;  // most accepted connections at one time
  brasko_connection_type** con;  // connectioncount slots
  struct pollfd* pollset;        // library's: one entry per slot
  int32_t* pollslot;             // library's: slot index of each entry
} brasko_connections_object;

// Library settings, shared by every table of the process.
extern int32_t gBraskoConnectionTimeout_s;  // default 5
extern int32_t gBraskoSelectDelay_us;       // default 10000
extern int32_t gBraskoIdleTimeOut_s;        // default 600

int32_t brasko_cons_init(brasko_connections_object* p_cons, int32_t p_connectioncount,
                         int32_t p_maxbufferlength, int32_t p_maxserverconnections);
void brasko_cons_kill(brasko_connections_object* p_cons);
int32_t brasko_cons_create_server(brasko_connections_object* p_cons, char* p_server_domain,
                                  uint32_t p_server_uint32, int32_t p_port);
int32_t brasko_cons_create_client(brasko_connections_object* p_cons, char* p_server_domain,
                                  uint32_t p_server_uint32, int32_t p_port, int32_t p_err,
                                  int32_t keepalive);
// One pass: -1 the wait failed, 0 nothing ready (or no socket), 1 served.
int32_t brasko_cons_do_magic(brasko_connections_object* p_cons);
void brasko_cons_clear_flags(brasko_connections_object* p_cons, int32_t p_i);
void brasko_cons_close(brasko_connections_object* p_cons, int32_t p_i, int32_t p_reuse);
void brasko_con_close(brasko_connection_type* p_con, int32_t p_reuse);
// Send on a slot within 20000 ms (or p_timeout ms); -1 failure (the slot is
// closed), -2 null packet, -10 invalid index.  p_packetlen < 0: text length.
int32_t brasko_cons_send(brasko_connections_object* p_cons, int32_t p_i, char* p_packet,
                         int32_t p_packetlen);
int32_t brasko_cons_send_timeout(brasko_connections_object* p_cons, int32_t p_i,
                                 char* p_packet, int32_t p_packetlen, uint32_t p_timeout);
void brasko_cons_truncate_command(brasko_connections_object* p_cons, int32_t p_i,
                                  int32_t p_nukeCRLF);

int32_t brasko_socket_create_listening(char* p_server_domain, uint32_t p_server_uint32,
                                       int32_t p_port);
// Connected non-blocking socket; -1 socket/option/lookup failure or refused,
// -2 wait failed, -3 time-out.
int32_t brasko_socket_create_client(char* p_client_domain, uint32_t p_client, int32_t p_port,
                                    int32_t p_err, int32_t keepalive);
// Every byte within p_timeout ms (0: 20000); never blocks beyond it, also on
// sockets that were handed over blocking.  0, -1 error or time-out, -2 null.
int32_t brasko_socket_send(int32_t p_socket, char* p_packet, int32_t p_packetlen,
                           uint32_t p_timeout);
int32_t brasko_socket_try_read(int32_t p_socket, char* p_buffer, int32_t p_buffersize,
                               int32_t* p_bytes_read);
int32_t brasko_socket_try_accept(int32_t p_listening_port_socket, int32_t* p_new_socket,
                                 struct sockaddr_in* p_clientaddress, int32_t p_refuse);

void brasko_set_ConnectionTimeout_s(int32_t p_Value);
int32_t brasko_get_ConnectionTimeout_s(void);
void brasko_set_IdleTimeOut_s(int32_t p_Value);
int32_t brasko_get_IdleTimeOut_s(void);
void brasko_set_SelectDelay_us(int32_t p_Value);
int32_t brasko_get_SelectDelay_us(void);
// System-wide keepalive time, interval (seconds) and probe count through
// sysctl (via the runner); nothing unless each lies in 1..99999.
void brasko_set_keepalive_values(int32_t ktime, int32_t kinterval, int32_t kprobes);
// Dotted text of a network-order address; static buffer, next call overwrites.
char* brasko_ip2str(uint32_t p_server_uint32);

#ifdef __cplusplus
}
#endif
