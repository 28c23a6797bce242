// Network link logger: one line in the daily link log per link change the
// kernel reports.
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "nelvo_walk.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "toolmain.h"

namespace {

// Listens on a routing netlink socket and hands each datagram that comes from the kernel to
// nelvo_walk, which writes the link log. Control stays in main's loop: receive_one takes at most
// one datagram or times out, the logs are flushed, and the SIGTERM count is looked at again. Only
// a failure to open or bind the socket ends the program with an error; receive errors are logged
// and the loop goes on.
constexpr const char* kName = "nelvo";
constexpr const char* kVersion = "3.02i";
constexpr size_t kBufferSize = 4096;
// Address messages arrive through the second group too, but nelvo_walk passes over them without an
// entry.
constexpr unsigned kGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;

enum Exit { EXIT_STOPPED = 0, EXIT_NO_SOCKET = 1 };

void usage() {
  std::printf(
      "%s %s\n"
      "Usage: %s [--log-dir DIR] [--log-stdout]\n"
      "Writes a line to /var/sqllog/net_log_YYYY_MM_DD.log (local date) for every network\n"
      "link change the kernel reports; runs until stopped (signal 15).\n"
      "Exit codes: 0 stopped by signal 15, 1 the kernel socket cannot be opened or bound.\n",
      kName, kVersion, kName);
}

// Returns a bound descriptor that the caller must close, or -1 after logging the reason, with
// nothing left open.
int open_socket() {
  int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  if (fd < 0) {
    log_errorfx(__func__, "%s: Unable to open the routing socket: %s\n", kName, std::strerror(errno));
    return -1;
  }
  struct sockaddr_nl local;
  std::memset(&local, 0, sizeof local);
  local.nl_family = AF_NETLINK;
  local.nl_groups = kGroups;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    log_errorfx(__func__, "%s: Unable to bind the routing socket: %s\n", kName, std::strerror(errno));
    close(fd);
    return -1;
  }
  // Wakes the loop once a second, so signal 15 is seen without a message.
  struct timeval tv = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void receive_one(int p_fd) {
  static uint8_t buf[kBufferSize];
  struct sockaddr_nl from;
  socklen_t fromlen = sizeof from;
  std::memset(&from, 0, sizeof from);
  ssize_t n = recvfrom(p_fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &fromlen);
  if (n < 0) {
    // A time-out or an interrupting signal is normal here; returning lets main test the stop
    // count.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    // ENOBUFS: the kernel dropped messages; the next ones still come.
    log_errorfx(__func__, "%s: Receive failed: %s\n", kName, std::strerror(errno));
    // Keeps a lasting error from filling the log in a tight loop.
    sleep(1);
    return;
  }
  // Port id 0 is the kernel's; a message sent by another process carries a different one.
  if (fromlen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) {
    log_errorfx(__func__, "%s: Datagram not from the kernel (port id %u): dropped\n", kName, unsigned(from.nl_pid));
    return;
  }
  nelvo_walk(buf, size_t(n));
}

}  // namespace

int main(int argc, char** argv) {
  if (!toolmain_start({kName, kVersion, usage, 1, 1, toolmain_banner::none}, argc, argv)) return EXIT_STOPPED;
  if (gLog_Verbose) {
    log_verbosefx(__func__, "%s %s\n", kName, kVersion);
  } else {
    std::printf("%s %s\n", kName, kVersion);
  }
  signal_register_signal(SIGTERM);
  int fd = open_socket();
  if (fd < 0) {
    log_flush();
    return EXIT_NO_SOCKET;
  }
  log_verbosefx(__func__, "%s: listening for link changes\n", kName);
  // Makes the line above visible in the log file before the first wait; the process test relies on
  // it to know the socket is bound.
  log_flush();
  while (!gSignalTermCount) {
    receive_one(fd);
    log_flush();
  }
  close(fd);
  log_verbosefx(__func__, "%s: stopped by signal 15\n", kName);
  log_flush();
  return EXIT_STOPPED;
}
