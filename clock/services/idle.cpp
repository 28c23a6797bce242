/*
 * Keeps the terminal's displays up to date. The broadcast function may be called as often as
 * wanted; it composes at most one packet per clock second and chooses between the low-power
 * notice, a not-ready screen and the idle screen. A packet is opened with a header, filled with
 * text lines and indicator commands, then sent. Static variables carry the last second handled,
 * the blink phases and the text buffers between calls, without a lock. The error screen and the
 * wait for workers block their caller until they are done.
 */
#include "idle.h"

#include <cstdio>
#include <cstring>

#include "command_out.h"
#include "libquelt.h"
#include "libvindle.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/timebase.h"
#include "platform/watchdog.h"
#include "rs485.h"
#include "timekeep.h"
#include "words.h"

namespace {

// Also counts the start calls: 0 and 1 mark the first two calls, which send nothing, and 2 lets
// the third one through to the clock.
time_t static_time_last = 0;
int static_islowpower = 0;
int static_toggle = 0;
int static_busytoggle = 0;
// Holds an asctime_r text of 26 bytes: weekday at 0, month at 4, day at 8, time at 11, year at 20.
char static_Buffer[32];
char static_Line[17];
int g_error_pause_ms = 1000;

void pause_ms(int p_ms) {
  // 1500 ms becomes 1 s and 500000000 ns. A signal ends nanosleep early, and the rest is not made
  // up.
  struct timespec ts = {p_ms / 1000, (p_ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

char* text(const char* p) { return const_cast<char*>(p ? p : ""); }

// Flips on each call and just adds to the packet the caller has opened; at one call a second the
// indicator is on and off for a second each.
void blink3(vm_t* p_vm) {
  if (static_toggle == 0) {
    command_out_add_command(p_vm, COMMAND_INDICATOR3_OFF);
    static_toggle = 1;
  } else {
    command_out_add_command(p_vm, COMMAND_INDICATOR3_ON);
    static_toggle = 0;
  }
}

void polycomp_time(vm_t* p_vm) {
  globaldata_t* gd = p_vm->us->gd;
  int port = gd->polycompcomport;
  int a = gd->polycompaddress;
  if ((port != 1 && port != 2) || a < 1 || a > 4 || !p_vm->us->dvm[a]) return;
  fp_reader* r = port == 1 ? p_vm->us->dvm[a]->fpreader1 : p_vm->us->dvm[a]->fpreader2;
  log_verbosefx("utils_manage_general_broadcast", "fpreader %d\n", port);
  if (!r) return;
  log_verbosefx("utils_manage_general_broadcast", "fpreader %d ! NULL\n", port);
  // Takes HH:MM:SS from the text that asctime_r put there in the same pass, so the broadcast has
  // to fill the buffer before it calls this.
  std::memcpy(r->data, static_Buffer + 11, 8);
  r->data[8] = 0;
  quelt_write_display(r);
}

// One of the screens that say why the terminal is not ready.
void not_ready_screen(vm_t* p_vm) {
  globaldata_t* gd = p_vm->us->gd;
  // These two cases show a steady screen, and altdb wins when both hold. What is left is a
  // database that is not initialised; that screen blinks indicators 1 and 2.
  if (gd->altdb || gd->SerialNumber < 1) {
    utils_tick_down_no_displays(p_vm);
    command_out_header(p_vm, ADDRESS_BROADCAST);
    command_out_center_text_line(p_vm, 1, text(get_word(gd->altdb ? 356 : 149)));
    command_out_center_text_line(p_vm, 2, text(gd->altdb ? get_word(146) : ""));
    command_out_center_text_line(p_vm, 3, text(""));
    command_out_center_text_line(p_vm, 4, text(""));
    command_out_add_command(p_vm, COMMAND_INDICATOR1_OFF);
    command_out_add_command(p_vm, COMMAND_INDICATOR2_OFF);
    command_out_send_packet(p_vm);
    return;
  }
  command_out_header(p_vm, ADDRESS_BROADCAST);
  command_out_center_text_line(p_vm, 1, text(get_word(356)));
  command_out_center_text_line(p_vm, 2, text(get_word(147)));
  if (static_toggle == 0) {
    command_out_add_command(p_vm, COMMAND_INDICATOR1_ON);
    command_out_add_command(p_vm, COMMAND_INDICATOR2_ON);
    static_toggle = 1;
  } else {
    command_out_add_command(p_vm, COMMAND_INDICATOR1_OFF);
    command_out_add_command(p_vm, COMMAND_INDICATOR2_OFF);
    static_toggle = 0;
  }
  command_out_send_packet(p_vm);
}

}  // namespace

// Columns 0 to 2 take the weekday and 12 to 15 the year; the month gets a longer name where it
// fits between. "Sun Jun  5 12:00:00 2022" with month 5 becomes "Sun  5 June 2022".
void utils_compact_date_line(const char* p_asctime, int p_mon, char* p_out) {
  char* l = p_out;
  std::memset(l, ' ', 16);
  std::memcpy(l, p_asctime, 3);
  const char* day = p_asctime + 8;  // two characters, space-padded
  const char* mon = p_asctime + 4;
  int pos = 4;
  if (p_mon == 5 || p_mon == 6) {
    l[pos++] = day[0];
    l[pos++] = day[1];
    l[pos++] = ' ';
    std::memcpy(l + pos, mon, 3);
    pos += 3;
    char c = ' ';
    if (p_mon == 5 && std::strncmp(mon, "Jun", 3) == 0) c = 'e';
    if (p_mon == 6 && std::strncmp(mon, "Jul", 3) == 0) c = 'y';
    l[pos++] = c;
  } else if ((p_mon == 2 || p_mon == 3) && day[0] == ' ') {
    // Dropping the pad of a one-digit day frees the column that five letters need: "Sat 5 March
    // 2022" fills all 16, while the 15th gives "Tue 15 Mar  2022".
    l[pos++] = day[1];
    l[pos++] = ' ';
    std::memcpy(l + pos, mon, 3);
    pos += 3;
    const char* tail = "  ";
    if (p_mon == 2 && std::strncmp(mon, "Mar", 3) == 0) tail = "ch";
    if (p_mon == 3 && std::strncmp(mon, "Apr", 3) == 0) tail = "il";
    l[pos++] = tail[0];
    l[pos++] = tail[1];
  } else {
    l[pos++] = day[0];
    l[pos++] = day[1];
    l[pos++] = ' ';
    std::memcpy(l + pos, mon, 3);
    pos += 3;
    l[pos++] = ' ';
  }
  std::memcpy(l + 12, p_asctime + 20, 4);
  l[16] = 0;
}

void utils_set_error_screen_pause_ms(int p_ms) {
  if (p_ms > 0) g_error_pause_ms = p_ms;
}

void utils_reset_general_broadcast(void) {
  static_time_last = 0;
  static_islowpower = 0;
  static_toggle = 0;
  static_busytoggle = 0;
}

int utils_manage_general_broadcast(vm_t* p_vm) {
  if (static_time_last == 0) {
    static_time_last = 1;
    return 1;
  }
  if (static_time_last == 1) {
    static_time_last = 2;
    return 1;
  }
  time_t now = timebase_now();
  // Tested for equality, so the display also goes on after the clock has been set back.
  if (now == static_time_last) return 0;
  unitedstates_t* us = p_vm->us;
  globaldata_t* gd = us->gd;
  globalstate_t* gs = us->gs;
  if (gd->LowPowerEnabled && gd->LowPowerStart < now && !static_islowpower) {
    command_out_header(p_vm, ADDRESS_BROADCAST);
    command_out_center_text_line(p_vm, 1, text(get_word(53)));
    command_out_center_text_line(p_vm, 2, text(get_word(34)));
    command_out_center_text_line(p_vm, 3, text(get_word(101)));
    command_out_center_text_line(p_vm, 4, text(get_word(37)));
    command_out_send_packet(p_vm);
    static_islowpower = 1;
    gs->Reboot = 2;
    // The notice stays up until the shutdown instead of being replaced by
    // the idle screen in the same second.
    static_time_last = now;
    return 0;
  }
  static_time_last = now;
  if (!(gs->DBInitialised && gd->SerialNumber > 0 && gd->altdb == 0)) {
    not_ready_screen(p_vm);
    return 0;
  }
  utils_tick_down_no_displays(p_vm);
  struct tm lt;
  localtime_r(&now, &lt);
  asctime_r(&lt, static_Buffer);
  polycomp_time(p_vm);
  char timetext[9];
  std::memcpy(timetext, static_Buffer + 11, 8);
  timetext[8] = 0;
  command_out_header(p_vm, ADDRESS_BROADCAST);
  const bool wide = p_vm->dreg->lcdtx == 20;
  char line2[STATE_TEXT_SIZE];
  if (wide) {
    command_out_center_text_line(p_vm, 4, gd->lcdbroadcastline4);
    command_out_center_text_line(p_vm, 3, gd->lcdbroadcastline3);
    // January is word 170 and December 181; the weekdays follow directly, Sunday as 182 and
    // Saturday as 188.
    std::snprintf(line2, sizeof line2, "%s %d %s %d", get_word(182 + lt.tm_wday), lt.tm_mday,
                  get_word(170 + lt.tm_mon), lt.tm_year + 1900);
  } else {
    utils_compact_date_line(static_Buffer, lt.tm_mon, static_Line);
    std::snprintf(line2, sizeof line2, "%s", static_Line);
  }
  command_out_center_text_line(p_vm, 1, timetext);
  // Old clockings blink indicator 3. The first pass without them switches it off once, and after
  // that models 6 and 7 blink it anyway.
  if (gd->OldClockingDataExists) {
    gd->LastOldClockingDataExists = gd->OldClockingDataExists;
    blink3(p_vm);
  } else if (gd->LastOldClockingDataExists) {
    command_out_add_command(p_vm, COMMAND_INDICATOR3_OFF);
    gd->LastOldClockingDataExists = gd->OldClockingDataExists;
  } else if (gd->DefaultModel == 6 || gd->DefaultModel == 7) {
    blink3(p_vm);
  }
  if (gs->BusyHouseKeeping) {
    static const char* steps[5] = {"Busy", "  Busy.", "   Busy..", "    Busy...", "     Busy...."};
    command_out_center_text_line(p_vm, 1, text(steps[static_busytoggle]));
    static_busytoggle = (static_busytoggle + 1) % 5;
    command_out_center_text_line(p_vm, 2, text("Housekeeping"));
  } else {
    command_out_center_text_line(p_vm, 2, line2);
  }
  command_out_send_packet(p_vm);
  return 1;
}

void utils_display_sql_errors(vm_t* p_vm) {
  globaldata_t* gd = p_vm->us->gd;
  for (int round = 1; round <= 15; round++) {
    if (gSignalTermCount || gSignalIntCount) break;
    utils_tick_down_no_displays(p_vm);
    command_out_header(p_vm, ADDRESS_BROADCAST);
    if (round % 2) {
      command_out_add_command(p_vm, COMMAND_INDICATOR1_OFF);
      command_out_add_command(p_vm, COMMAND_INDICATOR2_ON);
    } else {
      command_out_add_command(p_vm, COMMAND_INDICATOR1_ON);
      command_out_add_command(p_vm, COMMAND_INDICATOR2_OFF);
    }
    command_out_center_text_line(p_vm, 1, gd->SQLErrorStr1);
    command_out_center_text_line(p_vm, 2, gd->SQLErrorStr2);
    command_out_send_packet(p_vm);
    pause_ms(g_error_pause_ms);
  }
}

void utils_wait_for_all_threads_to_close(vm_t* p_vm) {
  globalstate_t* gs = p_vm->us->gs;
  int pauses = 0;
  while (gs->WriteThreadBusy || gs->InternetTimeTheadBusy) {
    pause_ms(20);
    // 1000 pauses of 20 ms put about 20 s between watchdog polls. There is no time limit: the loop
    // lasts as long as either flag is set.
    if (++pauses % 1000 == 0) watchdog_poll();
  }
}

int utils_check_fp_readers(vm_t* p_vm) {
  static const char* fn = "utils_check_fp_readers";
  for (int a = 1; a <= 4; a++) {
    vm_t* vm = p_vm->us->dvm[a];
    if (!vm) continue;
    fp_reader* units[2] = {vm->fpreader1, vm->fpreader2};
    for (int k = 0; k < 2; k++) {
      fp_reader* r = units[k];
      if (r && (r->pollmode || r->enrollmode)) {
        log_debugfx(fn,
                    "Ignored until FPReader%d pollmode=0 (currently %d) and enrollmode=0 (currently %d) \n",
                    k + 1, r->pollmode, r->enrollmode);
        return 1;
      }
    }
  }
  return 0;
}


