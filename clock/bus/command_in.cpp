#include "command_in.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstring>

#include "command_out.h"
#include "handshake.h"
#include "libvindle.h"
#include "platform/log.h"
#include "rs485.h"
#include "sqlbits_daughter.h"
#include "platform/localtime.h"
#include "state_card.h"

uint8_t gmCommandInBuffer[COMMAND_IN_BUFFER_SIZE];
uint8_t gmCommandInBufferLen;
uint8_t gmCommandStoreData;
uint8_t gmCommandEnd;
uint8_t gmCommandCount;

namespace {

command_in_shutdown_fn gShutdownHandler = nullptr;


constexpr int kNiceParsing = -15;
constexpr int kNiceNormal = -4;
constexpr int kTrashRead = 28;
constexpr uint8_t kFromUnaddressed = RS485_FROM_BOARD | ADDRESS_UNADDRESSED;

// Nice value -15 while a reply is parsed and handled, back to -4 on return.
struct ParsePriority {
  ParsePriority() { setpriority(PRIO_PROCESS, 0, kNiceParsing); }
  ~ParsePriority() { setpriority(PRIO_PROCESS, 0, kNiceNormal); }
};

// The framed command: code at index 3, data length at 4, data from 5.
int32_t board_address() { return int32_t(gmCommandInBuffer[1]) - RS485_FROM_BOARD; }
uint8_t data_length() { return gmCommandInBuffer[4]; }
const uint8_t* data() { return gmCommandInBuffer + 5; }

vm_t* board_machine(unitedstates_t* p_us, int32_t p_addr) {
  return (p_addr >= 1 && p_addr <= 4) ? p_us->dvm[p_addr] : nullptr;
}

int32_t serial_of(const uint8_t* p_data) { return int32_t(p_data[0]) | int32_t(p_data[1]) << 8; }

bool command_crc_ok() {
  uint32_t crc = gmCommandInBuffer[1];
  for (int i = 3; i < gmCommandEnd; ++i) crc = our_crc8_table_array[(gmCommandInBuffer[i] ^ crc) & 0xFF];
  if (gmCommandCount == 0) crc = our_crc8_table_array[(gmCommandInBuffer[2] ^ crc) & 0xFF];
  if (crc == 0xFF) crc = 0x00;
  return crc == gmCommandInBuffer[gmCommandEnd];
}

// Frames, checks and dispatches each complete command of the packet held
// (the buffer starts with a start byte): the command's length from its code
// and length byte, its CRC, its handler; then the next command is moved up
// behind the header, or, after the last one, the packet ends (and with it
// listening, unless an unaddressed board sent it).  Stops at the first
// command still incomplete.
int32_t parse_held(unitedstates_t* p_us) {
  for (;;) {
    if (gmCommandEnd == 0 && gmCommandInBufferLen >= 4) {
      uint8_t code = gmCommandInBuffer[3];
      if (code & COMMAND_FLAG_NO_DATA) {
        gmCommandEnd = 4;
      } else if (!(code & COMMAND_FLAG_DATA)) {
        command_in_reset_data();
        return COMMAND_IN_BAD_CODE;
      } else if (gmCommandInBufferLen >= 5) {
        if (gmCommandInBuffer[4] > COMMAND_IN_MAX_DATA) {
          command_in_reset_data();
          return COMMAND_IN_TOO_LONG;
        }
        gmCommandEnd = uint8_t(gmCommandInBuffer[4] + 5);
      }
    }
    if (gmCommandEnd == 0 || gmCommandEnd >= gmCommandInBufferLen) return COMMAND_IN_INCOMPLETE;
    if (!command_crc_ok()) {
      log_errorfx("command_in_read", "CRC Failed - Will ignore the rest of the 485 packet");
      command_in_reset_data();
      p_us->gd->CRCErrors++;
      utils_update_stats_to_db(p_us);
      return COMMAND_IN_BAD_CRC;
    }
    if (gmCommandInBuffer[3] & COMMAND_FLAG_NO_DATA) command_in_process_no_data(p_us);
    else command_in_process_with_data(p_us);
    int32_t commands = int32_t(gmCommandInBuffer[2]) - RS485_COUNT_BASE;
    int32_t after = gmCommandInBufferLen - gmCommandEnd - 1;
    if (gmCommandCount + 1 < commands) {
      std::memmove(gmCommandInBuffer + 3, gmCommandInBuffer + gmCommandEnd + 1, size_t(after));
      gmCommandInBufferLen = uint8_t(3 + after);
      gmCommandCount++;
      gmCommandEnd = 0;
      continue;
    }
    int32_t result = (after > 0 && gmCommandInBufferLen < COMMAND_IN_BUFFER_SIZE) ? COMMAND_IN_DONE_MORE
                                                                                   : COMMAND_IN_DONE;
    uint8_t address_byte = gmCommandInBuffer[1];
    command_in_reset_data();
    if (address_byte != kFromUnaddressed) p_us->gs->BusyListening = 0;
    return result;
  }
}

// p_new bytes were placed behind the bytes held.  Outside a packet they are
// searched for a start byte (everything before it is noise and dropped);
// inside one they extend it.  Then the commands held are parsed.
int32_t parse_new(unitedstates_t* p_us, int32_t p_new) {
  ParsePriority priority;
  if (!gmCommandStoreData) {
    const uint8_t* start = static_cast<const uint8_t*>(std::memchr(gmCommandInBuffer, RS485_START_BYTE, size_t(p_new)));
    if (!start) {
      gmCommandInBufferLen = 0;
      return COMMAND_IN_NOISE;
    }
    int32_t skip = int32_t(start - gmCommandInBuffer);
    std::memmove(gmCommandInBuffer, start, size_t(p_new - skip));
    gmCommandInBufferLen = uint8_t(p_new - skip);
    gmCommandCount = 0;
    gmCommandEnd = 0;
    gmCommandStoreData = 1;
  } else {
    gmCommandInBufferLen = uint8_t(gmCommandInBufferLen + p_new);
  }
  return parse_held(p_us);
}

void deliver_card(unitedstates_t* p_us, uint32_t p_value, int32_t p_reader, int32_t p_data_type) {
  vm_t* vm = board_machine(p_us, board_address());
  if (!vm || !vm->reg) return;
  state_card_from_board(vm, p_value, p_reader, p_data_type);
}

void show_on_all_boards(unitedstates_t* p_us, const char* p_line1, const char* p_line2) {
  char l1[32], l2[32];
  std::snprintf(l1, sizeof l1, "%s", p_line1);
  std::snprintf(l2, sizeof l2, "%s", p_line2);
  command_out_header(p_us->evm, ADDRESS_BROADCAST);
  command_out_center_text_line(p_us->evm, 1, l1);
  command_out_center_text_line(p_us->evm, 2, l2);
  command_out_send_packet(p_us->evm);
}

}  // namespace

void command_in_reset_data(void) {
  gmCommandInBufferLen = 0;
  gmCommandStoreData = 0;
}

void command_in_read_trash(unitedstates_t* p_us) {
  command_in_reset_data();
  char trash[kTrashRead];
  int32_t got = 0;
  rs485_read(p_us->gd->fd485, trash, kTrashRead, &got);
}

int32_t command_in_read(unitedstates_t* p_us) {
  if (gmCommandInBufferLen > COMMAND_IN_BUFFER_SIZE - 1 || !gmCommandStoreData) command_in_reset_data();
  int32_t got = 0;
  rs485_read(p_us->gd->fd485, reinterpret_cast<char*>(gmCommandInBuffer + gmCommandInBufferLen),
             COMMAND_IN_BUFFER_SIZE - gmCommandInBufferLen, &got);
  if (got <= 0) return COMMAND_IN_NOTHING;
  return parse_new(p_us, got);
}

int32_t command_in_read_bytes(unitedstates_t* p_us, const uint8_t* p_bytes, int32_t p_len, int32_t* p_taken) {
  if (gmCommandInBufferLen > COMMAND_IN_BUFFER_SIZE - 1 || !gmCommandStoreData) command_in_reset_data();
  int32_t room = COMMAND_IN_BUFFER_SIZE - gmCommandInBufferLen;
  int32_t got = p_len < room ? (p_len > 0 ? p_len : 0) : room;
  if (p_taken) *p_taken = got;
  if (got <= 0) return COMMAND_IN_NOTHING;
  std::memcpy(gmCommandInBuffer + gmCommandInBufferLen, p_bytes, size_t(got));
  return parse_new(p_us, got);
}

void command_in_set_shutdown_handler(command_in_shutdown_fn p_fn) { gShutdownHandler = p_fn; }

int32_t command_in_process_no_data(unitedstates_t* p_us) {
  switch (gmCommandInBuffer[3]) {
    case COMMAND_SHUTDOWN_REQUEST:
      log_errorfx("command_in_process_no_data", "Received shutdown request");
      command_out_header(p_us->evm, ADDRESS_BROADCAST);
      command_out_add_command(p_us->evm, COMMAND_PSEUDO_SHUTDOWN);
      command_out_send_packet(p_us->evm);
      // Should the hand-over fail, the main loop ends on the shutdown bit;
      // the board asked for a shutdown, so a pending reboot bit must not win.
      p_us->gs->Reboot = 2;
      if (gShutdownHandler) gShutdownHandler(p_us);
      break;
    default:  // COMMAND_NOTHING and codes the master does not know
      break;
  }
  return 0;
}

int32_t command_in_process_with_data(unitedstates_t* p_us) {
  uint8_t code = gmCommandInBuffer[3];
  if (gZQcount < 2) {
    char hex[COMMAND_IN_BUFFER_SIZE * 3 + 1];
    for (int i = 0; i < COMMAND_IN_BUFFER_SIZE; ++i) std::snprintf(hex + 3 * i, 4, "%02X ", gmCommandInBuffer[i]);
    log_kmsgfx("command_in_process_with_data", "cmd 0x%02X [%s] ConfigureDaughter[0]=%d", code, hex,
               int(p_us->gs->ConfigureDaughter[0]));
  }
  switch (code) {
    case COMMAND_DATA_FROM_WIEGAND1: command_in_process_wiegand(p_us, 1); break;
    case COMMAND_DATA_FROM_WIEGAND2: command_in_process_wiegand(p_us, 2); break;
    case COMMAND_DATA_FROM_WIEGAND3: command_in_process_wiegand(p_us, 3); break;
    case COMMAND_DATA_FROM_DIGITAL_IN: command_in_process_din(p_us); break;
    case COMMAND_SLAVE_INFO: command_in_process_stats_info(p_us); break;
    case COMMAND_ADDRESS_SET_OKAY: command_in_process_serial_info(p_us); break;
    case COMMAND_ADDRESS_UNKNOWN_SERIAL: command_in_process_serial_unknown_address(p_us); break;
    case COMMAND_DATA_FROM_WIEGAND: command_in_process_new_wiegand(p_us); break;
    default: break;
  }
  return 0;
}

int32_t command_in_process_din(unitedstates_t* p_us) {
  const char* fn = "command_in_process_din";
  log_debugfx(fn, "Received a COMMAND_DATA_FROM_DIGITAL_IN");
  if (data_length() < 1) {
    log_errorfx(fn, "Error -1: Invalid packet detected in function: command_in_process_din() Too little data!!");
    return -1;
  }
  int32_t addr = board_address();
  uint8_t value = data()[0];
  log_debugfx(fn, "DIN : addr=%d val=%d", addr, value);
  vm_t* vm = board_machine(p_us, addr);
  if (vm && vm->dreg) vm->dreg->din = value;
  int32_t model = p_us->gd->DefaultModel;
  if (vm && vm->reg && (model == 6 || model == 7)) {
    // Job buttons, active low.
    if (!(value & 0x01)) vm->reg->jobbutton = 1;
    else if (!(value & 0x02)) vm->reg->jobbutton = 2;
  }
  log_debugfx(fn, "End of COMMAND_DATA_FROM_DIGITAL_IN");
  return 0;
}

int32_t command_in_process_stats_info(unitedstates_t* p_us) {
  const char* fn = "command_in_process_stats_info";
  log_debugfx(fn, "Received a COMMAND_SLAVE_INFO");
  if (data_length() < 6) {
    log_errorfx(fn,
                "Error -1: Invalid stats info packet detected in function: command_in_process_stats_info() Too "
                "little data!!");
    return -1;
  }
  int32_t addr = board_address();
  const uint8_t* d = data();
  log_debugfx(fn, "Stats: addr=%d 485=%d crc=%d res=%d r=%d:%d:%d", addr, d[0], d[1], d[2], d[3], d[4], d[5]);
  int32_t local = 0, gmtdiff = 0;
  utils_get_localtime(&local, &gmtdiff);
  sqlite3* db = p_us->gd->db;
  if (db) {
    if (vindle_sql_single_statement(db, fn,
                                    "update _daughterinfo set sd_485 = sd_485 + %d, sd_crc = sd_crc + %d, "
                                    "sd_res = sd_res + %d, sr1_errs = sr1_errs + %d, sr2_errs = sr2_errs + %d, "
                                    "sr3_errs = sr3_errs + %d, sdt = %d where addr = %d;",
                                    d[0], d[1], d[2], d[3], d[4], d[5], local, addr) != 0)
      log_errorfx(fn, "Error: Could not store stats info into database (1)");
    if (vindle_sql_single_statement(db, fn,
                                    "update _info set scrc = scrc + %d, sdt_485 = sdt_485 + %d, "
                                    "sdt_crc = sdt_crc + %d, sdt_res = sdt_res + %d, sdt_r = sdt_r + %d, "
                                    "std = %d, sgd = %d where id = 1;",
                                    p_us->gd->CRCErrors, d[0], d[1], d[2], d[3] + d[4] + d[5], local, gmtdiff) != 0)
      log_errorfx(fn, "Error: Could not store stats info into database (2)");
  }
  p_us->gd->CRCErrors = 0;
  log_debugfx(fn, "End of COMMAND_SLAVE_INFO");
  return 0;
}

int32_t command_in_process_serial_info(unitedstates_t* p_us) {
  const char* fn = "command_in_process_serial_info";
  log_debugfx(fn, "Received a COMMAND_ADDRESS_SET_OKAY");
  if (data_length() < 3) {
    log_errorfx(fn,
                "Error -1: Invalid stats info packet detected in function: command_in_process_serial_info() Too "
                "little data!!");
    return -1;
  }
  int32_t addr = board_address();
  int32_t serial = serial_of(data());
  int32_t booted = data()[2] & 1;
  if (gZQcount < 2) log_kmsgfx(fn, "-- Serial = %d Addr = %d Info = %d", serial, addr, data()[2]);
  int32_t local = 0;
  utils_get_localtime(&local, nullptr);
  if (sqlbits_check_daughter_serial_and_addr_valid(p_us->gd->db, serial, addr) == 0) {
    sqlbits_check_daughter_exists(p_us, serial);
    sqlbits_set_daughter_addr_serial(p_us, serial, addr, 1, local, booted);
    sqlbits_set_daughter_count(p_us->gd->db, 1);
    if (addr >= 1 && addr <= 4) {
      p_us->gs->ConfigureDaughter[addr] = serial;
      log_debugfx(fn, "xx addr=%d, serial=%d, p_us->gs->ConfigureDaughter[addr]=%d", addr, serial,
                  int(p_us->gs->ConfigureDaughter[addr]));
    } else {
      log_debugfx(fn, "xx addr = %d, MIN=%d, MAX= %d", addr, 1, 4);
    }
    log_debugfx(fn, "End of COMMAND_ADDRESS_SET_OKAY");
  } else {
    // Not paired at that address: it is left out of the next address list.
    sqlbits_set_daughter_addr_serial(p_us, serial, 0, 0, local, booted);
  }
  return 0;
}

int32_t command_in_process_serial_unknown_address(unitedstates_t* p_us) {
  const char* fn = "command_in_process_serial_unknown_address";
  log_debugfx(fn, "Received a COMMAND_ADDRESS_UNKNOWN_SERIAL");
  if (data_length() < 3) {
    log_errorfx(fn,
                "Error -1: Invalid stats info packet detected in function: "
                "command_in_process_serial_unknown_address() Too little data!!");
    return -1;
  }
  int32_t serial = serial_of(data());
  int32_t booted = data()[2] & 1;
  log_debugfx(fn, "The Serial is = %d Info = %d", serial, data()[2]);
  int32_t free_addr = 0;
  for (int a = 1; a <= 4 && !free_addr; ++a)
    if (p_us->gs->AddressFree[a] == 1) free_addr = a;
  if (free_addr) {
    log_debugfx(fn, "Assigning Serial %d to Address %d. Will be broadcast soon.", serial, free_addr);
    p_us->gs->AddressFree[free_addr] = 0;
    sqlbits_check_daughter_exists(p_us, serial);
    int32_t local = 0;
    utils_get_localtime(&local, nullptr);
    sqlbits_set_daughter_addr_serial(p_us, serial, free_addr, 2, local, booted);
    p_us->gs->ConfigureDaughter[free_addr] = serial;
  } else if (p_us->gd->db) {
    sqlite3* db = p_us->gd->db;
    if (vindle_sql_single_statement(db, fn, "delete from _daughterinfo where rcode = 3;") != 0)
      log_errorfx(fn, "Error flushing out old addresses from database in _daughterinfo table");
    int32_t count = 6, read = 0;
    char sql[] = "select count(*) from _daughterinfo where rcode = 1 and addr > 0;";
    if (vindle_get_int32_from_sql(db, fn, sql, &read) == 0) count = read;
    if (count < 4) show_on_all_boards(p_us, "Clearing Old", "Devices...");
    else show_on_all_boards(p_us, "Too Many", "Devices!");
  }
  log_debugfx(fn, "End of COMMAND_ADDRESS_UNKNOWN_SERIAL");
  return 0;
}

int32_t command_in_unpack_wiegand(const uint8_t* p_packed, int32_t p_slots, uint32_t* p_value) {
  uint32_t value = 0;
  int32_t bits = 0;
  // Slot 0 and slot count - 1 are the parity bits; every eighth slot is the
  // always-0 bit 7 of its byte.
  for (int32_t s = 1; s <= p_slots - 2; ++s) {
    if (s % 8 == 7) continue;
    if (bits == 32) return -4;
    uint32_t bit = (p_packed[s / 8] >> (6 - s % 8)) & 1u;
    value |= bit << (31 - bits);
    ++bits;
  }
  *p_value = value;
  return 0;
}

int32_t command_in_process_wiegand(unitedstates_t* p_us, int32_t p_reader) {
  const char* fn = "command_in_process_wiegand";
  log_debugfx(fn, "Received a COMMAND_DATA_FROM_WIEGAND");
  int32_t len = data_length();
  if (len < 3) {
    log_errorfx(fn, "Error -1: Invalid wiegand packet detected in function: command_in_process_wiegand() Too little data!!");
    return -1;
  }
  int32_t slots = data()[0];
  if (slots > WIEGAND_MAX_SLOTS) {
    log_errorfx(fn, "Error -2: Invalid wiegand packet detected in function: command_in_process_wiegand() Too much data!!");
    return -2;
  }
  if (len != slots / 8 + 2) {
    log_errorfx(fn, "Error -3: Invalid wiegand packet detected in function: command_in_process_wiegand() Too little data!!");
    return -3;
  }
  uint32_t value = 0;
  if (command_in_unpack_wiegand(data() + 1, slots, &value) != 0) {
    log_errorfx(fn, "Error -4: Invalid wiegand packet detected in function: command_in_process_wiegand() Too much  data!!");
    return -4;
  }
  log_debugfx(fn, "b addr=%d ", board_address());
  deliver_card(p_us, value, p_reader, 0);
  return 0;
}

int32_t command_in_process_new_wiegand(unitedstates_t* p_us) {
  const char* fn = "command_in_process_new_wiegand";
  log_debugfx(fn, "Received a COMMAND_DATA_FROM_WIEGAND");
  int32_t len = data_length();
  if (len < 3) {
    log_errorfx(fn, "Error -1: Invalid wiegand packet detected in function: command_in_process_new_wiegand() Too little data!!");
    return -1;
  }
  int32_t type = data()[0], reader = data()[1], slots = data()[2];
  log_debugfx(fn, "Received Data Type = %d, Reader = %d, Transfer Data Length = %d", type, reader, len);
  log_debugfx(fn, "wiegand_length = %d : This means %d bytes. FULL_LENGTH=%d", slots, slots / 8 + 1, len);
  if (slots > WIEGAND_MAX_SLOTS) {
    log_errorfx(fn, "Error -2: Invalid wiegand packet detected in function: command_in_process_new_wiegand() Too much data!!");
    return -2;
  }
  if (len != slots / 8 + 4) {
    log_errorfx(fn, "Error -3: Invalid wiegand packet detected in function: command_in_process_new_wiegand() Too little data!!");
    return -3;
  }
  // The reader number selects per-reader settings and rules downstream.
  if (reader < 1 || reader > 3) {
    log_errorfx(fn, "Error -5: Invalid wiegand packet detected in function: command_in_process_new_wiegand() Reader %d out of range!!", reader);
    return -5;
  }
  uint32_t value = 0;
  if (command_in_unpack_wiegand(data() + 3, slots, &value) != 0) {
    log_errorfx(fn, "Error -4: Invalid wiegand packet detected in function: command_in_process_new_wiegand() Too much  data!!");
    return -4;
  }
  log_debugfx(fn, "a addr=%d ", board_address());
  deliver_card(p_us, value, reader, type);
  return 0;
}
