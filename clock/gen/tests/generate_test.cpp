// Generator dispatch, the copy step, the message screen and the
// compile-error page.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common.h"
#include "generate.h"
#include "opcodes.h"
#include "libvindle.h"
#include "seq.h"
#include "state_loader.h"
#include "state.h"
#include "testkit/testkit.h"
#include "words.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns readable source into the bytes a generator should have produced, so expectations are
// compared as code, not as text. A source that fails to compile is reported with its error and
// line and gives an empty vector, and the test carries on.
Bytes compiled(const std::string& p_source) {
  int32_t size = 0, error = 0, line = 0;
  uint8_t* code = seq_compile(p_source.c_str(), &size, &error, &line);
  EXPECT_NE(code, nullptr) << "error " << error << " line " << line << "\n" << p_source;
  Bytes b = code != nullptr ? Bytes(code, code + size) : Bytes{};
  free(code);
  return b;
}

// Takes a copy of exactly codesize bytes, so the result stays valid after the next generation
// releases the machine's code. A machine without code gives an empty vector.
Bytes code_of(const vm_t* p_vm) {
  return p_vm->code != nullptr ? Bytes(p_vm->code, p_vm->code + p_vm->codesize) : Bytes{};
}

struct Generate : ::testing::Test {
  testkit::TempRoot root;
  unitedstates_t* us = nullptr;
  vm_t* vm = nullptr;
  void SetUp() override {
    root.write_file("/usr/local/bin/english.lang", "2 ?\n156 Sequence error\n");
    words_load("english", 0);
    state_init(&us);
    ASSERT_NE(us, nullptr);
    vm = us->dvm[1];
    // Old code that every generation must release.
    vm->code = (uint8_t*)calloc(1, 3);
    // A size of 3 and an ip of 2 differ from what the tests expect afterwards (ip 0 on success, -1
    // on failure), so a generator that forgets to reset them is noticed.
    vm->codesize = 3;
    vm->ip = 2;
  }
  void TearDown() override {
    // The registry takes no state argument and so outlives this fixture; a fake generator left in
    // it would also answer in the tests that follow.
    state_generate_sequence_unregister_all();
    state_kill(&us);
  }
};

TEST_F(Generate, CompileErrorPageFollowsModelAndDisplay) {
  struct Case {
    int32_t model, lines;
    const char* source;
  };
  const Case cases[] = {
      {0, 4,
       "DNEW 0\nDLED 26 26 10 0\nDLED 26 26 10 1\nDBUZZER 52 0 1\n"
       "MESSAGEC 1 \"Sequence error\"\nMESSAGEB 2 -33 1\nMESSAGEB 3 -38 1\nMESSAGEB 4 -39 1\n"
       "DNOBDELAY 4\nDINACTIVE 0\nDSEND\nEXITSEQ\n"},
      {6, 4,
       "DNEW 0\nDLED 26 26 10 1\nDBUZZER 52 0 1\n"
       "MESSAGEC 1 \"Sequence error\"\nMESSAGEB 2 -33 1\nMESSAGEB 3 -38 1\nMESSAGEB 4 -39 1\n"
       "DNOBDELAY 4\nDINACTIVE 0\nDSEND\nEXITSEQ\n"},
      {7, 2,
       "DNEW 0\nDLED 26 26 10 1\nDBUZZER 52 0 1\n"
       "MESSAGEC 1 \"Sequence error\"\nMESSAGEB 2 -33 1\n"
       "DNOBDELAY 4\nDINACTIVE 0\nDSEND\nEXITSEQ\n"},
  };
  for (const Case& c : cases) {
    us->gd->DefaultModel = c.model;
    vm->dreg->lcdty = c.lines;
    testkit::LogCapture log;
    // The verbose level is a global, so the old value is kept and put back after the call whose
    // log line is checked below.
    int verbose = gLog_Verbose;
    gLog_Verbose = 1;
    ASSERT_EQ(state_generate_sequence_compile_error(vm), 0);
    gLog_Verbose = verbose;
    EXPECT_EQ(code_of(vm), compiled(c.source)) << "model " << c.model << " lines " << c.lines;
    EXPECT_EQ(vm->ip, 0);
    EXPECT_TRUE(log.contains("-- Generating Compile Error Sequence"));
  }
}

int32_t gCalledWith = 0;
// Goes through the steps a generator needs in order: release the old code, get a buffer, emit
// opcodes while pos advances, then hand the buffer to the copy step, which frees it. The argument
// is kept in gCalledWith so the test can see that dispatch passed it on.
int32_t fake_generator(vm_t* p_vm, int32_t p_arg) {
  gCalledWith = p_arg;
  state_free_code(p_vm);
  state_code_buffer* buf = state_generate_sequence_buffer(__func__, STATE_GENERATE_BUFFER_SIZE);
  int32_t pos = 0;
  state_create_code(buf, &pos, OP_EXITSEQ);
  return state_generate_sequence_copy(p_vm, &buf, pos, __func__, STATE_GENERATE_BUFFER_SIZE);
}

TEST_F(Generate, DispatchRunsRegisteredGeneratorsAndFailsForTheRest) {
  EXPECT_EQ(state_generate_sequence_is_builtin(STATE_SEQUENCE_DEFAULT), 1);
  EXPECT_EQ(state_generate_sequence_is_builtin(STATE_SEQUENCE_APP_UPDATE_DEV), 1);
  EXPECT_EQ(state_generate_sequence_is_builtin(-3), 0);  // goes to the stored sequences
  EXPECT_EQ(state_generate_sequence_is_builtin(0), 0);
  EXPECT_EQ(state_generate_sequence_is_builtin(12), 0);

  struct Case {
    int32_t number;
    const char* logged;
  };
  // A row whose generator does not exist yet, whichever that is.
  const state_generator_entry* missing = nullptr;
  // Stops at the first row with neither kind of function. When every row has one, missing stays
  // null and only the case for -3 is run.
  for (size_t i = 0; i < gStateGeneratorCount && missing == nullptr; i++)
    if (gStateGenerators[i].generate == nullptr && gStateGenerators[i].generate_arg == nullptr)
      missing = &gStateGenerators[i];
  // Declared outside the if because the case list keeps a pointer into this string, which must
  // stay valid until the loop below is done.
  std::string missing_line;
  std::vector<Case> failing{{-3, "no generator for sequence -3 (not a built-in number)"}};
  if (missing != nullptr) {
    missing_line = "no generator for sequence " + std::to_string(missing->number) + " (" +
                   missing->name + ")";
    failing.push_back({missing->number, missing_line.c_str()});
  }
  for (const Case& c : failing) {
    testkit::LogCapture log;
    EXPECT_EQ(state_generate_sequence(vm, c.number), -1) << c.number;
    EXPECT_EQ(vm->code, nullptr);
    EXPECT_EQ(vm->ip, -1);
    EXPECT_TRUE(log.contains(c.logged)) << c.number;
  }

  // Only the function that takes an argument is set, so dispatch must choose it and pass the 15
  // along with the machine.
  state_generator_entry entry{STATE_SEQUENCE_SET_DATE, "fake", nullptr, fake_generator, 15};
  ASSERT_EQ(state_generate_sequence_register(&entry), 0);
  EXPECT_EQ(state_generate_sequence(vm, STATE_SEQUENCE_SET_DATE), 0);
  EXPECT_EQ(gCalledWith, 15);
  EXPECT_EQ(code_of(vm), (Bytes{OP_EXITSEQ}));

  // Two different reasons to refuse: -3 has a function but is not a built-in number, while the
  // menu number is built in but comes with no function.
  state_generator_entry not_builtin{-3, "fake", nullptr, fake_generator, 0};
  state_generator_entry incomplete{STATE_SEQUENCE_MENU, "fake", nullptr, nullptr, 0};
  EXPECT_EQ(state_generate_sequence_register(&not_builtin), -1);
  EXPECT_EQ(state_generate_sequence_register(&incomplete), -1);
}

TEST_F(Generate, CopyInstallsExactlyTheBytesBuiltOrNothing) {
  struct Case {
    int32_t alloclen, size;
    int32_t result;
    bool installed;
  };
  // Filling the buffer to its last byte is allowed. Size 0 counts as success with ip 0 but
  // installs no code, while 5000 bytes in a 4096-byte buffer fail and leave ip at -1.
  const Case cases[] = {
      {4096, 5, 0, true},
      {4096, 4096, 0, true},
      {4096, 0, 0, false},
      {4096, 5000, -1, false},
  };
  // The cases share one machine and their order matters: the size 0 case starts with the 4096
  // bytes of the case before it, so it also proves that the copy step releases old code.
  for (const Case& c : cases) {
    state_code_buffer* buf = state_generate_sequence_buffer("test", c.alloclen);
    ASSERT_NE(buf, nullptr);
    // Each byte holds the low eight bits of its index, so the last installed byte reveals a short
    // or shifted copy: size 5 ends in 4, size 4096 ends in 255.
    for (int32_t i = 0; i < c.alloclen; i++) buf->code[i] = (uint8_t)i;
    testkit::LogCapture log;
    EXPECT_EQ(state_generate_sequence_copy(vm, &buf, c.size, "test", c.alloclen), c.result);
    EXPECT_EQ(buf, nullptr);  // the buffer is gone either way
    EXPECT_EQ(vm->code != nullptr, c.installed) << c.size;
    if (c.installed) {
      EXPECT_EQ(vm->codesize, c.size);
      EXPECT_EQ(vm->code[c.size - 1], (uint8_t)(c.size - 1));
    }
    EXPECT_EQ(vm->ip, c.result == 0 ? 0 : -1);
    EXPECT_EQ(log.contains("Error the Generated Sequence Code Size is too small (4096 : 5000)"),
              c.size == 5000);
  }
}

TEST_F(Generate, BroadcastScreenWithPatternOnATwoLineJobClock) {
  us->gd->DefaultModel = 6;
  vm->dreg->lcdty = 2;
  state_code_buffer* buf = state_generate_sequence_buffer("test", 256);
  int32_t pos = 0;
  // Each line is a number and a text: 0 with "one" becomes MESSAGEC 1 "one", and -27 with an empty
  // text becomes MESSAGEB 2 -27. "three" and "four" must vanish because the display has two lines.
  state_generate_sequence_message(vm, buf, &pos, 0, "one", -27, "", 0, "three", 0, "four", 10, 1,
                                  3, 0, 2, 0, 0, 1);
  // The bytes are copied out first, since this test never calls the copy step and has to free the
  // buffer itself.
  Bytes got(buf->code, buf->code + pos);
  state_generate_sequence_buffer_free(&buf);
  EXPECT_EQ(got, compiled("DNEW 0\nDNOBDELAY 0\nDSEND\nDNEW 10\n"
                          "DLED 26 26 10 0\nDBUZZER 13 13 20\n"
                          "MESSAGEC 1 \"one\"\nMESSAGEB 2 -27 2\n"
                          "DNOBDELAY 10\nDINACTIVE 1\nDSEND\n"));
}

// Through the loader: a stored row that does not compile is replaced by
// the compile-error page, with the error, its line and the number.
TEST_F(Generate, LoaderShowsTheCompileErrorPageForABadStoredSequence) {
  std::string path = root.create_database();
  {
    // The inner scope ends this connection before the file is opened again through vindle_db_init.
    testkit::Db check(path);
    check.exec("insert into seq (id, source) values (20, 'NOOP\nFROB 1\n');");
    check.exec("insert into seq (id, source) values (21, 'SETREG 25 7\nEXITSEQ\n');");
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(vindle_db_init(&db, path.c_str()), 0);
  us->gd->db = db;
  // The good row goes first, so the machine already holds working code that the error page must
  // replace.
  ASSERT_EQ(state_load_code(vm, 21), 0);
  EXPECT_EQ(code_of(vm), compiled("SETREG 25 7\nEXITSEQ"));

  EXPECT_EQ(state_load_code(vm, 20), 0);
  EXPECT_EQ(vm->reg->err, SEQ_ERROR_UNKNOWN_MNEMONIC);
  EXPECT_EQ(vm->xreg->ax, 2);
  EXPECT_EQ(vm->reg->cseq, 20);
  Bytes page = code_of(vm);
  ASSERT_EQ(state_generate_sequence_compile_error(vm), 0);
  EXPECT_EQ(page, code_of(vm));
  // Cleared before the database is closed, so that state_kill in TearDown does not find a handle
  // that is no longer valid.
  us->gd->db = nullptr;
  vindle_db_kill(&db);
}

}  // namespace
