// The camera layer against the simulated camera: photos carry the frame
// they were taken from, device failures surface as ferr 4, and nodes that
// are not cameras are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/cam.h"
#include "simcamera.h"
#include "testkit/testkit.h"

namespace {

struct CamRig {
  testkit::TempRoot root;
  simcamera::Camera sim{0};
  cam_type* cam = nullptr;
  CamRig() { std::filesystem::create_directories(root.path("/mnt/4")); }
  ~CamRig() { cam_kill(cam); }
  void open(int p_type = 1, int p_size = 0) { cam = cam_init(p_type, 0, -1, p_size); }
  void shoot(const std::string& p_name) {
    snprintf(cam->file_name, sizeof cam->file_name, "/mnt/4/%s", p_name.c_str());
    cam_capture(cam);
  }
};

TEST(CameraLayer, PhotosCarryTheirFrameAtTheSizeCodesResolution) {
  const struct {
    int size, w, h;
  } cases[] = {{0, 320, 240}, {1, 640, 480}, {2, 160, 120}, {7, 320, 240}};
  for (const auto& c : cases) {
    CamRig r;
    r.open(1, c.size);
    ASSERT_EQ(r.cam->ferr, 0);
    ASSERT_EQ(cam_start(r.cam), 0);
    r.shoot("a-000.jpg");
    r.shoot("a-001.jpg");
    ASSERT_EQ(cam_stop(r.cam), 0);
    EXPECT_EQ(r.cam->ferr, 0);
    int w = 0, h = 0;
    std::vector<unsigned char> px;
    ASSERT_TRUE(simcamera::read_jpeg(r.root.path("/mnt/4/a-000.jpg"), &w, &h, &px));
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(simcamera::photo_number(r.root.path("/mnt/4/a-000.jpg")), 1);
    EXPECT_EQ(simcamera::photo_number(r.root.path("/mnt/4/a-001.jpg")), 2);
    EXPECT_EQ(r.sim.count("OPEN 1 -1 " + std::to_string(c.w) + " " + std::to_string(c.h)), 1);
  }
}

TEST(CameraLayer, RawFramesForTheYuvType) {
  CamRig r;
  r.open(CAM_TYPE_YUV | 1);
  ASSERT_EQ(r.cam->ferr, 0);
  r.shoot("b-000.yuv");
  EXPECT_EQ(r.cam->ferr, 0);
  struct stat st {};
  ASSERT_EQ(stat(r.root.path("/mnt/4/b-000.yuv").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 320 * 240 * 2);
  EXPECT_EQ(simcamera::photo_number(r.root.path("/mnt/4/b-000.yuv"), 320, 240), 1);
}

TEST(CameraLayer, FailuresOfTheDevice) {
  {
    CamRig r;
    r.sim.refuse_open(true);
    r.open();
    EXPECT_NE(r.cam->ferr, 0);
    // A record that never opened answers a capture as a failed device.
    r.shoot("x-000.jpg");
    EXPECT_EQ(r.cam->ferr, CAM_ERR_DEVICE);
  }
  {
    CamRig r;
    r.open();
    r.sim.drop_next_frame();
    r.shoot("y-000.jpg");
    EXPECT_EQ(r.cam->ferr, CAM_ERR_DEVICE);
    EXPECT_FALSE(r.root.exists("/mnt/4/y-000.jpg"));
  }
  {
    CamRig r;
    r.open();
    r.sim.vanish();
    r.shoot("z-000.jpg");
    EXPECT_EQ(r.cam->ferr, CAM_ERR_DEVICE);
    cam_type* again = cam_init(1, 0, -1, 0);
    EXPECT_EQ(again->ferr, CAM_ERR_NO_DEVICE);
    cam_kill(again);
  }
}

TEST(CameraLayer, NodesThatAreNotCamerasAreRefused) {
  testkit::TempRoot root;
  cam_type* none = cam_init(1, -1, -1, 0);
  EXPECT_EQ(none->ferr, CAM_ERR_NO_DEVICE);
  cam_kill(none);
  root.write_file("/dev/video1", "not a device\n");
  cam_type* file = cam_init(1, 1, -1, 0);
  EXPECT_EQ(file->ferr, CAM_ERR_NO_DEVICE);
  cam_kill(file);
  // A character device that is no video device (the null device's numbers):
  // the V4L2 path asks for its capabilities and gives up. Where no node can be
  // made (inside a user namespace), a link to the null device stands in.
  if (mknod(root.path("/dev/video2").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0 &&
      symlink("/dev/null", root.path("/dev/video2").c_str()) != 0)
    GTEST_SKIP() << "no character device in the temporary root";
  cam_type* chr = cam_init(1, 2, -1, 0);
  EXPECT_EQ(chr->ferr, CAM_ERR_NO_DEVICE);
  cam_kill(chr);
}

// Mean absolute difference of Y inside and outside a rectangle.
void y_diff(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, int w, int h, int x0, int y0,
            int x1, int y1, double* in, double* out) {
  double si = 0, so = 0;
  long ni = 0, no = 0;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      double d = std::abs(int(a[(size_t(y) * w + x) * 3]) - int(b[(size_t(y) * w + x) * 3]));
      if (x >= x0 && x < x1 && y >= y0 && y < y1) si += d, ni++;
      else so += d, no++;
    }
  *in = ni ? si / ni : 0;
  *out = no ? so / no : 0;
}

TEST(CameraLayer, AnnotationChangesOnlyItsCorner) {
  const struct {
    int pos, x0, y0;
  } cases[] = {{0, 0, 0}, {1, 320 - 100, 0}, {2, 0, 240 - 18}, {3, 320 - 100, 240 - 18}, {9, 0, 0}};
  for (const auto& c : cases) {
    CamRig r;
    r.open();
    r.shoot("p-000.jpg");
    int w = 0, h = 0;
    std::vector<unsigned char> before, after;
    ASSERT_TRUE(simcamera::read_jpeg(r.root.path("/mnt/4/p-000.jpg"), &w, &h, &before));
    snprintf(r.cam->alt_file_name, sizeof r.cam->alt_file_name, "/mnt/4/p-000.jpg");
    snprintf(r.cam->text, sizeof r.cam->text, "IN 08:00");  // 8 cells of 12 px: 98 px wide
    r.cam->text_pos = c.pos;
    ASSERT_EQ(cam_annotate(r.cam), 0);
    ASSERT_TRUE(simcamera::read_jpeg(r.root.path("/mnt/4/p-000.jpg"), &w, &h, &after));
    double in = 0, out = 0;
    y_diff(before, after, w, h, c.x0, c.y0, c.x0 + 100, c.y0 + 18, &in, &out);
    EXPECT_GT(in, 20.0) << "position " << c.pos;
    EXPECT_LT(out, 3.0) << "position " << c.pos;
    EXPECT_EQ(simcamera::photo_number(r.root.path("/mnt/4/p-000.jpg")), 1);
  }
}

}  // namespace
