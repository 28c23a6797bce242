// The real program waits for a finger on an FS83 unit and photographs it
// with the simulated camera: the early photo taken while the finger is
// processed becomes the clocking's photo; a series, its annotation, a
// failed frame and a vanished camera.
#include <atomic>
#include <filesystem>
#include <thread>

#include "e2e_rig.h"
#include "simcamera.h"
#include "simreader.h"

namespace {

using e2e::Rig;

const char* kWords = "2 ?\n4 In\n5 Out\n218 Processing\n219 Please wait\n";

// On each event: a row (cn = lcn, r = crid), then a photo named after the card.
const char* kFingerPhoto =
    "top:\n"
    "  TIMEOUT 0 top\n"
    "  WAITC\n"
    "  CLRREG 54\n"
    "  STRCATC 54 \"insert into clocking (en, ty, cn, r) values ('w', 1, \"\n"
    "  STRCATR 54 9\n"
    "  STRCATC 54 \", \"\n"
    "  STRCATR 54 117\n"
    "  STRCATC 54 \");\"\n"
    "  SQLSTR 41 54\n"
    "  CLRREG 55\n"
    "  STRCATC 55 \"ph\"\n"
    "  STRCATR 55 9\n"
    "  CAMCAPTURE 1 0 55\n"
    "  JUMPA top\n";

// On each card: a series of three photos a second apart, the last one
// annotated in its bottom right corner, then a row.
const char* kSeries =
    "top:\n"
    "  TIMEOUT 0 top\n"
    "  WAITC\n"
    "  CLRREG 55\n"
    "  STRCATC 55 \"s\"\n"
    "  STRCATR 55 9\n"
    "  CAMCAPTURE 3 1000000 55\n"
    "  CLRREG 56\n"
    "  STRCATC 56 \"-\"\n"
    "  CLRREG 57\n"
    "  STRCATC 57 \"IN\"\n"
    "  ANNOTATE 56 57 3\n"
    "  CLRREG 54\n"
    "  STRCATC 54 \"insert into clocking (en, ty, cn) values ('w', 2, \"\n"
    "  STRCATR 54 9\n"
    "  STRCATC 54 \");\"\n"
    "  SQLSTR 41 54\n"
    "  JUMPA top\n";

void prepare(Rig& p_rig, const std::string& p_source, const std::string& p_daughter_set) {
  testkit::Db db(p_rig.dbpath);
  db.exec("insert into _daughterinfo (serial, addr, rcode) values (100, 1, 1);");
  db.exec("insert into daughter (serial, model) values (100, 3);");
  db.exec("update daughter set " + p_daughter_set + " where serial = 100;");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.db, "update seq set source = ? where id = 10;", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, p_source.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_step(st);
  sqlite3_finalize(st);
  p_rig.root.write_file("/usr/local/bin/english.lang", kWords);
  p_rig.root.write_file("/var/sqllog/.keep", "");
  std::filesystem::create_directories(p_rig.root.path("/mnt/4"));
}

std::vector<std::string> photos(const Rig& p_rig) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(p_rig.root.path("/mnt/4")))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void start(Rig& p_rig, const char* p_scale = "0.02") {
  // Reader and camera records stay until the process ends, by design.
  p_rig.root.write_file("/lsan.supp", "leak:quelt_init_reader\n");
  setenv("LSAN_OPTIONS", ("suppressions=" + p_rig.root.path("/lsan.supp")).c_str(), 1);
  p_rig.start({"--nofpreset"}, p_scale);
  unsetenv("LSAN_OPTIONS");
}

TEST(ClockE2EWaitCamera, EarlyPhotoOfTheFingerBecomesTheClockingsPhoto) {
  Rig rig;
  prepare(rig, kFingerPhoto, "comportf1 = 1, tyf1 = 265, cam1 = 1, cam1control = 3, cam1size = 0");
  simreader::Fs83 unit("/dev/ttyS1");
  unit.add_user(1001, simreader::Fs83::print(1001));
  simcamera::Camera cam(0);
  int b = rig.bus->add_board(100, 1);
  start(rig);
  ASSERT_TRUE(rig.wait_for([&] { return rig.configured(b, 1) && unit.count(0x00) >= 1; }, 20000));
  // Runs all the time: started by the push.
  ASSERT_TRUE(rig.wait_for([&] { return cam.streaming(); }));
  unit.place_user_finger(1001);
  ASSERT_TRUE(rig.wait_for([&] { return rig.value("select count(*) from clocking where en = 'w'") == 1; }));
  EXPECT_EQ(rig.value("select cn from clocking where en = 'w'"), 1001);
  EXPECT_EQ(rig.value("select r from clocking where en = 'w'"), 4);
  ASSERT_TRUE(rig.wait_for([&] { return photos(rig) == std::vector<std::string>{"ph1001-000.jpg"}; }));
  EXPECT_EQ(cam.frames_sent(), 1u) << "the rename takes no new frame";
  EXPECT_EQ(simcamera::photo_number(rig.root.path("/mnt/4/ph1001-000.jpg")), 1);
  EXPECT_EQ(cam.count("STOP"), 0) << "a camera that runs all the time is not stopped";
  // The processing screen came while the finger was processed.
  bool processing = false;
  for (const auto& p : rig.bus->master_packets())
    if (p.hex().find("50 72 6F 63 65 73 73 69 6E 67") != std::string::npos) processing = true;
  EXPECT_TRUE(processing);
  EXPECT_EQ(rig.stop(), 0);
  EXPECT_EQ(cam.count("STOP"), 1) << "stopped at exit";
}

TEST(ClockE2EWaitCamera, SeriesAnnotationFailedFrameAndVanishedCamera) {
  Rig rig;
  prepare(rig, kSeries, "cam1 = 1, cam1control = 0, cam1size = 1");
  simcamera::Camera cam(0);
  int b = rig.bus->add_board(100, 1);
  start(rig);
  ASSERT_TRUE(rig.wait_for([&] { return rig.configured(b, 1) && cam.count("OPEN") == 1; }, 20000));
  EXPECT_EQ(cam.count("OPEN 1 -1 640 480"), 1);
  EXPECT_FALSE(cam.streaming());
  rig.bus->present_card(b, 1, 1001, 32);
  ASSERT_TRUE(rig.wait_for([&] { return rig.value("select count(*) from clocking where ty = 2") == 1; }));
  EXPECT_EQ(photos(rig), (std::vector<std::string>{"s1001-000.jpg", "s1001-001.jpg", "s1001-002.jpg"}));
  std::vector<std::string> seq;
  std::vector<std::chrono::steady_clock::time_point> frames;
  for (const auto& r : cam.requests()) {
    if (r.line.rfind("OPEN", 0) == 0) continue;
    seq.push_back(r.line);
    if (r.line == "FRAME") frames.push_back(r.at);
  }
  EXPECT_EQ(seq, (std::vector<std::string>{"START", "FRAME", "FRAME", "FRAME", "STOP"}));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_GE(frames[1] - frames[0], std::chrono::milliseconds(990));
  EXPECT_GE(frames[2] - frames[1], std::chrono::milliseconds(990));
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(simcamera::photo_number(rig.root.path("/mnt/4/s1001-00" + std::to_string(i) + ".jpg")), i + 1);
  // The annotation darkened the bottom right corner of the last photo only.
  int w = 0, h = 0;
  std::vector<unsigned char> px;
  ASSERT_TRUE(simcamera::read_jpeg(rig.root.path("/mnt/4/s1001-002.jpg"), &w, &h, &px));
  // Mean brightness of the 26 x 18 text band ("IN") in a corner.
  auto mean = [&](int x0, int y0) {
    long s = 0;
    for (int y = y0; y < y0 + 18; y++)
      for (int x = x0; x < x0 + 26; x++) s += px[(size_t(y) * w + x) * 3];
    return s / (26 * 18);
  };
  // Frame 3 is 0000000000000011: the rightmost bands are white but for the text.
  EXPECT_LT(mean(w - 26, h - 18), 170);
  EXPECT_GT(mean(w - 26, 0), 220);
  EXPECT_GT(mean(w - 26, h / 2), 220);

  // A frame that fails reopens the camera and takes the photo again.
  cam.drop_next_frame();
  rig.bus->present_card(b, 1, 1002, 32);
  ASSERT_TRUE(rig.wait_for([&] { return rig.value("select count(*) from clocking where ty = 2") == 2; }, 20000));
  EXPECT_EQ(cam.count("OPEN"), 2);
  EXPECT_EQ(simcamera::photo_number(rig.root.path("/mnt/4/s1002-000.jpg")), 4);

  // Gone: the error line, and later captures only move on.
  cam.vanish();
  rig.bus->present_card(b, 1, 1001, 32);
  ASSERT_TRUE(rig.wait_for([&] { return rig.value("select count(*) from clocking where ty = 2") == 3; }, 20000));
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(rig.root.path("/var/log")))
    if (e.is_regular_file()) log += rig.root.read_file("/var/log/" + e.path().filename().string());
  EXPECT_NE(log.find("No valid video device"), std::string::npos);
  unsigned sent = cam.frames_sent();
  rig.bus->present_card(b, 1, 1002, 32);
  ASSERT_TRUE(rig.wait_for([&] { return rig.value("select count(*) from clocking where ty = 2") == 4; }, 20000));
  EXPECT_EQ(cam.frames_sent(), sent);
  EXPECT_EQ(rig.stop(), 0);
}

// Door alarms and the reader-reset card in the real program: a row per
// event (cn = lcn, ty 3 with the door-2 alarm in dt1 when no card came).
const char* kDoors =
    "top:\n"
    "  TIMEOUT 0 top\n"
    "  WAITC\n"
    "  CLRREG 54\n"
    "  STRCATC 54 \"insert into clocking (en, ty, cn, dt1) values ('w', 3, \"\n"
    "  STRCATR 54 9\n"
    "  STRCATC 54 \", \"\n"
    "  STRCATR 54 105\n"
    "  STRCATC 54 \");\"\n"
    "  SQLSTR 41 54\n"
    "  SETREG 9 0\n"
    "  DELAY 300\n"
    "  JUMPA top\n";

TEST(ClockE2EWaitCamera, DoorHeldOpenAndTheReaderResetCard) {
  Rig rig;
  prepare(rig, kDoors, "doorfeedback = 1, doortimeoutms2 = 2000");
  std::string value = "/sys/class/gpio/pioC29/value";
  rig.root.write_file(value, "1\n");
  int b = rig.bus->add_board(100, 1);
  start(rig, "0.1");  // power steps of 100 ms, long enough to watch each one
  ASSERT_TRUE(rig.wait_for([&] { return rig.configured(b, 1); }, 60000));
  auto rows = [&] { return rig.value("select count(*) from clocking where en = 'w'"); };
  rig.bus->set_digital_inputs(b, 0x02);
  ASSERT_TRUE(rig.wait_for([&] { return rows() >= 1; }));
  EXPECT_EQ(rig.value("select dt1 from clocking where en = 'w' order by rowid limit 1"), 1);
  EXPECT_EQ(rig.value("select cn from clocking where en = 'w' order by rowid limit 1"), 0);
  rig.bus->set_digital_inputs(b, 0x00);
  // Closed: the alarm clears and the wait waits again for a card.
  long long before = 0;
  ASSERT_TRUE(rig.wait_for([&] {
    before = rows();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return rows() == before;
  }));
  std::atomic<bool> stop{false};
  std::string seen;
  std::thread watch([&] {
    while (!stop) {
      std::string v = rig.root.read_file(value);
      if (!v.empty() && (seen.empty() || seen.back() != v[0])) seen.push_back(v[0]);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  rig.bus->present_card(b, 1, 3168813, 32);
  ASSERT_TRUE(rig.wait_for([&] { return rig.value("select count(*) from clocking where cn = 3168813") == 1; }));
  stop = true;
  watch.join();
  EXPECT_EQ(seen, "10101");
  EXPECT_EQ(rig.value("select dt1 from clocking where cn = 3168813"), 0);
  EXPECT_EQ(rig.stop(), 0);
}

}  // namespace
