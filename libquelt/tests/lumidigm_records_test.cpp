// User records and the database on a Lumidigm unit through the front:
// loading, reading back, deleting one or all, and what is refused.
#include <cstring>

#include "lumidigm_fixture.h"
#include "platform/tools.h"

using ltest::Lumidigm;
using ltest::LumiPorts;

namespace {

// What the terminal puts in fp before quelt_put_finger.
void load_fp(fp_reader* r, const simreader::Bytes& p_record, int32_t p_fpf = ltest::kType) {
  // The record must fit into r->fp, as nothing here checks its size. fpf names the family that
  // made it, and quelt_put_finger sends nothing if that is another one.
  std::memcpy(r->fp, p_record.data(), p_record.size());
  r->fplen = int32_t(p_record.size());
  r->fpf = p_fpf;
}

}  // namespace

TEST_P(LumiPorts, LoadsARecordAndReadsItBack) {
  ASSERT_TRUE(open());
  simreader::Bytes tmpl = Lumidigm::make_template(3, 700);
  // A record downloaded for card 11 stored as card 57.
  load_fp(r, Lumidigm::user_record(11, tmpl));
  unit->clear_requests();
  quelt_put_finger(r, 57, 0);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_EQ(unit->count(CMD_ID_SET_WORKING_DB), 0) << "complete 0 leaves the reload to the caller";
  auto stored = unit->record(57);
  ASSERT_TRUE(stored);
  simreader::Bytes expect = Lumidigm::user_record(57, tmpl);
  EXPECT_EQ(*stored, expect) << "the record goes out unchanged but for the id text";

  // Wiped so that the comparison below cannot pass on the bytes that load_fp left behind.
  std::memset(r->fp, 0, sizeof r->fp);
  r->fplen = 0;
  EXPECT_EQ(quelt_get_finger(r, 57), 57);
  EXPECT_EQ(r->ferr, 0);
  ASSERT_EQ(r->fplen, int32_t(expect.size()));
  EXPECT_EQ(0, std::memcmp(r->fp, expect.data(), expect.size()));
  // The checksum leaves out the fixed part in front, which holds the id text, so the same template
  // gives the same value under any card number.
  EXPECT_EQ(r->fpcrc, tools_crc32(tmpl.data(), tmpl.size())) << "over the template part only";
  auto get = unit->requests().back();
  EXPECT_EQ(get.cmd, uint32_t(CMD_ID_GET_USER_RECORD));
  EXPECT_EQ(get.arg, 0xFFFF);
  // The request names the user by a 44-byte record without a template: 1 in the first byte, the
  // card number as text from byte 4, zeros for the rest.
  simreader::Bytes rec(44, 0);
  rec[0] = 1;
  rec[4] = '5';
  rec[5] = '7';
  EXPECT_EQ(get.payload, rec);

  unit->clear_requests();
  // Sends what was just read back, a record for card 57, as card 58, so a record read from one
  // unit can be stored again without conversion.
  quelt_put_finger(r, 58, 1);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_EQ(unit->count(CMD_ID_SET_WORKING_DB), 1) << "complete 1 reloads the group";
}

TEST_P(LumiPorts, RefusesRecordsItCannotSend) {
  ASSERT_TRUE(open());
  unit->clear_requests();
  // 43 is one byte below the fixed part of a record and is reported as an error. A record of
  // another family is passed over with ferr left at 0, so the caller gets no sign that nothing was
  // stored.
  struct Case {
    const char* what;
    int32_t fplen, fpf, ferr;
  } cases[] = {
      {"shorter than a user record", 43, ltest::kType, FERR_UNKNOWN},
      {"made by another family", 500, READER_TYPE_FS83, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared per row, because the second row expects 0 and would otherwise see the first row's
    // error.
    r->ferr = 0;
    r->fplen = c.fplen;
    r->fpf = c.fpf;
    quelt_put_finger(r, 9, 1);
    EXPECT_EQ(r->ferr, c.ferr);
  }
  EXPECT_EQ(unit->count(CMD_ID_SET_USER_RECORD), 0) << "nothing was sent";
  EXPECT_EQ(quelt_get_finger(r, 4444), 0);
  EXPECT_EQ(r->ferr, FERR_USER_ABSENT);
}

TEST_P(LumiPorts, DeletesOneRecordAndReloads) {
  unit->add_user(21, Lumidigm::make_template(1));
  unit->add_user(22, Lumidigm::make_template(2));
  ASSERT_TRUE(open());
  // open() selects the database too, so the log is cleared for the count of 1 to belong to the
  // deletion.
  unit->clear_requests();
  quelt_delete_finger(r, 21, 0, 1);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_EQ(unit->users(), (std::vector<int32_t>{22}));
  EXPECT_EQ(unit->count(CMD_ID_SET_WORKING_DB), 1);
}

TEST_P(LumiPorts, DeletesEverythingAlthoughGroupTwoNeverExisted) {
  unit->add_user(21, Lumidigm::make_template(1));
  ASSERT_TRUE(open());
  unit->clear_requests();
  EXPECT_EQ(quelt_delete_all(r), 0);
  std::vector<uint32_t> deleted;
  // The group number is the first byte of the payload, the low byte of its first word.
  for (const auto& q : unit->requests())
    if (q.cmd == CMD_ID_DELETE_DB) deleted.push_back(q.payload[0]);
  // Group 2 goes first although it does not exist; the unit's refusal is not counted as a failure,
  // and group 1 is still deleted.
  EXPECT_EQ(deleted, (std::vector<uint32_t>{2, 1}));
  EXPECT_TRUE(unit->users().empty());
  // Group 1 is there again and loaded, so it was created and selected anew and the unit can take
  // records at once.
  EXPECT_EQ(unit->groups(), (std::set<uint32_t>{1}));
  EXPECT_TRUE(unit->db_loaded());
}

TEST_P(LumiPorts, TriesDeleteAllASecondTimeOnly) {
  ASSERT_TRUE(open());
  unit->clear_requests();
  unit->error_reply(CMD_ID_DELETE_DB, 0x9A, 1);
  EXPECT_EQ(quelt_delete_all(r), 0) << "the second attempt's result";
  unit->clear_requests();
  // More errors than attempts. Each attempt stops at its first failed deletion, so two attempts
  // make two requests and the result is -1.
  unit->error_reply(CMD_ID_DELETE_DB, 0x9A, 5);
  EXPECT_EQ(quelt_delete_all(r), -1);
  EXPECT_EQ(unit->count(CMD_ID_DELETE_DB), 2) << "two attempts, no third";
}

TEST_P(LumiPorts, SelectsTheWorkingDatabase) {
  ASSERT_TRUE(open());
  // Unloaded by hand, because after open() the check below would hold without the call doing
  // anything.
  unit->set_db_loaded(false);
  quelt_set_working_db(r);
  EXPECT_TRUE(unit->db_loaded());
  EXPECT_EQ(r->ferr, 0);
  unit->error_reply(CMD_ID_SET_WORKING_DB, 0x9A);
  quelt_set_working_db(r);
  EXPECT_EQ(r->ferr, FERR_DB_ERROR);
}

// Runs the record tests on both lines; port_name adds serial or usb to each test's name.
INSTANTIATE_TEST_SUITE_P(Ports, LumiPorts, ::testing::Bool(), ltest::port_name);
