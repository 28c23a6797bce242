// Runs one simulated reader unit until end of input or "quit".  Commands,
// one a line: place user ID | place new SEED | place unknown | place bad |
// lift | cooperative on|off | status CMD HEX | silent on|off | users | log
//
// Model lumidigm: place known ID | place unknown | place spoof | place latent |
// lift | speed BAUD | refuse-baud on|off | users | log
//
//   readersim [--root DIR] [--link /dev/ttyS0] [--model fs83|lumidigm]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/pathroot.h"
#include "simlumidigm.h"
#include "simreader.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: readersim [--root DIR] [--link /dev/ttyS0] [--model fs83|lumidigm]\n");
  return 2;
}

void show_requests(const simreader::Fs83& p_unit) {
  for (const auto& r : p_unit.requests())
    std::printf("req cmd=0x%02X('%c') p1=%d p2=%d flag=%d%s data=%zu\n", r.cmd,
                r.cmd >= 0x20 && r.cmd < 0x7F ? r.cmd : '.', r.param1, r.param2, r.flag,
                r.checksum_ok ? "" : " BADSUM", r.data.size());
}

void run(simreader::Fs83& p_unit) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd >> a >> b;
    if (cmd == "quit") break;
    if (cmd == "place" && a == "user") p_unit.place_user_finger(uint32_t(std::strtoul(b.c_str(), nullptr, 10)));
    else if (cmd == "place" && a == "new") p_unit.place_finger(simreader::Fs83::print(std::atoi(b.c_str())));
    else if (cmd == "place" && a == "unknown") p_unit.place_unknown_finger();
    else if (cmd == "place" && a == "bad") p_unit.place_bad_finger();
    else if (cmd == "lift") p_unit.lift_finger();
    else if (cmd == "cooperative") p_unit.set_cooperative(a == "on");
    else if (cmd == "silent") p_unit.set_silent(a == "on");
    else if (cmd == "status" && a.size() == 1) p_unit.next_status(uint8_t(a[0]), uint8_t(std::strtoul(b.c_str(), nullptr, 16)));
    else if (cmd == "users") {
      for (const auto& u : p_unit.users())
        std::printf("user %u flags=%d template=%zu bytes\n", u.id, u.flags, u.tmpl.size());
    } else if (cmd == "log") {
      show_requests(p_unit);
    } else if (!cmd.empty()) {
      std::printf("unknown command: %s\n", cmd.c_str());
    }
    std::printf("line %d baud\n", p_unit.baud());
    std::fflush(stdout);
  }
}

void run_lumidigm(simreader::Lumidigm& p_unit) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd >> a >> b;
    if (cmd == "quit") break;
    if (cmd == "place" && a == "known") p_unit.place_known(std::atoi(b.c_str()));
    else if (cmd == "place" && a == "unknown") p_unit.place_unknown();
    else if (cmd == "place" && a == "spoof") p_unit.place_spoof();
    else if (cmd == "place" && a == "latent") p_unit.place_latent();
    else if (cmd == "lift") p_unit.lift();
    else if (cmd == "speed") p_unit.set_speed(std::atoi(a.c_str()));
    else if (cmd == "refuse-baud") p_unit.set_refuse_baud_change(a == "on");
    else if (cmd == "silent") p_unit.set_silent(a == "on");
    else if (cmd == "users") {
      for (int32_t id : p_unit.users())
        std::printf("user %d record=%zu bytes\n", id, p_unit.record(id)->size());
    } else if (cmd == "log") {
      for (const auto& r : p_unit.requests())
        std::printf("req cmd=0x%02X arg=0x%04X payload=%zu baud=%d\n", r.cmd, r.arg,
                    r.payload.size(), r.baud);
    } else if (!cmd.empty()) {
      std::printf("unknown command: %s\n", cmd.c_str());
    }
    std::printf("unit %d baud, line %d baud\n", p_unit.speed(), p_unit.baud());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string link = "/dev/ttyS0", model = "fs83";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) pathroot_set(argv[++i]);
    else if (std::strcmp(argv[i], "--link") == 0 && i + 1 < argc) link = argv[++i];
    else if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc) model = argv[++i];
    else return usage();
  }
  if (model == "lumidigm") {
    simreader::Lumidigm unit(link);
    std::printf("ready %s -> %s\n", unit.link_path().c_str(), unit.slave_name().c_str());
    std::fflush(stdout);
    run_lumidigm(unit);
    return 0;
  }
  if (model != "fs83") {
    std::fprintf(stderr, "readersim: no model \"%s\" yet\n", model.c_str());
    return 2;
  }
  simreader::Fs83 unit(link);
  std::printf("ready %s -> %s\n", unit.link_path().c_str(), unit.slave_name().c_str());
  std::fflush(stdout);
  run(unit);
  return 0;
}
