// Process watchdog and signal delivery between the system's processes.
//
// watchdog_init(argc, argv, n): n is the hang limit in hundredths of a
// second (clock passes 6000: 60 s).  A monitor thread checks that
// watchdog_poll() is called within the limit; every MYSIG_LONG_OPERATION
// this process sends grants one more limit for the current hold.  A process
// that stays silent past its limit logs to the kernel log and exits with
// code 100, so its supervisor restarts it.  The same thread compares the
// resident size with gWatchDogMaxMemSize (bytes; ATTN_MAX_MEM overrides the
// 64 MiB default) and raises gWatchDogSignalMaxMem.
//
// Registration: watchdog_init writes ROOT/var/run/attn/<program>.pid with
// the pid, the process start time and the signals this process counts.
// watchdog_send_signal delivers a signal only to processes found there that
// are alive, are the same process (start time checked, so a reused pid is
// never hit) and registered a handler for that signal.  Never by name,
// never to a group or to every process.
#pragma once
#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

extern volatile sig_atomic_t gWatchDogSignalMaxMem;
extern long gWatchDogMaxMemSize;
extern long gWatchDogMemCountSize;
extern long gWatchDogStartMemSize;

int watchdog_init(int p_argc, char** p_argv, int p_hang_limit);
void watchdog_poll(void);
// Number of processes the signal was delivered to, -1 on a bad number.
int watchdog_send_signal(int p_signal);
// Hand the terminal over to the reboot script (through the runner).
int watchdog_reboot_gracefully(void);
// Remove this process's registration (also done at exit).
void watchdog_kill(void);
// Rewrite the registration after a change of handled signals.
void watchdog_update_registration(void);

#ifdef __cplusplus
}
#endif
