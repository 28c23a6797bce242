// The time, date and zone dialogues from their sequence numbers on the
// real interpreter: keys at the simulated board, the machine's clock, the
// clocking rows and the zone link they leave.
#include <gtest/gtest.h>
#include <unistd.h>

#include "dialogue_fixture.h"
#include "platform/timebase.h"
#include "seq.h"
#include "settings_fixture.h"

namespace {

using dialogue::Rig;
using fixture::ScopedTz;
using fixture::utc;

struct TimeRig : Rig {
  TimeRig() { root.stand_in("hwclock", "exit 0\n"); }
  long long rows(int p_ty) const {
    return value("select count(*) from clocking where ty = " + std::to_string(p_ty) + ";");
  }
  std::string listing(int32_t p_number) {
    EXPECT_EQ(state_generate_sequence(vm, p_number), 0);
    char* t = seq_decompile(vm->code, vm->codesize);
    std::string s = t != nullptr ? t : "";
    free(t);
    return s;
  }
};

TEST(TimeDialogues, SetTimeAndDateFromTheKeys) {
  ScopedTz tz("UTC");
  struct Case {
    int32_t number;
    int format;
    const char* keys;
    long long want;
  };
  // The rig's clock stands at 19 December 2026, 10:11:12. Setting the time keeps the day, so
  // 083000 gives 08:30:00 on the 19th; setting the date keeps the time, so 01022027 gives 1
  // February 2027 at 10:11:12. Format 10 reaches the same moment with the year typed first.
  const Case cases[] = {
      {STATE_SEQUENCE_SET_TIME, 6, "083000", utc(2026, 12, 19, 8, 30, 0)},
      {STATE_SEQUENCE_SET_DATE, 6, "01022027", utc(2027, 2, 1, 10, 11, 12)},
      {STATE_SEQUENCE_SET_DATE, 10, "20270201", utc(2027, 2, 1, 10, 11, 12)},
      {STATE_SEQUENCE_SET_DATE, 0, "01022027", utc(2027, 2, 1, 10, 11, 12)},  // day first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.number) + " format " + std::to_string(c.format));
    TimeRig t;
    t.us->gd->DateFormat = c.format;
    t.start(c.number);
    t.keys(c.keys);
    // The sixth digit completes a time by itself, while a date needs '#' after its eight digits.
    if (c.number == STATE_SEQUENCE_SET_DATE) t.keys("#");
    EXPECT_EQ(timebase_now(), c.want);
    EXPECT_EQ(t.rows(104), 1);
    EXPECT_TRUE(t.shows("W33"));
    EXPECT_TRUE(t.back_in_default());
  }
}

// The title line names the field and the date format it expects.
TEST(TimeDialogues, HintFollowsTheDateFormat) {
  struct Case {
    int32_t number;
    int format;
    const char* title;
  };
  // Each title starts just after the opening quote of its instruction, which the search below puts
  // back. In the last case DNEW follows the field name at once, which proves that format 0 adds no
  // date hint.
  const Case cases[] = {{STATE_SEQUENCE_SET_TIME, 0, "W23\"\n  STRCATC 54 \": (hh:mm:ss)\"\n"},
                        {STATE_SEQUENCE_SET_DATE, 6, "W22\"\n  STRCATC 54 \": (dd/mm/yyyy)\"\n"},
                        {STATE_SEQUENCE_SET_DATE, 10, "W22\"\n  STRCATC 54 \": (yyyy/mm/dd)\"\n"},
                        {STATE_SEQUENCE_SET_DATE, 2, "W22\"\n  STRCATC 54 \": (mm/dd/yyyy)\"\n"},
                        {STATE_SEQUENCE_SET_DATE, 0, "W22\"\n  DNEW"}};
  for (const Case& c : cases) {
    TimeRig t;
    t.us->gd->DateFormat = c.format;
    std::string s = t.listing(c.number);
    EXPECT_NE(s.find(std::string("STRCATC 54 \"") + c.title), std::string::npos) << s;
  }
}

// '*', '#' with nothing typed and silence all leave the clock alone and
// end in the default sequence; the first two on the cancel screen.
TEST(TimeDialogues, NothingSetWithoutATypedValue) {
  ScopedTz tz("UTC");
  for (int32_t number : {STATE_SEQUENCE_SET_TIME, STATE_SEQUENCE_SET_DATE})
    for (const char* how : {"*", "#", "silence", "1*"}) {
      SCOPED_TRACE(std::to_string(number) + " " + how);
      TimeRig t;
      t.us->gd->DateFormat = 6;
      long long before = timebase_now();
      t.start(number);
      if (std::string(how) == "silence")
        t.pass_ms(11000);
      else
        t.keys(how);
      EXPECT_TRUE(t.back_in_default());
      // Waiting in silence moves the clock on by 11 seconds itself, so a small advance is accepted
      // here instead of an exact match.
      EXPECT_LE(timebase_now() - before, 12);
      EXPECT_EQ(t.rows(104), 0);
      EXPECT_TRUE(t.shows("W31"));
    }
}

TEST(TimeDialogues, BadTimeShowsTheFailureScreen) {
  ScopedTz tz("UTC");
  TimeRig t;
  long long before = timebase_now();
  t.start(STATE_SEQUENCE_SET_TIME);
  // Hour 25 is refused as soon as the sixth digit completes the entry. The text shown is word 300
  // plus the error number, so error 7 gives W307.
  t.keys("250000");
  EXPECT_EQ(t.vm->reg->err, 7);
  EXPECT_TRUE(t.shows("W32"));
  EXPECT_TRUE(t.shows("W307"));
  EXPECT_EQ(timebase_now(), before);
  EXPECT_EQ(t.rows(104), 0);
  EXPECT_TRUE(t.back_in_default());
}

TEST(ZoneDialogue, ZonesByNumber) {
  struct Case {
    const char* keys;
    int err;
  };
  // 13 is in the zone table but has no zone file; '*' leaves zone 0.
  const Case cases[] = {{"1000#", 0}, {"13#", 16}, {"*", 16}, {"999#", 16}};
  // Number 1000 selects Africa/Johannesburg, the one zone whose file is copied into the root
  // below. The other entries must all end in error 16, shown as W316.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    TimeRig t;
    fixture::copy_zone(t.root, "Africa/Johannesburg");
    t.root.write_file("/usr/local/bin/setphptimezone.sh", "#!/bin/sh\nexit 0\n", 0755);
    // The old zone is put both in the settings row and in memory, because a refused choice must
    // leave both as they were.
    t.sql("update thisdev set tz_current = 'Europe/London';");
    snprintf(t.us->gd->tz_current, sizeof t.us->gd->tz_current, "Europe/London");
    t.start(STATE_SEQUENCE_SET_TIMEZONE);
    t.keys(c.keys);
    EXPECT_EQ(t.vm->reg->err, c.err);
    if (c.err == 0) {
      EXPECT_EQ(t.text("select tz_current from thisdev;"), "Africa/Johannesburg");
      // Only the lowest bit of Reboot is tested on success, while a refusal must leave the whole
      // field at 0.
      EXPECT_EQ(t.us->gs->Reboot & 1, 1);
      EXPECT_TRUE(t.shows("W102"));
      EXPECT_FALSE(t.back_in_default());  // the 2 s notice holds
      t.pass_ms(2000);
    } else {
      EXPECT_EQ(t.text("select tz_current from thisdev;"), "Europe/London");
      EXPECT_STREQ(t.us->gd->tz_current, "Europe/London");
      EXPECT_EQ(t.us->gs->Reboot, 0);
      EXPECT_TRUE(t.shows("W316"));
    }
    EXPECT_TRUE(t.back_in_default());
  }
}

TEST(ZoneDialogue, SilenceCancels) {
  TimeRig t;
  t.start(STATE_SEQUENCE_SET_TIMEZONE);
  // Eleven seconds is long enough for the unanswered question to give up, and cancelling this way
  // must not ask for a restart.
  t.pass_ms(11000);
  EXPECT_TRUE(t.back_in_default());
  EXPECT_TRUE(t.shows("W31"));
  EXPECT_EQ(t.us->gs->Reboot, 0);
}

// -600 hands over to -7, which with no server shows error 12 and ends.
TEST(InternetTimeDialogue, WithoutAServerTheFetchIsRefused) {
  for (int32_t number : {STATE_SEQUENCE_INTERNET_TIME, STATE_SEQUENCE_AUTH_GET_INTERNET_TIME}) {
    SCOPED_TRACE(number);
    TimeRig t;
    t.us->gs->DBInitialised = 1;
    t.us->gd->InternetTimeServer1[0] = '\0';
    t.start(number);
    // Checked straight after the start with no time passed by the test, so the refusal must not
    // depend on a wait. The busy flag must be down again as well.
    EXPECT_EQ(t.vm->reg->err, 12);
    EXPECT_TRUE(t.shows("W24"));
    EXPECT_TRUE(t.shows("W312"));
    EXPECT_EQ(t.us->gs->InternetTimeTheadBusy, 0);
    EXPECT_TRUE(t.back_in_default());
  }
}

// With employees, -600 asks a supervisor and records type 13 for them;
// -601 asks an administrator.
TEST(TimeDialogues, AuthorisationRightAndClockingType) {
  // Nothing is run here: the listings show which register is tested for the right (23 or 36) and
  // which clocking type goes into register 35, 13 for the fetch, 14 for the time and 16 for the
  // zone.
  TimeRig t;
  std::string fetch = t.listing(STATE_SEQUENCE_AUTH_GET_INTERNET_TIME);
  EXPECT_NE(fetch.find("IF == 23 0 "), std::string::npos);
  EXPECT_NE(fetch.find("SETREG 35 13\n"), std::string::npos);
  EXPECT_NE(fetch.find("RUNSCRIPT -7\n"), std::string::npos);
  std::string time = t.listing(STATE_SEQUENCE_SET_TIME);
  EXPECT_NE(time.find("IF == 36 0 "), std::string::npos);
  EXPECT_NE(time.find("SETREG 35 14\n"), std::string::npos);
  std::string zone = t.listing(STATE_SEQUENCE_SET_TIMEZONE);
  EXPECT_NE(zone.find("SETREG 35 16\n"), std::string::npos);
  // The order is what counts: the clear has to come before register 93 is tested, or a value left
  // by an earlier sequence could decide the branch.
  EXPECT_LT(zone.find("CLEARREGX"), zone.find("IF != 93 0 "));
}

}  // namespace
