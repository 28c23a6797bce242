// boardsim: simulated daughterboards on a pseudo-terminal, for watching the
// terminal program in a terminal window.  See --help.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/pathroot.h"
#include "simboard.h"

namespace {

// First part of the --help text. It ends with the heading for the command list, and full_help()
// adds that list from kCommands, so a new command is documented in the table and not here.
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
    "  --model time|job|tool   the terminal's model: job and tool clocks have two\n"
    "                          buttons on inputs 1 and 2, resting high (default time)\n"
    "  --watch NAME=PID        end, saying so, when process PID (NAME) has ended;\n"
    "                          on ending, ask it to end (signal 15) and wait for it\n"
    "  --intro FILE            show the text of FILE until the first command\n"
    "  --legacy-cards          send cards as commands C/D/E instead of W\n"
    "  --serial-delay MS       gap between unaddressed boards' serial replies (100)\n"
    "  --packets               print every packet on the bus\n"
    "  --help                  this text\n"
    "\n"
    "On a terminal the boards are drawn in place above the command line; each\n"
    "panel shows the display, the indicators, the LEDs, the buzzer, the relays\n"
    "(the state now, with the time left of a pulse or pattern) and the inputs.\n"
    "\"N to send\": events the board holds until the terminal lets it talk;\n"
    "\"own text\": the board ignores display text sent to every board.\n"
    "\n"
    "Commands on standard input (B = board 1-4 in the order given):\n";

// One row of the command table. The name is both the word looked up and the prefix of an error
// answer; the usage text is quoted in that answer and by "help CMD".
struct Usage {
  const char* name;
  const char* usage;
  const char* what;
};

// Commands::run looks a word up here before acting on it, so a command missing from this table is
// answered as unknown. "help" and "exit" are handled ahead of the lookup and have no row.
const Usage kCommands[] = {
    {"card", "card B R NUMBER [BITS]", "present card NUMBER on reader R (1-3); BITS 1-64 (32)"},
    {"key", "key B KEYS...", "press keys: 0-9 * #, or menu, enter (#), clear (*)"},
    {"type", "type B NUMBER", "type a whole number (0-4294967295) and send it"},
    {"menu", "menu B", "press the menu key"},
    {"button", "button B N|NAME", "press and release the button on input N (1-8)"},
    {"din", "din B VALUE", "set the inputs (0-255, or 0x00-0xFF)"},
    {"shutdown", "shutdown B", "ask the terminal to shut down"},
    {"reboot", "reboot B", "power-cycle the board (it loses its address)"},
    {"silent", "silent B on|off", "ignore (or answer again) permission to talk"},
    {"badcrc", "badcrc B", "send the next reply with a wrong CRC"},
    {"raw", "raw B HEX...", "answer the next grant with these bytes (00-FF)"},
    {"packets", "packets on|off", "list every packet on the bus"},
    {"show", "show", "draw the boards afresh"},
    {"quit", "quit", "end (also Ctrl-D)"},
};

const Usage* command_usage(const std::string& p_name) {
  for (const auto& c : kCommands)
    if (p_name == c.name) return &c;
  return nullptr;
}

// Builds the long help from the fixed text and one line per table row. The usage is padded to 24
// columns so that the explanations line up; a row beyond 159 characters would be cut by the
// buffer.
std::string full_help() {
  std::string out = kHelp;
  for (const auto& c : kCommands) {
    char line[160];
    std::snprintf(line, sizeof line, "  %-24s%s\n", c.usage, c.what);
    out += line;
  }
  return out;
}

// The short list the console shows, kept to six lines so that it fits
// under four boards on 80x24.
const char* const kShortHelp[] = {
    "card B R NUMBER [BITS]  card on board B, reader R (1-3), BITS 1-64 (32)",
    "key B KEYS  0-9 * # or menu enter clear   type B NUMBER   menu B",
    "button B N|NAME  press an input button    din B VALUE  set the inputs",
    "shutdown B  reboot B  silent B on|off  badcrc B  raw B HEX..  packets on|off",
    "show  quit   help CMD: its usage   \"N to send\": events held for the terminal",
    "\"own text\": ignores text sent to every board   (boardsim --help: all of it)",
};

// The model decides two things: which names the buttons on inputs 1 and 2 have, and whether main()
// starts the inputs at 0xFF. kTime has no button names.
enum class Model { kTime, kJob, kTool };

// Button names by input bit (1 and 2), as the job and tool clocks read them.
const char* button_name(Model p_model, int p_n) {
  // Names come in pairs: a model with a name for input 1 has one for input 2 too. inputs() and
  // button_names() test only the first for null and then use the second unchecked, so a new model
  // must name both or neither.
  if (p_model == Model::kJob) return p_n == 1 ? "start" : p_n == 2 ? "stop" : nullptr;
  if (p_model == Model::kTool) return p_n == 1 ? "out" : p_n == 2 ? "in" : nullptr;
  return nullptr;
}

// A board as given by --board. main() adds one with these defaults when the option is absent, so
// they have to agree with the defaults in parse_board() and in the help text.
struct BoardArg {
  unsigned serial = 4660;
  int addr = 0, w = 20, h = 4;
};

// Parses SERIAL[:ADDR[:WxH]] and leaves p_out untouched on failure.
bool parse_board(const char* p_text, BoardArg& p_out) {
  unsigned serial = 0;
  int addr = 0, w = 20, h = 4;
  // sscanf stops at the first part that does not match, and the variables behind it keep their
  // defaults. "4660" sets one field and gives address 0 and 20x4; "4660:2:16x2" sets four and
  // gives address 2 and 16x2.
  int n = std::sscanf(p_text, "%u:%d:%dx%d", &serial, &addr, &w, &h);
  // The serial has to fit in 16 bits because main() passes it to the bus as uint16_t. Address 0
  // stands for a board that starts without one.
  if (n < 1 || serial > 0xFFFF || addr < 0 || addr > 4 || w < 1 || w > 40 || h < 1 || h > 4) return false;
  p_out = {serial, addr, w, h};
  return true;
}

// A whole number within [p_min, p_max]: decimal, or hexadecimal after 0x
// when p_hex; nothing else on the word.
bool parse_number(const std::string& p_word, unsigned long long p_min, unsigned long long p_max,
                  unsigned long long& p_out, bool p_hex = false) {
  // Twenty characters are enough for the largest 64-bit value in decimal, 18446744073709551615.
  if (p_word.empty() || p_word.size() > 20) return false;
  int base = 10;
  size_t at = 0;
  // The size test demands a digit after the prefix: a bare "0x" stays decimal and is then refused
  // because of its x.
  if (p_hex && p_word.size() > 2 && p_word[0] == '0' && (p_word[1] == 'x' || p_word[1] == 'X')) {
    base = 16;
    at = 2;
  }
  // Checking each character first keeps out what strtoull would accept by itself: leading blanks,
  // a sign, or a number with other text behind it.
  for (size_t i = at; i < p_word.size(); ++i)
    if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(p_word[i]))
                     : std::isdigit(static_cast<unsigned char>(p_word[i]))))
      return false;
  // strtoull reports overflow only through errno, and does not clear it on success, so it must be
  // zero before the call. A 20-digit number above the 64-bit range is refused this way.
  errno = 0;
  unsigned long long v = std::strtoull(p_word.c_str() + at, nullptr, base);
  if (errno != 0 || v < p_min || v > p_max) return false;
  p_out = v;
  return true;
}

// Splits at any white space, so a blank line gives no words, and a carriage return at the end of a
// piped line is dropped.
std::vector<std::string> words_of(const std::string& p_line) {
  std::istringstream in(p_line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Set by the signal handlers and read by the main loop and Console::draw. The handlers do nothing
// but set a flag; all drawing and cleaning up happens in normal code.
std::atomic<bool> g_stop{false};
std::atomic<bool> g_resized{false};

void on_stop(int) { g_stop = true; }
void on_winch(int) { g_resized = true; }

// A process is gone once it no longer exists or is a zombie.
bool process_alive(long p_pid) {
  // Signal 0 only tests for the process. Only ESRCH means that it is gone; EPERM means that it
  // exists but belongs to someone else, so the check goes on.
  if (kill(pid_t(p_pid), 0) != 0 && errno == ESRCH) return false;
  std::ifstream st("/proc/" + std::to_string(p_pid) + "/stat");
  std::string all;
  // Without a readable stat line the process counts as alive, so that a failed read does not end
  // the simulation.
  if (!std::getline(st, all)) return true;
  // The line reads "PID (NAME) STATE ...", and NAME may itself hold blanks and brackets. Searching
  // for the last ')' finds the true end of the name: in "12 (a) b) Z 1" the state is two
  // characters behind the second ')'.
  size_t close = all.rfind(')');
  return !(close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z');
}

// A process given with --watch. main() ends with status 3 when one has gone, and on any way out of
// its loop sends SIGTERM to those still alive.
struct Watch {
  std::string name;
  long pid = 0;
};

// Shows the boards and collects command lines, in one of two modes. On a terminal it keeps a
// picture of the screen and writes only the rows that differ; otherwise it prints plain text as it
// comes. The first draw() must be a full one, because only that gives drawn_ its size.
class Console {
 public:
  Console(simboard::Bus& p_bus, int p_count, Model p_model) : bus_(p_bus), count_(p_count), model_(p_model) {
    // Both ends must be terminals: input is read key by key and output is placed with cursor
    // sequences. With either one redirected the plain mode is used.
    tty_ = isatty(0) && isatty(1);
    if (tty_) enter_raw();
  }
  ~Console() { leave(); }

  bool tty() const { return tty_; }

  // Restores the terminal: the command line stays as the last line.
  void leave() {
    // raw_ makes a second call harmless: main() calls leave() before returning, and the destructor
    // calls it again.
    if (!tty_ || !raw_) return;
    std::string out = "\033[r" + at(rows_, 1) + "\r\n";
    write_all(out);
    tcsetattr(0, TCSANOW, &saved_);
    raw_ = false;
  }

  void say(const std::string& p_text) {
    // Plain mode prints at once. On a terminal the text is only stored in answer_ and appears with
    // the next draw(), so a caller that wants it seen before a long wait has to draw first.
    if (!tty_) {
      std::printf("%s%s", p_text.c_str(), p_text.empty() || p_text.back() != '\n' ? "\n" : "");
      std::fflush(stdout);
      return;
    }
    std::istringstream in(p_text);
    std::string l;
    while (std::getline(in, l)) answer_.push_back(l);
    // Only the end can be seen; a packet list must not grow without bound.
    if (answer_.size() > kKeep) answer_.erase(answer_.begin(), answer_.end() - long(kKeep));
  }
  // Each command drops the answer before it, which is also how the --intro text disappears from
  // the screen. The echoed command is needed on a terminal because the prompt is emptied when the
  // line is sent.
  void begin_answer(const std::string& p_cmd) {
    answer_.clear();
    if (tty_) answer_.push_back("> " + p_cmd);
  }

  // Draws what changed; p_full clears the screen first.
  void draw(bool p_full) {
    if (!tty_) {
      draw_lines();
      return;
    }
    // Fetching and clearing the resize flag in one step means that a resize arriving during this
    // draw sets it again and is handled by the next one.
    if (g_resized.exchange(false)) p_full = true;
    if (p_full) {
      measure();
      // The single control byte marks a row as unknown. Every row then differs from what is
      // wanted, blank ones included, and is written again.
      drawn_.assign(size_t(rows_), std::string("\x01"));
    }
    std::vector<std::string> want = screen();
    std::string out;
    // Only the first full draw scrolls: as many line feeds as there are rows, sent from the bottom
    // row, push the old contents up. Later full draws just clear the screen.
    if (p_full && first_) {
      // What the screen held goes up into the scrollback, not away.
      out = at(rows_, 1) + std::string(size_t(rows_), '\n') + "\033[H";
      first_ = false;
    } else if (p_full) {
      out = "\033[H\033[2J";
    }
    // The last screen row belongs to the prompt, so the loop stops one short; screen() returns
    // exactly that many rows. Each row ends with an erase to the end of the line, which removes
    // the rest of a longer old text.
    for (int r = 0; r + 1 < rows_; ++r) {
      if (want[size_t(r)] == drawn_[size_t(r)]) continue;
      out += at(r + 1, 1) + want[size_t(r)] + "\033[K";
      drawn_[size_t(r)] = want[size_t(r)];
    }
    // The command line is written only when typing changed it; otherwise
    // the cursor just goes back to its end.
    if (prompt_dirty_ || p_full) out += at(rows_, 1) + prompt_line() + "\033[K";
    else if (!out.empty()) out += at(rows_, int(kPrompt.size() + input_.size()) + 1);
    prompt_dirty_ = false;
    if (!out.empty()) write_all(out);
  }

  // Feeds typed bytes; returns complete command lines.
  std::vector<std::string> feed(const char* p_buf, size_t p_len) {
    std::vector<std::string> lines;
    // Piped input is cut at line feeds. A line split over two reads waits in pending_ until its
    // end arrives.
    if (!tty_) {
      pending_.append(p_buf, p_len);
      size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        lines.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
      }
      return lines;
    }
    for (size_t i = 0; i < p_len; ++i) {
      unsigned char c = static_cast<unsigned char>(p_buf[i]);
      // The state is a member because a key's sequence may be split over two reads. The up arrow,
      // ESC [ A, takes it from 1 to 2 and back to 0, and none of its bytes reaches the input.
      if (escape_ > 0) {
        // Skips ESC [ ... final: arrow keys and the like do nothing here.
        if (escape_ == 1) escape_ = c == '[' ? 2 : 0;
        else if (c >= 0x40 && c <= 0x7E) escape_ = 0;
        continue;
      }
      // Ctrl-U empties the line, Ctrl-D quits only on an empty line, and Ctrl-L gives "show"
      // without touching what is being typed. Printable characters stop where the cursor would
      // leave the row: on 80 columns with the 10-character prompt, 69 fit.
      if (c == 0x1B) escape_ = 1;
      else if (c == '\r' || c == '\n') lines.push_back(std::exchange(input_, std::string()));
      else if (c == 0x7F || c == 0x08) {
        if (!input_.empty()) input_.pop_back();
      } else if (c == 0x15) input_.clear();
      else if (c == 0x04 && input_.empty()) lines.push_back("quit");
      else if (c == 0x0C) lines.push_back("show");
      else if (c >= 0x20 && c < 0x7F && int(input_.size()) < cols_ - int(kPrompt.size()) - 1) input_ += char(c);
      prompt_dirty_ = true;
    }
    return lines;
  }

  // True while some output's state changes with time.
  bool running() const {
    // One time for all outputs. main() asks this on each turn, since a countdown changes the
    // picture without the bus reporting a change.
    int64_t now = simboard::steady_us();
    for (int b = 0; b < count_; ++b) {
      simboard::BoardState s = bus_.state(b);
      for (const auto* t : {&s.led[0], &s.led[1], &s.led[2], &s.relay[0], &s.relay[1], &s.relay[2], &s.buzzer})
        if (simboard::output_running(*t, now)) return true;
    }
    return false;
  }

 private:
  static inline const std::string kPrompt = "boardsim> ";
  static constexpr int kSide = 17;  // the column beside the display
  static constexpr size_t kKeep = 200;  // answer lines kept

  simboard::Bus& bus_;
  int count_;
  Model model_;
  bool tty_ = false, raw_ = false;
  struct termios saved_ {};
  int rows_ = 24, cols_ = 80;
  // The rows as last written, without the prompt row. They are compared with screen() to find what
  // to send, so nothing else may write to the screen between draws.
  std::vector<std::string> drawn_;
  std::vector<std::string> answer_;
  std::vector<std::string> last_text_;  // non-terminal: last panel printed per board
  // input_ is the line being edited on a terminal; pending_ is the unfinished line of piped input.
  std::string input_, pending_;
  bool prompt_dirty_ = true, first_ = true;
  // 0 outside an escape sequence, 1 after ESC, 2 after ESC [.
  int escape_ = 0;

  static std::string at(int p_row, int p_col) { return "\033[" + std::to_string(p_row) + ";" + std::to_string(p_col) + "H"; }

  // Writes past stdio, repeating after a short write or an interrupting signal. Any other error
  // drops the rest, as there is nowhere to report it.
  static void write_all(const std::string& p_s) {
    size_t off = 0;
    while (off < p_s.size()) {
      ssize_t w = ::write(1, p_s.data() + off, p_s.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      off += size_t(w);
    }
  }

  void enter_raw() {
    // If the settings cannot be read they could not be restored either, so the console falls back
    // to plain mode.
    if (tcgetattr(0, &saved_) != 0) {
      tty_ = false;
      return;
    }
    struct termios t = saved_;
    // Keys one by one without echo; Ctrl-C still interrupts.
    t.c_lflag &= tcflag_t(~(ICANON | ECHO));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &t);
    raw_ = true;
    measure();
  }

  // Keeps the previous size, at first 24x80, when the terminal reports none or zeros. cols_
  // therefore stays above zero, which screen() needs for its division.
  void measure() {
    struct winsize ws {};
    if (ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
      rows_ = ws.ws_row;
      cols_ = ws.ws_col;
    }
  }

  std::string prompt_line() const { return kPrompt + input_; }

  // Builds one board's picture: a heading, the framed display with the outputs beside it, and the
  // relay line. Each line comes out exactly p_width long with a blank last column, so that panels
  // can be joined side by side.
  std::vector<std::string> panel(int p_board, int p_width) const {
    // State and time are taken once, so that all lines of the panel describe the same moment.
    simboard::BoardState s = bus_.state(p_board);
    int64_t now = simboard::steady_us();
    std::vector<std::string> out;
    std::string head = "Board " + std::to_string(p_board + 1) +
                       (s.address ? " addr " + std::to_string(s.address) : " no address");
    if (s.shut_down) head += ", shut down";
    if (s.pending) head += ", " + std::to_string(s.pending) + " to send";
    if (s.keychars) head += ", keys 1 by 1";
    if (s.broadcasts_held) head += ", own text";
    if (s.quiet()) head += ", quiet";
    // The serial where it fits: the states come first.
    std::string serial = " #" + std::to_string(s.serial);
    if (int(head.size() + serial.size()) < p_width) head += serial;
    out.push_back(head);
    auto state = [&](const simboard::Timed& p_t) { return simboard::output_state(p_t, now); };
    std::vector<std::string> side = {
        std::string("ind ") + (s.indicator[0] ? "on" : "off") + " " + (s.indicator[1] ? "on" : "off") + " " +
            (s.indicator[2] ? "on" : "off"),
        "LED0 " + state(s.led[0]),
        "LED1 " + state(s.led[1]),
        "LED2 " + state(s.led[2]),
        "buzz " + state(s.buzzer),
        inputs(s.din),
    };
    std::string rule = "+" + std::string(size_t(s.width), '-') + "+";
    std::vector<std::string> box = {rule};
    for (int i = 0; i < s.height; ++i) box.push_back("|" + simboard::display_line(s, i) + "|");
    box.push_back(rule);
    // The display may be shorter than the six lines beside it. A one-line display makes a box of
    // three rows, and the missing three are filled with blanks to keep the side column straight.
    size_t rows = std::max(box.size(), side.size());
    for (size_t i = 0; i < rows; ++i) {
      std::string l = i < box.size() ? box[i] : std::string(size_t(s.width) + 2, ' ');
      if (i < side.size()) l += " " + side[i];
      out.push_back(l);
    }
    out.push_back("relay1 " + state(s.relay[0]) + "  relay2 " + state(s.relay[1]) + "  relay3 " + state(s.relay[2]));
    for (auto& l : out) {
      // Cutting to one less than the width and then padding leaves the gap between neighbouring
      // panels.
      if (int(l.size()) > p_width - 1) l.resize(size_t(p_width - 1));
      l.resize(size_t(p_width), ' ');
    }
    return out;
  }

  std::string inputs(uint8_t p_din) const {
    char b[40];
    const char* one = button_name(model_, 1);
    if (one) {
      // Buttons pull their input low while held.
      std::snprintf(b, sizeof b, "%s %s %s %s", one, (p_din & 1) ? "up" : "held", button_name(model_, 2),
                    (p_din & 2) ? "up" : "held");
    } else {
      std::snprintf(b, sizeof b, "inputs 0x%02X", p_din);
    }
    return b;
  }

  int panel_width(int p_board) const {
    simboard::BoardState s = bus_.state(p_board);
    // Two frame characters and a blank between box and side column make the 3. A 20-column display
    // gives 40, so two panels fit next to each other on 80 columns.
    return s.width + 3 + kSide;
  }

  // The whole screen but the prompt line.
  std::vector<std::string> screen() const {
    std::vector<std::string> rows;
    int pw = 0;
    // All panels get the width of the widest, so that the columns line up even when the displays
    // differ.
    for (int b = 0; b < count_; ++b) pw = std::max(pw, panel_width(b));
    pw = std::min(pw, cols_);
    // At least one panel per band, even on a terminal narrower than a panel, whose width was cut
    // to the screen just before.
    int per_row = std::max(1, cols_ / pw);
    for (int first = 0; first < count_; first += per_row) {
      std::vector<std::string> band;
      for (int b = first; b < count_ && b < first + per_row; ++b) {
        std::vector<std::string> p = panel(b, pw);
        if (band.size() < p.size()) band.resize(p.size());
        for (size_t i = 0; i < p.size(); ++i) {
          // Pads the row to this panel's left edge. It matters when a panel further left had fewer
          // rows than the band.
          band[i].resize(size_t((b - first) * pw), ' ');
          band[i] += p[i];
        }
      }
      // Blanks at the end are dropped because the erase behind each row clears that part anyway.
      for (auto& l : band) {
        while (!l.empty() && l.back() == ' ') l.pop_back();
        rows.push_back(l);
      }
    }
    // The answer fills the rows left above the prompt; its end is kept.
    int room = rows_ - 1 - int(rows.size());
    // Long lines are split at the screen width. The test for position 0 lets an empty line through
    // as one empty row.
    std::vector<std::string> wrapped;
    for (const auto& l : answer_)
      for (size_t at = 0; at == 0 || at < l.size(); at += size_t(cols_)) wrapped.push_back(l.substr(at, size_t(cols_)));
    // Four 20x4 boards on 80x24 take two bands of 8 rows, leaving 24 - 1 - 16 = 7: the echoed
    // command and the six lines of the short help. With no room left the answer is not shown.
    if (room > 0) {
      size_t from = wrapped.size() > size_t(room) ? wrapped.size() - size_t(room) : 0;
      for (size_t i = from; i < wrapped.size(); ++i) rows.push_back(wrapped[i]);
    }
    // Fills up with blank rows, or cuts panels that do not fit, to the row count that draw()
    // relies on.
    rows.resize(size_t(rows_ > 1 ? rows_ - 1 : 0));
    for (auto& l : rows)
      if (int(l.size()) > cols_) l.resize(size_t(cols_));
    return rows;
  }

  // Not a terminal: a board's panel is printed whenever it changed.
  void draw_lines() {
    // An entry starts empty, which no panel equals, so every board is printed on the first call.
    last_text_.resize(size_t(count_));
    for (int b = 0; b < count_; ++b) {
      std::string text;
      for (const auto& l : panel(b, panel_width(b) + 1)) {
        std::string t = l;
        while (!t.empty() && t.back() == ' ') t.pop_back();
        text += t + "\n";
      }
      if (text == last_text_[size_t(b)]) continue;
      last_text_[size_t(b)] = text;
      std::fputs(text.c_str(), stdout);
    }
    std::fflush(stdout);
  }
};

// One command line: every argument checked, one line of answer.
class Commands {
 public:
  Commands(simboard::Bus& p_bus, Console& p_con, int p_count, Model p_model, bool& p_packets, size_t& p_logged)
      : bus_(p_bus), con_(p_con), count_(p_count), model_(p_model), packets_(p_packets), logged_(p_logged) {}

  // False: quit.
  bool run(const std::string& p_line) {
    // Returns true for everything but quit and exit: a wrong command is answered and the program
    // goes on.
    std::vector<std::string> w = words_of(p_line);
    if (w.empty()) return true;
    con_.begin_answer(p_line);
    const std::string& cmd = w[0];
    if (cmd == "quit" || cmd == "exit") return false;
    if (cmd == "help") {
      help(w);
      return true;
    }
    const Usage* u = command_usage(cmd);
    if (!u) {
      con_.say("unknown command " + cmd + " (help lists them)");
      return true;
    }
    // Must be set before the first fail(), which reads it for the name and the usage text.
    usage_ = u;
    if (cmd == "show") {
      if (w.size() != 1) return fail("takes nothing");
      con_.say("drawn afresh");
      redraw_ = true;
      return true;
    }
    if (cmd == "packets") {
      if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return fail("on or off");
      packets_ = w[1] == "on";
      // Skips what is already in the log, so that switching the list on shows only packets from
      // now on. With --packets the position starts at 0 and the whole log is listed.
      logged_ = bus_.log().size();
      con_.say(std::string("packets ") + (packets_ ? "listed" : "no longer listed"));
      return true;
    }
    if (w.size() < 2) return fail("which board? (1-" + std::to_string(count_) + ")");
    unsigned long long b = 0;
    if (!parse_number(w[1], 1, unsigned(count_), b)) return fail("no board " + w[1] + " (1-" + std::to_string(count_) + ")");
    // Users count boards from 1 and the bus from 0. done() adds the 1 back for the answer.
    board_ = int(b) - 1;
    std::vector<std::string> args(w.begin() + 2, w.end());
    if (cmd == "card") return card(args);
    if (cmd == "key") return key(args);
    if (cmd == "type") {
      unsigned long long n = 0;
      if (args.size() != 1 || !parse_number(args[0], 0, 0xFFFFFFFFull, n))
        return fail("NUMBER is a whole number 0-4294967295");
      bus_.type_number(board_, uint32_t(n));
      return done("number " + args[0] + " typed");
    }
    if (cmd == "menu") {
      if (!args.empty()) return fail("takes only the board");
      bus_.press_menu_key(board_);
      return done("menu key pressed");
    }
    if (cmd == "button") return button(args);
    if (cmd == "din") {
      unsigned long long v = 0;
      if (args.size() != 1 || !parse_number(args[0], 0, 255, v, true)) return fail("VALUE is 0-255 or 0x00-0xFF");
      bus_.set_digital_inputs(board_, uint8_t(v));
      char t[40];
      std::snprintf(t, sizeof t, "inputs 0x%02X", unsigned(v));
      return done(t);
    }
    // Covers shutdown, reboot and badcrc in one place; silent and raw check their own arguments
    // below.
    if (!args.empty() && cmd != "silent" && cmd != "raw") return fail("takes only the board");
    if (cmd == "shutdown") {
      bus_.ask_shutdown(board_);
      return done("shutdown asked");
    }
    if (cmd == "reboot") {
      bus_.power_cycle(board_);
      return done("power-cycled");
    }
    if (cmd == "badcrc") {
      bus_.inject_bad_crc(board_);
      return done("next reply has a wrong CRC");
    }
    if (cmd == "silent") {
      if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return fail("on or off");
      bus_.set_silent(board_, args[0] == "on");
      return done(args[0] == "on" ? "silent" : "answers again");
    }
    // raw
    std::vector<uint8_t> bytes;
    for (const auto& h : args) {
      unsigned long long v = 0;
      // The prefix makes parse_number read hexadecimal, so "1F" gives 31 and a single digit such
      // as "5" is accepted. All bytes are checked before any is handed to the bus.
      if (h.size() > 2 || !parse_number("0x" + h, 0, 255, v, true)) return fail("bad byte " + h + " (00-FF)");
      bytes.push_back(uint8_t(v));
    }
    if (bytes.empty()) return fail("which bytes?");
    bus_.inject_reply(board_, bytes);
    return done(std::to_string(bytes.size()) + " byte(s) for the next grant");
  }

  // Reading the request also clears it, so one "show" causes one full redraw.
  bool take_redraw() { return std::exchange(redraw_, false); }

 private:
  simboard::Bus& bus_;
  Console& con_;
  int count_;
  Model model_;
  // packets_ and logged_ refer to variables of main(), whose loop lists the packets; the command
  // only changes them.
  bool& packets_;
  size_t& logged_;
  const Usage* usage_ = nullptr;
  int board_ = 0;
  bool redraw_ = false;

  // Answers with the reason and the usage, and returns true so that run() can pass the result on
  // without ending the program.
  bool fail(const std::string& p_why) {
    con_.say(std::string(usage_->name) + ": " + p_why + "  (usage: " + usage_->usage + ")");
    return true;
  }
  bool done(const std::string& p_what) {
    con_.say("board " + std::to_string(board_ + 1) + ": " + p_what);
    return true;
  }

  void help(const std::vector<std::string>& p_w) {
    if (p_w.size() >= 2) {
      const Usage* u = command_usage(p_w[1]);
      if (!u) {
        con_.say("help: no command " + p_w[1] + " (help lists them)");
        return;
      }
      con_.say(std::string(u->usage) + "  " + u->what);
      if (std::string(u->name) == "button") con_.say(button_names());
      return;
    }
    if (!con_.tty()) {
      con_.say(full_help());
      return;
    }
    for (const char* l : kShortHelp) con_.say(l);
  }

  std::string button_names() const {
    const char* one = button_name(model_, 1);
    if (!one) return "no named buttons on a time clock (N: 1-8)";
    return std::string("buttons: 1 ") + one + ", 2 " + button_name(model_, 2);
  }

  bool card(const std::vector<std::string>& p_args) {
    if (p_args.size() < 2 || p_args.size() > 3) return fail("needs the reader and the card number");
    unsigned long long reader = 0, number = 0, bits = 32;
    if (!parse_number(p_args[0], 1, 3, reader)) return fail("reader " + p_args[0] + " is not 1-3");
    if (p_args.size() == 3 && !parse_number(p_args[2], 1, 64, bits)) return fail("BITS " + p_args[2] + " is not 1-64");
    // The largest number with that many bits: 8 bits give 255. 64 needs its own case because
    // shifting a 64-bit value by 64 is undefined. BITS is parsed before NUMBER since it sets this
    // limit.
    unsigned long long top = bits == 64 ? ~0ull : (1ull << bits) - 1;
    if (!parse_number(p_args[1], 0, top, number))
      return fail("NUMBER " + p_args[1] + " is not a whole number of at most " + std::to_string(bits) + " bits");
    bus_.present_card(board_, int(reader), number, int(bits));
    return done("card " + p_args[1] + " (" + std::to_string(bits) + " bits) on reader " + p_args[0]);
  }

  bool key(const std::vector<std::string>& p_args) {
    if (p_args.empty()) return fail("which keys?");
    // All words are turned into one string before any key is pressed, so a bad word presses
    // nothing. "12 menu enter" becomes "12m#"; the m cannot come from the user, as letters are
    // refused.
    std::string keys;
    for (const auto& a : p_args) {
      if (a == "menu") {
        keys += 'm';
      } else if (a == "enter") {
        keys += '#';
      } else if (a == "clear") {
        keys += '*';
      } else {
        for (char c : a)
          if (!((c >= '0' && c <= '9') || c == '*' || c == '#')) return fail("no key " + a);
        keys += a;
      }
    }
    for (char k : keys) {
      if (k == 'm') bus_.press_menu_key(board_);
      else bus_.press_key(board_, k);
    }
    std::string shown;
    for (const auto& a : p_args) shown += (shown.empty() ? "" : " ") + a;
    return done("keys " + shown);
  }

  bool button(const std::vector<std::string>& p_args) {
    if (p_args.size() != 1) return fail("which button? " + button_names());
    unsigned long long n = 0;
    // Names are tried first, and only inputs 1 and 2 can have one. If none matches, n stays 0 and
    // the word is read as an input number.
    for (int i = 1; i <= 2 && n == 0; ++i) {
      const char* name = button_name(model_, i);
      if (name && p_args[0] == name) n = unsigned(i);
    }
    if (n == 0 && !parse_number(p_args[0], 1, 8, n)) return fail("no button " + p_args[0] + "; " + button_names());
    // The other inputs keep their state during the press. With 0xFF at rest, button 2 gives 0xFD
    // and then 0xFF again; the pressed input ends high even if it was low before.
    uint8_t rest = bus_.state(board_).din;
    uint8_t bit = uint8_t(1u << (n - 1));
    // A button pulls its input low while held.
    bus_.set_digital_inputs(board_, uint8_t(rest & ~bit));
    bus_.set_digital_inputs(board_, uint8_t(rest | bit));
    const char* name = button_name(model_, int(n));
    return done("button " + std::to_string(n) + (name ? std::string(" (") + name + ")" : "") + " pressed");
  }
};

}  // namespace

// Reads the options, builds the bus and then loops: wait up to 100 ms for input, list new packets,
// check the watched processes, draw, run the typed commands. Status is 0 for a normal end, 2 for a
// bad option and 3 when a watched process has gone.
int main(int argc, char** argv) {
  simboard::Bus::Options opt;
  std::vector<BoardArg> boards;
  std::vector<Watch> watches;
  Model model = Model::kTime;
  std::string intro;
  bool packets = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the option's value, so after the call argv[i] is the value, and the error
    // messages print it.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(full_help().c_str(), stdout);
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
    } else if (a == "--model") {
      std::string m = value();
      if (m == "time") model = Model::kTime;
      else if (m == "job") model = Model::kJob;
      else if (m == "tool") model = Model::kTool;
      else {
        std::fprintf(stderr, "bad --model %s (time, job or tool)\n", m.c_str());
        return 2;
      }
    } else if (a == "--watch") {
      std::string v = value();
      size_t eq = v.find('=');
      unsigned long long pid = 0;
      if (eq == std::string::npos || eq == 0 || !parse_number(v.substr(eq + 1), 1, 0x7FFFFFFF, pid)) {
        std::fprintf(stderr, "bad --watch %s (NAME=PID)\n", v.c_str());
        return 2;
      }
      watches.push_back({v.substr(0, eq), long(pid)});
    } else if (a == "--intro") {
      std::ifstream in(value());
      std::stringstream ss;
      ss << in.rdbuf();
      // Only the file stream is tested. An empty file sets the failure bit of ss and not of in, so
      // it passes as an empty intro.
      if (!in) {
        std::fprintf(stderr, "cannot read --intro %s\n", argv[i]);
        return 2;
      }
      intro = ss.str();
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

  // The zeroed flags leave SA_RESTART off, so a signal interrupts a waiting read with EINTR
  // instead of letting it resume.
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = on_winch;
  sigaction(SIGWINCH, &sa, nullptr);

  simboard::Bus bus(opt);
  for (const auto& b : boards) {
    int i = bus.add_board(uint16_t(b.serial), b.addr, b.w, b.h);
    // Job and tool buttons rest high.
    if (model != Model::kTime) bus.set_digital_inputs(i, 0xFF);
  }
  int count = int(boards.size());
  std::atomic<bool> changed{true};
  // The callback only sets a flag; the drawing is left to the main loop. That loop clears the flag
  // before it draws, so a change during the drawing causes another one.
  bus.on_change([&] { changed = true; });

  Console con(bus, count, model);
  size_t logged = 0;
  Commands commands(bus, con, count, model, packets, logged);
  con.say("boardsim: bus at " + root_path(opt.port) + ", " + std::to_string(count) +
          " board(s); type help for commands");
  if (!intro.empty()) con.say(intro);
  con.draw(true);
  int status = 0;
  bool running = true;
  while (running && !g_stop) {
    struct pollfd pfd = {0, POLLIN, 0};
    // The time limit keeps the watches, the packet list and the countdowns going without input. A
    // signal makes poll return -1, which skips the read below and brings the loop back to its
    // g_stop test.
    int r = poll(&pfd, 1, 100);
    if (packets) {
      auto log = bus.log();
      for (; logged < log.size(); ++logged)
        con.say(std::string(log[logged].from_master ? "master> " : "board<  ") + log[logged].hex());
    }
    for (const auto& w : watches) {
      if (process_alive(w.pid)) continue;
      con.say(w.name + " (process " + std::to_string(w.pid) + ") has ended");
      status = 3;
      running = false;
    }
    bool full = commands.take_redraw();
    // A running pulse or pattern counts down on a terminal only.
    if (changed.exchange(false) || (con.tty() && con.running()) || full || packets || !running || g_resized)
      con.draw(full);
    // POLLHUP is included because a closed pipe may report only that. The read then returns 0 and
    // the program ends.
    if (r > 0 && (pfd.revents & (POLLIN | POLLHUP))) {
      char buf[512];
      ssize_t n = read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (const auto& line : con.feed(buf, size_t(n))) {
        if (!commands.run(line)) {
          running = false;
          break;
        }
      }
      // Draws right after the commands so that the answer does not wait for the next turn.
      con.draw(commands.take_redraw());
    }
  }
  // The watched programs end before the bus does: a terminal program
  // writing to a bus that has gone logs errors the run never had.
  bool asked = false;
  for (const auto& w : watches)
    if (process_alive(w.pid)) {
      kill(pid_t(w.pid), SIGTERM);
      asked = true;
    }
  if (asked) {
    con.say("stopping the programs...");
    con.draw(false);
    // Waits at most 150 times 100 ms, 15 seconds, for the programs to end. The bus stays in
    // existence meanwhile, as it is destroyed only when main() returns.
    for (int i = 0; i < 150; ++i) {
      bool any = false;
      for (const auto& w : watches) any = any || process_alive(w.pid);
      if (!any) break;
      usleep(100000);
    }
  }
  con.draw(false);
  con.leave();
  return status;
}
