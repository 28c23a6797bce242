// What the terminal sees when an enrolment step fails: it takes enrollmode
// 0 with ferr above 0 as a failed enrolment and waits on everything else,
// so every fault must end the enrolment visibly in the step it hit.
#include <functional>

#include "family_fixture.h"
#include "gtm5.h"
#include "virdi.h"

using simreader::Bytes;
using simreader::Gtm5;
using simreader::Virdi;

namespace {

// One way to break an enrolment, with the step it hits and the ferr it must leave.
template <typename Unit>
struct Row {
  const char* fault;
  // Must be a mode the machine stays in long enough to be seen between polls; a row whose mode is
  // missed fails on the armed check.
  int arm_at;  // the fault is set once the machine reaches this mode (0: before the start)
  std::function<void(Unit&)> arm;
  int32_t ferr;
};

// Runs the same sequence for each driver's table: create a unit, start an enrolment, bring in the
// fault at the given mode, and poll until the enrolment ends.
template <typename Unit>
class EnrollFaults : public qtest::QueltFamily<Unit> {
 protected:
  void run(const std::vector<Row<Unit>>& p_rows, int32_t p_type, const std::function<void(Unit&)>& p_finger) {
    for (const auto& row : p_rows) {
      SCOPED_TRACE(testing::Message() << "mode " << row.arm_at << ": " << row.fault);
      // A new device for each row, so a fault that was set but not used up cannot reach the next
      // one. The finger is placed before the unit is opened.
      this->unit = std::make_unique<Unit>("/dev/ttyS0");
      p_finger(*this->unit);
      ASSERT_TRUE(this->open(p_type));
      // Without a version the front would not pass the enrolment on, enrollmode would stay 0 and
      // the loop below would take that for an ended enrolment.
      ASSERT_NE(this->r->firmvermajor, 0);
      bool armed = false;
      // Set after open() so that creation's own exchanges do not use up the fault, and before the
      // start, whose first command it is meant for.
      if (row.arm_at == 0) {
        row.arm(*this->unit);
        armed = true;
      }
      quelt_set_enroll_mode(this->r, 31);
      // The last argument is run along with the polling and sets the fault when the wanted mode
      // shows up. The 3000 limit turns an enrolment that hangs into a failed row.
      bool ended = this->poll_until([&] { return this->r->enrollmode == 0; }, 3000, [&] {
        // The machine may stay in one mode over several polls; armed keeps the fault from being
        // set twice, which could upset a later command as well.
        if (!armed && this->r->enrollmode == row.arm_at) {
          row.arm(*this->unit);
          armed = true;
        }
      });
      // If the mode was not reached, the enrolment ended for some other reason and the row proves
      // nothing.
      EXPECT_TRUE(armed);
      ASSERT_TRUE(ended) << "the terminal would wait for its own time-out";
      EXPECT_EQ(this->r->ferr, row.ferr);
      // No template length may be left behind that the caller could take for a finished enrolment.
      EXPECT_EQ(this->r->fplen, 0);
    }
  }
};

using VirdiEnrollFaults = EnrollFaults<Virdi>;
using Gtm5EnrollFaults = EnrollFaults<Gtm5>;

// Overwrites the first byte of a reply, so the reply must not be empty.
void bad_start(Bytes& b) { b[0] = 0x03; }

}  // namespace

// A status of -1 makes the device stay silent; other values are sent as its reply. Silence and a
// malformed reply must both end as FERR_COMMS, while a status such as 9 to the first capture has
// its own error, here FERR_DB_FULL.
TEST_F(VirdiEnrollFaults, EveryFaultEndsTheEnrolmentVisibly) {
  std::vector<Row<Virdi>> rows = {
      {"auto-sensing off unanswered", 0, [](Virdi& u) { u.next_status(VIRDI_CMD_SETTING, -1); }, FERR_COMMS},
      {"auto-sensing off malformed", 0, [](Virdi& u) { u.mangle_next(bad_start); }, FERR_COMMS},
      {"first capture unanswered", 14, [](Virdi& u) { u.next_status('P', -1); }, FERR_COMMS},
      {"first capture malformed", 14, [](Virdi& u) { u.mangle_next(bad_start); }, FERR_COMMS},
      {"first capture: unit full", 14, [](Virdi& u) { u.next_status('P', 9); }, FERR_DB_FULL},
      {"second capture unanswered", 18, [](Virdi& u) { u.next_status('Q', -1); }, FERR_COMMS},
      {"second capture malformed", 18, [](Virdi& u) { u.mangle_next(bad_start); }, FERR_COMMS},
      {"second capture: user absent", 18, [](Virdi& u) { u.next_status('Q', 6); }, FERR_USER_ABSENT},
      {"second capture: repeat", 18, [](Virdi& u) { u.next_status('Q', 42); }, FERR_REPEAT},
      {"download unanswered", 21, [](Virdi& u) { u.next_status('s', -1); }, FERR_COMMS},
      {"download malformed", 21, [](Virdi& u) { u.mangle_next(bad_start); }, FERR_COMMS},
      {"download: unknown user", 21, [](Virdi& u) { u.next_status('s', 10); }, FERR_USER_ABSENT},
      {"download: other status", 21, [](Virdi& u) { u.next_status('s', 3); }, FERR_UNKNOWN},
  };
  run(rows, READER_TYPE_VIRDI | READER_MODE_IDENTIFY,
      [](Virdi& u) { u.place_finger(simreader::Fs83::print(8, 200)); });
}

// The modes repeat every 8 steps for the three samples: press at 3, 11 and 19, capture at 5, 13
// and 21, sample at 7, 15 and 23. The lifts are at 9 and 17, and the template is read at 25.
TEST_F(Gtm5EnrollFaults, EveryFaultEndsTheEnrolmentVisibly) {
  // A code of 0 stands for no answer at all, which is why those rows expect FERR_COMMS.
  auto nack = [](uint16_t p_cmd, uint32_t p_code) {
    // Captures by copy because the returned function is stored in the row and runs long after
    // p_cmd and p_code are gone.
    return [=](Gtm5& u) { u.next_nack(p_cmd, p_code); };
  };
  // The same code can give different errors depending on the step: 0x1003 is FERR_REFUSED at the
  // start but FERR_UNKNOWN when the template is read.
  std::vector<Row<Gtm5>> rows = {
      {"start: unit full", 0, nack(GTM5_CMD_ENROLL_START, 0x1009), FERR_DB_FULL},
      {"start: id not valid", 0, nack(GTM5_CMD_ENROLL_START, 0x1003), FERR_REFUSED},
      {"start: other code", 0, nack(GTM5_CMD_ENROLL_START, 0x1234), FERR_UNKNOWN},
      {"start unanswered", 0, nack(GTM5_CMD_ENROLL_START, 0), FERR_COMMS},
      {"first press unanswered", 3, nack(GTM5_CMD_PRESSED, 0), FERR_COMMS},
      {"first press damaged", 3, [](Gtm5& u) { u.corrupt_next(); }, FERR_COMMS},
      {"second press unanswered", 11, nack(GTM5_CMD_PRESSED, 0), FERR_COMMS},
      {"third press unanswered", 19, nack(GTM5_CMD_PRESSED, 0), FERR_COMMS},
      {"first capture: bad image", 5, nack(GTM5_CMD_CAPTURE, 0x100C), FERR_BAD_IMAGE},
      {"first capture: other code", 5, nack(GTM5_CMD_CAPTURE, 0x1234), FERR_UNKNOWN},
      {"first capture unanswered", 5, nack(GTM5_CMD_CAPTURE, 0), FERR_COMMS},
      {"second capture unanswered", 13, nack(GTM5_CMD_CAPTURE, 0), FERR_COMMS},
      {"third capture: bad image", 21, nack(GTM5_CMD_CAPTURE, 0x100C), FERR_BAD_IMAGE},
      {"first sample failed", 7, nack(GTM5_CMD_ENROLL1, 0x100D), FERR_UNKNOWN},
      {"second sample: bad image", 15, nack(GTM5_CMD_ENROLL2, 0x100C), FERR_BAD_IMAGE},
      {"third sample unanswered", 23, nack(GTM5_CMD_ENROLL3, 0), FERR_COMMS},
      {"lift after the first unanswered", 9, nack(GTM5_CMD_PRESSED, 0), FERR_COMMS},
      {"lift after the second unanswered", 17, nack(GTM5_CMD_PRESSED, 0), FERR_COMMS},
      {"template read refused", 25, nack(GTM5_CMD_READ, 0x1003), FERR_UNKNOWN},
      {"template read unanswered", 25, nack(GTM5_CMD_READ, 0), FERR_COMMS},
      {"template packet damaged", 25, [](Gtm5& u) { u.corrupt_next_data(); }, FERR_COMMS},
  };
  run(rows, READER_TYPE_GTM5 | READER_MODE_IDENTIFY, [](Gtm5& u) {
    u.place_finger(Gtm5::print(8));
    // The later rows lie beyond a lift and a new press (9 then 11, 17 then 19), so a finger that
    // simply stayed down would not get there.
    u.set_cooperative(true);
  });
}
