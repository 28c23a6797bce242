// The job clock on the real interpreter: the idle sequence from the job
// button (read over the bus from the simulated board) to the job clocking,
// the job list, and starting or ending a job without an employee.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clocking_writer.h"
#include "flow_run_fixture.h"

namespace {

using flowrun::Flow;

constexpr const char* kPeople =
    "insert into emp(en, dn) values ('E7', 'Eve');"
    "insert into emp(en, dn, exdate) values ('X9', 'Xan', 1767268000);"
    "insert into card(lcn, en) values (1007, 'E7'), (1009, 'X9'), (1050, ''), (1060, 'GHOST');";
constexpr const char* kJobs =
    "insert into job(id, desc) values (42, 'Paint'), (43, 'Old');"
    "update job set deleted = 1700000000 where id = 43;";
constexpr const char* kOnlyDeleted =
    "insert into job(id, desc, deleted) values (43, 'Old', 1700000000);";

struct JobIdle : Flow {
  int32_t start_ip = -1;
  JobIdle(const char* p_jobs, int p_lineno) : Flow(6) {
    sql(kPeople);
    sql(p_jobs);
    vm->dreg->jobclocklineno = uint32_t(p_lineno);
    start(STATE_SEQUENCE_DEFAULT);
    EXPECT_TRUE(waiting());
    start_ip = vm->ip;
  }
  bool at_start() {
    return until([&] { return vm->ip == start_ip && vm->reg->_wait != 0; });
  }
  std::string row() {
    return text("select ty || ' ' || dt1 || ' ' || dt2 || ' ' || r || ' ' || en from clocking;");
  }
};

struct IdleCase {
  const char* what;
  const char* jobs;
  int lineno;
  std::function<void(JobIdle&)> walk;
  std::vector<std::string> shown, absent;
  std::string row;  // "ty dt1 dt2 r en" of the one clocking; empty: none
};

void start_job(JobIdle& f, int p_button, const std::string& p_job) {
  f.button(p_button);
  f.card(1007);
  f.keys(p_job);
}

TEST(JobClockIdleRun, ButtonCardJobAndTheWaysBackToTheStart) {
  const std::vector<IdleCase> cases = {
      {"button 1: a start at reader 28, the job in five digits", kJobs, 0,
       [](JobIdle& f) { start_job(f, 1, "42#"), f.key('#'); },
       {"W12", "W13", "W135", "00042:Paint", "W43", "W34", "W226", "W22800042"},
       {"W236"},
       "41 42 start 28 E7"},
      {"button 2: a stop", kJobs, 0, [](JobIdle& f) { start_job(f, 2, "42#"), f.key('#'); },
       {"W227", "W22800042"}, {"W226"}, "41 42 stop 28 E7"},
      {"line stage: asked, shown and confirmed, not recorded", kJobs, 1,
       [](JobIdle& f) {
         start_job(f, 1, "42#");
         f.key('#');
         ASSERT_TRUE(f.shows("W236"));
         f.keys("17#");
         ASSERT_TRUE(f.shows("Line number"));
         EXPECT_TRUE(f.shows("17"));
         f.key('#');
       },
       {"W226"}, {}, "41 42 start 28 E7"},
      {"'*' at the line number", kJobs, 1,
       [](JobIdle& f) {
         start_job(f, 1, "42#");
         f.key('#');
         ASSERT_TRUE(f.shows("W236"));
         f.key('*');
       },
       {"W31"}, {"W226"}, ""},
      {"card before a button: the employee number", kJobs, 0, [](JobIdle& f) { f.card(1007); },
       {"W369", "E7"}, {"W12"}, ""},
      {"card before a button: unknown card", kJobs, 0, [](JobIdle& f) { f.card(1099); },
       {"W369", "1099"}, {"W12"}, ""},
      {"card before a button: unassigned card", kJobs, 0, [](JobIdle& f) { f.card(1050); },
       {"W369", "1050"}, {}, ""},
      {"card before a button: no such employee", kJobs, 0, [](JobIdle& f) { f.card(1060); },
       {"W369", "GHOST"}, {}, ""},
      {"card stage: unknown card", kJobs, 0,
       [](JobIdle& f) {
         f.button(1);
         f.card(1099);
       },
       {"W12", "W369", "1099"}, {"W135"}, ""},
      {"card stage: expired employee", kJobs, 0,
       [](JobIdle& f) {
         f.button(1);
         f.card(1009);
       },
       {"W6", "W345"}, {"W135"}, ""},
      {"unknown job: a deleted one", kJobs, 0, [](JobIdle& f) { start_job(f, 1, "43#"); },
       {"W368"}, {"W226"}, ""},
      {"unknown job: none of that number", kJobs, 0, [](JobIdle& f) { start_job(f, 1, "7#"); },
       {"W368"}, {}, ""},
      {"only deleted jobs: no jobs", kOnlyDeleted, 0,
       [](JobIdle& f) {
         f.button(1);
         f.card(1007);
       },
       {"W299"}, {"W135", "W368"}, ""},
      {"no jobs at all", "", 0,
       [](JobIdle& f) {
         f.button(1);
         f.card(1007);
       },
       {"W299"}, {"W135"}, ""},
      {"'*' at the job number", kJobs, 0, [](JobIdle& f) { start_job(f, 1, "4*"); },
       {"W31"}, {"W368"}, ""},
      {"'*' at the confirmation", kJobs, 0, [](JobIdle& f) { start_job(f, 1, "42#"), f.key('*'); },
       {"W31"}, {"W226"}, ""},
      // Every later wait returns to the start after 11 s.
      {"11 s at the card stage", kJobs, 0,
       [](JobIdle& f) {
         f.button(1);
         f.elapse(10);
         ASSERT_NE(f.vm->ip, f.start_ip);  // still at the card stage
         f.elapse(1);
       },
       {"W12"}, {"W135"}, ""},
      {"11 s at the job number", kJobs, 0,
       [](JobIdle& f) {
         f.button(1);
         f.card(1007);
         f.keys("4");
         f.elapse(11);
       },
       {"W135"}, {"W368"}, ""},
      {"11 s at the confirmation", kJobs, 0,
       [](JobIdle& f) {
         start_job(f, 1, "42#");
         f.elapse(11);
       },
       {"00042:Paint"}, {"W226"}, ""},
      {"11 s at the line number", kJobs, 1,
       [](JobIdle& f) {
         start_job(f, 1, "42#");
         f.key('#');
         f.elapse(11);
       },
       {"W236"}, {"Line number", "W226"}, ""},
      {"11 s at the line's confirmation", kJobs, 1,
       [](JobIdle& f) {
         start_job(f, 1, "42#");
         f.key('#');
         f.keys("5#");
         f.elapse(11);
       },
       {"Line number"}, {"W226"}, ""},
  };
  for (const IdleCase& c : cases) {
    SCOPED_TRACE(c.what);
    JobIdle f(c.jobs, c.lineno);
    c.walk(f);
    EXPECT_TRUE(f.at_start());
    for (const std::string& s : c.shown) EXPECT_TRUE(f.shows(s)) << s << "\n" << f.texts();
    for (const std::string& s : c.absent) EXPECT_FALSE(f.showed(s)) << s << "\n" << f.texts();
    if (!c.row.empty()) {
      ASSERT_TRUE(f.committed(1));
      EXPECT_EQ(f.row(), c.row);
    }
    // Back at the idle wait: a card there is refused as a card before a
    // button; only then is the absence of a row safe to read.
    f.clear();
    f.card(1050);
    EXPECT_TRUE(f.shows("W369"));
    EXPECT_EQ(f.rows(), c.row.empty() ? 0 : 1);
  }
}

// The screen that says the job started reaches the board with the clocking
// already durable (pending store or table).
TEST(JobClockIdleRun, TheJobClockingIsDurableWhenTheScreenSaysSo) {
  JobIdle f(kJobs, 0);
  const std::string store = f.root.path(CLOCKING_PENDING_FILE), dbpath = f.dbpath;
  auto durable = std::make_shared<std::atomic<int>>(-1);  // -1 not shown yet
  f.sim.on_master_packet([store, dbpath, durable](const simboard::Packet& p_packet) {
    bool started = false;
    for (const auto& c : p_packet.commands)
      started |= c.code == COMMAND_DISPLAY_TEXT &&
                 std::string(c.data.begin(), c.data.end()).find("W226") != std::string::npos;
    if (!started || durable->load() != -1) return;
    std::ifstream in(store);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    *durable = (text.find("insert into clocking") != std::string::npos && text.find("'E7'") != std::string::npos) ||
               testkit::Db(dbpath).int64("select count(*) from clocking where en = 'E7';") > 0;
  });
  start_job(f, 1, "42#");
  f.key('#');
  EXPECT_TRUE(f.at_start());
  ASSERT_TRUE(f.committed(1));
  ASSERT_TRUE(testkit::wait_for([&] { return durable->load() != -1; }, 3000));
  EXPECT_EQ(durable->load(), 1);
  EXPECT_EQ(f.row(), "41 42 start 28 E7");
}

// A job clocking CLOCK cannot make durable (a directory where the pending
// store belongs) is never announced as started or stopped: the failed
// screen with the write error; the row is still written from memory.
TEST(JobClockIdleRun, AJobClockingThatCannotBeKeptIsNotAnnounced) {
  for (int button : {1, 2}) {
    SCOPED_TRACE(button);
    JobIdle f(kJobs, 0);
    f.root.write_file(std::string(CLOCKING_PENDING_FILE) + "/in-the-way", "");
    start_job(f, button, "42#");
    f.key('#');
    EXPECT_TRUE(f.at_start());
    EXPECT_TRUE(f.shows("W317")) << f.texts();
    EXPECT_TRUE(f.shows("W128") && f.shows("W32")) << f.texts();
    EXPECT_FALSE(f.showed("W226") || f.showed("W227")) << f.texts();
    ASSERT_TRUE(f.committed(1));
    EXPECT_EQ(f.row(), button == 1 ? "41 42 start 28 E7" : "41 42 stop 28 E7");
  }
}

// The job number and the confirmation keyed on the simulated board.
TEST(JobClockIdleRun, KeysPressedOnTheBoard) {
  JobIdle f(kJobs, 0);
  f.button(2);
  f.card(1007);
  f.board_keys("42#");
  ASSERT_TRUE(f.shows("00042:Paint"));
  f.board_keys("#");
  ASSERT_TRUE(f.committed(1));
  EXPECT_EQ(f.row(), "41 42 stop 28 E7");
  EXPECT_TRUE(f.at_start());
}

// The idle wait itself has no time-out.
TEST(JobClockIdleRun, TheIdleWaitHasNoTimeOut) {
  JobIdle f(kJobs, 0);
  f.clear();
  f.elapse(120);
  for (int i = 0; i < 20; i++) f.step();
  EXPECT_EQ(f.vm->ip, f.start_ip);
  EXPECT_EQ(f.texts(), "");
  f.button(1);
  EXPECT_TRUE(f.shows("W12"));
}

// A card with a sequence of its own runs it, also before a button.
TEST(JobClockIdleRun, ACardWithItsOwnSequenceRunsIt) {
  JobIdle f(kJobs, 0);
  f.sql("insert into card(lcn, en, seqid) values (1070, 'E7', " +
        std::to_string(STATE_SEQUENCE_LIST_JOBS) + ");");
  f.card(1070);
  EXPECT_TRUE(f.shows("42 Paint"));
  EXPECT_FALSE(f.showed("W369"));
  EXPECT_EQ(f.rows(), 0);
}

// -256, choice 4: the card's employee, a job asked among two live ones, a
// stop at the moment shown.
TEST(JobTypedTimeRun, ChoiceFourTakesTheCardAndAsksTheJob) {
  Flow f(6);
  f.sql(kPeople);
  f.sql("insert into job(id, desc) values (42, 'Paint'), (44, 'Sand');");
  f.start(STATE_SEQUENCE_ADD_CLOCKING_JOB_JOBCLOCK);
  f.keys("***#");
  ASSERT_TRUE(f.shows("End Job Work?"));
  ASSERT_TRUE(f.shows("W12"));
  f.card(1007);
  ASSERT_TRUE(f.shows("W135"));
  f.keys("44#");
  ASSERT_TRUE(f.shows("Sand"));
  f.key('#');
  ASSERT_TRUE(f.until([&] { return f.at_op(OP_INPUT) && !f.reg_text(STATE_REG_SD).empty(); }));
  std::string date, time;
  for (char c : f.reg_text(STATE_REG_SC))
    if (c >= '0' && c <= '9') date += c;
  for (char c : f.reg_text(STATE_REG_SD))
    if (c >= '0' && c <= '9') time += c;
  f.keys(date);
  f.keys(time);
  ASSERT_TRUE(f.committed(1));
  EXPECT_EQ(f.text("select ty || ' ' || dt1 || ' ' || dt2 || ' ' || r || ' ' || en from clocking;"),
            "41 44 stop -1 E7");
  EXPECT_TRUE(f.until([&] { return f.at_default(); }));
}

// The list: live jobs two to a page in id order, paged on; '#' ends it
// like '*', and it ends by itself after 8 s.
TEST(JobListRun, PagesOnAndEndsOnHashOrAfterEightSeconds) {
  for (bool by_hash : {true, false}) {
    SCOPED_TRACE(by_hash);
    Flow f(6);
    f.sql("insert into job(id, desc) values (3, 'Gamma'), (1, 'Alpha'), (2, 'Beta'), (4, 'Gone');"
          "update job set deleted = 1700000000 where id = 4;");
    f.start(STATE_SEQUENCE_LIST_JOBS);
    ASSERT_TRUE(f.shows("1 Alpha"));
    EXPECT_TRUE(f.shows("2 Beta"));
    f.clear();
    f.key('0');
    ASSERT_TRUE(f.shows("3 Gamma"));
    EXPECT_TRUE(f.showed("2 Beta"));
    EXPECT_FALSE(f.showed("Gone"));
    EXPECT_FALSE(f.at_default());
    if (by_hash)
      f.key('#');
    else
      f.elapse(8);
    EXPECT_TRUE(f.until([&] { return f.at_default(); }));
  }
}

// -254 and -255 differ in the text, the final word and the lights; both
// write no employee even when the board's registers held one before.
TEST(JobStartEndRun, StartAndEndWriteTheJobWithoutAnEmployee) {
  const struct {
    int32_t seq;
    const char* dir;
    const char* done;
  } cases[] = {{STATE_SEQUENCE_START_NEW_JOB_JOBCLOCK, "start", "W229"},
               {STATE_SEQUENCE_END_JOB_JOBCLOCK, "stop", "W230"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    Flow f(6);
    f.sql(kPeople);
    f.sql(kJobs);
    snprintf(f.vm->reg->cen, sizeof f.vm->reg->cen, "E7");
    f.start(c.seq);
    ASSERT_TRUE(f.shows("W135"));
    f.keys("42#");
    ASSERT_TRUE(f.shows("00042:Paint"));
    // '*' at the confirmation asks for the job again.
    f.clear();
    f.key('*');
    ASSERT_TRUE(f.shows("W135"));
    f.keys("42#");
    f.key('#');
    ASSERT_TRUE(f.shows(c.done));
    EXPECT_TRUE(f.showed("00042"));
    ASSERT_TRUE(f.committed(1));
    EXPECT_EQ(f.text("select ty || ' ' || dt1 || ' ' || dt2 || ' ' || r || ' [' || en || ']' "
                     "from clocking;"),
              std::string("41 42 ") + c.dir + " -1 []");
    EXPECT_TRUE(f.until([&] { return f.at_default(); }));
  }
}

// '*' at the job number and the 10 s time-out cancel, writing nothing.
TEST(JobStartEndRun, StarAndTenSecondsCancel) {
  for (bool star : {true, false}) {
    SCOPED_TRACE(star);
    Flow f(6);
    f.sql(kJobs);
    f.start(STATE_SEQUENCE_END_JOB_JOBCLOCK);
    ASSERT_TRUE(f.shows("W135"));
    if (star) {
      f.key('*');
    } else {
      f.elapse(9);
      EXPECT_FALSE(f.showed("W31"));
      f.elapse(1);
    }
    EXPECT_TRUE(f.shows("W31"));
    EXPECT_TRUE(f.until([&] { return f.at_default(); }));
    EXPECT_EQ(f.rows(), 0);
  }
}

}  // namespace
