/*
 * Gives tests a private copy of the process's surroundings: a scratch directory as path root,
 * SQLite helpers, recorded commands and log lines, a settable clock, a pseudo-terminal and fake
 * network programs. Most of it works through process-wide state, namely the path root, environment
 * variables, log sinks and hooks, which constructors set and destructors put back or clear. A
 * TempRoot therefore has to exist before anything that resolves paths under the root, and has to
 * outlive it. Failures during set-up are thrown as std::runtime_error, so a test stops there
 * instead of running half prepared.
 */
#include "testkit/testkit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/pathroot.h"
#include "platform/timebase.h"

namespace fs = std::filesystem;

namespace testkit {

// The environment variable wins over the path compiled in, so a built test program can be pointed
// at another source tree. A variable that is set but empty still counts.
std::string source_dir() {
  if (const char* s = std::getenv("ATTN_SOURCE_DIR")) return s;
  return ATTN_SOURCE_DIR_DEFAULT;
}

std::string schema_path() { return source_dir() + "/db/schema.sql"; }

// Binary mode keeps every byte, CRLF line ends included, so comparisons are exact. A file that
// cannot be opened throws instead of reading as empty.
static std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TempRoot::TempRoot() {
  std::string tmpl = (fs::temp_directory_path() / "attn-root-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer that ends in a
  // NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = buf.data();
  // Saved before pathroot_set below replaces it; the destructor needs the earlier value.
  old_root_ = pathroot_get();
  // These directories exist from the start, so code under test can open files in them without
  // creating parents.
  for (const char* d : {"/dev", "/sys/class/gpio", "/var/local/data", "/var/tmp", "/var/sqllog",
                        "/var/log", "/var/run", "/etc", "/mnt", "/usr/local/bin",
                        "/usr/share/zoneinfo", "/stand-in", "/tmp"})
    fs::create_directories(dir_ + d);
  pathroot_set(dir_.c_str());
  // pathroot_set covers this process only; child processes learn the root from the environment
  // they inherit.
  setenv("ATTN_ROOT", dir_.c_str(), 1);
  // The logging layer opens its files lazily under the root.
  log_set_sink(LOG_SINK_MAIN, (dir_ + "/var/log/test.log").c_str(), 0);
  log_set_sink(LOG_SINK_VERBOSE, (dir_ + "/var/log/test-verbose.log").c_str(), 1 << 20);
  log_set_sink(LOG_SINK_KMSG, (dir_ + "/var/log/kmsg.log").c_str(), 0);
  log_set_sink(LOG_SINK_CLOCKING, (dir_ + "/var/log/test-clocking.log").c_str(), 0);
}

TempRoot::~TempRoot() {
  // The sinks are detached first, so no log file is still assigned inside the directory when it is
  // removed below.
  for (int s = 0; s < LOG_SINK_COUNT; ++s) log_set_sink(log_sink(s), nullptr, 0);
  pathroot_set(old_root_.c_str());
  // An empty earlier root means there was none, so the variable is removed rather than left set to
  // an empty string.
  if (old_root_.empty()) unsetenv("ATTN_ROOT");
  else setenv("ATTN_ROOT", old_root_.c_str(), 1);
  // Setting this variable to any value keeps the directory for a look after the test.
  if (!std::getenv("ATTN_KEEP_ROOT")) {
    // The error_code overload does not throw on a file system error; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Plain joining of strings is deliberate: with fs::path's / operator an absolute right side
// replaces the left, so "/etc" would leave the root. p_abs must start with a slash.
std::string TempRoot::path(const std::string& p_abs) const { return dir_ + p_abs; }

void TempRoot::write_file(const std::string& p_abs, const std::string& p_text, int p_mode) const {
  std::string p = path(p_abs);
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << p_text;
  f.close();
  // A new file's mode is cut down by the umask, and an existing file keeps its old mode, so the
  // wanted bits are set explicitly once the text is written and closed.
  chmod(p.c_str(), mode_t(p_mode));
}

std::string TempRoot::read_file(const std::string& p_abs) const { return slurp(path(p_abs)); }

bool TempRoot::exists(const std::string& p_abs) const { return fs::exists(path(p_abs)); }

void TempRoot::stand_in(const std::string& p_name, const std::string& p_script) const {
  // Mode 0755 makes the script executable; p_script is only the body, as the shell line is put in
  // front here.
  write_file("/stand-in/" + p_name, "#!/bin/sh\n" + p_script + "\n", 0755);
}

std::string TempRoot::create_database(const std::string& p_abs) const {
  std::string p = path(p_abs);
  fs::create_directories(fs::path(p).parent_path());
  // The schema must run on an empty database, so an earlier file goes first. Removing a file that
  // is not there is no error.
  fs::remove(p);
  sqlite3* db = nullptr;
  if (sqlite3_open(p.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open " + p);
  std::string sql = slurp(schema_path());
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied before sqlite3_free releases it.
    std::string e = err ? err : "?";
    sqlite3_free(err);
    sqlite3_close(db);
    throw std::runtime_error("schema: " + e);
  }
  sqlite3_close(db);
  return p;
}

Db::Db(const std::string& p_path) {
  if (sqlite3_open(p_path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open " + p_path);
  // Waits up to 5 seconds for a lock held by another connection, such as a tool still writing,
  // instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
}
Db::~Db() { sqlite3_close(db); }

void Db::exec(const std::string& p_sql) const {
  char* err = nullptr;
  if (sqlite3_exec(db, p_sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string e = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error("sql [" + p_sql + "]: " + e);
  }
}

// Gives the first column of the first row. No row and a NULL both come back as 0, so a query that
// must tell them apart has to map NULL itself, for example with ifnull(x, -1).
long long Db::int64(const std::string& p_sql) const {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, p_sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db));
  long long v = 0;
  if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

std::string Db::text(const std::string& p_sql) const {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, p_sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db));
  std::string v;
  // A NULL column yields a null pointer, which must not be assigned to a std::string; NULL and no
  // row both give an empty string.
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
    v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return v;
}

// The hook keeps a raw pointer to this object, so the recorder must stay at the same address until
// its destructor clears the hook.
RecordingRunner::RecordingRunner() { runner_set_hook(&RecordingRunner::hook, this); }
RecordingRunner::~RecordingRunner() { runner_set_hook(nullptr, nullptr); }

void RecordingRunner::on(const std::string& p_contains, int p_exit_code,
                         const std::string& p_output) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Rules are tried in the order they were added and the first match wins, so add the narrower
  // pattern before the broader one.
  rules_.push_back({p_contains, Answer{p_exit_code, p_output}});
}

int RecordingRunner::hook(void* p_ctx, const runner_call* p_call, char** p_out) {
  auto* self = static_cast<RecordingRunner*>(p_ctx);
  std::lock_guard<std::mutex> lock(self->mutex_);
  // A call without text is stored with an empty string, so the searches in texts() and ran() need
  // no null check.
  RecordedCall c{p_call->shell != 0, p_call->text ? p_call->text : "", {}};
  if (p_call->argv)
    for (int i = 0; p_call->argv[i]; ++i) c.argv.emplace_back(p_call->argv[i]);
  // Recorded before the rules are looked at, so calls that match none are listed too.
  self->calls_.push_back(c);
  for (const auto& [pattern, answer] : self->rules_) {
    if (c.text.find(pattern) == std::string::npos) continue;
    if (p_out) *p_out = strdup(answer.output.c_str());
    // Shaped like a wait status, with the exit code in the second byte: exit code 3 becomes 768,
    // and WEXITSTATUS turns that back into 3.
    return answer.exit_code << 8;
  }
  // A command without a rule succeeds with empty output. The output is a heap string from strdup
  // here as well, the same kind as for a match.
  if (p_out) *p_out = strdup("");
  return 0;
}

std::vector<RecordedCall> RecordingRunner::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, so the test can walk it while other threads go on running
  // commands.
  return calls_;
}

std::vector<std::string> RecordingRunner::texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.text);
  return out;
}

bool RecordingRunner::ran(const std::string& p_contains) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : calls_)
    if (c.text.find(p_contains) != std::string::npos) return true;
  return false;
}

void RecordingRunner::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the calls are forgotten; the rules from on() stay in force.
  calls_.clear();
}

LogCapture::LogCapture() { log_set_capture(&LogCapture::capture, this); }
LogCapture::~LogCapture() { log_set_capture(nullptr, nullptr); }

void LogCapture::capture(void* p_ctx, log_sink p_sink, const char* p_level, const char* p_fn,
                         const char* p_line) {
  auto* self = static_cast<LogCapture*>(p_ctx);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.push_back({p_sink, p_level, p_fn, p_line});
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// Takes no lock itself: count() does, and std::mutex must not be locked twice by one thread.
bool LogCapture::contains(const std::string& p_text) const { return count(p_text) > 0; }

int LogCapture::count(const std::string& p_text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  // Counts lines, not occurrences: a line that holds the text twice adds 1.
  for (const auto& l : lines_) n += l.text.find(p_text) != std::string::npos;
  return n;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

FakeClock::FakeClock(long long p_wall_seconds, long long p_mono_us) {
  // The wall time arrives in seconds and is scaled to microseconds; the monotonic time is in
  // microseconds already.
  timebase_fake(p_wall_seconds * 1000000LL, p_mono_us);
}
FakeClock::~FakeClock() { timebase_real(); }
void FakeClock::advance_ms(long long p_ms) { timebase_fake_advance(p_ms * 1000); }

Pty::Pty(const std::string& p_link_abs) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
    throw std::runtime_error("posix_openpt failed");
  slave_ = ptsname(master_);
  struct termios t;
  tcgetattr(master_, &t);
  // Raw mode stops the terminal from echoing input and translating line ends, either of which
  // would alter the bytes a test compares.
  cfmakeraw(&t);
  tcsetattr(master_, TCSANOW, &t);
  // Held open for the life of the object: on Linux, reads on the master fail with EIO once the
  // last slave descriptor is closed, so a tool closing its port would otherwise end the line.
  slave_keep_ = open(slave_.c_str(), O_RDWR | O_NOCTTY);
  if (slave_keep_ >= 0) {
    tcgetattr(slave_keep_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_keep_, TCSANOW, &t);
  }
  if (!p_link_abs.empty()) {
    link_ = root_path(p_link_abs);
    fs::create_directories(fs::path(link_).parent_path());
    // symlink fails when the name exists, so an old link is removed first.
    unlink(link_.c_str());
    if (symlink(slave_.c_str(), link_.c_str()) != 0) throw std::runtime_error("symlink " + link_);
  }
}

Pty::~Pty() {
  if (!link_.empty()) unlink(link_.c_str());
  if (slave_keep_ >= 0) close(slave_keep_);
  if (master_ >= 0) close(master_);
}

void Pty::write(const std::string& p_bytes) const {
  size_t off = 0;
  while (off < p_bytes.size()) {
    ssize_t n = ::write(master_, p_bytes.data() + off, p_bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::runtime_error("pty write failed");
    }
    // A write may take only part of the bytes; the loop goes on from where it stopped.
    off += size_t(n);
  }
}

std::string Pty::read(int p_timeout_ms, size_t p_want) const {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(p_timeout_ms);
  // With p_want 0 the loop collects until the deadline. Otherwise it ends as soon as p_want bytes
  // are in; on a timeout the caller gets the shorter result, not an exception.
  while (p_want == 0 || out.size() < p_want) {
    // Each poll gets only the time left, so bytes trickling in cannot stretch the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    struct pollfd pfd = {master_, POLLIN, 0};
    if (poll(&pfd, 1, int(left)) <= 0) break;
    char buf[512];
    // Never takes more than is still wanted, so later bytes stay for the next call: for 600 bytes
    // the first read asks for 512 and, if that is filled, the second for 88.
    ssize_t n = ::read(master_, buf, p_want ? std::min(sizeof buf, p_want - out.size()) : sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

bool wait_for(const std::function<bool()>& p_pred, int p_timeout_ms, int p_step_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(p_timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (p_pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(p_step_ms));
  }
  // One last check after the deadline catches a condition that came true during the final sleep,
  // and gives a timeout of 0 one try.
  return p_pred();
}

NetPrograms::NetPrograms(const TempRoot& p_root) : root_(p_root) {
  const char* old = getenv("PATH");
  old_path_ = old ? old : "";
  // The script reads the fixture each time it runs, so ifconfig() and routes() can change the
  // answer between calls without touching the script. Before the first such call there is no
  // fixture and cat fails.
  std::string ifc = "#!/bin/sh\ncat '" + root_.path("/fixture/ifconfig.txt") + "'\n";
  std::string rt = "#!/bin/sh\ncat '" + root_.path("/fixture/route.txt") + "'\n";
  root_.write_file("/fakebin/ifconfig", ifc, 0755);
  root_.write_file("/fakebin/route", rt, 0755);
  root_.stand_in("ifconfig", "cat '" + root_.path("/fixture/ifconfig.txt") + "'\n");
  root_.stand_in("route", "cat '" + root_.path("/fixture/route.txt") + "'\n");
  // The fake directory goes in front, so its two programs are found first while other commands
  // still resolve through the old PATH.
  setenv("PATH", (root_.path("/fakebin") + ":" + old_path_).c_str(), 1);
}

NetPrograms::~NetPrograms() { setenv("PATH", old_path_.c_str(), 1); }

void NetPrograms::ifconfig(const std::string& p_text) const {
  root_.write_file("/fixture/ifconfig.txt", p_text);
}

void NetPrograms::routes(const std::string& p_text) const {
  root_.write_file("/fixture/route.txt", p_text);
}

}  // namespace testkit
