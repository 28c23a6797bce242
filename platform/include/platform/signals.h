// Counting signal handlers.  A handler only raises a counter; programs read
// and lower the counters in their own loops.
#pragma once
#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MYSIG_REFRESH_DATABASE 35
#define MYSIG_DATA_AVAILABLE 36
#define MYSIG_BUSY_HOUSEKEEPING_ON 37
#define MYSIG_BUSY_HOUSEKEEPING_OFF 38
#define MYSIG_CUSTOM04 39
#define MYSIG_REBOOT_REQUESTED 43
#define MYSIG_LONG_OPERATION 44

extern volatile sig_atomic_t gSignalTermCount;    // 15
extern volatile sig_atomic_t gSignalIntCount;     // 2
extern volatile sig_atomic_t gSignalCustom00Count; // 35
extern volatile sig_atomic_t gSignalCustom01Count; // 36
extern volatile sig_atomic_t gSignalCustom02Count; // 37
extern volatile sig_atomic_t gSignalCustom03Count; // 38
extern volatile sig_atomic_t gSignalCustom04Count; // 39
extern volatile sig_atomic_t gSignalCustom05Count; // 40
extern volatile sig_atomic_t gSignalCustom06Count; // 41
extern volatile sig_atomic_t gSignalCustom07Count; // 42
extern volatile sig_atomic_t gSignalCustom08Count; // 43
extern volatile sig_atomic_t gSignalCustom09Count; // 44
extern volatile sig_atomic_t gSignalSenderPID[65];
extern volatile sig_atomic_t gSignalCode[65];

// Install the counting handler for signal p_signal (1..64).  0, or -1.
int signal_register_signal(int p_signal);
// 1 when this process has a counting handler for p_signal.
int signal_is_registered(int p_signal);

#ifdef __cplusplus
}
#endif
