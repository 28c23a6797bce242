// Runs one simulated reader unit until end of input or "quit".  Commands,
// one a line:
//   fs83:    place user ID | place new SEED | place unknown | place bad |
//            lift | cooperative on|off | status CMD HEX | silent on|off |
//            users | log
//   virdi:   place user ID | place new SEED | lift | report STATUS [ID] |
//            silent on|off | users | log
//   gtm5:    place user ID | place new SEED | lift | cooperative on|off |
//            silent on|off | users | log
//   barcode: code TEXT (a carriage return is added)
//   display: frames
//
//   lumidigm: place known ID | place unknown | place spoof | place latent |
//            lift | speed BAUD | refuse-baud on|off | users | log
//
//   readersim [--root DIR] [--link /dev/ttyS0] [--model fs83|virdi|gtm5|barcode|display|lumidigm]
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

// Returns the exit status itself, so main can end a bad command line with one return; an unknown
// model name also ends with 2.
int usage() {
  std::fprintf(stderr,
               "usage: readersim [--root DIR] [--link /dev/ttyS0] "
               "[--model fs83|virdi|gtm5|barcode|display|lumidigm]\n");
  return 2;
}

// The log branch of each run() picks its overload by unit type. Command bytes outside 0x20 to 0x7E
// show as '.', so control bytes never reach the terminal: 0x41 prints as 'A', 0x05 as '.'.
void show_requests(const simreader::Fs83& p_unit) {
  for (const auto& r : p_unit.requests())
    std::printf("req cmd=0x%02X('%c') p1=%d p2=%d flag=%d%s data=%zu\n", r.cmd,
                r.cmd >= 0x20 && r.cmd < 0x7F ? r.cmd : '.', r.param1, r.param2, r.flag,
                r.checksum_ok ? "" : " BADSUM", r.data.size());
}

void show_requests(const simreader::Virdi& p_unit) {
  for (const auto& r : p_unit.requests())
    std::printf("req cmd=0x%02X('%c') p1=%d p2=%d%s data=%zu\n", r.cmd,
                r.cmd >= 0x20 && r.cmd < 0x7F ? r.cmd : '.', r.param1, r.param2,
                r.checksum_ok ? "" : " BADSUM", r.data.size());
}

// Here data is a flag that tells two kinds of entry apart, not the byte buffer it is in the other
// overloads; the buffer is bytes. A data entry has its size printed, any other its command and
// parameter.
void show_requests(const simreader::Gtm5& p_unit) {
  for (const auto& r : p_unit.requests())
    if (r.data)
      std::printf("req data=%zu%s\n", r.bytes.size(), r.checksum_ok ? "" : " BADSUM");
    else
      std::printf("req cmd=0x%02X param=%u%s\n", r.cmd, r.param, r.checksum_ok ? "" : " BADSUM");
}

// Reads command lines; p_one handles one and returns false for an unknown one.
template <typename Unit, typename Fn>
void loop(Unit& p_unit, Fn p_one) {
  std::string line;
  while (std::getline(std::cin, line)) {
    // Words missing from the line leave their strings empty, which the number conversions in the
    // handlers turn into 0: "place user" acts as "place user 0".
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd >> a >> b;
    if (cmd == "quit") break;
    // Handled before p_one, so the handlers never see "silent". Any word but "on", or none,
    // switches it off. An empty line skips p_one and still gets the baud line below.
    if (cmd == "silent") p_unit.set_silent(a == "on");
    else if (!cmd.empty() && !p_one(cmd, a, b, line)) std::printf("unknown command: %s\n", cmd.c_str());
    // Closes the output of every line except "quit", so a driving program can read up to it to
    // know the command is done. The flush matters when stdout is a pipe, where the text would
    // otherwise sit in the buffer.
    std::printf("line %d baud\n", p_unit.baud());
    std::fflush(stdout);
  }
}

void run(simreader::Virdi& p_unit) {
  loop(p_unit, [&](const std::string& cmd, const std::string& a, const std::string& b, const std::string&) {
    // New fingers for this unit come from the print maker of Fs83, so the same SEED gives the same
    // call there and here. For "report" the first word is the status and the second the ID; with
    // no ID given, 0 is passed.
    if (cmd == "place" && a == "user") p_unit.place_user_finger(uint32_t(std::strtoul(b.c_str(), nullptr, 10)));
    else if (cmd == "place" && a == "new") p_unit.place_finger(simreader::Fs83::print(std::atoi(b.c_str())));
    else if (cmd == "lift") p_unit.lift_finger();
    else if (cmd == "report") p_unit.report(std::atoi(a.c_str()), uint32_t(std::strtoul(b.c_str(), nullptr, 10)));
    else if (cmd == "users") std::printf("users %zu\n", p_unit.user_count());
    else if (cmd == "log") show_requests(p_unit);
    else return false;
    // Every branch that matched ends up here; only the final else returns false, which makes
    // loop() print the unknown command message.
    return true;
  });
}

void run(simreader::Gtm5& p_unit) {
  loop(p_unit, [&](const std::string& cmd, const std::string& a, const std::string& b, const std::string&) {
    if (cmd == "place" && a == "user") p_unit.place_user_finger(uint32_t(std::strtoul(b.c_str(), nullptr, 10)));
    else if (cmd == "place" && a == "new") p_unit.place_finger(simreader::Gtm5::print(std::atoi(b.c_str())));
    else if (cmd == "lift") p_unit.lift_finger();
    else if (cmd == "cooperative") p_unit.set_cooperative(a == "on");
    else if (cmd == "users") std::printf("users %zu\n", p_unit.user_count());
    else if (cmd == "log") show_requests(p_unit);
    else return false;
    return true;
  });
}

void run(simreader::Barcode& p_unit) {
  loop(p_unit, [&](const std::string& cmd, const std::string&, const std::string&, const std::string& line) {
    if (cmd != "code") return false;
    // Works on the whole line, not on the split words, so spaces inside the code survive: for
    // "code AB 12" at starts at 4, moves to 5, and "AB 12" plus the carriage return is written.
    // The first word is known to be "code", so find cannot fail or hit a later match. With no
    // text, at equals the line size, substr gives an empty string and the carriage return goes out
    // alone.
    size_t at = line.find("code") + 4;
    while (at < line.size() && line[at] == ' ') ++at;
    p_unit.write_code(line.substr(at) + "\r");
    return true;
  });
}

void run(simreader::Display& p_unit) {
  loop(p_unit, [&](const std::string& cmd, const std::string&, const std::string&, const std::string&) {
    if (cmd != "frames") return false;
    for (const auto& f : p_unit.frames())
      std::printf("frame %s \"%s\"%s\n", f.gtxc ? "gtxc" : "static", f.text.c_str(),
                  f.checksum_ok ? "" : " BADSUM");
    return true;
  });
}

// Reads its own input instead of using loop(), so a change to the quit, silent, empty line or baud
// line rules there does not reach this unit.
void run(simreader::Fs83& p_unit) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd >> a >> b;
    if (cmd == "quit") break;
    // For "status", CMD must be one character, whose byte value is the command, and HEX is read in
    // base 16: "status M 1F" passes 0x4D and 31. A longer CMD falls through to the unknown command
    // message.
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

// Has a name of its own, so serve in main, which calls run(), cannot take this unit.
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
      // Both calls use the default group 1, so users of other groups are not listed. The
      // dereference of the optional relies on id coming from that same group.
      for (int32_t id : p_unit.users())
        std::printf("user %d record=%zu bytes\n", id, p_unit.record(id)->size());
    } else if (cmd == "log") {
      for (const auto& r : p_unit.requests())
        std::printf("req cmd=0x%02X arg=0x%04X payload=%zu baud=%d\n", r.cmd, r.arg,
                    r.payload.size(), r.baud);
    } else if (!cmd.empty()) {
      std::printf("unknown command: %s\n", cmd.c_str());
    }
    // Shows the unit's own speed beside that of the line, since the two can differ after "speed".
    std::printf("unit %d baud, line %d baud\n", p_unit.speed(), p_unit.baud());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string link = "/dev/ttyS0", model = "fs83";
  // An option counts only when a value follows, which ++i then consumes; a trailing "--model"
  // therefore gets the usage text. The root is set during this loop, before any unit is built, so
  // the order of the options does not matter.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) pathroot_set(argv[++i]);
    else if (std::strcmp(argv[i], "--link") == 0 && i + 1 < argc) link = argv[++i];
    else if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc) model = argv[++i];
    else return usage();
  }
  // The overload of run() is chosen by the type of unit. The ready line is flushed before the
  // first read, so a waiting program learns the link and slave names without having to send
  // anything.
  auto serve = [](auto& unit) {
    std::printf("ready %s -> %s\n", unit.link_path().c_str(), unit.slave_name().c_str());
    std::fflush(stdout);
    run(unit);
    return 0;
  };
  if (model == "fs83") {
    simreader::Fs83 unit(link);
    return serve(unit);
  }
  // Repeats the ready line of serve; the two must keep one format for programs that parse it.
  if (model == "lumidigm") {
    simreader::Lumidigm unit(link);
    std::printf("ready %s -> %s\n", unit.link_path().c_str(), unit.slave_name().c_str());
    std::fflush(stdout);
    run_lumidigm(unit);
    return 0;
  }
  if (model == "virdi") {
    simreader::Virdi unit(link);
    return serve(unit);
  }
  if (model == "gtm5") {
    simreader::Gtm5 unit(link);
    return serve(unit);
  }
  if (model == "barcode") {
    simreader::Barcode unit(link);
    return serve(unit);
  }
  if (model == "display") {
    simreader::Display unit(link);
    return serve(unit);
  }
  // Reached only after the options parsed well, with no unit created.
  std::fprintf(stderr, "readersim: no model \"%s\"\n", model.c_str());
  return 2;
}
