// The menu and the device information pages.
#include "generate_menu.h"

#include <initializer_list>

#include <string.h>

#include <string>

#include "generate_writer.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/runner.h"

using gen::begin;
using gen::blank;
using gen::item;
using gen::text;
using gen::word;

namespace {

// Builds the menu and the device status pages as byte code for the virtual machine. The menu goes
// through one opcode three times, for the categories, the items and the start of the chosen item,
// with menuc and menui carrying the choices. The status pages share a common start; helpers then
// emit queries whose results become text in registers such as sa and sb, which the next page shows
// before later steps overwrite them. Models 6 and 7 get pages of two lines, other models pages of
// four. Holding times and '*' tests between the pages let the user read on or leave.
constexpr const char* kVersion = "3.02i";

int32_t default_model(const vm_t* p_vm) {
  // With either pointer missing the result is 0, which show_ip treats as a four-line model.
  return p_vm->us != nullptr && p_vm->us->gd != nullptr ? p_vm->us->gd->DefaultModel : 0;
}

void menushow(gen::writer& w, int32_t p_cancel) {
  state_create_code_16(w.buf, &w.pos, OP_MENUSHOW, p_cancel);
}

// One menu page held 11 s, and the key that answers it.
void menu_page(gen::writer& w, int32_t p_cancel) {
  w.dnew();
  w.dnobdelay(11);
  menushow(w, p_cancel);
  w.op(OP_DSEND);
  // No input mode is passed; the caller has already put it into inm.
  w.input(0, 0, INPUT_TYPE_ANY_KEY);
}

// Started afresh each time the pages are built; it reports the address.
void start_ipnotify() {
  // The & puts the program in the background, so building the pages does not wait for it to end.
  std::string cmd = root_path("/usr/local/bin/ipnotify") + " &";
  runner_system(cmd.c_str());
}

// sa and sb: the version and the serial numbers.
void identity_lines(gen::writer& w) {
  w.clrreg(STATE_REG_SA);
  w.strcatw(STATE_REG_SA, 74);
  w.strcatc(STATE_REG_SA, kVersion);
  w.clrreg(STATE_REG_SB);
  w.strcatw(STATE_REG_SB, 75);
  // The two numbers are joined by a dash: 1234 and 7 show as "1234-7" after word 75.
  w.strcatr(STATE_REG_SB, STATE_REG_SERIALNUMBER);
  w.strcatc(STATE_REG_SB, "-");
  w.strcatr(STATE_REG_SB, STATE_REG_SERIAL);
}

// Both status variants start alike: the notifier started afresh, a fresh
// buffer, the registers cleared and the identity in sa and sb.
bool status_begin(gen::writer& w, const char* p_name) {
  // Tested before the notifier starts, so a missing machine has no side effect. If begin fails,
  // the notifier has been started all the same.
  if (w.vm == nullptr) return false;
  start_ipnotify();
  if (!begin(w, p_name)) return false;
  // Has to come before the identity lines, which it would otherwise wipe from sa and sb.
  w.op(OP_CLEARREG);
  identity_lines(w);
  return true;
}

// sa: free space and the storage kind; sb: the clocking history kept.
void storage_lines(gen::writer& w) {
  // Leaves the free percentage in ax, the storage kind in bx and, for kind 2, the file system in
  // cx. With 63, 2 and 1 sa becomes word 79 followed by "63% fat"; values not tested here add no
  // suffix.
  w.op(OP_DISKSPACE);
  w.clrreg(STATE_REG_SA);
  w.strcatw(STATE_REG_SA, 79);
  w.strcatr(STATE_REG_SA, STATE_REG_AX);
  w.strcatc(STATE_REG_SA, "% ");
  {
    gen_if mounted(w.buf, &w.pos, OP_IF_EQ, STATE_REG_BX, 1);
    w.strcatc(STATE_REG_SA, "mnt");
  }
  {
    gen_if card(w.buf, &w.pos, OP_IF_EQ, STATE_REG_BX, 2);
    {
      gen_if fat(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CX, 1);
      w.strcatc(STATE_REG_SA, "fat");
    }
    // Still inside the card test: guards in one scope end in reverse order, ext before card, so
    // the emitted blocks nest properly.
    gen_if ext(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CX, 2);
    w.strcatc(STATE_REG_SA, "ext");
  }
  w.clrreg(STATE_REG_SB);
  w.strcatc(STATE_REG_SB, "select keepclockings from thisdev;");
  // ax is reused for the days kept, so the free space must already be in sa. sb first holds the
  // statement and is then cleared for the text to show.
  w.sqlstr(STATE_REG_AX, STATE_REG_SB);
  w.clrreg(STATE_REG_SB);
  w.strcatw(STATE_REG_SB, 76);
  {
    // 0 shows as words 76 and 77; 90 shows as word 76, the number and word 78.
    gen_if none(w.buf, &w.pos, OP_IF_EQ, STATE_REG_AX, 0);
    w.strcatw(STATE_REG_SB, 77);
  }
  gen_if kept(w.buf, &w.pos, OP_IF_NE, STATE_REG_AX, 0);
  w.strcatr(STATE_REG_SB, STATE_REG_AX);
  w.strcatw(STATE_REG_SB, 78);
}

// p_reg := word 64 and the DHCP state word (nothing more when unknown).
void dhcp_line(gen::writer& w, int32_t p_reg) {
  // The state is still in ax when this helper is done, and the time clock pages test it once more.
  w.op(OP_DHCP);
  w.clrreg(p_reg);
  w.strcatw(p_reg, 64);
  {
    gen_if on(w.buf, &w.pos, OP_IF_EQ, STATE_REG_AX, 1);
    w.strcatw(p_reg, 45);
  }
  gen_if off(w.buf, &w.pos, OP_IF_EQ, STATE_REG_AX, 0);
  w.strcatw(p_reg, 46);
}

// by := the exit status of the Wi-Fi route test.
void wifi_test(gen::writer& w) {
  w.clrreg(STATE_REG_SD);
  w.strcatc(STATE_REG_SD, root_path("/usr/local/bin/wifiroute.sh").c_str());
  // sd is scratch for the command, and the callers clear it afterwards. by must stay untouched
  // until wifi_pages reads it.
  state_create_code_8_8(w.buf, &w.pos, OP_SYSTEMSTR, STATE_REG_BY, STATE_REG_SD);
}

// An integer from p_sql into ax; 0 when no row came back.
void query_ax(gen::writer& w, const char* p_sql) {
  w.clrreg(STATE_REG_SA);
  w.strcatc(STATE_REG_SA, p_sql);
  w.sqlstr(STATE_REG_AX, STATE_REG_SA);
  // sqlr 0 means no row; without the reset ax could still hold an earlier value.
  gen_if no_row(w.buf, &w.pos, OP_IF_EQ, STATE_REG_SQLR, 0);
  w.setreg(STATE_REG_AX, 0);
}

void wifi_pages(gen::writer& w, gen::line p_wifi_line1, gen::line p_wifi_line2,
                gen::line p_wired_line1, gen::line p_wired_line2, bool p_four) {
  {
    gen_if wifi(w.buf, &w.pos, OP_IF_EQ, STATE_REG_BY, 1);
    if (p_four)
      w.page(word(2), p_wifi_line1, p_wifi_line2, word(2), 8, gen::kCentred);
    else
      w.page(p_wifi_line1, p_wifi_line2, word(2), word(2), 8, gen::kCentred);
    w.delay(3000);
  }
  {
    gen_if wired(w.buf, &w.pos, OP_IF_EQ, STATE_REG_BY, 0);
    if (p_four)
      w.page(word(2), p_wired_line1, p_wired_line2, word(2), 8, gen::kCentred);
    else
      w.page(p_wired_line1, p_wired_line2, word(2), word(2), 8, gen::kCentred);
    w.delay(3000);
  }
  // Placed after both variants, so one test answers a '*' pressed during either pause.
  w.quit_on_star();
}

void modem_pages(gen::writer& w) {
  // The guard lives to the end of the function, so without a modem all three pages and their waits
  // are skipped at run time.
  gen_if has_modem(w.buf, &w.pos, OP_IF_EQ, STATE_REG_MODEM, 1);
  w.page(word(2), word(190), word(143), word(2), 8, gen::kCentred);
  w.wait_quit(3000);
  w.setreg(STATE_REG_JX, 0);
  w.page(item(MSG_MODEM_IP), item(MSG_MODEM_SIGNAL), item(MSG_MODEM_MODE),
         item(MSG_AY_STATE_WORD), 9);
  w.wait_quit(7000);
  w.page(item(MSG_MODEM_PHONE), item(MSG_DATA_BALANCE), item(MSG_AIRTIME_BALANCE),
         item(MSG_MODEM_TIME), 9);
  w.wait_quit(3000);
}

// Pages 11 to 13: the peer-terminal mode, the peer count and one page per
// peer.
void peer_pages(gen::writer& w) {
  query_ax(w, "select mcr from thisdev where id = 1;");
  w.clrreg(STATE_REG_SA);
  w.strcatc(STATE_REG_SA, "MCR");
  w.page(word(2), item(MSG_SA), word(2), word(2), 8, gen::kCentred);
  w.wait_quit(3000);

  w.clrreg(STATE_REG_SB);
  w.strcatw(STATE_REG_SB, 200);
  const int32_t mode_words[][2] = {{0, 212}, {1, 206}, {2, 205}, {3, 205}};
  for (const auto& m : mode_words) {
    // ax still holds the mode queried at the top, so nothing emitted in between may write it. Mode
    // 3 gives word 205, a space and word 218; a value outside the table adds nothing after word
    // 200.
    gen_if mode(w.buf, &w.pos, OP_IF_EQ, STATE_REG_AX, m[0]);
    w.strcatw(STATE_REG_SB, m[1]);
    if (m[0] == 3) {
      w.strcatc(STATE_REG_SB, " ");
      w.strcatw(STATE_REG_SB, 218);
    }
  }
  w.clrreg(STATE_REG_SC);
  // The clock's own serial number is excluded, so only the other terminals are counted.
  w.strcatc(STATE_REG_SC, "select count(*) from otherdev where mcr = 1 and serial <> ");
  w.strcatr(STATE_REG_SC, STATE_REG_SERIALNUMBER);
  w.strcatc(STATE_REG_SC, ";");
  w.sqlstr(STATE_REG_AX, STATE_REG_SC);
  {
    gen_if no_row(w.buf, &w.pos, OP_IF_EQ, STATE_REG_SQLR, 0);
    w.setreg(STATE_REG_AX, 0);
  }
  w.clrreg(STATE_REG_SC);
  w.strcatw(STATE_REG_SC, 207);
  w.strcatr(STATE_REG_SC, STATE_REG_AX);
  w.page(item(MSG_SA), item(MSG_SB), item(MSG_SC), word(2), 8);
  w.wait_quit(3000);

  state_create_code_32(w.buf, &w.pos, OP_MCR_PEER_LIST, 0);
  // Operand 0 starts the list, 1 steps to the next peer and 2 ends it early. The bookmark lies
  // after the start, so jumping back steps on instead of beginning again. With two peers the step
  // runs three times; the third leaves jx at 0 and the page is skipped.
  int32_t bookmark_next = w.pos;
  state_create_code_32(w.buf, &w.pos, OP_MCR_PEER_LIST, 1);
  {
    gen_if peer(w.buf, &w.pos, OP_IF_NE, STATE_REG_JX, 0);
    w.clrreg(STATE_REG_SA);
    w.strcatw(STATE_REG_SA, 75);
    w.strcatr(STATE_REG_SA, STATE_REG_JX);
    w.page(item(MSG_SA), item(MSG_SE), item(MSG_SF), word(216), 9);
    w.delay(7000);
    {
      gen_if star(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CKEY, gen::kKeyStar);
      w.blank_page();
      state_create_code_32(w.buf, &w.pos, OP_MCR_PEER_LIST, 2);
      w.blank_page();
      w.op(OP_EXITSEQ);
    }
    w.jumpa(bookmark_next);
  }
  w.blank_page();
  w.op(OP_EXITSEQ);
}

}  // namespace

extern "C" int32_t state_generate_sequence_menu(vm_t* p_vm) {
  return state_generate_sequence_menu_regular(p_vm);
}

extern "C" int32_t state_generate_sequence_menu_regular(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Menu Sequence\n");
  gen::writer w{p_vm, nullptr};
  if (!begin(w, __func__)) return -1;

  int32_t futuremark_start = 0;
  state_create_code_jumpa_future(w.buf, &w.pos, &futuremark_start);
  int32_t bookmark_cancel = w.pos;
  w.dnew();
  w.dnobdelay(1);
  w.op(OP_DSEND);
  w.op(OP_EXITSEQ);

  state_create_code_future_bookmark(w.buf, &w.pos, &futuremark_start);
  // Going back lands before OP_CLEARREG, so an earlier category is wiped from menuc. The time-out
  // and the input mode are then set again, as they follow the clearing.
  int32_t bookmark_start = w.pos;
  w.op(OP_CLEARREG);
  w.timeout(10000, bookmark_cancel);
  w.setreg(STATE_REG_INM, STATE_INPUT_MODE_MENU);

  // Categories.
  menu_page(w, bookmark_cancel);
  w.copyreg(STATE_REG_MENUC, STATE_REG_CKEY);

  // Items of the chosen category.
  menu_page(w, bookmark_cancel);
  // Tested before ckey is copied to menui, so neither key can be taken for an item.
  for (int32_t key : {gen::kKeyStar, gen::kKeyHash}) {
    gen_if back(w.buf, &w.pos, OP_IF_EQ, STATE_REG_CKEY, key);
    w.jumpa(bookmark_start);
  }
  w.copyreg(STATE_REG_MENUI, STATE_REG_CKEY);

  w.dnew();
  for (int32_t line = 1; line <= 4; line++)
    state_create_code_8_16_8(w.buf, &w.pos, OP_MESSAGEB, line, MSG_BLANK, gen::kCentred);
  state_create_code_8(w.buf, &w.pos, OP_KEYCHARS, 0);
  w.op(OP_DSEND);

  // Starts the chosen item's sequence; no match goes to cancel.
  menushow(w, bookmark_cancel);
  w.jumpa(bookmark_cancel);
  w.op(OP_EXITSEQ);
  return w.copy(__func__);
}

extern "C" int32_t state_generate_sequence_show_ip(vm_t* p_vm) {
  // Has to come first, because default_model reads through p_vm.
  if (p_vm == nullptr) return -1;
  int32_t model = default_model(p_vm);
  if (model == 6 || model == 7) return state_generate_sequence_show_ip_jobclock(p_vm);
  return state_generate_sequence_show_ip_timeclock(p_vm);
}

extern "C" int32_t state_generate_sequence_show_ip_timeclock(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Show clock Status Sequence\n");
  gen::writer w{p_vm, nullptr};
  if (!status_begin(w, __func__)) return -1;
  w.setreg(STATE_REG_AX, 0);
  w.page(item(MSG_SA), item(MSG_SB), item(MSG_WEB_PORT_AND_UPDATE_TYPE), item(MSG_TIMEZONE), 9);
  w.wait_quit(7000);

  // The helpers fill sa, sb and sc and use sd as scratch, so all of them must be done before the
  // page. sd is cleared because it still holds the test's command.
  storage_lines(w);
  dhcp_line(w, STATE_REG_SC);
  wifi_test(w);
  w.clrreg(STATE_REG_SD);
  w.page(item(MSG_SA), item(MSG_SB), item(MSG_SC), item(MSG_READER_STATS), 9);
  w.wait_quit(7000);

  const char* domain = p_vm->us != nullptr && p_vm->us->gd != nullptr ? p_vm->us->gd->domainname
                                                                       : "";
  // Decided while the code is built, whereas the name shown is read from its register at run time.
  // One or two characters count as no name: "ab" gives no page, "a.b" does.
  if (strlen(domain) > 2) {
    w.clrreg(STATE_REG_SA);
    w.strcatr(STATE_REG_SA, STATE_REG_DOMAINNAME);
    w.page(word(239), item(MSG_SA), word(2), word(2), 8, gen::kCentred);
    w.wait_quit(7000);
  }

  wifi_pages(w, text("WiFi"), word(143), word(189), word(143), true);

  w.page(item(MSG_IP), item(MSG_NETMASK), item(MSG_BROADCAST), item(MSG_GATEWAY), 9);
  w.wait_quit(7000);
  w.page(item(MSG_DNS1), item(MSG_DNS2), item(MSG_DNS3), item(MSG_DNS4), 9);
  w.wait_quit(7000);

  w.clrreg(STATE_REG_SB);
  dhcp_line(w, STATE_REG_SB);
  {
    // An unknown DHCP state leaves the line empty here.
    gen_if unknown1(w.buf, &w.pos, OP_IF_NE, STATE_REG_AX, 0);
    // The nested tests act as an "and": only a state other than 0 and 1, such as 2, reaches the
    // clearing.
    gen_if unknown2(w.buf, &w.pos, OP_IF_NE, STATE_REG_AX, 1);
    w.clrreg(STATE_REG_SB);
  }
  w.page(word(189), item(MSG_SB), item(MSG_OPERSTATE), item(MSG_ETHERNET_CARRIER), 9);
  w.wait_quit(7000);

  modem_pages(w);
  // Must stay last, since the code it emits ends the sequence itself.
  peer_pages(w);
  return w.copy(__func__);
}

extern "C" int32_t state_generate_sequence_show_ip_jobclock(vm_t* p_vm) {
  log_verbosefx(__func__, "-- Generating Show clock Status Sequence (job clock)\n");
  gen::writer w{p_vm, nullptr};
  if (!status_begin(w, __func__)) return -1;
  w.page(item(MSG_SA), item(MSG_SB), blank(), blank(), 9);
  w.wait_quit(7000);
  w.setreg(STATE_REG_AX, 0);
  w.page(item(MSG_WEB_PORT_AND_UPDATE_TYPE), item(MSG_TIMEZONE), blank(), blank(), 9);
  w.wait_quit(7000);
  storage_lines(w);
  w.page(item(MSG_SA), item(MSG_SB), blank(), blank(), 9);
  w.wait_quit(7000);
  dhcp_line(w, STATE_REG_SC);
  wifi_test(w);
  w.clrreg(STATE_REG_SD);
  w.page(item(MSG_SC), blank(), blank(), blank(), 9);
  w.wait_quit(7000);

  wifi_pages(w, text("WiFi"), word(143), word(189), word(143), false);

  // Label word and value item, one page for each pair; the two DNS pages share word 154.
  const int32_t pages[][2] = {{150, MSG_IP},      {151, MSG_NETMASK}, {152, MSG_BROADCAST},
                              {153, MSG_GATEWAY}, {154, MSG_DNS1},    {154, MSG_DNS2}};
  for (const auto& p : pages) {
    w.page(word(p[0]), item(p[1]), blank(), blank(), 9);
    w.wait_quit(7000);
  }
  w.page(item(MSG_OPERSTATE), item(MSG_ETHERNET_CARRIER), blank(), blank(), 9);
  w.wait_quit(7000);
  w.blank_page();
  // The modem and peer pages are not part of this variant, so the exit that peer_pages emits for
  // the time clock is made here.
  w.op(OP_EXITSEQ);
  return w.copy(__func__);
}
