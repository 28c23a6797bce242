// Card and finger enrolment from the menu key in the real program: a
// supervisor adds cards for new, expired and existing employees, enrols
// fingers on a simulated FS83 unit with photographs, adds a finger to a
// card in both variants and deletes a card.
#include <regex>

#include "e2e_menu_fn.h"

namespace {

using e2e::FnRig;
using simreader::Fs83;

long long now_utc() { return (long long)time(nullptr); }

// A print whose template text needs no escaping, so the stored text is the
// template itself.
simreader::Bytes plain_print(int p_seed) {
  simreader::Bytes t = Fs83::print(p_seed);
  for (auto& x : t)
    if (x == 0x00 || x == 0x22 || x == 0x25 || x == 0x27 || x == 0x3B) x = 0x41;
  return t;
}

TEST(ClockE2EMenuEnrol, AddCardForANewEmployeeWithFingerAndPhotos) {
  FnRig r("0.25", true, true);
  r.begin();
  long long t0 = now_utc();
  r.open(-300);
  r.authorise(1001);
  ASSERT_TRUE(r.sees("W51")) << r.screen();
  // An unknown number makes a new employee in the supervisor's department.
  ASSERT_TRUE(r.waits("W62")) << r.screen();
  r.keys("77#");
  ASSERT_TRUE(r.asks("W85")) << r.screen();
  EXPECT_TRUE(r.has_line("W319")) << r.screen();
  r.keys("#");
  ASSERT_TRUE(r.sees("W12")) << r.screen();
  EXPECT_EQ(r.text("select dn || '/' || deptid || '/' || enint from emp where en = '77'"), "Employee 77/3/77");
  // An unknown card is added for the new employee.
  r.card(5001);
  ASSERT_TRUE(r.asks("W88")) << r.screen();
  EXPECT_TRUE(r.has_line("W328")) << r.screen();
  r.keys("#");
  ASSERT_TRUE(r.asks("W86")) << r.screen();
  simreader::Bytes finger = plain_print(5001);
  r.unit->place_finger(finger);
  r.unit->set_cooperative(true);
  r.keys("#");
  // The unit reports no image quality: line 4 of the result stays blank
  // (word 2).
  ASSERT_TRUE(r.wait_for([&] { return r.has_line("W15") && r.has_line("W33"); }, 30000)) << r.screen();
  EXPECT_EQ(r.line(r.board, 4), "W2") << r.screen();
  ASSERT_TRUE(r.sees("W89", 30000)) << r.screen();
  ASSERT_TRUE(r.wait_for([&] { return r.text("select en from card where lcn = 5001") == "77"; }));
  long long t1 = now_utc();
  // The time clock photographs clockings too: the enrolment's photos first.
  auto names = r.photos();
  EXPECT_TRUE(r.clocks()) << r.screen();
  EXPECT_EQ(r.stop(), 0);

  testkit::Db db(r.dbpath);
  EXPECT_EQ(db.text("select fp from card where lcn = 5001"), std::string(finger.begin(), finger.end()));
  EXPECT_EQ(db.int64("select enrolq from card where lcn = 5001"), 0);
  ASSERT_TRUE(r.unit->user(5001).has_value());
  EXPECT_EQ(r.unit->user(5001)->tmpl, finger);
  EXPECT_EQ(r.rows("ty = 105 and en = '77' and cn = 5001 and dt2 = 'Enrolled by E1'"), 1);
  EXPECT_EQ(r.rows("ty = 10 and en = 'E1'"), 1) << "the authoriser's row";
  // Three photos named card, "E", board serial and UTC time.
  ASSERT_EQ(names.size(), 3u) << testing::PrintToString(names);
  std::smatch m;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(std::regex_match(names[i], m, std::regex("5001-E-100-([0-9]+)-00([0-2])\\.jpg")));
    EXPECT_EQ(m[2].str(), std::to_string(i));
    long long utc = std::stoll(m[1].str());
    EXPECT_GE(utc, t0);
    EXPECT_LE(utc, t1);
  }
  EXPECT_EQ(names[0].substr(0, names[0].size() - 7), names[2].substr(0, names[2].size() - 7));
}

TEST(ClockE2EMenuEnrol, AddCardReinstatesTakesAnothersCardAndRetriesAFailedFinger) {
  FnRig r("0.25", true);
  {
    testkit::Db db(r.dbpath);
    db.exec("insert into emp (en, enint, dn, exdate) values ('E9', 9, 'Old', 1000);");
    db.exec("insert into card (lcn, en, seqid) values (6001, '', -500);");
  }
  r.begin();
  r.open(-300);
  r.authorise(1001);
  ASSERT_TRUE(r.waits("W62")) << r.screen();
  r.keys("9#");
  // Expired: reinstated on '#'.
  ASSERT_TRUE(r.asks("W144")) << r.screen();
  EXPECT_TRUE(r.has_line("W345")) << r.screen();
  r.keys("#");
  ASSERT_TRUE(r.sees("W12")) << r.screen();
  EXPECT_TRUE(r.wait_for([&] { return r.value("select exdate from emp where en = 'E9'") == 0; }));
  // A card with a sequence of its own is refused; the card prompt again.
  r.card(6001);
  ASSERT_TRUE(r.sees("W347")) << r.screen();
  ASSERT_TRUE(r.sees("W12")) << r.screen();
  // Bob's card goes to the typed employee on '#'.
  r.card(1002);
  ASSERT_TRUE(r.asks("W92")) << r.screen();
  EXPECT_TRUE(r.has_line("W327")) << r.screen();
  r.keys("#");
  ASSERT_TRUE(r.asks("W86")) << r.screen();
  // A bad image: the enrolment-failed screen and the finger question again.
  r.unit->place_bad_finger();
  r.keys("#");
  ASSERT_TRUE(r.wait_for([&] { return !r.has_line("W86"); })) << r.screen();
  ASSERT_TRUE(r.asks("W86", true, 30000)) << r.screen();
  r.unit->lift_finger();
  r.keys("*");
  ASSERT_TRUE(r.sees("W89")) << r.screen();
  ASSERT_TRUE(r.wait_for([&] { return r.text("select en from card where lcn = 1002") == "E9"; }));
  EXPECT_TRUE(r.clocks()) << r.screen();
  EXPECT_EQ(r.stop(), 0);
  EXPECT_EQ(r.rows("ty = 59"), 1) << "the enrolment failure's row";
  EXPECT_EQ(r.value("select count(*) from card where en = 'E9' and fp <> ''"), 0);
}

// A typed 7 names the live employee "007", who gets the unknown card; the
// finger follows at once.
TEST(ClockE2EMenuEnrol, AddFingerToAnUnknownCardOfAnEmployeeTypedWithoutZeros) {
  FnRig r("0.25", true);
  testkit::Db(r.dbpath).exec("insert into emp (en, enint, dn) values ('007', 7, 'Bond');");
  r.begin();
  r.open(-302);
  r.authorise(1001);
  ASSERT_TRUE(r.sees("W12")) << r.screen();
  r.card(7001);
  ASSERT_TRUE(r.asks("W88")) << r.screen();
  r.keys("#");
  ASSERT_TRUE(r.waits("W62")) << r.screen();
  simreader::Bytes finger = plain_print(7001);
  r.unit->place_finger(finger);
  r.unit->set_cooperative(true);
  r.keys("7#");
  ASSERT_TRUE(r.wait_for([&] { return r.has_line("W15") && r.has_line("W33"); }, 30000)) << r.screen();
  EXPECT_EQ(r.line(r.board, 4), "W2") << r.screen();
  ASSERT_TRUE(r.wait_for([&] { return r.rows("ty = 105") == 1; }, 30000));
  ASSERT_TRUE(r.clocks()) << r.screen();

  // A bad image ends adding a finger on the failure screen.
  r.open(-302);
  r.authorise(1001);
  ASSERT_TRUE(r.waits("W12")) << r.screen();
  r.unit->place_bad_finger();
  r.card(1002);
  ASSERT_TRUE(r.sees("W335", 30000)) << r.screen();
  EXPECT_TRUE(r.has_line("W15")) << r.screen();
  r.unit->lift_finger();
  EXPECT_TRUE(r.clocks()) << r.screen();
  EXPECT_EQ(r.stop(), 0);
  testkit::Db db(r.dbpath);
  EXPECT_EQ(db.text("select fp from card where lcn = 1002"), "");
  EXPECT_EQ(db.text("select en from card where lcn = 7001"), "007");
  EXPECT_EQ(db.int64("select count(*) from emp where en = '7'"), 0);
  EXPECT_EQ(db.text("select fp from card where lcn = 7001"), std::string(finger.begin(), finger.end()));
  EXPECT_EQ(r.rows("ty = 105 and en = '007' and cn = 7001 and dt2 = 'Enrolled by E1'"), 1);
  EXPECT_EQ(r.rows("ty = 105"), 1);
  EXPECT_EQ(r.rows("ty = 12 and en = 'E1'"), 2);
}

// The strict variant refuses unknown cards, cards without a live holder and
// holders with an expiry date, each back at the card prompt; a unit that
// keeps answering "id in use" ends at the time-out.
TEST(ClockE2EMenuEnrol, StrictAddFingerRefusalsAndAUnitThatNeverStores) {
  FnRig r("0.1", true);
  {
    testkit::Db db(r.dbpath);
    db.exec("insert into emp (en, enint, dn, exdate) values ('E8', 8, 'Temp', 4000000000);");
    db.exec("insert into card (lcn, en) values (8001, ''), (8002, 'E8');");
  }
  Fs83& u = *r.unit;
  u.add_user(1001, plain_print(1001));
  r.begin();
  r.open(-303);
  r.authorise(1001);
  struct Refusal {
    uint64_t card;
    const char* word;
  } refusals[] = {{8000, "W3"}, {8001, "W91"}, {8002, "W345"}};
  for (const auto& f : refusals) {
    SCOPED_TRACE(f.card);
    ASSERT_TRUE(r.sees("W12")) << r.screen();
    r.card(f.card);
    ASSERT_TRUE(r.sees(f.word)) << r.screen();
  }
  ASSERT_TRUE(r.sees("W12")) << r.screen();
  r.card(1002);
  ASSERT_TRUE(r.asks("Bob")) << r.screen();
  u.next_status('A', 0x4E, 1000000);
  u.place_finger(plain_print(1002));
  u.set_cooperative(true);
  r.keys("#");
  ASSERT_TRUE(r.wait_for([&] { return u.count('A') >= 2 && u.count('H') >= 1; }, 20000));
  // The 44 s time-out (4.4 s here) ends it on the cancel screen.
  ASSERT_TRUE(r.sees("W31", 20000)) << r.screen();
  EXPECT_TRUE(r.has_line("W15")) << r.screen();
  int adds = u.count('A');
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LE(u.count('A'), adds + 1) << "the enrolment goes on";
  // The reader polls again: a stored finger clocks in the time clock.
  u.lift_finger();
  u.set_cooperative(false);
  long long before = r.rows("ty = 0 and en = 'E1'");
  u.place_user_finger(1001);
  EXPECT_TRUE(r.wait_for([&] { return r.rows("ty = 0 and en = 'E1'") > before; }, 30000)) << r.screen();
  EXPECT_EQ(r.stop(), 0);
  EXPECT_EQ(r.value("select count(*) from card where lcn = 1002 and fp <> ''"), 0);
  EXPECT_EQ(r.rows("ty = 105"), 0);
}

// With strict enrolment set, adding a card only shows a notice and adding
// a finger takes the strict variant, which without a finger reader ends on
// error 58; deleting an unknown card fails with error 28, a known one is
// soft-deleted.
TEST(ClockE2EMenuEnrol, AddFingerWithoutReaderAndDeleteCard) {
  FnRig r("0.25");
  testkit::Db(r.dbpath).exec("update thisdev set strictfpenroll = 1 where id = 1;");
  r.begin();
  // Strict enrolment: adding a card only shows its notice.
  r.open(-300);
  ASSERT_TRUE(r.sees("strictFPEnroll = 1")) << r.screen();
  EXPECT_TRUE(r.has_line("W94")) << r.screen();
  ASSERT_TRUE(r.clocks()) << r.screen();

  r.open(-302);
  r.authorise(1001);
  ASSERT_TRUE(r.sees("W358")) << r.screen();
  EXPECT_TRUE(r.has_line("W15")) << r.screen();
  ASSERT_TRUE(r.clocks()) << r.screen();

  r.open(-301);
  r.authorise(1001);
  ASSERT_TRUE(r.sees("W13")) << r.screen();
  r.card(9999);
  ASSERT_TRUE(r.sees("W328")) << r.screen();
  EXPECT_TRUE(r.has_line("W61")) << r.screen();
  ASSERT_TRUE(r.clocks()) << r.screen();

  r.open(-301);
  r.authorise(1001);
  ASSERT_TRUE(r.sees("W13")) << r.screen();
  r.card(1002);
  ASSERT_TRUE(r.sees("W33")) << r.screen();
  EXPECT_TRUE(r.has_line("W61")) << r.screen();
  EXPECT_TRUE(r.clocks()) << r.screen();
  EXPECT_EQ(r.stop(), 0);
  EXPECT_NE(r.value("select deleted from card where lcn = 1002"), 0);
  EXPECT_EQ(r.rows("ty = 19 and en = 'E1'"), 2);
  EXPECT_EQ(r.rows("ty = 12 and en = 'E1'"), 1);
  EXPECT_EQ(r.rows("ty = 10"), 0);
  EXPECT_EQ(r.log_count("-- Generating Add Finger (alternate) to Card Sequence\n"), 1);
  EXPECT_EQ(r.log_count("-- Generating Add Finger to Card Sequence\n"), 0);
}

}  // namespace
