// Barcode readers and LED displays through the front on ptys, and the line
// speed each type code opens its port with.
#include <climits>
#include <cstring>
#include <string>

#include "barcode.h"
#include "family_fixture.h"

using simreader::Barcode;
using simreader::Bytes;
using simreader::Display;

namespace {

// Both fixtures pair a simulated device with a unit created through quelt_init_reader; the tests
// see the device as unit and the driver's view as r.
class BarcodeUnit : public qtest::QueltFamily<Barcode> {};
class DisplayUnit : public qtest::QueltFamily<Display> {};

// Reads the buffer as a C string, so the comparison ends at the first NUL and relies on the driver
// having written one.
std::string kept(const fp_reader* r) { return reinterpret_cast<const char*>(r->buffer); }

// Clears data first so that a short text ends in a NUL and nothing of a longer earlier one is left
// behind. The text must fit into data; the copy does not check.
void show(fp_reader* r, const std::string& p_text) {
  std::memset(r->data, 0, sizeof r->data);
  std::memcpy(r->data, p_text.data(), p_text.size());
  quelt_write_display(r);
}

}  // namespace

// Each case opens a unit of its own type, sends the code and compares the card number, the kept
// text and the log. Plain types keep the digits only, stock types the whole text, yet both take
// the number from the digits: AB1-23 gives 123 either way.
TEST_F(BarcodeUnit, CodesBecomeCardNumbers) {
  // Longer than the 99 characters the driver keeps. The stock case shows that a letter counts
  // towards them: Z leaves room for 98 digits.
  const std::string digits150(150, '1');
  struct Case {
    const char* what;
    int32_t type;
    std::vector<std::string> writes;  // separate receptions
    // 0 means that no card is reported: either there were no digits, or a plain type refused the
    // number. Stock types report INT32_MAX for a number that is too large.
    int32_t fnew;
    std::string text;
    bool refused = false;  // logged as too large for a card
  } cases[] = {
      {"plain keeps the digits", 0x201, {"AB1-23\r"}, 123, "123"},
      {"stock keeps the text", 0x208, {"AB1-23\r"}, 123, "AB1-23"},
      {"stock at 9600", 0x210, {"X9\r"}, 9, "X9"},
      {"two receptions", 0x202, {"12", "3\r"}, 123, "123"},
      {"bytes after the return dropped", 0x201, {"12\r56"}, 12, "12"},
      {"letters only", 0x201, {"ABC\r"}, 0, ""},
      {"largest card", 0x201, {"2147483647\r"}, INT32_MAX, "2147483647"},
      {"too large for a card", 0x201, {"2147483648\r"}, 0, "2147483648", true},
      {"too large, stock", 0x208, {"S2147483648\r"}, INT32_MAX, "S2147483648"},
      {"cut at 99 digits", 0x201, {digits150 + "\r"}, 0, std::string(99, '1'), true},
      {"cut at 99 characters, stock", 0x210, {"Z" + digits150 + "\r"}, INT32_MAX, "Z" + std::string(98, '1')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(open(c.type));
    prepare_wait();
    for (const auto& w : c.writes) {
      unit->write_code(w);
      // Gives each piece time to arrive on its own. All pieces are written before the first poll.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    // Starts after the unit is open, so only messages logged while polling count.
    testkit::LogCapture log;
    // Cases that expect no card use up the whole 150 ms, which is why done must be false for them.
    bool done = poll_until([&] { return r->fnew != 0; }, 150);
    EXPECT_EQ(done, c.fnew != 0);
    EXPECT_EQ(r->fnew, c.fnew);
    EXPECT_EQ(r->ferr, 0) << "a barcode reader never sets an error";
    // The text is kept even when its number is refused: 2147483648 is one above INT32_MAX, gives
    // fnew 0 and still stands in the buffer.
    EXPECT_EQ(kept(r), c.text);
    EXPECT_EQ(log.contains("too large for a card number"), c.refused);
  }
}

// Checks that left-over bytes do not end up in the next code, first after a time-out and then
// after an overfull buffer.
TEST_F(BarcodeUnit, PartialCodesDoNotPrefixTheNext) {
  ASSERT_TRUE(open(0x201));
  prepare_wait();
  // Noise, then a code long after the 5 s (scaled) a code may take.
  unit->write_code("5");
  // Makes sure the 5 has been stored before the pause begins; otherwise the test could pass
  // without a partial code to discard.
  ASSERT_TRUE(poll_until([&] { return r->bufferplace == 1; }, 2000));
  EXPECT_EQ(r->fnew, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  unit->write_code("123\r");
  ASSERT_TRUE(poll_until([&] { return r->fnew != 0; }, 200));
  // Had the 5 survived, the number would be 5123.
  EXPECT_EQ(r->fnew, 123);

  // A buffer filled without a return is discarded.
  prepare_wait();
  // The text is QUELT_BUFFER_SIZE + 1 bytes long, sent as a piece of QUELT_BUFFER_SIZE - 1 and one
  // of 2, so the return would find no room unless the buffer was emptied.
  unit->write_code(std::string(QUELT_BUFFER_SIZE - 1, 'A') + "7\r", {QUELT_BUFFER_SIZE - 1, 2}, 200);
  ASSERT_TRUE(poll_until([&] { return r->fnew != 0; }, 400));
  EXPECT_EQ(r->fnew, 7);

  // The same code twice gives two results.
  for (int i = 0; i < 2; ++i) {
    // Needed in each round: the wait below ends at any non-zero fnew, so a 44 left from the first
    // round would end it at once.
    prepare_wait();
    unit->write_code("44\r");
    ASSERT_TRUE(poll_until([&] { return r->fnew != 0; }, 200));
    EXPECT_EQ(r->fnew, 44);
  }
}

TEST_F(DisplayUnit, StaticFrame) {
  ASSERT_TRUE(open(READER_TYPE_DISPLAY_STATIC));
  show(r, "12:00");
  ASSERT_TRUE(testkit::wait_for([&] { return unit->frames().size() == 1; }, 2000));
  auto f = unit->frames()[0];
  // The five bytes from 0x31 to the second 0x30 are 12:00 in ASCII, and the last byte is the XOR
  // of the ten before it: 0x53 ^ 0x03 is 0x50, the text adds 0x39 for 0x69, and 0x04 makes it
  // 0x6D.
  EXPECT_EQ(f.bytes, (Bytes{0x00, 0x53, 0x00, 0x03, 0x31, 0x32, 0x3A, 0x30, 0x30, 0x04, 0x6D}));
  EXPECT_FALSE(f.gtxc);
  EXPECT_TRUE(f.checksum_ok);

  // A text filling all of data without its NUL is read to data's end.
  std::memset(r->data, 'X', sizeof r->data);
  // Called directly because show() would clear data again.
  quelt_write_display(r);
  ASSERT_TRUE(testkit::wait_for([&] { return unit->frames().size() == 2; }, 2000));
  EXPECT_EQ(unit->frames()[1].text, std::string(sizeof r->data % 256, 'X'));
  EXPECT_EQ(unit->junk(), 0u);
}

// The width is open's third argument, the alignment its fourth. 12:00 in width 8 leaves 3 spaces:
// alignment 0 puts them on the right, 2 on the left, and 1 splits them with the odd one on the
// right. Longer texts are cut, and a negative width gives an empty field.
TEST_F(DisplayUnit, GtxcFrameLaysTheTextIntoItsWidth) {
  struct Case {
    int32_t width, align;
    std::string text, field;
  } cases[] = {
      {8, 1, "12:00", " 12:00  "}, {8, 2, "12:00", "   12:00"}, {8, 0, "12:00", "12:00   "},
      {4, 1, "ABCDEFGH", "ABCD"},  {10, 1, "12:00:00", " 12:00:00 "}, {-5, 1, "12:00", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "/" << c.align << " " << c.text);
    // Drops the previous case's frame, which would otherwise satisfy the wait for one frame.
    unit->clear();
    ASSERT_TRUE(open(READER_TYPE_DISPLAY_GTXC, 0, c.width, c.align));
    EXPECT_EQ(r->seclevel, c.align) << "the alignment is kept from creation";
    show(r, c.text);
    ASSERT_TRUE(testkit::wait_for([&] { return unit->frames().size() == 1; }, 2000));
    auto f = unit->frames()[0];
    EXPECT_TRUE(f.gtxc);
    EXPECT_TRUE(f.checksum_ok);
    EXPECT_EQ(f.text, c.field);
    // The framing takes 13 bytes around the field, so width 8 gives 21 bytes and the empty field
    // 13.
    EXPECT_EQ(f.bytes.size(), c.field.size() + 13);
  }
  // A width beyond what the buffer holds is clamped.
  unit->clear();
  ASSERT_TRUE(open(READER_TYPE_DISPLAY_GTXC, 0, 100000, 0));
  show(r, "W");
  ASSERT_TRUE(testkit::wait_for([&] { return unit->frames().size() == 1; }, 3000));
  // The whole frame, not just the field, is held to the buffer's size.
  EXPECT_EQ(unit->frames()[0].bytes.size(), size_t(QUELT_BUFFER_SIZE));
}

// Type 0x403 contains both display masks, so one write gives two frames in table order. Only the
// GTXC one is padded: 4 characters in width 6 leave one space on each side.
TEST_F(DisplayUnit, BothFramingsWriteBoth) {
  ASSERT_TRUE(open(0x403, 0, 6, 1));
  show(r, "9:41");
  ASSERT_TRUE(testkit::wait_for([&] { return unit->frames().size() == 2; }, 2000));
  auto f = unit->frames();
  EXPECT_FALSE(f[0].gtxc);
  EXPECT_EQ(f[0].text, "9:41");
  EXPECT_TRUE(f[1].gtxc);
  EXPECT_EQ(f[1].text, " 9:41 ");
  // Nothing else is ever sent to a display.
  quelt_poll(r);
  // Neither display family has a poll or statistics entry, so the frame count must stay at 2.
  quelt_get_stats(r);
  EXPECT_EQ(unit->frames().size(), 2u);
  EXPECT_EQ(unit->junk(), 0u);
}

// The first row of the type table that matches gives the speed.
TEST_F(DisplayUnit, LineSpeedsByType) {
  // Only the speed and the creation message are checked, so a simulated display can stand in for
  // the fingerprint types too. Type 0x2FF contains several barcode masks and must take the first
  // of them, at 38400.
  struct Case {
    int32_t type;
    int baud;
    const char* kmsg;
  } cases[] = {
      {0x111, 19200, "Type: Virdi UFOM Fingerprint Port:0"},
      {0x141, 9600, "Type: Holtek Fingerprint Port:0"},
      {0x2FF, 38400, "Type:  Barcode 38400  Port:0"},
      {0x210, 9600, "Type:  Barcode 9600 Stock Port:0"},
      {0x202, 9600, "Type:  Barcode 9600  Port:0"},
      {0x208, 38400, "Type:  Barcode 38400 Stock  Port:0"},
      {0x240, 38400, "Type: Barcode 38400  Port:0"},
      {0x401, 9600, "Init Display 4 Type: PolyComp Display Static Port:0"},
      {0x402, 9600, "Init Display 4 Type: PolyComp Display GTXC Port:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << c.type);
    unit = std::make_unique<Display>("/dev/ttyS0");
    // Has to exist before open(), because the line is logged during creation.
    testkit::LogCapture log;
    ASSERT_TRUE(open(c.type));
    EXPECT_EQ(unit->baud(), c.baud);
    EXPECT_TRUE(log.contains(c.kmsg));
  }
}
