// One employee-day through the clocking queue: the worked example and
// its variants, checked on the stored hour row.
#include "tarrow_fixture.h"

using namespace tarrow_test;

namespace {

// One row of the table: SQL to run, clockings to insert, and the columns to compare afterwards.
// Columns not listed in want are not checked.
struct Case {
  const char* name;
  const char* setup;                          // SQL run before the load
  std::vector<std::pair<long long, int>> in;  // clockings (t, stat) on the day
  time_t day;
  std::vector<std::pair<const char*, long long>> want;
  const char* clockings;  // expected summary text (null: not checked)
  const char* desc;
};

// Monday midnight, so clockings read as seconds into the day: M + 28200 is 07:50 and M + 66600 is
// 18:30.
const long long M = kMon;

// In the worked example 07:50 becomes 07:45, so 07:45 to 18:30 is 38700 seconds, or 36900 after
// the 1800 of lunch. That splits into 900 before the shift, 28800 expected and 7200 overtime. The
// variance in hours9 is 28800 + 7200 - 28800 = 7200, without the early 900. With overtime capped
// at 3600 the other 3600 moves to hours10 and the variance stays. In the Saturday row 900 seconds
// are worked, so a lunch of 1800 can take no more than 900.
const Case kCases[] = {
    {"worked example", "", {{M + 28200, 1}, {M + 66600, 0}}, kMon,
     {{"hours1", 900}, {"hours2", 28800}, {"hours3", 7200}, {"hours9", 7200}, {"hours10", 0},
      {"lunch", 1800}, {"orlunch", -1}, {"awol", 0}, {"processed", 1}, {"runningtotal", 0}},
     "I- 7:45 O-18:30 ", "Monday"},
    {"overtime allowed one hour", "update empproc set monotmax = 3600;",
     {{M + 28200, 1}, {M + 66600, 0}}, kMon,
     {{"hours2", 28800}, {"hours3", 3600}, {"hours10", 3600}, {"hours9", 7200}}, nullptr,
     nullptr},
    {"IN without OUT ends with the shift", "", {{M + 28200, 1}}, kMon,
     {{"hours1", 900}, {"hours2", 28800}, {"hours3", 1800}, {"hours9", 1800}, {"awol", 0}},
     "I- 7:45 ", nullptr},
    {"IN without OUT and auto end off", "update empproc set autoendday = 0;", {{M + 28800, 1}},
     kMon, {{"hours1", 0}, {"hours2", 0}, {"hours3", 0}, {"hours9", -28800}}, nullptr, nullptr},
    {"07:53 rounds to 08:00", "", {{M + 28380, 1}, {M + 61200, 0}}, kMon,
     {{"hours1", 0}, {"hours2", 28800}, {"hours3", 1800}, {"hours9", 1800}}, "I- 8:00 O-17:00 ",
     nullptr},
    {"07:52:59 rounds to 07:45", "", {{M + 28379, 1}, {M + 61200, 0}}, kMon,
     {{"hours1", 900}}, "I- 7:45 O-17:00 ", nullptr},
    {"employee rounding 5", "update empproc set rounding = 5;", {{M + 28380, 1}, {M + 61200, 0}},
     kMon, {{"hours1", 300}}, "I- 7:55 O-17:00 ", nullptr},
    {"global rounding 0 beats the employee's", "update gloproc set rounding = 0; update empproc set rounding = 5;",
     {{M + 28380, 1}, {M + 61200, 0}}, kMon, {{"hours1", 420}}, "I- 7:53 O-17:00 ", nullptr},
    {"threshold clears a column after the variance", "update gloproc set threshold3 = 7201;",
     {{M + 28200, 1}, {M + 66600, 0}}, kMon, {{"hours3", 0}, {"hours9", 7200}}, nullptr, nullptr},
    {"repeated IN is rejected", "",
     {{M + 28800, 1}, {M + 29100, 1}, {M + 61200, 0}}, kMon,
     {{"hours2", 28800}, {"hours9", 1800}}, "I- 8:00 O-17:00 ", nullptr},
    {"leading OUT is rejected", "", {{M + 3600, 0}, {M + 28800, 1}, {M + 61200, 0}}, kMon,
     {{"hours1", 0}, {"hours2", 28800}}, "I- 8:00 O-17:00 ", nullptr},
    // A lone neither-direction clocking has no IN before it: no time at all.
    {"stat 2 alone adds nothing", "", {{M + 36000, 2}}, kMon,
     {{"hours1", 0}, {"hours2", 0}, {"hours3", 0}, {"hours10", 0}, {"hours9", -28800},
      {"awol", 0}, {"lunch", 0}},
     "", nullptr},
    // Saturday lunch longer than the time worked takes all of it.
    {"Saturday lunch takes the whole day category",
     "update empproc set satstart = 28800, satend = 61200, satlunch = 1800;",
     {{long(kSat) + 28800, 1}, {long(kSat) + 29700, 0}}, kSat,
     {{"hours4", 0}, {"lunch", 900}, {"hours9", 0}}, nullptr, "Saturday"},
    // Short day, overtime 2 smaller than the shortfall: the day gains
    // only what the overtime categories gave up.
    {"balancing with little overtime 2",
     "update empproc set monexpected = 36000, monotmax = 3600;",
     {{M + 28800, 1}, {M + 68400, 0}}, kMon,
     {{"hours2", 36000}, {"hours3", 1800}, {"hours10", 0}, {"hours9", 1800}}, nullptr, nullptr},
    {"ty 85 counts, ty 5 does not", "", {{M + 28800, 1}, {M + 61200, 0}}, kMon,
     {{"hours2", 28800}}, nullptr, nullptr},
};

TEST(Calc, WorkedExampleAndVariants) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new World for each row keeps rules and hour rows of one case out of the next.
    World w;
    // Must run before proc_load, which reads the rules that the setup changes.
    w.exec(c.setup);
    std::vector<long long> ids;
    for (auto [t, stat] : c.in) ids.push_back(w.clocking(t, stat));
    // This row is picked by the start of its name; renaming it would silently drop the extra
    // steps.
    if (std::string(c.name).rfind("ty 85", 0) == 0) {
      w.exec("update clocking set ty = 85;");
      // Inserted after the update, so it keeps type 5. It is an OUT at 08:20; if it counted,
      // hours2 would fall far short of 28800. Its id is not collected, so its pr flag is not
      // checked.
      w.clocking(M + 30000, 0, "1001", "5");  // not attendance: would end the day early
    }
    // A failed ASSERT leaves the whole test, so the remaining rows are not run.
    ASSERT_EQ(proc_load(w.db, 1), 0);
    w.drain_clockings();
    for (auto [col, v] : c.want) EXPECT_EQ(w.hour(col, c.day), v) << col;
    // Null skips the check, while an empty string demands an empty summary, as in the lone stat 2
    // case.
    if (c.clockings) {
      EXPECT_EQ(w.hour_text("clockings", c.day), c.clockings);
    }
    if (c.desc) {
      EXPECT_EQ(w.hour_text("\"desc\"", c.day), c.desc);
    }
    // Rejected clockings are included: a repeated IN or a leading OUT must be marked processed
    // too.
    for (long long id : ids)
      EXPECT_EQ(w.num("select pr from clocking where id = " + std::to_string(id)), 1);
    // The clockings of a day share one hour row; a second row would mean that recomputing adds
    // instead of replacing.
    EXPECT_EQ(w.num("select count(*) from hour;"), 1);
  }
}

TEST(Calc, WorkedExampleTexts) {
  World w;
  w.clocking(M + 28200, 1);
  w.clocking(M + 66600, 0);
  ASSERT_EQ(proc_load(w.db, 1), 0);
  w.drain_clockings();
  EXPECT_EQ(w.hour("date", kMon), kMon);
  // This text shows the shift from the rules, 8:00 to 17:00, and not the clocked 7:45 and 18:30.
  EXPECT_EQ(w.hour_text("expected", kMon), "I- 8:00 O-17:00 L- 0:30");
}

// Like Case, but without clockings or a day: the test computes Monday for each row.
struct DayCase {
  const char* name;
  const char* setup;
  std::vector<std::pair<const char*, long long>> want;
  const char* desc;
};

// Days without clockings, computed directly.
TEST(Calc, DaysWithoutClockings) {
  // The literal times are Monday's: 1704067200 is midnight, 1704069000 is 00:30, and the afternoon
  // leave runs from 13:00 to 17:00. Half a day of leave is 50 percent of 28800, so hours7 gets
  // 14400; being flexi, it leaves the variance at the full -28800. Of the two holidays the one
  // with id 7 wins although it is inserted first, so the id decides and not the order of
  // insertion.
  const DayCase cases[] = {
      {"absent", "", {{"awol", 1}, {"hours9", -28800}, {"hours2", 0}}, "Monday"},
      {"holiday", "insert into holiday (date, \"desc\") values (1704067200, 'New Year');",
       {{"awol", 0}, {"hours6", 28800}, {"hours9", 0}}, "New Year"},
      {"holiday at 00:30 never matches",
       "insert into holiday (date, \"desc\") values (1704069000, 'Late');",
       {{"awol", 1}, {"hours6", 0}}, "Monday"},
      {"later of two holidays wins",
       "insert into holiday (id, date, \"desc\") values (7, 1704067200, 'Second');"
       "insert into holiday (id, date, \"desc\") values (3, 1704067200, 'First');",
       {{"hours6", 28800}}, "Second"},
      {"half day of flexi leave",
       "insert into leavetype (id, \"desc\", paid, flexi, cat) values (3, 'Flexi leave', 1, 1, 7);"
       "insert into leave (en, fromdate, todate, partial, type) values ('1001', 1704067200, "
       "1704067200, 50, 3);",
       {{"awol", 0}, {"hours7", 14400}, {"hours9", -28800}}, "Flexi leave"},
      {"unknown leave type is paid, category 7",
       "insert into leave (en, fromdate, todate, partial, type) values ('1001', 1704067200, "
       "1704067200, 100, 42);",
       {{"awol", 0}, {"hours7", 28800}, {"hours9", 0}}, ""},
      {"afternoon leave does not cover the day",
       "insert into leave (en, fromdate, todate, partial, type) values ('1001', 1704114000, "
       "1704128400, 100, 42);",
       {{"awol", 1}, {"hours7", 0}}, "Monday"},
      {"soft-deleted leave is left out",
       "insert into leave (en, fromdate, todate, partial, type, sdel) values ('1001', "
       "1704067200, 1704067200, 100, 42, 5);",
       {{"awol", 1}}, "Monday"},
  };
  for (const DayCase& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.exec(c.setup);
    ASSERT_EQ(proc_load(w.db, 1), 0);
    // The time passed is 11:06:40, yet the row is read back under midnight: any moment within the
    // day has to lead to the same hour row.
    EXPECT_EQ(proc_process(w.db, const_cast<char*>("1001"), kMon + 40000), 0);
    for (auto [col, v] : c.want) EXPECT_EQ(w.hour(col, kMon), v) << col;
    // Unlike in Case, desc is compared for each row, so the unknown leave type must yield an empty
    // text.
    EXPECT_EQ(w.hour_text("\"desc\"", kMon), c.desc);
    EXPECT_EQ(w.hour_text("clockings", kMon), "");
  }
}

}  // namespace
