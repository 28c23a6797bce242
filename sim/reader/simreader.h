// Simulated reader units on pseudo-terminals.  A Device owns one pty whose
// slave side is linked at ROOT + link path (for example /dev/ttyS0 or
// /dev/vcom0) and runs the unit's side on its own thread: it parses what
// the driver writes, answers as the unit would, and offers knobs to make it
// misbehave.  A link path needs a path root (the constructor throws
// without one, so the machine's own devices are never touched).  Models of the other unit families derive from Device the way
// Fs83 does.
#pragma once
#include <termios.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace simreader {

using Bytes = std::vector<uint8_t>;

class Device {
 public:
  explicit Device(const std::string& p_link_abs);
  virtual ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Path of the link (under the current root) and of the slave device.
  const std::string& link_path() const { return link_; }
  const std::string& slave_name() const { return slave_; }
  // Line settings the driver applied (read on the master side).
  struct termios line() const;
  // Baud of those settings; 0 when not one of the usual speeds.
  int baud() const;

  // Knobs shared by every model.
  void set_silent(bool p_on);                   // parse and log, never answer
  void silence_next(int p_count);               // drop the next p_count replies
  void delay_next(int p_ms);                    // hold the next reply back
  void split_next(std::vector<size_t> p_pieces, int p_gap_ms);  // next reply in pieces
  void corrupt_next();                          // next reply with a wrong check value
  void mangle_next(std::function<void(Bytes&)> p_fn);  // rewrite the next reply
  void set_streaming(bool p_on);                // send filler bytes without pause
  void inject(const Bytes& p_bytes);            // write bytes now, unasked
  size_t bytes_received() const;

 protected:
  // Starts the unit's thread; the derived constructor calls it last, the
  // derived destructor calls stop() first.
  void start();
  void stop();
  // Called on the unit's thread with every chunk that arrives.
  virtual void on_bytes(const uint8_t* p_bytes, size_t p_len) = 0;
  // Make the framing's check value wrong.
  virtual void corrupt(Bytes& p_reply) = 0;
  // Queue a reply; the knobs decide how (and whether) it goes out.
  void send_reply(Bytes p_reply);
  // Queue bytes to go out p_ms after what is queued before them (no knobs).
  void send_later(Bytes p_bytes, int p_ms);

  mutable std::mutex mu_;

 private:
  struct Outgoing {
    Bytes bytes;
    int delay_ms = 0;
    std::vector<size_t> pieces;
    int gap_ms = 0;
  };
  void run();
  void write_all(const uint8_t* p_bytes, size_t p_len);

  std::string link_;
  std::string slave_;
  int master_ = -1;
  int slave_keep_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> streaming_{false};
  std::atomic<size_t> received_{0};
  // Guarded by mu_.
  bool silent_ = false;
  int silence_count_ = 0;
  int delay_ms_ = 0;
  std::vector<size_t> pieces_;
  int gap_ms_ = 0;
  bool corrupt_ = false;
  std::function<void(Bytes&)> mangle_;
  std::deque<Outgoing> out_;
};

// An FS83 fingerprint unit: 13-byte packets, its own user store, matching
// on the unit.  Fingers are prints (byte strings); a user's stored template
// is the print it was enrolled or loaded with, and a finger matches a user
// when its print equals that template.
class Fs83 : public Device {
 public:
  struct Request {
    uint8_t cmd = 0;
    int32_t param1 = 0;
    int32_t param2 = 0;
    uint8_t flag = 0;
    bool checksum_ok = true;
    Bytes data;  // template bytes that followed an upload command
  };
  struct User {
    uint32_t id = 0;
    uint32_t idhigh = 0;
    uint8_t flags = 0;
    Bytes tmpl;
  };

  explicit Fs83(const std::string& p_link_abs = "/dev/ttyS0");
  ~Fs83() override;

  // A print of p_len bytes made from p_seed (different seeds, different prints).
  static Bytes print(int p_seed, size_t p_len = 498);

  // The unit.
  void set_version(int p_major, int p_minor, int p_hw_major = 1, int p_hw_minor = 0);
  void set_capacity(size_t p_users);  // 'A' answers "no free space" beyond it
  void add_user(uint32_t p_id, const Bytes& p_tmpl, uint8_t p_flags = 5, uint32_t p_idhigh = 0);
  std::vector<User> users() const;
  std::optional<User> user(uint32_t p_id) const;

  // The finger on the sensor.
  void place_finger(const Bytes& p_print);
  void place_user_finger(uint32_t p_id);  // the finger of a stored user
  void place_unknown_finger();
  void place_bad_finger();                // processing answers "bad image"
  void lift_finger();
  // A cooperative person: lifts the finger after each kept sample and puts
  // it back once the unit has seen it lifted.
  void set_cooperative(bool p_on);

  // Answer the next p_times requests of command p_cmd with p_status alone
  // (nothing else happens for them); a negative status answers nothing.
  void next_status(uint8_t p_cmd, int p_status, int p_times = 1);

  // The next p_times template reads ('T') send the stored template with its
  // last byte changed, in a well-formed reply.
  void damage_reads(int p_times);

  // Decoded requests, oldest first.
  std::vector<Request> requests() const;
  int count(uint8_t p_cmd) const;
  void clear_requests();

 protected:
  void on_bytes(const uint8_t* p_bytes, size_t p_len) override;
  void corrupt(Bytes& p_reply) override;

 private:
  void handle(const Request& p_req);
  void reply(uint8_t p_cmd, uint8_t p_status, int32_t p_param1 = 0, int32_t p_param2 = 0,
             const Bytes* p_data = nullptr);
  User* find(uint32_t p_id, uint32_t p_idhigh = 0);
  int damage_reads_ = 0;

  Bytes in_;
  std::optional<Request> upload_;  // an upload command awaiting its data
  int version_major_ = 2;
  int version_minor_ = 7;
  int hw_major_ = 1;
  int hw_minor_ = 0;
  size_t capacity_ = 100;
  std::vector<User> users_;
  std::optional<Bytes> finger_;
  bool bad_finger_ = false;
  bool cooperative_ = false;
  bool replace_after_lift_ = false;
  Bytes lifted_print_;
  std::optional<Bytes> image_;
  bool image_bad_ = false;
  std::optional<Bytes> processed_;
  std::map<int, Bytes> samples_;
  std::optional<Bytes> pending_;  // template received by an upload
  std::map<uint8_t, std::pair<int, int>> forced_;
  std::vector<Request> log_;
};

// A Virdi unit: 20-byte headers with a data part for templates.  Its
// users' templates carry the user id in their first four bytes (a stored
// template names its own user); a finger matches a user when its print
// equals the rest of the template.  With auto-sensing on, a finger laid on
// the sensor is identified at once and reported unasked.
class Virdi : public Device {
 public:
  struct Request {
    uint8_t cmd = 0;
    int32_t wparam = 0;
    int32_t param1 = 0;
    int32_t param2 = 0;
    bool checksum_ok = true;  // header and data sums
    Bytes data;
    Bytes bytes;  // the whole request as received
  };

  explicit Virdi(const std::string& p_link_abs = "/dev/ttyS0");
  ~Virdi() override;

  // A template for user p_id made of p_print.
  static Bytes make_template(uint32_t p_id, const Bytes& p_print);

  void set_version(int p_major, int p_minor);
  void set_capacity(size_t p_users);  // 'q' answers 9 beyond it
  void add_user(uint32_t p_id, const Bytes& p_print);
  std::optional<Bytes> user_template(uint32_t p_id) const;
  size_t user_count() const;
  int setting(int p_number) const;  // -1 never set

  // The finger on the sensor.
  void place_finger(const Bytes& p_print);
  void place_user_finger(uint32_t p_id);
  void lift_finger();
  // An identify report sent now, as the unit would on its own.
  void report(int p_status, uint32_t p_id = 0);

  // The next first capture answers p_status first (5 or 22: still working)
  // and its final answer p_ms later.
  void interim_next(int p_status, int p_ms);
  // The next reply is preceded by a reply to command p_cmd.
  void other_reply_first(uint8_t p_cmd);
  // Answer the next p_times requests of p_cmd with p_status alone; a
  // negative status answers nothing.
  void next_status(uint8_t p_cmd, int p_status, int p_times = 1);

  std::vector<Request> requests() const;
  int count(uint8_t p_cmd) const;
  void clear_requests();

 protected:
  void on_bytes(const uint8_t* p_bytes, size_t p_len) override;
  void corrupt(Bytes& p_reply) override;

 private:
  void handle(const Request& p_req);
  void reply(uint8_t p_cmd, int p_status, int32_t p_param1 = 0, int32_t p_param2 = 0,
             const Bytes* p_data = nullptr);
  void capture_done(uint8_t p_cmd, int32_t p_id);
  std::optional<uint32_t> match(const Bytes& p_print) const;
  void identify_now();

  Bytes in_;
  int major_ = 3;
  int minor_ = 1;
  size_t capacity_ = 1000;
  std::map<uint32_t, Bytes> users_;
  std::map<int, int> settings_;
  std::optional<Bytes> finger_;
  std::optional<std::pair<uint8_t, int32_t>> capture_;  // awaiting a finger
  Bytes first_capture_;
  int interim_status_ = 0;
  int interim_ms_ = 0;
  int other_first_ = -1;
  std::map<uint8_t, std::pair<int, int>> forced_;
  std::vector<Request> log_;
};

// A GTM5 unit: 12-byte command and acknowledgement packets, data packets
// for device information and templates.  It stores 502-byte records (the
// data packet less its checksum) under ids; a finger matches an id when
// its print equals the record's 498 bytes behind the header.
class Gtm5 : public Device {
 public:
  struct Request {
    uint16_t cmd = 0;       // 0 for a data packet
    uint32_t param = 0;
    bool data = false;
    bool checksum_ok = true;
    Bytes bytes;            // the whole packet as received
  };

  explicit Gtm5(const std::string& p_link_abs = "/dev/ttyS0");
  ~Gtm5() override;

  static Bytes print(int p_seed);  // 498 bytes
  void set_firmware(uint32_t p_version);
  void add_user(uint32_t p_id, const Bytes& p_print);
  std::optional<Bytes> record(uint32_t p_id) const;  // 502 bytes
  size_t user_count() const;

  void place_finger(const Bytes& p_print);
  void place_user_finger(uint32_t p_id);
  void lift_finger();
  // Lifts the finger after each enrolment sample and presses it again
  // once the unit has seen it lifted.
  void set_cooperative(bool p_on);
  // Refuse the next p_times commands p_cmd with p_code; code 0 answers
  // nothing at all.
  void next_nack(uint16_t p_cmd, uint32_t p_code, int p_times = 1);
  // The next data packet the unit sends carries a checksum off by one.
  void corrupt_next_data();

  std::vector<Request> requests() const;
  int count(uint16_t p_cmd) const;
  void clear_requests();

 protected:
  void on_bytes(const uint8_t* p_bytes, size_t p_len) override;
  void corrupt(Bytes& p_reply) override;

 private:
  void handle(const Request& p_req);
  void ack(uint32_t p_param);
  void nack(uint32_t p_code);
  void data_packet(const Bytes& p_payload);
  std::optional<uint32_t> match(const Bytes& p_print) const;

  Bytes in_;
  uint32_t firmware_ = 0x10200003;
  std::map<uint32_t, Bytes> users_;  // 498-byte prints
  std::optional<Bytes> finger_;
  std::optional<Bytes> image_;
  bool cooperative_ = false;
  bool lifted_once_ = false;
  Bytes lifted_print_;
  uint32_t enrolling_ = 0;
  int samples_ = 0;
  std::optional<uint32_t> writing_;  // a write awaiting its data packet
  bool corrupt_data_ = false;
  std::map<uint16_t, std::pair<uint32_t, int>> forced_;
  std::vector<Request> log_;
};

// A serial barcode reader: writes codes, nothing is read back.
class Barcode : public Device {
 public:
  explicit Barcode(const std::string& p_link_abs = "/dev/ttyS0");
  ~Barcode() override;
  // Writes p_text, whole or in pieces p_gap_ms apart.
  void write_code(const std::string& p_text, std::vector<size_t> p_pieces = {}, int p_gap_ms = 0);

 protected:
  void on_bytes(const uint8_t*, size_t) override {}
  void corrupt(Bytes&) override {}
};

// A PolyComp LED display: decodes the static and the GTXC framing.
class Display : public Device {
 public:
  struct Frame {
    bool gtxc = false;
    std::string text;      // the text (static) or the whole text field (GTXC)
    bool checksum_ok = false;
    Bytes bytes;
  };
  explicit Display(const std::string& p_link_abs = "/dev/ttyS0");
  ~Display() override;
  std::vector<Frame> frames() const;
  size_t junk() const;  // bytes that fitted no frame
  void clear();

 protected:
  void on_bytes(const uint8_t* p_bytes, size_t p_len) override;
  void corrupt(Bytes&) override {}

 private:
  Bytes in_;
  std::vector<Frame> frames_;
  size_t junk_ = 0;
};

}  // namespace simreader
