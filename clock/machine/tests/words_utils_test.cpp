// The word table from fixture files, the text file readers and the
// clocking journal.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core_code.h"
#include "platform/timebase.h"
#include "testkit/testkit.h"
#include "utils_clocklog.h"
#include "utils_file.h"
#include "words.h"

namespace {

struct WordCase {
  const char* name;
  std::string file;
  int word;
  const char* want;  // null: not loaded (word 2 comes back)
};

TEST(Words, LineRules) {
  // The digits at the start give the number and the rest of that token is dropped, so "12abc" is
  // word 12. Numbers 0, 500 and below zero are not loaded. "14 " is a valid empty text, whereas
  // "15" without a separator is skipped, as is a last line without a line end. Of the Latin-1
  // letters, E5, E6 and F8 become aa, ae and oe, but C5 stays.
  const WordCase cases[] = {
      {"plain", "5 Hello\n", 5, "Hello"},
      {"tabs and blanks trimmed", "5\t\tHello  \n", 5, "Hello"},
      {"tilde blanks at the ends", "7 ~Total~\n", 7, " Total "},
      {"single tilde", "7 ~\n", 7, " "},
      {"number 0", "0 Zero\n", 0, nullptr},
      {"number 500", "500 Big\n", 499, nullptr},
      {"negative", "-3 Neg\n", 3, nullptr},
      {"junk after digits", "12abc Hello\n", 12, "Hello"},
      {"latin-1 letters", "8 P\xE5l \xE6\xF8\xC5\n", 8, "Paal aeoe\xC5"},
      {"last wins", "9 first\n9 second\n", 9, "second"},
      {"no final line end", "10 shown\n11 lost", 11, nullptr},
      {"CR LF", "12 crlf\r\n13 next\r\n", 13, "next"},
      {"empty text", "14 \n", 14, ""},
      {"number without text", "15\n", 15, nullptr},
      {"one character", "6\n", 6, nullptr},
      {"old mac line ends", "16 a\r17 b\r", 17, "b"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testkit::TempRoot root;
    // Word 2 is loaded first, as its text is what get_word returns for a word that is not there.
    root.write_file("/usr/local/bin/english.lang", "2 fallback\n" + k.file);
    // The word table outlives a single case, so it is cleared before each load.
    words_init();
    words_load("english", 0);
    EXPECT_STREQ(get_word(k.word), k.want ? k.want : "fallback");
  }
  words_init();
  // Once the table is cleared, word 2 is empty too, so the fallback yields an empty string and not
  // null, even for numbers outside the table.
  EXPECT_STREQ(get_word(2), "");
  EXPECT_STREQ(get_word(-1), "");
  EXPECT_STREQ(get_word(500), "");
}

TEST(Words, FilesByLanguageAndModel) {
  testkit::TempRoot root;
  root.write_file("/usr/local/bin/english.lang", "2 ?\n40 english\n41 only english\n");
  root.write_file("/usr/local/bin/danish.lang", "40 dansk\n");
  root.write_file("/usr/local/bin/danish-job.lang", "40 dansk job\n");
  root.write_file("/usr/local/bin/evil.lang", "40 evil\n");
  // Models 6 and 7 prefer the -job file and fall back to the plain one, as English does here. A
  // language without a file, or with a name that is not allowed, gives English. The file evil.lang
  // exists, so "../bin/evil" would show "evil" if the name were used as a path.
  struct { const char* language; int model; const char* want40; } cases[] = {
      {"danish", 0, "dansk"},          {"danish", 6, "dansk job"},   {"danish", 7, "dansk job"},
      {"klingon", 0, "english"},       {"english", 6, "english"},    {"../bin/evil", 0, "english"},
      {"evil;rm", 0, "english"},        {"", 0, "english"},
  };
  for (auto& k : cases) {
    words_init();
    words_load(k.language, k.model);
    EXPECT_STREQ(get_word(40), k.want40) << k.language << " " << k.model;
  }
  // Only the Danish file: the English-only word is not loaded.
  words_init();
  words_load("danish", 0);
  // The Danish file has no word 2 either, so the fallback is empty.
  EXPECT_STREQ(get_word(41), "");
  // A reload keeps words the new file lacks.
  words_load("english", 0);
  // No words_init comes between the two loads: the second one overwrites word 40 and leaves word
  // 41 from the first.
  words_load("danish", 0);
  EXPECT_STREQ(get_word(41), "only english");
  EXPECT_STREQ(get_word(40), "dansk");
  EXPECT_TRUE(words_language_valid("pt_BR-2"));
  EXPECT_FALSE(words_language_valid("a/b"));
  EXPECT_FALSE(words_language_valid("a b"));
}

TEST(Words, LongTextIsLoggedAndKept) {
  testkit::TempRoot root;
  root.write_file("/usr/local/bin/english.lang", "20 seventeen-chars!!\n21 twenty-one-chars-long\n");
  root.write_file("/usr/local/bin/english-job.lang", "20 seventeen-chars!!\n");
  testkit::LogCapture log;
  words_init();
  words_load("english", 0);
  // Under model 0 the 17 characters of word 20 fit and the 21 of word 21 do not, hence one
  // message.
  EXPECT_EQ(log.count("String too long"), 1);
  EXPECT_STREQ(get_word(21), "twenty-one-chars-long");
  // Old messages must go, or they would count towards the next model.
  log.clear();
  words_load("english", 6);
  // Model 6 allows less than 17 characters. The "line" in the message is the word number: word 20
  // stands on the first line of the file.
  EXPECT_TRUE(log.contains("String too long: line=20, [seventeen-chars!!]"));
  log.clear();
  // The same job file is read for model 7, where 17 characters fit again.
  words_load("english", 7);
  EXPECT_EQ(log.count("String too long"), 0);
}

TEST(Words, ShippedFilesCoverTheUsedWordsAndFit) {
  for (const char* name : {"english.lang", "english-job.lang"}) {
    SCOPED_TRACE(name);
    testkit::TempRoot root;
    std::string src = testkit::source_dir() + "/lang/" + name;
    std::ifstream in(src, std::ios::binary);
    ASSERT_TRUE(in.good()) << src;
    std::stringstream text;
    text << in.rdbuf();
    root.write_file(std::string("/usr/local/bin/") + name, text.str());
    testkit::LogCapture log;
    words_init();
    // One file is present per round, so each is loaded with a model that reads it and is measured
    // against that model's width.
    words_load("english", std::string(name) == "english.lang" ? 0 : 6);
    EXPECT_EQ(log.count("String too long"), 0);
    for (int w : {2, 156, 157, 158, 300, 318, 349, 358}) EXPECT_STRNE(get_word(w), "") << w;
  }
}

TEST(UtilsFile, FileToString) {
  testkit::TempRoot root;
  root.write_file("/etc/empty", "");
  root.write_file("/etc/nul", std::string("a\0b", 3));
  char* buf = nullptr;
  // Preset to a nonzero value, so the check for 0 proves that a failed read resets the length.
  int32_t len = 7;
  EXPECT_EQ(utils_file_to_string("/etc/empty", &buf, &len), -11);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(utils_file_to_string("/etc/missing", &buf, &len), -11);
  EXPECT_EQ(buf, nullptr);
  ASSERT_EQ(utils_file_to_string("/etc/nul", &buf, &len), 0);
  EXPECT_EQ(len, 3);
  // Built with an explicit length, because a C string comparison would stop at the embedded NUL.
  EXPECT_EQ(std::string(buf, 3), std::string("a\0b", 3));
  // The next call refuses a pointer that is not null and sets it to null, so the first buffer has
  // to be remembered here to be freed.
  char* keep = buf;
  EXPECT_EQ(utils_file_to_string("/etc/nul", &buf, &len), -10);
  EXPECT_EQ(buf, nullptr);
  free(keep);
}

TEST(UtilsFile, IntegerAndLineReaders) {
  testkit::TempRoot root;
  root.write_file("/sys/class/net/eth0/carrier", "1\n");
  root.write_file("/etc/gaps", "\n\n5\n  -7 x\n");
  root.write_file("/etc/lines", "first\n0123456789A\n");
  // The index counts from 0 and passes over blank lines: in /etc/gaps index 0 is 5 and index 1 is
  // -7, with the trailing x ignored. Running past the end gives -1, a missing file -2.
  struct { const char* file; int line; int want; } ints[] = {
      {"/sys/class/net/eth0/carrier", 0, 1}, {"/sys/class/net/eth0/carrier", 1, -1},
      {"/etc/gaps", 0, 5}, {"/etc/gaps", 1, -7}, {"/etc/missing", 0, -2},
  };
  for (auto& k : ints) EXPECT_EQ(utils_get_int_from_file(k.file, k.line), k.want) << k.file << k.line;
  char* line = nullptr;
  // Lines count from 1 here, unlike in the integer reader. The result is the length with the line
  // end, 11 + 1 = 12.
  EXPECT_EQ(utils_read_line_number("/etc/lines", &line, 2), 12);
  EXPECT_STREQ(line, "0123456789A\n");
  EXPECT_EQ(utils_read_line_number("/etc/lines", &line, 3), -1);
  EXPECT_EQ(utils_read_line_number("/etc/lines", &line, 0), -1);
  EXPECT_EQ(utils_read_line_number("/etc/missing", &line, 1), -1);
  // The buffer is handed back in for the later calls and freed once at the end, even though those
  // calls failed.
  free(line);
}

TEST(UtilsFile, Getstring) {
  char dest[64] = "untouched";
  const char home[] = "ssid=\"home\" x";
  char* end = utils_getstring(dest, home, '"', '"');
  EXPECT_STREQ(dest, "home");
  // The result points at the closing quote, index 10, so a caller can go on searching from there.
  EXPECT_EQ(end, home + 10);
  EXPECT_NE(utils_getstring(dest, "a\"\"b", '"', '"'), nullptr);
  EXPECT_STREQ(dest, "");
  strcpy(dest, "untouched");
  // With no closing quote the result is null and dest keeps its old contents, which the marker
  // text makes visible.
  EXPECT_EQ(utils_getstring(dest, "one \" only", '"', '"'), nullptr);
  EXPECT_EQ(utils_getstring(dest, "none", '"', '"'), nullptr);
  EXPECT_STREQ(dest, "untouched");
}

TEST(ClockingJournal, EntriesAndDailyFiles) {
  // The journal's file name holds the local date, so the zone is fixed before the clock is set.
  setenv("TZ", "UTC", 1);
  tzset();
  testkit::TempRoot root;
  core::Tree t;
  // The journal prints this value as signed, so FFFFFFFE appears as -2.
  t.vm->reg->lcn = 0xFFFFFFFEu;
  t.vm->xreg->ax = 4;
  testkit::FakeClock clock(1710028799);  // 2024-03-09 23:59:59
  EXPECT_EQ(utils_write_clocking_log("insert into clocking values (1);", 0, nullptr), 1);
  // With the flag set the text becomes an SQL comment. Its line break turns into a blank;
  // otherwise "drop table emp;" would stand on a line of its own as a statement.
  EXPECT_EQ(utils_write_clocking_log("Card unknown\ndrop table emp;", 1, t.vm), 1);
  // One second crosses midnight, and the next entry must open a new file.
  clock.advance_s(1);
  EXPECT_EQ(utils_write_clocking_log("next day", 0, t.vm), 1);
  EXPECT_EQ(root.read_file("/var/sqllog/clocking_log_2024_03_09.sql"),
            "insert into clocking values (1); \n"
            "-- [1710028799] -Card unknown drop table emp;- [Lcn=-2, Ax=4]\n");
  EXPECT_EQ(root.read_file("/var/sqllog/clocking_log_2024_03_10.sql"), "next day \n");
  testkit::TempRoot bare;
  // Removes the journal's directory, so that opening the file fails. The call must then return 0
  // and log the reason.
  std::string cmd = "rm -rf " + bare.path("/var/sqllog");
  ASSERT_EQ(system(cmd.c_str()), 0);
  testkit::LogCapture log;
  EXPECT_EQ(utils_write_clocking_log("lost", 0, nullptr), 0);
  EXPECT_TRUE(log.contains("Unable to open clocking log file"));
}

}  // namespace
