// Logging layer: the flags and calls the programs log through.  Lines go to
// configurable sinks: the program log (error and debug), a bounded verbose
// log, the kernel log (/dev/kmsg only when no path root is set) and the
// clocking log.  Thread-safe.
#pragma once
#include <stdarg.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_PRINTF(f, a) __attribute__((format(printf, f, a)))

typedef struct log_timing_type {
  long long start_us;
  long long last_us;
} log_timing_type;

extern int gLog_Error;
extern int gLog_Debug;
extern int gLog_Verbose;
extern int gLog_MemInfo;
extern int gLog_Clocking;
extern int gLog_Kmsg;
extern int gLog_ErrKmsg;
extern int gLog_FunctionName;
extern int gLog_printf;
extern int gLog_AppName;
extern int gLog_Timing1;
extern int gLog_Timing2;
extern int gLog_DB;
extern char gLog_DB_Name[256];
extern log_timing_type gLog_TimingStore1;
extern log_timing_type gLog_TimingStore2;
extern char gTime1[80];
extern char gTime2[80];
extern char gTime3[80];
extern char gTime4[80];
extern char gTime5[80];

void log_defaults(void);
// Takes "--log-stdout" (echo lines to standard output) and "--log-dir DIR"
// of its own; sets *p_handled when the command line asked only for
// "--log-help", which it answered itself.
void log_init(int p_argc, char** p_argv, int* p_handled, const char* p_appname);
void log_errorfx(const char* p_fn, const char* p_fmt, ...) LOG_PRINTF(2, 3);
void log_debugfx(const char* p_fn, const char* p_fmt, ...) LOG_PRINTF(2, 3);
void log_verbosefx(const char* p_fn, const char* p_fmt, ...) LOG_PRINTF(2, 3);
void log_kmsgfx(const char* p_fn, const char* p_fmt, ...) LOG_PRINTF(2, 3);
void log_clockingfx(const char* p_fn, const char* p_fmt, ...) LOG_PRINTF(2, 3);
void log_reset_timer1(void);
// "YYYY-MM-DD HH:MM:SS" of a UTC second into p_buf (80 bytes); returns p_buf.
char* log_format_time(char* p_buf, time_t p_time);
void log_flush(void);

// Sinks.  A null path closes the sink.  The verbose sink keeps at most
// p_cap bytes in its file and starts over (the old file becomes PATH.1).
enum log_sink { LOG_SINK_MAIN = 0, LOG_SINK_VERBOSE, LOG_SINK_KMSG, LOG_SINK_CLOCKING, LOG_SINK_COUNT };
void log_set_sink(enum log_sink p_sink, const char* p_path, long p_cap);

// Test capture: every line written (any sink) is also handed here.
typedef void (*log_capture_fn)(void* p_ctx, enum log_sink p_sink, const char* p_level,
                               const char* p_fn, const char* p_line);
void log_set_capture(log_capture_fn p_fn, void* p_ctx);

#ifdef __cplusplus
}
#endif
