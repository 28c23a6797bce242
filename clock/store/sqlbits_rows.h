// Row loops over one statement of the database library: the statement is
// killed with the loop, rows stop once a termination or interrupt signal has
// been counted, and the watchdog is kicked once per row taken.
#pragma once
#include <sqlite3.h>
#include <stdint.h>

#include <string>

#include "libvindle.h"

namespace sqlrows {

class Rows {
 public:
  // Takes ownership of p_sql (built with sqlite3_mprintf).  A negative
  // time-out is the library's default budget.
  Rows(sqlite3* p_db, const char* p_fn, char* p_sql, int p_timeout_us = -1);
  ~Rows();
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // 0 when the statement was prepared, else the library's code.
  int init_result() const { return init_; }
  bool ok() const { return init_ == 0; }
  // Binds parameter p_index (from 1) to a text before the first step; a
  // null text binds "".  false when the statement is missing or has run.
  bool bind_text(int p_index, const char* p_text);
  // Steps to the next row; false at the end, on a failure or a signal.
  bool next();
  // The statement ended in neither a row nor done.
  bool failed() const { return failed_; }
  // True when a signal stopped the loop.
  bool interrupted() const { return interrupted_; }
  // SQLite code of the last step.
  int result() const;

  int64_t i64(int p_col) const;
  int32_t i32(int p_col) const { return int32_t(i64(p_col)); }
  // Text column cut to p_cut characters (NULL reads as "").
  std::string text(int p_col, size_t p_cut = std::string::npos) const;

 private:
  vindle_object* obj_ = nullptr;
  int init_ = 7;
  bool failed_ = false;
  bool interrupted_ = false;
};

// Copies a text into a fixed buffer, cut to fit.
void copy_text(char* p_dest, size_t p_size, const std::string& p_src);

}  // namespace sqlrows
