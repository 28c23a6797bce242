// The Virdi unit's side of its 20-byte header protocol.
#include <algorithm>

#include "simreader.h"

namespace simreader {

namespace {

// Plays the unit's end of the serial line: bytes from the driver are gathered until a whole packet
// is buffered, logged and, when its sums hold, acted on against an in-memory user store. Answers
// use the same packet layout and are queued through the base class. A capture requested with no
// finger present is parked and finished by the later call that places one, so replies arise on the
// unit's thread and on the caller's. One mutex guards this state: public calls that touch it take
// the lock, and the helpers behind them expect it held.
constexpr size_t kHeader = 20;
constexpr uint8_t kStart = 0x02;
constexpr int32_t kMaxData = 6300;

constexpr int OK = 0, FULL = 9, UNKNOWN_USER = 10, EMPTY = 11,
              INSUFFICIENT = 17, NO_MATCH = 27, REFUSED = 1;
constexpr int kAutoSense = 29;

uint8_t sum8(const uint8_t* p, size_t n) {
  unsigned s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return uint8_t(s);
}

int32_t le32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more never shifts
  // into a signed int's sign bit.
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void put_le32(Bytes& b, size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(uint32_t(v) >> (8 * i));
}

Bytes header(uint8_t p_cmd, int p_status, int32_t p_param1, int32_t p_param2, const Bytes* p_data) {
  Bytes b(kHeader, 0);
  b[0] = kStart;
  b[1] = p_cmd;
  put_le32(b, 4, p_param1);
  put_le32(b, 8, p_param2);
  put_le32(b, 12, p_data ? int32_t(p_data->size()) : 0);
  b[16] = uint8_t(p_status);
  b[17] = uint8_t(uint32_t(p_status) >> 8);
  // Covers bytes 0 to 17, so it must follow every other header field. A version answer of 3 and 1
  // sums to 0x02 + 0x05 + 3 + 1 = 0x0B. The data has its own sum in byte 19, which is 0 without
  // data.
  b[18] = sum8(b.data(), 18);
  b[19] = p_data ? sum8(p_data->data(), p_data->size()) : 0;
  if (p_data) b.insert(b.end(), p_data->begin(), p_data->end());
  return b;
}

}  // namespace

// The thread delivers data through the virtual on_bytes, so it may run only while this class's
// members exist: it starts once they are built and stops before they are destroyed.
Virdi::Virdi(const std::string& p_link_abs) : Device(p_link_abs) { start(); }

Virdi::~Virdi() { stop(); }

Bytes Virdi::make_template(uint32_t p_id, const Bytes& p_print) {
  Bytes t(4);
  put_le32(t, 0, int32_t(p_id));
  t.insert(t.end(), p_print.begin(), p_print.end());
  return t;
}

void Virdi::set_version(int p_major, int p_minor) {
  std::lock_guard<std::mutex> lock(mu_);
  major_ = p_major;
  minor_ = p_minor;
}

void Virdi::set_capacity(size_t p_users) {
  std::lock_guard<std::mutex> lock(mu_);
  capacity_ = p_users;
}

void Virdi::add_user(uint32_t p_id, const Bytes& p_print) {
  std::lock_guard<std::mutex> lock(mu_);
  // Capacity is not checked here, so a test can fill the store past the limit that 'q' enforces.
  users_[p_id] = make_template(p_id, p_print);
}

std::optional<Bytes> Virdi::user_template(uint32_t p_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = users_.find(p_id);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

size_t Virdi::user_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return users_.size();
}

int Virdi::setting(int p_number) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = settings_.find(p_number);
  return it == settings_.end() ? -1 : it->second;
}

void Virdi::place_finger(const Bytes& p_print) {
  std::lock_guard<std::mutex> lock(mu_);
  finger_ = p_print;
  // A parked capture takes the finger first; auto-sensing sees it only when no capture was
  // waiting, so one placement never yields both answers.
  if (capture_) {
    auto c = *capture_;
    capture_.reset();
    capture_done(c.first, c.second);
    return;
  }
  auto it = settings_.find(kAutoSense);
  if (it != settings_.end() && it->second == 1) identify_now();
}

void Virdi::place_user_finger(uint32_t p_id) {
  // The print is copied out in its own locked scope because place_finger takes the same
  // non-recursive mutex and would deadlock if it were still held. An id that isn't stored leaves
  // the print empty.
  Bytes print;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = users_.find(p_id);
    if (it != users_.end()) print.assign(it->second.begin() + 4, it->second.end());
  }
  place_finger(print);
}

void Virdi::lift_finger() {
  std::lock_guard<std::mutex> lock(mu_);
  finger_.reset();
}

void Virdi::report(int p_status, uint32_t p_id) {
  std::lock_guard<std::mutex> lock(mu_);
  reply('V', p_status, int32_t(p_id));
}

void Virdi::interim_next(int p_status, int p_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  interim_status_ = p_status;
  interim_ms_ = p_ms;
}

void Virdi::other_reply_first(uint8_t p_cmd) {
  std::lock_guard<std::mutex> lock(mu_);
  other_first_ = p_cmd;
}

void Virdi::next_status(uint8_t p_cmd, int p_status, int p_times) {
  std::lock_guard<std::mutex> lock(mu_);
  forced_[p_cmd] = {p_status, p_times};
}

std::vector<Virdi::Request> Virdi::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

int Virdi::count(uint8_t p_cmd) const {
  std::lock_guard<std::mutex> lock(mu_);
  return int(std::count_if(log_.begin(), log_.end(), [&](const Request& r) { return r.cmd == p_cmd; }));
}

void Virdi::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

void Virdi::corrupt(Bytes& p_reply) {
  // Flipping every bit guarantees a sum that differs from the right one, whatever it was.
  if (p_reply.size() >= kHeader) p_reply[18] ^= 0xFF;
}

// Called with mu_ held.
void Virdi::reply(uint8_t p_cmd, int p_status, int32_t p_param1, int32_t p_param2, const Bytes* p_data) {
  Bytes b = header(p_cmd, p_status, p_param1, p_param2, p_data);
  if (other_first_ >= 0) {
    Bytes other = header(uint8_t(other_first_), OK, 0, 0, nullptr);
    other_first_ = -1;
    // Both packets go out as one buffer, so the delivery knobs treat the pair as a single reply.
    b.insert(b.begin(), other.begin(), other.end());
  }
  send_reply(std::move(b));
}

std::optional<uint32_t> Virdi::match(const Bytes& p_print) const {
  // Ids are visited in ascending order, so when two users share a print the lowest id is reported.
  for (const auto& [id, tmpl] : users_)
    if (tmpl.size() >= 4 && Bytes(tmpl.begin() + 4, tmpl.end()) == p_print) return id;
  return std::nullopt;
}

// Called with mu_ held.
void Virdi::identify_now() {
  if (users_.empty()) {
    reply('V', EMPTY);
    return;
  }
  auto id = match(*finger_);
  if (id)
    reply('V', OK, int32_t(*id));
  else
    reply('V', NO_MATCH);
}

// A capture with the finger on the sensor.  Called with mu_ held.
void Virdi::capture_done(uint8_t p_cmd, int32_t p_id) {
  if (p_cmd == 'P') {
    first_capture_ = *finger_;
    // The interim status goes through reply and its knobs, while the final answer is queued behind
    // it with its own delay. Clearing the status makes this apply to one capture only.
    if (interim_status_ != 0) {
      reply('P', interim_status_);
      send_later(header('P', OK, p_id, 0, nullptr), interim_ms_);
      interim_status_ = 0;
      return;
    }
    reply('P', OK, p_id);
    return;
  }
  // The second capture must equal the print kept by the last 'P'. On a mismatch nothing is stored;
  // on a match the template replaces one already held under that id.
  if (*finger_ != first_capture_) {
    reply('Q', REFUSED, p_id);
    return;
  }
  users_[uint32_t(p_id)] = make_template(uint32_t(p_id), *finger_);
  reply('Q', OK, p_id);
}

void Virdi::on_bytes(const uint8_t* p_bytes, size_t p_len) {
  std::lock_guard<std::mutex> lock(mu_);
  in_.insert(in_.end(), p_bytes, p_bytes + p_len);
  for (;;) {
    auto start = std::find(in_.begin(), in_.end(), kStart);
    // Drops noise ahead of a start byte; with no start byte in the buffer, this empties it.
    in_.erase(in_.begin(), start);
    if (in_.size() < kHeader) return;
    int32_t len = le32(&in_[12]);
    // The length is checked before it is used, as a bogus one would leave the parser waiting for
    // data that never comes. Only the start byte is dropped, so a real packet beginning inside
    // these bytes is still found.
    if (len < 0 || len > kMaxData) {
      in_.erase(in_.begin());
      continue;
    }
    // The packet may arrive over several calls: with 502 data bytes nothing is handled until 522
    // are buffered.
    if (in_.size() < kHeader + size_t(len)) return;
    Request req;
    req.cmd = in_[1];
    req.wparam = in_[2] | in_[3] << 8;
    req.param1 = le32(&in_[4]);
    req.param2 = le32(&in_[8]);
    req.data.assign(in_.begin() + kHeader, in_.begin() + long(kHeader) + len);
    req.bytes.assign(in_.begin(), in_.begin() + long(kHeader) + len);
    req.checksum_ok = in_[18] == sum8(in_.data(), 18) && in_[19] == sum8(req.data.data(), req.data.size());
    in_.erase(in_.begin(), in_.begin() + long(kHeader) + len);
    log_.push_back(req);
    if (req.checksum_ok) handle(req);  // a unit ignores a damaged command
  }
}

// Called with mu_ held.
void Virdi::handle(const Request& p_req) {
  auto forced = forced_.find(p_req.cmd);
  if (forced != forced_.end() && forced->second.second > 0) {
    // Copied first, since the erase below invalidates the iterator. A negative status still uses
    // up one of the counted times, and the command's normal effect is skipped either way.
    int status = forced->second.first;
    if (--forced->second.second == 0) forced_.erase(forced);
    if (status >= 0) reply(p_req.cmd, status, p_req.param1);
    return;
  }
  switch (p_req.cmd) {
    case 0x05:
      reply(0x05, OK, major_, minor_);
      return;
    case 0x20:
      settings_[p_req.param1] = p_req.param2;
      reply(0x20, OK, p_req.param1, p_req.param2);
      return;
    case 'P':
    case 'Q':
      // Without a finger nothing is answered yet; the request waits for place_finger, and a newer
      // capture request replaces one still waiting.
      if (finger_)
        capture_done(p_req.cmd, p_req.param1);
      else
        capture_ = std::make_pair(p_req.cmd, p_req.param1);
      return;
    case 's': {
      if (users_.empty()) {
        reply('s', EMPTY);
        return;
      }
      auto it = users_.find(uint32_t(p_req.param1));
      if (it == users_.end()) {
        reply('s', UNKNOWN_USER);
        return;
      }
      reply('s', OK, p_req.param1, 0, &it->second);
      return;
    }
    case 'q': {
      if (p_req.data.size() < 4) {
        reply('q', INSUFFICIENT);
        return;
      }
      // The id comes from the template's first four bytes, not from the header's parameters.
      uint32_t id = uint32_t(le32(p_req.data.data()));
      // Only a new id needs room: with 1000 users stored at capacity 1000, replacing one succeeds
      // while adding another answers 9.
      if (!users_.count(id) && users_.size() >= capacity_) {
        reply('q', FULL);
        return;
      }
      users_[id] = p_req.data;
      reply('q', OK, int32_t(id));
      return;
    }
    case 'r':
      if (!users_.erase(uint32_t(p_req.param1))) {
        reply('r', UNKNOWN_USER);
        return;
      }
      reply('r', OK, p_req.param1);
      return;
    case 'v':
      users_.clear();
      reply('v', OK);
      return;
    default:
      reply(p_req.cmd, REFUSED);
  }
}

}  // namespace simreader
