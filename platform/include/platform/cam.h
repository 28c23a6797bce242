// Our camera layer: one record per camera, photos written as files.
//
// The device is ROOT/dev/videoN (taken under the path root):
// - a character device is driven through V4L2, YUYV frames at the size
//   code's resolution (0 320x240, 1 640x480, 2 160x120, any other
//   320x240); brightness -1 keeps the device's default, 0 to 100 is a
//   percentage of its brightness control's range;
// - a Unix-domain socket node is a frame server spoken to with the line
//   protocol below (the simulated camera is one).
//
// Photo files: a name ending in ".yuv" (or a camera type with bit 0x200)
// gets the raw YUYV frame, any other name a JPEG.
//
// Annotation positions (text_pos): 0 top left, 1 top right, 2 bottom left,
// 3 bottom right; any other value top left.  The text is drawn with a
// built-in 5x7 font (letters, digits and common signs; lower case drawn as
// upper case, other characters as blanks), white on a black band, cut at
// the image's width.
//
// Frame server protocol, one request line each, answered by one line:
//   "OPEN <type> <brightness> <width> <height>\n"  -> "OK\n" | "ERR <text>\n"
//   "START\n", "STOP\n"                             -> "OK\n" | "ERR <text>\n"
//   "FRAME\n" -> "FRAME <number> <width> <height> <bytes>\n" and then that
//                many bytes of YUYV; or "ERR <text>\n"
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CAM_TYPE_YUV 0x200

// ferr values.
#define CAM_OK 0
#define CAM_ERR_NO_DEVICE 1   // cam_init found no usable device
#define CAM_ERR_FILE 2        // the photo or annotation file could not be written or read
#define CAM_ERR_ARGUMENT 3    // a field holds a value the call cannot use
#define CAM_ERR_DEVICE 4      // the device failed: kill the record and open it again

#define CAM_NAME_SIZE 100

typedef struct cam_type {
  int32_t type;
  int32_t ferr;
  int32_t photos;
  int32_t interval;  // microseconds
  char file_name[CAM_NAME_SIZE];
  char alt_file_name[CAM_NAME_SIZE];
  char text[CAM_NAME_SIZE];
  int32_t text_pos;
  // Layer-private from here on.
  int32_t device;
  int32_t brightness;
  int32_t width;
  int32_t height;
  int32_t fd;
  int32_t kind;       // 0 none, 1 V4L2, 2 frame server
  int32_t streaming;
  void* priv;
} cam_type;

// Never null (except out of memory): ferr 0 when the camera is usable.
cam_type* cam_init(int32_t p_type, int32_t p_device, int32_t p_brightness, int32_t p_size);
int32_t cam_start(cam_type* p_cam);
int32_t cam_stop(cam_type* p_cam);
// One photo to file_name (a path under the root); sets ferr and returns it.
int32_t cam_capture(cam_type* p_cam);
// text at text_pos onto alt_file_name; sets ferr and returns it.
int32_t cam_annotate(cam_type* p_cam);
// Stops, closes and frees the record.
void cam_kill(cam_type* p_cam);

// Size code to resolution.
void cam_size_of(int32_t p_size, int32_t* p_width, int32_t* p_height);

#ifdef __cplusplus
}
#endif
