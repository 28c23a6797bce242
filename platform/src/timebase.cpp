/*
 * Hands out wall and monotonic time in microseconds and derives the seconds and milliseconds forms
 * from them. Faked values win while gFake is set; otherwise the machine's clocks are read, and the
 * wall clock gets an offset added. Setting the time follows the same order: it moves the fake,
 * else sets the system clock, or under a path root stores an offset. gMutex guards the fake state,
 * while the offset is atomic and loaded once.
 */
#include "platform/timebase.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <ctime>

#include "platform/pathroot.h"

namespace {
std::mutex gMutex;
bool gFake = false;
int64_t gFakeWallUs = 0;
int64_t gFakeMonoUs = 0;
// Under a path root the wall clock is the machine's plus this offset.
std::atomic<int64_t> gOffsetUs{0};
std::once_flag gOffsetLoaded;

std::string offset_file() { return root_path("/var/tmp/timebase.offset"); }

void load_offset() {
  if (!pathroot_active()) return;
  FILE* f = std::fopen(offset_file().c_str(), "r");
  if (!f) return;
  long long v = 0;
  if (std::fscanf(f, "%lld", &v) == 1) gOffsetUs = v;
  std::fclose(f);
}

int64_t real_wall_us() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t real_mono_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t wall_us() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gFake) return gFakeWallUs;
  }
  std::call_once(gOffsetLoaded, load_offset);
  return real_wall_us() + gOffsetUs.load();
}
}  // namespace

extern "C" time_t timebase_now(void) { return time_t(wall_us() / 1000000); }

extern "C" void timebase_now_tv(struct timeval* p_tv) {
  if (!p_tv) return;
  int64_t us = wall_us();
  p_tv->tv_sec = time_t(us / 1000000);
  p_tv->tv_usec = suseconds_t(us % 1000000);
}

extern "C" int64_t timebase_mono_us(void) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gFake) return gFakeMonoUs;
  }
  return real_mono_us();
}

extern "C" int64_t timebase_mono_ms(void) { return timebase_mono_us() / 1000; }

extern "C" int timebase_set_time(time_t p_utc) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gFake) {
      gFakeWallUs = int64_t(p_utc) * 1000000;
      return 0;
    }
  }
  if (!pathroot_active()) {
    struct timespec ts = {p_utc, 0};
    return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : -1;
  }
  // Uses up the once-flag before the new offset is stored. Otherwise the first later read would
  // load the file over it, bringing back an old value if the write below failed.
  std::call_once(gOffsetLoaded, load_offset);
  // With the machine at 1000 s, setting 1600 s stores 600000000.
  gOffsetUs = int64_t(p_utc) * 1000000 - real_wall_us();
  FILE* f = std::fopen(offset_file().c_str(), "w");
  if (f) {
    std::fprintf(f, "%lld\n", static_cast<long long>(gOffsetUs.load()));
    std::fclose(f);
  }
  return 0;
}

extern "C" void timebase_fake(int64_t p_wall_us, int64_t p_mono_us) {
  std::lock_guard<std::mutex> lock(gMutex);
  gFake = true;
  gFakeWallUs = p_wall_us;
  gFakeMonoUs = p_mono_us;
}

extern "C" void timebase_fake_advance(int64_t p_us) {
  std::lock_guard<std::mutex> lock(gMutex);
  gFakeWallUs += p_us;
  gFakeMonoUs += p_us;
}

extern "C" void timebase_real(void) {
  std::lock_guard<std::mutex> lock(gMutex);
  gFake = false;
}

extern "C" void timebase_pause_ms(int p_ms) {
  if (p_ms <= 0) return;
  // 1500 ms becomes 1 s and 500000000 ns.
  struct timespec ts = {p_ms / 1000, (p_ms % 1000) * 1000000L};
  // An interrupted nanosleep writes the remaining time back into ts, so the loop sleeps only the
  // rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
