// Board records: the settings of a daughterboard (tables daughter and
// model), the bus pairing in _daughterinfo, and the per-reader rule cache of
// a board's machine.
#pragma once
#include <sqlite3.h>
#include <stdint.h>

#include "state.h"

// Start-up trace counter of the bus and the board records: extra kernel-log
// lines while it is below 2.
extern int gZQcount;

// Adds the bus error counters to _info.
void utils_update_stats_to_db(unitedstates_t* p_us);

// The one options byte sent to configure a board.
// Bit 0 of the options byte sent to configure a board.
#define DAUGHTER_OPTION_QUIET 0x01

// Pairing states in _daughterinfo.rcode.
#define RCODE_UNPAIRED 0
#define RCODE_CONFIRMED 1
#define RCODE_ASSIGNED 2
#define RCODE_STALE 3

// Access direction and area rules of a reader.
#define ACCESS_NOT 0
#define ACCESS_IN 1
#define ACCESS_OUT 2
#define ACCESS_TOGGLE 3
#define ACCESS_TNA 4
#define ACCESS_APB 1
#define ACCESS_PATHING 2

// Reader ids: 1..3 the board's inputs, 4 and 5 its reader units.
#define READER_ID_MIN 1
#define READER_ID_MAX 5

// Fills p_vm's board settings for p_serial; p_options (may be null) gets the
// options byte.  0 when the board's row was read, else p_serial.
int sqlbits_get_daughter_config(vm_t* p_vm, int32_t p_serial, uint8_t* p_options);
// Creates the daughter and _daughterinfo rows of a serial when missing.
void sqlbits_check_daughter_exists(unitedstates_t* p_us, int32_t p_serial);
// Records an address, a pairing state, the local time and a boot increment,
// and binds the machine of that address.  0, 1 when a statement failed, 2
// when refused.
int32_t sqlbits_set_daughter_addr_serial(unitedstates_t* p_us, int32_t p_serial, int32_t p_new_addr,
                                     int32_t p_new_rcode, int32_t p_addrdt, int32_t p_incboot);
// 0 when _daughterinfo pairs the serial with the address, else 1.
int32_t sqlbits_check_daughter_serial_and_addr_valid(sqlite3* p_db, int32_t p_serial, int32_t p_addr);
// Adds p_count to _info.sdt_count (0 or less: sets it to 0); 0, or 1.
int32_t sqlbits_set_daughter_count(sqlite3* p_db, int32_t p_count);
// Address of a serial; -1 without a row or on failure, 1 with no database.
int32_t sqlbits_get_daughter_address(sqlite3* p_db, int32_t p_serial);
// Loads the rule block of the current reader (reg->crid) when not loaded;
// 0, or the error code set in the error register.
int sqlbits_get_daughter_info_from_cache(vm_t* p_vm);
// Name of area reg->aa into reg->aas; 0, or the error code.
int sqlbits_get_access_area_from_cache(vm_t* p_vm);
// Stores the machine's locked setting in its board row; 0, or 1.
int sqlbits_write_locked(vm_t* p_vm);
// Marks every rule block of the machine as not loaded.
void sqlbits_unload_reader_rules(vm_t* p_vm);
