/*
 * Controls GPIO pins by running shell echo commands on the sysfs files and reading those files
 * back with stdio. A pin number becomes a name, then a path under the path root; writes leave
 * through echo_to, reads come back through read_pin_file and plosk_file_to_string. Nothing is
 * remembered between calls, so the files hold the only pin state. An init call has to come before
 * a set or clear, because the pin's directory appears only on export.
 */
#include "libplosk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/runner.h"

namespace {

// Pin 93 gives bank 2 and 93 - 64 = 29, so "C29". Banks stop at D, so 130 becomes "D34". Callers
// turn negative numbers away first, since -40 would index kBanks at -1.
std::string pin_name(int32_t p_mask) {
  static const char kBanks[] = "ABCD";
  int32_t bank = p_mask / 32;
  if (bank > 3) bank = 3;
  return std::string(1, kBanks[bank]) + std::to_string(p_mask - 32 * bank);
}

// The path root may hold any character: it goes into the shell text single
// quoted, so the shell takes it literally.
std::string shell_quote(const std::string& p_text) {
  std::string out = "'";
  for (char c : p_text) {
    // Closes the quoted text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string pin_file(int32_t p_mask, const char* p_leaf) {
  return root_path("/sys/class/gpio/pio" + pin_name(p_mask) + "/" + p_leaf);
}

// "echo WORD > FILE" through the runner; the result is not examined.
void echo_to(const std::string& p_word, const std::string& p_path) {
  // p_word is not quoted, so it must stay a plain word; callers pass pin numbers, "in", "out", "0"
  // or "1".
  std::string cmd = "echo " + p_word + " > " + shell_quote(p_path);
  runner_system(cmd.c_str());
}

int32_t init_pin(int32_t p_mask, const char* p_dir, const char* p_fn, const char* p_line) {
  if (p_mask < 0) {
    log_errorfx(p_fn, "Invalid pin number %d\n", p_mask);
    return 0;
  }
  log_verbosefx(p_fn, "creating pin %d \n", p_mask);
  // Export goes first: the direction file does not exist until the kernel has made the pin's
  // directory.
  echo_to(std::to_string(p_mask), root_path("/sys/class/gpio/export"));
  // p_line is a printf format and must take an int and then a string.
  log_verbosefx(p_fn, p_line, p_mask, pin_name(p_mask).c_str());
  echo_to(p_dir, pin_file(p_mask, "direction"));
  return 0;
}

// Leading text of a pin's file, "" when unreadable.
std::string read_pin_file(int32_t p_mask, const char* p_leaf) {
  if (p_mask < 0) return "";
  char* buf = nullptr;
  int32_t len = 0;
  if (plosk_file_to_string(pin_file(p_mask, p_leaf).c_str(), &buf, &len) != 0) return "";
  // len is the size the file reported, which for sysfs can exceed the text, so the text ends at
  // the first NUL.
  std::string text(buf, strnlen(buf, size_t(len)));
  std::free(buf);
  return text;
}

}  // namespace

extern "C" int32_t plosk_init_output(int32_t, int32_t p_mask) {
  return init_pin(p_mask, "out", "plosk_init_output", "Setting pin for output : %d %s\n");
}

extern "C" int32_t plosk_init_input(int32_t, int32_t p_mask) {
  return init_pin(p_mask, "in", "plosk_init_input", "Setting pin for input : %d %s\n");
}

extern "C" void plosk_set_output(int32_t, int32_t p_mask) {
  if (p_mask < 0) return;
  log_verbosefx("plosk_set_output", "Setting pin value 1 : %d %s\n", p_mask,
                pin_name(p_mask).c_str());
  echo_to("1", pin_file(p_mask, "value"));
}

extern "C" void plosk_clear_output(int32_t, int32_t p_mask) {
  if (p_mask < 0) return;
  log_verbosefx("plosk_clear_output", "Setting pin value 0 : %d \n", p_mask);
  echo_to("0", pin_file(p_mask, "value"));
}

extern "C" int32_t plosk_get_input(int32_t, int32_t p_mask) {
  // An empty text converts to 0, which covers negative pins and unreadable files.
  return int32_t(std::strtol(read_pin_file(p_mask, "value").c_str(), nullptr, 10));
}

extern "C" int32_t plosk_check_output(int32_t, int32_t p_mask) {
  return read_pin_file(p_mask, "direction").rfind("out", 0) == 0 ? 1 : 0;
}

extern "C" int32_t plosk_free(int32_t, int32_t) { return 0; }

extern "C" char* plosk_pio_pin(int32_t p_mask) {
  if (p_mask < 0) return nullptr;
  return strdup(pin_name(p_mask).c_str());
}

extern "C" int32_t plosk_file_to_string(const char* p_filename, char** p_buffer,
                                        int32_t* p_bufferlen) {
  if (!p_buffer || !p_bufferlen) return -11;
  *p_bufferlen = 0;
  // The old buffer is not freed, so a caller that owns it needs a second pointer to it.
  if (*p_buffer) {
    *p_buffer = nullptr;
    return -10;
  }
  if (!p_filename) return -11;
  FILE* f = std::fopen(root_path(p_filename).c_str(), "rb");
  if (!f) return -11;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  // The upper limit keeps the size plus its terminator within int32_t.
  if (size <= 0 || size > 0x7ffffffe || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return -11;
  }
  char* buf = static_cast<char*>(std::calloc(size_t(size) + 1, 1));
  if (!buf) {
    std::fclose(f);
    return -12;
  }
  // A short read is accepted: calloc left the rest zero, and the length handed back is the
  // measured size, not got.
  size_t got = std::fread(buf, 1, size_t(size), f);
  std::fclose(f);
  buf[got] = '\0';
  *p_buffer = buf;
  *p_bufferlen = int32_t(size);
  return 0;
}

extern "C" int32_t plosk_fullmask(int32_t p_mask) { return p_mask; }

extern "C" void plosk_bitprintf(int32_t p_value) {
  uint32_t v = uint32_t(p_value);
  char line[41];
  int n = 0;
  for (int bit = 31; bit >= 0; --bit) {
    line[n++] = (v >> bit) & 1u ? '1' : '0';
    // Bits 24, 16, 8 and 0 add a blank, so the line ends in one; 32 digits, 4 blanks and the NUL
    // take 37 of the 41 bytes.
    if (bit % 8 == 0) line[n++] = ' ';
  }
  line[n] = '\0';
  std::printf("%s\n", line);
}

extern "C" void plosk_togglealarms(int32_t, int32_t) {}

extern "C" int32_t plosk_poll_init(int32_t, struct pollfd*, int32_t, int32_t) { return 0; }
