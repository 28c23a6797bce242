// Runs one simulated camera until end of input or "quit".  Commands, one a
// line: refuse on|off | drop | slow MS | vanish | log
//
//   camsim [--root DIR] [--device N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/pathroot.h"
#include "simcamera.h"

// Turns each line of standard input into a call on one Camera, which serves its clients from its
// own thread meanwhile. The path root must be set before the camera is built, because the
// constructor throws without one. A status line follows each command except quit and is flushed,
// so a program driving this through a pipe can wait for it.
int main(int argc, char** argv) {
  int device = 0;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) pathroot_set(argv[++i]);
    else if (std::strcmp(argv[i], "--device") == 0 && i + 1 < argc) device = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: camsim [--root DIR] [--device N]\n");
      return 2;
    }
  }
  if (!pathroot_active()) {
    std::fprintf(stderr, "camsim: needs a root (--root DIR or ATTN_ROOT)\n");
    return 2;
  }
  simcamera::Camera cam(device);
  std::printf("camera at %s\n", cam.node_path().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    size_t sp = line.find(' ');
    // Without a space the whole line is the command and the argument is empty; "slow 250" splits
    // into "slow" and "250".
    std::string cmd = line.substr(0, sp), arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "quit") break;
    if (cmd == "refuse") cam.refuse_open(arg == "on");
    else if (cmd == "drop") cam.drop_next_frame();
    else if (cmd == "slow") cam.slow_frames(std::atoi(arg.c_str()));
    else if (cmd == "vanish") cam.vanish();
    else if (cmd == "log") {
      for (const auto& r : cam.requests()) std::printf("req %s\n", r.line.c_str());
    } else if (!cmd.empty()) std::printf("unknown command: %s\n", cmd.c_str());
    std::printf("frames %u streaming %d\n", cam.frames_sent(), cam.streaming() ? 1 : 0);
    std::fflush(stdout);
  }
  return 0;
}
