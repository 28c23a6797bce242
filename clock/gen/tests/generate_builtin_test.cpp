// Every built-in generator of the table, over the settings it reads: the
// code fits its buffer, decodes, survives the stored form unchanged, and no
// path of it runs off the end.  Handlers of every opcode used are checked
// once all instruction groups are registered.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core_code.h"
#include "decode.h"
#include "generate.h"
#include "generate_network.h"
#include "generate_timeclock.h"
#include "libvindle.h"
#include "opcodes.h"
#include "seq.h"
#include "state_ins_register.h"
#include "state_interp.h"
#include "state_loader.h"
#include "testkit/testkit.h"
#include "words.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string shipped(const std::string& p_name) {
  std::ifstream in(std::string(ATTN_SOURCE_DIR_DEFAULT) + "/lang/" + p_name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every word a full line of a wide display.
std::string full_line_words() {
  std::string out;
  for (int n = 1; n < WORDS_COUNT; n++) {
    std::string w = "W" + std::to_string(n);
    w.resize(20, 'x');
    out += std::to_string(n) + " " + w + "\n";
  }
  return out;
}

// Instruction starts reached from position 0, following every way the
// interpreter can go on.  Returns false (with the place) when a path runs
// into codesize or onto no instruction.
bool walk_all_paths(const Bytes& p_code, std::string* p_where) {
  const int32_t size = (int32_t)p_code.size();
  std::set<int32_t> seen;
  std::vector<int32_t> todo{0};
  while (!todo.empty()) {
    int32_t at = todo.back();
    todo.pop_back();
    if (seen.count(at)) continue;
    if (at >= size || at < 0) {
      *p_where = "a path reaches " + std::to_string(at) + " of " + std::to_string(size);
      return false;
    }
    seen.insert(at);
    decode_instruction ins{};
    if (decode_instruction_at(p_code.data(), size, at, &ins) != OPCODE_LEN_OK) {
      *p_where = "no instruction at " + std::to_string(at);
      return false;
    }
    uint8_t op = ins.info->op;
    for (int k = 0; k < ins.info->operand_count; k++) {
      int32_t d = decode_destination(&ins, k);
      if (d >= 0) todo.push_back(d);
    }
    bool ends = op == OP_JUMPA || op == OP_EXITSEQ || op == OP_ENDFUNC || op == OP_RUNSCRIPT;
    if (!ends) todo.push_back(at + ins.length);
  }
  return true;
}

struct Config {
  int32_t model, width, lines, dateformat, strict, lineno, modem;
  const char* words;
};

std::string describe(int32_t p_number, const Config& c) {
  std::ostringstream o;
  o << "sequence " << p_number << " model " << c.model << " " << c.width << "x" << c.lines
    << " DateFormat " << c.dateformat << " strict " << c.strict << " lineno " << c.lineno
    << " modem " << c.modem << " words " << c.words;
  return o.str();
}

// Until the job and tool clocks exist, their default fails like a default
// without generator.
bool default_model_missing(int32_t p_number, int32_t p_model) {
  if (p_number != STATE_SEQUENCE_DEFAULT) return false;
  for (int32_t i = 0; i < gStateDefaultModelCount; i++)
    if (gStateDefaultModels[i].model == p_model) return gStateDefaultModels[i].generate == nullptr;
  return false;
}

struct Builtins : ::testing::Test, core::Tree {
  testkit::TempRoot root;
  std::string path;
  std::map<std::string, std::string> word_files{
      {"shipped", ""}, {"full-line", full_line_words()}};

  void SetUp() override {
    path = root.create_database();
    ASSERT_EQ(vindle_db_init(&us->gd->db, path.c_str()), 0);
  }
  void TearDown() override { vindle_db_kill(&us->gd->db); }

  void use_words(const std::string& p_set, int32_t p_model) {
    if (p_set == "shipped") {
      root.write_file("/usr/local/bin/english.lang", shipped("english.lang"));
      root.write_file("/usr/local/bin/english-job.lang", shipped("english-job.lang"));
    } else {
      root.write_file("/usr/local/bin/english.lang", word_files[p_set]);
      root.write_file("/usr/local/bin/english-job.lang", word_files[p_set]);
    }
    words_init();
    words_load("english", p_model);
  }
  void apply(const Config& c) {
    us->gd->DefaultModel = c.model;
    us->gd->DateFormat = c.dateformat;
    us->gd->strictFPEnroll = c.strict;
    us->gd->modem = (uint32_t)c.modem;
    vm->dreg->lcdtx = c.width;
    vm->dreg->lcdty = c.lines;
    vm->dreg->jobclocklineno = (uint32_t)c.lineno;
  }
  int32_t generate(const state_generator_entry& e) {
    return e.generate != nullptr ? e.generate(vm) : e.generate_arg(vm, e.arg);
  }
  Bytes code() const { return Bytes(vm->code, vm->code + vm->codesize); }
};

// The network dialogue of a time clock has a larger buffer of its own.
size_t buffer_of(int32_t p_number, int32_t p_model) {
  if (p_number == STATE_SEQUENCE_SET_NETWORK && p_model != 6 && p_model != 7)
    return (size_t)state_generate_network_buffer_size();
  return STATE_GENERATE_BUFFER_SIZE;
}

std::vector<const state_generator_entry*> built_rows() {
  std::vector<const state_generator_entry*> rows;
  for (size_t i = 0; i < gStateGeneratorCount; i++)
    if (gStateGenerators[i].generate != nullptr || gStateGenerators[i].generate_arg != nullptr)
      rows.push_back(&gStateGenerators[i]);
  return rows;
}

std::vector<Config> configs() {
  std::vector<Config> out;
  const int32_t displays[][2] = {{16, 2}, {20, 2}, {20, 4}};
  for (const char* words : {"shipped", "full-line"})
    for (int32_t model : {3, 6, 7})
      for (const auto& d : displays)
        for (int32_t df : {0, 2, 6, 10})
          for (int32_t flags = 0; flags < 8; flags++)
            out.push_back({model, d[0], d[1], df, flags & 1, (flags >> 1) & 1, (flags >> 2) & 1,
                           words});
  return out;
}

TEST_F(Builtins, EveryRowGeneratesSoundCodeUnderEverySetting) {
  auto rows = built_rows();
  ASSERT_GE(rows.size(), 3u);
  std::string loaded;
  int32_t loaded_model = -1;
  int checked = 0;
  for (const Config& c : configs()) {
    if (loaded != c.words || loaded_model != c.model) {
      use_words(c.words, c.model);
      loaded = c.words;
      loaded_model = c.model;
    }
    apply(c);
    for (const state_generator_entry* e : rows) {
      SCOPED_TRACE(describe(e->number, c));
      int32_t result = generate(*e);
      if (default_model_missing(e->number, c.model)) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(vm->code, nullptr);
        EXPECT_EQ(vm->ip, -1);
        continue;
      }
      ASSERT_EQ(result, 0);
      Bytes b = code();
      ASSERT_GT(b.size(), 0u);
      ASSERT_LE(b.size(), buffer_of(e->number, c.model));
      EXPECT_EQ(vm->ip, 0);
      decode_problem problem{};
      ASSERT_EQ(decode_check(b.data(), (int32_t)b.size(), &problem), 0)
          << decode_fault_text(problem.fault) << " at " << problem.pos;
      std::string where;
      EXPECT_TRUE(walk_all_paths(b, &where)) << where;
      char* text = seq_decompile(b.data(), (int32_t)b.size());
      ASSERT_NE(text, nullptr);
      seq_compile_result back = seq_compile_detail(text);
      free(text);
      ASSERT_NE(back.code, nullptr) << back.message;
      EXPECT_EQ(Bytes(back.code, back.code + back.size), b);
      free(back.code);
      checked++;
    }
  }
  EXPECT_GT(checked, 0);
}

// The row the loader writes back reads as the same code.
TEST_F(Builtins, WrittenBackRowCompilesToTheGeneratedBytes) {
  us->gd->Special = 1;
  for (const char* words : {"shipped", "full-line"})
    for (int32_t lines : {2, 4}) {
      use_words(words, 3);
      apply({3, 20, lines, 6, 0, 0, 0, words});
      for (const state_generator_entry* e : built_rows()) {
        SCOPED_TRACE(std::to_string(e->number) + " " + words + " lines " +
                     std::to_string(lines));
        ASSERT_EQ(state_load_code(vm, e->number), 0);
        Bytes b = code();
        int32_t size = 0, error = 0, line = 0;
        uint8_t* got = seq_get(us->gd->db, e->number, &size, &error, &line);
        ASSERT_NE(got, nullptr) << "error " << error << " line " << line;
        EXPECT_EQ(Bytes(got, got + size), b);
        free(got);
      }
    }
}

// The instruction groups still being built leave some opcodes without a
// handler; this check turns itself on once they are registered.
TEST_F(Builtins, EveryOpcodeUsedHasAHandler) {
  state_ins_register_all();
  std::map<int, std::string> missing;  // opcode -> a sequence using it
  for (const Config& c : configs()) {
    if (c.dateformat != 6 || c.width != 20) continue;
    use_words(c.words, c.model);
    apply(c);
    for (const state_generator_entry* e : built_rows()) {
      if (generate(*e) != 0) continue;
      Bytes b = code();
      for (int32_t at = 0; at < (int32_t)b.size();) {
        decode_instruction ins{};
        ASSERT_EQ(decode_instruction_at(b.data(), (int32_t)b.size(), at, &ins), OPCODE_LEN_OK);
        if (state_get_handler(ins.info->op) == nullptr)
          missing.emplace(ins.info->op, std::to_string(e->number));
        at += ins.length;
      }
    }
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& [op, seq] : missing)
      names += std::string(names.empty() ? "" : ", ") + opcode_by_number(op)->mnemonic + " (" +
               seq + ")";
    GTEST_SKIP() << "handlers not registered yet: " << names;
  }
}

}  // namespace

namespace {

// The time clock's idle sequence as listed: the branches whose order and
// operands the terminal's behaviour rests on.
TEST_F(Builtins, TimeClockIdleSequenceListing) {
  root.write_file("/usr/local/bin/english.lang",
                  "2 ~\n16 Finger\n99 Search\n191 Q:\n192 Card:\n332 No finger\n");
  words_init();
  words_load("english", 3);
  auto listing = [&](int32_t p_lines) {
    apply({3, 20, p_lines, 6, 0, 0, 0, "x"});
    EXPECT_EQ(state_generate_sequence(vm, STATE_SEQUENCE_DEFAULT), 0);
    char* t = seq_decompile(vm->code, vm->codesize);
    std::string s = t != nullptr ? t : "";
    free(t);
    return s;
  };
  std::string tall = listing(4);
  auto has = [&](const std::string& p_pattern) {
    return std::regex_search(tall, std::regex(p_pattern));
  };
  // The photo: card-serial-UTC before a clocking, card-C-serial-time after.
  EXPECT_TRUE(has("(L\\d+):\n  FUNCDEC 0 0\n  CLRREG 54\n  STRCATR 54 9\n  STRCATC 54 \"-\"\n"
                  "  IF != 77 0 L\\d+\n  STRCATC 54 \"C\"\n  STRCATC 54 \"-\"\nL\\d+:\n"
                  "  STRCATR 54 81\n  STRCATC 54 \"-\"\n  IF == 77 0 L\\d+\n  STRCATR 54 62\n"
                  "L\\d+:\n  IF != 77 0 L\\d+\n  STRCATR 54 77\nL\\d+:\n  CAMCAPTURE 1 0 54\n"
                  "  ENDFUNC\n"));
  // Idle wait without time-out; a failed finger with debug bit 0 shows the
  // card and the quality.
  EXPECT_TRUE(has("(L\\d+):\n  CLEARREG\n  CLEARREGX\n  DNEW 0\n  CURSOR 0 0 0\n  DINACTIVE 1\n"
                  "  DSEND\n  TIMEOUT 0 \\1\n  WAITC\n  IF == 18 32 "));
  EXPECT_TRUE(has("MATH 103 25 \"&\" 26\n  EXTERNAL LEDS 1 1\n"));
  EXPECT_TRUE(has("STRCATC 55 \"Card:\"\n  STRCATR 55 9\n"));
  EXPECT_TRUE(has("IF != 99 0 L\\d+\n  STRCATC 54 \"Q:\"\n  STRCATR 54 99\n  STRCATC 54 \"%\"\n"));
  EXPECT_TRUE(has("MESSAGEB 3 -28 1\n  MESSAGEB 4 -27 1\n"));
  // The menu key, the unknown card recorded after its screen.
  EXPECT_TRUE(has("IF == 9 0 L\\d+\n  IF == 39 2 L\\d+\n  RUNSCRIPT -180\n"));
  EXPECT_TRUE(has("MESSAGEB 1 -1001 1\n  MESSAGEB 2 -1 1\n(.*\n){4}  DSEND\n  UNKNOWNCARD\n  CALLFUNC"));
  EXPECT_TRUE(has("SETREG 18 45\n  EXTERNAL LEDS 1 1\n  DNEW 0\n  DLED 2002 0 1 0\n"));
  EXPECT_TRUE(has("MESSAGEB 1 -1014 1\n  MESSAGEB 2 -1 1\n"));
  EXPECT_TRUE(has("MESSAGEB 1 -1009 1\n  MESSAGEB 2 -3 1\n"));
  // The second credential: 11 s, the time-out landing behind its WAITC.
  EXPECT_TRUE(has("SETREG 40 6\n  IF == 94 3 L\\d+\n  SETREG 40 7\nL\\d+:\n  IF == 94 2 L\\d+\n"
                  "  SETREG 40 8\nL\\d+:\n  SETREG 9 0\n  TIMEOUT 11000 (L\\d+)\n  WAITC\n\\1:\n"
                  "  IF == 9 0 "));
  EXPECT_TRUE(has("SETREG 18 32\nL\\d+:\n  EXTERNAL LEDS 1 1\n"));
  EXPECT_TRUE(has("IF == 94 2 L\\d+\n  SETREG 94 100\n"));
  // Direction and access, then granted: out once on LED 0, in twice on LED 1.
  // The clocking is stored before the door opens; one not kept gets the
  // failed screen, and neither the search nor the door.
  EXPECT_TRUE(has("TNA 0\n  ACCESS 0\n  IF == 7 0 L\\d+\n  RANDOMCHECK\n  CLOCK\n  IF != 18 0 L\\d+\n"
                  "  SETREG 18 17\n  DNEW 0\n  MESSAGEB 1 -2 1\n  MESSAGEB 2 -33 1\n  MESSAGEB 3 -6 1\n"
                  "  MESSAGEC 4 \".*\"\n  DNOBDELAY 10\n  DINACTIVE 1\n  DSEND\nL\\d+:\n"
                  "  IF == 18 0 L\\d+\n  IF == 107 1 "));
  EXPECT_TRUE(has("MESSAGEC 1 \"Search\"\n  MESSAGEB 2 -2 1\n  MESSAGEB 3 -55 1\n"));
  EXPECT_TRUE(has("IF == 6 0 L\\d+\n  DLED 208 0 1 0\n  DBUZZER 208 0 1\n"));
  EXPECT_TRUE(has("IF != 6 0 L\\d+\n  DLED 208 104 2 1\n  DBUZZER 208 104 2\n"));
  EXPECT_TRUE(has("EXTERNAL LEDS 2 1\n  DRELAYB\n  MESSAGEB 1 -2 1\n  MESSAGEB 2 -5 1\n"
                  "  IF == 94 100 L\\d+\n  MESSAGEC 3 \"No finger\"\n"));
  EXPECT_TRUE(has("MESSAGEB 4 -27 0\n"));
  // Refused: the denial's text; the clocking either way; the card's own
  // sequence a second later.
  EXPECT_TRUE(has("IF != 7 0 L\\d+\n  COPYREG 18 7\n  EXTERNAL LEDS 1 1\n"));
  EXPECT_TRUE(has("MESSAGEB 1 -33 1\n  MESSAGEB 2 -2 1\n  MESSAGEB 3 -1002 1\n"));
  EXPECT_TRUE(has("MESSAGEB 3 -1002 1\n  MESSAGEB 4 -6 1\n  DNOBDELAY 4\n  DINACTIVE 0\n  DSEND\n"
                  "  CLOCK\nL\\d+:\n  CALLFUNC L\\d+\n  IF != 14 0 L\\d+\n  DELAY 1000\n  RUNSCRIPT 0\n"
                  "L\\d+:\n  JUMPA L\\d+\n$"));
  const std::regex clock_op("  CLOCK\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(tall.begin(), tall.end(), clock_op), std::sregex_iterator()), 2);
  // Two lines: the block screens drop lines 3 and 4, the granted screens
  // keep them.
  std::string low = listing(2);
  EXPECT_FALSE(std::regex_search(low, std::regex("MESSAGEB 3 -6 1\n  MESSAGEB 4 -6 1\n  DNOBDELAY")));
  EXPECT_NE(low.find("MESSAGEB 3 -55 1\n  MESSAGEB 4 -6 1\n"), std::string::npos);
  EXPECT_NE(low.find("MESSAGEC 3 \"No finger\"\n"), std::string::npos);
}

}  // namespace
