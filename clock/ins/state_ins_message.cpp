// The display message catalogue.
#include "state_ins_message.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "command_out.h"
#include "libquelt.h"
#include "libvindle.h"
#include "netinfo.h"
#include "opcodes.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/tools.h"
#include "screens.h"
#include "sqlbits_retention.h"
#include "state_interp.h"
#include "state_regs.h"
#include "timekeep.h"
#include "utils_clocklog.h"
#include "utils_file.h"
#include "words.h"

namespace {

// The work text: at most 23 characters, 20 for the items that say so.
constexpr size_t kWork = 24;
constexpr size_t kShort = 21;
// Displays this wide or wider show prefix words before network values.
constexpr int32_t kWideDisplay = 17;

// Which unit the statistics item shows next when both are fingerprint
// units: 0 unit 2, 1 unit 1.  One for all machines.
int gStatsAlternate = 0;

const char* w(int32_t p_n) { return get_word(p_n); }

// Bounded formatting: the work text is cut, never overrun.
void fmt(char* p_out, size_t p_size, const char* p_fmt, ...) __attribute__((format(printf, 3, 4)));
void fmt(char* p_out, size_t p_size, const char* p_fmt, ...) {
  va_list ap;
  va_start(ap, p_fmt);
  vsnprintf(p_out, p_size, p_fmt, ap);
  va_end(ap);
}

// A null part counts as empty, so a missing word still leaves the value readable.
void join(char* p_out, size_t p_size, const char* p_a, const char* p_b) {
  fmt(p_out, p_size, "%s%s", p_a ? p_a : "", p_b ? p_b : "");
}

using NetReader = int (*)(vm_t*, char*, int32_t);

// One network item: the reader fills in the address, configured is handed to it as its last
// argument, and prefix is the word shown before the address on wide displays.
struct NetItem {
  int32_t item;
  NetReader reader;
  int32_t configured;
  int32_t prefix;
};

// Items -7 to -14 and -19 to -26 use the same eight readers in the same order, the first group
// with 0 and the second with 1. The DNS entries share one prefix word.
const NetItem kNetItems[] = {
    {-7, utils_get_ip, 0, 150},       {-8, utils_get_netmask, 0, 151}, {-9, utils_get_broadcast, 0, 152},
    {-10, utils_get_gateway, 0, 153}, {-11, utils_get_dns1, 0, 154},   {-12, utils_get_dns2, 0, 154},
    {-13, utils_get_dns3, 0, 154},    {-14, utils_get_dns4, 0, 154},   {-19, utils_get_ip, 1, 150},
    {-20, utils_get_netmask, 1, 151}, {-21, utils_get_broadcast, 1, 152}, {-22, utils_get_gateway, 1, 153},
    {-23, utils_get_dns1, 1, 154},    {-24, utils_get_dns2, 1, 154},   {-25, utils_get_dns3, 1, 154},
    {-26, utils_get_dns4, 1, 154},
};

// An item whose display also leaves a record; event() uses these fields.
struct EventItem {
  int32_t item;
  int32_t word;
  int32_t info_type;  // 0: journal line only
  bool employee;      // the info row names cen
};

const EventItem kEventItems[] = {
    {MSG_UNKNOWN_CARD, 3, 55, false}, {-1002, 6, 0, false},  {-1003, 8, 0, false},
    {-1004, 9, 0, false},             {-1005, 11, 0, false}, {MSG_NO_EMPLOYEE, 14, 57, true},
    {MSG_ENROL_FAILED, 19, 59, true}, {MSG_CARD_NOT_ASSIGNED, 91, 56, false},
};

// Word-only items without events.
struct WordItem {
  int32_t item, word;
};
const WordItem kWordItems[] = {{-6, 2},     {-46, 33},    {-55, 217},   {-1006, 10}, {-1007, 12},
                               {-1008, 13}, {-1010, 15},  {-1011, 18},  {-1013, 20}};

bool is_finger_unit(const fp_reader* p_unit) {
  return p_unit != nullptr && (p_unit->type & READER_TYPE_FINGERPRINT) != 0;
}

// Shows the figures of one fingerprint unit. With two such units, successive calls take turns,
// starting with unit 2 after a reset; with one, that unit is shown each time.
void reader_stats(vm_t* p_vm, char* p_out) {
  fp_reader* u1 = p_vm->fpreader1;
  fp_reader* u2 = p_vm->fpreader2;
  fp_reader* unit = nullptr;
  int number = 0;
  if (is_finger_unit(u1) && is_finger_unit(u2)) {
    unit = gStatsAlternate == 0 ? u2 : u1;
    number = gStatsAlternate == 0 ? 2 : 1;
    // The turn is shared, so a request from one machine also changes which unit another machine
    // sees next.
    gStatsAlternate ^= 1;
  } else if (is_finger_unit(u1)) {
    unit = u1;
    number = 1;
  } else if (is_finger_unit(u2)) {
    unit = u2;
    number = 2;
  }
  // Without a fingerprint unit there is nothing to query, and a word stands in for the figures.
  if (unit == nullptr) {
    fmt(p_out, kWork, "%s", w(160));
    return;
  }
  // Called before formatting, because the version and memory fields printed below are read from
  // the unit afterwards.
  quelt_get_stats(unit);
  // Unit 1 with version 2 and 5 and freeram 300 gives "FP1:2.005 RP:300"; longer results are cut
  // at 20 characters.
  fmt(p_out, kShort, "FP%d:%d.%03d RP:%d", number, int(unit->firmvermajor), int(unit->firmverminor),
           int(unit->freeram));
}

// Formats a signal value as bars and dBm after the prefix word. A negative value shows only a
// dash, and 99 shows "(-)" in place of a level, so neither reaches the dBm formula.
void modem_signal(char* p_out, int32_t p_v) {
  const char* prefix = w(201);
  if (p_v < 0) {
    join(p_out, kWork, prefix, "-");
    return;
  }
  if (p_v == 99) {
    join(p_out, kWork, prefix, "     (-)");
    return;
  }
  // The bar text is always five characters wide, which keeps the dBm figure in the same place as
  // the level changes.
  const char* bars = p_v <= 2 ? "     " : p_v <= 4 ? "|    " : p_v <= 7 ? "||   " : p_v <= 11 ? "|||  "
                   : p_v <= 26 ? "|||| " : "|||||";
  char value[32];
  // A value of 15 gives four bars and 2 * 15 - 113 = -83 dBm. The product is taken in 64 bits so
  // that a large stored value cannot overflow it.
  fmt(value, sizeof value, "%s%4ddBm", bars, int(2 * int64_t(p_v) - 113));
  join(p_out, kWork, prefix, value);
}

// Besides the text, this leaves the mode in ay, which item -51 reads to choose its word; a
// sequence showing both has to run item -48 first.
void modem_mode(vm_t* p_vm, char* p_out, int32_t p_v) {
  const char* prefix = w(202);
  static const char* const kModes[] = {"(0) -", "(1) -", "(2) GPRS", "(3) GPRS", "(4) EDGE"};
  if (p_v < 0) fmt(p_out, kWork, "%s-", prefix);
  else if (p_v <= 4) join(p_out, kWork, prefix, kModes[p_v]);
  else fmt(p_out, kWork, "%s%03d", prefix, int(p_v));
  p_vm->reg->ay = p_v;
}

// A nonzero jx selects the value already in the caller's register; otherwise the database is
// asked. No connection or a failed query yields 0, which the callers format like a stored 0.
int32_t modem_value(vm_t* p_vm, int32_t p_reg_value, const char* p_sql) {
  if (p_vm->xreg->jx != 0) return p_reg_value;
  int32_t v = 0;
  sqlite3* db = p_vm->us->gd->db;
  if (db != nullptr && vindle_get_int32_from_sql_timeout(db, "state_ins_dravo_messageb", p_sql, &v, 1000000) != 0)
    v = 0;
  return v;
}

// Port of the web server, "-", and the update channel.
void web_port_and_update(char* p_out) {
  std::string conf = root_path("/etc/lighttpd/lighttpd.conf");
  std::string channel = root_path("/var/local/data/update_type");
  // The sed pattern is anchored at the line start, so a commented-out port is not matched, and
  // head keeps only the first match. Port 8080 and a channel file holding "beta" give "8080-beta".
  std::string cmd = "sed -n 's/^[ \\t]*server\\.port[ \\t]*=[ \\t]*\\([0-9]*\\).*/\\1/p' '" + conf +
                    "' | head -n 1 | tr -d '\\n'; printf -; cat '" + channel + "'";
  char* out = nullptr;
  int size = 0, len = 0;
  // Set first, so a failed command leaves an empty text rather than an undefined one.
  p_out[0] = '\0';
  if (tools_system_pipe_to_string(cmd.c_str(), &out, &size, &len) == 0 && out != nullptr) {
    std::string value(out, size_t(len > 0 ? len : 0));
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    if (!value.empty()) {
      // The value is limited to 20 characters before the prefix is added; the joined text is then
      // cut again to the work size.
      char cut[kShort];
      fmt(cut, sizeof cut, "%s", value.c_str());
      join(p_out, kWork, w(155), cut);
    }
  }
  // Reached whether or not the command succeeded, so the output buffer is released on either path.
  out = static_cast<char*>(tools_safefree(out));
}

void ethernet_carrier(char* p_out) {
  int32_t v = utils_get_int_from_file("/sys/class/net/eth0/carrier", 0);
  // Only -2 moves on to the second interface; another negative result from eth0 is shown as a
  // dash.
  if (v == -2) v = utils_get_int_from_file("/sys/class/net/eth1/carrier", 0);
  // An interface that is down has no readable carrier: that is no "yes".
  if (v < 0) join(p_out, kWork, w(199), "-");
  else join(p_out, kWork, w(199), w(v == 0 ? 46 : 45));
}

// Shows the list entry p_offset places after the one ax points to; items -41 to -44 thus cover
// four successive entries.
void list_item(vm_t* p_vm, char* p_out, int32_t p_offset) {
  // Added in 64 bits, since ax near INT32_MAX plus the offset would overflow; an index beyond the
  // range shows an empty text.
  int64_t index = int64_t(p_vm->xreg->ax) + p_offset;
  const char* entry = index <= INT32_MAX ? get_list(p_vm, int32_t(index)) : nullptr;
  fmt(p_out, kShort, "%s", entry ? entry : "");
}

void network_item(vm_t* p_vm, const NetItem& p_item, char* p_out) {
  char addr[16] = "";
  // A reader that reports failure may have written something, so the buffer is emptied and no
  // partial address appears.
  if (p_item.reader(p_vm, addr, p_item.configured) != 0) addr[0] = '\0';
  if (p_vm->dreg->lcdtx >= kWideDisplay) join(p_out, kWork, w(p_item.prefix), addr);
  else fmt(p_out, kWork, "%s", addr);
}

void modem_ip(vm_t* p_vm, char* p_out) {
  char addr[16] = "";
  if (utils_get_m_ip(p_vm, addr, 0) != 0) addr[0] = '\0';
  // Unlike network_item(), a missing address shows as a dash after the prefix on wide displays;
  // narrow ones stay empty.
  if (p_vm->dreg->lcdtx >= kWideDisplay) join(p_out, kWork, w(150), addr[0] ? addr : "-");
  else fmt(p_out, kWork, "%s", addr);
}

// Formats the event's word and records it at the same time, so each run of such an item writes
// another log line and, with a nonzero info type, another info clocking.
void event(vm_t* p_vm, const EventItem& p_item, char* p_out) {
  const char* text = w(p_item.word);
  fmt(p_out, kWork, "%s", text);
  utils_write_clocking_log(text, 1, p_vm);
  if (p_item.info_type != 0)
    sqlbits_add_info_clocking(p_vm, p_item.info_type, p_item.employee ? p_vm->reg->cen : "", p_vm->reg->lcn, 0, text,
                              p_vm->reg->fpq);
}

// The work text of an item; false for an item not in the catalogue.
bool item_text(vm_t* p_vm, int32_t p_item, char* p_out) {
  vm_registers_t* r = p_vm->reg;
  vm_xregisters_t* x = p_vm->xreg;
  p_out[0] = '\0';
  // The tables are searched before the ranges and the switch, so an item listed in a table never
  // reaches the cases below.
  for (const auto& n : kNetItems)
    if (n.item == p_item) {
      network_item(p_vm, n, p_out);
      return true;
    }
  for (const auto& e : kEventItems)
    if (e.item == p_item) {
      event(p_vm, e, p_out);
      return true;
    }
  for (const auto& wi : kWordItems)
    if (wi.item == p_item) {
      fmt(p_out, kWork, "%s", w(wi.word));
      return true;
    }
  // Ordered to match items -27 to -32: item -29 gives index 2, which is sc.
  const char* strings[] = {r->sa, r->sb, r->sc, r->sd, r->se, r->sf};
  if (p_item <= -27 && p_item >= -32) {
    fmt(p_out, kWork, "%s", strings[-27 - p_item]);
    return true;
  }
  if (p_item <= -41 && p_item >= -44) {
    list_item(p_vm, p_out, -41 - p_item);
    return true;
  }
  switch (p_item) {
    case -1: fmt(p_out, kWork, "%u", unsigned(r->lcn)); return true;
    case -2: fmt(p_out, kWork, "%s", r->cedn); return true;
    case -3: fmt(p_out, kWork, "%s", r->cen); return true;
    case -4: fmt(p_out, kWork, "%s", r->xedn); return true;
    case -15:
      fmt(p_out, kWork, "%03d.%03d.%03d.%03d", int(x->ax), int(x->bx), int(x->cx), int(x->dx));
      return true;
    case -16: fmt(p_out, kWork, "%02d:%02d:%02d", int(x->ax), int(x->bx), int(x->cx)); return true;
    case -17: fmt(p_out, kWork, "%02d/%02d/%04d", int(x->ax), int(x->bx), int(x->cx)); return true;
    case -18:
      // Zero means no zone was picked by number, and the current zone text is shown.
      if (x->ax != 0) utils_lookup_timezone_number(x->ax, p_out, int(kWork));
      else fmt(p_out, kWork, "%s", p_vm->us->gd->tz_current);
      return true;
    case -33: {
      state_err_text_from_code(p_vm);
      char text[STATE_TEXT_SIZE];
      state_err_text_copy(p_vm, text, sizeof text);
      fmt(p_out, kWork, "%s", text);
      return true;
    }
    case -34: join(p_out, kWork, w(68), r->naas); return true;
    case -35: join(p_out, kWork, w(67), r->ntds); return true;
    case -36: web_port_and_update(p_out); return true;
    case -37: join(p_out, kWork, w(69), r->sa); return true;
    case -38: fmt(p_out, kWork, "%s%d", w(157), int(x->ax)); return true;
    case -39: fmt(p_out, kWork, "%s%d", w(158), int(r->cseq)); return true;
    case -40: reader_stats(p_vm, p_out); return true;
    case -45: modem_ip(p_vm, p_out); return true;
    // The signal comes from hx and, in the next case, the mode from ix when jx is nonzero;
    // otherwise from the thisdev row.
    case -47: modem_signal(p_out, modem_value(p_vm, x->hx, "select modemsignal from thisdev;")); return true;
    case -48: modem_mode(p_vm, p_out, modem_value(p_vm, x->ix, "select modemmode from thisdev;")); return true;
    case -49: ethernet_carrier(p_out); return true;
    case -50: {
      char state[64] = "";
      if (utils_get_operstate(p_vm, state, 0) != 0 || state[0] == '\0') join(p_out, kWork, w(200), "-");
      else join(p_out, kWork, w(200), state);
      return true;
    }
    // Depends on ay as left by item -48 or by the sequence itself: 2 to 4 choose one word,
    // anything else the other.
    case -51: fmt(p_out, kWork, "%s", w(r->ay >= 2 && r->ay <= 4 ? 208 : 198)); return true;
    case -52: {
      char v[64] = "";
      if (sqlbits_get_m_balance(p_vm, v, sizeof v, 1) == 0) fmt(p_out, kWork, "%s%s MB", w(209), v);
      else fmt(p_out, kWork, "%s - MB", w(209));
      return true;
    }
    case -53: {
      char v[64] = "";
      if (sqlbits_get_m_time(p_vm, v, sizeof v) == 0) fmt(p_out, kWork, "%s%s", w(210), v);
      else fmt(p_out, kWork, "%s -", w(210));
      return true;
    }
    case -54: {
      char v[64] = "";
      if (sqlbits_get_m_balance(p_vm, v, sizeof v, 2) == 0) fmt(p_out, kWork, "%sR%s", w(211), v);
      else fmt(p_out, kWork, "%s -", w(211));
      return true;
    }
    case -56: fmt(p_out, kWork, "%05d:%s", int(x->bx), r->sb); return true;
    case -57: fmt(p_out, kWork, "%05d", int(x->bx)); return true;
    case -58: {
      char v[64] = "";
      if (sqlbits_get_m_phone(p_vm, v, sizeof v) == 0) fmt(p_out, kWork, "%s%s ", w(235), v);
      else fmt(p_out, kWork, "%s - ", w(235));
      return true;
    }
    case -1015: fmt(p_out, kWork, "%s", w(p_vm->dreg->edition < 268 ? 44 : 43)); return true;
    // The caller then logs the number and draws nothing.
    default: return false;
  }
}

// Item -5: the area name from column 1, the direction word ending in the
// last column, one full line.
void area_and_direction(vm_t* p_vm, int32_t p_line) {
  vm_registers_t* r = p_vm->reg;
  int32_t width = p_vm->dreg->lcdtx;
  if (width < 0) width = 0;
  if (width > STATE_LAYOUT_MAX_WIDTH) width = STATE_LAYOUT_MAX_WIDTH;
  // The length is bounded by the field size, so a text without a terminator is not read past its
  // end.
  int32_t dlen = int32_t(strnlen(r->ntds, STATE_TEXT_SIZE));
  // A longer word would make the copy below start before the text area, so the line is not drawn
  // at all.
  if (dlen > width) {
    log_errorfx("state_ins_dravo_messageb", "Error in state_ins_dravo_messageb(). Word2 is too long (%s) lcdtx = %d\n",
                r->ntds, int(width));
    return;
  }
  char data[STATE_LAYOUT_MAX_WIDTH + 2];
  data[0] = char(uint8_t(32 * p_line + 1));
  data[1] = 0x20;
  memset(data + 2, ' ', size_t(width));
  int32_t crid = r->crid;
  // crid is range-checked and the block tested for null before use. Without a block, or with dda
  // zero, only the direction word is drawn.
  bool dda = crid >= 0 && crid < STATE_RREG_BLOCKS && p_vm->rreg[crid] != nullptr && p_vm->rreg[crid]->dda != 0;
  // One cell is kept blank between the texts: at width 20 with a three-letter direction, the area
  // name gets at most 16 characters and the direction starts in column 18.
  int32_t room = width - dlen - 1;
  if (dda && room > 0) {
    int32_t alen = int32_t(strnlen(r->naas, size_t(room)));
    memcpy(data + 2, r->naas, size_t(alen));
  }
  memcpy(data + 2 + width - dlen, r->ntds, size_t(dlen));
  // The full width is sent, blanks included, with two header bytes and no terminator.
  command_out_add_command_with_data(p_vm, COMMAND_DISPLAY_TEXT, data, width + 2);
}

inline const uint8_t* at(vm_t* p_vm, int32_t p_off) { return p_vm->code + p_vm->ip + p_off; }

}  // namespace

// Makes unit 2 the first one shown again when two fingerprint units are present.
extern "C" void state_ins_message_reset(void) { gStatsAlternate = 0; }

// Reads line, item and justification, turns the item into a work text and queues it as one display
// command. Some items also write log or database records or change registers, so running this is
// not purely a drawing step.
extern "C" int32_t state_ins_dravo_messageb(vm_t* p_vm) {
  int32_t line = int8_t(*at(p_vm, 1));
  int32_t item = opcode_read_s16(at(p_vm, 2));
  int32_t just = int8_t(*at(p_vm, 4));
  STATE_VLOG("[%d] Run: MESSAGEB(%d,%d,%d) vm[%d]\n", int(p_vm->ip), int(line), int(item), int(just),
             int(p_vm->addr));
  // Done before any exit, so an invalid item is skipped and the sequence goes on.
  p_vm->ip += 5;
  // This item places two texts on one line and so builds its own command instead of going through
  // the work text.
  if (item == -5) {
    area_and_direction(p_vm, line);
    return 0;
  }
  char text[kWork];
  // Catalogue numbers are negative; zero and above are refused before item_text() is called.
  if (item >= 0 || !item_text(p_vm, item, text)) {
    log_errorfx(__func__, "Error in state_ins_dravo_messageb(). Invalid message number (%d)\n", int(item));
    return 0;
  }
  char data[STATE_LAYOUT_MAX_WIDTH + 3];
  int32_t len = 0, max = 0, front = 0, back = 0;
  state_use_word(text, data, &len, &max, &front, &back, p_vm->dreg->lcdtx, just);
  // The header bytes are filled in after state_use_word(), because the second one needs the back
  // value it returns.
  data[0] = char(uint8_t(32 * line + 1));
  data[1] = char(0x20 + back);
  // The length covers the text, its front padding and the two header bytes.
  command_out_add_command_with_data(p_vm, COMMAND_DISPLAY_TEXT, data, len + front + 2);
  return 0;
}

extern "C" void state_ins_message_register(void) { state_register_handler(OP_MESSAGEB, state_ins_dravo_messageb); }
