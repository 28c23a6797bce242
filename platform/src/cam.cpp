// Camera layer: V4L2 character devices and frame-server sockets, JPEG and
// raw YUYV photo files, text annotation with a built-in font.
#include "platform/cam.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <jpeglib.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/pathroot.h"

namespace {

// Takes photos from a video device or a frame-server socket, writes them as JPEG or raw YUYV files
// and draws text into such files. cam_init picks the driver from the node's file type and stores
// it in the record's kind; start, stop and capture branch on that value. A capture leaves one YUYV
// frame in the private frame buffer, and from there it goes to disk as it is or through a
// conversion to JPEG. Annotation works on the file alone, so it needs no open device. Failed opens
// and failed frames end in close_device, which resets the record so that later calls see a closed
// camera.
constexpr int kKindNone = 0, kKindV4l2 = 1, kKindServer = 2;
// Time limits in milliseconds: the first for the plain OK or ERR answers, the second for a frame,
// on both kinds of device.
constexpr int kReplyMs = 3000;
constexpr int kFrameMs = 5000;
constexpr int kJpegQuality = 90;
constexpr int kV4l2Buffers = 2;
// Upper bound on the byte count a server may announce, 33554432 bytes, checked before the frame
// buffer is resized.
constexpr size_t kMaxFrame = 4096u * 4096u * 2u;

// One driver buffer mapped into this process; the length is kept because munmap needs it again.
struct V4l2Buffer {
  void* start = nullptr;
  size_t length = 0;
};

// C++ state behind the C record's priv pointer. It must exist before a device is opened, since
// v4l2_open stores its mappings here, and must outlive close_device, which unmaps them.
struct Private {
  std::vector<V4l2Buffer> buffers;
  std::vector<uint8_t> frame;
};

Private* priv(cam_type* p_cam) { return static_cast<Private*>(p_cam->priv); }

// ---- frame server ----

bool send_all(int p_fd, const std::string& p_text) {
  // A stream socket may take only part of the text, so the rest is sent in further rounds.
  // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by default end
  // the process.
  size_t off = 0;
  while (off < p_text.size()) {
    ssize_t n = send(p_fd, p_text.data() + off, p_text.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// p_ms limits each wait for more data, not the whole transfer, because every round polls afresh. A
// close by the peer before p_len bytes have come counts as failure.
bool recv_exact(int p_fd, uint8_t* p_out, size_t p_len, int p_ms) {
  size_t off = 0;
  while (off < p_len) {
    struct pollfd pfd = {p_fd, POLLIN, 0};
    int rc = poll(&pfd, 1, p_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t n = recv(p_fd, p_out + off, p_len - off, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// One reply line (without its line end); false on time-out or close.
bool recv_line(int p_fd, std::string* p_line, int p_ms) {
  // Reads one byte at a time on purpose: the pixels of a frame follow its reply line directly, and
  // a larger read would swallow the first of them.
  p_line->clear();
  for (;;) {
    uint8_t c = 0;
    if (!recv_exact(p_fd, &c, 1, p_ms)) return false;
    if (c == '\n') return true;
    // Bounds a reply that has no line end: 201 characters still pass, the 202nd makes the call
    // fail.
    if (p_line->size() > 200) return false;
    p_line->push_back(char(c));
  }
}

// For requests answered by a bare OK; a FRAME request has its own reply form and goes through
// server_frame. p_request must end in a line feed, which the log message cuts off by printing one
// character less.
bool server_request(cam_type* p_cam, const std::string& p_request) {
  std::string reply;
  if (!send_all(p_cam->fd, p_request) || !recv_line(p_cam->fd, &reply, kReplyMs)) return false;
  if (reply != "OK") {
    log_errorfx("cam", "Camera %d refused %.*s: %s\n", int(p_cam->device), int(p_request.size() - 1),
                p_request.c_str(), reply.c_str());
    return false;
  }
  return true;
}

bool server_open(cam_type* p_cam, const std::string& p_path) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL, which the copy below includes.
  if (p_path.size() >= sizeof addr.sun_path) {
    log_errorfx("cam", "Camera node path too long: %s\n", p_path.c_str());
    return false;
  }
  memcpy(addr.sun_path, p_path.c_str(), p_path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    log_errorfx("cam", "Camera node %s does not answer: %s\n", p_path.c_str(), strerror(errno));
    close(fd);
    return false;
  }
  // The descriptor and kind are stored before the OPEN request, so when the server refuses,
  // close_device in cam_init finds the socket and closes it.
  p_cam->fd = fd;
  p_cam->kind = kKindServer;
  char line[96];
  snprintf(line, sizeof line, "OPEN %d %d %d %d\n", int(p_cam->type), int(p_cam->brightness), int(p_cam->width),
           int(p_cam->height));
  return server_request(p_cam, line);
}

// Asks for one frame, checks the announced size and only then reads the pixels into the private
// buffer. For a 320x240 camera the accepted header is like "FRAME 7 320 240 153600", as 320 * 240
// * 2 = 153600. An ERR reply does not match the pattern and is logged as refused.
bool server_frame(cam_type* p_cam) {
  std::string reply;
  if (!send_all(p_cam->fd, "FRAME\n") || !recv_line(p_cam->fd, &reply, kFrameMs)) return false;
  unsigned number = 0;
  int w = 0, h = 0;
  unsigned long bytes = 0;
  if (sscanf(reply.c_str(), "FRAME %u %d %d %lu", &number, &w, &h, &bytes) != 4) {
    log_errorfx("cam", "Camera %d frame refused: %s\n", int(p_cam->device), reply.c_str());
    return false;
  }
  // Unlike a V4L2 driver, a server may not change the size. Width and height are compared first,
  // so the product is formed from the record's own values and not from arbitrary numbers in the
  // reply.
  if (w != p_cam->width || h != p_cam->height || bytes != size_t(w) * size_t(h) * 2u || bytes > kMaxFrame) {
    log_errorfx("cam", "Camera %d frame %u of %dx%d (%lu bytes) does not match %dx%d\n", int(p_cam->device), number, w,
                h, bytes, int(p_cam->width), int(p_cam->height));
    return false;
  }
  Private* p = priv(p_cam);
  p->frame.resize(bytes);
  return recv_exact(p_cam->fd, p->frame.data(), bytes, kFrameMs);
}

// ---- V4L2 ----

int xioctl(int p_fd, unsigned long p_req, void* p_arg) {
  // Repeats a request that a signal interrupted; any other error returns with errno intact for the
  // caller's message.
  int rc;
  do rc = ioctl(p_fd, p_req, p_arg);
  while (rc < 0 && errno == EINTR);
  return rc;
}

// Brightness is optional: a missing or disabled control, or a refused value, does not stop the
// camera from opening.
void v4l2_brightness(cam_type* p_cam) {
  if (p_cam->brightness < 0) return;
  struct v4l2_queryctrl q {};
  q.id = V4L2_CID_BRIGHTNESS;
  if (xioctl(p_cam->fd, VIDIOC_QUERYCTRL, &q) != 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED)) return;
  int pct = p_cam->brightness > 100 ? 100 : p_cam->brightness;
  struct v4l2_control c {};
  c.id = V4L2_CID_BRIGHTNESS;
  // Maps the percentage onto the control's own range: with a range of -64 to 64, 50 percent gives
  // -64 + 128 * 50 / 100 = 0. The span is widened before the multiplication so that the product
  // cannot overflow an int.
  c.value = q.minimum + int((long long)(q.maximum - q.minimum) * pct / 100);
  if (xioctl(p_cam->fd, VIDIOC_S_CTRL, &c) != 0)
    log_errorfx("cam", "Camera %d brightness %d not set: %s\n", int(p_cam->device), pct, strerror(errno));
}

void v4l2_unmap(cam_type* p_cam) {
  Private* p = priv(p_cam);
  for (V4l2Buffer& b : p->buffers)
    if (b.start) munmap(b.start, b.length);
  p->buffers.clear();
}

// Negotiates the format, then requests and maps the buffers; streaming is left to v4l2_stream. A
// failure on the way returns at once with the descriptor and any mappings still recorded, and
// cam_init releases them through close_device.
bool v4l2_open(cam_type* p_cam, const std::string& p_path) {
  // Non-blocking mode leaves the waiting to poll in v4l2_frame, where it has a time limit; a
  // blocking dequeue could hang on a silent camera.
  int fd = open(p_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  p_cam->fd = fd;
  p_cam->kind = kKindV4l2;
  struct v4l2_capability cap {};
  if (xioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) {
    log_errorfx("cam", "%s is not a video device\n", p_path.c_str());
    return false;
  }
  if (!(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE) || !(cap.capabilities & V4L2_CAP_STREAMING)) {
    log_errorfx("cam", "%s cannot stream video\n", p_path.c_str());
    return false;
  }
  struct v4l2_format fmt {};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = uint32_t(p_cam->width);
  fmt.fmt.pix.height = uint32_t(p_cam->height);
  fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
  fmt.fmt.pix.field = V4L2_FIELD_NONE;
  // A driver may accept the call and yet substitute another pixel format, so the returned one is
  // checked too.
  if (xioctl(fd, VIDIOC_S_FMT, &fmt) != 0 || fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV) {
    log_errorfx("cam", "%s has no YUYV frames\n", p_path.c_str());
    return false;
  }
  // The driver may round the size: photos take what it gives.
  p_cam->width = int32_t(fmt.fmt.pix.width);
  p_cam->height = int32_t(fmt.fmt.pix.height);
  v4l2_brightness(p_cam);
  struct v4l2_requestbuffers req {};
  req.count = kV4l2Buffers;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  // The driver may grant another number of buffers than requested; the loop below follows the
  // granted count.
  if (xioctl(fd, VIDIOC_REQBUFS, &req) != 0 || req.count < 1) return false;
  Private* p = priv(p_cam);
  for (uint32_t i = 0; i < req.count; i++) {
    struct v4l2_buffer b {};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (xioctl(fd, VIDIOC_QUERYBUF, &b) != 0) return false;
    void* m = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
    if (m == MAP_FAILED) return false;
    p->buffers.push_back({m, b.length});
  }
  return true;
}

bool v4l2_stream(cam_type* p_cam, bool p_on) {
  enum v4l2_buf_type t = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (p_on) {
    // The driver fills only queued buffers, so all are handed over before streaming starts.
    // Stopping takes them off the queue again, hence this happens on every start.
    for (size_t i = 0; i < priv(p_cam)->buffers.size(); i++) {
      struct v4l2_buffer b {};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = uint32_t(i);
      if (xioctl(p_cam->fd, VIDIOC_QBUF, &b) != 0) return false;
    }
  }
  return xioctl(p_cam->fd, p_on ? VIDIOC_STREAMON : VIDIOC_STREAMOFF, &t) == 0;
}

bool v4l2_frame(cam_type* p_cam) {
  struct pollfd pfd = {p_cam->fd, POLLIN, 0};
  int rc;
  do rc = poll(&pfd, 1, kFrameMs);
  while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  struct v4l2_buffer b {};
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_MMAP;
  if (xioctl(p_cam->fd, VIDIOC_DQBUF, &b) != 0) return false;
  Private* p = priv(p_cam);
  // Two bytes per pixel: 640x480 needs 614400 bytes. A shorter buffer is rejected as an incomplete
  // frame, and anything beyond this length is not copied.
  size_t want = size_t(p_cam->width) * size_t(p_cam->height) * 2u;
  bool ok = b.index < p->buffers.size() && b.bytesused >= want;
  if (ok) {
    const uint8_t* src = static_cast<const uint8_t*>(p->buffers[b.index].start);
    p->frame.assign(src, src + want);
  }
  // The buffer goes back only after the copy, because the driver may overwrite it from then on. A
  // rejected frame is returned as well; otherwise the queue would run dry.
  xioctl(p_cam->fd, VIDIOC_QBUF, &b);
  return ok;
}

// ---- files ----

bool raw_name(const cam_type* p_cam, const char* p_name) {
  // Either the type bit or the name is enough. The comparison is case-sensitive, and the length
  // test keeps the pointer from landing before the start of a short name.
  size_t n = strlen(p_name);
  return (p_cam->type & CAM_TYPE_YUV) || (n >= 4 && strcmp(p_name + n - 4, ".yuv") == 0);
}

bool write_file(const std::string& p_path, const uint8_t* p_data, size_t p_len) {
  FILE* f = fopen(p_path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(p_data, 1, p_len, f) == p_len;
  // Closing comes first in the expression so the file is closed even after a short write. Its
  // result counts because buffered data may reach the disk only here.
  return (fclose(f) == 0) && ok;
}

// libjpeg's error manager extended by a jump target. mgr must stay the first member: jpeg_fail
// receives a pointer to it and casts that to the whole struct.
struct JpegError {
  struct jpeg_error_mgr mgr;
  jmp_buf jump;
};

// Replaces libjpeg's default handler, which ends the process. The library does not expect this
// function to return, so it jumps back to the setjmp in write_jpeg or read_jpeg, where the codec
// object and file are released.
void jpeg_fail(j_common_ptr p_info) {
  char text[JMSG_LENGTH_MAX];
  (*p_info->err->format_message)(p_info, text);
  log_errorfx("cam", "JPEG: %s\n", text);
  longjmp(reinterpret_cast<JpegError*>(p_info->err)->jump, 1);
}

// p_ycc: width x height pixels of Y, Cb, Cr.
bool write_jpeg(const std::string& p_path, const uint8_t* p_ycc, int p_w, int p_h) {
  FILE* f = fopen(p_path.c_str(), "wb");
  if (!f) return false;
  struct jpeg_compress_struct c;
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  // Set after jpeg_std_error, which fills in the defaults and would overwrite it.
  err.mgr.error_exit = jpeg_fail;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    fclose(f);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = JDIMENSION(p_w);
  c.image_height = JDIMENSION(p_h);
  c.input_components = 3;
  // Must be known before jpeg_set_defaults, which chooses the file's colour space from it. The
  // camera's data is already luma and chroma, so no detour through RGB is needed.
  c.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, kJpegQuality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(p_ycc + size_t(c.next_scanline) * size_t(p_w) * 3u);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return fclose(f) == 0;
}

bool read_jpeg(const std::string& p_path, std::vector<uint8_t>* p_ycc, int* p_w, int* p_h) {
  FILE* f = fopen(p_path.c_str(), "rb");
  if (!f) return false;
  struct jpeg_decompress_struct d;
  JpegError err;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    fclose(f);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  // Set after the header is read, since reading it puts in a default, and before decompression
  // starts, which fixes the output format and size.
  d.out_color_space = JCS_YCbCr;
  jpeg_start_decompress(&d);
  // Caps the memory a file's header can demand: 8192 x 8192 x 3 is 201326592 bytes at most.
  if (d.output_components != 3 || d.output_width > 8192 || d.output_height > 8192) {
    jpeg_destroy_decompress(&d);
    fclose(f);
    return false;
  }
  *p_w = int(d.output_width);
  *p_h = int(d.output_height);
  p_ycc->resize(size_t(*p_w) * size_t(*p_h) * 3u);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = p_ycc->data() + size_t(d.output_scanline) * size_t(*p_w) * 3u;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  fclose(f);
  return true;
}

// Spreads each four-byte YUYV group, two pixels sharing one Cb and one Cr, over two full
// three-byte pixels: 10 128 20 130 becomes 10 128 130 and 20 128 130. p_yuyv must hold at least
// width x height x 2 bytes.
std::vector<uint8_t> yuyv_to_ycc(const std::vector<uint8_t>& p_yuyv, int p_w, int p_h) {
  std::vector<uint8_t> out(size_t(p_w) * size_t(p_h) * 3u);
  const uint8_t* s = p_yuyv.data();
  uint8_t* o = out.data();
  for (size_t i = 0, pairs = size_t(p_w) * size_t(p_h) / 2u; i < pairs; i++, s += 4, o += 6) {
    o[0] = s[0];
    o[1] = s[1];
    o[2] = s[3];
    o[3] = s[2];
    o[4] = s[1];
    o[5] = s[3];
  }
  return out;
}

// ---- font ----

// 5x7 glyphs of ' ' to 'Z', one byte per column, bit 0 the top row.
const uint8_t kFont[][5] = {
    {0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x5F, 0x00, 0x00}, {0x00, 0x07, 0x00, 0x07, 0x00},
    {0x14, 0x7F, 0x14, 0x7F, 0x14}, {0x24, 0x2A, 0x7F, 0x2A, 0x12}, {0x23, 0x13, 0x08, 0x64, 0x62},
    {0x36, 0x49, 0x55, 0x22, 0x50}, {0x00, 0x05, 0x03, 0x00, 0x00}, {0x00, 0x1C, 0x22, 0x41, 0x00},
    {0x00, 0x41, 0x22, 0x1C, 0x00}, {0x14, 0x08, 0x3E, 0x08, 0x14}, {0x08, 0x08, 0x3E, 0x08, 0x08},
    {0x00, 0x50, 0x30, 0x00, 0x00}, {0x08, 0x08, 0x08, 0x08, 0x08}, {0x00, 0x60, 0x60, 0x00, 0x00},
    {0x20, 0x10, 0x08, 0x04, 0x02}, {0x3E, 0x51, 0x49, 0x45, 0x3E}, {0x00, 0x42, 0x7F, 0x40, 0x00},
    {0x42, 0x61, 0x51, 0x49, 0x46}, {0x21, 0x41, 0x45, 0x4B, 0x31}, {0x18, 0x14, 0x12, 0x7F, 0x10},
    {0x27, 0x45, 0x45, 0x45, 0x39}, {0x3C, 0x4A, 0x49, 0x49, 0x30}, {0x01, 0x71, 0x09, 0x05, 0x03},
    {0x36, 0x49, 0x49, 0x49, 0x36}, {0x06, 0x49, 0x49, 0x29, 0x1E}, {0x00, 0x36, 0x36, 0x00, 0x00},
    {0x00, 0x56, 0x36, 0x00, 0x00}, {0x08, 0x14, 0x22, 0x41, 0x00}, {0x14, 0x14, 0x14, 0x14, 0x14},
    {0x00, 0x41, 0x22, 0x14, 0x08}, {0x02, 0x01, 0x51, 0x09, 0x06}, {0x32, 0x49, 0x79, 0x41, 0x3E},
    {0x7E, 0x11, 0x11, 0x11, 0x7E}, {0x7F, 0x49, 0x49, 0x49, 0x36}, {0x3E, 0x41, 0x41, 0x41, 0x22},
    {0x7F, 0x41, 0x41, 0x22, 0x1C}, {0x7F, 0x49, 0x49, 0x49, 0x41}, {0x7F, 0x09, 0x09, 0x09, 0x01},
    {0x3E, 0x41, 0x49, 0x49, 0x7A}, {0x7F, 0x08, 0x08, 0x08, 0x7F}, {0x00, 0x41, 0x7F, 0x41, 0x00},
    {0x20, 0x40, 0x41, 0x3F, 0x01}, {0x7F, 0x08, 0x14, 0x22, 0x41}, {0x7F, 0x40, 0x40, 0x40, 0x40},
    {0x7F, 0x02, 0x0C, 0x02, 0x7F}, {0x7F, 0x04, 0x08, 0x10, 0x7F}, {0x3E, 0x41, 0x41, 0x41, 0x3E},
    {0x7F, 0x09, 0x09, 0x09, 0x06}, {0x3E, 0x41, 0x51, 0x21, 0x5E}, {0x7F, 0x09, 0x19, 0x29, 0x46},
    {0x46, 0x49, 0x49, 0x49, 0x31}, {0x01, 0x01, 0x7F, 0x01, 0x01}, {0x3F, 0x40, 0x40, 0x40, 0x3F},
    {0x1F, 0x20, 0x40, 0x20, 0x1F}, {0x3F, 0x40, 0x38, 0x40, 0x3F}, {0x63, 0x14, 0x08, 0x14, 0x63},
    {0x07, 0x08, 0x70, 0x08, 0x07}, {0x61, 0x51, 0x49, 0x45, 0x43},
};
// Each font dot becomes a 2x2 block, so a character cell is 12 pixels wide and the band 18 high.
constexpr int kScale = 2;
constexpr int kCell = 6 * kScale;   // glyph plus a blank column
constexpr int kBand = 9 * kScale;   // glyph plus a blank row above and below
constexpr uint8_t kInk = 235, kPaper = 16;

const uint8_t* glyph(char p_c) {
  // Unsigned, so bytes above 127 cannot become negative indexes; they fall into the range check
  // and turn into blanks. The result is in every case one of the table's 59 glyphs.
  unsigned char c = static_cast<unsigned char>(p_c);
  if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
  if (c < 0x20 || c > 'Z') c = ' ';
  return kFont[c - 0x20];
}

// Calls p_put(x, y, ink) for every pixel of the text's band.
template <typename Put>
void draw_text(const char* p_text, int p_pos, int p_w, int p_h, Put p_put) {
  int chars = int(strnlen(p_text, CAM_NAME_SIZE));
  if (chars > p_w / kCell) chars = p_w / kCell;
  if (chars <= 0 || p_h < kBand) return;
  // The extra kScale is the margin left of the first glyph. On a 320-pixel image at most 26
  // characters fit, giving 26 * 12 + 2 = 314 pixels.
  int bw = chars * kCell + kScale, bh = kBand;
  bool right = p_pos == 1 || p_pos == 3, bottom = p_pos == 2 || p_pos == 3;
  int x0 = right ? p_w - bw : 0, y0 = bottom ? p_h - bh : 0;
  // The margin can make the band wider than the image: at width 120, ten characters give 122 and a
  // start of -2. The start is then clamped and the loop stops at the edge, which cuts only the
  // blank column after the last glyph.
  if (x0 < 0) x0 = 0;
  for (int y = 0; y < bh; y++)
    for (int x = 0; x < bw && x0 + x < p_w; x++) {
      // Back from pixels to font dots: x = 14 gives dot 6, which is column 0 of the second
      // character. The margin needs its own test below because integer division rounds x = 1 to
      // dot 0 as well.
      int gx = (x - kScale) / kScale, gy = (y - kScale) / kScale;
      bool ink = false;
      if (x >= kScale && y >= kScale && gy < 7) {
        int ci = gx / 6, col = gx % 6;
        if (ci < chars && col < 5) ink = (glyph(p_text[ci])[col] >> gy) & 1;
      }
      p_put(x0 + x, y0 + y, ink);
    }
}

// Stops the stream, unmaps, then closes. The fields are reset at the end, so a second call, such
// as cam_kill after a failed capture, finds nothing left to release. A server gets no STOP here,
// just the closed connection.
void close_device(cam_type* p_cam) {
  if (p_cam->streaming && p_cam->kind == kKindV4l2) v4l2_stream(p_cam, false);
  p_cam->streaming = 0;
  if (p_cam->kind == kKindV4l2) v4l2_unmap(p_cam);
  if (p_cam->fd >= 0) close(p_cam->fd);
  p_cam->fd = -1;
  p_cam->kind = kKindNone;
}

}  // namespace

extern "C" void cam_size_of(int32_t p_size, int32_t* p_w, int32_t* p_h) {
  switch (p_size) {
    case 1: *p_w = 640, *p_h = 480; break;
    case 2: *p_w = 160, *p_h = 120; break;
    default: *p_w = 320, *p_h = 240; break;
  }
}

extern "C" cam_type* cam_init(int32_t p_type, int32_t p_device, int32_t p_brightness, int32_t p_size) {
  cam_type* c = static_cast<cam_type*>(calloc(1, sizeof(cam_type)));
  if (!c) return nullptr;
  c->type = p_type;
  c->device = p_device;
  c->brightness = p_brightness;
  c->fd = -1;
  // Needs C++ construction for its vectors, so it is allocated apart from the zeroed C record.
  c->priv = new Private();
  cam_size_of(p_size, &c->width, &c->height);
  // Preset so that each early return below reports a missing device; it is cleared only once the
  // open has succeeded. The record returned on failure still has to go to cam_kill.
  c->ferr = CAM_ERR_NO_DEVICE;
  if (p_device < 0 || p_device > 99) {
    log_errorfx("cam", "No video device (number %d)\n", int(p_device));
    return c;
  }
  std::string path = root_path("/dev/video" + std::to_string(p_device));
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    log_errorfx("cam", "No video device %s\n", path.c_str());
    return c;
  }
  bool ok = false;
  if (S_ISCHR(st.st_mode))
    ok = v4l2_open(c, path);
  else if (S_ISSOCK(st.st_mode))
    ok = server_open(c, path);
  else
    log_errorfx("cam", "%s is neither a video device nor a camera node\n", path.c_str());
  if (!ok) {
    close_device(c);
    return c;
  }
  c->ferr = CAM_OK;
  return c;
}

// Starting a running stream succeeds without touching the device. The result is only returned;
// ferr stays as it was, as in cam_stop.
extern "C" int32_t cam_start(cam_type* p_cam) {
  if (!p_cam || p_cam->kind == kKindNone) return CAM_ERR_DEVICE;
  if (p_cam->streaming) return CAM_OK;
  bool ok = p_cam->kind == kKindV4l2 ? v4l2_stream(p_cam, true) : server_request(p_cam, "START\n");
  if (ok) p_cam->streaming = 1;
  return ok ? CAM_OK : CAM_ERR_DEVICE;
}

extern "C" int32_t cam_stop(cam_type* p_cam) {
  if (!p_cam || p_cam->kind == kKindNone) return CAM_ERR_DEVICE;
  if (!p_cam->streaming) return CAM_OK;
  // Cleared before the request, so the record counts as stopped even if the device reports an
  // error, and a later cam_start sends its request again.
  p_cam->streaming = 0;
  bool ok = p_cam->kind == kKindV4l2 ? v4l2_stream(p_cam, false) : server_request(p_cam, "STOP\n");
  return ok ? CAM_OK : CAM_ERR_DEVICE;
}

extern "C" int32_t cam_capture(cam_type* p_cam) {
  if (!p_cam) return CAM_ERR_DEVICE;
  // A record that never opened is a device that failed: the caller opens again.
  if (p_cam->kind == kKindNone) return p_cam->ferr = CAM_ERR_DEVICE;
  // The caller fills this array, so a terminator is required inside it before it is used as a
  // string.
  if (p_cam->file_name[0] == '\0' || memchr(p_cam->file_name, '\0', CAM_NAME_SIZE) == nullptr)
    return p_cam->ferr = CAM_ERR_ARGUMENT;
  // A stream that was not started is started for this photo only.
  bool started_here = false;
  if (!p_cam->streaming) {
    if (cam_start(p_cam) != CAM_OK) return p_cam->ferr = CAM_ERR_DEVICE;
    started_here = true;
  }
  bool ok = p_cam->kind == kKindV4l2 ? v4l2_frame(p_cam) : server_frame(p_cam);
  // The frame is already in memory, so a failing stop does not spoil the photo and its result is
  // dropped. Without a frame, close_device below ends the stream instead.
  if (started_here && ok) cam_stop(p_cam);
  if (!ok) {
    log_errorfx("cam", "Camera %d gave no frame for %s\n", int(p_cam->device), p_cam->file_name);
    // After a failed frame the connection may still hold part of a reply or of the pixels, which
    // the next request would mistake for its answer. Closing forces the caller to open a new
    // record.
    close_device(p_cam);
    return p_cam->ferr = CAM_ERR_DEVICE;
  }
  std::string path = root_path(p_cam->file_name);
  const std::vector<uint8_t>& f = priv(p_cam)->frame;
  // The converted image is a temporary that lives until the end of this whole expression, so its
  // data pointer stays valid while write_jpeg runs.
  bool written = raw_name(p_cam, p_cam->file_name)
                     ? write_file(path, f.data(), f.size())
                     : write_jpeg(path, yuyv_to_ycc(f, p_cam->width, p_cam->height).data(), p_cam->width,
                                  p_cam->height);
  if (!written) {
    log_errorfx("cam", "Photo %s not written: %s\n", path.c_str(), strerror(errno));
    return p_cam->ferr = CAM_ERR_FILE;
  }
  return p_cam->ferr = CAM_OK;
}

extern "C" int32_t cam_annotate(cam_type* p_cam) {
  if (!p_cam) return CAM_ERR_ARGUMENT;
  if (memchr(p_cam->alt_file_name, '\0', CAM_NAME_SIZE) == nullptr ||
      memchr(p_cam->text, '\0', CAM_NAME_SIZE) == nullptr || p_cam->alt_file_name[0] == '\0')
    return p_cam->ferr = CAM_ERR_ARGUMENT;
  std::string path = root_path(p_cam->alt_file_name);
  if (raw_name(p_cam, p_cam->alt_file_name)) {
    int w = p_cam->width, h = p_cam->height;
    FILE* f = fopen(path.c_str(), "rb");
    std::vector<uint8_t> img(size_t(w) * size_t(h) * 2u);
    // A raw file has no header, so its size is the only check: it must hold exactly one frame of
    // the record's resolution, and the fgetc rejects any byte beyond it.
    bool ok = f && fread(img.data(), 1, img.size(), f) == img.size() && fgetc(f) == EOF;
    if (f) fclose(f);
    if (!ok) {
      log_errorfx("cam", "Photo %s is not a %dx%d frame\n", path.c_str(), w, h);
      return p_cam->ferr = CAM_ERR_FILE;
    }
    draw_text(p_cam->text, p_cam->text_pos, w, h, [&](int x, int y, bool ink) {
      uint8_t* px = img.data() + (size_t(y) * size_t(w) + size_t(x)) * 2u;
      px[0] = ink ? kInk : kPaper;
      // Each pixel's second byte is Cb or Cr in turn, and 128 means no colour. The band's width is
      // even, so on an image of even width it covers whole pairs and both values become neutral.
      px[1] = 128;
    });
    return p_cam->ferr = write_file(path, img.data(), img.size()) ? CAM_OK : CAM_ERR_FILE;
  }
  // A JPEG carries its own dimensions, so the record's resolution plays no part here. The image is
  // decoded and compressed again, which costs a little quality with each annotation.
  std::vector<uint8_t> ycc;
  int w = 0, h = 0;
  if (!read_jpeg(path, &ycc, &w, &h)) {
    log_errorfx("cam", "Photo %s cannot be read\n", path.c_str());
    return p_cam->ferr = CAM_ERR_FILE;
  }
  draw_text(p_cam->text, p_cam->text_pos, w, h, [&](int x, int y, bool ink) {
    uint8_t* px = ycc.data() + (size_t(y) * size_t(w) + size_t(x)) * 3u;
    px[0] = ink ? kInk : kPaper;
    px[1] = px[2] = 128;
  });
  return p_cam->ferr = write_jpeg(path, ycc.data(), w, h) ? CAM_OK : CAM_ERR_FILE;
}

extern "C" void cam_kill(cam_type* p_cam) {
  if (!p_cam) return;
  // Has to come before the delete, as unmapping reads the buffer list in the private part.
  close_device(p_cam);
  delete priv(p_cam);
  free(p_cam);
}
