// Who may use a protected function: the supervisor and administrator
// authorisation on the real interpreter with a simulated board and a real
// database file, one row per kind of card and count, and the reader-reset
// card's setting at that prompt.  Then the rights changes that would leave
// nobody with a right, as -435 and -401 show them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include <functional>
#include <string>

#include "clock_main.h"
#include "gen_fixture.h"
#include "platform/log.h"
#include "sqlbits_settings.h"
#include "state_ins_wait.h"
#include "state_loader.h"
#include "testkit/testkit.h"

namespace {

constexpr int32_t kTypeDelCard = 19;
constexpr int32_t kTypeEmpRights = 47;

// Employees: S1 supervisor, A1 administrator only, P1 neither (also
// holding 3168813 and 4242), X1 expired supervisor, D1 deleted supervisor,
// S2 a supervisor whose card must be shown (cnv 5); card 5006 has no
// holder.  p_exdate is the expiry of the live ones ("NULL" as a PC may
// write it).
std::string employees(const std::string& p_exdate = "0") {
  long long past = (long long)time(nullptr) - 100;
  return "insert into emp (en, enint, dn, su, admin, exdate, deleted) values "
         "('S1', 1, 'Sue', 1, 0, " + p_exdate + ", 0), ('A1', 2, 'Al', 0, 1, " + p_exdate + ", 0),"
         "('P1', 3, 'Pat', 0, 0, " + p_exdate + ", 0), ('X1', 4, 'Xan', 1, 1, " + std::to_string(past) +
         ", 0), ('D1', 5, 'Dee', 1, 1, 0, 7), ('S2', 6, 'Sam', 1, 0, " + p_exdate + ", 0);"
         "insert into card (lcn, en, cnv) values (5001, 'S1', 0), (5002, 'A1', 0), (5003, 'P1', 0),"
         "(5004, 'X1', 0), (5005, 'D1', 0), (5006, '', 0), (5007, 'S2', 5), (3168813, 'P1', 0),"
         "(4242, 'P1', 0);";
}

struct Auth : gent::Board {
  testkit::LogCapture log;
  int saved_debug = gLog_Debug;

  explicit Auth(const char* p_reset_card = nullptr) {
    state_set_sequence_time_scale(0.25);
    clock_set_time_scale(0.05);  // the reader power cycle
    gLog_Debug = 1;              // its lines show that it ran
    if (p_reset_card)
      setenv(STATE_READER_RESET_CARD_ENV, p_reset_card, 1);
    else
      unsetenv(STATE_READER_RESET_CARD_ENV);
    state_reader_reset_card_reload();
    root.write_file("/sys/class/gpio/pioC29/value", "1\n");
  }
  ~Auth() {
    state_set_sequence_time_scale(1.0);
    clock_set_time_scale(1.0);
    gLog_Debug = saved_debug;
    unsetenv(STATE_READER_RESET_CARD_ENV);
    state_reader_reset_card_reload();
  }
  // The protected function runs until it ends (back to no sequence).
  bool ended() {
    return run_until([&] { return vm->code == nullptr; }, 8000);
  }
  long long rows(int32_t p_type) {
    return value("select count(*) from clocking where ty = " + std::to_string(p_type));
  }
  // The authoriser's row, committed by the writer thread.
  bool row_of(int32_t p_type, const std::string& p_en) {
    return testkit::wait_for([&] {
      return value("select count(*) from clocking where ty = " + std::to_string(p_type) + " and en = '" +
                   p_en + "'") == 1;
    }, 5000);
  }
  bool screen_has(const std::string& p_text) {
    for (const auto& s : shown())
      if (s.find(p_text) != std::string::npos) return true;
    return false;
  }
};

// The refusal's three lines: word 99, word 192 with the card number, and
// word 110 (supervisor) or 108 (administrator).
bool refusal(Auth& b, uint32_t p_card, bool p_admin) {
  return b.screen_has("W99") && b.screen_has("W192" + std::to_string(p_card)) &&
         b.screen_has(p_admin ? "W108" : "W110");
}

enum class Counts { kCounted, kFailedAfterEmpty, kNone };

struct Row {
  const char* name;
  std::string setup;  // SQL before counting
  Counts counts;
  int32_t sequence;
  uint32_t card;      // 0: the key '*'
  int32_t data_type;
  bool asked;         // the prompt is shown (employees are counted)
  bool passes;
  const char* after;  // a word of the screen that follows
  std::string holder; // the authoriser's row
  int log_lines;      // "passes as" lines of a right given by a count of 0
};

void run_row(const Row& c) {
  SCOPED_TRACE(c.name);
  Auth b;
  if (c.counts == Counts::kNone) {
    // A machine without a database keeps its counts unknown.
    vindle_db_kill(&b.us->gd->db);
  } else if (c.counts == Counts::kFailedAfterEmpty) {
    sqlbits_count_admin(b.vm);
    ASSERT_EQ(b.us->gd->EmpCount, 0);
    b.sql(c.setup);
    testkit::Db other(b.dbpath);
    other.exec("begin exclusive");
    sqlbits_count_admin(b.vm);
    other.exec("rollback");
  } else {
    b.sql(c.setup);
    sqlbits_count_admin(b.vm);
  }
  b.log.clear();
  b.generate(c.sequence);
  bool admin = c.sequence == STATE_SEQUENCE_EMP_RIGHTS;
  if (!c.asked) {
    // Nothing asked: the function's own first screen at once.
    ASSERT_TRUE(b.run_until([&] { return b.screen_has(c.after); })) << c.name;
    EXPECT_FALSE(b.screen_has("W93"));
    EXPECT_EQ(b.rows(admin ? kTypeEmpRights : kTypeDelCard), 0);
    return;
  }
  ASSERT_TRUE(b.showed("W93"));
  ASSERT_TRUE(b.showed(admin ? "W48" : "W49"));
  b.sim.clear_log();
  if (c.card == 0) {
    b.key('*');
  } else {
    state_process_new_card(b.vm, c.card, 1, c.data_type);
    b.settle();
  }
  if (c.passes) {
    ASSERT_TRUE(b.showed(admin ? "W50" : "W51")) << c.name;
    EXPECT_TRUE(b.run_until([&] { return b.screen_has(c.after); })) << "the function goes on";
    EXPECT_TRUE(b.row_of(admin ? kTypeEmpRights : kTypeDelCard, c.holder));
    EXPECT_EQ(b.log.count("passes as"), c.log_lines);
    return;
  }
  ASSERT_TRUE(b.ended());
  EXPECT_TRUE(b.screen_has(c.after)) << c.name;
  EXPECT_FALSE(b.screen_has(admin ? "W50" : "W51"));
  EXPECT_TRUE(b.screen_has("W31")) << "the cancel screen";
  if (c.card == 0) {
    EXPECT_FALSE(b.screen_has("W99")) << "no card: no refusal";
  } else if (c.data_type != STATE_DATA_TYPE_2) {
    EXPECT_TRUE(refusal(b, c.card, admin));
  }
  if (b.us->gd->db) {
    EXPECT_EQ(b.rows(admin ? kTypeEmpRights : kTypeDelCard), 0);
  }
  EXPECT_EQ(b.log.count("passes as"), c.log_lines);
}

// Which functions ask for a card, and whose: the prompt's word 49
// (supervisor) or 48 (administrator) as generated, with strict enrolment
// off and on.
TEST(Authorisation, WhoIsAskedPerFunction) {
  enum Asks { kNone, kSupervisor, kAdministrator };
  const struct {
    int32_t number;
    Asks asks;
  } cases[] = {{STATE_SEQUENCE_MENU, kNone},
               {STATE_SEQUENCE_SHOW_IP, kNone},
               {STATE_SEQUENCE_SHOW_EMPLOYEE_LIST, kNone},
               {STATE_SEQUENCE_SHOW_EMPLOYEE_DETAILS, kNone},
               {STATE_SEQUENCE_SHOW_EMPLOYEE_DETAILS_PART2, kNone},
               {STATE_SEQUENCE_ADD_CARD, kSupervisor},
               {STATE_SEQUENCE_DEL_CARD, kSupervisor},
               {STATE_SEQUENCE_ADD_FINGER_TO_CARD, kSupervisor},
               {STATE_SEQUENCE_ADD_FINGER_TO_CARD_STRICT, kSupervisor},
               {STATE_SEQUENCE_DEL_EMPLOYEE, kSupervisor},
               {STATE_SEQUENCE_EMP_DEPT, kSupervisor},
               {STATE_SEQUENCE_USB_EXPORT_CSV, kSupervisor},
               {STATE_SEQUENCE_EMP_RIGHTS, kAdministrator},
               {STATE_SEQUENCE_USB_IMPORT_EXPORT, kAdministrator},
               {STATE_SEQUENCE_USB_IMPORT_EXPORT_2, kAdministrator}};
  gent::Board b;
  b.root.write_file("/usr/local/bin/ipnotify", "#!/bin/sh\nexit 0\n", 0755);
  for (int strict : {0, 1}) {
    b.us->gd->strictFPEnroll = strict;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.number) + " strict " + std::to_string(strict));
      ASSERT_EQ(state_generate_sequence(b.vm, c.number), 0);
      std::string t = gent::texts(gent::listing(b.vm));
      bool prompt = t.find("|W93|") != std::string::npos;
      bool su = t.find("|W49|") != std::string::npos, admin = t.find("|W48|") != std::string::npos;
      // -300 with strict enrolment only shows its notice.
      Asks want = strict && c.number == STATE_SEQUENCE_ADD_CARD ? kNone : c.asks;
      EXPECT_EQ(prompt, want != kNone);
      EXPECT_EQ(su, want == kSupervisor);
      EXPECT_EQ(admin, want == kAdministrator);
    }
  }
}

TEST(Authorisation, WhoPassesTheSupervisorAndAdministratorPrompt) {
  const int32_t su = STATE_SEQUENCE_DEL_CARD, ad = STATE_SEQUENCE_EMP_RIGHTS;
  const std::string all = employees(), nulls = employees("NULL");
  const std::string plain_only = "insert into emp (en, enint, dn) values ('P1', 3, 'Pat');"
                                 "insert into card (lcn, en) values (5003, 'P1');";
  const std::string no_admin = "insert into emp (en, enint, dn, su) values ('P1', 3, 'Pat', 0), ('S1', 1, 'Sue', 1);"
                               "insert into card (lcn, en) values (5003, 'P1'), (5001, 'S1');";
  const Row rows[] = {
      {"no employees", "", Counts::kCounted, su, 0, 0, false, false, "W12", "", 0},
      {"no database", "", Counts::kNone, su, 5001, 0, true, false, "W99", "", 0},
      {"failed count after none", all, Counts::kFailedAfterEmpty, su, 5003, 0, true, false, "W99", "", 0},
      {"no supervisor", plain_only, Counts::kCounted, su, 5003, 0, true, true, "W12", "P1", 1},
      {"no administrator", no_admin, Counts::kCounted, ad, 5003, 0, true, true, "W62", "P1", 1},
      {"supervisor", all, Counts::kCounted, su, 5001, 0, true, true, "W12", "S1", 0},
      {"NULL exdate, plain", nulls, Counts::kCounted, su, 5003, 0, true, false, "W99", "", 0},
      {"NULL exdate, supervisor", nulls, Counts::kCounted, su, 5001, 0, true, true, "W12", "S1", 0},
      {"expired", all, Counts::kCounted, su, 5004, 0, true, false, "W1925004", "", 0},
      {"not live: deleted holder", all, Counts::kCounted, su, 5005, 0, true, false, "W1925005", "", 0},
      {"not live: no holder", all, Counts::kCounted, su, 5006, 0, true, false, "W1925006", "", 0},
      {"unknown card", all, Counts::kCounted, su, 7777, 0, true, false, "W1927777", "", 0},
      {"no right", all, Counts::kCounted, su, 5003, 0, true, false, "W1925003", "", 0},
      {"supervisor at an administrator's function", all, Counts::kCounted, ad, 5001, 0, true, false, "W108", "", 0},
      {"administrator as supervisor", all, Counts::kCounted, su, 5002, 0, true, true, "W12", "A1", 0},
      {"administrator", all, Counts::kCounted, ad, 5002, 0, true, true, "W62", "A1", 0},
      {"cnv 5 from the board", all, Counts::kCounted, su, 5007, STATE_DATA_TYPE_2, true, false, "W357", "", 0},
      {"cnv 5 with the card", all, Counts::kCounted, su, 5007, 0, true, true, "W12", "S2", 0},
      {"star", all, Counts::kCounted, su, 0, 0, true, false, "W31", "", 0},
  };
  for (const Row& r : rows) run_row(r);
}

// The refusal screen itself, line by line, and the error screen of a
// number passed from the board where the card must be shown.
TEST(Authorisation, RefusalAndErrorScreens) {
  for (bool admin : {false, true}) {
    SCOPED_TRACE(admin);
    Auth b;
    b.sql(employees());
    sqlbits_count_admin(b.vm);
    b.generate(admin ? STATE_SEQUENCE_EMP_RIGHTS : STATE_SEQUENCE_DEL_CARD);
    ASSERT_TRUE(b.showed("W93"));
    b.card(5003);
    ASSERT_TRUE(b.ended());
    EXPECT_TRUE(refusal(b, 5003, admin));
  }
  Auth b;
  b.sql(employees());
  sqlbits_count_admin(b.vm);
  b.generate(STATE_SEQUENCE_DEL_CARD);
  ASSERT_TRUE(b.showed("W93"));
  b.sim.clear_log();
  state_process_new_card(b.vm, 5007, 1, STATE_DATA_TYPE_2);
  b.settle();
  ASSERT_TRUE(b.ended());
  EXPECT_EQ(b.vm->reg->err, STATE_ERROR_VERIFY_NOT_POSSIBLE);
  EXPECT_TRUE(b.screen_has("W99") && b.screen_has("W357") && b.screen_has("W31"));
  EXPECT_FALSE(b.screen_has("W192"));
}

// Counts before any count, after a failed one, and with NULL expiries.
TEST(Authorisation, CountsAreUnknownUntilReadAndNullIsNoExpiry) {
  Auth b;
  EXPECT_EQ(b.us->gd->EmpCount, -1);
  EXPECT_EQ(b.us->gd->SuCount, -1);
  EXPECT_EQ(b.us->gd->AdminCount, -1);
  b.sql(employees("NULL"));
  sqlbits_count_admin(b.vm);
  EXPECT_EQ(b.us->gd->EmpCount, 4);  // S1, A1, P1, S2
  EXPECT_EQ(b.us->gd->SuCount, 2);
  EXPECT_EQ(b.us->gd->AdminCount, 1);
  b.sql("delete from emp;");
  sqlbits_count_admin(b.vm);
  EXPECT_EQ(b.us->gd->EmpCount, 0);
  testkit::Db other(b.dbpath);
  other.exec("begin exclusive");
  sqlbits_count_admin(b.vm);
  other.exec("rollback");
  EXPECT_EQ(b.us->gd->EmpCount, -1);
  EXPECT_EQ(b.us->gd->SuCount, -1);
  EXPECT_EQ(b.us->gd->AdminCount, -1);
}

// The reader-reset card at the prompt: only a valid setting names it, an
// invalid one switches it off with one line, and it grants no right.
TEST(Authorisation, ReaderResetCardSettingAtThePrompt) {
  struct Case {
    const char* setting;  // nullptr: unset
    uint32_t card;
    bool cycles;
    bool passes;
    int off_lines;
  } cases[] = {
      {nullptr, 3168813, true, false, 0},
      {"4242", 3168813, false, false, 0},
      {"4242", 4242, true, false, 0},
      {"12x", 3168813, false, false, 1},
      {"", 3168813, false, false, 1},
      {"4294967296", 3168813, false, false, 1},
      {"0", 3168813, false, false, 0},
      {"5001", 5001, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") + " " + std::to_string(c.card));
    Auth b(c.setting);
    b.sql(employees());
    sqlbits_count_admin(b.vm);
    b.generate(STATE_SEQUENCE_DEL_CARD);
    ASSERT_TRUE(b.showed("W93"));
    b.card(c.card);
    if (c.passes) {
      EXPECT_TRUE(b.showed("W51"));
      EXPECT_TRUE(b.row_of(kTypeDelCard, "S1"));
    } else {
      ASSERT_TRUE(b.ended());
      EXPECT_TRUE(refusal(b, c.card, false));
      EXPECT_EQ(b.rows(kTypeDelCard), 0);
    }
    EXPECT_EQ(b.log.count("Cycling Fingerprint Power off"), c.cycles ? 1 : 0);
    EXPECT_EQ(b.log.count("reader-reset card off"), c.off_lines);
  }
}

// -435 and -401 refuse to take the last supervisor or administrator away
// and show it; an employee with a NULL expiry holds the right as well.
TEST(Authorisation, TheLastHolderOfARightStaysAndTheFunctionShowsIt) {
  struct Case {
    const char* name;
    std::string extra;  // more holders
    bool refused;
  } cases[] = {{"last supervisor", "", true},
               {"another supervisor, NULL expiry", "insert into emp (en, enint, su, exdate) values ('S3', 9, 1, NULL);",
                false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Rights: A1 authorises, '*' withdraws S1's supervisor right.
      Auth b;
      b.sql("delete from emp; delete from card;" + employees() + c.extra + "delete from emp where en = 'S2';");
      sqlbits_count_admin(b.vm);
      b.generate(STATE_SEQUENCE_EMP_RIGHTS);
      ASSERT_TRUE(b.showed("W93"));
      b.card(5002);
      ASSERT_TRUE(b.run_until([&] { return b.showed("W62", 10); }));
      b.settle();
      state_process_new_card_xen(b.vm, 1, 1, STATE_DATA_TYPE_2);
      b.settle();
      ASSERT_TRUE(b.showed("W80"));
      b.sim.clear_log();
      b.key('*');
      if (c.refused) {
        ASSERT_TRUE(b.showed("W314"));
        EXPECT_TRUE(b.ended());
        EXPECT_FALSE(b.screen_has("W81"));
        EXPECT_EQ(b.value("select su from emp where en = 'S1'"), 1);
      } else {
        ASSERT_TRUE(b.showed("W81"));
        EXPECT_EQ(b.value("select su from emp where en = 'S1'"), 0);
      }
    }
    {
      // Delete employee: A1 (an administrator counts as supervisor)
      // expires S1.
      Auth b;
      b.sql("delete from emp; delete from card;" + employees() + c.extra + "delete from emp where en = 'S2';");
      sqlbits_count_admin(b.vm);
      b.generate(STATE_SEQUENCE_DEL_EMPLOYEE);
      ASSERT_TRUE(b.showed("W93"));
      b.card(5002);
      ASSERT_TRUE(b.run_until([&] { return b.showed("W62", 10); }));
      b.sim.clear_log();
      b.key('1');
      b.key('#');
      ASSERT_TRUE(b.ended());
      if (c.refused) {
        EXPECT_TRUE(b.screen_has("W314"));
        EXPECT_FALSE(b.screen_has("W33"));
        EXPECT_EQ(b.value("select exdate from emp where en = 'S1'"), 0);
      } else {
        EXPECT_TRUE(b.screen_has("W33"));
        EXPECT_NE(b.value("select exdate from emp where en = 'S1'"), 0);
      }
    }
  }
}

}  // namespace
