// The simulated camera's frame server.
#include "simcamera.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <stdexcept>

#include "platform/pathroot.h"

namespace simcamera {

namespace {

// Plays a camera behind a Unix stream socket at the device's path, answering text requests that
// end in a newline. The public calls set flags or write to the wake pipe, while the thread in
// run() accepts, answers and closes the connections; mu_ guards the request log they share. Each
// frame carries its number as 16 vertical bars, which photo_number() reads back from a saved
// picture.
constexpr int kBits = 16;

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a vanished peer into a
// false return instead of a SIGPIPE that would end the process.
bool send_all(int p_fd, const void* p_data, size_t p_len) {
  const char* p = static_cast<const char*>(p_data);
  while (p_len > 0) {
    ssize_t n = send(p_fd, p, p_len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    p_len -= size_t(n);
  }
  return true;
}

struct Err {
  // Must stay the first member: fail() casts libjpeg's pointer to mgr back to the whole Err.
  struct jpeg_error_mgr mgr;
  jmp_buf jump;
};
// libjpeg's error_exit must not return, and its default ends the process, so this jumps back into
// read_jpeg().
void fail(j_common_ptr p_info) { longjmp(reinterpret_cast<Err*>(p_info->err)->jump, 1); }

}  // namespace

std::vector<unsigned char> frame_of(unsigned p_number, int p_w, int p_h) {
  std::vector<unsigned char> f(size_t(p_w) * size_t(p_h) * 2u);
  for (int y = 0; y < p_h; y++)
    for (int x = 0; x < p_w; x++) {
      // The highest bit is leftmost. At width 640 each bar is 40 pixels: x 0 to 39 show bit 15, x
      // 600 to 639 bit 0. Numbers from 65536 on repeat the pattern.
      int bit = kBits - 1 - x * kBits / p_w;
      unsigned char* px = f.data() + (size_t(y) * size_t(p_w) + size_t(x)) * 2u;
      // Two bytes a pixel: brightness near white or black, then a neutral colour value.
      px[0] = ((p_number >> bit) & 1) ? 235 : 16;
      px[1] = 128;
    }
  return f;
}

bool read_jpeg(const std::string& p_path, int* p_w, int* p_h, std::vector<unsigned char>* p_ycc) {
  FILE* f = fopen(p_path.c_str(), "rb");
  if (!f) return false;
  struct jpeg_decompress_struct d;
  Err err;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = fail;
  // Any libjpeg error below lands here a second time with a nonzero value.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    fclose(f);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  // Has to come after the header is read, which sets the default, and before decompression starts.
  // Brightness is then the first of three bytes.
  d.out_color_space = JCS_YCbCr;
  jpeg_start_decompress(&d);
  *p_w = int(d.output_width);
  *p_h = int(d.output_height);
  p_ycc->assign(size_t(*p_w) * size_t(*p_h) * 3u, 0);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = p_ycc->data() + size_t(d.output_scanline) * size_t(*p_w) * 3u;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  fclose(f);
  return true;
}

// The given size is used only for .yuv files, which carry none themselves; a JPEG brings its own.
// Returns -1 when the file can't be read or a raw file is too short.
long photo_number(const std::string& p_path, int p_w, int p_h) {
  std::vector<unsigned char> px;
  size_t step = 3;
  int w = p_w, h = p_h;
  if (p_path.size() > 4 && p_path.compare(p_path.size() - 4, 4, ".yuv") == 0) {
    FILE* f = fopen(p_path.c_str(), "rb");
    if (!f || w <= 0 || h <= 0) {
      if (f) fclose(f);
      return -1;
    }
    px.resize(size_t(w) * size_t(h) * 2u);
    bool ok = fread(px.data(), 1, px.size(), f) == px.size();
    fclose(f);
    if (!ok) return -1;
    step = 2;
  } else if (!read_jpeg(p_path, &w, &h, &px)) {
    return -1;
  }
  // Middle row: clear of any annotation band at the top or bottom.
  long n = 0;
  for (int b = 0; b < kBits; b++) {
    // Samples the middle of each bar, away from blurred edges: at width 640 x is 20, 60 and so on
    // to 620.
    int x = (2 * b + 1) * w / (2 * kBits);
    unsigned char y = px[(size_t(h / 2) * size_t(w) + size_t(x)) * step];
    n = (n << 1) | (y > 128 ? 1 : 0);
  }
  return n;
}

Camera::Camera(int p_device) {
  if (!pathroot_active()) throw std::runtime_error("simulated camera needs a path root");
  path_ = root_path("/dev/video" + std::to_string(p_device));
  // A socket file left from an earlier run would make bind() fail.
  unlink(path_.c_str());
  listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (listen_ < 0 || path_.size() >= sizeof addr.sun_path) throw std::runtime_error("camera socket: " + path_);
  memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (bind(listen_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 4) != 0)
    throw std::runtime_error("camera bind: " + path_ + ": " + strerror(errno));
  if (pipe(wake_) != 0) throw std::runtime_error("camera pipe");
  // Started last, since run() uses the listener and the wake pipe at once.
  thread_ = std::thread([this] { run(); });
}

Camera::~Camera() {
  // Set before the wake byte, so the woken loop sees it. The descriptors are closed only after the
  // join, when the thread no longer polls them.
  stop_ = true;
  if (write(wake_[1], "x", 1) < 0) {
  }
  thread_.join();
  if (listen_ >= 0) {
    close(listen_);
    unlink(path_.c_str());
  }
  close(wake_[0]);
  close(wake_[1]);
}

void Camera::refuse_open(bool p_on) { refuse_ = p_on; }
void Camera::drop_next_frame() { drop_ = true; }
void Camera::slow_frames(int p_ms) { slow_ms_ = p_ms; }
void Camera::vanish() {
  std::lock_guard<std::mutex> l(mu_);
  // Logged among the requests, so a caller can tell what came before and after it.
  requests_.push_back({std::chrono::steady_clock::now(), "(vanish)"});
  unlink(path_.c_str());
  // The serving thread sees the closed listener and ends every connection.
  shutdown(listen_, SHUT_RDWR);
  if (write(wake_[1], "v", 1) < 0) {
  }
}

std::vector<Request> Camera::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

// Counts by prefix, so "OPEN" matches whatever numbers follow it.
int Camera::count(const std::string& p_word) const {
  std::lock_guard<std::mutex> l(mu_);
  int n = 0;
  for (const Request& r : requests_)
    if (r.line.compare(0, p_word.size(), p_word) == 0) n++;
  return n;
}

void Camera::run() {
  std::vector<int> clients;
  std::vector<std::string> bufs;
  std::vector<std::pair<int, int>> sizes;
  bool gone = false;
  while (!stop_) {
    // Rebuilt each round: the wake pipe, then the listener until the camera vanishes, then the
    // clients in the order of clients, bufs and sizes.
    std::vector<struct pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    if (!gone) fds.push_back({listen_, POLLIN, 0});
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char b[8];
      ssize_t n = read(wake_[0], b, sizeof b);
      if (n > 0 && memchr(b, 'v', size_t(n))) {
        gone = true;
        for (int c : clients) close(c);
        clients.clear();
        bufs.clear();
        sizes.clear();
        streaming_ = false;
        // The poll results of this round belong to descriptors just closed, so a new round must
        // begin.
        continue;
      }
    }
    size_t first = gone ? 1 : 2;
    if (!gone && (fds[1].revents & POLLIN)) {
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        clients.push_back(c);
        bufs.emplace_back();
        sizes.emplace_back(0, 0);
      }
    }
    for (size_t i = 0; i < clients.size(); i++) {
      // A client accepted in this round has no poll entry yet and waits for the next one.
      if (first + i >= fds.size() || !(fds[first + i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char b[256];
      ssize_t n = recv(clients[i], b, sizeof b, 0);
      bool closed = n <= 0;
      // A request may arrive in pieces or several at once, so bytes gather here until a newline
      // completes a line.
      if (n > 0) bufs[i].append(b, size_t(n));
      size_t nl;
      while (!closed && (nl = bufs[i].find('\n')) != std::string::npos) {
        std::string line = bufs[i].substr(0, nl);
        bufs[i].erase(0, nl + 1);
        {
          std::lock_guard<std::mutex> l(mu_);
          requests_.push_back({std::chrono::steady_clock::now(), line});
        }
        std::string reply = "OK\n";
        int c = clients[i];
        if (line.compare(0, 5, "OPEN ") == 0) {
          int type = 0, br = 0, w = 0, h = 0;
          if (refuse_) reply = "ERR refused\n";
          else if (sscanf(line.c_str(), "OPEN %d %d %d %d", &type, &br, &w, &h) != 4 || w <= 0 || h <= 0 ||
                   w > 4096 || h > 4096 || w % 2)
            reply = "ERR bad open\n";
          else
            sizes[i] = {w, h};
        } else if (line == "START") {
          // One flag for the whole camera, not per connection; FRAME does not depend on it.
          streaming_ = true;
        } else if (line == "STOP") {
          streaming_ = false;
        } else if (line == "FRAME") {
          // Clears the flag in the same step, so one order costs one frame. The connection ends
          // without a reply and no frame number is used up.
          if (drop_.exchange(false)) {
            closed = true;
            break;
          }
          if (sizes[i].first == 0) {
            reply = "ERR not open\n";
          } else {
            // This thread serves all clients, so the delay holds up every one of them.
            if (slow_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms_.load()));
            unsigned number = ++frames_;
            std::vector<unsigned char> f = frame_of(number, sizes[i].first, sizes[i].second);
            char head[96];
            snprintf(head, sizeof head, "FRAME %u %d %d %zu\n", number, sizes[i].first, sizes[i].second, f.size());
            if (!send_all(c, head, strlen(head)) || !send_all(c, f.data(), f.size())) closed = true;
            // The header and pixels are the whole answer; going on here skips the OK reply.
            continue;
          }
        } else {
          reply = "ERR unknown request\n";
        }
        if (!send_all(c, reply.data(), reply.size())) closed = true;
      }
      if (closed) {
        close(clients[i]);
        clients.erase(clients.begin() + long(i));
        bufs.erase(bufs.begin() + long(i));
        sizes.erase(sizes.begin() + long(i));
        fds.erase(fds.begin() + long(first + i));
        // The next client has moved into this slot. At index 0 the value wraps, and the loop's
        // increment brings it back to 0.
        i--;
      }
    }
  }
  for (int c : clients) close(c);
}

}  // namespace simcamera
