// Creating units by type code and port, and what the front then drives.
#include <dirent.h>

#include "quelt_fixture.h"

using qtest::QueltUnit;
using simreader::Fs83;

namespace {

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) ++n;
  if (d) closedir(d);
  return n;
}

}  // namespace

TEST_F(QueltUnit, CreationReadsVersionAndFreeMemory) {
  unit->set_version(3, 5);
  unit->set_capacity(40);
  unit->add_user(1, Fs83::print(1));
  testkit::LogCapture log;
  ASSERT_TRUE(open());
  EXPECT_EQ(r->type, READER_TYPE_FS83 | READER_MODE_IDENTIFY);
  EXPECT_EQ(r->com_port, 0);
  EXPECT_EQ(r->readerid, READER_ID_UNIT1);
  EXPECT_EQ(r->firmvermajor, 3);
  EXPECT_EQ(r->firmverminor, 5);
  EXPECT_EQ(r->freeram, 39);
  EXPECT_TRUE(log.contains("QUELT Init Reader 4 Type: Futronic  Fingerprint Port:0"));

  unit->set_version(4, 12);
  quelt_get_stats(r);
  EXPECT_EQ(r->firmvermajor, 4);
  EXPECT_EQ(r->firmverminor, 12);
}

TEST_F(QueltUnit, AUnitThatNeverAnsweredIsNotDriven) {
  unit->set_silent(true);
  ASSERT_TRUE(open()) << "the record is still returned";
  EXPECT_EQ(r->firmvermajor, 0);
  size_t asked = unit->requests().size();
  EXPECT_EQ(asked, 2u) << "version and free memory";
  for (int i = 0; i < 5; ++i) quelt_poll(r);
  quelt_set_enroll_mode(r, 3);
  quelt_get_finger(r, 3);
  quelt_delete_all(r);
  EXPECT_EQ(r->enrollmode, 0);
  EXPECT_EQ(unit->requests().size(), asked);
  quelt_reset(r);  // still runs
}

// The port speed comes from the first matching row of the type table and
// the line is raw: 8 data bits, receiver on, modem lines ignored, reads
// that return at once.
TEST_F(QueltUnit, LineSettingsFollowTheTypeCode) {
  struct Case {
    int32_t type;
    int baud;
    bool driven;  // the FS83 driver asks for the version
    const char* kmsg;
  } cases[] = {
      {0x108, 115200, true, "Type: Futronic  Fingerprint Port:0"},
      {0x109, 115200, true, "Type: Futronic  Fingerprint Port:0"},
      {0x10C, 57600, true, "Type: BioScrypt Fingerprint Port:0"},
      {0x104, 57600, false, "Type: BioScrypt Fingerprint Port:0"},
      {0x100, 0, false, "Type: (unknown) 256, Port:0"},  // keeps the stored speed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << c.type);
    unit.reset();
    unit = std::make_unique<Fs83>("/dev/ttyS0");
    std::free(r);
    testkit::LogCapture log;
    ASSERT_TRUE(open(c.type));
    EXPECT_TRUE(log.contains(c.kmsg));
    EXPECT_EQ(unit->baud(), c.baud ? c.baud : 57600) << "0x104 stored 57600 for the port";
    struct termios t = unit->line();
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0));
    EXPECT_EQ(t.c_iflag & (IXON | ICRNL | INPCK), tcflag_t(0));
    EXPECT_EQ(t.c_oflag & OPOST, tcflag_t(0));
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(unit->count(0x00) > 0, c.driven);
  }
}

TEST_F(QueltUnit, BioScryptUnitsGiveNoTemplates) {
  ASSERT_TRUE(open(0x104));
  EXPECT_EQ(quelt_get_finger(r, 5), 0);
  EXPECT_EQ(r->ferr, FERR_NOT_SUPPORTED);
  quelt_set_enroll_mode(r, 5);
  EXPECT_EQ(r->enrollmode, 1);
  EXPECT_TRUE(unit->requests().empty());
}

TEST_F(QueltUnit, PortsThatCannotBeOpenedGiveNoRecord) {
  EXPECT_EQ(quelt_init_reader(7, 0x109, 5, 0, 1, 0, 0), nullptr);  // log files opened
  for (int32_t port : {7, -1, 3, READER_PORT_USB}) {  // ttyS3 and no vcom device: absent
    SCOPED_TRACE(port);
    testkit::LogCapture log;
    int before = open_descriptors();
    EXPECT_EQ(quelt_init_reader(port, 0x109, 5, 0, 1, 0, 0), nullptr);
    EXPECT_TRUE(log.contains("QUELT Unable to open comm port"));
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST_F(QueltUnit, NullRecordIsAccepted) {
  EXPECT_EQ(quelt_poll(nullptr), 0);
  EXPECT_EQ(quelt_set_enroll_mode(nullptr, 1), 0);
  EXPECT_EQ(quelt_put_finger(nullptr, 1, 0), 0);
  EXPECT_EQ(quelt_delete_finger(nullptr, 1, 0, 0), 0);
  EXPECT_EQ(quelt_get_finger(nullptr, 1), 0);
  EXPECT_EQ(quelt_delete_all(nullptr), 0);
  EXPECT_EQ(quelt_reset(nullptr), 0);
  EXPECT_EQ(quelt_sync(nullptr), 0);
  quelt_get_stats(nullptr);
  quelt_get_gpio(nullptr);
  quelt_set_gpio(nullptr);
  quelt_set_working_db(nullptr);
  quelt_write_display(nullptr);
}

// A board configured again creates a new record on the same port: the
// descriptor number is kept, even when another device now answers there.
TEST_F(QueltUnit, ReopeningAPortKeepsItsDescriptor) {
  ASSERT_TRUE(open());
  fp_reader* first = r;
  int fds = open_descriptors();
  fp_reader* second = quelt_init_reader(0, 0x109, 5, 0, 1, 0, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->com_handle, first->com_handle);
  EXPECT_EQ(open_descriptors(), fds);

  unit.reset();
  unit = std::make_unique<Fs83>("/dev/ttyS0");  // the device is replaced
  unit->set_version(6, 1);
  fds = open_descriptors();
  fp_reader* third = quelt_init_reader(0, 0x109, 5, 0, 1, 0, 0);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->com_handle, first->com_handle);
  EXPECT_EQ(third->firmvermajor, 6) << "talks to the new device";
  EXPECT_EQ(open_descriptors(), fds);
  std::free(second);
  std::free(third);
}
