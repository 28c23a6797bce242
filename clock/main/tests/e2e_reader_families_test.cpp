// The real program with Virdi, GTM5 and LED display units on the serial
// ports a bound board's settings name: opening at each unit's speed, the
// full template sync asked through the refresh column, the idle time on a
// display, and the lines handed back at exit.
#include <cstdlib>
#include <ctime>
#include <regex>

#include "e2e_rig.h"
#include "simreader.h"

namespace {

using e2e::Rig;
using simreader::Bytes;

void bind_board(Rig& p_rig, const std::string& p_columns, const std::string& p_values) {
  testkit::Db db(p_rig.dbpath);
  db.exec("insert into _daughterinfo (serial, addr, rcode) values (100, 1, 1);");
  db.exec("insert into daughter (serial, model, " + p_columns + ") values (100, 3, " + p_values + ");");
}

// Reader records stay until the process ends, by design; every other leak
// of the program is still reported under the leak checker.
void start(Rig& p_rig) {
  p_rig.root.write_file("/lsan.supp", "leak:quelt_init_reader\n");
  setenv("LSAN_OPTIONS", ("suppressions=" + p_rig.root.path("/lsan.supp")).c_str(), 1);
  p_rig.start();
  unsetenv("LSAN_OPTIONS");
}

// Seconds between the time a frame shows and now, across midnight too.
long seconds_off(const std::string& p_hms) {
  int h = 0, m = 0, s = 0;
  if (std::sscanf(p_hms.c_str(), "%d:%d:%d", &h, &m, &s) != 3) return 1000000;
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  long d = (lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec) - (h * 3600 + m * 60 + s);
  if (d < 0) d = -d;
  return d > 43200 ? 86400 - d : d;
}

TEST(ClockE2EReaderFamilies, VirdiAndGtm5UnitsOfABoundBoard) {
  Rig rig;
  bind_board(rig, "comportf1, tyf1, comportf2, tyf2", "1, 273, 3, 321");
  simreader::Virdi virdi("/dev/ttyS1");
  simreader::Gtm5 gtm5("/dev/ttyS3");
  struct termios virdi_before = virdi.line(), gtm5_before = gtm5.line();
  int b = rig.bus->add_board(100, 1);
  start(rig);
  ASSERT_TRUE(rig.wait_for([&] { return rig.configured(b, 1); }));
  ASSERT_TRUE(rig.wait_for([&] { return virdi.count(0x20) >= 2 && gtm5.count(0x12) >= 1; }));

  auto v = virdi.requests();
  ASSERT_GE(v.size(), 3u);
  Bytes version(20, 0);
  version[0] = 0x02;
  version[1] = 0x05;
  version[18] = 0x07;
  EXPECT_EQ(v[0].bytes, version);
  EXPECT_EQ(v[1].cmd, 0x20);
  EXPECT_EQ(v[1].param1, 29);
  EXPECT_EQ(v[1].param2, 1);
  EXPECT_EQ(v[2].cmd, 0x20);
  EXPECT_EQ(v[2].param1, 0);
  EXPECT_EQ(v[2].param2, 0);
  EXPECT_EQ(virdi.baud(), 19200);

  auto g = gtm5.requests();
  ASSERT_GE(g.size(), 3u);
  EXPECT_EQ(g[0].bytes, (Bytes{0x55, 0xAA, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x01}));
  EXPECT_EQ(g[1].cmd, 0x20);
  EXPECT_EQ(g[2].cmd, 0x12);
  EXPECT_EQ(gtm5.baud(), 9600);

  // Cards still clock while the units are driven.
  rig.bus->present_card(b, 1, 1001, 32);
  ASSERT_TRUE(rig.wait_for([&] { return rig.value("select count(*) from clocking where en = 'E1'") == 1; }));

  // The PC asks for a full template sync: both units are emptied.
  testkit::Db(rig.dbpath).exec("update thisdev set refreshdb = 8 where id = 1;");
  ASSERT_TRUE(rig.wait_for([&] { return virdi.count('v') >= 1 && gtm5.count(0x41) >= 1; }, 30000));
  EXPECT_TRUE(rig.wait_for([&] { return rig.value("select refreshdb from thisdev") == 0; }));

  EXPECT_EQ(rig.stop(), 0);
  struct termios virdi_after = virdi.line(), gtm5_after = gtm5.line();
  EXPECT_EQ(cfgetospeed(&virdi_after), cfgetospeed(&virdi_before));
  EXPECT_EQ(cfgetospeed(&gtm5_after), cfgetospeed(&gtm5_before));
}

// The idle display sends the time to the board's display unit once a
// second, in the framing its type names.
TEST(ClockE2EReaderFamilies, IdleTimeOnALedDisplay) {
  struct Case {
    const char* what;
    const char* columns;
    const char* values;
    bool gtxc;
    const char* pattern;
  } cases[] = {
      {"static", "comportf1, tyf1", "1, 1025", false, "[0-9]{2}:[0-9]{2}:[0-9]{2}"},
      {"GTXC centred in 10 columns", "comportf1, tyf1, fpthreshold1, seclevel1", "1, 1026, 10, 1", true,
       " [0-9]{2}:[0-9]{2}:[0-9]{2} "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    bind_board(rig, c.columns, c.values);
    simreader::Display display("/dev/ttyS1");
    int b = rig.bus->add_board(100, 1);
    start(rig);
    ASSERT_TRUE(rig.wait_for([&] { return rig.configured(b, 1); }));
    ASSERT_TRUE(rig.wait_for([&] { return display.frames().size() >= 3; }, 20000));
    auto frames = display.frames();
    std::regex shape(c.pattern);
    std::set<std::string> shown;
    for (const auto& f : frames) {
      EXPECT_EQ(f.gtxc, c.gtxc);
      EXPECT_TRUE(f.checksum_ok);
      EXPECT_TRUE(std::regex_match(f.text, shape)) << f.text;
      shown.insert(f.text);
    }
    EXPECT_GE(shown.size(), 2u) << "the time moves on";
    EXPECT_LE(seconds_off(frames.back().text.substr(c.gtxc ? 1 : 0, 8)), 5);
    if (!c.gtxc) {
      const Bytes& f = frames.back().bytes;
      ASSERT_EQ(f.size(), 14u);
      EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0x00, 0x53, 0x00, 0x03}));
      EXPECT_EQ(f[12], 0x04);
    }
    EXPECT_EQ(display.junk(), 0u);
    EXPECT_EQ(rig.stop(), 0);
  }
}

}  // namespace
