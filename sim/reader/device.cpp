/*
 * Gives a simulated serial unit a pseudo-terminal and a worker thread that reads what the host
 * sends, passes it to on_bytes and writes the queued replies back. Entries join out_ under mu_;
 * the worker takes them one at a time and does its sleeping and writing with the lock released.
 * Setters arm effects that send_reply folds into a later reply. A derived class calls start() in
 * its own constructor and stop() in its own destructor, because the worker calls on_bytes and the
 * derived members must be alive while it runs.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/pathroot.h"
#include "simreader.h"

namespace simreader {

namespace {

// Raw mode stops the terminal layer from echoing bytes or translating them, such as 0x0D into
// 0x0A, which would damage binary packets.
void make_raw(int p_fd) {
  struct termios t;
  if (tcgetattr(p_fd, &t) != 0) return;
  cfmakeraw(&t);
  tcsetattr(p_fd, TCSANOW, &t);
}

void sleep_ms(int p_ms) {
  if (p_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(p_ms));
}

}  // namespace

Device::Device(const std::string& p_link_abs) {
  // Without a test root the link would replace the machine's own device.
  if (!p_link_abs.empty() && !pathroot_active())
    throw std::runtime_error("simulated unit needs a path root for " + p_link_abs);
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
    throw std::runtime_error("posix_openpt failed");
  slave_ = ptsname(master_);
  make_raw(master_);
  // Keeping a slave descriptor open means the master sees no hangup when the host closes the port,
  // so the unit survives a reconnect.
  slave_keep_ = open(slave_.c_str(), O_RDWR | O_NOCTTY);
  if (slave_keep_ >= 0) make_raw(slave_keep_);
  // Non-blocking writes let write_all notice stop_ even when the host has stopped reading and the
  // terminal buffer is full.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  if (pipe(wake_) != 0) throw std::runtime_error("pipe failed");
  if (!p_link_abs.empty()) {
    link_ = root_path(p_link_abs);
    std::filesystem::create_directories(std::filesystem::path(link_).parent_path());
    unlink(link_.c_str());
    if (symlink(slave_.c_str(), link_.c_str()) != 0) throw std::runtime_error("symlink " + link_);
  }
}

Device::~Device() {
  stop();
  // Another unit may have taken the link over meanwhile.
  char target[256];
  // readlink adds no terminator, so the string below is built from the returned length. Without a
  // link the -1 skips the removal.
  ssize_t n = link_.empty() ? -1 : readlink(link_.c_str(), target, sizeof target - 1);
  if (n > 0 && std::string(target, size_t(n)) == slave_) unlink(link_.c_str());
  for (int fd : {wake_[0], wake_[1], slave_keep_, master_})
    if (fd >= 0) close(fd);
}

void Device::start() { thread_ = std::thread([this] { run(); }); }

void Device::stop() {
  // After the first join the thread is no longer joinable, so the second call, from ~Device, does
  // nothing.
  if (!thread_.joinable()) return;
  stop_ = true;
  char c = 1;
  // The byte ends a waiting poll at once instead of after its timeout.
  ssize_t ignored = write(wake_[1], &c, 1);
  (void)ignored;
  thread_.join();
}

struct termios Device::line() const {
  struct termios t {};
  tcgetattr(master_, &t);
  return t;
}

// Reports the speed set on the terminal, or 0 for a rate outside this table.
int Device::baud() const {
  struct termios t = line();
  switch (cfgetospeed(&t)) {
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
  }
}

void Device::set_silent(bool p_on) {
  std::lock_guard<std::mutex> lock(mu_);
  silent_ = p_on;
}

void Device::silence_next(int p_count) {
  std::lock_guard<std::mutex> lock(mu_);
  silence_count_ = p_count;
}

void Device::delay_next(int p_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ms_ = p_ms;
}

void Device::split_next(std::vector<size_t> p_pieces, int p_gap_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  // Pieces are lengths. A 10-byte reply with {3, 4} goes out as 3, 4 and then the remaining 3
  // bytes.
  pieces_ = std::move(p_pieces);
  gap_ms_ = p_gap_ms;
}

void Device::corrupt_next() {
  std::lock_guard<std::mutex> lock(mu_);
  corrupt_ = true;
}

void Device::mangle_next(std::function<void(Bytes&)> p_fn) {
  std::lock_guard<std::mutex> lock(mu_);
  mangle_ = std::move(p_fn);
}

void Device::set_streaming(bool p_on) { streaming_ = p_on; }

// Queues bytes directly, so silence, corruption, delay and splitting don't touch them.
void Device::inject(const Bytes& p_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  Outgoing o;
  o.bytes = p_bytes;
  out_.push_back(std::move(o));
  char c = 1;
  ssize_t ignored = write(wake_[1], &c, 1);
  (void)ignored;
}

size_t Device::bytes_received() const { return received_; }

// Called with mu_ held (from on_bytes).
void Device::send_reply(Bytes p_reply) {
  // A swallowed reply returns before the other effects are used, so they stay armed for the first
  // reply that is really sent.
  if (silent_) return;
  if (silence_count_ > 0) {
    --silence_count_;
    return;
  }
  if (corrupt_) {
    corrupt(p_reply);
    corrupt_ = false;
  }
  if (mangle_) {
    mangle_(p_reply);
    mangle_ = nullptr;
  }
  Outgoing o;
  o.bytes = std::move(p_reply);
  o.delay_ms = delay_ms_;
  o.pieces = std::move(pieces_);
  o.gap_ms = gap_ms_;
  delay_ms_ = 0;
  // A moved-from vector has no guaranteed content, so it is cleared to keep the split from
  // reaching the next reply.
  pieces_.clear();
  gap_ms_ = 0;
  out_.push_back(std::move(o));
}

// Called with mu_ held.
void Device::send_later(Bytes p_bytes, int p_ms) {
  Outgoing o;
  o.bytes = std::move(p_bytes);
  o.delay_ms = p_ms;
  out_.push_back(std::move(o));
}

void Device::write_all(const uint8_t* p_bytes, size_t p_len) {
  size_t done = 0;
  while (done < p_len && !stop_) {
    ssize_t n = ::write(master_, p_bytes + done, p_len - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    // A full buffer or an interrupted call is retried after a wait of up to 20 ms; another error
    // drops the rest.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    struct pollfd pfd = {master_, POLLOUT, 0};
    poll(&pfd, 1, 20);
  }
}

void Device::run() {
  uint8_t filler[64];
  std::memset(filler, 0x55, sizeof filler);
  uint8_t buf[4096];
  while (!stop_) {
    struct pollfd pfd[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (streaming_) pfd[0].events |= POLLOUT;
    int rc = poll(pfd, 2, streaming_ ? 1 : 50);
    if (rc < 0 && errno != EINTR) break;
    if (pfd[1].revents & POLLIN) {
      char drop[64];
      ssize_t ignored = read(wake_[0], drop, sizeof drop);
      (void)ignored;
    }
    if (pfd[0].revents & POLLIN) {
      ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) {
        received_ += size_t(n);
        on_bytes(buf, size_t(n));
      }
    }
    if (streaming_ && (pfd[0].revents & POLLOUT)) {
      ssize_t ignored = ::write(master_, filler, sizeof filler);
      (void)ignored;
    }
    for (;;) {
      Outgoing o;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (out_.empty()) break;
        o = std::move(out_.front());
        out_.pop_front();
      }
      // Delays run on the worker itself, so they also hold back later entries and the reading of
      // input.
      sleep_ms(o.delay_ms);
      if (o.pieces.empty()) {
        write_all(o.bytes.data(), o.bytes.size());
        continue;
      }
      size_t off = 0;
      for (size_t piece : o.pieces) {
        if (off >= o.bytes.size() || stop_) break;
        size_t n = std::min(piece, o.bytes.size() - off);
        write_all(o.bytes.data() + off, n);
        off += n;
        sleep_ms(o.gap_ms);
      }
      if (off < o.bytes.size()) write_all(o.bytes.data() + off, o.bytes.size() - off);
    }
  }
}

}  // namespace simreader
