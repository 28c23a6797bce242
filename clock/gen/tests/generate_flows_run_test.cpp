// The job and tool flows run on the real interpreter against a simulated
// board and a real database file.  Runs that need instructions not yet
// registered skip, naming them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_out.h"
#include "generate.h"
#include "ins_fixture.h"
#include "opcodes.h"
#include "platform/timebase.h"
#include "state_regs.h"
#include "state_card.h"
#include "testkit/testkit.h"
#include "words.h"

namespace {

using ins::Bench;

std::string numbered_words() {
  std::string out;
  for (int n = 1; n < WORDS_COUNT; n++) out += std::to_string(n) + " W" + std::to_string(n) + "\n";
  return out;
}

struct FlowRun : Bench {
  FlowRun() {
    root.write_file("/usr/local/bin/english.lang", numbered_words());
    root.write_file("/usr/local/bin/english-job.lang", numbered_words());
    sim.add_board(100, 1);
  }
  // The opcodes of p_needed without a handler, named; empty when all run.
  static std::string missing(std::initializer_list<uint8_t> p_needed) {
    state_ins_register_all();
    std::string names;
    for (uint8_t op : p_needed)
      if (state_get_handler(op) == nullptr)
        names += std::string(names.empty() ? "" : ", ") + opcode_by_number(op)->mnemonic;
    return names;
  }
  void start(int32_t p_number, int32_t p_model) {
    us->gd->DefaultModel = p_model;
    words_init();
    words_load("english", p_model);
    ASSERT_EQ(state_generate_sequence(vm, p_number), 0);
    slice();
  }
  void key(char p_key) {
    state_process_new_card(vm, uint8_t(p_key), 1, STATE_DATA_TYPE_KEY);
    slice();
  }
  void keys(const std::string& p_keys) {
    for (char k : p_keys) key(k);
  }
  void card(uint32_t p_number) {
    state_process_new_card(vm, p_number, 1, STATE_DATA_TYPE_CARD);
    slice();
  }
  // Every text the board was sent so far, one per line.
  std::string texts(size_t p_at_least = 1) {
    std::string out;
    for (const auto& p : master_packets(p_at_least, 3000))
      for (const auto& c : p.commands)
        if (c.code == COMMAND_DISPLAY_TEXT && c.data.size() > 2)
          out += std::string(c.data.begin() + 2, c.data.end()) + "\n";
    return out;
  }
  // Slices until p_pred holds (DELAY and the write thread take real time).
  bool until(const std::function<bool()>& p_pred) {
    return testkit::wait_for(
        [&] {
          slice();
          return p_pred();
        },
        10000, 20);
  }
};

#define NEEDS(...)                                                       \
  do {                                                                   \
    std::string m = FlowRun::missing({__VA_ARGS__});                         \
    if (!m.empty()) GTEST_SKIP() << "handlers not registered yet: " << m; \
  } while (0)

// Live jobs in id order, two to a page; '*' ends the list.
TEST(JobListRun, LiveJobsInOrderAndStarEnds) {
  FlowRun r;
  r.sql("insert into job(id, desc) values (2, 'Beta'), (1, 'Alpha'), (3, 'Gone');"
        "update job set deleted = 1700000000 where id = 3;");
  r.start(STATE_SEQUENCE_LIST_JOBS, 6);
  ASSERT_TRUE(r.until([&] { return r.texts().find("2 Beta") != std::string::npos; }));
  std::string shown = r.texts();
  EXPECT_LT(shown.find("1 Alpha"), shown.find("2 Beta"));
  EXPECT_EQ(shown.find("Gone"), std::string::npos);
  int32_t list_code = r.vm->codesize;
  r.key('*');
  EXPECT_TRUE(r.until([&] { return r.vm->codesize != list_code || r.vm->ip < 0; }));
}

// -254: a soft-deleted job asks again; a live one is clocked without an
// employee, reader -1.
TEST(JobStartRun, DeletedJobAsksAgainLiveJobIsClocked) {
  FlowRun r;
  r.sql("insert into job(id, desc) values (42, 'Paint'), (43, 'Old');"
        "update job set deleted = 1700000000 where id = 43;");
  r.start(STATE_SEQUENCE_START_NEW_JOB_JOBCLOCK, 6);
  auto prompts = [&] {
    std::string t = r.texts();
    size_t n = 0;
    for (size_t at = t.find("W135"); at != std::string::npos; at = t.find("W135", at + 1)) n++;
    return n;
  };
  ASSERT_TRUE(r.until([&] { return prompts() == 1; }));
  r.keys("43#");
  ASSERT_TRUE(r.until([&] { return prompts() == 2; }));
  EXPECT_EQ(r.texts().find("Old"), std::string::npos);
  r.keys("42#");
  ASSERT_TRUE(r.until([&] { return r.texts().find("00042:Paint") != std::string::npos; }));
  NEEDS(OP_CLOCK);
  r.key('#');
  ASSERT_TRUE(r.until([&] { return r.value("select count(*) from clocking where ty = 41;") > 0; }));
  EXPECT_EQ(r.value("select count(*) from clocking where ty = 41 and dt1 = 42 and dt2 = 'start'"
                    " and r = -1 and en = '';"),
            1);
  EXPECT_EQ(r.value("select count(*) from clocking where dt1 = 43;"), 0);
}

// -259: the tag alone books the tool in; a higher quality is refused and
// asked again; the clocking carries no employee; status and quality follow.
TEST(ToolInRun, HigherQualityAskedAgainThenBookedIn) {
  NEEDS(OP_WAITC, OP_CLOCK, OP_INPUT, OP_SQLSTR);
  FlowRun r;
  r.sql("insert into tools(id, tagno, desc, quality, status) values (5, 777, 'Drill', 8, 0);");
  r.start(STATE_SEQUENCE_TOOL_IN, 7);
  r.card(777);
  ASSERT_TRUE(r.until([&] { return r.texts().find("Quality was 8") != std::string::npos; }));
  r.keys("9#");
  ASSERT_TRUE(r.until([&] { return r.texts().find("W335") != std::string::npos; }));
  r.keys("6#");
  ASSERT_TRUE(r.until([&] { return r.value("select count(*) from clocking where ty = 109;") > 0; }));
  EXPECT_EQ(r.value("select count(*) from clocking where ty = 109 and dt1 = 5 and dt2 = 'IN'"
                    " and fpq = 6 and en = '';"),
            1);
  EXPECT_TRUE(r.until([&] { return r.value("select status from tools where id = 5;") == 1; }));
  EXPECT_EQ(r.value("select quality from tools where id = 5;"), 6);
}

// '*' at the quality question writes nothing.
TEST(ToolInRun, StarAtTheQualityWritesNothing) {
  NEEDS(OP_WAITC, OP_CLOCK, OP_INPUT, OP_SQLSTR);
  FlowRun r;
  r.sql("insert into tools(id, tagno, desc, quality, status) values (5, 777, 'Drill', 8, 0);");
  r.start(STATE_SEQUENCE_TOOL_IN, 7);
  r.card(777);
  ASSERT_TRUE(r.until([&] { return r.texts().find("Quality was 8") != std::string::npos; }));
  r.key('*');
  ASSERT_TRUE(r.until([&] { return r.texts().find("W31") != std::string::npos; }));
  EXPECT_EQ(r.value("select count(*) from clocking;"), 0);
  EXPECT_EQ(r.text("select status || '/' || quality from tools where id = 5;"), "0/8");
}

}  // namespace

namespace {

// -256 with one live job: no job is asked; the typed moment is read back
// from the screen texts the time stage shows (sc the date, sd the time).
struct TypedTime : FlowRun {
  TypedTime() {
    timebase_fake((1767182400LL + 30) * 1000000LL, 9000000000LL);  // ..:..:30 local
    sql("insert into job(id, desc) values (42, 'Paint'), (43, 'Old');"
        "update job set deleted = 1700000000 where id = 43;");
  }
  ~TypedTime() { timebase_real(); }
  static std::string digits(const std::string& p_text) {
    std::string out;
    for (char c : p_text)
      if (c >= '0' && c <= '9') out += c;
    return out;
  }
  std::string reg(int32_t p_reg) {
    const char* t = state_ins_get_creg(vm, p_reg, nullptr);
    return t != nullptr ? t : "";
  }
  // Choice 1, then the date shown and the time shown moved by p_seconds
  // (or p_time when given).
  void type_moment(int p_seconds, const std::string& p_time = "") {
    start(STATE_SEQUENCE_ADD_CLOCKING_JOB_JOBCLOCK, 6);
    key('#');
    ASSERT_TRUE(until([&] { return vm->reg->_input_mode != 0 && !reg(STATE_REG_SD).empty(); }));
    std::string date = digits(reg(STATE_REG_SC)), time = digits(reg(STATE_REG_SD));
    ASSERT_EQ(date.size(), 8u) << reg(STATE_REG_SC);
    ASSERT_EQ(time.size(), 6u) << reg(STATE_REG_SD);
    int s = std::stoi(time.substr(4, 2)) + p_seconds;  // the fake time sits at :30
    time = time.substr(0, 4) + (s < 10 ? "0" : "") + std::to_string(s);
    keys(date);
    ASSERT_TRUE(until([&] { return vm->reg->_input_mode != 0 && texts().find("W23") != std::string::npos; }));
    keys(p_time.empty() ? time : p_time);
  }
};

TEST(TypedTimeRun, OneSecondLaterIsRefusedWithErrorSevenAndWritesNothing) {
  TypedTime r;
  r.type_moment(1);
  ASSERT_TRUE(r.until([&] { return r.vm->reg->err == STATE_ERROR_INVALID_TIME; }));
  EXPECT_TRUE(r.until([&] { return r.texts().find("Invalid time") != std::string::npos ||
                                   r.texts().find("W32") != std::string::npos; }));
  EXPECT_EQ(r.value("select count(*) from clocking;"), 0);
  EXPECT_EQ(r.texts().find("W101"), std::string::npos);  // never reached the clocking
}

// A time the conversion refuses is not recorded at the captured moment.
TEST(TypedTimeRun, RefusedTimeEndsWithErrorSevenAndWritesNothing) {
  TypedTime r;
  r.type_moment(0, "256161");
  ASSERT_TRUE(r.until([&] { return r.vm->reg->err == STATE_ERROR_INVALID_TIME; }));
  EXPECT_TRUE(r.until([&] { return r.texts().find("W32") != std::string::npos; }));
  EXPECT_EQ(r.value("select count(*) from clocking;"), 0);
  EXPECT_EQ(r.texts().find("W101"), std::string::npos);  // never reached the clocking
}

TEST(TypedTimeRun, EqualTimeIsAJobClockingEarlierIsBackDated) {
  NEEDS(OP_CLOCK);
  for (int seconds : {0, -1}) {
    SCOPED_TRACE(seconds);
    TypedTime r;
    r.type_moment(seconds);
    ASSERT_TRUE(r.until([&] { return r.value("select count(*) from clocking;") > 0; }));
    EXPECT_EQ(r.value("select ty from clocking;"), seconds == 0 ? 41 : 42);
    EXPECT_EQ(r.text("select dt1 || ' ' || dt2 || ' ' || r || ' [' || en || ']' from clocking;"),
              "42 start -1 []");
    // t is local; with gd it gives the typed moment back.
    EXPECT_EQ(r.value("select t + gd from clocking;"), 1767182430LL + seconds);
  }
}

}  // namespace

namespace {

// -251 on a board that sends whole numbers: S1 authorises, E7 is clocked
// in at the captured moment.
struct AddedPayroll : FlowRun {
  AddedPayroll(int32_t p_payroll) {
    sql("insert into emp(en, fn, su) values ('S1', 'Sue', 1), ('E7', 'Eve', 0);"
        "insert into card(lcn, en) values (1001, 'S1'), (1007, 'E7');");
    us->gd->EmpCount = 2;
    vm->dreg->edition = 267;
    vm->dreg->defaultpayroll = p_payroll;
  }
  std::string s1_row() {
    return text("select su || '/' || carea || '/' || cstat || '/' || careatime || '/' || "
                "cstattime || '/' || pc || '/' || tstamp from emp where en = 'S1';");
  }
  void run_to_choice(char p_choice) {
    start(STATE_SEQUENCE_ADD_CLOCKING_PAYROLL, 3);
    card(1001);
    ASSERT_TRUE(until([&] { return texts().find("W131") != std::string::npos; }));
    card(1007);
    ASSERT_TRUE(until([&] { return texts().find("W134") != std::string::npos; }));
    // Such a board sends the choice as a whole number, not a key character.
    state_process_new_card(vm, uint32_t(p_choice - '0'), 1, STATE_DATA_TYPE_CARD);
    slice();
    ASSERT_EQ(vm->dreg->edition, 267);
  }
};

TEST(AddedPayrollRun, EmployeeRowTypedNinetySevenAuthoriserRowOfNoType) {
  NEEDS(OP_WAITC, OP_TNA, OP_CLOCK);
  AddedPayroll r(1);
  std::string before = r.s1_row();
  r.run_to_choice('1');
  ASSERT_TRUE(r.until([&] { return r.value("select count(*) from clocking where en = 'E7';") > 0; }));
  EXPECT_EQ(r.text("select ty || ' ' || stat || ' ' || dt2 from clocking where en = 'E7';"),
            "97 1 Authorised by S1");
  EXPECT_TRUE(r.until([&] { return r.value("select cstat from emp where en = 'E7';") == 1; }));
  EXPECT_EQ(r.value("select count(*) from clocking where en = 'S1' and ty = 49;"), 1);
  EXPECT_EQ(r.value("select count(*) from clocking where en = 'S1' and (ty = 0 or ty between 80 "
                    "and 99);"),
            0);
  EXPECT_EQ(r.s1_row(), before);
}

// Without payroll on the board no direction is decided: refused with
// error 30 rather than a row that reads as an OUT.
TEST(AddedPayrollRun, BoardWithoutPayrollIsRefusedWithErrorThirty) {
  NEEDS(OP_WAITC, OP_TNA, OP_CLOCK);
  AddedPayroll r(0);
  r.run_to_choice('1');
  ASSERT_TRUE(r.until([&] { return r.vm->reg->err == STATE_ERROR_INVALID_CHOICE; }));
  EXPECT_EQ(r.value("select count(*) from clocking where en = 'E7';"), 0);
  EXPECT_EQ(r.value("select count(*) from clocking where en = 'S1' and ty = 49;"), 1);
}

// A choice other than 1 or 2 is refused before anything of E7 is written.
TEST(AddedPayrollRun, ChoiceThreeIsRefused) {
  NEEDS(OP_WAITC, OP_TNA, OP_CLOCK);
  AddedPayroll r(1);
  r.run_to_choice('3');
  ASSERT_TRUE(r.until([&] { return r.vm->reg->err == STATE_ERROR_INVALID_CHOICE; }));
  EXPECT_EQ(r.value("select count(*) from clocking where en = 'E7';"), 0);
}

}  // namespace

namespace {

// Tool-clock idle: a tag without a button shows the tool and its status
// and writes nothing; an unknown tag shows word 372.
TEST(ToolIdleRun, TagAloneShowsItsStatus) {
  NEEDS(OP_WAITC);
  FlowRun r;
  r.sql("insert into tools(id, tagno, desc, quality, status) values (5, 777, 'Drill', 8, 0),"
        "(6, 778, 'Saw', 8, 2);");
  r.start(STATE_SEQUENCE_DEFAULT, 7);
  r.card(777);
  ASSERT_TRUE(r.until([&] { return r.texts().find("Drill") != std::string::npos; }));
  EXPECT_TRUE(r.until([&] { return r.texts().find("W5") != std::string::npos; }));
  r.card(778);
  EXPECT_TRUE(r.until([&] { return r.texts().find("W243") != std::string::npos; }));
  r.card(779);
  EXPECT_TRUE(r.until([&] { return r.texts().find("W372") != std::string::npos; }));
  EXPECT_EQ(r.value("select count(*) from clocking;"), 0);
  EXPECT_EQ(r.text("select group_concat(status || '/' || quality) from tools;"), "0/8,2/8");
}

}  // namespace
