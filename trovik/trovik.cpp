// Monthly root-password rollover: the value of this UTC month (by the later
// of the terminal's clock and the update server's) from passwords.db goes
// into root's shadow entry when it differs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "libvindle.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/runner.h"
#include "platform/timebase.h"
#include "toolmain.h"

namespace {

// Works out the current UTC month, looks up that month's password hash in a SQLite table and puts
// it into root's line of the shadow file. The month comes from the later of the local clock and a
// time fetched with curl; a failed fetch counts as 0, so the local clock then decides. The value
// must look like a crypt hash and the shadow file must already have a root line before anything is
// written. An equal value ends the run without a write. Otherwise the file is replaced through a
// temporary one, and the database row is marked only after that has succeeded.
constexpr const char* kName = "trovik";
constexpr const char* kVersion = "3.00";
constexpr const char* kDatabase = "/var/local/data/passwords.db";
constexpr const char* kUpdateType = "/var/local/data/update_type";
constexpr const char* kCaFile = "/usr/local/share/trustedcerts/cacerts.crt";
constexpr const char* kShadow = "/etc/shadow";
constexpr const char* kServerSetting = "ATTN_UPDATE_SERVER";
constexpr const char* kServerDefault = "https://update-server.local";
// The leading slash is the separator: the base address is put in front of it as it stands.
constexpr const char* kServerPath = "/secure/clocks3/";
// Text rather than numbers, because both limits are passed as curl arguments; the 5 seconds for
// connecting count within the 15 of the whole request.
constexpr const char* kRequestSeconds = "15";
constexpr const char* kConnectSeconds = "5";

enum Exit { EXIT_DONE = 0, EXIT_NOT_WRITTEN = 1, EXIT_NO_DATABASE = -1 };

void usage() {
  std::printf(
      "%s %s\n"
      "Usage: %s [--log-dir DIR] [--log-stdout]\n"
      "Puts this month's root password value from %s into root's entry of\n"
      "%s when it differs.  The month is the UTC month of the later of the terminal's\n"
      "clock and the update server's time (an HTTPS request, checked against %s).\n"
      "Setting: %s, the update server's base address (https only; default %s).\n"
      "Exit codes: 0 done or nothing to change, 1 no usable value for the month or the shadow\n"
      "file cannot be rewritten, -1 (255) the database cannot be opened.\n",
      kName, kVersion, kName, kDatabase, kShadow, kCaFile, kServerSetting, kServerDefault);
}

std::string server_base() {
  // An empty setting counts as unset, so the default applies then too.
  const char* s = std::getenv(kServerSetting);
  return s && *s ? s : kServerDefault;
}

// First word of the first line of the update-type file; empty on failure.
std::string read_update_type() {
  std::string path = root_path(kUpdateType);
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    log_errorfx(__func__, "Could not open file %s\n", path.c_str());
    return "";
  }
  std::string line;
  int c;
  while ((c = std::fgetc(f)) != EOF && c != '\n') line.push_back(char(c));
  // The loop ends on EOF for a read error as well as for the end of the file. The stream's error
  // flag tells them apart and has to be read before fclose.
  bool failed = std::ferror(f);
  if (std::fclose(f) != 0) log_errorfx(__func__, "Could not close %s\n", path.c_str());
  if (failed) {
    log_errorfx(__func__, "Could not read %s\n", path.c_str());
    return "";
  }
  size_t b = line.find_first_not_of(" \r\n\t\v");
  if (b == std::string::npos) {
    log_errorfx(__func__, "File is empty %s\n", path.c_str());
    return "";
  }
  // For "  beta 2" the word starts at 2 and the next blank is at 6, so 4 characters are taken.
  // With no blank after the word the count is huge and substr stops at the end of the line.
  return line.substr(b, line.find_first_of(" \r\n\t\v", b) - b);
}

// The update server's UTC seconds, 0 when any step fails.
time_t server_time() {
  std::string type = read_update_type();
  // Without an update type no request is made, and the terminal's clock alone decides the month.
  if (type.empty()) return 0;
  std::string base = server_base();
  // Compares the first eight characters, case included; a shorter address cannot match. The test
  // stands before the request so that a plain http setting is logged and not fetched.
  if (base.compare(0, 8, "https://") != 0) {
    log_errorfx(__func__, "%s: %s is not an https address: no request made\n", kName, kServerSetting);
    return 0;
  }
  log_verbosefx(__func__, "Password address: %s%s%s/password.txt\n", base.c_str(), kServerPath, type.c_str());
  std::string url = base + kServerPath;
  std::string ca = root_path(kCaFile);
  // Bounded: the terminal runs this tool from its main loop.
  std::vector<std::string> argv = {"curl",          "--silent",   "--show-error",  "--proto",  "=https",
                                   "--connect-timeout", kConnectSeconds, "--max-time", kRequestSeconds,
                                   "--cacert",      ca,           url};
  std::string reply;
  int status = runner_exec_vector(argv, &reply);
  if (runner_exit_code(status) != 0) {
    log_errorfx(__func__, "%s: request to the update server failed (exit %d)\n", kName, runner_exit_code(status));
    // Output that came before the failure is dropped, so a partial reply is not read as a time and
    // t stays 0.
    reply.clear();
  }
  // At most ten characters of the first line count. In "1771070400\n" the newline is at 10, so the
  // number is kept whole; with no newline find gives npos and min picks 10.
  std::string first = reply.substr(0, std::min(reply.find('\n'), size_t(10)));
  unsigned long t = 0;
  // strtoul itself would accept a minus sign and turn "-1" into a huge value, which could win as
  // the later time. The digit test leaves such a reply at 0.
  if (!first.empty() && std::isdigit(static_cast<unsigned char>(first[0]))) t = std::strtoul(first.c_str(), nullptr, 10);
  log_verbosefx(__func__, "rcvd %u\n", unsigned(t));
  return time_t(t);
}

// 00:00:00 UTC on the first day of the UTC month of p_t.
time_t month_key(time_t p_t) {
  // gmtime_r and timegm both work in UTC, so the terminal's time zone has no effect. Noon on the
  // 14th goes back 13 days and 12 hours, which is 1166400 seconds.
  struct tm tm;
  gmtime_r(&p_t, &tm);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return timegm(&tm);
}

// The month's value; false when there is none (no row, NULL, empty, error).
bool month_value(sqlite3* p_db, time_t p_key, std::string* p_value) {
  // The row's date must equal the first second of the month exactly; a row dated later in the same
  // month is not found.
  char* sql = sqlite3_mprintf("select password from passwords where date == %u;", unsigned(p_key));
  vindle_object* q = nullptr;
  if (vindle_sql_init(&q, p_db, &sql, kName) != 0) {
    log_errorfx(__func__, "Error getting data from db!\n");
    return false;
  }
  p_value->clear();
  while (!q->stop) {
    vindle_sql(q);
    if (q->result == SQLITE_ROW) *p_value = vindle_column_text(q->sqlstatement, 0);  // the last row counts
  }
  // The loop can also stop on an error, so anything but SQLITE_DONE makes the function return
  // false, even if a row was read before.
  bool ok = q->result == SQLITE_DONE;
  if (!ok) log_errorfx(__func__, "Error getting data from db!\n");
  vindle_sql_kill(&q);
  return ok && !p_value->empty();
}

// A crypt hash as the shadow file holds it: "$id$..." or 13 DES characters.
// Anything else would add fields or lines, or lock root out as plain text.
bool is_crypt_hash(const std::string& p_value) {
  // These characters are refused in both forms, so this runs ahead of the '$' test, which looks no
  // further than the first character and the length.
  for (char c : p_value)
    if (c == ':' || c == ' ' || std::iscntrl(static_cast<unsigned char>(c)) || (c & 0x80)) return false;
  if (p_value.size() > 1 && p_value[0] == '$') return true;
  // A lock marker such as "*" or a plain word of 8 characters fails here on its length.
  if (p_value.size() != 13) return false;
  for (char c : p_value)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '/') return false;
  return true;
}

// Gives the whole file as text, or false when opening or reading fails. An empty file is a success
// with empty text; current_value then finds no root line and main stops.
bool read_file(const std::string& p_path, std::string* p_text) {
  FILE* f = std::fopen(p_path.c_str(), "r");
  if (!f) return false;
  char buf[4096];
  size_t n;
  p_text->clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) p_text->append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Splits into whole lines, each with its line end.
std::vector<std::string> lines_of(const std::string& p_text) {
  // "a\nb" gives "a\n" and "b"; empty text gives no lines. Joined again the pieces equal the
  // input, which replace_shadow needs to keep the other accounts' lines unchanged.
  std::vector<std::string> out;
  size_t at = 0;
  while (at < p_text.size()) {
    size_t nl = p_text.find('\n', at);
    size_t end = nl == std::string::npos ? p_text.size() : nl + 1;
    out.push_back(p_text.substr(at, end - at));
    at = end;
  }
  return out;
}

// The colon is part of the match, so an account such as "root2" is not taken for root.
bool is_root_line(const std::string& p_line) { return p_line.compare(0, 5, "root:") == 0; }

// Root's current value; false when the file cannot be read or has no root.
bool current_value(const std::string& p_shadow, std::string* p_value) {
  for (const auto& line : lines_of(p_shadow)) {
    if (!is_root_line(line)) continue;
    // In "root:abc:1:" the next colon is at 8, so the 3 characters from 5 are the value. Without a
    // second colon the value runs to the end of the line, and the line end is stripped below so
    // that the comparison in main still works.
    size_t end = line.find(':', 5);
    *p_value = line.substr(5, end == std::string::npos ? std::string::npos : end - 5);
    while (!p_value->empty() && (p_value->back() == '\n' || p_value->back() == '\r')) p_value->pop_back();
    return true;
  }
  return false;
}

// write may take fewer bytes than asked, so the loop goes on from the count already written. A
// result of 0 or less ends it as a failure, and replace_shadow then deletes the file.
bool write_all(int p_fd, const std::string& p_text) {
  size_t done = 0;
  while (done < p_text.size()) {
    ssize_t n = write(p_fd, p_text.data() + done, p_text.size() - done);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// The new shadow text goes to a fresh file beside the old one (same owner
// and mode), reaches the disk, then replaces the old file in one rename:
// a power loss leaves either file whole.
bool replace_shadow(const std::string& p_path, const std::string& p_old, const std::string& p_value) {
  struct stat st;
  if (stat(p_path.c_str(), &st) != 0) {
    // Owner and mode to use when those of the old file cannot be read.
    st.st_uid = 0;
    st.st_gid = 0;
    st.st_mode = 0640;
  }
  std::string text;
  // Root's line is rebuilt with nine fields: the name, the value and seven empty ones, so its
  // former ageing fields are not carried over. Other lines are copied byte for byte.
  for (const auto& line : lines_of(p_old)) text += is_root_line(line) ? "root:" + p_value + ":::::::\n" : line;
  std::string dir = p_path.substr(0, p_path.rfind('/'));
  std::string tmp;
  int fd = -1;
  // O_EXCL makes open fail on a name that already exists, so each of up to eight tries draws a new
  // random part. The file lies in the target's own directory because rename cannot cross file
  // systems.
  for (int i = 0; i < 8 && fd < 0; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/.shadow.%s.%d.%ld", kName, int(getpid()), long(random() % 1000000));
    tmp = dir + name;
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    log_errorfx(__func__, "Could not open file %s\n", tmp.c_str());
    return false;
  }
  // The file stays at 0600 until its owner is set, and gets its text only after owner and mode are
  // in place. A failed fchown is accepted for a user other than root, who normally may not give
  // files away.
  bool ok = fchown(fd, st.st_uid, st.st_gid) == 0 || geteuid() != 0;
  // The mask drops the file type bits from st_mode: 0100640 becomes 0640.
  ok = ok && fchmod(fd, st.st_mode & 07777) == 0;
  // Without the fsync the rename could reach the disk ahead of the contents.
  ok = ok && write_all(fd, text) && fsync(fd) == 0;
  if (close(fd) != 0) {
    log_errorfx(__func__, "Could not close %s\n", tmp.c_str());
    ok = false;
  }
  if (ok && rename(tmp.c_str(), p_path.c_str()) != 0) {
    log_errorfx(__func__, "Could not open file %s\n", p_path.c_str());
    ok = false;
  }
  if (!ok) {
    // A failure after the open ends here, so that no stray copy of the password hashes is left
    // beside the original.
    if (unlink(tmp.c_str()) != 0) log_errorfx(__func__, "Could not delete %s\n", tmp.c_str());
    return false;
  }
  // Syncing the directory makes the rename itself durable. The new file is already in place, so a
  // failure here does not change the result.
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    fsync(d);
    close(d);
  }
  return true;
}

// Returns from main after the database has been opened go through here, which hands the handle to
// toolmain_finish.
int finish(sqlite3** p_db, int p_code) { return toolmain_finish(p_db, p_code, kName); }

}  // namespace

int main(int argc, char** argv) {
  if (!toolmain_start({kName, kVersion, usage, 1, 1, toolmain_banner::before_log}, argc, argv)) return EXIT_DONE;
  // Seeds the random part of the temporary file name; process id and microseconds make it differ
  // between runs.
  srandom(unsigned(getpid()) ^ unsigned(timebase_mono_us()));

  sqlite3* db = toolmain_open_database(__func__, kName, kDatabase);
  if (!db) return EXIT_NO_DATABASE;
  time_t now = timebase_now();
  time_t server = server_time();
  // A clock that lags cannot hold the terminal in an old month. If it still shows the last minute
  // of a month and the server is already in the next, the next month's value is used.
  time_t key = month_key(server > now ? server : now);

  std::string value;
  if (!month_value(db, key, &value)) {
    log_errorfx(__func__, "get password error\n");
    return finish(&db, EXIT_NOT_WRITTEN);
  }
  if (!is_crypt_hash(value)) {
    log_errorfx(__func__, "%s: the value for month %u is not a crypt hash: not written\n", kName, unsigned(key));
    return finish(&db, EXIT_NOT_WRITTEN);
  }
  std::string shadow_path = root_path(kShadow);
  std::string shadow, current;
  if (!read_file(shadow_path, &shadow)) {
    log_errorfx(__func__, "Could not open file %s\n", shadow_path.c_str());
    return finish(&db, EXIT_NOT_WRITTEN);
  }
  if (!current_value(shadow, &current)) {
    log_errorfx(__func__, "%s: no root entry in %s: not written\n", kName, shadow_path.c_str());
    return finish(&db, EXIT_NOT_WRITTEN);
  }
  // Nothing is written in this case, and the row's applied column stays as it is.
  if (current == value) {
    log_verbosefx(__func__, "%s: root already holds the value of month %u\n", kName, unsigned(key));
    return finish(&db, EXIT_DONE);
  }
  if (!replace_shadow(shadow_path, shadow, value)) return finish(&db, EXIT_NOT_WRITTEN);
  log_debugfx(__func__, "%s: root's value of month %u written\n", kName, unsigned(key));
  // Applied gets the terminal's own clock, even when the server's time chose the month. Root's
  // entry has already changed by now, so a failed update is logged and the exit code stays 0.
  if (vindle_sql_single_statement(db, kName, "update passwords set applied = %u where date = %u;", unsigned(now),
                                  unsigned(key)) != 0)
    log_errorfx(__func__, "DB update error.\n");
  return finish(&db, EXIT_DONE);
}
