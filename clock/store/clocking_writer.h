// The clocking writer: one long-lived thread that commits the clocking
// instruction's write texts to the database, oldest first, each as one
// transaction.  Every text is first appended to the pending store
// (/var/local/data/clocking.pending) and synced, so a clocking that was
// accepted survives a held-back database, a crash or a restart: the store's
// leftovers are committed first at the next start, guarded against a row
// that did reach the database.  The store keeps free space reserved ahead,
// so that an entry is durable even on a full partition.  An entry the
// database refuses for good (constraint, SQL or schema error, corrupt or
// read-only file) is moved, after its attempts, to the kept file
// (/var/local/data/clocking.rejected) so that it cannot block the line.
// The main loop never waits for a write: the thread waits out a busy
// database between short tries, outside the database library's lock.
#pragma once
#include <stdint.h>

#include <string>

#include "state.h"

#define CLOCKING_PENDING_FILE "/var/local/data/clocking.pending"
// Entries the database refuses for good, kept for the installer; the
// terminal only ever appends to it.
#define CLOCKING_REJECTED_FILE "/var/local/data/clocking.rejected"
// Information row: a clocking was set aside (dt1 the SQLite code, dt2 its
// message).
#define STATE_CLOCKING_TYPE_INFO_CLOCKING_SET_ASIDE 110

// One clocking handed over by CLOCK.
struct clocking_entry {
  std::string text;     // "begin immediate; <update> <insert> commit;"
  std::string guarded;  // the same, doing nothing when the row is already there
  std::string en;       // employee, for the presence seen by card intake
  int32_t status = -1;  // cstat written, -1 none
  int64_t status_time = 0;
  int32_t area = -1;  // carea written, -1 none
  int64_t area_time = 0;
  int32_t addr = 0;  // machine whose error register hears of a failure;
                     // -1 a set-aside notice (none is made for it)
};

// Shortens the busy budget and the retry pause (the program's time scale).
void clocking_writer_set_time_scale(double p_scale);
// Opens the store and takes its leftovers (torn last record dropped); with
// the main database the thread starts and commits them first.  0, or -1
// when the thread cannot be created.  A second call does nothing.
int32_t clocking_writer_start(unitedstates_t* p_us);
// Persists the entry and queues it (with the alternate database it is only
// persisted).  0; 1 kept in memory only (store full or failing);
// -1 the writer thread is not running (the entry is kept for the restart).
int32_t clocking_writer_submit(unitedstates_t* p_us, clocking_entry&& p_entry);
// The texts of an information row (aid -1, stat 2, t = ot = local now).
clocking_entry clocking_writer_info_entry(int32_t p_type, const char* p_en, int32_t p_serial, int32_t p_crid,
                                          uint32_t p_card, int32_t p_dt1, const char* p_dt2, uint32_t p_fpq,
                                          int32_t p_addr);
// An information row: written at once when nothing waits before it and the
// database answers, else queued like a clocking.  0 written or persisted,
// 1 in memory only, -1 the writer thread is not running.
int32_t clocking_writer_info(unitedstates_t* p_us, clocking_entry&& p_entry);
// Main loop: applies a failure the writer posted to its machine's error
// register.
void clocking_writer_poll(unitedstates_t* p_us);
// Ends the writer after the attempt in progress; the queue stays in the
// store (entries held in memory only get a last try to reach it).  p_limit_ms < 0 waits as long as the attempt lasts (kicking the
// watchdog every 20 s).  1 when the thread ended, 0 when it still runs.
int32_t clocking_writer_stop(int32_t p_limit_ms);
// Presence of employee p_en after its queued clockings, applied in order
// with the time condition of the employee update.
void clocking_writer_presence(const char* p_en, int32_t* p_cstat, int64_t* p_cstattime, int32_t* p_carea,
                              int64_t* p_careatime);
// Entries waiting (tests, benchmarks).
int32_t clocking_writer_queued(void);
