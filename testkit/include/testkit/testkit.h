// Test-only helpers: a temporary path root, pseudo-terminal pairs, the
// recording runner, log capture and an injectable clock.
#pragma once
#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/runner.h"

namespace testkit {

// Source tree (from ATTN_SOURCE_DIR, set by ctest, or the compiled-in path).
std::string source_dir();
// Path of db/schema.sql.
std::string schema_path();

// A temporary directory made the path root of this process (and of the
// children it starts, through ATTN_ROOT) for its lifetime.  Lays out the
// directories the system uses.  Removed at destruction unless
// ATTN_KEEP_ROOT is set.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& dir() const { return dir_; }
  // ROOT + p_abs.
  std::string path(const std::string& p_abs) const;
  // Write a file under the root (directories made as needed).
  void write_file(const std::string& p_abs, const std::string& p_text, int p_mode = 0644) const;
  std::string read_file(const std::string& p_abs) const;
  bool exists(const std::string& p_abs) const;
  // A stand-in program at ROOT/stand-in/NAME (a shell script body).
  void stand_in(const std::string& p_name, const std::string& p_script) const;
  // Create the terminal database at p_abs (default /var/local/data/clock.db)
  // from db/schema.sql; returns its real path.
  std::string create_database(const std::string& p_abs = "/var/local/data/clock.db") const;

 private:
  std::string dir_;
  std::string old_root_;
};

// Opens a database file with a plain sqlite3 connection (for checks).
struct Db {
  explicit Db(const std::string& p_path);
  ~Db();
  sqlite3* db = nullptr;
  void exec(const std::string& p_sql) const;
  long long int64(const std::string& p_sql) const;
  std::string text(const std::string& p_sql) const;
};

// One call the runner was asked to make.
struct RecordedCall {
  bool shell;
  std::string text;
  std::vector<std::string> argv;
};

// Replaces the runner for its lifetime: records every call and answers with
// the first rule whose pattern occurs in the command text (default: exit 0,
// no output).
class RecordingRunner {
 public:
  struct Answer {
    int exit_code = 0;
    std::string output;
  };
  RecordingRunner();
  ~RecordingRunner();
  void on(const std::string& p_contains, int p_exit_code, const std::string& p_output = "");
  std::vector<RecordedCall> calls() const;
  std::vector<std::string> texts() const;
  bool ran(const std::string& p_contains) const;
  void clear();

 private:
  static int hook(void* p_ctx, const runner_call* p_call, char** p_out);
  mutable std::mutex mutex_;
  std::vector<RecordedCall> calls_;
  std::vector<std::pair<std::string, Answer>> rules_;
};

// Captures log lines for its lifetime.
class LogCapture {
 public:
  struct Line {
    log_sink sink;
    std::string level, fn, text;
  };
  LogCapture();
  ~LogCapture();
  std::vector<Line> lines() const;
  bool contains(const std::string& p_text) const;
  int count(const std::string& p_text) const;
  void clear();

 private:
  static void capture(void* p_ctx, log_sink p_sink, const char* p_level, const char* p_fn,
                      const char* p_line);
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Freezes the time base for its lifetime.
class FakeClock {
 public:
  explicit FakeClock(long long p_wall_seconds, long long p_mono_us = 1000000000LL);
  ~FakeClock();
  void advance_ms(long long p_ms);
  void advance_s(long long p_s) { advance_ms(p_s * 1000); }
};

// A pseudo-terminal pair in raw mode.  The slave side is linked at
// ROOT + p_link (for example /dev/ttyS2) when a link is given; the test
// plays the far end on the master.
class Pty {
 public:
  explicit Pty(const std::string& p_link_abs = "");
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int master() const { return master_; }
  const std::string& slave_name() const { return slave_; }
  // Write all bytes to the master.
  void write(const std::string& p_bytes) const;
  // Read what arrives within p_timeout_ms (stops early after p_want bytes).
  std::string read(int p_timeout_ms, size_t p_want = 0) const;

 private:
  int master_ = -1;
  int slave_keep_ = -1;  // keeps the slave side open so the master never sees EOF
  std::string slave_;
  std::string link_;
};

// ifconfig and route that print fixture files under the root, found first
// on PATH (and as stand-ins for the forms with arguments), for the network
// readers.  PATH is put back at destruction.
class NetPrograms {
 public:
  explicit NetPrograms(const TempRoot& p_root);
  ~NetPrograms();
  NetPrograms(const NetPrograms&) = delete;
  NetPrograms& operator=(const NetPrograms&) = delete;
  void ifconfig(const std::string& p_text) const;
  void routes(const std::string& p_text) const;

 private:
  const TempRoot& root_;
  std::string old_path_;
};

// Wait until p_pred() is true or p_timeout_ms passes; returns the last result.
bool wait_for(const std::function<bool()>& p_pred, int p_timeout_ms, int p_step_ms = 5);

}  // namespace testkit
