/*
 * Checks how the settings row of thisdev is loaded into the terminal state, and how the poll turns
 * the bits of its refreshdb column into reboots, reloads and shell commands. Tests change the row
 * through a second connection, as another program would, then call the load, the poll or the
 * refresh handler and look at the state, the database and the commands recorded. The poll does not
 * reload by itself: it raises a signal count, which the refresh handler later takes back to 0.
 * Poll builds on Settings and adds a fake clock, because polls are spaced by time.
 */
#include "sqlbits_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "libquelt.h"

#include "command_out.h"
#include "platform/log.h"
#include "platform/runner.h"
#include "platform/timebase.h"
#include "settings_fixture.h"

using fixture::ScopedTz;
using fixture::Terminal;
using fixture::utc;

namespace {

class Settings : public ::testing::Test {
 protected:
  // Runs once the members exist, so the temporary root is there to receive the files. The two
  // zones are the one the row names and the one used as the default, and the script is replaced by
  // one that just succeeds.
  void SetUp() override {
    fixture::copy_zone(t.root, "Africa/Johannesburg");
    fixture::copy_zone(t.root, "Europe/Berlin");
    t.root.write_file("/usr/local/bin/setphptimezone.sh", "#!/bin/sh\nexit 0\n", 0755);
    // A row whose zone is in force: no zone switch unless a test asks.
    t.sql("update thisdev set tz_current = 'Europe/Berlin' where id = 1");
  }
  ScopedTz tz{"UTC"};
  Terminal t;
  globaldata_t* gd() { return t.us->gd; }
};

TEST_F(Settings, NoDatabaseKeepsDefaults) {
  sqlite3* db = gd()->db;
  gd()->db = nullptr;
  gd()->KeepClockings = 5;
  gd()->DateFormat = 10;
  EXPECT_EQ(sqlbits_load_db_conf(t.evm()), 2);
  // The 5 set above is replaced by the default, so a load without a database still leaves usable
  // settings. DateFormat is the exception and keeps its earlier value.
  EXPECT_EQ(gd()->KeepClockings, 365);
  EXPECT_EQ(gd()->LowPowerTimeout, 600);
  EXPECT_EQ(gd()->DefaultModel, 3);
  EXPECT_EQ(gd()->DateFormat, 10);  // not defaulted
  gd()->db = db;
}

TEST_F(Settings, RowValuesWithTheirRules) {
  struct Case {
    const char* language;
    int defaultseq;
    const char* want_language;
    int want_seq;
  };
  // The language is put in lower case, and an empty one, or one holding dots, slashes or a space,
  // becomes english. A sequence of 0 is replaced by -100, while other values, negative ones
  // included, pass unchanged.
  const Case cases[] = {
      {"GERMAN", 0, "german", -100},
      {"", -180, "english", -180},
      {"../../etc/passwd", 5, "english", 5},
      {"english job", 5, "english", 5},
  };
  for (const auto& c : cases) {
    t.sql(std::string("update thisdev set language = '") + c.language +
          "', defaultseq = " + std::to_string(c.defaultseq) + ", keepclockings = 90, log = 1, "
          "internettimeserver1 = '" + std::string(45, 'n') + "', lcdbroadcastline3 = 'abcdefghijklmnopqrstuvwxyz', "
          "dateformat = 2, initialised = 1");
    ASSERT_EQ(sqlbits_load_db_conf(t.evm()), 0) << c.language;
    EXPECT_STREQ(gd()->language, c.want_language);
    EXPECT_EQ(gd()->DefaultSequence, c.want_seq);
    EXPECT_EQ(gd()->KeepClockings, 90);
    // Texts too long for their field are cut, not refused: the 45 characters of the server name
    // become 39, and the 26 of the broadcast line become 20.
    EXPECT_EQ(strlen(gd()->InternetTimeServer1), 39u);
    EXPECT_STREQ(gd()->lcdbroadcastline3, "abcdefghijklmnopqrst");
    EXPECT_EQ(gd()->DateFormat, 2);
    EXPECT_EQ(t.us->gs->DBInitialised, 1);
  }
}

TEST_F(Settings, MissingRowUsesDefaultsAndLeavesTheZone) {
  testkit::LogCapture log;
  t.sql("delete from thisdev");
  ASSERT_EQ(sqlbits_load_db_conf(t.evm()), 0);
  EXPECT_TRUE(log.contains("had no data in it"));
  // With no row the sequence stays at its default of 0; the change from 0 to -100 applies to a
  // value read from a row. The zone is left alone too, so nothing is written to /etc/localtime and
  // no reboot is asked for.
  EXPECT_EQ(gd()->DefaultSequence, 0);
  EXPECT_EQ(t.us->gs->Reboot, 0);
  EXPECT_FALSE(t.root.exists("/etc/localtime"));
}

TEST_F(Settings, BlankZonesFallBackToTheDefaultOnce) {
  t.sql("update thisdev set tz_current = '', tz_new = ''");
  ASSERT_EQ(sqlbits_load_db_conf(t.evm()), 0);
  EXPECT_STREQ(gd()->tz_current, "Africa/Johannesburg");
  // The default is also written back to the row. Were it only held in memory, the next start would
  // find blank zones again and ask for another reboot.
  EXPECT_EQ(t.text("select tz_current || '|' || tz_new from thisdev"), "Africa/Johannesburg|");
  EXPECT_EQ(t.us->gs->Reboot, 1);
  // The next start finds the zone stored: no second reboot.
  t.us->gs->Reboot = 0;
  ASSERT_EQ(sqlbits_load_db_conf(t.evm()), 0);
  EXPECT_EQ(t.us->gs->Reboot, 0);
}

TEST_F(Settings, EveryLoadHandsTheWlanSettingsOn) {
  testkit::RecordingRunner runner;
  testkit::LogCapture log;
  runner.on("wc -l", 0, "0\n");
  t.root.write_file("/etc/wpa_supplicant.conf", "x=1\nssid=\"home\"\n{\n\n  psk=\"old-key-1\"\n}\n");
  t.sql("update thisdev set wlanssid = 'office', wlanpsk = 'new-key-2'");
  ASSERT_EQ(sqlbits_load_db_conf(t.evm()), 0);
  // Only the two values change; the other lines, the blank one and the indentation survive. The
  // new key must not appear in the log.
  EXPECT_EQ(t.root.read_file("/etc/wpa_supplicant.conf"),
            "x=1\nssid=\"office\"\n{\n\n  psk=\"new-key-2\"\n}\n");
  EXPECT_FALSE(log.contains("new-key-2"));
}

TEST_F(Settings, LoadTakesOnlyTheReloadRequest) {
  // 5 is 1 + 4, a reload and a reboot. Loading fulfils the reload, so it clears bit 1 and nothing
  // else.
  t.sql("update thisdev set refreshdb = 5");
  ASSERT_EQ(sqlbits_load_db_conf(t.evm()), 0);
  EXPECT_EQ(t.int64("select refreshdb from thisdev"), 4);  // the reboot request waits for the poll
}

TEST_F(Settings, LowerLogLevelKeepsHigherLogging) {
  int old = gLog_Verbose;
  gLog_Verbose = 0;
  t.sql("update thisdev set log = 3");
  ASSERT_EQ(sqlbits_load_db_conf(t.evm()), 0);
  EXPECT_EQ(gLog_Verbose, 1);
  t.sql("update thisdev set log = 1");
  ASSERT_EQ(sqlbits_load_db_conf(t.evm()), 0);
  // A level of 3 raised the logging from 0 to 1, and going back to 1 does not lower it again. The
  // variable is global, so the old value is put back for later tests.
  EXPECT_EQ(gLog_Verbose, 1);
  gLog_Verbose = old;
}

TEST_F(Settings, BroadcastSizeFromTheModel) {
  t.sql("insert or replace into model (id, lcdwidth, lcdheight) values (6, 16, 2)");
  t.sql("update thisdev set defaultmodel = 6");
  ASSERT_EQ(sqlbits_load_db_conf(t.evm()), 0);
  EXPECT_EQ(gd()->broadcastlcdtx, 16);
  EXPECT_EQ(gd()->broadcastlcdty, 2);
  // The size of the model also reaches the display registers of two of the terminal's machines,
  // not just the global data.
  EXPECT_EQ(t.us->svm->dreg->lcdtx, 16);
  EXPECT_EQ(t.us->evm->dreg->lcdty, 2);
}

TEST_F(Settings, CountsAndABusyDatabase) {
  testkit::FakeClock clock(utc(2024, 1, 1));
  long long now = utc(2024, 1, 1);
  // Rows 1 and 2 count as supervisors, and row 2 also as an administrator. Row 3 has expired and
  // row 4 is deleted, so neither counts anywhere. Row 5 is a plain employee, which makes three
  // employees in all. An exdate of 0 means no expiry.
  t.sql("insert into emp (en, su, admin, exdate, deleted) values ('1', 1, 0, 0, 0)");
  t.sql("insert into emp (en, su, admin, exdate, deleted) values ('2', 1, 1, " + std::to_string(now + 100) + ", 0)");
  t.sql("insert into emp (en, su, admin, exdate, deleted) values ('3', 1, 1, " + std::to_string(now - 100) + ", 0)");
  t.sql("insert into emp (en, su, admin, exdate, deleted) values ('4', 0, 1, 0, 5)");
  t.sql("insert into emp (en, su, admin, exdate, deleted) values ('5', 0, 0, 0, 0)");
  // A failed count never reads as none.
  {
    testkit::Db other(t.dbpath);
    // The exclusive transaction on a second connection makes the reads of the terminal fail.
    // Before any successful count the result is -1, which cannot be mistaken for a terminal
    // without supervisors.
    other.exec("begin exclusive");
    sqlbits_count_admin(t.evm());
    EXPECT_EQ(gd()->SuCount, -1);
    EXPECT_EQ(gd()->AdminCount, -1);
    other.exec("rollback");
  }
  sqlbits_count_admin(t.evm());
  EXPECT_EQ(gd()->SuCount, 2);
  EXPECT_EQ(gd()->AdminCount, 1);
  EXPECT_EQ(gd()->EmpCount, 3);
  {
    testkit::Db other(t.dbpath);
    other.exec("begin exclusive");
    ASSERT_EQ(sqlbits_load_db_conf(t.evm()) == 0, false);  // the load itself meets the lock
    sqlbits_count_admin(t.evm());
    // Once there has been a good count, a failed one leaves it in place instead of falling back to
    // -1.
    EXPECT_EQ(gd()->SuCount, 2);  // kept
    EXPECT_EQ(gd()->AdminCount, 1);
    other.exec("rollback");
  }
}

TEST_F(Settings, VersionStamp) {
  testkit::RecordingRunner runner;
  ASSERT_EQ(sqlbits_write_skelvane_version(t.evm()), 0);
  EXPECT_EQ(t.int64("select skelvaneversion from _info where id = 1"), 3029);
  // Besides the version, the call leaves exactly one information row of type 104.
  EXPECT_EQ(t.int64("select count(*) from clocking where ty = 104 and dt1 = 0 and cn = 0"), 1);
}

// The poll.
class Poll : public Settings {
 protected:
  // Names a last poll of 20 seconds ago, which is beyond the 10 seconds required between polls, so
  // the poll does its work.
  int64_t poll_now() { return sqlbits_dbrefresh(t.evm(), timebase_now() - 20); }
  testkit::FakeClock clock{utc(2024, 2, 2, 10)};
};

TEST_F(Poll, BitsAndTheirActions) {
  struct Case {
    int bits;
    int reboot;
    int refresh;
    const char* ran;
  };
  // Bits add up: 0x024 is 0x020 with 0x004, and their reboot values 2 and 1 combine to 3.
  const Case cases[] = {
      {0x001, 0, 1, nullptr},
      {0x004, 1, 0, nullptr},
      {0x020, 2, 0, nullptr},
      {0x024, 3, 0, nullptr},
      {0x080, 0, 0, "/sbin/hwclock -w -u"},
      // The root's paths go into the shell text quoted.
      {0x100, 0, 0, "/usr/local/bin/newlatch' > '"},
      {0x200, 0, 0, "/usr/local/bin/newlatch' --force > '"},
      {0x400, 0, 0, "/usr/local/bin/trovik' &"},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so a command started by an earlier case cannot satisfy the
    // check of a later one.
    testkit::RecordingRunner runner;
    t.us->gs->Reboot = 0;
    gSignalCustom00Count = 0;
    t.sql("update thisdev set refreshdb = " + std::to_string(c.bits));
    // A poll that did its work returns the current time, which the caller hands in as the last
    // poll next time.
    EXPECT_EQ(poll_now(), timebase_now());
    EXPECT_EQ(t.us->gs->Reboot, c.reboot) << c.bits;
    EXPECT_EQ(gSignalCustom00Count, c.refresh) << c.bits;
    if (c.ran) {
      EXPECT_TRUE(runner.ran(c.ran)) << c.bits;
    }
    EXPECT_EQ(t.int64("select refreshdb from thisdev"), 0) << c.bits;
  }
  EXPECT_EQ(t.int64("select count(*) from clocking where ty = 104 and dt1 = 1"), 1);
}

// A request written while the poll works stays for the next poll.
int write_request(void* p_ctx, const runner_call* p_call, char** p_out) {
  *p_out = nullptr;
  // Runs in the middle of the poll, when the clock command is issued, and adds the reboot bit from
  // the other connection.
  if (std::string(p_call->text).find("hwclock") != std::string::npos)
    static_cast<testkit::Db*>(p_ctx)->exec("update thisdev set refreshdb = refreshdb | 4");
  return 0;
}

TEST_F(Poll, RequestWrittenDuringThePollIsKept) {
  testkit::Db pc(t.dbpath);
  runner_set_hook(write_request, &pc);
  t.sql("update thisdev set refreshdb = 128");
  poll_now();
  runner_set_hook(nullptr, nullptr);
  // The column held 128 and became 132 during the poll. Clearing just the 128 that was read leaves
  // 4; writing 0 would lose the request.
  EXPECT_EQ(t.int64("select refreshdb from thisdev"), 4);
  EXPECT_EQ(t.us->gs->Reboot, 0);
  clock.advance_s(10);
  sqlbits_dbrefresh(t.evm(), timebase_now() - 10);
  EXPECT_EQ(t.us->gs->Reboot, 1);
  EXPECT_EQ(t.int64("select refreshdb from thisdev"), 0);
}

TEST_F(Poll, TimingEnrolmentAndClockSetBack) {
  t.sql("update thisdev set refreshdb = 4");
  int64_t now = timebase_now();
  EXPECT_EQ(sqlbits_dbrefresh(t.evm(), now - 5), now - 5);  // under 10 s: not polled
  EXPECT_EQ(t.us->gs->Reboot, 0);
  // A last poll in the future means the clock was set back. The poll does nothing but return the
  // present time, so the wait starts afresh; otherwise polling would stop for an hour.
  EXPECT_EQ(sqlbits_dbrefresh(t.evm(), now + 3600), now);  // clock set back
  EXPECT_EQ(t.us->gs->Reboot, 0);
  t.us->gs->BusyEnrolling = 1;
  // During an enrolment the old time comes back unchanged, so the poll stays due and runs soon
  // after the enrolment ends.
  EXPECT_EQ(sqlbits_dbrefresh(t.evm(), now - 100), now - 100);
  EXPECT_EQ(t.us->gs->Reboot, 0);
  t.us->gs->BusyEnrolling = 0;
  clock.advance_s(10);
  EXPECT_EQ(sqlbits_dbrefresh(t.evm(), now), now + 10);
  EXPECT_EQ(t.us->gs->Reboot, 1);
}

TEST_F(Poll, NegativeValueIsNoRequest) {
  testkit::RecordingRunner runner;
  // In binary -1 has every bit set, so taken as bits it would ask for a reboot and start the
  // programs together. It counts as no request, and the column ends at 0.
  t.sql("update thisdev set refreshdb = -1");
  ASSERT_EQ(sqlbits_load_db_conf(t.evm()), 0);
  EXPECT_EQ(poll_now(), timebase_now());
  EXPECT_EQ(t.us->gs->Reboot, 0);
  EXPECT_FALSE(runner.ran("newlatch"));
  EXPECT_EQ(t.int64("select refreshdb from thisdev"), 0);
}

TEST_F(Poll, FailedClearingSkipsTheBackgroundPrograms) {
  testkit::RecordingRunner runner;
  t.sql("update thisdev set refreshdb = 256");
  t.sql("create trigger no_clear before update of refreshdb on thisdev begin select raise(abort, 'no'); end;");
  // The bit is still set, so starting the program now would start it again at each poll. As a last
  // poll time, 1 lies far in the past, so the next poll is due at once.
  EXPECT_EQ(poll_now(), 1);
  EXPECT_FALSE(runner.ran("newlatch"));
  EXPECT_NE(t.us->gs->SQLError, 0);
}

TEST_F(Poll, RefreshHandlerReloadsOnce) {
  t.sql("update thisdev set keepclockings = 77");
  gSignalCustom00Count = 2;  // two signals before the handler ran
  EXPECT_EQ(utils_handle_mysig_refresh_database(t.evm()), 0);
  // The count goes to 0 rather than down by one, so several signals cost a single reload.
  EXPECT_EQ(gSignalCustom00Count, 0);
  EXPECT_EQ(gd()->KeepClockings, 77);
}

TEST_F(Poll, RefreshWaitsForAnIdleReaderAndStopsOnAFailedLoad) {
  fp_reader unit = {};
  unit.type = 0x108;
  unit.enrollmode = 2;
  t.us->dvm[3]->fpreader2 = &unit;
  t.sql("update thisdev set keepclockings = 66");
  gSignalCustom00Count = 1;
  EXPECT_EQ(utils_handle_mysig_refresh_database(t.evm()), 0);
  // An enrolment on the reader puts the reload off. The result is 0 because waiting is no error,
  // and the count is kept so that a later call does the work.
  EXPECT_EQ(gSignalCustom00Count, 1);  // still asked for
  EXPECT_EQ(gd()->KeepClockings, 0);
  unit.enrollmode = 0;
  EXPECT_EQ(utils_handle_mysig_refresh_database(t.evm()), 0);
  EXPECT_EQ(gSignalCustom00Count, 0);
  EXPECT_EQ(gd()->KeepClockings, 66);
  // The reader is a local variable, so the board must let go of it before the test ends and the
  // terminal is taken down.
  t.us->dvm[3]->fpreader2 = nullptr;

  testkit::Db other(t.dbpath);
  other.exec("begin exclusive");
  gSignalCustom00Count = 1;
  // The lock makes the load fail, and unlike waiting, that is reported with a 1.
  EXPECT_EQ(utils_handle_mysig_refresh_database(t.evm()), 1);
  other.exec("rollback");
}

TEST_F(Poll, RefreshHandlerConfiguresBoundBoardsAndKeepsTheirPacket) {
  t.sql("insert or ignore into model (id, lcdwidth, lcdheight) values (3, 20, 4)");
  t.sql("insert into daughter (serial, model, quiet) values (1234, 3, 1)");
  vm_t* board = t.us->dvm[2];
  board->serial = 1234;
  for (int r = 0; r < STATE_RREG_BLOCKS; ++r) board->rreg[r]->loaded = 1;
  // Begins a packet for address 3 before the handler runs. The handler sends packets of its own
  // for the same board, and this unfinished one must come through byte for byte.
  command_out_header(board, 3);
  command_out_add_command(board, COMMAND_BROADCASTS_ON);
  rs485_packet_t before = *board->data->rs485_packet;
  // Empties the pipe, so what is read after the handler was sent by the handler.
  t.bus();
  gSignalCustom00Count = 1;
  ASSERT_EQ(utils_handle_mysig_refresh_database(t.evm()), 0);
  std::string sent = t.bus();
  EXPECT_NE(sent.find(char(COMMAND_DAUGHTER_CONFIG)), std::string::npos);
  EXPECT_NE(sent.find(char(0x3C)), std::string::npos);  // digital inputs asked for
  EXPECT_EQ(memcmp(&before, board->data->rs485_packet, sizeof before), 0);
  EXPECT_EQ(board->data->rs485_dest_addr, 3);
  // A cleared flag marks the rules as not loaded, so they are read from the database again.
  for (int r = 0; r < STATE_RREG_BLOCKS; ++r) EXPECT_EQ(board->rreg[r]->loaded, 0);

  // A board without a row gets no packet, but its rules are still reloaded.
  t.sql("delete from daughter");
  for (int r = 0; r < STATE_RREG_BLOCKS; ++r) board->rreg[r]->loaded = 1;
  gSignalCustom00Count = 1;
  ASSERT_EQ(utils_handle_mysig_refresh_database(t.evm()), 0);
  EXPECT_EQ(t.bus().find(char(COMMAND_DAUGHTER_CONFIG)), std::string::npos);
  EXPECT_EQ(board->rreg[0]->loaded, 0);
}

TEST_F(Poll, TemplateComparisonOnTheFirstFingerprintBoardOnly) {
  struct Case {
    int bits;
    std::vector<int> boards;  // with a fingerprint unit
    std::vector<int> compared;
    int refresh;
  };
  // 0x041 is a comparison together with a reload, so the signal count rises as well. With units on
  // boards 1 and 3 only board 1 compares, and with none the request passes without effect.
  const Case cases[] = {
      {0x041, {1, 3}, {1}, 1},
      {0x040, {2, 4}, {2}, 0},
      {0x040, {}, {}, 0},
  };
  int old = gLog_Verbose;
  // The test recognises a comparison by its log line, so logging is switched on for the loop and
  // put back afterwards.
  gLog_Verbose = 1;
  for (const auto& c : cases) {
    fp_reader units[4] = {};
    for (int a = 1; a <= 4; ++a) t.us->dvm[a]->fpreader1 = nullptr;
    for (int a : c.boards) {
      units[a - 1].type = 0x108;
      t.us->dvm[a]->fpreader1 = &units[a - 1];
    }
    gSignalCustom00Count = 0;
    testkit::LogCapture log;
    t.sql("update thisdev set refreshdb = " + std::to_string(c.bits));
    clock.advance_s(10);
    poll_now();
    for (int a = 1; a <= 4; ++a) {
      bool want = std::find(c.compared.begin(), c.compared.end(), a) != c.compared.end();
      EXPECT_EQ(log.contains("Fingerprint comparison, board " + std::to_string(a)), want)
          << c.bits << " board " << a;
    }
    EXPECT_EQ(gSignalCustom00Count, c.refresh);
    // The units live for one pass of the loop, so the boards must not keep pointers to them.
    for (int a = 1; a <= 4; ++a) t.us->dvm[a]->fpreader1 = nullptr;
  }
  gLog_Verbose = old;
}

}  // namespace
