/*
 * Runs the service from start-up to exit code and decides when to connect to the PC. start_up
 * builds the connection table, the database handle and the listeners; stavlo_main then repeats a
 * network pass, the signal counts, the interval and the watchdog until something ends the loop,
 * and clean_up releases what was opened. Data signals and the interval raise gDataAvailableCount,
 * check_if_client_connection_needed weighs it against the deadlines, and
 * manage_new_or_reuse_connections delivers the notice and clears the count. The scheduler state is
 * held in plain globals, for use from one thread.
 */
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "instructions.h"
#include "instructions_internal.h"
#include "libvindle.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/signals.h"
#include "platform/timebase.h"
#include "platform/watchdog.h"
#include "sqlbits.h"
#include "tunnel.h"

// Both start at 1, so the first pass connects if a client port is set.
int32_t gMakeClientConnection = 1;
int32_t gDataAvailableCount = 1;

namespace {

// Monotonic milliseconds; 0 means "not set" for the deadlines.
bool gHaveConnectError = false;
int64_t gTimeOfLastClientConnectError = 0;
// Latest moment for a waiting notice; 0 makes waiting data due at once.
int64_t gWaitMax_Time = 0;
// Moved on by each data signal, so it passes only after gWaitIdealMin seconds without one.
int64_t gNextIdealTime = 0;
int64_t gNextInterval = 0;

// A failure at 10000 ms with a retry setting of 30 blocks until 40000 ms. The setting is widened
// before the multiplication, which could overflow 32 bits.
bool retry_gap_over(int64_t p_now) {
  return !gHaveConnectError ||
         p_now >= gTimeOfLastClientConnectError + int64_t(gRetryClientConnect) * 1000;
}

void notice_sent() {
  gDataAvailableCount = 0;
  gMakeClientConnection = 0;
  gWaitMax_Time = 0;
}

}  // namespace

// Forgets the last failure too, or the forced connect would have to sit out the retry gap.
extern "C" void instructions_request_connect_back(void) {
  gMakeClientConnection = 1;
  gHaveConnectError = false;
  gTimeOfLastClientConnectError = 0;
}

extern "C" void instructions_reset_scheduler(void) {
  gMakeClientConnection = 1;
  gDataAvailableCount = 1;
  gHaveConnectError = false;
  gTimeOfLastClientConnectError = gWaitMax_Time = gNextIdealTime = 0;
  gNextInterval = timebase_mono_ms() + int64_t(gConnectionInterval) * 1000;
}

extern "C" int64_t instructions_retry_wait_ms(void) {
  if (!gHaveConnectError) return 0;
  int64_t left = gTimeOfLastClientConnectError + int64_t(gRetryClientConnect) * 1000 -
                 timebase_mono_ms();
  return left > 0 ? left : 0;
}

extern "C" void setup_signals(void) {
  signal_register_signal(SIGTERM);
  signal_register_signal(SIGINT);
  signal_register_signal(MYSIG_REFRESH_DATABASE);
  signal_register_signal(MYSIG_DATA_AVAILABLE);
}

extern "C" int check_if_client_connection_needed(int64_t p_now_ms, int* p_new) {
  *p_new = 0;
  // Without a client port the connect request is dropped, but the data count stays for when a port
  // is set.
  if (gClientPort <= 0) {
    gMakeClientConnection = 0;
    return 0;
  }
  if (!retry_gap_over(p_now_ms)) return 0;
  // A forced connect sets *p_new, which makes the caller skip the search for an open connection.
  if (gMakeClientConnection) {
    *p_new = 1;
    return 1;
  }
  if (gDataAvailableCount <= 0) return 0;
  // With gCountIdealMin 5, gCountMax 100, gWaitIdealMin 10 and gWaitMax 60, five signals at 0, 5,
  // 10, 15 and 20 s are due at 30 s. Just the first three would miss the ideal count and wait
  // until 60 s.
  return gDataAvailableCount >= gCountMax || gWaitMax_Time == 0 || p_now_ms >= gWaitMax_Time ||
         (p_now_ms >= gNextIdealTime && gDataAvailableCount >= gCountIdealMin);
}

extern "C" int can_we_reuse_client_connection(brasko_connections_object* p_cons) {
  for (int i = 0; i < p_cons->connectioncount; ++i) {
    brasko_connection_type* c = p_cons->con[i];
    // Compared with the present settings, so a connection made to an earlier address or port is
    // not picked.
    if (c->inuse && !c->closed && c->mode == 1 && c->ip == gClientIPuint32 &&
        c->port == gClientPort)
      return i;
  }
  return -1;
}

extern "C" void manage_new_or_reuse_connections(brasko_connections_object* p_cons,
                                                int64_t p_now_ms, sqlite3* p_db, int p_new) {
  log_verbosefx(__func__, "Stavlo: About to try and create or re-use a new client connection.\n");
  if (!p_new) {
    int i = can_we_reuse_client_connection(p_cons);
    // Quiet mode counts the notice as sent without sending one. If the check on the open
    // connection fails, a new connection is tried below.
    if (i >= 0 && (gQuiet || instruction_check_if_data_available(p_cons, i, p_db) == 0)) {
      notice_sent();
      return;
    }
  }
  int i = brasko_cons_create_client(p_cons, nullptr, gClientIPuint32, gClientPort, 0,
                                    gQuiet ? 1 : 0);
  if (i < 0) {
    // The connect request and the data count are left as they are, so the same attempt is due
    // again after the retry gap.
    gHaveConnectError = true;
    gTimeOfLastClientConnectError = p_now_ms;
    log_debugfx(__func__, "Stavlo: Client connection to %s:%d failed; next try in %d s\n",
                gClientIPStr, gClientPort, gRetryClientConnect);
    return;
  }
  log_verbosefx(__func__, "Stavlo: New client connection successful.\n");
  gMakeClientConnection = 0;
  gWaitMax_Time = 0;
  instructions_watch_slot(p_cons, i);
  instructions_send_auth(p_cons, i, p_db);
  // A forced connect takes waiting data along, so no second notice follows for it.
  if (gDataAvailableCount > 0) {
    if (!gQuiet) instruction_check_if_data_available(p_cons, i, p_db);
    gDataAvailableCount = 0;
    gWaitMax_Time = 0;
  }
}

extern "C" void instructions_manage_tcp(brasko_connections_object* p_cons, sqlite3* p_db) {
  int fresh = 0;
  int64_t now = timebase_mono_ms();
  if (check_if_client_connection_needed(now, &fresh))
    manage_new_or_reuse_connections(p_cons, now, p_db, fresh);
  brasko_cons_do_magic(p_cons);
  for (int i = 0; i < p_cons->connectioncount; ++i) {
    brasko_connection_type* c = p_cons->con[i];
    if (!c->inuse || !c->changed) continue;
    // Connections the scheduler made got their answer clock and greeting when they were created,
    // so they are left out here.
    if (!c->closed && c->newconnection && c->mode == 2)
      instructions_manage_new_connection(p_cons, i, p_db);
    if (c->inuse && !c->closed && c->datareceived) instructions_manage_new_data(p_cons, i, p_db);
    brasko_cons_clear_flags(p_cons, i);
    // Ends the pass at once, with the remaining slots unhandled; stavlo_main tests the same flag
    // next and leaves its loop.
    if (gSQLBitsOutOfMemory) return;
  }
  instructions_close_unanswered(p_cons);
}

extern "C" void instructions_manage_data_available(brasko_connections_object*, sqlite3*) {
  // Signals that pile up between two passes count once: three of them raise gDataAvailableCount by
  // 1.
  gSignalCustom01Count = 0;
  int64_t now = timebase_mono_ms();
  gNextIdealTime = now + int64_t(gWaitIdealMin) * 1000;
  // Only the first signal of a batch sets this limit. If later ones moved it too, a steady stream
  // could hold the notice back until gCountMax.
  if (gDataAvailableCount == 0 || gWaitMax_Time == 0)
    gWaitMax_Time = now + int64_t(gWaitMax) * 1000;
  gDataAvailableCount++;
}

extern "C" int instructions_interval_reached(void) {
  if (gConnectionInterval == 0) return 0;
  int64_t now = timebase_mono_ms();
  if (now < gNextInterval) return 0;
  // gWaitMax_Time is left alone: at 0 the notice is due on the next pass outside a retry gap,
  // otherwise this adds to the running batch.
  gDataAvailableCount++;
  // Counted from now and not from the missed time, so a late pass causes no burst: with 60 s, due
  // at 60000 and seen at 60250, the next is 120250.
  gNextInterval = now + int64_t(gConnectionInterval) * 1000;
  return 1;
}

extern "C" int instructions_manage_reread_database(sqlite3* p_db) {
  return sqlbits_load_thisdev(p_db);
}

// Also serves a start-up that stopped halfway: a table or handle that was never made is skipped.
extern "C" void clean_up(brasko_connections_object* p_cons, sqlite3** p_db) {
  if (p_cons && p_cons->con) brasko_cons_kill(p_cons);
  if (p_db && *p_db) vindle_db_kill(p_db);
  // Our own tunnels only, by process id.
  tunnel_stop_all();
}

namespace {

// Behind the server tunnel every client comes from the tunnel's address: the
// tunnel connects to this loopback port of its own instead and names the
// client in a PROXY line, which no other port trusts.  Opened before the
// settings load, which may start the tunnel.
int open_tunnel_listener(brasko_connections_object* p_cons) {
  // Port 0 lets the system choose a free port, which getsockname reads back below.
  int i = brasko_cons_create_server(p_cons, nullptr, htonl(INADDR_LOOPBACK), 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (i < 0 || getsockname(p_cons->con[i]->tcpsocket, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    log_errorfx(__func__, "Stavlo: Unable to open the tunnel's listening port on 127.0.0.1\n");
    return -1;
  }
  p_cons->con[i]->port = ntohs(a.sin_port);
  instructions_set_tunnel_listener(p_cons->con[i]->port);
  tunnel_set_service_port(p_cons->con[i]->port);
  return 0;
}

// Returns 0 or the exit code. Once the table exists, each failure path calls clean_up itself, so
// the caller can return straight away.
int start_up(int argc, char** argv, brasko_connections_object* p_cons, sqlite3** p_db) {
  int handled = 0;
  log_defaults();
  gLog_Verbose = 1;
  gLog_MemInfo = 1;
  gLog_Clocking = 1;
  log_init(argc, argv, &handled, STAVLO_NAME);
  gWatchDogSignalMaxMem = 0;
  if (gLog_Verbose) log_verbosefx(__func__, "Stavlo: %s version %s\n", STAVLO_NAME, STAVLO_VERSION_TEXT);
  else printf("%s version %s\n", STAVLO_NAME, STAVLO_VERSION_TEXT);
  gReboot = 0;
  gStunnelUsed = 0;
  setup_signals();
  watchdog_init(argc, argv, 3000);

  if (instructions_read_serial_number(STAVLO_SERIAL_PATH) < 1) {
    log_errorfx(__func__,
                "Stavlo: Can't run if the Serial Number on the Kelm has not been set yet\n");
    return SERVICE_EXIT_NO_SERIAL;
  }
  if (brasko_cons_init(p_cons, STAVLO_TABLE_SLOTS, STAVLO_BUFFER, STAVLO_MAX_ACCEPTED) != 0)
    return SERVICE_EXIT_NO_MEMORY;
  std::string db = root_path(STAVLO_DB_PATH);
  log_verbosefx(__func__, "Stavlo: Opening Database: %s\n", db.c_str());
  // One thread uses the handle (the library serialises its own calls), so
  // SQLite's per-call mutex is left out: it cost more than the row reads.
  if (vindle_db_init_v2(p_db, db.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX) != 0) {
    clean_up(p_cons, p_db);
    return SERVICE_EXIT_DB_OPEN;
  }
  sqlbits_guard_database(*p_db);
  if (open_tunnel_listener(p_cons) != 0) {
    clean_up(p_cons, p_db);
    return SERVICE_EXIT_LISTEN;
  }
  if (sqlbits_load_thisdev(*p_db) != 0) {
    clean_up(p_cons, p_db);
    return SERVICE_EXIT_CONFIG;
  }
  if (sqlbits_write_stavlo_version(*p_db) != 0) {
    clean_up(p_cons, p_db);
    return SERVICE_EXIT_VERSION;
  }
  // Tested after the settings load, which provides the port; at 0 or less no public listener is
  // opened.
  if (gServerPort > 0) {
    if (brasko_cons_create_server(p_cons, nullptr, gServerIPuint32, gServerPort) < 0) {
      log_errorfx(__func__,
                  "Stavlo: Unable to open listening port (%s:%d). Try again in a few minutes.\n",
                  gServerIPStr, gServerPort);
      clean_up(p_cons, p_db);
      return SERVICE_EXIT_LISTEN;
    }
    log_errorfx(__func__, "Stavlo: Opening TCP listening port (%s:%d) - [OK]\n", gServerIPStr,
                gServerPort);
  }
  srand(unsigned(timebase_now()));
  gNextInterval = timebase_mono_ms() + int64_t(gConnectionInterval) * 1000;
  return 0;
}

}  // namespace

extern "C" int stavlo_main(int argc, char** argv) {
  brasko_connections_object cons{};
  sqlite3* db = nullptr;
  int code = start_up(argc, argv, &cons, &db);
  if (code != 0) return code;
  while (!gSignalTermCount && !gSignalIntCount) {
    instructions_manage_tcp(&cons, db);
    if (gSQLBitsOutOfMemory) {
      code = SERVICE_EXIT_NO_MEMORY;
      break;
    }
    if (gSignalCustom00Count) {
      // Cleared before the reload, so that a signal arriving during it leads to another one.
      gSignalCustom00Count = 0;
      if (instructions_manage_reread_database(db) != 0) {
        code = SERVICE_EXIT_CONFIG;
        break;
      }
    }
    if (gSignalCustom01Count) instructions_manage_data_available(&cons, db);
    instructions_interval_reached();
    watchdog_poll();
    if (gWatchDogSignalMaxMem) {
      log_errorfx(__func__,
                  "Warning. We have exceeded our memory usage!! Will exit shortly with an "
                  "immediate restart.\n");
      code = SERVICE_EXIT_RESTART;
      break;
    }
  }
  if (gSignalTermCount) log_errorfx(__func__, "Stavlo: SIGTERM received.\n");
  if (gSignalIntCount) log_errorfx(__func__, "Stavlo: Ctrl-C pressed.\n");
  clean_up(&cons, &db);
  // Comes last, after the connections, the database and the tunnels have been shut down.
  if (gReboot) watchdog_reboot_gracefully();
  return code;
}
