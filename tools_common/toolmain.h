// Start-up and close shared by the small tools: the --help scan, the
// banner, the logging flags and the database under the path root.
#pragma once
#include <sqlite3.h>

#include "platform/gsm.h"

enum class toolmain_banner {
  before_log,  // "name version" on stdout before the logging starts
  after_log,   // ... once the logging is up
  none,        // the tool shows its own
};

struct toolmain_tool {
  const char* name;
  const char* version;
  void (*usage)();  // printed for --help, then the tool ends
  int verbose;      // gLog_Verbose before log_init
  int meminfo;      // gLog_MemInfo before log_init
  toolmain_banner banner;
};

// True when the tool goes on; false when it ends here with its done code
// (usage printed, or the logging layer handled the command line).
bool toolmain_start(const toolmain_tool& p_tool, int argc, char** argv);

// The database at p_abs under the path root; null (logged as the tool's
// "Unable to open database" line, logs flushed) when it cannot be opened.
// p_fn is the caller's function name for the log line.
sqlite3* toolmain_open_database(const char* p_fn, const char* p_name, const char* p_abs);

// Closes the database (a failure logged with p_what, "db" or "src db"),
// flushes the logs and hands back p_code.
int toolmain_finish(sqlite3** p_db, int p_code, const char* p_name, const char* p_what = "db");

// The terminal's modem on its port, answering with echo off; null (logged)
// when it cannot be opened or does not answer.  p_fn names the caller.
gsm_t* toolmain_open_modem(const char* p_fn, int32_t p_port, int32_t p_type, int32_t p_baud);
