// A simulated camera: a frame server on a Unix-domain socket at
// ROOT/dev/videoN, speaking the camera layer's line protocol (OPEN, START,
// STOP, FRAME).  A node path needs a path root (the constructor throws
// without one, so the machine's own devices are never touched).
//
// Each frame is YUYV at the size the client opened with and carries its
// number (counted from 1 over the camera's life) as 16 vertical bands, most
// significant bit on the left, white for 1 and black for 0: photo_number()
// reads it back from a JPEG or raw photo.
#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simcamera {

struct Request {
  std::chrono::steady_clock::time_point at;
  std::string line;  // without its line end
};

class Camera {
 public:
  explicit Camera(int p_device = 0);
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  const std::string& node_path() const { return path_; }

  // Knobs.
  void refuse_open(bool p_on);     // OPEN answers ERR
  void drop_next_frame();          // close the connection at the next FRAME
  void vanish();                   // node removed, connections closed
  void slow_frames(int p_ms);      // each frame answered after p_ms

  std::vector<Request> requests() const;
  int count(const std::string& p_word) const;  // requests beginning with p_word
  unsigned frames_sent() const { return frames_.load(); }
  bool streaming() const { return streaming_.load(); }

 private:
  void run();
  void serve(int p_fd);

  std::string path_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refuse_{false};
  std::atomic<bool> drop_{false};
  std::atomic<int> slow_ms_{0};
  std::atomic<unsigned> frames_{0};
  std::atomic<bool> streaming_{false};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

// One frame of w x h YUYV bytes carrying p_number.
std::vector<unsigned char> frame_of(unsigned p_number, int p_w, int p_h);
// The number a photo file carries (JPEG, or raw YUYV of p_w x p_h when the
// name ends in ".yuv"); -1 when it cannot be read.
long photo_number(const std::string& p_path, int p_w = 0, int p_h = 0);
// Width, height and Y, Cb, Cr pixels of a JPEG file; false when unreadable.
bool read_jpeg(const std::string& p_path, int* p_w, int* p_h, std::vector<unsigned char>* p_ycc);

}  // namespace simcamera
