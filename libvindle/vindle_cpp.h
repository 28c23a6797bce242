// A statement with bound parameters on top of libvindle: prepared with the
// library's busy retry, stepped through vindle_sql, killed at scope exit.
//
//   vindle::Stmt s(db, __func__, "select dn from emp where en = ?", en);
//   vindle::Stmt w(db, __func__, vindle::Timeout{1000000}, "update ...", ...);
//   while (s.step()) use(s.text(0));
//   if (!s.ok()) report(s.rc(), s.error());
#pragma once
#include <stdint.h>

#include <string>
#include <string_view>

#include "libvindle.h"

namespace vindle {

// Busy budget of a statement in microseconds (negative = the default).
struct Timeout {
  int32_t us;
};

class Stmt {
 public:
  template <typename... Args>
  Stmt(sqlite3* p_db, const char* p_functionname, const char* p_sql, const Args&... p_args)
      : Stmt(p_db, p_functionname, Timeout{-1}, p_sql, p_args...) {}

  template <typename... Args>
  Stmt(sqlite3* p_db, const char* p_functionname, Timeout p_timeout, const char* p_sql,
       const Args&... p_args) {
    char* text = p_sql ? sqlite3_mprintf("%s", p_sql) : nullptr;
    rc_ = vindle_sql_init_timeout(&obj_, p_db, &text, p_functionname, p_timeout.us);
    if (rc_ == 0) {
      int i = 1;
      (bind(i++, p_args), ...);
    }
  }
  ~Stmt() {
    if (obj_) vindle_sql_kill(&obj_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Next row: true while a row is ready; false when done or failed.
  bool step() {
    if (!obj_ || obj_->stop) return false;
    vindle_sql(obj_);
    rc_ = obj_->result;
    return obj_->result == SQLITE_ROW;
  }
  // Runs to the end; true when every step gave a row or done.
  bool run() {
    while (step()) {
    }
    return ok();
  }
  bool ok() const { return rc_ == 0 || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }
  // 0/100/101 while fine; else the failing prepare or step code (7: no statement).
  int32_t rc() const { return rc_; }
  const char* error() const { return obj_ && obj_->errorstr ? obj_->errorstr : ""; }
  int32_t rows() const { return obj_ ? obj_->rowcount : 0; }
  sqlite3_stmt* handle() const { return obj_ ? obj_->sqlstatement : nullptr; }

  int32_t int32(int p_col) const { return vindle_column_int32(handle(), p_col); }
  int64_t int64(int p_col) const { return vindle_column_int64(handle(), p_col); }
  // Never null; valid until the next step.
  const char* text(int p_col) const { return vindle_column_text(handle(), p_col); }
  bool is_null(int p_col) const {
    return sqlite3_column_type(handle(), p_col) == SQLITE_NULL;
  }

 private:
  void bind(int p_i, int32_t p_v) { sqlite3_bind_int(handle(), p_i, p_v); }
  void bind(int p_i, uint32_t p_v) { sqlite3_bind_int64(handle(), p_i, p_v); }
  void bind(int p_i, int64_t p_v) { sqlite3_bind_int64(handle(), p_i, p_v); }
  void bind(int p_i, long long p_v) { sqlite3_bind_int64(handle(), p_i, p_v); }
  void bind(int p_i, std::nullptr_t) { sqlite3_bind_null(handle(), p_i); }
  void bind(int p_i, const char* p_v) {
    if (p_v)
      sqlite3_bind_text(handle(), p_i, p_v, -1, SQLITE_TRANSIENT);
    else
      sqlite3_bind_null(handle(), p_i);
  }
  void bind(int p_i, std::string_view p_v) {
    sqlite3_bind_text(handle(), p_i, p_v.data(), static_cast<int>(p_v.size()), SQLITE_TRANSIENT);
  }
  void bind(int p_i, const std::string& p_v) { bind(p_i, std::string_view(p_v)); }

  vindle_object* obj_ = nullptr;
  int32_t rc_ = 0;
};

}  // namespace vindle
