// The signal counters and logging switches, defined at default visibility
// so the library loads on its own; the host's own definitions, found first
// by the dynamic linker, take precedence.
#include "tarrow_int.h"

extern "C" {
volatile sig_atomic_t gSignalTermCount = 0;
volatile sig_atomic_t gSignalIntCount = 0;
volatile sig_atomic_t gSignalCustom00Count = 0;
volatile sig_atomic_t gSignalCustom01Count = 0;
int gLog_Error = 1;
int gLog_Verbose = 0;
int gLog_Clocking = 0;
}
