/*
 * Plays the modem from a worker thread that reads the pseudo-terminal's master side, cuts the
 * input into lines and writes queued output back. A line passes from run() through on_line() and
 * answer() to queue(), and run() then drains the queue with write_all(). Settings made by other
 * threads share one mutex with the worker and count from the next line it handles. A byte in the
 * wake pipe ends the worker's poll early for urc() and for shutdown.
 */
#include "simmodem.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/pathroot.h"

namespace simmodem {

namespace {

// Raw mode turns off echo, line editing and newline translation in the terminal, so commands and
// replies pass through unchanged.
void make_raw(int p_fd) {
  struct termios t;
  if (tcgetattr(p_fd, &t) != 0) return;
  cfmakeraw(&t);
  tcsetattr(p_fd, TCSANOW, &t);
}

void sleep_ms(int p_ms) {
  if (p_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(p_ms));
}

std::string upper(std::string p_s) {
  for (char& c : p_s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return p_s;
}

// Fields of a parameter list: quoted texts unquoted, others trimmed.
std::vector<std::string> fields(const std::string& p_params) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : p_params) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    // A comma inside quotes belongs to the text: 1,"12,3",129 gives the three fields 1 and 12,3
    // and 129.
    if (c == ',' && !quoted) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  // Pushed even when empty, so the result has at least one field and callers may read f[0]
  // unchecked.
  out.push_back(cur);
  return out;
}

}  // namespace

Modem::Modem(const std::string& p_link_abs, int p_igt_pin) {
  if (!p_link_abs.empty() && !pathroot_active())
    throw std::runtime_error("simulated modem needs a path root for " + p_link_abs);
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
    throw std::runtime_error("posix_openpt failed");
  slave_ = ptsname(master_);
  make_raw(master_);
  // Holding the slave side open keeps the master from seeing a hangup when a client closes the
  // port between two sessions. baud() also reads the line speed through it.
  slave_keep_ = open(slave_.c_str(), O_RDWR | O_NOCTTY);
  if (slave_keep_ >= 0) make_raw(slave_keep_);
  // Non-blocking, so a full terminal buffer cannot trap the worker inside write() and write_all()
  // gets to check stop_.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  if (pipe(wake_) != 0) throw std::runtime_error("pipe failed");
  if (!p_link_abs.empty()) {
    link_ = root_path(p_link_abs);
    std::filesystem::create_directories(std::filesystem::path(link_).parent_path());
    // symlink() fails on an existing name, so a link left by an earlier run has to go first.
    unlink(link_.c_str());
    if (symlink(slave_.c_str(), link_.c_str()) != 0) throw std::runtime_error("symlink " + link_);
  }
  if (p_igt_pin >= 0 && pathroot_active()) {
    std::string dir = root_path("/sys/class/gpio/gpio" + std::to_string(p_igt_pin));
    std::filesystem::create_directories(dir);
    igt_value_ = dir + "/value";
    FILE* f = std::fopen(igt_value_.c_str(), "w");
    if (f) {
      std::fputs("0\n", f);
      std::fclose(f);
    }
  }
  // Started last, because the worker uses the descriptors and the ignition path set above.
  thread_ = std::thread([this] { run(); });
}

Modem::~Modem() {
  stop_ = true;
  char c = 1;
  ssize_t ignored = write(wake_[1], &c, 1);
  (void)ignored;
  // The worker must be finished before the descriptors it polls are closed below.
  if (thread_.joinable()) thread_.join();
  char target[256];
  ssize_t n = link_.empty() ? -1 : readlink(link_.c_str(), target, sizeof target - 1);
  // The link is removed only while it still points at this modem's terminal; another modem may
  // have taken over the name. readlink() adds no terminating zero, hence the explicit length.
  if (n > 0 && std::string(target, size_t(n)) == slave_) unlink(link_.c_str());
  for (int fd : {wake_[0], wake_[1], slave_keep_, master_})
    if (fd >= 0) close(fd);
}

int Modem::baud() const {
  struct termios t {};
  int fd = slave_keep_ >= 0 ? slave_keep_ : master_;
  if (fd < 0 || tcgetattr(fd, &t) != 0) return 0;
  switch (cfgetospeed(&t)) {
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
  }
}

// The lock lasts to the end of the enclosing block. The mutex is not recursive, so code that runs
// with it held, such as answer() and queue(), must not use LOCKED or call the public setters.
#define LOCKED std::lock_guard<std::mutex> lock(mu_)
void Modem::set_signal(int p_csq) { LOCKED; csq_ = p_csq; }
void Modem::set_mode(int p_act) { LOCKED; act_ = p_act; }
void Modem::set_balance(const std::string& p_text) { LOCKED; balance_ = p_text; }
void Modem::set_balance_delay_ms(int p_ms) { LOCKED; balance_delay_ms_ = p_ms; }
void Modem::set_iccid(const std::string& p_iccid) { LOCKED; iccid_ = p_iccid; }
void Modem::set_powered(bool p_on) {
  LOCKED;
  powered_ = p_on;
  if (p_on) echo_ = true;
}
bool Modem::powered() const { LOCKED; return powered_; }
bool Modem::echo() const { LOCKED; return echo_; }
std::map<std::string, std::map<int, PhoneEntry>> Modem::phone_books() const { LOCKED; return books_; }
void Modem::set_silent(bool p_on) { LOCKED; silent_ = p_on; }
// Stored in upper case because on_line() compares it with the upper-cased command.
void Modem::set_unanswered(const std::string& p_command) { LOCKED; unanswered_ = upper(p_command); }
void Modem::split_next(std::vector<size_t> p_pieces, int p_gap_ms) {
  LOCKED;
  pieces_ = std::move(p_pieces);
  gap_ms_ = p_gap_ms;
}
void Modem::delay_next(int p_ms) { LOCKED; delay_ms_ = p_ms; }
void Modem::set_garbage(bool p_on) { LOCKED; garbage_ = p_on; }
void Modem::set_babble(bool p_on) { LOCKED; babble_ = p_on; }
void Modem::fail_next(const std::string& p_final) { LOCKED; next_final_ = p_final; }
std::vector<std::string> Modem::commands() const { LOCKED; return commands_; }
void Modem::clear_commands() { LOCKED; commands_.clear(); }

void Modem::urc(const std::string& p_line) {
  LOCKED;
  // Goes straight into out_ and not through queue(), so silence, garbage, delay and split settings
  // do not apply to it.
  out_.push_back({"\r\n" + p_line + "\r\n", 0, {}, 0});
  char c = 1;
  ssize_t ignored = write(wake_[1], &c, 1);
  (void)ignored;
}

void Modem::hang_up() {
  LOCKED;
  // Both ends of the slave side go: the driver's reads fail from now on.
  if (slave_keep_ >= 0) close(slave_keep_);
  // -1 marks the end as closed: the destructor skips it, write_all() gives up, and poll() ignores
  // the negative descriptor.
  slave_keep_ = -1;
  if (master_ >= 0) close(master_);
  master_ = -1;
}

// Called with mu_ held.
void Modem::queue(const std::string& p_bytes, int p_extra_delay_ms) {
  // Returns before the delay and split settings are used up, so they wait for the next reply that
  // is really queued.
  if (silent_) return;
  Outgoing o;
  o.bytes = (garbage_ ? std::string("\x13~#\x01noise\r\n", 11) : std::string()) + p_bytes;
  o.delay_ms = delay_ms_ + p_extra_delay_ms;
  o.pieces = std::move(pieces_);
  o.gap_ms = gap_ms_;
  delay_ms_ = 0;
  pieces_.clear();
  gap_ms_ = 0;
  out_.push_back(std::move(o));
}

// Called with mu_ held.  The reply to one command; p_later gets a line that
// follows after p_later_ms.
std::string Modem::answer(const std::string& p_cmd, std::string* p_later, int* p_later_ms) {
  // Commands are matched in upper case, but parameters are cut from p_cmd so that phone book texts
  // keep their case.
  std::string u = upper(p_cmd);
  char buf[160];
  if (u == "AT") return "OK";
  if (u == "ATE0") {
    echo_ = false;
    return "OK";
  }
  if (u == "ATE1") {
    echo_ = true;
    return "OK";
  }
  if (u == "AT+CSQ") {
    std::snprintf(buf, sizeof buf, "+CSQ: %d,99\r\n\r\nOK", csq_);
    return buf;
  }
  if (u == "AT+COPS?") {
    if (act_ < 0) return "+COPS: 0\r\n\r\nOK";
    std::snprintf(buf, sizeof buf, "+COPS: 0,0,\"SIMNET\",%d\r\n\r\nOK", act_);
    return buf;
  }
  if (u.rfind("AT+CUSD=1,", 0) == 0) {
    if (balance_.empty()) return "+CME ERROR: 100";
    *p_later = "+CUSD: 0,\"" + balance_ + "\",15";
    *p_later_ms = balance_delay_ms_;
    return "OK";
  }
  if (u == "AT^SCID") return "^SCID: " + iccid_ + "\r\n\r\nOK";
  if (u == "AT+CPBS?") {
    std::snprintf(buf, sizeof buf, "+CPBS: \"%s\",%zu,250\r\n\r\nOK", book_.c_str(),
                  books_[book_].size());
    return buf;
  }
  if (u.rfind("AT+CPBS=", 0) == 0) {
    std::vector<std::string> f = fields(p_cmd.substr(8));
    if (f.size() != 1 || f[0].empty()) return "+CME ERROR: 3";
    book_ = upper(f[0]);
    return "OK";
  }
  if (u.rfind("AT+CPBW=", 0) == 0) {
    std::vector<std::string> f = fields(p_cmd.substr(8));
    int index = std::atoi(f[0].c_str());
    // A non-numeric index becomes 0 through atoi and is refused here too.
    if (index < 1 || index > 250) return "+CME ERROR: 21";
    if (f.size() == 1) {
      books_[book_].erase(index);
      return "OK";
    }
    PhoneEntry e;
    e.number = f[1];
    // Omitted fields keep the PhoneEntry defaults, type 129 and an empty text.
    if (f.size() > 2) e.type = std::atoi(f[2].c_str());
    if (f.size() > 3) e.text = f[3];
    books_[book_][index] = e;
    return "OK";
  }
  if (u.rfind("AT+CPBR=", 0) == 0) {
    int index = std::atoi(p_cmd.c_str() + 8);
    auto& book = books_[book_];
    auto it = book.find(index);
    if (it == book.end()) return "+CME ERROR: 22";
    std::snprintf(buf, sizeof buf, "+CPBR: %d,\"%s\",%d,\"%s\"\r\n\r\nOK", index,
                  it->second.number.c_str(), it->second.type, it->second.text.c_str());
    return buf;
  }
  return "ERROR";
}

void Modem::on_line(const std::string& p_line) {
  LOCKED;
  // Logged before the checks below, so commands() also shows lines that arrive while the modem is
  // off or not answering.
  commands_.push_back(p_line);
  if (!powered_) return;
  if (!unanswered_.empty() && upper(p_line) == unanswered_) return;
  // Answered before answer() runs, so the command changes nothing in the modem's state.
  if (babble_) {
    queue("\r\n#~ line noise ~#\r\n");
    return;
  }
  std::string reply;
  // Decided before answer() runs: ATE0 is itself still echoed, and ATE1 is not. With echo on, AT
  // gives AT\r, then \r\nOK\r\n.
  if (echo_) reply += p_line + "\r";
  std::string later;
  int later_ms = 0;
  std::string body = answer(p_line, &later, &later_ms);
  // Replaces only the reply. answer() has already run, so a phone book write, for example, has
  // taken place.
  if (!next_final_.empty()) {
    body = next_final_;
    later.clear();
    next_final_.clear();
  }
  reply += "\r\n" + body + "\r\n";
  queue(reply);
  // Queued behind the reply, so its delay starts once the OK has been written.
  if (!later.empty() && !silent_) out_.push_back({"\r\n" + later + "\r\n", later_ms, {}, 0});
}

void Modem::write_all(const std::string& p_bytes) {
  size_t done = 0;
  while (done < p_bytes.size() && !stop_) {
    // Fetched anew each round so that a hang_up() between partial writes is noticed; the lock is
    // not held while writing.
    int fd;
    {
      LOCKED;
      fd = master_;
    }
    if (fd < 0) return;
    ssize_t n = ::write(fd, p_bytes.data() + done, p_bytes.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    struct pollfd pfd = {fd, POLLOUT, 0};
    // The 20 ms limit lets the loop look at stop_ again even if nobody reads the other end.
    poll(&pfd, 1, 20);
  }
}

// A pulse on the ignition line (high, then low again) switches the power.
void Modem::watch_igt() {
  if (igt_value_.empty()) return;
  FILE* f = std::fopen(igt_value_.c_str(), "r");
  if (!f) return;
  int c = std::fgetc(f);
  std::fclose(f);
  // An empty file, as seen while a writer is replacing the value, leaves the pulse state alone.
  if (c != '0' && c != '1') return;
  if (c == '1') igt_high_ = true;
  // Only a 0 after a seen 1 switches the power, so the initial 0 and repeated zeros do nothing.
  if (c == '0' && igt_high_) {
    igt_high_ = false;
    LOCKED;
    powered_ = !powered_;
    if (powered_) echo_ = true;
  }
  igt_last_ = char(c);
}

void Modem::run() {
  char buf[1024];
  while (!stop_) {
    int fd;
    {
      LOCKED;
      fd = master_;
    }
    struct pollfd pfd[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The short timeout is needed because the ignition file is polled by watch_igt() and cannot
    // wake this call.
    int rc = poll(pfd, 2, 5);
    if (rc < 0 && errno != EINTR) break;
    if (pfd[1].revents & POLLIN) {
      char drop[64];
      // Unread wake bytes would make each following poll() return at once.
      ssize_t ignored = read(wake_[0], drop, sizeof drop);
      (void)ignored;
    }
    watch_igt();
    if (fd >= 0 && (pfd[0].revents & POLLIN)) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) pending_.append(buf, size_t(n));
      size_t cut;
      // Either character ends a line, so AT\r\n yields AT and an empty line that is skipped. An
      // unfinished line stays in pending_ for the next read.
      while ((cut = pending_.find_first_of("\r\n")) != std::string::npos) {
        std::string line = pending_.substr(0, cut);
        pending_.erase(0, cut + 1);
        if (!line.empty()) on_line(line);
      }
    }
    for (;;) {
      Outgoing o;
      {
        LOCKED;
        if (out_.empty()) break;
        // Taken out under the lock, then delayed and written without it, so setters and urc() are
        // not held up.
        o = std::move(out_.front());
        out_.pop_front();
      }
      sleep_ms(o.delay_ms);
      if (o.pieces.empty()) {
        write_all(o.bytes);
        continue;
      }
      size_t off = 0;
      // With pieces 3 and 4, a reply of 10 bytes goes out as 3, 4 and, after the loop, the
      // remaining 3.
      for (size_t piece : o.pieces) {
        if (off >= o.bytes.size() || stop_) break;
        size_t n = std::min(piece, o.bytes.size() - off);
        write_all(o.bytes.substr(off, n));
        off += n;
        sleep_ms(o.gap_ms);
      }
      if (off < o.bytes.size()) write_all(o.bytes.substr(off));
    }
  }
}

}  // namespace simmodem
