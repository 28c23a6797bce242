/*
 * Reads, changes and checks the clock's network settings for the interpreter. Register fx selects
 * the setting, and ax to dx carry the four octets of an address. GETIP and DHCP call the utils
 * readers, while SETIP edits the interfaces or resolver file as text in memory and afterwards
 * copies the result to /var/local/data. SETIP makes its own range test and does not depend on an
 * earlier IPOK. The handlers return 0 whatever happens, so results show in registers, the error
 * state or the log.
 */
#include "state_ins_network.h"

#include <stdio.h>

#include <string>

#include "netinfo.h"
#include "opcodes.h"
#include "peer.h"
#include "platform/log.h"
#include "platform/netfile.h"
#include "state_interp.h"
#include "state_regs.h"

namespace {

const char kInterfaces[] = "/etc/network/interfaces";
const char kInterfacesBackup[] = "/etc/network/interfaces.backup";
const char kInterfacesKeep[] = "/var/local/data/interfaces";
// Name servers are edited in this file first; the live resolv.conf is then built from it.
const char kResolvDef[] = "/etc/resolv.conf.def";
const char kResolvBackup[] = "/etc/resolv.conf.backup";
const char kResolv[] = "/etc/resolv.conf";
const char kResolvKeep[] = "/var/local/data/resolv.conf";

// Common shape of the address readers, so that GETIP can pick one from a table by fx.
typedef int (*net_reader)(vm_t*, char*, int32_t);

bool octets_ok(const vm_xregisters_t* p_x) {
  for (int32_t o : {p_x->ax, p_x->bx, p_x->cx, p_x->dx})
    if (o < 0 || o > 255) return false;
  return true;
}

// 48 bytes fit even unchecked values: four numbers of 11 characters, three dots and the
// terminator.
std::string dotted(int32_t p_a, int32_t p_b, int32_t p_c, int32_t p_d) {
  char buf[48];
  snprintf(buf, sizeof buf, "%d.%d.%d.%d", (int)p_a, (int)p_b, (int)p_c, (int)p_d);
  return buf;
}

// The interfaces file through one in-code edit; false when it cannot be
// read or written.
template <typename Edit>
bool edit_interfaces(Edit p_edit) {
  // p_edit gets the whole text and returns the whole new one. An edit that matches nothing is
  // written back unchanged and still counts as success.
  std::string text;
  if (netfile_read(kInterfaces, &text) != 0) return false;
  return netfile_write_atomic(kInterfaces, p_edit(text)) == 0;
}

std::string method(const std::string& p_text, const char* p_if, const char* p_from,
                   const char* p_to) {
  return netfile_replace_method(p_text, p_if, p_from, p_to, nullptr);
}

// hx above 0 means the wireless interface is switched too; Ethernet goes to DHCP either way. Both
// edits share one write, so the file cannot end up with just one of them.
bool dhcp_on(vm_t* p_vm) {
  bool wlan = p_vm->xreg->hx > 0;
  return edit_interfaces([&](const std::string& t) {
    std::string out = wlan ? method(t, "wlan0", "static", "dhcp") : t;
    return method(out, "eth0", "static", "dhcp");
  });
}

// With the wireless interface chosen, Ethernet is always left on DHCP.
bool dhcp_off(vm_t* p_vm) {
  // The exact opposite of the test in dhcp_on, so both read hx alike. With Ethernet chosen, the
  // wireless entry stays as it is.
  bool eth = p_vm->xreg->hx < 1;
  return edit_interfaces([&](const std::string& t) {
    if (eth) return method(t, "eth0", "dhcp", "static");
    return method(method(t, "wlan0", "dhcp", "static"), "eth0", "static", "dhcp");
  });
}

// Called once the live file has been changed. A failed copy is only logged and does not undo that
// change.
void keep_interfaces() {
  if (netfile_copy(kInterfaces, kInterfacesKeep) != 0)
    log_errorfx("state_ins_setip",
                "Tavrik:  Failed to copy /etc/network/interfaces to /var/local/data/interfaces\n");
}

bool write_keyword(const char* p_keyword, const std::string& p_value) {
  // The sed command is log text only; the edit itself happens in memory below.
  log_debugfx("state_ins_setip", "About to call [sed -i 's/^[ \\t]*%s [0-9.,]*/  %s %s/' %s]\n",
              p_keyword, p_keyword, p_value.c_str(), kInterfaces);
  return edit_interfaces([&](const std::string& t) {
    return netfile_replace_keyword(t, p_keyword, p_value.c_str(), nullptr);
  });
}

// ex becomes 1 only after the file was written; on failure it keeps its former value.
void set_dhcp(vm_t* p_vm, bool p_on) {
  if (!(p_on ? dhcp_on(p_vm) : dhcp_off(p_vm))) {
    log_errorfx("state_ins_setip", p_on ? "Error could not turn dhcp on (1)\n"
                                        : "Error could not turn dhcp off (1)\n");
    return;
  }
  keep_interfaces();
  p_vm->xreg->ex = 1;
}

void set_serial(vm_t* p_vm) {
  vm_xregisters_t* x = p_vm->xreg;
  // The number reaches the script as its argument; "-5" would read as an option.
  if (x->ax < 1)
    log_errorfx("state_ins_setip", "Serial number %d refused: below 1\n", (int)x->ax);
  else
    utils_set_serial_number(p_vm, x->ax);
  x->ex = 1;
}

// A serial below 1 is not handed on to be stored. gx is set on failure and otherwise left alone,
// so a program that tests it has to clear it first.
void add_peer(vm_t* p_vm) {
  int32_t serial = utils_get_peer_serial(p_vm);
  if (serial < 1 || sqlbits_add_peer(p_vm, serial) != 0) p_vm->xreg->gx = 1;
}

// Address, netmask, broadcast or gateway line.
void set_address_line(vm_t* p_vm, int32_t p_fx) {
  static const char* const kWords[] = {"address", "netmask", "broadcast", "gateway"};
  vm_xregisters_t* x = p_vm->xreg;
  // Both fx ranges map to 0 to 3, in the order of kWords: 3 and 30 give 1, netmask. Nothing here
  // checks the range, so a caller passing another fx would index outside the array.
  int kind = (p_fx >= 29 ? p_fx - 29 : p_fx - 2);
  const char* keyword = kWords[kind];
  if (!octets_ok(x)) {
    log_errorfx("state_ins_setip", "Error. Invalid setting for IP address\n");
    return;
  }
  // Copied because the readers called further down overwrite ax to dx.
  int32_t o[4] = {x->ax, x->bx, x->cx, x->dx};
  log_debugfx("state_ins_setip", "Set %s = %d.%d.%d.%d\n", keyword, (int)o[0], (int)o[1],
              (int)o[2], (int)o[3]);
  // No backup, no edit: the live file is still untouched when this returns.
  if (netfile_copy(kInterfaces, kInterfacesBackup) != 0) {
    log_errorfx("state_ins_setip", "Error could not copy network setting file\n");
    return;
  }
  if (!write_keyword(keyword, dotted(o[0], o[1], o[2], o[3]))) {
    log_errorfx("state_ins_setip", "Error could not change network settings\n");
    return;
  }
  // A new address or netmask changes the broadcast address, so that line is rewritten as well. A
  // broadcast or gateway line stands by itself.
  if (kind == 0 || kind == 1) {
    // The partner value is the live one, as the readers give it.
    char text[24];
    // The reader puts the live partner value into ax to dx; it is saved in other, and the
    // program's own octets are then put back.
    int read = kind == 0 ? utils_get_netmask(p_vm, text, 1) : utils_get_ip(p_vm, text, 1);
    int32_t other[4] = {x->ax, x->bx, x->cx, x->dx};
    x->ax = o[0], x->bx = o[1], x->cx = o[2], x->dx = o[3];
    const int32_t* addr = kind == 0 ? o : other;
    const int32_t* mask = kind == 0 ? other : o;
    int32_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = (addr[i] | ~mask[i]) & 255;
    if (read != 0)
      log_errorfx("state_ins_setip", "Warning. The %s could not be read; broadcast from 0.0.0.0\n",
                  kind == 0 ? "netmask" : "address");
    log_debugfx("state_ins_setip", "Set %s = %d.%d.%d.%d\n", "broadcast", (int)b[0], (int)b[1],
                (int)b[2], (int)b[3]);
    if (!write_keyword("broadcast", dotted(b[0], b[1], b[2], b[3]))) {
      log_errorfx("state_ins_setip", "Error could not change network settings (2)\n");
      return;
    }
  }
  // Comes after the address lines, so the interface is not switched to static before its values
  // are in the file.
  if (utils_get_dhcp(p_vm) == 1) {
    log_debugfx("state_ins_setip", "Turning dhcp off - Will reboot clock.\n");
    if (!dhcp_off(p_vm)) {
      log_errorfx("state_ins_setip", "Error could not turn dhcp off\n");
      return;
    }
  }
  x->ex = 1;
  keep_interfaces();
}

// Line p_line (from 1) of p_text becomes p_new; a shorter text gains nothing.
std::string replace_line(const std::string& p_text, int p_line, const std::string& p_new) {
  // Walks over p_line - 1 line ends. For a, b, c on three lines and p_line 2, begin stops at b,
  // and the result is a, the new text, c. With p_line 4 begin equals the size and the text comes
  // back unchanged. The new line gets a line end even if the old one had none.
  size_t begin = 0;
  for (int n = 1; n < p_line; ++n) {
    size_t end = p_text.find('\n', begin);
    if (end == std::string::npos) return p_text;
    begin = end + 1;
  }
  if (begin >= p_text.size()) return p_text;
  size_t end = p_text.find('\n', begin);
  std::string out = p_text.substr(0, begin) + p_new + "\n";
  if (end != std::string::npos) out += p_text.substr(end + 1);
  return out;
}

// p_n, 1 to 4, is the line number in resolv.conf.def, so that file must hold its name servers on
// its first lines, in order.
void set_name_server(vm_t* p_vm, int p_n) {
  vm_xregisters_t* x = p_vm->xreg;
  // Every name server is checked: an octet beyond 255 is no address at all.
  if (!octets_ok(x)) {
    log_errorfx("state_ins_setip", "Error. Invalid setting for IP address\n");
    return;
  }
  std::string value = dotted(x->ax, x->bx, x->cx, x->dx);
  log_debugfx("state_ins_setip", "Set DNS %d = %s\n", p_n, value.c_str());
  if (netfile_copy(kResolvDef, kResolvBackup) != 0) {
    log_errorfx("state_ins_setip", "Error could not copy DNS setting file (1)\n");
    return;
  }
  std::string backup;
  // The write runs only if the backup could be read, so a failed read cannot replace the list with
  // an empty one.
  if (netfile_read(kResolvBackup, &backup) != 0 ||
      netfile_write_atomic(kResolvDef, replace_line(backup, p_n, "nameserver " + value)) != 0) {
    log_errorfx("state_ins_setip", "Error could not change DNS settings\n");
    return;
  }
  std::string def, live;
  // With DHCP on, the live entries stay in front and the edited list follows them; an unreadable
  // live file counts as empty. With DHCP off, the edited list replaces the live file.
  if (utils_get_dhcp(p_vm) == 1) {
    bool ok = netfile_read(kResolvDef, &def) == 0;
    if (ok && netfile_read(kResolv, &live) != 0) live.clear();
    if (!ok || netfile_write_atomic(kResolv, live + def) != 0) {
      log_errorfx("state_ins_setip", "Error could not copy DNS setting file (2)\n");
      return;
    }
  } else if (netfile_copy(kResolvDef, kResolv) != 0) {
    log_errorfx("state_ins_setip", "Error could not copy DNS setting file (3)\n");
    return;
  }
  if (netfile_copy(kResolv, kResolvKeep) != 0)
    log_errorfx("state_ins_setip",
                "Stavlo:  Failed to copy /etc/resolv.conf to /var/local/data/resolv.conf\n");
}

}  // namespace

// Two fx ranges lead to the same readers and differ in the last argument: 3 calls
// utils_get_netmask with 0 and 30 calls it with 1, while 8 picks the third name server. An fx
// without a branch changes nothing but ip.
extern "C" int32_t state_ins_getip(vm_t* p_vm) {
  STATE_VLOG("[%d] Run: GETIP() vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
  p_vm->ip += 1;
  vm_xregisters_t* x = p_vm->xreg;
  int32_t fx = x->fx;
  static const net_reader kAddr[] = {utils_get_ip, utils_get_netmask, utils_get_broadcast,
                                     utils_get_gateway};
  static const net_reader kDns[] = {utils_get_dns1, utils_get_dns2, utils_get_dns3,
                                    utils_get_dns4};
  // The readers need a text buffer; its contents are dropped here.
  char text[24];
  if (fx >= 2 && fx <= 5)
    kAddr[fx - 2](p_vm, text, 0);
  else if (fx >= 29 && fx <= 32)
    kAddr[fx - 29](p_vm, text, 1);
  else if (fx >= 6 && fx <= 9)
    kDns[fx - 6](p_vm, text, 0);
  else if (fx >= 33 && fx <= 36)
    kDns[fx - 33](p_vm, text, 1);
  else if (fx == 27 || fx == 28)
    utils_get_dhcp(p_vm);
  else if (fx == 63)
    x->ax = x->bx = x->cx = x->dx = 0;
  return 0;
}

// fx 27 turns DHCP on and 28 turns it off. The name server ranges both map to 1 to 4: 8 - 5 and 35
// - 32 each give 3. An unlisted fx is skipped without an error.
extern "C" int32_t state_ins_setip(vm_t* p_vm) {
  vm_xregisters_t* x = p_vm->xreg;
  int32_t fx = x->fx;
  STATE_VLOG("[%d] Run: SETIP() vm[%d] (fx=%d) \n", (int)p_vm->ip, (int)p_vm->addr, (int)fx);
  p_vm->ip += 1;
  if (fx == 27 || fx == 28)
    set_dhcp(p_vm, fx == 27);
  else if (fx == 37)
    set_serial(p_vm);
  else if (fx == 63)
    add_peer(p_vm);
  else if ((fx >= 2 && fx <= 5) || (fx >= 29 && fx <= 32))
    set_address_line(p_vm, fx);
  else if (fx >= 6 && fx <= 9)
    set_name_server(p_vm, fx - 5);
  else if (fx >= 33 && fx <= 36)
    set_name_server(p_vm, fx - 32);
  return 0;
}

extern "C" int32_t state_ins_ipok(vm_t* p_vm) {
  STATE_VLOG("[%d] Run: IPOK() vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
  p_vm->ip += 1;
  // Clears an error left by an earlier instruction, so a good address ends with none.
  state_ins_seterr(p_vm, STATE_ERROR_NONE);
  const vm_xregisters_t* x = p_vm->xreg;
  // Name servers 2 to 4 may be left empty.
  bool empty_ok = (x->fx >= 7 && x->fx <= 9) && x->ax == 0 && x->bx == 0 && x->cx == 0 &&
                  x->dx == 0;
  bool ok = x->ax >= 1 && x->ax <= 255 && x->bx <= 255 && x->cx <= 255 && x->dx <= 255;
  if (!empty_ok && !ok) state_ins_seterr(p_vm, STATE_ERROR_INVALID_IP);
  return 0;
}

// Does the same as GETIP with fx 27 or 28, but needs no fx. The reader's return value is dropped.
extern "C" int32_t state_ins_dhcp(vm_t* p_vm) {
  STATE_VLOG("[%d] Run: DHCP() vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
  p_vm->ip += 1;
  utils_get_dhcp(p_vm);
  return 0;
}

// These handlers already return int32_t, so they are registered directly, without wrappers.
extern "C" void state_ins_network_register(void) {
  state_register_handler(OP_GETIP, state_ins_getip);
  state_register_handler(OP_SETIP, state_ins_setip);
  state_register_handler(OP_IPOK, state_ins_ipok);
  state_register_handler(OP_DHCP, state_ins_dhcp);
}
