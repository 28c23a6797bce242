// The connection table against real loopback TCP peers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "libbrasko.h"
#include "platform/timebase.h"
#include "testkit/testkit.h"

namespace {

// Kept in network byte order, the form both sockaddr_in and the library's uint32_t address
// parameters use, so it can be compared directly with a slot's ip.
uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

// Asks the kernel which port the socket got and returns it in host byte order. Listeners here bind
// to port 0, so this is how a test learns where to connect.
int local_port(int p_fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(p_fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A plain blocking client socket on 127.0.0.1.
int raw_connect(int p_port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(p_port));
  a.sin_addr.s_addr = loopback();
  // The kernel completes the handshake through the listener's backlog, so this returns although
  // the single-threaded test has not yet run a pass that accepts the connection.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The port stays 0, so the kernel picks a free one and parallel runs do not collide; callers read
// it back with local_port.
int raw_listen(int p_backlog) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = loopback();
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(fd, p_backlog);
  return fd;
}

// Small last writes of a reply must not wait for the peer's acknowledgement.
bool no_delay(int p_fd) {
  int on = 0;
  socklen_t len = sizeof(on);
  return getsockopt(p_fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

// True once the peer has closed its side (read gives 0 or an error).
bool peer_hung_up(int p_fd) {
  pollfd pfd{p_fd, POLLIN, 0};
  if (poll(&pfd, 1, 2000) <= 0) return false;
  char c;
  // Takes one byte off the stream if data is waiting and then reports false, so use it where the
  // peer is expected to send nothing.
  return recv(p_fd, &c, 1, 0) <= 0;
}

void send_text(int p_fd, const std::string& p_text) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
  // the whole test program. A failed ASSERT here leaves only this helper; the calling test goes
  // on.
  ASSERT_EQ(send(p_fd, p_text.data(), p_text.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(p_text.size()));
}

class Brasko : public ::testing::Test {
 protected:
  // The three settings are globals of the process, so each test sets them again rather than
  // inheriting what an earlier one left.
  void SetUp() override {
    brasko_set_SelectDelay_us(10000);
    brasko_set_IdleTimeOut_s(600);
    brasko_set_ConnectionTimeout_s(5);
  }
  void TearDown() override {
    // cons_ starts zeroed, so con is still null in tests that never call init.
    if (cons_.con) brasko_cons_kill(&cons_);
    for (int fd : fds_) close(fd);
    brasko_set_ConnectionTimeout_s(5);
  }
  void init(int p_slots, int p_buffer, int p_maxserver) {
    ASSERT_EQ(brasko_cons_init(&cons_, p_slots, p_buffer, p_maxserver), 0);
  }
  // A listening slot on 127.0.0.1 with an ephemeral port.
  int listen_slot() {
    int i = brasko_cons_create_server(&cons_, nullptr, loopback(), 0);
    EXPECT_GE(i, 0);
    port_ = local_port(cons_.con[i]->tcpsocket);
    return i;
  }
  int client() {
    int fd = raw_connect(port_);
    EXPECT_GE(fd, 0);
    // TearDown closes everything in this list. A test that closes a descriptor itself must also
    // remove it here, or the same number would be closed twice and might by then belong to another
    // socket.
    fds_.push_back(fd);
    return fd;
  }
  // Passes until p_pred holds (bounded; the owner's loop in miniature).
  bool pump(const std::function<bool()>& p_pred, int p_passes = 500) {
    for (int n = 0; n < p_passes; n++) {
      // A pass runs before the condition is looked at, even if it already holds.
      // AcceptsAndAppendsData needs this at its end, where datareceived is still 1 from the piece
      // before.
      if (brasko_cons_do_magic(&cons_) < 0) return false;
      if (p_pred()) return true;
    }
    return false;
  }
  // Gives the lowest matching slot, or -1. Closed slots are skipped because they stay in use until
  // the next pass frees them.
  int slot_with(int p_mode) const {
    for (int i = 0; i < cons_.connectioncount; i++)
      if (cons_.con[i]->inuse && cons_.con[i]->mode == p_mode && !cons_.con[i]->closed) return i;
    return -1;
  }
  // Waits for any open accepted slot, not for the one belonging to the new client, so it is only
  // meaningful while the table holds no other accepted connection.
  int accept_one() {
    client();
    EXPECT_TRUE(pump([&] { return slot_with(2) >= 0; }));
    return slot_with(2);
  }
  brasko_connection_type* slot(int p_i) { return cons_.con[p_i]; }

  testkit::TempRoot root_;
  brasko_connections_object cons_{};
  std::vector<int> fds_;
  int port_ = 0;
};

TEST_F(Brasko, InitRefusesEmptyTableAndZeroesBuffers) {
  brasko_connections_object empty{};
  // Zero slots are refused, yet the other two values are still stored, and the kill below must
  // cope with a table that never got any slots.
  EXPECT_EQ(brasko_cons_init(&empty, 0, 100, 3), -1);
  EXPECT_EQ(empty.connectioncount, 0);
  EXPECT_EQ(empty.maxbufferlength, 100);
  EXPECT_EQ(empty.maxserverconnections, 3);
  brasko_cons_kill(&empty);

  init(3, 16, 2);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(slot(i)->inuse, 0);
    EXPECT_EQ(slot(i)->maxbufferlength, 16);
    // 20 is the 16 bytes asked for plus the 4 spare bytes that follow them in each buffer.
    for (int b = 0; b < 20; b++) EXPECT_EQ(slot(i)->buffer[b], 0);
  }
  // No socket at all: a pass only sleeps.
  EXPECT_EQ(brasko_cons_do_magic(&cons_), 0);
}

TEST_F(Brasko, AcceptsAndAppendsData) {
  init(3, 64, 2);
  listen_slot();
  int fd = client();
  ASSERT_TRUE(pump([&] { return slot_with(2) >= 0; }));
  int i = slot_with(2);
  // pump stops right after the pass that accepted the connection, so the flag that marks this pass
  // is still set.
  EXPECT_EQ(slot(i)->newconnection, 1);
  EXPECT_EQ(slot(i)->changed, 1);
  EXPECT_EQ(slot(i)->ip, loopback());
  EXPECT_EQ(slot(i)->port, local_port(fd));
  EXPECT_TRUE(no_delay(slot(i)->tcpsocket));
  brasko_cons_clear_flags(&cons_, i);

  send_text(fd, "select 1;");
  ASSERT_TRUE(pump([&] { return slot(i)->datareceived == 1; }));
  EXPECT_EQ(std::string(slot(i)->buffer), "select 1;");
  EXPECT_EQ(slot(i)->bufferlen, 9);
  EXPECT_EQ(slot(i)->newconnection, 0);

  // The owner handled it and cleared the flags: the next piece is appended.
  brasko_cons_clear_flags(&cons_, i);
  send_text(fd, "ab");
  ASSERT_TRUE(pump([&] { return slot(i)->datareceived == 1; }));
  // 9 bytes were kept and 2 arrived, so the buffer now holds 11. Clearing the flags keeps the
  // bytes; only a pass that finds them still set starts over.
  EXPECT_EQ(std::string(slot(i)->buffer, slot(i)->bufferlen), "select 1;ab");
  EXPECT_EQ(slot(i)->buffer[slot(i)->bufferlen], 0);

  // Flags left set: the next pass starts the buffer afresh.
  send_text(fd, "cd");
  ASSERT_TRUE(pump([&] { return slot(i)->datareceived == 1; }));
  EXPECT_EQ(std::string(slot(i)->buffer, slot(i)->bufferlen), "cd");
}

TEST_F(Brasko, RefusesNewcomersWhenFull) {
  struct Case {
    const char* name;
    int slots, maxserver;
  };
  // In the first case the listener and one connection fill both slots although five connections
  // would be allowed. In the second, two slots are still free and the limit of one accepted
  // connection does the refusing.
  for (const Case& c : {Case{"no free slot", 2, 5}, Case{"accepted limit", 4, 1}}) {
    SCOPED_TRACE(c.name);
    init(c.slots, 32, c.maxserver);
    listen_slot();
    accept_one();
    int late = client();
    // The newcomer is accepted and closed at once; the pass still serves.
    bool hung_up = false;
    for (int n = 0; n < 300 && !hung_up; n++) {
      EXPECT_GE(brasko_cons_do_magic(&cons_), 0);
      pollfd pfd{late, POLLIN, 0};
      // The poll without waiting comes first so that peer_hung_up, which may wait 2 s, is entered
      // only when there is something to read and does not hold up the passes.
      hung_up = poll(&pfd, 1, 0) > 0 && peer_hung_up(late);
    }
    EXPECT_TRUE(hung_up);
    int accepted = 0;
    for (int i = 0; i < cons_.connectioncount; i++) accepted += slot(i)->inuse && slot(i)->mode == 2;
    EXPECT_EQ(accepted, 1);
    brasko_cons_kill(&cons_);
    for (int fd : fds_) close(fd);
    // Emptied so that TearDown does not close these numbers again and the next case starts with
    // its own clients.
    fds_.clear();
  }
}

TEST_F(Brasko, RemoteCloseAndFullBufferCloseTheSlot) {
  init(3, 8, 2);
  listen_slot();
  int i = accept_one();
  brasko_cons_clear_flags(&cons_, i);
  send_text(fds_.back(), "12345678");  // fills the buffer without a command end
  ASSERT_TRUE(pump([&] { return slot(i)->bufferlen == 8; }));
  brasko_cons_clear_flags(&cons_, i);
  // All 8 bytes are taken and the flags are clear, so the ninth byte can neither be appended nor
  // start a fresh buffer; the slot is closed instead.
  send_text(fds_.back(), "9");
  ASSERT_TRUE(pump([&] { return slot(i)->closed == 1; }));
  EXPECT_EQ(slot(i)->changed, 1);
  EXPECT_TRUE(peer_hung_up(fds_.back()));
  // A closed slot survives the pass that closed it, which lets the owner see closed and changed;
  // one more pass frees it.
  brasko_cons_do_magic(&cons_);
  EXPECT_EQ(slot(i)->inuse, 0);

  int j = accept_one();
  close(fds_.back());
  fds_.pop_back();
  ASSERT_TRUE(pump([&] { return slot(j)->closed == 1; }));
  // Tells a hang-up by the peer apart from a closure by the idle check, which sets timedout as
  // well.
  EXPECT_EQ(slot(j)->timedout, 0);
}

TEST_F(Brasko, TruncatesCommands) {
  struct Case {
    std::string data;
    int commandlen, nuke;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"select 1;select 2;", 9, 0, "select 2;"},
      {"select 1;\r\nselect 2;", 9, 1, "select 2;"},
      {"select 1;\r\nselect 2;", 9, 0, "\r\nselect 2;"},
      {"select 1;\r", 9, 1, "\r"},  // CR without its LF yet: kept
      {"select 1;\r\n", 9, 1, ""},
      {"select 1;", 9, 1, ""},
      {"abc", 0, 1, "abc"},
  };
  // No socket is needed: each row writes the slot's buffer, bufferlen and custom_commandlen by
  // hand, just as received data and the owner's parser would leave them.
  init(1, 64, 0);
  brasko_connection_type* c = slot(0);
  for (const Case& t : cases) {
    SCOPED_TRACE(t.data);
    memcpy(c->buffer, t.data.data(), t.data.size());
    c->bufferlen = static_cast<int32_t>(t.data.size());
    c->buffer[c->bufferlen] = 0;
    c->custom_commandlen = t.commandlen;
    // In the second row 20 bytes are buffered; the 9 of the command and the CR LF go, leaving 9.
    // The 12 bytes from there through the old terminator must then all be zero.
    brasko_cons_truncate_command(&cons_, 0, t.nuke);
    EXPECT_EQ(std::string(c->buffer, c->bufferlen), t.rest);
    EXPECT_EQ(c->custom_commandlen, 0);
    // Nothing of the command stays readable behind the rest.
    EXPECT_EQ(std::string(c->buffer + c->bufferlen, t.data.size() - c->bufferlen + 1),
              std::string(t.data.size() - c->bufferlen + 1, '\0'));
  }
}

TEST_F(Brasko, IdleConnectionsCloseOnTheMonotonicClock) {
  testkit::FakeClock clock(1700000000);
  init(4, 32, 3);
  int listener = listen_slot();
  // The client connects to this table's own listener, so one connection yields both a keepalive
  // client slot and the accepted slot that is left to go idle.
  int keep = brasko_cons_create_client(&cons_, nullptr, loopback(), port_, 1, 1);
  ASSERT_GE(keep, 0);
  ASSERT_TRUE(pump([&] { return slot_with(2) >= 0; }));
  int idle = slot_with(2);
  brasko_cons_clear_flags(&cons_, idle);

  // A jump of the wall clock alone closes nothing.
  timebase_fake(int64_t(1700000000 + 86400 * 365) * 1000000, timebase_mono_us());
  // The faked wall clock is a year ahead while the monotonic value was handed back unchanged, so
  // the measured idle time has not grown.
  brasko_cons_do_magic(&cons_);
  EXPECT_EQ(slot(idle)->closed, 0);

  clock.advance_s(600);
  brasko_cons_do_magic(&cons_);
  EXPECT_EQ(slot(idle)->closed, 0);  // closes only strictly after the limit
  // The limit from SetUp is 600 s: exactly 600000 ms of silence keeps the slot open, and 600001 ms
  // closes it.
  clock.advance_ms(1);
  brasko_cons_do_magic(&cons_);
  EXPECT_EQ(slot(idle)->closed, 1);
  EXPECT_EQ(slot(idle)->timedout, 1);
  EXPECT_EQ(slot(keep)->closed, 0);      // keepalive client is exempt
  EXPECT_EQ(slot(listener)->closed, 0);  // and so is the listener
}

TEST_F(Brasko, ClientConnects) {
  struct Case {
    const char* name;
    const char* host;
    int keepalive;
  };
  for (const Case& c : {Case{"address", nullptr, 0}, Case{"host name", "localhost", 1}}) {
    SCOPED_TRACE(c.name);
    int lfd = raw_listen(5);
    int port = local_port(lfd);
    init(2, 32, 0);
    int i = brasko_cons_create_client(&cons_, const_cast<char*>(c.host), loopback(), port, 1,
                                      c.keepalive);
    // The table is new in each round, so the first free slot is index 0.
    ASSERT_EQ(i, 0);
    EXPECT_EQ(slot(i)->mode, 1);
    EXPECT_EQ(slot(i)->keepalive, c.keepalive);
    EXPECT_EQ(slot(i)->domainname ? std::string(slot(i)->domainname) : "", c.host ? c.host : "");
    int ka = -1;
    socklen_t len = sizeof(ka);
    getsockopt(slot(i)->tcpsocket, SOL_SOCKET, SO_KEEPALIVE, &ka, &len);
    EXPECT_EQ(ka != 0, c.keepalive != 0);
    EXPECT_TRUE(no_delay(slot(i)->tcpsocket));

    // This blocking accept cannot hang, because the client above is already connected and waiting
    // in the backlog.
    int peer = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // Length -1 means the text length is measured, so 5 bytes go out without the terminating zero.
    EXPECT_EQ(brasko_cons_send(&cons_, i, const_cast<char*>("hello"), -1), 0);
    char buf[8] = {};
    ASSERT_EQ(recv(peer, buf, 5, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    send_text(peer, "ok");
    ASSERT_TRUE(pump([&] { return slot(i)->datareceived == 1; }));
    EXPECT_EQ(std::string(slot(i)->buffer), "ok");
    close(peer);
    close(lfd);
    brasko_cons_kill(&cons_);
  }
}

TEST_F(Brasko, ListensOnAHostName) {
  // Two slots are just enough for the listener and the one connection accepted below, so the
  // second create_server call finds none free.
  init(2, 32, 1);
  int l = brasko_cons_create_server(&cons_, const_cast<char*>("localhost"), 0, 0);
  ASSERT_EQ(l, 0);
  EXPECT_STREQ(slot(l)->domainname, "localhost");
  EXPECT_EQ(slot(l)->mode, 3);
  port_ = local_port(slot(l)->tcpsocket);
  accept_one();  // reachable on 127.0.0.1
  // A table without a free slot creates nothing.
  testkit::LogCapture log;
  EXPECT_EQ(brasko_cons_create_server(&cons_, nullptr, loopback(), 0), -1);
  EXPECT_TRUE(log.contains("No more available connections"));
}

TEST_F(Brasko, RefusedConnectIsAFailure) {
  int lfd = raw_listen(5);
  int port = local_port(lfd);
  close(lfd);  // nobody listens there any more
  testkit::LogCapture log;
  EXPECT_EQ(brasko_socket_create_client(nullptr, loopback(), port, 1, 0), -1);
  EXPECT_TRUE(log.contains("TCP Error connecting to a client"));
  init(1, 32, 0);
  EXPECT_EQ(brasko_cons_create_client(&cons_, nullptr, loopback(), port, 0, 0), -1);
  // A failed connect must hand its slot back, otherwise repeated attempts would use up the table.
  EXPECT_EQ(slot(0)->inuse, 0);
}

TEST_F(Brasko, ConnectGivesUpAfterTheTimeOut) {
  // A listener whose accept queue is full drops further SYNs.
  int lfd = raw_listen(0);
  port_ = local_port(lfd);
  // This connection is never accepted and so occupies the queue of the listener opened with
  // backlog 0; the connect under test then gets no answer at all, neither success nor refusal.
  client();
  // One second instead of five keeps the test short; TearDown puts the value back.
  brasko_set_ConnectionTimeout_s(1);
  testkit::LogCapture log;
  EXPECT_EQ(brasko_socket_create_client(nullptr, loopback(), port_, 1, 0), -3);
  EXPECT_TRUE(log.contains("Timeout connecting to 127.0.0.1"));
  close(lfd);
}

TEST_F(Brasko, SendHonoursTheTimeOutOnAcceptedSockets) {
  init(3, 32, 2);
  listen_slot();
  int i = accept_one();
  int peer = fds_.back();
  int small = 4096;
  // A small receive window makes the peer's side fill up early, so the sender soon has nowhere to
  // put its data.
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  std::string big(16 << 20, 'x');  // far more than both socket buffers hold
  // The peer never reads: the send gives up instead of blocking the owner.
  EXPECT_EQ(brasko_socket_send(slot(i)->tcpsocket, big.data(), static_cast<int32_t>(big.size()), 200),
            -1);
  EXPECT_EQ(brasko_socket_send(slot(i)->tcpsocket, nullptr, 3, 200), -2);
  // Descriptor 0 counts as no socket and is refused with -1.
  EXPECT_EQ(brasko_socket_send(0, big.data(), 3, 200), -1);
  EXPECT_EQ(brasko_cons_send(&cons_, 99, big.data(), 3), -10);
  // Hang up with the data unread (a reset), so closing our end need not linger.
  close(peer);
  fds_.pop_back();
}

TEST_F(Brasko, FailedSendClosesTheSlot) {
  init(3, 32, 2);
  listen_slot();
  int i = accept_one();
  linger lg{1, 0};  // close with a reset
  setsockopt(fds_.back(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(fds_.back());
  fds_.pop_back();
  std::string text(1000, 'y');
  int rc = 0;
  // The first sends may still succeed because the reset has to reach this side first, so it
  // repeats until one fails, 50 times at most.
  for (int n = 0; n < 50 && rc == 0; n++)
    rc = brasko_cons_send_timeout(&cons_, i, text.data(), static_cast<int32_t>(text.size()), 500);
  EXPECT_EQ(rc, -1);
  // The failing send itself closes the slot and marks it changed; no pass is needed for the owner
  // to notice.
  EXPECT_EQ(slot(i)->closed, 1);
  EXPECT_EQ(slot(i)->changed, 1);
}

TEST_F(Brasko, ClosingTwiceLeavesAReusedDescriptorAlone) {
  init(3, 32, 2);
  listen_slot();
  int i = accept_one();
  int old_fd = slot(i)->tcpsocket;
  brasko_cons_close(&cons_, i, 0);
  // Puts a copy of the test's client socket at the number just freed, as the kernel would when it
  // hands the number to a new socket. If the second close acted on the stored number again, the
  // fcntl check below would find it gone.
  int other = dup2(fds_.back(), old_fd);  // the number now belongs to someone else
  ASSERT_EQ(other, old_fd);
  // With p_reuse 1 the slot is released at once, whereas the first call with 0 left it in use.
  brasko_cons_close(&cons_, i, 1);
  EXPECT_NE(fcntl(other, F_GETFD), -1);
  EXPECT_EQ(slot(i)->inuse, 0);
  close(other);
  testkit::LogCapture log;
  brasko_cons_close(&cons_, 7, 0);
  EXPECT_TRUE(log.contains("TCP Error  in brasko_cons_close(). Index is invalid: 7"));
}

TEST_F(Brasko, DescriptorsAboveTheSelectLimitWork) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // An unprivileged process cannot raise its limit above the hard one, so the test is skipped
  // there.
  if (rl.rlim_max < 1300) GTEST_SKIP() << "descriptor limit too low";
  rlimit raised = rl;
  raised.rlim_cur = std::max<rlim_t>(rl.rlim_cur, 1300);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  // dup takes the lowest free number, so filling up to 1100 pushes every later socket past 1024,
  // the size of select's fixed descriptor set.
  std::vector<int> filler;
  while (filler.empty() || filler.back() < 1100) filler.push_back(dup(2));

  init(3, 32, 2);
  int l = listen_slot();
  EXPECT_GT(slot(l)->tcpsocket, 1100);
  int i = accept_one();
  EXPECT_GT(slot(i)->tcpsocket, 1100);
  brasko_cons_clear_flags(&cons_, i);
  send_text(fds_.back(), "x;");
  ASSERT_TRUE(pump([&] { return slot(i)->datareceived == 1; }));
  EXPECT_EQ(std::string(slot(i)->buffer), "x;");

  int32_t got = 0;
  char buf[4];
  send_text(fds_.back(), "z");
  EXPECT_EQ(brasko_socket_try_read(slot(i)->tcpsocket, buf, 4, &got), 0);
  // The byte may not have arrived yet when the read is tried. An empty socket is no error: the
  // result is 0 with a count of -1.
  EXPECT_TRUE(got == 1 || got == -1);

  brasko_cons_kill(&cons_);
  for (int fd : filler) close(fd);
  // The limit belongs to the whole process and would otherwise carry over into later tests.
  setrlimit(RLIMIT_NOFILE, &rl);
}

TEST_F(Brasko, TryAcceptAndTryRead) {
  int lfd = brasko_socket_create_listening(nullptr, loopback(), 0);
  ASSERT_GT(lfd, 0);
  port_ = local_port(lfd);
  int32_t fd = -5;
  sockaddr_in peer{};
  EXPECT_EQ(brasko_socket_try_accept(lfd, &fd, &peer, 0), 0);  // nobody yet
  int c1 = client();
  int got = 0;
  for (int n = 0; n < 200 && got <= 0; n++) got = brasko_socket_try_accept(lfd, &fd, &peer, 0);
  ASSERT_GT(got, 0);
  // The new descriptor is delivered both as the result and through the pointer.
  EXPECT_EQ(fd, got);
  EXPECT_EQ(ntohs(peer.sin_port), local_port(c1));
  EXPECT_TRUE(no_delay(fd));

  send_text(c1, "abc");
  char buf[8] = {};
  int32_t n = -1;
  // The call succeeds whether or not data is there, so the loop goes by the count, which stays at
  // or below 0 until "abc" arrives.
  for (int k = 0; k < 200 && n <= 0; k++) ASSERT_EQ(brasko_socket_try_read(fd, buf, 8, &n), 0);
  EXPECT_EQ(std::string(buf, n), "abc");
  EXPECT_EQ(brasko_socket_try_read(0, buf, 8, &n), -1);
  EXPECT_EQ(n, -1);

  int c2 = client();
  int32_t refused = -5;
  int r = 0;
  for (int k = 0; k < 200 && r == 0; k++) {
    r = brasko_socket_try_accept(lfd, &refused, &peer, 1);
    // A refused connection returns 0, just like an empty queue. Only the peer address tells them
    // apart: it holds c1's port until c2 has been taken off the queue and closed.
    if (refused == 0 && ntohs(peer.sin_port) == local_port(c2)) break;
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(refused, 0);
  EXPECT_TRUE(peer_hung_up(c2));
  close(fd);
  close(lfd);
}

TEST_F(Brasko, KeepaliveValuesGoThroughTheRunner) {
  struct Case {
    int t, i, p;
    bool runs;
  };
  // The first three rows cover a usual set and both ends of the range. Each of the others has a
  // single value outside it, 0, 100000 or -1, and that one must suppress the whole command.
  const std::vector<Case> cases = {
      {60, 10, 5, true}, {1, 1, 1, true}, {99999, 99999, 99999, true},
      {0, 10, 5, false}, {60, 100000, 5, false}, {60, 10, -1, false},
  };
  for (const Case& c : cases) {
    testkit::RecordingRunner runner;
    brasko_set_keepalive_values(c.t, c.i, c.p);
    SCOPED_TRACE(std::to_string(c.t) + "," + std::to_string(c.i) + "," + std::to_string(c.p));
    if (!c.runs) {
      EXPECT_TRUE(runner.calls().empty());
      continue;
    }
    // All three values go out in one sysctl call, as separate arguments rather than one command
    // line.
    ASSERT_EQ(runner.calls().size(), 1u);
    std::vector<std::string> want = {"sysctl", "-w",
                                     "net.ipv4.tcp_keepalive_time=" + std::to_string(c.t),
                                     "net.ipv4.tcp_keepalive_intvl=" + std::to_string(c.i),
                                     "net.ipv4.tcp_keepalive_probes=" + std::to_string(c.p)};
    EXPECT_EQ(runner.calls()[0].argv, want);
  }
}

TEST_F(Brasko, SettingsAndAddressText) {
  brasko_set_IdleTimeOut_s(33);
  brasko_set_ConnectionTimeout_s(2);
  brasko_set_SelectDelay_us(-1);
  EXPECT_EQ(brasko_get_IdleTimeOut_s(), 33);
  EXPECT_EQ(brasko_get_ConnectionTimeout_s(), 2);
  EXPECT_EQ(brasko_get_SelectDelay_us(), -1);
  // The bytes C0, A8, 00 and 01 are 192, 168, 0 and 1; htonl supplies the network order the
  // function expects.
  EXPECT_STREQ(brasko_ip2str(htonl(0xC0A80001)), "192.168.0.1");
  // A negative delay waits not at all; an empty table then does not sleep.
  init(1, 8, 0);
  EXPECT_EQ(brasko_cons_do_magic(&cons_), 0);
  brasko_set_SelectDelay_us(10000);
}

}  // namespace
