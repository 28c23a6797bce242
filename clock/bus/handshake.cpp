#include "handshake.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_out.h"
#include "libvindle.h"
#include "libquelt.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/timebase.h"
#include "rs485.h"
#include "sqlbits_daughter.h"
#include "sqlbits_rows.h"
#include "state_card.h"

namespace {

handshake_hooks g_hooks = {};

int32_t static_addressing_state = STATE_ADDDRESSING_STATE_IDLE;
// Earliest monotonic millisecond at which a tick may leave the state; 0 in idle.
int64_t static_addressing_state_change_time = 0;
int32_t g_list_dwell_ms = 5000;
int32_t g_listen_dwell_ms = 6000;
// A board whose settings did not load is pushed again after this pause,
// and boards behind it go first meanwhile.
constexpr int64_t kConfigRetryMs = 1000;
// Indexed by board address, in monotonic milliseconds; 0 means the board may be pushed at once.
int64_t g_config_retry_at[STATE_DVM_SLOTS] = {0};

void pause_ms(int p_ms) {
  // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
  struct timespec ts = {p_ms / 1000, (p_ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

sqlite3* db_of(vm_t* p_vm) { return (p_vm && p_vm->us && p_vm->us->gd) ? p_vm->us->gd->db : nullptr; }

// Runs the entry actions of the state the caller has just stored in static_addressing_state.
// Deadlines count from p_now, taken before anything is sent, so the pauses and sends below use up
// part of the dwell: entering listening at 10000 with the default 6000 gives 16000.
void enter_state(vm_t* p_vm, int64_t p_now, struct timeval* p_tv) {
  static const char* fn = "state_manage_address_state";
  globalstate_t* gs = p_vm->us->gs;
  switch (static_addressing_state) {
    case STATE_ADDDRESSING_STATE_LISTENING_FOR_DELAY:
      log_debugfx(fn, "#### Addressing State is now: (%d LISTENING FOR DELAY)", 1);
      state_send_address_request_delayed_serial_info(p_vm);
      // Cleared again by the tick that leaves the listening state.
      gs->BusyListening = 1;
      if (p_tv) p_tv->tv_sec = 0;
      static_addressing_state_change_time = p_now + g_listen_dwell_ms;
      break;
    case STATE_ADDDRESSING_STATE_SEND_LIST:
      log_debugfx(fn, "#### Addressing State is now: (%d - SEND LIST)", 2);
      // state_send_address_list clears a flag as it hands out that address. Without this reset the
      // addresses of the previous list would still count as taken, and their boards would be set
      // to address 0.
      for (int a = 1; a <= 4; a++) gs->AddressFree[a] = 1;
      // The list is built in the packet buffer of evm when there is one, otherwise in that of
      // p_vm.
      state_send_address_list(p_vm->us->evm ? p_vm->us->evm : p_vm);
      if (gZQcount < 2)
        log_kmsgfx(fn, "AddressFree: [1] %d [2] %d [3] %d [4] %d [5] %d BusyListening %d",
                   int(gs->AddressFree[1]), int(gs->AddressFree[2]), int(gs->AddressFree[3]),
                   int(gs->AddressFree[4]), int(gs->AddressFree[5]), int(gs->BusyListening));
      static_addressing_state_change_time = p_now + g_list_dwell_ms;
      break;
    default:
      log_debugfx(fn, "#### Addressing State is now: (%d - IDLE)", 0);
      static_addressing_state_change_time = 0;
      gRequestToTalk06 = 0;
      if (gs->GetStatsSoon) {
        // Cleared before the hook runs, so a request raised from inside the hook is kept for the
        // next return to idle.
        gs->GetStatsSoon = 0;
        if (g_hooks.request_stats) g_hooks.request_stats(p_vm, 1);
      }
      break;
  }
}

}  // namespace

// The struct is copied, so the caller's need not outlive the call; null removes every hook.
void handshake_set_hooks(const handshake_hooks* p_hooks) { g_hooks = p_hooks ? *p_hooks : handshake_hooks{}; }

int32_t state_addressing_state(void) { return static_addressing_state; }

// A new dwell counts from the next entry into its state; a deadline already running is not moved.
void state_set_addressing_dwell(int32_t p_list_ms, int32_t p_listen_ms) {
  if (p_list_ms > 0) g_list_dwell_ms = p_list_ms;
  if (p_listen_ms > 0) g_listen_dwell_ms = p_listen_ms;
}

// Hooks, dwell times and the flags in gs, BusyListening among them, keep their values.
void state_reset_addressing(void) {
  static_addressing_state = STATE_ADDDRESSING_STATE_IDLE;
  static_addressing_state_change_time = 0;
  for (auto& t : g_config_retry_at) t = 0;
}

int32_t state_manage_address_state(vm_t* p_vm, int32_t p_new_state, struct timeval* p_tv_busyexpiretime) {
  static const char* fn = "state_manage_address_state";
  if (!p_vm || !p_vm->us) return ADDRESSING_RESULT_IDLE;
  globalstate_t* gs = p_vm->us->gs;
  if (p_new_state == STATE_ADDDRESSING_STATE_IDLE && static_addressing_state == STATE_ADDDRESSING_STATE_IDLE)
    return ADDRESSING_RESULT_IDLE;
  int64_t now = timebase_mono_ms();
  if (p_new_state == STATE_ADDDRESSING_STATE_IDLE) {
    if (now < static_addressing_state_change_time) return ADDRESSING_RESULT_WAIT;
    // BusyListening holds the list state even after its dwell is over.
    if (static_addressing_state == STATE_ADDDRESSING_STATE_SEND_LIST && gs->BusyListening)
      return ADDRESSING_RESULT_HOLD;
    if (static_addressing_state == STATE_ADDDRESSING_STATE_LISTENING_FOR_DELAY) {
      gs->BusyListening = 0;
      static_addressing_state = STATE_ADDDRESSING_STATE_IDLE;
    } else {
      log_debugfx(fn, "#### Addressing: Checking HW Line 6...");
      // Cleared first so that only a request seen by this very read counts; an old one would lead
      // to listening with nobody asking.
      gRequestToTalk06 = 0;
      handshake_read(p_vm->us);
      if (gRequestToTalk06 == 0) {
        log_debugfx(fn,
                    "#### Addressing: HW Line 6 is down - so we can change from "
                    "STATE_ADDDRESSING_STATE_SEND_LIST (%d) to STATE_ADDDRESSING_STATE_IDLE (%d)",
                    2, 0);
        static_addressing_state = STATE_ADDDRESSING_STATE_IDLE;
      } else {
        log_debugfx(fn, "#### Addressing: HW Line 6 is still up");
        static_addressing_state = STATE_ADDDRESSING_STATE_LISTENING_FOR_DELAY;
      }
    }
  } else {
    // Any nonzero p_new_state starts with the list, and only from idle, so a running procedure is
    // never restarted.
    if (static_addressing_state != STATE_ADDDRESSING_STATE_IDLE) return ADDRESSING_RESULT_REFUSED;
    static_addressing_state = STATE_ADDDRESSING_STATE_SEND_LIST;
  }
  if (gZQcount < 2) log_kmsgfx(fn, "static_addr_state %d", static_addressing_state);
  enter_state(p_vm, now, p_tv_busyexpiretime);
  return ADDRESSING_RESULT_ENTERED;
}

// Blocks the caller for two 50 ms pauses plus the sends, one pause ahead of each packet. Both
// packets use p_vm's buffer, so the display text must be sent before the second header starts the
// request to ADDRESS_UNADDRESSED.
void state_send_address_request_delayed_serial_info(vm_t* p_vm) {
  pause_ms(50);
  command_out_header(p_vm, ADDRESS_BROADCAST);
  command_out_center_text_line(p_vm, 1, const_cast<char*>("Configuring"));
  command_out_center_text_line(p_vm, 2, const_cast<char*>("New Device..."));
  command_out_send_packet(p_vm);
  pause_ms(50);
  command_out_header(p_vm, ADDRESS_UNADDRESSED);
  command_out_add_command(p_vm, COMMAND_REQUEST_DELAYED_SERIAL_INFO);
  command_out_send_packet(p_vm);
}

int32_t state_check_valid_daughter_serial(int32_t p_serial) {
  // A stored value beyond 16 bits would go out as its low bytes, the
  // serial of some other board.
  if (p_serial < 0 || p_serial > 0xFFFF) return -1;
  // 0xFF is the start byte and is sent as 0xFE inside data, so serial 0x12FF would reach the
  // boards as 0x12FE, a different serial.
  if ((p_serial & 0xFF) == 0xFF || ((p_serial >> 8) & 0xFF) == 0xFF) return -1;
  return 0;
}

// Assigns each address to at most one serial, ages the pairing codes, then broadcasts the list.
// AddressFree must have been set to 1 beforehand for the addresses that may be given out.
void state_send_address_list(vm_t* p_vm) {
  static const char* fn = "state_send_address_list";
  sqlite3* db = db_of(p_vm);
  if (!db) return;
  globalstate_t* gs = p_vm->us->gs;
  // Two bytes per address from 1 to 5, low byte first: serial 0x1234 at address 3 fills list[4]
  // with 0x34 and list[5] with 0x12. Unassigned pairs stay 0, as does the pair of address 5, which
  // is not handed out below.
  uint8_t list[10] = {0};
  sqlbits_set_daughter_count(db, 0);
  {
    // The order settles duplicates: for one address the lowest rcode comes first and wins. Of two
    // serials at address 2 with codes 1 and 3, the first is listed and the other gets addr 0.
    sqlrows::Rows r(db, fn,
                    sqlite3_mprintf("select serial, addr from _daughterinfo where addr > 0 and rcode "
                                    "between 1 and 3 order by addr, rcode, serial;"));
    // Without a select there is neither ageing nor a packet. A failure midway is only logged, and
    // the rows read until then are used.
    if (!r.ok()) return;
    struct row_t {
      int serial, addr;
    };
    // Rows are collected first so the updates below never run under the open select.
    std::vector<row_t> rows;
    while (r.next()) rows.push_back({r.i32(0), r.i32(1)});
    if (r.failed()) log_errorfx(fn, "Error getting Serial Number & Addresses from the Database");
    for (const row_t& row : rows) {
      int serial = row.serial, addr = row.addr;
      if (addr < 1 || addr > 5) continue;
      // Both -1 and 0 take the row out of later lists, since the select wants addr above 0; -1
      // marks a serial that cannot be sent, 0 a board that lost its address.
      if (state_check_valid_daughter_serial(serial) != 0) {
        if (vindle_sql_single_statement(db, const_cast<char*>(fn),
                                        const_cast<char*>("update _daughterinfo set addr = -1 where serial = %d;"),
                                        serial) != 0)
          log_errorfx(fn, "Error setting Addr = -1 in _daughterinfo table");
      } else if (addr == 5 || gs->AddressFree[addr] == 0) {
        if (vindle_sql_single_statement(db, const_cast<char*>(fn),
                                        const_cast<char*>("update _daughterinfo set addr = 0 where serial = %d;"),
                                        serial) != 0)
          log_errorfx(fn, "Error setting Addr = 0 in _daughterinfo table");
      } else {
        log_debugfx(fn, "Setting Address %d for Serial %d", addr, serial);
        list[(addr - 1) * 2] = uint8_t(serial & 0xFF);
        list[(addr - 1) * 2 + 1] = uint8_t((serial >> 8) & 0xFF);
        gs->AddressFree[addr] = 0;
        if (gZQcount < 2)
          log_kmsgfx(fn, "Set Address %d for Serial %d (%d : %d)", addr, serial, serial & 0xFF,
                     (serial >> 8) & 0xFF);
      }
    }
  }
  // Both steps run even when the first fails.
  int aged = vindle_sql_single_statement(db, const_cast<char*>(fn),
                                         const_cast<char*>("update _daughterinfo set rcode = 3 where rcode = 2;"));
  // Has to follow the step from 2 to 3; the other way round a code 1 would become 3 in one pass.
  // Code 3 is not raised further and stays in the select's range.
  aged |= vindle_sql_single_statement(db, const_cast<char*>(fn),
                                      const_cast<char*>("update _daughterinfo set rcode = 2 where rcode = 1;"));
  if (aged != 0)
    log_errorfx(fn,
                "Error. Was unable to set rcode in _daughterinfo. This could cause serious addressing "
                "problems.");
  int r0 = command_out_header(p_vm, ADDRESS_BROADCAST);
  int r1 = command_out_add_command_with_data(p_vm, COMMAND_ADDRESS_LIST, reinterpret_cast<char*>(list), 10);
  int r2 = command_out_send_packet(p_vm);
  if (gZQcount < 2) log_kmsgfx(fn, "result0 %d, result1 %d, result2 %d", r0, r1, r2);
}

namespace {

// Every push creates the unit anew, so settings changed by the PC reach it
// and a unit that did not answer its version query before is asked again.
// The port's descriptor is kept by the library across the re-creation; the
// replaced record is ours to free (nothing else holds it).
fp_reader* start_unit(vm_t* p_vm, fp_reader* p_old, int p_addr, int p_port, int p_type, int p_id,
                      int p_threshold, int p_seclevel, int p_repeat, int p_nodup, int p_display_port) {
  static const char* fn = "state_manage_daughter_config";
  // The settings can name the daughterboards' own line; a unit driver there
  // would reconfigure it, write onto the bus and drain the boards' replies.
  if (p_port >= 0 && p_port <= 6 && "/dev/ttyS" + std::to_string(p_port) == RS485_DEVICE) {
    log_errorfx(fn, "Reader unit port %d of board %d is the board bus; no unit there", p_port, p_addr);
    // p_old is freed on every path, so the caller must overwrite its pointer with the result, null
    // included.
    free(p_old);
    return nullptr;
  }
  fp_reader* r = quelt_init_reader(p_port, p_type, p_id, p_threshold, p_seclevel, p_repeat, p_nodup);
  free(p_old);
  if (!r) {
    log_errorfx(fn, "No reader unit on port %d (type 0x%x) of board %d", p_port, unsigned(p_type), p_addr);
    return nullptr;
  }
  state_clear_fp_struct(p_vm, r);
  // gd holds a single address and port pair, so the unit started last with this type bit is the
  // one recorded; p_display_port is 1 or 2 for the board's first or second reader.
  if (p_type & 0x400) {
    p_vm->us->gd->polycompaddress = p_addr;
    p_vm->us->gd->polycompcomport = p_display_port;
  }
  return r;
}

}  // namespace

// Handles one board per call, so several due boards need several calls.
int32_t state_manage_daughter_config(vm_t* p_vm) {
  static const char* fn = "state_manage_daughter_config";
  unitedstates_t* us = p_vm->us;
  globalstate_t* gs = us->gs;
  // Once gZQcount reaches 2 this log stops, and so do the others in this file that test it.
  if (gZQcount < 2) {
    log_kmsgfx(fn, "ConfigureDaughter: [1] %d [2] %d [3] %d [4] %d [5] %d", int(gs->ConfigureDaughter[1]),
               int(gs->ConfigureDaughter[2]), int(gs->ConfigureDaughter[3]), int(gs->ConfigureDaughter[4]),
               int(gs->ConfigureDaughter[5]));
    gZQcount++;
  }
  int a = 0;
  int64_t now = timebase_mono_ms();
  // Boards waiting for a retry are passed over so they don't hold up the rest: if board 1 failed
  // at 10000, a call at 10500 takes board 3 when that one is due, and board 1 comes up again from
  // 11000.
  for (int i = 1; i <= 4; i++)
    if (gs->ConfigureDaughter[i] != 0 && now >= g_config_retry_at[i]) {
      a = i;
      break;
    }
  if (a == 0) return 0;
  int serial = gs->ConfigureDaughter[a];
  if (a == 1)
    log_debugfx(fn, "address = %d, serial= %d, p_vm->us->gs->ConfigureDaughter[1]=%d ", a, serial,
                int(gs->ConfigureDaughter[1]));
  else
    log_debugfx(fn, "address = %d, serial= %d ", a, serial);
  vm_t* vm = us->dvm[a];
  if (!vm) return 0;
  // Sent at the end whatever the loader returns, hence the defined start value.
  uint8_t options = 0;
  // The result replaces the entry: 0 settles the board, anything else keeps it due and is read as
  // its serial on the next attempt.
  gs->ConfigureDaughter[a] = sqlbits_get_daughter_config(vm, serial, &options);
  g_config_retry_at[a] = gs->ConfigureDaughter[a] != 0 ? now + kConfigRetryMs : 0;
  // A complete packet of its own in p_vm's buffer, so it must not move between the header and send
  // of the configuration below.
  utils_request_din_data(p_vm, a);
  vm_registers_daughter_values_t* d = vm->dreg;
  if (gZQcount < 2) log_kmsgfx(fn, "[%d] Comport 1 = %d, Comport 2=%d ", a, d->fpcomport1, d->fpcomport2);
  // -1 leaves the existing unit untouched; it is neither freed nor recreated.
  if (d->fpcomport1 != -1)
    vm->fpreader1 = start_unit(vm, vm->fpreader1, a, d->fpcomport1, d->fptype1, 4, d->fpthreshold1, d->seclevel1,
                               d->fprepeattime1, d->noduplicatesf1, 1);
  if (d->fpcomport2 != -1)
    vm->fpreader2 = start_unit(vm, vm->fpreader2, a, d->fpcomport2, d->fptype2, 5, d->fpthreshold2, d->seclevel2,
                               d->fprepeattime2, d->noduplicatesf2, 2);
  if (g_hooks.camera_configure) g_hooks.camera_configure(vm);
  log_debugfx(fn, "Setting Daughter Configuration (%d) for Daughter (Serial: %d Addr: %d)", options, serial, a);
  command_out_header(p_vm, a);
  char opt = char(options);
  command_out_add_command_with_data(p_vm, COMMAND_DAUGHTER_CONFIG, &opt, 1);
  command_out_send_packet(p_vm);
  return 1;
}

// gSignalCustom02Count counts starts and gSignalCustom03Count ends, and a call settles at most one
// end. With two starts and one end the counts become 1 and 0 and busy stays set; the second end
// brings the starts to 0 and clears it.
void state_manage_busy_state(unitedstates_t* p_us) {
  if (!p_us || !p_us->gs) return;
  if (gSignalCustom02Count > 0) p_us->gs->BusyHouseKeeping = 1;
  if (gSignalCustom03Count != 0) {
    gSignalCustom03Count = gSignalCustom03Count - 1;
    gSignalCustom02Count = gSignalCustom02Count - 1;
    if (gSignalCustom02Count <= 0) p_us->gs->BusyHouseKeeping = 0;
  }
}
