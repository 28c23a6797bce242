// A simulated Lumidigm unit: V100 packets carried as XMODEM transfers on a
// serial pty (its own bitwise CRC-16 and its own reading of the transfer),
// or as 12-byte-header blocks on the USB virtual port (a link path holding
// "vcom").  It keeps a user store in database groups, runs operations that
// GET_OP_STATUS reports on, and has knobs for the faults a real line shows.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simreader.h"

namespace simreader {

class Lumidigm : public Device {
 public:
  struct Request {
    uint32_t cmd = 0;
    uint16_t arg = 0;
    Bytes payload;
    int baud = 0;  // line speed the request came at (0 on USB)
  };
  enum class Finger { none, known, unknown, spoof, latent };

  // Reply code of error replies.
  static constexpr uint32_t kErrorReply = 0xFF;

  explicit Lumidigm(const std::string& p_link_abs = "/dev/ttyS0");
  ~Lumidigm() override;

  static uint16_t crc16(const uint8_t* p_bytes, size_t p_len);
  // A template of p_len bytes made from p_seed.
  static Bytes make_template(int p_seed, size_t p_len = 400);
  // A user record (44-byte header, then the template) as the unit holds it.
  static Bytes user_record(int32_t p_id, const Bytes& p_tmpl, uint32_t p_group = 1);

  // The line: the unit talks at one speed and ignores transfers at others.
  void set_speed(int p_baud);
  int speed() const;
  void set_refuse_baud_change(bool p_on);
  void set_firmware(int p_firmware, int p_hardware = 3);

  // Store.
  void add_user(int32_t p_id, const Bytes& p_tmpl, uint32_t p_group = 1);
  std::vector<int32_t> users(uint32_t p_group = 1) const;
  std::optional<Bytes> record(int32_t p_id, uint32_t p_group = 1) const;
  std::set<uint32_t> groups() const;
  void create_group(uint32_t p_group);
  void set_db_loaded(bool p_on);  // identification needs the working db loaded
  bool db_loaded() const;
  Bytes command_block() const;  // as last written by SET_CMD
  Bytes parameters() const;     // as last written by SET_ID_PARAMETERS
  std::map<uint16_t, uint32_t> options() const;
  uint8_t gpio() const;

  // The finger on the sensor.
  void place_known(int32_t p_id, int32_t p_id_score = 45000, int32_t p_spoof_score = 3);
  void place_unknown(int32_t p_spoof_score = 3);
  void place_spoof();
  void place_latent();
  void lift();
  // Status polls an operation stays in progress before it ends (default 1).
  void set_op_polls(int p_polls);
  // No finger within this time ends an operation with a capture time-out.
  void set_capture_timeout_ms(int p_ms);
  void set_image(Bytes p_image);  // WSQ image of the last enrolment

  // Faults (each for the next p_times occasions).
  void refuse_announce(int p_times = 1);   // never answer the terminal's NAK NAK
  void cancel_announce(int p_times = 1);   // answer it with CAN
  void checksum_mode(bool p_on);           // answer NAK NAK with NAK: checksum blocks
  void nak_frame(int p_index, int p_times = 1);     // NAK the terminal's frame p_index (1-based)
  void bad_crc_frame(int p_index, int p_times = 1); // our frame p_index goes out with a bad CRC
  void repeat_frame(int p_index);          // our frame p_index goes out twice
  // The next p_times replies of p_cmd break off: CAN instead of the first
  // frame (serial), a block too short for a reply (USB).
  void cancel_reply(uint32_t p_cmd, int p_times = 1);
  void lose_eot_ack(int p_times = 1);      // the terminal's EOT is not acknowledged
  void no_reply(uint32_t p_cmd, int p_times = 1);   // request taken, reply never announced
  void error_reply(uint32_t p_cmd, uint16_t p_arg, int p_times = 1);
  // Rewrite the next reply packet of p_cmd before it is framed.
  void mangle_reply(uint32_t p_cmd, std::function<void(Bytes&)> p_fn);
  // GET_OP_STATUS answers these (command, mode, parameter, acquisition) first.
  void queue_status(uint32_t p_cmd, uint32_t p_mode, uint32_t p_param, uint32_t p_acq = 99);
  void set_relink_delay_ms(int p_ms);      // USB: link gone this long after RESET

  // Decoded requests, oldest first; frames the terminal sent that failed
  // the unit's check.
  std::vector<Request> requests() const;
  std::vector<uint32_t> commands() const;
  int count(uint32_t p_cmd) const;
  void clear_requests();
  int bad_frames() const;
  int resets() const;

 protected:
  void on_bytes(const uint8_t* p_bytes, size_t p_len) override;
  void corrupt(Bytes& p_reply) override;

 private:
  enum class Rx { idle, receiving, announced, sending, eot };
  struct Op {
    uint32_t cmd = 0;
    uint32_t mode = 0;
    uint32_t param = 0;
    uint32_t acq = 99;
    int polls = 0;
    int sample = 0;
    int64_t started_ms = 0;
    Bytes record;  // enrolment: the user record to store
  };
  struct Status {
    uint32_t cmd, mode, param, acq;
  };
  struct Result {
    int32_t id = 0;
    int32_t score = 0;
    int32_t spoof = 0;
  };

  void serial_byte(uint8_t p_b);
  void frame_in();
  void usb_bytes();
  void packet_in(const Bytes& p_packet, int p_baud);
  void reply_out(Bytes p_packet);
  void send_frame();
  void out(std::initializer_list<uint8_t> p_bytes);
  Bytes handle(const Request& p_req);
  Bytes answer(uint32_t p_cmd, const Bytes& p_payload = {}, uint16_t p_arg = 0) const;
  Bytes start_op(const Request& p_req, Op p_op);
  Bytes op_status();
  void step_op();
  void finish_identify();
  bool busy() const;
  std::map<std::string, Bytes>* db(uint32_t p_group);
  static bool take(std::map<uint32_t, int>& p_knob, uint32_t p_key);
  static bool take_count(int& p_knob);

  bool usb_ = false;
  Rx rx_ = Rx::idle;
  int naks_ = 0;
  bool crc_mode_ = true;
  Bytes frame_;
  Bytes packet_;
  int frames_in_ = 0;
  int rx_baud_ = 0;
  Bytes reply_;
  size_t reply_off_ = 0;
  int frame_no_ = 0;
  int frame_naks_ = 0;
  Bytes last_frame_;
  bool repeat_pending_ = false;
  Bytes usb_in_;

  int speed_ = 9600;
  bool refuse_baud_ = false;
  int firmware_ = 4;
  int hardware_ = 3;
  std::map<uint32_t, std::map<std::string, Bytes>> groups_;
  std::map<std::string, Bytes> loaded_;
  bool db_loaded_ = false;
  Bytes cmd_block_;
  Bytes params_;
  std::map<uint16_t, uint32_t> options_;
  uint8_t gpio_ = 0;
  Finger finger_ = Finger::none;
  int32_t finger_id_ = 0;
  int32_t finger_score_ = 0;
  int32_t finger_spoof_ = 0;
  int op_polls_ = 1;
  int capture_timeout_ms_ = 10000;
  Bytes image_;
  Op op_;
  Result result_;
  std::deque<Status> statuses_;

  int refuse_announce_ = 0;
  int cancel_announce_ = 0;
  bool checksum_ = false;
  std::map<int, int> nak_frame_;
  std::map<int, int> bad_crc_frame_;
  std::set<int> repeat_frame_;
  std::map<uint32_t, int> cancel_reply_;
  bool cancel_now_ = false;
  int lose_eot_ack_ = 0;
  std::map<uint32_t, int> no_reply_;
  std::map<uint32_t, std::pair<uint16_t, int>> error_reply_;
  std::map<uint32_t, std::function<void(Bytes&)>> mangle_;
  int relink_delay_ms_ = 300;
  std::thread relink_;

  std::vector<Request> log_;
  int bad_frames_ = 0;
  int resets_ = 0;
};

}  // namespace simreader
