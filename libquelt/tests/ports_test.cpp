// The port tables, the restore of line settings, the pacing test and the
// USB virtual port's framed blocks.
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "comport.h"
#include "platform/timebase.h"
#include "quelt_fixture.h"
#include "vcusb.h"

namespace {

// Low byte first: le32(6) gives the bytes 06 00 00 00. The string starts at a fixed length of 4,
// so the zero bytes count as content and survive concatenation.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (8 * i));
  return s;
}

// Distinctive settings a port had before the library opened it.
void set_cooked(int p_fd) {
  // The current settings are read first because tcsetattr writes the whole structure. The tests
  // call this on a pty's master side, which on Linux reaches the line settings of the slave the
  // library opens.
  struct termios t;
  tcgetattr(p_fd, &t);
  t.c_lflag |= ICANON | ECHO;
  cfsetispeed(&t, B4800);
  cfsetospeed(&t, B4800);
  tcsetattr(p_fd, TCSANOW, &t);
}

// All three settings must match. The unusual speed matters most: a terminal that is merely in
// canonical mode with echo does not pass for one that was restored.
bool is_cooked(int p_fd) {
  struct termios t;
  tcgetattr(p_fd, &t);
  return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && cfgetospeed(&t) == B4800;
}

}  // namespace

TEST(QueltComPort, SpeedTable) {
  testkit::TempRoot root;  // the refusals are logged: not into the machine's own log
  EXPECT_EQ(com_get_baud_rate(6), 115200) << "never set";
  // The results differ by cause: 0 for a speed that is not offered, which leaves the stored one
  // alone, 1 for a stored speed, and -1 for a port that takes none.
  EXPECT_EQ(com_set_baud_rate(6, 2400), 0);
  EXPECT_EQ(com_get_baud_rate(6), 115200);
  // The list ends with 115200, so port 6 is left on the value the first check expects, should the
  // test run again in the same process.
  for (int baud : {4800, 9600, 19200, 38400, 57600, 115200}) {
    EXPECT_EQ(com_set_baud_rate(6, baud), 1);
    EXPECT_EQ(com_get_baud_rate(6), baud);
  }
  EXPECT_EQ(com_set_baud_rate(7, 9600), -1);
  EXPECT_EQ(com_set_baud_rate(READER_PORT_USB, 9600), -1);
  EXPECT_EQ(com_init(7), -1);
  EXPECT_EQ(com_init(-1), -1);
}

TEST(QueltComPort, IdleReadReturnsAtOnce) {
  testkit::TempRoot root;
  testkit::Pty pty("/dev/ttyS4");
  int fd = com_init(4);
  ASSERT_GE(fd, 0);
  char c;
  // Nothing was written to the master, so 0 means the read did not wait. A line set to wait for a
  // character would hang the test here.
  EXPECT_EQ(read(fd, &c, 1), 0);
  com_close(4);
}

TEST(QueltComPort, ClosingRestoresTheFoundSettings) {
  testkit::TempRoot root;
  testkit::Pty pty("/dev/ttyS4");
  set_cooked(pty.master());
  ASSERT_GE(com_init(4), 0);
  // Without this check the last one would also pass if com_init had never changed the line.
  EXPECT_FALSE(is_cooked(pty.master()));
  com_close(4);
  EXPECT_TRUE(is_cooked(pty.master()));
}

// A descriptor closed behind the library's back and reused for another
// device must not get the old port's settings at clean-up.
TEST(QueltComPort, CleanupLeavesAReusedDescriptorAlone) {
  testkit::TempRoot root;
  testkit::Pty ours("/dev/ttyS5");
  set_cooked(ours.master());
  int fd = com_init(5);
  ASSERT_GE(fd, 0);
  testkit::Pty other;
  int foreign = open(other.slave_name().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(foreign, 0);
  // The second device gets raw mode and 9600, clearly unlike the settings saved for port 5, so a
  // misdirected restore would show in is_cooked.
  struct termios t;
  tcgetattr(foreign, &t);
  cfmakeraw(&t);
  cfsetospeed(&t, B9600);
  tcsetattr(foreign, TCSANOW, &t);
  ASSERT_EQ(dup2(foreign, fd), fd);  // the number now names another device
  close(foreign);
  com_cleanup();
  EXPECT_FALSE(is_cooked(other.master()));
  // F_GETFD gives -1 for a closed descriptor. The 0 means it is open with no close-on-exec flag,
  // which dup2 leaves cleared on its copy.
  EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "not closed either";
  close(fd);
}

TEST(QueltComPort, ExitRestoresEveryOpenPort) {
  testkit::TempRoot root;
  testkit::Pty pty("/dev/ttyS4");
  set_cooked(pty.master());
  // The fork comes before com_init, so only the child's library has the port open and only the
  // child's exit can restore it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = com_init(4);
    struct termios t;
    bool raw = fd >= 0 && tcgetattr(fd, &t) == 0 && !(t.c_lflag & ICANON);
    // std::exit runs the exit handlers, which _exit would skip, and the port is deliberately not
    // closed first. It does not unwind the stack, so the child leaves the destructors of root and
    // pty to the parent.
    std::exit(raw ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child had the port in raw mode";
  EXPECT_TRUE(is_cooked(pty.master()));
}

TEST(QueltComPort, TimeElapsedCountsWholeMilliseconds) {
  testkit::FakeClock clock(1000000);
  struct timeval start;
  int64_t now = timebase_mono_us();
  start.tv_sec = time_t(now / 1000000);
  start.tv_usec = suseconds_t(now % 1000000);
  // The limit must be exceeded, not just reached: exactly 55 ms gives 0 and 56 ms gives 1.
  clock.advance_ms(55);
  EXPECT_EQ(time_elapsed(&start, 55), 0);
  clock.advance_ms(1);
  EXPECT_EQ(time_elapsed(&start, 55), 1);
}

class QueltUsbPort : public ::testing::Test {
 protected:
  void SetUp() override { quelt_set_time_scale(qtest::kTimeScale); }
  testkit::TempRoot root;
};

TEST_F(QueltUsbPort, FindsTheDeviceAndOpensIt) {
  // The -1 entries cannot be mistaken for a device number, so the 3 checked below must come from
  // the call.
  int32_t devices[VCUSB_MAX_DEVICES] = {-1, -1};
  EXPECT_EQ(vcusb_get_dev(devices), 0);
  EXPECT_EQ(vcusb_init(), -1);
  testkit::Pty pty("/dev/vcom3");
  root.write_file("/dev/vcomx", "");  // not a device number
  EXPECT_EQ(vcusb_get_dev(devices), 1);
  EXPECT_EQ(devices[0], 3);
  int fd = com_init(READER_PORT_USB);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(vcusb_init(), fd) << "the same device keeps its descriptor";
}

TEST_F(QueltUsbPort, BlocksCarryTheirHeader) {
  testkit::Pty pty("/dev/vcom0");
  fp_reader r{};
  r.com_handle = vcusb_init();
  ASSERT_GE(r.com_handle, 0);

  const unsigned char packet[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(vcusb_send(&r, packet, 5), 0);
  // 17 bytes are expected: a header of three 4-byte words, the last being the data length 5, and
  // then the 5 data bytes.
  EXPECT_EQ(pty.read(1000, 17), le32(0) + le32(0) + le32(5) + std::string("\1\2\3\4\5"));

  // A header in two pieces is still taken whole.
  std::string header = le32(9) + le32(9) + le32(6);
  // The cut after 5 bytes falls inside the second word. The next piece holds the other 7 header
  // bytes and half the data, so the receiver must split it correctly and then wait for "def".
  pty.write(header.substr(0, 5));
  // vcusb_recv blocks this thread until the block is complete, so the later pieces have to come
  // from another one.
  std::thread rest([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pty.write(header.substr(5) + "abc");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pty.write("def");
  });
  unsigned char buffer[QUELT_BUFFER_SIZE];
  EXPECT_EQ(vcusb_recv(&r, buffer), 0);
  rest.join();
  EXPECT_EQ(r.bufferplace, 6);
  EXPECT_EQ(std::memcmp(buffer, "abcdef", 6), 0);

  pty.write(header.substr(0, 7));
  EXPECT_EQ(vcusb_recv(&r, buffer), -3) << "header never completed";
  pty.read(50);
  pty.write(le32(0) + le32(0) + le32(10) + "abc");
  EXPECT_EQ(vcusb_recv(&r, buffer), -4) << "data never completed";
}

TEST_F(QueltUsbPort, ABlockLargerThanTheBufferIsDropped) {
  testkit::Pty pty("/dev/vcom0");
  fp_reader r{};
  r.com_handle = vcusb_init();
  ASSERT_GE(r.com_handle, 0);
  std::vector<unsigned char> small(16);
  pty.write(le32(0) + le32(0) + le32(40) + std::string(40, 'x'));
  EXPECT_EQ(vcusb_recv_into(&r, small.data(), int32_t(small.size())), -4);
  // Had any of the 40 bytes stayed unread, they would be taken for the header of this block.
  pty.write(le32(0) + le32(0) + le32(3) + "end");
  EXPECT_EQ(vcusb_recv_into(&r, small.data(), int32_t(small.size())), 0) << "the next block is intact";
  EXPECT_EQ(std::memcmp(small.data(), "end", 3), 0);
}
