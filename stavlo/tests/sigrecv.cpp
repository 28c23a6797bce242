// Stands in for the terminal program as a receiver of the service's
// signals: registers for them and appends each arrival to the file named
// by its argument.
#include <unistd.h>

#include <cstdio>

#include "platform/log.h"
#include "platform/signals.h"
#include "platform/watchdog.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int handled = 0;
  log_defaults();
  log_init(1, argv, &handled, "sigrecv");
  const int watched[] = {35, 37, 38, 43};
  for (int s : watched) signal_register_signal(s);
  signal_register_signal(15);
  watchdog_init(1, argv, 100000);
  volatile sig_atomic_t* counters[] = {&gSignalCustom00Count, &gSignalCustom02Count,
                                       &gSignalCustom03Count, &gSignalCustom08Count};
  FILE* f = fopen(argv[1], "a");
  if (!f) return 1;
  fflush(f);
  while (!gSignalTermCount) {
    for (int k = 0; k < 4; ++k)
      while (*counters[k] > 0) {
        *counters[k] = *counters[k] - 1;
        fprintf(f, "%d\n", watched[k]);
        fflush(f);
      }
    watchdog_poll();
    usleep(5000);
  }
  fclose(f);
  return 0;
}
