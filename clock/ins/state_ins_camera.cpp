// Camera instructions.
#include "state_ins_camera.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "camera.h"
#include "opcodes.h"
#include "platform/cam.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "state_interp.h"
#include "state_regs.h"

namespace {

// Both instructions take seven bytes: the opcode, two one-byte operands and a four-byte number, in
// differing order. Operands are read relative to ip, so ip moves only at the end, and each early
// return must add this length too or the machine would go on inside the operands.
constexpr int32_t kLength = 7;

// Reads the lowest byte first and one byte at a time, so the operand needs no alignment: 10 27 00
// 00 in hex gives 10000.
int32_t i32_at(const vm_t* p_vm, int32_t p_off) {
  const uint8_t* b = p_vm->code + p_vm->ip + p_off;
  return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

// p_dst needs p_max + 1 bytes; a null source gives an empty text.
void copy_cut(char* p_dst, const char* p_src, size_t p_max) {
  size_t n = strnlen(p_src ? p_src : "", p_max);
  if (n) memcpy(p_dst, p_src, n);
  p_dst[n] = '\0';
}

bool renamed(const std::string& p_from, const std::string& p_to) {
  return rename(root_path(p_from).c_str(), root_path(p_to).c_str()) == 0;
}

// The early photo becomes the series' first photo under the new base name.
void take_over_early_photo(vm_t* p_vm, const char* p_base) {
  cam_type* c = p_vm->cam;
  char from[CAM_NAME_SIZE], to[CAM_NAME_SIZE];
  snprintf(from, sizeof from, CAMERA_PHOTO_DIR "/%u-%u-000.jpg", unsigned(p_vm->serial), unsigned(p_vm->reg->cam1time));
  snprintf(to, sizeof to, CAMERA_PHOTO_DIR "/%s-000.jpg", p_base);
  // The jpg is tried first, and if it can't be renamed the yuv of the same name is. to then holds
  // the name of the last attempt, which is what file_name receives.
  if (!renamed(from, to)) {
    STATE_VLOG("old: %s new: %s ", from, to);
    snprintf(from, sizeof from, CAMERA_PHOTO_DIR "/%u-%u-000.yuv", unsigned(p_vm->serial),
             unsigned(p_vm->reg->cam1time));
    snprintf(to, sizeof to, CAMERA_PHOTO_DIR "/%s-000.yuv", p_base);
    renamed(from, to);
  }
  copy_cut(c->file_name, to, CAM_NAME_SIZE - 1);
  // Marks the early photo as used, so the next capture takes a new one instead of claiming this
  // one again.
  p_vm->reg->cam1time = 0;
}

// ANNOTATE's file: "-" the last photo, a bare name or a path in the photo
// directory.  Empty when the register names anything else.
std::string annotate_path(const cam_type* p_cam, const char* p_reg) {
  if (strcmp(p_reg, "-") == 0) return std::string(p_cam->file_name, strnlen(p_cam->file_name, CAM_NAME_SIZE));
  static const char kDir[] = CAMERA_PHOTO_DIR "/";
  // The directory is stripped first, so a full path and a bare name go through the same name
  // check.
  const char* name = strncmp(p_reg, kDir, sizeof kDir - 1) == 0 ? p_reg + sizeof kDir - 1 : p_reg;
  if (!camera_valid_name(name)) return "";
  return std::string(kDir) + name;
}

}  // namespace

extern "C" int32_t state_ins_cam_capture(vm_t* p_vm) {
  static const char* fn = "state_ins_cam_capture";
  int32_t photos = p_vm->code[p_vm->ip + 1];
  int32_t interval = i32_at(p_vm, 2);
  int32_t reg = p_vm->code[p_vm->ip + 6];
  STATE_VLOG("[%d] Run: CAMCAPTURE(%d,%d,%d) vm[%d]\n", int(p_vm->ip), int(photos), int(interval), int(reg),
             int(p_vm->addr));
  cam_type* c = p_vm->cam;
  if (!c) {
    p_vm->ip += kLength;
    return 0;
  }
  c->photos = photos;
  c->interval = interval;
  const char* text = state_ins_get_creg(p_vm, reg, nullptr);
  if (!text) {
    STATE_VLOG("REG == NULL\n");
    p_vm->ip += kLength;
    return 0;
  }
  char base[CAMERA_BASE_MAX + 1];
  // Cut before the check, so that the name tested is exactly the name used.
  copy_cut(base, text, CAMERA_BASE_MAX);
  // The name becomes part of a path: nothing that could leave the directory.
  if (!camera_valid_name(base)) {
    log_errorfx(fn, "Photo name \"%s\" refused (letters, digits, '.', '_', '-' only, no leading '.')\n", base);
    p_vm->ip += kLength;
    return 0;
  }
  copy_cut(c->file_name, base, CAMERA_BASE_MAX);
  // Bit value 2 allows an early photo to be taken over, provided cam1time shows there is one.
  // Otherwise a capture runs, and cam_start comes before it unless bit value 1 is set: with
  // cam1control 3 and cam1time 0 only state_cam_capture is called.
  if ((p_vm->dreg->cam1control & 2) && p_vm->reg->cam1time != 0) {
    take_over_early_photo(p_vm, base);
  } else {
    if (!(p_vm->dreg->cam1control & 1)) cam_start(c);
    state_cam_capture(p_vm);
  }
  p_vm->ip += kLength;
  return 0;
}

extern "C" int32_t state_ins_annotate(vm_t* p_vm) {
  static const char* fn = "state_ins_annotate";
  int32_t file_reg = int8_t(p_vm->code[p_vm->ip + 1]);
  int32_t text_reg = int8_t(p_vm->code[p_vm->ip + 2]);
  int32_t pos = i32_at(p_vm, 3);
  STATE_VLOG("Running Annotateimage in dvm[%d] : %d\n", int(p_vm->addr), int(p_vm->ip));
  cam_type* c = p_vm->cam;
  if (!c) {
    p_vm->ip += kLength;
    return 0;
  }
  c->text_pos = pos;
  const char* file = state_ins_get_creg(p_vm, file_reg, nullptr);
  const char* text = state_ins_get_creg(p_vm, text_reg, nullptr);
  if (!file || !text) {
    log_errorfx(fn, "Invalid register\n");
    p_vm->ip += kLength;
    return 0;
  }
  copy_cut(c->text, text, CAM_NAME_SIZE - 1);
  std::string path = annotate_path(c, file);
  // A path that is too long is refused, not cut, because a cut path would name a different file.
  if (path.empty() || path.size() > CAM_NAME_SIZE - 1) {
    log_errorfx(fn, "Photo \"%s\" refused: not a photo of %s\n", file, CAMERA_PHOTO_DIR);
    p_vm->ip += kLength;
    return 0;
  }
  // The path goes into alt_file_name and leaves file_name alone, so "-" still means the last photo
  // in a later ANNOTATE.
  copy_cut(c->alt_file_name, path.c_str(), CAM_NAME_SIZE - 1);
  cam_annotate(c);
  p_vm->ip += kLength;
  return 0;
}

extern "C" void state_ins_camera_register(void) {
  state_register_handler(OP_CAMCAPTURE, state_ins_cam_capture);
  state_register_handler(OP_ANNOTATE, state_ins_annotate);
}
