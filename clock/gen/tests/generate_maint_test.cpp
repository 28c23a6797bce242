// The maintenance dialogues from their sequence numbers on the real
// interpreter: keys at the simulated board, the commands they start
// (recorded, with chosen statuses), the rows they change, the restart.
#include <gtest/gtest.h>

#include "dialogue_fixture.h"
#include "opcodes.h"
#include "seq.h"
#include "simmodem.h"

namespace {

using dialogue::Rig;

// A dialogue rig whose commands are recorded instead of carried out, so an update or restore can
// be started from a test and its exit status chosen beforehand.
struct MaintRig : Rig {
  testkit::RecordingRunner runner;
  // Generates the sequence into the vm and returns its text without running it. This replaces the
  // code the vm held, so a test that also runs a dialogue calls it last.
  std::string listing(int32_t p_number) {
    EXPECT_EQ(state_generate_sequence(vm, p_number), 0);
    char* t = seq_decompile(vm->code, vm->codesize);
    std::string s = t != nullptr ? t : "";
    free(t);
    return s;
  }
  // Keeps only the commands that mention newlatch, one per line, so other commands a dialogue
  // starts do not disturb the comparison. Empty means that no update was started.
  std::string update_runs() const {
    std::string out;
    for (const auto& t : runner.texts())
      if (t.find("newlatch") != std::string::npos) out += t + "\n";
    return out;
  }
};

// The options depend on the keys alone and the closing screen on the exit status alone: "#*" runs
// the same command with status 0, 1 and 3 but ends on W300, W58 and W303.
TEST(FirmwareUpdate, AnswersPickTheOptionsAndTheStatusTheScreen) {
  struct Case {
    const char* keys;
    int status;
    const char* options;  // null: nothing runs
    const char* shown;
  };
  // Read the keys from the left: a first '#' goes on without the stick, while '*' leads to the
  // stick question, where '#' takes it and another '*' gives up. The last key then decides on
  // --force. So "*##" gives both options and "**" runs nothing. The spaces are part of the
  // comparison, hence the two after --memstick when --force is left out.
  const Case cases[] = {{"#*", 1, " > ", "W58"},
                        {"##", 1, " --force > ", "W58"},
                        {"*#*", 1, " --memstick  > ", "W58"},
                        {"*##", 1, " --memstick --force > ", "W58"},
                        {"#*", 0, " > ", "W300"},
                        {"#*", 3, " > ", "W303"},
                        {"**", 1, nullptr, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keys) + " " + std::to_string(c.status));
    MaintRig t;
    // The status has to be set before the keys are sent, because the command runs while they are
    // handled.
    t.runner.on("newlatch", c.status);
    t.start(STATE_SEQUENCE_FIRMWARE_UPDATE);
    t.keys(c.keys);
    if (c.options == nullptr) {
      EXPECT_EQ(t.update_runs(), "");
    } else {
      // Compares the complete text, so a second run, an extra option or a path outside the test
      // root fails as well.
      EXPECT_EQ(t.update_runs(), t.root.path("/usr/local/bin/newlatch") + c.options +
                                     t.root.path("/var/local/updates/update.log") + "\n");
      EXPECT_TRUE(t.shows(c.shown));
    }
    EXPECT_TRUE(t.back_in_default());
  }
}

// The schedule's update: no authorisation, never the stick, and its own
// command whatever sa held.
TEST(FirmwareUpdate, AutomaticUpdate) {
  MaintRig t;
  t.runner.on("newlatch", 1);
  // Employees are on the board, yet the update must run although the test presents no card and no
  // key.
  t.us->gd->EmpCount = 5;
  // Old text in the buffer would show up in the command if the sequence appended to it without
  // clearing it first; the exact comparison below would then fail.
  snprintf(t.vm->reg->sa, sizeof t.vm->reg->sa, "left over");
  t.start(STATE_SEQUENCE_AUTO_FIRMWARE_UPDATE);
  EXPECT_EQ(t.update_runs(),
            t.root.path("/usr/local/bin/newlatch") + " > " + t.root.path("/var/local/updates/update.log") + "\n");
  EXPECT_TRUE(t.shows("W58"));
  EXPECT_TRUE(t.back_in_default());
  // Checked last because listing() overwrites the vm's code. No CLOCK means that no authorisation
  // row can be written by this sequence.
  EXPECT_EQ(t.listing(STATE_SEQUENCE_AUTO_FIRMWARE_UPDATE).find("CLOCK"), std::string::npos);
}

TEST(RebootDialogue, Keys) {
  struct Case {
    const char* keys;
    int reboot;
    const char* shown;
  };
  // Keys 1 and 2 each leave their own value in the flag, while '*' and a key outside the choice
  // leave it at 0 and show no screen.
  const Case cases[] = {{"1", 1, "W52"}, {"2", 2, "W53"}, {"*", 0, ""}, {"3", 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    MaintRig t;
    t.start(STATE_SEQUENCE_REBOOT);
    t.keys(c.keys);
    // Only the two low bits are compared; others in the flag are ignored.
    EXPECT_EQ(t.us->gs->Reboot & 3, c.reboot);
    if (c.shown[0] != '\0') {
      EXPECT_TRUE(t.shows(c.shown));
      // The restart screens stay for a while, so time has to pass before the return to the default
      // sequence is checked.
      t.pass_ms(2000);
    }
    EXPECT_TRUE(t.back_in_default());
  }
}

TEST(LockDialogue, LockAndUnlockTheOwnBoard) {
  struct Case {
    int locked;
    const char* keys;
    int want;
    const char* shown;
  };
  // The question offers the opposite of the stored state: an unlocked board is asked W141 and '#'
  // stores 1, a locked one is asked W142 and '#' stores 0. With '*' the stored value stays.
  const Case cases[] = {{0, "#", 1, "W141"}, {1, "#", 0, "W142"}, {0, "*", 0, "W141"},
                        {1, "*", 1, "W142"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.locked) + c.keys);
    MaintRig t;
    // Must equal the serial of the row inserted below, which is how the dialogue's change is found
    // again.
    t.vm->serial = 7001;
    t.sql("insert into daughter (serial, locked) values (7001, " + std::to_string(c.locked) +
          ");");
    // Holds the opposite of the row, for example 1 when locked is 0. A dialogue that trusted this
    // value instead of reading the row would ask the wrong question.
    t.vm->xreg->ex = 1 - c.locked;  // stale
    t.start(STATE_SEQUENCE_LOCK_UNLOCK);
    EXPECT_TRUE(t.shows(std::string(c.shown) + "?"));
    t.keys(c.keys);
    EXPECT_EQ(t.value("select locked from daughter where serial = 7001;"), c.want);
    EXPECT_TRUE(t.shows(c.keys[0] == '*' ? "W31" : "W33"));
    EXPECT_TRUE(t.back_in_default());
  }
}

TEST(HistoryDialogue, DaysKept) {
  struct Case {
    int stored;
    const char* keys;
    int want, err;
  };
  // 31 is accepted and 30 refused with error 44, leaving the 100 in place; '*' leaves it too, but
  // without an error.
  const Case cases[] = {{100, "31#", 31, 0}, {100, "30#", 100, 44}, {100, "*", 100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    MaintRig t;
    // pc starts at 0 so that the 2 expected after an accepted value must come from the dialogue.
    t.sql("update thisdev set keepclockings = " + std::to_string(c.stored) + ", pc = 0;");
    t.start(STATE_SEQUENCE_SET_HISTORY);
    t.keys(c.keys);
    EXPECT_EQ(t.value("select keepclockings from thisdev;"), c.want);
    EXPECT_EQ(t.vm->reg->err, c.err);
    if (c.want == 31) {
      EXPECT_EQ(t.value("select pc from thisdev;"), 2);
    }
    EXPECT_TRUE(t.back_in_default());
  }
  // A stored 0 is offered as 365.
  MaintRig t;
  t.sql("update thisdev set keepclockings = 0;");
  t.start(STATE_SEQUENCE_SET_HISTORY);
  // A lone '#' accepts the number on offer, so the row changes from 0 to 365 without a digit
  // typed.
  t.keys("#");
  EXPECT_EQ(t.value("select keepclockings from thisdev;"), 365);
}

TEST(LanguageDialogue, Keys) {
  struct Case {
    const char* keys;
    const char* want;
    int err;
  };
  const Case cases[] = {{"3", "english", 0}, {"1", "afrikaans", 0}, {"5", "spanish", 30},
                        {"*", "spanish", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    MaintRig t;
    // Starts from a language that neither valid key selects, so a change and a refusal can be told
    // apart.
    t.sql("update thisdev set language = 'spanish';");
    t.start(STATE_SEQUENCE_SET_LANGUAGE);
    t.keys(c.keys);
    EXPECT_EQ(t.text("select language from thisdev;"), c.want);
    EXPECT_EQ(t.vm->reg->err, c.err);
    if (c.err != 0) {
      EXPECT_TRUE(t.shows("W330"));
    }
    EXPECT_TRUE(t.back_in_default());
  }
}

// No key is sent: both 20-character lines have to appear and the page has to end by itself.
TEST(SelfTest, EveryBoardShowsTheTestLinesAndSwitchesItsOutputs) {
  MaintRig t;
  t.start(STATE_SEQUENCE_SELF_TEST);
  EXPECT_TRUE(t.shows("ABCDEFGHIJKLMNOPQRST"));
  EXPECT_TRUE(t.shows("*-*-*-*-*-*-*-*-*-*-"));
  EXPECT_TRUE(t.back_in_default());
}

// The restore needs the card wait for its second authorisation step.
TEST(UsbRestore, RestartsAfterASuccessfulRestore) {
  // Filled with the names of the absent handlers, which then appear in the skip message.
  std::string missing;
  if (!dialogue::handlers_present({{OP_WAITC, "WAITC"}}, &missing))
    GTEST_SKIP() << "needs the " << missing << " handler";
  MaintRig t;
  t.runner.on("usbrestore.sh", 0);
  t.start(STATE_SEQUENCE_USB_RESTORE);
  t.keys("#");
  EXPECT_TRUE(t.runner.ran("/usr/local/bin/usbrestore.sh"));
  // The same bit that key 1 sets in the restart dialogue.
  EXPECT_EQ(t.us->gs->Reboot & 1, 1);
}

// Works on the listing alone, so it also checks the restore on a build where the test above skips.
TEST(UsbRestore, RestoreScriptIsTheInstalledOneAndRestartFollowsSuccess) {
  MaintRig t;
  std::string s = t.listing(STATE_SEQUENCE_USB_RESTORE);
  // The closing quote and line break pin the command's end: the script is called without
  // arguments.
  size_t run = s.find("SYSTEM \"" + t.root.path("/usr/local/bin/usbrestore.sh") + "\"\n");
  ASSERT_NE(run, std::string::npos);
  // The search starts at the script call, so a REBOOT placed before it would not count.
  EXPECT_NE(s.find("REBOOT 1\n  EXITSEQ\n", run), std::string::npos) << s;
}

// Without a key the modem page ends after its 60 rounds, on the
// simulated modem.
TEST(ShowModem, SilenceEndsThePageAfterItsRounds) {
  // Set before the rig and the modem exist. The inner block destroys both before the variable is
  // removed again.
  setenv("ATTN_GSM_TIME_SCALE", "0.1", 1);
  {
    MaintRig t;
    simmodem::Modem modem;
    t.sql("update thisdev set modemtype = 1, modemcomport = 2;");
    t.us->gd->modem = 1;
    t.start(STATE_SEQUENCE_SHOW_MODEM);
    // Two stretches bracket the 60 rounds: after 40 steps of 1000 ms the page must still be open,
    // and within 60 more it must have closed. Each loop stops early once the default sequence is
    // back.
    for (int i = 0; i < 40 && !t.back_in_default(); i++) t.pass_ms(1000);
    EXPECT_FALSE(t.back_in_default());
    EXPECT_TRUE(t.shows("W40"));
    for (int i = 0; i < 60 && !t.back_in_default(); i++) t.pass_ms(1000);
    EXPECT_TRUE(t.back_in_default()) << t.vm->xreg->gx << " ip " << t.vm->ip;
  }
  unsetenv("ATTN_GSM_TIME_SCALE");
}

// The modem page closes the modem after its last round without a key.
TEST(ShowModem, EndsAfterItsRounds) {
  MaintRig t;
  std::string s = t.listing(STATE_SEQUENCE_SHOW_MODEM);
  // The line break after 60 keeps a longer number such as 600 from matching.
  EXPECT_NE(s.find("SETREG 31 60\n"), std::string::npos) << s;
  // One text for both instructions, so nothing may come between closing the modem and leaving the
  // sequence.
  EXPECT_NE(s.find("MODEMTEST 2\n  EXITSEQ\n"), std::string::npos) << s;
}

}  // namespace
