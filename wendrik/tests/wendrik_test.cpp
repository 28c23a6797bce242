// The own-number tool as a process against the simulated modem under a root.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "simmodem.h"
#include "testkit/process.h"
#include "testkit/testkit.h"

namespace {

// Runs the own-number tool as a process against a simulated modem and a settings database under a
// temporary root. A test sets the phone number or the modem's behaviour, runs the tool, and
// compares its exit code with the commands the modem received, the phone book entry and the two
// log files. The modem object lives through a whole test, so its command list and phone book carry
// over from one run to the next unless a test clears them.
struct Wendrik : ::testing::Test {
  Wendrik() {
    // Environment variables are inherited by the tool's process: the first shortens its modem
    // timing, and removing the second keeps a device set by the caller's shell out of the test.
    setenv("ATTN_GSM_TIME_SCALE", "0.1", 1);
    unsetenv("ATTN_GSM_PORT_DEVICE");
  }
  ~Wendrik() override { unsetenv("ATTN_GSM_TIME_SCALE"); }
  testkit::TempRoot root;
  std::string dbpath = root.create_database("/var/local/data/varnclock.db");
  simmodem::Modem modem;

  // Takes an SQL expression, not plain text, so a test can pass NULL or build a control character
  // with char(13). The update touches each row of the table and adds none.
  void set_phone(const std::string& p_sql_value) {
    testkit::Db(dbpath).exec("update thisdev set modemphone = " + p_sql_value + ";");
  }
  testkit::ProcessResult run() { return testkit::run_tool("wendrik"); }
  std::string file(const std::string& p_abs) const { return testkit::root_file(root, p_abs); }
  std::string kmsg() const { return file("/var/log/kmsg.log"); }
  std::string errors() const { return file("/var/log/wendrik.log"); }
  // Counts exact matches of the whole command, which makes repeated tries visible.
  long count(const std::string& p_command) const {
    auto c = modem.commands();
    return std::count(c.begin(), c.end(), p_command);
  }
  // Entry 1 of the own-number book, or "(none)".
  std::string own_number() const {
    auto books = modem.phone_books();
    auto on = books.find("ON");
    // Number and type are joined into one string, such as "+27821234567/145", so a single
    // comparison covers both.
    if (on == books.end() || !on->second.count(1)) return "(none)";
    return on->second.at(1).number + "/" + std::to_string(on->second.at(1).type);
  }
};

TEST_F(Wendrik, WritesTheOwnNumber) {
  set_phone("'+27821234567'");
  auto r = run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "wendrik 3.01\n");
  EXPECT_EQ(own_number(), "+27821234567/145");
  EXPECT_EQ(modem.baud(), 57600);
  // The full list fixes the order too: the book has to be selected before entry 1 is written.
  EXPECT_EQ(modem.commands(),
            (std::vector<std::string>{"AT", "ATE0", "AT+CPBS=\"ON\"", "AT+CPBW=1,\"+27821234567\",145"}));
  // The second line is the modem's reply to the selection, the third the result of the write
  // command.
  EXPECT_EQ(kmsg(), "wendrik: GSM Write Phone Number begins\nwendrik: OK\nwendrik: 0\n");
}

TEST_F(Wendrik, NumbersAcceptedAndRefused) {
  const std::string digits35 = "12345678901234567890123456789012345";
  struct Case {
    std::string value;  // SQL value of modemphone
    std::string written;  // "(refused)": exit -1 before the modem opens
  };
  // The tool cuts to 29 characters before it checks. That is why 35 digits are shortened and a
  // quote in place 30 does no harm, while a quote, line end, blank or misplaced '+' within the
  // first 29 is refused. Empty and NULL both write an empty entry.
  const Case cases[] = {
      {"'0821234567'", "0821234567"},
      {"''", ""},
      {"NULL", ""},
      {"'" + digits35 + "'", digits35.substr(0, 29)},
      {"'" + digits35.substr(0, 29) + "\"x'", digits35.substr(0, 29)},  // the quote is past the 29
      {"'+'", "+"},
      {"'082\",145;+CPBW=2'", "(refused)"},
      {"'0821234567' || char(13) || 'AT+CPBW=2'", "(refused)"},
      {"'082 123'", "(refused)"},
      {"'08+2'", "(refused)"},
      {"'++27'", "(refused)"},
  };
  for (const Case& c : cases) {
    // The counts and the emptiness checks below are per case, so earlier commands have to go
    // first.
    modem.clear_commands();
    set_phone(c.value);
    auto r = run();
    if (c.written == "(refused)") {
      EXPECT_EQ(r.exit_code, 255) << c.value;
      EXPECT_TRUE(modem.commands().empty()) << c.value;
    } else {
      EXPECT_EQ(r.exit_code, 0) << c.value;
      EXPECT_EQ(own_number(), c.written + "/145") << c.value;
      // The phone book could still hold an earlier case's number; the command count shows that
      // this run wrote it.
      EXPECT_EQ(count("AT+CPBW=1,\"" + c.written + "\",145"), 1) << c.value;
    }
  }
  EXPECT_NE(errors().find("not written"), std::string::npos);
}

TEST_F(Wendrik, ModemTwoDoesNothingAndTheLastRowCounts) {
  set_phone("'0821234567'");
  // The new row is read last, so its modem value 2 decides. Its bad number is not even looked at,
  // as the exit code 0 shows.
  testkit::Db(dbpath).exec("insert into thisdev (id, modem, modemphone) values (2, 2, 'bad\"number');");
  auto r = run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(modem.commands().empty());
  EXPECT_EQ(kmsg(), "");

  testkit::Db(dbpath).exec("update thisdev set modem = 0 where id = 2;");
  // With the modem no longer 2 the second row's bad number is refused, although the first row
  // holds a good one.
  EXPECT_EQ(run().exit_code, 255);  // the last row's number
  EXPECT_TRUE(modem.commands().empty());

  testkit::Db(dbpath).exec("update thisdev set modemphone = '0820000002' where id = 2;");
  EXPECT_EQ(run().exit_code, 0);
  EXPECT_EQ(own_number(), "0820000002/145");
}

TEST_F(Wendrik, PhoneBookSelectionFailing) {
  set_phone("'0821234567'");
  modem.set_unanswered("AT+CPBS=\"ON\"");
  EXPECT_EQ(run().exit_code, 0);
  // Two, because the tool tries the selection a second time before it gives up.
  EXPECT_EQ(count("AT+CPBS=\"ON\""), 2);
  // Entry 1 of the book still selected (the SIM's contacts) stays as it was.
  EXPECT_EQ(count("AT+CPBW=1,\"0821234567\",145"), 0);
  EXPECT_TRUE(modem.phone_books()["SM"].empty());
  EXPECT_NE(errors().find("cannot be selected"), std::string::npos);

  // A refused entry: its result is logged, the tool still ends with 0.
  modem.clear_commands();
  testkit::Db(dbpath).exec("update thisdev set modemphone = '';");
  // Removes the first run's lines, so that the comparison below sees the second run alone.
  unlink(root.path("/var/log/kmsg.log").c_str());
  modem.set_unanswered("AT+CPBW=1,\"\",145");
  EXPECT_EQ(run().exit_code, 0);
  EXPECT_EQ(count("AT+CPBW=1,\"\",145"), 1);
  // The selection succeeds this time and gives OK; the -1 is the result of the unanswered write.
  EXPECT_EQ(kmsg(), "wendrik: GSM Write Phone Number begins\nwendrik: OK\nwendrik: -1\n");
}

TEST_F(Wendrik, ModemThatDoesNotAnswer) {
  set_phone("'0821234567'");
  modem.set_unanswered("ATE0");
  EXPECT_EQ(run().exit_code, 255);
  EXPECT_NE(errors().find("Could not communicate with modem."), std::string::npos);
  // The tool ended while still opening the modem, so the phone book was not touched.
  EXPECT_EQ(count("AT+CPBS=\"ON\""), 0);

  // The terminal waits for this tool: at the product's reply time it still
  // ends well within the process time-out.
  unsetenv("ATTN_GSM_TIME_SCALE");
  modem.set_unanswered("");
  modem.set_silent(true);
  EXPECT_EQ(run().exit_code, 255);
  EXPECT_NE(errors().find("Could not initialise modem"), std::string::npos);
  EXPECT_EQ(count("AT+CPBS=\"ON\""), 0);
}

TEST_F(Wendrik, SettingsMissing) {
  testkit::Db(dbpath).exec("delete from thisdev;");
  EXPECT_EQ(run().exit_code, 255);
  // The first message comes from reading an empty table, the second from main giving up because of
  // it.
  EXPECT_NE(errors().find("Missing db fields"), std::string::npos);
  EXPECT_NE(errors().find("Modem details failed."), std::string::npos);

  unlink(dbpath.c_str());
  EXPECT_EQ(run().exit_code, 255);
  EXPECT_NE(errors().find("wendrik: Unable to open database:"), std::string::npos);
  // SQLite can create a missing database when opening it. The tool must not leave an empty one
  // behind.
  EXPECT_FALSE(root.exists("/var/local/data/varnclock.db"));
  EXPECT_TRUE(modem.commands().empty());
}

TEST_F(Wendrik, HelpAndLogDirectory) {
  set_phone("'0821234567'");
  auto r = testkit::run_tool("wendrik", {"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage: wendrik"), std::string::npos);
  EXPECT_NE(r.out.find("Exit codes"), std::string::npos);
  EXPECT_NE(r.out.find("-1 (255)"), std::string::npos);
  EXPECT_TRUE(modem.commands().empty());

  std::string dir = root.path("/srv/logs");
  r = testkit::run_tool("wendrik", {"--log-dir", dir});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(own_number(), "0821234567/145");
  EXPECT_NE(file("/srv/logs/kmsg.log").find("GSM Write Phone Number begins"), std::string::npos);
  // The kernel-style log moves with the directory option as well, and nothing is written to its
  // usual place.
  EXPECT_EQ(kmsg(), "");
}

}  // namespace
