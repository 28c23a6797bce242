/*
 * Derives local time and the zone offset from timebase_now, and builds log text from the output of
 * the date and hwclock commands. The text is a heap string that grows by realloc, so it is passed
 * by address and its owner frees it.
 */
#include "platform/localtime.h"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/log.h"
#include "platform/timebase.h"
#include "platform/tools.h"

namespace {

void append(char** p_text, const char* p_more) {
  size_t have = std::strlen(*p_text), more = std::strlen(p_more);
  char* grown = static_cast<char*>(realloc(*p_text, have + more + 1));
  // The old block stays valid when realloc fails.
  if (!grown) return;  // this part is skipped
  std::memcpy(grown + have, p_more, more + 1);
  *p_text = grown;
}

void append_output(char** p_text, const char* p_cmd, const char* p_label, const char* p_end) {
  char* out = nullptr;
  int size = 0, len = 0;
  std::string piece = p_label;
  if (tools_system_pipe_to_string(p_cmd, &out, &size, &len) != 0) {
    piece += "Failed!";
    piece += p_end;
  } else if (len <= 0 || !out || !out[0]) {
    piece += "No value?";
    piece += p_end;
  } else {
    piece += out;
    // The output carries its own line end; only hwclock's text gets one.
    if (p_end[0] && piece.back() != '\n') piece += p_end;
  }
  // The output is released on the failure paths as well.
  tools_safefree(out);
  append(p_text, piece.c_str());
}

}  // namespace

extern "C" void utils_get_localtime64(int64_t* p_local, int64_t* p_gmtdiff) {
  time_t now = timebase_now();
  struct tm tm {};
  localtime_r(&now, &tm);
  // At two hours east of Greenwich tm_gmtoff is 7200: p_local is now + 7200 and p_gmtdiff is
  // -7200, so their sum is UTC again.
  if (p_local) *p_local = int64_t(now) + tm.tm_gmtoff;
  if (p_gmtdiff) *p_gmtdiff = -int64_t(tm.tm_gmtoff);
}

extern "C" void utils_get_localtime(int32_t* p_local, int32_t* p_gmtdiff) {
  int64_t local = 0, diff = 0;
  utils_get_localtime64(&local, &diff);
  if (p_local) *p_local = int32_t(local);
  if (p_gmtdiff) *p_gmtdiff = int32_t(diff);
}

extern "C" int utils_log_time(char** p_text) {
  if (!p_text || !*p_text) {
    log_errorfx(__func__, "No message passed\n");
    return 1;
  }
  append_output(p_text, "/bin/date", " date: ", "");
  log_verbosefx(__func__, "mes: %s\n", *p_text);
  append_output(p_text, "/sbin/hwclock", " hwclock: ", "\n");
  // A failed command is noted in the text and does not change the result.
  return 0;
}

extern "C" void utils_log_time_line(const char* p_fn, const char* p_lead) {
  // The copy is needed because append reallocates the text.
  char* text = strdup(p_lead);
  if (!text) {
    log_errorfx(p_fn, "Error allocating memory for debug message\n");
    return;
  }
  utils_log_time(&text);
  log_clockingfx(p_fn, "%s", text);
  free(text);
}
