// Readers of the system's small text files.
#include "utils_file.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/log.h"
#include "platform/pathroot.h"

// Finds the size by seeking to the end, then reads the whole file in one call. *p_buffer is set
// only on success, while *p_len is already set when -12 or -13 comes back, so callers must go by
// the return value.
extern "C" int32_t utils_file_to_string(const char* p_filename, char** p_buffer, int32_t* p_len) {
  static const char* fn = "utils_file_to_string";
  *p_len = 0;
  if (*p_buffer != nullptr) {
    log_errorfx(fn, "Error. You must pass in a NULL string buffer to utils_file_to_string()\n");
    *p_buffer = nullptr;
    return -10;
  }
  std::string path = root_path(p_filename ? p_filename : "");
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    log_errorfx(fn, "Error. Could not open the file [%s]\n", p_filename ? p_filename : "");
    return -11;
  }
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  // A directory or an unseekable file reads as empty.
  if (size <= 0 || size > INT32_MAX - 1) {
    log_errorfx(fn, "Warning. Zero length file [%s]\n", p_filename);
    fclose(f);
    return -11;
  }
  *p_len = (int32_t)size;
  rewind(f);
  // The extra byte holds the terminator, which is why sizes above INT32_MAX - 1 are turned away
  // before this point.
  char* buf = static_cast<char*>(calloc((size_t)size + 1, 1));
  if (buf == nullptr) {
    log_errorfx(fn, "Error. Could not allocate %d bytes for loading [%s]\n", (int)size, p_filename);
    fclose(f);
    return -12;
  }
  if (fread(buf, 1, (size_t)size, f) != (size_t)size) {
    log_errorfx(fn, "Error. Could not read some or all of the data in [%s]\n", p_filename);
    free(buf);
    fclose(f);
    return -13;
  }
  buf[size] = '\0';
  fclose(f);
  *p_buffer = buf;
  log_verbosefx(fn, "Loaded %d bytes of [%s]\n", (int)size, p_filename);
  return 0;
}

// Loads the whole file and splits it in place. Text that does not start with a number gives 0,
// since strtol finds no digits; a stored -1 or -2 looks the same as an error.
extern "C" int32_t utils_get_int_from_file(const char* p_filename, int32_t p_line) {
  std::string path = root_path(p_filename ? p_filename : "");
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return -2;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size <= 0 || size > INT32_MAX - 1) {
    fclose(f);
    return -1;
  }
  rewind(f);
  char* buf = static_cast<char*>(calloc((size_t)size + 1, 1));
  if (buf == nullptr) {
    fclose(f);
    return -1;
  }
  size_t got = fread(buf, 1, (size_t)size, f);
  fclose(f);
  int32_t result = -1;
  if (got > 0 && p_line >= 0) {
    char* save = nullptr;
    int32_t n = 0;
    for (char* piece = strtok_r(buf, "\n", &save); piece != nullptr;
         piece = strtok_r(nullptr, "\n", &save), n++) {
      if (n == p_line) {
        result = (int32_t)strtol(piece, nullptr, 10);
        break;
      }
    }
  }
  free(buf);
  return result;
}

extern "C" int32_t utils_read_line_number(const char* p_filename, char** p_line,
                                          int32_t p_line_number) {
  std::string path = root_path(p_filename ? p_filename : "");
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  // The caller's buffer is malloc'd; getline must know its size or it
  // would replace it with a new one.
  size_t cap = *p_line != nullptr ? malloc_usable_size(*p_line) : 0;
  ssize_t len = -1;
  // Each getline overwrites the same buffer, so after p_line_number rounds it holds the wanted
  // line. A file that ends sooner leaves len at -1.
  for (int32_t i = 0; i < p_line_number; i++) {
    len = getline(p_line, &cap, f);
    if (len < 0) break;
  }
  fclose(f);
  return p_line_number <= 0 ? -1 : (int32_t)len;
}

// With '[' and ']', "a[bc]d" copies "bc" and returns the position of ']', from which a caller can
// go on searching. p_dest must have room for the text and its terminator; no size is checked here.
extern "C" char* utils_getstring(char* p_dest, const char* p_start, char p_open, char p_close) {
  if (p_start == nullptr) return nullptr;
  const char* open = strchr(p_start, p_open);
  // strchr finds the terminator when asked for '\0'. Refusing that here keeps the next search,
  // from open + 1, inside the string.
  if (open == nullptr || p_open == '\0') return nullptr;
  const char* close = strchr(open + 1, p_close);
  if (close == nullptr || p_close == '\0') return nullptr;
  size_t n = (size_t)(close - open - 1);
  memcpy(p_dest, open + 1, n);
  p_dest[n] = '\0';
  return const_cast<char*>(close);
}
