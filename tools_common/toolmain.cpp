/*
 * Carries the small tools through their common steps: command line and logging at the start, then
 * the database or modem, then the close. A tool calls toolmain_start first and stops if it returns
 * false. The open functions log their own failures and return null, and toolmain_finish passes the
 * exit code through.
 */
#include "toolmain.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "libvindle.h"
#include "platform/log.h"
#include "platform/pathroot.h"

namespace {

void banner(const toolmain_tool& p_tool) {
  std::printf("%s %s\n", p_tool.name, p_tool.version);
  std::fflush(stdout);
}

}  // namespace

bool toolmain_start(const toolmain_tool& p_tool, int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0) {
      // Help is handled before banner and logging, so it prints the usage alone and opens no log.
      p_tool.usage();
      return false;
    }
  if (p_tool.banner == toolmain_banner::before_log) banner(p_tool);
  gLog_Verbose = p_tool.verbose;
  gLog_MemInfo = p_tool.meminfo;
  int handled = 0;
  log_init(argc, argv, &handled, p_tool.name);
  if (handled) return false;
  if (p_tool.banner == toolmain_banner::after_log) banner(p_tool);
  return true;
}

sqlite3* toolmain_open_database(const char* p_fn, const char* p_name, const char* p_abs) {
  sqlite3* db = nullptr;
  std::string path = root_path(p_abs);
  if (vindle_db_init(&db, path.c_str()) == 0) return db;
  log_errorfx(p_fn, "%s: Unable to open database: %s.\n", p_name, path.c_str());
  // A failed open can still leave a handle behind, which has to be released.
  if (db) vindle_db_kill(&db);
  log_flush();
  return nullptr;
}

int toolmain_finish(sqlite3** p_db, int p_code, const char* p_name, const char* p_what) {
  // The close line has always carried the function name "finish".
  if (*p_db && vindle_db_kill(p_db) > 0) log_errorfx("finish", "%s: SQLITE error closing %s\n", p_name, p_what);
  log_flush();
  return p_code;
}

gsm_t* toolmain_open_modem(const char* p_fn, int32_t p_port, int32_t p_type, int32_t p_baud) {
  gsm_t* modem = gsm_init_modem(p_port, p_type, p_baud, 1);
  if (!modem) {
    log_errorfx(p_fn, "Could not initialise modem\n");
    return nullptr;
  }
  // Doubles as the check that a modem answers at all.
  if (gsm_echo_off(modem) < 0) {
    log_errorfx(p_fn, "Could not communicate with modem.\n");
    gsm_stop(modem);
    return nullptr;
  }
  return modem;
}
