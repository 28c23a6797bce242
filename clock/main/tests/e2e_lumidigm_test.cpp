// The real program with a Lumidigm unit: a bound board whose settings name
// one gets it brought up at 9600, moved to 115200 and configured from the
// board's settings; a database refresh empties the unit; a restarted
// program finds the unit at 115200 already.
#include <cstdlib>

#include "e2e_rig.h"
#include "simlumidigm.h"

namespace {

using e2e::Rig;
using simreader::Lumidigm;

// Listed here so the tests can compare request codes by name. CANCEL and GET_OP_STATUS serve only
// as the codes main_requests() drops.
constexpr uint32_t RESET = 0xC2, CONFIG_COMPORT = 0x56, GET_CONFIG = 0x49, CREATE_DB = 0x70,
                   SET_WORKING_DB = 0x71, GET_CMD = 0x4C, SET_CMD = 0x4D, SET_PARAMETERS = 0x7F,
                   SET_OPTION = 0x58, SET_GPIO = 0x62, DELETE_DB = 0x78, CANCEL = 0x64,
                   GET_OP_STATUS = 0x8B;

// Lays each word out as four bytes, lowest first, to match a raw payload: 1000 (0x3E8) becomes E8
// 03 00 00.
simreader::Bytes words(std::initializer_list<uint32_t> p_words) {
  simreader::Bytes b;
  for (uint32_t w : p_words)
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
  return b;
}

// Returns a copy, so a list taken here outlives a later clear_requests(). Cancels and status polls
// are left out because a single extra one would break the exact comparison with kBringUp.
std::vector<Lumidigm::Request> main_requests(const Lumidigm& p_unit) {
  std::vector<Lumidigm::Request> out;
  for (const auto& q : p_unit.requests())
    if (q.cmd != CANCEL && q.cmd != GET_OP_STATUS) out.push_back(q);
  return out;
}

std::vector<uint32_t> codes(const std::vector<Lumidigm::Request>& p_reqs) {
  std::vector<uint32_t> out;
  for (const auto& q : p_reqs) out.push_back(q.cmd);
  return out;
}

// Writes the board and its reader settings before the program starts. Serial 100 and address 1
// must match the add_board(100, 1) call in each test, and p_port must suit the device the test
// simulates: 1 with /dev/ttyS1, 64 with /dev/vcom0.
struct LumiRig : Rig {
  explicit LumiRig(int p_port) {
    testkit::Db db(dbpath);
    db.exec("insert into _daughterinfo (serial, addr, rcode) values (100, 1, 1);");
    // The threshold 4660 is 0x1234: its two bytes differ, so the command block check would notice
    // them swapped.
    db.exec("insert into daughter (serial, model, comportf1, tyf1, fpthreshold1, seclevel1) values (100, 3, " +
            std::to_string(p_port) + ", 289, 4660, 4);");
    // Reader records stay until the process ends, by design.
    root.write_file("/lsan.supp", "leak:quelt_init_reader\n");
  }
  void start_clock() {
    // Set before start() so the program inherits both variables, and removed afterwards so nothing
    // launched later does.
    setenv("LSAN_OPTIONS", ("suppressions=" + root.path("/lsan.supp")).c_str(), 1);
    // Room for a loaded test machine in the transport's answer windows.
    setenv("ATTN_QUELT_MIN_WINDOW_MS", "150", 1);
    start();
    unsetenv("LSAN_OPTIONS");
    unsetenv("ATTN_QUELT_MIN_WINDOW_MS");
  }
};

// The order matters: the tests index into the captured requests by position here, 0 for RESET up
// to 10 for SET_GPIO.
const std::vector<uint32_t> kBringUp = {RESET, CONFIG_COMPORT, GET_CONFIG, CREATE_DB,
                                        SET_WORKING_DB, GET_CMD, SET_CMD, SET_PARAMETERS,
                                        SET_OPTION, SET_OPTION, SET_GPIO};

TEST(ClockE2ELumidigm, BringsUpTheUnitAndEmptiesItOnRequest) {
  LumiRig rig(1);
  Lumidigm unit("/dev/ttyS1");
  struct termios before = unit.line();
  int b = rig.bus->add_board(100, 1);
  rig.start_clock();
  ASSERT_TRUE(rig.wait_for([&] { return rig.configured(b, 1); }, 30000));
  // SET_GPIO closes the bring-up, so once it is seen the whole sequence has been recorded.
  ASSERT_TRUE(rig.wait_for([&] { return unit.count(SET_GPIO) >= 1; }, 30000));
  auto reqs = main_requests(unit);
  // Fatal on mismatch, since the checks below index reqs[0] to reqs[10].
  ASSERT_EQ(codes(reqs), kBringUp);
  EXPECT_EQ(reqs[0].baud, 9600);
  // The second word is the new speed, lowest byte first: 00 C2 01 00 is 0x1C200, or 115200.
  EXPECT_EQ(reqs[1].payload, (simreader::Bytes{4, 0, 0, 0, 0x00, 0xC2, 0x01, 0x00}));
  EXPECT_EQ(reqs[2].baud, 115200);
  EXPECT_EQ(reqs[3].payload, words({1, 1000, 1, 3, 1, 0, 0, 0}));
  EXPECT_EQ(reqs[4].payload, words({1}));
  simreader::Bytes block = unit.command_block();
  EXPECT_EQ(block[2] | block[3] << 8, 180) << "TimeOut";
  EXPECT_EQ(block[10] | block[11] << 8, 4660) << "Match_Threshold from fpthreshold1";
  EXPECT_EQ(reqs[7].payload, words({4, 0x19E, 0, 0, 0})) << "seclevel1, no duplicates";
  EXPECT_EQ(reqs[8].arg, 8194);
  EXPECT_EQ(reqs[9].arg, 4097);
  EXPECT_EQ(reqs[10].payload, simreader::Bytes{0});
  EXPECT_EQ(unit.baud(), 115200);

  // Cards still clock while the unit is driven.
  rig.bus->present_card(b, 1, 1001, 32);
  ASSERT_TRUE(rig.wait_for([&] { return rig.value("select count(*) from clocking where en = 'E1'") == 1; }));

  // Cleared before the update, so bring-up requests cannot satisfy the wait and no refresh request
  // is lost.
  unit.clear_requests();
  testkit::Db(rig.dbpath).exec("update thisdev set refreshdb = 8 where id = 1;");
  ASSERT_TRUE(rig.wait_for([&] {
    auto r = main_requests(unit);
    return std::count_if(r.begin(), r.end(), [](const Lumidigm::Request& q) { return q.cmd == SET_WORKING_DB; }) >= 1;
  }, 30000));
  std::vector<std::pair<uint32_t, uint32_t>> db_steps;
  // Keeps the low byte of the first payload word as the database number, or 0 when the payload is
  // shorter than a word.
  for (const auto& q : main_requests(unit))
    if (q.cmd == DELETE_DB || q.cmd == CREATE_DB || q.cmd == SET_WORKING_DB)
      db_steps.push_back({q.cmd, q.payload.size() >= 4 ? q.payload[0] : 0});
  ASSERT_GE(db_steps.size(), 4u);
  // Only the first four steps are compared; further database requests after them are tolerated.
  db_steps.resize(4);
  EXPECT_EQ(db_steps, (std::vector<std::pair<uint32_t, uint32_t>>{
                          {DELETE_DB, 2}, {DELETE_DB, 1}, {CREATE_DB, 1}, {SET_WORKING_DB, 1}}));

  EXPECT_EQ(rig.stop(), 0);
  struct termios after = unit.line();
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before)) << "the line handed back as found";

  // Started again, the program finds the unit at 115200.
  unit.clear_requests();
  // The unit object lives on across the restart and keeps its 115200 speed, which is what this
  // second run has to discover.
  rig.start_clock();
  ASSERT_TRUE(rig.wait_for([&] { return unit.count(SET_GPIO) >= 1; }, 30000));
  EXPECT_EQ(unit.count(RESET), 0) << "the two resets at 9600 went unheard";
  EXPECT_EQ(unit.count(CONFIG_COMPORT), 0);
  EXPECT_EQ(unit.count(GET_CONFIG), 1);
  EXPECT_EQ(rig.stop(), 0);
}

TEST(ClockE2ELumidigm, BringsUpAUnitOnTheUsbPort) {
  LumiRig rig(64);
  Lumidigm unit("/dev/vcom0");
  int b = rig.bus->add_board(100, 1);
  rig.start_clock();
  ASSERT_TRUE(rig.wait_for([&] { return rig.configured(b, 1); }, 30000));
  ASSERT_TRUE(rig.wait_for([&] { return unit.count(SET_GPIO) >= 1; }, 30000));
  EXPECT_EQ(unit.resets(), 1);
  // Unlike the serial case, bring-up here must succeed without any speed change.
  EXPECT_EQ(unit.count(CONFIG_COMPORT), 0);
  EXPECT_EQ(unit.count(CREATE_DB), 1);
  rig.bus->present_card(b, 1, 1002, 32);
  ASSERT_TRUE(rig.wait_for([&] { return rig.value("select count(*) from clocking where en = 'E2'") == 1; }));
  EXPECT_EQ(rig.stop(), 0);
}

}  // namespace
