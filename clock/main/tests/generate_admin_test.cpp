// The employee administration functions: their layout as generated, and
// on the real interpreter where their instructions exist.
#include <gtest/gtest.h>

#include "clock_main.h"
#include "gen_fixture.h"
#include "generate_emp.h"
#include "generate_writer.h"
#include "state_loader.h"
#include "state_ins_register.h"
#include "state_interp.h"

namespace {

using gent::Board;
using gent::listing;
using gent::with_op;

// The clocking type the authorisation writes, and whether it asks for an
// administrator (word 48) or a supervisor (word 49).
struct Auth {
  int32_t type = -1;
  bool admin = false;
};

Auth auth_of(const gent::Listing& p_all) {
  Auth a;
  for (const auto& i : p_all)
    if (i.info->op == OP_SETREG && i.operands[0].value == STATE_REG_CLTY) a.type = i.operands[1].value;
  a.admin = gent::texts(p_all).find("|W48|") != std::string::npos;
  return a;
}

TEST(AdminSequences, AuthorisationAndTimeOutPerFunction) {
  struct Case {
    int32_t number;
    int32_t type;
    bool admin;
    const char* word;
  } cases[] = {{STATE_SEQUENCE_DEL_EMPLOYEE, 20, false, "W60"},
               {STATE_SEQUENCE_EMP_DEPT, 20, false, "W26"},
               {STATE_SEQUENCE_EMP_RIGHTS, 47, true, "W27"},
               {STATE_SEQUENCE_USB_EXPORT_CSV, 17, false, "W38"},
               {STATE_SEQUENCE_USB_IMPORT_EXPORT, 1, true, "W95"},
               {STATE_SEQUENCE_USB_IMPORT_EXPORT_2, 39, true, "W96"}};
  Board b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    ASSERT_EQ(state_generate_sequence(b.vm, c.number), 0);
    auto all = listing(b.vm);
    Auth a = auth_of(all);
    EXPECT_EQ(a.type, c.type);
    EXPECT_EQ(a.admin, c.admin);
    // The cancel block is the first thing behind the opening jump, and
    // the 10 s time-out leads there.
    auto t = with_op(all, OP_TIMEOUT);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0].operands[0].value, 10000);
    EXPECT_EQ(decode_destination(&t[0], 1), all[1].pos);
    auto m = with_op(all, OP_MESSAGEC);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(gent::text_of(m[0], 1), c.word);
  }
  EXPECT_EQ(state_generate_sequence_usb_import_export(b.vm, -701), -1);
}

// The number prompt of -401 sets its own input mode: the menu's mode 3
// would be left when the authorisation is skipped.
TEST(AdminSequences, DeleteEmployeeReadsANumber) {
  Board b;
  ASSERT_EQ(state_generate_sequence(b.vm, STATE_SEQUENCE_DEL_EMPLOYEE), 0);
  auto all = listing(b.vm);
  auto inputs = with_op(all, OP_INPUT);
  ASSERT_EQ(inputs.size(), 1u);
  const decode_instruction* before = nullptr;
  for (const auto& i : all) {
    if (i.pos == inputs[0].pos) break;
    if (i.info->op == OP_SETREG && i.operands[0].value == STATE_REG_INM) before = &i;
  }
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->operands[1].value, STATE_INPUT_MODE_NUMBER);
  std::string t = gent::texts(all);
  EXPECT_NE(t.find("|Deleted by |"), std::string::npos);
}

// Without employees no card is asked; '*' or 0 typed ends on the cancel
// screen, and so does silence.
TEST(AdminSequences, DeleteEmployeeStarZeroAndSilenceCancel) {
  state_set_sequence_time_scale(0.01);
  for (std::string keys : {"*", "0#", ""}) {
    SCOPED_TRACE(keys);
    Board b;
    b.us->gd->EmpCount = 0;
    b.generate(STATE_SEQUENCE_DEL_EMPLOYEE);
    ASSERT_TRUE(b.showed("W62"));
    b.sim.clear_log();
    for (char k : keys) b.key(k);
    EXPECT_TRUE(b.run_until([&] { return b.vm->code == nullptr; }, 3000));
    EXPECT_TRUE(b.showed("W31"));
  }
  state_set_sequence_time_scale(1.0);
}

TEST(AdminSequences, DepartmentUpdateSelectsTheUnsignedCardNumber) {
  Board b;
  ASSERT_EQ(state_generate_sequence(b.vm, STATE_SEQUENCE_EMP_DEPT), 0);
  std::string t = gent::texts(listing(b.vm));
  EXPECT_NE(t.find("|update emp set deptid=|"), std::string::npos);
  EXPECT_NE(t.find("|,pc=2,tstamp=|"), std::string::npos);
  EXPECT_NE(t.find("| where en=(select en from card where lcn=(|"), std::string::npos);
  EXPECT_NE(t.find("| & 4294967295) and deleted=0);|"), std::string::npos);
  // The statement as it runs for a card from 2^31 on.
  b.sql("insert into emp (en, enint, dn, deptid) values ('7', 7, 'Seven', 0);");
  b.sql("insert into card (lcn, en) values (3000000000, '7');");
  b.sql("update emp set deptid=4,pc=2,tstamp=1 where en=(select en from card where lcn=(" +
        std::to_string(int32_t(3000000000u)) + " & 4294967295) and deleted=0);");
  EXPECT_EQ(b.value("select deptid from emp where en = '7';"), 4);
}

// The spreadsheet export: the prompt starts at the stored days (7 when
// unset), the typed days are stored before the script runs, the script's
// status picks the screen.
TEST(AdminSequences, SpreadsheetExportStoresTheDaysAndFollowsTheScript) {
  struct Case {
    int csvdays;
    std::string keys;
    int status;
    long long stored;
    const char* screen;
  } cases[] = {{0, "#", 0, 7, "W33"}, {0, "14#", 1, 14, "W300"}, {30, "#", 0, 30, "W33"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys + " " + std::to_string(c.status));
    Board b;
    b.us->gd->EmpCount = 0;
    b.root.write_file("/usr/local/bin/usbexportcsv.sh",
                      "#!/bin/sh\necho \"$0 $*\" >> \"$0.log\"\nexit " + std::to_string(c.status) + "\n",
                      0755);
    b.sql("update thisdev set csvdays = " + std::to_string(c.csvdays) + ", pc = 0;");
    b.generate(STATE_SEQUENCE_USB_EXPORT_CSV);
    ASSERT_TRUE(b.showed("W20"));
    EXPECT_EQ(b.vm->xreg->ax, c.csvdays == 0 ? 7 : c.csvdays);
    b.sim.clear_log();
    for (char k : c.keys) b.key(k);
    EXPECT_TRUE(b.showed(c.screen));
    EXPECT_EQ(b.value("select csvdays from thisdev;"), c.stored);
    EXPECT_EQ(b.value("select pc from thisdev;"), 2);
    EXPECT_TRUE(b.root.exists("/usr/local/bin/usbexportcsv.sh.log"));
  }
}

TEST(AdminSequences, SpreadsheetExportStarCancels) {
  Board b;
  b.us->gd->EmpCount = 0;
  b.root.write_file("/usr/local/bin/usbexportcsv.sh", "#!/bin/sh\ntouch \"$0.log\"\n", 0755);
  b.generate(STATE_SEQUENCE_USB_EXPORT_CSV);
  b.key('*');
  EXPECT_TRUE(b.showed("W31"));
  EXPECT_FALSE(b.root.exists("/usr/local/bin/usbexportcsv.sh.log"));
}

// The USB functions show their in-progress screen on every board.
TEST(AdminSequences, UsbImportExportBroadcastsItsProgress) {
  Board b;
  ASSERT_EQ(state_generate_sequence(b.vm, STATE_SEQUENCE_USB_IMPORT_EXPORT_2), 0);
  auto all = listing(b.vm);
  auto usbie = with_op(all, OP_USBIE);
  ASSERT_EQ(usbie.size(), 1u);
  bool broadcast = false;
  for (const auto& i : all)
    if (i.pos < usbie[0].pos && i.info->op == OP_DNEW && i.operands[0].value == 10) broadcast = true;
  EXPECT_TRUE(broadcast);
}

// Functions that read a card or an employee number, or change records,
// run here once their instructions are registered.
bool have(std::initializer_list<uint8_t> p_ops, std::string* p_missing) {
  state_ins_register_all();
  for (uint8_t op : p_ops)
    if (state_get_handler(op) == nullptr) {
      *p_missing = opcode_by_number(op)->mnemonic;
      return false;
    }
  return true;
}

TEST(AdminSequences, DepartmentIsSetForTheCardsHolder) {
  std::string missing;
  if (!have({OP_WAITC}, &missing)) GTEST_SKIP() << "no handler for " << missing;
  Board b;
  b.us->gd->EmpCount = 0;
  b.sql("insert into emp (en, enint, dn, deptid) values ('7', 7, 'Seven', 0);");
  b.sql("insert into card (lcn, en) values (3000000000, '7');");
  b.sql("insert into dept (id, desc) values (4, 'Stores'), (5, 'Gone');");
  b.sql("update dept set deleted = 1 where id = 5;");
  b.generate(STATE_SEQUENCE_EMP_DEPT);
  b.card(3000000000u);
  ASSERT_TRUE(b.showed("W136"));
  b.key('5');
  b.key('#');
  EXPECT_FALSE(b.showed("W69Gone", 10));
  b.key('4');
  b.key('#');
  ASSERT_TRUE(b.showed("W69Stores"));
  b.key('#');
  EXPECT_TRUE(b.showed("W33"));
  EXPECT_EQ(b.value("select deptid from emp where en = '7';"), 4);
  EXPECT_EQ(b.value("select pc from emp where en = '7';"), 2);
}

TEST(AdminSequences, DeleteEmployeeWritesTheAuthorisersRow) {
  std::string missing;
  if (!have({OP_WAITC, OP_CLOCK, OP_DELEMP}, &missing)) GTEST_SKIP() << "no handler for " << missing;
  Board b;
  b.sql("insert into emp (en, enint, dn, su) values ('1', 1, 'Boss', 1), ('2', 2, 'Two', 0);");
  b.sql("insert into card (lcn, en) values (100, '1');");
  b.us->gd->EmpCount = 2;
  b.generate(STATE_SEQUENCE_DEL_EMPLOYEE);
  b.card(100);
  ASSERT_TRUE(b.run_until([&] { return b.showed("W62", 10); }));
  b.key('2');
  b.key('#');
  EXPECT_TRUE(b.showed("W33"));
  EXPECT_NE(b.value("select exdate from emp where en = '2';"), 0);
  // The clocking row is committed by the writer thread.
  EXPECT_TRUE(b.run_until([&] { return b.value("select count(*) from clocking where ty = 106;") > 0; }));
  EXPECT_EQ(b.text("select dt2 from clocking where ty = 106 order by rowid desc limit 1;"),
            "Deleted by 1");
}

TEST(AdminSequences, RightsFollowTheAnswers) {
  std::string missing;
  if (!have({OP_WAITC, OP_MANEMP}, &missing)) GTEST_SKIP() << "no handler for " << missing;
  Board b;
  b.us->gd->EmpCount = 0;
  b.sql("insert into emp (en, enint, dn, su, admin) values ('5', 5, 'Five', 1, 0), ('6', 6, 'Six', 1, 1);");
  b.generate(STATE_SEQUENCE_EMP_RIGHTS);
  // No employees yet: no authorisation. The number is taken in as the core
  // does in employee mode, once the wait has made its first pass.
  ASSERT_TRUE(b.run_until([&] { return b.showed("W62", 10); }));
  b.settle();
  state_process_new_card_xen(b.vm, 5, 1, STATE_DATA_TYPE_2);
  b.settle();
  ASSERT_TRUE(b.showed("W80"));
  b.key('*');
  ASSERT_TRUE(b.showed("W81"));
  b.key('#');
  EXPECT_TRUE(b.showed("W33"));
  EXPECT_EQ(b.value("select su from emp where en = '5';"), 0);
  EXPECT_EQ(b.value("select admin from emp where en = '5';"), 1);
}

}  // namespace
