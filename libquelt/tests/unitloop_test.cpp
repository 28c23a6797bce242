// The faults the family drivers share, through the front against each
// simulated unit: the code the terminal sees, how often a transfer is
// tried, and the log line that names the driver function it came from.
#include <cstring>
#include <string>

#include "family_fixture.h"
#include "fs83.h"
#include "gtm5.h"
#include "platform/log.h"

using simreader::Bytes;
using simreader::Fs83;
using simreader::Gtm5;
using simreader::Virdi;

namespace {

// One log line to look for. Level and function must match exactly, while text may be any part of
// the message.
struct Expected {
  const char* level;  // "E" or "V"
  const char* fn;
  const char* text;   // part of the line
};

// Logs every level for its lifetime.
class VerboseLog {
 public:
  // The old levels are saved by the initialisers before the body raises both to 1. The destructor
  // puts them back, also when a failed ASSERT leaves the test early.
  VerboseLog() : verbose_(gLog_Verbose), error_(gLog_Error) { gLog_Verbose = gLog_Error = 1; }
  ~VerboseLog() {
    gLog_Verbose = verbose_;
    gLog_Error = error_;
  }
  ::testing::AssertionResult has(const Expected& p_line) const {
    for (const auto& l : capture_.lines())
      if (l.level == p_line.level && l.fn == p_line.fn && l.text.find(p_line.text) != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "no " << p_line.level << " line of " << p_line.fn << " with \"" << p_line.text << "\"";
  }

 private:
  int verbose_;
  int error_;
  testkit::LogCapture capture_;
};

constexpr int32_t kFs83 = READER_TYPE_FS83 | READER_MODE_IDENTIFY;
constexpr int32_t kVirdi = READER_TYPE_VIRDI | READER_MODE_IDENTIFY;
constexpr int32_t kGtm5 = READER_TYPE_GTM5 | READER_MODE_IDENTIFY;

class Fs83SharedFaults : public qtest::QueltFamily<Fs83> {
 protected:
  // Fills the record as a template ready for upload. It needs an opened unit, and fplen and fpf
  // must be set along with the bytes because they give the template's length and family.
  void load(const Bytes& p_tmpl) {
    std::memcpy(r->fp, p_tmpl.data(), p_tmpl.size());
    r->fplen = int32_t(p_tmpl.size());
    r->fpf = kFs83;
  }
};
// The classes add nothing, but googletest names a suite after its fixture class, so each family
// gets its own.
class VirdiSharedFaults : public qtest::QueltFamily<Virdi> {};
class Gtm5SharedFaults : public qtest::QueltFamily<Gtm5> {};

}  // namespace

TEST_F(Fs83SharedFaults, TransferFaultsAreTriedAndLoggedByTheirFunction) {
  ASSERT_TRUE(open(kFs83));
  unit->add_user(5, Fs83::print(5));
  const Bytes tmpl = Fs83::print(6, 500);
  auto put = [this] { quelt_put_finger(r, 56, 0); };
  // A status of -1 makes the unit stay silent; other values are the status it answers with. The
  // value tries is both the number of faults armed and the number of requests expected, so a
  // driver that gives up early or tries once more fails the count. The logged numbers are decimal:
  // 0x47 appears as 71 and command 'H' as 72.
  struct Case {
    const char* what;
    uint8_t cmd;
    int status;
    std::function<void()> run;
    int32_t ferr;
    int tries;
    Expected line;
  } cases[] = {
      {"upload checksum", 'U', 0x49, put, FERR_CRC_SENDING, 3,
       {"E", "fs83_put_template", "CRC sending error. crc was"}},
      {"upload silence", 'U', -1, put, FERR_TIMEOUT, 3,
       {"E", "fs83_put_template", "Timeout sending error b \n"}},
      {"upload refused", 'U', 0x47, put, FERR_UNKNOWN, 3,
       {"E", "fs83_put_template", "Unknown sending error 71 "}},
      {"download silence", 'T', -1, [this] { quelt_get_finger(r, 5); }, FERR_TIMEOUT, 3,
       {"E", "fs83_get_user", "Timeout sending error b\n"}},
      {"download refused", 'T', 0x47, [this] { quelt_get_finger(r, 5); }, FERR_UNKNOWN, 3,
       {"E", "fs83_get_user", "Unknown Error 71 b"}},
      {"template checksum", 'T', 0x49, [this] { fs83_get_template(r, 5); }, FERR_CRC_SENDING,
       3, {"E", "fs83_get_template", "CRC sending error \n"}},
      {"delete silence", 'H', -1, [this] { quelt_delete_finger(r, 5, 0, 0); }, FERR_TIMEOUT, 1,
       {"E", "fs83_send_command_imm", "FS83: Immediate Command Timing out. CMD=72. Id=5 "}},
      {"delete silence, receive side", 'H', -1, [this] { quelt_delete_finger(r, 5, 0, 0); },
       FERR_TIMEOUT, 1, {"V", "fs83_read_into_buffer", "fs83_read_into_buffer timed out - timeout was set"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Loaded anew for each case, since the downloads use the same fp and fplen as the uploads.
    load(tmpl);
    unit->clear_requests();
    unit->next_status(c.cmd, c.status, c.tries);
    // A new capture per case keeps a line logged by an earlier case from satisfying this one. The
    // two delete cases cause the same fault and differ only in the line they look for: one from
    // the sending function, one from the receiving one.
    VerboseLog log;
    c.run();
    EXPECT_EQ(r->ferr, c.ferr);
    EXPECT_EQ(unit->count(c.cmd), c.tries);
    EXPECT_TRUE(log.has(c.line));
    // Cleared so that the next case cannot pass on this one's code.
    r->ferr = 0;
  }
}

TEST_F(Fs83SharedFaults, EnrolmentAndSearchFaultsAreLoggedByThePollers) {
  ASSERT_TRUE(open(kFs83));
  unit->place_bad_finger();
  {
    // The block ends this capture before the search begins, so each half is checked against its
    // own lines.
    VerboseLog log;
    ASSERT_TRUE(enroll(40));
    EXPECT_EQ(r->ferr, FERR_BAD_IMAGE);
    EXPECT_TRUE(log.has({"E", "fs83_enroll_poll", "6a. enroll poll mode = 6, error = 66"}));
    EXPECT_TRUE(log.has({"V", "fs83_enroll_poll", "Top of Enroll Poll - enrollmode = 6"}));
  }
  unit->add_user(5, Fs83::print(5));
  unit->place_unknown_finger();
  // The enrolment left FERR_BAD_IMAGE in ferr, so the wait is prepared afresh before a search
  // result is polled for.
  prepare_wait();
  VerboseLog log;
  ASSERT_TRUE(poll_result());
  EXPECT_EQ(r->ferr, FERR_NO_MATCH);
  EXPECT_TRUE(log.has({"V", "fs83_poll", "8b. Error 69 loading user (User is UNKNOWN)"}));
}

TEST_F(VirdiSharedFaults, StoreRefusalsAreTriedThreeTimesWithTheirOwnLine) {
  ASSERT_TRUE(open(kVirdi));
  const Bytes tmpl = Virdi::make_template(5, Fs83::print(4, 300));
  // The log text alone does not decide the result: 9 and 17 give the same line, but only 9 is
  // reported as FERR_DB_FULL.
  struct Case {
    int status;
    int32_t ferr;
    const char* text;
  } cases[] = {
      {1, FERR_UNKNOWN, "Put Template Failed : Flash Open"},
      {3, FERR_UNKNOWN, "Put Template Failed : Register Failed"},
      {9, FERR_DB_FULL, "Put Template Failed : Insufficient Data"},
      {17, FERR_UNKNOWN, "Put Template Failed : Insufficient Data"},
      {22, FERR_UNKNOWN, "Put Template Failed : MASTER COUNT EXCEEDED"},
      {40, FERR_CRC_SENDING, "CRC sending error. crc was"},
      {99, FERR_UNKNOWN, "Unknown sending error 99 "},
      {-1, FERR_TIMEOUT, "Timeout sending error b \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status);
    std::memcpy(r->fp, tmpl.data(), tmpl.size());
    r->fplen = int32_t(tmpl.size());
    r->fpf = kVirdi;
    unit->clear_requests();
    // Three refusals are armed, one for each try, so no try can succeed. Even a full unit is asked
    // three times.
    unit->next_status('q', c.status, 3);
    VerboseLog log;
    quelt_put_finger(r, 5, 0);
    EXPECT_EQ(r->ferr, c.ferr);
    EXPECT_EQ(unit->count('q'), 3);
    EXPECT_TRUE(log.has({"E", "virdi_put_template", c.text}));
    r->ferr = 0;
  }
}

TEST_F(VirdiSharedFaults, ASilentReadIsLoggedOnBothSides) {
  ASSERT_TRUE(open(kVirdi));
  unit->next_status('s', -1, 3);
  VerboseLog log;
  quelt_get_finger(r, 5);
  EXPECT_EQ(r->ferr, FERR_TIMEOUT);
  EXPECT_EQ(unit->count('s'), 3);
  // One silence leaves a line at three levels of the call: the read, the command and the download.
  // CMD=115 is 's'. Unlike the FS83 driver, which logs its read timeout as "V", this one logs it
  // as "E".
  EXPECT_TRUE(log.has({"E", "virdi_read_into_buffer", "virdi_read_into_buffer timed out - timeout was set"}));
  EXPECT_TRUE(log.has({"E", "virdi_send_command_imm", "Virdi: Immediate Command Timing out. CMD=115. Id=5 "}));
  EXPECT_TRUE(log.has({"E", "virdi_get_user", "Timeout sending error b\n"}));
}

TEST_F(Gtm5SharedFaults, ASilentUnitIsLoggedOnBothSides) {
  ASSERT_TRUE(open(kGtm5));
  // With 0 as the code the delete ends in a timeout, as the expected lines show. The terminal
  // nevertheless sees FERR_DELETE_FAILED, not FERR_TIMEOUT.
  unit->next_nack(GTM5_CMD_DELETE, 0);
  VerboseLog log;
  quelt_delete_finger(r, 7, 0, 0);
  EXPECT_EQ(r->ferr, FERR_DELETE_FAILED);
  EXPECT_TRUE(log.has({"E", "gtm5_read_into_buffer", "gtm5_read_into_buffer timed out - timeout was set"}));
  EXPECT_TRUE(log.has({"E", "gtm5_send_packet_imm", "GTM5: Immediate Command Timing out. CMD=64. Id=7 "}));
}
