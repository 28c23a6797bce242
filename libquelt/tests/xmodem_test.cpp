// The XMODEM transport byte for byte, with the test playing the unit on a
// raw pty: frames as they go out, every result code with what is written
// before it, and what the receiver stores.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "comport.h"
#include "libquelt.h"
#include "testkit/testkit.h"
#include "v100.h"
#include "xmodem.h"

namespace {

using Str = std::string;

// The side with a packet to send opens with these two NAKs, and the other side answers C for CRC
// frames or a single NAK for checksum frames.
const Str kNakNak = "\x15\x15";

// CRC-16 with polynomial 0x1021 and start value 0, highest bit first. It is worked out here bit by
// bit, so the expected frames do not lean on xmodem_crc16_ccitt, which is itself under test.
uint16_t crc_bitwise(const Str& p_data) {
  uint16_t crc = 0;
  for (unsigned char c : p_data) {
    crc ^= uint16_t(c << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

// A frame as the unit sends it: block number, data padded to the size, CRC.
Str frame(uint8_t p_block, const Str& p_data, size_t p_size = 128, bool p_bad_crc = false) {
  Str area = p_data;
  // The 0x1A marks where short data ends: "xy" becomes 78 79 1A and 125 zeros. Data that fills the
  // block exactly gets no marker, and p_data must not be longer than p_size.
  if (area.size() < p_size) {
    area += '\x1A';
    area.resize(p_size, '\0');
  }
  uint16_t c = crc_bitwise(area);
  if (p_bad_crc) c ^= 1;
  Str f(1, p_size == 1024 ? '\x02' : '\x01');
  f += char(p_block);
  // The complement lets the receiver check the block number: block 1 is followed by 0xFE.
  f += char(~p_block);
  f += area;
  // The CRC goes high byte first. Three header bytes, 128 of data and two of CRC make the 133 that
  // the scripts wait for.
  f += char(c >> 8);
  f += char(c & 0xFF);
  return f;
}

class XmodemLine : public ::testing::Test {
 protected:
  void SetUp() override {
    quelt_set_time_scale(0.05);
    xmodem_set_min_window_ms(300);
    pty = std::make_unique<testkit::Pty>("/dev/ttyS1");
    com_set_baud_rate(1, 115200);
    // calloc starts the record with every count and flag at zero; TearDown releases it with free
    // to match.
    r = static_cast<fp_reader*>(std::calloc(1, sizeof(fp_reader)));
    r->type = READER_TYPE_LUMIDIGM;
    r->com_port = 1;
    r->com_handle = com_init(1);
    ASSERT_GE(r->com_handle, 0);
  }
  void TearDown() override {
    // A script may still be using the pty, and destroying a joinable std::thread ends the program.
    // Tests that joined the peer themselves pass straight through.
    if (peer.joinable()) peer.join();
    com_close(1);
    std::free(r);
  }
  // The unit's side runs on its own thread while the call under test runs.
  void play(std::function<void(testkit::Pty&)> p_script) {
    // The script is copied into the thread, but what it captured by reference is not, so a test
    // joins before it reads those variables. The peer must also be joined before the next play, as
    // assigning over a running thread terminates.
    peer = std::thread([this, p_script] { p_script(*pty); });
  }
  Str wait_for(size_t p_n, int p_ms = 2000) { return pty->read(p_ms, p_n); }

  testkit::TempRoot root;
  std::unique_ptr<testkit::Pty> pty;
  fp_reader* r = nullptr;
  std::thread peer;
};

}  // namespace

TEST(Crc16, MatchesTheStandardCheckValue) {
  const unsigned char text[] = "123456789";
  EXPECT_EQ(xmodem_crc16_ccitt(text, 9), 0x31C3);
  unsigned char block[130];
  for (int i = 0; i < 128; ++i) block[i] = static_cast<unsigned char>(i * 7);
  // A block followed by its own CRC, high byte first, leaves a remainder of zero. Flipping one
  // data bit has to turn that 0 into 0xFFFFFFFF.
  uint16_t c = xmodem_crc16_ccitt(block, 128);
  block[128] = static_cast<unsigned char>(c >> 8);
  block[129] = static_cast<unsigned char>(c);
  EXPECT_EQ(xmodem_crc_check(block, 130), 0u);
  block[5] ^= 1;
  EXPECT_EQ(xmodem_crc_check(block, 130), 0xFFFFFFFFu);
}

TEST_F(XmodemLine, SendsAGpioRequestAsOneFrame) {
  Str got_frame;
  play([&](testkit::Pty& p) {
    if (wait_for(2) != kNakNak) return;
    p.write("C");
    got_frame = wait_for(133);
    p.write("\x06");
    // The send counts as done only once the EOT is acknowledged too; acknowledging the block is
    // not enough.
    if (wait_for(1) == "\x04") p.write("\x06");
  });
  v100_cmd_get_gpio(r, V100_SEND);
  EXPECT_EQ(r->error, V100_TX_OK);
  peer.join();
  // A request without payload is 14 bytes: the 0D 56 mark, the command in little-endian order,
  // then zeros for argument, length and the two closing bytes.
  Str packet("\x0D\x56\x63", 3);
  packet.resize(14, '\0');
  EXPECT_EQ(got_frame, frame(1, packet)) << "the 14 bytes, 0x1A, 113 zeros and the CRC";
}

TEST_F(XmodemLine, PadsAWholeNumberOfBlocksWithAPaddingBlock) {
  Str packet;
  // Every byte value occurs once, so the line must also carry control characters unchanged. Both
  // blocks are full and have no room for 0x1A, hence the third frame that holds padding alone.
  for (int i = 0; i < 256; ++i) packet += char(i);
  Str frames;
  play([&](testkit::Pty& p) {
    if (wait_for(2) != kNakNak) return;
    p.write("C");
    for (int i = 0; i < 3; ++i) {
      frames += wait_for(133);
      p.write("\x06");
    }
    if (wait_for(1) == "\x04") p.write("\x06");
  });
  EXPECT_EQ(xmodem_send(r, reinterpret_cast<const unsigned char*>(packet.data()), 256), 0);
  peer.join();
  EXPECT_EQ(frames, frame(1, packet.substr(0, 128)) + frame(2, packet.substr(128)) + frame(3, ""));
}

TEST_F(XmodemLine, UsesTheChecksumWhenAskedWithNak) {
  Str got;
  play([&](testkit::Pty& p) {
    if (wait_for(2) != kNakNak) return;
    p.write("\x15");
    // One checksum byte replaces the two of the CRC, so the frame is 132 bytes and the sum sits at
    // index 131. Here it is 1 + 2 + 3 + 0x1A = 0x20, as the zeros add nothing.
    got = wait_for(132);
    p.write("\x06");
    if (wait_for(1) == "\x04") p.write("\x06");
  });
  const unsigned char packet[3] = {1, 2, 3};
  EXPECT_EQ(xmodem_send(r, packet, 3), 0);
  peer.join();
  ASSERT_EQ(got.size(), 132u);
  unsigned sum = 1 + 2 + 3 + 0x1A;
  EXPECT_EQ(uint8_t(got[131]), uint8_t(sum));
}

TEST_F(XmodemLine, EndsEachSendWithItsResult) {
  struct Case {
    const char* what;
    std::function<Str(testkit::Pty&)> unit;  // returns what the terminal wrote at the end
    int32_t result;
    Str written;
  } cases[] = {
      {"cancelled at the start", [&](testkit::Pty& p) { wait_for(2); p.write("\x18"); return wait_for(1); }, -1, "\x06"},
      {"never started", [&](testkit::Pty&) { wait_for(2); return wait_for(3, 3000); }, -3, "\x18\x18\x18"},
      {"cancelled during the blocks", [&](testkit::Pty& p) { wait_for(2); p.write("C"); wait_for(133); p.write("\x18"); return wait_for(1); }, -5, "\x06"},
      {"odd block answer", [&](testkit::Pty& p) { wait_for(2); p.write("C"); wait_for(133); p.write("x"); return wait_for(1, 200); }, -6, ""},
      {"no block answer", [&](testkit::Pty& p) { wait_for(2); p.write("C"); wait_for(133); return wait_for(3, 3000); }, -7, "\x18\x18\x18"},
      {"eleven NAKs for one frame", [&](testkit::Pty& p) {
         wait_for(2); p.write("C");
         Str first = wait_for(133);
         // The first frame and ten identical repeats are allowed. The eleventh NAK makes the
         // terminal give up with three CANs, the same ending as for silence.
         for (int i = 0; i < 10; ++i) {
           p.write("\x15");
           if (wait_for(133) != first) return Str("different frame");
         }
         p.write("\x15");
         return wait_for(3, 3000); }, -7, "\x18\x18\x18"},
      {"EOT never acknowledged", [&](testkit::Pty& p) {
         wait_for(2); p.write("C"); wait_for(133); p.write("\x06");
         // With its block acknowledged the terminal has only the EOT left to repeat. It ends after
         // ten of them with -4 and sends no CAN.
         return wait_for(10, 5000); }, -4, Str(10, '\x04')},
  };
  const unsigned char packet[14] = {0x0D, 0x56, 0x63};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Str written;
    play([&](testkit::Pty& p) { written = c.unit(p); });
    EXPECT_EQ(xmodem_send(r, packet, 14), c.result);
    peer.join();
    EXPECT_EQ(written, c.written);
    // All cases share one pty, so leftovers of this one are read away before the next script
    // starts.
    pty->read(50);
  }
}

TEST_F(XmodemLine, ReceivesAndStoresWholeBlocks) {
  Str area(128, 'a'), big(1024, 'b');
  struct Case {
    const char* what;
    Str announce;
    std::vector<Str> frames;  // each answered by the terminal before the next
    // The first character is the C that answers the announcement; after it come ACK, NAK or three
    // CANs. A repeated frame is acknowledged but not stored again, which is why its row still
    // expects 128.
    Str answers;              // what the terminal wrote for the frames
    int32_t result, stored;
  } cases[] = {
      {"one read", kNakNak, {frame(1, area), "\x04"}, "C\x06\x06", 0, 128},
      {"STX frame", kNakNak, {frame(1, big, 1024), frame(2, area), "\x04"}, "C\x06\x06\x06", 0, 1152},
      {"repeated frame", kNakNak, {frame(1, area), frame(1, area), "\x04"}, "C\x06\x06\x06", 0, 128},
      {"bad complement", kNakNak, {frame(1, area).replace(2, 1, "\x00", 1), frame(1, area), "\x04"}, "C\x15\x06\x06", 0, 128},
      {"bad CRC", kNakNak, {frame(1, area, 128, true), frame(1, area), "\x04"}, "C\x15\x06\x06", 0, 128},
      {"out of sequence", kNakNak, {frame(1, area), frame(3, area)}, "C\x06\x18\x18\x18", -13, 128},
      {"cancelled", kNakNak, {frame(1, area), "\x18"}, "C\x06\x06", -11, 128},
      {"garbage where a block starts", kNakNak, {"\x33"}, "C\x18\x18\x18", -13, 0},
      {"lone other byte", "\x41", {}, "", -9, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Str answers;
    play([&](testkit::Pty& p) {
      p.write(c.announce);
      if (c.announce == kNakNak) answers += wait_for(1);
      for (const auto& f : c.frames) {
        p.write(f);
        // A lone control or garbage byte may be answered by one ACK or by three CANs, so up to
        // three are asked for with a short wait. A whole frame is given longer, but only its first
        // answer byte is taken here.
        answers += wait_for(f == "\x18" || f == "\x04" || f == "\x33" ? 3 : 1, f.size() > 1 ? 1500 : 300);
      }
      // Picks up the rest of an answer, such as the second and third CAN after the frame that is
      // out of sequence.
      answers += pty->read(100);
    });
    unsigned char buf[QUELT_BUFFER_SIZE];
    EXPECT_EQ(xmodem_recv(r, 1, buf), c.result);
    peer.join();
    // The same record serves every row, so a 0 expected after rows that stored 128 also shows that
    // the count starts afresh.
    EXPECT_EQ(r->bufferplace, c.stored);
    EXPECT_EQ(answers, c.answers);
  }
}

TEST_F(XmodemLine, TakesTheAnnouncementInTwoReads) {
  play([&](testkit::Pty& p) {
    p.write("\x15");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // A single NAK followed by a pause has to be held as half an announcement, unlike the lone
    // 0x41 above, which ends in -9.
    p.write("\x15");
    if (wait_for(1) != "C") return;
    p.write(frame(1, "xy"));
    wait_for(1);
    p.write("\x04");
    wait_for(1);
  });
  unsigned char buf[QUELT_BUFFER_SIZE];
  EXPECT_EQ(xmodem_recv(r, 1, buf), 0);
  // The count covers the whole block with its padding; cutting the data to length is left to the
  // packet layer.
  EXPECT_EQ(r->bufferplace, 128);
  EXPECT_EQ(buf[0], 'x');
}

TEST_F(XmodemLine, CancelsAReplyThatWouldNotFit) {
  Str area(128, 'z');
  Str answers;
  play([&](testkit::Pty& p) {
    p.write(kNakNak);
    answers += wait_for(1);
    p.write(frame(1, area));
    answers += wait_for(1);
    p.write(frame(2, area));
    answers += wait_for(3);
  });
  // Room for one block of 128 but not for a second, which would reach 256. The refusal must come
  // before anything of frame 2 is stored.
  unsigned char buf[200];
  EXPECT_EQ(xmodem_recv_into(r, 1, buf, 200), -13);
  peer.join();
  EXPECT_EQ(answers, "C\x06\x18\x18\x18");
  EXPECT_EQ(r->bufferplace, 128) << "nothing beyond the buffer";
}

TEST_F(XmodemLine, LeavesTheUsbPortAloneWhenDraining) {
  r->com_port = READER_PORT_USB;
  EXPECT_EQ(xmodem_cancel_incoming(r), 0);
  // The serial handle is still open, so a byte wrongly sent to it would show up here.
  EXPECT_EQ(pty->read(50), "");
}
