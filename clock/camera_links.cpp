// The camera is not driven by this build yet: nothing to pause or resume.
#include "camera_links.h"

extern "C" void utils_cam_stop(vm_t*) {}
extern "C" void utils_cam_start(vm_t*) {}
