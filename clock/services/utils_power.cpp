/*
 * Blocks the caller while it steps the reader power pin through a timed off/on sequence, or while
 * it sends a reboot packet over the bus.
 */
#include "utils_power.h"

#include <cstring>

#include "command_out.h"
#include "libplosk.h"
#include "platform/log.h"
#include "platform/timebase.h"
#include "platform/watchdog.h"

void utils_fp_power_cycle(int32_t p_fdh, int argc, char** argv) {
  static const char* fn = "utils_fp_power_cycle";
  // A null argv or null entry counts as no flag; a match returns before the pin is touched.
  for (int i = 0; argv && i < argc; i++)
    if (argv[i] && std::strcmp(argv[i], "--nofpreset") == 0) {
      log_debugfx(fn, "Not resetting fp reader because --nofpreset \n");
      return;
    }
  log_debugfx(fn, "Cycling Fingerprint Power off \n");
  plosk_init_output(p_fdh, GPIO_PIN_READER_POWER);
  // Two low/high rounds, 1000 + 1000 + 1000 + 3000 = 6000 ms before scaling. The last step must
  // stay high, or the line would be left low.
  const struct {
    bool high;
    int ms;
  } steps[] = {{false, 1000}, {true, 1000}, {false, 1000}, {true, 3000}};
  for (const auto& s : steps) {
    if (s.high) {
      plosk_set_output(p_fdh, GPIO_PIN_READER_POWER);
      log_debugfx(fn, "power cycle high \n");
    } else {
      plosk_clear_output(p_fdh, GPIO_PIN_READER_POWER);
      log_debugfx(fn, "power cycle low \n");
    }
    timebase_pause_ms(clock_scaled_ms(s.ms));
  }
  watchdog_poll();
  plosk_free(p_fdh, GPIO_PIN_READER_POWER);
  log_debugfx(fn, "Cycling Fingerprint Power on \n");
}

void utils_reboot_pic(vm_t* p_vm, int p_address) {
  log_debugfx("utils_reboot_pic", "Sending REBOOT command to daughterboards.\n");
  command_out_header(p_vm, p_address);
  command_out_add_command(p_vm, COMMAND_REBOOT);
  command_out_send_packet(p_vm);
  // Unlike the power steps, this pause is not scaled.
  timebase_pause_ms(50);
}
