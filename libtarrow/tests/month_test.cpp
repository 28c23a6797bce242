// A month of six employees through the host's rounds: the hour rows must
// stay exactly those in month_hours.golden (written by the library before
// its reads were cached).  ATTN_WRITE_GOLDEN=1 writes the file afresh.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "tarrow_fixture.h"

using namespace tarrow_test;

namespace {

// Builds a month of clockings, a holiday and leave for six employees, lets the library work
// through it, and compares the resulting hour rows with a stored text. Input goes in through the
// fixture's connection in one transaction, which must be committed before the library starts on
// w.db. The rounds then call the queues in turn until one round finds no work and changes no row.
// dump_hours turns the table into text with a fixed order, so that equal data gives equal text.
constexpr long long kDay = 86400;

// Clock times of one day by pattern: a normal day, late, overtime, no
// OUT, half a day, absent, a repeated IN.
std::vector<std::pair<long long, int>> day_pattern(int p_kind) {
  // Each pair is seconds since midnight and the direction, 1 for IN and 0 for OUT. Kind 0 is 07:58
  // to 12:00 and 12:30 to 17:05; kind 6 falls to the default.
  switch (p_kind) {
    case 0: return {{28680, 1}, {43200, 0}, {45000, 1}, {61500, 0}};
    case 1: return {{30000, 1}, {61200, 0}};
    case 2: return {{28800, 1}, {70200, 0}};
    case 3: return {{28800, 1}};
    case 4: return {{27900, 1}, {43200, 0}};
    case 5: return {};
    default: return {{28800, 1}, {28860, 1}, {61200, 0}};
  }
}

std::string dump_hours(const std::string& p_db) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(p_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string out;
  // The sort order makes the text independent of the order in which rows were written; id only
  // breaks ties between rows of the same employee and day.
  sqlite3_exec(db, "select * from hour order by en, date, id;",
               [](void* p_out, int p_n, char** p_values, char** p_names) {
                 std::string& o = *static_cast<std::string*>(p_out);
                 for (int i = 0; i < p_n; i++) {
                   // Ids follow the order of insertion, so a harmless change of processing order
                   // would otherwise alter the text.
                   if (std::string(p_names[i]) == "id") continue;
                   o += std::string(p_names[i]) + "=" + (p_values[i] ? p_values[i] : "NULL") + " ";
                 }
                 o += "\n";
                 // Any value but 0 would make sqlite3_exec stop after this row.
                 return 0;
               },
               &out, nullptr);
  sqlite3_close(db);
  return out;
}

TEST(Month, HourRowsOfAMonthStayTheSame) {
  World w;
  w.exec("update gloproc set runningtotals = 1;");
  for (int e = 2; e <= 6; e++) w.add_employee(std::to_string(1000 + e));
  w.exec("begin;");
  for (int e = 1; e <= 6; e++) {
    std::string en = std::to_string(1000 + e);
    for (int d = 0; d < 31; d++) {
      long long day = kMon + d * kDay;
      int wd = dayofweek(day);
      // Sundays are free, and Saturday is worked by 1003 alone, from 09:00 to 13:00.
      if (wd == 0 || (wd == 6 && e != 3)) continue;
      // Both the pattern and the week repeat after seven days, so an employee keeps one pattern
      // per weekday: 1001 has kind 1 on Mondays (d = 0, 7, 14), while 1002 has kind 2.
      auto times = wd == 6 ? std::vector<std::pair<long long, int>>{{32400, 1}, {46800, 0}}
                           : day_pattern((e + d) % 7);
      for (const auto& [t, stat] : times) w.clocking(day + t, stat, en);
    }
  }
  w.exec("insert into holiday (id, date, desc, deleted) values (1, " + std::to_string(kMon + 14 * kDay) +
         ", 'Founders day', 0), (2, " + std::to_string(kMon + 21 * kDay) + ", 'Gone', 1);");
  w.exec("insert into leavetype (id, desc, paid, flexi, cat, deleted) values "
         "(10, 'Training', 1, 0, 8, 0), (11, 'Flexi day', 1, 1, 7, 0);");
  w.exec("insert into leave (en, fromdate, todate, partial, type, processed) values "
         "('1002', " + std::to_string(kMon + 9 * kDay) + ", " + std::to_string(kMon + 9 * kDay + 86399) +
         ", 100, 10, 0), ('1004', " + std::to_string(kMon + 16 * kDay) + ", " +
         std::to_string(kMon + 16 * kDay + 86399) + ", 50, 11, 0), ('1005', " +
         std::to_string(kMon + 23 * kDay) + ", " + std::to_string(kMon + 25 * kDay + 86399) +
         ", 100, 2, 0);");
  w.exec("commit;");
  // Noon on 1 February, so that all 31 days of clockings lie in the past.
  testkit::FakeClock clock(kMon + 31 * kDay + 43200);
  ASSERT_EQ(proc_load(w.db, 1), 0);
  hour_type hour{};
  leave_type leave{};
  int rounds = 0;
  for (bool busy = true; busy && rounds < 1000; rounds++) {
    int before = sqlite3_total_changes(w.db);
    proc_waiting_clocking(w.db, &w.rec);
    busy = proc_waiting_hour(w.db, &hour) == 1;
    // The call stands left of || so that it runs even when busy is already true; the other way
    // round it would be skipped.
    busy = proc_waiting_leave(w.db, &leave) == 1 || busy;
    proc_waiting_emp(w.db);
    busy = proc_waiting_emp_direction(w.db, 0) == 1 || busy;
    // Some results above are not looked at, so a change in the row count of w.db also asks for
    // another round.
    busy = busy || sqlite3_total_changes(w.db) != before;
  }
  free(hour.en);
  free(leave.en);
  EXPECT_LT(rounds, 1000);
  EXPECT_EQ(w.num("select count(*) from clocking where pr = 0;"), 0);
  EXPECT_EQ(w.num("select count(*) from leave where processed = 0;"), 0);

  std::string golden = testkit::source_dir() + "/libtarrow/tests/month_hours.golden";
  std::string got = dump_hours(w.root_.path("/var/local/data/clock.db"));
  // The text is written before it is read back below, so a run with the variable set compares the
  // dump with itself.
  if (const char* write = getenv("ATTN_WRITE_GOLDEN"); write && std::string(write) == "1")
    std::ofstream(golden) << got;
  std::stringstream want;
  want << std::ifstream(golden).rdbuf();
  // At least 169 rows must be there, so an empty dump cannot pass by matching an empty or missing
  // golden text.
  EXPECT_GT(std::count(got.begin(), got.end(), '\n'), 6 * 28);
  EXPECT_EQ(got, want.str());
}

}  // namespace
