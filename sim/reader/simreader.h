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

}  // namespace simreader
