// Our GSM modem layer: AT commands to the modem on a serial port, its
// signal, network mode and balances, and its power key.
//
// Port numbers map to devices through one setting: ATTN_GSM_PORT_DEVICE, a
// path pattern with one %d for the port number (default "/dev/ttyUSB%d"),
// taken under the path root.  The RS-485 bus port /dev/ttyS2 is refused
// whatever the pattern gives.
//
// Every wait is bounded: replies 2 s, the balance answer 20 s, the power
// key pulse 1 s, another process's hold on the port 3 s.  ATTN_GSM_TIME_SCALE
// (a factor in (0, 1]) shortens them all for tests.
//
// A process opens each device once: handles on the same device share the
// descriptor, one command at a time, so replies never interleave.  Other
// processes are kept off by an exclusive flock on the device.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GSM_BUFFER_SIZE 300
#define GSM_BALANCE_SIZE 15
// The modem's ignition (power key) line.
#define GSM_GPIO_IGT 91

typedef struct gsm_line gsm_line;

typedef struct gsm_t {
  int32_t port;
  int32_t type;
  int32_t baud;
  int32_t flag;                  // 1: the modem had to answer AT on opening
  char device[256];              // the device path (under the root)
  char buffer[GSM_BUFFER_SIZE];  // the modem's last reply: its lines, one per line end
  gsm_line* line;                // the shared open device
} gsm_t;

// Opens the modem on a port at 115200 or 57600 baud.  Flag 1 also requires
// an answer to AT (flag 0 opens the line only, for the power key of a modem
// that may be off).  Null on failure.
gsm_t* gsm_init_modem(int32_t p_port, int32_t p_type, int32_t p_baud, int32_t p_flag);
// Closes the handle (the device when its last handle goes); returns null.
gsm_t* gsm_stop(gsm_t* p_gsm);
// One AT command (a trailing carriage return is optional).  0 OK; -1 no
// answer in time or the line failed; -2 ERROR or a +CME/+CMS error; -3 no
// handle or command.  The reply is in buffer.
int32_t gsm_at_cmd(gsm_t* p_gsm, const char* p_command);
// ATE0; 0, or below 0 when the modem does not answer.
int32_t gsm_echo_off(gsm_t* p_gsm);
// Signal quality 0-31 (99 unknown) of AT+CSQ; -1 on failure.
int32_t gsm_get_quality(gsm_t* p_gsm);
// Network mode: the access technology of AT+COPS? (0 GSM, 2 UMTS, 3 EDGE,
// 7 LTE, ...); -1 on failure or without a network.
int32_t gsm_get_speed(gsm_t* p_gsm);
// Data (megabytes) and airtime balance texts of the provider's balance
// query into two buffers of GSM_BALANCE_SIZE bytes.  0 when both were found.
int32_t gsm_get_balance(gsm_t* p_gsm, char* p_data, char* p_airtime, int32_t p_provider);
// The provider's balance code ("*100#" for unknown providers).
const char* gsm_balance_code(int32_t p_provider);
// Pulses the power key; 0, or -1 when the line cannot be driven.
int32_t gsm_igt_toggle(gsm_t* p_gsm);
// 1 the modem answers (on), 0 it is silent (off), -1 the line failed.
int32_t gsm_read_state(gsm_t* p_gsm);
// Device of a port number (under the root) into p_out; 0, or -1 when the
// setting is malformed or names the bus port.
int32_t gsm_port_device(int32_t p_port, char* p_out, size_t p_size);

#ifdef __cplusplus
}
#endif
