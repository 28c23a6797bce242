// Control-flow and timing instructions.
#include <string.h>

#include "opcodes.h"
#include "state_ins.h"
#include "state_interp.h"
#include "state_loader.h"
#include "state_regs.h"

#include "command_out.h"

// Carries out the branches, calls, time-outs and delays of a sequence. Handlers read operands
// relative to ip and move ip themselves, so each fixed step must equal the encoded length of its
// instruction. IF and IFREG skip relative to their own end, while JUMPA, CALLFUNC and the time-out
// targets are absolute positions. CALLFUNC and ENDFUNC share the return stack, which EXITSEQ
// empties. DELAY keeps ip in place and is run again until a key or its deadline ends it.
#define COMMAND_KEYCHARS_ON_CODE 0x38

namespace {

// Offsets count from the opcode byte, so operands must be read before ip is moved.
inline const uint8_t* at(vm_t* p_vm, int32_t p_off) { return p_vm->code + p_vm->ip + p_off; }

// p_op is the distance of the opcode from the first of its group, so the six opcodes must be
// consecutive and in this order, which the two text tables below share. Anything above 4 is taken
// as <=.
bool compare(int p_op, int64_t a, int64_t b) {
  switch (p_op) {
    case 0: return a == b;
    case 1: return a != b;
    case 2: return a > b;
    case 3: return a >= b;
    case 4: return a < b;
    default: return a <= b;
  }
}

const char* const kIfText[] = {"==", "!=", ">", ">=", "<", "<="};
const char* const kIfRegText[] = {"=", "!=", ">", ">=", "<", "<="};

// Keys are reported one by one while a DELAY runs.
void send_keychars_on(vm_t* p_vm) {
  // The event and schedule machines (address -10) have no board: their
  // packet is held for no destination and never sent.
  if (p_vm->addr < ADDRESS_BROADCAST || p_vm->addr >= ADDRESS_NONE) {
    command_out_header(p_vm, ADDRESS_NONE);
    return;
  }
  // The destination is set before the header is opened for the same board.
  p_vm->data->rs485_dest_addr = p_vm->addr;
  command_out_header(p_vm, p_vm->addr);
  command_out_add_command(p_vm, COMMAND_KEYCHARS_ON_CODE);
  command_out_send_packet(p_vm);
}

}  // namespace

extern "C" int32_t state_ins_no_op(vm_t* p_vm) {
  // The sizes are tested before the trace reads the first three code bytes, so a short or empty
  // sequence prints zeros in their place.
  STATE_VLOG("[%d] Run: NOOP() in vm[%d]  <%d,%d,%d>\n", (int)p_vm->ip, (int)p_vm->addr,
             p_vm->codesize > 0 ? p_vm->code[0] : 0, p_vm->codesize > 1 ? p_vm->code[1] : 0,
             p_vm->codesize > 2 ? p_vm->code[2] : 0);
  p_vm->ip += 1;
  return 0;
}

// The step is the opcode byte, four length bytes and the text: a comment of 12 bytes moves ip by
// 17.
extern "C" int32_t state_ins_comment(vm_t* p_vm) {
  int32_t n = opcode_read_s32(at(p_vm, 1));
  p_vm->ip += n + 5;
  return 0;
}

// Steps over the opcode and two operand bytes without reading them; the function's body follows
// directly.
extern "C" int32_t state_ins_funcdec(vm_t* p_vm) {
  p_vm->ip += 3;
  return 0;
}

// The instruction takes 8 bytes: opcode, register, four-byte value and two-byte skip. At ip 100
// with a skip of 20, a true condition goes on at 108 and a false one at 128.
extern "C" int32_t state_ins_if(vm_t* p_vm) {
  int op = p_vm->code[p_vm->ip] - OP_IF_EQ;
  STATE_VLOG("[%d] Run: IF %s vm[%d]\n", (int)p_vm->ip, kIfText[op], (int)p_vm->addr);
  int32_t r = (int8_t)*at(p_vm, 1);
  int32_t v = opcode_read_s32(at(p_vm, 2));
  int32_t s = opcode_read_s16(at(p_vm, 6));
  int32_t* reg = state_ins_get_ireg(p_vm, r);
  // An unknown register counts as a false condition, so the guarded block is skipped rather than
  // run on a value that does not exist.
  if (reg == nullptr) {
    log_errorfx(__func__, "      IF Unknown Comparison Register (%d)\n", (int)r);
    p_vm->ip += s + 8;
    return 0;
  }
  STATE_VLOG("      IF REG %d:(%d) %s (%d)\n", (int)r, (int)*reg, kIfText[op], (int)v);
  if (compare(op, *reg, v)) {
    STATE_VLOG("        IF Passed, adding 8 (not %d)\n", (int)(s + 8));
    p_vm->ip += 8;
  } else {
    STATE_VLOG("        IF Failed, adding %d \n", (int)(s + 8));
    p_vm->ip += s + 8;
  }
  return 0;
}

// Compares two registers, both integer or both text, in 5 bytes of code. An unknown register on
// either side takes the false branch.
extern "C" int32_t state_ins_if_reg(vm_t* p_vm) {
  int op = p_vm->code[p_vm->ip] - OP_IFREG_EQ;
  int32_t a = (int8_t)*at(p_vm, 1);
  int32_t b = (int8_t)*at(p_vm, 2);
  int32_t s = opcode_read_s16(at(p_vm, 3));
  STATE_VLOG("[%d] Run: IF (REG %d %s REG %d) in vm[%d].\n", (int)p_vm->ip, (int)a, kIfRegText[op],
             (int)b, (int)p_vm->addr);
  // The integer lookup goes first, and a text register is looked up only when that finds nothing,
  // so at most one of ia and ca is set.
  int32_t* ia = state_ins_get_ireg(p_vm, a);
  char* ca = ia ? nullptr : state_ins_get_creg(p_vm, a, nullptr);
  if (ia == nullptr && ca == nullptr) {
    log_errorfx(__func__, "          IFREG Unknown Left-Comparison Register (%d)\n", (int)a);
    p_vm->ip += s + 5;
    return 0;
  }
  int32_t* ib = state_ins_get_ireg(p_vm, b);
  char* cb = ib ? nullptr : state_ins_get_creg(p_vm, b, nullptr);
  if (ib == nullptr && cb == nullptr) {
    log_errorfx(__func__, "          IFREG Unknown Right-Comparison Register (%d)\n", (int)b);
    p_vm->ip += s + 5;
    return 0;
  }
  // pass stays false when one side is an integer and the other text, so a mixed pair fails every
  // operator, != included.
  bool pass = false;
  if (ia != nullptr && ib != nullptr) {
    STATE_VLOG("          IF REG %d %s %d\n", (int)*ia, kIfText[op], (int)*ib);
    pass = compare(op, *ia, *ib);
  } else if (ca != nullptr && cb != nullptr) {
    STATE_VLOG("          IF REG '%s' %s '%s'\n", ca, kIfText[op], cb);
    // The sign of strcmp is compared with 0, which lets text use the same operators. The order is
    // by bytes, not by number: "10" is less than "9".
    pass = compare(op, strcmp(ca, cb), 0);
  }
  if (pass) {
    STATE_VLOG("Pass adding 5 (not %d)\n", (int)(s + 5));
    p_vm->ip += 5;
  } else {
    STATE_VLOG("Fail\n");
    p_vm->ip += s + 5;
  }
  return 0;
}

// The target counts from the start of the code, not from this instruction.
extern "C" int32_t state_ins_jump_absolute(vm_t* p_vm) {
  int32_t t = opcode_read_s16(at(p_vm, 1));
  STATE_VLOG("[%d] Run: JUMPA(%d) vm[%d] \n", (int)p_vm->ip, (int)t, (int)p_vm->addr);
  p_vm->ip = t;
  return 0;
}

// The return address is the byte after this three-byte instruction: a call at 40 to 200 pushes 43
// and goes on at 200.
extern "C" int32_t state_ins_callfunc(vm_t* p_vm) {
  STATE_VLOG("[%d] Run: CALLFUNC() vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
  int32_t t = opcode_read_s16(at(p_vm, 1));
  p_vm->ip += 3;
  if (p_vm->ipstacktop < 0) p_vm->ipstacktop = 0;
  p_vm->ipstack[p_vm->ipstacktop] = p_vm->ip;
  if (p_vm->ipstacktop < STATE_IPSTACK_MAX) p_vm->ipstacktop++;
  else log_errorfx(__func__, "CALL Func Exceeded Max Stack \n");
  p_vm->ip = t;
  return 0;
}

// Goes back to the address pushed last. With no call open the top falls below zero, and the end of
// the function then ends the sequence; state_ins_exit_seq sets the top back to 0.
extern "C" int32_t state_ins_endfunc(vm_t* p_vm) {
  STATE_VLOG("[%d] Run: ENDFUNC() vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
  p_vm->ipstacktop -= 1;
  if (p_vm->ipstacktop < 0) return state_ins_exit_seq(p_vm);
  p_vm->ip = p_vm->ipstack[p_vm->ipstacktop];
  return 0;
}

// An operand of 0 means that the sequence number is taken from the register cseq, so a sequence
// can choose its successor at run time.
extern "C" int32_t state_ins_call_seq(vm_t* p_vm) {
  int32_t n = opcode_read_s32(at(p_vm, 1));
  STATE_VLOG("[%d] Run: RUNSCRIPT(%d)(%d)  vm[%d]\n", (int)p_vm->ip, (int)n, (int)p_vm->reg->cseq,
             (int)p_vm->addr);
  p_vm->ip += 5;
  state_load_code(p_vm, n != 0 ? n : p_vm->reg->cseq);
  return 0;
}

// Calls still open are dropped with the stack top. The machine at STATE_ADDR_SVM gives up its code
// and has nothing more to run, while the others go back to the default sequence.
extern "C" int32_t state_ins_exit_seq(vm_t* p_vm) {
  STATE_VLOG("[%d] Run: EXITSEQ() vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
  p_vm->ip += 1;
  p_vm->ipstacktop = 0;
  if (p_vm->addr == STATE_ADDR_SVM) {
    state_free_code(p_vm);
  } else {
    globaldata_t* gd = p_vm->us ? p_vm->us->gd : nullptr;
    state_load_code(p_vm, gd ? gd->DefaultSequence : STATE_SEQUENCE_NONE);
  }
  STATE_VLOG("end of EXITSEQ \n");
  return 0;
}

// Only stores the length and the jump target. The deadline is set when a waiting instruction such
// as INPUT or ENROLLF calls state_ins_set_timeout; zeroing it here drops one still running from an
// earlier setting.
extern "C" int32_t state_ins_timeout(vm_t* p_vm) {
  int32_t m = opcode_read_s32(at(p_vm, 1));
  int32_t t = opcode_read_s16(at(p_vm, 5));
  STATE_VLOG("[%d] Run: TIMEOUT (%d,%d) vm[%d] \n", (int)p_vm->ip, (int)m, (int)t, (int)p_vm->addr);
  p_vm->ip += 7;
  p_vm->data->seq_timeout_ms = m;
  p_vm->data->seq_timeout_jump = t;
  p_vm->data->seq_timeout_check_s = 0;
  p_vm->data->seq_timeout_check_ms = 0;
  return 0;
}

// Same as TIMEOUT with the length taken from a register, in 4 bytes. An unknown register is logged
// and gives a length of 0, but the jump target is stored all the same.
extern "C" int32_t state_ins_timeoutr(vm_t* p_vm) {
  int32_t r = (int8_t)*at(p_vm, 1);
  int32_t t = opcode_read_s16(at(p_vm, 2));
  STATE_VLOG("[%d] Run: TIMEOUTR (%d,%d) vm[%d] \n", (int)p_vm->ip, (int)r, (int)t, (int)p_vm->addr);
  p_vm->ip += 4;
  int32_t* reg = state_ins_get_ireg(p_vm, r);
  int32_t m = 0;
  if (reg == nullptr) log_errorfx(__func__, "Unknown Register %d\n", (int)r);
  else m = *reg;
  STATE_VLOG("Timeout value: %d\n", (int)m);
  p_vm->data->seq_timeout_ms = m;
  p_vm->data->seq_timeout_jump = t;
  p_vm->data->seq_timeout_check_s = 0;
  p_vm->data->seq_timeout_check_ms = 0;
  return 0;
}

// The first pass sets the deadline and _wait; later passes return with ip unchanged until a key or
// the deadline ends the delay.
extern "C" int32_t state_ins_delay(vm_t* p_vm) {
  vm_data_t* d = p_vm->data;
  if (p_vm->reg->_wait == 0) {
    int32_t m = opcode_read_s32(at(p_vm, 1));
    STATE_VLOG("[%d] Run: DELAY(%d) vm[%d]\n", (int)p_vm->ip, (int)m, (int)p_vm->addr);
    p_vm->reg->_wait = 1;
    // A key pressed before the delay must not cut it short, so the old one is forgotten before the
    // board is told to report keys.
    p_vm->reg->cnew = 0;
    p_vm->reg->ckey = 0;
    send_keychars_on(p_vm);
    state_deadline_after(m, &d->seq_delay_s, &d->seq_delay_ms);
    return 0;
  }
  // A new key ends the delay early. cnew and ckey are left as they are, so the sequence can see
  // which key it was.
  if (p_vm->reg->cnew) {
    STATE_VLOG("[%d] Run: DELAY(interrupted) vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
  } else if (state_deadline_reached(d->seq_delay_s, d->seq_delay_ms)) {
    STATE_VLOG("[%d] Run: DELAY(completed) vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
  } else {
    return 0;
  }
  // Clearing _wait lets the next waiting instruction begin with its own first pass; 5 is the
  // opcode plus the four-byte length.
  p_vm->reg->_wait = 0;
  d->seq_delay_s = 0;
  d->seq_delay_ms = 0;
  p_vm->ip += 5;
  return 0;
}
