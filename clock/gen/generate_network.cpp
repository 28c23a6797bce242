// Network and modem-number dialogues.
#include "generate_network.h"

#include <string.h>

#include <string>

#include "common.h"
#include "generate_blocks.h"
#include "generate_writer.h"
#include "opcodes.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "state_card.h"
#include "state_ins_input.h"
#include "words.h"

namespace {

// Fixed paths the time-clock variant names (pppcheck.sh, wificheck.sh,
// usbsetwifi.sh, wendrik, pppcontrol three times, and the modem reset's
// pppcontrol and muxcontrol twice each).
constexpr int32_t kRootedPaths = 11;

using namespace gen;

// The network dialogues' labels and own screen shapes on top of the shared
// writer; their screen always holds 11 s and may go to every board.
struct Gen : writer {
  // Positions in the code buffer, all 0 until head fills them in, so nothing may jump to or call
  // them before head has run. field_list and dhcp are set only for the time clock and stay 0 on a
  // job clock.
  uint16_t cancel = 0, done = 0, failure = 0, field = 0, field_list = 0, dhcp = 0;

  // p_program is a fixed path (under the path root when one is set).
  void system(const char* p_program, const char* p_args = "") {
    // Only the program gets the path root, so p_args has to bring its own leading space: with a
    // root of /r, pppcontrol and " stop" give "/r/etc/init.d/pppcontrol stop".
    std::string command = root_path(p_program) + p_args;
    state_create_code_string(buf, &pos, OP_SYSTEM, command.c_str());
  }
  void script_status(const char* p_script) {
    settext(STATE_REG_SA, root_path(p_script).c_str());
    state_create_code_8_8(buf, &pos, OP_SYSTEMSTR, STATE_REG_AX, STATE_REG_SA);
  }
  void screen(int32_t p_reg1, const char* p_line1, int32_t p_reg2, const char* p_line2,
              int32_t p_reg3, const char* p_line3, int32_t p_reg4, const char* p_line4,
              int32_t p_broadcast = 0) {
    state_generate_sequence_message(vm, buf, &pos, p_reg1, p_line1, p_reg2, p_line2, p_reg3,
                                    p_line3, p_reg4, p_line4, 11, 1, 0, 1, 1, 1, 1, p_broadcast);
  }
  // A yes/no question: '#' yes, '*' no, in ckey.  Each line is an item
  // when its number is below 0, else the text.
  void question(int32_t p_reg1, const char* p_line1, int32_t p_reg2, const char* p_line2,
                int32_t p_reg3, const char* p_line3, int32_t p_reg4, const char* p_line4) {
    // The screen goes out first, then the wait for a key. Callers test ckey afterwards, some more
    // than once, and a key that matches none of their tests falls through to the code that
    // follows.
    screen(p_reg1, p_line1, p_reg2, p_line2, p_reg3, p_line3, p_reg4, p_line4);
    input(STATE_INPUT_MODE_YES_NO, 1, 3, INPUT_TYPE_ANY_KEY);
  }
  void question_hint(const char* p_line1, const char* p_line2, const char* p_line3 = "") {
    question(0, p_line1, 0, p_line2, p_line3[0] != '\0' ? 0 : MSG_BLANK, p_line3, MSG_INPUT_HINT,
             "");
  }
  void sql(int32_t p_dest, const char* p_statement) {
    settext(STATE_REG_SB, p_statement);
    sqlstr(p_dest, STATE_REG_SB);
  }
  // `mcr` into ax; no row ends at the failure label.
  void read_mcr() {
    settext(STATE_REG_SA, "select mcr from thisdev where id = 1;");
    sqlstr(STATE_REG_AX, STATE_REG_SA);
    gen_if none(buf, &pos, OP_IF_EQ, STATE_REG_SQLR, 0);
    jumpa(failure);
  }
  // The value is fixed in the statement when the code is generated. The result goes to bx, so ax
  // still holds the old mcr until read_mcr runs again. ay = 1 makes leaving_check re-read the
  // settings.
  void set_mcr(int p_value) {
    std::string update = "update thisdev set mcr = " + std::to_string(p_value) + " where id = 1;";
    sql(STATE_REG_BX, update.c_str());
    setreg(STATE_REG_AY, 1);
  }
};

// What every way out does first: settings re-read, then a restart when a
// network file changed.
void leaving_check(Gen& g, bool p_timeclock) {
  // Only the time-clock variant gets the re-read. It stands before the restart test because that
  // branch ends the sequence from inside the subroutine, so the caller's cancel, done or failure
  // screen is not shown either.
  if (p_timeclock) {
    gen_if reread(g.buf, &g.pos, OP_IF_EQ, STATE_REG_AY, 1);
    g.op(OP_DBF5);
  }
  gen_if changed(g.buf, &g.pos, OP_IF_EQ, STATE_REG_EX, 1);
  state_generate_sequence_message_inprogress(g.vm, g.buf, &g.pos, 0, get_word(52), 1);
  state_create_code_8(g.buf, &g.pos, OP_REBOOT, 1);
  g.delay(2000);
  g.op(OP_EXITSEQ);
}

// fx goes into the register of that name to tell OP_GETIP and OP_SETIP which setting is meant;
// title and name are word numbers whose texts go to sa and sb.
struct Field {
  int32_t fx, title, name;
};
// Both variants ask in this order. The first row loads fx 2, word 112 as title and word 111 as
// name. The values 27, 28 and 63 are used for fx elsewhere here and so are not free for a new row.
const Field kFields[] = {{2, 112, 111}, {3, 114, 113}, {5, 118, 117}, {6, 120, 119},
                         {7, 122, 121}, {8, 124, 123}, {9, 126, 125}};

void call_field(Gen& g, const Field& p_field) {
  g.setreg(STATE_REG_FX, p_field.fx);
  g.settext(STATE_REG_SA, get_word(p_field.title));
  g.settext(STATE_REG_SB, get_word(p_field.name));
  state_create_code_16(g.buf, &g.pos, OP_CALLFUNC, g.field);
}

// The DHCP question of the time-clock variant, titled by sa: DHCP kept
// on returns at once, otherwise the address fields follow.
void dhcp_subroutine(Gen& g) {
  // Recorded before OP_FUNCDEC so that callers enter at the function's head. The caller first
  // loads sa with the title and hx with 1 for WiFi or 0 for ethernet.
  g.dhcp = (uint16_t)g.pos;
  state_create_code_8_8(g.buf, &g.pos, OP_FUNCDEC, 0, 0);
  int32_t futuremark_set1 = 0, futuremark_set2 = 0, futuremark_fields = 0;
  g.op(OP_DHCP);
  g.question(MSG_SA, "", 0, get_word(65), MSG_BLANK, "", MSG_INPUT_HINT, "");
  {
    // ax is 1 when DHCP is on at present. '#' with ax 1 returns with nothing written; '#'
    // otherwise sets fx to 27 and goes on to OP_SETIP. '*' with ax 1 sets fx to 28 and goes there
    // too; '*' with DHCP off passes straight to the fields.
    gen_if yes(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '#');
    {
      gen_if on(g.buf, &g.pos, OP_IF_EQ, STATE_REG_AX, 1);
      g.op(OP_ENDFUNC);
    }
    g.setreg(STATE_REG_FX, 27);
    g.jumpa_future(&futuremark_set1);
  }
  {
    gen_if no(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '*');
    gen_if on(g.buf, &g.pos, OP_IF_EQ, STATE_REG_AX, 1);
    g.setreg(STATE_REG_FX, 28);
    g.jumpa_future(&futuremark_set2);
  }
  g.jumpa_future(&futuremark_fields);
  g.land(&futuremark_set1);
  g.land(&futuremark_set2);
  state_generate_sequence_message_inprogress(g.vm, g.buf, &g.pos, 0, get_word(127), 0);
  g.op(OP_SETIP);
  {
    // Two ways lead through OP_SETIP and ckey still tells them apart: after '#' DHCP was asked for
    // and no addresses are needed, after '*' it was refused and the fields have to be filled in.
    gen_if yes(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '#');
    g.op(OP_ENDFUNC);
  }
  g.land(&futuremark_fields);
  state_create_code_16(g.buf, &g.pos, OP_CALLFUNC, g.field_list);
  g.op(OP_ENDFUNC);
}

// Labels and subroutines, jumped over; then the time-out and the
// authorisation.
void head(Gen& g, bool p_timeclock) {
  int32_t futuremark_start = 0;
  g.jumpa_future(&futuremark_start);
  // The leaving check is shared by the three ways out.
  uint16_t leaving = (uint16_t)g.pos;
  state_create_code_8_8(g.buf, &g.pos, OP_FUNCDEC, 0, 0);
  leaving_check(g, p_timeclock);
  g.op(OP_ENDFUNC);
  // The exits are jump targets, not functions. A jump from the field subroutine leaves its calls
  // open: on a time clock dhcp, field_list and field can still be pending when leaving is called,
  // four levels in all. None of those three is returned to, as the sequence ends here.
  g.cancel = (uint16_t)g.pos;
  state_create_code_16(g.buf, &g.pos, OP_CALLFUNC, leaving);
  state_generate_sequence_cancel(g.vm, g.buf, &g.pos, get_word(143));
  g.done = (uint16_t)g.pos;
  state_create_code_16(g.buf, &g.pos, OP_CALLFUNC, leaving);
  state_generate_sequence_message_success(g.vm, g.buf, &g.pos, 0, get_word(143), 0);
  g.op(OP_EXITSEQ);
  g.failure = (uint16_t)g.pos;
  state_create_code_16(g.buf, &g.pos, OP_CALLFUNC, leaving);
  state_generate_sequence_message_failed(g.vm, g.buf, &g.pos, MSG_SB, "", 0);
  g.op(OP_EXITSEQ);

  g.field = (uint16_t)g.pos;
  state_create_code_8_8(g.buf, &g.pos, OP_FUNCDEC, 0, 0);
  uint16_t again = (uint16_t)g.pos;
  g.op(OP_GETIP);
  g.screen(MSG_SA, "", MSG_BLANK, "", 0, get_word(41), 0, get_word(42));
  g.input(STATE_INPUT_MODE_NUMBER, 1, 2, INPUT_TYPE_IP);
  {
    // '*' works in two steps: with characters typed it drops the entry and starts over, with
    // input_chars at 0 it cancels the whole sequence.
    gen_if star(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '*');
    {
      gen_if nothing(g.buf, &g.pos, OP_IF_EQ, STATE_REG_INPUT_CHARS, 0);
      g.jumpa(g.cancel);
    }
    g.jumpa(again);
  }
  g.op(OP_IPOK);
  {
    gen_if bad(g.buf, &g.pos, OP_IF_EQ, STATE_REG_ERR, STATE_ERROR_INVALID_IP);
    state_generate_sequence_message_failed(g.vm, g.buf, &g.pos, MSG_SB, "", 0);
    g.jumpa(again);
  }
  state_generate_sequence_message_inprogress(g.vm, g.buf, &g.pos, MSG_SB, "", 0);
  g.op(OP_SETIP);
  {
    // An error from OP_SETIP ends the sequence, whereas a malformed address above only costs a
    // retry.
    gen_if failed(g.buf, &g.pos, OP_IF_NE, STATE_REG_ERR, 0);
    g.jumpa(g.failure);
  }
  g.op(OP_ENDFUNC);

  if (p_timeclock) {
    g.field_list = (uint16_t)g.pos;
    state_create_code_8_8(g.buf, &g.pos, OP_FUNCDEC, 0, 0);
    for (const Field& f : kFields) call_field(g, f);
    g.op(OP_ENDFUNC);
    dhcp_subroutine(g);
  }

  g.land(&futuremark_start);
  // A restart or re-read owed by an earlier run must not follow this one.
  g.setreg(STATE_REG_EX, 0);
  g.setreg(STATE_REG_AY, 0);
  g.timeout(10000, g.cancel);
  state_generate_sequence_supervisor_admin_auth(g.vm, g.buf, &g.pos, g.cancel, 1,
                                                STATE_CLOCKING_TYPE_SET_NETWORK, get_word(143));
}

// DHCP on or off, then (unless DHCP is kept on) the address fields; ends
// at the returned exit mark's target.
template <typename Fields>
void dhcp_question(Gen& g, const char* p_title, Fields p_fields) {
  // One mark serves both '#' cases: DHCP that is already on is left alone, otherwise fx 27 is
  // written, and both skip the fields. '*' writes fx 28 only when DHCP was on, then falls through
  // to the fields, which p_fields emits on the spot.
  int32_t futuremark_exit1 = 0;
  g.op(OP_DHCP);
  g.question(0, p_title, 0, get_word(65), MSG_BLANK, "", MSG_INPUT_HINT, "");
  {
    gen_if yes(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '#');
    {
      gen_if off(g.buf, &g.pos, OP_IF_NE, STATE_REG_AX, 1);
      g.setreg(STATE_REG_FX, 27);
      state_generate_sequence_message_inprogress(g.vm, g.buf, &g.pos, 0, get_word(127), 0);
      g.op(OP_SETIP);
    }
    g.jumpa_future(&futuremark_exit1);
  }
  {
    gen_if no(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '*');
    gen_if on(g.buf, &g.pos, OP_IF_EQ, STATE_REG_AX, 1);
    g.setreg(STATE_REG_FX, 28);
    state_generate_sequence_message_inprogress(g.vm, g.buf, &g.pos, 0, get_word(127), 0);
    g.op(OP_SETIP);
  }
  p_fields();
  g.land(&futuremark_exit1);
}

state_code_buffer* begin(vm_t* p_vm, const char* p_name, int32_t p_size) {
  if (p_vm == nullptr) return nullptr;
  state_free_code(p_vm);
  return state_generate_sequence_buffer(p_name, p_size);
}

// Emitted inside the caller's test for a modem. Only '*' on the first question leads on to the
// wireless part, through the mark the caller lands; the other answers do not, so a visit to the
// modem settings skips WiFi, ethernet and peers.
void modem_section(Gen& g, int32_t* p_futuremark_wireless) {
  int32_t futuremark_leave = 0, futuremark_number = 0;
  g.question(0, get_word(143), MSG_BLANK, "", MSG_BLANK, "", 0, get_word(197));
  {
    gen_if no(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '*');
    g.jumpa_future(p_futuremark_wireless);
  }
  {
    gen_if other(g.buf, &g.pos, OP_IF_NE, STATE_REG_CKEY, '#');
    g.jumpa_future(&futuremark_leave);
  }
  g.question(0, get_word(143), 0, get_word(190), 0, get_word(214), MSG_INPUT_HINT, "");
  {
    gen_if reset(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '#');
    state_generate_sequence_modem_reset(g.vm, g.buf, &g.pos);
  }
  g.script_status("/usr/local/bin/pppcheck.sh");
  {
    // With ax 0 the question is whether to stop and start pppcontrol, with a delay between; any
    // other value gets the question that only stops it. The jump at the end keeps the second
    // question from following the first.
    gen_if up(g.buf, &g.pos, OP_IF_EQ, STATE_REG_AX, 0);
    g.question_hint(get_word(143), get_word(195));
    {
      gen_if yes(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '#');
      g.system("/etc/init.d/pppcontrol", " stop");
      g.delay(500);
      state_generate_sequence_message_inprogress(g.vm, g.buf, &g.pos, 0, get_word(195), 0);
      g.system("/etc/init.d/pppcontrol", " start");
    }
    g.jumpa_future(&futuremark_number);
  }
  g.question_hint(get_word(143), get_word(196));
  {
    gen_if yes(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '#');
    g.system("/etc/init.d/pppcontrol", " stop");
  }
  g.land(&futuremark_number);
  g.question(0, get_word(143), 0, get_word(237), MSG_BLANK, "", MSG_BLANK, "");
  {
    gen_if yes(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '#');
    state_generate_sequence_set_modem_phone(g.vm, g.buf, &g.pos);
  }
  g.land(&futuremark_leave);
  // Clearing ex keeps leaving_check from restarting the terminal after modem work. It must stay
  // ahead of the jump, since the done exit tests ex before it shows its screen.
  g.setreg(STATE_REG_EX, 0);
  g.jumpa(g.done);
}

void peer_section(Gen& g) {
  g.settext(STATE_REG_SA, "MCR settings?");
  g.question(0, get_word(2), MSG_SA, "", 0, get_word(2), MSG_INPUT_HINT, "");
  {
    gen_if no(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '*');
    g.jumpa(g.done);
  }
  g.read_mcr();
  {
    int32_t futuremark_read = 0;
    {
      gen_if off(g.buf, &g.pos, OP_IF_EQ, STATE_REG_AX, 0);
      g.question_hint(get_word(203), "MCR?");
      {
        gen_if yes(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '#');
        g.set_mcr(1);
      }
      g.jumpa_future(&futuremark_read);
    }
    {
      gen_if on(g.buf, &g.pos, OP_IF_GT, STATE_REG_AX, 0);
      g.question_hint(get_word(204), "MCR?");
      gen_if yes(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '#');
      g.set_mcr(0);
    }
    g.land(&futuremark_read);
  }
  // Read again because set_mcr changes the row but not ax. Starting from 0 and answered '#', the
  // row becomes 1, ax is now 1, and the next question offers 2; if the row stays 0, neither test
  // below matches and no mode is asked.
  g.read_mcr();
  g.settext(STATE_REG_SC, "MCR ");
  g.strcatc(STATE_REG_SC, get_word(205));
  g.strcatc(STATE_REG_SC, "?");
  {
    int32_t futuremark_mode = 0;
    {
      gen_if one(g.buf, &g.pos, OP_IF_EQ, STATE_REG_AX, 1);
      g.question(0, get_word(203), MSG_SC, "", MSG_BLANK, "", MSG_INPUT_HINT, "");
      {
        gen_if yes(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '#');
        g.set_mcr(2);
      }
      g.jumpa_future(&futuremark_mode);
    }
    {
      gen_if two(g.buf, &g.pos, OP_IF_EQ, STATE_REG_AX, 2);
      g.question(0, get_word(204), MSG_SC, "", MSG_BLANK, "", MSG_INPUT_HINT, "");
      gen_if yes(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '#');
      g.set_mcr(1);
    }
    g.land(&futuremark_mode);
  }
  g.setreg(STATE_REG_GX, 0);
  uint16_t loop = (uint16_t)g.pos;
  g.setreg(STATE_REG_AX, 0);
  g.settext(STATE_REG_SC, "Add MCR peer?");
  g.question(MSG_SC, "", MSG_BLANK, "", MSG_BLANK, "", MSG_INPUT_HINT, "");
  {
    gen_if yes(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '#');
    // Borrows the words of the first address field with fx 63. The shared subroutine's rules
    // apply: '*' on an empty entry leaves by cancel instead of coming back to this loop.
    call_field(g, {63, 112, 111});
    g.jumpa(loop);
  }
  g.setreg(STATE_REG_AY, 1);
  g.jumpa(g.done);
}

}  // namespace

extern "C" int32_t state_generate_sequence_set_network(vm_t* p_vm) {
  if (p_vm == nullptr || p_vm->us == nullptr) return -1;
  int32_t model = p_vm->us->gd->DefaultModel;
  if (model == 6 || model == 7) return state_generate_sequence_set_network_jobclock(p_vm);
  return state_generate_sequence_set_network_timeclock(p_vm);
}

extern "C" int32_t state_generate_sequence_set_network_jobclock(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Set Network Sequence (job clock)\n");
  state_code_buffer* buf = begin(p_vm, __func__, STATE_GENERATE_BUFFER_SIZE);
  if (buf == nullptr) return -1;
  Gen g{p_vm, buf};
  head(g, false);
  dhcp_question(g, get_word(143), [&] {
    for (const Field& f : kFields) {
      // The field subroutine is shared; each call returns here.
      call_field(g, f);
    }
  });
  g.jumpa(g.done);
  return g.copy(__func__);
}

extern "C" int32_t state_generate_sequence_set_network_timeclock(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Set Network Sequence\n");
  int32_t size = state_generate_network_buffer_size();
  state_code_buffer* buf = begin(p_vm, __func__, size);
  if (buf == nullptr) return -1;
  Gen g{p_vm, buf};
  head(g, true);
  int32_t futuremark_wireless = 0, futuremark_ethernet = 0, futuremark_peer = 0;
  {
    gen_if modem(g.buf, &g.pos, OP_IF_EQ, STATE_REG_MODEM, 1);
    modem_section(g, &futuremark_wireless);
  }
  g.land(&futuremark_wireless);
  g.script_status("/usr/local/bin/wificheck.sh");
  {
    gen_if present(g.buf, &g.pos, OP_IF_GT, STATE_REG_AX, 0);
    g.question_hint("WiFi", get_word(143));
    {
      gen_if no(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '*');
      g.jumpa_future(&futuremark_ethernet);
    }
    g.question_hint(get_word(215), get_word(55));
    {
      gen_if yes(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '#');
      g.system("/usr/local/bin/usbsetwifi.sh");
      // ay asks for the re-read and ex for the restart. Both are acted on only when the dialogue
      // is left, so the DHCP question still comes first.
      g.setreg(STATE_REG_AY, 1);
      g.setreg(STATE_REG_EX, 1);
    }
    g.setreg(STATE_REG_HX, 1);
    g.settext(STATE_REG_SA, "WiFi");
    state_create_code_16(g.buf, &g.pos, OP_CALLFUNC, g.dhcp);
  }
  g.land(&futuremark_ethernet);
  g.question_hint(get_word(189), get_word(143));
  {
    gen_if no(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '*');
    g.jumpa_future(&futuremark_peer);
  }
  g.setreg(STATE_REG_HX, 0);
  g.settext(STATE_REG_SA, get_word(189));
  state_create_code_16(g.buf, &g.pos, OP_CALLFUNC, g.dhcp);
  g.land(&futuremark_peer);
  // Ends in a jump on each of its paths, so no exit code is needed after it.
  peer_section(g);
  log_verbosefx(__func__, "end pos = %u\n", (unsigned)g.pos);
  return state_generate_sequence_copy(p_vm, &g.buf, g.pos, __func__, size);
}

extern "C" int32_t state_generate_network_buffer_size(void) {
  // An empty root gives 5076; a root of 10 characters gives 5076 + 11 * 10 = 5186. A further fixed
  // path in the time-clock sequence has to be counted in kRootedPaths.
  return STATE_GENERATE_NETWORK_BUFFER_SIZE + kRootedPaths * (int32_t)strlen(pathroot_get());
}

extern "C" void state_generate_sequence_set_modem_phone(vm_t* p_vm, state_code_buffer* p_buf,
                                                        int32_t* p_pos) {
  log_verbosefx(__func__, "-- Generating Set Modem Phone Sequence\n");
  // Continues the caller's buffer from *p_pos with a Gen of its own, whose labels are all 0. Hence
  // the private cancel block, which does not pass through leaving_check; methods that jump to
  // failure, such as read_mcr, must not be used here.
  Gen g{p_vm, p_buf, *p_pos};
  int32_t futuremark_body = 0;
  g.jumpa_future(&futuremark_body);
  uint16_t cancel = (uint16_t)g.pos;
  state_generate_sequence_cancel(p_vm, g.buf, &g.pos, get_word(190));
  g.land(&futuremark_body);
  g.sql(STATE_REG_SA, "select modemphone from thisdev;");
  g.screen(MSG_SA, "", MSG_BLANK, "", 0, get_word(41), 0, get_word(42));
  g.input(STATE_INPUT_MODE_NUMBER, 1, 2, INPUT_TYPE_PHONE);
  {
    gen_if star(g.buf, &g.pos, OP_IF_EQ, STATE_REG_CKEY, '*');
    g.jumpa(cancel);
  }
  {
    // '#' on the number as it was changes nothing.
    gen_if untouched(g.buf, &g.pos, OP_IF_EQ, STATE_REG_INPUT_CHARS, 0);
    g.jumpa(cancel);
  }
  // The entry yields "+" and digits only; single quotes keep it a text
  // literal wherever double-quoted strings are refused.
  g.settext(STATE_REG_SB, "update thisdev set modemphone = '");
  g.strcatr(STATE_REG_SB, STATE_REG_SA);
  state_create_code_8_string(g.buf, &g.pos, OP_STRCATC, STATE_REG_SB, "';");
  g.sqlstr(STATE_REG_BX, STATE_REG_SB);
  g.system("/usr/local/bin/wendrik");
  // No OP_EXITSEQ follows: the code the caller emits next runs on from here, which in
  // modem_section is the way to done.
  state_generate_sequence_message_success(p_vm, g.buf, &g.pos, 0, get_word(190), 0);
  *p_pos = g.pos;
}
