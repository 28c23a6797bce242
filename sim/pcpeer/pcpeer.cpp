/*
 * Runs a scripted TCP server on one background thread that serves a single connection at a time.
 * start() binds and launches run(), which accepts and hands each socket to serve(); that greets,
 * checks the answer, then splits the stream into commands and replies to one of them. The options
 * are fixed at construction and so are read without a lock, while the counters are atomic and the
 * command log has a mutex. stop() signals an eventfd that each wait also polls, so pauses and idle
 * waits end early.
 */
#include "pcpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <random>

namespace sim {

PcPeer::PcPeer(PcPeerOptions p_options) : options_(std::move(p_options)) {}

PcPeer::~PcPeer() { stop(); }

bool PcPeer::start(const std::string& p_address, int p_port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(p_port));
  if (inet_pton(AF_INET, p_address.c_str(), &addr.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return false;
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  address_ = p_address;
  listen_fd_ = fd;
  // Must exist before the thread starts, because run() polls it from its first pass.
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
  return true;
}

// The thread is joined before the descriptors are closed, since it polls them until it ends.
// stopping_ is not reset, so an object serves for one start and stop only.
void PcPeer::stop() {
  if (thread_.joinable()) {
    stopping_ = true;
    uint64_t one = 1;
    // The count is never read back, so the descriptor stays readable and every later poll sees the
    // stop too.
    ssize_t w = write(stop_fd_, &one, sizeof(one));
    (void)w;
    thread_.join();
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
}

std::vector<std::string> PcPeer::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

// Depends on the options alone, so repeated calls give the same text. A non-zero result code gives
// an empty table and a row count of 0; leaving out the serial still counts one row.
std::string PcPeer::reply() const {
  if (!options_.reply_override.empty()) return options_.reply_override;
  std::string r = PCLINK_XML_DECL "\r\n";
  r += "<result code=\"" + std::to_string(options_.result_code) + "\" message=\"" +
       (options_.result_code == 0 ? "Okay" : "Error") + "\">\r\n";
  r += "<table>\r\n";
  if (options_.result_code == 0) {
    r += "<row>\r\n";
    if (options_.include_serial)
      r += PCLINK_SERIAL_OPEN + std::to_string(options_.serial) + PCLINK_SERIAL_CLOSE "\r\n";
    r += "</row>\r\n";
  }
  r += "</table>\r\n<timing>0.00</timing>\r\n";
  r += std::string("<rows>") + (options_.result_code == 0 ? "1" : "0") + "</rows>\r\n";
  r += PCLINK_RESULT_END "\r\n";
  return r;
}

void PcPeer::run() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_++;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // serve() returns from many places without closing the socket, so it is closed here. Further
    // clients wait in the listen backlog meanwhile.
    serve(fd);
    close(fd);
  }
}

// Sends the pieces with a pause between them; false when the stop came.
bool PcPeer::send_pieces(int p_fd, const std::string& p_text, const std::vector<size_t>& p_split) {
  // The full length is added as a cut, so an empty split sends all at once. For 13 characters and
  // cuts 3 and 20, the pieces are 0 to 3 and 3 to 13; 20 is clamped to 13 and skipped.
  std::vector<size_t> cuts = p_split;
  cuts.push_back(p_text.size());
  std::sort(cuts.begin(), cuts.end());
  size_t from = 0;
  for (size_t cut : cuts) {
    cut = std::min(cut, p_text.size());
    if (cut <= from) continue;
    if (from > 0) {
      // Polling the stop descriptor serves as a pause that stop() can cut short.
      pollfd pfd{stop_fd_, POLLIN, 0};
      if (poll(&pfd, 1, options_.split_pause_ms) > 0) return false;
    }
    if (send(p_fd, p_text.data() + from, cut - from, MSG_NOSIGNAL) < 0) return false;
    from = cut;
  }
  return true;
}

// One byte per drip_ms; false when the stop came or the reader left.
bool PcPeer::drip(int p_fd, const std::string& p_text) {
  for (char c : p_text) {
    if (send(p_fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
    reply_bytes_++;
    pollfd pfd{stop_fd_, POLLIN, 0};
    if (poll(&pfd, 1, options_.drip_ms) > 0) return false;
  }
  return true;
}

void PcPeer::serve(int p_fd) {
  if (options_.send_greeting) {
    std::string greeting = options_.greeting_tag;
    char hex[16];
    // Serial 57 becomes 00000039 and CR LF.
    snprintf(hex, sizeof(hex), "%08x\r\n", static_cast<unsigned>(options_.serial));
    greeting += hex;
    if (!send_pieces(p_fd, greeting, options_.greeting_split)) return;
  }
  std::string buffer;
  bool authed = false;
  char chunk[512];
  while (!stopping_) {
    pollfd fds[2] = {{p_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    ssize_t n = recv(p_fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
    if (!authed) {
      // Below zero means more bytes are needed, zero a wrong answer, above zero a match. An answer
      // set in the options matches only if it and its CR LF fill exactly PCLINK_ANSWER_LEN bytes.
      int m;
      if (options_.answer.empty())
        m = pclink_answer_matches(buffer.data(), buffer.size());
      else if (buffer.size() < PCLINK_ANSWER_LEN)
        m = -1;
      else
        m = buffer.compare(0, PCLINK_ANSWER_LEN, options_.answer + "\r\n") == 0;
      if (m < 0) continue;
      if (m == 0) {
        wrong_answers_++;
        return;
      }
      authed = true;
      authenticated_++;
      buffer.erase(0, PCLINK_ANSWER_LEN);
      if (buffer.compare(0, 2, "\r\n") == 0) buffer.erase(0, 2);
    }
    // Bytes that came along with the answer are handled here at once, without another recv. An
    // unfinished command stays in buffer for the next round.
    for (;;) {
      bool quoted = false;
      size_t end = std::string::npos;
      for (size_t i = 0; i < buffer.size(); i++) {
        // A semicolon inside quotes does not end a command. The scan restarts at the front each
        // time, so the quote state needs no saving between reads.
        if (buffer[i] == '"') quoted = !quoted;
        if (buffer[i] == ';' && !quoted) {
          end = i;
          break;
        }
      }
      if (end == std::string::npos) break;
      std::string cmd = buffer.substr(0, end + 1);
      buffer.erase(0, end + 1);
      // A CR LF that arrives only with a later read is stripped from the front of the next command
      // instead.
      if (buffer.compare(0, 2, "\r\n") == 0) buffer.erase(0, 2);
      while (!cmd.empty() && (cmd[0] == '\r' || cmd[0] == '\n')) cmd.erase(0, 1);
      {
        // Logged in its original case and before the reply goes out, so a client that has the
        // reply finds the command in commands().
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(cmd);
      }
      std::string lower = cmd;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower != PCLINK_WHOAMI) continue;
      if (options_.close_after_command) return;
      if (!options_.answer_whoami) continue;
      if (options_.drip_ms > 0) {
        if (!drip(p_fd, reply())) return;
      } else {
        if (!send_pieces(p_fd, reply(), options_.reply_split)) return;
        // Counted only once all pieces are out, whereas drip() counts byte by byte.
        reply_bytes_ += reply().size();
      }
    }
  }
}

std::string random_loopback_address() {
  static std::mt19937 gen(std::random_device{}() ^
                          static_cast<unsigned>(getpid()) ^
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> octet(1, 254);
  return "127." + std::to_string(octet(gen)) + "." + std::to_string(octet(gen)) + "." +
         std::to_string(octet(gen));
}

}  // namespace sim
