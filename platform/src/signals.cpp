/*
 * Counts delivered signals in plain counters that ordinary code can poll, and records the sender
 * and code of the latest delivery of each number. Registering a number installs the one shared
 * handler, marks the number in gRegistered and has the watchdog rewrite its registration, which
 * reads the marks back through signal_is_registered.
 */
#include "platform/signals.h"

#include <cstring>

#include "platform/watchdog.h"

volatile sig_atomic_t gSignalTermCount;
volatile sig_atomic_t gSignalIntCount;
volatile sig_atomic_t gSignalCustom00Count;
volatile sig_atomic_t gSignalCustom01Count;
volatile sig_atomic_t gSignalCustom02Count;
volatile sig_atomic_t gSignalCustom03Count;
volatile sig_atomic_t gSignalCustom04Count;
volatile sig_atomic_t gSignalCustom05Count;
volatile sig_atomic_t gSignalCustom06Count;
volatile sig_atomic_t gSignalCustom07Count;
volatile sig_atomic_t gSignalCustom08Count;
volatile sig_atomic_t gSignalCustom09Count;
volatile sig_atomic_t gSignalSenderPID[65];
volatile sig_atomic_t gSignalCode[65];

namespace {
// Indexed by signal number minus 35, so 35 counts in the first entry and 44 in the last.
volatile sig_atomic_t* const kCustom[10] = {
    &gSignalCustom00Count, &gSignalCustom01Count, &gSignalCustom02Count, &gSignalCustom03Count,
    &gSignalCustom04Count, &gSignalCustom05Count, &gSignalCustom06Count, &gSignalCustom07Count,
    &gSignalCustom08Count, &gSignalCustom09Count};
volatile sig_atomic_t gRegistered[65];

void counting_handler(int sig, siginfo_t* info, void*) {
  if (sig <= 0 || sig > 64) return;
  if (info) {
    gSignalSenderPID[sig] = info->si_pid;
    gSignalCode[sig] = info->si_code;
  }
  // Other registered signals leave only their sender and code, with no count.
  if (sig == SIGTERM) gSignalTermCount = gSignalTermCount + 1;
  else if (sig == SIGINT) gSignalIntCount = gSignalIntCount + 1;
  else if (sig >= 35 && sig <= 44) *kCustom[sig - 35] = *kCustom[sig - 35] + 1;
}
}  // namespace

extern "C" int signal_register_signal(int p_signal) {
  if (p_signal <= 0 || p_signal > 64 || p_signal == SIGKILL || p_signal == SIGSTOP) return -1;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = counting_handler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sigaction(p_signal, &sa, nullptr) != 0) return -1;
  // Must be set before the watchdog call, which asks signal_is_registered for every number;
  // otherwise the new signal would be absent from the file.
  gRegistered[p_signal] = 1;
  watchdog_update_registration();
  return 0;
}

extern "C" int signal_is_registered(int p_signal) {
  return p_signal > 0 && p_signal <= 64 && gRegistered[p_signal];
}
