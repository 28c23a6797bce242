// Display tool: turns its command line into a display request for the
// daughterboards, waits the given delay and sends it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libmelk.h"
#include "platform/log.h"
#include "platform/runner.h"
#include "platform/timebase.h"
#include "toolmain.h"

namespace {

// Fills a request structure from the command line, waits the requested delay, hands the structure
// to libmelk_sendscreen and, if asked, runs the reboot command afterwards. Bad option values are
// logged and skipped, so the request still goes out with the defaults for those fields. The exit
// code is 0 in each case, which means that a failure shows up in the log alone.
constexpr const char* kName = "tulvar";
constexpr const char* kVersion = "3.02i";

void usage() {
  std::printf(
      "%s %s\n"
      "Usage: %s [options] [line1 [line2 [line3 [line4]]]]\n"
      "Sends up to four centred lines to the daughterboard displays.\n"
      "  -a N    board address 1-4, 0 all boards (default)\n"
      "  -t N    0 (default): the boards keep the text; other: they may go back to idle\n"
      "  -d N    wait N seconds before sending\n"
      "  -l N    display width for centring (default 20)\n"
      "  -s      show the shutdown notice first\n"
      "  -r X    reboot the terminal after sending (X is taken along)\n"
      "  --log-dir DIR, --log-stdout   logging\n"
      "  --help  this text\n"
      "Other arguments starting with -- are ignored; a fifth line is ignored.\n"
      "Exit codes: 0.\n",
      kName, kVersion, kName);
}

// A decimal value of at least p_min; false (logged) otherwise.
bool read_number(const char* p_option, const char* p_text, int32_t p_min, int32_t p_max, int32_t* p_value) {
  char* end = nullptr;
  long v = std::strtol(p_text, &end, 10);
  // Refuses text without digits, trailing characters as in "5x", and values outside the limits.
  // *p_value is then left alone, so "-a 5" keeps address 0.
  if (end == p_text || *end != '\0' || v < p_min || v > p_max) {
    log_errorfx(__func__, "%s: Invalid value for %s: %s \n", kName, p_option, p_text);
    return false;
  }
  *p_value = int32_t(v);
  return true;
}

// One table row per numeric option. The pointer to member lets a single branch of the parser store
// into whichever field the row names; both limits are inclusive.
struct NumberOption {
  const char* flag;
  const char* missing;
  int32_t min, max;
  int32_t child_cmd_t::*field;
};
const NumberOption kNumbers[] = {
    {"-a", "Need Address number after -a parameter \n", 0, 4, &child_cmd_t::address},
    {"-t", "Need Timeout number after -t parameter \n", -2147483647, 2147483647, &child_cmd_t::timeout},
    {"-d", "Need delay time in seconds after -d parameter \n", 0, 86400, &child_cmd_t::delay},
    {"-l", "Need LCD line length after -1 parameter \n", 0, 240, &child_cmd_t::linelength},
};

void read_command_line(int argc, char** argv, child_cmd_t* p_cmd) {
  // The request's text lines point into argv and are not copied. The request must be zeroed
  // beforehand, since just the fields given on the command line are set.
  char** lines[] = {&p_cmd->line1, &p_cmd->line2, &p_cmd->line3, &p_cmd->line4};
  int nlines = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const NumberOption* num = nullptr;
    for (const auto& n : kNumbers)
      if (std::strcmp(a, n.flag) == 0) num = &n;
    if (num) {
      if (i + 1 >= argc) {
        log_errorfx(__func__, "%s", num->missing);
        continue;
      }
      int32_t v = 0;
      // The value is consumed even when it is refused, so in "-a x Hi" the x does not become a
      // display line.
      if (read_number(num->flag, argv[++i], num->min, num->max, &v)) p_cmd->*(num->field) = v;
    } else if (std::strcmp(a, "-s") == 0) {
      p_cmd->shutdown = 1;
    } else if (std::strcmp(a, "-r") == 0) {
      p_cmd->reboot = 1;
      // The next argument is skipped whatever it is: "-r now Bye" displays "Bye" alone.
      if (i + 1 < argc) ++i;
    } else if (std::strcmp(a, "--log-dir") == 0) {
      // Handled ahead of the general "--" case, which would skip the option but leave its
      // directory to be shown as text.
      if (i + 1 < argc) ++i;
    } else if (std::strncmp(a, "--", 2) == 0) {
      continue;
    } else if (nlines < 4) {
      *lines[nlines++] = argv[i];
    }
  }
}

// Lines that were not given are null, which must not reach %s in the log call.
const char* text(const char* p) { return p ? p : ""; }

}  // namespace

int main(int argc, char** argv) {
  if (!toolmain_start({kName, kVersion, usage, 1, 1, toolmain_banner::before_log}, argc, argv)) return 0;
  child_cmd_t cmd;
  std::memset(&cmd, 0, sizeof cmd);
  read_command_line(argc, argv, &cmd);
  // The delay is measured on the monotonic clock, so setting the time of day does not stretch or
  // cut it. sleep may return early on a signal; the loop then checks the elapsed time again. A
  // delay of 0 does not sleep at all.
  int64_t start = timebase_mono_ms();
  while (timebase_mono_ms() - start < int64_t(cmd.delay) * 1000) sleep(1);
  log_verbosefx(__func__, "Sending adr:%d, timeout:%d, delay: %d, shutdown: %d, len: %d, %s , %s , %s , %s \n",
                cmd.address, cmd.timeout, cmd.delay, cmd.shutdown, cmd.linelength, text(cmd.line1),
                text(cmd.line2), text(cmd.line3), text(cmd.line4));
  // Sent before the reboot, so that the text goes out while the terminal is still running.
  libmelk_sendscreen(&cmd);
  if (cmd.reboot) {
    log_errorfx(__func__, "sending reboot command \n");
    const char* const reboot[] = {"reboot", nullptr};
    int status = runner_exec(reboot, nullptr, nullptr);
    if (runner_exit_code(status) != 0) log_errorfx(__func__, "%s: reboot failed (status %d) \n", kName, status);
  }
  log_flush();
  return 0;
}
