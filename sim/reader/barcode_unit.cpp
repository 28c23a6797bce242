// A serial barcode reader: it only ever writes.
#include "simreader.h"

namespace simreader {

Barcode::Barcode(const std::string& p_link_abs) : Device(p_link_abs) { start(); }

Barcode::~Barcode() { stop(); }

void Barcode::write_code(const std::string& p_text, std::vector<size_t> p_pieces, int p_gap_ms) {
  if (!p_pieces.empty()) split_next(std::move(p_pieces), p_gap_ms);
  std::lock_guard<std::mutex> lock(mu_);
  send_reply(Bytes(p_text.begin(), p_text.end()));
}

}  // namespace simreader
