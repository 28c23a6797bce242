// Our modem layer against the simulated modem on a pty under a temporary root.
#include "platform/gsm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "simmodem.h"
#include "testkit/testkit.h"

namespace {

// The members are built anew for each test and before SetUp runs, so no modem state or logged
// command carries over. root is declared before modem because members are built in order and
// destroyed in reverse, which keeps the temporary root in place for as long as the modem lives.
class Gsm : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ATTN_GSM_TIME_SCALE", "0.1", 1);
    unsetenv("ATTN_GSM_PORT_DEVICE");
  }
  void TearDown() override { unsetenv("ATTN_GSM_TIME_SCALE"); }
  testkit::TempRoot root;
  simmodem::Modem modem;
};

// The three successful opens log one AT each and the refused 9600 open logs none, which is why the
// expected list starts with exactly three AT entries before ATE0.
TEST_F(Gsm, SpeedsEchoAndTheStatusQueries) {
  for (int baud : {115200, 57600}) {
    gsm_t* g = gsm_init_modem(2, 1, baud, 1);
    ASSERT_NE(g, nullptr) << baud;
    EXPECT_EQ(modem.baud(), baud);
    gsm_stop(g);
  }
  EXPECT_EQ(gsm_init_modem(2, 1, 9600, 1), nullptr);
  gsm_t* g = gsm_init_modem(2, 1, 115200, 1);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(modem.echo());
  EXPECT_EQ(gsm_echo_off(g), 0);
  EXPECT_FALSE(modem.echo());
  modem.set_signal(23);
  modem.set_mode(2);
  EXPECT_EQ(gsm_get_quality(g), 23);
  EXPECT_EQ(gsm_get_speed(g), 2);
  modem.set_mode(-1);
  EXPECT_EQ(gsm_get_speed(g), -1);
  EXPECT_EQ(gsm_at_cmd(g, "AT^SCID\r"), 0);
  EXPECT_NE(std::string(g->buffer).find("^SCID: 8927000000000000001"), std::string::npos);
  EXPECT_EQ(gsm_at_cmd(g, "AT+CPBS=\"ON\""), 0);
  EXPECT_EQ(gsm_at_cmd(g, "AT+CPBW=1,\"+27821234567\",145\r"), 0);
  EXPECT_EQ(modem.phone_books()["ON"][1].number, "+27821234567");
  EXPECT_EQ(gsm_at_cmd(g, "AT+NOSUCH"), -2);
  modem.fail_next("+CME ERROR: 10");
  EXPECT_EQ(gsm_get_quality(g), -1);
  EXPECT_EQ(gsm_stop(g), nullptr);
  std::vector<std::string> want = {"AT", "AT", "AT", "ATE0", "AT+CSQ", "AT+COPS?", "AT+COPS?"};
  // Only the first seven entries are compared, since the ^SCID, phone book and failing commands
  // follow them in the log.
  std::vector<std::string> got = modem.commands();
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 7), want);
}

TEST_F(Gsm, SplitDelayedNoisyRepliesAndUrcs) {
  gsm_t* g = gsm_init_modem(2, 1, 115200, 1);
  ASSERT_NE(g, nullptr);
  modem.set_signal(17);
  modem.split_next({1, 3, 2, 4}, 20);
  EXPECT_EQ(gsm_get_quality(g), 17);
  modem.delay_next(80);
  EXPECT_EQ(gsm_get_quality(g), 17);
  // Noise and an unsolicited line are in place before the query, so the value has to be picked out
  // from among them.
  modem.set_garbage(true);
  modem.urc("+CREG: 1");
  EXPECT_EQ(gsm_get_quality(g), 17);
  modem.set_garbage(false);
  modem.delay_next(1500);  // beyond the (scaled) reply time
  EXPECT_EQ(gsm_get_quality(g), -1);
  // The answer to the timed-out query may still come in during a later one, so the query is
  // repeated until it gives 17 again, for up to 5 s.
  EXPECT_TRUE(testkit::wait_for([&] { return gsm_get_quality(g) == 17; }, 5000));
  gsm_stop(g);
}

TEST_F(Gsm, Balance) {
  gsm_t* g = gsm_init_modem(2, 1, 115200, 1);
  ASSERT_NE(g, nullptr);
  char data[GSM_BALANCE_SIZE] = "x", air[GSM_BALANCE_SIZE] = "x";
  EXPECT_EQ(gsm_get_balance(g, data, air, 1), 0);
  EXPECT_STREQ(data, "350.00");
  EXPECT_STREQ(air, "12.50");
  EXPECT_EQ(modem.commands().back(), "AT+CUSD=1,\"*141#\",15");
  modem.set_balance("");
  EXPECT_NE(gsm_get_balance(g, data, air, 0), 0);
  modem.set_balance("Sorry, try later");
  EXPECT_NE(gsm_get_balance(g, data, air, 0), 0);
  // A text with both amounts goes back in first, so that the delay is what makes the last call
  // fail.
  modem.set_balance("Airtime R12.50 Data 350.00MB");
  modem.set_balance_delay_ms(3000);  // the answer never comes in time
  EXPECT_NE(gsm_get_balance(g, data, air, 0), 0);
  gsm_stop(g);
}

// With 1 as its last argument the open fails on a silent modem; with 0 it succeeds without an
// answer. That lets gsm_read_state be tried in each condition: 0 for silence, 1 for an answer, -1
// for noise or a lost line.
TEST_F(Gsm, SilentModemAndHangUp) {
  modem.set_silent(true);
  EXPECT_EQ(gsm_init_modem(2, 1, 115200, 1), nullptr);
  gsm_t* g = gsm_init_modem(2, 1, 115200, 0);  // the line only
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(gsm_read_state(g), 0);
  modem.set_silent(false);
  EXPECT_EQ(gsm_read_state(g), 1);
  modem.set_babble(true);  // noise without an answer cannot be read
  EXPECT_EQ(gsm_read_state(g), -1);
  // Babble ends before the hang-up, so that the final -1 stems from the lost line.
  modem.set_babble(false);
  modem.hang_up();
  EXPECT_EQ(gsm_at_cmd(g, "AT"), -1);
  EXPECT_EQ(gsm_read_state(g), -1);
  gsm_stop(g);
}

TEST_F(Gsm, PowerKeyTogglesTheModem) {
  gsm_t* g = gsm_init_modem(2, 1, 115200, 0);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(gsm_igt_toggle(g), 0);
  EXPECT_TRUE(testkit::wait_for([&] { return !modem.powered(); }, 2000));
  EXPECT_EQ(gsm_read_state(g), 0);
  EXPECT_EQ(gsm_igt_toggle(g), 0);
  EXPECT_TRUE(testkit::wait_for([&] { return modem.powered(); }, 2000));
  EXPECT_EQ(gsm_read_state(g), 1);
  EXPECT_TRUE(modem.echo());  // back on after power-up
  gsm_stop(g);
}

TEST_F(Gsm, OneDescriptorPerProcessAndNoneForAnother) {
  gsm_t* a = gsm_init_modem(2, 1, 115200, 1);
  gsm_t* b = gsm_init_modem(2, 1, 115200, 1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->line, b->line);
  // The two values differ so that a reply handed to the wrong thread shows up as a mismatch.
  modem.set_signal(11);
  modem.set_mode(7);
  std::atomic<int> wrong{0};
  std::thread other([&] {
    for (int i = 0; i < 20; ++i)
      if (gsm_get_speed(b) != 7) wrong++;
  });
  for (int i = 0; i < 20; ++i)
    if (gsm_get_quality(a) != 11) wrong++;
  other.join();
  EXPECT_EQ(wrong, 0);
  gsm_stop(a);
  EXPECT_EQ(gsm_get_quality(b), 11);  // still open for the other handle
  gsm_stop(b);
  // An open file of its own stands for another process holding the port.
  int fd = open(modem.link_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file, not to the process, so this separate open conflicts like a
  // stranger's would. The call blocks while another open file holds the lock, which is why both
  // handles are stopped first.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_EQ(gsm_init_modem(2, 1, 115200, 1), nullptr);
  close(fd);
  gsm_t* c = gsm_init_modem(2, 1, 115200, 1);
  EXPECT_NE(c, nullptr);
  gsm_stop(c);
}

TEST_F(Gsm, PortSettingNeverNamesTheBus) {
  char dev[256];
  ASSERT_EQ(gsm_port_device(3, dev, sizeof dev), 0);
  EXPECT_EQ(std::string(dev), root.path("/dev/ttyUSB3"));
  struct Case {
    const char* pattern;
    int port, rc;
  };
  // The same pattern is refused for port 2 and accepted for port 1, so the resulting number counts
  // and not just the text. The other refusals are %s, two conversions and a path without a leading
  // slash.
  const Case cases[] = {{"/dev/ttyS%d", 2, -1}, {"/dev/ttyS%d", 1, 0}, {"/dev/tty%s", 2, -1},
                        {"/dev/ttyACM%d%d", 2, -1}, {"dev/ttyACM%d", 2, -1}, {"/dev/ttyACM%d", 0, 0}};
  for (const Case& c : cases) {
    setenv("ATTN_GSM_PORT_DEVICE", c.pattern, 1);
    EXPECT_EQ(gsm_port_device(c.port, dev, sizeof dev), c.rc) << c.pattern << " " << c.port;
  }
  setenv("ATTN_GSM_PORT_DEVICE", "/dev/ttyS%d", 1);
  EXPECT_EQ(gsm_init_modem(2, 1, 115200, 0), nullptr);
  unsetenv("ATTN_GSM_PORT_DEVICE");
}

}  // namespace
