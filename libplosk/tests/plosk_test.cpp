/*
 * Checks pin naming, the sysfs traffic, file reading and the small helpers against real files in a
 * temporary root. The pin tests make the pin directories by hand, call the library, then compare
 * the text the shell commands left behind. Each test that touches files builds its own TempRoot,
 * so no pin state passes from one to the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "libplosk.h"
#include "platform/pathroot.h"
#include "testkit/testkit.h"

namespace fs = std::filesystem;

TEST(PloskPins, NamesFollowTheBanks) {
  // The pairs 31/32, 63/64 and 95/96 sit on both sides of a bank change; 130 shows that numbers
  // past bank D keep counting in D.
  const struct {
    int pin;
    const char* name;
  } cases[] = {{0, "A0"},   {31, "A31"}, {32, "B0"},  {63, "B31"}, {64, "C0"},
               {93, "C29"}, {94, "C30"}, {95, "C31"}, {96, "D0"},  {130, "D34"}};
  for (const auto& c : cases) {
    char* name = plosk_pio_pin(c.pin);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.name) << c.pin;
    std::free(name);
  }
  EXPECT_EQ(plosk_pio_pin(-1), nullptr);
}

// The kernel makes the pin directory on export; the test root stands in.
static void make_pin_dir(const testkit::TempRoot& root, const std::string& name) {
  fs::create_directories(root.path("/sys/class/gpio/pio" + name));
}

TEST(PloskPins, InputAndOutputGoThroughTheFilesUnderTheRoot) {
  testkit::TempRoot root;
  // The directories must exist before the init calls, because a shell redirect creates a file but
  // not its directory.
  make_pin_dir(root, "C0");
  make_pin_dir(root, "C29");
  EXPECT_EQ(plosk_init_input(0, 64), 0);
  EXPECT_EQ(root.read_file("/sys/class/gpio/export"), "64\n");
  EXPECT_EQ(root.read_file("/sys/class/gpio/pioC0/direction"), "in\n");
  EXPECT_EQ(plosk_check_output(0, 64), 0);

  EXPECT_EQ(plosk_init_output(0, 93), 0);
  // Only the second number is left: each echo truncates the plain file that plays the export file
  // here.
  EXPECT_EQ(root.read_file("/sys/class/gpio/export"), "93\n");
  EXPECT_EQ(plosk_check_output(0, 93), 1);
  plosk_set_output(0, 93);
  EXPECT_EQ(plosk_get_input(0, 93), 1);
  plosk_clear_output(0, 93);
  EXPECT_EQ(plosk_get_input(0, 93), 0);
  plosk_set_output(0, 93);
  EXPECT_EQ(plosk_free(0, 93), 0);
  EXPECT_EQ(plosk_get_input(0, 93), 1);  // free keeps the last level

  // A sysfs value file reports more than its text: only the number counts.
  root.write_file("/sys/class/gpio/pioC0/value", std::string("1\n") + std::string(40, '\0'));
  EXPECT_EQ(plosk_get_input(0, 64), 1);
  // Never exported: no files, reads as low and not an output.
  EXPECT_EQ(plosk_get_input(0, 66), 0);
  EXPECT_EQ(plosk_check_output(0, 66), 0);
}

TEST(PloskPins, RootWithShellCharactersStaysOneLiteralPath) {
  testkit::TempRoot root;
  // The quote, the blanks and the $( ) would each change the command if the shell interpreted
  // them.
  std::string odd = root.dir() + "/it's a $(root)";
  fs::create_directories(odd + "/sys/class/gpio/pioC1");
  pathroot_set(odd.c_str());
  plosk_init_input(0, 65);
  plosk_set_output(0, 65);
  // The root goes back to the fixture's directory, so the checks below spell out the odd part of
  // the path themselves.
  pathroot_set(root.dir().c_str());
  EXPECT_EQ(root.read_file("/it's a $(root)/sys/class/gpio/export"), "65\n");
  EXPECT_EQ(root.read_file("/it's a $(root)/sys/class/gpio/pioC1/value"), "1\n");
}

TEST(PloskFiles, FileToStringResults) {
  testkit::TempRoot root;
  root.write_file("/tmp/empty", "");
  root.write_file("/tmp/text", "out\n");
  char* buf = nullptr;
  // Starts at 7 so that the 0 expected below proves the call wrote it.
  int32_t len = 7;
  EXPECT_EQ(plosk_file_to_string("/tmp/empty", &buf, &len), -11);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(plosk_file_to_string("/tmp/missing", &buf, &len), -11);
  EXPECT_EQ(plosk_file_to_string("/tmp/text", &buf, &len), 0);
  ASSERT_NE(buf, nullptr);
  EXPECT_STREQ(buf, "out\n");
  EXPECT_EQ(len, 4);
  // The next call nulls buf without freeing it, so held keeps the block for the free at the end.
  char* held = buf;
  EXPECT_EQ(plosk_file_to_string("/tmp/text", &buf, &len), -10);  // buffer not null on entry
  EXPECT_EQ(buf, nullptr);
  std::free(held);
}

TEST(PloskMisc, BitPrintAndStubs) {
  testing::internal::CaptureStdout();
  // Bits 31, 8, 2 and 0 are set, which puts a one in three of the four bytes and shows that the
  // top bit prints first.
  plosk_bitprintf(0x80000105);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "10000000 00000000 00000001 00000101 \n");
  EXPECT_EQ(plosk_fullmask(77), 77);
  EXPECT_EQ(plosk_poll_init(0, nullptr, 0, 0), 0);
}
