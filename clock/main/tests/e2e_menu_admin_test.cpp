// Employee administration from the menu key in the real program: expiring
// an employee, setting a department, granting and withdrawing rights, the
// spreadsheet export and the USB import and export, with the refusals of
// cards that lack the right.
#include "e2e_menu_fn.h"

namespace {

using e2e::FnRig;

// Types p_digits into the number field on line 2 and waits until the field
// shows them, then confirms.
void type_number(FnRig& r, const std::string& p_digits) {
  r.keys(p_digits);
  ASSERT_TRUE(r.wait_for([&] { return r.line(r.board, 2) == p_digits; })) << r.screen();
  r.keys("#");
}

TEST(ClockE2EMenuAdmin, DeleteEmployeeRefusedExpiredAndAgain) {
  FnRig r("0.3");
  r.begin();
  // Bob is no supervisor.
  r.open(-401);
  r.authorise(1002);
  ASSERT_TRUE(r.sees("W1921002")) << r.screen();
  EXPECT_TRUE(r.has_line("W99")) << r.screen();
  EXPECT_TRUE(r.has_line("W110")) << r.screen();
  ASSERT_TRUE(r.sees("W31")) << r.screen();
  EXPECT_TRUE(r.has_line("W60")) << r.screen();
  ASSERT_TRUE(r.clocks()) << r.screen();
  EXPECT_EQ(r.rows("ty = 20"), 0) << "no authoriser row for a refusal";

  for (const char* outcome : {"W33", "W320"}) {
    SCOPED_TRACE(outcome);
    r.open(-401);
    r.authorise(1001);
    ASSERT_TRUE(r.asks("W62")) << r.screen();
    type_number(r, "2");
    ASSERT_TRUE(r.sees(outcome)) << r.screen();
    EXPECT_TRUE(r.has_line("W60")) << r.screen();
    ASSERT_TRUE(r.clocks()) << r.screen();
  }
  EXPECT_EQ(r.stop(), 0);
  EXPECT_GT(r.value("select exdate from emp where en = 'E2'"), 0);
  EXPECT_EQ(r.text("select en from card where lcn = 1002"), "");
  // The second deletion failed with error 20 and still wrote its row.
  EXPECT_EQ(r.rows("ty = 106 and dt2 = 'Deleted by E1'"), 2);
  EXPECT_EQ(r.rows("ty = 20 and en = 'E1'"), 2);
}

// Card numbers from 2^31 up are matched as the stored unsigned number.
TEST(ClockE2EMenuAdmin, EmployeeDepartmentByCard) {
  FnRig r("0.3");
  testkit::Db(r.dbpath).exec("insert into card (lcn, en) values (3000000001, 'E3');");
  r.begin();
  struct Case {
    uint64_t card;
    const char* en;
  } cases[] = {{1002, "E2"}, {3000000001ull, "E3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.en);
    r.open(-434);
    r.authorise(1001);
    ASSERT_TRUE(r.sees("W13")) << r.screen();
    r.card(c.card);
    ASSERT_TRUE(r.asks("W136")) << r.screen();
    // No department 9: the prompt again, its field back at 0.
    type_number(r, "9");
    ASSERT_TRUE(r.wait_for([&] { return r.line(r.board, 2) == "0" && r.asks("W136", true, 0); })) << r.screen();
    type_number(r, "4");
    ASSERT_TRUE(r.asks("W69Yard")) << r.screen();
    r.keys("#");
    ASSERT_TRUE(r.sees("W33")) << r.screen();
    EXPECT_TRUE(r.has_line("W26")) << r.screen();
    ASSERT_TRUE(r.clocks()) << r.screen();
    EXPECT_EQ(r.text(std::string("select deptid || '/' || pc from emp where en = '") + c.en + "'"), "4/2");
  }
  EXPECT_EQ(r.stop(), 0);
  EXPECT_EQ(r.value("select deptid from emp where en = 'E1'"), 3);
}

TEST(ClockE2EMenuAdmin, EmployeeRightsForAdministratorsOnly) {
  FnRig r("0.3");
  r.begin();
  // Sue is a supervisor, not an administrator.
  r.open(-435);
  r.authorise(1003);
  ASSERT_TRUE(r.sees("W1921003")) << r.screen();
  EXPECT_TRUE(r.has_line("W108")) << r.screen();
  ASSERT_TRUE(r.clocks()) << r.screen();

  r.open(-435);
  r.authorise(1001);
  ASSERT_TRUE(r.sees("W50")) << r.screen();
  ASSERT_TRUE(r.waits("W62")) << r.screen();
  r.keys("2#");
  ASSERT_TRUE(r.asks("W80")) << r.screen();
  EXPECT_TRUE(r.has_line("Bob")) << r.screen();
  r.keys("#");
  ASSERT_TRUE(r.asks("W81")) << r.screen();
  r.keys("*");
  ASSERT_TRUE(r.sees("W33")) << r.screen();
  ASSERT_TRUE(r.clocks()) << r.screen();
  EXPECT_EQ(r.text("select su || '/' || admin from emp where en = 'E2'"), "1/0");

  // Ann is the only administrator: withdrawing her right fails.
  r.open(-435);
  r.authorise(1001);
  ASSERT_TRUE(r.waits("W62")) << r.screen();
  r.keys("1#");
  ASSERT_TRUE(r.asks("W80")) << r.screen();
  r.keys("#");
  ASSERT_TRUE(r.asks("W81")) << r.screen();
  r.keys("*");
  ASSERT_TRUE(r.sees("W314")) << r.screen();
  EXPECT_TRUE(r.has_line("W27")) << r.screen();
  EXPECT_TRUE(r.clocks()) << r.screen();
  EXPECT_EQ(r.stop(), 0);
  EXPECT_EQ(r.text("select su || '/' || admin from emp where en = 'E1'"), "1/1");
  EXPECT_EQ(r.rows("ty = 47 and en = 'E1'"), 2);
  EXPECT_EQ(r.rows("ty = 47 and en = 'E3'"), 0);
}

TEST(ClockE2EMenuAdmin, SpreadsheetExportStoresTheDaysAndRunsTheScript) {
  FnRig r("0.3");
  const std::string script = "/usr/local/bin/usbexportcsv.sh";
  r.script(script, 0);
  r.begin();
  r.open(-701);
  r.authorise(1001);
  ASSERT_TRUE(r.asks("W20")) << r.screen();
  // csvdays 0: the prompt starts at 7.
  EXPECT_EQ(r.line(r.board, 2), "7") << r.screen();
  r.keys("#");
  ASSERT_TRUE(r.sees("W33")) << r.screen();
  EXPECT_TRUE(r.has_line("W38")) << r.screen();
  EXPECT_EQ(r.text("select csvdays || '/' || pc from thisdev"), "7/2");
  EXPECT_EQ(r.calls(script), "\n");
  ASSERT_TRUE(r.clocks()) << r.screen();

  r.script(script, 1);
  r.open(-701);
  r.authorise(1001);
  ASSERT_TRUE(r.asks("W20")) << r.screen();
  EXPECT_EQ(r.line(r.board, 2), "7") << r.screen();
  type_number(r, "3");
  ASSERT_TRUE(r.sees("W300")) << r.screen();
  EXPECT_TRUE(r.has_line("W38")) << r.screen();
  EXPECT_TRUE(r.clocks()) << r.screen();
  EXPECT_EQ(r.stop(), 0);
  EXPECT_EQ(r.text("select csvdays from thisdev"), "3");
  EXPECT_EQ(r.calls(script), "\n\n");
  EXPECT_EQ(r.rows("ty = 17 and en = 'E1'"), 2);
}

// The stick's clock<serial>.sql runs as SQL only: its dot-command lines run
// nothing.
TEST(ClockE2EMenuAdmin, UsbImportExportFromTheStick) {
  FnRig r("0.3");
  const std::string mount_usb = "/usr/local/bin/mount_usb";
  r.script(mount_usb, 0);
  r.root.stand_in("mount", "echo '/dev/sda1 on " + r.root.path("/mnt/1") + " type vfat (rw)'\n");
  r.stand_in("umount");
  const std::string ran = r.root.path("/dot-ran");
  r.root.write_file("/mnt/1/clock4321.sql",
                    "insert into dept (id, desc) values (9, 'Usb');\n"
                    ".shell touch " + ran + "\n"
                    ".system touch " + ran + "\n"
                    "insert into dept (id, desc) values (10, 'Stick');\n");
  r.begin();
  // Sue is no administrator.
  r.open(-700);
  r.authorise(1003);
  ASSERT_TRUE(r.sees("W108")) << r.screen();
  ASSERT_TRUE(r.clocks()) << r.screen();
  EXPECT_EQ(r.calls(mount_usb), "");

  r.open(-700);
  r.authorise(1001);
  ASSERT_TRUE(r.sees("W33", 30000)) << r.screen();
  EXPECT_TRUE(r.has_line("W95")) << r.screen();
  ASSERT_TRUE(r.clocks()) << r.screen();
  EXPECT_EQ(r.value("select count(*) from dept where id in (9, 10)"), 2);
  EXPECT_FALSE(r.root.exists("/dot-ran"));
  for (const char* f : {"/mnt/1/clock4321.db.bak", "/mnt/1/clock.db", "/mnt/1/clock4321.db",
                        "/mnt/1/clock4321.sql.done", "/mnt/1/clock4321.sql"})
    EXPECT_TRUE(r.root.exists(f)) << f;
  EXPECT_EQ(r.calls(mount_usb), "\n");
  EXPECT_EQ(r.stand_in_calls("umount"),
            r.root.path("/mnt/1") + "\n" + r.root.path("/mnt/1") + "\n");

  // -704: a stick that does not mount.
  r.script(mount_usb, 1);
  r.open(-704);
  r.authorise(1001);
  ASSERT_TRUE(r.sees("W302", 30000)) << r.screen();
  EXPECT_TRUE(r.has_line("W96")) << r.screen();
  EXPECT_TRUE(r.clocks()) << r.screen();
  EXPECT_EQ(r.stop(), 0);
  EXPECT_EQ(r.rows("ty = 1 and en = 'E1'"), 1);
  EXPECT_EQ(r.rows("ty = 39 and en = 'E1'"), 1);
  EXPECT_EQ(r.rows("en = 'E3' and ty in (1, 39)"), 0);
  EXPECT_GE(r.log_count("is a shell command; skipped"), 2);
}

}  // namespace
