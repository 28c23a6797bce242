// Bringing a Lumidigm unit up through the front: the line speed change,
// the configuration it is given, its database, and units that answer
// badly or not at all.
#include <cstring>

#include "comport.h"
#include "lumidigm_fixture.h"

using ltest::Lumidigm;
using ltest::LumiPorts;
using ltest::LumiSerial;

namespace {

// Requests other than cancels and status polls.
std::vector<Lumidigm::Request> main_requests(const Lumidigm& p_unit) {
  // Keeps the unit's log order, so the tests below can index requests by position without counting
  // the cancels and status polls mixed in between.
  std::vector<Lumidigm::Request> out;
  for (const auto& q : p_unit.requests())
    if (q.cmd != CMD_CANCEL_OPERATION && q.cmd != CMD_GET_OP_STATUS) out.push_back(q);
  return out;
}

// Builds an expected payload of 32-bit words, low byte first whatever the host's byte order:
// 115200 is 0x0001C200 and comes out as 00 C2 01 00.
simreader::Bytes words(std::initializer_list<uint32_t> p_words) {
  simreader::Bytes b;
  for (uint32_t w : p_words)
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
  return b;
}

// Reads a low-byte-first 16-bit field. The shift binds tighter than the or, so bytes 34 12 give
// 0x1234. There is no bounds check: p_at + 1 must lie inside the block.
uint16_t u16(const simreader::Bytes& p_b, size_t p_at) { return uint16_t(p_b[p_at] | p_b[p_at + 1] << 8); }

}  // namespace

TEST_F(LumiSerial, BringsTheUnitUpAt9600AndMovesItTo115200) {
  // The arguments are picked to be recognisable later: threshold 0x1234 turns up in the command
  // block, security level 3 in the parameters request, and 5 for no duplicates is a value the
  // library has to normalise.
  ASSERT_TRUE(open(ltest::kType, 0x1234, 3, 0, 5));
  EXPECT_EQ(r->firmvermajor, 4);
  EXPECT_EQ(r->ninesix, 0u);
  EXPECT_EQ(unit->speed(), 115200);
  EXPECT_EQ(unit->baud(), 115200);
  auto reqs = main_requests(*unit);
  std::vector<uint32_t> cmds;
  for (const auto& q : reqs) cmds.push_back(q.cmd);
  EXPECT_EQ(cmds, (std::vector<uint32_t>{CMD_RESET, CMD_CONFIG_COMPORT, CMD_GET_CONFIG,
                                         CMD_ID_CREATE_DB, CMD_ID_SET_WORKING_DB, CMD_GET_CMD,
                                         CMD_SET_CMD, CMD_ID_SET_PARAMETERS, CMD_SET_OPTION,
                                         CMD_SET_OPTION, CMD_SET_GPIO}));
  // Fatal on purpose: the list comparison above lets the test go on after a mismatch, and the
  // lines below index up to reqs[10].
  ASSERT_EQ(reqs.size(), 11u);
  EXPECT_EQ(reqs[0].baud, 9600);
  // The speed request itself still travels at 9600 and the next request at 115200, so both ends
  // switch between these two. Switching the line earlier would make the request unreadable to the
  // unit.
  EXPECT_EQ(reqs[1].baud, 9600);
  // Two words, low byte first: 4, then the new speed 115200 as 00 C2 01 00.
  EXPECT_EQ(reqs[1].payload, (simreader::Bytes{4, 0, 0, 0, 0x00, 0xC2, 0x01, 0x00}));
  EXPECT_EQ(reqs[2].baud, 115200);
  EXPECT_EQ(reqs[2].payload, words({128}));
  // The second word is the user capacity and the fifth the flags; these are the two that change
  // with the reader mode in CreatesTheDatabaseByMode.
  EXPECT_EQ(reqs[3].payload, words({1, 1000, 1, 3, 1, 0, 0, 0}));
  EXPECT_EQ(reqs[4].payload, words({1}));
  // The first word is the security level given to open(). The second is 0x19E here and 0x11E when
  // no duplicates is 0 or negative, so the setting shows as bit 0x80.
  EXPECT_EQ(reqs[7].payload, words({3, 0x19E, 0, 0, 0}));
  EXPECT_EQ(reqs[8].arg, OPTION_SET_FORCE_FINGER_LIFT_MODE);
  EXPECT_EQ(reqs[8].payload, words({4, 1}));
  EXPECT_EQ(reqs[9].arg, OPTION_SET_LATENT_DETECTION_MODE);
  EXPECT_EQ(reqs[10].payload, simreader::Bytes{0});
  EXPECT_EQ(r->noduplicates, 1) << "normalised";
  // GET_CMD comes before SET_CMD because the block is read, changed in a few fields and written
  // back. The offsets below are byte positions in that block.
  simreader::Bytes block = unit->command_block();
  EXPECT_EQ(u16(block, 2), 180) << "TimeOut";
  EXPECT_EQ(u16(block, 10), 0x1234) << "Match_Threshold";
  EXPECT_EQ(u16(block, 14), 1) << "Select_PreProc";
  EXPECT_EQ(u16(block, 42), 64) << "the unit's other fields are kept";
  EXPECT_EQ(unit->groups(), (std::set<uint32_t>{1}));
  EXPECT_TRUE(unit->db_loaded());
  EXPECT_EQ(unit->bad_frames(), 0);
}

TEST_F(LumiSerial, FindsAUnitAlreadyAt115200) {
  // The simulated unit starts at the higher speed with group 1 present, as it would be when the
  // host restarts but the unit keeps its power.
  unit->set_speed(115200);
  unit->create_group(1);
  ASSERT_TRUE(open());
  EXPECT_EQ(r->firmvermajor, 4);
  EXPECT_EQ(unit->count(CMD_RESET), 0) << "the resets at 9600 went unheard";
  EXPECT_EQ(unit->count(CMD_CONFIG_COMPORT), 0);
  EXPECT_EQ(unit->count(CMD_ID_CREATE_DB), 1) << "the existing group is taken as it is";
  EXPECT_EQ(unit->count(CMD_ID_SET_WORKING_DB), 1);
  EXPECT_EQ(com_get_baud_rate(0), 115200);
}

TEST_F(LumiSerial, KeepsThe9600TimingWhenTheUnitRefusesTheChange) {
  unit->set_refuse_baud_change(true);
  ASSERT_TRUE(open());
  // The speed change is tried 16 times before the library settles for 9600; a refusal does not
  // fail the bring-up.
  EXPECT_EQ(unit->count(CMD_CONFIG_COMPORT), 16);
  EXPECT_EQ(unit->baud(), 9600);
  EXPECT_EQ(r->ninesix, 1u) << "the line still runs at 9600";
  EXPECT_EQ(r->firmvermajor, 4) << "and every exchange works at that speed";
  // A real output write after the bring-up shows that the line speed and the timing chosen for it
  // still agree.
  r->gpio[0] = READER_GPIO_LED2;
  quelt_set_gpio(r);
  EXPECT_EQ(unit->gpio(), READER_GPIO_LED2);
}

TEST_F(LumiSerial, CreatesTheDatabaseByMode) {
  // Capacity and database flags follow the mode bits of the type. Both no-duplicates values here,
  // -3 and 0, leave that check off, hence 0x11E in both rows.
  struct Case {
    int32_t type, nodup;
    uint32_t users, flags, idflags;
  } cases[] = {
      {READER_TYPE_LUMIDIGM | READER_MODE_IDENTIFY, -3, 1000, 1, 0x11E},
      {READER_TYPE_LUMIDIGM | READER_MODE_VERIFY, 0, 50000, 4, 0x11E},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    unit = std::make_unique<Lumidigm>("/dev/ttyS0");
    // The previous pass left the port at 115200, while a new simulated unit listens at 9600 first.
    com_set_baud_rate(0, 9600);
    // open() overwrites r, so the old record has to go first. On the first pass r is null and free
    // does nothing.
    std::free(r);
    ASSERT_TRUE(open(c.type, 5, 2, 0, c.nodup));
    auto reqs = main_requests(*unit);
    // Returns the payload of the first matching request. A request that was never sent gives an
    // empty payload, which fails the comparison instead of crashing.
    auto find = [&](uint32_t cmd) {
      for (const auto& q : reqs)
        if (q.cmd == cmd) return q.payload;
      return simreader::Bytes{};
    };
    EXPECT_EQ(find(CMD_ID_CREATE_DB), words({1, c.users, 1, 3, c.flags, 0, 0, 0}));
    EXPECT_EQ(find(CMD_ID_SET_PARAMETERS), words({2, c.idflags, 0, 0, 0}));
  }
}

TEST_F(LumiSerial, LeavesASilentUnitAlone) {
  unit->set_silent(true);
  // A unit that does not answer still yields a record; callers tell it apart by firmware version
  // 0, which also makes later calls skip it.
  ASSERT_TRUE(open());
  EXPECT_EQ(r->firmvermajor, 0);
  EXPECT_EQ(unit->count(CMD_ID_CREATE_DB), 0) << "no configuration without statistics";
  // Drops the attempts made during the bring-up, so the final check sees just what the poll and
  // the put send.
  unit->clear_requests();
  prepare_wait();
  quelt_poll(r);
  quelt_put_finger(r, 5, 1);
  EXPECT_TRUE(unit->requests().empty()) << "the front skips the unit";
}

TEST_P(LumiPorts, ReadsAndWritesTheOutputs) {
  ASSERT_TRUE(open());
  r->gpio[0] = READER_GPIO_LED1;
  quelt_set_gpio(r);
  EXPECT_EQ(unit->gpio(), READER_GPIO_LED1);
  // Cleared so that the value checked next must have come from the unit and not from the earlier
  // write.
  r->gpio[0] = 0;
  quelt_get_gpio(r);
  EXPECT_EQ(r->gpio[0], READER_GPIO_LED1);
  // The reply is in error form though its code is GEN_OK, so a library that looked at the code
  // alone would take it for a success.
  unit->error_reply(CMD_GET_GPIO, GEN_OK);
  quelt_get_gpio(r);
  EXPECT_EQ(r->gpio[0], 0xFF) << "every error reply fails a GPIO read";
}

TEST_P(LumiPorts, ReadsTheStatistics) {
  unit->set_firmware(7, 2);
  ASSERT_TRUE(open());
  EXPECT_EQ(r->firmvermajor, 7);
  // Changing the version after the bring-up shows that quelt_get_stats asks the unit again and
  // does not hand back the value read by open().
  unit->set_firmware(9, 2);
  quelt_get_stats(r);
  EXPECT_EQ(r->firmvermajor, 9);
  unit->set_silent(true);
  quelt_get_stats(r);
  EXPECT_EQ(r->firmvermajor, 0) << "a failed read leaves the unit skipped";
}

// These tests use no fixture, so they set the timing themselves and free the record at the end.
TEST(LumiUsb, ResetsTheUnitAndOpensItsPortAgain) {
  ltest::set_timing();
  testkit::TempRoot root;
  Lumidigm unit("/dev/vcom0");
  // The port is away for 150 ms after the reset, which forces the library to wait and open it
  // again before the configuration.
  unit.set_relink_delay_ms(150);
  fp_reader* r = quelt_init_reader(READER_PORT_USB, ltest::kType, READER_ID_UNIT1, 5, 3, 0, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(unit.resets(), 1);
  EXPECT_EQ(r->firmvermajor, 4);
  EXPECT_EQ(unit.count(CMD_CONFIG_COMPORT), 0);
  EXPECT_EQ(unit.commands().front(), uint32_t(CMD_CANCEL_OPERATION));
  EXPECT_TRUE(unit.db_loaded());
  std::free(r);
}

// With the scale at 0.05 the thirty tries last about 1500 ms and the port stays away for 40000 *
// 0.05 + 500 = 2500 ms. With address sanitizer the scale is 0.25, giving 7500 against 10500 ms.
TEST(LumiUsb, GivesUpWhenThePortDoesNotComeBack) {
  ltest::set_timing();
  testkit::TempRoot root;
  Lumidigm unit("/dev/vcom0");
  // Longer than 30 tries a second apart at the tests' time scale.
  unit.set_relink_delay_ms(int(40000 * ltest::kScale) + 500);
  fp_reader* r = quelt_init_reader(READER_PORT_USB, ltest::kType, READER_ID_UNIT1, 5, 3, 0, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->firmvermajor, 0);
  EXPECT_EQ(unit.count(CMD_GET_CONFIG), 0);
  std::free(r);
}

// Without this line the TEST_P cases above would not run. False gives the serial unit and true the
// USB one; the TEST_F and TEST cases stand outside it.
INSTANTIATE_TEST_SUITE_P(Ports, LumiPorts, ::testing::Bool(), ltest::port_name);
