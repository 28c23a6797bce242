// The terminal program: start-up in its fixed order, the main loop (one
// pass at a time, so tests and benchmarks can drive it), the command line,
// the orderly exit with its exit codes and the hand-over to the reboot and
// shutdown scripts.
//
// Long waits of the start-up and exit (12 database open attempts 5 s apart,
// the 6 s reader power cycle, the 15 s error screen, the 5 s and 6 s dwell
// times of board addressing) keep their product values; the environment
// variable ATTN_CLOCK_TIME_SCALE (a factor in (0, 1], read at start-up)
// shortens them all for tests, and also the reader-unit library's timing.
// ATTN_CLOCK_SEQUENCE_TIME_SCALE, a factor of its own, shortens only the
// sequences' TIMEOUT and DELAY; ATTN_CLOCK_BUSY_TIME_SCALE only the
// database busy budgets (else they follow ATTN_CLOCK_TIME_SCALE).
#pragma once
#include <stdint.h>
#include <sys/time.h>

#include "state.h"
#include "utils_power.h"

#define CLOCK_PRODUCT_NAME "Tavrik"
#define CLOCK_VERSION "3.02i"
#define CLOCK_DB_FILE "/var/local/data/varnclock.db"
#define CLOCK_DB_COPY "/var/local/data/orig.varnclock.db.orig.gz"
#define CLOCK_DB_ALTERNATE "/var/tmp/varnclock.db"
#define CLOCK_INDICATOR_FILE "/var/local/data/indicate"
#define CLOCK_REBOOT_SCRIPT "/usr/local/bin/reboot.sh"
#define CLOCK_SHUTDOWN_SCRIPT "/usr/local/bin/shutdown.sh"

// Exit codes.
#define CLOCK_EXIT_OK 0
#define CLOCK_EXIT_STARTUP 1
#define CLOCK_EXIT_RESTART 100

// State of the main loop between passes.
typedef struct clock_loop_t {
  int startup;      // 1 until the first pass after a good bus read
  int readsuccess;  // 1 once a complete packet with a good checksum was read
  int timeoutwait;  // start-up: 1 step the addressing, 0 ask for the list again
  int retry;        // address-list retries left during start-up
  int64_t dbcheck;  // time of the last refresh-column poll
  int lastbusylistening;
  struct timeval tv_busyexpiretime;
  int exitcode;
} clock_loop_t;

// Whole program: start-up, loop, exit.  Returns the exit code (or does not
// return when a script takes over).
int clock_main(int argc, char** argv);

// Start-up, first half: 0 go on; 1 a command-line action ended the run
// (everything torn down); -2 database or request lines failed; -3 RS-485.
int utils_init(unitedstates_t** p_us, int argc, char** argv);
// Fills the seams through which the lower floors call upwards: instruction
// handlers, the built-in sequence generators, the handshake's hooks.  Part
// of utils_init; in-process tests that skip it call it themselves.
void clock_register_seams(void);
// Start-up, second half (settings, words, screen, identity, sequences,
// schedules, first address list, reader units, automatic schedules).
void clock_startup(unitedstates_t* p_us, clock_loop_t* p_loop, int argc, char** argv);
void clock_loop_init(clock_loop_t* p_loop);
// One pass of the main loop; 1 when the loop ends.
int clock_main_pass(unitedstates_t* p_us, clock_loop_t* p_loop);
// The exit sequence; returns the exit code unless a script takes over.
int clock_exit(unitedstates_t** p_us, clock_loop_t* p_loop);

// Tear-down: database, request lines, RS-485 port, state tree.
void utils_kill(unitedstates_t** p_us);
// Hands over to the reboot (bit 1) or shutdown (bit 2) script; returns only
// when it cannot be started.
void utils_reboot(int p_what);
// A board asked for a shutdown and 0x3E went to every board: shut down at
// once (the bus reader's shutdown handler; the exit then sends no 0x3E).
void utils_board_shutdown(unitedstates_t* p_us);
void utils_register_signals(void);
// 0 go on with start-up, 1 end the run.
int utils_handle_args(int argc, char** argv, vm_t* p_vm, int p_dontdisplayhelp);
void utils_send_485trash(int32_t p_fd485);
void utils_splash(vm_t* p_vm);

