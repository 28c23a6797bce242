/*
 * Finds the vcom devices, opens one without blocking and carries length-prefixed blocks over it in
 * both directions. Opening goes through a process-wide descriptor kept together with the device
 * and inode it was opened on, while sending and receiving use the com_handle of the record they
 * are given. Both directions poll: a transfer that cannot proceed sleeps briefly and tries again,
 * up to a number of attempts when writing and a time limit when reading. A received block leaves
 * its length in the record's bufferplace.
 */
#include "vcusb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "funcs.h"
#include "platform/log.h"
#include "platform/pathroot.h"

namespace {

constexpr int64_t kPauseUs = 100;
constexpr int64_t kRecvLimitMs = 2000;
constexpr int kWriteAttempts = 2;

// The one USB descriptor of the process, kept so that opening again reuses
// its number rather than leaking a descriptor per unit created.
int gUsbHandle = -1;
// Device and inode of the file last opened here. A descriptor number alone proves nothing, since
// once closed it can be handed out again for an unrelated file.
dev_t gUsbDev = 0;
ino_t gUsbIno = 0;

// Also false when p_fd is no longer open, because fstat then fails.
bool same_file(int p_fd, dev_t p_dev, ino_t p_ino) {
  struct stat st;
  return fstat(p_fd, &st) == 0 && st.st_dev == p_dev && st.st_ino == p_ino;
}

// Digits only, so "vcom" alone or "vcomx1" are not taken for devices.
bool parse_number(const char* p_text, int32_t* p_out) {
  size_t n = std::strlen(p_text);
  // Six digits at most keep the value at 999999 or below, so the int32_t arithmetic cannot
  // overflow.
  if (n == 0 || n > 6) return false;
  int32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p_text[i] < '0' || p_text[i] > '9') return false;
    v = v * 10 + (p_text[i] - '0');
  }
  *p_out = v;
  return true;
}

// Writes p_len bytes in at most kWriteAttempts tries: 1 done, 0 incomplete,
// -1 write error.
int write_all(int p_fd, const unsigned char* p_bytes, size_t p_len) {
  size_t done = 0;
  // A short write uses up an attempt just as a refused one does; the second try continues at the
  // first unsent byte.
  for (int attempt = 0; attempt < kWriteAttempts && done < p_len; ++attempt) {
    if (attempt > 0) funcs_sleep_us(kPauseUs);
    ssize_t n = write(p_fd, p_bytes + done, p_len - done);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      log_errorfx("vcusb_send", "write error handle %d, errno %d\n", p_fd, errno);
      return -1;
    }
    done += size_t(n);
  }
  return done == p_len ? 1 : 0;
}

// Reads exactly p_len bytes (into p_dest when given, else dropped) before
// the scaled limit; true when complete.
bool read_exact(fp_reader* p_reader, unsigned char* p_dest, size_t p_len, bool p_count) {
  // One limit covers the whole block and does not restart when some bytes arrive.
  int64_t end = funcs_now_ms() + funcs_scaled_ms(kRecvLimitMs);
  size_t got = 0;
  unsigned char scratch[256];
  while (got < p_len) {
    size_t want = p_len - got;
    unsigned char* into = p_dest ? p_dest + got : scratch;
    // Dropped data passes through scratch in pieces, so a block of any announced length can be
    // drained without allocating.
    if (!p_dest && want > sizeof scratch) want = sizeof scratch;
    ssize_t n = read(p_reader->com_handle, into, want);
    if (n > 0) {
      got += size_t(n);
      if (p_count) p_reader->bufferplace = int32_t(got);
      if (got == p_len) break;
    }
    // End of data and read errors, EAGAIN included, are handled alike: polling goes on until the
    // limit. The test follows the read, so at least one read is made for a nonzero length.
    if (funcs_now_ms() >= end) return false;
    funcs_sleep_us(kPauseUs);
  }
  return true;
}

uint32_t get_le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

extern "C" int32_t vcusb_get_dev(int32_t* p_devices) {
  std::string dir = root_path("/dev");
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int32_t count = 0;
  // Entries come in directory order, not by number: with vcom0 and vcom1 present, either may be
  // stored first, and vcusb_init opens that one.
  while (count < VCUSB_MAX_DEVICES) {
    struct dirent* e = readdir(d);
    if (!e) break;
    if (std::strncmp(e->d_name, "vcom", 4) != 0) continue;
    int32_t number = 0;
    if (!parse_number(e->d_name + 4, &number)) {
      log_verbosefx(__func__, "skipping %s: no device number\n", e->d_name);
      continue;
    }
    // A null p_devices just counts.
    if (p_devices) p_devices[count] = number;
    ++count;
    log_verbosefx(__func__, "%s\n", e->d_name);
  }
  closedir(d);
  return count;
}

extern "C" int32_t vcusb_init(void) {
  int32_t devices[VCUSB_MAX_DEVICES] = {0, 0};
  int32_t count = vcusb_get_dev(devices);
  log_kmsgfx(__func__, "amt %d\n", count);
  if (count <= 0) return -1;
  std::string path = root_path("/dev/vcom" + std::to_string(devices[0]));
  log_verbosefx(__func__, "dev %s\n", path.c_str());
  // O_NONBLOCK is what lets read_exact enforce its limit; a blocking read could hold the caller
  // indefinitely.
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
  log_verbosefx(__func__, "result %d %d\n", fd, fd < 0 ? errno : 0);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  // The held descriptor already refers to this very device, so the new one is surplus.
  if (gUsbHandle >= 0 && same_file(gUsbHandle, st.st_dev, st.st_ino)) {
    close(fd);
    return gUsbHandle;
  }
  // The held number is still ours but the device node has changed. dup2 puts the new device under
  // the old number, so records that stored it in com_handle keep working. If the number now
  // belongs to some other file, it is left alone and the new descriptor is adopted.
  if (gUsbHandle >= 0 && same_file(gUsbHandle, gUsbDev, gUsbIno)) {
    if (dup2(fd, gUsbHandle) < 0) {
      close(fd);
      return -1;
    }
    close(fd);
    fd = gUsbHandle;
  }
  gUsbHandle = fd;
  gUsbDev = st.st_dev;
  gUsbIno = st.st_ino;
  return fd;
}

extern "C" int32_t vcusb_send(fp_reader* p_reader, const unsigned char* v100_packet,
                              int32_t v100_len) {
  if (!p_reader || v100_len < 0 || (v100_len > 0 && !v100_packet)) return -1;
  unsigned char header[sizeof(usbcb_t)];
  // Fields are written byte by byte, which keeps the header little-endian on any host. A length of
  // 500 (0x1F4) goes out as F4 01 00 00.
  put_le32(header, 0);
  put_le32(header + 4, 0);
  put_le32(header + 8, uint32_t(v100_len));
  if (write_all(p_reader->com_handle, header, sizeof header) != 1) return -1;
  if (v100_len > 0 && write_all(p_reader->com_handle, v100_packet, size_t(v100_len)) != 1)
    return -2;
  return 0;
}

extern "C" int32_t vcusb_recv_into(fp_reader* p_reader, unsigned char* p_buffer,
                                   int32_t p_capacity) {
  if (!p_reader || !p_buffer || p_capacity < 0) return -3;
  unsigned char header[sizeof(usbcb_t)];
  if (!read_exact(p_reader, header, sizeof header, false)) return -3;
  uint32_t count = get_le32(header + 8);
  p_reader->bufferplace = 0;
  // The unsigned comparison also catches counts of 0x80000000 and above, which would turn negative
  // as int32_t.
  if (count > uint32_t(p_capacity)) {
    log_errorfx(__func__, "USB block of %u bytes exceeds the buffer of %d, dropped\n", count,
                p_capacity);
    // Draining leaves the stream at the next block's header; otherwise the leftover data would be
    // read as one. The result is -4 whether or not the drain completes.
    read_exact(p_reader, nullptr, count, false);
    return -4;
  }
  if (!read_exact(p_reader, p_buffer, count, true)) return -4;
  p_reader->bufferplace = int32_t(count);
  return 0;
}

extern "C" int32_t vcusb_recv(fp_reader* p_reader, unsigned char* p_buffer) {
  return vcusb_recv_into(p_reader, p_buffer, QUELT_BUFFER_SIZE);
}

// Overwrites the record's buffer and bufferplace. With nothing pending it waits out the receive
// limit and returns -3.
extern "C" int32_t vcusb_cancel_incoming(fp_reader* p_reader) {
  if (!p_reader) return -3;
  return vcusb_recv(p_reader, p_reader->buffer);
}

extern "C" void vcusb_close(void) {
  // The identity check keeps this from closing a descriptor that was closed elsewhere and whose
  // number now serves another file.
  if (gUsbHandle >= 0 && same_file(gUsbHandle, gUsbDev, gUsbIno)) close(gUsbHandle);
  gUsbHandle = -1;
}
