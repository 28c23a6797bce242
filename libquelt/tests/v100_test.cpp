// The V100 layer against the simulated unit: results of an exchange in each
// usage, and line faults the serial transport rides out.
#include <cstring>

#include "lumidigm_fixture.h"

using ltest::Lumidigm;
using ltest::LumiPorts;
using ltest::LumiSerial;

TEST_P(LumiPorts, SetsTheResultOfEachExchange) {
  ASSERT_TRUE(open());
  struct Case {
    const char* what;
    std::function<void(Lumidigm&)> fault;
    uint32_t usage;
    int32_t error;
    int only;  // 0 both ports, 1 serial only, 2 USB only (a serial reply fills whole blocks)
  } cases[] = {
      {"answered", [](Lumidigm&) {}, V100_SEND_RECV, V100_TX_OK, 0},
      {"sent only", [](Lumidigm&) {}, V100_SEND, V100_TX_OK, 0},
      {"reply for another command", [](Lumidigm& u) { u.error_reply(CMD_GET_GPIO, 0x9A); }, V100_SEND_RECV, V100_TX_WRONG_REPLY, 0},
      {"reply without a header", [](Lumidigm& u) { u.mangle_reply(CMD_GET_GPIO, [](simreader::Bytes& b) { b.resize(8); }); }, V100_SEND_RECV, V100_TX_COMM_FAILED, 2},
      {"reply broken off", [](Lumidigm& u) { u.cancel_reply(CMD_GET_GPIO); }, V100_SEND_RECV, V100_TX_COMM_FAILED, 0},
      {"never announced", [](Lumidigm& u) { u.no_reply(CMD_GET_GPIO); }, V100_SEND_RECV, V100_TX_NO_REPLY, 1},
      {"announcement unanswered twice", [](Lumidigm& u) { u.refuse_announce(2); }, V100_SEND, V100_TX_COMM_FAILED, 1},
      {"announcement unanswered once", [](Lumidigm& u) { u.refuse_announce(1); }, V100_SEND_RECV, V100_TX_COMM_FAILED, 1},
      {"cancelled at once", [](Lumidigm& u) { u.cancel_announce(1); }, V100_SEND_RECV, V100_TX_COMM_FAILED, 1},
  };
  for (const auto& c : cases) {
    // Faults that exist on one transport only are skipped before they are armed; otherwise they
    // would stay pending and hit a later case.
    if ((c.only == 1 && port == READER_PORT_USB) || (c.only == 2 && port != READER_PORT_USB)) continue;
    SCOPED_TRACE(c.what);
    c.fault(*unit);
    v100_cmd_get_gpio(r, c.usage);
    EXPECT_EQ(r->error, c.error);
    // After a request that was only sent, the reply may still be due. It is collected here and any
    // remainder dropped by the cancel, so that the next case does not read it as its own.
    if (c.usage == V100_SEND) v100_cmd_get_gpio(r, V100_RECV);
    v100_cancel_incoming(r);
  }
  // The null pointer is no sign of failure here; only r->error tells the two apart.
  EXPECT_EQ(v100_get_image(r, V100_SEND), nullptr);
  EXPECT_EQ(r->error, V100_TX_OK) << "an image request sent alone allocates nothing";
}

TEST_P(LumiPorts, CopiesNoMoreThanArrivedOrFits) {
  ASSERT_TRUE(open());
  // An op status whose stated length runs past the reply.
  unit->mangle_reply(CMD_GET_OP_STATUS, [](simreader::Bytes& b) {
    // The length bytes are raised far beyond the 20 bytes that the reply is then cut to.
    b[8] = 0xFF;
    b[9] = 0xFF;
    b[10] = 0xFF;
    b.resize(12 + 8);
  });
  // Starting from 77 shows that missing words are really set to zero and not just left untouched.
  r->statusparam = r->statusacq = 77;
  v100_get_op_status(r, V100_SEND_RECV);
  EXPECT_EQ(r->error, V100_TX_OK);
  if (port == READER_PORT_USB) {
    // (On the serial line the block's padding arrives as bytes.)
    EXPECT_EQ(r->statusparam, 0u) << "words that did not arrive read as zero";
    EXPECT_EQ(r->statusacq, 0u);
  }
  // A user record longer than fp can hold is refused whole.
  simreader::Bytes big = Lumidigm::user_record(99, Lumidigm::make_template(9, 7000));
  unit->add_user(99, Lumidigm::make_template(9, 7000));
  // On success the call returns the user's id, so the negative result cannot be mistaken for one.
  EXPECT_EQ(quelt_get_finger(r, 99), -2);
  EXPECT_EQ(r->ferr, FERR_COMMS);
}

TEST_F(LumiSerial, RidesOutFaultsOnTheLine) {
  ASSERT_TRUE(open());
  simreader::Bytes tmpl = Lumidigm::make_template(4, 1500);  // a reply of several frames
  unit->add_user(61, tmpl);
  // The expected bytes are the whole user record, not just the template, because that is what
  // lands in fp.
  simreader::Bytes expect = Lumidigm::user_record(61, tmpl);
  struct Case {
    const char* what;
    std::function<void(Lumidigm&)> fault;
  } cases[] = {
      {"request frame refused once", [](Lumidigm& u) { u.nak_frame(1); }},
      {"reply frame with a bad CRC", [](Lumidigm& u) { u.bad_crc_frame(2); }},
      {"reply frame sent twice", [](Lumidigm& u) { u.repeat_frame(1); }},
      {"end of request not acknowledged", [](Lumidigm& u) { u.lose_eot_ack(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.fault(*unit);
    // Each case downloads the same record, so without clearing fp the bytes of the previous case
    // would satisfy the comparison.
    std::memset(r->fp, 0, sizeof r->fp);
    ASSERT_EQ(quelt_get_finger(r, 61), 61);
    // The length is asserted first, so the comparison below covers only bytes this reply is said
    // to have delivered.
    ASSERT_EQ(r->fplen, int32_t(expect.size()));
    EXPECT_EQ(0, std::memcmp(r->fp, expect.data(), expect.size()));
  }
}

// Bool() supplies false and true, so each LumiPorts test runs twice, once per kind of port. The
// LumiSerial test is a plain TEST_F and is not multiplied.
INSTANTIATE_TEST_SUITE_P(Ports, LumiPorts, ::testing::Bool(), ltest::port_name);
