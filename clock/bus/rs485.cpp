/*
 * Couples the terminal to the daughterboard bus: port calls go on to rs485core, and five input
 * lines become grants of permission to talk. handshake_read samples the lines and sets latches,
 * utils_handle_request_to_talk uses up one of latches 1 to 4 per call, sends the grant and sets
 * BusyListening, and utils_has_busylistening_time_expired tells the caller when that window is
 * over. Lines, latches and saved port settings are globals, so a process has one bus.
 * handshake_io_init has to run before the first line read.
 */
#include "rs485.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "command_in.h"
#include "command_out.h"
#include "handshake.h"
#include "libplosk.h"
#include "platform/log.h"
#include "platform/timebase.h"
#include "rs485core.h"

int32_t gHandShake01, gHandShake02, gHandShake03, gHandShake04, gHandShake06;
int32_t gRequestToTalk01, gRequestToTalk02, gRequestToTalk03, gRequestToTalk04, gRequestToTalk06;

namespace {

struct termios g_ti_prev;

// Read at each use, so a new value from rs485_set_timing counts from the next wait or grant on,
// without reopening the port.
std::atomic<int32_t> gLineWaitMs{RS485_LINE_WAIT_MS};
std::atomic<int32_t> gPacketPauseMs{RS485_PACKET_PAUSE_MS};
std::atomic<int32_t> gListenWindowUs{RS485_LISTEN_WINDOW_US};

// The lines in reading order with their raw values and latches.
struct TalkLine {
  int32_t pin;
  int32_t* raw;
  int32_t* latch;
};
const TalkLine kLines[] = {
    {GPIO_PIN_TALK1, &gHandShake01, &gRequestToTalk01},
    {GPIO_PIN_TALK2, &gHandShake02, &gRequestToTalk02},
    {GPIO_PIN_TALK3, &gHandShake03, &gRequestToTalk03},
    {GPIO_PIN_TALK4, &gHandShake04, &gRequestToTalk04},
    {GPIO_PIN_TALK6, &gHandShake06, &gRequestToTalk06},
};

void sleep_ms(int32_t p_ms) {
  if (p_ms > 0) usleep(useconds_t(p_ms) * 1000);
}

}  // namespace

void rs485_set_timing(int32_t p_line_wait_ms, int32_t p_packet_pause_ms, int32_t p_listen_window_us) {
  if (p_line_wait_ms >= 0) gLineWaitMs = p_line_wait_ms;
  if (p_packet_pause_ms >= 0) gPacketPauseMs = p_packet_pause_ms;
  if (p_listen_window_us >= 0) gListenWindowUs = p_listen_window_us;
}

void rs485_reset_timing(void) {
  gLineWaitMs = RS485_LINE_WAIT_MS;
  gPacketPauseMs = RS485_PACKET_PAUSE_MS;
  gListenWindowUs = RS485_LISTEN_WINDOW_US;
}

int32_t rs485_packet_pause_ms(void) { return gPacketPauseMs; }

int32_t rs485_init(int32_t* fd, int32_t p_baud_speed, int32_t p_print_baud_rate) {
  return rs485core::port_open(RS485_DEVICE, fd, p_baud_speed, p_print_baud_rate, &g_ti_prev);
}

int32_t rs485_kill(int32_t* fd) { return rs485core::port_close(fd, &g_ti_prev); }

int32_t rs485_write(int32_t fd, char* p_str, int32_t p_len) { return rs485core::port_write(fd, p_str, p_len); }

int32_t rs485_read(int32_t fd, char* buf, int32_t p_bufsize, int32_t* p_size_read) {
  return rs485core::port_read(fd, buf, p_bufsize, p_size_read);
}

int32_t handshake_io_init(int32_t* fd) {
  for (const auto& l : kLines) {
    *l.raw = 0;
    *l.latch = 0;
  }
  for (const auto& l : kLines) plosk_init_input(*fd, l.pin);
  return 0;
}

int32_t handshake_io_kill(int32_t* fd) {
  for (const auto& l : kLines) plosk_free(*fd, l.pin);
  return 0;
}

int32_t handshake_read(unitedstates_t* p_us) {
  for (const auto& l : kLines) *l.raw = plosk_get_input(p_us->gd->fdh, l.pin);
  int32_t changed = 0;
  for (const auto& l : kLines) {
    // A raised line reports a change once, until its latch is cleared; if it is still raised at
    // the next read, it latches again.
    if (*l.latch == 0 && *l.raw != 0) {
      *l.latch = 1;
      changed = 1;
    }
  }
  return changed;
}

int32_t handshake_wait_for(unitedstates_t* p_us) {
  sleep_ms(gLineWaitMs);
  handshake_read(p_us);
  return 0;
}

void utils_handle_request_to_talk(vm_t* p_vm, struct timeval* p_tv_busyexpiretime) {
  globalstate_t* gs = p_vm->us->gs;
  // Two granted boards could answer at the same time on the shared bus, so latched requests wait
  // until listening has ended.
  if (gs->BusyListening) return;
  int32_t address = 0;
  // With latches 2 and 4 set, this call clears 2 and grants address 2; latch 4 stays for a later
  // call.
  for (int i = 0; i < 4 && !address; ++i) {
    if (*kLines[i].latch) {
      *kLines[i].latch = 0;
      address = i + 1;
    }
  }
  if (!address) {
    if (gRequestToTalk06) state_manage_address_state(p_vm, 2, p_tv_busyexpiretime);
    return;
  }
  log_reset_timer1();
  command_out_header(p_vm, address);
  command_out_add_command(p_vm, COMMAND_PERMISSION_TO_TALK);
  command_out_send_packet(p_vm);
  gs->BusyListening = 1;
  int64_t now = timebase_mono_us();
  p_tv_busyexpiretime->tv_sec = time_t(now / 1000000);
  // At 5,900,000 us with a 300,000 us window this gives 5 s and 1,200,000 us, which the loop
  // carries to 6 s and 200,000 us.
  p_tv_busyexpiretime->tv_usec = suseconds_t(now % 1000000 + gListenWindowUs);
  // Exactly 1,000,000 is left uncarried: the expiry test handles it.
  while (p_tv_busyexpiretime->tv_usec > 1000000) {
    p_tv_busyexpiretime->tv_sec += 1;
    p_tv_busyexpiretime->tv_usec -= 1000000;
  }
}

int32_t utils_has_busylistening_time_expired(struct timeval* p_tv_busyexpiretime) {
  if (p_tv_busyexpiretime->tv_sec == 0) return 0;
  int64_t now = timebase_mono_us();
  time_t sec = time_t(now / 1000000);
  suseconds_t usec = suseconds_t(now % 1000000);
  // With a deadline of 5 s and 1,000,000 us the second half never holds, and the first one ends
  // the window at 6 s, the same moment.
  bool over = sec > p_tv_busyexpiretime->tv_sec ||
              (sec == p_tv_busyexpiretime->tv_sec && usec >= p_tv_busyexpiretime->tv_usec);
  if (!over) return 0;
  // The window runs on the monotonic clock; the line shows the wall time.
  struct timeval wall {};
  timebase_now_tv(&wall);
  log_debugfx("utils_has_busylistening_time_expired", "Listening Time Expired %d.%d", int(wall.tv_sec),
              int(wall.tv_usec));
  // Part of a late reply must not be joined to the next board's packet. BusyListening stays set;
  // ending it is up to the caller.
  command_in_reset_data();
  return 1;
}

void utils_turn_broadcasts_back_on(vm_t* p_vm, int32_t p_address) {
  command_out_header(p_vm, p_address);
  command_out_add_command(p_vm, COMMAND_BROADCASTS_ON);
  command_out_send_packet(p_vm);
  sleep_ms(gPacketPauseMs);
}

void utils_tick_down_no_displays(vm_t* p_vm) {
  globalstate_t* gs = p_vm->us->gs;
  bool any = false;
  for (int a = 1; a <= 6; ++a)
    if (gs->NoBroadcastDisplay[a] != 0) any = true;
  if (!any) return;
  for (int a = 1; a <= 6; ++a) {
    if (gs->NoBroadcastDisplay[a] > 0) {
      gs->NoBroadcastDisplay[a] = gs->NoBroadcastDisplay[a] - 1;
      // Sent on the step from 1 to 0 only, so a count of 3 gives one command on the third call.
      if (gs->NoBroadcastDisplay[a] == 0) utils_turn_broadcasts_back_on(p_vm, a);
    }
  }
}
