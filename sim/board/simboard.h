// Simulated daughterboard firmware: up to four boards on one RS-485 bus.
//
// The bus is the master side of a pseudo-terminal whose slave is linked at
// ROOT/dev/ttyS2 (or a descriptor the caller owns); each board's
// request-to-talk line is the sysfs value file the GPIO library reads
// (ROOT/sys/class/gpio/pioC0/value for address 1 .. pioC3 for 4, pioC4 for
// boards without an address).  The firmware frames the master's packets by
// their lengths, checks every CRC with its own bitwise CRC-8, keeps what a
// person would see on each board, and answers a grant with exactly one
// packet.  A worker thread does the talking; every call here is thread-safe.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace simboard {

// Bitwise CRC-8 of the bus (reflected polynomial 0x8C), starting at p_seed.
uint8_t crc8(uint8_t p_seed, const uint8_t* p_data, size_t p_len);

// One command of a packet: code plus data (no data for codes with bit 0x20).
struct Command {
  uint8_t code = 0;
  std::vector<uint8_t> data;
};

// A whole packet with correct CRCs; p_address_byte is 0x80|addr from a
// board, 0x40|addr from the master.
std::vector<uint8_t> build_packet(uint8_t p_address_byte, const std::vector<Command>& p_commands);

// Wiegand slots as a board sends them: leading parity, the card bits (most
// significant first, 7 per byte, bit 7 of every byte 0) and trailing parity.
// Returns the slot count in *p_slots and the packed bytes (count / 8 + 1).
std::vector<uint8_t> pack_wiegand(uint64_t p_bits, int p_card_bits, int* p_slots);

// A timed output (LED, relay, buzzer): the last block the master sent
// (times taken as milliseconds; loops 0 repeats until the next block).
struct Timed {
  bool set = false;
  int on = 0, off = 0, loops = 0;
  int64_t since_us = 0;  // steady clock, when the block arrived
};

// The output as it is at p_now_us: "off", "on", "blinking", or "on 2.4s" /
// "blink 1.2s" with the time left of the pulse or pattern.
std::string output_state(const Timed& p_t, int64_t p_now_us);
// The steady clock in microseconds, as Timed::since_us counts.
int64_t steady_us();
// True while the output's state changes with time (a pulse or pattern runs).
bool output_running(const Timed& p_t, int64_t p_now_us);

// What a person would see on one board.
struct BoardState {
  uint16_t serial = 0;
  int address = 0;  // 0 = none yet
  int width = 20, height = 4;
  std::vector<std::string> lines;  // height lines of width characters
  bool cursor_on = false;
  int cursor_line = 0, cursor_col = 0;
  bool indicator[3] = {false, false, false};
  Timed led[3], relay[3], buzzer;
  bool keychars = false;         // keys one by one (else whole numbers)
  bool broadcasts_held = false;  // ignores broadcast display text
  bool inactive_allowed = true;
  int options = -1;  // last configuration byte, -1 none yet
  bool quiet() const { return options > 0 && (options & 1); }
  bool shut_down = false;  // pseudo-shutdown received
  int shutdowns = 0;       // pseudo-shutdowns received
  uint8_t din = 0;
  int reboots = 0;
  int confirmations = 0;  // address confirmations sent
  int pending = 0;        // events waiting for a grant
};

// Display line p_line (0-based) as shown: unprintable bytes as '?', the
// cursor as '_'.
std::string display_line(const BoardState& p_s, int p_line);

// One packet seen on the bus, decoded.
struct Packet {
  int64_t us = 0;           // monotonic microseconds (steady clock)
  bool from_master = true;  // false: a board sent it
  std::vector<uint8_t> bytes;
  int address = -1;  // low bits of the address byte
  std::vector<Command> commands;
  bool crc_ok = true;        // every command's CRC matched
  bool has_ff_inside = false;  // a 0xFF byte after the start byte
  std::string hex() const;   // "FF 41 21 36 A5"
  bool has(uint8_t p_code) const;
  const Command* find(uint8_t p_code) const;
};

// What a board's display showed from a moment on.
struct Picture {
  int64_t us = 0;  // steady clock, as Packet::us
  std::vector<std::string> lines;
};

class Bus {
 public:
  struct Options {
    std::string port = "/dev/ttyS2";  // linked under the path root
    int master_fd = -1;               // use this descriptor instead (not owned)
    int serial_delay_ms = 100;        // gap between unaddressed boards' serial replies
    int serial_answer_ms = 0;         // the first serial reply this long after the request
    bool legacy_cards = false;        // cards as 'C'/'D'/'E' instead of 'W'
  };
  Bus();
  explicit Bus(const Options& p_options);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A board with a serial.  p_address 1-4 starts it as already addressed
  // (as after an address list); 0 starts it without an address, raising the
  // shared line.  Returns the board's index (0, 1, ...), -1 when four exist.
  int add_board(uint16_t p_serial, int p_address = 0, int p_width = 20, int p_height = 4);
  // Index of the board with this serial, -1 none.
  int board_by_serial(uint16_t p_serial) const;
  int board_by_address(int p_address) const;

  // Input events; each is queued and reported on the next grants, one
  // packet per grant, the request line raised while any is queued.
  void present_card(int p_board, int p_reader, uint64_t p_bits, int p_card_bits);
  // A card command with exact slot count and packed bytes.
  void present_wiegand_raw(int p_board, int p_reader, int p_slots, const std::vector<uint8_t>& p_packed,
                           int p_data_type = 0);
  // A key: sent one by one in key mode; otherwise collected until '#', which
  // sends the collected digits as one whole number (a lone '#' sends 0).
  void press_key(int p_board, char p_key);
  // A whole number as typed (32 card bits, data type 0).
  void type_number(int p_board, uint32_t p_number);
  // The menu key: a keypad card command of data type 2 with value 0.
  void press_menu_key(int p_board);
  void set_digital_inputs(int p_board, uint8_t p_bits);
  void ask_shutdown(int p_board);
  // The next grant is answered with exactly these bytes.
  void inject_reply(int p_board, const std::vector<uint8_t>& p_bytes);
  // The next reply goes out with its last CRC byte wrong.
  void inject_bad_crc(int p_board);
  // Bytes on the bus right now, as if a board sent them unasked (split
  // packets, noise).
  void transmit(const std::vector<uint8_t>& p_bytes);
  // Forgets the board's queued events (its line drops).
  void drop_pending(int p_board);
  // A silent board ignores grants (its line stays as it is).
  void set_silent(int p_board, bool p_silent);
  // Power cycle: display cleared, address lost, shared line raised.
  void power_cycle(int p_board);

  BoardState state(int p_board) const;
  // Every picture the board's display showed after a master packet or a
  // power cycle, oldest first (the last 256).
  std::vector<Picture> pictures(int p_board) const;
  std::vector<Packet> log() const;
  std::vector<Packet> master_packets() const;
  void clear_log();
  // Wait until p_pred(log) holds or p_timeout_ms passes.
  bool wait_for(const std::function<bool(const std::vector<Packet>&)>& p_pred, int p_timeout_ms) const;
  // Master packets that broke a board rule (bad CRC, bad framing).
  int master_errors() const;
  // Called (from the worker thread) after every change of board state.
  void on_change(std::function<void()> p_fn);
  // Called (from the worker thread, the bus locked: no calls back into the
  // Bus) with each packet of the master the moment it arrives, before the
  // boards act on it.
  void on_master_packet(std::function<void(const Packet&)> p_fn);
  // Text picture of one board (display, outputs), for people.
  std::string render(int p_board) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace simboard
