// The board's camera: the configuration step of a push, photo series with
// the reopen of a failed device, the early photo of a finger, the camera
// pause around template loads, and the checks that keep register text
// from naming paths.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Directory of every photo.
#define CAMERA_PHOTO_DIR "/mnt/4"
// Longest base name of a series (every photo path fits the record's field).
#define CAMERA_BASE_MAX 52

// Takes the series the camera record describes (photos, interval, base name
// in file_name).
void state_cam_capture(vm_t* p_vm);
// With a camera: starts it unless it runs all the time, then the series.
void state_do_cam_capture(vm_t* p_vm);
// Stop or start the capture when the camera runs all the time.
void utils_cam_stop(vm_t* p_vm);
void utils_cam_start(vm_t* p_vm);
// Configuration push: the old camera is closed, a board naming one gets it.
void state_camera_configure(vm_t* p_vm);
// Exit: stops and closes the machine's camera.
void state_camera_close(vm_t* p_vm);
// 1 when p_name may become a file name under the photo directory:
// [A-Za-z0-9._-] only, not empty, no leading '.'.
int32_t camera_valid_name(const char* p_name);

#ifdef __cplusplus
}
#endif
