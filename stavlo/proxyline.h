// The line the server tunnel puts in front of each connection it hands
// on: "PROXY TCP4|TCP6 source destination sport dport" CR LF, or
// "PROXY UNKNOWN" and anything up to CR LF; 107 bytes at most.  It names
// the TLS client's own address, which the hold-off after wrong answers is
// keyed on.  Read only on the tunnel's own listener.
#pragma once
#include <stddef.h>

#include <string>
#include <string_view>

#define PROXYLINE_MAX 107

// Length of the whole line (CR LF included) at the head of p_data, 0 when
// more bytes are needed, -1 when it is not a valid line (*p_why says why).
// *p_source: the source address in its plain form, "" for UNKNOWN.
int proxyline_parse(std::string_view p_data, std::string* p_source, const char** p_why);
