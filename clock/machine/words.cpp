// The language word table.
#include "words.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "platform/log.h"
#include "utils_file.h"

namespace {

// Each slot owns a heap string or is null. Slot 0 stays null because take_line accepts numbers
// from 1 only.
char* gWords[WORDS_COUNT];
// The table is replaced by the refresh handler while workers may read it.
std::mutex gWordsMutex;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Outer blanks are trimmed before '~' becomes a space, so a tilde is the way to give a word a
// leading or trailing space. Three byte values expand to two letters, so the result can be longer
// than its source.
std::string word_text(const char* p_begin, const char* p_end) {
  while (p_begin < p_end && is_blank(*p_begin)) p_begin++;
  while (p_end > p_begin && is_blank(p_end[-1])) p_end--;
  std::string out;
  out.reserve((size_t)(p_end - p_begin) + 4);
  for (const char* p = p_begin; p < p_end; p++) {
    unsigned char c = (unsigned char)*p;
    if (c == '~') out += ' ';
    else if (c == 0xE5) out += "aa";
    else if (c == 0xE6) out += "ae";
    else if (c == 0xF8) out += "oe";
    else out += (char)c;
  }
  return out;
}

// Parses one line, such as "12 Hello~" into word 12 with the text "Hello ". The caller must hold
// gWordsMutex, because the slot is replaced here.
void take_line(const char* p_begin, const char* p_end, int32_t p_model) {
  if (p_end - p_begin < 2) return;
  const char* sep = p_begin;
  while (sep < p_end && !is_blank(*sep)) sep++;
  // A number without a separator carries no text: ignored.
  if (sep == p_end) return;
  // atoi gives 0 for text that is not a number, which the range test then drops.
  int number = atoi(std::string(p_begin, sep).c_str());
  if (number < 1 || number >= WORDS_COUNT) return;
  std::string text = word_text(sep, p_end);
  // The length is measured after expansion; a longer text is logged but still stored whole.
  size_t limit = p_model == 6 ? 16 : 20;
  if (text.size() > limit)
    log_errorfx("words_load", "String too long: line=%d, [%s] \n", number, text.c_str());
  // Copying before the old text is freed keeps the old word when memory runs out.
  char* copy = strdup(text.c_str());
  if (copy == nullptr) return;
  free(gWords[number]);
  gWords[number] = copy;
}

}  // namespace

extern "C" int32_t words_init(void) {
  std::lock_guard<std::mutex> lock(gWordsMutex);
  for (auto& w : gWords) {
    free(w);
    w = nullptr;
  }
  return 0;
}

extern "C" int32_t words_language_valid(const char* p_language) {
  if (p_language == nullptr || *p_language == '\0') return 0;
  for (const char* p = p_language; *p; p++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return 0;
  }
  return 1;
}

// Words absent from the new file keep their earlier text, as the table is not emptied here. If
// neither file loads, the table is unchanged.
extern "C" int32_t words_load(const char* p_language, int32_t p_model) {
  static const char* fn = "words_load";
  char* buf = nullptr;
  int32_t len = 0;
  if (words_language_valid(p_language)) {
    std::string path = std::string("/usr/local/bin/") + p_language +
                       ((p_model == 6 || p_model == 7) ? "-job" : "") + ".lang";
    if (utils_file_to_string(path.c_str(), &buf, &len) != 0) buf = nullptr;
  } else {
    log_errorfx(fn, "Refusing language name [%s] for the word file\n", p_language ? p_language : "");
  }
  if (buf == nullptr && utils_file_to_string("/usr/local/bin/english.lang", &buf, &len) != 0)
    return 0;
  // Taken only after the file is read, so get_word does not wait for the disk.
  std::lock_guard<std::mutex> lock(gWordsMutex);
  const char* line = buf;
  const char* end = buf + len;
  for (const char* p = buf; p < end; p++) {
    // For "\r\n" the second character ends an empty line, which take_line drops.
    if (*p == '\r' || *p == '\n') {
      take_line(line, p, p_model);
      line = p + 1;
    }
  }
  free(buf);
  return 0;
}

extern "C" const char* get_word(int32_t p_number) {
  std::lock_guard<std::mutex> lock(gWordsMutex);
  if (p_number >= 0 && p_number < WORDS_COUNT && gWords[p_number] != nullptr) return gWords[p_number];
  if (gWords[WORDS_FALLBACK] != nullptr) return gWords[WORDS_FALLBACK];
  return "";
}

extern "C" int32_t words_error_number(int32_t p_code) {
  // Code 5 gives 305 and 199 gives 499, the last slot; 200 already falls back. Code -1 shares word
  // 337 with code 37.
  if (p_code >= 0 && p_code < WORDS_COUNT - 300) return 300 + p_code;
  if (p_code == -1) return 337;
  return WORDS_FALLBACK;
}
