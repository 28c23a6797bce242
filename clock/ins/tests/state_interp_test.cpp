// The interpreter running real byte code: slices, faults, control flow,
// time-outs and DELAY.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core_code.h"
#include "platform/timebase.h"
#include "state_ins.h"
#include "state_interp.h"
#include "state_loader.h"
#include "testkit/testkit.h"

namespace {

using core::Code;
using core::Tree;

TEST(StateRecords, TreeShapeAndDefaults) {
  Tree t;
  // Only slots 1 to 4 hold board machines, and the slot number is also the address. Code that
  // walks dvm has to expect null at both ends.
  for (int slot : {0, 5, 6}) EXPECT_EQ(t.us->dvm[slot], nullptr);
  for (int a = 1; a <= 4; a++) {
    vm_t* vm = t.us->dvm[a];
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(vm->addr, a);
    EXPECT_EQ(vm->ip, -1);
    EXPECT_EQ(vm->us, t.us);
    EXPECT_EQ(vm->dreg->lcdtx, 20);
    EXPECT_EQ(vm->dreg->lcdty, 4);
    EXPECT_EQ(vm->dreg->fpcomport1, -1);
    EXPECT_EQ(vm->dreg->fpcomport2, -1);
    for (int r = 0; r < STATE_RREG_BLOCKS; r++) EXPECT_EQ(vm->rreg[r]->loaded, 0);
  }
  EXPECT_EQ(t.us->evm->addr, -10);
  EXPECT_EQ(t.us->svm->addr, -10);
  EXPECT_EQ(t.us->gd->broadcastlcdtx, 20);
  EXPECT_EQ(t.us->gd->broadcastlcdty, 4);
  EXPECT_TRUE(state_tree_complete(t.us));

  // Freeing the code must also clear the time-out, or the next sequence would inherit a deadline
  // and a jump target from the old one.
  t.vm->data->seq_timeout_ms = 5;
  t.vm->data->seq_timeout_check_s = 9;
  state_free_code(t.vm);
  EXPECT_EQ(t.vm->codesize, 0);
  EXPECT_EQ(t.vm->ip, -1);
  EXPECT_EQ(t.vm->data->seq_timeout_ms, 0);
  EXPECT_EQ(t.vm->data->seq_timeout_check_s, 0);

  unitedstates_t* us = nullptr;
  state_kill(&us);  // null root ignored
  state_init(&us);
  // Killing the tree also sets the caller's pointer to null, which is why the second call finds
  // nothing to free.
  state_kill(&us);
  EXPECT_EQ(us, nullptr);
  state_kill(&us);
}

// NOOP is one byte long, so ip equals the number of instructions run. The first slice stops at 50,
// and the second runs the remaining ten and EXITSEQ.
TEST(StateInterp, SliceRunsAtMostFiftyInstructions) {
  Tree t;
  Code c;
  for (int i = 0; i < 60; i++) c.add("NOOP");
  c.add("EXITSEQ");
  t.load(c);
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->ip, 50);
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->code, nullptr);  // EXITSEQ to default 0: halted
  EXPECT_EQ(t.vm->ip, -1);
}

TEST(StateInterp, HaltedMachineReturnsSilently) {
  Tree t;
  Code c;
  c.add("SETREG", {STATE_REG_AX, 1});
  t.load(c);
  // An ip of -1 means halted even though code is loaded. The machine must then run nothing and log
  // nothing, and unlike after a fault the code stays.
  t.vm->ip = -1;
  testkit::LogCapture log;
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->xreg->ax, 0);
  EXPECT_NE(t.vm->code, nullptr);
  EXPECT_TRUE(log.lines().empty());
  // After EXITSEQ on the schedule machine: no code, no warning.
  Code e;
  e.add("EXITSEQ");
  t.load(t.us->svm, e);
  state_run_code(t.us->svm, 1);
  EXPECT_EQ(t.us->svm->code, nullptr);
  EXPECT_FALSE(log.contains("Warning"));
}

struct Fault {
  const char* name;
  std::vector<uint8_t> bytes;  // after a SETREG ax 1 prefix
  const char* log;
};

TEST(StateInterp, FaultsFreeTheCodeAndStopTheSlice) {
  // The prefix is 6 bytes long, an opcode, a register and a four-byte value. The jump to 9
  // therefore lands on 6 + 3, one past the last byte. Numbers are stored low byte first and are
  // signed: 0xFF 0xFF is -1, 0x00 0x01 0x00 0x00 announces 256 characters where one follows, and
  // 0x90 as a single length byte is -112.
  const Fault cases[] = {
      {"jump below 0", {OP_JUMPA, 0xFF, 0xFF}, "A Warning"},
      {"jump to the end", {OP_JUMPA, 9, 0}, "B Warning"},
      {"hole 4", {4}, "Unknown Instruction 4 in dvm[1]"},
      {"value 200", {200}, "Unknown Instruction 200 in dvm[1]"},
      {"handler not built", {OP_DSEND}, "Instruction 36 (DSEND) is not available in dvm[1]"},
      {"operand cut", {OP_SETREG, 26, 1}, "runs past the end"},
      {"negative text", {OP_SQL, 0xFF, 0xFF, 0xFF, 0xFF}, "runs past the end"},
      {"text too long", {OP_SYSTEM, 0x00, 0x01, 0x00, 0x00, 'a'}, "runs past the end"},
      {"short text negative", {OP_MESSAGEC, 1, 0x90}, "runs past the end"},
  };
  // Takes the place of the real program runner for the whole loop, so a damaged SYSTEM can start
  // nothing, and any attempt would be on record at the end.
  testkit::RecordingRunner runner;
  for (const auto& f : cases) {
    SCOPED_TRACE(f.name);
    Tree t;
    Code c;
    c.add("SETREG", {STATE_REG_AX, 1});
    c.raw(f.bytes);
    // Loading accepts the damaged bytes. The faults come to light when the instruction is run.
    ASSERT_EQ(state_set_code(t.vm, c.bytes.data(), (int32_t)c.bytes.size()), 0);
    testkit::LogCapture log;
    state_run_code(t.vm, 0);
    EXPECT_TRUE(log.contains(f.log));
    EXPECT_EQ(t.vm->code, nullptr);
    EXPECT_EQ(t.vm->codesize, 0);
    EXPECT_EQ(t.vm->ip, -1);
    // The instruction before the fault has run and its result stays, even though the code is gone.
    EXPECT_EQ(t.vm->xreg->ax, 1);
  }
  EXPECT_TRUE(runner.calls().empty());
}

// Stands in for the card wait: reports an event (result 1) and moves on.
int32_t waitc_result_one(vm_t* p_vm) {
  // A handler moves ip itself, here by the single byte of WAITC. Left out, the slice would meet
  // the same instruction again.
  p_vm->ip += 1;
  return 1;
}

// Replaces a handler for the length of a scope. The old one is fetched in the initialiser list,
// before the body registers the new one, and the destructor puts it back even when an ASSERT
// leaves the test early. The handler table is shared by the tests, so a replacement left behind
// would change later ones.
struct HandlerSwap {
  HandlerSwap(int op, state_ins_handler fn) : op_(op), old_(state_get_handler(op)) {
    state_register_handler(op, fn);
  }
  ~HandlerSwap() { state_register_handler(op_, old_); }
  int op_;
  state_ins_handler old_;
};

TEST(StateInterp, NonZeroWaitResultLiftsTheLimitUntilTheNextWait) {
  HandlerSwap swap(OP_WAITC, waitc_result_one);
  // Frozen time keeps the 1000 ms DELAY from running out, so the slice has to stop there.
  testkit::FakeClock clock(1700000000);
  Tree t;
  Code c;
  c.add("WAITC");
  // WAITC, 80 NOOPs and DELAY make 82 instructions, well over the usual 50. Reaching DELAY in one
  // call shows that the result 1 lifted the limit.
  for (int i = 0; i < 80; i++) c.add("NOOP");
  int32_t delay = c.add("DELAY", {1000});
  c.add("EXITSEQ");
  t.load(c);
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->ip, delay);
  EXPECT_EQ(t.vm->reg->_wait, 1);
}

TEST(StateInterp, RunawayUnlimitedSliceIsEnded) {
  HandlerSwap swap(OP_WAITC, waitc_result_one);
  Tree t;
  Code loop;
  loop.add("JUMPA", {0});
  t.load(t.us->svm, loop);
  testkit::LogCapture log;
  // With 1 as the second argument the slice has no limit of 50. A jump to itself would then never
  // return, so a separate guard logs the case and drops the code.
  state_run_code(t.us->svm, 1);
  EXPECT_TRUE(log.contains("without waiting"));
  EXPECT_EQ(t.us->svm->code, nullptr);

  // A board machine keeps its code and goes on in later slices.
  Code c;
  c.add("WAITC");
  // Jumps to its own position, 1, behind the one-byte WAITC, so ip is 1 whenever the slice is cut
  // off.
  c.add("JUMPA", {1});
  t.load(c);
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->ip, 1);
  EXPECT_NE(t.vm->code, nullptr);
  // The capture covers both halves of the test: one message from the schedule machine and one from
  // the board machine.
  EXPECT_EQ(log.count("without waiting"), 2);
}

TEST(StateInterp, RegisteredHandlerRuns) {
  // A number without an instruction, such as the hole at 4, and one too large for an opcode byte,
  // such as 300, are both turned down.
  EXPECT_EQ(state_register_handler(4, waitc_result_one), -1);
  EXPECT_EQ(state_register_handler(300, waitc_result_one), -1);
  // Gives an opcode that has no built-in handler something to run. Returning 0 keeps the usual
  // limit on the slice.
  HandlerSwap swap(OP_DSEND, [](vm_t* vm) -> int32_t {
    vm->xreg->cx = 7;
    vm->ip += 1;
    return 0;
  });
  Tree t;
  Code c;
  c.add("DSEND");
  c.add("EXITSEQ");
  t.load(c);
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->xreg->cx, 7);
}

struct IfCase {
  const char* op;
  long long reg_value;
  long long value;
  bool pass;
};

// IF op ax V skip 6; SETREG bx 1; SETREG cx 1; EXITSEQ
TEST(StateFlow, IfComparesSignedAndSkipsOnFailure) {
  const IfCase cases[] = {
      {"IF ==", 5, 5, true},  {"IF ==", 5, 6, false}, {"IF !=", 5, 6, true},
      {"IF !=", 5, 5, false}, {"IF >", 6, 5, true},   {"IF >", 5, 5, false},
      {"IF >=", 5, 5, true},  {"IF >=", 4, 5, false}, {"IF <", -1, 0, true},
      {"IF <", 0, 0, false},  {"IF <=", 0, 0, true},  {"IF <=", 1, 0, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.op) + " " + std::to_string(k.reg_value) + " " + std::to_string(k.value));
    Tree t;
    Code c;
    // A failed comparison skips 6 bytes, exactly the first SETREG. So bx tells whether the test
    // passed, and cx, set on both paths, shows that the skip landed on an instruction boundary.
    c.add(k.op, {STATE_REG_AX, k.value, 6});
    c.add("SETREG", {STATE_REG_BX, 1});
    c.add("SETREG", {STATE_REG_CX, 1});
    c.add("EXITSEQ");
    t.load(c);
    t.vm->xreg->ax = (int32_t)k.reg_value;
    state_run_code(t.vm, 0);
    EXPECT_EQ(t.vm->xreg->bx, k.pass ? 1 : 0);
    EXPECT_EQ(t.vm->xreg->cx, 1);
  }
  // A card number of 2^31 or more compares as negative; an unknown
  // register takes the skip.
  for (int reg : {(int)STATE_REG_LCN, 10}) {
    Tree t;
    Code c;
    c.add("IF >", {reg, 0, 6});
    c.add("SETREG", {STATE_REG_BX, 1});
    c.add("SETREG", {STATE_REG_CX, 1});
    c.add("EXITSEQ");
    t.load(c);
    // Read as a signed number this is -2147483643, so "greater than 0" fails. Register 10 takes
    // the same path for another reason, and the log line tells the two apart.
    t.vm->reg->lcn = 0x80000005u;
    testkit::LogCapture log;
    state_run_code(t.vm, 0);
    EXPECT_EQ(t.vm->xreg->bx, 0) << reg;
    EXPECT_EQ(t.vm->xreg->cx, 1) << reg;
    EXPECT_EQ(log.contains("IF Unknown Comparison Register (10)"), reg == 10);
  }
}

TEST(StateFlow, NegativeSkipLoops) {
  Tree t;
  Code c;
  c.add("SETREG", {STATE_REG_BX, 1});
  int32_t top = c.add("MATH", {STATE_REG_AX, STATE_REG_BX, STATE_REG_AX}, "+");
  int32_t ifpos = c.here();
  // The skip counts from the end of the IF, which is 8 bytes long: opcode, register, four-byte
  // value, two-byte skip. Subtracting that end from top gives a negative distance back to MATH. ax
  // grows by 1 per round until 7 passes the test, 16 instructions in all, so one slice is enough.
  c.add("IF >=", {STATE_REG_AX, 7, top - (ifpos + 8)});
  c.add("EXITSEQ");
  t.load(c);
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->xreg->ax, 7);
}

struct IfRegCase {
  const char* op;
  int left, right;
  bool pass;
};

TEST(StateFlow, IfRegComparesIntegersOrTexts) {
  // ax 3, bx 5; sa "abc", sb "abd", sc "abc"
  const IfRegCase cases[] = {
      {"IFREG ==", STATE_REG_AX, STATE_REG_AX, true}, {"IFREG !=", STATE_REG_AX, STATE_REG_BX, true},
      {"IFREG >", STATE_REG_BX, STATE_REG_AX, true},  {"IFREG >=", STATE_REG_AX, STATE_REG_BX, false},
      {"IFREG <", STATE_REG_AX, STATE_REG_BX, true},  {"IFREG <=", STATE_REG_BX, STATE_REG_AX, false},
      {"IFREG ==", STATE_REG_SA, STATE_REG_SC, true}, {"IFREG ==", STATE_REG_SA, STATE_REG_SB, false},
      {"IFREG <", STATE_REG_SA, STATE_REG_SB, true},  {"IFREG >", STATE_REG_SA, STATE_REG_SB, false},
      {"IFREG ==", STATE_REG_LCN, STATE_REG_SA, false}, {"IFREG !=", STATE_REG_LCN, STATE_REG_SA, false},
      {"IFREG ==", 10, STATE_REG_AX, false},          {"IFREG ==", STATE_REG_AX, 13, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.op) + " " + std::to_string(k.left) + " " + std::to_string(k.right));
    Tree t;
    Code c;
    c.add(k.op, {k.left, k.right, 6});
    c.add("SETREG", {STATE_REG_CX, 1});
    c.add("SETREG", {STATE_REG_DX, 1});
    c.add("EXITSEQ");
    t.load(c);
    t.vm->xreg->ax = 3;
    t.vm->xreg->bx = 5;
    strcpy(t.vm->reg->sa, "abc");
    strcpy(t.vm->reg->sb, "abd");
    strcpy(t.vm->reg->sc, "abc");
    state_run_code(t.vm, 0);
    EXPECT_EQ(t.vm->xreg->cx, k.pass ? 1 : 0);
    EXPECT_EQ(t.vm->xreg->dx, 1);
  }
}

// main: CALLFUNC F; SETREG cx 1; EXITSEQ
// F: MATH ax+1; IF >= ax N skip 3; CALLFUNC F; MATH bx+1; ENDFUNC
int32_t run_recursion(int p_depth, testkit::LogCapture& p_log, int32_t* p_cx) {
  Tree t;
  Code c;
  // F's position is not known yet, so the call goes in with 0 and is patched below. The target
  // starts one byte in, behind the opcode.
  int32_t call = c.add("CALLFUNC", {0});
  c.add("SETREG", {STATE_REG_CX, 1});
  c.add("EXITSEQ");
  int32_t f = c.add("SETREG", {STATE_REG_DX, 1});
  c.add("MATH", {STATE_REG_AX, STATE_REG_DX, STATE_REG_AX}, "+");
  // While ax is below the depth the test passes and F calls itself. At the depth, the skip of 3
  // steps over the three-byte CALLFUNC and the returns begin.
  c.add("IF <", {STATE_REG_AX, p_depth, 3});
  c.add("CALLFUNC", {f});
  c.add("MATH", {STATE_REG_BX, STATE_REG_DX, STATE_REG_BX}, "+");
  c.add("ENDFUNC");
  c.patch16(call + 1, f);
  t.load(c);
  // Needs the slice without the limit: depth 10 takes 62 instructions, which would not fit in 50.
  state_run_code(t.vm, 1);
  (void)p_log;
  *p_cx = t.vm->xreg->cx;
  return t.vm->xreg->bx;
}

TEST(StateFlow, CallsNestTenDeep) {
  testkit::LogCapture log;
  int32_t cx = 0;
  // Ten entries mean ten return positions, counting the one for the call from the main code, and
  // the stack holds just that many.
  EXPECT_EQ(run_recursion(10, log, &cx), 10);
  EXPECT_EQ(cx, 1);
  EXPECT_FALSE(log.contains("CALL Func Exceeded Max Stack"));
  // The eleventh return position is not kept: one return is lost.
  EXPECT_EQ(run_recursion(11, log, &cx), 10);
  EXPECT_EQ(cx, 1);
  EXPECT_TRUE(log.contains("CALL Func Exceeded Max Stack"));
}

TEST(StateFlow, EndfuncOnEmptyStackEndsTheSequence) {
  Tree t;
  Code c;
  // With no return position to take, ENDFUNC acts like EXITSEQ: the code is freed and no fault is
  // logged.
  c.add("ENDFUNC");
  t.load(t.us->svm, c);
  testkit::LogCapture log;
  state_run_code(t.us->svm, 1);
  EXPECT_EQ(t.us->svm->code, nullptr);
  EXPECT_FALSE(log.contains("Warning"));
}

TEST(StateFlow, CommentAndFuncdecAreSkipped) {
  Tree t;
  Code c;
  // Neither does anything, but each has to be stepped over by its full length, text or operands
  // included. One byte off, and the SETREG behind them would be misread.
  c.add("COMMENT", {}, "ignored text");
  c.add("FUNCDEC", {1, 2});
  c.add("SETREG", {STATE_REG_AX, 9});
  c.add("EXITSEQ");
  t.load(c);
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->xreg->ax, 9);
}

TEST(StateFlow, TimeoutAndTimeoutrSetTheSequenceTimeout) {
  testkit::FakeClock clock(1700000000);
  Tree t;
  Code c;
  c.add("TIMEOUT", {8000, 17});
  int32_t second = c.add("TIMEOUTR", {STATE_REG_AX, 21});
  c.add("TIMEOUTR", {10, 30});
  // DELAY holds the machine so its fields can be looked at. Ending the sequence would free the
  // code and with it clear the time-out.
  c.add("DELAY", {100000});
  t.load(c);
  t.vm->xreg->ax = 15000;
  // A leftover from an earlier wait. Setting a new time-out has to clear it, so that the next wait
  // arms afresh.
  t.vm->data->seq_timeout_check_s = 4;
  state_run_code(t.vm, 0);
  (void)second;
  // The unknown register leaves no time-out.
  EXPECT_EQ(t.vm->data->seq_timeout_ms, 0);
  EXPECT_EQ(t.vm->data->seq_timeout_jump, 30);
  EXPECT_EQ(t.vm->data->seq_timeout_check_s, 0);

  Tree u;
  Code d;
  d.add("TIMEOUTR", {STATE_REG_AX, 21});
  d.add("DELAY", {100000});
  u.load(d);
  u.vm->xreg->ax = 15000;
  state_run_code(u.vm, 0);
  EXPECT_EQ(u.vm->data->seq_timeout_ms, 15000);
  EXPECT_EQ(u.vm->data->seq_timeout_jump, 21);
}

TEST(StateTimeout, ExpiresOnTheMonotonicClockOnly) {
  // Starting on a fraction of a second shows that fractions count: 10.800 s plus 1500 ms puts the
  // deadline at 12.300 s, so 12.299 s must not fire yet.
  testkit::FakeClock clock(1700000000, 10'800'000);  // monotonic 10.800 s
  Tree t;
  t.vm->data->seq_timeout_ms = 1500;
  t.vm->data->seq_timeout_jump = 42;
  t.vm->reg->_wait = 1;
  t.vm->ip = 3;
  // Setting the time-out and arming it are separate steps. The deadline starts to count here, not
  // when the length was stored.
  state_ins_set_timeout(t.vm);
  clock.advance_ms(1499);
  EXPECT_EQ(state_ins_check_timeout(t.vm), 0);
  // The wall clock jumps an hour ahead and a day back: nothing fires.
  timebase_fake((1700000000LL + 3600) * 1000000LL, 12'299'000);
  EXPECT_EQ(state_ins_check_timeout(t.vm), 0);
  timebase_fake((1700000000LL - 86400) * 1000000LL, 12'299'000);
  EXPECT_EQ(state_ins_check_timeout(t.vm), 0);
  timebase_fake((1700000000LL - 86400) * 1000000LL, 13'100'000);  // examined late
  EXPECT_EQ(state_ins_check_timeout(t.vm), 1);
  // Expiry moves ip to the jump target and ends the wait, so the next slice goes on at 42 instead
  // of returning to the instruction that waited.
  EXPECT_EQ(t.vm->ip, 42);
  EXPECT_EQ(t.vm->reg->_wait, 0);
  EXPECT_EQ(t.vm->data->seq_timeout_check_s, 0);
  // Still set: the next wait arms it again.
  EXPECT_EQ(t.vm->data->seq_timeout_ms, 1500);
  // Exactly at the deadline counts as reached.
  state_ins_set_timeout(t.vm);
  clock.advance_ms(1500);
  EXPECT_EQ(state_ins_check_timeout(t.vm), 1);
  // Off: never taken.
  t.vm->data->seq_timeout_ms = 0;
  state_ins_set_timeout(t.vm);
  clock.advance_s(100);
  EXPECT_EQ(state_ins_check_timeout(t.vm), 0);
}

TEST(StateFlow, DelayWaitsOnTheMonotonicClockAndEndsOnInput) {
  testkit::TempRoot root;
  // The pty plays the RS-485 bus: the machine writes to the slave end through fd485, and the test
  // reads the bytes at the other.
  testkit::Pty bus;
  testkit::FakeClock clock(1700000000, 5'900'000);
  Tree t;
  int fd = open(bus.slave_name().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  t.us->gd->fd485 = fd;
  Code c;
  int32_t delay = c.add("DELAY", {2000});
  c.add("SETREG", {STATE_REG_AX, 1});
  c.add("EXITSEQ");
  t.load(c);
  // A key left from before must be dropped when DELAY starts. If it stayed, it would count as
  // input and end the wait at once.
  t.vm->reg->ckey = 'x';
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->ip, delay);
  EXPECT_EQ(t.vm->reg->_wait, 1);
  EXPECT_EQ(t.vm->reg->ckey, 0);
  // Waits for four bytes before looking at single ones, since output on the pty may arrive in
  // pieces.
  std::string packet = bus.read(500, 4);
  ASSERT_GE(packet.size(), 4u);
  EXPECT_EQ((uint8_t)packet[0], 0xFF);
  EXPECT_EQ((uint8_t)packet[1], 0x41);
  EXPECT_NE(packet.find('\x38'), std::string::npos);

  // The wait began at 5.900 s and lasts 2000 ms, so it ends at 7.900 s. At 7.899 s it must still
  // hold, although the wall clock has moved two hours on.
  timebase_fake((1700000000LL + 7200) * 1000000LL, 7'899'000);  // wall jump
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->ip, delay);
  clock.advance_ms(1);
  timebase_fake((1700000000LL + 7200) * 1000000LL, 7'900'000);
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->xreg->ax, 1);
  // Back at 0 once the wait is over, so a later DELAY starts its own instead of going on with this
  // one.
  EXPECT_EQ(t.vm->data->seq_delay_s, 0);

  // A card read meanwhile ends it at once and stays visible.
  t.load(c);
  t.vm->xreg->ax = 0;
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->reg->_wait, 1);
  t.vm->reg->cnew = 1;
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->xreg->ax, 1);
  // DELAY notices the card but leaves the mark set, so the instructions behind it can still act on
  // the card.
  EXPECT_EQ(t.vm->reg->cnew, 1);
  close(fd);
}

TEST(StateFlow, DelayOnTheScheduleMachineSendsNothing) {
  testkit::TempRoot root;
  testkit::Pty bus;
  testkit::LogCapture log;
  Tree t;
  int fd = open(bus.slave_name().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  t.us->gd->fd485 = fd;
  Code c;
  c.add("DELAY", {2000});
  c.add("EXITSEQ");
  // These two machines have no board behind them. DELAY must still put them into the wait, but
  // without writing to the bus or complaining about their address.
  for (vm_t* vm : {t.us->svm, t.us->evm}) {
    t.load(vm, c);
    state_run_code(vm, 1);
    EXPECT_EQ(vm->reg->_wait, 1);
    EXPECT_EQ(vm->data->rs485_dest_addr, 7);
  }
  // Reading for 200 ms gives stray bytes time to show up before their absence is taken as proof.
  EXPECT_EQ(bus.read(200, 1), "");
  EXPECT_FALSE(log.contains("Invalid address"));
  close(fd);
}

}  // namespace

namespace {

TEST(StateInterp, VerboseTraceKeepsItsOrder) {
  testkit::TempRoot root;
  // Stands in for the program runner, so the trace can be checked without really running "true".
  testkit::RecordingRunner runner;
  Tree t;
  Code c;
  c.add("SETREG", {STATE_REG_AX, 300});
  // A skip of 0 keeps the comparison from changing the flow. The trace then reports the 8 bytes of
  // the IF itself.
  c.add("IF ==", {STATE_REG_AX, 300, 0});
  c.add("SYSTEM", {}, "true");
  // Jumps back to the start, so the slice goes round until its limit. The searches below find the
  // first match of each line, which belongs to the first round.
  c.add("JUMPA", {0});
  t.load(c);
  int old = gLog_Verbose;
  gLog_Verbose = 1;
  testkit::LogCapture log;
  state_run_code(t.vm, 0);
  // Put back before the checks, because a failing ASSERT leaves the test at once and would keep
  // the trace on for later ones.
  gLog_Verbose = old;
  // Joins the verbose lines into one text, so the order of the entries can be compared by their
  // positions.
  std::string all;
  for (const auto& l : log.lines())
    if (l.sink == LOG_SINK_VERBOSE) all += l.text;
  size_t setreg = all.find("[0] Run: SETREG(25,300) in vm[1]\n");
  size_t pass = all.find("IF Passed, adding 8");
  size_t system = all.find("Run: SYSTEM(4,true) vm[1]");
  size_t jump = all.find("Run: JUMPA(0) vm[1]");
  ASSERT_NE(setreg, std::string::npos);
  ASSERT_NE(pass, std::string::npos);
  ASSERT_NE(system, std::string::npos);
  ASSERT_NE(jump, std::string::npos);
  EXPECT_LT(setreg, pass);
  EXPECT_LT(pass, system);
  EXPECT_LT(system, jump);
  EXPECT_NE(all.find("Running Code End \n"), std::string::npos);
}

}  // namespace
