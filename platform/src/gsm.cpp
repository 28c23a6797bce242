/*
 * Drives modems with AT commands over serial lines. A handle from gsm_init_modem points at a line
 * that handles on the same device path share through gLines, counted by refs. Queries go through
 * transact, which holds the line's io mutex, discards old input, writes the command and collects
 * reply lines up to the final result; its callers pick values out of those lines. The reply text
 * also stays in the handle's buffer, which gsm_read_state depends on. A handle has to end in
 * gsm_stop, because the last release closes the port and gives up its lock.
 */
#include "platform/gsm.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/pathroot.h"

// One open port. gLinesMutex guards refs and the map entry, io guards the traffic on fd. Where
// both are held, in release_line, gLinesMutex is taken first; keep that order to avoid a deadlock.
struct gsm_line {
  int fd = -1;
  int refs = 0;
  std::string device;
  std::mutex io;  // one command at a time
};

namespace {

const int kReplyMs = 2000;
const int kBalanceMs = 20000;
const int kPulseMs = 1000;
const int kLockMs = 3000;
const char kBusPort[] = "/dev/ttyS2";

std::mutex gLinesMutex;
std::map<std::string, gsm_line*> gLines;

// Shortens a wait by the factor in the environment. With 0.05, 2000 ms becomes 100 ms. Text that
// is no number, or a factor outside (0, 1], counts as 1.0, and the result is at least 1 ms so that
// no wait becomes zero.
int scaled(int p_ms) {
  const char* s = getenv("ATTN_GSM_TIME_SCALE");
  double f = s ? atof(s) : 1.0;
  if (!(f > 0.0 && f <= 1.0)) f = 1.0;
  int v = int(p_ms * f);
  return v < 1 ? 1 : v;
}

// The monotonic clock keeps deadlines right when the wall clock is set.
int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int p_ms) {
  struct timespec ts = {p_ms / 1000, long(p_ms % 1000) * 1000000L};
  // An interrupted nanosleep leaves the remaining time in ts, so the retry sleeps just the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool set_line(int p_fd, int p_baud) {
  struct termios t;
  if (tcgetattr(p_fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  // With VMIN and VTIME both zero a read returns at once with what is there; the waiting is done
  // by poll in read_lines.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  speed_t speed = p_baud == 57600 ? B57600 : B115200;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  return tcsetattr(p_fd, TCSANOW, &t) == 0;
}

// Holds the device against other processes, waiting a bounded time.
bool lock_device(int p_fd) {
  int64_t end = now_ms() + scaled(kLockMs);
  for (;;) {
    if (flock(p_fd, LOCK_EX | LOCK_NB) == 0) return true;
    // Errors other than a lock held elsewhere end the wait at once.
    if (errno != EWOULDBLOCK || now_ms() >= end) return false;
    sleep_ms(20);
  }
}

gsm_line* open_line(const std::string& p_device, int p_baud) {
  // The mutex stays held through open and lock. Two threads opening one device would otherwise get
  // two descriptors, and flock makes those compete even inside one process.
  std::lock_guard<std::mutex> lock(gLinesMutex);
  auto it = gLines.find(p_device);
  if (it != gLines.end()) {
    // The port keeps the speed set by its first opener; p_baud has no effect on a shared line.
    it->second->refs++;
    return it->second;
  }
  int fd = open(p_device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    log_errorfx("gsm_init_modem", "Cannot open the modem port %s: %s\n", p_device.c_str(),
                strerror(errno));
    return nullptr;
  }
  if (!lock_device(fd)) {
    log_errorfx("gsm_init_modem", "The modem port %s is held by another process\n",
                p_device.c_str());
    close(fd);
    return nullptr;
  }
  if (!set_line(fd, p_baud)) {
    log_errorfx("gsm_init_modem", "Cannot set up the modem port %s\n", p_device.c_str());
    close(fd);
    return nullptr;
  }
  gsm_line* line = new gsm_line;
  line->fd = fd;
  line->refs = 1;
  line->device = p_device;
  gLines[p_device] = line;
  return line;
}

void release_line(gsm_line* p_line) {
  std::lock_guard<std::mutex> lock(gLinesMutex);
  if (--p_line->refs > 0) return;
  // Leaving the map before the close means a later open_line makes a fresh line instead of finding
  // this one.
  gLines.erase(p_line->device);
  {
    // A command on another thread finishes first.
    std::lock_guard<std::mutex> io(p_line->io);
    close(p_line->fd);
  }
  // The inner block has ended, so io is unlocked before it is destroyed with the line.
  delete p_line;
}

// Sets p_rc to 0 for success or -2 for a modem error and leaves it alone for other lines. The
// error forms match by prefix, so "+CME ERROR: 10" is final too.
bool is_final(const std::string& p_line, int* p_rc) {
  if (p_line == "OK") return *p_rc = 0, true;
  if (p_line == "ERROR" || p_line.rfind("+CME ERROR", 0) == 0 ||
      p_line.rfind("+CMS ERROR", 0) == 0)
    return *p_rc = -2, true;
  return false;
}

enum class Read { done, timeout, failed };

// Reads lines until p_done says stop, the deadline passes or the line fails.
template <typename Done>
Read read_lines(gsm_line* p_line, std::string& p_pending, int64_t p_deadline, Done p_done) {
  for (;;) {
    size_t cut;
    // Lines already received are handled before the deadline is checked. Either CR or LF ends a
    // line: "\r\nOK\r\n" gives two empty texts, which are skipped, then "OK", and the last "\n"
    // stays in p_pending for the next call.
    while ((cut = p_pending.find_first_of("\r\n")) != std::string::npos) {
      std::string text = p_pending.substr(0, cut);
      p_pending.erase(0, cut + 1);
      if (!text.empty() && p_done(text)) return Read::done;
    }
    int64_t left = p_deadline - now_ms();
    if (left <= 0) return Read::timeout;
    struct pollfd pfd = {p_line->fd, POLLIN, 0};
    int r = poll(&pfd, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Read::failed;
    if (r == 0) return Read::timeout;
    // A hang-up without these flags goes on to read, whose zero or error result then ends the
    // loop.
    if (pfd.revents & (POLLERR | POLLNVAL)) return Read::failed;
    char buf[256];
    ssize_t n = read(p_line->fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return Read::failed;  // hung up
    p_pending.append(buf, size_t(n));
    // Input without line ends cannot grow without bound; the newest 4096 bytes are kept.
    if (p_pending.size() > 4096) p_pending.erase(0, p_pending.size() - 4096);
  }
}

// Throws away waiting input, so that a late answer to a command that timed out is not taken for
// the answer to the next one.
void drain(gsm_line* p_line) {
  char buf[256];
  while (read(p_line->fd, buf, sizeof buf) > 0) {
  }
}

bool write_all(int p_fd, const std::string& p_text) {
  size_t done = 0;
  int64_t end = now_ms() + scaled(kReplyMs);
  while (done < p_text.size()) {
    ssize_t n = write(p_fd, p_text.data() + done, p_text.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    // The descriptor is non-blocking, so a full output queue shows up as EAGAIN and is retried
    // every 5 ms until the deadline.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (now_ms() >= end) return false;
    sleep_ms(5);
  }
  return true;
}

// Text longer than the handle's buffer is cut off; no lines leave an empty string.
void keep_reply(gsm_t* p_gsm, const std::vector<std::string>& p_lines) {
  std::string all;
  for (const auto& l : p_lines) all += l + "\n";
  snprintf(p_gsm->buffer, sizeof p_gsm->buffer, "%s", all.c_str());
}

// One command with its reply lines (echo left out).  p_wait_for, when given,
// is a line prefix that must still arrive after the final result.  The
// results of gsm_at_cmd, and -4 when the line itself failed.
int32_t transact(gsm_t* p_gsm, const std::string& p_command, std::vector<std::string>* p_lines,
                 const char* p_wait_for = nullptr, int p_wait_ms = 0) {
  // This early return leaves the buffer as the previous command left it.
  if (!p_gsm || !p_gsm->line || p_command.empty()) return -3;
  gsm_line* line = p_gsm->line;
  std::lock_guard<std::mutex> lock(line->io);
  // Line ends given by the caller are removed, since one CR is added below and the echo test
  // compares against the bare command: "AT\r\n" is sent as "AT\r".
  std::string cmd = p_command;
  while (!cmd.empty() && (cmd.back() == '\r' || cmd.back() == '\n')) cmd.pop_back();
  drain(line);
  if (!write_all(line->fd, cmd + "\r")) {
    log_errorfx("gsm_at_cmd", "Cannot write to the modem\n");
    // An old reply must not pass for the reply to this command.
    p_gsm->buffer[0] = 0;
    return -4;
  }
  std::vector<std::string> lines;
  std::string pending;
  int rc = -1;
  Read got = read_lines(line, pending, now_ms() + scaled(kReplyMs), [&](const std::string& l) {
    if (l == cmd) return false;  // echo
    lines.push_back(l);
    return is_final(l, &rc);
  });
  if (got == Read::done && rc == 0 && p_wait_for) {
    size_t n = strlen(p_wait_for);
    // The same pending string is used again, because bytes of the awaited line may have arrived
    // together with the OK.
    got = read_lines(line, pending, now_ms() + scaled(p_wait_ms), [&](const std::string& l) {
      lines.push_back(l);
      return l.compare(0, n, p_wait_for) == 0;
    });
  }
  keep_reply(p_gsm, lines);
  if (got == Read::failed) {
    log_errorfx("gsm_at_cmd", "The modem line failed\n");
    rc = -4;
  } else if (got == Read::timeout) {
    // This also overrides a 0 from the first stage when the awaited line did not come in time.
    rc = -1;
  }
  if (p_lines) *p_lines = lines;
  return rc;
}

// The information line with this prefix (URCs and noise skipped).
const std::string* find_line(const std::vector<std::string>& p_lines, const char* p_prefix) {
  for (const auto& l : p_lines)
    if (l.rfind(p_prefix, 0) == 0) return &l;
  return nullptr;
}

// The number text in p_text ending just before p_unit, or starting just after
// p_currency; digits and one point.
std::string number_before(const std::string& p_text, const char* p_unit) {
  // Finds the first p_unit and walks back over digits and points: "You have 250.5MB" gives
  // "250.5". A space before the unit gives an empty string.
  size_t at = p_text.find(p_unit);
  if (at == std::string::npos) return "";
  size_t b = at;
  while (b > 0 && (isdigit((unsigned char)p_text[b - 1]) || p_text[b - 1] == '.')) --b;
  return p_text.substr(b, at - b);
}

// A currency letter counts only with a digit right behind it, so in "Rate R5.20" the first R is
// passed over and the result is "5.20".
std::string number_after(const std::string& p_text, char p_currency) {
  for (size_t i = 0; i + 1 < p_text.size(); ++i) {
    if (p_text[i] != p_currency || !isdigit((unsigned char)p_text[i + 1])) continue;
    size_t e = i + 1;
    while (e < p_text.size() && (isdigit((unsigned char)p_text[e]) || p_text[e] == '.')) ++e;
    return p_text.substr(i + 1, e - i - 1);
  }
  return "";
}

bool drive_igt(const std::string& p_value_file, const char* p_value) {
  int fd = open(p_value_file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, p_value, 1) == 1;
  close(fd);
  return ok;
}

}  // namespace

extern "C" int32_t gsm_port_device(int32_t p_port, char* p_out, size_t p_size) {
  const char* pattern = getenv("ATTN_GSM_PORT_DEVICE");
  if (!pattern || !pattern[0]) pattern = "/dev/ttyUSB%d";
  // Exactly one %d and no other conversion.
  const char* pc = strchr(pattern, '%');
  // The pattern becomes a format string for snprintf with one int argument, so forms such as "%s",
  // "%03d" or a second percent sign are turned down.
  if (pattern[0] != '/' || !pc || pc[1] != 'd' || strchr(pc + 2, '%')) {
    log_errorfx(__func__, "ATTN_GSM_PORT_DEVICE is no device pattern with one %%d\n");
    return -1;
  }
  char dev[200];
  snprintf(dev, sizeof dev, pattern, (int)p_port);
  // The check runs on the expanded name: "/dev/ttyS%d" is a valid pattern, yet port 2 is refused
  // with it.
  if (strcmp(dev, kBusPort) == 0 || strstr(dev, "/../")) {
    log_errorfx(__func__, "Modem port %d would be %s: refused\n", (int)p_port, dev);
    return -1;
  }
  std::string mapped = root_path(dev);
  // A path that does not fit is an error, as a shortened one could name another device.
  if (mapped.size() >= p_size) return -1;
  snprintf(p_out, p_size, "%s", mapped.c_str());
  return 0;
}

extern "C" gsm_t* gsm_init_modem(int32_t p_port, int32_t p_type, int32_t p_baud, int32_t p_flag) {
  if (p_baud != 115200 && p_baud != 57600) {
    log_errorfx(__func__, "Modem speed %d is not supported\n", (int)p_baud);
    return nullptr;
  }
  gsm_t* g = static_cast<gsm_t*>(calloc(1, sizeof(gsm_t)));
  if (!g) return nullptr;
  g->port = p_port, g->type = p_type, g->baud = p_baud, g->flag = p_flag;
  // The path must be filled in before open_line uses it. If either step fails no line is held, so
  // freeing the handle is enough.
  if (gsm_port_device(p_port, g->device, sizeof g->device) != 0 ||
      !(g->line = open_line(g->device, p_baud))) {
    free(g);
    return nullptr;
  }
  // With flag 1 the modem has to answer OK. Otherwise gsm_stop gives the line back and supplies
  // the null result.
  if (p_flag == 1 && gsm_at_cmd(g, "AT") != 0) {
    log_errorfx(__func__, "The modem on %s does not answer\n", g->device);
    return gsm_stop(g);
  }
  return g;
}

// Returns null in every case, so a caller can clear its pointer with the same statement.
extern "C" gsm_t* gsm_stop(gsm_t* p_gsm) {
  if (!p_gsm) return nullptr;
  if (p_gsm->line) release_line(p_gsm->line);
  free(p_gsm);
  return nullptr;
}

extern "C" int32_t gsm_at_cmd(gsm_t* p_gsm, const char* p_command) {
  if (!p_command) return -3;
  int32_t rc = transact(p_gsm, p_command, nullptr);
  // Callers see a failed line as -1, the same as a timeout; gsm_read_state calls transact directly
  // to tell them apart.
  return rc == -4 ? -1 : rc;
}

extern "C" int32_t gsm_echo_off(gsm_t* p_gsm) { return gsm_at_cmd(p_gsm, "ATE0"); }

extern "C" int32_t gsm_get_quality(gsm_t* p_gsm) {
  std::vector<std::string> lines;
  if (transact(p_gsm, "AT+CSQ", &lines) != 0) return -1;
  const std::string* l = find_line(lines, "+CSQ:");
  int rssi = -1, ber = 0;
  // "+CSQ: 17,99" gives 17. The second number may be missing, and a first number of 99 is passed
  // on as it is.
  if (!l || sscanf(l->c_str(), "+CSQ: %d,%d", &rssi, &ber) < 1 || rssi < 0 || rssi > 99) return -1;
  return rssi;
}

extern "C" int32_t gsm_get_speed(gsm_t* p_gsm) {
  std::vector<std::string> lines;
  if (transact(p_gsm, "AT+COPS?", &lines) != 0) return -1;
  const std::string* l = find_line(lines, "+COPS:");
  if (!l) return -1;
  // The wanted number follows the last comma, which must come after the closing quote: +COPS:
  // 0,0,"Net",7 gives 7, while +COPS: 0,0,"Net" gives -1.
  size_t comma = l->rfind(',');
  size_t quote = l->rfind('"');
  // Without a network the reply holds the mode alone.
  if (comma == std::string::npos || quote == std::string::npos || comma < quote) return -1;
  char* end = nullptr;
  long act = strtol(l->c_str() + comma + 1, &end, 10);
  if (end == l->c_str() + comma + 1 || act < 0 || act > 99) return -1;
  return int32_t(act);
}

extern "C" const char* gsm_balance_code(int32_t p_provider) {
  switch (p_provider) {
    case 1: return "*141#";
    case 2: return "*136#";
    case 3: return "*110#";
    default: return "*100#";
  }
}

// Both output buffers need GSM_BALANCE_SIZE bytes and are written only on success. Provider 1
// sends AT+CUSD=1,"*141#",15.
extern "C" int32_t gsm_get_balance(gsm_t* p_gsm, char* p_data, char* p_airtime,
                                   int32_t p_provider) {
  if (!p_data || !p_airtime) return -3;
  std::string cmd = std::string("AT+CUSD=1,\"") + gsm_balance_code(p_provider) + "\",15";
  std::vector<std::string> lines;
  // The OK merely accepts the request; the balance text comes later in a +CUSD line, with its own
  // longer wait.
  if (transact(p_gsm, cmd, &lines, "+CUSD:", kBalanceMs) != 0) return -1;
  const std::string* l = find_line(lines, "+CUSD:");
  if (!l) return -1;
  // A line holding "R12.50 and 250MB" gives data "250" and airtime "12.50".
  std::string data = number_before(*l, "MB");
  std::string airtime = number_after(*l, 'R');
  if (data.empty() || airtime.empty() || data.size() >= GSM_BALANCE_SIZE ||
      airtime.size() >= GSM_BALANCE_SIZE) {
    log_errorfx(__func__, "The balance reply holds no data and airtime balance\n");
    return -1;
  }
  snprintf(p_data, GSM_BALANCE_SIZE, "%s", data.c_str());
  snprintf(p_airtime, GSM_BALANCE_SIZE, "%s", airtime.c_str());
  return 0;
}

extern "C" int32_t gsm_igt_toggle(gsm_t* p_gsm) {
  if (!p_gsm) return -1;
  std::string dir = root_path("/sys/class/gpio/gpio" + std::to_string(GSM_GPIO_IGT));
  std::string value = dir + "/value";
  // The pin is exported and made an output only when its value file is not yet writable.
  if (access(value.c_str(), W_OK) != 0) {
    int fd = open(root_path("/sys/class/gpio/export").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::string pin = std::to_string(GSM_GPIO_IGT);
      // A failed export is not reported here; it shows when drive_igt cannot open the value file.
      ssize_t ignored = write(fd, pin.data(), pin.size());
      (void)ignored;
      close(fd);
    }
    int d = open((dir + "/direction").c_str(), O_WRONLY | O_CLOEXEC);
    if (d >= 0) {
      ssize_t ignored = write(d, "out", 3);
      (void)ignored;
      close(d);
    }
  }
  if (!drive_igt(value, "1")) {
    log_errorfx(__func__, "Cannot drive the modem power key\n");
    return -1;
  }
  // The key has to stay at 1 for the whole pulse before it is set back to 0.
  sleep_ms(scaled(kPulseMs));
  return drive_igt(value, "0") ? 0 : -1;
}

extern "C" int32_t gsm_read_state(gsm_t* p_gsm) {
  int32_t rc = transact(p_gsm, "AT", nullptr);
  // Any final answer comes from a modem that is on; silence from one that is
  // off; noise without an answer, or a failed line, cannot be read.
  if (rc == 0 || rc == -2) return 1;
  // A null handle gives -3, so the test of rc must come first to keep p_gsm from being
  // dereferenced. The buffer omits the echo, so an echo alone counts as silence.
  if (rc == -1 && p_gsm->buffer[0] == 0) return 0;
  return -1;
}
