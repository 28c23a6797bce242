// The clocking writer: one long-lived thread that commits the clocking
// instruction's write texts to the database, oldest first, each as one
// transaction.  Every text is first appended to the pending store
// (/var/local/data/clocking.pending) and synced, so a clocking that was
// accepted survives a held-back database, a crash or a restart: the store's
// leftovers are committed first at the next start, guarded against a row
// that did reach the database.  The main loop never waits for a write.
#pragma once
#include <stdint.h>

#include <string>

#include "state.h"

#define CLOCKING_PENDING_FILE "/var/local/data/clocking.pending"

// One clocking handed over by CLOCK.
struct clocking_entry {
  std::string text;     // "begin immediate; <update> <insert> commit;"
  std::string guarded;  // the same, doing nothing when the row is already there
  std::string en;       // employee, for the presence seen by card intake
  int32_t status = -1;  // cstat written, -1 none
  int64_t status_time = 0;
  int32_t area = -1;  // carea written, -1 none
  int64_t area_time = 0;
  int32_t addr = 0;  // machine whose error register hears of a failure
};

// Shortens the busy budget and the retry pause (the program's time scale).
void clocking_writer_set_time_scale(double p_scale);
// Opens the store and takes its leftovers (torn last record dropped); with
// the main database the thread starts and commits them first.  0, or -1
// when the thread cannot be created.  A second call does nothing.
int32_t clocking_writer_start(unitedstates_t* p_us);
// Persists the entry and queues it (with the alternate database it is only
// persisted).  0; 1 persisted in memory only (store full or failing);
// -1 the writer thread is not running (the entry is kept for the restart).
int32_t clocking_writer_submit(unitedstates_t* p_us, clocking_entry&& p_entry);
// Main loop: applies a failure the writer posted to its machine's error
// register.
void clocking_writer_poll(unitedstates_t* p_us);
// Ends the writer after the attempt in progress; the queue stays in the
// store.  p_limit_ms < 0 waits as long as the attempt lasts (kicking the
// watchdog every 20 s).  1 when the thread ended, 0 when it still runs.
int32_t clocking_writer_stop(int32_t p_limit_ms);
// Presence of employee p_en after its queued clockings, applied in order
// with the time condition of the employee update.
void clocking_writer_presence(const char* p_en, int32_t* p_cstat, int64_t* p_cstattime, int32_t* p_carea,
                              int64_t* p_careatime);
// Entries waiting (tests, benchmarks).
int32_t clocking_writer_queued(void);
