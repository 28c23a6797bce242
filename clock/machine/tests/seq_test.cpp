// Readable form: compile, decompile, and the stored rows of table seq.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "decode.h"
#include "libvindle.h"
#include "opcodes.h"
#include "seq.h"
#include "testkit/testkit.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Result of one compile. The -1 defaults make an error or line that was not written stand out, and
// the code stays empty on failure.
struct Compiled {
  Bytes code;
  int32_t error = -1;
  int32_t line = -1;
  bool ok = false;
};

// Wraps seq_compile for the tests. Success is judged by the returned pointer alone, so callers
// check error and line separately. The source is passed as a C string and ends at its first NUL
// byte.
Compiled compile(const std::string& p_source) {
  Compiled c;
  int32_t size = 0;
  uint8_t* code = seq_compile(p_source.c_str(), &size, &c.error, &c.line);
  if (code != nullptr) {
    c.ok = true;
    // The returned buffer belongs to the caller and is released with free, so its bytes are copied
    // first.
    c.code.assign(code, code + size);
    free(code);
  }
  return c;
}

std::string decompile(const Bytes& p_code) {
  char* text = seq_decompile(p_code.data(), (int32_t)p_code.size());
  // A null result becomes an empty string, which then fails to compile with SEQ_ERROR_EMPTY
  // instead of crashing the test.
  std::string s = text != nullptr ? text : "";
  free(text);
  return s;
}

TEST(SeqCompile, DocumentedExamplesAndTheLineFormat) {
  struct Case {
    const char* source;
    Bytes bytes;
  };
  // Skips count from the end of their own instruction: IF == ends at 8 and "over" lies at 11, so
  // the field holds 3, the same as a written +3. Jumps hold the absolute offset, so "JUMPA start"
  // stores 0. In the EXTERNAL LEDS source, lines end in CR LF.
  const Case cases[] = {
      {"SETREG 25 300", {0x02, 0x19, 0x2C, 0x01, 0x00, 0x00}},
      {"IF == 9 5 +3\nNOOP\nNOOP\nNOOP", {0x07, 0x09, 0x05, 0, 0, 0, 0x03, 0x00, 0, 0, 0}},
      {"IF == 9 5 over\nNOOP\nNOOP\nNOOP\nover:", {0x07, 0x09, 0x05, 0, 0, 0, 0x03, 0x00, 0, 0, 0}},
      {"STRCATC 54 \"ab\"", {0x4B, 0x36, 0x02, 0x00, 0x00, 0x00, 0x61, 0x62}},
      // Case, commas, blanks inside mnemonics, comments and escapes.
      {"  # heading\n\tifreg   <=  85,25 done   # test\ndone:  # end\nmodem toggle\n",
       {0x12, 85, 25, 0, 0, 0x6E}},
      {"MESSAGEC 1 \"\\\"\\\\\\n\\x41\\t\\x00\"", {0x1D, 1, 6, '"', '\\', '\n', 'A', '\t', 0}},
      {"SETREG 25 -1\nSETREG 25 0xFFFFFFFF", {2, 25, 0xFF, 0xFF, 0xFF, 0xFF, 2, 25, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"start:\r\nEXTERNAL LEDS 1 2\r\nMCR PEER LIST 3\r\nJUMPA start\r\n",
       {0x70, 1, 0, 0, 0, 2, 0, 0, 0, 0x64, 3, 0, 0, 0, 0x18, 0, 0}},
      {"SetDT 14\nSETTZ", {0x3F, 14, 0x40}},
  };
  for (const Case& c : cases) {
    Compiled got = compile(c.source);
    EXPECT_TRUE(got.ok) << c.source << " error " << got.error << " line " << got.line;
    EXPECT_EQ(got.code, c.bytes) << c.source;
  }
  // JUMPA 10 needs an instruction at 10.
  Compiled j = compile("JUMPA at10\nSETREG 25 1\nNOOP\nat10:\nEXITSEQ");
  // Must stop on failure, because the next check reads the first three bytes of the code.
  ASSERT_TRUE(j.ok);
  // JUMPA takes 3 bytes, SETREG 6 and NOOP 1, which puts the label at 10, or 0A 00 with the low
  // byte first.
  EXPECT_EQ(Bytes(j.code.begin(), j.code.begin() + 3), (Bytes{0x18, 0x0A, 0x00}));
}

TEST(SeqCompile, ErrorsCarryTheirCodeAndLine) {
  struct Case {
    const char* source;
    int32_t error;
    int32_t line;
  };
  // Both strings need to outlive the case table, which keeps a bare pointer into long_text. A text
  // of 128 characters is one more than a signed length byte can hold.
  const std::string long_text = "MESSAGEC 1 \"" + std::string(128, 'x') + "\"";
  const std::string max_text = "MESSAGEC 1 \"" + std::string(127, 'x') + "\"";
  // Lines count from 1, and blank lines count too; 0 means that the error belongs to the whole
  // source. A label at the end of the code is no valid jump target, although a skip may end there.
  // "IF == 9 5 +1" ends at 8 and reaches 9, inside TNA at 8 and 9. SETREG takes signed and
  // unsigned 32-bit notation, so its limits are -2147483648 and 4294967295.
  const Case cases[] = {
      {"NOOP\nFROB 1", SEQ_ERROR_UNKNOWN_MNEMONIC, 2},
      {"NOOP\nDATA 04 05", SEQ_ERROR_BAD_CODE, 2},
      {"SETREG 25", SEQ_ERROR_SYNTAX, 1},
      {"SETREG 25 1 2", SEQ_ERROR_SYNTAX, 1},
      {"SETREG x 1", SEQ_ERROR_SYNTAX, 1},
      {"SETREG 25 \"1\"", SEQ_ERROR_SYNTAX, 1},
      {"SQL select", SEQ_ERROR_SYNTAX, 1},
      {"\n\nSQL \"open", SEQ_ERROR_SYNTAX, 3},
      {"SQL \"bad \\q\"", SEQ_ERROR_SYNTAX, 1},
      {"SQL \"bad \\x4\"", SEQ_ERROR_SYNTAX, 1},
      {"SQL \"a\"b", SEQ_ERROR_SYNTAX, 1},
      {"SETREG 25 12x", SEQ_ERROR_SYNTAX, 1},
      {"a:\nNOOP\na:", SEQ_ERROR_SYNTAX, 3},
      {"a: NOOP", SEQ_ERROR_SYNTAX, 1},
      {"SETREG 0 1", SEQ_ERROR_REGISTER, 1},
      {"NOOP\nCLRREG 122", SEQ_ERROR_REGISTER, 2},
      {"COPYREG 25 -3", SEQ_ERROR_REGISTER, 1},
      {"TNA 256", SEQ_ERROR_RANGE, 1},
      {"DBUZZER 65536 0 1", SEQ_ERROR_RANGE, 1},
      {"MESSAGEB 1 32768 0", SEQ_ERROR_RANGE, 1},
      {"SETREG 25 4294967296", SEQ_ERROR_RANGE, 1},
      {"SETREG 25 -2147483649", SEQ_ERROR_RANGE, 1},
      {"JUMPA 32768", SEQ_ERROR_RANGE, 1},
      {long_text.c_str(), SEQ_ERROR_TEXT_TOO_LONG, 1},
      {"NOOP\nJUMPA nowhere", SEQ_ERROR_TARGET, 2},
      {"JUMPA end\nend:", SEQ_ERROR_TARGET, 1},
      {"NOOP\nTIMEOUT 5 2", SEQ_ERROR_TARGET, 2},
      {"IF == 9 5 +1\nTNA 1", SEQ_ERROR_TARGET, 1},
      {"TNA 1\nIFREG == 25 26 -6", SEQ_ERROR_TARGET, 2},
      {"", SEQ_ERROR_EMPTY, 0},
      {"# only a comment\nlabel:\n", SEQ_ERROR_EMPTY, 0},
  };
  for (const Case& c : cases) {
    Compiled got = compile(c.source);
    EXPECT_FALSE(got.ok) << c.source;
    EXPECT_EQ(got.error, c.error) << c.source;
    EXPECT_EQ(got.line, c.line) << c.source;
  }
  EXPECT_TRUE(compile(max_text).ok);
}

TEST(SeqCompile, CodeMayNotPassTheSixteenBitTargetRange) {
  // 32767 bytes fit; one byte more does not.
  std::string source;
  int lines = 0;
  // DNEW takes 5 bytes, so the loop writes 6553 lines and reaches exactly 32765 bytes.
  for (int32_t size = 0; size + 5 <= 32765; size += 5, lines++) source += "DNEW 1\n";
  source += "NOOP\nNOOP\n";  // 32765 + 2 = 32767
  lines += 2;
  Compiled fits = compile(source);
  ASSERT_TRUE(fits.ok) << fits.error << " line " << fits.line;
  EXPECT_EQ(fits.code.size(), 32767u);
  // The extra NOOP would be byte 32768, one past the largest signed 16-bit value.
  Compiled over = compile(source + "NOOP\n");
  EXPECT_EQ(over.error, SEQ_ERROR_TOO_LONG);
  // The error names the line that no longer fits, here 6556, and not the end of the code in
  // general.
  EXPECT_EQ(over.line, lines + 1);
}

// ---- round trip over generated valid code --------------------------------

Bytes random_valid_code(std::mt19937& p_rng) {
  size_t count = 0;
  const opcode_info* table = opcode_table(&count);
  // Both bounds are inclusive. The 64-bit type lets the same helper draw 0 to 0xFFFFFFFF for
  // OPK_INT32.
  auto pick = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(p_rng);
  };
  // A target field that is filled in later: its offset in the code, its kind, and the offset just
  // after its instruction, from which a skip is counted.
  struct Pending {
    size_t at;
    int kind;
    int32_t end;
  };
  // At most 40 instructions of at most 131 bytes stay near 5200 bytes, so all targets fit in 16
  // signed bits.
  int n = (int)pick(1, 40);
  Bytes code;
  // Offsets where instructions begin, the places a jump may go to.
  std::vector<int32_t> starts;
  std::vector<Pending> pending;
  for (int i = 0; i < n; i++) {
    const opcode_info& info = table[pick(0, (int64_t)count - 1)];
    starts.push_back((int32_t)code.size());
    code.push_back(info.op);
    // Counts the target fields of this instruction, so that their end can be set once its operands
    // are written.
    std::vector<size_t> mine;
    for (int k = 0; k < info.operand_count; k++) {
      int kind = info.operands[k];
      auto put = [&](uint32_t v, int w) {
        for (int b = 0; b < w; b++) code.push_back((uint8_t)(v >> (8 * b)));
      };
      switch (kind) {
        case OPK_REGISTER: put((uint32_t)pick(DECODE_REGISTER_MIN, DECODE_REGISTER_MAX), 1); break;
        case OPK_BYTE: put((uint32_t)pick(0, 255), 1); break;
        case OPK_TIME16:
        case OPK_NUMBER16: put((uint32_t)pick(0, 65535), 2); break;
        case OPK_INT32: put((uint32_t)pick(0, 0xFFFFFFFFLL), 4); break;
        case OPK_TARGET:
        case OPK_SKIP:
          mine.push_back(code.size());
          pending.push_back({code.size(), kind, 0});
          // Reserves the two bytes, because the destination may be an instruction that does not
          // exist yet.
          put(0, 2);
          break;
        case OPK_TEXT:
        case OPK_SHORT_TEXT: {
          // The upper bound 127 is the largest length the single signed byte can express; long
          // texts are kept to 60 for readable failures and short code.
          int64_t len = kind == OPK_TEXT ? pick(0, 60) : pick(0, 127);
          put((uint32_t)len, kind == OPK_TEXT ? 4 : 1);
          // Draws from the full byte range, so NUL, quotes, backslashes and line ends must survive
          // the escapes in the readable form.
          for (int64_t b = 0; b < len; b++) code.push_back((uint8_t)pick(0, 255));
          break;
        }
        default: break;
      }
    }
    // The fields of this instruction are the last mine.size() entries of pending. With 5 pending
    // and 2 of them new, entries 3 and 4 get the end.
    for (size_t m = 0; m < mine.size(); m++)
      pending[pending.size() - mine.size() + m].end = (int32_t)code.size();
  }
  // Runs after the code is complete, since both forward and backward destinations are drawn from
  // the finished list of starts.
  for (const Pending& p : pending) {
    int32_t dest;
    // About one skip in five goes to the end of the code. Jumps are excluded, because they must
    // land on an instruction.
    if (p.kind == OPK_SKIP && pick(0, 4) == 0) dest = (int32_t)code.size();  // to the end
    else dest = starts[(size_t)pick(0, (int64_t)starts.size() - 1)];
    // A backward skip is negative: from an end at 7 to a start at 1 it is -6, stored as FA FF.
    int32_t v = p.kind == OPK_SKIP ? dest - p.end : dest;
    code[p.at] = (uint8_t)v;
    code[p.at + 1] = (uint8_t)(v >> 8);
  }
  return code;
}

TEST(SeqRoundTrip, DecompiledValidCodeCompilesToTheSameBytes) {
  // The fixed seed gives the same blocks on each run with the same standard library, so a reported
  // round can be repeated.
  std::mt19937 rng(20261218);
  for (int round = 0; round < 1000; round++) {
    Bytes code = random_valid_code(rng);
    decode_problem pr;
    // Checks the generator first, so that a fault in it is not mistaken for a fault of the round
    // trip.
    ASSERT_EQ(decode_check(code.data(), (int32_t)code.size(), &pr), DECODE_FAULT_NONE)
        << "generator made invalid code, round " << round << " fault " << pr.fault;
    std::string text = decompile(code);
    Compiled back = compile(text);
    ASSERT_TRUE(back.ok) << "round " << round << " error " << back.error << " line "
                         << back.line << "\n"
                         << text;
    ASSERT_EQ(back.code, code) << "round " << round << "\n" << text;
  }
}

TEST(SeqRoundTrip, ArbitraryBytesEitherComeBackExactlyOrAreRefused) {
  std::mt19937 rng(7);
  size_t count = 0;
  const opcode_info* table = opcode_table(&count);
  int valid = 0;
  for (int round = 0; round < 3000; round++) {
    // Mostly real opcodes with random operand bytes, so some blocks are valid.
    Bytes code;
    int n = std::uniform_int_distribution<int>(1, 24)(rng);
    for (int i = 0; i < n; i++) {
      // About a quarter of the steps add a loose byte, which may be an undefined opcode or shift
      // the reading of what follows.
      if (rng() % 4 == 0) {
        code.push_back((uint8_t)rng());
        continue;
      }
      const opcode_info& info = table[rng() % count];
      code.push_back(info.op);
      // The count may be too small for the operands, so the next opcode is then read as operand
      // data.
      int extra = std::uniform_int_distribution<int>(0, info.fixed_length)(rng);
      // Bytes from 0 to 7 keep single-byte text lengths small enough to fit in a block of this
      // size.
      for (int b = 0; b < extra; b++) code.push_back((uint8_t)(rng() % 8));
    }
    // The problem pointer is optional. The verdict of decode_check is the yardstick: the compiler
    // has to accept and refuse the same blocks.
    bool ok = decode_check(code.data(), (int32_t)code.size(), nullptr) == DECODE_FAULT_NONE;
    Compiled back = compile(decompile(code));
    EXPECT_EQ(back.ok, ok) << "round " << round;
    if (back.ok) {
      EXPECT_EQ(back.code, code) << "round " << round;
    }
    valid += ok;
  }
  EXPECT_GT(valid, 50) << valid;  // the property was tried on valid blocks too
}

TEST(SeqRoundTrip, UndecodableCodeIsWrittenAsDataAndRefused) {
  Bytes code{0x18, 0x00, 0x00, 0x04, 0xFF};  // JUMPA 0, then a hole opcode
  std::string text = decompile(code);
  // Offset 0 is the target of the jump, so it gets a label named after the offset, and the jump is
  // written with that label.
  EXPECT_NE(text.find("L0:\n  JUMPA L0\n"), std::string::npos) << text;
  // From the first byte that cannot be decoded, the rest is written in hex, so the text still
  // shows the bytes.
  EXPECT_NE(text.find("DATA 04 FF"), std::string::npos) << text;
  Compiled back = compile(text);
  EXPECT_EQ(back.error, SEQ_ERROR_BAD_CODE);
  // A target into an instruction stays a number, which the compiler refuses.
  Bytes mid{0x2A, 0x01, 0x18, 0x01, 0x00};
  // TNA covers bytes 0 and 1, so target 1 is its operand and no label can stand there.
  text = decompile(mid);
  EXPECT_NE(text.find("JUMPA 1\n"), std::string::npos) << text;
  EXPECT_EQ(compile(text).error, SEQ_ERROR_TARGET);
}

// ---- table seq -----------------------------------------------------------

struct SeqDb : ::testing::Test {
  testkit::TempRoot root;
  // Declared after root, because members are initialised in order and this one calls it.
  std::string path = root.create_database();
  sqlite3* db = nullptr;
  void SetUp() override { ASSERT_EQ(vindle_db_init(&db, path.c_str()), 0); }
  // Runs before the members are destroyed, so the database is let go while its directory still
  // exists.
  void TearDown() override { vindle_db_kill(&db); }
  // Writes a row through a separate connection. The name comes from the id, such as n-100, and a
  // row with the same id is replaced as a whole.
  void put(int p_id, const std::string& p_source, int p_deleted = 0) {
    testkit::Db check(path);
    // %Q adds the quotes and doubles single quotes inside the source; the string comes from SQLite
    // and goes back through sqlite3_free.
    char* sql = sqlite3_mprintf(
        "insert or replace into seq (id, name, source, deleted) values (%d, 'n%d', %Q, %d);", p_id,
        p_id, p_source.c_str(), p_deleted);
    check.exec(sql);
    sqlite3_free(sql);
  }
};

TEST_F(SeqDb, GetCompilesTheLiveRowOrSaysWhyNot) {
  put(5, "start:\nSETREG 25 300\nJUMPA start\n");
  put(6, "NOOP\n\nBOGUS\n");
  // A nonzero deleted value must look the same to seq_get as the absent id 9, while the live but
  // empty row 8 gives a different error.
  put(7, "EXITSEQ\n", 1700000000);  // soft-deleted
  put(8, "");
  struct Case {
    int id;
    Bytes code;
    int32_t error;
    int32_t line;
  };
  const Case cases[] = {
      {5, {0x02, 0x19, 0x2C, 0x01, 0x00, 0x00, 0x18, 0x00, 0x00}, 0, 0},
      {6, {}, SEQ_ERROR_UNKNOWN_MNEMONIC, 3},
      {7, {}, SEQ_ERROR_NOT_FOUND, 0},
      {8, {}, SEQ_ERROR_EMPTY, 0},
      {9, {}, SEQ_ERROR_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    // Starting at -1 shows whether the outputs are written on success as well as on failure, where
    // 0 is expected.
    int32_t size = -1, error = -1, line = -1;
    uint8_t* code = seq_get(db, c.id, &size, &error, &line);
    Bytes got = code != nullptr ? Bytes(code, code + size) : Bytes{};
    free(code);
    EXPECT_EQ(code != nullptr, c.error == 0) << c.id;
    EXPECT_EQ(got, c.code) << c.id;
    EXPECT_EQ(error, c.error) << c.id;
    EXPECT_EQ(line, c.line) << c.id;
  }
  int32_t size = -1, error = -1, line = -1;
  EXPECT_EQ(seq_get(nullptr, 5, &size, &error, &line), nullptr);
  EXPECT_EQ(error, 18);
}

TEST_F(SeqDb, WrittenCodeReadsBackAndKeepsTheRowName) {
  testkit::FakeClock clock(1800000000);
  // The row exists already, so writing to -100 tests an update and writing to 12 an insert.
  put(-100, "NOOP\n", 1700000000);  // an old, deleted row with a name
  // A STRCATC with five awkward characters, followed by JUMPA 0. The text has to pass the escapes
  // of the readable form and the quoting of the SQL statement.
  Bytes code{0x4B, 0x36, 0x05, 0, 0, 0, '\'', ';', '"', '\\', '\n', 0x18, 0x00, 0x00};
  ASSERT_EQ(seq_write_decompile(db, -100, code.data(), (int32_t)code.size()), 0);
  ASSERT_EQ(seq_write_decompile(db, 12, code.data(), (int32_t)code.size()), 0);
  testkit::Db check(path);
  EXPECT_EQ(check.text("select name from seq where id = -100;"), "n-100");
  // Writing code also revives the deleted row; otherwise the seq_get below would answer NOT_FOUND.
  EXPECT_EQ(check.int64("select deleted from seq where id = -100;"), 0);
  // The code holds two instructions in 14 bytes, and the column must show 2.
  EXPECT_EQ(check.int64("select pc from seq where id = 12;"), 2);
  EXPECT_EQ(check.int64("select tstamp from seq where id = 12;"), 1800000000);
  for (int id : {-100, 12}) {
    int32_t size = 0, error = -1, line = -1;
    uint8_t* back = seq_get(db, id, &size, &error, &line);
    ASSERT_NE(back, nullptr) << id << " error " << error << " line " << line;
    EXPECT_EQ(Bytes(back, back + size), code);
    free(back);
  }
  EXPECT_EQ(seq_write_decompile(nullptr, 1, code.data(), 3), -1);
  // A failed generation has no code: the stored text stays.
  EXPECT_EQ(seq_write_decompile(db, 12, nullptr, 0), -1);
  // Confirms that the refused call above did not overwrite the source.
  EXPECT_NE(check.text("select source from seq where id = 12;").find("STRCATC"), std::string::npos);
}

// ---- the author's page ---------------------------------------------------

TEST(SeqDocs, PageListsEveryMnemonicAndErrorCode) {
  std::ifstream in(testkit::source_dir() + "/docs/sequences.md");
  ASSERT_TRUE(in.good());
  std::stringstream ss;
  ss << in.rdbuf();
  std::string page = ss.str();
  size_t count = 0;
  const opcode_info* table = opcode_table(&count);
  for (size_t i = 0; i < count; i++) {
    // The row is matched with its exact spacing, for example "| 2 | `SETREG` |", so reformatting
    // the page's table fails here.
    std::string row = "| " + std::to_string(table[i].op) + " | `" + table[i].mnemonic + "` |";
    EXPECT_NE(page.find(row), std::string::npos) << row;
  }
  // This list is kept by hand: a new error code is not checked against the page until it is added.
  for (int code : {21, 22, 23, 24, 25, 26, 31, 80, 81, 82, 83}) {
    std::string row = "| " + std::to_string(code) + " | ";
    EXPECT_NE(page.find(row), std::string::npos) << row;
    EXPECT_STRNE(seq_error_text(code), "unknown error");
  }
  // Every code block of the page compiles.
  int blocks = 0;
  // Looks for a bare fence, so a block opened with a language name would upset the pairing of
  // fences.
  for (size_t at = page.find("```\n"); at != std::string::npos; at = page.find("```\n", at)) {
    size_t end = page.find("```", at + 4);
    ASSERT_NE(end, std::string::npos);
    Compiled c = compile(page.substr(at + 4, end - at - 4));
    EXPECT_TRUE(c.ok) << "block " << blocks << " error " << c.error << " line " << c.line;
    blocks++;
    // Steps over the closing fence and its line end; without this the closing fence would be taken
    // for the next opening one.
    at = end + 4;
  }
  // Guards against a loop that finds nothing, and has to change when an example is added to the
  // page.
  EXPECT_EQ(blocks, 3);
}

}  // namespace
