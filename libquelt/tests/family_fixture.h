// A simulated unit of one family on /dev/ttyS0 of a fresh root, driven
// through the front the way the terminal drives it.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "libquelt.h"
#include "simreader.h"
#include "testkit/testkit.h"

namespace qtest {

constexpr double kFamilyTimeScale = 0.1;  // 5 s deadlines become 500 ms

template <typename Unit>
class QueltFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    quelt_set_time_scale(kFamilyTimeScale);
    unit = std::make_unique<Unit>("/dev/ttyS0");
  }
  void TearDown() override {
    std::free(r);
    r = nullptr;
  }

  fp_reader* open(int32_t p_type, int32_t p_repeat = 0, int32_t p_threshold = 0, int32_t p_seclevel = 1) {
    std::free(r);
    r = quelt_init_reader(0, p_type, READER_ID_UNIT1, p_threshold, p_seclevel, p_repeat, 0);
    return r;
  }

  // What the terminal does before each wait.
  void prepare_wait(int32_t p_verifycard = 0) {
    r->pollmode = 0;
    r->fnew = 0;
    r->ferr = 0;
    r->fpq = 0;
    r->verifycard = p_verifycard;
  }

  bool poll_until(const std::function<bool()>& p_done, int p_max_steps = 3000,
                  const std::function<void()>& p_each = nullptr) {
    for (int i = 0; i < p_max_steps; ++i) {
      quelt_poll(r);
      if (p_each) p_each();
      if (p_done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  bool poll_result(int p_max_steps = 3000) {
    return poll_until([&] { return r->fnew != 0 || r->ferr != 0; }, p_max_steps);
  }

  // Runs an enrolment to its end as the terminal reads it; false when it
  // never ended.
  bool enroll(int32_t p_card, std::set<int>* p_modes = nullptr, int p_max_steps = 3000) {
    quelt_set_enroll_mode(r, p_card);
    return poll_until([&] { return r->enrollmode == 0; }, p_max_steps, [&] {
      if (p_modes) p_modes->insert(r->enrollmode);
    });
  }

  testkit::TempRoot root;
  std::unique_ptr<Unit> unit;
  fp_reader* r = nullptr;
};

}  // namespace qtest
