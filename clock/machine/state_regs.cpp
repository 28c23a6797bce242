// Register model and error register.
#include "state_regs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "platform/log.h"
#include "platform/timebase.h"
#include "utils_clocklog.h"
#include "words.h"

#include "libquelt.h"

namespace {

// Guards err/err1/err2 and the global SQL-error texts against the
// clocking-write thread.
std::mutex gErrMutex;

// Returns the rreg entry that the crid register selects at this moment. Indexes 0 to
// STATE_RREG_BLOCKS - 1 are accepted and others give null, which keeps a stray crid from reading
// outside the array. The result does not follow a later change of crid, so callers look it up
// again for each access and test it for null. p_vm->reg must already have been checked.
vm_rregisters_t* crid_block(vm_t* p_vm) {
  int32_t crid = p_vm->reg->crid;
  if (crid < 0 || crid >= STATE_RREG_BLOCKS) return nullptr;
  return p_vm->rreg[crid];
}

// Gives 0, 1 or 2: a reader counts when it is present and bit 0x100 of its type is set. Other bits
// of type play no part, so 0x101 counts and 0x001 does not.
int32_t count_finger_units(vm_t* p_vm) {
  int32_t n = 0;
  if (p_vm->fpreader1 != nullptr && (p_vm->fpreader1->type & 0x100) != 0) n++;
  if (p_vm->fpreader2 != nullptr && (p_vm->fpreader2->type & 0x100) != 0) n++;
  return n;
}

// Copies at most p_cap characters and then writes a terminator, so p_dst must have room for p_cap
// + 1 bytes. With p_cap 250 and a 300-character source, bytes 0 to 249 are copied and the
// terminator lands at index 250. A null source leaves an empty string. The copy is a memcpy, so
// source and destination must not overlap.
void copy_cut(char* p_dst, size_t p_cap, const char* p_src) {
  size_t n = p_src ? strnlen(p_src, p_cap) : 0;
  if (p_src) memcpy(p_dst, p_src, n);
  p_dst[n] = '\0';
}

}  // namespace

// Resolves the register number to the address of the field itself, so callers both read and write
// the register through the result. The xreg, dreg and globaldata records are optional: registers
// living in an absent one resolve to null, just like an unknown number, and callers have to test
// for that.
extern "C" int32_t* state_ins_get_ireg(vm_t* p_vm, int32_t p_reg) {
  if (p_vm == nullptr || p_vm->reg == nullptr) return nullptr;
  vm_registers_t* r = p_vm->reg;
  vm_xregisters_t* x = p_vm->xreg;
  vm_registers_daughter_values_t* d = p_vm->dreg;
  globaldata_t* gd = p_vm->us ? p_vm->us->gd : nullptr;
  switch (p_reg) {
    case STATE_REG_CE: return &r->ce;
    case STATE_REG_CNEW: return &r->cnew;
    case STATE_REG_CIC: return &r->cic;
    case STATE_REG_CIE: return &r->cie;
    case STATE_REG_TD: return &r->td;
    case STATE_REG_NTD: return &r->ntd;
    case STATE_REG_NADE: return &r->nade;
    case STATE_REG_ICN: return reinterpret_cast<int32_t*>(&r->icn);
    case STATE_REG_LCN: return reinterpret_cast<int32_t*>(&r->lcn);
    case STATE_REG_CHS: return &r->chs;
    case STATE_REG_NRBI: return &r->nrbi;
    // This register lives in the block chosen by crid, so the same number reaches a different
    // field after crid changes, and gives null while crid is out of range.
    case STATE_REG_RDEL: {
      vm_rregisters_t* b = crid_block(p_vm);
      return b ? &b->rdel : nullptr;
    }
    case STATE_REG_ERR: return &r->err;
    case STATE_REG_XEN: return &r->xen;
    case STATE_REG_LCDTX: return d ? &d->lcdtx : nullptr;
    case STATE_REG_LCDTY: return d ? &d->lcdty : nullptr;
    case STATE_REG_CISU: return &r->cisu;
    case STATE_REG_AX: return x ? &x->ax : nullptr;
    case STATE_REG_BX: return x ? &x->bx : nullptr;
    case STATE_REG_CX: return x ? &x->cx : nullptr;
    case STATE_REG_DX: return x ? &x->dx : nullptr;
    case STATE_REG_EX: return x ? &x->ex : nullptr;
    case STATE_REG_FX: return x ? &x->fx : nullptr;
    case STATE_REG_GX: return x ? &x->gx : nullptr;
    case STATE_REG_HX: return x ? &x->hx : nullptr;
    case STATE_REG_IX: return x ? &x->ix : nullptr;
    case STATE_REG_JX: return x ? &x->jx : nullptr;
    case STATE_REG_CLTY: return &r->clty;
    case STATE_REG_CIA: return &r->cia;
    case STATE_REG_CKEY: return &r->ckey;
    case STATE_REG_CDT: return &r->cdt;
    case STATE_REG_INM: return &r->inm;
    case STATE_REG_AY: return &r->ay;
    case STATE_REG_BY: return &r->by;
    case STATE_REG_CY: return &r->cy;
    case STATE_REG_DY: return &r->dy;
    case STATE_REG_EY: return &r->ey;
    case STATE_REG_FY: return &r->fy;
    case STATE_REG_GY: return &r->gy;
    case STATE_REG_HY: return &r->hy;
    case STATE_REG_IY: return &r->iy;
    case STATE_REG_JY: return &r->jy;
    case STATE_REG_MENUC: return &r->menuc;
    case STATE_REG_MENUI: return &r->menui;
    case STATE_REG_SERIALNUMBER: return gd ? &gd->SerialNumber : nullptr;
    case STATE_REG_CLOCK:
      // The field is filled at lookup time, so a caller that keeps the pointer sees the time of
      // its last lookup, and a value stored through it lasts only until the next one.
      r->clock = (uint32_t)timebase_now();
      return reinterpret_cast<int32_t*>(&r->clock);
    case STATE_REG_AAT: return &r->aat;
    case STATE_REG_TDT: return &r->tdt;
    case STATE_REG_AA: return &r->aa;
    case STATE_REG_EEXD: return &r->eexd;
    case STATE_REG_NAA: return &r->naa;
    case STATE_REG_CT: return reinterpret_cast<int32_t*>(&r->ct);
    case STATE_REG_DT: return &r->dt;
    case STATE_REG_SQLR: return &r->sqlr;
    case STATE_REG_SERIAL: return &p_vm->serial;
    case STATE_REG_LOCKED: return d ? &d->locked : nullptr;
    case STATE_REG_INPUT_CHARS: return &r->_input_chars;
    case STATE_REG_EDITION: return d ? &d->edition : nullptr;
    case STATE_REG_EXDATE: return &r->exdate;
    case STATE_REG_SI1: return &r->si1;
    case STATE_REG_SI2: return &r->si2;
    case STATE_REG_CSEQ: return &r->cseq;
    case STATE_REG_EMPCOUNT: return gd ? &gd->EmpCount : nullptr;
    case STATE_REG_CNV: return &r->cnv;
    case STATE_REG_FP:
      // Recounted here rather than kept up to date elsewhere, so attaching or removing a reader
      // shows at the next lookup and a stored value is overwritten.
      r->fp = count_finger_units(p_vm);
      return &r->fp;
    case STATE_REG_FNEW: return &r->fnew;
    case STATE_REG_FPQ: return reinterpret_cast<int32_t*>(&r->fpq);
    case STATE_REG_IMAGEQ: return reinterpret_cast<int32_t*>(&r->imageq);
    case STATE_REG_DEBUG: return gd ? reinterpret_cast<int32_t*>(&gd->debug) : nullptr;
    // Register numbers count doors from 1 while the array counts from 0, hence DOOROPEN1 at index
    // 0 and DOOROPEN3 at index 2.
    case STATE_REG_DOOROPEN1: return d ? &d->dooropen[0] : nullptr;
    case STATE_REG_DOOROPEN2: return d ? &d->dooropen[1] : nullptr;
    case STATE_REG_DOOROPEN3: return d ? &d->dooropen[2] : nullptr;
    case STATE_REG_RCHK: return &r->rchk;
    case STATE_REG_CAM1BRIGHTNESS: return d ? &d->cam1brightness : nullptr;
    case STATE_REG_MODEM: return gd ? reinterpret_cast<int32_t*>(&gd->modem) : nullptr;
    case STATE_REG_CAM1CONTROL: return d ? &d->cam1control : nullptr;
    case STATE_REG_EMPMESSAGE: return &r->empmessage;
    case STATE_REG_REMOTELED: return reinterpret_cast<int32_t*>(&r->remoteled);
    case STATE_REG_CAM1TIME: return reinterpret_cast<int32_t*>(&r->cam1time);
    case STATE_REG_JOBBUTTON: return &r->jobbutton;
    case STATE_REG_CRID: return &r->crid;
    case STATE_REG_DOORFEEDBACK: return d ? &d->doorfeedback : nullptr;
    case STATE_REG_IGNOREREADERS: return gd ? &gd->IgnoreReaders : nullptr;
    default: return nullptr;
  }
}

// Works from the number alone, without a machine, so it answers even when the record holding the
// register is absent. It must list the same registers as state_ins_get_creg: one that is added
// there but not here would report capacity 0, and state_creg_set would then store nothing but a
// terminator.
extern "C" int32_t state_creg_capacity(int32_t p_reg) {
  switch (p_reg) {
    case STATE_REG_SA: case STATE_REG_SB: case STATE_REG_SC: case STATE_REG_SD:
    case STATE_REG_SE: case STATE_REG_SF: case STATE_REG_SIN: case STATE_REG_ERR1:
    case STATE_REG_CEDN: case STATE_REG_CEN: case STATE_REG_TDS: case STATE_REG_AAS:
    case STATE_REG_XENS: case STATE_REG_LASTSU: case STATE_REG_NAAS:
    case STATE_REG_AREAINDESC: case STATE_REG_AREAOUTDESC: case STATE_REG_DTS:
    case STATE_REG_SS1: case STATE_REG_SS2: case STATE_REG_SS3: case STATE_REG_SS4:
    case STATE_REG_NTDS: case STATE_REG_S1X:
      return STATE_TEXT_MAX;
    case STATE_REG_LCDBROADCASTLINE3:
    case STATE_REG_LCDBROADCASTLINE4:
      // Capacities count characters without the terminator, so one byte of the array size is taken
      // off.
      return STATE_BROADCAST_LINE_SIZE - 1;
    case STATE_REG_DOMAINNAME:
      return STATE_DOMAINNAME_SIZE - 1;
    default:
      return 0;
  }
}

// Returns the buffer itself, not a copy. Anyone writing through it must stay within the reported
// capacity and put the terminator at that index at the latest.
extern "C" char* state_ins_get_creg(vm_t* p_vm, int32_t p_reg, int32_t* p_capacity) {
  // Cleared before the checks, so a failed lookup leaves 0 in the caller's variable and not an old
  // value.
  if (p_capacity != nullptr) *p_capacity = 0;
  if (p_vm == nullptr || p_vm->reg == nullptr) return nullptr;
  vm_registers_t* r = p_vm->reg;
  globaldata_t* gd = p_vm->us ? p_vm->us->gd : nullptr;
  char* loc = nullptr;
  switch (p_reg) {
    case STATE_REG_SA: loc = r->sa; break;
    case STATE_REG_SB: loc = r->sb; break;
    case STATE_REG_SC: loc = r->sc; break;
    case STATE_REG_SD: loc = r->sd; break;
    case STATE_REG_SE: loc = r->se; break;
    case STATE_REG_SF: loc = r->sf; break;
    case STATE_REG_SIN: loc = r->sin; break;
    case STATE_REG_ERR1: loc = r->err1; break;
    case STATE_REG_CEDN: loc = r->cedn; break;
    case STATE_REG_CEN: loc = r->cen; break;
    case STATE_REG_TDS: loc = r->tds; break;
    case STATE_REG_AAS: loc = r->aas; break;
    case STATE_REG_XENS: loc = r->xens; break;
    // Unlike its neighbours this text is kept in the data record, which may be absent.
    case STATE_REG_LASTSU: loc = p_vm->data ? p_vm->data->lastsu : nullptr; break;
    case STATE_REG_NAAS: loc = r->naas; break;
    case STATE_REG_AREAINDESC: {
      vm_rregisters_t* b = crid_block(p_vm);
      loc = b ? b->areaindesc : nullptr;
      break;
    }
    case STATE_REG_AREAOUTDESC: {
      vm_rregisters_t* b = crid_block(p_vm);
      loc = b ? b->areaoutdesc : nullptr;
      break;
    }
    case STATE_REG_DTS: loc = r->dts; break;
    case STATE_REG_SS1: loc = r->ss1; break;
    case STATE_REG_SS2: loc = r->ss2; break;
    case STATE_REG_SS3: loc = r->ss3; break;
    case STATE_REG_SS4: loc = r->ss4; break;
    case STATE_REG_NTDS: loc = r->ntds; break;
    case STATE_REG_LCDBROADCASTLINE3: loc = gd ? gd->lcdbroadcastline3 : nullptr; break;
    case STATE_REG_LCDBROADCASTLINE4: loc = gd ? gd->lcdbroadcastline4 : nullptr; break;
    case STATE_REG_S1X: loc = p_vm->xreg ? p_vm->xreg->s1x : nullptr; break;
    case STATE_REG_DOMAINNAME: loc = gd ? gd->domainname : nullptr; break;
    default: break;
  }
  // The capacity is reported only with a usable location, so null and 0 go together.
  if (loc != nullptr && p_capacity != nullptr) *p_capacity = state_creg_capacity(p_reg);
  return loc;
}

// A null p_text is accepted and empties the register. The result is also -1 when the number is
// valid but the record behind it is absent.
extern "C" int32_t state_creg_set(vm_t* p_vm, int32_t p_reg, const char* p_text) {
  int32_t cap = 0;
  char* dst = state_ins_get_creg(p_vm, p_reg, &cap);
  if (dst == nullptr) return -1;
  copy_cut(dst, (size_t)cap, p_text);
  return 0;
}

// Takes a length because the source need not be terminated: reading stops after p_len bytes or at
// a NUL, whichever comes first. A null source or a length of 0 or less appends nothing and still
// returns 0.
extern "C" int32_t string_append_string(vm_t* p_vm, int32_t p_reg, const char* p_src,
                                        int32_t p_len) {
  int32_t cap = 0;
  char* dst = state_ins_get_creg(p_vm, p_reg, &cap);
  if (dst == nullptr) return -1;
  // The bounded scan keeps have at or below cap, so the subtraction in the cut below cannot wrap
  // around as an unsigned value.
  size_t have = strnlen(dst, (size_t)cap);
  size_t n = (p_src != nullptr && p_len > 0) ? strnlen(p_src, (size_t)p_len) : 0;
  // With a capacity of 250, 245 characters present and 10 to add, n becomes 5 and the terminator
  // goes to index 250, the last byte of the buffer.
  if (have + n > (size_t)cap) n = (size_t)cap - have;
  // The source may be a register text, even the destination itself, so the move has to tolerate
  // overlap. The length was fixed before the old terminator is overwritten, which keeps a
  // self-append from running on.
  if (n > 0) memmove(dst + have, p_src, n);
  dst[have + n] = '\0';
  return 0;
}

// Appends a private copy of the text at the tail, so the caller keeps ownership of p_text. Null
// and empty texts are ignored and do not change listlen.
extern "C" void add_list(vm_t* p_vm, const char* p_text) {
  if (p_vm == nullptr || p_text == nullptr || *p_text == '\0') return;
  vm_list* e = static_cast<vm_list*>(calloc(1, sizeof(vm_list)));
  char* copy = e ? strdup(p_text) : nullptr;
  // One test covers both allocations, since copy stays null when the node could not be allocated.
  // Nothing has been linked yet, so the list is unchanged on failure, and free accepts a null
  // node.
  if (copy == nullptr) {
    free(e);
    log_errorfx("add_list", "Error: Out of memory C in add_list()\n");
    return;
  }
  e->display = copy;
  // The node came from calloc, so its next is already null and it can become the tail as it is. In
  // an empty list it becomes the head as well.
  e->previous = p_vm->list_last;
  if (p_vm->list_last != nullptr) p_vm->list_last->next = e;
  else p_vm->list_first = e;
  p_vm->list_last = e;
  p_vm->reg->listlen++;
  if (gLog_Verbose) log_verbosefx("add_list", "adding to list: %s \n", p_text);
}

// Walks from the head, so the cost grows with the index. The returned text still belongs to the
// list and is valid until free_list runs.
extern "C" const char* get_list(vm_t* p_vm, int32_t p_index) {
  if (gLog_Verbose) log_verbosefx("get_list", "get list ax = %d \n", p_index);
  if (p_vm == nullptr || p_vm->list_first == nullptr || p_vm->reg->listlen <= 0) return nullptr;
  // Negative indexes mean the first entry, while indexes past the end give null. With three
  // entries, -5 returns entry 0, 2 returns the last and 3 returns null.
  if (p_index < 0) p_index = 0;
  if (p_index > p_vm->reg->listlen - 1) return nullptr;
  vm_list* e = p_vm->list_first;
  for (int32_t i = 0; i < p_index && e != nullptr; i++) e = e->next;
  if (e == nullptr) return nullptr;
  if (gLog_Verbose) log_verbosefx("get_list", "found %s \n", e->display);
  return e->display;
}

extern "C" void free_list(vm_t* p_vm) {
  if (p_vm == nullptr) return;
  vm_list* e = p_vm->list_first;
  while (e != nullptr) {
    // The link has to be read before the node that holds it is released.
    vm_list* next = e->next;
    free(e->display);
    free(e);
    e = next;
  }
  // Both ends and the length are reset together, so add_list can start a new list and a second
  // free_list finds nothing to release.
  p_vm->list_first = p_vm->list_last = nullptr;
  if (p_vm->reg != nullptr) p_vm->reg->listlen = 0;
}

namespace {

// Stores the code and its display text (words_error_number) in the error
// register; a copy of the text goes to p_text for logging outside the lock.
void set_err_and_text(vm_t* p_vm, int32_t p_code, char (&p_text)[STATE_TEXT_SIZE]) {
  // Code and text change under one lock, so a reader holding it cannot see the new code beside the
  // old text. The mutex is not recursive: nothing called in this scope may enter a function that
  // takes it again.
  std::lock_guard<std::mutex> lock(gErrMutex);
  p_vm->reg->err = p_code;
  copy_cut(p_vm->reg->err1, STATE_TEXT_MAX, get_word(words_error_number(p_code)));
  memcpy(p_text, p_vm->reg->err1, sizeof p_text);
}

}  // namespace

// Code 0 goes through the same path: it sets err to 0 and replaces the text, but adds nothing to
// the clocking log.
extern "C" void state_ins_seterr(vm_t* p_vm, int32_t p_code) {
  if (p_vm == nullptr || p_vm->reg == nullptr) return;
  char text[STATE_TEXT_SIZE];
  // Logging uses this local copy because the lock is already released, and err1 could change while
  // the lines are being written.
  set_err_and_text(p_vm, p_code, text);
  log_verbosefx("state_ins_seterr", "Setting error register (p_vm->reg->err) to %d : %s \n", p_code, text);
  if (p_code != 0) utils_write_clocking_log(text, 1, p_vm);
}

// Differs from state_ins_seterr in naming the calling function and in sending non-zero codes to
// the error log instead of the clocking log.
extern "C" void sqlbits_seterr(vm_t* p_vm, int32_t p_code, const char* p_function) {
  if (p_vm == nullptr || p_vm->reg == nullptr) return;
  char text[STATE_TEXT_SIZE];
  set_err_and_text(p_vm, p_code, text);
  const char* fn = p_function ? p_function : "";
  log_verbosefx("sqlbits_seterr", "Setting error register (p_vm->reg->err) to %d : %s in Function: %s\n",
                p_code, text, fn);
  if (p_code != 0)
    log_errorfx("sqlbits_seterr", "Setting error register (p_vm->reg->err) to %d : %s in Function: %s\n",
                p_code, text, fn);
}

// Tolerates a null machine or null texts, so a failure can still be logged when there is no
// register to record it in. Passing the program code back lets a caller record and return it in
// one statement.
extern "C" int32_t sqlbits_handle_error(vm_t* p_vm, const char* p_function, int32_t p_program_code,
                                        int32_t p_sqlite_code, const char* p_short,
                                        const char* p_long) {
  const char* fn = p_function ? p_function : "";
  const char* s = p_short ? p_short : "";
  const char* l = p_long ? p_long : "";
  {
    std::lock_guard<std::mutex> lock(gErrMutex);
    if (p_vm != nullptr && p_vm->reg != nullptr) p_vm->reg->err = p_program_code;
    // A SQLite code of 0 leaves the global flag and its texts as they were, so an earlier database
    // error remains visible there.
    if (p_sqlite_code != 0 && p_vm != nullptr && p_vm->us != nullptr) {
      if (p_vm->us->gs != nullptr) p_vm->us->gs->SQLError = p_sqlite_code;
      if (p_vm->us->gd != nullptr) {
        snprintf(p_vm->us->gd->SQLErrorStr1, STATE_TEXT_SIZE, "SQL Error %d", (int)p_sqlite_code);
        copy_cut(p_vm->us->gd->SQLErrorStr2, STATE_TEXT_MAX, s);
      }
    }
    if (p_vm != nullptr && p_vm->reg != nullptr) {
      snprintf(p_vm->reg->err1, STATE_TEXT_SIZE, "Error %d", (int)p_sqlite_code);
      copy_cut(p_vm->reg->err2, STATE_TEXT_MAX, s);
    }
  }
  // Logging comes after the locked block, so file output does not hold up another thread waiting
  // for the error texts.
  if (p_sqlite_code != 0)
    log_clockingfx("sqlbits_handle_error", "Error %d (sql error = %d) in function: %s() %s : %s\n",
                   (int)p_program_code, (int)p_sqlite_code, fn, s, l);
  log_errorfx("sqlbits_handle_error", "Error %d (sql error = %d) in function: %s() %s : %s\n",
              (int)p_program_code, (int)p_sqlite_code, fn, s, l);
  return p_program_code;
}

extern "C" void state_err_text_copy(vm_t* p_vm, char* p_out, size_t p_size) {
  if (p_out == nullptr || p_size == 0) return;
  // Emptied before the machine is checked, so the caller gets a terminated string even when there
  // is no register to read. Longer texts are cut to p_size - 1 characters.
  p_out[0] = '\0';
  if (p_vm == nullptr || p_vm->reg == nullptr) return;
  std::lock_guard<std::mutex> lock(gErrMutex);
  snprintf(p_out, p_size, "%s", p_vm->reg->err1);
}


// Rebuilds the text from the stored code without logging, which replaces whatever err1 held,
// including a text left by sqlbits_handle_error.
extern "C" void state_err_text_from_code(vm_t* p_vm) {
  if (p_vm == nullptr || p_vm->reg == nullptr) return;
  std::lock_guard<std::mutex> lock(gErrMutex);
  copy_cut(p_vm->reg->err1, STATE_TEXT_MAX, get_word(words_error_number(p_vm->reg->err)));
}
