/*
 * Reads and sets the terminal's network identity. The address queries run a shell pipeline and end
 * in utils_parse_net_details, which fills the caller's text and mirrors the octets into the
 * machine's registers. utils_check_identity takes the serial number file as the master and brings
 * hostname and MAC address into line with it; the setters mark a reboot in the shared state and do
 * not carry it out themselves. utils_config_wlan rewrites the wireless settings when they differ,
 * then starts the connection. System files are reached through root_path.
 */
#include "netinfo.h"

#include <glob.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/runner.h"
#include "platform/signals.h"
#include "platform/tools.h"
#include "platform/watchdog.h"
#include "sqlbits_links.h"

namespace {

// The first sed keeps the interface's line and the one after it, the second keeps the first "inet
// addr:" text without its label, and the last cuts at the next blank. The interface is a pattern,
// so eth[01] covers both wired ports.
const char kIfconfigIp[] =
    "ifconfig | sed -n '/^\\<%s\\>/{N;p}' | sed '/^[ ]*inet addr:/!d; s/^[ ]*inet addr://;q' | "
    "sed 's/ .*$//'";
const char kIfconfigMask[] =
    "ifconfig | sed -n '/^\\<%s\\>/{N;p}' | sed '/^[ ]*inet addr:.*Mask:/!d; s/^[ ]*inet "
    "addr:.*Mask://;q' | sed 's/ .*$//'";
const char kIfconfigBcast[] =
    "ifconfig | sed -n '/^\\<%s\\>/{N;p}' | sed '/^[ ]*inet addr:.*Bcast:/!d; s/^[ ]*inet "
    "addr:.*Bcast://;q' | sed 's/ .*$//'";

std::string with_iface(const char* p_format, const char* p_iface) {
  char buf[512];
  snprintf(buf, sizeof buf, p_format, p_iface);
  return buf;
}

// Tries the commands in order; stops at the first result >= 0 with an address.
int try_commands(vm_t* p_vm, char* p_addr, const char* p_label,
                 const std::vector<std::string>& p_cmds) {
  int result = -1;
  for (const auto& cmd : p_cmds) {
    result = utils_get_net_details(p_vm, p_addr, p_label, cmd.c_str());
    if (result >= 0 && p_addr[0]) break;
  }
  return result;
}

// Output of a command, false when it could not be run.
bool capture(const std::string& p_cmd, std::string& p_out) {
  char* out = nullptr;
  int size = 0, len = 0;
  if (tools_system_pipe_to_string(p_cmd.c_str(), &out, &size, &len) != 0) return false;
  p_out.assign(out ? out : "", out ? size_t(len) : 0);
  // The buffer comes from the tools call and is released here once copied; a null one counts as
  // empty output, not as a failure.
  tools_safefree(out);
  return true;
}

bool read_file(const std::string& p_sys_path, std::string& p_text) {
  std::ifstream in(root_path(p_sys_path), std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  p_text = ss.str();
  return true;
}

int dns(vm_t* p_vm, char* p_addr, int32_t p_configured, int p_line) {
  std::string file = root_path(p_configured ? "/etc/resolv.conf.def" : "/etc/resolv.conf");
  char cmd[512];
  // Picks nameserver line number p_line. If the file has fewer, the output is empty and the caller
  // gets -1 with an empty address.
  snprintf(cmd, sizeof cmd, "sed '/^nameserver/!d' %s | sed -n '%d p' | sed ' s/^nameserver //;q'",
           runner_quote(file).c_str(), p_line);
  char label[8];
  snprintf(label, sizeof label, "DNS%d", p_line);
  return utils_get_net_details(p_vm, p_addr, label, cmd);
}

// Notice on every board: one word centred on line 1, indicators 1 and 2 off.
void show_notice(unitedstates_t* p_us, int p_word) {
  vm_t* evm = p_us->evm;
  if (!evm) return;
  utils_tick_down_no_displays(evm);
  command_out_header(evm, 0);
  command_out_center_text_line(evm, 1, const_cast<char*>(link_word(p_word)));
  command_out_center_text_line(evm, 2, (char*)"");
  command_out_center_text_line(evm, 3, (char*)"");
  command_out_center_text_line(evm, 4, (char*)"");
  command_out_add_command(evm, COMMAND_INDICATOR1_OFF);
  command_out_add_command(evm, COMMAND_INDICATOR2_OFF);
  command_out_send_packet(evm);
}

// Text between the first two double quotes of a line.
bool quoted(const std::string& p_line, std::string& p_out) {
  size_t a = p_line.find('"');
  if (a == std::string::npos) return false;
  // Escapes are not interpreted: the value ends at the next quote. Values written by
  // utils_config_wlan hold no quote, so they read back whole.
  size_t b = p_line.find('"', a + 1);
  if (b == std::string::npos) return false;
  p_out = p_line.substr(a + 1, b - a - 1);
  return true;
}

// The pieces joined again give the text byte for byte, with or without a line feed at its end.
std::vector<std::string> split_lines(const std::string& p_text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < p_text.size()) {
    size_t nl = p_text.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(p_text.substr(pos));
      break;
    }
    lines.push_back(p_text.substr(pos, nl - pos + 1));  // line feed kept
    pos = nl + 1;
  }
  return lines;
}

// Everything from the first '=' to the line end becomes ="value".
void set_value(std::string& p_line, const std::string& p_value) {
  size_t eq = p_line.find('=');
  if (eq == std::string::npos) return;
  bool lf = !p_line.empty() && p_line.back() == '\n';
  p_line = p_line.substr(0, eq) + "=\"" + p_value + "\"" + (lf ? "\n" : "");
}

// Written in place, as an echo into the file would (a link stays a link).
bool write_in_place(const std::string& p_path, const std::string& p_text) {
  std::ofstream out(p_path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << p_text;
  return bool(out.flush());
}

bool write_atomically(const std::string& p_path, const std::string& p_text) {
  // The new text is built beside the old file, so the rename stays in one directory and replaces
  // it in one step; a failed write leaves the old file as it was. The inner block closes the
  // stream before the rename.
  std::string tmp = p_path + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << p_text;
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), p_path.c_str()) == 0;
}

int count_of(const std::string& p_out) { return std::atoi(p_out.c_str()); }

}  // namespace

// Returns 0 when the output starts with a digit, else -1. Text and registers are cleared first, so
// a failure leaves no earlier address behind. p_addr must hold 16 bytes: four octets of three
// digits, three dots and the terminator.
extern "C" int utils_parse_net_details(vm_t* p_vm, char* p_addr, const char* p_output) {
  std::memset(p_addr, 0, 16);
  vm_xregisters_t* x = p_vm ? p_vm->xreg : nullptr;
  if (x) {
    x->ax = x->bx = x->cx = x->dx = 0;
    x->s1x[0] = 0;
  }
  if (!p_output || !p_output[0]) return -1;
  size_t n = strnlen(p_output, 15);
  // Output that is not an address, such as an error message, is still handed on as text, cut to 15
  // characters for p_addr and 250 for the register.
  if (!std::isdigit(static_cast<unsigned char>(p_output[0]))) {
    std::memcpy(p_addr, p_output, n);
    if (x) snprintf(x->s1x, sizeof x->s1x, "%.250s", p_output);
    return -1;
  }
  size_t run = 0;
  int dots = 0;
  int64_t octet[4] = {0, 0, 0, 0};  // 15 digits overflow 32 bits
  for (; run < n; ++run) {
    char c = p_output[run];
    if (c == '.') {
      ++dots;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    // For "192." the first octet grows 1, 19, 192, and the dot moves on to the second. Digits
    // after a fourth dot are copied as text but not counted.
    if (dots <= 3) octet[dots] = octet[dots] * 10 + (c - '0');
  }
  std::memcpy(p_addr, p_output, run);
  if (x) {
    int32_t* regs[4] = {&x->ax, &x->bx, &x->cx, &x->dx};
    for (int i = 0; i < 4; ++i) *regs[i] = octet[i] > INT32_MAX ? INT32_MAX : int32_t(octet[i]);
    snprintf(x->s1x, sizeof x->s1x, "%s", p_addr);
  }
  return 0;
}

extern "C" int utils_get_net_details(vm_t* p_vm, char* p_addr, const char* p_label,
                                     const char* p_cmd) {
  log_verbosefx(__func__, "About to execute: %s\n", p_cmd);
  std::string out;
  int result;
  if (!capture(p_cmd, out)) {
    log_errorfx(__func__, "Warning. Could not read results of [%s]\n", p_cmd);
    // Parsing a null text clears address and registers, so a command that could not run leaves no
    // stale values.
    utils_parse_net_details(p_vm, p_addr, nullptr);
    result = -1;
  } else {
    result = utils_parse_net_details(p_vm, p_addr, out.c_str());
  }
  log_verbosefx(__func__, "%s = [%s]\n", p_label, p_addr);
  return result;
}

extern "C" int utils_get_ip(vm_t* p_vm, char* p_addr, int32_t) {
  // Wired ports go first, then wireless, then loopback, so the loopback address comes back when
  // neither of the others gave one.
  return try_commands(p_vm, p_addr, "IP",
                      {with_iface(kIfconfigIp, "eth[01]"), with_iface(kIfconfigIp, "wlan[01]"),
                       with_iface(kIfconfigIp, "lo")});
}

extern "C" int utils_get_netmask(vm_t* p_vm, char* p_addr, int32_t) {
  return try_commands(p_vm, p_addr, "NETMASK",
                      {with_iface(kIfconfigMask, "eth[01]"), with_iface(kIfconfigMask, "wlan[01]"),
                       with_iface(kIfconfigMask, "lo")});
}

extern "C" int utils_get_broadcast(vm_t* p_vm, char* p_addr, int32_t) {
  return try_commands(p_vm, p_addr, "BROADCAST",
                      {with_iface(kIfconfigBcast, "eth[01]"), with_iface(kIfconfigBcast, "wlan[01]")});
}

extern "C" int utils_get_gateway(vm_t* p_vm, char* p_addr, int32_t) {
  // The default route is the line whose destination is all zeros; with that column removed, the
  // gateway is the first word left.
  return utils_get_net_details(p_vm, p_addr, "GATEWAY",
                               "route -n | sed '/^0.0.0.0/!d; s/^0.0.0.0[ ]*//;q' | sed 's/ .*$//'");
}

extern "C" int utils_get_dns1(vm_t* p_vm, char* p_addr, int32_t p_c) { return dns(p_vm, p_addr, p_c, 1); }
extern "C" int utils_get_dns2(vm_t* p_vm, char* p_addr, int32_t p_c) { return dns(p_vm, p_addr, p_c, 2); }
extern "C" int utils_get_dns3(vm_t* p_vm, char* p_addr, int32_t p_c) { return dns(p_vm, p_addr, p_c, 3); }
extern "C" int utils_get_dns4(vm_t* p_vm, char* p_addr, int32_t p_c) { return dns(p_vm, p_addr, p_c, 4); }

extern "C" int utils_get_m_ip(vm_t* p_vm, char* p_addr, int32_t) {
  return utils_get_net_details(p_vm, p_addr, "IP", with_iface(kIfconfigIp, "ppp0").c_str());
}

extern "C" int utils_get_dhcp(vm_t* p_vm) {
  const char* iface = (p_vm->xreg && p_vm->xreg->hx >= 1) ? "wlan0" : "eth0";
  // The empty pattern in s/// reuses the one before it, so "iface eth0 inet dhcp" is cut down to
  // "dhcp".
  std::string cmd = std::string("sed '/^iface ") + iface + " inet */!d; s///;q' " +
                    runner_quote(root_path("/etc/network/interfaces"));
  std::string out;
  int result;
  if (!capture(cmd, out)) {
    result = -1;
  } else if (out.size() >= 4 && out.compare(0, 4, "dhcp") == 0) {
    log_verbosefx(__func__, "DHCP is on.\n");
    result = 1;
  } else {
    log_verbosefx(__func__, "DHCP is off.\n");
    result = 0;
  }
  if (p_vm->xreg) p_vm->xreg->ax = result;
  return result;
}

extern "C" int utils_get_operstate(vm_t*, char* p_text, int32_t) {
  std::string out;
  if (!capture("cat " + runner_quote(root_path("/sys/class/net/eth0/operstate")), out)) return -1;
  // eth1 is asked when eth0 gave no output. p_text must hold 21 bytes.
  if (out.empty() && !capture("cat " + runner_quote(root_path("/sys/class/net/eth1/operstate")), out))
    return -1;
  snprintf(p_text, 21, "%.20s", out.c_str());
  return 0;
}

extern "C" int utils_get_video_dev(void) {
  std::string prefix = root_path("/dev/video");
  std::string pattern = prefix + "*";
  log_verbosefx(__func__, "About to execute: %s\n", ("ls " + pattern).c_str());
  glob_t g{};
  int result = -1;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    // glob sorts its matches and the first one decides: video0 gives 0, while a first match with a
    // longer tail, such as video10, gives -1.
    std::string rest = std::string(g.gl_pathv[0]).substr(prefix.size());
    if (rest.size() == 1 && std::isdigit(static_cast<unsigned char>(rest[0]))) result = rest[0] - '0';
  }
  globfree(&g);
  log_verbosefx(__func__, "/dev/video%d\n", result);
  return result;
}

extern "C" int utils_read_serial_number(const char* p_file) {
  std::string text;
  if (!p_file || !read_file(p_file, text) || text.empty()) return -1;
  long long value = 0;
  size_t i = 0;
  // Stops as soon as the value passes INT32_MAX, so the 64-bit total cannot overflow however long
  // the digits run.
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && value <= INT32_MAX;
       ++i)
    value = value * 10 + (text[i] - '0');
  // Both cases become 0, which utils_check_identity treats like -1: no serial number set.
  if (value > INT32_MAX || value == 10001) value = 0;
  log_verbosefx(__func__, "Kelm Serial Number = %d\n", int(value));
  return int(value);
}

extern "C" int utils_read_serial_hostname(const char* p_file) {
  std::string text;
  const std::string prefix = NETINFO_HOSTNAME_PREFIX;
  // Any name with the prefix counts, so a one-digit serial ("VHKQ5\n")
  // matches the name written for it.
  if (!p_file || !read_file(p_file, text) || text.compare(0, prefix.size(), prefix) != 0 ||
      text.size() < prefix.size())
    return -1;
  long long value = 0;
  for (size_t i = prefix.size();
       i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && value <= INT32_MAX;
       ++i)
    value = value * 10 + (text[i] - '0');
  if (value > INT32_MAX) value = 0;
  log_verbosefx(__func__, "Kelm Serial Number (hostname) = %d\n", int(value));
  return int(value);
}

extern "C" int utils_set_serial_number(vm_t* p_vm, int32_t p_serial) {
  log_verbosefx(__func__, "New Serial number: [%d]\n", p_serial);
  std::string cmd =
      runner_quote(root_path("/usr/local/bin/setserial.sh")) + " " + std::to_string(p_serial);
  if (runner_exit_code(runner_system(cmd.c_str())) != 0) {
    log_errorfx(__func__, "Error - the setting of the serial number (%d) has failed.\n", p_serial);
    return -1;
  }
  log_verbosefx(__func__, "Will set p_vm->us->gs->Reboot = 1 (as we want to reboot the clock)\n");
  // The bit is or-ed in so that a request already there is kept: 2 becomes 3.
  p_vm->us->gs->Reboot = p_vm->us->gs->Reboot | 1;
  return 0;
}

extern "C" int utils_set_hostname(unitedstates_t* p_us, int32_t p_serial) {
  log_verbosefx(__func__, "New /etc/hostname value: %s%d\n", NETINFO_HOSTNAME_PREFIX, p_serial);
  char name[32];
  snprintf(name, sizeof name, "%s%d\n", NETINFO_HOSTNAME_PREFIX, p_serial);
  // Notice and reboot mark follow only after the file has been written, so a failed write does not
  // lead to a reboot from here.
  if (!write_in_place(root_path(NETINFO_HOSTNAME_FILE), name)) {
    log_errorfx(__func__, "Error - the setting of /etc/hostname has failed.\n");
    return -1;
  }
  show_notice(p_us, 220);
  log_verbosefx(__func__, "Will set us->gs->Reboot = 1 (as we want to reboot the clock)\n");
  p_us->gs->Reboot = p_us->gs->Reboot | 1;
  return 0;
}

extern "C" int utils_set_mac_address(unitedstates_t* p_us, int32_t p_serial) {
  log_verbosefx(__func__, "Set mac address: %d\n", p_serial);
  std::string cmd = runner_quote(root_path("/usr/local/bin/mac.sh")) + " " + std::to_string(p_serial);
  int code = runner_exit_code(runner_system(cmd.c_str()));
  if (code == 0) return 0;
  // Exit code 0 needs no further step, 1 leads to the notice and a reboot, and anything else is
  // reported as failed.
  if (code != 1) {
    log_errorfx(__func__, "Error - the setting of /etc/network/interfaces mac has failed.\n");
    return -1;
  }
  show_notice(p_us, 221);
  log_verbosefx(__func__, "Will set us->gs->Reboot = 1 (as we want to reboot the clock)\n");
  p_us->gs->Reboot = p_us->gs->Reboot | 1;
  return 0;
}

extern "C" void utils_check_identity(unitedstates_t* p_us) {
  globaldata_t* gd = p_us->gd;
  gd->SerialNumber = utils_read_serial_number(NETINFO_SERIAL_FILE);
  if (gd->SerialNumber > 0) {
    // An unreadable hostname, one without the prefix and one with another number all fail this
    // test. The MAC step runs in either case, and both steps use the same reboot bit.
    if (utils_read_serial_hostname(NETINFO_HOSTNAME_FILE) == gd->SerialNumber) {
      log_verbosefx(__func__, "Serial number is set: %u\n", unsigned(gd->SerialNumber));
    } else {
      log_errorfx(__func__,
                  "The Serial Number on the Kelm does not match the serial number in the "
                  "hostname. \t\tHostname being set to SerialNumber.txt value. The clock will now "
                  "set the hostname and reboot.\n");
      utils_set_hostname(p_us, gd->SerialNumber);
    }
    utils_set_mac_address(p_us, gd->SerialNumber);
  } else {
    log_errorfx(__func__, "The Serial Number on the Kelm has not been set yet\n");
  }
}

extern "C" int utils_wlan_value_ok(const char* p_value) {
  if (!p_value) return 0;
  // A quote would end the value early in the settings file, and a line feed would split its line.
  // The bytes are compared unsigned, so names in UTF-8 pass.
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(p_value); *c; ++c)
    if (*c < 0x20 || *c == 0x7f || *c == '"') return 0;
  return 1;
}

extern "C" void utils_config_wlan(const char* p_ssid, const char* p_psk) {
  const char* fn = "utils_config_wlan";
  std::string ssid = p_ssid ? p_ssid : "", psk = p_psk ? p_psk : "";
  if (!utils_wlan_value_ok(ssid.c_str()) || !utils_wlan_value_ok(psk.c_str())) {
    // The key itself is never logged.
    log_errorfx(fn, "WLAN setting rejected: a control character or double quote in the %s\n",
                utils_wlan_value_ok(ssid.c_str()) ? "key" : "network name");
    return;
  }
  std::string path = root_path(NETINFO_WPA_FILE);
  std::string text;
  if (!read_file(NETINFO_WPA_FILE, text)) {
    log_verbosefx(fn, "Error 1\n");
    return;
  }
  std::vector<std::string> lines = split_lines(text);
  std::string cur_ssid, cur_psk;
  // The file is read by position: the network name on the second line, the key on the fifth. A
  // file too short for that is left untouched.
  if (lines.size() < 2 || lines[1].size() < 9) {
    log_verbosefx(fn, "Error 1\n");
    return;
  }
  if (!quoted(lines[1], cur_ssid)) {
    log_verbosefx(fn, "Error 2\n");
    return;
  }
  if (lines.size() < 5 || lines[4].size() < 8) {
    log_verbosefx(fn, "Error 3\n");
    return;
  }
  if (!quoted(lines[4], cur_psk)) {
    log_verbosefx(fn, "Error 4\n");
    return;
  }
  bool match = cur_ssid == ssid && cur_psk == psk;
  if (match) log_verbosefx(fn, "Match\n");
  log_verbosefx(fn, "Configured network [%s], current network [%s]\n", ssid.c_str(),
                cur_ssid.c_str());

  std::string out;
  if (!capture("ifconfig | grep wlan | wc -l", out)) {
    log_errorfx(fn, "system cmd failed 1.\n");
    return;
  }
  // Plain ifconfig lists the interfaces that are up. Up with the same settings means nothing to
  // do; otherwise the running wpa_supplicant is ended so that a new one can read the new settings.
  if (count_of(out) > 0) {
    if (match) {
      log_verbosefx(fn, "UP && Match\n");
      return;
    }
    runner_exec_vector({"killall", "wpa_supplicant"}, nullptr);
    log_verbosefx(fn, "Up && !Match\n");
  }
  // With -a, interfaces that are down count too, which tells a missing dongle from an idle one.
  if (!capture("ifconfig -a | grep wlan | wc -l", out)) {
    log_errorfx(fn, "system cmd failed 2.\n");
    return;
  }
  int dongles = count_of(out);
  if (dongles < 0) {
    log_verbosefx(fn, "Error reading ifconfig -a %d\n", dongles);
    return;
  }
  // Sent ahead of the steps below, as dhclient may wait long for an answer.
  watchdog_send_signal(MYSIG_LONG_OPERATION);
  // Done even without a dongle, so the settings are in place when one is plugged in later.
  if (!match) {
    set_value(lines[1], ssid);
    set_value(lines[4], psk);
    std::string joined;
    for (const auto& l : lines) joined += l;
    if (!write_atomically(path, joined)) log_errorfx(fn, "Could not rewrite %s\n", NETINFO_WPA_FILE);
  }
  if (dongles > 0) {
    // The option -B puts wpa_supplicant in the background, so the call returns and dhclient can
    // ask for an address over the link.
    runner_exec_vector({"wpa_supplicant", "-B", "-iwlan0", "-c" + path}, nullptr);
    runner_exec_vector({"dhclient", "wlan0"}, nullptr);
    log_verbosefx(fn, "Configured\n");
  } else {
    log_verbosefx(fn, "No dongle\n");
  }
}
