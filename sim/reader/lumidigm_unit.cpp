// The Lumidigm unit's side: XMODEM on the serial line (or USB blocks), V100
// packets, a user store and the operations behind GET_OP_STATUS.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "simlumidigm.h"

namespace simreader {

namespace {

constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18,
                  CRC = 'C';

// Command codes and status values as the unit speaks them.
enum : uint32_t {
  GET_IMAGE = 0x41, GET_CONFIG = 0x49, GET_CMD = 0x4C, SET_CMD = 0x4D, CONFIG_COMPORT = 0x56,
  SET_OPTION = 0x58, SET_GPIO = 0x62, GET_GPIO = 0x63, CANCEL = 0x64, CREATE_DB = 0x70,
  SET_WORKING_DB = 0x71, VERIFY_USER = 0x73, GET_USER = 0x74, SET_USER = 0x75, ENROLL = 0x76,
  DELETE_DB = 0x78, IDENTIFY = 0x79, GET_RESULT = 0x7B, DELETE_USER = 0x7C, SET_PARAMETERS = 0x7F,
  GET_OP_STATUS = 0x8B, RESET = 0xC2
};
enum : uint32_t { IN_PROGRESS = 1, FAILED = 2, COMPLETE = 3 };
enum : uint32_t {
  UID_DOES_NOT_EXIST = 3, SPOOF = 8, DB_DOES_NOT_EXIST = 10, DB_EXISTS = 17, USER_EXISTS = 18,
  USER_NOT_FOUND = 19, MATCH = 20, DB_NOT_LOADED = 28, DUPLICATE = 41, CAPTURE_TIMEOUT = 48,
  CAPTURE_LATENT = 49
};
enum : uint32_t { ACQ_PROCESSING = 1, ACQ_NO_FINGER = 4, ACQ_NOOP = 99 };
constexpr uint16_t APP_BUSY = 0x98, USER_NOT_FOUND_REPLY = 0x9E;

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Grows the buffer with zeros when the field lies past its end, so a reply can be built from an
// empty one. put16 doesn't grow, so its field must already exist.
void put32(Bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

// The id text of a user-id field (bytes 4..35 of a user record).
std::string id_text(const Bytes& p_rec) {
  // A record too short to hold the whole id field gives an empty id instead of reading past its
  // end.
  if (p_rec.size() < 36) return "";
  const char* f = reinterpret_cast<const char*>(p_rec.data() + 4);
  // strnlen stops at 32, so a field filled to the end without a zero byte is read correctly.
  return std::string(f, strnlen(f, 32));
}

int64_t now_ms() {
  // The steady clock keeps capture timeouts unaffected by changes to the system time.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Lumidigm::Lumidigm(const std::string& p_link_abs) : Device(p_link_abs) {
  // The link name picks the transport: one containing "vcom" uses length-prefixed USB blocks,
  // others the XMODEM byte protocol.
  usb_ = p_link_abs.find("vcom") != std::string::npos;
  cmd_block_.assign(64, 0);
  put16(cmd_block_, 2, 10);  // TimeOut
  put16(cmd_block_, 14, 2);  // Select_PreProc
  put16(cmd_block_, 42, 64); // Struct_Size
  // Started last, because the worker may read usb_ and the command block as soon as it runs.
  start();
}

Lumidigm::~Lumidigm() {
  // The worker must end first, since handling a RESET there can start a new relink thread. Joining
  // the other way round could leave one running.
  stop();
  if (relink_.joinable()) relink_.join();
}

uint16_t Lumidigm::crc16(const uint8_t* p_bytes, size_t p_len) {
  // Starts from zero and shifts the high bit out first with polynomial 0x1021, the CRC that XMODEM
  // uses.
  uint16_t crc = 0;
  for (size_t i = 0; i < p_len; ++i) {
    crc ^= uint16_t(p_bytes[i]) << 8;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

// The seed and length fix the bytes, so a template can be generated again for comparison.
Bytes Lumidigm::make_template(int p_seed, size_t p_len) {
  Bytes b(p_len);
  uint32_t x = 0x9E3779B9u ^ uint32_t(p_seed) * 2246822519u;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = uint8_t(x);
  }
  return b;
}

Bytes Lumidigm::user_record(int32_t p_id, const Bytes& p_tmpl, uint32_t p_group) {
  // The header is 44 bytes: group at 0, id text at 4 and the value 3 at 40. The template follows
  // directly.
  Bytes r(44, 0);
  put32(r, 0, p_group);
  std::string id = std::to_string(p_id);
  // Copies at most 31 characters, so the 32-byte id field keeps at least one zero at its end.
  std::memcpy(r.data() + 4, id.data(), std::min<size_t>(id.size(), 31));
  put32(r, 40, 3);
  r.insert(r.end(), p_tmpl.begin(), p_tmpl.end());
  return r;
}

void Lumidigm::set_speed(int p_baud) {
  std::lock_guard<std::mutex> lock(mu_);
  speed_ = p_baud;
}

int Lumidigm::speed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return speed_;
}

void Lumidigm::set_refuse_baud_change(bool p_on) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_baud_ = p_on;
}

void Lumidigm::set_firmware(int p_firmware, int p_hardware) {
  std::lock_guard<std::mutex> lock(mu_);
  firmware_ = p_firmware;
  hardware_ = p_hardware;
}

void Lumidigm::add_user(int32_t p_id, const Bytes& p_tmpl, uint32_t p_group) {
  std::lock_guard<std::mutex> lock(mu_);
  groups_[p_group][std::to_string(p_id)] = user_record(p_id, p_tmpl, p_group);
  // loaded_ is a separate copy that finger operations search, so a change to group 1 has to be
  // copied over while a database is loaded.
  if (p_group == 1 && db_loaded_) loaded_ = groups_[1];
}

std::vector<int32_t> Lumidigm::users(uint32_t p_group) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<int32_t> out;
  auto g = groups_.find(p_group);
  if (g != groups_.end())
    for (const auto& [id, rec] : g->second) out.push_back(std::stoi(id));
  // The map orders ids as text, where "10" comes before "9", so the numbers are sorted again.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<Bytes> Lumidigm::record(int32_t p_id, uint32_t p_group) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto g = groups_.find(p_group);
  if (g == groups_.end()) return std::nullopt;
  auto u = g->second.find(std::to_string(p_id));
  if (u == g->second.end()) return std::nullopt;
  return u->second;
}

std::set<uint32_t> Lumidigm::groups() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::set<uint32_t> out;
  for (const auto& [g, users] : groups_) out.insert(g);
  return out;
}

void Lumidigm::create_group(uint32_t p_group) {
  std::lock_guard<std::mutex> lock(mu_);
  // Indexing creates an empty group when it is missing and leaves an existing one as it is.
  groups_[p_group];
}

void Lumidigm::set_db_loaded(bool p_on) {
  std::lock_guard<std::mutex> lock(mu_);
  db_loaded_ = p_on;
  // Takes a fresh copy of group 1, creating that group if needed.
  if (p_on) loaded_ = groups_[1];
}

bool Lumidigm::db_loaded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return db_loaded_;
}

Bytes Lumidigm::command_block() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cmd_block_;
}

Bytes Lumidigm::parameters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return params_;
}

std::map<uint16_t, uint32_t> Lumidigm::options() const {
  std::lock_guard<std::mutex> lock(mu_);
  return options_;
}

uint8_t Lumidigm::gpio() const {
  std::lock_guard<std::mutex> lock(mu_);
  return gpio_;
}

void Lumidigm::place_known(int32_t p_id, int32_t p_id_score, int32_t p_spoof_score) {
  std::lock_guard<std::mutex> lock(mu_);
  finger_ = Finger::known;
  finger_id_ = p_id;
  finger_score_ = p_id_score;
  finger_spoof_ = p_spoof_score;
}

void Lumidigm::place_unknown(int32_t p_spoof_score) {
  std::lock_guard<std::mutex> lock(mu_);
  finger_ = Finger::unknown;
  finger_id_ = 0;
  finger_score_ = 1200;
  finger_spoof_ = p_spoof_score;
}

void Lumidigm::place_spoof() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the kind of finger changes; the id and scores from an earlier placement remain.
  finger_ = Finger::spoof;
}

void Lumidigm::place_latent() {
  std::lock_guard<std::mutex> lock(mu_);
  finger_ = Finger::latent;
}

void Lumidigm::lift() {
  std::lock_guard<std::mutex> lock(mu_);
  finger_ = Finger::none;
}

void Lumidigm::set_op_polls(int p_polls) {
  std::lock_guard<std::mutex> lock(mu_);
  op_polls_ = p_polls;
}

void Lumidigm::set_capture_timeout_ms(int p_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  capture_timeout_ms_ = p_ms;
}

void Lumidigm::set_image(Bytes p_image) {
  std::lock_guard<std::mutex> lock(mu_);
  image_ = std::move(p_image);
}

void Lumidigm::refuse_announce(int p_times) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_announce_ = p_times;
}

void Lumidigm::cancel_announce(int p_times) {
  std::lock_guard<std::mutex> lock(mu_);
  cancel_announce_ = p_times;
}

void Lumidigm::checksum_mode(bool p_on) {
  std::lock_guard<std::mutex> lock(mu_);
  checksum_ = p_on;
}

void Lumidigm::nak_frame(int p_index, int p_times) {
  std::lock_guard<std::mutex> lock(mu_);
  // The index counts accepted frames of one request from 1. A refused frame doesn't advance it, so
  // p_times refusals all hit the same frame.
  nak_frame_[p_index] = p_times;
}

void Lumidigm::bad_crc_frame(int p_index, int p_times) {
  std::lock_guard<std::mutex> lock(mu_);
  // The index is the frame number within a reply, starting at 1. The damage applies to the first
  // sending, as repeats come from an undamaged copy.
  bad_crc_frame_[p_index] = p_times;
}

void Lumidigm::repeat_frame(int p_index) {
  std::lock_guard<std::mutex> lock(mu_);
  repeat_frame_.insert(p_index);
}

void Lumidigm::cancel_reply(uint32_t p_cmd, int p_times) {
  std::lock_guard<std::mutex> lock(mu_);
  cancel_reply_[p_cmd] = p_times;
}

void Lumidigm::lose_eot_ack(int p_times) {
  std::lock_guard<std::mutex> lock(mu_);
  lose_eot_ack_ = p_times;
}

void Lumidigm::no_reply(uint32_t p_cmd, int p_times) {
  std::lock_guard<std::mutex> lock(mu_);
  no_reply_[p_cmd] = p_times;
}

void Lumidigm::error_reply(uint32_t p_cmd, uint16_t p_arg, int p_times) {
  std::lock_guard<std::mutex> lock(mu_);
  error_reply_[p_cmd] = {p_arg, p_times};
}

void Lumidigm::mangle_reply(uint32_t p_cmd, std::function<void(Bytes&)> p_fn) {
  std::lock_guard<std::mutex> lock(mu_);
  mangle_[p_cmd] = std::move(p_fn);
}

void Lumidigm::queue_status(uint32_t p_cmd, uint32_t p_mode, uint32_t p_param, uint32_t p_acq) {
  std::lock_guard<std::mutex> lock(mu_);
  // Queued statuses are handed out in order by op_status ahead of the real operation, which
  // doesn't advance meanwhile.
  statuses_.push_back({p_cmd, p_mode, p_param, p_acq});
}

void Lumidigm::set_relink_delay_ms(int p_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  relink_delay_ms_ = p_ms;
}

std::vector<Lumidigm::Request> Lumidigm::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::vector<uint32_t> Lumidigm::commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint32_t> out;
  for (const auto& r : log_) out.push_back(r.cmd);
  return out;
}

int Lumidigm::count(uint32_t p_cmd) const {
  std::lock_guard<std::mutex> lock(mu_);
  return int(std::count_if(log_.begin(), log_.end(), [&](const Request& r) { return r.cmd == p_cmd; }));
}

void Lumidigm::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

int Lumidigm::bad_frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bad_frames_;
}

int Lumidigm::resets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return resets_;
}

// Uses up one count of a per-command knob and tells whether it was armed. The entry disappears
// with its last count.
bool Lumidigm::take(std::map<uint32_t, int>& p_knob, uint32_t p_key) {
  auto it = p_knob.find(p_key);
  if (it == p_knob.end() || it->second <= 0) return false;
  if (--it->second == 0) p_knob.erase(it);
  return true;
}

bool Lumidigm::take_count(int& p_knob) {
  if (p_knob <= 0) return false;
  --p_knob;
  return true;
}

void Lumidigm::corrupt(Bytes& p_reply) {
  if (!p_reply.empty()) p_reply.back() ^= 0x5A;
}

void Lumidigm::out(std::initializer_list<uint8_t> p_bytes) { send_reply(Bytes(p_bytes)); }

// --- the line --------------------------------------------------------------

void Lumidigm::on_bytes(const uint8_t* p_bytes, size_t p_len) {
  std::lock_guard<std::mutex> lock(mu_);
  if (usb_) {
    usb_in_.insert(usb_in_.end(), p_bytes, p_bytes + p_len);
    usb_bytes();
    return;
  }
  for (size_t i = 0; i < p_len; ++i) serial_byte(p_bytes[i]);
}

void Lumidigm::usb_bytes() {
  // A USB block has a 12-byte header with the packet length in bytes 8 to 11. The loop handles
  // several blocks from one read and leaves a partial one waiting.
  while (usb_in_.size() >= 12) {
    uint32_t count = le32(usb_in_.data() + 8);
    // An absurd length means the stream is out of step. With no marker to search for, all buffered
    // input is dropped.
    if (count > 1000000) {
      usb_in_.clear();
      ++bad_frames_;
      return;
    }
    if (usb_in_.size() < 12 + size_t(count)) return;
    Bytes packet(usb_in_.begin() + 12, usb_in_.begin() + 12 + long(count));
    usb_in_.erase(usb_in_.begin(), usb_in_.begin() + 12 + long(count));
    // The baud value 0 marks a request that came over USB.
    packet_in(packet, 0);
  }
}

void Lumidigm::serial_byte(uint8_t p_b) {
  // A request passes from idle to receiving, its reply from announced through sending to eot and
  // back to idle. Control bytes are recognised only between frames, because the same values may
  // occur inside frame data.
  switch (rx_) {
    case Rx::receiving:
      if (frame_.empty()) {
        if (p_b == SOH || p_b == STX) {
          frame_.push_back(p_b);
        } else if (p_b == EOT) {
          // Staying in receiving without an ACK makes the sender repeat its EOT. The packet is
          // handled only when an EOT is acknowledged, so it runs once.
          if (take_count(lose_eot_ack_)) return;
          out({ACK});
          // The state must be idle before packet_in, because the reply started there sets it to
          // announced.
          rx_ = Rx::idle;
          naks_ = 0;
          packet_in(packet_, rx_baud_);
        } else if (p_b == CAN) {
          rx_ = Rx::idle;
          naks_ = 0;
        } else if (p_b == NAK) {
          // The terminal started over: announce again.
          rx_ = Rx::idle;
          // This NAK already counts as the first of the two that announce a request, so one more
          // is enough.
          naks_ = 1;
        }
        return;
      }
      frame_.push_back(p_b);
      frame_in();
      return;
    case Rx::announced:
      // The terminal accepts the announced reply by sending 'C', and only then is the first frame
      // sent, from offset 0 as number 1.
      if (p_b == CRC) {
        crc_mode_ = true;
        rx_ = Rx::sending;
        reply_off_ = 0;
        frame_no_ = 1;
        frame_naks_ = 0;
        send_frame();
      } else if (p_b == CAN) {
        rx_ = Rx::idle;
      } else if (p_b == NAK) {
        // The terminal has a request of its own: the reply is abandoned.
        rx_ = Rx::idle;
        naks_ = 1;
      }
      return;
    case Rx::sending:
      if (p_b == ACK) {
        // The frame is sent a second time after its ACK without moving on; the ACK for the
        // duplicate then advances the reply.
        if (repeat_pending_) {
          repeat_pending_ = false;
          send_reply(last_frame_);
          return;
        }
        // A small frame is 3 + 128 + 2 = 133 bytes, so a longer one must have carried 1024. The
        // offset may pass the end of a padded reply, hence the >= below.
        reply_off_ += last_frame_.size() > 133 ? 1024 : 128;
        ++frame_no_;
        frame_naks_ = 0;
        if (reply_off_ >= reply_.size()) {
          rx_ = Rx::eot;
          out({EOT});
        } else {
          send_frame();
        }
      } else if (p_b == NAK) {
        // Ten repeats of one frame are allowed; the eleventh NAK cancels the transfer. An ACK
        // resets the count.
        if (++frame_naks_ > 10) {
          out({CAN, CAN, CAN});
          rx_ = Rx::idle;
          return;
        }
        Bytes again = last_frame_;
        send_reply(again);
      } else if (p_b == CAN) {
        rx_ = Rx::idle;
      }
      return;
    case Rx::eot:
      if (p_b == ACK || p_b == CAN) {
        rx_ = Rx::idle;
      } else if (p_b == NAK) {
        rx_ = Rx::idle;
        naks_ = 1;
      }
      return;
    case Rx::idle:
      if (p_b == EOT) {
        out({ACK});  // a repeated end of the last request
        return;
      }
      if (p_b != NAK) {
        naks_ = 0;
        return;
      }
      // Two NAKs in a row announce a request. Another byte between them resets the count, so stray
      // noise doesn't open a transfer.
      if (++naks_ < 2) return;
      naks_ = 0;
      // Bytes at another speed are noise to the unit.
      if (baud() != speed_) return;
      if (take_count(refuse_announce_)) return;
      if (take_count(cancel_announce_)) {
        out({CAN});
        return;
      }
      rx_ = Rx::receiving;
      // The speed is noted at the handshake, so the log shows the one the request was sent at even
      // when the request itself changes it.
      rx_baud_ = baud();
      packet_.clear();
      frame_.clear();
      frames_in_ = 0;
      crc_mode_ = !checksum_;
      // Asks for the sender's first frame and tells it which check to append: 'C' for a CRC, NAK
      // for the simple sum.
      out({crc_mode_ ? CRC : NAK});
      return;
  }
}

void Lumidigm::frame_in() {
  size_t data = frame_[0] == STX ? 1024 : 128;
  // Three bytes of head, the data and the check: 133 or 1029 bytes with a CRC, 132 or 1028 with a
  // sum.
  size_t whole = 3 + data + (crc_mode_ ? 2 : 1);
  if (frame_.size() < whole) return;
  Bytes f = std::move(frame_);
  frame_.clear();
  ++frames_in_;
  // The block number is sent twice, the second time inverted: block 1 is 01 FE.
  bool ok = uint8_t(f[1]) == uint8_t(~f[2]);
  if (ok && crc_mode_) {
    uint16_t c = crc16(f.data() + 3, data);
    // The CRC arrives high byte first, unlike the little-endian fields inside the packet.
    ok = f[3 + data] == uint8_t(c >> 8) && f[4 + data] == uint8_t(c);
  } else if (ok) {
    unsigned sum = 0;
    for (size_t i = 0; i < data; ++i) sum += f[3 + i];
    ok = f[3 + data] == uint8_t(sum);
  }
  if (!ok) ++bad_frames_;
  auto it = nak_frame_.find(frames_in_);
  if (ok && it != nak_frame_.end() && it->second > 0) {
    --it->second;
    ok = false;
  }
  if (!ok) {
    // Taking the count back lets the repeated frame have the same index for nak_frame_.
    --frames_in_;
    out({NAK});
    return;
  }
  // The expected number follows from the data already held. After two 128-byte blocks packet_ has
  // 256 bytes, so block 3 is due. The cast makes the number wrap after 255, as it does on the
  // line.
  if (uint8_t(f[1]) != uint8_t(packet_.size() / 128 + 1)) {
    out({ACK});  // a repeat of a block already taken
    --frames_in_;
    return;
  }
  packet_.insert(packet_.end(), f.begin() + 3, f.begin() + 3 + long(data));
  out({ACK});
}

void Lumidigm::send_frame() {
  // The cancel waits until the terminal has asked for the first frame, so it interrupts a transfer
  // that has really begun.
  if (cancel_now_) {
    cancel_now_ = false;
    out({CAN, CAN, CAN});
    rx_ = Rx::idle;
    return;
  }
  size_t left = reply_.size() - reply_off_;
  // Large blocks are used while at least 1024 bytes remain. A 1500-byte reply goes out as one
  // block of 1024 and four of 128, the last holding 92 bytes.
  size_t data = left >= 1024 ? 1024 : 128;
  Bytes f;
  f.push_back(data == 1024 ? STX : SOH);
  f.push_back(uint8_t(frame_no_));
  f.push_back(uint8_t(~frame_no_));
  size_t n = std::min(left, data);
  f.insert(f.end(), reply_.begin() + long(reply_off_), reply_.begin() + long(reply_off_ + n));
  if (n < data) {
    // A short block gets one 0x1A behind the data and zeros after it. The terminal has to use the
    // length in the packet header to find the end.
    f.push_back(0x1A);
    f.resize(3 + data, 0);
  }
  uint16_t c = crc16(f.data() + 3, data);
  f.push_back(uint8_t(c >> 8));
  f.push_back(uint8_t(c));
  // Saved before the CRC can be spoiled, so a repeat after a NAK sends the good frame.
  last_frame_ = f;
  auto it = bad_crc_frame_.find(frame_no_);
  if (it != bad_crc_frame_.end() && it->second > 0) {
    --it->second;
    f.back() ^= 0xFF;
  }
  // erase returns 1 only if this frame was marked, so the duplicate happens once.
  if (repeat_frame_.erase(frame_no_)) repeat_pending_ = true;
  send_reply(f);
}

void Lumidigm::packet_in(const Bytes& p_packet, int p_baud) {
  // The smallest packet is a 12-byte header and a 2-byte trailer, and it starts with 0D 56.
  if (p_packet.size() < 14 || p_packet[0] != 0x0D || p_packet[1] != 0x56) {
    ++bad_frames_;
    return;
  }
  Request req;
  req.cmd = le32(p_packet.data() + 2);
  req.arg = uint16_t(p_packet[6] | p_packet[7] << 8);
  uint32_t len = le32(p_packet.data() + 8);
  // The length may be smaller than what arrived, because XMODEM pads the last block, but it must
  // not reach past it. The size check above keeps the subtraction from wrapping.
  if (len > p_packet.size() - 12) {
    ++bad_frames_;
    return;
  }
  req.payload.assign(p_packet.begin() + 12, p_packet.begin() + 12 + long(len));
  req.baud = p_baud;
  log_.push_back(req);
  // The request is already logged but not carried out, so it leaves the unit's state unchanged as
  // well as unanswered.
  if (take(no_reply_, req.cmd)) return;
  Bytes rep;
  auto er = error_reply_.find(req.cmd);
  if (er != error_reply_.end() && er->second.second > 0) {
    // A forced error also takes the place of the real handling, so the command has no effect on
    // the unit.
    rep = answer(kErrorReply, {}, er->second.first);
    if (--er->second.second == 0) error_reply_.erase(er);
  } else {
    rep = handle(req);
  }
  if (rep.empty()) return;
  auto mg = mangle_.find(req.cmd);
  if (mg != mangle_.end()) {
    mg->second(rep);
    // The function is removed after one use.
    mangle_.erase(mg);
  }
  if (take(cancel_reply_, req.cmd)) {
    if (usb_) {
      // USB has no CAN byte, so the cancel is a block whose length field is 4, followed by 0D 56
      // 00 00.
      send_reply(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0x0D, 0x56, 0, 0});
      return;
    }
    // On the serial line the reply is still announced; send_frame turns it into a cancel.
    cancel_now_ = true;
  }
  reply_out(std::move(rep));
  if (req.cmd == RESET) {
    ++resets_;
    if (usb_ && !link_path().empty()) {
      // The unit's USB port goes away and comes back.
      if (relink_.joinable()) relink_.join();
      std::string link = link_path(), slave = slave_name();
      int delay = relink_delay_ms_;
      unlink(link.c_str());
      // The thread gets copies of the names and the delay, so it needs neither mu_ nor the
      // object's members.
      relink_ = std::thread([link, slave, delay] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (symlink(slave.c_str(), link.c_str()) != 0) return;
      });
    }
  }
}

void Lumidigm::reply_out(Bytes p_packet) {
  if (usb_) {
    Bytes b(12, 0);
    // Bytes 8 to 11 of the block header give the packet length; the other header bytes stay zero.
    put32(b, 8, uint32_t(p_packet.size()));
    b.insert(b.end(), p_packet.begin(), p_packet.end());
    send_reply(std::move(b));
    return;
  }
  reply_ = std::move(p_packet);
  rx_ = Rx::announced;
  // The unit announces its reply the way the terminal announces a request, with two NAKs, and then
  // waits for 'C' in the announced state.
  out({NAK, NAK});
}

Bytes Lumidigm::answer(uint32_t p_cmd, const Bytes& p_payload, uint16_t p_arg) const {
  // The layout is 0D 56, the command, a 16-bit argument, the payload length, the payload and two
  // zero bytes. An empty payload gives 14 bytes, the minimum packet_in accepts in the other
  // direction.
  Bytes b(12, 0);
  b[0] = 0x0D;
  b[1] = 0x56;
  put32(b, 2, p_cmd);
  b[6] = uint8_t(p_arg);
  b[7] = uint8_t(p_arg >> 8);
  put32(b, 8, uint32_t(p_payload.size()));
  b.insert(b.end(), p_payload.begin(), p_payload.end());
  b.push_back(0);
  b.push_back(0);
  return b;
}

// --- the unit --------------------------------------------------------------

std::map<std::string, Bytes>* Lumidigm::db(uint32_t p_group) {
  auto g = groups_.find(p_group);
  return g == groups_.end() ? nullptr : &g->second;
}

bool Lumidigm::busy() const { return op_.mode == IN_PROGRESS; }

Bytes Lumidigm::start_op(const Request& p_req, Op p_op) {
  // An operation advances only when its status is polled, so it stays busy until polls finish it
  // or CANCEL or RESET clears it.
  if (busy()) return answer(kErrorReply, {}, APP_BUSY);
  p_op.cmd = p_req.cmd;
  p_op.mode = IN_PROGRESS;
  p_op.started_ms = now_ms();
  op_ = std::move(p_op);
  return answer(p_req.cmd);
}

Bytes Lumidigm::handle(const Request& q) {
  const Bytes& p = q.payload;
  // A payload too short for a group number counts as group 0.
  uint32_t group = p.size() >= 4 ? le32(p.data()) : 0;
  switch (q.cmd) {
    case RESET:
      op_ = Op{};
      return answer(q.cmd);
    case CONFIG_COMPORT: {
      if (refuse_baud_ || p.size() < 8) return answer(kErrorReply, {}, 0x9A);
      Bytes rep = answer(q.cmd);
      // The new speed applies from the next announcement, where serial_byte compares it with the
      // line. The answer to this command is sent without that check.
      speed_ = int(le32(p.data() + 4));
      return rep;
    }
    case GET_CONFIG: {
      Bytes c(128, 0);
      put16(c, 6, uint16_t(hardware_));
      put16(c, 8, uint16_t(firmware_));
      for (size_t off = 76; off <= 90; off += 2) put16(c, off, 1);
      put16(c, 92, 128);
      return answer(q.cmd, c);
    }
    case GET_CMD: {
      Bytes b;
      // The 64-byte block is preceded by its length, so the payload is 68 bytes. SET_CMD expects
      // the same form and skips the first 4.
      put32(b, 0, 64);
      b.insert(b.end(), cmd_block_.begin(), cmd_block_.end());
      return answer(q.cmd, b);
    }
    case SET_CMD:
      if (p.size() >= 68) cmd_block_.assign(p.begin() + 4, p.begin() + 68);
      return answer(q.cmd);
    case SET_PARAMETERS:
      params_ = p;
      return answer(q.cmd);
    case SET_OPTION:
      options_[q.arg] = p.size() >= 8 ? le32(p.data() + 4) : 0;
      return answer(q.cmd);
    case SET_GPIO:
      if (!p.empty()) gpio_ = p[0];
      return answer(q.cmd);
    case GET_GPIO: return answer(q.cmd, Bytes{gpio_});
    case CANCEL:
      // Unlike RESET, this leaves a finished CANCEL operation behind, so the next status poll
      // reports it as complete.
      op_ = Op{};
      op_.cmd = CANCEL;
      op_.mode = COMPLETE;
      return answer(q.cmd);
    case GET_OP_STATUS: return op_status();
    case CREATE_DB:
    case SET_WORKING_DB:
    case DELETE_DB: {
      Op op;
      // The group travels in param until step_op reads it; the same field later carries the
      // result.
      op.param = group;
      return start_op(q, op);
    }
    case IDENTIFY: return start_op(q, Op{});
    case VERIFY_USER: {
      Op op;
      op.record = p;
      return start_op(q, op);
    }
    case ENROLL: {
      Op op;
      op.record = p;
      return start_op(q, op);
    }
    case GET_RESULT: {
      Bytes r(68, 0);
      // The first field is the outcome of the last operation, MATCH or 0 after a completed search.
      // The id text, match score and spoof score follow at 4, 40 and 52.
      put32(r, 0, op_.param);
      std::string id = std::to_string(result_.id);
      std::memcpy(r.data() + 4, id.data(), std::min<size_t>(id.size(), 31));
      put32(r, 40, uint32_t(result_.score));
      put32(r, 52, uint32_t(result_.spoof));
      return answer(q.cmd, r);
    }
    case GET_USER: {
      auto* g = db(group);
      std::string id = id_text(p);
      if (!g || !g->count(id)) return answer(kErrorReply, {}, USER_NOT_FOUND_REPLY);
      return answer(q.cmd, g->at(id));
    }
    case SET_USER: {
      if (p.size() < 44) return answer(kErrorReply, {}, 0x9A);
      // Creates the group if missing and replaces a user with the same id. loaded_ is not changed,
      // so finger operations see the new user only after SET_WORKING_DB copies the group again.
      groups_[group][id_text(p)] = p;
      return answer(q.cmd);
    }
    case DELETE_USER:
      // Removing an unknown user or using an unknown group is answered as a success.
      if (auto* g = db(group)) g->erase(id_text(p));
      return answer(q.cmd);
    case GET_IMAGE: {
      if (image_.empty()) return answer(kErrorReply, {}, 0);
      Bytes b;
      put32(b, 0, 18);
      put32(b, 4, uint32_t(image_.size()));
      b.insert(b.end(), image_.begin(), image_.end());
      return answer(q.cmd, b);
    }
    default: return answer(kErrorReply, {}, 0x9A);
  }
}

Bytes Lumidigm::op_status() {
  Status s{op_.cmd, op_.mode, op_.param, op_.acq};
  // A queued status goes out without a step, so the running operation keeps its place and its poll
  // count.
  if (!statuses_.empty()) {
    s = statuses_.front();
    statuses_.pop_front();
  } else if (op_.mode == IN_PROGRESS) {
    step_op();
    s = {op_.cmd, op_.mode, op_.param, op_.acq};
  }
  Bytes b;
  put32(b, 0, s.cmd);
  put32(b, 4, s.mode);
  put32(b, 8, s.param);
  put32(b, 12, s.acq);
  return answer(GET_OP_STATUS, b);
}

// One status poll's worth of the running operation.
void Lumidigm::step_op() {
  // Ends the operation; param then holds 0 on success or the reason for a failure.
  auto end = [&](uint32_t mode, uint32_t param) {
    op_.mode = mode;
    op_.param = param;
    op_.acq = 0;
  };
  // Database commands report a wait until the last poll: with op_polls_ = 3 the first two say
  // ACQ_NOOP and the third does the work. The count goes up for finger operations too, and the
  // check for an existing user needs it.
  if (op_.polls++ < op_polls_ - 1 && (op_.cmd == CREATE_DB || op_.cmd == SET_WORKING_DB ||
                                      op_.cmd == DELETE_DB)) {
    op_.acq = ACQ_NOOP;
    return;
  }
  uint32_t group = op_.param;
  switch (op_.cmd) {
    case CREATE_DB:
      if (groups_.count(group)) return end(FAILED, DB_EXISTS);
      groups_[group];
      return end(COMPLETE, 0);
    case SET_WORKING_DB:
      if (!groups_.count(group)) return end(FAILED, DB_DOES_NOT_EXIST);
      // The working database is a snapshot of the group, so later SET_USER or DELETE_USER commands
      // don't reach it.
      loaded_ = groups_[group];
      db_loaded_ = true;
      return end(COMPLETE, 0);
    case DELETE_DB:
      if (!groups_.erase(group)) return end(FAILED, DB_DOES_NOT_EXIST);
      // Deleting group 1 also unloads the working database; deleting another group leaves it
      // loaded.
      if (group == 1) {
        loaded_.clear();
        db_loaded_ = false;
      }
      return end(COMPLETE, 0);
    default: break;
  }
  // Finger operations.
  const bool enroll = op_.cmd == ENROLL;
  if (!db_loaded_) return end(FAILED, DB_NOT_LOADED);
  // The user is looked up on the first poll only, before a finger is asked for.
  if (enroll && op_.polls == 1) {
    auto* g = db(1);
    if (g && g->count(id_text(op_.record))) return end(FAILED, USER_EXISTS);
  }
  if (finger_ == Finger::none) {
    // The time runs from the start of the operation, not from the last sample, so a slow enrolment
    // can expire between samples.
    if (now_ms() - op_.started_ms > capture_timeout_ms_) return end(FAILED, CAPTURE_TIMEOUT);
    op_.acq = ACQ_NO_FINGER;
    // Names the sample that is wanted, never less than 1: with 0 reports made it is 1, and after 3
    // reports it is 2.
    op_.param = uint32_t(std::max((op_.sample + 1) / 2, 1));
    return;
  }
  // Each sample is reported as being processed twice.
  int reports = enroll ? 6 : 1;
  if (op_.sample < reports) {
    ++op_.sample;
    op_.acq = ACQ_PROCESSING;
    // For an enrolment the six reports give samples 1, 1, 2, 2, 3, 3.
    op_.param = uint32_t(enroll ? (op_.sample + 1) / 2 : 1);
    return;
  }
  // Spoof and latent fingers are rejected only after the processing reports, so the host sees a
  // normal capture first.
  if (finger_ == Finger::spoof) return end(FAILED, SPOOF);
  if (finger_ == Finger::latent) return end(FAILED, CAPTURE_LATENT);
  if (enroll) {
    // A known finger gets the template belonging to its id; an unknown one gets a fixed seed.
    Bytes tmpl = make_template(finger_ == Finger::known ? finger_id_ : 777, 400);
    // Bit 0x80 in the second parameter word asks for a duplicate check. It looks in loaded_, so a
    // user enrolled since the last load isn't found.
    bool nodup = params_.size() >= 8 && (le32(params_.data() + 4) & 0x80);
    if (nodup && finger_ == Finger::known) {
      for (const auto& [id, rec] : loaded_)
        if (id == std::to_string(finger_id_)) return end(FAILED, DUPLICATE);
    }
    // Keeps at most the 44-byte header of the sent record and pads a shorter one, so the template
    // starts at offset 44.
    Bytes rec(op_.record.begin(), op_.record.begin() + std::min<long>(44, long(op_.record.size())));
    rec.resize(44, 0);
    rec.insert(rec.end(), tmpl.begin(), tmpl.end());
    // The new user goes to group 1 whichever group is loaded, and the loaded copy stays as it was.
    groups_[1][id_text(rec)] = rec;
    // An image set beforehand is kept, so GET_IMAGE returns a generated one only when there was
    // none.
    if (image_.empty()) image_ = make_template(finger_id_ + 5000, 2600);
    return end(COMPLETE, 0);
  }
  finish_identify();
}

void Lumidigm::finish_identify() {
  op_.acq = 0;
  op_.mode = COMPLETE;
  // Starts from id 0 and the placed finger's scores; the branches below overwrite what differs.
  result_ = {0, finger_score_, finger_spoof_};
  if (op_.cmd == VERIFY_USER) {
    std::string want = id_text(op_.record);
    // The wanted user must be in the loaded copy; being stored in a group is not enough.
    if (!loaded_.count(want)) {
      op_.mode = FAILED;
      op_.param = USER_NOT_FOUND;
      return;
    }
    bool same = finger_ == Finger::known && std::to_string(finger_id_) == want;
    result_.id = std::stoi(want);
    // A finger that doesn't match still completes the operation. Only param tells the cases apart,
    // MATCH against 0, and the score drops to 900.
    op_.param = same ? uint32_t(MATCH) : 0u;
    if (!same) result_.score = 900;
    return;
  }
  // An empty database is a failure, which also guarantees that begin() below has an entry.
  if (loaded_.empty()) {
    op_.mode = FAILED;
    op_.param = UID_DOES_NOT_EXIST;
    return;
  }
  if (finger_ == Finger::known && loaded_.count(std::to_string(finger_id_))) {
    result_.id = finger_id_;
    op_.param = MATCH;
    return;
  }
  // No match: the result names the nearest user, with a poor score.
  result_.id = std::stoi(loaded_.begin()->first);
  result_.score = 1200;
  op_.param = 0;
}

}  // namespace simreader
