// The one place that reads and sets the time.  Wait and time-out logic uses
// the monotonic clock: the terminal sets its own wall clock (keypad, PC,
// internet time) and a jump must not fire or stretch every armed wait.
#pragma once
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

time_t timebase_now(void);                 // wall clock, UTC seconds
void timebase_now_tv(struct timeval* p_tv);  // wall clock with microseconds
int64_t timebase_mono_ms(void);            // monotonic milliseconds
int64_t timebase_mono_us(void);            // monotonic microseconds

// Set the wall clock.  Without a path root this sets the system clock
// (needs privilege); under a root it only moves this process's view (and
// that of processes under the same root) and never touches the machine.
// 0 on success, -1 on failure (errno kept).
int timebase_set_time(time_t p_utc);

// Sleeps p_ms milliseconds of real time, resumed after a signal.
void timebase_pause_ms(int p_ms);

// Test control: freeze both clocks at the given values, move them, or go
// back to the real clocks.
void timebase_fake(int64_t p_wall_us, int64_t p_mono_us);
void timebase_fake_advance(int64_t p_us);
void timebase_real(void);

#ifdef __cplusplus
}
#endif
