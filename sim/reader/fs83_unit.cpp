// The FS83 unit's side of its 13-byte packet protocol.
#include <algorithm>

#include "simreader.h"

namespace simreader {

namespace {

constexpr size_t kPacket = 13;
constexpr uint8_t kStart = 0x40;
constexpr uint8_t kEnd = 0x0D;
constexpr int32_t kMaxUpload = 6300;

constexpr uint8_t OK = 0x40, NO_IMAGE = 0x41, BAD_IMAGE = 0x42, NOT_PROCESSED = 0x43, EMPTY = 0x44,
                  NO_MATCH = 0x45, FULL = 0x46, REFUSED = 0x47, CHECKSUM = 0x49, ABSENT = 0x4D,
                  IN_USE = 0x4E;

// The unsigned total is cut to its low byte, so 0xF0 + 0x20 gives 0x10.
uint8_t sum8(const uint8_t* p, size_t n) {
  unsigned s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return uint8_t(s);
}

int32_t le32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void put_le32(Bytes& b, size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(uint32_t(v) >> (8 * i));
}

}  // namespace

Fs83::Fs83(const std::string& p_link_abs) : Device(p_link_abs) { start(); }

Fs83::~Fs83() { stop(); }

// A seeded shift-and-xor generator: equal seed and length give equal bytes. Matching in handle
// compares whole prints, so a repeatable print is what makes a finger recognisable.
Bytes Fs83::print(int p_seed, size_t p_len) {
  Bytes b(p_len);
  uint32_t x = 2463534242u ^ uint32_t(p_seed) * 2654435761u;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = uint8_t(x);
  }
  return b;
}

void Fs83::set_version(int p_major, int p_minor, int p_hw_major, int p_hw_minor) {
  std::lock_guard<std::mutex> lock(mu_);
  version_major_ = p_major;
  version_minor_ = p_minor;
  hw_major_ = p_hw_major;
  hw_minor_ = p_hw_minor;
}

void Fs83::set_capacity(size_t p_users) {
  std::lock_guard<std::mutex> lock(mu_);
  capacity_ = p_users;
}

void Fs83::add_user(uint32_t p_id, const Bytes& p_tmpl, uint8_t p_flags, uint32_t p_idhigh) {
  std::lock_guard<std::mutex> lock(mu_);
  // An existing pair of id and idhigh is overwritten in place, so the store holds no duplicate of
  // it. The capacity is not checked here, only by the 'A' command.
  if (User* u = find(p_id, p_idhigh)) {
    u->tmpl = p_tmpl;
    u->flags = p_flags;
    return;
  }
  users_.push_back(User{p_id, p_idhigh, p_flags, p_tmpl});
}

std::vector<Fs83::User> Fs83::users() const {
  std::lock_guard<std::mutex> lock(mu_);
  return users_;
}

std::optional<Fs83::User> Fs83::user(uint32_t p_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& u : users_)
    if (u.id == p_id) return u;
  return std::nullopt;
}

void Fs83::place_finger(const Bytes& p_print) {
  std::lock_guard<std::mutex> lock(mu_);
  finger_ = p_print;
  bad_finger_ = false;
}

void Fs83::place_user_finger(uint32_t p_id) {
  std::lock_guard<std::mutex> lock(mu_);
  // An unknown id still leaves a finger on the sensor, with an empty print, rather than no finger.
  finger_ = Bytes{};
  for (const auto& u : users_)
    if (u.id == p_id) finger_ = u.tmpl;
  bad_finger_ = false;
}

// Takes no lock itself, because place_finger locks mu_ and a std::mutex must not be locked twice
// by one thread.
void Fs83::place_unknown_finger() { place_finger(print(-1)); }

void Fs83::place_bad_finger() {
  std::lock_guard<std::mutex> lock(mu_);
  finger_ = print(-2);
  bad_finger_ = true;
}

void Fs83::lift_finger() {
  std::lock_guard<std::mutex> lock(mu_);
  finger_.reset();
  // Also cancels the automatic return of a finger that cooperative mode had lifted.
  replace_after_lift_ = false;
}

void Fs83::set_cooperative(bool p_on) {
  std::lock_guard<std::mutex> lock(mu_);
  cooperative_ = p_on;
}

void Fs83::next_status(uint8_t p_cmd, int p_status, int p_times) {
  std::lock_guard<std::mutex> lock(mu_);
  // A negative status makes handle swallow the command without a reply. A count of zero or less
  // has no effect.
  forced_[p_cmd] = {p_status, p_times};
}

void Fs83::damage_reads(int p_times) {
  std::lock_guard<std::mutex> lock(mu_);
  damage_reads_ = p_times;
}

std::vector<Fs83::Request> Fs83::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

int Fs83::count(uint8_t p_cmd) const {
  std::lock_guard<std::mutex> lock(mu_);
  return int(std::count_if(log_.begin(), log_.end(), [&](const Request& r) { return r.cmd == p_cmd; }));
}

void Fs83::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

void Fs83::corrupt(Bytes& p_reply) {
  // Flips the header checksum byte, which leaves the length, the markers and an attached data
  // block as they were.
  if (p_reply.size() >= kPacket) p_reply[11] ^= 0xFF;
}

Fs83::User* Fs83::find(uint32_t p_id, uint32_t p_idhigh) {
  for (auto& u : users_)
    if (u.id == p_id && u.idhigh == p_idhigh) return &u;
  return nullptr;
}

void Fs83::reply(uint8_t p_cmd, uint8_t p_status, int32_t p_param1, int32_t p_param2,
                 const Bytes* p_data) {
  // The header is start byte, command, two little-endian parameters, status, checksum and end
  // byte: 1 + 1 + 4 + 4 + 1 + 1 + 1 = 13.
  Bytes b(kPacket);
  b[0] = kStart;
  b[1] = p_cmd;
  put_le32(b, 2, p_param1);
  put_le32(b, 6, p_param2);
  b[10] = p_status;
  b[11] = sum8(b.data(), 11);
  b[12] = kEnd;
  if (p_data) {
    b.insert(b.end(), p_data->begin(), p_data->end());
    unsigned s = 0;
    // The data block has its own 16-bit sum, sent low byte first. Data FF 02 sums to 0x101 and is
    // followed by 01 01.
    for (uint8_t c : *p_data) s += c;
    b.push_back(uint8_t(s));
    b.push_back(uint8_t(s >> 8));
  }
  send_reply(std::move(b));
}

void Fs83::on_bytes(const uint8_t* p_bytes, size_t p_len) {
  std::lock_guard<std::mutex> lock(mu_);
  in_.insert(in_.end(), p_bytes, p_bytes + p_len);
  for (;;) {
    // While an upload is open the input is raw data, so start bytes inside it mean nothing. With
    // param2 = 400 this waits for 401 bytes, the last being the 8-bit sum.
    if (upload_) {
      size_t need = size_t(upload_->param2) + 1;
      if (in_.size() < need) return;
      upload_->data.assign(in_.begin(), in_.begin() + long(need) - 1);
      uint8_t sum = in_[need - 1];
      in_.erase(in_.begin(), in_.begin() + long(need));
      Request req = *upload_;
      upload_.reset();
      // A bad data sum still reaches handle, which answers with CHECKSUM, unlike a damaged command
      // header, which gets no answer.
      req.checksum_ok = sum == sum8(req.data.data(), req.data.size());
      log_.push_back(req);
      handle(req);
      continue;
    }
    // Find a frame: start byte, 13 bytes, end byte; anything else is skipped.
    auto start = std::find(in_.begin(), in_.end(), kStart);
    in_.erase(in_.begin(), start);
    if (in_.size() < kPacket) return;
    if (in_[12] != kEnd) {
      // Only the false start byte is dropped, since a real packet may begin within the 12 bytes
      // behind it.
      in_.erase(in_.begin());
      continue;
    }
    Request req;
    req.cmd = in_[1];
    req.param1 = le32(&in_[2]);
    req.param2 = le32(&in_[6]);
    req.flag = in_[10];
    req.checksum_ok = in_[11] == sum8(in_.data(), 11);
    in_.erase(in_.begin(), in_.begin() + kPacket);
    if (!req.checksum_ok) {
      log_.push_back(req);
      continue;  // a unit ignores a damaged command
    }
    // The size is checked before waiting for data. An upload outside 0 to 6300 goes straight to
    // handle and is refused there.
    if (req.cmd == 'U' && req.param2 >= 0 && req.param2 <= kMaxUpload) {
      upload_ = req;
      continue;
    }
    log_.push_back(req);
    handle(req);
  }
}

// Called with mu_ held.
void Fs83::handle(const Request& p_req) {
  auto forced = forced_.find(p_req.cmd);
  // A forced status replaces the real handling, so the command changes nothing in the unit's
  // state. The entry is erased when its count reaches zero.
  if (forced != forced_.end() && forced->second.second > 0) {
    int status = forced->second.first;
    if (--forced->second.second == 0) forced_.erase(forced);
    if (status >= 0) reply(p_req.cmd, uint8_t(status));
    return;
  }
  switch (p_req.cmd) {
    case 0x00:
      // Each pair is packed as major in the high half and minor in the low half, so 2 and 5 become
      // 0x00020005.
      reply(0x00, OK, version_major_ << 16 | version_minor_, hw_major_ << 16 | hw_minor_);
      return;
    case 'O':
      // Answers with the free places. The comparison avoids an unsigned wrap when add_user has
      // filled the store past its capacity.
      reply('O', OK, int32_t(capacity_ > users_.size() ? capacity_ - users_.size() : 0));
      return;
    case 'K':
      // Cooperative mode plays a person who lifts the finger and puts it back: one poll reports no
      // finger, and the same print is there for the next.
      if (!finger_ && cooperative_ && replace_after_lift_) {
        reply('K', NO_IMAGE);
        finger_ = lifted_print_;
        replace_after_lift_ = false;
        return;
      }
      reply('K', finger_ ? OK : NO_IMAGE);
      return;
    case 'I':
      if (!finger_) {
        image_.reset();
        reply('I', NO_IMAGE);
        return;
      }
      // The image is a copy, so lifting the finger after capture doesn't disturb the following
      // 'P'.
      image_ = finger_;
      image_bad_ = bad_finger_;
      reply('I', OK);
      return;
    case 'P':
      if (!image_) {
        reply('P', NOT_PROCESSED);
        return;
      }
      if (image_bad_) {
        // A bad image also discards the earlier result, so a later 'S' or 'R' can't use a stale
        // print.
        processed_.reset();
        reply('P', BAD_IMAGE);
        return;
      }
      processed_ = image_;
      reply('P', OK);
      return;
    case 'S':
      if (!processed_ || p_req.param1 < 0 || p_req.param1 > 2) {
        reply('S', REFUSED);
        return;
      }
      samples_[p_req.param1] = *processed_;
      reply('S', OK);
      // The finger leaves after each stored sample, so the host has to see it gone before the next
      // capture.
      if (cooperative_ && finger_) {
        lifted_print_ = *finger_;
        finger_.reset();
        replace_after_lift_ = true;
      }
      return;
    case 'A': {
      if (find(uint32_t(p_req.param1))) {
        reply('A', IN_USE);
        return;
      }
      if (users_.size() >= capacity_) {
        reply('A', FULL);
        return;
      }
      Bytes tmpl;
      // An uploaded template takes precedence over captured samples. Among samples the one with
      // the highest number is used; they are not merged.
      if (pending_) {
        tmpl = *pending_;
      } else if (!samples_.empty()) {
        tmpl = samples_.rbegin()->second;
      } else {
        reply('A', REFUSED);
        return;
      }
      users_.push_back(User{uint32_t(p_req.param1), 0, p_req.flag, tmpl});
      // Both sources are used up on success, so the next 'A' needs a new upload or new samples.
      // The refusals above leave them in place.
      pending_.reset();
      samples_.clear();
      reply('A', OK);
      return;
    }
    case 'H': {
      // Removes the first user with this low id, whatever its idhigh.
      auto it = std::find_if(users_.begin(), users_.end(),
                             [&](const User& u) { return u.id == uint32_t(p_req.param1); });
      if (it == users_.end()) {
        reply('H', ABSENT);
        return;
      }
      users_.erase(it);
      reply('H', OK);
      return;
    }
    case 'E':
      users_.clear();
      reply('E', OK);
      return;
    case 'T': {
      if (users_.empty()) {
        reply('T', EMPTY);
        return;
      }
      User* u = find(uint32_t(p_req.param1), uint32_t(p_req.param2));
      if (!u) {
        reply('T', ABSENT);
        return;
      }
      if (damage_reads_ > 0 && !u->tmpl.empty()) {
        --damage_reads_;
        Bytes damaged = u->tmpl;
        // The copy is altered before reply computes the sums, so the packet checks out although
        // the template differs. The stored template is untouched.
        damaged.back() ^= 0x5A;
        reply('T', OK, p_req.param1, int32_t(damaged.size()), &damaged);
        return;
      }
      reply('T', OK, p_req.param1, int32_t(u->tmpl.size()), &u->tmpl);
      return;
    }
    case 'U':
      if (p_req.param2 < 0 || p_req.param2 > kMaxUpload) {
        reply('U', REFUSED);
        return;
      }
      if (!p_req.checksum_ok) {
        reply('U', CHECKSUM);
        return;
      }
      pending_ = p_req.data;
      reply('U', OK);
      return;
    case 'R': {
      if (users_.empty()) {
        reply('R', EMPTY);
        return;
      }
      // With no processed print the probe is null and both kinds of search end in NO_MATCH.
      const Bytes* probe = processed_ ? &*processed_ : nullptr;
      // Flag 1 searches all users; another value compares only with the user named by param1.
      if (p_req.flag == 1) {
        for (const auto& u : users_)
          if (probe && u.tmpl == *probe) {
            reply('R', OK, int32_t(u.id), int32_t(u.idhigh));
            return;
          }
        reply('R', NO_MATCH);
        return;
      }
      User* u = find(uint32_t(p_req.param1));
      if (!u) {
        reply('R', ABSENT);
        return;
      }
      reply('R', probe && u->tmpl == *probe ? OK : NO_MATCH, p_req.param1);
      return;
    }
    case 'W': {
      Bytes list;
      for (const auto& u : users_) {
        // Each user takes 12 bytes: id, idhigh and flags as 32-bit values. Three users give a
        // 36-byte block, and param2 carries that size.
        Bytes e(12);
        put_le32(e, 0, int32_t(u.id));
        put_le32(e, 4, int32_t(u.idhigh));
        put_le32(e, 8, u.flags);
        list.insert(list.end(), e.begin(), e.end());
      }
      reply('W', OK, 0, int32_t(list.size()), &list);
      return;
    }
    default:
      reply(p_req.cmd, REFUSED);
  }
}

}  // namespace simreader
