// The shared blocks as the generators emit them (display height, model,
// description width, -821 and -822), and the modem reset run against the
// simulated modem.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "generate.h"
#include "generate_blocks.h"
#include "ins_fixture.h"
#include "seq.h"
#include "simmodem.h"
#include "words.h"

namespace {

const char* kWords =
    "2 ~\n16 Place finger\n31 Cancelled\n32 Try again\n33 Done\n34 Working\n37 Do not power off\n"
    "47 Present card\n48 Admin card\n49 Super card\n50 Administrator\n51 Supervisor\n"
    "93 Authorise\n99 Not allowed\n101 Please wait\n108 Not an admin\n110 Not a super\n"
    "190 Modem\n192 Card \n193 Enrol type\n194 *=Std #=Lumi\n214 Reset\n300 None\n";

struct Blocks : ins::Ins {
  Blocks() {
    root.write_file("/usr/local/bin/english.lang", kWords);
    words_init();
    words_load("english", 0);
  }
  // The readable form of what p_emit appends, installed through the copy
  // step like any generator's code.
  template <typename Emit>
  std::string emitted(int32_t p_model, int32_t p_width, int32_t p_lines, Emit p_emit) {
    us->gd->DefaultModel = p_model;
    vm->dreg->lcdtx = p_width;
    vm->dreg->lcdty = p_lines;
    state_code_buffer* buf = state_generate_sequence_buffer("test", STATE_GENERATE_BUFFER_SIZE);
    int32_t pos = 0;
    p_emit(buf, &pos);
    EXPECT_EQ(state_generate_sequence_copy(vm, &buf, pos, "test", STATE_GENERATE_BUFFER_SIZE), 0);
    return listing();
  }
  std::string listing() {
    char* t = seq_decompile(vm->code, vm->codesize);
    std::string s = t != nullptr ? t : "";
    free(t);
    return s;
  }
  std::string generated(int32_t p_number, int32_t p_lines) {
    us->gd->DefaultModel = 3;
    vm->dreg->lcdtx = 20;
    vm->dreg->lcdty = p_lines;
    EXPECT_EQ(state_generate_sequence(vm, p_number), 0);
    return listing();
  }
};

bool has(const std::string& p_text, const std::string& p_part) {
  return p_text.find(p_part) != std::string::npos;
}

// Every block once, as a test generator would use them.
void all_blocks(vm_t* p_vm, state_code_buffer* p_buf, int32_t* p_pos) {
  state_generate_sequence_message_failed(p_vm, p_buf, p_pos, MSG_SA, "", 0);
  state_generate_sequence_message_success(p_vm, p_buf, p_pos, 0, "Saved", 1);
  state_generate_sequence_message_inprogress(p_vm, p_buf, p_pos, 0, "Busy", 0);
  state_generate_sequence_supervisor_admin_auth(p_vm, p_buf, p_pos, 0, 0, 16,
                                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  state_generate_sequence_set_enrollment_type(p_vm, p_buf, p_pos, 0);
  state_generate_sequence_cancel(p_vm, p_buf, p_pos, "Stopped");
}

TEST(GenerateBlocks, DisplayHeightModelAndDescription) {
  Blocks t;
  auto emit = [&](state_code_buffer* b, int32_t* p) { all_blocks(t.vm, b, p); };
  std::string tall = t.emitted(3, 16, 4, emit);
  std::string low = t.emitted(3, 16, 2, emit);
  std::string job = t.emitted(6, 20, 4, emit);
  std::string tool = t.emitted(7, 20, 4, emit);
  // Lines 3 and 4 only on a four-line display; the description cut to the
  // width plus one.
  EXPECT_TRUE(has(tall, "MESSAGEB 3 -6 1\n"));
  EXPECT_TRUE(has(tall, "MESSAGEC 2 \"ABCDEFGHIJKLMNOPQ\"\n")) << tall;
  EXPECT_TRUE(has(tall, "MESSAGEC 3 \"Super card\"\n  MESSAGEC 4 \"Present card\"\n"));
  EXPECT_FALSE(has(low, "MESSAGEB 3 ") || has(low, "MESSAGEB 4 ") || has(low, "MESSAGEC 3 ") ||
               has(low, "MESSAGEC 4 "))
      << low;
  EXPECT_FALSE(has(low, "Authorise"));
  EXPECT_TRUE(has(low, "MESSAGEC 1 \"Super card\"\n  MESSAGEC 2 \"Present card\"\n"));
  // The standard screens.
  EXPECT_TRUE(has(tall, "MESSAGEB 1 -27 1\n  MESSAGEB 2 -33 1\n  MESSAGEB 3 -6 1\n"
                        "  MESSAGEC 4 \"Try again\"\n  DNOBDELAY 10\n  DINACTIVE 1\n"));
  EXPECT_TRUE(has(tall, "DNEW 0\n  DNOBDELAY 0\n  DSEND\n  DNEW 10\n  MESSAGEC 1 \"Saved\"\n"
                        "  MESSAGEC 2 \"Done\"\n"));
  EXPECT_TRUE(has(tall, "MESSAGEC 1 \"Busy\"\n  MESSAGEC 2 \"Working\"\n  MESSAGEC 3 \"Please wait\"\n"
                        "  MESSAGEC 4 \"Do not power off\"\n  DNOBDELAY 11\n  DINACTIVE 0\n"));
  EXPECT_TRUE(has(tall, "MESSAGEC 1 \"Stopped\"\n  MESSAGEC 2 \"Cancelled\"\n  MESSAGEB 3 -6 1\n"
                        "  MESSAGEB 4 -6 1\n  DNOBDELAY 4\n  DINACTIVE 0\n  DSEND\n  EXITSEQ\n"));
  // Pattern 3 (refusal) and 4 (cancel): both LEDs on a time clock, one on
  // a job or tool clock.
  const std::string refusal_both = "DLED 26 26 10 0\n  DLED 26 26 10 1\n  DBUZZER 13 13 20\n";
  const std::string refusal_one = "DLED 26 26 10 0\n  DBUZZER 13 13 20\n";
  const std::string cancel_both = "DLED 26 26 10 0\n  DLED 26 26 10 1\n  DBUZZER 52 0 1\n";
  const std::string cancel_one = "DNEW 0\n  DLED 26 26 10 1\n  DBUZZER 52 0 1\n";
  EXPECT_TRUE(has(tall, refusal_both) && has(tall, cancel_both));
  for (const std::string* s : {&job, &tool}) {
    EXPECT_TRUE(has(*s, refusal_one) && has(*s, cancel_one)) << *s;
    EXPECT_FALSE(has(*s, refusal_both) || has(*s, cancel_both));
  }
  // The supervisor's right is tested, the clocking type kept.
  EXPECT_TRUE(has(tall, "IF == 23 0 ") && !has(tall, "IF == 36 0 "));
  // The authoriser's row is stored before the screen accepts the card; a
  // row not kept shows the error and cancels after the refusal's 3 s.
  EXPECT_TRUE(std::regex_search(
      tall, std::regex("(L\\d+):\n  DELAY 3000\n[\\s\\S]*SETREG 35 16\n  CLOCK\n  IF != 18 0 L\\d+\n"
                       "  SETREG 18 17\n  DNEW 0\n(.*\n){3}  MESSAGEC 1 \"Not allowed\"\n"
                       "  MESSAGEB 2 -33 1\n(.*\n){5}  JUMPA \\1\nL\\d+:\n  DNEW 0\n")));
  EXPECT_TRUE(has(tall, "DNOBDELAY 3\n  DSEND\n  DELAY 1000\n  COPYREG 119 64\n  CLEARREG\n"));
}

TEST(GenerateBlocks, ModemResetAndPasswordUpdateSequences) {
  Blocks t;
  std::string reset = t.generated(STATE_SEQUENCE_MODEM_RESET, 4);
  // An administrator authorises with the modem's name; the row keeps type 16.
  EXPECT_TRUE(has(reset, "MESSAGEC 1 \"Authorise\"\n  MESSAGEC 2 \"Modem\"\n"
                         "  MESSAGEC 3 \"Admin card\"\n"))
      << reset;
  EXPECT_TRUE(has(reset, "IF == 36 0 ") && has(reset, "SETREG 35 16\n"));
  EXPECT_TRUE(has(reset, "MESSAGEC 1 \"Modem\"\n  MESSAGEC 2 \"Reset\"\n  MESSAGEB 3 -6 1\n"
                         "  MESSAGEC 4 \"Working\"\n  DNOBDELAY 11\n  DINACTIVE 1\n"));
  EXPECT_TRUE(has(reset, "STRCATC 54 \"Modem\"\n  STRCATC 54 \" \"\n  STRCATC 54 \"Reset\"\n"));
  EXPECT_EQ(reset.find("TIMEOUT 10000 L3\n"), reset.find("TIMEOUT"));
  std::string update = t.generated(STATE_SEQUENCE_PASSWORD_UPDATE, 2);
  EXPECT_EQ(update.find("  DNEW 0\n  MESSAGEC 1 \"Do not power off\"\n  MESSAGEB 2 -6 0\n"
                        "  DNOBDELAY 0\n  DINACTIVE 1\n  DSEND\n  SYSTEM \"" + t.root.path("/usr/local/bin/trovik") + "\"\n"
                        "  EXITSEQ\n"),
            update.find("  DNEW 0")) << update;
  EXPECT_FALSE(has(update, "TIMEOUT") || has(update, "WAITC") || has(update, "JUMPA"));
}

// -821 on a terminal without employees (no authorisation): the daemons
// stop, the power key is pulsed until the modem says it is on (at most four
// times, 2.2 s apart), the daemons start again and the sequence ends.
struct ModemReset : Blocks {
  testkit::RecordingRunner runner;
  testkit::FakeClock clock{1700000000};
  simmodem::Modem modem;
  ModemReset() {
    setenv("ATTN_GSM_TIME_SCALE", "0.1", 1);
    db().exec("update thisdev set modemtype = 1, modemcomport = 2;");
    us->gd->EmpCount = 0;
    vm->dreg->lcdtx = 20;
    vm->dreg->lcdty = 4;
  }
  ~ModemReset() { unsetenv("ATTN_GSM_TIME_SCALE"); }
};

TEST(GenerateModemReset, FourTogglesWhenTheModemNeverComesOn) {
  ModemReset t;
  t.modem.set_powered(false);
  t.modem.set_babble(true);  // never reports a state
  ASSERT_EQ(state_load_code(t.vm, STATE_SEQUENCE_MODEM_RESET), 0);
  state_run_code(t.vm, 0);  // up to the short wait after the stops
  EXPECT_EQ(t.runner.texts(), (std::vector<std::string>{t.root.path("/etc/init.d/pppcontrol") + " stop",
                                                         t.root.path("/etc/init.d/muxcontrol") + " stop"}));
  t.clock.advance_ms(100);
  for (int toggle = 1; toggle <= 4; toggle++) {
    state_run_code(t.vm, 0);
    // Each pulse flips the modem's power; the count is left in dx.
    bool on = toggle % 2 == 1;
    EXPECT_TRUE(testkit::wait_for([&] { return t.modem.powered() == on; }, 2000)) << toggle;
    EXPECT_EQ(t.vm->xreg->dx, 5 - toggle);
    EXPECT_NE(t.vm->xreg->ax, 1);
    state_run_code(t.vm, 0);  // the 2.2 s wait holds
    EXPECT_EQ(t.vm->xreg->dx, 5 - toggle);
    EXPECT_EQ(t.runner.texts().size(), 2u);
    t.clock.advance_ms(2200);
  }
  state_run_code(t.vm, 0);
  EXPECT_EQ(t.vm->xreg->dx, 0);
  EXPECT_FALSE(t.modem.powered());
  auto texts = t.runner.texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[2], t.root.path("/etc/init.d/muxcontrol") + " start");
  EXPECT_EQ(texts[3], t.root.path("/etc/init.d/pppcontrol") + " start &");
}

TEST(GenerateModemReset, StopsTogglingOnceTheModemIsOn) {
  ModemReset t;
  t.modem.set_powered(false);
  ASSERT_EQ(state_load_code(t.vm, STATE_SEQUENCE_MODEM_RESET), 0);
  state_run_code(t.vm, 0);
  t.clock.advance_ms(100);
  state_run_code(t.vm, 0);
  EXPECT_TRUE(t.modem.powered());
  EXPECT_EQ(t.vm->xreg->ax, 1);
  auto texts = t.runner.texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[2], t.root.path("/etc/init.d/muxcontrol") + " start");
}

}  // namespace
