// The daily SQL journal of clockings.
#include "utils_clocklog.h"

#include <stdio.h>
#include <time.h>

#include <string>

#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/timebase.h"

// Opens, appends to and closes the day's file on each call, so no handle is held across midnight.
// A null p_text is written as an empty text.
extern "C" int32_t utils_write_clocking_log(const char* p_text, int32_t p_comment, vm_t* p_vm) {
  static const char* fn = "utils_write_clocking_log";
  const char* text = p_text ? p_text : "";
  log_verbosefx(fn, "utils_write_clocking_log: %s \n", text);
  time_t now = timebase_now();
  struct tm local {};
  localtime_r(&now, &local);
  char name[96];
  // struct tm counts years from 1900 and months from 0, hence the two additions; %02d keeps file
  // names in date order.
  snprintf(name, sizeof name, "/var/sqllog/clocking_log_%d_%02d_%02d.sql", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday);
  log_verbosefx(fn, "filename: %s \n", name);
  std::string path = root_path(name);
  // Append mode creates a missing file and keeps the earlier entries of the day.
  FILE* f = fopen(path.c_str(), "a");
  if (f == nullptr) {
    log_errorfx(fn, "Unable to open clocking log file: %s \n", name);
    return 0;
  }
  std::string entry;
  if (p_comment == 1) {
    int lcn = 0, ax = 0;
    // A null machine or register block leaves the value at 0, so a comment can still be written
    // without a machine.
    if (p_vm != nullptr && p_vm->reg != nullptr) lcn = (int)(int32_t)p_vm->reg->lcn;
    if (p_vm != nullptr && p_vm->xreg != nullptr) ax = p_vm->xreg->ax;
    char head[48];
    snprintf(head, sizeof head, "-- [%d] -", (int)now);
    char tail[64];
    snprintf(tail, sizeof tail, "- [Lcn=%d, Ax=%d]\n", lcn, ax);
    // A line break would end the SQL comment and leave the rest of the
    // text as a statement of the replayable journal.
    std::string body(text);
    for (char& c : body)
      if (c == '\n' || c == '\r') c = ' ';
    entry = std::string(head) + body + tail;
  } else {
    // Statements keep their line breaks; only comments have them replaced.
    entry = std::string(text) + " \n";
  }
  log_verbosefx(fn, "putting %s :: comment=%d, text=%s\n", entry.c_str(), (int)p_comment, text);
  fputs(entry.c_str(), f);
  fclose(f);
  return 1;
}
