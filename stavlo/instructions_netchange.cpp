/*
 * Changes the network settings by rewriting the system's configuration files.
 * instructions_change_ip first passes eight addresses through instructions_invalid_address, which
 * also says for each whether it is to be applied, then builds the new file texts in memory and
 * gives them to netfile_write_set in one call. A refused address or an unreadable interfaces file
 * returns before that call, so nothing has been written by then. A refused proxy value is
 * different: it is logged and dropped, and the rest goes ahead.
 */
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "instructions.h"
#include "platform/log.h"
#include "platform/netfile.h"

namespace {

const char kInterfaces[] = "/etc/network/interfaces";
const char kResolvDef[] = "/etc/resolv.conf.def";
const char kResolv[] = "/etc/resolv.conf";
const char kRcLocal[] = "/etc/rc.local";

struct Value {
  const char* what;  // for the refusal line
  std::string text;
  bool allow_blank;
  // Set by instructions_invalid_address; 0 leaves the present setting in place, as for an empty
  // text.
  int apply = 0;
};

// Characters a proxy value may not hold: it lands in a start-up script.
bool proxy_ok(const std::string& p_proxy) {
  // Unsigned, because isspace is undefined for negative char values. The value is written without
  // quotes, so a space would already end it.
  for (unsigned char c : p_proxy)
    if (std::isspace(c) || std::strchr("'\"`\\$;|&<>()", c)) return false;
  return true;
}

bool starts_with(const std::string& p_line, const char* p_prefix) {
  return p_line.compare(0, std::strlen(p_prefix), p_prefix) == 0;
}

// rc.local without its proxy lines, and with the new ones when given.
std::string rc_local_text(const std::string& p_old, const std::string& p_proxy) {
  // Lines are tested at their very start, so an indented proxy line stays. With lines a,
  // http_proxy=old and b, and a new value, the result is a, b and the two new lines.
  std::string out;
  size_t pos = 0;
  while (pos < p_old.size()) {
    size_t end = p_old.find('\n', pos);
    // A last line without a newline runs to the end of the text, which also ends the loop.
    size_t next = end == std::string::npos ? p_old.size() : end + 1;
    std::string line = p_old.substr(pos, next - pos);
    if (!starts_with(line, "http_prox") && !starts_with(line, "https_prox")) out += line;
    pos = next;
  }
  if (!p_proxy.empty()) {
    // Without this the first proxy line would be glued to an unfinished last line.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "http_proxy=" + p_proxy + "\nhttps_proxy=" + p_proxy + "\n";
  }
  return out;
}

}  // namespace

extern "C" int instructions_invalid_address(char* p_ip, int* p_do, int p_allow_blank) {
  *p_do = 0;
  // Null or empty is acceptable but leaves *p_do at 0: the caller keeps what it has.
  if (!p_ip || !p_ip[0]) return 0;
  // Where blanks are not allowed these words fall through and are refused: "blank" is too short
  // and "not set" fails on its first letter.
  if (p_allow_blank && (std::strcmp(p_ip, "not set") == 0 || std::strcmp(p_ip, "blank") == 0)) {
    // Writes into the caller's text, so p_ip must be a modifiable buffer.
    p_ip[0] = 0;
    *p_do = 1;
    return 0;
  }
  size_t len = std::strlen(p_ip);
  if (len < 7 || len > 15) {
    log_errorfx(__func__, "Stavlo: Error. Invalid IP address. Too long or short [%s]\n", p_ip);
    return -1;
  }
  int number = 0, digits = 0, octets = 0;
  // Runs up to and including the NUL, which closes the last number as a dot closes the others.
  for (size_t i = 0; i <= len; ++i) {
    char c = p_ip[i];
    if (c == '.' || c == 0) {
      // Exactly four numbers: "1.2.3.4.5" or "1..2.3" is no address.
      if (digits == 0 || ++octets > 4) {
        log_errorfx(__func__, "Stavlo: Error. Invalid IP address. Not four numbers [%s]\n", p_ip);
        return -1;
      }
      number = digits = 0;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      log_errorfx(__func__,
                  "Stavlo: Error. Invalid IP address. Contains an Invalid Character [%s] %d\n",
                  p_ip, int(static_cast<unsigned char>(c)));
      return -1;
    }
    number = number * 10 + (c - '0');
    ++digits;
    // Tested after each digit, so number cannot overflow: 256 goes 2, 25, 256 and is refused
    // there.
    if (number > 255) {
      log_errorfx(__func__, "Stavlo: Error. Invalid IP address. Contains an Invalid Number [%s] %d\n",
                  p_ip, number);
      return -1;
    }
  }
  // Catches too few numbers: 10.20.30 is long enough but ends with octets at 3.
  if (octets != 4) {
    log_errorfx(__func__, "Stavlo: Error. Invalid IP address. Not four numbers [%s]\n", p_ip);
    return -1;
  }
  *p_do = 1;
  return 0;
}

extern "C" int instructions_change_ip(const char* ip, const char* netmask, const char* broadcast,
                                      const char* gateway, const char* nameserver1,
                                      const char* nameserver2, const char* nameserver3,
                                      const char* nameserver4, int32_t dhcp, const char* proxy) {
  auto text = [](const char* p) { return std::string(p ? p : ""); };
  // The order matters: 0 to 3 match kKeywords and kKeywordErrors by index, and 4 to 7 are the
  // nameservers.
  Value v[8] = {{"IP", text(ip), false},           {"Network Mask", text(netmask), false},
                {"Broadcast", text(broadcast), false}, {"Gateway", text(gateway), true},
                {"NameServer1", text(nameserver1), true}, {"NameServer2", text(nameserver2), true},
                {"NameServer3", text(nameserver3), true}, {"NameServer4", text(nameserver4), true}};
  for (Value& x : v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s", x.text.c_str());
    // The check may change its argument, hence the copy. A text of 64 characters or more would be
    // cut by snprintf, so its length is tested first.
    if (x.text.size() >= sizeof buf || instructions_invalid_address(buf, &x.apply, x.allow_blank) != 0) {
      log_errorfx(__func__, "Stavlo: Error. Invalid %s address [%s]\n", x.what, x.text.c_str());
      return -1;
    }
    // Takes over the emptied text when a blank word was given.
    x.text = buf;
  }

  // Every new text first; the files change together at the end or not at all.
  std::string interfaces;
  static const char* const kKeywords[4] = {"address", "netmask", "broadcast", "gateway"};
  static const char* const kKeywordErrors[4] = {
      "Stavlo: Error changing IP Address (3)\n", "Stavlo: Error changing NETMASK IP Address (4)\n",
      "Stavlo: Error changing BROADCAST IP Address (5)\n",
      "Stavlo: Error changing GATEWAY IP Address (6)\n"};
  if (netfile_read(kInterfaces, &interfaces) != 0) {
    // The call fails in any case; the loop only picks the message, that of the first address to be
    // applied, or the DHCP one if there is none.
    for (int k = 0; k < 4; ++k)
      if (v[k].apply) {
        log_errorfx(__func__, "%s", kKeywordErrors[k]);
        return -1;
      }
    log_errorfx(__func__, dhcp == 1 ? "Stavlo: Error changing DHCP (13)\n"
                                    : "Stavlo: Error changing DHCP (14)\n");
    return -1;
  }
  for (int k = 0; k < 4; ++k)
    if (v[k].apply) interfaces = netfile_replace_keyword(interfaces, kKeywords[k], v[k].text.c_str(), nullptr);
  log_verbosefx(__func__, "Stavlo: iface eth0 inet %s\n", dhcp == 1 ? "dhcp" : "static");
  // Done on each call, even with no address to apply; a dhcp value other than 1 means static.
  interfaces = dhcp == 1 ? netfile_replace_method(interfaces, "eth0", "static", "dhcp", nullptr)
                         : netfile_replace_method(interfaces, "eth0", "dhcp", "static", nullptr);

  std::vector<std::pair<std::string, std::string>> files = {{kInterfaces, interfaces}};
  // One nameserver to apply is enough to replace both files, whose text comes from these four
  // values and not from the old content.
  if (v[4].apply || v[5].apply || v[6].apply || v[7].apply) {
    std::string resolv;
    for (int k = 4; k < 8; ++k) resolv += "nameserver " + v[k].text + "\n";
    files.emplace_back(kResolvDef, resolv);
    files.emplace_back(kResolv, resolv);
  }

  std::string p = text(proxy), rc;
  bool have_rc = netfile_read(kRcLocal, &rc) == 0;
  // A proxy text of 12 characters or fewer counts as none. An empty p still matters below, as it
  // removes the old proxy lines.
  if (p.size() > 12 && !proxy_ok(p)) {
    log_errorfx(__func__, "Stavlo: Error. The proxy setting holds a character it may not hold; no proxy set\n");
    p.clear();
  } else if (p.size() <= 12) {
    p.clear();
  }
  // With no proxy and no readable rc.local there is nothing to remove, so the file is not created.
  if (have_rc || !p.empty()) files.emplace_back(kRcLocal, rc_local_text(rc, p));

  if (netfile_write_set(files) != 0) {
    log_errorfx(__func__, v[4].apply || v[5].apply || v[6].apply || v[7].apply
                              ? "Stavlo: Error changing nameserver IP Addresses (12)\n"
                              : "Stavlo: Error changing IP Address (3)\n");
    return -1;
  }
  // The new settings are already written here, so a failed copy is only logged and the result
  // stays 0.
  if (netfile_copy(kInterfaces, "/var/local/data/interfaces") != 0)
    log_errorfx(__func__, "Stavlo:  Failed to copy /etc/network/interfaces to /var/local/data/interfaces\n");
  if (netfile_copy(kResolv, "/var/local/data/resolv.conf") != 0)
    log_errorfx(__func__, "Stavlo:  Failed to copy /etc/resolv.conf to /var/local/data/resolv.conf\n");
  log_verbosefx(__func__,
                "Stavlo: ip [%s] netmask [%s] broadcast [%s] gateway [%s] nameservers [%s] [%s] "
                "[%s] [%s] dhcp %d\n",
                v[0].text.c_str(), v[1].text.c_str(), v[2].text.c_str(), v[3].text.c_str(),
                v[4].text.c_str(), v[5].text.c_str(), v[6].text.c_str(), v[7].text.c_str(), dhcp);
  return 0;
}
