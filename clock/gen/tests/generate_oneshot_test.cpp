// The one-shot sequences on the real interpreter, on a board's machine and
// on the schedule machine: what they show, the work they leave, the bus
// packets they send.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "command_out.h"
#include "opcodes.h"
#include "dialogue_fixture.h"
#include "settings_fixture.h"
#include "seq.h"

namespace {

using dialogue::Rig;

struct OneShot : Rig {
  std::string update_type() const {
    return root.exists("/var/local/data/update_type") ? root.read_file("/var/local/data/update_type")
                                                      : "(none)";
  }
  // Runs p_number on p_vm until it has ended (or p_ms have passed).
  bool run_to_end(int32_t p_number, vm_t* p_vm) {
    if (state_load_code(p_vm, p_number) != 0) return false;
    for (int i = 0; i < 50 && p_vm->code != nullptr && !back_in_default(); i++) {
      state_run_code(p_vm, 0);
      clock.advance_ms(100);
    }
    return p_vm->code == nullptr || back_in_default();
  }
  bool packet_with(uint8_t p_code, int p_address_byte, int p_ms = 3000) const {
    return testkit::wait_for(
        [&] {
          for (const auto& p : sim.master_packets())
            if (p.has(p_code) && !p.bytes.empty() && p.bytes.size() > 1 &&
                p.bytes[1] == p_address_byte)
              return true;
          return false;
        },
        p_ms);
  }
};

// Update channels: the written name lands in the channel file, the page
// shows the channel; a failing command shows the failure screen with the
// text of error 0.
TEST(OneShots, UpdateChannels) {
  struct Case {
    int32_t number;
    const char* written;
    const char* shown;
  };
  const Case cases[] = {{STATE_SEQUENCE_APP_UPDATE_RELEASE, "release\n", "Release"},
                        {STATE_SEQUENCE_APP_UPDATE_BETA, "beta\n", "Beta"},
                        {STATE_SEQUENCE_APP_UPDATE_DEV, "dev\n", "Dev"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    OneShot t;
    t.root.write_file("/var/local/data/.keep", "");
    ASSERT_TRUE(t.run_to_end(c.number, t.vm));
    EXPECT_EQ(t.update_type(), c.written);
    EXPECT_TRUE(t.shows(c.shown));
    EXPECT_TRUE(t.shows("W33"));
  }
  OneShot t;
  mkdir(t.root.path("/var/local/data/update_type").c_str(), 0755);  // echo cannot write it
  ASSERT_TRUE(t.run_to_end(STATE_SEQUENCE_APP_UPDATE_BETA, t.vm));
  EXPECT_TRUE(t.shows("W300"));
  EXPECT_TRUE(t.shows("W32"));
  EXPECT_EQ(t.vm->reg->err, 0);
}

// Silence at the authorisation of the channel choice changes nothing.
TEST(OneShots, UpdateChannelAuthorisationTimesOut) {
  std::string missing;
  if (!dialogue::handlers_present({{OP_WAITC, "WAITC"}}, &missing))
    GTEST_SKIP() << "needs the " << missing << " handler";
  OneShot t;
  t.us->gd->EmpCount = 3;
  t.root.write_file("/var/local/data/.keep", "");
  t.start(STATE_SEQUENCE_APP_UPDATE_BETA);
  t.pass_ms(11000);
  EXPECT_TRUE(t.back_in_default());
  EXPECT_EQ(t.update_type(), "(none)");
  EXPECT_TRUE(t.shows("W31"));
}

// The relay pulse from a schedule row's registers on the schedule machine:
// hold si2/1000 clamped to 1..10 s, the relay command to the board with
// that serial, ss1 on line 1.
TEST(OneShots, RelayPulseFromTheScheduleRegisters) {
  OneShot t;
  t.sql("insert into _daughterinfo (serial, addr) values (5002, 2);");
  vm_t* s = t.us->svm;
  ASSERT_NE(s, nullptr);
  s->reg->si1 = 1;
  s->reg->si2 = 500;
  s->reg->sds = 5002;
  snprintf(s->reg->ss1, sizeof s->reg->ss1, "Bell");
  ASSERT_TRUE(t.run_to_end(STATE_SEQUENCE_RELAY, s));
  ASSERT_TRUE(t.packet_with(COMMAND_RELAY1, 0x42));
  bool found = false;
  for (const auto& p : t.sim.master_packets())
    if (const auto* c = p.find(COMMAND_RELAY1))
      found = found || std::vector<uint8_t>(c->data.begin(), c->data.end()) ==
                           std::vector<uint8_t>{0x01, 0xF4, 0x00, 0x00, 0x01};
  EXPECT_TRUE(found);
  EXPECT_TRUE(t.shows("Bell"));
}

TEST(OneShots, RelayHoldAndLines) {
  struct Case {
    int32_t si2, lines;
    const char* hold;
    bool lines34;
  };
  const Case cases[] = {{500, 4, "DNOBDELAY 1\n", true},   {10000, 4, "DNOBDELAY 10\n", true},
                        {25000, 2, "DNOBDELAY 10\n", false}, {0, 3, "DNOBDELAY 1\n", false},
                        {-5, 4, "DNOBDELAY 1\n", true},     {2999, 4, "DNOBDELAY 2\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.si2);
    OneShot t;
    t.vm->dreg->lcdty = c.lines;
    t.vm->reg->si1 = 3;
    t.vm->reg->si2 = c.si2;
    snprintf(t.vm->reg->ss3, sizeof t.vm->reg->ss3, "third");
    ASSERT_EQ(state_generate_sequence(t.vm, STATE_SEQUENCE_RELAY), 0);
    char* text = seq_decompile(t.vm->code, t.vm->codesize);
    std::string s = text;
    free(text);
    EXPECT_NE(s.find(c.hold), std::string::npos) << s;
    EXPECT_EQ(s.find("MESSAGEC 3 \"third\"") != std::string::npos, c.lines34) << s;
    EXPECT_EQ(s.find("MESSAGEC 1"), std::string::npos);  // empty lines are not sent
    EXPECT_NE(s.find("SETREG 17 " + std::to_string(c.si2) + "\n"), std::string::npos);
  }
}

// The schedule's jobs, run on the schedule machine: each ends, the
// broadcast screens reach every board, and none waits on a DELAY.
TEST(OneShots, ScheduleJobsEnd) {
  struct Case {
    int32_t number;
    const char* shown;  // "" for none
  };
  const Case cases[] = {{STATE_SEQUENCE_VACUUM, "W159"},
                        {STATE_SEQUENCE_CHECK_DISK_SPACE, "Disk Space..."},
                        {STATE_SEQUENCE_REFRESH_DB, "Database..."},
                        {STATE_SEQUENCE_TRUNCATE_CLOCKINGS, "Clockings..."},
                        {STATE_SEQUENCE_DRAVO_STATS, "Stats..."},
                        {STATE_SEQUENCE_GSM_BALANCE, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    OneShot t;
    t.us->gd->modem = 2;  // the balance does nothing without a modem
    ASSERT_TRUE(t.run_to_end(c.number, t.us->svm));
    if (c.shown[0] != '\0') {
      EXPECT_TRUE(t.shows(c.shown));
    }
    if (c.number == STATE_SEQUENCE_DRAVO_STATS) {
      EXPECT_TRUE(t.packet_with(COMMAND_REQUEST_SLAVE_INFO, 0x40));
    }
  }
  OneShot t;
  t.us->gd->modem = 2;
  ASSERT_TRUE(t.run_to_end(STATE_SEQUENCE_GSM_BALANCE, t.vm));
  EXPECT_EQ(t.shown(), "");
}

// The backup script runs in the background from the stand-in.
TEST(OneShots, BackupStartsTheScript) {
  OneShot t;
  t.root.write_file("/usr/local/bin/autobackup.sh", "#!/bin/sh\necho ran > '" + t.root.path("/backup.ran") + "'\n",
                    0755);
  ASSERT_TRUE(t.run_to_end(STATE_SEQUENCE_BACKUP, t.us->svm));
  EXPECT_TRUE(testkit::wait_for([&] { return t.root.exists("/backup.ran"); }, 5000));
  EXPECT_TRUE(t.shows("W97"));
}

// Truncation by the days kept (0 keeps everything) and the settings
// re-read, from the schedule machine.
TEST(OneShots, TruncationAndRefresh) {
  fixture::ScopedTz tz("UTC");
  for (int keep : {0, 10}) {
    SCOPED_TRACE(keep);
    OneShot t;
    long long now = fixture::utc(2026, 12, 19, 10, 11, 12), day = 86400;
    t.us->gd->KeepClockings = keep;
    t.sql("insert into clocking (t, pc) values (" + std::to_string(now - 40 * day) + ", 0), (" +
          std::to_string(now - 5 * day) + ", 0);");
    ASSERT_TRUE(t.run_to_end(STATE_SEQUENCE_TRUNCATE_CLOCKINGS, t.us->svm));
    EXPECT_EQ(t.value("select count(*) from clocking;"), keep ? 1 : 2);
  }
  OneShot t;
  gSignalCustom00Count = 0;
  ASSERT_TRUE(t.run_to_end(STATE_SEQUENCE_REFRESH_DB, t.us->svm));
  EXPECT_EQ(gSignalCustom00Count, 1);
}

// Purge with deleteperiod 0: every soft-deleted row goes, live rows stay.
TEST(OneShots, PurgeWithoutAPeriod) {
  std::string missing;
  if (!dialogue::handlers_present({{OP_DELETE_DB_ENTRIES, "DELETE_DB_ENTRIES"}}, &missing))
    GTEST_SKIP() << "needs the " << missing << " handler";
  OneShot t;
  t.us->gd->deleteperiod = 0;
  t.sql("insert into emp (id, deleted) values (1, 0), (2, 1700000000);");
  for (int i = 0; i < 60 && t.value("select count(*) from emp where deleted > 0;") > 0; i++)
    t.run_to_end(STATE_SEQUENCE_DELETE_DB_ENTRIES, t.us->svm);
  EXPECT_EQ(t.value("select count(*) from emp;"), 1);
  EXPECT_TRUE(t.shows("W159"));
}

// Jobs behind the parallel instruction groups: the structure only, until
// their handlers are registered.
TEST(OneShots, PurgeToggleBackupAndTemplateSync) {
  OneShot t;
  struct Case {
    int32_t number;
    const char* has;
  };
  const Case cases[] = {{STATE_SEQUENCE_DELETE_DB_ENTRIES, "DELETE_DB_ENTRIES\n  EXITSEQ\n"},
                        {STATE_SEQUENCE_MODEM_TOGGLE, "STRCATC 54 \"W213\"\n"},
                        {STATE_SEQUENCE_BACKUP, "/usr/local/bin/autobackup.sh &\"\n"},
                        {STATE_SEQUENCE_SYNC_FP, "  SYNCF\n  EXITSEQ\n"}};
  for (const Case& c : cases) {
    ASSERT_EQ(state_generate_sequence(t.vm, c.number), 0);
    char* text = seq_decompile(t.vm->code, t.vm->codesize);
    std::string s = text;
    free(text);
    EXPECT_NE(s.find(c.has), std::string::npos) << s;
  }
}

}  // namespace
