/*
 * Opens serial ports in raw mode, remembers the settings found, and puts them back on close or at
 * process exit. com_ports holds one entry per port, with the stored speed, the descriptor and the
 * identity of the device behind it. com_set_baud_rate only stores a speed, and com_init applies
 * it, so a change takes effect at the next com_init. Before a stored descriptor is restored,
 * replaced or closed, its device identity is compared with the one recorded at opening. The USB
 * port is handed to vcusb_init and has no entry here.
 */
#include "comport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libquelt.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/timebase.h"
#include "vcusb.h"

namespace {

struct SpeedRow {
  int32_t baud;
  speed_t code;
};
constexpr SpeedRow kSpeeds[] = {{4800, B4800},   {9600, B9600},   {19200, B19200},
                                {38400, B38400}, {57600, B57600}, {115200, B115200}};

// One entry per serial port 0..6.  The device identity guards the restore
// at exit: a descriptor number that was closed behind our back and now
// names another file is left alone.
struct PortEntry {
  // Stays across com_close, so a port opened again keeps its chosen speed.
  speed_t baud = B115200;
  int handle = -1;
  // True only while oldtio holds settings that were really read from the device.
  bool saved = false;
  struct termios oldtio {};
  dev_t dev = 0;
  ino_t ino = 0;
};
PortEntry com_ports[COM_PORT_COUNT];
bool gCleanupRegistered = false;

bool valid_port(int32_t p_port) { return p_port >= 0 && p_port < COM_PORT_COUNT; }

// A closed descriptor makes fstat fail, which counts as not the same file.
bool same_file(int p_fd, dev_t p_dev, ino_t p_ino) {
  struct stat st;
  return fstat(p_fd, &st) == 0 && st.st_dev == p_dev && st.st_ino == p_ino;
}

void apply_raw(int p_fd, speed_t p_speed) {
  struct termios tio;
  // Starting from zero turns off echo, line editing, signals and character translation, so binary
  // bytes pass unchanged.
  std::memset(&tio, 0, sizeof tio);
  tio.c_cflag = p_speed | CS8 | CREAD | CLOCAL;
  cfsetispeed(&tio, p_speed);
  cfsetospeed(&tio, p_speed);
  // With VMIN and VTIME both 0 a read returns at once, with 0 bytes when nothing has arrived; the
  // readers' polling relies on this.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  // TCSAFLUSH also throws away input received but not yet read.
  if (tcsetattr(p_fd, TCSAFLUSH, &tio) != 0)
    log_errorfx(__func__, "Unable to set line settings on handle %d, errno %d\n", p_fd, errno);
}

void restore(PortEntry& p_entry) {
  if (p_entry.saved && same_file(p_entry.handle, p_entry.dev, p_entry.ino))
    tcsetattr(p_entry.handle, TCSANOW, &p_entry.oldtio);
}

}  // namespace

extern "C" int32_t com_get_baud_rate(int32_t p_port) {
  if (!valid_port(p_port)) return 4800;
  for (const auto& row : kSpeeds)
    if (row.code == com_ports[p_port].baud) return row.baud;
  return 4800;
}

extern "C" int32_t com_set_baud_rate(int32_t p_port, int32_t p_baud) {
  if (!valid_port(p_port)) {
    log_errorfx(__func__, "Com Port not opened, port number %d invalid or USB (64).\n", p_port);
    return -1;
  }
  // Stays 0 for a speed missing from kSpeeds, and the stored speed is then unchanged.
  int32_t result = 0;
  for (const auto& row : kSpeeds) {
    if (row.baud == p_baud) {
      com_ports[p_port].baud = row.code;
      result = 1;
      break;
    }
  }
  log_verbosefx(__func__, "COM: Set port %d to %d baud rate \n", p_port, com_get_baud_rate(p_port));
  return result;
}

extern "C" void com_cleanup(void) {
  for (auto& entry : com_ports) {
    if (entry.handle < 0) continue;
    // A number that now names another file is neither restored nor closed, only forgotten.
    if (same_file(entry.handle, entry.dev, entry.ino)) {
      restore(entry);
      close(entry.handle);
    }
    entry.handle = -1;
    entry.saved = false;
  }
}

extern "C" int32_t com_init(int32_t p_port) {
  if (p_port == READER_PORT_USB) return vcusb_init();
  if (!valid_port(p_port)) {
    log_errorfx(__func__, "Com Port not opened, port number %d invalid \n", p_port);
    return -1;
  }
  std::string path = root_path("/dev/ttyS" + std::to_string(p_port));
  log_verbosefx(__func__, "Opening %s for Serial reader\n", path.c_str());
  // O_NONBLOCK keeps open from waiting for a carrier signal; O_NOCTTY keeps the port from becoming
  // the controlling terminal.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    log_errorfx(__func__, "Error Opening %s \n", path.c_str());
    return -2;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    log_errorfx(__func__, "Error Opening %s \n", path.c_str());
    close(fd);
    return -2;
  }
  PortEntry& entry = com_ports[p_port];
  // Saving the settings again here would replace the ones found at first with our own raw mode.
  if (entry.handle >= 0 && same_file(entry.handle, st.st_dev, st.st_ino)) {
    // Already ours: keep the descriptor and the settings found at first opening.
    close(fd);
    fd = entry.handle;
  } else {
    if (entry.handle >= 0 && same_file(entry.handle, entry.dev, entry.ino)) {
      // Another device now answers to this path: the old descriptor number
      // stays valid for any record still holding it, but names the new device.
      restore(entry);
      // restore has to come first, because dup2 closes the old device under that number.
      if (dup2(fd, entry.handle) < 0) {
        log_errorfx(__func__, "Error Opening %s \n", path.c_str());
        close(fd);
        return -2;
      }
      close(fd);
      fd = entry.handle;
    }
    entry.handle = fd;
    entry.dev = st.st_dev;
    entry.ino = st.st_ino;
    // If the settings cannot be read, saved is false and restore later leaves the line alone.
    entry.saved = tcgetattr(fd, &entry.oldtio) == 0;
  }
  log_verbosefx(__func__, "%s opened successfully: handle=%d \n", path.c_str(), fd);
  // Clears O_NONBLOCK now that the port is open. Reads still return at once through VMIN and
  // VTIME, while writes may wait.
  fcntl(fd, F_SETFL, 0);
  // Runs for a port that was already open too, which is how a new baud rate reaches it.
  apply_raw(fd, entry.baud);
  if (!gCleanupRegistered) {
    gCleanupRegistered = true;
    std::atexit(com_cleanup);
  }
  return fd;
}

extern "C" void com_close(int32_t p_port) {
  if (!valid_port(p_port)) return;
  PortEntry& entry = com_ports[p_port];
  if (entry.handle < 0) return;
  int result = -1;
  if (same_file(entry.handle, entry.dev, entry.ino)) {
    restore(entry);
    result = close(entry.handle);
  }
  // Result -1 is also logged when the descriptor was no longer ours and close was not called.
  log_verbosefx(__func__, "Close result %d\n", result);
  entry.handle = -1;
  entry.saved = false;
}

extern "C" void com_display_com(int32_t p_port) {
  if (!valid_port(p_port) || com_ports[p_port].handle < 0) return;
  int fd = com_ports[p_port].handle;
  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) return;
  log_verbosefx(__func__, "C:%X I:%X O:%X L:%X\n", unsigned(tio.c_cflag), unsigned(tio.c_iflag),
                unsigned(tio.c_oflag), unsigned(tio.c_lflag));
  log_verbosefx(__func__, "CS %X CL %X CR %X PO %X\n", unsigned(tio.c_cflag & CSIZE),
                unsigned(tio.c_cflag & CLOCAL), unsigned(tio.c_cflag & CREAD),
                unsigned(tio.c_cflag & PARODD));
  int fl = fcntl(fd, F_GETFL);
  log_verbosefx(__func__, "old %X  %X %X\n", unsigned(fl), unsigned(fl & O_NONBLOCK),
                unsigned(O_NONBLOCK));
  log_verbosefx(__func__, "T%d M%d\n", int(tio.c_cc[VTIME]), int(tio.c_cc[VMIN]));
}

extern "C" int32_t time_elapsed(const struct timeval* p_time, int32_t p_timeout) {
  // No start time counts as elapsed.
  if (!p_time) return 1;
  int64_t now = timebase_mono_us();
  int64_t now_s = now / 1000000, now_us = now % 1000000;
  // The microsecond part may be negative: from 10.9 s to 12.1 s gives 2000 - 800 = 1200 ms. p_time
  // must come from the same monotonic clock. Exactly p_timeout ms is not yet elapsed.
  int64_t ms = (now_s - int64_t(p_time->tv_sec)) * 1000 + (now_us - int64_t(p_time->tv_usec)) / 1000;
  return ms > p_timeout ? 1 : 0;
}
