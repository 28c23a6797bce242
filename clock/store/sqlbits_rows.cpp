/*
 * Steps one prepared statement of the database library row by row. The constructor prepares it,
 * parameters are bound while its row count is still 0, next() advances and records why it stopped,
 * and the column readers look at the row that next() left current.
 */
#include "sqlbits_rows.h"

#include <cstdio>

#include "platform/signals.h"
#include "platform/watchdog.h"

namespace sqlrows {

// A null p_sql leaves obj_ null with code 7 (SQLITE_NOMEM), since sqlite3_mprintf returns null
// when memory runs out.
Rows::Rows(sqlite3* p_db, const char* p_fn, char* p_sql, int p_timeout_us) {
  if (!p_sql) {
    init_ = 7;
    return;
  }
  init_ = vindle_sql_init_timeout(&obj_, p_db, &p_sql, const_cast<char*>(p_fn), p_timeout_us);
  if (init_ != 0) obj_ = nullptr;
}

Rows::~Rows() {
  if (obj_) vindle_sql_kill(&obj_);
}

bool Rows::next() {
  if (!obj_ || obj_->stop) return false;
  // Tested before the step, so a signal ends the loop without setting failed_.
  if (gSignalTermCount || gSignalIntCount) {
    interrupted_ = true;
    return false;
  }
  vindle_sql(obj_);
  if (obj_->result == SQLITE_ROW) {
    watchdog_poll();
    return true;
  }
  if (obj_->result != SQLITE_DONE) failed_ = true;
  return false;
}

int Rows::result() const { return obj_ ? obj_->result : init_; }

int64_t Rows::i64(int p_col) const {
  if (!obj_ || !obj_->sqlstatement) return 0;
  return sqlite3_column_int64(obj_->sqlstatement, p_col);
}

std::string Rows::text(int p_col, size_t p_cut) const {
  if (!obj_ || !obj_->sqlstatement) return "";
  const unsigned char* t = sqlite3_column_text(obj_->sqlstatement, p_col);
  if (!t) return "";
  std::string s(reinterpret_cast<const char*>(t));
  if (s.size() > p_cut) s.resize(p_cut);
  return s;
}

bool Rows::bind_text(int p_index, const char* p_text) {
  if (!obj_ || !obj_->sqlstatement || obj_->rowcount != 0) return false;
  pthread_mutex_lock(&gVindleMutex);
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller may free it at once.
  int rc = sqlite3_bind_text(obj_->sqlstatement, p_index, p_text ? p_text : "", -1, SQLITE_TRANSIENT);
  pthread_mutex_unlock(&gVindleMutex);
  return rc == SQLITE_OK;
}

void copy_text(char* p_dest, size_t p_size, const std::string& p_src) {
  if (!p_dest || p_size == 0) return;
  std::snprintf(p_dest, p_size, "%s", p_src.c_str());
}

}  // namespace sqlrows
