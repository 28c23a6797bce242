// Pausing the board camera around long reader-unit work.
#pragma once

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

void utils_cam_stop(vm_t* p_vm);
void utils_cam_start(vm_t* p_vm);

#ifdef __cplusplus
}
#endif
