// Camera instructions: CAMCAPTURE takes a photo series or takes over the
// early photo of a finger; ANNOTATE writes text onto a photo.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t state_ins_cam_capture(vm_t* p_vm);
int32_t state_ins_annotate(vm_t* p_vm);
void state_ins_camera_register(void);

#ifdef __cplusplus
}
#endif
