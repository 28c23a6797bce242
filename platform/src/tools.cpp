/*
 * Small helpers: a CRC-32 over a table built at compile time, a free whose null result can be
 * assigned back to the pointer, and a command runner that hands its output to the caller.
 */
#include "platform/tools.h"

#include <array>
#include <cstdlib>

#include "platform/runner.h"

namespace {
constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = make_table();
}  // namespace

extern "C" uint32_t tools_crc32(const void* p_data, size_t p_len) {
  const auto* p = static_cast<const unsigned char*>(p_data);
  uint32_t c = 0xFFFFFFFFu;
  // A null pointer counts as empty input, and the result is 0.
  for (size_t i = 0; p && i < p_len; ++i) c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

extern "C" void* tools_safefree(void* p_ptr) {
  std::free(p_ptr);
  return nullptr;
}

extern "C" int tools_system_pipe_to_string(const char* p_cmd, char** p_text, int* p_size,
                                           int* p_length) {
  if (!p_cmd || !p_text) return -1;
  *p_text = nullptr;
  char* out = nullptr;
  int len = 0;
  int status = runner_capture(p_cmd, &out, &len);
  // A nonzero exit of the command is no failure here; its output is still handed over.
  if (status == -1 || !out) {
    std::free(out);
    return -1;
  }
  *p_text = out;
  if (p_size) *p_size = len + 1;
  if (p_length) *p_length = len;
  return 0;
}
