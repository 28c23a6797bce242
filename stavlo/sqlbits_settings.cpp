/*
 * Loads the service's settings from the thisdev row into globals and writes a few small records
 * back to the database. sqlbits_load_thisdev first sets defaults, then lets take_row overwrite
 * them from the first row, which also passes timeouts to the connection library and starts or
 * stops the tunnel through tunnel_apply. A row with setip set goes through apply_network_change,
 * which may ask for a reboot. The remaining functions store the version, clear setip and add
 * information clockings.
 */
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common.h"
#include "instructions.h"
#include "libbrasko.h"
#include "libvindle.h"
#include "platform/localtime.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/timebase.h"
#include "sqlbits.h"
#include "tunnel.h"

char gServerIPStr[16];
// Both binary addresses are in network byte order, as address_or returns them, and 0 stands for
// text that is no valid IPv4 address.
uint32_t gServerIPuint32;
int32_t gServerPort;
int32_t gServerSecure;
char gClientIPStr[16];
uint32_t gClientIPuint32;
int32_t gClientPort;
int32_t gClientSecure;
int32_t gEnabled;
int32_t gInitialised;
int32_t gLog;
int32_t gIdleTimeout;
int32_t gConnectionTimeout;
int32_t gRetryClientConnect;
int32_t gWaitIdealMin;
int32_t gWaitMax;
int32_t gCountIdealMin;
int32_t gCountMax;
uint32_t gConnectionInterval;
int32_t gDebug;
uint32_t gQuiet;
int32_t gStunnelUsed;
int32_t gSerialNumber;
int32_t gReboot;

namespace {

// Row reads columns by position, so this order is fixed by the numbers in take_row and
// apply_network_change: sip is 0, setip is 21 and keepaliveprobes is 36. A new column belongs at
// the end, or the numbers after it must move too.
const char kColumns[] =
    "sip, ssip, cip, csip, sport, ssport, sson, cport, csport, cson, enabled, initialised, log, "
    "idletimeout, connectiontimeout, retryclientconnect, waitidealmin, waitmax, countidealmin, "
    "countmax, connectioninterval, setip, dhcp, ip, netmask, broadcast, gateway, nameserver1, "
    "nameserver2, nameserver3, nameserver4, proxy, debug, quietconnection, keepalivetime, "
    "keepaliveinterval, keepaliveprobes";

void set_text(char p_out[16], const std::string& p_text) {
  snprintf(p_out, 16, "%s", p_text.c_str());  // cut to 15 characters
}

uint32_t address_or(const char* p_text, uint32_t p_fallback) {
  in_addr a{};
  return inet_pton(AF_INET, p_text, &a) == 1 ? a.s_addr : p_fallback;
}

void defaults() {
  set_text(gServerIPStr, "127.0.0.1");
  gServerPort = 5123;
  gServerSecure = 1;
  set_text(gClientIPStr, "127.0.0.1");
  gClientPort = 999;
  gClientSecure = 1;
  gEnabled = 1;
  gInitialised = 0;
  gLog = 1;
  gIdleTimeout = 6000;
  gRetryClientConnect = 900;
  gConnectionTimeout = 5;
  brasko_set_ConnectionTimeout_s(gConnectionTimeout);
  gWaitIdealMin = 5;
  gWaitMax = 20;
  gCountIdealMin = 1;
  gCountMax = 10;
  gConnectionInterval = 0;
  gQuiet = 0;
  gDebug = 0;
  gServerIPuint32 = address_or(gServerIPStr, 0);
  gClientIPuint32 = address_or(gClientIPStr, 0);
}

// The row as the settings see it: NULL integers read 0, NULL texts "".
struct Row {
  // Borrowed from the running query and valid only while its row is current. Texts are returned as
  // copies because SQLite's own pointer does not outlive the next step.
  sqlite3_stmt* st;
  int i(int c) const { return sqlite3_column_int(st, c); }
  std::string t(int c) const {
    const unsigned char* v = sqlite3_column_text(st, c);
    return v ? reinterpret_cast<const char*>(v) : "";
  }
};

void apply_network_change(sqlite3* p_db, const Row& r) {
  std::string ip = r.t(23), netmask = r.t(24), broadcast = r.t(25), gateway = r.t(26),
              ns1 = r.t(27), ns2 = r.t(28), ns3 = r.t(29), ns4 = r.t(30), proxy = r.t(31);
  if (instructions_change_ip(ip.c_str(), netmask.c_str(), broadcast.c_str(), gateway.c_str(),
                             ns1.c_str(), ns2.c_str(), ns3.c_str(), ns4.c_str(), r.i(22),
                             proxy.c_str()) != 0) {
    log_errorfx(__func__, "Stavlo: Failed to change IP - will continue using current setup\n");
    return;
  }
  // The flag must be cleared before a reboot is asked for. If it stayed set, the next load would
  // change the address and reboot again, so a failure here returns without the reboot.
  if (sqlbits_turn_off_setip(p_db) != 0) {
    log_errorfx(__func__, "Stavlo: Failed to change setip back to 0 - this is a problem.\n");
    return;
  }
  log_errorfx(__func__, "IP Address successfully changed to %s\n", ip.c_str());
  gSignalTermCount = gSignalTermCount + 1;
  gReboot = 1;
}

void take_row(sqlite3* p_db, const Row& r) {
  // Levels add up: 2 turns on error and debug logging, 3 verbose as well. The flags are only
  // raised here, so a lower level does not switch off what is already on.
  int log = r.i(12);
  gLog = log;
  if (log > 0) gLog_Error = 1;
  if (log > 1) gLog_Debug = 1;
  if (log > 2) gLog_Verbose = 1;
  gEnabled = r.i(10);
  gInitialised = r.i(11);
  log_verbosefx(__func__, "Stavlo: initialised = %d\n", gInitialised);
  gIdleTimeout = r.i(13);
  gConnectionTimeout = r.i(14);
  gRetryClientConnect = r.i(15);
  gWaitIdealMin = r.i(16);
  gWaitMax = r.i(17);
  gCountIdealMin = r.i(18);
  gCountMax = r.i(19);
  // Read as 64 bits because the target is unsigned: 3000000000 fits uint32_t but not the int that
  // Row::i returns.
  gConnectionInterval = uint32_t(sqlite3_column_int64(r.st, 20));
  gDebug = r.i(32);
  gQuiet = uint32_t(sqlite3_column_int64(r.st, 33));
  if (r.i(21)) apply_network_change(p_db, r);
  brasko_set_ConnectionTimeout_s(gConnectionTimeout);
  brasko_set_IdleTimeOut_s(gIdleTimeout);
  int kt = r.i(34), ki = r.i(35), kp = r.i(36);
  // The three values go together, so one that is zero, negative or NULL leaves the library's
  // keepalive settings as they were.
  if (kt > 0 && ki > 0 && kp > 0) brasko_set_keepalive_values(kt, ki, kp);

  gServerPort = r.i(4);
  gServerSecure = r.i(6);
  int32_t ssport = r.i(5);
  if (!gServerSecure) {
    set_text(gServerIPStr, r.t(0));
    gServerIPuint32 = address_or(gServerIPStr, 0);
  } else {
    // The tunnel forwards to 127.0.0.1: without a valid own address the
    // service listens there, never on every interface in the clear.
    set_text(gServerIPStr, r.t(1));
    gServerIPuint32 = address_or(gServerIPStr, 0);
    if (gServerIPuint32 == 0) {
      set_text(gServerIPStr, "127.0.0.1");
      gServerIPuint32 = address_or(gServerIPStr, 0);
    }
  }
  gClientSecure = r.i(9);
  std::string csip = r.t(3);
  int32_t csport = r.i(8);
  // With a secure client the service connects to the tunnel's local port, and the real
  // destination, csip and csport, goes to tunnel_apply instead.
  if (!gClientSecure) {
    set_text(gClientIPStr, r.t(2));
    gClientPort = r.i(7);
  } else {
    set_text(gClientIPStr, "127.0.0.1");
    gClientPort = TUNNEL_CLIENT_LOCAL_PORT;
  }
  gClientIPuint32 = address_or(gClientIPStr, 0);
  tunnel_apply(ssport, gServerPort, gServerSecure, csip.c_str(), csport, gClientSecure);
}

void log_settings() {
  log_verbosefx(__func__,
                "Stavlo: server %s:%d secure %d; client %s:%d secure %d; idle %d connect %d "
                "retry %d; waitidealmin %d waitmax %d countidealmin %d countmax %d interval %u; "
                "debug %d quiet %u log %d enabled %d\n",
                gServerIPStr, gServerPort, gServerSecure, gClientIPStr, gClientPort,
                gClientSecure, gIdleTimeout, gConnectionTimeout, gRetryClientConnect,
                gWaitIdealMin, gWaitMax, gCountIdealMin, gCountMax, gConnectionInterval, gDebug,
                gQuiet, gLog, gEnabled);
}

}  // namespace

// Returns 1 when the query cannot start, which leaves the defaults in force and the tunnel
// untouched. A query that yields no row returns 0 with the same defaults but calls tunnel_apply
// with zeros.
extern "C" int sqlbits_load_thisdev(sqlite3* p_db) {
  defaults();
  char* sql = sqlite3_mprintf("select %s from thisdev where id = 1;", kColumns);
  vindle_object* o = nullptr;
  if (vindle_sql_init(&o, p_db, &sql, __func__) != 0) return 1;
  bool row = false;
  while (!o->stop) {
    vindle_sql(o);
    // take_row must run before the next vindle_sql call, while the statement still stands on the
    // row. Later rows are stepped over.
    if (o->result == SQLITE_ROW && !row) {
      row = true;
      take_row(p_db, Row{o->sqlstatement});
    }
  }
  vindle_sql_kill(&o);
  if (!row) {
    log_errorfx(__func__,
                "Stavlo: Database table thisdev had no data in it - in sqlbits_load_thisdev() - "
                "will use default values [2].\n");
    // Without a row no tunnel is started; one still running from an
    // earlier load goes.
    tunnel_apply(0, 0, 0, nullptr, 0, 0);
  }
  log_settings();
  return 0;
}

extern "C" int sqlbits_write_stavlo_version(sqlite3* p_db) {
  int rc = vindle_sql_single_statement(p_db, __func__,
                                       "update _info set stavloversion = %d, serial= %d where id = 1;",
                                       STAVLO_VERSION_NUMBER, gSerialNumber);
  if (rc != 0) {
    log_errorfx(__func__, "Error: sqlbits_write_stavlo_version update failed;\n");
    return 1;
  }
  return 0;
}

extern "C" int sqlbits_turn_off_setip(sqlite3* p_db) {
  char* sql = sqlite3_mprintf("update thisdev set setip = 0;");
  vindle_object* o = nullptr;
  if (vindle_sql_init(&o, p_db, &sql, __func__) != 0) return 1;
  while (!o->stop) vindle_sql(o);
  // The loop ends on failure as well as on completion, so the last result tells the two apart. It
  // has to be read before the object is killed.
  int rc = o->result == SQLITE_DONE ? 0 : -1;
  vindle_sql_kill(&o);
  return rc;
}

// The row is written with pc = 0, so the count in instruction_check_if_data_available includes it.
// t and ot both get the current local time, gd its offset and tstamp the plain timebase_now value.
// The %q format doubles single quotes, turning it's into it''s, so a text cannot end its SQL
// literal early. Null texts are stored as empty ones, and a null database returns 1 at once.
extern "C" int sqlbits_add_info_clocking(sqlite3* p_db, int32_t p_type, const char* p_en,
                                         int32_t p_card, int32_t p_dt1, const char* p_dt2) {
  if (!p_db) return 1;
  int64_t local = 0, gd = 0;
  utils_get_localtime64(&local, &gd);
  int rc = vindle_sql_single_statement_timeout(
      p_db, __func__, 0,
      "insert into clocking (pc, pr, t, ot, gd, en, ty, ds, r, aid, stat, cn, scn, del, dt1, dt2, "
      "tstamp, fpq) values (0, 0, %lld, %lld, %lld, '%q', %d, %d, 0, -1, 2, %d, '', 0, %d, '%q', "
      "%lld, 0);",
      (long long)local, (long long)local, (long long)gd, p_en ? p_en : "", p_type, gSerialNumber,
      p_card, p_dt1, p_dt2 ? p_dt2 : "", (long long)timebase_now());
  if (rc != 0) {
    log_errorfx(__func__, "Error writing info clocking\n");
    return 1;
  }
  return 0;
}
