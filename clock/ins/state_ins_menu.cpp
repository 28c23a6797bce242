// Menu and key-mode instructions.
#include "state_ins_menu.h"

#include <string.h>

#include <string>

#include "command_out.h"
#include "opcodes.h"
#include "platform/log.h"
#include "screens.h"
#include "sqlbits_rows.h"
#include "state_interp.h"
#include "state_loader.h"

namespace {

using sqlrows::Rows;

// Every page is composed and sent as this many lines, whatever the display height.
constexpr int kLines = 4;

// Operands are addressed from the current ip, so they must be read before the handler advances it.
inline const uint8_t* at(vm_t* p_vm, int32_t p_off) { return p_vm->code + p_vm->ip + p_off; }

// The menus of the job and tool clocks are their own; every other model
// shares the time clock's.
int32_t menu_model(const globaldata_t* p_gd) {
  return p_gd->DefaultModel == 6 || p_gd->DefaultModel == 7 ? p_gd->DefaultModel : 0;
}

// A sequence may copy a key character straight into menuc or menui.
void key_to_number(int32_t* p_reg) {
  // The character '3' (51) becomes 3, while values outside 49 to 57, plain 1 to 9 among them, stay
  // as they are.
  if (*p_reg >= '1' && *p_reg <= '9') *p_reg -= '0';
}

// One menu page composed in memory: the constructor blanks the lines, place() writes one query row
// into them and queue() sends the result.
struct Page {
  int32_t width = 0, height = 0;
  char line[kLines][STATE_LAYOUT_MAX_WIDTH + 1];

  // The width is clamped to 0 up to STATE_LAYOUT_MAX_WIDTH, so the blanks and the terminator at
  // l[width] stay inside the line buffer.
  explicit Page(const vm_t* p_vm) {
    width = p_vm->dreg->lcdtx < 0 ? 0 : p_vm->dreg->lcdtx > STATE_LAYOUT_MAX_WIDTH ? STATE_LAYOUT_MAX_WIDTH
                                                                                     : p_vm->dreg->lcdtx;
    height = p_vm->dreg->lcdty;
    for (auto& l : line) {
      memset(l, ' ', size_t(width));
      l[width] = '\0';
    }
  }

  // Row p_row (from 1) of the query.
  void place(int32_t p_row, int32_t p_number, const std::string& p_text) {
    // A page has two columns of height rows; further rows are dropped, and a height of zero or
    // less draws nothing.
    if (height <= 0 || p_row > 2 * height) return;
    int32_t index = height == 2 ? (p_row - 1) % 2 : (p_row - 1) % kLines;
    bool right = p_row > height;
    char* l = line[index];
    int32_t from = 0;
    if (right) {
      // At width 20, cell 10 becomes a separating blank, the number stands in cell 11, the dot in
      // 12, and 7 cells are left for the text.
      int32_t h = width / 2;
      if (h < width) l[h] = ' ';
      from = h + 1;
    }
    // The number gets a single cell, so it shows as a digit only from 0 to 9.
    if (from < width) l[from] = char(uint8_t('0' + p_number));
    if (from + 1 < width) l[from + 1] = '.';
    int32_t room = width - (from + 2);
    if (!right) room = width - 2 < room ? width - 2 : room;
    if (room <= 0) return;
    size_t n = p_text.size() < size_t(room) ? p_text.size() : size_t(room);
    memcpy(l + from + 2, p_text.data(), n);
  }

  void queue(vm_t* p_vm) {
    // The key mode command is queued ahead of the text lines.
    command_out_add_command(p_vm, COMMAND_KEYCHARS_ON);
    for (int i = 0; i < kLines; ++i) command_out_center_text_line(p_vm, i + 1, line[i]);
  }
};

void jump(vm_t* p_vm, int32_t p_target) {
  STATE_VLOG("Warning. No Menu Data to display for this menu choice - will JUMP now\n");
  // The target is an absolute code offset and replaces the advance past the instruction that the
  // caller has already made.
  p_vm->ip = p_target;
}

// Result of one menu query.
enum class Outcome { rows, empty, failed };

// Builds the page from rows of number and text, and queues it only after the query has ended
// without error, so a partly read menu is not shown. The SQL must have ?1 for the language.
Outcome page(vm_t* p_vm, char* p_sql) {
  globaldata_t* gd = p_vm->us->gd;
  Rows rows(gd->db, "state_ins_menu_show", p_sql);
  if (!rows.ok() || !rows.bind_text(1, gd->language)) return Outcome::failed;
  Page pg(p_vm);
  int32_t n = 0;
  while (rows.next()) pg.place(++n, rows.i32(0), rows.text(1));
  // The loop also ends on an error, so this must be checked before zero rows can count as an empty
  // menu.
  if (rows.failed() || rows.interrupted()) return Outcome::failed;
  if (n == 0) return Outcome::empty;
  pg.queue(p_vm);
  return Outcome::rows;
}

Outcome choice(vm_t* p_vm) {
  globaldata_t* gd = p_vm->us->gd;
  vm_registers_t* r = p_vm->reg;
  // Over all languages: the largest sequence number wins.
  Rows rows(gd->db, "state_ins_menu_show",
            sqlite3_mprintf("select seqid from menuitem where catno = %d and itemno = %d and model = %d and "
                            "disabled = 0 and deleted = 0 order by seqid;",
                            int(r->menuc), int(r->menui), int(menu_model(gd))));
  if (!rows.ok()) return Outcome::failed;
  int32_t n = 0, seq = r->cseq;
  // Rows come in ascending order and each overwrites the last: 12 followed by 40 leaves 40.
  while (rows.next()) {
    seq = rows.i32(0);
    ++n;
  }
  if (rows.failed() || rows.interrupted()) return Outcome::failed;
  if (n == 0) return Outcome::empty;
  // Stored only after a successful lookup; a failed or empty one leaves cseq as it was.
  r->cseq = seq;
  STATE_VLOG("Menu choice %d.%d starts sequence %d\n", int(r->menuc), int(r->menui), int(seq));
  state_load_code(p_vm, seq);
  return Outcome::rows;
}

}  // namespace

extern "C" int32_t state_ins_menu_show(vm_t* p_vm) {
  vm_registers_t* r = p_vm->reg;
  int32_t target = opcode_read_s16(at(p_vm, 1));
  STATE_VLOG("[%d] Run: MENUSHOW(%d) menuc %d menui %d vm[%d]\n", int(p_vm->ip), int(target), int(r->menuc),
             int(r->menui), int(p_vm->addr));
  // Skips the opcode and the two-byte target first, so a plain return goes on with the next
  // instruction.
  p_vm->ip += 3;
  globaldata_t* gd = p_vm->us->gd;
  if (gd->db == nullptr) return 0;
  key_to_number(&r->menuc);
  key_to_number(&r->menui);
  // These keys and negative selections leave the menu through the target without a query.
  if (r->ckey == '*' || r->ckey == '#' || r->ckey == '0' || r->menuc < 0 || r->menui < 0) {
    jump(p_vm, target);
    return 0;
  }
  Outcome o;
  // The two registers give the depth: no category lists the categories, a category alone lists its
  // items, and both together start the item's sequence.
  if (r->menuc == 0) {
    o = page(p_vm, sqlite3_mprintf("select catno, desc from menucat where language = ?1 and model = %d and "
                                   "disabled = 0 and deleted = 0 order by catno;",
                                   int(menu_model(gd))));
  } else if (r->menui == 0) {
    o = page(p_vm, sqlite3_mprintf("select itemno, desc from menuitem where catno = %d and itemno < 9 and "
                                   "language = ?1 and model = %d and disabled = 0 and deleted = 0 order by itemno;",
                                   int(r->menuc), int(menu_model(gd))));
  } else {
    o = choice(p_vm);
  }
  // Both outcomes continue at the target; only the empty one is logged as having no menu data.
  if (o == Outcome::failed) p_vm->ip = target;
  else if (o == Outcome::empty) jump(p_vm, target);
  return 0;
}

extern "C" int32_t state_ins_keychars(vm_t* p_vm) {
  int32_t flag = int8_t(*at(p_vm, 1));
  STATE_VLOG("[%d] Run: KEYCHARS(%d) vm[%d]\n", int(p_vm->ip), int(flag), int(p_vm->addr));
  p_vm->ip += 2;
  if (flag == 0) {
    command_out_add_command(p_vm, COMMAND_KEYCHARS_OFF);
  } else {
    // Only switching on clears lcn; switching off keeps its value.
    p_vm->reg->lcn = 0;
    command_out_add_command(p_vm, COMMAND_KEYCHARS_ON);
  }
  return 0;
}

extern "C" void state_ins_menu_register(void) {
  state_register_handler(OP_MENUSHOW, state_ins_menu_show);
  state_register_handler(OP_KEYCHARS, state_ins_keychars);
}
