/*
 * Parses the PROXY line at the head of a tunnel connection and extracts the client's address. The
 * checks run from the signature through the line end to the separate fields, and the first that
 * fails sets the reason and returns -1. Nothing is kept between calls, so the caller passes the
 * data again from its start as more arrives.
 */
#include "proxyline.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const char kSig[] = "PROXY ";

int refuse(const char** p_why, const char* p_text) {
  *p_why = p_text;
  return -1;
}

// Decimal 0..65535 without sign or leading zero.
bool port_ok(std::string_view p_text) {
  if (p_text.empty() || p_text.size() > 5 || (p_text[0] == '0' && p_text.size() > 1)) return false;
  long v = 0;
  for (char c : p_text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= 65535;
}

// The address in its plain text form, "" when it is not one of p_family.
std::string address(int p_family, std::string_view p_text) {
  char in[INET6_ADDRSTRLEN + 1];
  if (p_text.empty() || p_text.size() >= sizeof in) return "";
  memcpy(in, p_text.data(), p_text.size());
  in[p_text.size()] = 0;
  unsigned char bin[16];
  char out[INET6_ADDRSTRLEN];
  // Converting to binary and back gives each address a single spelling, so long and shortened
  // forms of one IPv6 address share a hold-off key.
  if (inet_pton(p_family, in, bin) != 1 || !inet_ntop(p_family, bin, out, sizeof out)) return "";
  return out;
}

std::vector<std::string_view> words(std::string_view p_text) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    size_t at = p_text.find(' ', from);
    // Two spaces in a row yield an empty word, which spoils the field count or fails a field
    // check. Empty text still yields one word, so w[0] exists.
    out.push_back(p_text.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

}  // namespace

int proxyline_parse(std::string_view p_data, std::string* p_source, const char** p_why) {
  p_source->clear();
  size_t sig = sizeof kSig - 1;
  // Compares only as many bytes as have arrived: PRO may still become a valid line and waits,
  // while GET is refused at once.
  if (p_data.compare(0, std::min(p_data.size(), sig), kSig, std::min(p_data.size(), sig)) != 0)
    return refuse(p_why, "no PROXY line");
  size_t lf = p_data.find('\n');
  if (lf == std::string_view::npos)
    return p_data.size() < PROXYLINE_MAX ? 0 : refuse(p_why, "PROXY line too long");
  if (lf + 1 > PROXYLINE_MAX) return refuse(p_why, "PROXY line too long");
  // The signature holds no CR, so passing this test means lf - 1 is at least sig and the length
  // below cannot wrap.
  if (lf < sig || p_data[lf - 1] != '\r') return refuse(p_why, "PROXY line not ended by CR LF");
  std::string_view body = p_data.substr(sig, lf - 1 - sig);
  for (char c : body)
    if (c < 0x20 || c > 0x7e) return refuse(p_why, "PROXY line holds a control character");
  std::vector<std::string_view> w = words(body);
  if (w[0] == "UNKNOWN") return int(lf + 1);
  if (w[0] != "TCP4" && w[0] != "TCP6") return refuse(p_why, "PROXY line of an unknown protocol");
  if (w.size() != 5) return refuse(p_why, "PROXY line without exactly four fields");
  int family = w[0] == "TCP4" ? AF_INET : AF_INET6;
  std::string source = address(family, w[1]);
  if (source.empty() || address(family, w[2]).empty())
    return refuse(p_why, "PROXY line with an invalid address");
  if (!port_ok(w[3]) || !port_ok(w[4])) return refuse(p_why, "PROXY line with an invalid port");
  *p_source = source;
  return int(lf + 1);
}
