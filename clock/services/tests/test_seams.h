// What start-up registers for the floors below the services, as the tests
// of this floor and those above need it.
#pragma once
#include "camera.h"
#include "handshake.h"
#include "schedule.h"

inline void services_test_seams() {
  static const handshake_hooks kHooks = {state_camera_configure, schedule_request_pic_stats};
  handshake_set_hooks(&kHooks);
}
