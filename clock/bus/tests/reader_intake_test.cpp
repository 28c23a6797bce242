// Reader units end to end: the board configuration reads a board whose
// settings name an FS83 unit, opens it on a simulated unit behind a pty, and
// a finger placed on that unit reaches card intake through the fields the
// terminal reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "reader_rig.h"
#include "handshake.h"
#include "sqlbits_daughter.h"
#include "libquelt.h"
#include "libvindle.h"
#include "simreader.h"
#include "state_card.h"
#include "platform/timebase.h"

namespace {

struct ReaderIntake : ReaderRigTest {
  void SetUp() override {
    open_database(0.01);
    db().exec("insert into card (lcn, ecn, en, cnv) values (812, 81, 'E9', -1);");
  }
  static size_t open_descriptors() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.exists() ? 1 : 0;
    return n;
  }

  // One configuration push for the board, as after its address confirmation.
  void configure() {
    rig.us->gs->ConfigureDaughter[kAddr] = kSerial;
    ASSERT_EQ(state_manage_daughter_config(rig.us->evm), 1);
    ASSERT_EQ(rig.us->gs->ConfigureDaughter[kAddr], 0);
  }

  // The wait for a finger as the terminal runs it: clear the request state,
  // then poll and read pollmode, fnew and ferr after every step.
  struct Outcome {
    int fnew = 0;
    int ferr = 0;
    bool processing_seen = false;
  };
  Outcome wait_finger(fp_reader* p_unit, int p_ms = 3000) {
    p_unit->pollmode = 0;
    p_unit->fnew = 0;
    p_unit->ferr = 0;
    p_unit->fpq = 0;
    p_unit->verifycard = 0;
    Outcome o;
    int64_t end = timebase_mono_ms() + p_ms;
    while (timebase_mono_ms() < end) {
      quelt_poll(p_unit);
      if (p_unit->pollmode == 4) o.processing_seen = true;
      if (p_unit->fnew != 0 || p_unit->ferr != 0) {
        o.fnew = p_unit->fnew;
        o.ferr = p_unit->ferr;
        return o;
      }
    }
    return o;
  }
};

TEST_F(ReaderIntake, FingerOnConfiguredUnitArrivesAsReaderEvent) {
  simreader::Fs83 unit("/dev/ttyS1");
  unit.add_user(812, simreader::Fs83::print(3));
  // 0x109: FS83 that identifies on its own.
  db().exec("insert into daughter (serial, model, comportf1, tyf1, fprepeattime1) values (40, 3, 1, 265, 60);");
  configure();
  fp_reader* r = vm()->fpreader1;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(unit.baud(), 115200);
  EXPECT_EQ(r->readerid, READER_ID_UNIT1);
  EXPECT_EQ(r->fprepeattime, 60);
  EXPECT_NE(r->firmvermajor, 0);
  EXPECT_EQ(vm()->fpreader2, nullptr);  // port -1: no unit

  unit.place_user_finger(812);
  Outcome o = wait_finger(r);
  EXPECT_EQ(o.ferr, 0);
  ASSERT_EQ(o.fnew, 812);
  EXPECT_TRUE(o.processing_seen);
  ASSERT_EQ(state_process_new_card(vm(), uint32_t(o.fnew), r->readerid, STATE_DATA_TYPE_READER_UNIT), 0);
  EXPECT_EQ(vm()->reg->cnew, 1);
  EXPECT_EQ(vm()->reg->lcn, 812u);
  EXPECT_EQ(vm()->reg->crid, 4);
  EXPECT_EQ(vm()->reg->cdt, STATE_DATA_TYPE_READER_UNIT);
  EXPECT_EQ(vm()->reg->cic, 1);
  EXPECT_EQ(vm()->reg->cnv, 1);  // the board has a finger unit
  // While the result waits the unit is left alone.
  unit.clear_requests();
  quelt_poll(r);
  EXPECT_EQ(unit.requests().size(), 0u);
  EXPECT_EQ(r->fnew, 812);

  // The same finger again within the repeat time the board's settings give.
  o = wait_finger(r);
  EXPECT_EQ(o.fnew, 0);
  EXPECT_EQ(o.ferr, FERR_REPEAT);
}

TEST_F(ReaderIntake, ReconfigurationHandsTheNewSettingsToTheUnit) {
  simreader::Fs83 unit("/dev/ttyS1");
  unit.add_user(812, simreader::Fs83::print(3));
  unit.set_silent(true);  // still powering up at the first push
  db().exec("insert into daughter (serial, model, comportf1, tyf1, fprepeattime1) values (40, 3, 1, 265, 0);");
  configure();
  ASSERT_NE(vm()->fpreader1, nullptr);
  EXPECT_EQ(vm()->fpreader1->firmvermajor, 0);

  // The PC sets a repeat time; the board is configured again, on the same
  // descriptor.
  unit.set_silent(false);
  db().exec("update daughter set fprepeattime1 = 60 where serial = 40;");
  size_t fds = open_descriptors();
  configure();
  EXPECT_EQ(open_descriptors(), fds);
  fp_reader* r = vm()->fpreader1;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->fprepeattime, 60);
  EXPECT_NE(r->firmvermajor, 0);  // asked again, and it answers now
  unit.place_user_finger(812);
  EXPECT_EQ(wait_finger(r).fnew, 812);
  EXPECT_EQ(wait_finger(r).ferr, FERR_REPEAT);
}

TEST_F(ReaderIntake, UnitThatCannotBeOpenedIsLeftOutAndTheBoardStillWorks) {
  simreader::Fs83 unit("/dev/ttyS1");
  unit.add_user(812, simreader::Fs83::print(3));
  // Port 4: no device behind it; port 1: FS83.
  db().exec("insert into daughter (serial, model, comportf1, tyf1, comportf2, tyf2) "
            "values (40, 3, 4, 265, 1, 265);");
  testkit::LogCapture logs;
  configure();
  EXPECT_EQ(vm()->fpreader1, nullptr);
  ASSERT_NE(vm()->fpreader2, nullptr);
  EXPECT_EQ(vm()->fpreader2->readerid, READER_ID_UNIT2);
  EXPECT_TRUE(logs.contains("Unable to open comm port:4"));
  // The options byte still went to the board.
  bool config_sent = false;
  rig.sim.wait_for([&](const std::vector<simboard::Packet>& log) {
    for (const auto& p : log)
      if (p.from_master && p.find(0x56)) config_sent = true;
    return config_sent;
  }, 2000);
  EXPECT_TRUE(config_sent);
  unit.place_user_finger(812);
  Outcome o = wait_finger(vm()->fpreader2);
  EXPECT_EQ(o.fnew, 812);
  ASSERT_EQ(state_process_new_card(vm(), uint32_t(o.fnew), vm()->fpreader2->readerid,
                                   STATE_DATA_TYPE_READER_UNIT), 0);
  EXPECT_EQ(vm()->reg->crid, 5);
}

TEST_F(ReaderIntake, NoUnitIsOpenedOnTheBoardBus) {
  // Port 2 is the daughterboards' own line: a unit driver there would write
  // its commands onto the bus and drain the boards' replies.
  db().exec("insert into daughter (serial, model, comportf2, tyf2) values (40, 3, 2, 265);");
  testkit::LogCapture logs;
  configure();
  EXPECT_EQ(vm()->fpreader2, nullptr);
  EXPECT_TRUE(logs.contains("bus"));
  struct termios tio;
  ASSERT_EQ(tcgetattr(rig.us->gd->fd485, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), speed_t(B57600));
}

TEST_F(ReaderIntake, FingersOnVirdiAndGtm5UnitsArriveAsReaderEvents) {
  simreader::Virdi virdi("/dev/ttyS1");
  simreader::Gtm5 gtm5("/dev/ttyS3");
  virdi.add_user(812, simreader::Fs83::print(3, 300));
  gtm5.add_user(812, simreader::Gtm5::print(3));
  // 0x111 Virdi and 0x141 GTM5, both identifying on their own.
  db().exec("insert into daughter (serial, model, comportf1, tyf1, comportf2, tyf2) values (40, 3, 1, 273, 3, 321);");
  configure();
  fp_reader* units[2] = {vm()->fpreader1, vm()->fpreader2};
  ASSERT_NE(units[0], nullptr);
  ASSERT_NE(units[1], nullptr);
  EXPECT_NE(units[0]->firmvermajor, 0);
  EXPECT_NE(units[1]->firmvermajor, 0);
  EXPECT_EQ(virdi.baud(), 19200);
  EXPECT_EQ(gtm5.baud(), 9600);

  struct Step {
    fp_reader* unit;
    std::function<void()> place;
    int crid;
  } steps[] = {
      {units[0], [&] { virdi.place_user_finger(812); }, READER_ID_UNIT1},
      {units[1], [&] { gtm5.place_user_finger(812); }, READER_ID_UNIT2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.crid);
    vm()->reg->cnew = 0;
    s.unit->pollmode = 0;
    quelt_poll(s.unit);  // the wait is armed before the finger arrives
    s.place();
    Outcome o = wait_finger(s.unit);
    EXPECT_EQ(o.ferr, 0);
    ASSERT_EQ(o.fnew, 812);
    ASSERT_EQ(state_process_new_card(vm(), uint32_t(o.fnew), s.unit->readerid, STATE_DATA_TYPE_READER_UNIT), 0);
    EXPECT_EQ(vm()->reg->cnew, 1);
    EXPECT_EQ(vm()->reg->lcn, 812u);
    EXPECT_EQ(vm()->reg->crid, s.crid);
  }
}

TEST_F(ReaderIntake, BarcodeArrivesAsACard) {
  simreader::Barcode reader("/dev/ttyS1");
  db().exec("insert into daughter (serial, model, comportf1, tyf1) values (40, 3, 1, 513);");  // 0x201
  configure();
  fp_reader* r = vm()->fpreader1;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(reader.baud(), 38400);
  reader.write_code("AB1-23\r");
  Outcome o = wait_finger(r);
  ASSERT_EQ(o.fnew, 123);
  EXPECT_STREQ(reinterpret_cast<const char*>(r->buffer), "123");
  ASSERT_EQ(state_process_new_card(vm(), uint32_t(o.fnew), r->readerid, STATE_DATA_TYPE_READER_UNIT), 0);
  EXPECT_EQ(vm()->reg->cnew, 1);
  EXPECT_EQ(vm()->reg->lcn, 123u);
  EXPECT_EQ(vm()->reg->crid, READER_ID_UNIT1);
}

}  // namespace
