/*
 * Serves the PC link over accepted sockets: greets a new connection, checks its answer, then cuts
 * the received bytes into commands and runs them. instructions_manage_new_connection starts a slot
 * and instructions_manage_new_data drives it from then on, through the tunnel's PROXY line where
 * one is due, the answer, and a loop over complete commands. Commands that begin with a dot are
 * handled here, while other text goes to sqlbits_exec_pc_sql. gWatch holds the state of each
 * connection slot and gBlocked the hold-offs by client address. instructions_read_serial_number
 * must run before the first connection, as it builds the greeting.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "common.h"
#include "instructions.h"
#include "libvindle.h"
#include "pclink.h"
#include "platform/localtime.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/runner.h"
#include "platform/signals.h"
#include "platform/timebase.h"
#include "platform/watchdog.h"
#include "proxyline.h"
#include "redact.h"
#include "sqlbits.h"
#include "instructions_internal.h"
#include "tunnel.h"

char gGreeting[14];

namespace {

// A connection that has not answered within this time is closed, so that
// silent sockets cannot hold every slot.
const int64_t kAnswerWaitMs = 10000;
// After a wrong answer, that address's new connections are closed unanswered
// for a while that doubles with every further wrong answer.
const int64_t kBlockFirstMs = 1000, kBlockMaxMs = 60000;

// What is remembered about the connection in the table slot of the same index. The descriptor ties
// the entry to one connection: when it differs from the slot's socket, the entry counts as stale.
struct SlotWatch {
  int fd = -1;
  int64_t opened_ms = 0;
  int32_t tried = 0;  // bytes of an unfinished command whose ';' were all tried
  bool proxy_wait = false;  // from the server tunnel, its PROXY line not read yet
  std::string client;       // the TLS client's address that line named
};
SlotWatch gWatch[STAVLO_TABLE_SLOTS];
int32_t gTunnelListenPort = 0;

// gap_ms is the length of the last hold-off and feeds the next doubling. until_ms is its end in
// timebase_mono_ms time, the clock refused_held_off compares with.
struct Block {
  int64_t until_ms = 0;
  int64_t gap_ms = 0;
};
// Keyed on address text, as a tunnel's client may be an IPv6 one.
std::map<std::string, Block> gBlocked;

bool watched(brasko_connections_object* p_cons, int p_i) {
  return p_i >= 0 && p_i < STAVLO_TABLE_SLOTS && gWatch[p_i].fd == p_cons->con[p_i]->tcpsocket;
}

// The address the hold-off is keyed on: behind the server tunnel the TLS
// client's own, else the peer's.
std::string client_address(brasko_connections_object* p_cons, int p_i) {
  // Without the watched test, a name left by an earlier connection in this slot could be blamed
  // for this one's wrong answer.
  if (watched(p_cons, p_i) && !gWatch[p_i].client.empty()) return gWatch[p_i].client;
  return brasko_ip2str(p_cons->con[p_i]->ip);
}

// Accepted on our loopback listener that only the server tunnel knows.
bool from_tunnel(const brasko_connection_type* p_con) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (gTunnelListenPort <= 0 ||
      getsockname(p_con->tcpsocket, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return false;
  return local.sin_family == AF_INET && local.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
         ntohs(local.sin_port) == gTunnelListenPort;
}

// Closes the connection when its client is still held off.
bool refused_held_off(brasko_connections_object* p_cons, int p_i) {
  std::string who = client_address(p_cons, p_i);
  auto b = gBlocked.find(who);
  // The hold-off ends at until_ms itself: with an end of 5000, a connection at 4999 is closed and
  // one at 5000 goes on. A refused attempt leaves the entry as it is, so only wrong answers
  // lengthen it.
  if (b == gBlocked.end() || timebase_mono_ms() >= b->second.until_ms) return false;
  log_errorfx(__func__, "Stavlo: Connection from %s refused after a wrong answer\n", who.c_str());
  brasko_cons_close(p_cons, p_i, 1);
  return true;
}

int send_reply(brasko_connections_object* p_cons, int p_i, const std::string& p_text) {
  brasko_connection_type* c = p_cons->con[p_i];
  if (!c->inuse || c->closed) return -1;
  return brasko_cons_send(p_cons, p_i, const_cast<char*>(p_text.c_str()), int32_t(p_text.size()));
}

void refresh_and_signal() {
  gSignalCustom00Count = gSignalCustom00Count + 1;
  watchdog_send_signal(MYSIG_REFRESH_DATABASE);
}

// The frame of a one-row reply (time, serial).
std::string one_row_reply(const std::string& p_fields) {
  return std::string(PCLINK_XML_DECL) + "\r\n<result code=\"0\" message=\"Okay\">\r\n<table>\r\n<row>\r\n" +
         p_fields + "</row>\r\n</table>\r\n<timing>0.00</timing>\r\n<rows>1</rows>\r\n</result>\r\n";
}

std::string element(const char* p_tag, long long p_value) {
  return "<" + std::string(p_tag) + ">" + std::to_string(p_value) + "</" + p_tag + ">\r\n";
}

void instructions_whoami(brasko_connections_object* p_cons, int p_i) {
  send_reply(p_cons, p_i, one_row_reply(element("serial", gSerialNumber)));
}

void instructions_reboot(brasko_connections_object* p_cons, int p_i) {
  log_errorfx(__func__, "Stavlo: Received Reboot Command.\n");
  send_reply(p_cons, p_i, PCLINK_RESULT_REBOOTING);
  // Gives the reply a second to leave before the close. Nothing else on this thread runs
  // meanwhile.
  sleep(1);
  brasko_cons_close(p_cons, p_i, 1);
  watchdog_send_signal(MYSIG_REBOOT_REQUESTED);
  gSignalTermCount = gSignalTermCount + 1;
  gReboot = 1;
}

void instructions_webupdate(brasko_connections_object* p_cons, int p_i) {
  std::string prog = root_path("/usr/local/bin/newlatch");
  const char* argv[] = {prog.c_str(), nullptr};
  int code = runner_start(argv, nullptr) == 0 ? 0 : 1;
  char text[256];
  snprintf(text, sizeof text, PCLINK_RESULT_DONE_FMT, code);
  send_reply(p_cons, p_i, text);
}

bool digit_at(const char* p_text, int p_pos) {
  return std::isdigit(static_cast<unsigned char>(p_text[p_pos])) != 0;
}

// Does no checking, so the caller must have confirmed the digits. For the text 2024 the value
// grows 2, 20, 202, 2024.
int field(const char* p_text, int p_pos, int p_len) {
  int v = 0;
  for (int k = 0; k < p_len; ++k) v = v * 10 + (p_text[p_pos + k] - '0');
  return v;
}

void time_trace(brasko_connections_object* p_cons, int p_i, const char* p_step) {
  if (!(gDebug & 2)) return;
  brasko_connection_type* c = p_cons->con[p_i];
  char lead[128];
  snprintf(lead, sizeof lead, " instructions_skel_set_time:%s IP: %s Port: %d ", p_step,
           brasko_ip2str(c->ip), c->port);
  utils_log_time_line("instructions_skel_set_time", lead);
}

// A dot command ends at its first ';' outside quotes.
int dot_command_end(brasko_connection_type* p_con) {
  // The quote state is not kept between calls, so the scan restarts at byte 0 when more data
  // arrives. In .Ta';'b; the semicolon at index 4 lies inside quotes and the one at index 7 ends
  // the command, giving a length of 8.
  char quote = 0;
  for (int32_t k = 0; k < p_con->bufferlen; ++k) {
    char ch = p_con->buffer[k];
    if (quote) {
      if (ch == quote) quote = 0;  // a doubled quote reopens at once
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (ch == ';') {
      p_con->custom_commandlen = k + 1;
      return 0;
    }
  }
  p_con->custom_commandlen = 0;
  return -1;
}

}  // namespace

// Wipes what the slot's previous connection left, including the tried count and the client name,
// before tying the entry to the new socket. An index outside either table is ignored.
void instructions_watch_slot(brasko_connections_object* p_cons, int p_i) {
  if (p_i < 0 || p_i >= STAVLO_TABLE_SLOTS || p_i >= p_cons->connectioncount) return;
  gWatch[p_i] = SlotWatch{};
  gWatch[p_i].fd = p_cons->con[p_i]->tcpsocket;
  gWatch[p_i].opened_ms = timebase_mono_ms();
}

void instructions_set_tunnel_listener(int32_t p_port) { gTunnelListenPort = p_port; }

// Acts only when called, so a silent connection lives for kAnswerWaitMs plus the time until the
// next call. Incoming bytes do not restart the clock, which began in instructions_watch_slot.
void instructions_close_unanswered(brasko_connections_object* p_cons) {
  int64_t now = timebase_mono_ms();
  for (int i = 0; i < p_cons->connectioncount && i < STAVLO_TABLE_SLOTS; ++i) {
    brasko_connection_type* c = p_cons->con[i];
    if (!c->inuse || c->closed || c->mode == 3 || c->custom_authenticated) continue;
    if (gWatch[i].fd != c->tcpsocket || now - gWatch[i].opened_ms < kAnswerWaitMs) continue;
    log_errorfx(__func__, "Stavlo: No answer from %s within %lld ms; connection[%d] closed\n",
                client_address(p_cons, i).c_str(), (long long)kAnswerWaitMs, i);
    brasko_cons_close(p_cons, i, 1);
  }
}

void instructions_forget_blocks(void) { gBlocked.clear(); }

// Either pointer may be null. The difference is the local zone's offset in seconds east of UTC,
// for example 7200 for UTC+2, and 0 when the conversion fails.
extern "C" void clocktime(time_t* p_now, long* p_diff) {
  time_t now = timebase_now();
  struct tm tm {};
  long diff = 0;
  if (localtime_r(&now, &tm)) diff = tm.tm_gmtoff;
  else log_errorfx(__func__, "Could not get time. Diff=0. Errno %d\n", errno);
  if (p_now) *p_now = now;
  if (p_diff) *p_diff = diff;
}

// Leaves -1 when the file cannot be opened or is empty, and 0 when the first character is no digit
// or the number exceeds 2147483647. The greeting is rebuilt in each of these cases.
extern "C" int32_t instructions_read_serial_number(const char* p_filename) {
  gSerialNumber = -1;
  std::string path = root_path(p_filename ? p_filename : "");
  if (FILE* f = fopen(path.c_str(), "r")) {
    char line[256];
    if (fgets(line, sizeof line, f)) {
      gSerialNumber = 0;
      long long v = 0;
      // v can pass the limit by one digit at most, which a long long holds. For 3000000000 the
      // tenth digit takes it past 0x7fffffff, the loop stops and the serial becomes 0.
      for (int k = 0; std::isdigit(static_cast<unsigned char>(line[k])) && v <= 0x7fffffff; ++k)
        v = v * 10 + (line[k] - '0');
      gSerialNumber = v > 0x7fffffff ? 0 : int32_t(v);
    }
    fclose(f);
  }
  pclink_format_greeting(gGreeting, uint32_t(gSerialNumber));
  return gSerialNumber;
}

extern "C" int instructions_send_auth(brasko_connections_object* p_cons, int p_i, sqlite3*) {
  return send_reply(p_cons, p_i, std::string(gGreeting, PCLINK_GREETING_LEN));
}

extern "C" void instructions_manage_new_connection(brasko_connections_object* p_cons, int p_i,
                                                   sqlite3* p_db) {
  brasko_connection_type* c = p_cons->con[p_i];
  log_verbosefx(__func__, "Stavlo: New incoming connection[%d] socket: %d\n", p_i, c->tcpsocket);
  // Must precede the hold-off check, since client_address reads this entry and could otherwise see
  // that of the slot's earlier connection.
  instructions_watch_slot(p_cons, p_i);
  // The socket's peer is not the real client here, so the hold-off can be checked only once
  // take_proxy_line has the client's address.
  if (from_tunnel(c)) {
    if (tunnel_pid(0) <= 0) {
      log_errorfx(__func__, "Stavlo: Connection[%d] on the tunnel's port without a tunnel; closed\n",
                  p_i);
      brasko_cons_close(p_cons, p_i, 1);
      return;
    }
    // The greeting waits for the line that names the client.
    gWatch[p_i].proxy_wait = true;
    return;
  }
  if (refused_held_off(p_cons, p_i)) return;
  instructions_send_auth(p_cons, p_i, p_db);
}

namespace {

// Reads the tunnel's line at the head of the buffer, then greets as on any
// new connection.  False while more is needed or when the connection closed.
bool take_proxy_line(brasko_connections_object* p_cons, int p_i, sqlite3* p_db) {
  brasko_connection_type* c = p_cons->con[p_i];
  std::string source;
  const char* why = "";
  int n = proxyline_parse(std::string_view(c->buffer, size_t(c->bufferlen)), &source, &why);
  if (n == 0) return false;
  if (n < 0) {
    log_errorfx(__func__, "Stavlo: Tunnel connection[%d]: %s; closed\n", p_i, why);
    brasko_cons_close(p_cons, p_i, 1);
    return false;
  }
  gWatch[p_i].proxy_wait = false;
  // An UNKNOWN line names nobody, so the socket's peer address is used instead. This has to be set
  // before refused_held_off looks the client up.
  gWatch[p_i].client = source.empty() ? brasko_ip2str(c->ip) : source;
  log_verbosefx(__func__, "Stavlo: Tunnel connection[%d] from %s\n", p_i, gWatch[p_i].client.c_str());
  // Only the line is cut off. Bytes of the answer that came with it stay in the buffer for the
  // caller to check.
  c->custom_commandlen = n;
  brasko_cons_truncate_command(p_cons, p_i, 0);
  if (refused_held_off(p_cons, p_i)) return false;
  instructions_send_auth(p_cons, p_i, p_db);
  return c->inuse && !c->closed;
}

}  // namespace

extern "C" int instructions_verify_auth(brasko_connections_object* p_cons, int p_i) {
  brasko_connection_type* c = p_cons->con[p_i];
  return pclink_answer_matches(c->buffer, size_t(c->bufferlen));
}

// Finds the end of the first command, sets custom_commandlen to its length with the semicolon and
// returns 0, or sets 0 and returns -1 when more bytes are needed. A leading dot selects the plain
// quote scan. Other text is put to sqlite3_complete at each semicolon, since one inside a string
// or trigger body ends nothing. In select 'a;b'; the semicolon at index 9 is rejected and the one
// at 12 accepted, for a length of 13.
extern "C" int instructions_check_for_whole_command(brasko_connections_object* p_cons, int p_i) {
  brasko_connection_type* c = p_cons->con[p_i];
  int32_t start = 0;  // the CR and CR LF pairs that processing strips
  while (start < c->bufferlen && c->buffer[start] == '\r')
    start += start + 1 < c->bufferlen && c->buffer[start + 1] == '\n' ? 2 : 1;
  // Bytes are only appended until a command is found, so each ';' is tried
  // once however the text arrives.
  int32_t* tried = p_i >= 0 && p_i < STAVLO_TABLE_SLOTS ? &gWatch[p_i].tried : nullptr;
  if (start < c->bufferlen && c->buffer[start] == '.') {
    if (tried) *tried = 0;
    return dot_command_end(c);
  }
  int32_t from = tried && *tried <= c->bufferlen ? *tried : 0;
  for (int32_t k = from; k < c->bufferlen; ++k) {
    if (c->buffer[k] != ';') continue;
    // sqlite3_complete wants a terminated string, so the byte after the semicolon is zeroed and
    // then put back. For a semicolon at the end of the data that byte lies at index bufferlen, so
    // the buffer must have room for it.
    char next = c->buffer[k + 1];
    c->buffer[k + 1] = 0;
    int whole = sqlite3_complete(c->buffer);
    c->buffer[k + 1] = next;
    if (whole) {
      c->custom_commandlen = k + 1;
      if (tried) *tried = 0;  // the command is cut off next: the rest is new
      return 0;
    }
  }
  c->custom_commandlen = 0;
  if (tried) *tried = c->bufferlen;
  return -1;
}

extern "C" int instructions_check_min_packet_size(brasko_connections_object* p_cons, int p_i,
                                                  int p_size) {
  int len = p_cons->con[p_i]->custom_commandlen;
  if (len >= p_size) return 0;
  send_reply(p_cons, p_i, PCLINK_RESULT_PACKET_TOO_SMALL);
  log_errorfx(__func__,
              "Stavlo: Command size is too small. Size = %d Required = %d in "
              "instructions_check_min_packet_size()\n",
              len, p_size);
  return 1;
}

extern "C" int instruction_check_if_data_available(brasko_connections_object* p_cons, int p_i,
                                                   sqlite3* p_db) {
  int32_t count = 0;
  int rc = vindle_get_int32_from_sql(p_db, __func__, "select count(*) from clocking where pc=0;",
                                     &count);
  // Result 1 or a missing database is reported to the PC as -1, while any other nonzero result is
  // reported as a count of 0.
  if (rc == 1 || !p_db) {
    send_reply(p_cons, p_i, PCLINK_DATA_NOTICE_OPEN "-1" PCLINK_DATA_NOTICE_CLOSE);
    return -1;
  }
  if (rc != 0) count = 0;
  send_reply(p_cons, p_i,
             PCLINK_DATA_NOTICE_OPEN + std::to_string(count) + PCLINK_DATA_NOTICE_CLOSE);
  return 0;
}

extern "C" void instructions_skel_get_time(brasko_connections_object* p_cons, int p_i) {
  time_t now = 0;
  long diff = 0;
  clocktime(&now, &diff);
  struct tm tm {};
  if (!localtime_r(&now, &tm)) {
    send_reply(p_cons, p_i, PCLINK_RESULT_NO_TIME);
    return;
  }
  std::string fields = element("h", tm.tm_hour) + element("mi", tm.tm_min) +
                       element("s", tm.tm_sec) + element("d", tm.tm_mday) +
                       element("mo", tm.tm_mon + 1) + element("y", tm.tm_year + 1900) +
                       element("t", (long long)now) + element("gd", diff);
  send_reply(p_cons, p_i, one_row_reply(fields));
}

// Takes 19 characters in the order hour, minute, second, day, month, year. In .S12:34:56
// 31/12/2024; p_first is 2 and custom_commandlen is 22, so avail is 19. Only the digit positions
// are tested, so the separators may be any characters. On success the reply is the time read back
// by instructions_skel_get_time; each failure sends the invalid-time result and returns -1.
extern "C" int instructions_skel_set_time(brasko_connections_object* p_cons, int p_i,
                                          int p_first, sqlite3* p_db) {
  brasko_connection_type* c = p_cons->con[p_i];
  const char* t = c->buffer + p_first;
  int avail = c->custom_commandlen - 1 - p_first;  // up to the closing ';'
  static const int kDigits[] = {0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16, 17, 18};
  bool ok = avail >= 19;
  for (int k = 0; ok && k < 14; ++k) ok = digit_at(t, kDigits[k]);
  if (!ok) {
    log_errorfx(__func__, "Stavlo: Invalid time text in the set-time command\n");
    send_reply(p_cons, p_i, PCLINK_RESULT_INVALID_TIME);
    return -1;
  }
  struct tm tm {};
  tm.tm_hour = field(t, 0, 2);
  tm.tm_min = field(t, 3, 2);
  tm.tm_sec = field(t, 6, 2);
  tm.tm_mday = field(t, 9, 2);
  tm.tm_mon = field(t, 12, 2) - 1;
  tm.tm_year = field(t, 15, 4) - 1900;
  tm.tm_isdst = -1;
  // The value -1 is also a real time, one second before the epoch, so errno must be clear
  // beforehand to tell it from a failure.
  errno = 0;
  time_t when = mktime(&tm);
  if (when == time_t(-1) && errno != 0) {
    send_reply(p_cons, p_i, PCLINK_RESULT_INVALID_TIME);
    return -1;
  }
  time_trace(p_cons, p_i, "1");
  if (timebase_set_time(when) != 0) {
    log_errorfx(__func__, "Stavlo: Setting the clock failed (errno %d)\n", errno);
    send_reply(p_cons, p_i, PCLINK_RESULT_INVALID_TIME);
    return -1;
  }
  runner_system("hwclock -w -u");
  std::string lead = std::string(brasko_ip2str(c->ip)) + " ";
  // utils_log_time gets the address of this pointer and could change it, so the text is heap
  // memory and free takes whatever the pointer holds afterwards.
  char* text = strdup(lead.c_str());
  if (text) utils_log_time(&text);
  char en[24];
  snprintf(en, sizeof en, "-%d", rand());
  sqlbits_add_info_clocking(p_db, 104, en, 0, 5, text ? text : lead.c_str());
  free(text);
  time_trace(p_cons, p_i, "2");
  instructions_skel_get_time(p_cons, p_i);
  return 0;
}

extern "C" void instructions_process_dot_command(brasko_connections_object* p_cons, int p_i,
                                                 sqlite3* p_db) {
  brasko_connection_type* c = p_cons->con[p_i];
  // Index 1 belongs to the command because instructions_process_command has turned away anything
  // shorter than 2 bytes.
  char letter = char(std::toupper(static_cast<unsigned char>(c->buffer[1])));
  if (gDebug & 4)
    log_clockingfx(__func__, " %u | IP: %s .%c\n", unsigned(timebase_now()), brasko_ip2str(c->ip),
                   letter);
  switch (letter) {
    case 'B': instructions_reboot(p_cons, p_i); break;
    case 'C': instructions_request_connect_back(); break;
    case 'D':
      log_verbosefx(__func__, "Stavlo: Received Check Data Command.\n");
      instruction_check_if_data_available(p_cons, p_i, p_db);
      break;
    case 'G': instructions_skel_get_time(p_cons, p_i); break;
    case 'K': watchdog_send_signal(MYSIG_BUSY_HOUSEKEEPING_OFF); break;
    case 'N': log_verbosefx(__func__, "Stavlo: Received No-Op Command.\n"); break;
    case 'O': watchdog_send_signal(MYSIG_BUSY_HOUSEKEEPING_ON); break;
    case 'Q': log_verbosefx(__func__, "Stavlo: Received Quit Stavlo Command. Disabled!\n"); break;
    case 'R':
      log_verbosefx(__func__, "Stavlo: Received Refresh Database Command.\n");
      refresh_and_signal();
      break;
    case 'S':
      instructions_skel_set_time(p_cons, p_i, 2, p_db);
      refresh_and_signal();
      break;
    case 'U': instructions_webupdate(p_cons, p_i); break;
    case 'W': instructions_whoami(p_cons, p_i); break;
    default: break;
  }
}

extern "C" void instructions_process_sql_command(brasko_connections_object* p_cons, int p_i,
                                                 sqlite3* p_db) {
  brasko_connection_type* c = p_cons->con[p_i];
  if (!c->inuse || c->closed) {
    // Its reply would go nowhere; the statement still runs.
    brasko_connection_type gone = *c;
    gone.tcpsocket = -1;
    sqlbits_exec_pc_sql(&gone, p_db);
    return;
  }
  sqlbits_exec_pc_sql(c, p_db);
}

extern "C" void instructions_process_command(brasko_connections_object* p_cons, int p_i,
                                             sqlite3* p_db) {
  brasko_connection_type* c = p_cons->con[p_i];
  // The buffer may run on into later commands and the text may name a secret, so it is taken by
  // length and redacted before it is logged.
  std::string shown = redact_statement(std::string_view(c->buffer, size_t(c->custom_commandlen)));
  log_verbosefx(__func__, "Stavlo: Command [%s]\n", shown.c_str());
  // The search for a whole command counted these line ends, so both lengths shrink together. CR LF
  // followed by .W; has length 5 and becomes .W; with length 3, which puts the dot at index 0
  // where the choice below looks for it.
  while (c->custom_commandlen >= 2 && c->buffer[0] == '\r') {
    int n = c->buffer[1] == '\n' ? 2 : 1;
    memmove(c->buffer, c->buffer + n, size_t(c->bufferlen - n) + 1);
    c->bufferlen -= n;
    c->custom_commandlen -= n;
  }
  if (instructions_check_min_packet_size(p_cons, p_i, 2) != 0) return;
  shown = redact_statement(std::string_view(c->buffer, size_t(c->custom_commandlen)));
  fwrite(shown.data(), 1, shown.size(), stdout);
  fflush(stdout);
  if (c->buffer[0] == '.') instructions_process_dot_command(p_cons, p_i, p_db);
  else instructions_process_sql_command(p_cons, p_i, p_db);
}

// Moves the connection on as far as its buffered bytes allow, and returns to wait when they run
// short. The PROXY line, the answer and several commands may all be waiting in the buffer, and one
// call can work through them all.
extern "C" void instructions_manage_new_data(brasko_connections_object* p_cons, int p_i,
                                             sqlite3* p_db) {
  brasko_connection_type* c = p_cons->con[p_i];
  if (!c->custom_authenticated && watched(p_cons, p_i) && gWatch[p_i].proxy_wait &&
      (!take_proxy_line(p_cons, p_i, p_db) || c->bufferlen == 0))
    return;
  if (!c->custom_authenticated) {
    int r = instructions_verify_auth(p_cons, p_i);
    if (r < 0) {
      log_verbosefx(__func__,
                    "Stavlo: Not enough data received yet for handshake/authentication. Will "
                    "wait for more...\n");
      return;
    }
    if (r == 0) {
      log_errorfx(__func__, "Stavlo: Handshake / Authenticated Failed\n");
      int64_t now = timebase_mono_ms();
      // Addresses whose block ran out long ago are forgotten, so many
      // senders cannot grow the table without end.
      if (gBlocked.size() > 1024)
        for (auto it = gBlocked.begin(); it != gBlocked.end();)
          it = now > it->second.until_ms + kBlockMaxMs ? gBlocked.erase(it) : std::next(it);
      Block& b = gBlocked[client_address(p_cons, p_i)];
      // Successive wrong answers give 1000, 2000, 4000, 8000, 16000, 32000 and then 60000 ms,
      // where the cap replaces 64000.
      b.gap_ms = b.gap_ms ? std::min(b.gap_ms * 2, kBlockMaxMs) : kBlockFirstMs;
      b.until_ms = now + b.gap_ms;
      brasko_cons_close(p_cons, p_i, 1);
      return;
    }
    log_verbosefx(__func__, "Stavlo: Handshake / Authenticated Okay\n");
    // A right answer wipes the address's history, so its next wrong one starts again at one
    // second.
    gBlocked.erase(client_address(p_cons, p_i));
    c->custom_authenticated = 1;
    // The answer is cut off like a command, which leaves commands sent right behind it for the
    // loop.
    c->custom_commandlen = PCLINK_ANSWER_LEN;
    brasko_cons_truncate_command(p_cons, p_i, 1);
  }
  while (c->bufferlen > 0 && instructions_check_for_whole_command(p_cons, p_i) == 0) {
    instructions_process_command(p_cons, p_i, p_db);
    brasko_cons_truncate_command(p_cons, p_i, 1);
    if (gSQLBitsOutOfMemory) return;
  }
}
