// Lumidigm replies of any shape into the V100 layer and the driver's state
// machines, over a socket pair standing for the USB virtual port.  Byte 0
// picks what the driver is waiting for; the rest is what the unit sends.
// Nothing may be read or written beyond the record's buffers or the image
// buffer (the sanitizers watch them).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libquelt.h"
#include "lumidigm.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "v100.h"

namespace {

int gPeer = -1;

fp_reader* setup() {
  gLog_Error = gLog_Debug = gLog_Verbose = gLog_Kmsg = gLog_Clocking = gLog_ErrKmsg = 0;
  for (int s = 0; s < LOG_SINK_COUNT; ++s) log_set_sink(log_sink(s), nullptr, 0);
  // Files the driver might touch stay in a scratch root.
  if (!pathroot_active()) {
    char dir[] = "/tmp/v100fuzz-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    pathroot_set(dir);
  }
  quelt_set_time_scale(0.001);  // the 2 s USB receive limit becomes 2 ms
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  for (int fd : sv) fcntl(fd, F_SETFL, O_NONBLOCK);
  gPeer = sv[1];
  auto* r = static_cast<fp_reader*>(std::calloc(1, sizeof(fp_reader)));
  r->type = READER_TYPE_LUMIDIGM | READER_MODE_IDENTIFY;
  r->com_port = READER_PORT_USB;
  r->com_handle = sv[0];
  r->firmvermajor = 4;
  return r;
}

void drain(int p_fd) {
  char b[4096];
  while (read(p_fd, b, sizeof b) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p_data, size_t p_size) {
  static fp_reader* r = setup();
  if (p_size < 1) return 0;
  drain(r->com_handle);
  drain(gPeer);
  size_t off = 0;
  while (off < p_size - 1) {
    ssize_t n = write(gPeer, p_data + 1 + off, p_size - 1 - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  r->fnew = r->ferr = 0;
  r->lasttx = 1;
  unsigned char block[V100_COMMAND_BLOCK_SIZE];
  switch (p_data[0] % 10) {
    case 0: v100_get_op_status(r, V100_RECV); break;
    case 1: v100_get_user(r, 57, V100_RECV); break;
    case 2: v100_get_cmd(r, block, V100_RECV); break;
    case 3: v100_cmd_get_gpio(r, V100_RECV); break;
    case 4: std::free(v100_get_image(r, V100_RECV)); break;
    case 5: v100_get_status(r, V100_RECV); break;
    case 6:
      r->enrollmode = 0;
      r->pollmode = 4;
      r->verifycard = p_data[0] & 0x80 ? 812 : 0;
      lumidigm_poll(r);
      break;
    case 7:
      r->enrollmode = 6;
      lumidigm_enroll_poll(r);
      break;
    case 8:
      r->enrollmode = 8;
      r->enrolltype = 1;
      lumidigm_enroll_poll(r);
      break;
    case 9:
      r->enrollmode = 41;
      lumidigm_enroll_poll(r);
      break;
  }
  std::free(r->enroll_image);
  r->enroll_image = nullptr;
  r->enrollmode = 0;
  r->pollmode = 0;
  return 0;
}
