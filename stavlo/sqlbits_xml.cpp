#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "libvindle.h"
#include "pclink.h"
#include "platform/log.h"
#include "platform/timebase.h"
#include "platform/watchdog.h"
#include "redact.h"
#include "sqlbits.h"

int gSQLBitsOutOfMemory = 0;

namespace {

// One row buffer for the process, grown in 4 KiB steps, never freed.
char* gBuffer = nullptr;
size_t gBufferLen = 0;
const size_t kBufferStart = 65536, kBufferStep = 4096, kHeadroom = 2048;
// Rows collect in the buffer until this many bytes wait, then go out in
// one send: a system call per small row would cost more than the row.
const size_t kSendBatch = 32768;
size_t gPending = 0;  // bytes of the reply (head, whole rows) in gBuffer not yet sent
int64_t gSQLBitsTimeStore = 0;  // start of the running command, monotonic us

const char kRowOpen[] = "<row>\r\n";
const char kRowClose[] = "</row>\r\n";

struct FieldInfo {
  std::vector<std::string> names;
  std::vector<std::string> opens, closes;  // "<name>", "</name>" CR LF
};

// The whole text within 20 s.  Waits for room with poll rather than in
// fixed sleeps, so a reader that keeps up is never held back.
bool send_text(brasko_connection_type* p_con, const char* p_text, size_t p_len) {
  if (p_con->tcpsocket < 0 || !p_con->inuse || p_con->closed) return false;
  int64_t until = timebase_mono_ms() + 20000;
  size_t off = 0;
  while (off < p_len) {
    ssize_t n = send(p_con->tcpsocket, p_text + off, p_len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    int64_t left = until - timebase_mono_ms();
    if (left <= 0) return false;
    pollfd p{p_con->tcpsocket, POLLOUT, 0};
    if (poll(&p, 1, int(left)) < 0 && errno != EINTR) return false;
  }
  return true;
}

std::string timing_text() {
  char buf[20];
  snprintf(buf, sizeof buf, "%.3f", double(timebase_mono_us() - gSQLBitsTimeStore) / 1e6);
  return buf;
}

// Room for p_more bytes and the closing tag; false when the buffer cannot grow.
bool ResizeBuffer(size_t p_used, size_t p_more) {
  while (p_used + p_more + sizeof kRowClose + kHeadroom >= gBufferLen) {
    char* grown = static_cast<char*>(realloc(gBuffer, gBufferLen + kBufferStep));
    if (!grown) {
      free(gBuffer);
      gBuffer = nullptr;
      gBufferLen = 0;
      log_errorfx(__func__, "Error, failed to reallocated memory for the buffer. Realloc failed \n");
      return false;
    }
    gBuffer = grown;
    gBufferLen += kBufferStep;
  }
  return true;
}

void append(size_t& p_used, const char* p_text, size_t p_len) {
  memcpy(gBuffer + p_used, p_text, p_len);
  p_used += p_len;
}

const char* entity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return nullptr;
  }
}

size_t escaped_length(const char* p_text, size_t p_len) {
  size_t n = p_len;
  for (size_t i = 0; i < p_len; ++i)
    if (const char* e = entity(p_text[i])) n += strlen(e) - 1;
  return n;
}

// Writes the escaped text at p_out + p_used; returns the new used length.
size_t escape_into(char* p_out, size_t p_used, const char* p_text, size_t p_len) {
  for (size_t i = 0; i < p_len; ++i) {
    if (const char* e = entity(p_text[i])) {
      size_t n = strlen(e);
      memcpy(p_out + p_used, e, n);
      p_used += n;
    } else {
      p_out[p_used++] = p_text[i];
    }
  }
  return p_used;
}

// Sends the rows waiting in the buffer; false when the send failed.
bool flush_rows(brasko_connection_type* p_con) {
  size_t n = gPending;
  gPending = 0;
  return n == 0 || send_text(p_con, gBuffer, n);
}

bool have_buffer() {
  if (gBuffer) return true;
  gBuffer = static_cast<char*>(calloc(1, kBufferStart));
  if (gBuffer) gBufferLen = kBufferStart;
  return gBuffer != nullptr;
}

// Head and foot join the rows in the batch, so a short reply leaves in one
// write; a text too long for the room left goes out on its own.
bool queue_text(brasko_connection_type* p_con, const std::string& p_text) {
  if (have_buffer() && gPending + p_text.size() + kHeadroom < gBufferLen) {
    memcpy(gBuffer + gPending, p_text.data(), p_text.size());
    gPending += p_text.size();
    return true;
  }
  return flush_rows(p_con) && send_text(p_con, p_text.data(), p_text.size());
}

// 0 sent (or waiting in the batch), -1 send failed, -2 out of memory.
int sqlbits_send_xml_row(brasko_connection_type* p_con, sqlite3_stmt* p_stmt,
                         const FieldInfo& p_info) {
  if (!have_buffer()) return -2;
  size_t used = gPending;
  if (!ResizeBuffer(used, sizeof kRowOpen)) return -2;
  append(used, kRowOpen, sizeof kRowOpen - 1);
  for (size_t c = 0; c < p_info.names.size(); ++c) {
    const std::string& open = p_info.opens[c];
    const std::string& close = p_info.closes[c];
    if (sqlite3_column_type(p_stmt, int(c)) == SQLITE_INTEGER) {
      // The same decimal text SQLite would make, without its conversion
      // and with nothing to escape.
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, sqlite3_column_int64(p_stmt, int(c))).ptr;
      size_t n = size_t(end - digits);
      if (!ResizeBuffer(used, open.size() + n + close.size())) return -2;
      append(used, open.data(), open.size());
      append(used, digits, n);
      append(used, close.data(), close.size());
      continue;
    }
    const char* v = reinterpret_cast<const char*>(sqlite3_column_text(p_stmt, int(c)));
    if (!v) continue;
    size_t vlen = size_t(sqlite3_column_bytes(p_stmt, int(c)));
    vlen = strnlen(v, vlen);  // a blob ends at its first zero byte
    if (!ResizeBuffer(used, open.size() + escaped_length(v, vlen) + close.size())) return -2;
    append(used, open.data(), open.size());
    used = escape_into(gBuffer, used, v, vlen);
    append(used, close.data(), close.size());
  }
  append(used, kRowClose, sizeof kRowClose - 1);
  gPending = used;
  return gPending < kSendBatch || flush_rows(p_con) ? 0 : -1;
}

FieldInfo sqlbits_get_field_info(sqlite3_stmt* p_stmt) {
  FieldInfo info;
  int n = sqlite3_column_count(p_stmt);
  for (int c = 0; c < n; ++c) {
    const char* name = sqlite3_column_name(p_stmt, c);
    info.names.emplace_back(name ? name : "");
    info.opens.push_back("<" + info.names.back() + ">");
    info.closes.push_back("</" + info.names.back() + ">\r\n");
  }
  return info;
}

// A peer that stopped reading: drop the connection at once, without the
// library's lingering close.
void drop_connection(brasko_connection_type* p_con) {
  if (p_con->tcpsocket < 0 || !p_con->inuse || p_con->closed) return;
  linger lg{1, 0};
  setsockopt(p_con->tcpsocket, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  brasko_con_close(p_con, 1);
}

int authorizer(void*, int p_action, const char* p_arg1, const char*, const char*, const char*) {
  // VACUUM's own scratch database is attached with a literal empty name; a
  // computed name comes without text and could be any file.
  if (p_action == SQLITE_ATTACH && (!p_arg1 || p_arg1[0])) return SQLITE_DENY;
  if (p_action == SQLITE_DETACH) return SQLITE_DENY;
  return SQLITE_OK;
}

}  // namespace

std::string sqlbits_xml_escape(const char* p_text, size_t p_len) {
  std::string out(escaped_length(p_text, p_len), '\0');
  escape_into(out.data(), 0, p_text, p_len);
  return out;
}

extern "C" void sqlbits_guard_database(sqlite3* p_db) {
  if (p_db) sqlite3_set_authorizer(p_db, authorizer, nullptr);
}

extern "C" int sqlbits_send_xml_header(brasko_connection_type* p_con, int p_code,
                                       const char* p_message) {
  std::string msg = p_message ? p_message : "";
  std::string text = PCLINK_XML_DECL "\r\n<result code=\"" + std::to_string(p_code) +
                     "\" message=\"" + sqlbits_xml_escape(msg.data(), msg.size()) +
                     "\">\r\n<table>\r\n";
  // Rows or the footer follow at once: it waits in the batch for them.
  return queue_text(p_con, text) ? 0 : -1;
}

extern "C" int sqlbits_send_xml_footer(brasko_connection_type* p_con, int p_rowcount) {
  std::string text = "</table>\r\n<timing>" + timing_text() + "</timing>\r\n<rows>" +
                     std::to_string(p_rowcount) + "</rows>\r\n</result>\r\n";
  return queue_text(p_con, text) && flush_rows(p_con) ? 0 : -1;
}

extern "C" void sqlbits_exec_pc_sql(brasko_connection_type* p_con, sqlite3* p_db) {
  log_verbosefx(__func__, "Stavlo: sqlbits_exec_pc_sql start\n");
  gSQLBitsTimeStore = timebase_mono_us();
  int32_t len = p_con->custom_commandlen;
  if (len <= 0) {
    send_text(p_con, PCLINK_RESULT_NO_COMMAND, sizeof PCLINK_RESULT_NO_COMMAND - 1);
    return;
  }
  std::string command(p_con->buffer, size_t(len));
  if (gDebug & 4)
    log_clockingfx(__func__, " %u | IP: %s %s\n", unsigned(timebase_now()),
                   brasko_ip2str(p_con->ip), redact_statement(command).c_str());
  char* text = static_cast<char*>(sqlite3_malloc(len + 1));
  if (text) {
    memcpy(text, command.c_str(), size_t(len) + 1);
  }
  vindle_object* o = nullptr;
  int32_t rc = vindle_sql_init_quiet(&o, p_db, &text, __func__);
  if (rc != 0) {
    int code = p_db && rc != 7 ? sqlite3_errcode(p_db) : rc;
    std::string msg = p_db && rc != 7 ? sqlite3_errmsg(p_db) : "Out of Memory";
    log_errorfx(__func__, "Stavlo: Error while trying to init a sql statement.\n");
    log_errorfx(__func__, "Stavlo: Error = %d [%s]\n", code, redact_message(command, msg).c_str());
    if (sqlbits_send_xml_header(p_con, code, msg.c_str()) == 0) sqlbits_send_xml_footer(p_con, 0);
    return;
  }
  FieldInfo info;
  int sent = 0;
  bool failed_send = false;
  while (!o->stop) {
    vindle_sql(o);
    if (o->result == SQLITE_ROW) {
      watchdog_poll();
      if (sent == 0) {
        if (sqlbits_send_xml_header(p_con, 0, "Okay") != 0) {
          failed_send = true;
          break;
        }
        info = sqlbits_get_field_info(o->sqlstatement);
      }
      int r = sqlbits_send_xml_row(p_con, o->sqlstatement, info);
      if (r == -2) {
        gSQLBitsOutOfMemory = 1;
        break;
      }
      if (r != 0) {
        failed_send = true;
        break;
      }
      ++sent;
    } else if (o->result == SQLITE_DONE) {
      if (sent == 0 && sqlbits_send_xml_header(p_con, 0, "Okay") != 0) failed_send = true;
      else if (sqlbits_send_xml_footer(p_con, sent) != 0) failed_send = true;
    } else if (o->stop) {
      std::string msg = o->errorstr ? o->errorstr : "";
      if (sent == 0) {
        if (sqlbits_send_xml_header(p_con, o->result, msg.c_str()) == 0)
          sqlbits_send_xml_footer(p_con, 0);
      } else {
        log_errorfx(__func__, "Stavlo: SQL error after %d rows; closing the connection\n", sent);
        flush_rows(p_con);
        brasko_con_close(p_con, 1);
      }
    }
  }
  vindle_sql_kill(&o);
  gPending = 0;  // whatever could not go out stays unsent
  if (failed_send) {
    log_errorfx(__func__, "Stavlo: The peer stopped taking the reply; connection closed\n");
    drop_connection(p_con);
  }
  log_verbosefx(__func__, "Stavlo: sqlbits_exec_pc_sql end [%s]\n", timing_text().c_str());
}
