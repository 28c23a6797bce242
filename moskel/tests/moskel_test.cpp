// The SIM identity tool as a process against the simulated modem under a root.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "simmodem.h"
#include "testkit/process.h"
#include "testkit/testkit.h"

namespace {

// The tests run the moskel program as a separate process and judge it from outside: by its exit
// code, the log files it leaves under a temporary root, and the commands the simulated modem
// received. The fixture prepares the root, a settings database, a serial number file and the
// modem; a test then alters one of these and calls run(). Environment changes must come before
// run(), because the tool sees them only at its start.
constexpr const char* kSerialFile = "/var/local/data/SerialNumber.txt";

// Members are built in declaration order and before the constructor body, so root must stay ahead
// of dbpath, whose initialiser creates the database inside it.
struct Moskel : ::testing::Test {
  Moskel() {
    setenv("ATTN_GSM_TIME_SCALE", "0.1", 1);
    unsetenv("ATTN_GSM_PORT_DEVICE");
    root.write_file(kSerialFile, "10001\n");
  }
  ~Moskel() override { unsetenv("ATTN_GSM_TIME_SCALE"); }
  testkit::TempRoot root;
  std::string dbpath = root.create_database("/var/local/data/varnclock.db");
  simmodem::Modem modem;

  testkit::ProcessResult run() { return testkit::run_tool("moskel"); }
  std::string file(const std::string& p_abs) const { return testkit::root_file(root, p_abs); }
  std::string kmsg() const { return file("/var/log/kmsg.log"); }
  std::string errors() const { return file("/var/log/moskel.log"); }
  long count(const std::string& p_command) const {
    // Commands are recorded without the carriage return the tool sends, so callers pass "AT^SCID"
    // and not "AT^SCID\r".
    auto c = modem.commands();
    return std::count(c.begin(), c.end(), p_command);
  }
};

TEST_F(Moskel, LogsTheSimIdentityAndTheSerialNumber) {
  modem.set_iccid("8927123456789012345");
  auto r = run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "moskel 3.02i\n");
  // The prefix appears once per log call, not per line: the modem's reply is logged in one call,
  // so its "OK" line has none.
  EXPECT_EQ(kmsg(),
            "moskel: GSM Read SIM Identity begins\n"
            "moskel: ^SCID: 8927123456789012345\nOK\n"
            "moskel: 10001\n");
  EXPECT_EQ(modem.baud(), 57600);
  EXPECT_EQ(modem.commands(), (std::vector<std::string>{"AT", "ATE0", "AT^SCID"}));
}

TEST_F(Moskel, SerialNumberFile) {
  struct Case {
    const char* text;  // null: no file
    const char* logged;
  };
  const Case cases[] = {{"57\n", "57"},      {"10001", "10001"}, {"12a3\n99\n", "12"}, {"abc\n", "0"},
                        {"\n57\n", "0"},     {" 57\n", "0"},     {"", "-1"},           {nullptr, "-1"}};
  for (const Case& c : cases) {
    // Both files go before each case: a leftover log would already hold "^SCID: " and satisfy the
    // check below without a new reply.
    unlink(root.path(kSerialFile).c_str());
    unlink(root.path("/var/log/kmsg.log").c_str());
    if (c.text) root.write_file(kSerialFile, c.text);
    EXPECT_EQ(run().exit_code, 0);
    std::string k = kmsg();
    EXPECT_NE(k.find("^SCID: "), std::string::npos) << (c.text ? c.text : "(none)");
    // The serial number is logged last, so the text from the last prefix on is its record. "12a3"
    // gives 12 because reading stops at the "a", while a leading blank or newline stops it at once
    // and gives 0.
    EXPECT_EQ(k.substr(k.rfind("moskel: ")), std::string("moskel: ") + c.logged + "\n")
        << (c.text ? c.text : "(none)");
  }
}

TEST_F(Moskel, UnansweredIdentityIsAskedTwiceThenTheSerialStillLogged) {
  modem.set_unanswered("AT^SCID");
  auto r = run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(count("AT^SCID"), 2);
  EXPECT_EQ(kmsg(), "moskel: GSM Read SIM Identity begins\nmoskel: \nmoskel: 10001\n");
}

TEST_F(Moskel, ModemTwoDoesNothingAndTheLastRowCounts) {
  testkit::Db(dbpath).exec("update thisdev set modem = 2;");
  auto r = run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(modem.commands().empty());
  EXPECT_EQ(kmsg(), "");

  // Only 2 stops it: a later row with modem 0 makes the tool try.
  testkit::Db(dbpath).exec("insert into thisdev (id, modem) values (2, 0);");
  // The count covers both runs; the first sent nothing, so the single command belongs to this one.
  EXPECT_EQ(run().exit_code, 0);
  EXPECT_EQ(count("AT^SCID"), 1);
}

TEST_F(Moskel, ModemThatDoesNotAnswer) {
  modem.set_unanswered("ATE0");
  // The tool returns -1, which a parent process sees as 255.
  EXPECT_EQ(run().exit_code, 255);
  EXPECT_NE(errors().find("Could not communicate with modem."), std::string::npos);
  EXPECT_EQ(count("AT^SCID"), 0);

  // At the product's reply time: still over within the process time-out.
  unsetenv("ATTN_GSM_TIME_SCALE");
  modem.set_unanswered("");
  modem.set_silent(true);
  EXPECT_EQ(run().exit_code, 255);
  EXPECT_NE(errors().find("Could not initialise modem"), std::string::npos);
  EXPECT_EQ(count("AT^SCID"), 0);
}

TEST_F(Moskel, SettingsMissing) {
  // The table itself remains, so the query succeeds with no rows, and both read_settings and main
  // log a line.
  testkit::Db(dbpath).exec("delete from thisdev;");
  EXPECT_EQ(run().exit_code, 255);
  EXPECT_NE(errors().find("Missing db fields"), std::string::npos);
  EXPECT_NE(errors().find("Modem details failed."), std::string::npos);

  unlink(dbpath.c_str());
  EXPECT_EQ(run().exit_code, 255);
  EXPECT_NE(errors().find("moskel: Unable to open database:"), std::string::npos);
  // Opening must fail on a missing database and not leave a new, empty one behind.
  EXPECT_FALSE(root.exists("/var/local/data/varnclock.db"));
  EXPECT_TRUE(modem.commands().empty());
}

TEST_F(Moskel, HelpPrintsUsageOnly) {
  auto r = testkit::run_tool("moskel", {"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage: moskel"), std::string::npos);
  EXPECT_NE(r.out.find("Exit codes"), std::string::npos);
  EXPECT_NE(r.out.find("-1 (255)"), std::string::npos);
  EXPECT_TRUE(modem.commands().empty());
  EXPECT_EQ(kmsg(), "");
}

}  // namespace
