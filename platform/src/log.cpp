/*
 * Formats log messages and sends each to one of several sinks, and on request to a capture
 * callback and standard output. A sink's file is opened at its first message and rotated once it
 * passes its cap. gMutex guards the sinks, names and time stamp. Call log_init before
 * log_set_sink, because log_init forgets all sink paths.
 */
#include "platform/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/pathroot.h"
#include "platform/timebase.h"

int gLog_Error = 1;
int gLog_Debug = 0;
int gLog_Verbose = 0;
int gLog_MemInfo = 0;
int gLog_Clocking = 0;
int gLog_Kmsg = 1;
int gLog_ErrKmsg = 0;
int gLog_FunctionName = 1;
int gLog_printf = 0;
int gLog_AppName = 1;
int gLog_Timing1 = 0;
int gLog_Timing2 = 0;
int gLog_DB = 0;
char gLog_DB_Name[256];
log_timing_type gLog_TimingStore1;
log_timing_type gLog_TimingStore2;
char gTime1[80];
char gTime2[80];
char gTime3[80];
char gTime4[80];
char gTime5[80];

namespace {

struct Sink {
  std::string path;
  FILE* file = nullptr;
  long cap = 0;      // 0 = unbounded
  long written = 0;
  // Set at the first attempt to open, so a path that fails is not tried again for each message.
  bool tried = false;
};

// Recursive, because the capture callback runs with it held and may itself log on the same thread.
std::recursive_mutex gMutex;
Sink gSinks[LOG_SINK_COUNT];
std::string gAppName = "attn";
std::string gLogDir;  // empty: /var/log under the root
log_capture_fn gCapture = nullptr;
void* gCaptureCtx = nullptr;
time_t gStampSecond = -1;
char gStamp[32];

void make_dirs(const std::string& path) {
  // Creates the parents but not the last part: "/var/log/attn.log" makes "/var" and "/var/log".
  // Errors are ignored, as existing directories give one too.
  for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos)
    mkdir(path.substr(0, pos).c_str(), 0755);
}

std::string default_path(log_sink s) {
  std::string dir = gLogDir.empty() ? root_path("/var/log") : gLogDir;
  switch (s) {
    case LOG_SINK_MAIN: return dir + "/" + gAppName + ".log";
    case LOG_SINK_VERBOSE: return dir + "/" + gAppName + "-verbose.log";
    case LOG_SINK_CLOCKING: return dir + "/" + gAppName + "-clocking.log";
    case LOG_SINK_KMSG:
      // The kernel device is used only with neither another root nor a log directory set.
      return pathroot_active() || !gLogDir.empty() ? dir + "/kmsg.log" : "/dev/kmsg";
    default: return "";
  }
}

FILE* open_sink(log_sink s) {
  Sink& k = gSinks[s];
  if (k.file || k.tried) return k.file;
  k.tried = true;
  if (k.path.empty()) k.path = default_path(s);
  if (k.path.empty()) return nullptr;
  make_dirs(k.path);
  k.file = std::fopen(k.path.c_str(), s == LOG_SINK_KMSG && k.path == "/dev/kmsg" ? "w" : "a");
  if (k.file) {
    // An existing file counts towards the cap from its present size; a stream without a position
    // starts at 0.
    k.written = std::ftell(k.file);
    if (k.written < 0) k.written = 0;
    // write_line does not flush this sink, so line buffering sends each message out at its
    // newline.
    if (s == LOG_SINK_KMSG) setvbuf(k.file, nullptr, _IOLBF, 0);
  }
  return k.file;
}

// Keeps one older file, replacing the previous ".1". If the new file cannot be opened the sink
// stays silent, since tried is still set.
void rotate(Sink& k) {
  std::fclose(k.file);
  std::string old = k.path + ".1";
  std::rename(k.path.c_str(), old.c_str());
  k.file = std::fopen(k.path.c_str(), "w");
  k.written = 0;
}

const char* stamp() {
  time_t now = timebase_now();
  // The text is rebuilt only when the second changes. It is in UTC and shared, so callers must
  // hold gMutex.
  if (now != gStampSecond) {
    gStampSecond = now;
    struct tm tm;
    gmtime_r(&now, &tm);
    std::strftime(gStamp, sizeof gStamp, "%Y-%m-%d %H:%M:%S", &tm);
  }
  return gStamp;
}

void write_line(log_sink s, const char* level, const char* fn, const char* fmt, va_list ap) {
  char body[2048];
  // Messages are cut to 2047 bytes.
  std::vsnprintf(body, sizeof body, fmt, ap);
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  // The callback gets the message even when the sink has no file.
  if (gCapture) gCapture(gCaptureCtx, s, level, fn ? fn : "", body);
  FILE* f = open_sink(s);
  size_t n = std::strlen(body);
  bool nl = n > 0 && body[n - 1] == '\n';
  if (f) {
    Sink& k = gSinks[s];
    int w;
    if (s == LOG_SINK_KMSG)
      w = std::fprintf(f, "%s: %s%s", gAppName.c_str(), body, nl ? "" : "\n");
    else
      w = std::fprintf(f, "%s %s %s %s%s%s", stamp(), level, gLog_AppName ? gAppName.c_str() : "",
                       gLog_FunctionName && fn ? fn : "", gLog_FunctionName && fn ? ": " : "",
                       body);
    if (s != LOG_SINK_KMSG && !nl) std::fputc('\n', f), ++w;
    if (w > 0) k.written += w;
    // Verbose lines stay in the stdio buffer until it fills, log_flush runs or the file is closed.
    if (s == LOG_SINK_MAIN || s == LOG_SINK_CLOCKING) std::fflush(f);
    // The check follows the write, so a file can pass its cap by one line: at 4194300 bytes with a
    // cap of 4194304, a 60 byte line is still written whole and then the file rotates.
    if (k.cap > 0 && k.written > k.cap) rotate(k);
  }
  if (gLog_printf) std::printf("%s %s%s", level, body, nl ? "" : "\n");
}

}  // namespace

extern "C" void log_defaults(void) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  gLog_Error = 1;
  gLog_Debug = 0;
  gLog_Verbose = 0;
  gLog_Kmsg = 1;
  gLog_FunctionName = 1;
  gLog_AppName = 1;
  gLog_printf = 0;
  gSinks[LOG_SINK_VERBOSE].cap = 4L * 1024 * 1024;
}

extern "C" void log_init(int p_argc, char** p_argv, int* p_handled, const char* p_appname) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  if (p_handled) *p_handled = 0;
  if (p_appname && *p_appname) gAppName = p_appname;
  // The environment is read first, so --log-dir overrides it.
  if (const char* dir = std::getenv("ATTN_LOG_DIR")) gLogDir = dir;
  for (int i = 1; i < p_argc && p_argv; ++i) {
    if (std::strcmp(p_argv[i], "--log-stdout") == 0) gLog_printf = 1;
    else if (std::strcmp(p_argv[i], "--log-dir") == 0 && i + 1 < p_argc) gLogDir = p_argv[++i];
    else if (std::strcmp(p_argv[i], "--log-help") == 0) {
      std::printf("log options: --log-stdout  --log-dir DIR\n");
      if (p_handled) *p_handled = 1;
    }
  }
  // Closing and clearing makes the next message build its path from the new name and directory.
  // Sinks closed by log_set_sink open again, while caps are kept.
  for (auto& k : gSinks) {
    if (k.file) std::fclose(k.file);
    k.file = nullptr;
    k.tried = false;
    k.path.clear();
  }
}

// Has to be the whole body of a function with parameters p_fn and p_fmt. The flag is tested before
// va_start, so a disabled level costs no formatting and the return skips no va_end.
#define LOG_BODY(sink, level, flag)      \
  if (!(flag)) return;                   \
  va_list ap;                            \
  va_start(ap, p_fmt);                   \
  write_line(sink, level, p_fn, p_fmt, ap); \
  va_end(ap)

extern "C" void log_errorfx(const char* p_fn, const char* p_fmt, ...) {
  LOG_BODY(LOG_SINK_MAIN, "E", gLog_Error);
}
extern "C" void log_debugfx(const char* p_fn, const char* p_fmt, ...) {
  LOG_BODY(LOG_SINK_MAIN, "D", gLog_Debug);
}
extern "C" void log_verbosefx(const char* p_fn, const char* p_fmt, ...) {
  LOG_BODY(LOG_SINK_VERBOSE, "V", gLog_Verbose);
}
extern "C" void log_kmsgfx(const char* p_fn, const char* p_fmt, ...) {
  LOG_BODY(LOG_SINK_KMSG, "K", gLog_Kmsg);
}
extern "C" void log_clockingfx(const char* p_fn, const char* p_fmt, ...) {
  LOG_BODY(LOG_SINK_CLOCKING, "C", gLog_Clocking);
}

extern "C" void log_reset_timer1(void) {
  int64_t now = timebase_mono_us();
  gLog_TimingStore1.start_us = now;
  gLog_TimingStore1.last_us = now;
}

// The buffer must hold 80 bytes; the time is written in UTC.
extern "C" char* log_format_time(char* p_buf, time_t p_time) {
  if (!p_buf) return p_buf;
  struct tm tm;
  gmtime_r(&p_time, &tm);
  std::strftime(p_buf, 80, "%Y-%m-%d %H:%M:%S", &tm);
  return p_buf;
}

extern "C" void log_flush(void) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  for (auto& k : gSinks)
    if (k.file) std::fflush(k.file);
}

// A null path closes the sink; another path is opened at the next message. A cap of 0 means no
// rotation.
extern "C" void log_set_sink(enum log_sink p_sink, const char* p_path, long p_cap) {
  if (p_sink < 0 || p_sink >= LOG_SINK_COUNT) return;
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  Sink& k = gSinks[p_sink];
  if (k.file) std::fclose(k.file);
  k.file = nullptr;
  k.path = p_path ? p_path : "";
  k.tried = p_path == nullptr;  // a closed sink stays closed
  k.cap = p_cap;
}

// Null turns capturing off. Since callbacks run under gMutex, once this returns the old one is no
// longer running on another thread.
extern "C" void log_set_capture(log_capture_fn p_fn, void* p_ctx) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  gCapture = p_fn;
  gCaptureCtx = p_ctx;
}
