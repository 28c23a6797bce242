// A Lumidigm unit end to end inside the terminal: the board configuration
// brings up the unit its settings name, a known finger reaches card intake
// through the fields the terminal reads, and a card verified with "accept
// without matching" comes back with the board's minimum quality.
#include <gtest/gtest.h>

#include <cstdlib>

#include "reader_rig.h"
#include "handshake.h"
#include "sqlbits_daughter.h"
#include "libquelt.h"
#include "libvindle.h"
#include "platform/timebase.h"
#include "simlumidigm.h"
#include "state_card.h"
#include "xmodem.h"

namespace {

struct LumidigmIntake : ReaderRigTest {
  void SetUp() override {
    open_database(0.02);
    xmodem_set_min_window_ms(150);
    db().exec("insert into card (lcn, ecn, en) values (812, 81, 'E9');");
  }
  void TearDown() override {
    xmodem_set_min_window_ms(0);
    ReaderRigTest::TearDown();
  }
  void configure() {
    rig.us->gs->ConfigureDaughter[kAddr] = kSerial;
    ASSERT_EQ(state_manage_daughter_config(rig.us->evm), 1);
  }
  // The terminal's wait: clear the request state, then poll.
  void wait_finger(fp_reader* p_unit, int32_t p_verifycard, int p_ms = 5000) {
    p_unit->pollmode = 0;
    p_unit->fnew = 0;
    p_unit->ferr = 0;
    p_unit->fpq = 0;
    p_unit->verifycard = p_verifycard;
    int64_t end = timebase_mono_ms() + p_ms;
    while (timebase_mono_ms() < end) {
      quelt_poll(p_unit);
      if (p_unit->fnew != 0 || p_unit->ferr != 0) return;
    }
  }
};

TEST_F(LumidigmIntake, KnownFingerArrivesAsReaderEvent) {
  simreader::Lumidigm unit("/dev/ttyS1");
  unit.add_user(812, simreader::Lumidigm::make_template(812));
  // 0x121: Lumidigm that identifies on its own.
  db().exec("insert into daughter (serial, model, comportf1, tyf1, minfpqf1) values (40, 3, 1, 289, 30);");
  configure();
  fp_reader* r = vm()->fpreader1;
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->firmvermajor, 0);
  EXPECT_EQ(unit.speed(), 115200);
  unit.place_known(812, 52000);
  wait_finger(r, 0);
  EXPECT_EQ(r->ferr, 0);
  ASSERT_EQ(r->fnew, 812);
  EXPECT_EQ(r->fpq, 52u);
  ASSERT_EQ(state_process_new_card(vm(), uint32_t(r->fnew), r->readerid, STATE_DATA_TYPE_READER_UNIT), 0);
  EXPECT_EQ(vm()->reg->lcn, 812u);
  EXPECT_EQ(vm()->reg->crid, 4);
  EXPECT_EQ(vm()->reg->cdt, STATE_DATA_TYPE_READER_UNIT);

  unit.lift();
  unit.place_unknown();
  r->minfpq = 30;
  wait_finger(r, -7);
  EXPECT_EQ(r->fnew, 7);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_EQ(r->fpq, 30u) << "minfpq";
}

}  // namespace
