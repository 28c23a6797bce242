// Internals shared by the library's modules: the host's calls, trace
// macros and the statement loop over the host's database calls.
#pragma once
#include <functional>
#include <initializer_list>
#include <string>

#include "libtarrow.h"
#include "libvindle.h"
#include "platform/log.h"
#include "platform/watchdog.h"

#define TV(...)                                              \
  do {                                                       \
    if (gLog_Verbose) log_verbosefx(__func__, __VA_ARGS__);  \
  } while (0)
#define TE(...) log_errorfx(__func__, __VA_ARGS__)

#pragma GCC visibility push(hidden)
namespace tarrow {

// UTC now: the host's time base when it exports one, else time(NULL).
time_t utcnow();
// Any of the host's stop counters set.
bool should_stop();
// The pause between database reads.
void throttle();
// A null text reads as empty.
inline const char* nz(const char* p) { return p ? p : ""; }

using RowFn = std::function<bool(sqlite3_stmt*)>;
// Runs a statement built with sqlite3_mprintf (the text is consumed),
// handing each row to p_row while it returns true.  0 when the statement
// was prepared (a failing step only ends the read), -1 when not.
// *p_last gets the last step's result (101 done).  p_before, when given,
// runs before every step and ends the read when it returns false.
int each_row(sqlite3* p_db, const char* p_fn, char* p_sql, const RowFn& p_row,
             int32* p_last = nullptr, const std::function<bool()>& p_before = {});
// A statement without rows: 0 done, -1 a step failed, 1 not prepared.
int32 exec(sqlite3* p_db, const char* p_fn, char* p_sql);

// A value for a ? of a statement: a number, or a text (null reads as empty).
struct Param {
  Param(long long p_value) : number(p_value) {}
  Param(int32 p_value) : number(p_value) {}
  Param(const char* p_text) : text(p_text ? p_text : ""), is_text(true) {}
  long long number = 0;
  const char* text = nullptr;
  bool is_text = false;
};
// As each_row and exec for a statement text with ? parameters: prepared
// once per pass through the host's calls, then reset and bound afresh.
int each_row_bound(sqlite3* p_db, const char* p_fn, const std::string& p_sql,
                   std::initializer_list<Param> p_params, const RowFn& p_row,
                   int32* p_last = nullptr);
int32 exec_bound(sqlite3* p_db, const char* p_fn, const std::string& p_sql,
                 std::initializer_list<Param> p_params);

// An immediate transaction for one unit of work, when the host has none
// open: taken before anything is read, so a busy database is met at the
// start and never halfway.  Rolled back unless committed.
class Txn {
 public:
  explicit Txn(sqlite3* p_db);
  ~Txn();
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  // true when committed (or when the transaction is the host's).
  bool commit();
  bool own() const { return own_; }

 private:
  sqlite3* db_;
  bool own_ = false;
};

// One call of the host into the library.  What a pass has learnt holds
// until the outermost pass returns; passes nest.
class Pass {
 public:
  Pass();
  ~Pass();
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
};
// The number of the pass in progress (0: none).
unsigned pass_id();
// PRAGMA data_version: changes when another connection has committed to
// the database; -1 when it cannot be had.  Prepared once per pass.
long long data_version(sqlite3* p_db);

// Raised by every failed step, so the driver can tell a completed day
// from one cut short by a busy database.
extern int gStepFault;

}  // namespace tarrow
#pragma GCC visibility pop
