// Packets from the daughterboards: collected from the non-blocking port into
// a 32-byte buffer across main-loop passes, framed command by command, each
// CRC checked, and every command handed to its handler (card data, digital
// inputs, statistics, address confirmations, serials of unaddressed boards,
// shutdown requests).  Every length and field is checked before use; a
// malformed packet is dropped, never read past its end.
#pragma once
#include <stdint.h>

#include "state.h"

#define COMMAND_IN_BUFFER_SIZE 32
#define COMMAND_IN_MAX_DATA 26
#define WIEGAND_MAX_SLOTS 40

// Board to master.
#define COMMAND_NOTHING 0x20
#define COMMAND_SHUTDOWN_REQUEST 0x3D
#define COMMAND_DATA_FROM_WIEGAND1 0x43
#define COMMAND_DATA_FROM_WIEGAND2 0x44
#define COMMAND_DATA_FROM_WIEGAND3 0x45
#define COMMAND_DATA_FROM_DIGITAL_IN 0x46
#define COMMAND_SLAVE_INFO 0x4A
#define COMMAND_ADDRESS_SET_OKAY 0x54
#define COMMAND_ADDRESS_UNKNOWN_SERIAL 0x55
#define COMMAND_DATA_FROM_WIEGAND 0x57

// Results of command_in_read.
#define COMMAND_IN_DONE 0            // packet complete, nothing after it
#define COMMAND_IN_DONE_MORE 1       // packet complete, bytes after it dropped
#define COMMAND_IN_NOTHING 2         // nothing read
#define COMMAND_IN_NOISE 3           // no start byte in what was read
#define COMMAND_IN_TOO_LONG 4        // data length puts the CRC beyond the buffer
#define COMMAND_IN_BAD_CODE 5        // code with neither bit 0x20 nor 0x40
#define COMMAND_IN_BAD_CRC 6         // CRC mismatch, rest of packet dropped
#define COMMAND_IN_INCOMPLETE 8      // bytes kept for the next call

// The input buffer (one per process).
extern uint8_t gmCommandInBuffer[COMMAND_IN_BUFFER_SIZE];
extern uint8_t gmCommandInBufferLen;
extern uint8_t gmCommandStoreData;
extern uint8_t gmCommandEnd;
extern uint8_t gmCommandCount;

// Drops the buffer.
void command_in_reset_data(void);
// Drops the buffer and throws away up to 28 waiting bytes.
void command_in_read_trash(unitedstates_t* p_us);
// One read-and-parse step (results above); called on every main-loop pass
// while listening.
int32_t command_in_read(unitedstates_t* p_us);
// The same step with the bytes given instead of read from the port: takes
// at most the buffer's free room of p_len bytes (the count taken goes to
// *p_taken when not null).  For the fuzz target and the benchmark.
int32_t command_in_read_bytes(unitedstates_t* p_us, const uint8_t* p_bytes, int32_t p_len, int32_t* p_taken);

// What shuts the terminal down when a board asks for it, after 0x3E went to
// every board: the program's reboot routine, set at start-up.  Without one
// only the shutdown bit of Reboot is set.
typedef void (*command_in_shutdown_fn)(unitedstates_t* p_us);
void command_in_set_shutdown_handler(command_in_shutdown_fn p_fn);

// Dispatch of the framed command by code.  0.
int32_t command_in_process_no_data(unitedstates_t* p_us);
int32_t command_in_process_with_data(unitedstates_t* p_us);

// Handlers of the framed command; 0 or a negative code that is only logged.
int32_t command_in_process_din(unitedstates_t* p_us);
int32_t command_in_process_stats_info(unitedstates_t* p_us);
int32_t command_in_process_serial_info(unitedstates_t* p_us);
int32_t command_in_process_serial_unknown_address(unitedstates_t* p_us);
int32_t command_in_process_wiegand(unitedstates_t* p_us, int32_t p_reader);
int32_t command_in_process_new_wiegand(unitedstates_t* p_us);

// Card bits of p_slots Wiegand slots packed 7 per byte, left-aligned in a
// 32-bit value; 0, or -4 at a 33rd card bit.  p_packed holds p_slots / 8 + 1
// bytes.
int32_t command_in_unpack_wiegand(const uint8_t* p_packed, int32_t p_slots, uint32_t* p_value);
