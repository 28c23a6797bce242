// The byte-code interpreter.
#include "state_interp.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "opcodes.h"
#include "state_loader.h"

namespace {

// Empty until the instruction groups register their handlers at start-up.
struct HandlerTable {
  // A null entry means no handler, and state_run_code refuses such an opcode. With 256 entries,
  // any code byte is a valid index.
  state_ins_handler fn[256] = {};
};

// The table is built on the first call, so a registration made from another module's static
// initialiser finds it ready whatever the initialisation order.
HandlerTable& handlers() {
  static HandlerTable table;
  return table;
}

// Instruction lengths by opcode for the fast path: fixed length, 0 for a
// hole, -1 when the length depends on an inline text.
struct LengthTable {
  int16_t len[256];
  LengthTable() {
    for (int op = 0; op < 256; op++) {
      const opcode_info* info = opcode_by_number(op);
      len[op] = 0;
      if (info == nullptr) continue;
      len[op] = info->fixed_length;
      // One text operand is enough to replace the fixed length by -1; state_run_code then measures
      // the instruction in the code itself.
      for (int k = 0; k < info->operand_count; k++)
        if (info->operands[k] == OPK_TEXT || info->operands[k] == OPK_SHORT_TEXT) len[op] = -1;
    }
  }
};
const LengthTable gLengths;

// Instructions whose handlers stay inside the machine: their trace lines
// may be gathered.
struct BatchTable {
  bool pure[256] = {};
  BatchTable() {
    for (int op = 0; op < 256; op++) {
      const opcode_info* info = opcode_by_number(op);
      pure[op] = info != nullptr && info->group == OPCODE_GROUP_CORE;
    }
    // These are taken out whatever their group, so call_handler writes the gathered lines first
    // and their own lines go straight to the log, in order.
    for (int op : {OP_SQL, OP_SQLSTR, OP_SYSTEM, OP_SYSTEMSTR, OP_RUNSCRIPT, OP_EXITSEQ,
                   OP_ENDFUNC, OP_DELAY})
      pure[op] = false;
  }
};
const BatchTable gBatch;

// Below the logging layer's 2048-byte line limit.
struct TraceBuffer {
  char text[1800];
  size_t len = 0;
  bool gathering = false;
};
// Each thread gathers its own lines, so no lock is needed and traces of two threads cannot mix
// inside one block.
thread_local TraceBuffer gTrace;

// Frees the code after a fault the slice cannot go on from.
void stop_code(vm_t* p_vm) { state_free_code(p_vm); }

}  // namespace

// Gathered lines go out under the name state_run_code, whichever function traced them. The text
// has no terminating zero, hence the explicit length in the format.
extern "C" void state_trace_flush(void) {
  if (gTrace.len == 0) return;
  log_verbosefx("state_run_code", "%.*s", (int)gTrace.len, gTrace.text);
  gTrace.len = 0;
}

extern "C" void state_trace(const char* p_fn, const char* p_fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, p_fmt);
  int n = vsnprintf(line, sizeof line, p_fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had. For 600 characters, n becomes 511,
  // the part that is really in the buffer; the rest, including a final newline, is cut off.
  if ((size_t)n >= sizeof line) n = (int)sizeof line - 1;
  if (!gTrace.gathering) {
    log_verbosefx(p_fn, "%s", line);
    return;
  }
  // With 1500 bytes gathered and a line of 400, the 1500 are written first and the line starts at
  // offset 0. A line has at most 511 characters, so it fits once the buffer is empty.
  if (gTrace.len + (size_t)n > sizeof gTrace.text) state_trace_flush();
  memcpy(gTrace.text + gTrace.len, line, (size_t)n);
  gTrace.len += (size_t)n;
}

namespace {

// Runs one handler with the trace gathered or direct as the opcode allows.
inline int32_t call_handler(state_ins_handler p_h, vm_t* p_vm, uint8_t p_op) {
  if (!gLog_Verbose) return p_h(p_vm);
  if (gBatch.pure[p_op]) {
    // The flag is up only while the handler runs, so a state_trace call made outside the
    // interpreter is written directly and does not linger in the buffer.
    gTrace.gathering = true;
    int32_t r = p_h(p_vm);
    gTrace.gathering = false;
    return r;
  }
  // This handler may cause other modules to log, so the lines gathered before it must go out
  // first.
  state_trace_flush();
  return p_h(p_vm);
}

// Ends a slice: the gathered trace goes out.
struct SliceEnd {
  // Being a destructor, this covers each return of state_run_code; otherwise lines would stay in
  // the buffer until a later slice.
  ~SliceEnd() {
    if (gTrace.len != 0) state_trace_flush();
  }
};

}  // namespace

// Numbers without an opcode entry are refused before the table is indexed. Registering null takes
// a handler out again, after which the opcode is refused at run time.
extern "C" int32_t state_register_handler(int32_t p_op, state_ins_handler p_fn) {
  if (opcode_by_number(p_op) == nullptr) return -1;
  handlers().fn[p_op] = p_fn;
  return 0;
}

extern "C" state_ins_handler state_get_handler(int32_t p_op) {
  if (p_op < 0 || p_op > 255) return nullptr;
  return handlers().fn[p_op];
}

// Each round checks that the instruction at ip lies wholly inside the code, calls its handler,
// then checks the ip the handler left. Most faults free the code, which halts the machine. The
// return value is 0 on all paths, so callers learn the outcome from the machine's state.
extern "C" int32_t state_run_code(vm_t* p_vm, int32_t p_dontcount) {
  static const char* fn = "state_run_code";
  if (p_vm == nullptr || p_vm->reg == nullptr) return 0;
  state_ins_handler* table = handlers().fn;
  SliceEnd slice_end;
  int32_t count = 0;
  while (count < STATE_SLICE_INSTRUCTIONS || p_dontcount) {
    // The count also runs in unlimited mode, where this is the only bound on a sequence that loops
    // without waiting.
    if (count >= STATE_SLICE_RUNAWAY_LIMIT) {
      // A sequence that never waits would hold the main loop for good.
      log_errorfx(fn, "Error!! Sequence ran %d instructions without waiting in dvm[%d]; slice ended\n",
                  (int)count, (int)p_vm->addr);
      // Only this machine loses its code. Others keep code and ip, so their next slice goes on
      // where this one stopped.
      if (p_vm->addr == STATE_ADDR_SVM) stop_code(p_vm);
      return 0;
    }
    count++;
    // Having no code is a normal idle state. Unless the default sequence is on hold, the EXITSEQ
    // handler is called directly, and the slice ends whatever it returns.
    if (p_vm->code == nullptr) {
      STATE_VLOG("no script running on vm %d\n", (int)p_vm->addr);
      if (state_loader_default_on_hold(p_vm)) return 0;
      if (state_ins_handler exit_seq = table[OP_EXITSEQ]) exit_seq(p_vm);
      return 0;
    }
    int32_t ip = p_vm->ip;
    if (ip < 0) return 0;
    if (ip >= p_vm->codesize) {
      log_errorfx(fn, "B Warning instruction pointer (ip) is invalid [%d] - outside of range in dvm[%d]. %d >= %d .Setting it back to Stop\n",
                  (int)ip, (int)p_vm->addr, (int)ip, (int)p_vm->codesize);
      stop_code(p_vm);
      return 0;
    }
    uint8_t op = p_vm->code[ip];
    int32_t len = gLengths.len[op];
    if (len == 0) {
      log_errorfx(fn, "Error!! Unknown Instruction %d in dvm[%d]\n", (int)op, (int)p_vm->addr);
      stop_code(p_vm);
      return 0;
    }
    // Here -1 means the length must be read from the inline text. From this branch on, -1 means
    // the instruction does not fit, and both causes share the error exit below.
    if (len < 0) {
      int rc = opcode_instruction_length(p_vm->code, p_vm->codesize, ip, &len);
      if (rc != OPCODE_LEN_OK) len = -1;
    } else if (len > p_vm->codesize - ip) {
      len = -1;
    }
    if (len < 0) {
      log_errorfx(fn, "B Warning instruction %d (%s) at [%d] runs past the end of the code in dvm[%d]. %d bytes .Setting it back to Stop\n",
                  (int)op, opcode_by_number(op)->mnemonic, (int)ip, (int)p_vm->addr,
                  (int)p_vm->codesize);
      stop_code(p_vm);
      return 0;
    }
    state_ins_handler h = table[op];
    if (h == nullptr) {
      log_errorfx(fn, "Error!! Instruction %d (%s) is not available in dvm[%d]\n", (int)op,
                  opcode_by_number(op)->mnemonic, (int)p_vm->addr);
      stop_code(p_vm);
      return 0;
    }
    int32_t result = call_handler(h, p_vm, op);
    // This changes the local parameter only, so the limit is lifted for the rest of this slice and
    // applies again in the next.
    if (op == OP_WAITC && result != 0) p_dontcount = 1;
    if (p_vm->ip < 0) {
      // Size 0 with ip -1 is exactly what state_free_code leaves, so a handler that halted the
      // machine ends the slice quietly. Any other negative ip is a fault.
      if (!(p_vm->codesize == 0 && p_vm->ip == -1)) {
        log_errorfx(fn, "A Warning instruction pointer (ip) is invalid [%d] - outside of range in dvm[%d]. %d or %d <> %d .Setting it back to Stop\n",
                    (int)p_vm->ip, (int)p_vm->addr, (int)p_vm->codesize, (int)p_vm->ip, -1);
        stop_code(p_vm);
      }
      STATE_VLOG("end of state_run_code a \n");
      return 0;
    }
    // An ip equal to codesize is already outside, so code must end by halting, waiting or jumping
    // and cannot simply run off its last byte.
    if (p_vm->ip >= p_vm->codesize) {
      log_errorfx(fn, "B Warning instruction pointer (ip) is invalid [%d] - outside of range in dvm[%d]. %d >= %d .Setting it back to Stop\n",
                  (int)p_vm->ip, (int)p_vm->addr, (int)p_vm->ip, (int)p_vm->codesize);
      stop_code(p_vm);
      STATE_VLOG("end of state_run_code b \n");
      return 0;
    }
    if (p_vm->reg->_wait) return 0;
    if (gLog_Verbose) {
      // The closing line is gathered or direct just as the handler's lines were, so it stays
      // behind them.
      gTrace.gathering = gBatch.pure[op];
      state_trace(fn, "Running Code End \n");
      gTrace.gathering = false;
    }
  }
  return 0;
}
