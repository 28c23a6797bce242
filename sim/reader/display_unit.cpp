// A PolyComp LED display: it decodes the frames it is sent and shows them.
#include <algorithm>

#include "simreader.h"

namespace simreader {

namespace {

const Bytes kStatic = {0x00, 0x53, 0x00, 0x03};
const Bytes kGtxc = {0x00, 0x01, 0x01, 0x03, 0xC0, 0x30, 0x30, 0x31, 0xE3, 0xC1, 0x80};
constexpr uint8_t kEnd = 0x04;

// Compares only the shared length, so a header that has partly arrived already counts as a match.
// A lone 0x00 fits both headers and is kept until more bytes decide.
bool starts_with(const Bytes& p_in, const Bytes& p_head) {
  size_t n = std::min(p_in.size(), p_head.size());
  return std::equal(p_head.begin(), p_head.begin() + long(n), p_in.begin());
}

}  // namespace

Display::Display(const std::string& p_link_abs) : Device(p_link_abs) { start(); }

Display::~Display() { stop(); }

std::vector<Display::Frame> Display::frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

size_t Display::junk() const {
  std::lock_guard<std::mutex> lock(mu_);
  return junk_;
}

void Display::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  frames_.clear();
  junk_ = 0;
}

void Display::on_bytes(const uint8_t* p_bytes, size_t p_len) {
  std::lock_guard<std::mutex> lock(mu_);
  in_.insert(in_.end(), p_bytes, p_bytes + p_len);
  for (;;) {
    bool gtxc = starts_with(in_, kGtxc);
    bool stat = !gtxc && starts_with(in_, kStatic);
    if (!gtxc && !stat) {
      if (in_.empty()) return;
      // Dropping a single byte and trying again finds a header that starts right behind noise.
      in_.erase(in_.begin());
      ++junk_;
      continue;
    }
    const Bytes& head = gtxc ? kGtxc : kStatic;
    if (in_.size() < head.size()) return;  // a header still arriving
    auto end = std::find(in_.begin() + long(head.size()), in_.end(), kEnd);
    // The checksum byte follows the end marker, so a frame whose last received byte is 0x04 has to
    // wait for one more.
    if (end == in_.end() || end + 1 == in_.end()) return;
    Frame f;
    f.gtxc = gtxc;
    f.text.assign(in_.begin() + long(head.size()), end);
    f.bytes.assign(in_.begin(), end + 2);
    uint8_t x = 0;
    // The XOR covers header, text and end marker, leaving out only the checksum itself. A wrong
    // sum is recorded in the frame, which is still kept.
    for (size_t i = 0; i + 1 < f.bytes.size(); ++i) x ^= f.bytes[i];
    f.checksum_ok = x == f.bytes.back();
    in_.erase(in_.begin(), end + 2);
    frames_.push_back(std::move(f));
  }
}

}  // namespace simreader
