// The board's camera and its photo series.
#include "camera.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "netinfo.h"
#include "platform/cam.h"
#include "platform/log.h"
#include "platform/watchdog.h"
#include "state_interp.h"

namespace {

// The pause between photos is slept in steps of this many microseconds; an interval of 1000000
// gives 50 steps, and a remainder below one step is dropped.
constexpr int32_t kGapStepUs = 20000;

bool runs_always(const vm_t* p_vm) { return (p_vm->dreg->cam1control & 1) != 0; }
const char* extension(const cam_type* p_cam) { return (p_cam->type & CAM_TYPE_YUV) ? "yuv" : "jpg"; }

// Index 7 of base "door" gives /mnt/4/door-007.jpg for a camera without the YUV type. The base
// comes in as a separate string because p_out is the record's own file_name, from which it was
// first read.
void photo_path(const cam_type* p_cam, char* p_out, const std::string& p_base, unsigned p_index) {
  snprintf(p_out, CAM_NAME_SIZE, CAMERA_PHOTO_DIR "/%s-%03u.%s", p_base.c_str(), p_index, extension(p_cam));
}

cam_type* open_camera(vm_t* p_vm, int p_device) {
  vm_registers_daughter_values_t* d = p_vm->dreg;
  return cam_init(d->cam1, p_device, d->cam1brightness, d->cam1size);
}

// The device failed during a photo: open it again (the machine is left
// without camera when that is not possible) and take the photo once more.
void reopen_and_retry(vm_t* p_vm, const std::string& p_base, unsigned p_index) {
  cam_type* old = p_vm->cam;
  // These live in the record that cam_kill is about to end, so they are saved for its successor.
  int32_t photos = old->photos, interval = old->interval;
  cam_kill(old);
  // Cleared ahead of the early returns below, so that the machine does not keep a pointer to the
  // closed camera.
  p_vm->cam = nullptr;
  int dev = utils_get_video_dev();
  if (dev < 0) {
    log_errorfx("state_cam_capture", "No valid video device\n");
    return;
  }
  cam_type* c = open_camera(p_vm, dev);
  if (c && c->ferr != 0) {
    log_errorfx("state_cam_capture", "Could not initialise camera\n");
    cam_kill(c);
    c = nullptr;
  }
  if (!c) return;
  p_vm->cam = c;
  c->photos = photos;
  c->interval = interval;
  cam_start(c);
  photo_path(c, c->file_name, p_base, p_index);
  cam_capture(c);
}

}  // namespace

extern "C" int32_t camera_valid_name(const char* p_name) {
  // Since '/' fails in the loop below and a leading '.' fails here, neither "a/b" nor ".." can
  // lead out of the photo directory. The length is left to the caller.
  if (!p_name || p_name[0] == '\0' || p_name[0] == '.') return 0;
  for (const char* p = p_name; *p; p++) {
    char c = *p;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return 0;
  }
  return 1;
}

extern "C" void state_cam_capture(vm_t* p_vm) {
  cam_type* c = p_vm->cam;
  if (!c) return;
  int32_t gap = c->interval / kGapStepUs;
  // Copied before the loop, because each photo writes its full path over file_name; a caller has
  // to set the base again before the next series.
  std::string base(c->file_name, strnlen(c->file_name, CAM_NAME_SIZE));
  int32_t photos = c->photos;
  for (int32_t i = 0; i < photos; i++) {
    photo_path(c, c->file_name, base, unsigned(i));
    STATE_VLOG("fn: %s %lu\n", c->file_name, (unsigned long)i);
    cam_capture(c);
    if (c->ferr == CAM_ERR_DEVICE) {
      reopen_and_retry(p_vm, base, unsigned(i));
      // The reopen has replaced the record or left none, so the old pointer must not be used
      // again.
      c = p_vm->cam;
      if (!c) return;
    }
    // The series holds the main loop: keep the watchdog fed meanwhile.
    for (int32_t k = 0; k < gap; k++) {
      usleep(kGapStepUs);
      // Polls on every 25th step, about half a second apart, starting with the first one.
      if (k % 25 == 0) watchdog_poll();
    }
  }
  if (!runs_always(p_vm)) cam_stop(c);
}

extern "C" void state_do_cam_capture(vm_t* p_vm) {
  if (!p_vm->cam) return;
  if (!runs_always(p_vm)) cam_start(p_vm->cam);
  state_cam_capture(p_vm);
}

extern "C" void utils_cam_stop(vm_t* p_vm) {
  // A camera that is started per series is stopped at the end of each one, so it needs no pause
  // here.
  if (p_vm && p_vm->cam && p_vm->dreg && runs_always(p_vm)) cam_stop(p_vm->cam);
}

extern "C" void utils_cam_start(vm_t* p_vm) {
  if (p_vm && p_vm->cam && p_vm->dreg && runs_always(p_vm)) cam_start(p_vm->cam);
}

extern "C" void state_camera_configure(vm_t* p_vm) {
  static const char* fn = "state_manage_daughter_config";
  vm_registers_daughter_values_t* d = p_vm->dreg;
  log_debugfx(fn, "Cam setup begins");
  // Every push replaces the camera: the device is free again before it is opened.
  state_camera_close(p_vm);
  if (d->cam1 < 1) return;
  log_debugfx(fn, "cam1 = %d", d->cam1);
  p_vm->cam = open_camera(p_vm, utils_get_video_dev());
  if (!p_vm->cam) return;
  if (p_vm->cam->ferr != 0)
    log_errorfx(fn, "Could not initialise camera\n");
  else if (runs_always(p_vm))
    cam_start(p_vm->cam);
}

extern "C" void state_camera_close(vm_t* p_vm) {
  if (!p_vm || !p_vm->cam) return;
  cam_stop(p_vm->cam);
  cam_kill(p_vm->cam);
  p_vm->cam = nullptr;
}
