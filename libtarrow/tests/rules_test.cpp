// Time and text functions, the global and weekly rules, and the
// processing window of a day.
#include "tarrow_fixture.h"

using namespace tarrow_test;

namespace {

// Checks the helpers for time and text, then how global, weekly and daily rules are read from the
// database. Rules are changed by SQL before the library reads them, and read_get_emp leaves its
// result in the shared gdayrules and gemprules. Records filled by rules_read_emp and
// rules_read_glo hold strings that the tests free at the end. The expected values cover rows that
// are live, deleted or absent, and fields that are NULL or negative.
TEST(Util, TimeAndText) {
  EXPECT_EQ(datepart(1704095400), 1704067200);
  // Days count from Sunday = 0, and 1 January 1970 was a Thursday.
  EXPECT_EQ(dayofweek(0), 4);
  EXPECT_EQ(timeofday(0), 0);
  EXPECT_EQ(dayofweek(kMon), 1);
  EXPECT_EQ(dayofweek(kSat + 86400), 0);
  char buf[8];
  memset(buf, '#', sizeof buf);
  timetotext(buf, 27900);
  // The sixth character is still the filler, which shows that nothing is written past the five; an
  // hour below 10 gets a leading space.
  EXPECT_EQ(std::string(buf, 6), " 7:45#");  // five characters, no terminator
  timetotext(buf, kMon + 66600);
  EXPECT_EQ(std::string(buf, 5), "18:30");
  EXPECT_EQ(safestrcmp(nullptr, nullptr), 0);
  // A null pointer and an empty text count as different.
  EXPECT_EQ(safestrcmp(nullptr, ""), 1);
  EXPECT_EQ(safestrcmp("a", "a"), 0);
  char* s = strcpycalloc(nullptr, "abc");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "abc");
  EXPECT_EQ(strcpycalloc(s, nullptr), nullptr);  // frees the old copy
}

TEST(Util, LocalTimeComesFromTheHostClock) {
  testkit::FakeClock clock(kMon);
  set_tz("UTC");
  EXPECT_EQ(clocktime(), kMon);
  set_tz("Europe/Berlin");
  // Berlin is one hour ahead of UTC in January, and clocktime returns the local time as seconds.
  EXPECT_EQ(clocktime(), kMon + 3600);
  // TZ belongs to the whole process, so it is put back for the tests that follow.
  set_tz("UTC");
}

struct Window {
  const char* name;
  const char* setup;
  time_t day;
  long long from, to;
};

TEST(Rules, ProcessingWindows) {
  // Around a shift the window is 24 hours wide with the shift in its middle: 08:00-17:00 leaves 15
  // hours, half of which is 27000 s, so it runs from 28800 - 27000 = 1800 to 61200 + 27000 =
  // 88200. Without a shift it ends at midnight, and after a night shift it starts where that shift
  // ended, at 06:00.
  const Window cases[] = {
      {"08:00-17:00", "", kMon, kMon + 1800, kMon + 88200},
      {"22:00-06:00", "update empproc set monstart = 79200, monend = 21600;", kMon, kMon + 50400,
       kMon + 136800},
      {"no empproc row", "delete from empproc;", kMon, kMon, kMon + 86400},
      {"no shift after a night shift",
       "update empproc set monstart = 79200, monend = 21600, tuestart = 0, tueend = 0;", kTue,
       kTue + 21600, kTue + 86400},
      {"deleted empproc row counts as none", "update empproc set deleted = 5;", kMon, kMon,
       kMon + 86400},
  };
  for (const Window& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database and a reset library, because the setup changes the weekly
    // rules.
    World w;
    w.exec(c.setup);
    ASSERT_EQ(read_get_emp(w.db, const_cast<char*>("1001"), c.day + 40000, gdayrules, gemprules),
              0);
    EXPECT_EQ(gdayrules->from, c.from);
    EXPECT_EQ(gdayrules->to, c.to);
  }
}

TEST(Rules, WeeklyRulesReadAndClamped) {
  World w;
  w.exec("update empproc set monlunch = -5, monotmax = -1, tuestart = NULL, tueend = NULL, "
         "tueotmax = NULL;");
  emprules_type e{};
  ASSERT_EQ(rules_read_emp(w.db, const_cast<char*>("1001"), &e), 0);
  EXPECT_STREQ(e.en, "1001");
  // A negative lunch reads as 0, but a negative overtime limit reads as a whole day; NULL reads as
  // 0 in both the times and the limit.
  EXPECT_EQ(e.monlunch, 0);
  EXPECT_EQ(e.monotmax, 86400);
  EXPECT_EQ(e.tuestart, 0);
  EXPECT_EQ(e.tueend, 0);
  EXPECT_EQ(e.tueotmax, 0);
  EXPECT_EQ(e.fri_end, 61200);
  EXPECT_EQ(e.rounding, -1);
  // Unknown employee: the no-row values; a quote in the number is data.
  ASSERT_EQ(rules_read_emp(w.db, const_cast<char*>("x' or '1'='1"), &e), 0);
  // Had the quote ended the text, the condition would have matched 1001 and given its 28800.
  EXPECT_EQ(e.monstart, 0);
  EXPECT_EQ(e.monend, 86400);
  EXPECT_EQ(e.monotmax, 86400);
  EXPECT_EQ(e.balancing, 0);
  free(e.en);
}

TEST(Rules, GlobalRules) {
  World w;
  glorules_type g{};
  ASSERT_EQ(rules_read_glo(w.db, &g), 0);
  EXPECT_EQ(g.autoproc, 1);
  EXPECT_EQ(g.normalcat, 2);
  // The fixture stores kMon, and it is read as that midnight plus one second. The same holds
  // below, where a clocking at kMon + 500 also gives kMon + 1.
  EXPECT_EQ(g.lastdate, kMon + 1);
  EXPECT_STREQ(g.wednesday, "Wednesday");
  // No live row: defaults, processing untouched, lastdate from the first
  // clocking after 2008 (the lowest time, not the first row).
  w.exec("update gloproc set deleted = 1, rounding = 3;");
  w.clocking(kTue + 500, 1);
  w.clocking(kMon + 500, 1);
  // This time lies in 2004, so it is passed over although it is the lowest.
  w.clocking(1100000000, 1);
  // No default would give 7, so finding it again shows that the field was not written.
  g.autoproc = 7;
  ASSERT_EQ(rules_read_glo(w.db, &g), 0);
  EXPECT_EQ(g.autoproc, 7);
  EXPECT_EQ(g.rounding, 15);
  EXPECT_EQ(g.lastdate, kMon + 1);
  EXPECT_STREQ(g.sunday, "Sunday");
  // A live row with lastdate 0 reads as 1.
  w.exec("insert into gloproc (autoproc, lastdate, monday) values (1, 0, 'Mo');");
  ASSERT_EQ(rules_read_glo(w.db, &g), 0);
  EXPECT_EQ(g.lastdate, 1);
  EXPECT_STREQ(g.monday, "Mo");
  ASSERT_EQ(rules_write_lastdate(w.db, kWed + 1), 0);
  // The update reaches both rows, the deleted one included.
  EXPECT_EQ(w.num("select count(*) from gloproc where lastdate = " + std::to_string(kWed + 1)),
            2);
  for (char* s : {g.sunday, g.monday, g.tuesday, g.wednesday, g.thursday, g.friday, g.saturday})
    free(s);
}

TEST(Rules, LunchOverrideOfTheDay) {
  World w;
  w.exec("insert into hour (en, date, orlunch) values ('1001', " + std::to_string(kMon) +
         ", 2700);");
  w.exec("insert into hour (en, date, orlunch) values ('1001', " + std::to_string(kTue) +
         ", -1);");
  ASSERT_EQ(read_get_emp(w.db, const_cast<char*>("1001"), kMon + 100, gdayrules, gemprules), 0);
  EXPECT_EQ(gdayrules->lunch, 2700);
  ASSERT_EQ(read_get_emp(w.db, const_cast<char*>("1001"), kTue + 100, gdayrules, gemprules), 0);
  // An override of -1 means none, so the 1800 of the weekly rules applies.
  EXPECT_EQ(gdayrules->lunch, 1800);
}

}  // namespace
