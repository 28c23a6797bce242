// Runs one simulated GSM modem until end of input or "quit".  Commands, one
// a line: signal N | mode N | balance TEXT | power on|off | silent on|off |
// garbage on|off | babble on|off | fail FINAL | urc LINE | hangup | log | books
//
//   modemsim [--root DIR] [--link /dev/ttyUSB2]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/pathroot.h"
#include "simmodem.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: modemsim [--root DIR] [--link /dev/ttyUSB2]\n");
  return 2;
}

// Handles commands until end of input or "quit". Each other line, even an empty or unknown one,
// ends with a power and baud line, which a driving program can wait for before it sends more.
void run(simmodem::Modem& p_modem) {
  std::string line;
  while (std::getline(std::cin, line)) {
    size_t sp = line.find(' ');
    // "balance Data 5MB" splits at the first space into "balance" and "Data 5MB". Without a space,
    // substr takes the whole line and arg stays empty.
    std::string cmd = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "quit") break;
    // atoi turns a missing or non-numeric argument into 0, and the switches below take only the
    // exact word "on" as on.
    if (cmd == "signal") p_modem.set_signal(std::atoi(arg.c_str()));
    else if (cmd == "mode") p_modem.set_mode(std::atoi(arg.c_str()));
    else if (cmd == "balance") p_modem.set_balance(arg);
    else if (cmd == "power") p_modem.set_powered(arg == "on");
    else if (cmd == "silent") p_modem.set_silent(arg == "on");
    else if (cmd == "garbage") p_modem.set_garbage(arg == "on");
    else if (cmd == "babble") p_modem.set_babble(arg == "on");
    else if (cmd == "fail") p_modem.fail_next(arg);
    else if (cmd == "urc") p_modem.urc(arg);
    else if (cmd == "hangup") p_modem.hang_up();
    else if (cmd == "log") {
      for (const auto& c : p_modem.commands()) std::printf("cmd %s\n", c.c_str());
    } else if (cmd == "books") {
      for (const auto& [name, book] : p_modem.phone_books())
        for (const auto& [i, e] : book)
          std::printf("%s %d \"%s\" %d \"%s\"\n", name.c_str(), i, e.number.c_str(), e.type,
                      e.text.c_str());
    } else if (!cmd.empty()) {
      std::printf("unknown command: %s\n", cmd.c_str());
    }
    std::printf("power %s baud %d\n", p_modem.powered() ? "on" : "off", p_modem.baud());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, link = "/dev/ttyUSB2";
  for (int i = 1; i < argc; ++i) {
    // An option given last without its value matches neither branch and ends in usage().
    if (!std::strcmp(argv[i], "--root") && i + 1 < argc) root = argv[++i];
    else if (!std::strcmp(argv[i], "--link") && i + 1 < argc) link = argv[++i];
    else return usage();
  }
  // Must come before the modem is built, because its constructor resolves the link path under this
  // root.
  if (!root.empty()) pathroot_set(root.c_str());
  if (!pathroot_active()) {
    std::fprintf(stderr, "modemsim: a root (--root or ATTN_ROOT) is needed\n");
    return 2;
  }
  try {
    // The modem lives only inside this block, so its destructor has joined the worker thread
    // before main returns.
    simmodem::Modem modem(link);
    std::printf("modem on %s (%s)\n", modem.link_path().c_str(), modem.slave_name().c_str());
    std::fflush(stdout);
    run(modem);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "modemsim: %s\n", e.what());
    return 1;
  }
  return 0;
}
