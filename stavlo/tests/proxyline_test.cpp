// The tunnel's PROXY line as the service reads it: every field checked,
// anything else refused, a partial line waits for more.
#include <gtest/gtest.h>

#include <string>

#include "proxyline.h"

namespace {

// Feeds a table of byte strings to proxyline_parse and checks the three outcomes its result
// encodes: a length taken, zero for a prefix that could still become valid, and -1 for a refusal.
// The source is compared only for taken lines, the reason only for refused ones.
TEST(StavloProxyLine, TakesOnlyWholeValidLines) {
  struct Case {
    std::string bytes;
    int length;          // > 0 taken, 0 more needed, -1 refused
    std::string source;  // when taken
  };
  const std::string tcp4 = "PROXY TCP4 127.0.0.2 127.0.0.1 40000 5124\r\n";
  // Ports at both ends of the range, and an address whose zero groups must come back shortened as
  // 2001:db8::1.
  const std::string tcp6 = "PROXY TCP6 2001:db8:0:0::1 ::1 65535 0\r\n";
  // The longest line taken is 107 bytes: 14 of prefix, 91 of filler, 2 for CR LF. One filler byte
  // more is refused, as are 107 bytes without a line end, since no later byte could complete them.
  const Case cases[] = {
      {tcp4, int(tcp4.size()), "127.0.0.2"},
      {tcp4 + "PCK\r\n", int(tcp4.size()), "127.0.0.2"},  // the answer may follow at once
      {tcp6, int(tcp6.size()), "2001:db8::1"},
      {"PROXY UNKNOWN\r\n", 15, ""},
      {"PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", 35, ""},
      {"PRO", 0, ""},
      {"PROXY TCP4 127.0.0.2 127.0", 0, ""},
      {"PCK\r\n", -1, ""},
      {"proxy TCP4 127.0.0.2 127.0.0.1 40000 5124\r\n", -1, ""},
      {"PROXY TCP4 127.0.0.2 127.0.0.1 40000 5124\n", -1, ""},
      {"PROXY TCP4  127.0.0.2 127.0.0.1 40000 5124\r\n", -1, ""},
      {"PROXY TCP4 127.0.0.2 127.0.0.1 40000\r\n", -1, ""},
      {"PROXY TCP4 127.0.0.2 127.0.0.1 40000 5124 9\r\n", -1, ""},
      {"PROXY TCP4 127.0.0.02 127.0.0.1 40000 5124\r\n", -1, ""},
      {"PROXY TCP4 ::1 127.0.0.1 40000 5124\r\n", -1, ""},
      {"PROXY TCP6 127.0.0.2 ::1 40000 5124\r\n", -1, ""},
      {"PROXY TCP4 127.0.0.2 127.0.0.1 65536 5124\r\n", -1, ""},
      {"PROXY TCP4 127.0.0.2 127.0.0.1 040000 5124\r\n", -1, ""},
      {"PROXY TCP4 127.0.0.2 127.0.0.1 -1 5124\r\n", -1, ""},
      {"PROXY UDP4 127.0.0.2 127.0.0.1 40000 5124\r\n", -1, ""},
      {"PROXY UNKNOWN\tx\r\n", -1, ""},
      {"PROXY UNKNOWN " + std::string(91, 'x') + "\r\n", 107, ""},
      {"PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", -1, ""},
      {"PROXY UNKNOWN " + std::string(93, 'x'), -1, ""},  // no end within the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // UNKNOWN lines are taken with an empty source, so this preset shows whether the parser
    // cleared it.
    std::string source = "stale";
    const char* why = nullptr;
    int n = proxyline_parse(c.bytes, &source, &why);
    EXPECT_EQ(n, c.length);
    if (n > 0) {
      EXPECT_EQ(source, c.source);
    }
    if (n < 0) {
      EXPECT_TRUE(why && why[0]);
    }
  }
}

}  // namespace
