// A simulated FS83 unit on /dev/ttyS0 of a fresh root, and the library's
// timing shortened through its one setting.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "libquelt.h"
#include "simreader.h"
#include "testkit/testkit.h"

namespace qtest {

constexpr double kTimeScale = 0.1;  // 5 s deadlines become 500 ms

class QueltUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    quelt_set_time_scale(kTimeScale);
    unit = std::make_unique<simreader::Fs83>("/dev/ttyS0");
  }
  void TearDown() override {
    std::free(r);
    r = nullptr;
  }

  // Creates the unit's record on port 0.
  fp_reader* open(int32_t p_type = READER_TYPE_FS83 | READER_MODE_IDENTIFY, int32_t p_repeat = 0) {
    r = quelt_init_reader(0, p_type, READER_ID_UNIT1, 0, 1, p_repeat, 0);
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

  // Polls like the terminal's main loop (one step, then a short pause)
  // until p_done holds; false when it never did within p_max_steps steps.
  bool poll_until(const std::function<bool()>& p_done, int p_max_steps = 5000,
                  const std::function<void()>& p_each = nullptr) {
    for (int i = 0; i < p_max_steps; ++i) {
      quelt_poll(r);
      if (p_each) p_each();
      if (p_done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  bool poll_result() {
    return poll_until([&] { return r->fnew != 0 || r->ferr != 0; });
  }

  testkit::TempRoot root;
  std::unique_ptr<simreader::Fs83> unit;
  fp_reader* r = nullptr;
};

}  // namespace qtest
