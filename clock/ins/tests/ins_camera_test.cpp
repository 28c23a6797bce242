// The camera instructions and the configuration's camera step on the real
// interpreter, against the simulated camera.
#include <filesystem>

#include "ins_fixture.h"
#include "camera.h"
#include "platform/cam.h"
#include "simcamera.h"
#include "state_ins_camera.h"
#include "state_regs.h"

namespace {

using core::Code;
using ins::Bench;

// Bench with a simulated camera and the photo folder /mnt/4 under the test's root. Machine serial
// 100 and cam1 = 1 are set here, but no camera is opened until a test calls
// state_camera_configure.
struct CamBench : Bench {
  std::unique_ptr<simcamera::Camera> sim = std::make_unique<simcamera::Camera>(0);
  CamBench() {
    std::filesystem::create_directories(root.path("/mnt/4"));
    vm->serial = 100;
    vm->dreg->cam1 = 1;
  }
  // The body runs before the members and the base are destroyed, so the camera is closed while sim
  // and vm still exist.
  ~CamBench() { state_camera_close(vm); }
  std::vector<std::string> photos() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root.path("/mnt/4")))
      names.push_back(e.path().filename());
    // Directory iteration has no fixed order; sorting makes the list comparable with an expected
    // one.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Calls the instruction's handler directly instead of running the program, so that a test can
  // check where it leaves ip.
  void capture(const std::string& p_name, int p_photos = 1) {
    state_creg_set(vm, STATE_REG_SA, p_name.c_str());
    Code c;
    c.add("CAMCAPTURE", {p_photos, 0, STATE_REG_SA});
    c.add("EXITSEQ");
    load(c);
    vm->ip = 0;
    state_ins_cam_capture(vm);
  }
};

TEST(CameraIns, ConfigurationStepOpensStartsAndReplaces) {
  CamBench b;
  b.vm->dreg->cam1control = 1;
  state_camera_configure(b.vm);
  ASSERT_NE(b.vm->cam, nullptr);
  EXPECT_EQ(b.vm->cam->ferr, 0);
  // Streaming starts asynchronously, so the test polls for up to 3 s.
  ASSERT_TRUE(testkit::wait_for([&] { return b.sim->streaming(); }, 3000));
  // Configuring again with unchanged settings still replaces the camera, which brings the OPEN
  // count to 2.
  state_camera_configure(b.vm);
  EXPECT_EQ(b.sim->count("OPEN"), 2);
  b.vm->dreg->cam1 = 0;
  state_camera_configure(b.vm);
  EXPECT_EQ(b.vm->cam, nullptr);
  // Refused at open: kept with its error, not started.
  b.vm->dreg->cam1 = 1;
  b.sim->refuse_open(true);
  state_camera_configure(b.vm);
  ASSERT_NE(b.vm->cam, nullptr);
  EXPECT_NE(b.vm->cam->ferr, 0);
  EXPECT_EQ(b.sim->count("START"), 2);  // one per usable push
}

// A 60-character name is cut to 52, so that with the 8 characters of "-000.jpg" the file name is
// 60 long. Names with a slash, a leading dot or a space, and the empty name, give no file, yet ip
// ends at 7 as for a good name.
TEST(CameraIns, PhotoNamesFromRegisters) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
  } cases[] = {
      {"card-1001_a.b", {"card-1001_a.b-000.jpg"}},
      {std::string(60, 'x'), {std::string(52, 'x') + "-000.jpg"}},
      {"../etc/x", {}},
      {".hidden", {}},
      {"a b", {}},
      {"", {}},
  };
  for (const auto& k : cases) {
    CamBench b;
    state_camera_configure(b.vm);
    b.capture(k.name);
    EXPECT_EQ(b.vm->ip, 7) << k.name;
    EXPECT_EQ(b.photos(), k.files) << k.name;
  }
}

// SETREG is the witness: ay becomes 7 only if the run gets past both camera instructions.
TEST(CameraIns, WithoutCameraBothInstructionsOnlyMoveOn) {
  Bench b;
  Code c;
  c.add("CAMCAPTURE", {1, 0, STATE_REG_SA});
  c.add("ANNOTATE", {STATE_REG_SA, STATE_REG_SB, 0});
  c.add("SETREG", {STATE_REG_AY, 7});
  c.add("EXITSEQ");
  b.run(c);
  EXPECT_EQ(b.vm->reg->ay, 7);
}

TEST(CameraIns, YuvTypeAndEarlyPhotoTakeover) {
  CamBench b;
  b.vm->dreg->cam1 = CAM_TYPE_YUV | 1;
  state_camera_configure(b.vm);
  b.capture("raw");
  EXPECT_EQ(b.photos(), std::vector<std::string>{"raw-000.yuv"});
  // A pending early .yuv photo is renamed after the .jpg pair fails.
  b.vm->dreg->cam1control = 2;
  // The early photo is found by serial and time: 100 and 1700000000 give 100-1700000000-000.yuv.
  b.vm->reg->cam1time = 1700000000;
  b.root.write_file("/mnt/4/100-1700000000-000.yuv", "frame");
  unsigned frames = b.sim->frames_sent();
  b.capture("late");
  // An unchanged frame count shows that the photo is the renamed early file, not a new picture.
  EXPECT_EQ(b.sim->frames_sent(), frames);
  EXPECT_EQ(b.vm->reg->cam1time, 0u);
  EXPECT_TRUE(b.root.exists("/mnt/4/late-000.yuv"));
  EXPECT_STREQ(b.vm->cam->file_name, "/mnt/4/late-000.yuv");
}

// Paths containing ".." are refused even where they would resolve to the photo itself, as
// /mnt/4/../4/p-000.jpg does. A refusal leaves the photo's bytes as they were, and the program
// still reaches SETREG.
TEST(CameraIns, AnnotateFiles) {
  struct Case {
    const char* file;
    bool annotated;
  } cases[] = {{"-", true}, {"p-000.jpg", true}, {"/mnt/4/p-000.jpg", true}, {"/etc/p-000.jpg", false},
               {"../4/p-000.jpg", false}, {"/mnt/4/../4/p-000.jpg", false}};
  for (const auto& k : cases) {
    CamBench b;
    state_camera_configure(b.vm);
    b.capture("p");
    std::string before = b.root.read_file("/mnt/4/p-000.jpg");
    state_creg_set(b.vm, STATE_REG_SB, k.file);
    state_creg_set(b.vm, STATE_REG_SC, "IN");
    Code c;
    c.add("ANNOTATE", {STATE_REG_SB, STATE_REG_SC, 1});
    c.add("SETREG", {STATE_REG_AY, 7});
    c.add("EXITSEQ");
    b.run(c);
    EXPECT_EQ(b.vm->reg->ay, 7) << k.file;
    EXPECT_EQ(b.root.read_file("/mnt/4/p-000.jpg") != before, k.annotated) << k.file;
    b.vm->reg->ay = 0;
  }
}

}  // namespace
