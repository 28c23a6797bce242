// Sequence loading and the sequence time-out service.
#include "state_loader.h"

#include <stdlib.h>

#include <atomic>
#include <string.h>

#include "platform/timebase.h"
#include "state_interp.h"
#include "state_regs.h"

#include "seq.h"

namespace {

// Only the pointer is kept, so the registered structure must stay alive. Users load it once into a
// local, so the null test and the call see the same generator.
std::atomic<const state_generator*> gGenerator{nullptr};

globaldata_t* gd_of(vm_t* p_vm) { return p_vm->us ? p_vm->us->gd : nullptr; }

int32_t generate(vm_t* p_vm, int32_t p_number) {
  const state_generator* g = gGenerator.load();
  return g != nullptr ? g->generate(p_vm, p_number) : -1;
}

int32_t generate_compile_error(vm_t* p_vm) {
  const state_generator* g = gGenerator.load();
  return g != nullptr ? g->compile_error(p_vm) : -1;
}

// The SVM never counts as running the default sequence, so neither the failure mark nor the hold
// applies to it.
bool is_default_of(vm_t* p_vm, int32_t p_number) {
  globaldata_t* gd = gd_of(p_vm);
  return gd != nullptr && p_vm->addr != STATE_ADDR_SVM && p_number == gd->DefaultSequence;
}

// A default_fail_seq of 0 means no failure is on record. The monotonic clock keeps the hold
// independent of changes to the time of day: a failure at 100000 ms holds up to 129999 and ends at
// 130000.
bool held(vm_t* p_vm, int32_t p_number) {
  vm_data_t* d = p_vm->data;
  return d != nullptr && d->default_fail_seq != 0 && d->default_fail_seq == p_number &&
         timebase_mono_ms() - d->default_fail_mono_ms < STATE_DEFAULT_RETRY_HOLD_MS;
}

}  // namespace

extern "C" void state_loader_set_generator(const state_generator* p_generator) {
  gGenerator.store(p_generator);
}

// Without a generator the answer is 0, so state_load_code sends such numbers to the database
// instead.
extern "C" int32_t state_sequence_is_builtin(int32_t p_number) {
  const state_generator* g = gGenerator.load();
  return g != nullptr ? g->is_builtin(p_number) : 0;
}

// The old code is freed before the new bytes are copied, so p_code must not point into the
// machine's own code. Empty input counts as success and leaves the machine halted.
extern "C" int32_t state_set_code(vm_t* p_vm, const uint8_t* p_code, int32_t p_size) {
  state_free_code(p_vm);
  if (p_size <= 0 || p_code == nullptr) return 0;
  uint8_t* copy = static_cast<uint8_t*>(malloc((size_t)p_size));
  if (copy == nullptr) return -1;
  memcpy(copy, p_code, (size_t)p_size);
  p_vm->code = copy;
  p_vm->codesize = p_size;
  p_vm->ip = 0;
  return 0;
}

extern "C" int32_t state_load_sequence(int32_t p_number, vm_t* p_vm) {
  static const char* fn = "state_load_sequence";
  // Freeing first means that a failure at any later step leaves the machine halted, not still
  // running the old sequence.
  state_free_code(p_vm);
  globaldata_t* gd = gd_of(p_vm);
  if (gd == nullptr || gd->db == nullptr) {
    log_errorfx(fn, "Loading Sequence from database FAILED. Database is NULL. \n");
    return -1;
  }
  STATE_VLOG("Loading Sequence from database for vm %d\n", (int)p_vm->addr);
  int32_t size = 0, err = 0, line = 0;
  uint8_t* code = nullptr;
  code = seq_get(gd->db, p_number, &size, &err, &line);
  if (code == nullptr || size <= 0) {
    // A buffer with a size of 0 or less is unusable but still has to be released; free accepts the
    // null case.
    free(code);
    log_errorfx(fn, "Loading Sequence from database FAILED.\n");
    // The error line goes into ax and the failing number into cseq before the error itself is
    // raised, so both are in place when state_ins_seterr runs.
    if (p_vm->xreg != nullptr) p_vm->xreg->ax = line;
    p_vm->reg->cseq = p_number;
    state_ins_seterr(p_vm, err);
    return -1;
  }
  // The machine takes over the buffer from seq_get without copying it; state_free_code releases it
  // later.
  p_vm->code = code;
  p_vm->codesize = size;
  p_vm->ip = 0;
  STATE_VLOG("Sequence loaded successfully. Size = %d bytes. \n", (int)size);
  return 0;
}

// The number selects one of three ways: halt, generate, or load from the database with the
// compile-error page as fallback. In that fallback the result is the page generator's, not the
// load's. A default sequence that failed is marked in the machine's data and not tried again while
// the hold lasts.
extern "C" int32_t state_load_code(vm_t* p_vm, int32_t p_number) {
  static const char* fn = "state_load_code";
  if (p_vm == nullptr || p_vm->reg == nullptr) return -1;
  if (p_vm->data != nullptr) {
    // A time-out left from the old sequence would jump to an offset that means nothing in the new
    // code.
    p_vm->data->seq_timeout_ms = 0;
    p_vm->data->seq_timeout_jump = 0;
    p_vm->data->seq_timeout_check_s = 0;
    p_vm->data->seq_timeout_check_ms = 0;
  }
  // Stack entries left by the old code are dropped for the same reason.
  p_vm->ipstacktop = 0;
  int32_t result = 0;
  if (p_number == STATE_SEQUENCE_NONE) {
    state_free_code(p_vm);
  } else if (state_sequence_is_builtin(p_number)) {
    if (is_default_of(p_vm, p_number) && held(p_vm, p_number)) {
      // This default could not be generated lately; retry later.
      state_free_code(p_vm);
      return -1;
    }
    if (p_number == STATE_SEQUENCE_DEFAULT)
      STATE_VLOG("Loading Generated Default Sequence into Virtual Machine\n");
    result = generate(p_vm, p_number);
    if (p_vm->data != nullptr && is_default_of(p_vm, p_number)) {
      // Success writes 0, which lifts an earlier hold at once; the time stored beside it is then
      // ignored.
      p_vm->data->default_fail_seq = result != 0 ? p_number : 0;
      p_vm->data->default_fail_mono_ms = timebase_mono_ms();
    }
    // The trace line shows the first three bytes, so shorter code is passed over.
    if (p_number == STATE_SEQUENCE_DEFAULT && result == 0 && p_vm->codesize >= 3)
      STATE_VLOG("Loaded Generated Default Sequence into Virtual Machine %d <%d,%d,%d>\n",
                 (int)p_vm->addr, p_vm->code[0], p_vm->code[1], p_vm->code[2]);
  } else if (is_default_of(p_vm, p_number) && held(p_vm, p_number)) {
    // The compile-error page of this default is showing; retry later.
    state_free_code(p_vm);
    STATE_VLOG("Default sequence %d failed to load lately; held in dvm[%d]\n", (int)p_number,
               (int)p_vm->addr);
    return -1;
  } else if (state_load_sequence(p_number, p_vm) != 0) {
    if (is_default_of(p_vm, p_number) && p_vm->data != nullptr) {
      // Without this mark an idle machine would query the database for the broken sequence again
      // and again.
      p_vm->data->default_fail_seq = p_number;
      p_vm->data->default_fail_mono_ms = timebase_mono_ms();
    }
    result = generate_compile_error(p_vm);
  } else if (p_vm->data != nullptr && p_vm->data->default_fail_seq == p_number) {
    // Loading the sequence successfully, even as an ordinary one, clears its failure mark.
    p_vm->data->default_fail_seq = 0;
  }
  globaldata_t* gd = gd_of(p_vm);
  // Only the lowest bit of Special counts: 5 passes, 4 does not. Attempts refused by the hold have
  // returned earlier and do not get here.
  if (gd != nullptr && gd->db != nullptr && gd->altdb == 0 && (gd->Special & 1) != 0 && p_number < 0) {
    seq_write_decompile(gd->db, p_number, p_vm->code, p_vm->codesize);
  }
  (void)fn;
  return result;
}

// A machine that has code is never on hold here, even while that code is the compile-error page.
extern "C" int32_t state_loader_default_on_hold(vm_t* p_vm) {
  if (p_vm == nullptr || p_vm->code != nullptr) return 0;
  globaldata_t* gd = gd_of(p_vm);
  if (gd == nullptr || !is_default_of(p_vm, gd->DefaultSequence)) return 0;
  return held(p_vm, gd->DefaultSequence) ? 1 : 0;
}

extern "C" void state_mono_now(int32_t* p_s, int32_t* p_ms) {
  // The added 1 keeps the seconds off 0: at 2500 ms the result is 3 and 500. Deadlines are built
  // from the same shifted value, so comparisons are not affected.
  int64_t now = timebase_mono_ms();
  *p_s = (int32_t)(now / 1000 + 1);
  *p_ms = (int32_t)(now % 1000);
}

namespace {
std::atomic<double> gSequenceTimeScale{1.0};
}

// In-process tests shorten TIMEOUT and DELAY through this alone; the
// program always runs them at their product length.
extern "C" void state_set_sequence_time_scale(double p_scale) {
  // Anything outside the range, including a NaN, falls back to 1.
  gSequenceTimeScale = (p_scale > 0 && p_scale <= 1) ? p_scale : 1.0;
}

extern "C" void state_deadline_after(int32_t p_ms, int32_t* p_s, int32_t* p_msout) {
  double scale = gSequenceTimeScale;
  // The added 0.5 rounds to the nearest millisecond: 250 ms at a scale of 0.25 gives 62.5, hence
  // 63.
  if (p_ms > 0 && scale != 1.0) p_ms = int32_t(p_ms * scale + 0.5);
  int32_t s = 0, ms = 0;
  state_mono_now(&s, &ms);
  int64_t ds = (int64_t)s + p_ms / 1000;
  int64_t dms = (int64_t)ms + p_ms % 1000;
  if (dms >= 1000) {
    // Carry into the seconds: now 3 s 700 ms plus 2500 ms gives 5 and 1200, which becomes 6 and
    // 200.
    dms -= 1000;
    ds += 1;
  } else if (dms < 0) {
    // Borrow for a negative p_ms, as division and remainder round towards zero: now 3 s 200 ms
    // minus 500 ms gives 3 and -300, which becomes 2 and 700.
    dms += 1000;
    ds -= 1;
  }
  // A second of 0 would read as disarmed, so a deadline in the distant past is raised to 1, which
  // still counts as reached.
  if (ds < 1) ds = 1;
  if (ds > INT32_MAX) ds = INT32_MAX;
  *p_s = (int32_t)ds;
  *p_msout = (int32_t)dms;
}

extern "C" int32_t state_deadline_reached(int32_t p_s, int32_t p_ms) {
  int32_t s = 0, ms = 0;
  state_mono_now(&s, &ms);
  return (s > p_s || (s == p_s && ms >= p_ms)) ? 1 : 0;
}

// Each call counts the full time-out from now and so restarts a running one. A time-out of 0
// disarms instead.
extern "C" void state_ins_set_timeout(vm_t* p_vm) {
  vm_data_t* d = p_vm->data;
  if (d == nullptr) return;
  STATE_VLOG("Setting Timeout (%d ms) in dvm[%d]\n", (int)d->seq_timeout_ms, (int)p_vm->addr);
  if (d->seq_timeout_ms == 0) {
    d->seq_timeout_check_s = 0;
    d->seq_timeout_check_ms = 0;
    return;
  }
  state_deadline_after(d->seq_timeout_ms, &d->seq_timeout_check_s, &d->seq_timeout_check_ms);
}

// A time-out fires once: taking it clears the deadline but keeps the length and target, so
// state_ins_set_timeout can arm it again.
extern "C" int32_t state_ins_check_timeout(vm_t* p_vm) {
  vm_data_t* d = p_vm->data;
  if (d == nullptr || d->seq_timeout_ms == 0 || d->seq_timeout_check_s == 0) return 0;
  if (!state_deadline_reached(d->seq_timeout_check_s, d->seq_timeout_check_ms)) return 0;
  // With _wait still set, state_run_code would end the slice instead of going on at the target.
  p_vm->reg->_wait = 0;
  d->seq_timeout_check_s = 0;
  d->seq_timeout_check_ms = 0;
  STATE_VLOG("Timeout Reached in dvm[%d]\n", (int)p_vm->addr);
  // The target replaces ip as it stands; state_run_code compares it with the code size before
  // executing there.
  p_vm->ip = d->seq_timeout_jump;
  return 1;
}
