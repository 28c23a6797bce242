// Register model, error register, display list and the register, string
// and arithmetic instructions, run as byte code.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "core_code.h"
#include "libquelt.h"
#include "platform/timebase.h"
#include "state_interp.h"
#include "sqlbits_finger.h"
#include "state_regs.h"
#include "testkit/testkit.h"
#include "words.h"

namespace {

using core::Code;
using core::Tree;

// Words of a small fixture file.
struct Words {
  // The root member is constructed before this body runs, so the word file goes into the temporary
  // tree before words_load looks for it. TZ is pinned to UTC, and tzset makes the C library take
  // it up, because localtime_r need not reread the variable; the date texts expected below would
  // otherwise depend on the machine.
  Words() {
    setenv("TZ", "UTC", 1);
    tzset();
    // An error code is shown as the word numbered 300 plus the code, so code 17 gives word 317,
    // "Write failed". Word 2 is the fallback and has to be present.
    root.write_file("/usr/local/bin/english.lang",
                    "2 ?\n300 No error\n317 Write failed\n318 No database\n");
    words_init();
    words_load("english", 0);
  }
  testkit::TempRoot root;
};

// The file name is built from timebase_now, so under a FakeClock it follows the faked day:
// 1700000000 gives clocking_log_2023_11_14.sql. A journal that was not written comes back as an
// empty string, which the tests use to show that nothing was logged.
std::string journal_today(const testkit::TempRoot& p_root) {
  time_t now = timebase_now();
  struct tm tm {};
  localtime_r(&now, &tm);
  char name[80];
  snprintf(name, sizeof name, "/var/sqllog/clocking_log_%d_%02d_%02d.sql", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday);
  return p_root.exists(name) ? p_root.read_file(name) : "";
}

// Addresses are compared rather than values, because in a fresh tree many fields may hold the same
// number and a wrong mapping would go unnoticed.
TEST(StateRegs, LookupsMapNumbersToFields) {
  Tree t;
  struct { int reg; int32_t* field; } ints[] = {
      {1, &t.vm->reg->ce},          {9, (int32_t*)&t.vm->reg->lcn}, {18, &t.vm->reg->err},
      {21, &t.vm->dreg->lcdtx},     {25, &t.vm->xreg->ax},          {34, &t.vm->xreg->jx},
      {41, &t.vm->reg->ay},         {50, &t.vm->reg->jy},           {53, &t.us->gd->SerialNumber},
      {81, &t.vm->serial},          {83, &t.vm->reg->_input_chars}, {92, &t.vm->reg->cseq},
      {93, &t.us->gd->EmpCount},    {104, &t.vm->dreg->dooropen[0]}, {106, &t.vm->dreg->dooropen[2]},
      {117, &t.vm->reg->crid},      {120, &t.us->gd->IgnoreReaders},
  };
  for (auto& k : ints) EXPECT_EQ(state_ins_get_ireg(t.vm, k.reg), k.field) << k.reg;
  // Number 54 is a text register, so an integer lookup must refuse it; -1 and 200 check both sides
  // of the number range.
  for (int reg : {0, 10, 11, 12, 13, 15, 19, 24, 37, 54, 96, 101, 102, 122, 127, -1, 200})
    EXPECT_EQ(state_ins_get_ireg(t.vm, reg), nullptr) << reg;
  // The capacity pointer may be null when the caller only wants the field. Number 25 is the
  // integer register ax and is refused here.
  for (int reg : {0, 25, 62, 96, 122, -3}) EXPECT_EQ(state_ins_get_creg(t.vm, reg, nullptr), nullptr) << reg;
  // The capacity counts characters without the terminator: register 114 reports 20 and does hold
  // 20 characters in TextsAreCutAtTheirCapacity.
  struct { int reg; char* field; int cap; } texts[] = {
      {54, t.vm->reg->sa, 250},  {60, t.vm->reg->sin, 250}, {61, t.vm->reg->err1, 250},
      {72, t.vm->data->lastsu, 250}, {89, t.vm->reg->ss4, 250}, {114, t.us->gd->lcdbroadcastline3, 20},
      {115, t.us->gd->lcdbroadcastline4, 20}, {119, t.vm->xreg->s1x, 250}, {121, t.us->gd->domainname, 39},
  };
  for (auto& k : texts) {
    int32_t cap = 0;
    EXPECT_EQ(state_ins_get_creg(t.vm, k.reg, &cap), k.field) << k.reg;
    EXPECT_EQ(cap, k.cap) << k.reg;
  }
  // Registers of the current reader's rule block.
  t.vm->reg->crid = 4;
  // Registers 17 and 75 have no fixed field; the block is picked by crid at the moment of the
  // lookup. A pointer fetched earlier therefore keeps referring to the old reader after crid
  // changes.
  EXPECT_EQ(state_ins_get_ireg(t.vm, 17), &t.vm->rreg[4]->rdel);
  EXPECT_EQ(state_ins_get_creg(t.vm, 75, nullptr), t.vm->rreg[4]->areaindesc);
  // With crid 6 there is no block to pick, and both lookups must answer null instead of indexing
  // rreg.
  t.vm->reg->crid = 6;
  EXPECT_EQ(state_ins_get_ireg(t.vm, 17), nullptr);
  EXPECT_EQ(state_ins_get_creg(t.vm, 76, nullptr), nullptr);
}

// Each value is copied out straight after its lookup, so the comparison holds whether or not both
// lookups return the same storage.
TEST(StateRegs, ClockRegisterReadsTheTime) {
  testkit::FakeClock clock(1700000000);
  Tree t;
  int32_t a = *state_ins_get_ireg(t.vm, STATE_REG_CLOCK);
  clock.advance_s(1);
  int32_t b = *state_ins_get_ireg(t.vm, STATE_REG_CLOCK);
  EXPECT_EQ(a, 1700000000);
  EXPECT_EQ(b, a + 1);
}

// Only barcode.type changes between the first two lookups, from 0x208 to 0x120, and the count goes
// from 1 to 2 without any other call. A count cached at the first lookup would still read 1.
TEST(StateRegs, FingerUnitCountIsTakenOnEveryLookup) {
  Tree t;
  fp_reader finger{}, barcode{};
  finger.type = 0x108;
  barcode.type = 0x208;
  t.vm->fpreader1 = &finger;
  t.vm->fpreader2 = &barcode;
  EXPECT_EQ(*state_ins_get_ireg(t.vm, STATE_REG_FP), 1);
  barcode.type = 0x120;
  EXPECT_EQ(*state_ins_get_ireg(t.vm, STATE_REG_FP), 2);
  // Null readers count as none. Clearing the pointers also matters for the end of the test: the
  // tree was declared first and is destroyed last, after both local readers are gone.
  t.vm->fpreader1 = t.vm->fpreader2 = nullptr;
  EXPECT_EQ(*state_ins_get_ireg(t.vm, STATE_REG_FP), 0);
}

// The caller owns the toggle and must hand each result to the next call. Starting from 0, calls 0
// and 2 send bytes, calls 1 and 3 send none, and after four calls the toggle is back at 0.
TEST(StateRegs, SyncProgressShowsEveryOtherCall) {
  Words w;
  // The fixture's file has no words 165 and 166, so it is replaced and loaded a second time.
  w.root.write_file("/usr/local/bin/english.lang", "2 ?\n165 Loading\n166 Wait\n");
  words_load("english", 0);
  testkit::Pty bus;
  Tree t;
  // O_NOCTTY keeps the pseudo terminal from becoming the controlling terminal of the test process.
  int fd = open(bus.slave_name().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  t.us->gd->fd485 = fd;
  int32_t toggle = 0;
  std::vector<size_t> sizes;
  for (int call = 0; call < 4; call++) {
    toggle = sqlbits_write_message(t.vm, toggle, "CARD 42");
    // The bus is drained after every call, so the bytes are counted for the call that sent them.
    sizes.push_back(bus.read(150).size());
  }
  EXPECT_EQ(toggle, 0);
  EXPECT_GT(sizes[0], 0u);
  EXPECT_EQ(sizes[1], 0u);
  EXPECT_GT(sizes[2], 0u);
  EXPECT_EQ(sizes[3], 0u);
  close(fd);
}

// A text that does not fit is cut, not refused. Register 54 already holds 245 of its 250
// characters, so of the nine in "bcdefghij" only "bcdef" is added.
TEST(StateRegs, TextsAreCutAtTheirCapacity) {
  Tree t;
  Code c;
  c.add("STRCATC", {114}, std::string(30, 'x'));
  c.add("STRCATC", {121}, std::string(100, 'y'));
  c.add("STRCATC", {54}, std::string(245, 'a'));
  c.add("STRCATC", {54}, "bcdefghij");
  // The length of 5 is given explicitly, since a std::string built from the bare literal would
  // already stop at the zero byte. The instruction carries all five bytes, but the register ends
  // at "ab".
  c.add("STRCATC", {55}, std::string("ab\0cd", 5));
  c.add("EXITSEQ");
  t.load(c);
  state_run_code(t.vm, 0);
  EXPECT_EQ(std::string(t.us->gd->lcdbroadcastline3), std::string(20, 'x'));
  EXPECT_EQ(std::string(t.us->gd->domainname), std::string(39, 'y'));
  EXPECT_EQ(std::string(t.vm->reg->sa), std::string(245, 'a') + "bcdef");
  EXPECT_STREQ(t.vm->reg->sb, "ab");
}

// An empty text adds no entry, so "two" is found at index 1 and the count is 2. A negative index
// gives the first entry, while an index equal to the count gives null.
TEST(StateRegs, DisplayList) {
  Tree t;
  EXPECT_EQ(get_list(t.vm, 0), nullptr);
  add_list(t.vm, "one");
  add_list(t.vm, "");
  add_list(t.vm, "two");
  EXPECT_EQ(t.vm->reg->listlen, 2);
  EXPECT_STREQ(get_list(t.vm, -5), "one");
  EXPECT_STREQ(get_list(t.vm, 1), "two");
  EXPECT_EQ(get_list(t.vm, 2), nullptr);
  // CLEARREG forgets the count; the entries stay until released.
  Code c;
  c.add("CLEARREG");
  c.add("EXITSEQ");
  t.load(c);
  state_run_code(t.vm, 0);
  EXPECT_EQ(get_list(t.vm, 0), nullptr);
  free_list(t.vm);
  EXPECT_EQ(t.vm->list_first, nullptr);
}

TEST(StateRegs, ErrorRegisterTextAndJournal) {
  Words w;
  testkit::FakeClock clock(1700000000);
  Tree t;
  // Code 0 sets the text from word 300 but leaves no journal line.
  state_ins_seterr(t.vm, 0);
  EXPECT_STREQ(t.vm->reg->err1, "No error");
  EXPECT_EQ(journal_today(w.root), "");
  t.vm->reg->lcn = 77;
  t.vm->xreg->ax = 3;
  // The journal line records the clock, the text of word 318 and the lcn and ax registers as they
  // stand at the call, which is why both are filled first.
  state_ins_seterr(t.vm, 18);
  EXPECT_EQ(t.vm->reg->err, 18);
  EXPECT_STREQ(t.vm->reg->err1, "No database");
  EXPECT_EQ(journal_today(w.root), "-- [1700000000] -No database- [Lcn=77, Ax=3]\n");
  // A code without a word shows word 2.
  state_ins_seterr(t.vm, 250);
  EXPECT_STREQ(t.vm->reg->err1, "?");
  // INT_MIN has no positive counterpart in 32 bits, so it covers the far end of the code range; it
  // must end at word 2 as well.
  state_ins_seterr(t.vm, INT_MIN);
  EXPECT_STREQ(t.vm->reg->err1, "?");
  // The template store's setter logs its caller and writes no journal line.
  std::string before = journal_today(w.root);
  testkit::LogCapture log;
  sqlbits_seterr(t.vm, 17, "sqlbits_store_finger");
  EXPECT_EQ(t.vm->reg->err, 17);
  EXPECT_STREQ(t.vm->reg->err1, "Write failed");
  EXPECT_TRUE(log.contains("to 17 : Write failed in Function: sqlbits_store_finger"));
  EXPECT_EQ(journal_today(w.root), before);
}

// The second number is the SQLite code. With 0 the error register and its texts are set but
// SQLError stays 0; with 5 the flag and both SQL error texts are filled too. In both cases err1
// shows the SQLite code, not the error number.
TEST(StateRegs, DatabaseErrorRaisesTheFlagOnlyWithAnSqliteCode) {
  Words w;
  Tree t;
  testkit::LogCapture log;
  // gLog_Clocking is global, so its value is kept and put back at the end. The checks here are
  // EXPECT and not ASSERT, so a failed one does not leave before the restore.
  int clocking_flag = gLog_Clocking;
  gLog_Clocking = 1;
  EXPECT_EQ(sqlbits_handle_error(t.vm, "f", -6, 0, "short", "long"), -6);
  EXPECT_EQ(t.us->gs->SQLError, 0);
  EXPECT_EQ(t.vm->reg->err, -6);
  EXPECT_STREQ(t.vm->reg->err1, "Error 0");
  EXPECT_STREQ(t.vm->reg->err2, "short");
  EXPECT_TRUE(log.contains("Error -6 (sql error = 0) in function: f() short : long"));
  EXPECT_EQ(sqlbits_handle_error(t.vm, "g", -5, 5, "busy", "long text"), -5);
  EXPECT_EQ(t.us->gs->SQLError, 5);
  EXPECT_STREQ(t.us->gd->SQLErrorStr1, "SQL Error 5");
  EXPECT_STREQ(t.us->gd->SQLErrorStr2, "busy");
  EXPECT_STREQ(t.vm->reg->err1, "Error 5");
  int clocking = 0;
  // The two calls together must produce exactly one line in the clocking sink.
  for (const auto& l : log.lines())
    if (l.sink == LOG_SINK_CLOCKING) clocking++;
  EXPECT_EQ(clocking, 1);
  gLog_Clocking = clocking_flag;
}

// Writing the error register by SETREG has the side effects of state_ins_seterr: err1 receives the
// word and the journal gets a line. A number written to a text register is stored as decimal text.
TEST(StateRegsIns, SetregAndCopyreg) {
  Words w;
  Tree t;
  Code c;
  c.add("SETREG", {STATE_REG_ERR, 17});
  c.add("SETREG", {STATE_REG_SA, -5});
  c.add("SETREG", {122, 1});
  // Text copied to an integer register is read up to the first character that is no digit: "12abc"
  // gives 12. "abc" gives 0, and the 9 placed in bx beforehand shows that this 0 is really stored.
  c.add("STRCATC", {STATE_REG_SB}, "12abc");
  c.add("STRCATC", {STATE_REG_SC}, "abc");
  c.add("COPYREG", {STATE_REG_AX, STATE_REG_SB});
  c.add("SETREG", {STATE_REG_BX, 9});
  c.add("COPYREG", {STATE_REG_BX, STATE_REG_SC});
  c.add("SETREG", {STATE_REG_CX, 9});
  // An unknown source is logged but still stores 0 in the destination, replacing the 9. The next
  // COPYREG then turns that 0 into the text "0".
  c.add("COPYREG", {STATE_REG_CX, 13});
  c.add("COPYREG", {STATE_REG_SD, STATE_REG_CX});
  c.add("EXITSEQ");
  t.load(c);
  testkit::LogCapture log;
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->reg->err, 17);
  EXPECT_STREQ(t.vm->reg->err1, "Write failed");
  EXPECT_NE(journal_today(w.root).find("-Write failed-"), std::string::npos);
  EXPECT_STREQ(t.vm->reg->sa, "-5");
  EXPECT_TRUE(log.contains("Unknown Register in SETREG (122)"));
  EXPECT_EQ(t.vm->xreg->ax, 12);
  EXPECT_EQ(t.vm->xreg->bx, 0);
  EXPECT_EQ(t.vm->xreg->cx, 0);
  EXPECT_TRUE(log.contains("Unknown Source Register in COPYREG (13)"));
  EXPECT_STREQ(t.vm->reg->sd, "0");
}

// Copying the clock register to a text register formats it by DateFormat: 10 puts the year first,
// 2 the month, 6 the day. Format 0 keeps the plain number, and 3 comes out like 6.
TEST(StateRegsIns, CopyregTurnsTimeRegistersIntoDates) {
  Words w;
  testkit::FakeClock clock(1710000000);  // 2024-03-09 16:00:00 UTC
  struct { int fmt; const char* want; } cases[] = {
      {10, "2024/03/09 16:00:00"}, {6, "09/03/2024 16:00:00"}, {2, "03/09/2024 16:00:00"},
      {0, "1710000000"}, {3, "09/03/2024 16:00:00"},
  };
  for (auto& k : cases) {
    Tree t;
    t.us->gd->DateFormat = k.fmt;
    Code c;
    c.add("COPYREG", {STATE_REG_SB, STATE_REG_CLOCK});
    c.add("EXITSEQ");
    t.load(c);
    state_run_code(t.vm, 0);
    EXPECT_STREQ(t.vm->reg->sb, k.want) << k.fmt;
  }
}

// Code 41 shows hours and minutes, so 5400 seconds give 1:30; code 42 adds seconds, so 3723 = 3600
// + 2 * 60 + 3 gives 01:02:03. Code 4 pads to five digits, and code 7 prints the plain number.
// DateFormat changes the order in codes 50 and 80.
TEST(StateRegsIns, StrcatiFormats) {
  Words w;
  struct { int code; int value; int fmt; const char* want; } cases[] = {
      {41, 5400, 6, "1:30"},           {4, 42, 6, "00042"},         {0, -17, 6, "-17"},
      {42, 3723, 6, "01:02:03"},       {50, 1710000000, 6, "09/03/2024"},
      {50, 1710000000, 10, "2024/03/09"}, {50, 1710000000, 2, "03/09/2024"},
      {80, 1710000000, 2, "03/09/2024 16:00:00"}, {80, 1710000000, 10, "2024/03/09 16:00:00"},
      {7, 12, 6, "12"},
  };
  for (auto& k : cases) {
    Tree t;
    t.us->gd->DateFormat = k.fmt;
    Code c;
    // The leading "=" must survive, which shows that STRCATI appends and does not overwrite.
    c.add("STRCATC", {STATE_REG_SA}, "=");
    c.add("STRCATI", {STATE_REG_SA, STATE_REG_AX, k.code});
    c.add("EXITSEQ");
    t.load(c);
    t.vm->xreg->ax = k.value;
    state_run_code(t.vm, 0);
    EXPECT_EQ(std::string(t.vm->reg->sa), std::string("=") + k.want) << k.code << " " << k.value;
  }
}

TEST(StateRegsIns, StrcatrClrregAndUnknownRegisters) {
  Tree t;
  Code c;
  c.add("STRCATC", {STATE_REG_SA}, "id=");
  c.add("STRCATR", {STATE_REG_SA, STATE_REG_AX});
  // Source and destination are the same buffer here. The text must be doubled once, from "id=42"
  // to "id=42id=42", and the copy must not chase its own growing end.
  c.add("STRCATR", {STATE_REG_SA, STATE_REG_SA});
  // From here on, operands that name no usable register are logged and leave the destination
  // unchanged.
  c.add("STRCATR", {STATE_REG_SA, 10});
  c.add("STRCATR", {13, STATE_REG_AX});
  c.add("STRCATI", {STATE_REG_SB, 10, 0});
  c.add("STRCATC", {STATE_REG_AX}, "x");
  c.add("STRCATC", {STATE_REG_SC}, "gone");
  c.add("CLRREG", {STATE_REG_SC});
  c.add("CLRREG", {STATE_REG_BX});
  c.add("CLRREG", {10});
  c.add("EXITSEQ");
  t.load(c);
  t.vm->xreg->ax = 42;
  t.vm->xreg->bx = 5;
  testkit::LogCapture log;
  state_run_code(t.vm, 0);
  EXPECT_STREQ(t.vm->reg->sa, "id=42id=42");
  EXPECT_STREQ(t.vm->reg->sb, "");
  EXPECT_STREQ(t.vm->reg->sc, "");
  EXPECT_EQ(t.vm->xreg->bx, 0);
  for (const char* line : {"STRCATR: Unknown Right-Register (10)", "STRCATR: Unknown Left-Register (13)",
                           "STRCATI: Unknown Integer Register (10)", "STRCATC: Unknown String Register (25)",
                           "CLRREG: Unknown String Register (10)"})
    EXPECT_TRUE(log.contains(line)) << line;
  // A long source contributes at most 249 characters.
  Tree u;
  Code d;
  d.add("STRCATR", {STATE_REG_SB, STATE_REG_SA});
  d.add("EXITSEQ");
  u.load(d);
  // The source is filled to its full capacity of 250, one character more than STRCATR passes on,
  // so the limit is hit by the smallest possible excess.
  memset(u.vm->reg->sa, 'q', 250);
  u.vm->reg->sa[250] = '\0';
  state_run_code(u.vm, 0);
  EXPECT_EQ(strlen(u.vm->reg->sb), 249u);
}

// The operands a and b go into ax and bx, and want is what cx must hold afterwards.
struct MathCase {
  int32_t a, b;
  const char* op;
  int32_t want;
};

// Results keep their low 32 bits: INT_MAX * 2 is 4294967294 and reads as -2, and 65536 * 65536 is
// 2^32 and reads as 0. Division truncates toward zero and the remainder takes the sign of the left
// operand. Division by zero and the unknown operator "^" store 0.
TEST(StateRegsIns, MathWrapsAndNeverTraps) {
  const MathCase cases[] = {
      {7, 5, "+", 12},  {7, 5, "-", 2},    {7, 5, "*", 35},  {7, 2, "/", 3},
      {-7, 2, "/", -3}, {-7, 2, "%", -1},  {7, -2, "%", 1},  {12, 10, "&", 8},
      {12, 3, "|", 15}, {9, 0, "/", 0},    {9, 0, "%", 0},   {INT_MIN, -1, "/", INT_MIN},
      {INT_MIN, -1, "%", 0}, {INT_MAX, 1, "+", INT_MIN}, {INT_MIN, 1, "-", INT_MAX},
      {65536, 65536, "*", 0}, {INT_MAX, 2, "*", -2}, {3, 4, "^", 0},
  };
  for (const auto& k : cases) {
    Tree t;
    Code c;
    c.add("MATH", {STATE_REG_AX, STATE_REG_BX, STATE_REG_CX}, k.op);
    c.add("EXITSEQ");
    t.load(c);
    t.vm->xreg->ax = k.a;
    t.vm->xreg->bx = k.b;
    // The 99 proves that an expected 0 was written and not just left over.
    t.vm->xreg->cx = 99;
    state_run_code(t.vm, 0);
    EXPECT_EQ(t.vm->xreg->cx, k.want) << k.a << k.op << k.b;
  }
  // Destination is an operand; two-character operators and unknown
  // registers change nothing.
  Tree t;
  Code c;
  c.add("MATH", {STATE_REG_AX, STATE_REG_AX, STATE_REG_AX}, "*");
  c.add("MATH", {STATE_REG_AX, STATE_REG_AX, STATE_REG_BX}, "++");
  c.add("MATH", {STATE_REG_AX, 200, STATE_REG_BX}, "+");
  c.add("MATH", {STATE_REG_SA, STATE_REG_AX, STATE_REG_BX}, "+");
  c.add("EXITSEQ");
  t.load(c);
  t.vm->xreg->ax = 6;
  t.vm->xreg->bx = 1;
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->xreg->ax, 36);
  EXPECT_EQ(t.vm->xreg->bx, 1);
}

// The fields are joined as decimal digits, so leading zeros vanish: 9 March 2024 is 9032024 day
// first, 3092024 month first and 20240309 year first. An unlisted format such as 99 gives day
// first, and kind 16 stores 0 over the preset 5. Local and UTC readings agree because Words sets
// the zone to UTC.
TEST(StateRegsIns, GetdtReadsTheDateAndTimeAsNumbers) {
  Words w;
  testkit::FakeClock clock(1709999999);  // 2024-03-09 15:59:59 UTC
  struct { int kind, local, fmt; int32_t want; } cases[] = {
      {14, 0, 6, 155959},   {15, 0, 2, 3092024},  {15, 1, 6, 9032024},
      {15, 0, 10, 20240309}, {15, 0, 99, 9032024}, {16, 0, 6, 0},
      {14, 7, 6, 155959},
  };
  for (auto& k : cases) {
    Tree t;
    t.us->gd->DateFormat = k.fmt;
    Code c;
    c.add("GETDT", {k.kind, k.local, STATE_REG_AY});
    c.add("EXITSEQ");
    t.load(c);
    t.vm->reg->ay = 5;
    state_run_code(t.vm, 0);
    EXPECT_EQ(t.vm->reg->ay, k.want) << k.kind << " " << k.fmt;
  }
}

// Input n is bit n - 1 of din after an exclusive or with dininvert. Input 3 has the mask 4, so din
// 4 with invert 4 reads 0 and with invert 0 reads 1; input 4 has the mask 8, which din 7 does not
// contain.
TEST(StateRegsIns, InputstateReadsTheInputBit) {
  struct { int input, din, invert, want; } cases[] = {
      {3, 4, 4, 0}, {3, 4, 0, 1}, {1, 1, 0, 1}, {1, 0, 1, 1}, {2, 1, 0, 0}, {4, 7, 0, 0},
  };
  for (auto& k : cases) {
    Tree t;
    Code c;
    c.add("INPUTSTATE", {k.input});
    c.add("EXITSEQ");
    t.load(c);
    t.vm->dreg->din = k.din;
    t.vm->dreg->dininvert = k.invert;
    t.vm->reg->ay = 9;
    state_run_code(t.vm, 0);
    EXPECT_EQ(t.vm->reg->ay, k.want) << k.input << " " << k.din << " " << k.invert;
  }
}

// The two instructions clear the reg and xreg blocks, numbers and texts alike. The din value in
// dreg has to survive both.
TEST(StateRegsIns, ClearregAndClearregx) {
  Tree t;
  Code c;
  c.add("CLEARREG");
  c.add("CLEARREGX");
  c.add("EXITSEQ");
  t.load(c);
  t.vm->reg->lcn = 5;
  strcpy(t.vm->reg->err1, "x");
  t.vm->xreg->ax = 3;
  t.vm->xreg->triplet = 2;
  strcpy(t.vm->xreg->s1x, "y");
  t.vm->dreg->din = 1;
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->reg->lcn, 0u);
  EXPECT_STREQ(t.vm->reg->err1, "");
  EXPECT_EQ(t.vm->xreg->ax, 0);
  EXPECT_EQ(t.vm->xreg->triplet, 0);
  EXPECT_STREQ(t.vm->xreg->s1x, "");
  EXPECT_EQ(t.vm->dreg->din, 1);
}

}  // namespace
