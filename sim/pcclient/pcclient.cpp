/*
 * Plays one end of a text protocol over a single non-blocking TCP socket, obtained by connecting
 * out or by accepting. Received bytes enter through fill(), which appends them to pending_; the
 * readers for greeting, reply and notice each cut their part off the front and leave the rest for
 * the next reader. A session therefore has to read in protocol order: greeting, answer, then
 * commands with their replies. Time limits are turned into deadlines on a steady clock, and
 * peer_closed_ tells a closed connection from a mere time-out. Nothing is locked, so one thread at
 * a time may use an object.
 */
#include "pcclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with the data segment counts
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "pclink.h"

namespace sim {

namespace {

// sizeof counts the closing NUL, so the code below uses sizeof kEnd - 1, which is 11 characters.
const char kEnd[] = "</result>\r\n";

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Errors and hang-ups also count as ready, so the socket call that follows gets to report them. An
// interrupted wait gives false, just like a time-out.
bool wait_fd(int p_fd, short p_events, int p_timeout_ms) {
  pollfd p{p_fd, p_events, 0};
  return poll(&p, 1, p_timeout_ms) > 0;
}

bool hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The value of attribute p_name in a start tag.
std::string attribute(const std::string& p_tag, const std::string& p_name) {
  // The leading space keeps the name from matching the tail of a longer one. The skip below covers
  // space, name, equals sign and quote: 4 + 3 = 7 for code.
  size_t at = p_tag.find(" " + p_name + "=\"");
  if (at == std::string::npos) return "";
  at += p_name.size() + 3;
  size_t end = p_tag.find('"', at);
  return end == std::string::npos ? "" : p_tag.substr(at, end - at);
}

}  // namespace

// Works in one pass, so decoded text is not decoded again: &amp;lt; becomes &lt; and stays so. A
// bare ampersand or an unknown name is copied as it stands.
std::string decode_entities(const std::string& p_text) {
  std::string out;
  for (size_t i = 0; i < p_text.size(); ++i) {
    if (p_text[i] != '&') {
      out += p_text[i];
      continue;
    }
    size_t semi = p_text.find(';', i);
    if (semi == std::string::npos) {
      out += p_text[i];
      continue;
    }
    std::string e = p_text.substr(i + 1, semi - i - 1);
    if (e == "amp") out += '&';
    else if (e == "lt") out += '<';
    else if (e == "gt") out += '>';
    else if (e == "quot") out += '"';
    else if (e == "apos") out += '\'';
    else if (!e.empty() && e[0] == '#') out += char(std::stoi(e.substr(1)));
    else {
      out += p_text[i];
      continue;
    }
    i = semi;
  }
  return out;
}

// Goes line by line and ignores lines it does not know. A document cut short is parsed as far as
// it goes, with complete left false, and read_reply() relies on that after a time-out.
Reply parse_reply(const std::string& p_doc) {
  Reply r;
  r.raw = p_doc;
  r.complete = p_doc.size() >= sizeof kEnd - 1 &&
               p_doc.compare(p_doc.size() - (sizeof kEnd - 1), sizeof kEnd - 1, kEnd) == 0;
  size_t pos = 0;
  bool in_row = false;
  while (pos < p_doc.size()) {
    size_t eol = p_doc.find("\r\n", pos);
    if (eol == std::string::npos) eol = p_doc.size();
    std::string line = p_doc.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.rfind("<result ", 0) == 0) {
      std::string code = attribute(line, "code");
      // -1000 marks a missing code, so it cannot pass for the success code 0.
      r.code = code.empty() ? -1000 : std::stoi(code);
      r.message = decode_entities(attribute(line, "message"));
    } else if (line == "<table>") {
      r.has_table = true;
    } else if (line == "<row>") {
      in_row = true;
      r.rows.emplace_back();
      r.row_order.emplace_back();
    } else if (line == "</row>") {
      in_row = false;
    } else if (in_row && line.size() > 2 && line[0] == '<') {
      // An element counts only if it closes on its own line. For <serial>57</serial> close is 7,
      // the tail has 9 of the 19 characters, and the value is the 19 - 9 - 7 - 1 = 2 characters
      // from offset 8. The size check keeps that subtraction from wrapping below zero.
      size_t close = line.find('>');
      std::string name = line.substr(1, close - 1);
      std::string tail = "</" + name + ">";
      if (line.size() >= tail.size() + close + 1 &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
        r.rows.back()[name] =
            decode_entities(line.substr(close + 1, line.size() - tail.size() - close - 1));
        // A name repeated within a row overwrites its value in the map but is listed here each
        // time.
        r.row_order.back().push_back(name);
      }
    } else if (line.rfind("<rows>", 0) == 0) {
      r.rows_reported = std::stoi(line.substr(6));
    }
  }
  return r;
}

PcClient::~PcClient() {
  hang_up();
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool PcClient::connect(const std::string& p_address, int p_port, int p_timeout_ms,
                       const std::string& p_source) {
  hang_up();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (!p_source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, p_source.c_str(), &from.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return false;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(p_port));
  inet_pton(AF_INET, p_address.c_str(), &a.sin_addr);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // A non-blocking connect is over once the socket turns writable, and SO_ERROR then says whether
  // it worked. On a time-out rc stays -1 and the attempt is given up.
  if (rc != 0 && errno == EINPROGRESS && wait_fd(fd, POLLOUT, p_timeout_ms)) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    rc = err == 0 ? 0 : -1;
  }
  if (rc != 0) {
    close(fd);
    return false;
  }
  int one = 1;
  // Without this the kernel could hold back a small piece until the previous one is acknowledged,
  // and join pieces that are meant to travel apart.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  peer_closed_ = false;
  pending_.clear();
  return true;
}

bool PcClient::listen(const std::string& p_address, int p_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(p_port));
  inet_pton(AF_INET, p_address.c_str(), &a.sin_addr);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 5) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  // With port 0 the kernel picks one, so the real number is read back for listen_port().
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  listen_port_ = ntohs(a.sin_port);
  return true;
}

void PcClient::close_listener() {
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

bool PcClient::accept(int p_timeout_ms) {
  if (listen_fd_ < 0 || !wait_fd(listen_fd_, POLLIN, p_timeout_ms)) return false;
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return false;
  // The old connection is dropped only now, so a time-out in accept() leaves it usable.
  hang_up();
  fd_ = fd;
  peer_closed_ = false;
  pending_.clear();
  return true;
}

// Does at most one recv. False means time-out, interruption or close alike, so callers look at
// peer_closed_ to decide whether to go on waiting.
bool PcClient::fill(int p_timeout_ms) {
  if (fd_ < 0 || peer_closed_) return false;
  if (!wait_fd(fd_, POLLIN, p_timeout_ms)) return false;
  const size_t kChunk = size_t(1) << 18;
  if (!chunk_) chunk_.reset(new char[kChunk]);
  size_t want = slow_chunk_ > 0 ? size_t(slow_chunk_) : kChunk;
  ssize_t n = recv(fd_, chunk_.get(), want, 0);
  if (n <= 0) {
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) peer_closed_ = true;
    return false;
  }
  pending_.append(chunk_.get(), size_t(n));
  if (slow_pause_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_pause_ms_));
  return true;
}

// The 13 bytes are a 3-letter tag, 8 lower-case hex digits and CR LF: ATC00000039 gives serial 57.
// They are taken off pending_ and kept before the check, so greeting() also shows a wrong one.
bool PcClient::read_greeting(int p_timeout_ms) {
  int64_t until = now_ms() + p_timeout_ms;
  while (pending_.size() < 13 && now_ms() < until)
    if (!fill(int(until - now_ms())) && peer_closed_) break;
  if (pending_.size() < 13) return false;
  greeting_ = pending_.substr(0, 13);
  pending_.erase(0, 13);
  if (greeting_.compare(0, 3, "ATC") != 0 || greeting_.compare(11, 2, "\r\n") != 0) return false;
  // stoul alone would also take signs, spaces and capitals, and would throw on text without
  // digits.
  for (int i = 3; i < 11; ++i)
    if (!hex_lower(greeting_[size_t(i)])) return false;
  serial_ = uint32_t(std::stoul(greeting_.substr(3, 8), nullptr, 16));
  return true;
}

bool PcClient::write_all(const std::string& p_bytes) {
  size_t off = 0;
  // A peer that stops reading fills the socket buffers, so the deadline ends the attempt. It is
  // looked at only when send makes no progress, at steps of about 100 ms.
  int64_t until = now_ms() + 20000;
  while (off < p_bytes.size()) {
    ssize_t n = ::send(fd_, p_bytes.data() + off, p_bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (now_ms() > until || !wait_fd(fd_, POLLOUT, 100)) {
      if (now_ms() > until) return false;
    }
  }
  return true;
}

bool PcClient::send_raw(const std::string& p_bytes) { return fd_ >= 0 && write_all(p_bytes); }

bool PcClient::answer(Answer p_how, const std::string& p_command) {
  char right[PCLINK_ANSWER_LEN + 1];
  pclink_answer(right);
  std::string a(right, PCLINK_ANSWER_LEN);
  switch (p_how) {
    case Answer::right: return send_raw(a);
    case Answer::wrong: {
      std::string w = a;
      // Picks a letter that differs from the first one, even if that already is X.
      w[0] = w[0] == 'X' ? 'Y' : 'X';
      return send_raw(w);
    }
    case Answer::split: return send(a, {3});
    case Answer::with_command: return send_raw(a + p_command);
    case Answer::never: return true;
  }
  return false;
}

bool PcClient::send(const std::string& p_command, const std::vector<size_t>& p_split, bool p_crlf) {
  std::string text = p_crlf ? "\r\n" + p_command + "\r\n" : p_command;
  size_t shift = p_crlf ? 2 : 0, from = 0;
  for (size_t cut : p_split) {
    // Offsets count from the start of the command, so they move past the leading CR LF. With
    // p_crlf, .w; cut at 1 goes out as CR LF and the dot, then w; and CR LF. Offsets must ascend;
    // others are skipped.
    cut += shift;
    if (cut <= from || cut >= text.size()) continue;
    if (!send_raw(text.substr(from, cut - from))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    from = cut;
  }
  return send_raw(text.substr(from));
}

// Gives the position where the end mark begins, so callers add its 11 characters. Data from the
// last fill() is still searched before the deadline is tested.
size_t PcClient::find_end(int p_timeout_ms) {
  int64_t until = now_ms() + p_timeout_ms;
  size_t from = 0, end;
  // Each search starts where the last one could not have matched.
  while ((end = pending_.find(kEnd, from)) == std::string::npos) {
    from = pending_.size() >= sizeof kEnd ? pending_.size() - sizeof kEnd : 0;
    if (now_ms() >= until || (!fill(int(until - now_ms())) && peer_closed_)) break;
  }
  return end;
}

// On a time-out the partial document stays in pending_, whereas read_reply() clears it.
std::string PcClient::command_raw(const std::string& p_command, int p_timeout_ms) {
  if (!send(p_command)) return "";
  size_t end = find_end(p_timeout_ms);
  if (end == std::string::npos) return "";
  end += sizeof kEnd - 1;
  std::string doc = pending_.substr(0, end);
  pending_.erase(0, end);
  return doc;
}

Reply PcClient::read_reply(int p_timeout_ms) {
  size_t end = find_end(p_timeout_ms);
  Reply r;
  if (end == std::string::npos) {
    r = parse_reply(pending_);
    r.complete = false;
    pending_.clear();
    return r;
  }
  end += sizeof kEnd - 1;
  r = parse_reply(pending_.substr(0, end));
  pending_.erase(0, end);
  return r;
}

Reply PcClient::command(const std::string& p_command, int p_timeout_ms) {
  auto t0 = std::chrono::steady_clock::now();
  if (!send(p_command)) return Reply{};
  Reply r = read_reply(p_timeout_ms);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

bool PcClient::read_notice(int* p_count, int p_timeout_ms) {
  int64_t until = now_ms() + p_timeout_ms;
  size_t close;
  while ((close = pending_.find("</da>")) == std::string::npos && now_ms() < until)
    if (!fill(int(until - now_ms())) && peer_closed_) break;
  size_t open = pending_.find("<da>");
  if (close == std::string::npos || open == std::string::npos || open > close) return false;
  // For <da>12</da> open is 0 and close is 6, so 6 - 0 - 4 = 2 digits are read. The erase below
  // also drops whatever came before the notice.
  if (p_count) *p_count = std::stoi(pending_.substr(open + 4, close - open - 4));
  pending_.erase(0, close + 5);
  return true;
}

int PcClient::data_segments_in() const {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd_ < 0 || getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return int(info.tcpi_data_segs_in);
}

// Waits out the whole time unless the peer closes, and includes bytes that were already pending.
std::string PcClient::read_for(int p_timeout_ms) {
  int64_t until = now_ms() + p_timeout_ms;
  while (now_ms() < until)
    if (!fill(int(until - now_ms())) && peer_closed_) break;
  std::string out = pending_;
  pending_.clear();
  return out;
}

bool PcClient::closed_by_peer(int p_timeout_ms) {
  int64_t until = now_ms() + p_timeout_ms;
  while (!peer_closed_ && now_ms() < until) fill(int(until - now_ms()));
  return peer_closed_;
}

// Nothing reads in the background, so reading stops once the caller asks for no more; the small
// buffer makes the sender stall sooner.
void PcClient::stop_reading(int p_rcvbuf) {
  if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &p_rcvbuf, sizeof p_rcvbuf);
}

void PcClient::hang_up() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  pending_.clear();
}

}  // namespace sim
