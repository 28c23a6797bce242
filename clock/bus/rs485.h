// The RS-485 port of the daughterboard bus, the five request-to-talk lines
// with their latches, the grant of permission to talk with its listening
// window, and the countdown that turns broadcast display back on.
//
// Timing: the line read waits 100 ms, every sent packet is followed by a
// 20 ms pause and a grant opens a 300 ms listening window.  Tests may
// shorten them with rs485_set_timing(); the product never calls it.
//
// The listening deadline is kept on the monotonic clock (timebase_mono_us)
// in a struct timeval; a seconds field of 0 means no deadline.
#pragma once
#include <stdint.h>
#include <sys/time.h>

#include "state.h"

#define RS485_DEVICE "/dev/ttyS2"

// Request-to-talk lines (GPIO numbering of the pin library).
#define GPIO_PIN_TALK1 64
#define GPIO_PIN_TALK2 65
#define GPIO_PIN_TALK3 66
#define GPIO_PIN_TALK4 67
#define GPIO_PIN_TALK6 68

#define RS485_LISTEN_WINDOW_US 300000
#define RS485_LINE_WAIT_MS 100
#define RS485_PACKET_PAUSE_MS 20

// Raw line values of the last read (1 = raised) and the request latches.
extern int32_t gHandShake01, gHandShake02, gHandShake03, gHandShake04, gHandShake06;
extern int32_t gRequestToTalk01, gRequestToTalk02, gRequestToTalk03, gRequestToTalk04,
    gRequestToTalk06;

// Opens RS485_DEVICE (under the path root) raw and non-blocking at the given
// termios speed; 0, or -1 when it cannot be opened.  A refused RS-485 mode
// ioctl (a pseudo-terminal, for instance) is logged and the port used as is.
int32_t rs485_init(int32_t* fd, int32_t p_baud_speed, int32_t p_print_baud_rate);
// Restores the saved settings and closes; 0 (and *fd = 0) or 1.
int32_t rs485_kill(int32_t* fd);
// One write of p_len bytes (p_len <= 0: the text's length); 0 when all were
// written, else the count the write returned.
int32_t rs485_write(int32_t fd, char* p_str, int32_t p_len);
// One non-blocking read of at most p_bufsize bytes; the count goes to
// *p_size_read.  0, or the error number of a failed read other than EAGAIN.
int32_t rs485_read(int32_t fd, char* buf, int32_t p_bufsize, int32_t* p_size_read);

// Clears lines and latches and makes pins 64-68 inputs.  0.
int32_t handshake_io_init(int32_t* fd);
int32_t handshake_io_kill(int32_t* fd);
// Reads the five lines and latches new requests; 1 when a latch was set.
int32_t handshake_read(unitedstates_t* p_us);
// Sleeps the line wait, then handshake_read.  0.
int32_t handshake_wait_for(unitedstates_t* p_us);

// Grants the lowest latched address 1-4 permission to talk (packet built in
// p_vm, the bus-wide machine) and opens the listening window; with only
// line 6 latched, asks the addressing procedure for its address-list state.
void utils_handle_request_to_talk(vm_t* p_vm, struct timeval* p_tv_busyexpiretime);
// 1 when the listening window is over (the input buffer is then dropped).
int32_t utils_has_busylistening_time_expired(struct timeval* p_tv_busyexpiretime);
// Sends COMMAND_BROADCASTS_ON to one address, then pauses once more.
void utils_turn_broadcasts_back_on(vm_t* p_vm, int32_t p_address);
// The once-a-second countdown of NoBroadcastDisplay.
void utils_tick_down_no_displays(vm_t* p_vm);

// Test setting: line wait and packet pause in ms, listening window in us;
// a negative value keeps the current one.  rs485_reset_timing() restores
// the product's values.
void rs485_set_timing(int32_t p_line_wait_ms, int32_t p_packet_pause_ms, int32_t p_listen_window_us);
void rs485_reset_timing(void);
int32_t rs485_packet_pause_ms(void);
