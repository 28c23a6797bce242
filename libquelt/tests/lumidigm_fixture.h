// A simulated Lumidigm unit on /dev/ttyS0 (serial, XMODEM) or /dev/vcom0
// (USB blocks) of a fresh root, the library's pauses shortened and the
// transport's answer windows widened for a loaded test machine.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "libquelt.h"
#include "lumidigm.h"
#include "simlumidigm.h"
#include "testkit/testkit.h"
#include "v100.h"
#include "xmodem.h"

namespace ltest {

#if defined(__SANITIZE_ADDRESS__)
constexpr int32_t kWindowMs = 400;
constexpr double kScale = 0.25;
#else
constexpr int32_t kWindowMs = 100;
constexpr double kScale = 0.05;
#endif

constexpr int32_t kType = READER_TYPE_LUMIDIGM | READER_MODE_IDENTIFY;

using simreader::Lumidigm;

inline void set_timing() {
  quelt_set_time_scale(kScale);
  xmodem_set_min_window_ms(kWindowMs);
}

class LumiBase : public ::testing::Test {
 protected:
  void TearDown() override {
    if (r) {
      std::free(r->enroll_image);
      std::free(r);
    }
    r = nullptr;
  }

  // Creates the record; the unit answers at 9600 first.
  fp_reader* open(int32_t p_type = kType, int32_t p_threshold = 5, int32_t p_seclevel = 3,
                  int32_t p_repeat = 0, int32_t p_nodup = 0) {
    r = quelt_init_reader(port, p_type, READER_ID_UNIT1, p_threshold, p_seclevel, p_repeat, p_nodup);
    return r;
  }

  void prepare_wait(int32_t p_verifycard = 0) {
    r->pollmode = 0;
    r->fnew = 0;
    r->ferr = 0;
    r->fpq = 0;
    r->verifycard = p_verifycard;
  }

  bool poll_until(const std::function<bool()>& p_done, int p_max_steps = 400,
                  const std::function<void()>& p_each = nullptr) {
    for (int i = 0; i < p_max_steps; ++i) {
      quelt_poll(r);
      if (p_each) p_each();
      if (p_done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  bool poll_result() { return poll_until([&] { return r->fnew != 0 || r->ferr != 0; }); }

  testkit::TempRoot root;
  std::unique_ptr<Lumidigm> unit;
  fp_reader* r = nullptr;
  int32_t port = 0;
};

// Serial unit on port 0.
class LumiSerial : public LumiBase {
 protected:
  void SetUp() override {
    set_timing();
    unit = std::make_unique<Lumidigm>("/dev/ttyS0");
  }
};

// Each test once on the serial line and once on the USB virtual port.
class LumiPorts : public LumiBase, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    set_timing();
    bool usb = GetParam();
    port = usb ? READER_PORT_USB : 0;
    unit = std::make_unique<Lumidigm>(usb ? "/dev/vcom0" : "/dev/ttyS0");
    unit->set_relink_delay_ms(100);
  }
};

inline std::string port_name(const ::testing::TestParamInfo<bool>& p_info) {
  return p_info.param ? "usb" : "serial";
}

}  // namespace ltest
