// Modem, SMS and e-mail instructions on the interpreter, against the
// simulated modem on a pty and a stand-in e-mail script.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "ins_fixture.h"
#include "platform/timebase.h"
#include "settings_fixture.h"
#include "simmodem.h"
#include "state_ins_modem.h"
#include "state_regs.h"

namespace {

using fixture::ScopedTz;
using fixture::utc;
using ins::Ins;

// The base and the modem member are built before the constructor body runs and outlive the
// destructor body, so both the seeding update and the closing MODEMTEST have a database and a
// modem to work with.
struct ModemIns : Ins {
  simmodem::Modem modem;
  ModemIns() {
    setenv("ATTN_GSM_TIME_SCALE", "0.1", 1);
    // Starting values a test can tell from a real result. A signal still at -9, or a balance still
    // 'old', shows that the instruction left the row alone.
    db().exec("update thisdev set modemtype = 1, modemcomport = 2, modemsignal = -9, "
              "modembalance = 'old', modembalancea = 'olda', modemtime = 5;");
  }
  ~ModemIns() {
    one("MODEMTEST", {2});  // leave no handle open for the next test
    unsetenv("ATTN_GSM_TIME_SCALE");
  }
  // Compares whole commands, so "ATE0" does not add to the count of "AT".
  int count(const std::string& p_cmd) const {
    int n = 0;
    for (const auto& c : modem.commands()) n += c == p_cmd;
    return n;
  }
};

TEST(ModemTest, OpenReadStore) {
  ModemIns t;
  testkit::FakeClock clock(utc(2026, 12, 19, 9, 0, 0));
  t.modem.set_signal(21);
  t.modem.set_mode(7);
  // Preset to a value the instruction does not give here, so the 0 below proves that jx was
  // written.
  t.x()->jx = 9;
  t.one("MODEMTEST", {1});  // nothing open yet
  t.one("MODEMTEST", {2});
  EXPECT_EQ(t.x()->jx, 0);
  // Closing without an open handle stores nothing: the seeded -9 is still there and no command
  // reached the modem.
  EXPECT_EQ(t.db().int64("select modemsignal from thisdev;"), -9);
  EXPECT_TRUE(t.modem.commands().empty());
  t.one("MODEMTEST", {0});
  t.one("MODEMTEST", {0});  // open already: no second open
  EXPECT_EQ(t.count("AT"), 1);
  EXPECT_EQ(t.count("ATE0"), 1);
  t.one("MODEMTEST", {1});
  EXPECT_EQ(t.x()->hx, 21);
  EXPECT_EQ(t.x()->ix, 7);
  t.one("MODEMTEST", {2});
  // Operation 2 closes the handle and the row then holds what operation 1 read: signal 21, mode 7
  // and the fake clock's time.
  EXPECT_EQ(t.db().int64("select modemsignal from thisdev;"), 21);
  EXPECT_EQ(t.db().int64("select modemmode from thisdev;"), 7);
  EXPECT_EQ(t.db().int64("select modemstime from thisdev;"), utc(2026, 12, 19, 9, 0, 0));
  // An operation the instruction does not know still moves on by its own length, one byte of
  // opcode and one of operand, so the code after it stays aligned.
  EXPECT_EQ(t.step("MODEMTEST", {3}), 2);
  EXPECT_EQ(t.x()->jx, 0);
}

TEST(ModemTest, FailedOpenShowsInJx) {
  ModemIns t;
  t.modem.set_silent(true);
  t.one("MODEMTEST", {0});
  EXPECT_EQ(t.x()->jx, 1);
  // A read after a failed open must leave hx as it was, so the 5 has to survive.
  t.x()->hx = 5;
  t.one("MODEMTEST", {1});
  EXPECT_EQ(t.x()->hx, 5);
  Ins none(false);
  none.one("MODEMTEST", {0});  // no database: no details
  EXPECT_EQ(none.x()->jx, 1);
}

TEST(ModemBalance, StoresBothTextsAndSharesTheOpenPort) {
  ModemIns t;
  testkit::FakeClock clock(utc(2026, 12, 19, 9, 0, 0));
  t.one("MODEMTEST", {0});
  t.one("MODEMBAL");
  EXPECT_EQ(t.db().text("select modembalance from thisdev;"), "350.00");
  EXPECT_EQ(t.db().text("select modembalancea from thisdev;"), "12.50");
  EXPECT_EQ(t.db().int64("select modemtime from thisdev;"), utc(2026, 12, 19, 9, 0, 0));
  t.one("MODEMTEST", {1});  // MODEMTEST's handle still works after MODEMBAL closed its own
  EXPECT_EQ(t.x()->hx, 18);
  // With an empty balance reply, neither the text nor its time may change, so the row keeps 'kept'
  // and 6.
  t.modem.set_balance("");
  t.db().exec("update thisdev set modembalance = 'kept', modemtime = 6;");
  t.one("MODEMBAL");
  EXPECT_EQ(t.db().text("select modembalance from thisdev;"), "kept");
  EXPECT_EQ(t.db().int64("select modemtime from thisdev;"), 6);
  // The stored "2" can only come from "2MB", since the airtime figure 1.00 has no such digit.
  t.modem.set_balance("Airtime R1.00 Data 2MB");
  t.one("MODEMBAL");  // opens again
  EXPECT_EQ(t.db().text("select modembalance from thisdev;"), "2");
}

TEST(ModemToggle, PowerKeyAndState) {
  ModemIns t;
  t.one("MODEM TOGGLE");
  // The simulated modem may show the power change a little after the instruction returns, so the
  // state is polled for up to 2 s.
  EXPECT_TRUE(testkit::wait_for([&] { return !t.modem.powered(); }, 2000));
  EXPECT_EQ(t.x()->ax, 0);
  t.one("MODEM TOGGLE");
  EXPECT_EQ(t.x()->ax, 1);
  EXPECT_TRUE(t.modem.powered());
  // A modem that answers with noise only: three reads, then -1.
  t.modem.set_powered(false);
  t.modem.set_babble(true);
  // Drops the commands of the two toggles above, so the count of three belongs to this toggle
  // alone.
  t.modem.clear_commands();
  t.one("MODEM TOGGLE");
  EXPECT_EQ(t.x()->ax, -1);
  EXPECT_EQ(t.count("AT"), 3);
  t.modem.set_babble(false);
  t.db().exec("update thisdev set modemcomport = 7;");  // no such device
  testkit::LogCapture log;
  t.one("MODEM TOGGLE");
  EXPECT_EQ(t.x()->ax, -1);
  EXPECT_TRUE(log.contains("Could not initialise modem"));
}

// The first three texts are plain numbers, a text of eight characters is a time of day, and a
// longer one is a date with a time in the order that format selects. A text that cannot be read
// gives 0, the same result as "0" and "2".
TEST(SendSms, SendTimeTable) {
  ScopedTz tz("Europe/London");
  const time_t nine = utc(2026, 12, 19, 9, 0, 0);  // 09:00 local in winter
  // Forty seconds into the minute 08:30, to show that a time in the current minute still counts as
  // today.
  const time_t half = utc(2026, 12, 19, 8, 30, 40);
  struct Case {
    const char* at;
    int format;
    time_t now;
    long long want;
  };
  // A time of day that has passed moves to tomorrow, judged by the minute: at 09:00:00 "08:30:00"
  // gives the 20th, at 08:30:40 it stays on the 19th. Format 6 reads day/month/year, 10
  // year/month/day and 2 month/day/year, so the three Christmas rows give one and the same
  // instant, while format 0 refuses the date.
  const Case cases[] = {
      {"1", 6, nine, 1},
      {"0", 6, nine, 0},
      {"2", 6, nine, 0},
      {"08:30:00", 6, nine, utc(2026, 12, 20, 8, 30, 0)},
      {"08:30:00", 6, half, utc(2026, 12, 19, 8, 30, 0)},
      {"23:59:00", 6, utc(2026, 12, 31, 23, 59, 30), utc(2026, 12, 31, 23, 59, 0)},
      {"00:01:00", 6, utc(2026, 12, 31, 23, 59, 30), utc(2027, 1, 1, 0, 1, 0)},
      {"aa:30:00", 6, nine, 0},
      {"24:00:00", 6, nine, 0},
      {"08:61:00", 6, nine, 0},
      {"08-30-00", 6, nine, 0},
      {"25/12/2026 07:05:00", 6, nine, utc(2026, 12, 25, 7, 5, 0)},
      {"2026/12/25 07:05:00", 10, nine, utc(2026, 12, 25, 7, 5, 0)},
      {"12/25/2026 07:05:00", 2, nine, utc(2026, 12, 25, 7, 5, 0)},
      {"25/12/2026 07:05:00", 0, nine, 0},
      {"25/12/2026-07:05:00", 6, nine, 0},
      {"31/02/2026 07:05:00", 6, nine, 0},
      {"2x/12/2026 07:05:00", 6, nine, 0},
      {"25/12/2026 7a:05:00", 6, nine, 0},
      // Summer time is the zone's: 07:05 local is 06:05 UTC in July.
      {"01/07/2027 07:05:00", 6, nine, utc(2027, 7, 1, 6, 5, 0)},
      {"0830000", 6, nine, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(state_sms_send_time(c.at, c.format, c.now), c.want) << c.at << " " << c.format;
}

TEST(SendSms, QueuesTheTextsExactly) {
  Ins t;
  testkit::FakeClock clock(utc(2026, 12, 19, 9, 0, 0));
  // Quotes, a dollar sign, backticks and a percent sign would come out changed if the text were
  // pasted into SQL, a shell line or a format string. The copy below goes through "%s" for the
  // same reason.
  const char message[] = "Door 'A'; \"left\" open $HOME `id` 100%";
  snprintf(t.vm->reg->sa, sizeof t.vm->reg->sa, "%s", message);
  snprintf(t.vm->reg->sb, sizeof t.vm->reg->sb, "+27821234567");
  snprintf(t.vm->reg->sc, sizeof t.vm->reg->sc, "1");
  t.one("SENDSMS", {STATE_REG_SA, STATE_REG_SB, STATE_REG_SC});
  EXPECT_EQ(t.db().text("select message from sms;"), message);
  EXPECT_EQ(t.db().text("select phone from sms;"), "+27821234567");
  EXPECT_EQ(t.db().int64("select sendat from sms;"), 1);
  EXPECT_EQ(t.db().int64("select tstamp from sms;"), utc(2026, 12, 19, 9, 0, 0));
  testkit::LogCapture log;
  // Seven characters, one short of hh:mm:ss. The logged length is this count, and the row count
  // stays at the one message queued above.
  snprintf(t.vm->reg->sc, sizeof t.vm->reg->sc, "0830000");
  t.one("SENDSMS", {STATE_REG_SA, STATE_REG_SB, STATE_REG_SC});
  EXPECT_TRUE(log.contains("Incorrect SMS sendat date format. Len: 7"));
  EXPECT_TRUE(log.contains("SMS sendat date error."));
  EXPECT_EQ(t.db().int64("select count(*) from sms;"), 1);
  // Register 200 yields no text, so the phone is missing. The step is still 4, one opcode and
  // three register bytes.
  EXPECT_EQ(t.step("SENDSMS", {STATE_REG_SA, 200, STATE_REG_SC}), 4);
  EXPECT_TRUE(log.contains("PHONE == NULL"));
}

TEST(SendMail, ArgumentsReachTheScriptUnchanged) {
  Ins t;
  // The shell's printf repeats its format for each argument, so the file holds them with a NUL
  // after each. That keeps line breaks inside an argument, and an empty argument, visible.
  t.root.write_file("/usr/local/bin/email.sh",
                    "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + t.root.path("/mail.args") + "'\n", 0755);
  const std::string to = "ops@example.com", subject = "Door \"A\" $HOME `id` 'x'; rm -rf /",
                    content = "line 1\nline 2 \\ $((1+1))";
  snprintf(t.vm->reg->sa, sizeof t.vm->reg->sa, "%s", to.c_str());
  snprintf(t.vm->reg->sb, sizeof t.vm->reg->sb, "%s", subject.c_str());
  snprintf(t.vm->reg->sc, sizeof t.vm->reg->sc, "%s", content.c_str());
  // An empty text must still arrive as a fourth argument. It accounts for the second of the two
  // NULs at the end of the expected file.
  t.vm->reg->sd[0] = 0;
  EXPECT_EQ(t.step("SENDMAIL", {STATE_REG_SA, STATE_REG_SB, STATE_REG_SC, STATE_REG_SD}), 5);
  EXPECT_EQ(t.root.read_file("/mail.args"), to + '\0' + subject + '\0' + content + '\0' + '\0');
  EXPECT_EQ(t.step("SENDMAIL", {STATE_REG_SA, STATE_REG_SB, 201, STATE_REG_SD}), 5);
}

TEST(SendMail, AHungScriptIsEnded) {
  Ins t;
  // With exec the sleep takes the place of the shell, so there is one process to end and no child
  // left holding on for 600 s.
  t.root.write_file("/usr/local/bin/email.sh", "#!/bin/sh\nexec sleep 600\n", 0755);
  state_set_mail_timeout_s(1);
  snprintf(t.vm->reg->sa, sizeof t.vm->reg->sa, "a@b");
  // That this returns at all is the main proof, and the step of 5 shows the sequence goes on
  // behind the mail.
  EXPECT_EQ(t.step("SENDMAIL", {STATE_REG_SA, STATE_REG_SA, STATE_REG_SA, STATE_REG_SA}), 5);
  // The limit is shared by the whole process, so it is put back for the tests that run later.
  state_set_mail_timeout_s(90);
}

}  // namespace
