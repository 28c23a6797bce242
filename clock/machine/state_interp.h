// The byte-code interpreter: one handler per opcode, slices of at most 50
// instructions.  Modules that build instruction handlers register them with
// state_register_handler; an opcode without a handler is refused like an
// unknown instruction.
#pragma once
#include <stdint.h>

#include "platform/log.h"
#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

// A handler reads its operands at ip + 1 onward (the interpreter has checked
// that the whole instruction lies inside the code) and moves ip itself.
// The result only matters for WAITC: non-zero lifts the slice limit.
typedef int32_t (*state_ins_handler)(vm_t* p_vm);

// Installs the handler of an opcode (replacing the one there).  0, or -1
// when the number is not an instruction.
int32_t state_register_handler(int32_t p_op, state_ins_handler p_fn);
// The handler installed for an opcode, null when none.
state_ins_handler state_get_handler(int32_t p_op);

// Runs one slice.  dontcount 0: at most 50 instructions; non-zero: until
// the sequence halts, waits or fails (bounded by STATE_SLICE_RUNAWAY_LIMIT).
int32_t state_run_code(vm_t* p_vm, int32_t p_dontcount);

// An unlimited slice that executes this many instructions without waiting
// is a runaway: it is logged and ended.
#define STATE_SLICE_RUNAWAY_LIMIT 100000

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif
// One verbose trace line of the interpreter.  Lines of instructions that
// touch nothing outside the machine are gathered and written a block at a
// time (the verbose sink costs a file write per call); all others go out at
// once, so the trace keeps its order with what other modules log.
void state_trace(const char* p_fn, const char* p_fmt, ...) LOG_PRINTF(2, 3);
// Writes the gathered trace lines.
void state_trace_flush(void);
#ifdef __cplusplus
}
#endif

// Verbose trace line; costs one flag test when verbose logging is off.
#define STATE_VLOG(...)                               \
  do {                                                \
    if (gLog_Verbose) state_trace(__func__, __VA_ARGS__); \
  } while (0)
