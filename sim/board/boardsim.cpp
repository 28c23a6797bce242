// boardsim: simulated daughterboards on a pseudo-terminal, for watching the
// terminal program in a terminal window.  See --help.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/pathroot.h"
#include "simboard.h"

namespace {

const char kHelp[] =
    "Usage: boardsim [options]\n"
    "Plays up to four daughterboards on the RS-485 bus of the terminal program.\n"
    "The bus is a pseudo-terminal linked at ROOT/dev/ttyS2 and the request-to-talk\n"
    "lines are the files ROOT/sys/class/gpio/pioC0..C4/value (ROOT from --root or\n"
    "ATTN_ROOT; start boardsim before the terminal program, with the same root).\n"
    "\n"
    "Options:\n"
    "  --root DIR              path root (default: ATTN_ROOT)\n"
    "  --port PATH             bus device path under the root (default /dev/ttyS2)\n"
    "  --board SERIAL[:ADDR[:WxH]]\n"
    "                          add a board (up to four); ADDR 1-4 starts it addressed,\n"
    "                          0 or none starts it without an address; WxH display size\n"
    "                          (default 20x4).  Without --board one board, serial 4660.\n"
    "  --legacy-cards          send cards as commands C/D/E instead of W\n"
    "  --serial-delay MS       gap between unaddressed boards' serial replies (100)\n"
    "  --packets               print every packet on the bus\n"
    "  --help                  this text\n"
    "\n"
    "Commands on standard input (B = board 1-4 in the order given):\n"
    "  card B R NUMBER [BITS]  present card NUMBER on reader R (1-3); BITS card bits\n"
    "                          (default 24, a 26-bit card with its two parity bits)\n"
    "  key B KEYS              press keys, e.g. key 1 123#  (in number mode the digits\n"
    "                          are sent as one number on #; * clears)\n"
    "  type B NUMBER           type a whole number and send it\n"
    "  din B VALUE             set the digital inputs (decimal or 0x..) and report them\n"
    "  shutdown B              ask the terminal to shut down\n"
    "  silent B on|off         ignore (or answer again) permission to talk\n"
    "  badcrc B                send the next reply with a wrong CRC\n"
    "  raw B HEX...            answer the next grant with these bytes, e.g. raw 1 FF 81 21 20 B5\n"
    "  reboot B                power-cycle the board (it loses its address)\n"
    "  show                    print every board\n"
    "  packets on|off          print every packet on the bus\n"
    "  quit                    end\n";

struct BoardArg {
  unsigned serial = 4660;
  int addr = 0, w = 20, h = 4;
};

bool parse_board(const char* p_text, BoardArg& p_out) {
  unsigned serial = 0;
  int addr = 0, w = 20, h = 4;
  int n = std::sscanf(p_text, "%u:%d:%dx%d", &serial, &addr, &w, &h);
  if (n < 1 || serial > 0xFFFF || addr < 0 || addr > 4 || w < 1 || w > 40 || h < 1 || h > 4) return false;
  p_out = {serial, addr, w, h};
  return true;
}

int board_index(simboard::Bus& p_bus, int p_count, const std::string& p_word) {
  int b = std::atoi(p_word.c_str());
  if (b < 1 || b > p_count) {
    std::printf("no board %s (1-%d)\n", p_word.c_str(), p_count);
    return -1;
  }
  (void)p_bus;
  return b - 1;
}

void show_all(simboard::Bus& p_bus, int p_count) {
  if (isatty(1)) std::fputs("\033[H\033[2J", stdout);  // redraw in place on a terminal
  for (int i = 0; i < p_count; ++i) std::printf("%s\n", p_bus.render(i).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  simboard::Bus::Options opt;
  std::vector<BoardArg> boards;
  bool packets = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--root") {
      const char* r = value();
      pathroot_set(r);
      setenv("ATTN_ROOT", r, 1);
    } else if (a == "--port") {
      opt.port = value();
    } else if (a == "--board") {
      BoardArg b;
      if (!parse_board(value(), b) || boards.size() >= 4) {
        std::fprintf(stderr, "bad --board %s\n", argv[i]);
        return 2;
      }
      boards.push_back(b);
    } else if (a == "--legacy-cards") {
      opt.legacy_cards = true;
    } else if (a == "--serial-delay") {
      opt.serial_delay_ms = std::atoi(value());
    } else if (a == "--packets") {
      packets = true;
    } else {
      std::fprintf(stderr, "unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  if (boards.empty()) boards.push_back(BoardArg{});

  simboard::Bus bus(opt);
  for (const auto& b : boards) bus.add_board(uint16_t(b.serial), b.addr, b.w, b.h);
  int count = int(boards.size());
  std::atomic<bool> changed{true};
  bus.on_change([&] { changed = true; });
  std::printf("boardsim: bus at %s, %d board(s); type help for commands\n", root_path(opt.port).c_str(), count);

  size_t logged = 0;
  std::string pending;
  for (;;) {
    struct pollfd pfd = {0, POLLIN, 0};
    int r = poll(&pfd, 1, 200);
    if (packets) {
      auto log = bus.log();
      for (; logged < log.size(); ++logged)
        std::printf("%s %s\n", log[logged].from_master ? "master>" : "board< ", log[logged].hex().c_str());
    }
    if (changed.exchange(false)) show_all(bus, count);
    if (r <= 0 || !(pfd.revents & (POLLIN | POLLHUP))) continue;
    char buf[512];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::istringstream in(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      std::string cmd, bw;
      in >> cmd;
      if (cmd.empty()) continue;
      if (cmd == "quit" || cmd == "exit") return 0;
      if (cmd == "help") {
        std::fputs(kHelp, stdout);
        continue;
      }
      if (cmd == "show") {
        show_all(bus, count);
        continue;
      }
      if (cmd == "packets") {
        std::string v;
        in >> v;
        packets = v != "off";
        logged = bus.log().size();
        continue;
      }
      in >> bw;
      int b = board_index(bus, count, bw);
      if (b < 0) continue;
      if (cmd == "card") {
        int reader = 0, bits = 24;
        unsigned long long number = 0;
        in >> reader >> number;
        if (!(in >> bits)) bits = 24;
        bus.present_card(b, reader, number, bits);
      } else if (cmd == "key") {
        std::string keys;
        in >> keys;
        for (char k : keys) bus.press_key(b, k);
      } else if (cmd == "type") {
        unsigned long number = 0;
        in >> number;
        bus.type_number(b, uint32_t(number));
      } else if (cmd == "din") {
        std::string v;
        in >> v;
        bus.set_digital_inputs(b, uint8_t(std::strtoul(v.c_str(), nullptr, 0)));
      } else if (cmd == "shutdown") {
        bus.ask_shutdown(b);
      } else if (cmd == "silent") {
        std::string v;
        in >> v;
        bus.set_silent(b, v != "off");
      } else if (cmd == "badcrc") {
        bus.inject_bad_crc(b);
      } else if (cmd == "raw") {
        std::vector<uint8_t> bytes;
        std::string h;
        while (in >> h) bytes.push_back(uint8_t(std::strtoul(h.c_str(), nullptr, 16)));
        bus.inject_reply(b, bytes);
      } else if (cmd == "reboot") {
        bus.power_cycle(b);
      } else {
        std::printf("unknown command %s (help lists them)\n", cmd.c_str());
      }
    }
  }
  return 0;
}
