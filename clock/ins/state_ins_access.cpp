/*
 * Works out, for the card at reader crid, the attendance direction and whether access is granted.
 * Both handlers read one signed operand, move ip on before any early return, and have
 * access_getemp fill empaccess, which they weigh against the reader's rules in rreg and the
 * clock-wide values in dreg. ACCESS first settles a direction, then runs the refusal checks, and
 * only a result still allowed can set the new area, add bits to nrbi or flip the lock. A reader
 * whose access rule follows attendance takes its direction from ntd, so TNA has to run before
 * ACCESS there.
 */
#include "state_ins_access.h"

#include <stdio.h>
#include <string.h>

#include "access.h"
#include "opcodes.h"
#include "platform/log.h"
#include "sqlbits_daughter.h"
#include "state_interp.h"
#include "words.h"

namespace {

// These numbers differ from those in ntd: here 1 is in, 2 is out and 0 is none, while ntd has 1
// for in, 0 for out and 2 for none. Convert between them, never copy.
enum { DIR_NOT = 0, DIR_IN = 1, DIR_OUT = 2, DIR_TOGGLE = 3, DIR_TNA = 4 };
enum { AREA_NOT = 0, AREA_APB = 1, AREA_PATHING = 2 };

// Names of the trace; a value without a name is written as its number.
struct Name {
  char text[16];
};
// Returned by value, so one trace line can use two or three names at once without one overwriting
// another.
Name rule_name(int32_t p_v) {
  static const char* names[] = {"ACCESS_NOT", "ACCESS_IN", "ACCESS_OUT", "ACCESS_TOGGLE", "ACCESS_TNA"};
  Name n{};
  if (p_v >= 0 && p_v <= 4)
    snprintf(n.text, sizeof n.text, "%s", names[p_v]);
  else
    snprintf(n.text, sizeof n.text, "%d", int(p_v));
  return n;
}
Name area_rule_name(int32_t p_v) {
  static const char* names[] = {"ACCESS_NOT", "ACCESS_APB", "ACCESS_PATHING"};
  Name n{};
  if (p_v >= 0 && p_v <= 2)
    snprintf(n.text, sizeof n.text, "%s", names[p_v]);
  else
    snprintf(n.text, sizeof n.text, "%d", int(p_v));
  return n;
}

// The target needs room for STATE_TEXT_MAX characters plus the terminator. Longer text is cut, and
// a null source gives an empty text.
void set_text(char* p_dst, const char* p_src) {
  size_t n = p_src ? strnlen(p_src, STATE_TEXT_MAX) : 0;
  if (n) memcpy(p_dst, p_src, n);
  p_dst[n] = 0;
}

// 1 switches the check on for this employee, -1 leaves it to the reader's rule, and other values
// switch it off. So apbin -1 applies only at a reader whose area rule is 1, and apbin 0 not even
// there.
bool applies(int32_t p_flag, int32_t p_rule, int32_t p_wanted) {
  return p_flag == 1 || (p_flag == -1 && p_rule == p_wanted);
}

// The direction by the reader's access rule, with its trace in _dts.
int32_t direction(vm_t* p_vm, int32_t p_d) {
  vm_registers_t* r = p_vm->reg;
  const vm_rregisters_t* rr = p_vm->rreg[r->crid];
  char t[1024];
  const size_t n = sizeof t;
  t[0] = 0;
  // Its destructor copies the trace into _dts on each way out, the early return included. t is
  // declared before it and so still exists at that point.
  struct Keep {
    char* dst;
    const char* src;
    ~Keep() { set_text(dst, src); }
  } keep{r->_dts, t};
  if (p_d >= 1 && p_d <= 3) {
    snprintf(t, n, "Access(%s)->Dir=%s", rule_name(p_d).text, rule_name(p_d).text);
    return p_d;
  }
  const int32_t rule = rr->accessdirrule;
  int32_t g = DIR_NOT;
  switch (rule) {
    case DIR_NOT:
    case DIR_IN:
    case DIR_OUT:
      g = rule;
      snprintf(t, n, "Access(%s)->AccessDirRule=%s->Dir=%s", rule_name(p_d).text, rule_name(rule).text,
               rule_name(g).text);
      break;
    case DIR_TOGGLE:
      // With areain 5 and areaout 2, a holder in area 5 goes out and one in area 2 goes in. From
      // area 9 the holder is refused under the pathing rule and goes in under any other. If both
      // areas are equal, the first test wins and gives out.
      if (r->aa == rr->areain) {
        g = DIR_OUT;
        snprintf(t, n, "Access(%s)->AccessDirRule=%s->areain->Dir=%s", rule_name(p_d).text, "ACCESS_TOGGLE",
                 "ACCESS_OUT");
      } else if (r->aa == rr->areaout) {
        g = DIR_IN;
        snprintf(t, n, "Access(%s)->AccessDirRule=%s->areaout->Dir=%s", rule_name(p_d).text, "ACCESS_TOGGLE",
                 "ACCESS_IN");
      } else if (rr->accessarearule == AREA_PATHING) {
        // The refusal is set here directly, so the caller must reset nade before this call and
        // keep a refusal it finds afterwards.
        r->nade = ACCESS_DENIED_PATHING;
        snprintf(t, n, "Access(%s)->AccessDirRule=%s->accessarearule=%s->Dir=%s", rule_name(p_d).text,
                 "ACCESS_TOGGLE", "ACCESS_PATHING", "ACCESS_NOT");
      } else {
        g = DIR_IN;
        snprintf(t, n, "Access(%s)->AccessDirRule=%s->accessarearule=%s->Dir=%s", rule_name(p_d).text,
                 "ACCESS_TOGGLE", area_rule_name(rr->accessarearule).text, "ACCESS_IN");
      }
      break;
    case DIR_TNA:
      g = r->ntd == 0 ? DIR_OUT : r->ntd == 1 ? DIR_IN : DIR_NOT;
      snprintf(t, n, "Access(%s)->AccessDirRule=%s->NTD=%s->Dir=%s", rule_name(p_d).text, "ACCESS_TNA", r->ntds,
               rule_name(g).text);
      break;
    default:
      snprintf(t, n, "!Access(%s)->AccessDirRule=%s->Dir=%s", rule_name(p_d).text, rule_name(rule).text,
               "ACCESS_NOT");
      break;
  }
  return g;
}

// The checks in their order; each only while nothing refused yet.
int32_t refusal(vm_t* p_vm, int32_t p_g) {
  const vm_registers_t* r = p_vm->reg;
  const vm_rregisters_t* rr = p_vm->rreg[r->crid];
  const vm_emp_access_type* e = p_vm->empaccess;
  const vm_registers_daughter_values_t* d = p_vm->dreg;
  if ((p_g == DIR_IN && e->accessin == 0) || (p_g == DIR_OUT && e->accessout == 0)) return ACCESS_DENIED_NO_RIGHT;
  // Going out is checked against the time zone only while timezoneoninonly is 0.
  if (e->timezoneok == 0 && (p_g == DIR_IN || (p_g == DIR_OUT && d->timezoneoninonly == 0)))
    return ACCESS_DENIED_TIMEZONE;
  // The lock never holds back someone going out. Holders with lockdoor set are exempt, or they
  // could not get in to unlock again.
  if (e->lockdoor == 0 && d->locked != 0 && (p_g == DIR_IN || (p_g == DIR_NOT && r->ntd == 1)))
    return ACCESS_DENIED_LOCKED;
  if (p_g == DIR_IN && applies(e->apbin, rr->accessarearule, AREA_APB) && r->aa == rr->areain)
    return ACCESS_DENIED_APB;
  if (p_g == DIR_OUT && applies(e->apbout, rr->accessarearule, AREA_APB) && r->aa == rr->areaout)
    return ACCESS_DENIED_APB;
  // Anti-passback refuses a holder who is already in the target area; pathing is stricter and
  // wants the holder in the opposite one. With areain 5 and areaout 2, entering from area 9 passes
  // the first and fails the second.
  if (p_g == DIR_IN && applies(e->pathingin, rr->accessarearule, AREA_PATHING) && r->aa != rr->areaout)
    return ACCESS_DENIED_PATHING;
  if (p_g == DIR_OUT && applies(e->pathingout, rr->accessarearule, AREA_PATHING) && r->aa != rr->areain)
    return ACCESS_DENIED_PATHING;
  return ACCESS_ALLOWED;
}

}  // namespace

extern "C" int32_t state_ins_tna_dir(vm_t* p_vm) {
  vm_registers_t* r = p_vm->reg;
  int32_t d = int8_t(p_vm->code[p_vm->ip + 1]);
  STATE_VLOG("[%d] Run: TNA(%d) vm[%d] Reader=%d \n", int(p_vm->ip), int(d), int(p_vm->addr), int(r->crid));
  p_vm->ip += 2;
  if (r->empmessage != 0 && r->allowtnaclocking == 0) return 0;
  // Must come before rreg is indexed with crid.
  if (r->crid < 0 || r->crid >= STATE_RREG_BLOCKS) {
    STATE_VLOG("Invalid Reader ID\n");
    return 0;
  }
  access_getemp(p_vm);
  const vm_rregisters_t* rr = p_vm->rreg[r->crid];
  const vm_emp_access_type* e = p_vm->empaccess;
  const vm_registers_daughter_values_t* dr = p_vm->dreg;
  STATE_VLOG("p_vm->rreg[p_vm->reg->crid]->tnadirrule=%d, p_vm->reg->td=%d\n", int(rr->tnadirrule), int(r->td));
  // payroll 1 always counts, and -1 follows the clock's defaultpayroll.
  if (e->payroll == 1 || (e->payroll == -1 && dr->defaultpayroll == 1)) {
    int32_t dir;  // 1 in, 0 out, 2 none
    if (d == 1)
      dir = 1;
    else if (d == 2)
      dir = 0;
    else if (rr->tnadirrule == 1)
      dir = 1;
    else if (rr->tnadirrule == 2)
      dir = 0;
    else if (rr->tnadirrule == 0)
      dir = 2;
    else
      dir = r->td == 0 ? 1 : 0;
    r->ntd = dir;
    if (dir == 1 && e->opendoor) r->nrbi |= rr->rbit;
    if (dir == 0 && e->opendoor) r->nrbi |= rr->rbot;
    set_text(r->ntds, dir == 1 ? get_word(4) : dir == 0 ? get_word(5) : "");
    STATE_VLOG("  New TNA Direction = %s (%d) \n", r->ntds, int(r->ntd));
  } else if (e->payroll == 0) {
    r->ntd = 2;
    r->ntds[0] = 0;
    STATE_VLOG("  No TNA Direction, Employee override exists \n");
  } else if (dr->defaultpayroll == 0) {
    r->ntd = 2;
    r->ntds[0] = 0;
    STATE_VLOG("  No TNA Direction, Clock set as not Payroll and no employee override exists \n");
  } else {
    // Reached with values outside the expected ones; ntd keeps what it had.
    STATE_VLOG("  p_vm->empaccess->payroll=%d, p_vm->dreg->defaultpayroll=%d, p_vm->reg->ntd=%d \n",
               int(e->payroll), int(dr->defaultpayroll), int(r->ntd));
  }
  return 0;
}

extern "C" int32_t state_ins_access(vm_t* p_vm) {
  vm_registers_t* r = p_vm->reg;
  int32_t d = int8_t(p_vm->code[p_vm->ip + 1]);
  STATE_VLOG("[%d] Run: ACCESS(%d) vm[%d] Reader=%d \n", int(p_vm->ip), int(d), int(p_vm->addr), int(r->crid));
  p_vm->ip += 2;
  if (r->empmessage != 0 && r->allowaccess == 0) return 0;
  if (r->crid < 0 || r->crid >= STATE_RREG_BLOCKS) {
    // Without a rule block nothing can be decided: refuse.
    log_errorfx(__func__, "Invalid Reader ID %d\n", int(r->crid));
    r->nade = ACCESS_DENIED_NO_RIGHT;
    return 0;
  }
  access_getemp(p_vm);
  // Has to precede direction(), which may already refuse.
  r->nade = ACCESS_ALLOWED;
  const vm_rregisters_t* rr = p_vm->rreg[r->crid];
  vm_emp_access_type* e = p_vm->empaccess;
  int32_t g = direction(p_vm, d);
  STATE_VLOG("go=%d, p_vm->rreg[p_vm->reg->crid]->accessdirrule=%d, p_vm->reg->aa=%d, "
             "p_vm->rreg[p_vm->reg->crid]->areain=%d\n",
             int(g), int(rr->accessdirrule), int(r->aa), int(rr->areain));
  if (r->nade == ACCESS_ALLOWED && g != DIR_TOGGLE) r->nade = refusal(p_vm, g);
  // Without opendoor the holder can be allowed, yet the area and nrbi stay as they were.
  if (r->nade == ACCESS_ALLOWED && e->opendoor == 1) {
    if (g == DIR_IN) {
      r->naa = rr->areain;
      set_text(r->naas, rr->areaindesc);
      r->nrbi |= rr->rbia;
    } else if (g == DIR_OUT) {
      r->naa = rr->areaout;
      set_text(r->naas, rr->areaoutdesc);
      r->nrbi |= rr->rboa;
    } else if (g == DIR_NOT) {
      r->naa = -1;
      r->naas[0] = 0;
    }
  }
  // Only a holder who was let through flips the lock: a refused card
  // (outside its zone, say) must not unlock the door.
  if (e->lockdoor != 0 && r->nade == ACCESS_ALLOWED) {
    // The flip comes before the write, so that the new state is what gets written. The lock check
    // has already run, so the change counts from the next card on.
    p_vm->dreg->locked = !p_vm->dreg->locked;
    sqlbits_write_locked(p_vm);
  }
  STATE_VLOG("          New Area = %s. NADE=%d, NTD=%d   \n", r->naas, int(r->nade), int(r->ntd));
  return 0;
}

extern "C" void state_ins_access_register(void) {
  state_register_handler(OP_TNA, state_ins_tna_dir);
  state_register_handler(OP_ACCESS, state_ins_access);
}
