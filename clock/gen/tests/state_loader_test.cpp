// Sequence loading against a real database: stored sequences, the
// compile-error page, built-in numbers and the hold on a broken default.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "core_code.h"
#include "generate.h"
#include "libvindle.h"
#include "platform/timebase.h"
#include "seq.h"
#include "state_ins.h"
#include "state_interp.h"
#include "state_loader.h"
#include "testkit/testkit.h"
#include "words.h"

namespace {

using core::Code;
using core::Tree;

// A core tree with a real database and a small english.lang under a temporary root. The words are
// loaded before any sequence can fail, as the error text in err1 comes from them. The destructor
// body closes the database while root still exists.
struct DbTree : Tree {
  DbTree() {
    root.write_file("/usr/local/bin/english.lang", "2 ?\n156 Sequence error\n321 Not found\n");
    words_init();
    words_load("english", 0);
    path = root.create_database();
    EXPECT_EQ(vindle_db_init(&us->gd->db, path.c_str()), 0);
  }
  ~DbTree() { vindle_db_kill(&us->gd->db); }
  void store(int32_t p_id, const Code& p_code) {
    ASSERT_EQ(seq_write_decompile(us->gd->db, p_id, p_code.bytes.data(), (int32_t)p_code.bytes.size()), 0);
  }
  testkit::TempRoot root;
  std::string path;
};

Code set_ax_then_exit(int p_value) {
  Code c;
  c.add("SETREG", {STATE_REG_AX, p_value});
  c.add("EXITSEQ");
  return c;
}

TEST(StateLoader, StoredSequenceLoadsAndRuns) {
  DbTree t;
  Code c = set_ax_then_exit(5);
  t.store(7, c);
  // These stand for the left-overs of an earlier sequence: loading must reset the time-out and the
  // return stack but leave _wait as it is.
  t.vm->data->seq_timeout_ms = 100;
  t.vm->ipstacktop = 3;
  t.vm->reg->_wait = 1;
  ASSERT_EQ(state_load_code(t.vm, 7), 0);
  EXPECT_EQ(std::vector<uint8_t>(t.vm->code, t.vm->code + t.vm->codesize), c.bytes);
  EXPECT_EQ(t.vm->ip, 0);
  EXPECT_EQ(t.vm->data->seq_timeout_ms, 0);
  EXPECT_EQ(t.vm->ipstacktop, 0);
  EXPECT_EQ(t.vm->reg->_wait, 1);  // registers are the sequence's business
  t.vm->reg->_wait = 0;
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->xreg->ax, 5);
}

TEST(StateLoader, RunscriptReplacesTheSequenceWithinTheSlice) {
  DbTree t;
  t.store(7, set_ax_then_exit(5));
  Code main;
  // RUNSCRIPT 0 takes the number from cseq, here 7. Sequence 7 replaces this code within the same
  // state_run_code call, so the SETREG of bx is never reached and bx stays 0.
  main.add("SETREG", {STATE_REG_CSEQ, 7});
  main.add("TIMEOUT", {5000, 0});
  main.add("RUNSCRIPT", {0});
  main.add("SETREG", {STATE_REG_BX, 1});
  t.load(main);
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->xreg->ax, 5);
  EXPECT_EQ(t.vm->xreg->bx, 0);
}

TEST(StateLoader, ExitAndEmptyReturnGoToTheDefaultSequence) {
  DbTree t;
  t.store(8, set_ax_then_exit(8));
  t.us->gd->DefaultSequence = 8;
  Code c;
  // With an empty return stack ENDFUNC has nowhere to return to and goes to DefaultSequence, here
  // 8, within the same run.
  c.add("ENDFUNC");
  t.load(c);
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->xreg->ax, 8);
  // A board machine without code returns to its default by itself.
  state_free_code(t.vm);
  // Cleared so that the 8 checked at the end can only come from the second run; the first one
  // loads the default and stops at ip 0.
  t.vm->xreg->ax = 0;
  state_run_code(t.vm, 0);  // loads the default
  EXPECT_EQ(t.vm->ip, 0);
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->xreg->ax, 8);
}

TEST(StateLoader, FailedStoredSequenceShowsTheCompileErrorPage) {
  DbTree t;
  t.vm->xreg->ax = 99;
  testkit::LogCapture log;
  // The load still returns 0, because the error page is installed in place of the missing
  // sequence; the failure shows in err, err1 and cseq.
  EXPECT_EQ(state_load_code(t.vm, 9), 0);
  EXPECT_TRUE(log.contains("Loading Sequence from database FAILED.\n"));
  EXPECT_EQ(t.vm->reg->err, SEQ_ERROR_NOT_FOUND);
  EXPECT_STREQ(t.vm->reg->err1, "Not found");
  EXPECT_EQ(t.vm->reg->cseq, 9);
  EXPECT_EQ(t.vm->xreg->ax, 0);
  ASSERT_GT(t.vm->codesize, 0);
  EXPECT_EQ(t.vm->code[t.vm->codesize - 1], OP_EXITSEQ);
  EXPECT_EQ(t.vm->ip, 0);
  // A number that is no built-in goes to the database as well.
  EXPECT_EQ(state_load_code(t.vm, -3), 0);
  EXPECT_EQ(t.vm->reg->cseq, -3);
  // 0 halts.
  EXPECT_EQ(state_load_code(t.vm, 0), 0);
  EXPECT_EQ(t.vm->code, nullptr);
  EXPECT_EQ(t.vm->ip, -1);
}

TEST(StateLoader, WithoutDatabaseOnlyThePageRuns) {
  Tree t;
  testkit::TempRoot root;
  // Both values must survive: without a database the loader installs the page but sets neither
  // cseq nor err, unlike for a sequence that the database lacks.
  t.vm->reg->cseq = 4;
  t.vm->reg->err = 3;
  testkit::LogCapture log;
  EXPECT_EQ(state_load_code(t.vm, 12), 0);
  EXPECT_TRUE(log.contains("Loading Sequence from database FAILED. Database is NULL."));
  EXPECT_EQ(t.vm->reg->cseq, 4);
  EXPECT_EQ(t.vm->reg->err, 3);
  EXPECT_GT(t.vm->codesize, 0);
}

TEST(StateLoader, BrokenDefaultIsRetriedAfterAHoldNotOnEveryPass) {
  testkit::FakeClock clock(1700000000);
  DbTree t;
  t.us->gd->DefaultSequence = 9;
  testkit::LogCapture log;
  // This load fails and starts the hold. The 20 passes after it do not try the default again, so
  // the message is logged once until the hold has run out.
  state_load_code(t.vm, 9);
  for (int pass = 0; pass < 20; pass++) state_run_code(t.vm, 0);
  EXPECT_EQ(log.count("Loading Sequence from database FAILED.\n"), 1);
  clock.advance_ms(STATE_DEFAULT_RETRY_HOLD_MS);
  for (int pass = 0; pass < 20; pass++) state_run_code(t.vm, 0);
  EXPECT_EQ(log.count("Loading Sequence from database FAILED.\n"), 2);
  // Mended in the database: the next retry loads it.
  t.store(9, set_ax_then_exit(9));
  clock.advance_ms(STATE_DEFAULT_RETRY_HOLD_MS);
  state_run_code(t.vm, 0);
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->xreg->ax, 9);
  EXPECT_EQ(t.vm->data->default_fail_seq, 0);
  // Another machine is not held by this one's failure; RUNSCRIPT of a
  // broken sequence that is not the default is not held either.
  EXPECT_EQ(log.count("Loading Sequence from database FAILED.\n"), 2);
  // 11 is not the DefaultSequence, so both loads go to the database and each logs once, taking the
  // count from 2 to 4.
  state_load_code(t.vm, 11);
  state_load_code(t.vm, 11);
  EXPECT_EQ(log.count("Loading Sequence from database FAILED.\n"), 4);
}

int gFailingCalls = 0;
// Leaves the machine without code, so each pass would ask for the default again if no hold
// applied; the counter shows how often that happens.
int32_t failing_generator(vm_t* p_vm) {
  gFailingCalls++;
  state_free_code(p_vm);
  return -1;
}

TEST(StateLoader, FailingBuiltInDefaultIsRetriedAfterAHold) {
  testkit::FakeClock clock(1700000000);
  DbTree t;
  t.us->gd->DefaultSequence = STATE_SEQUENCE_DEFAULT;
  state_generator_entry e{STATE_SEQUENCE_DEFAULT, "failing_generator", failing_generator,
                          nullptr, 0};
  ASSERT_EQ(state_generate_sequence_register(&e), 0);
  gFailingCalls = 0;
  state_load_code(t.vm, STATE_SEQUENCE_DEFAULT);
  for (int pass = 0; pass < 20; pass++) state_run_code(t.vm, 0);
  EXPECT_EQ(gFailingCalls, 1);
  clock.advance_ms(STATE_DEFAULT_RETRY_HOLD_MS);
  for (int pass = 0; pass < 20; pass++) state_run_code(t.vm, 0);
  EXPECT_EQ(gFailingCalls, 2);
  // The registration outlives this test's tree, so the failing generator is taken out before
  // another test loads the default.
  state_generate_sequence_unregister_all();
}

int32_t test_generator(vm_t* p_vm) {
  Code c = set_ax_then_exit(-5);
  return state_set_code(p_vm, c.bytes.data(), (int32_t)c.bytes.size());
}

TEST(StateLoader, BuiltInNumbersAreGeneratedAndOptionallyStored) {
  DbTree t;
  // Built-in numbers have gaps between them, and the two lists meet at the edges: -11 is in and
  // -12 out, -100 is in between -99 and -101, and -824 is in and -825 out.
  for (int32_t n : {-1, -2, -4, -11, -100, -180, -259, -303, -435, -707, -808, -824})
    EXPECT_TRUE(state_sequence_is_builtin(n)) << n;
  for (int32_t n : {0, 1, -3, -12, -99, -101, -825, -1000})
    EXPECT_FALSE(state_sequence_is_builtin(n)) << n;
  state_generator_entry e{STATE_SEQUENCE_VACUUM, "test_generator", test_generator, nullptr, 0};
  ASSERT_EQ(state_generate_sequence_register(&e), 0);
  testkit::Db db(t.path);
  EXPECT_EQ(state_load_code(t.vm, -5), 0);
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->xreg->ax, -5);
  EXPECT_EQ(db.int64("select count(*) from seq where id = -5;"), 0);
  // With Special at 1 the loader also writes the generated code to seq under its number; the load
  // before this left no row.
  t.us->gd->Special = 1;
  EXPECT_EQ(state_load_code(t.vm, -5), 0);
  EXPECT_EQ(db.int64("select count(*) from seq where id = -5;"), 1);
  state_generate_sequence_unregister_all();
}

}  // namespace
