/*
 * Hands the handshake its camera-configuration and board-statistics hooks at start-up.
 */
#include "services.h"

#include "camera.h"
#include "handshake.h"
#include "schedule.h"

void services_register_seams(void) {
  static const handshake_hooks kHooks = {state_camera_configure, schedule_request_pic_stats};
  handshake_set_hooks(&kHooks);
}
