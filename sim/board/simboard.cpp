/*
 * Simulates up to four boards on a serial bus, talking to a master over a pseudo-terminal or a
 * descriptor passed in. A worker thread polls the descriptor, cuts the bytes into packets, applies
 * their commands to the addressed boards and sends one reply per grant. The public calls come from
 * other threads and mostly queue events, which wait for such a grant while a GPIO value file shows
 * that something is pending. One mutex guards boards, log and receive buffer, and each change
 * wakes waiters and the change callback.
 */
#include "simboard.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/pathroot.h"

namespace fs = std::filesystem;

namespace simboard {

namespace {

// Codes as the firmware knows them.
enum : uint8_t {
  kStart = 0xFF,
  // Bit 0x20 marks a code that stands alone. A code with 0x40 and without 0x20 is followed by a
  // length byte and data; decode, frame and build_packet all rely on this split.
  kNothing = 0x20,
  kInd1On = 0x22,
  kInd3Off = 0x27,
  kBroadcastsOff = 0x30,
  kBroadcastsOn = 0x31,
  kStatsRequest = 0x33,
  kReboot = 0x35,
  kGrant = 0x36,
  kSerialRequest = 0x37,
  kKeysOn = 0x38,
  kKeysOff = 0x39,
  kInactiveOn = 0x3A,
  kInactiveOff = 0x3B,
  kDinRequest = 0x3C,
  kShutdownRequest = 0x3D,
  kPseudoShutdown = 0x3E,
  kText = 0x41,
  kWiegand1 = 0x43,
  kDin = 0x46,
  kStats = 0x4A,
  kLed0 = 0x4C,
  kRelay1 = 0x4F,
  kBuzzer = 0x52,
  kAddressList = 0x53,
  kAddressOkay = 0x54,
  kUnknownSerial = 0x55,
  kConfig = 0x56,
  kWiegand = 0x57,
  kCursor = 0x58,
};

// As a destination it reaches the boards whose address is 0, and those boards also send their
// serial answers under it, giving address byte 0x86.
constexpr int kUnaddressed = 6;
constexpr int kKeypadReader = 1;  // keypad events travel as reader 1
constexpr int kStallMs = 100;     // a packet that stops arriving is dropped

int64_t now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string hex_of(const std::vector<uint8_t>& p_bytes) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < p_bytes.size(); ++i) {
    std::snprintf(b, sizeof b, "%02X", p_bytes[i]);
    if (i) out += ' ';
    out += b;
  }
  return out;
}

// Limits a counter to 127, so a reported count can never look like the start byte 0xFF.
uint8_t cap(int p_count) { return uint8_t(p_count > 0x7F ? 0x7F : p_count); }

}  // namespace

// Shifts the lowest bit out first with the reflected polynomial 0x8C. The seed lets a caller chain
// calls, feeding the result for one stretch of bytes into the next.
uint8_t crc8(uint8_t p_seed, const uint8_t* p_data, size_t p_len) {
  uint8_t crc = p_seed;
  for (size_t i = 0; i < p_len; ++i) {
    crc ^= p_data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint8_t((crc >> 1) ^ 0x8C) : uint8_t(crc >> 1);
  }
  return crc;
}

// Lays out start byte, address byte, 0x20 plus the number of commands, then every command with its
// own checksum. A lone kGrant from the master to address 2 is FF 42 21 36 and one checksum byte.
std::vector<uint8_t> build_packet(uint8_t p_address_byte, const std::vector<Command>& p_commands) {
  std::vector<uint8_t> out = {kStart, p_address_byte, uint8_t(0x20 + p_commands.size())};
  for (size_t i = 0; i < p_commands.size(); ++i) {
    size_t begin = out.size();
    out.push_back(p_commands[i].code);
    if (!(p_commands[i].code & 0x20)) {
      out.push_back(uint8_t(p_commands[i].data.size()));
      out.insert(out.end(), p_commands[i].data.begin(), p_commands[i].data.end());
    }
    // Each checksum is seeded with the address byte, so a command read under another address fails
    // the check.
    uint8_t crc = crc8(p_address_byte, out.data() + begin, out.size() - begin);
    // The count byte is covered by the first command's checksum, after the command's own bytes;
    // decode must use the same order.
    if (i == 0) crc = crc8(crc, &out[2], 1);
    // 0xFF is reserved for the start of a packet, so that checksum travels as 0x00.
    out.push_back(crc == 0xFF ? 0x00 : crc);
  }
  return out;
}

// Spreads parity and card bits over slots, seven to a byte, leaving the top bit of each byte clear
// so that no byte becomes 0xFF. 32 card bits fill slots 1 to 36 with the skipped ones counted, the
// closing parity lands in slot 37, and the result is 38 slots in 5 bytes.
std::vector<uint8_t> pack_wiegand(uint64_t p_bits, int p_card_bits, int* p_slots) {
  if (p_card_bits < 0) p_card_bits = 0;
  if (p_card_bits > 64) p_card_bits = 64;
  std::vector<int> slot_bits(128, 0);
  // Card bits are taken highest first: bit 0 here is the top one of the p_card_bits low bits.
  auto bit_of = [&](int i) { return int((p_bits >> (p_card_bits - 1 - i)) & 1u); };
  int half = p_card_bits / 2, ones_first = 0, ones_second = 0;
  for (int i = 0; i < p_card_bits; ++i) (i < half ? ones_first : ones_second) += bit_of(i);
  slot_bits[0] = ones_first & 1;  // even parity over the first half
  int s = 1;
  for (int i = 0; i < p_card_bits; ++i) {
    // Slots 7, 15, 23 and so on are the unused top bits and are stepped over, but they still count
    // towards the slot total.
    if (s % 8 == 7) ++s;
    slot_bits[size_t(s++)] = bit_of(i);
  }
  if (s % 8 == 7) ++s;
  slot_bits[size_t(s)] = (ones_second & 1) ? 0 : 1;  // odd parity over the second half
  int slots = s + 1;
  // The last slot used is never one of the skipped ones, so slots is no multiple of 8 and this
  // rounds up exactly.
  std::vector<uint8_t> packed(size_t(slots / 8 + 1), 0);
  // Slot 0 goes to bit 6 of the first byte and slot 6 to bit 0; slot 8 starts the next byte at bit
  // 6.
  for (int i = 0; i < slots; ++i)
    if (i % 8 != 7 && slot_bits[size_t(i)]) packed[size_t(i / 8)] |= uint8_t(1u << (6 - i % 8));
  if (p_slots) *p_slots = slots;
  return packed;
}

int64_t steady_us() { return now_us(); }

namespace {

// Microseconds from the block's start to its last on period's end; -1
// when it never ends.
int64_t output_end_us(const Timed& p_t) {
  if (p_t.loops == 0) return -1;
  // The last off period is left out: on 200, off 100 and 3 loops give 3 * 300 - 100 = 800 ms. The
  // 64-bit product keeps long settings from overflowing.
  return (int64_t(p_t.loops) * (p_t.on + p_t.off) - p_t.off) * 1000;
}

}  // namespace

// Tells whether the output still has a change ahead of it. An endless block with no off time is
// steadily on and so gives false here, while output_state reports it as "on".
bool output_running(const Timed& p_t, int64_t p_now_us) {
  if (!p_t.set || p_t.on == 0) return false;
  int64_t end = output_end_us(p_t);
  return end < 0 ? p_t.off > 0 : p_now_us - p_t.since_us < end;
}

// Takes a 0-based line, whereas cursor line and column count from 1. Bytes outside printable ASCII
// become '?', and the cursor overwrites its character with '_'.
std::string display_line(const BoardState& p_s, int p_line) {
  std::string l = p_s.lines[size_t(p_line)];
  for (char& c : l)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  if (p_s.cursor_on && p_s.cursor_line == p_line + 1 && p_s.cursor_col >= 1 && p_s.cursor_col <= p_s.width)
    l[size_t(p_s.cursor_col - 1)] = '_';
  return l;
}

std::string output_state(const Timed& p_t, int64_t p_now_us) {
  if (!p_t.set || p_t.on == 0) return "off";
  int64_t end = output_end_us(p_t);
  if (end < 0) return p_t.off > 0 ? "blinking" : "on";
  int64_t left = end - (p_now_us - p_t.since_us);
  if (left <= 0) return "off";
  char b[32];
  // Rounded up, so a running pulse never reads 0.0s.
  int64_t tenths = (left + 99999) / 100000;
  std::snprintf(b, sizeof b, "%s %lld.%llds", p_t.off > 0 ? "blink" : "on", (long long)(tenths / 10),
                (long long)(tenths % 10));
  return b;
}

std::string Packet::hex() const { return hex_of(bytes); }

bool Packet::has(uint8_t p_code) const { return find(p_code) != nullptr; }

// Returns the first command with that code, or null. The pointer refers into this packet and is
// good only while its command list stays unchanged.
const Command* Packet::find(uint8_t p_code) const {
  for (const auto& c : commands)
    if (c.code == p_code) return &c;
  return nullptr;
}

// The simulated state of one board plus what it has yet to send. The public part is st; the rest
// steers how and when the board answers.
struct Board {
  BoardState st;
  std::deque<Command> queue;
  // Sent byte for byte at the next grant, ahead of the queue, while has_raw is set.
  std::vector<uint8_t> raw_reply;
  bool has_raw = false;
  // Spoils the checksum of one built reply and is then cleared; a raw reply leaves it armed.
  bool bad_crc = false;
  bool silent = false;
  // Set by a power cycle and cleared once the board has reported its serial number, so only the
  // first report after a start carries the flag.
  bool booted = true;
  // Digits keyed in so far, held until '#' sends them or '*' clears them.
  std::string typed;
  int err485 = 0, errcrc = 0;
  std::deque<Picture> pictures;  // what the display showed, oldest first
};

// Holds everything the worker and the public calls share. Unless a method takes m itself, as loop
// and queue_event do, its caller must already hold it once the worker runs.
struct Bus::Impl {
  Options opt;
  int fd = -1;
  bool own_fd = false;
  int slave_keep = -1;
  std::string link;
  std::string pin_dir[5];  // addresses 1-4, then the shared line
  // The level last written per line; -1 matches neither level, so the first update writes all five
  // files.
  int line_state[5] = {-1, -1, -1, -1, -1};

  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<Board> boards;
  std::vector<Packet> log;
  std::vector<uint8_t> rx;
  // When the front of rx last changed, not when the last byte came in; the stall limit is measured
  // from here.
  int64_t rx_since = 0;
  int master_errors = 0;
  struct Timer {
    int64_t due;
    // An index into boards, which stays valid because boards are only ever appended.
    int board;
  };
  std::vector<Timer> serial_replies;
  // Both callbacks run with m held, so they must not call a Bus method that locks it, or the
  // thread would block on itself.
  std::function<void()> changed;
  std::function<void(const Packet&)> arrived;
  std::atomic<bool> stop{false};
  std::thread worker;

  // Sets up the master side, then links the configured port path to the slave device. The slave
  // can be opened only after grantpt and unlockpt have succeeded.
  void open_pty() {
    fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) throw std::runtime_error("simboard: no pty");
    own_fd = true;
    const char* slave = ptsname(fd);
    struct termios t;
    tcgetattr(fd, &t);
    // Raw mode turns off echo and newline translation, which would otherwise alter binary packets.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    // Kept open so the master side never reads EOF between the clock's opens.
    slave_keep = open(slave, O_RDWR | O_NOCTTY);
    if (slave_keep >= 0) {
      tcgetattr(slave_keep, &t);
      cfmakeraw(&t);
      tcsetattr(slave_keep, TCSANOW, &t);
    }
    link = root_path(opt.port);
    fs::create_directories(fs::path(link).parent_path());
    // symlink fails if the name exists, so a link left by an earlier run is removed first.
    unlink(link.c_str());
    if (symlink(slave, link.c_str()) != 0) throw std::runtime_error("simboard: cannot link " + link);
  }

  void setup_lines() {
    for (int i = 0; i < 5; ++i) {
      // Pins 64-68 are C0-C4 in the GPIO library's naming.
      pin_dir[i] = root_path("/sys/class/gpio/pioC" + std::to_string(i));
      fs::create_directories(pin_dir[i]);
    }
    update_lines();
  }

  void write_line(int p_i, int p_value) {
    if (line_state[p_i] == p_value) return;
    line_state[p_i] = p_value;
    // Replaced in one rename, so a reader never sees a half-written file.
    std::string tmp = pin_dir[p_i] + "/.value.tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return;
    std::fprintf(f, "%d\n", p_value);
    std::fclose(f);
    std::rename(tmp.c_str(), (pin_dir[p_i] + "/value").c_str());
  }

  // Works out all five lines afresh, so it has to follow any change to a queue, a raw reply or an
  // address. An event queued at address 2 puts 1 into pioC1/value, and the line falls when the
  // last pending reply is taken. The fifth line is up while at least one board has no address.
  void update_lines() {
    int up[5] = {0, 0, 0, 0, 0};
    for (const auto& b : boards) {
      int a = b.st.address;
      if (a >= 1 && a <= 4 && (!b.queue.empty() || b.has_raw)) up[a - 1] = 1;
      if (a == 0) up[4] = 1;
    }
    for (int i = 0; i < 5; ++i) write_line(i, up[i]);
  }

  // Wakes wait_for and runs the change callback, still under m.
  void notify() {
    cv.notify_all();
    if (changed) changed();
  }

  // Splits a packet from either side into commands. It never rejects: broken structure clears
  // crc_ok and ends the walk, keeping the commands read so far, while a wrong checksum clears
  // crc_ok and goes on. Callers must look at crc_ok before acting on the commands.
  Packet decode(const std::vector<uint8_t>& p_bytes, bool p_from_master) const {
    Packet p;
    p.us = now_us();
    p.from_master = p_from_master;
    p.bytes = p_bytes;
    if (p_bytes.size() < 3) {
      p.crc_ok = false;
      return p;
    }
    p.address = p_bytes[1] & 0x07;
    for (size_t i = 1; i < p_bytes.size(); ++i)
      if (p_bytes[i] == kStart) p.has_ff_inside = true;
    size_t pos = 3;
    int n = p_bytes[2] - 0x20;
    for (int i = 0; i < n; ++i) {
      if (pos >= p_bytes.size()) {
        p.crc_ok = false;
        break;
      }
      Command c;
      c.code = p_bytes[pos];
      size_t begin = pos;
      // The 0x20 test has to come first, as a code with that bit has no length byte whatever its
      // other bits are.
      if (c.code & 0x20) {
        pos += 1;
      } else if ((c.code & 0x40) && pos + 1 < p_bytes.size()) {
        size_t len = p_bytes[pos + 1];
        if (pos + 2 + len > p_bytes.size()) {
          p.crc_ok = false;
          break;
        }
        c.data.assign(p_bytes.begin() + long(pos + 2), p_bytes.begin() + long(pos + 2 + len));
        pos += 2 + len;
      } else {
        p.crc_ok = false;
        break;
      }
      if (pos >= p_bytes.size()) {
        p.crc_ok = false;
        break;
      }
      uint8_t crc = crc8(p_bytes[1], p_bytes.data() + begin, pos - begin);
      if (i == 0) crc = crc8(crc, &p_bytes[2], 1);
      if (crc == 0xFF) crc = 0x00;
      if (crc != p_bytes[pos]) p.crc_ok = false;
      ++pos;
      p.commands.push_back(std::move(c));
    }
    return p;
  }

  // Length of the master packet at the front of rx: >0 complete, 0 not yet
  // all here, -1 not a packet (drop the start byte and look again).
  long frame() const {
    if (rx.size() < 3) return 0;
    // Master address bytes have 01 as their top two bits; board replies start with 0x80 and are
    // refused here.
    if ((rx[1] & 0xC0) != 0x40 || rx[2] < 0x20 || rx[2] > 0x20 + 48) return -1;
    size_t pos = 3;
    for (int i = 0; i < rx[2] - 0x20; ++i) {
      if (pos >= rx.size()) return 0;
      uint8_t code = rx[pos];
      if (code & 0x20) {
        // Code and checksum make 2 bytes; a command with data adds its length byte, hence 3 plus
        // the data. A lone grant ends at 3 + 2 = 5.
        pos += 2;
      } else if (code & 0x40) {
        if (pos + 1 >= rx.size()) return 0;
        pos += size_t(rx[pos + 1]) + 3;
      } else {
        return -1;
      }
      // Judged from the announced lengths, so an absurd length is refused at once instead of
      // waiting for bytes that may never come.
      if (pos > 240) return -1;
    }
    return pos <= rx.size() ? long(pos) : 0;
  }

  void read_bus() {
    uint8_t buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    if (rx.empty()) rx_since = now_us();
    rx.insert(rx.end(), buf, buf + n);
    process_rx();
  }

  // Frames whole packets off the front of rx; noise before a start byte
  // and packets that stop arriving are dropped.
  void process_rx() {
    for (;;) {
      size_t skip = 0;
      while (skip < rx.size() && rx[skip] != kStart) ++skip;
      if (skip) {
        rx.erase(rx.begin(), rx.begin() + long(skip));
        rx_since = now_us();
      }
      if (rx.empty()) return;
      long len = frame();
      if (len == 0) {
        // An incomplete packet may wait 100 ms from the moment it reached the front; after that it
        // is treated like a malformed one.
        if (now_us() - rx_since < kStallMs * 1000) return;
        len = -1;
      }
      if (len < 0) {
        ++master_errors;
        // Only the start byte goes, so a real packet behind a false 0xFF is still found by the
        // next pass.
        rx.erase(rx.begin());
        rx_since = now_us();
        continue;
      }
      std::vector<uint8_t> bytes(rx.begin(), rx.begin() + len);
      rx.erase(rx.begin(), rx.begin() + len);
      rx_since = now_us();
      handle_master(bytes);
    }
  }

  // Writes at once and logs the bytes through decode as coming from a board. Callers notify
  // afterwards so that waiters see the new entry.
  void send(const std::vector<uint8_t>& p_bytes) {
    size_t off = 0;
    while (off < p_bytes.size()) {
      ssize_t w = ::write(fd, p_bytes.data() + off, p_bytes.size() - off);
      if (w <= 0) break;
      off += size_t(w);
    }
    log.push_back(decode(p_bytes, false));
  }

  // Gives exactly one reply per grant: the raw bytes if set, else the oldest queued command, else
  // kNothing. A silent board returns first and keeps everything pending.
  void answer_grant(Board& p_b) {
    if (p_b.silent) return;
    if (p_b.has_raw) {
      p_b.has_raw = false;
      send(p_b.raw_reply);
      return;
    }
    Command c;
    c.code = kNothing;
    if (!p_b.queue.empty()) {
      c = p_b.queue.front();
      p_b.queue.pop_front();
    }
    std::vector<uint8_t> bytes = build_packet(uint8_t(0x80 | p_b.st.address), {c});
    if (p_b.bad_crc) {
      p_b.bad_crc = false;
      uint8_t wrong = bytes.back() ^ 0x01;
      // Flipping bit 0 could produce the reserved 0xFF: 0xFE would become 0xFF, so bit 1 is
      // flipped instead and 0xFC is sent.
      bytes.back() = wrong == kStart ? uint8_t(bytes.back() ^ 0x02) : wrong;
    }
    send(bytes);
  }

  // Reports the serial number, low byte first, and whether this is the first report since
  // power-up. kAddressOkay waits for a grant at the new address; the other code goes out
  // immediately, because a board without an address gets no grants.
  void queue_serial_info(Board& p_b, uint8_t p_code) {
    Command c;
    c.code = p_code;
    c.data = {uint8_t(p_b.st.serial & 0xFF), uint8_t(p_b.st.serial >> 8), uint8_t(p_b.booted ? 1 : 0)};
    p_b.booted = false;
    if (p_code == kAddressOkay) {
      ++p_b.st.confirmations;
      p_b.queue.push_back(c);
    } else {
      send(build_packet(uint8_t(0x80 | kUnaddressed), {c}));
    }
  }

  // Expects on and off times in milliseconds, high byte first, and a loop count: 00 C8 00 64 03
  // means 200 on, 100 off, 3 times. Other lengths leave the output as it was; a valid block
  // restarts its clock.
  static void timed(Timed& p_t, const std::vector<uint8_t>& p_d) {
    if (p_d.size() != 5) return;
    p_t.set = true;
    p_t.on = p_d[0] << 8 | p_d[1];
    p_t.off = p_d[2] << 8 | p_d[3];
    p_t.loops = p_d[4];
    p_t.since_us = now_us();
  }

  void show_text(BoardState& p_s, const std::vector<uint8_t>& p_d) {
    if (p_d.size() < 2) return;
    int line = p_d[0] >> 5, col = p_d[0] & 31, blanks = p_d[1] - 0x20;
    if (line < 1 || line > p_s.height || col < 1) return;
    std::string& l = p_s.lines[size_t(line - 1)];
    int at = col - 1;
    for (size_t i = 2; i < p_d.size() && at < p_s.width; ++i) l[size_t(at++)] = char(p_d[i]);
    for (int i = 0; i < blanks && at < p_s.width; ++i) l[size_t(at++)] = ' ';
  }

  // Width and height must be set beforehand, since each line is sized from them; show_text and
  // display_line index on that basis. Address, options, digital inputs and error counters are left
  // alone.
  void reset_board(Board& p_b) {
    BoardState& s = p_b.st;
    s.lines.assign(size_t(s.height), std::string(size_t(s.width), ' '));
    s.cursor_on = false;
    for (auto& i : s.indicator) i = false;
    for (auto& t : s.led) t = Timed{};
    for (auto& t : s.relay) t = Timed{};
    s.buzzer = Timed{};
    s.keychars = false;
    s.broadcasts_held = false;
    s.shut_down = false;
    p_b.queue.clear();
    p_b.typed.clear();
  }

  // A picture shown for a moment only (a success page just before a reboot)
  // must still be seen by a test that polls the display.
  static void remember_picture(Board& p_b) {
    // Only a change of text counts; moving the cursor or switching an output adds no picture.
    // Beyond 256 the oldest is dropped.
    if (!p_b.pictures.empty() && p_b.pictures.back().lines == p_b.st.lines) return;
    p_b.pictures.push_back({now_us(), p_b.st.lines});
    if (p_b.pictures.size() > 256) p_b.pictures.pop_front();
  }

  // Carries out one command on one board. Replies are only queued here, so handle_master can
  // answer the grant once the whole packet has been applied.
  void apply(Board& p_b, const Command& p_c, int p_dest) {
    BoardState& s = p_b.st;
    const auto& d = p_c.data;
    uint8_t code = p_c.code;
    if (code >= kInd1On && code <= kInd3Off) {
      // On and off codes alternate per indicator: 0x25 is 3 past the first, so 3 / 2 picks the
      // second indicator and the odd remainder switches it off.
      s.indicator[(code - kInd1On) / 2] = ((code - kInd1On) % 2) == 0;
    } else if (code >= kLed0 && code < kRelay1) {
      timed(s.led[code - kLed0], d);
    } else if (code >= kRelay1 && code < kBuzzer) {
      timed(s.relay[code - kRelay1], d);
    }
    switch (code) {
      case kBroadcastsOff: s.broadcasts_held = true; break;
      case kBroadcastsOn: s.broadcasts_held = false; break;
      case kStatsRequest: {
        Command c;
        c.code = kStats;
        c.data = {cap(p_b.err485), cap(p_b.errcrc), 0, 0, 0, 0};
        // Asking for the counters clears them, so each answer covers the time since the previous
        // request.
        p_b.err485 = p_b.errcrc = 0;
        p_b.queue.push_back(c);
        break;
      }
      case kKeysOn: s.keychars = true; break;
      case kKeysOff: s.keychars = false; break;
      case kInactiveOn: s.inactive_allowed = true; break;
      case kInactiveOff: s.inactive_allowed = false; break;
      case kDinRequest: p_b.queue.push_back(Command{kDin, {s.din}}); break;
      case kPseudoShutdown:
        s.shut_down = true;
        s.shutdowns++;
        break;
      case kText:
        // Held broadcasts suppress only text sent to address 0; text to the board's own address is
        // still shown.
        if (!(p_dest == 0 && s.broadcasts_held)) show_text(s, d);
        break;
      case kBuzzer: timed(s.buzzer, d); break;
      case kConfig:
        if (!d.empty()) s.options = d[0];
        break;
      case kCursor:
        if (d.size() >= 2) {
          s.cursor_on = d[1] == 2;
          s.cursor_line = d[0] >> 5;
          s.cursor_col = d[0] & 31;
        }
        break;
      case kAddressList: {
        if (d.size() < 10) break;
        int found = 0;
        // The list starts with four serial numbers, low byte first, and the position of the match
        // becomes the address: second place gives address 2. A board that isn't listed loses its
        // address.
        for (int k = 0; k < 4 && !found; ++k)
          if ((d[size_t(2 * k)] | d[size_t(2 * k + 1)] << 8) == s.serial) found = k + 1;
        s.address = found;
        if (found) queue_serial_info(p_b, kAddressOkay);
        break;
      }
      default: break;
    }
  }

  // Takes one framed packet through callback, log, checks, commands and replies. The arrival
  // callback runs before any board has changed.
  void handle_master(const std::vector<uint8_t>& p_bytes) {
    Packet p = decode(p_bytes, true);
    if (arrived) arrived(p);
    log.push_back(p);
    int dest = p.address;
    // Chosen before any command is applied, so a board that gets a new address halfway through
    // still receives the rest of the packet.
    std::vector<size_t> targets;
    for (size_t i = 0; i < boards.size(); ++i) {
      int a = boards[i].st.address;
      if (dest == 0 || (dest == kUnaddressed && a == 0) || (dest >= 1 && dest <= 4 && a == dest))
        targets.push_back(i);
    }
    // One bad checksum or stray 0xFF voids the whole packet: nothing is applied or answered, and
    // the targets count the error for their next statistics reply.
    if (!p.crc_ok || p.has_ff_inside) {
      ++master_errors;
      for (size_t i : targets) ++boards[i].errcrc;
      notify();
      return;
    }
    bool grant = false, reboot = false;
    for (size_t i : targets) {
      for (const auto& c : p.commands) {
        if (c.code == kGrant && dest >= 1 && dest <= 4) grant = true;
        if (c.code == kReboot) reboot = true;
        if (c.code == kSerialRequest && dest == kUnaddressed) {
          int64_t due = now_us() + int64_t(opt.serial_answer_ms) * 1000;
          // Answers are lined up behind the latest one waiting. With an answer time of 10 ms and a
          // delay of 5 ms, three boards answer after about 10, 15 and 20 ms.
          for (const auto& t : serial_replies) due = std::max(due, t.due);
          if (!serial_replies.empty()) due += int64_t(opt.serial_delay_ms) * 1000;
          serial_replies.push_back({due, int(i)});
        }
        apply(boards[i], c, dest);
      }
      // Must come before the reboot below, which blanks the display and would lose a page sent in
      // the same packet.
      remember_picture(boards[i]);
    }
    if (reboot)
      for (size_t i : targets) power_cycle_locked(boards[i]);
    // Answered after all commands, so a statistics request in the same packet can be met by this
    // very grant if nothing older is queued.
    if (grant)
      for (size_t i : targets) answer_grant(boards[i]);
    update_lines();
    notify();
  }

  // Brings the board back without an address and with its boot flag set. Callers must run
  // update_lines afterwards, because the address and queue have changed.
  void power_cycle_locked(Board& p_b) {
    reset_board(p_b);
    p_b.st.address = 0;
    p_b.st.options = -1;
    p_b.booted = true;
    ++p_b.st.reboots;
    remember_picture(p_b);
  }

  void run_timers() {
    int64_t now = now_us();
    bool any = false;
    for (size_t i = 0; i < serial_replies.size();) {
      if (serial_replies[i].due <= now) {
        Board& b = boards[size_t(serial_replies[i].board)];
        // Checked again when due: a board that was given an address or silenced in the meantime
        // stays quiet.
        if (b.st.address == 0 && !b.silent) queue_serial_info(b, kUnknownSerial);
        serial_replies.erase(serial_replies.begin() + long(i));
        any = true;
      } else {
        ++i;
      }
    }
    if (any) notify();
  }

  void loop() {
    while (!stop) {
      struct pollfd pfd = {fd, POLLIN, 0};
      // Waits without the lock so the public calls can get in. The 5 ms limit keeps timers,
      // stalled packets and the stop flag attended to on an idle bus.
      int r = poll(&pfd, 1, 5);
      std::lock_guard<std::mutex> lock(m);
      if (r > 0 && (pfd.revents & POLLIN)) read_bus();
      else if (!rx.empty()) process_rx();
      run_timers();
    }
  }

  // The reference may be used only while m is held, as adding a board can move the vector's
  // contents.
  Board& at(int p_board) {
    if (p_board < 0 || size_t(p_board) >= boards.size()) throw std::out_of_range("simboard: no such board");
    return boards[size_t(p_board)];
  }

  // Takes m itself, so callers must have released it; the mutex is not recursive.
  void queue_event(int p_board, Command p_c) {
    std::lock_guard<std::mutex> lock(m);
    at(p_board).queue.push_back(std::move(p_c));
    update_lines();
    notify();
  }

  Command card_command(int p_reader, int p_type, uint64_t p_bits, int p_card_bits) const {
    int slots = 0;
    std::vector<uint8_t> packed = pack_wiegand(p_bits, p_card_bits, &slots);
    return wiegand_command(p_reader, p_type, slots, packed);
  }

  // The legacy form puts the reader into the code, so reader 2 becomes 0x44 and the data starts
  // with the slot count. Other data types and readers need the general form, which names both.
  Command wiegand_command(int p_reader, int p_type, int p_slots, const std::vector<uint8_t>& p_packed) const {
    Command c;
    if (opt.legacy_cards && p_type == 0 && p_reader >= 1 && p_reader <= 3) {
      c.code = uint8_t(kWiegand1 + p_reader - 1);
      c.data = {uint8_t(p_slots)};
    } else {
      c.code = kWiegand;
      c.data = {uint8_t(p_type), uint8_t(p_reader), uint8_t(p_slots)};
    }
    c.data.insert(c.data.end(), p_packed.begin(), p_packed.end());
    return c;
  }
};

Bus::Bus() : Bus(Options{}) {}

Bus::Bus(const Options& p_options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = p_options;
  // A descriptor passed in stays the caller's; the destructor closes only one opened here.
  if (p_options.master_fd >= 0) impl_->fd = p_options.master_fd;
  else impl_->open_pty();
  int flags = fcntl(impl_->fd, F_GETFL);
  // Reads and writes happen with m held, so they must not block.
  fcntl(impl_->fd, F_SETFL, flags | O_NONBLOCK);
  impl_->setup_lines();
  // Started last, because the loop uses the descriptor and the line directories straight away.
  impl_->worker = std::thread([this] { impl_->loop(); });
}

Bus::~Bus() {
  impl_->stop = true;
  // The worker must be gone before the descriptor it polls is closed.
  if (impl_->worker.joinable()) impl_->worker.join();
  if (impl_->own_fd) {
    if (!impl_->link.empty()) unlink(impl_->link.c_str());
    close(impl_->fd);
    if (impl_->slave_keep >= 0) close(impl_->slave_keep);
  }
}

// Returns the 0-based board number, or -1 when four exist. An address outside 1 to 4 means none,
// and an unusable width or height falls back to 20 or 4.
int Bus::add_board(uint16_t p_serial, int p_address, int p_width, int p_height) {
  std::lock_guard<std::mutex> lock(impl_->m);
  if (impl_->boards.size() >= 4) return -1;
  Board b;
  b.st.serial = p_serial;
  b.st.address = (p_address >= 1 && p_address <= 4) ? p_address : 0;
  b.st.width = p_width > 0 && p_width <= 40 ? p_width : 20;
  b.st.height = p_height > 0 && p_height <= 4 ? p_height : 4;
  impl_->reset_board(b);
  impl_->remember_picture(b);
  impl_->boards.push_back(std::move(b));
  impl_->update_lines();
  impl_->notify();
  return int(impl_->boards.size()) - 1;
}

int Bus::board_by_serial(uint16_t p_serial) const {
  std::lock_guard<std::mutex> lock(impl_->m);
  for (size_t i = 0; i < impl_->boards.size(); ++i)
    if (impl_->boards[i].st.serial == p_serial) return int(i);
  return -1;
}

int Bus::board_by_address(int p_address) const {
  std::lock_guard<std::mutex> lock(impl_->m);
  for (size_t i = 0; i < impl_->boards.size(); ++i)
    if (impl_->boards[i].st.address == p_address) return int(i);
  return -1;
}

void Bus::present_card(int p_board, int p_reader, uint64_t p_bits, int p_card_bits) {
  impl_->queue_event(p_board, impl_->card_command(p_reader, 0, p_bits, p_card_bits));
}

void Bus::present_wiegand_raw(int p_board, int p_reader, int p_slots, const std::vector<uint8_t>& p_packed,
                              int p_data_type) {
  impl_->queue_event(p_board, impl_->wiegand_command(p_reader, p_data_type, p_slots, p_packed));
}

// With keychars on, each key is sent at once as data type 1. Otherwise digits gather until '#': 1,
// 2, # sends 12, and '#' alone sends 0.
void Bus::press_key(int p_board, char p_key) {
  std::unique_lock<std::mutex> lock(impl_->m);
  Board& b = impl_->at(p_board);
  if (b.st.keychars) {
    lock.unlock();
    impl_->queue_event(p_board, impl_->card_command(kKeypadReader, 1, uint8_t(p_key), 32));
    return;
  }
  if (p_key >= '0' && p_key <= '9') {
    // Further digits are ignored; nine always fit into 32 bits.
    if (b.typed.size() < 9) b.typed += p_key;
    return;
  }
  if (p_key == '*') {
    b.typed.clear();
    return;
  }
  if (p_key != '#') return;
  uint32_t number = b.typed.empty() ? 0 : uint32_t(std::stoul(b.typed));
  b.typed.clear();
  lock.unlock();
  type_number(p_board, number);
}

void Bus::type_number(int p_board, uint32_t p_number) {
  impl_->queue_event(p_board, impl_->card_command(kKeypadReader, 0, p_number, 32));
}

void Bus::press_menu_key(int p_board) {
  impl_->queue_event(p_board, impl_->card_command(kKeypadReader, 2, 0, 32));
}

void Bus::set_digital_inputs(int p_board, uint8_t p_bits) {
  {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->at(p_board).st.din = p_bits;
  }
  impl_->queue_event(p_board, Command{kDin, {p_bits}});
}

void Bus::ask_shutdown(int p_board) { impl_->queue_event(p_board, Command{kShutdownRequest, {}}); }

// Replaces a raw reply not yet sent, and raises the board's line even if its queue is empty.
void Bus::inject_reply(int p_board, const std::vector<uint8_t>& p_bytes) {
  std::lock_guard<std::mutex> lock(impl_->m);
  Board& b = impl_->at(p_board);
  b.raw_reply = p_bytes;
  b.has_raw = true;
  impl_->update_lines();
  impl_->notify();
}

// Sends straight away without waiting for a grant, and no board's queue is touched.
void Bus::transmit(const std::vector<uint8_t>& p_bytes) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->send(p_bytes);
  impl_->notify();
}

void Bus::drop_pending(int p_board) {
  std::lock_guard<std::mutex> lock(impl_->m);
  Board& b = impl_->at(p_board);
  b.queue.clear();
  b.has_raw = false;
  impl_->update_lines();
  impl_->notify();
}

void Bus::inject_bad_crc(int p_board) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->at(p_board).bad_crc = true;
}

void Bus::set_silent(int p_board, bool p_silent) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->at(p_board).silent = p_silent;
}

void Bus::power_cycle(int p_board) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->power_cycle_locked(impl_->at(p_board));
  impl_->update_lines();
  impl_->notify();
}

// Returns a copy; pending is filled in here from the queue and the raw reply.
BoardState Bus::state(int p_board) const {
  std::lock_guard<std::mutex> lock(impl_->m);
  const Board& b = impl_->at(p_board);
  BoardState s = b.st;
  s.pending = int(b.queue.size()) + (b.has_raw ? 1 : 0);
  return s;
}

std::vector<Picture> Bus::pictures(int p_board) const {
  std::lock_guard<std::mutex> lock(impl_->m);
  const auto& p = impl_->at(p_board).pictures;
  return {p.begin(), p.end()};
}

std::vector<Packet> Bus::log() const {
  std::lock_guard<std::mutex> lock(impl_->m);
  return impl_->log;
}

std::vector<Packet> Bus::master_packets() const {
  std::lock_guard<std::mutex> lock(impl_->m);
  std::vector<Packet> out;
  for (const auto& p : impl_->log)
    if (p.from_master) out.push_back(p);
  return out;
}

void Bus::clear_log() {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->log.clear();
}

// The predicate is tried at once and after each notification, with m held, so it must not call
// locking Bus methods. On timeout the result is whatever it returns then.
bool Bus::wait_for(const std::function<bool(const std::vector<Packet>&)>& p_pred, int p_timeout_ms) const {
  std::unique_lock<std::mutex> lock(impl_->m);
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(p_timeout_ms), [&] { return p_pred(impl_->log); });
}

int Bus::master_errors() const {
  std::lock_guard<std::mutex> lock(impl_->m);
  return impl_->master_errors;
}

void Bus::on_change(std::function<void()> p_fn) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->changed = std::move(p_fn);
}

void Bus::on_master_packet(std::function<void(const Packet&)> p_fn) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->arrived = std::move(p_fn);
}

std::string Bus::render(int p_board) const {
  // Works on a copy, so the lock is not held while the text is built. The heading counts boards
  // from 1, the parameter from 0.
  BoardState s = state(p_board);
  char head[160];
  std::snprintf(head, sizeof head, "Board %d  serial %u  address %s  %d event(s) to send%s%s%s\n", p_board + 1,
                unsigned(s.serial), s.address ? std::to_string(s.address).c_str() : "none", s.pending,
                s.shut_down ? "  shut down" : "", s.quiet() ? "  quiet" : "",
                s.broadcasts_held ? "  own text only" : "");
  std::string out = head;
  std::string rule = "+" + std::string(size_t(s.width), '-') + "+\n";
  out += rule;
  for (int i = 0; i < s.height; ++i) out += "|" + display_line(s, i) + "|\n";
  out += rule;
  int64_t now = now_us();
  auto timed = [now](const char* p_name, const Timed& p_t) {
    return std::string(" ") + p_name + (p_name[0] ? " " : "") + output_state(p_t, now);
  };
  out += "Ind:";
  for (int i = 0; i < 3; ++i) out += std::string(" ") + char('1' + i) + (s.indicator[i] ? "=on" : "=off");
  out += "  Keys: " + std::string(s.keychars ? "one by one" : "numbers");
  char din[32];
  std::snprintf(din, sizeof din, "  DIN: 0x%02X\n", s.din);
  out += din;
  out += "LEDs:" + timed("0", s.led[0]) + timed("1", s.led[1]) + timed("2", s.led[2]);
  out += "  Relays:" + timed("1", s.relay[0]) + timed("2", s.relay[1]) + timed("3", s.relay[2]);
  out += "  Buzzer:" + timed("", s.buzzer) + "\n";
  return out;
}

}  // namespace simboard
