// TCP connection table: listening, accepted and client slots, one poll pass.
#include "libbrasko.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/log.h"
#include "platform/runner.h"
#include "platform/timebase.h"

// Keeps a fixed table of TCP slots that is allocated once and reused, where mode 1 is an outgoing
// client, 2 an accepted connection and 3 a listener. Each brasko_cons_do_magic pass resets what
// the previous pass reported, polls the open sockets, reads or accepts, and closes idle
// connections. Between passes the caller reads the flags and buffers; a slot whose changed flag is
// still set loses its buffered bytes at the next pass, so partial input survives only after
// brasko_cons_clear_flags. The brasko_socket functions below the table work on bare descriptors,
// and both layers share the three settings here.
int32_t gBraskoConnectionTimeout_s = 5;
int32_t gBraskoSelectDelay_us = 10000;
int32_t gBraskoIdleTimeOut_s = 600;

namespace {

constexpr int kLingerSeconds = 5;
constexpr int kBacklog = 5;
constexpr uint32_t kDefaultSendTimeoutMs = 20000;

// True for any slot that was allocated, whether or not it is in use; callers that need a live
// socket must also test inuse and closed.
bool valid_index(const brasko_connections_object* p_cons, int32_t p_i) {
  return p_cons && p_cons->con && p_i >= 0 && p_i < p_cons->connectioncount && p_cons->con[p_i];
}

// Taking a slot again: everything but the buffer and its capacity is zeroed.
void clear_slot(brasko_connection_type* p_con) {
  // domainname is null or a strdup copy owned by the slot, and the memset below would lose the
  // pointer. The buffer is kept because it is allocated just once, in brasko_cons_init.
  free(p_con->domainname);
  char* buffer = p_con->buffer;
  int32_t cap = p_con->maxbufferlength;
  memset(p_con, 0, sizeof(*p_con));
  p_con->buffer = buffer;
  p_con->maxbufferlength = cap;
  // The capacity excludes 4 spare bytes, so the wipe covers cap + 4. With a capacity of 100, a
  // full buffer has its terminator at index 100, inside the 104 bytes allocated.
  if (buffer) memset(buffer, 0, static_cast<size_t>(cap) + 4);
}

// Returns the lowest free index, or -1 for a full or missing table. A closed slot still counts as
// taken until the next pass clears inuse, so the caller gets a chance to see the closure.
int first_free_slot(const brasko_connections_object* p_cons) {
  if (!p_cons || !p_cons->con) return -1;
  for (int i = 0; i < p_cons->connectioncount; i++)
    if (p_cons->con[i] && !p_cons->con[i]->inuse) return i;
  return -1;
}

// idle_check measures from lastactive_mono_ms alone. Reads and successful sends both come through
// here, so traffic in either direction keeps a connection alive.
void touch(brasko_connection_type* p_con) {
  p_con->lastactivetime = timebase_now();
  p_con->lastactive_mono_ms = timebase_mono_ms();
}

// Marks a cleared slot in use for a socket of the given mode and peer.
brasko_connection_type* open_slot(brasko_connection_type* p_con, int p_fd, int32_t p_mode,
                                  uint32_t p_ip, int32_t p_port) {
  // Only these fields are set, so clear_slot has to run first; otherwise closed, timedout or
  // bufferlen would carry over from the slot's last connection.
  p_con->inuse = 1;
  p_con->tcpsocket = p_fd;
  p_con->mode = p_mode;
  p_con->ip = p_ip;
  p_con->port = p_port;
  touch(p_con);
  return p_con;
}

const char* address_text(const char* p_domain, uint32_t p_ip) {
  return p_domain ? p_domain : brasko_ip2str(p_ip);
}

// The address to bind or connect to: the first entry the resolver gives for
// a host name, else the given network-order address.
int resolve(const char* p_fn, const char* p_domain, uint32_t p_ip, int32_t p_port,
            sockaddr_in* p_out) {
  memset(p_out, 0, sizeof(*p_out));
  p_out->sin_family = AF_INET;
  p_out->sin_port = htons(static_cast<uint16_t>(p_port));
  if (!p_domain) {
    // p_ip is already in network order and is stored unswapped, whereas the port arrives in host
    // order and needs htons.
    p_out->sin_addr.s_addr = p_ip;
    return 0;
  }
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the fixed-size copy into a sockaddr_in below
  // correct.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::string port = std::to_string(p_port);
  int rc = getaddrinfo(p_domain, port.c_str(), &hints, &list);
  if (rc != 0 || !list) {
    log_errorfx(p_fn, "Look up error: %s\n", rc ? gai_strerror(rc) : "no address");
    if (list) freeaddrinfo(list);
    return -1;
  }
  int count = 0;
  for (addrinfo* a = list; a; a = a->ai_next) count++;
  log_verbosefx(p_fn, "Number of returned entries: %d\n", count);
  memcpy(p_out, list->ai_addr, sizeof(*p_out));
  freeaddrinfo(list);
  return 0;
}

int set_common_options(const char* p_fn, int p_fd) {
  int one = 1;
  // Without this, binding a listening port again can fail while old connections on it are still in
  // TIME_WAIT.
  int rc = setsockopt(p_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (rc != 0) {
    log_errorfx(p_fn, "TCP Error setting re-use socket options. Error = %d (%d) in %s()\n", errno,
                rc, p_fn);
    return -1;
  }
  linger lg{};
  // With linger on, close() may hold the caller for up to kLingerSeconds while unsent data
  // remains, and a table pass that closes a slot waits with it.
  lg.l_onoff = 1;
  lg.l_linger = kLingerSeconds;
  if (setsockopt(p_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) != 0) {
    log_errorfx(p_fn, "TCP Error setting linger socket options. Error = %d in %s()\n", errno, p_fn);
    return -1;
  }
  return 0;
}

// Replies go out in few writes already; without this the last small one
// waits for the peer's delayed acknowledgement (about 40 ms).
void set_nodelay(const char* p_fn, int p_fd) {
  int one = 1;
  // A failure is logged and nothing more, because the connection still works with delayed small
  // writes.
  if (setsockopt(p_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0)
    log_errorfx(p_fn, "TCP Error setting no-delay socket option. Error = %d in %s()\n", errno, p_fn);
}

// poll on one descriptor for at most p_timeout_ms, resumed after signals.
int wait_one(int p_fd, short p_events, int64_t p_timeout_ms) {
  // The deadline is fixed before the loop, so a wait of 1000 ms interrupted after 400 resumes with
  // 600 instead of starting over. A time-out of 0 still polls once.
  int64_t deadline = timebase_mono_ms() + p_timeout_ms;
  for (;;) {
    int64_t left = deadline - timebase_mono_ms();
    if (left < 0) left = 0;
    pollfd pfd{p_fd, p_events, 0};
    int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

int select_delay_ms() {
  int32_t us = gBraskoSelectDelay_us < 0 ? 0 : gBraskoSelectDelay_us;
  // Rounds up to whole milliseconds so that a small delay does not turn into no wait: 1 us gives 1
  // ms, 10000 us gives 10 and 10500 us gives 11.
  return static_cast<int>((us + 999) / 1000);
}

// Closes client and accepted connections that have been silent for longer than the limit.
// Listeners and slots with keepalive set to 1 are exempt. The closure sets changed, so a caller
// must look at the flags even after a pass that returned 0.
void idle_check(brasko_connections_object* p_cons) {
  int64_t now = timebase_mono_ms();
  int64_t limit = static_cast<int64_t>(gBraskoIdleTimeOut_s) * 1000;
  for (int i = 0; i < p_cons->connectioncount; i++) {
    brasko_connection_type* c = p_cons->con[i];
    if (!c || !c->inuse || c->closed || (c->mode != 1 && c->mode != 2) || c->keepalive == 1)
      continue;
    // The limit itself is still allowed: with 600 s and last activity at 1000 ms, the slot stays
    // open at 601000 and is closed from 601001 on.
    if (c->lastactive_mono_ms + limit < now) {
      log_verbosefx(__func__, "Closing Inactive Connection[%d] on socket = %d\n", i, c->tcpsocket);
      brasko_con_close(c, 0);
      c->timedout = 1;
    }
  }
}

void serve_data(brasko_connection_type* p_con, int p_i) {
  log_verbosefx("brasko_cons_do_magic", "TCP mode = %d [CLIENT=%d, SERVER=%d] \n", p_con->mode, 1,
                2);
  log_verbosefx("brasko_cons_do_magic", "TCP/IP Data to be Read\n");
  int32_t room = p_con->maxbufferlength - p_con->bufferlen;
  if (room < 0) room = 0;
  // New bytes are appended after those already held, so a command split over several reads builds
  // up in the buffer as long as the caller clears the flags between passes.
  ssize_t n = recv(p_con->tcpsocket, p_con->buffer + p_con->bufferlen, static_cast<size_t>(room), 0);
  if (n == 0) {
    // Zero bytes means the end of the stream. The slot stays in use with closed set, so the caller
    // can see the closure before the next pass releases it.
    brasko_con_close(p_con, 0);
    log_verbosefx("brasko_cons_do_magic",
                  "TCP/IP Connection Closed (on the remote side) on socket = %d in connection[%d]\n",
                  p_con->tcpsocket, p_i);
    return;
  }
  if (n < 0) {
    log_errorfx("brasko_cons_do_magic",
                "Error: In brasko_cons_do_magic(): Received %d bytes on socket %d in "
                "connection[%d] Errno = %d\n",
                static_cast<int>(n), p_con->tcpsocket, p_i, errno);
    return;
  }
  log_verbosefx("brasko_cons_do_magic", "%d bytes read on TCP/IP socket = %d in connection[%d]\n",
                static_cast<int>(n), p_con->tcpsocket, p_i);
  touch(p_con);
  p_con->bufferlen += static_cast<int32_t>(n);
  // Keeps the buffer usable as a C string; the spare bytes past maxbufferlength leave room for
  // this when the buffer is full.
  p_con->buffer[p_con->bufferlen] = 0;
  p_con->datareceived = 1;
  p_con->changed = 1;
}

void serve_listener(brasko_connections_object* p_cons, brasko_connection_type* p_con) {
  log_verbosefx("brasko_cons_do_magic", "New incoming TCP/IP connection\n");
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  // Accepts one connection per pass; others waiting in the backlog make the next poll report the
  // listener again.
  int fd = accept4(p_con->tcpsocket, reinterpret_cast<sockaddr*>(&peer), &len,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    log_errorfx("brasko_cons_do_magic",
                "Error accepting new connection on socket. In brasko_cons_do_magic() %d\n", errno);
    return;
  }
  set_nodelay("brasko_cons_do_magic", fd);
  int accepted = 0;
  // Counts by inuse, so an accepted connection that has closed but is not yet released still uses
  // up part of maxserverconnections.
  for (int i = 0; i < p_cons->connectioncount; i++)
    if (p_cons->con[i] && p_cons->con[i]->inuse && p_cons->con[i]->mode == 2) accepted++;
  int slot = first_free_slot(p_cons);
  if (slot < 0 || accepted >= p_cons->maxserverconnections) {
    // A refused connection is accepted first and then closed. Left in the backlog, it would keep
    // the listener readable and wake each pass at once.
    close(fd);
    log_verbosefx("brasko_cons_do_magic",
                  "Refused new connection from %s:%d (socket = %d). Max Connections = %d\n",
                  brasko_ip2str(peer.sin_addr.s_addr), ntohs(peer.sin_port), fd,
                  p_cons->maxserverconnections);
    return;
  }
  clear_slot(p_cons->con[slot]);
  // The new socket is not in this pass's poll set, so bytes the peer has already sent are read by
  // the next pass.
  brasko_connection_type* c = open_slot(p_cons->con[slot], fd, 2, peer.sin_addr.s_addr,
                                        ntohs(peer.sin_port));
  c->newconnection = 1;
  c->changed = 1;
  log_verbosefx("brasko_cons_do_magic", "Received new connection[%d] from %s:%d (socket = %d)\n",
                slot, brasko_ip2str(c->ip), c->port, fd);
}

}  // namespace

extern "C" {

// Builds the table and returns 0, or -1 on bad arguments or lack of memory. A failed call keeps
// what it had allocated, so follow it with brasko_cons_kill. It overwrites the table pointers
// without freeing them, so a structure that already holds a table must go through brasko_cons_kill
// first.
int32_t brasko_cons_init(brasko_connections_object* p_cons, int32_t p_connectioncount,
                         int32_t p_maxbufferlength, int32_t p_maxserverconnections) {
  if (!p_cons) return -1;
  p_cons->connectioncount = p_connectioncount;
  p_cons->maxbufferlength = p_maxbufferlength;
  p_cons->maxserverconnections = p_maxserverconnections;
  // The pointers are nulled before the arguments are checked, so brasko_cons_kill finds nothing to
  // free after a rejected call.
  p_cons->con = nullptr;
  p_cons->pollset = nullptr;
  p_cons->pollslot = nullptr;
  if (p_connectioncount <= 0) return -1;
  if (p_maxbufferlength < 0) {
    log_errorfx(__func__, "TCP Error: Invalid buffer length %d in brasko_cons_init()\n",
                p_maxbufferlength);
    return -1;
  }
  size_t n = static_cast<size_t>(p_connectioncount);
  // calloc leaves the slots not yet reached null, which is how brasko_cons_kill gets through a
  // half-built table.
  p_cons->con = static_cast<brasko_connection_type**>(calloc(n, sizeof(brasko_connection_type*)));
  p_cons->pollset = static_cast<pollfd*>(calloc(n, sizeof(pollfd)));
  p_cons->pollslot = static_cast<int32_t*>(calloc(n, sizeof(int32_t)));
  if (!p_cons->con || !p_cons->pollset || !p_cons->pollslot) {
    log_errorfx(__func__, "TCP Error: Out of memory A in brasko_cons_init()\n");
    return -1;
  }
  for (size_t i = 0; i < n; i++) {
    auto* c = static_cast<brasko_connection_type*>(calloc(1, sizeof(brasko_connection_type)));
    if (!c) {
      log_errorfx(__func__, "TCP Error: Out of memory B in brasko_cons_init()\n");
      return -1;
    }
    p_cons->con[i] = c;
    c->maxbufferlength = p_maxbufferlength;
    c->buffer = static_cast<char*>(calloc(static_cast<size_t>(p_maxbufferlength) + 4, 1));
    if (!c->buffer) {
      log_errorfx(__func__, "TCP Error: Out of memory C in brasko_cons_init()\n");
      return -1;
    }
  }
  return 0;
}

// Closes the sockets still open, then frees the table. Null slots are skipped, and a second call
// finds con null and returns.
void brasko_cons_kill(brasko_connections_object* p_cons) {
  if (!p_cons) return;
  free(p_cons->pollset);
  free(p_cons->pollslot);
  p_cons->pollset = nullptr;
  p_cons->pollslot = nullptr;
  if (!p_cons->con) return;
  for (int i = 0; i < p_cons->connectioncount; i++) {
    brasko_connection_type* c = p_cons->con[i];
    if (!c) continue;
    // Has to come before the frees, because closing reads the slot's descriptor and sets its
    // flags.
    if (c->inuse && !c->closed) brasko_cons_close(p_cons, i, 0);
    free(c->buffer);
    free(c->domainname);
    free(c);
    p_cons->con[i] = nullptr;
  }
  free(p_cons->con);
  p_cons->con = nullptr;
}

// Returns the slot index of a new listener, or -1. On failure the slot has been cleared but not
// marked in use, so it stays free for the next caller.
int32_t brasko_cons_create_server(brasko_connections_object* p_cons, char* p_server_domain,
                                  uint32_t p_server_uint32, int32_t p_port) {
  int slot = first_free_slot(p_cons);
  if (slot < 0) {
    log_errorfx(__func__,
                "Warning in brasko_cons_create_server(). No more available connections. Will not "
                "be able to create a server listening on %s:%d\n",
                address_text(p_server_domain, p_server_uint32), p_port);
    return -1;
  }
  clear_slot(p_cons->con[slot]);
  int fd = brasko_socket_create_listening(p_server_domain, p_server_uint32, p_port);
  if (fd < 0) return -1;
  brasko_connection_type* c = open_slot(p_cons->con[slot], fd, 3, p_server_uint32, p_port);
  if (p_server_domain) c->domainname = strdup(p_server_domain);
  return slot;
}

// Returns the slot index or -1; the separate codes of brasko_socket_create_client for a failed
// wait and a time-out both become -1 here. The call waits for the connection to be made, so other
// slots are not served meanwhile.
int32_t brasko_cons_create_client(brasko_connections_object* p_cons, char* p_server_domain,
                                  uint32_t p_server_uint32, int32_t p_port, int32_t p_err,
                                  int32_t keepalive) {
  int slot = first_free_slot(p_cons);
  if (slot < 0) {
    log_errorfx(__func__,
                "Warning in brasko_cons_create_client(). No more available connections. Will not "
                "be able to create a client connection to %s:%d\n",
                address_text(p_server_domain, p_server_uint32), p_port);
    return -1;
  }
  clear_slot(p_cons->con[slot]);
  int fd = brasko_socket_create_client(p_server_domain, p_server_uint32, p_port, p_err, keepalive);
  if (fd < 0) return -1;
  brasko_connection_type* c = open_slot(p_cons->con[slot], fd, 1, p_server_uint32, p_port);
  // Besides recording the socket option, this exempts the slot from idle_check, so a silent
  // keepalive client is not closed for being idle.
  c->keepalive = keepalive ? 1 : 0;
  if (p_server_domain) c->domainname = strdup(p_server_domain);
  return slot;
}

// Runs one pass: 1 if some socket was ready, 0 if none was, -1 on a missing table or a failed or
// interrupted poll. Idle connections are checked on each path that gets past the first test.
int32_t brasko_cons_do_magic(brasko_connections_object* p_cons) {
  if (!p_cons || !p_cons->con || !p_cons->pollset) return -1;
  for (int i = 0; i < p_cons->connectioncount; i++) {
    brasko_connection_type* c = p_cons->con[i];
    if (!c || !c->inuse) continue;
    // Releasing a closed slot a pass late gives the caller the whole gap between two passes to
    // notice closed. After this the slot may be handed to another connection.
    if (c->closed) {
      c->inuse = 0;
    } else if (c->changed) {
      c->newconnection = 0;
      c->datareceived = 0;
      c->changed = 0;
      // Input the caller left flagged is dropped here by resetting the length; the bytes
      // themselves stay until overwritten or wiped.
      c->bufferlen = 0;
    }
  }

  nfds_t n = 0;
  for (int i = 0; i < p_cons->connectioncount; i++) {
    brasko_connection_type* c = p_cons->con[i];
    if (!c || !c->inuse || c->closed || c->tcpsocket <= 0) continue;
    p_cons->pollset[n] = pollfd{c->tcpsocket, POLLIN, 0};
    // The poll set is packed, so pollslot maps back to the table: with slots 0 and 3 open, pollset
    // has entries 0 and 1 and pollslot holds 0 and 3.
    p_cons->pollslot[n] = i;
    n++;
  }

  if (n == 0) {
    // With no socket to wait on, the pass sleeps instead, or a caller looping over an empty table
    // would spin. A negative delay skips the sleep.
    if (gBraskoSelectDelay_us >= 0) {
      timespec ts{gBraskoSelectDelay_us / 1000000, (gBraskoSelectDelay_us % 1000000) * 1000L};
      // nanosleep writes the remaining time back into ts, so a signal does not lengthen the pause.
      while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
    }
    idle_check(p_cons);
    return 0;
  }

  int32_t delay = gBraskoSelectDelay_us < 0 ? 0 : gBraskoSelectDelay_us;
  // ppoll takes a timespec, so the microsecond setting is used unrounded: 2500000 us becomes 2 s
  // and 500000000 ns.
  timespec ts{delay / 1000000, (delay % 1000000) * 1000L};
  int r = ppoll(p_cons->pollset, n, &ts, nullptr);
  if (r < 0) {
    // An interrupted wait also returns -1 but is not logged, as a signal is no socket error.
    if (errno != EINTR)
      log_errorfx(__func__,
                  "TCP Error selecting on socket. Error = %d in brasko_cons_do_magic()\n", errno);
    idle_check(p_cons);
    return -1;
  }
  if (r == 0) {
    idle_check(p_cons);
    return 0;
  }

  for (nfds_t k = 0; k < n; k++) {
    if (!p_cons->pollset[k].revents) continue;
    int i = p_cons->pollslot[k];
    brasko_connection_type* c = p_cons->con[i];
    if (!c->inuse || c->closed || c->tcpsocket <= 0) continue;
    if (c->mode == 1 || c->mode == 2)
      serve_data(c, i);
    else if (c->mode == 3)
      serve_listener(p_cons, c);
  }
  idle_check(p_cons);
  return 1;
}

// Marks the slot's news as handled while leaving bufferlen alone, so the next pass keeps the bytes
// and adds to them.
void brasko_cons_clear_flags(brasko_connections_object* p_cons, int32_t p_i) {
  if (!valid_index(p_cons, p_i)) return;
  brasko_connection_type* c = p_cons->con[p_i];
  c->newconnection = 0;
  c->datareceived = 0;
  c->changed = 0;
}

void brasko_cons_close(brasko_connections_object* p_cons, int32_t p_i, int32_t p_reuse) {
  if (!valid_index(p_cons, p_i)) {
    log_errorfx(__func__, "TCP Error  in brasko_cons_close(). Index is invalid: %d\n", p_i);
    return;
  }
  log_verbosefx(__func__, "TCP: a. Socket closed \n");
  brasko_connection_type* c = p_cons->con[p_i];
  // A closed slot keeps its old descriptor number, which may belong to
  // another connection by now: never close it twice.
  if (c->inuse && !c->closed && c->tcpsocket > 0) close(c->tcpsocket);
  c->closed = 1;
  c->changed = 1;
  // Only the value 1 frees the slot at once; otherwise it stays in use until the next pass.
  // brasko_con_close accepts any nonzero value for the same purpose.
  if (p_reuse == 1) c->inuse = 0;
}

void brasko_con_close(brasko_connection_type* p_con, int32_t p_reuse) {
  if (!p_con) return;
  log_verbosefx(__func__, "TCP: b. Socket closed \n");
  if (p_con->inuse && !p_con->closed && p_con->tcpsocket > 0) close(p_con->tcpsocket);
  p_con->closed = 1;
  p_con->changed = 1;
  if (p_reuse) p_con->inuse = 0;
}

// Returns 0 once the whole packet is handed to the kernel, -10 for a bad index, else the code of
// brasko_socket_send.
int32_t brasko_cons_send_timeout(brasko_connections_object* p_cons, int32_t p_i,
                                 char* p_packet, int32_t p_packetlen, uint32_t p_timeout) {
  if (!valid_index(p_cons, p_i)) {
    log_errorfx(__func__, "TCP Error in brasko_cons_send(). Index is invalid: %d\n", p_i);
    return -10;
  }
  brasko_connection_type* c = p_cons->con[p_i];
  // A closed slot still holds its old descriptor number, so -1 is passed instead and the send
  // fails without touching a socket that may now belong to another connection.
  int fd = (c->inuse && !c->closed) ? c->tcpsocket : -1;
  int32_t rc = brasko_socket_send(fd, p_packet, p_packetlen, p_timeout);
  if (rc == 0)
    touch(c);
  else
    brasko_cons_close(p_cons, p_i, 0);
  return rc;
}

int32_t brasko_cons_send(brasko_connections_object* p_cons, int32_t p_i, char* p_packet,
                         int32_t p_packetlen) {
  return brasko_cons_send_timeout(p_cons, p_i, p_packet, p_packetlen, 0);
}

// Removes the handled command from the front of the buffer and moves the rest down. With
// "QUIT\r\nNOOP\r\n" (12 bytes), custom_commandlen 4 and p_nukeCRLF set, len becomes 6, "NOOP\r\n"
// moves to the front, bytes 6 to 11 are zeroed and bufferlen ends at 6.
void brasko_cons_truncate_command(brasko_connections_object* p_cons, int32_t p_i,
                                  int32_t p_nukeCRLF) {
  if (!valid_index(p_cons, p_i)) return;
  brasko_connection_type* c = p_cons->con[p_i];
  log_verbosefx(__func__, "brasko_cons_truncate_command(): [%d] commandlen = %d bufferlen = %d\n",
                p_i, c->custom_commandlen, c->bufferlen);
  int32_t len = c->custom_commandlen < 0 ? 0 : c->custom_commandlen;
  // The length test comes first so that only received bytes are compared. If just the CR has
  // arrived, it is not removed with the command and stays at the front.
  if (p_nukeCRLF && c->bufferlen >= len + 2 && c->buffer[len] == '\r' && c->buffer[len + 1] == '\n') {
    log_verbosefx(__func__,
                  "We found a CRLF immediately after the command. Including this in the bit to "
                  "truncate\n");
    len += 2;
  }
  // The bytes given up are wiped: the command may have carried a secret, and
  // buffer[bufferlen] stays 0.
  if (len < c->bufferlen) {
    log_verbosefx(__func__, "Truncate Part...\n");
    // The source and target can overlap, which memmove allows and memcpy does not.
    memmove(c->buffer, c->buffer + len, static_cast<size_t>(c->bufferlen - len));
    memset(c->buffer + c->bufferlen - len, 0, static_cast<size_t>(len));
    c->bufferlen -= len;
    c->custom_commandlen = 0;
    c->buffer[c->bufferlen] = 0;
    // The rest of the buffer is the peer's next commands: never logged, they
    // may carry secrets.
    log_verbosefx(__func__, "After Truncate BufferLen = %d, CommandLen = %d\n", c->bufferlen,
                  c->custom_commandlen);
  } else {
    log_verbosefx(__func__, "Truncate All\n");
    if (c->bufferlen > 0) memset(c->buffer, 0, static_cast<size_t>(c->bufferlen));
    c->custom_commandlen = 0;
    c->bufferlen = 0;
  }
}

// Returns a non-blocking listening descriptor owned by the caller, or a negative value; the
// descriptor is closed on each failure after it is created.
int32_t brasko_socket_create_listening(char* p_server_domain, uint32_t p_server_uint32,
                                       int32_t p_port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    log_errorfx(__func__, "TCP Error creating socket %d in brasko_socket_create_listening()\n", fd);
    return fd;
  }
  if (set_common_options(__func__, fd) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in addr{};
  if (resolve(__func__, p_server_domain, p_server_uint32, p_port, &addr) != 0) {
    close(fd);
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    log_errorfx(__func__,
                "TCP Error binding socket to the listening port. Error = %d in "
                "brasko_socket_create_listening()\n",
                errno);
    close(fd);
    return -1;
  }
  // Non-blocking matters even after a poll: a peer that gives up between the poll and the accept
  // would otherwise leave accept waiting and stall the pass.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || listen(fd, kBacklog) != 0) {
    log_errorfx(__func__,
                "TCP Error listening on socket. Error = %d in brasko_socket_create_listening()\n",
                errno);
    close(fd);
    return -1;
  }
  return fd;
}

// Returns a connected, non-blocking descriptor, -2 if the wait fails, -3 on a time-out and -1 for
// other failures. p_err set to 0 silences just the -2 and -3 messages; a refused connection is
// still logged.
int32_t brasko_socket_create_client(char* p_client_domain, uint32_t p_client, int32_t p_port,
                                    int32_t p_err, int32_t keepalive) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    log_errorfx(__func__, "TCP Error creating socket %d in brasko_socket_create_client()\n", fd);
    return fd;
  }
  if (set_common_options(__func__, fd) != 0) {
    close(fd);
    return -1;
  }
  set_nodelay(__func__, fd);
  int ka = keepalive ? 1 : 0;
  int rc = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &ka, sizeof(ka));
  if (rc != 0) {
    log_errorfx(__func__,
                "TCP Error setting keepalive socket options. Error = %d (%d) in "
                "brasko_socket_create_client()\n",
                errno, rc);
    close(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    log_errorfx(__func__, "F_GETFL fail. Error = %d\n", errno);
    close(fd);
    return -1;
  }
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    log_errorfx(__func__, "F_SETFL fail. Error = %d\n", errno);
    close(fd);
    return -1;
  }
  sockaddr_in addr{};
  // The name lookup comes before the timed wait, so gBraskoConnectionTimeout_s does not bound it.
  if (resolve(__func__, p_client_domain, p_client, p_port, &addr) != 0) {
    close(fd);
    return -1;
  }
  const char* where = address_text(p_client_domain, p_client);
  std::string where_text = where;  // brasko_ip2str's buffer may be reused below
  log_verbosefx(__func__, "Before non-blocking connect on socket = %d...\n", fd);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    log_errorfx(__func__,
                "TCP Warning: After connect (didn't need non-blocking code) - that's strange - in "
                "brasko_socket_create_client()\n");
    return fd;
  }
  // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final.
  if (errno != EINPROGRESS) {
    log_errorfx(__func__,
                "TCP Error connecting to a client (%s:%d). Error = %d in "
                "brasko_socket_create_client()\n",
                where_text.c_str(), p_port, errno);
    close(fd);
    return -1;
  }
  int r = wait_one(fd, POLLOUT, static_cast<int64_t>(gBraskoConnectionTimeout_s) * 1000);
  if (r < 0) {
    if (p_err)
      log_errorfx(__func__,
                  "TCP Error connecting to client (%s:%d). (Non-blocking) Error = %d in "
                  "brasko_socket_create_client()\n",
                  where_text.c_str(), p_port, errno);
    close(fd);
    return -2;
  }
  if (r == 0) {
    if (p_err)
      log_errorfx(__func__,
                  "TCP Error: Timeout connecting to %s:%d in brasko_socket_create_client()\n",
                  where_text.c_str(), p_port);
    close(fd);
    return -3;
  }
  // Writable also means "failed": the outcome is the socket's pending error.
  int soerr = 0;
  socklen_t len = sizeof(soerr);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  if (soerr != 0) {
    log_errorfx(__func__,
                "TCP Error connecting to a client (%s:%d). Error = %d in "
                "brasko_socket_create_client()\n",
                where_text.c_str(), p_port, soerr);
    close(fd);
    return -1;
  }
  log_verbosefx(__func__, "Connection established okay on socket = %d.\n", fd);
  return fd;
}

// Returns 0 when everything is sent, also for an empty packet, -1 for a bad descriptor, an error
// or a time-out, and -2 for a null packet. A negative length means a C string measured with
// strlen, and a time-out of 0 means kDefaultSendTimeoutMs.
int32_t brasko_socket_send(int32_t p_socket, char* p_packet, int32_t p_packetlen,
                           uint32_t p_timeout) {
  // Descriptor 0 is refused as well, because a zeroed slot holds 0 when it has no socket.
  if (p_socket <= 0) return -1;
  if (!p_packet) return -2;
  size_t len = p_packetlen < 0 ? strlen(p_packet) : static_cast<size_t>(p_packetlen);
  if (len == 0) return 0;
  int64_t timeout = p_timeout == 0 ? kDefaultSendTimeoutMs : p_timeout;
  int64_t start = timebase_mono_ms();
  size_t sent = 0;
  for (;;) {
    int64_t elapsed = timebase_mono_ms() - start;
    if (elapsed > timeout) break;
    // Never block in send itself: a peer that stops reading costs at most
    // the time-out, whether or not the socket was made non-blocking.
    ssize_t n = send(p_socket, p_packet + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      log_verbosefx(__func__, "Sending more data in brasko_socket_send() [B]\n");
      // The extra millisecond carries the wait past the limit. With 20000 ms, waking at exactly
      // 20000 would fail the "greater than" test above and loop on zero-length waits until the
      // clock moved on.
      wait_one(p_socket, POLLOUT, timeout - elapsed + 1);
      continue;
    }
    sent += static_cast<size_t>(n);
    if (sent == len) return 0;
    log_verbosefx(__func__, "Sending more data in brasko_socket_send() [A]\n");
  }
  log_verbosefx(__func__, "Send timed out\n");
  return -1;
}

// Returns 0 both with and without data, so the caller has to look at p_bytes_read: -1 means
// nothing was ready or recv failed, 0 that the peer closed, and more the bytes stored. No
// terminator is added.
int32_t brasko_socket_try_read(int32_t p_socket, char* p_buffer, int32_t p_buffersize,
                               int32_t* p_bytes_read) {
  if (p_bytes_read) *p_bytes_read = -1;
  if (p_socket <= 0 || !p_buffer || !p_bytes_read || p_buffersize < 0) return -1;
  int r = wait_one(p_socket, POLLIN, select_delay_ms());
  if (r < 0) {
    log_errorfx(__func__,
                "TCP Error selecting on socket. Error = %d in brasko_socket_try_read()\n", errno);
    return r;
  }
  if (r == 0) return 0;
  ssize_t n = recv(p_socket, p_buffer, static_cast<size_t>(p_buffersize), 0);
  *p_bytes_read = static_cast<int32_t>(n);
  log_verbosefx(__func__, "In brasko_socket_try_read(): Received %d bytes on socket %d\n",
                static_cast<int>(n), p_socket);
  return 0;
}

// Returns the new descriptor, which the caller must close, 0 if nobody came or the connection was
// refused, or a negative value on error.
int32_t brasko_socket_try_accept(int32_t p_listening_port_socket, int32_t* p_new_socket,
                                 struct sockaddr_in* p_clientaddress, int32_t p_refuse) {
  if (!p_new_socket) return -1;
  *p_new_socket = 0;
  int r = wait_one(p_listening_port_socket, POLLIN, select_delay_ms());
  if (r < 0) {
    log_errorfx(__func__,
                "TCP Error selecting on socket. Error = %d in brasko_socket_try_accept()\n", errno);
    return r;
  }
  if (r == 0) return 0;
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  // SOCK_NONBLOCK is not requested, unlike in serve_listener, so the descriptor handed back blocks
  // on Linux.
  int fd = accept4(p_listening_port_socket, reinterpret_cast<sockaddr*>(&peer), &len,
                   SOCK_CLOEXEC);
  if (fd < 0) {
    log_errorfx(__func__,
                "TCP Error accepting new connection on socket. In brasko_socket_try_accept()\n");
    return -1;
  }
  // Filled in before the refusal test, so the caller learns the peer's address even when p_refuse
  // is set.
  if (p_clientaddress) *p_clientaddress = peer;
  if (p_refuse) {
    close(fd);
    log_debugfx(__func__, "Refused new connection from %s:%d (socket = %d)\n",
                brasko_ip2str(peer.sin_addr.s_addr), ntohs(peer.sin_port), fd);
    return 0;
  }
  set_nodelay(__func__, fd);
  *p_new_socket = fd;
  log_verbosefx(__func__, "Received new connection from %s:%d (socket = %d)\n",
                brasko_ip2str(peer.sin_addr.s_addr), ntohs(peer.sin_port), fd);
  return fd;
}

// The setters store values unchecked, and these apply to all tables in the process from the next
// use.
void brasko_set_ConnectionTimeout_s(int32_t p_Value) { gBraskoConnectionTimeout_s = p_Value; }
int32_t brasko_get_ConnectionTimeout_s(void) { return gBraskoConnectionTimeout_s; }
void brasko_set_IdleTimeOut_s(int32_t p_Value) { gBraskoIdleTimeOut_s = p_Value; }
int32_t brasko_get_IdleTimeOut_s(void) { return gBraskoIdleTimeOut_s; }
void brasko_set_SelectDelay_us(int32_t p_Value) { gBraskoSelectDelay_us = p_Value; }
int32_t brasko_get_SelectDelay_us(void) { return gBraskoSelectDelay_us; }

// Changes the kernel's defaults for TCP sockets beyond this program's own, not the options of one
// connection. If any value is outside 1 to 99999, none is applied.
void brasko_set_keepalive_values(int32_t ktime, int32_t kinterval, int32_t kprobes) {
  auto ok = [](int32_t v) { return v >= 1 && v <= 99999; };
  if (!ok(ktime) || !ok(kinterval) || !ok(kprobes)) return;
  std::string t = "net.ipv4.tcp_keepalive_time=" + std::to_string(ktime);
  std::string i = "net.ipv4.tcp_keepalive_intvl=" + std::to_string(kinterval);
  std::string p = "net.ipv4.tcp_keepalive_probes=" + std::to_string(kprobes);
  // argv only borrows the text, so t, i and p have to live until runner_exec returns.
  const char* argv[] = {"sysctl", "-w", t.c_str(), i.c_str(), p.c_str(), nullptr};
  int status = runner_exec(argv, nullptr, nullptr);
  if (runner_exit_code(status) != 0)
    log_errorfx(__func__, "TCP Error setting keepalive values. Status = %d\n", status);
}

char* brasko_ip2str(uint32_t p_server_uint32) {
  static char text[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = p_server_uint32;
  if (!inet_ntop(AF_INET, &a, text, sizeof(text))) text[0] = 0;
  return text;
}

}  // extern "C"
