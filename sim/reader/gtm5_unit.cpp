// The GTM5 unit's side of its command, acknowledgement and data packets.
#include <algorithm>

#include "simreader.h"

namespace simreader {

namespace {

constexpr size_t kPacket = 12;
// A template packet is 4 header bytes, a 498-byte print and a 2-byte sum, 504 in all.
constexpr size_t kTemplatePacket = 504;
constexpr size_t kPrint = 498;
constexpr uint16_t kAck = 0x30, kNack = 0x31;
constexpr uint32_t kCapacity = 2000;
constexpr uint32_t INVALID_ID = 0x1003, NO_MATCH_VERIFY = 0x1004, ID_IN_USE = 0x1005,
                   NO_MATCH = 0x1008, FULL = 0x1009, EMPTY = 0x100A, ENROLL_FAILED = 0x100D,
                   NO_FINGER = 0x1012, BAD_DATA = 0x1013;

uint16_t sum16(const uint8_t* p, size_t n) {
  unsigned s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return uint16_t(s);
}

// Reads from the highest byte down, so bytes 34 12 with n = 2 give 0x1234.
uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void put_le(Bytes& b, size_t at, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

}  // namespace

Gtm5::Gtm5(const std::string& p_link_abs) : Device(p_link_abs) { start(); }

Gtm5::~Gtm5() { stop(); }

Bytes Gtm5::print(int p_seed) {
  Bytes b(kPrint);
  // The seed alone fixes the bytes, so a print can be made again later and compared byte by byte
  // in match.
  uint32_t x = 88172645u ^ uint32_t(p_seed) * 2246822519u;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = uint8_t(x);
  }
  return b;
}

void Gtm5::set_firmware(uint32_t p_version) {
  std::lock_guard<std::mutex> lock(mu_);
  firmware_ = p_version;
}

void Gtm5::add_user(uint32_t p_id, const Bytes& p_print) {
  std::lock_guard<std::mutex> lock(mu_);
  users_[p_id] = p_print;
}

std::optional<Bytes> Gtm5::record(uint32_t p_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = users_.find(p_id);
  if (it == users_.end()) return std::nullopt;
  // Puts the data packet's 4-byte header before the stored print but adds no checksum, so a
  // 498-byte print gives 502 bytes.
  Bytes r = {0x5A, 0xA5, 0x01, 0x00};
  r.insert(r.end(), it->second.begin(), it->second.end());
  return r;
}

size_t Gtm5::user_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return users_.size();
}

void Gtm5::place_finger(const Bytes& p_print) {
  std::lock_guard<std::mutex> lock(mu_);
  finger_ = p_print;
}

void Gtm5::place_user_finger(uint32_t p_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = users_.find(p_id);
  // An unknown id places a finger with an empty print, which is not the same as lifting the
  // finger.
  finger_ = it == users_.end() ? Bytes{} : it->second;
}

void Gtm5::lift_finger() {
  std::lock_guard<std::mutex> lock(mu_);
  finger_.reset();
  // Forgets a finger lifted by cooperative mode, so the next poll doesn't bring it back.
  lifted_once_ = false;
}

void Gtm5::set_cooperative(bool p_on) {
  std::lock_guard<std::mutex> lock(mu_);
  cooperative_ = p_on;
}

void Gtm5::next_nack(uint16_t p_cmd, uint32_t p_code, int p_times) {
  std::lock_guard<std::mutex> lock(mu_);
  // A code of 0 makes handle drop the command without an answer instead of sending a nack.
  forced_[p_cmd] = {p_code, p_times};
}

void Gtm5::corrupt_next_data() {
  std::lock_guard<std::mutex> lock(mu_);
  corrupt_data_ = true;
}

std::vector<Gtm5::Request> Gtm5::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

int Gtm5::count(uint16_t p_cmd) const {
  std::lock_guard<std::mutex> lock(mu_);
  // The log also holds data packets, which have no command code of their own and are left out of
  // the count.
  return int(std::count_if(log_.begin(), log_.end(),
                           [&](const Request& r) { return !r.data && r.cmd == p_cmd; }));
}

void Gtm5::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

void Gtm5::corrupt(Bytes& p_reply) {
  // Changes the low checksum byte only; 0xFF wraps to 0x00 without a carry, so the sum is still
  // wrong.
  if (p_reply.size() >= kPacket) p_reply[p_reply.size() - 2] += 1;  // checksum off by one
}

// Called with mu_ held.
void Gtm5::ack(uint32_t p_param) {
  // A reply is 55 AA, a fixed 1, a 32-bit parameter, the ack code and a 16-bit sum of the first 10
  // bytes.
  Bytes b(kPacket);
  b[0] = 0x55;
  b[1] = 0xAA;
  put_le(b, 2, 1, 2);
  put_le(b, 4, p_param, 4);
  put_le(b, 8, kAck, 2);
  put_le(b, 10, sum16(b.data(), 10), 2);
  send_reply(std::move(b));
}

void Gtm5::nack(uint32_t p_code) {
  Bytes b(kPacket);
  b[0] = 0x55;
  b[1] = 0xAA;
  put_le(b, 2, 1, 2);
  put_le(b, 4, p_code, 4);
  put_le(b, 8, kNack, 2);
  put_le(b, 10, sum16(b.data(), 10), 2);
  send_reply(std::move(b));
}

void Gtm5::data_packet(const Bytes& p_payload) {
  Bytes b = {0x5A, 0xA5, 0x01, 0x00};
  b.insert(b.end(), p_payload.begin(), p_payload.end());
  // Spoils only the data packet, while corrupt_next would hit whichever reply comes first, usually
  // the ack sent before the data.
  uint16_t s = uint16_t(sum16(b.data(), b.size()) + (corrupt_data_ ? 1 : 0));
  corrupt_data_ = false;
  b.push_back(uint8_t(s));
  b.push_back(uint8_t(s >> 8));
  send_reply(std::move(b));
}

std::optional<uint32_t> Gtm5::match(const Bytes& p_print) const {
  for (const auto& [id, p] : users_)
    if (p == p_print) return id;
  return std::nullopt;
}

void Gtm5::on_bytes(const uint8_t* p_bytes, size_t p_len) {
  std::lock_guard<std::mutex> lock(mu_);
  in_.insert(in_.end(), p_bytes, p_bytes + p_len);
  for (;;) {
    while (!in_.empty() && in_[0] != 0x55 && in_[0] != 0x5A) in_.erase(in_.begin());
    if (in_.size() < 2) return;
    bool data = in_[0] == 0x5A;
    if ((data && in_[1] != 0xA5) || (!data && in_[1] != 0xAA)) {
      // Only the first byte is dropped, as the second may itself begin a packet, for example in 55
      // 55 AA.
      in_.erase(in_.begin());
      continue;
    }
    // The first byte decides the length: 504 bytes for data, 12 for a command. A shorter input
    // stays in in_ until the rest arrives.
    size_t need = data ? kTemplatePacket : kPacket;
    if (in_.size() < need) return;
    Request req;
    req.data = data;
    req.bytes.assign(in_.begin(), in_.begin() + long(need));
    req.checksum_ok = sum16(req.bytes.data(), need - 2) == le(&req.bytes[need - 2], 2);
    if (!data) {
      req.param = le(&req.bytes[4], 4);
      req.cmd = uint16_t(le(&req.bytes[8], 2));
    }
    in_.erase(in_.begin(), in_.begin() + long(need));
    // Logged before the checksum test, so damaged packets show up in requests() too.
    log_.push_back(req);
    if (req.checksum_ok) handle(req);  // a unit ignores a damaged packet
  }
}

// Called with mu_ held.
void Gtm5::handle(const Request& p_req) {
  if (p_req.data) {
    // Data counts only after command 0x71 has named a target id. That id is used once, so a second
    // data packet is ignored.
    if (!writing_) return;
    // Strips the 4 header bytes and the 2 sum bytes and overwrites a print already stored under
    // this id.
    users_[*writing_] = Bytes(p_req.bytes.begin() + 4, p_req.bytes.end() - 2);
    writing_.reset();
    ack(0);
    return;
  }
  auto forced = forced_.find(p_req.cmd);
  if (forced != forced_.end() && forced->second.second > 0) {
    uint32_t code = forced->second.first;
    // The forced answer is given before the command is looked at, so it changes no state.
    if (--forced->second.second == 0) forced_.erase(forced);
    if (code != 0) nack(code);
    return;
  }
  uint32_t id = p_req.param;
  bool valid_id = id >= 1 && id <= 0x7FFFFFFF;
  switch (p_req.cmd) {
    case 0x01: {
      // The ack and the data packet are two separate replies. An effect armed for one reply, such
      // as a delay, lands on the ack.
      ack(0);
      Bytes info(24, 0);
      put_le(info, 0, firmware_, 4);
      put_le(info, 4, 1024, 4);
      for (int i = 0; i < 16; ++i) info[8 + size_t(i)] = uint8_t('A' + i);
      data_packet(info);
      return;
    }
    case 0x12:
      ack(0);
      return;
    case 0x20:
      ack(uint32_t(users_.size()));
      return;
    case 0x22:
      if (!valid_id) return nack(INVALID_ID);
      if (users_.count(id)) return nack(ID_IN_USE);
      if (users_.size() >= kCapacity) return nack(FULL);
      // Valid ids start at 1, which leaves 0 free to mean that no enrolment is open.
      enrolling_ = id;
      samples_ = 0;
      ack(0);
      return;
    case 0x23:
    case 0x24:
    case 0x25:
      // The three steps must come in order: 0x24 minus 0x23 is 1, so it needs exactly one sample
      // taken. A refusal keeps the enrolment open for another try.
      if (!image_ || enrolling_ == 0 || p_req.cmd - 0x23 != samples_) return nack(ENROLL_FAILED);
      samples_ += 1;
      ack(0);
      if (p_req.cmd == 0x25) {
        // The third image alone becomes the stored print; the earlier two are only counted.
        users_[enrolling_] = *image_;
        enrolling_ = 0;
      } else if (cooperative_ && finger_) {
        // After steps one and two the finger is taken away and remembered, so the host can see it
        // lifted before the next capture.
        lifted_print_ = *finger_;
        finger_.reset();
        lifted_once_ = true;
      }
      // Each step uses up its image, so a new 0x60 capture is needed before the next one.
      image_.reset();
      return;
    case 0x26:
      // Reports the lifted finger as absent for one poll and puts it back for the following one.
      // In the answer 0 means present and 1 absent.
      if (!finger_ && lifted_once_) {
        ack(1);
        finger_ = lifted_print_;
        lifted_once_ = false;
        return;
      }
      ack(finger_ ? 0 : 1);
      return;
    case 0x40:
      // erase returns the number removed, so an unknown id gives 0 and a nack.
      if (!users_.erase(id)) return nack(INVALID_ID);
      ack(0);
      return;
    case 0x41:
      users_.clear();
      ack(0);
      return;
    case 0x50: {
      auto it = users_.find(id);
      if (it == users_.end()) return nack(INVALID_ID);
      if (image_ && *image_ == it->second) return ack(id);
      return nack(NO_MATCH_VERIFY);
    }
    case 0x51: {
      if (users_.empty()) return nack(EMPTY);
      // Without a captured image the search finds nothing and ends in NO_MATCH.
      auto found = image_ ? match(*image_) : std::nullopt;
      if (found) return ack(*found);
      return nack(NO_MATCH);
    }
    case 0x60:
      if (!finger_) return nack(NO_FINGER);
      image_ = finger_;
      ack(0);
      return;
    case 0x70: {
      auto it = users_.find(id);
      if (it == users_.end()) return nack(INVALID_ID);
      ack(0);
      data_packet(it->second);
      return;
    }
    case 0x71:
      if (!valid_id) return nack(INVALID_ID);
      // Remembers the target for the data packet that must follow; its ack is sent when that
      // packet arrives.
      writing_ = id;
      ack(0);
      return;
    default:
      nack(BAD_DATA);
  }
}

}  // namespace simreader
