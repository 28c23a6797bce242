// A simulated Virdi unit through the front: opening, identify reports under
// auto-sensing, the fixed repeat window, enrolment, templates and deletes.
#include <poll.h>

#include <cstring>

#include "family_fixture.h"
#include "platform/tools.h"
#include "virdi.h"

using simreader::Bytes;
using simreader::Fs83;
using simreader::Virdi;

namespace {

constexpr int32_t kType = READER_TYPE_VIRDI | READER_MODE_IDENTIFY;

Bytes print(int p_seed) { return Fs83::print(p_seed, 300); }

class VirdiUnit : public qtest::QueltFamily<Virdi> {};

}  // namespace

TEST_F(VirdiUnit, OpeningAsksTheVersionAndSetsAutoSensing) {
  unit->set_version(4, 12);
  ASSERT_TRUE(open(kType));
  EXPECT_EQ(unit->baud(), 19200);
  EXPECT_EQ(r->firmvermajor, 4);
  EXPECT_EQ(r->firmverminor, 12);
  EXPECT_EQ(r->autosense, 1);
  auto reqs = unit->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].cmd, VIRDI_CMD_VERSION);
  EXPECT_EQ(reqs[0].param1, 0);
  EXPECT_TRUE(reqs[0].checksum_ok);
  EXPECT_EQ(reqs[1].cmd, VIRDI_CMD_SETTING);
  EXPECT_EQ(reqs[1].param1, 29);
  EXPECT_EQ(reqs[1].param2, 1);
  EXPECT_EQ(reqs[2].param1, 0);
  EXPECT_EQ(reqs[2].param2, 0);
  EXPECT_EQ(unit->setting(29), 1);
  EXPECT_EQ(unit->setting(0), 0);
}

TEST_F(VirdiUnit, ASilentUnitIsAskedOnlyForItsVersion) {
  unit->set_silent(true);
  ASSERT_TRUE(open(kType));
  EXPECT_EQ(r->firmvermajor, 0);
  EXPECT_EQ(r->ferr, FERR_TIMEOUT);
  EXPECT_EQ(unit->requests().size(), 1u) << "no settings for a unit that is not there";
  for (int i = 0; i < 5; ++i) quelt_poll(r);
  quelt_get_finger(r, 5);
  EXPECT_EQ(unit->requests().size(), 1u);
}

TEST_F(VirdiUnit, AFingerIsReportedUnasked) {
  unit->add_user(812, print(1));
  ASSERT_TRUE(open(kType));
  unit->clear_requests();
  prepare_wait();
  EXPECT_FALSE(poll_result(50)) << "nothing while no finger lies on the sensor";
  unit->place_user_finger(812);
  ASSERT_TRUE(poll_result());
  EXPECT_EQ(r->fnew, 812);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_TRUE(unit->requests().empty()) << "the poller sends nothing";

  // A report in two pieces is joined and taken once.
  r->lastcard = 0;
  prepare_wait();
  unit->split_next({12, 8}, 80);
  unit->report(0, 812);
  ASSERT_TRUE(poll_result());
  EXPECT_EQ(r->fnew, 812);
  prepare_wait();
  EXPECT_FALSE(poll_result(100));
}

// Each status of an identify report, and a report that is not one.
TEST_F(VirdiUnit, ReportStatusesBecomeResults) {
  struct Case {
    int status;
    bool bad_start;
    int32_t ferr;
    int32_t pollmode;  // after the report
  } cases[] = {
      {27, false, FERR_NO_MATCH, 0},     {11, false, FERR_READER_EMPTY, 3},
      {99, false, FERR_NO_MATCH, 0},     {0, true, FERR_COMMS, 0},
  };
  ASSERT_TRUE(open(kType));
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status << (c.bad_start ? " bad start" : ""));
    prepare_wait();
    if (c.bad_start) unit->mangle_next([](Bytes& b) { b[0] = 0x03; });
    unit->report(c.status, 812);
    ASSERT_TRUE(poll_result());
    EXPECT_EQ(r->ferr, c.ferr);
    EXPECT_EQ(r->fnew, 0);
    EXPECT_EQ(r->pollmode, c.pollmode);
  }
  // Reports that say nothing was identified leave the wait going.
  for (int status : {8, 31}) {
    SCOPED_TRACE(status);
    prepare_wait();
    unit->report(status);
    EXPECT_FALSE(poll_result(150));
  }
}

// The window is fixed at 4 whole seconds of the library's clock; a refusal
// restarts it.
TEST_F(VirdiUnit, RepeatWindowIsFourWholeSeconds) {
  unit->add_user(812, print(1));
  ASSERT_TRUE(open(kType));
  const long long base_s = 5000;
  testkit::FakeClock clock(1700000000, base_s * 1000000);
  long long now_ms = base_s * 1000;
  auto report_at = [&](int p_s) {
    clock.advance_ms((base_s + p_s) * 1000 - now_ms);
    now_ms = (base_s + p_s) * 1000;
    prepare_wait();
    unit->report(0, 812);
    // The report is on the line before the frozen clock is stepped.
    struct pollfd pfd = {r->com_handle, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Moves 50 ms apart keep the pacing gap and stay inside the second.
    for (int i = 0; i < 15 && !r->fnew && !r->ferr; ++i) {
      quelt_poll(r);
      clock.advance_ms(50);
      now_ms += 50;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  struct Step {
    int at_s;
    int32_t fnew, ferr;
  } steps[] = {{0, 812, 0}, {4, 0, FERR_REPEAT}, {8, 0, FERR_REPEAT}, {13, 812, 0}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_s);
    report_at(s.at_s);
    EXPECT_EQ(r->fnew, s.fnew);
    EXPECT_EQ(r->ferr, s.ferr);
    EXPECT_EQ(r->lastcardtime, base_s + s.at_s);
  }
}

TEST_F(VirdiUnit, EnrolmentTakesTwoCapturesAndDownloadsTheTemplate) {
  ASSERT_TRUE(open(kType));
  unit->clear_requests();
  auto finger = print(7);
  quelt_set_enroll_mode(r, 77);
  std::set<int> modes, messages;
  // The finger goes on once the unit waits for the first capture, and the
  // unit first says it is still working, for longer than a reply deadline.
  unit->interim_next(5, 900);
  auto t0 = std::chrono::steady_clock::now();
  auto paused = t0, second = t0;
  ASSERT_TRUE(poll_until([&] { return r->enrollmode == 0; }, 5000, [&] {
    modes.insert(r->enrollmode);
    messages.insert(r->enrollmessage);
    if (r->enrollmode == 15 && unit->count('P') == 1) unit->place_finger(finger);
    if (r->enrollmode == 17 && paused == t0) paused = std::chrono::steady_clock::now();
    if (r->enrollmode == 19 && second == t0) second = std::chrono::steady_clock::now();
  }));
  EXPECT_EQ(r->ferr, 0);
  EXPECT_EQ(r->fplen, int32_t(Virdi::make_template(77, finger).size()));
  EXPECT_EQ(Bytes(r->fp, r->fp + r->fplen), Virdi::make_template(77, finger));
  EXPECT_EQ(modes, (std::set<int>{13, 14, 15, 16, 17, 18, 19, 21, 22, 0}));
  EXPECT_TRUE(messages.count(16) && messages.count(17));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(second - paused).count(), 200)
      << "more than 2 s (scaled) between the captures";
  EXPECT_EQ(unit->setting(29), 0) << "auto-sensing off while enrolling";
  auto reqs = unit->requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].cmd, VIRDI_CMD_SETTING);
  EXPECT_EQ(unit->count('P'), 1);
  EXPECT_EQ(unit->count('Q'), 1);
  EXPECT_EQ(reqs.back().cmd, 's');
  EXPECT_EQ(reqs.back().param1, 77);

  // The next identify step switches auto-sensing on again.
  prepare_wait();
  quelt_poll(r);
  EXPECT_EQ(unit->setting(29), 1);
  EXPECT_EQ(r->autosense, 1);
}

TEST_F(VirdiUnit, TemplatesTravelBothWays) {
  ASSERT_TRUE(open(kType));
  // A 400-byte template: 420 bytes in all; the check value covers 344.
  Bytes tmpl = Virdi::make_template(812, print(3));
  tmpl.resize(400, 0xA5);
  std::memcpy(r->fp, tmpl.data(), tmpl.size());
  r->fplen = 400;
  r->fpf = kType;
  quelt_put_finger(r, 999, 0);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_EQ(r->fpcrc, tools_crc32(tmpl.data() + 56, 344));
  ASSERT_TRUE(unit->user_template(812)) << "the unit files it under the template's own id";
  EXPECT_EQ(unit->requests().back().param1, 1);

  std::memset(r->fp, 0, sizeof r->fp);
  r->fplen = 0;
  unit->split_next({20, 150, 250}, 30);
  quelt_get_finger(r, 812);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_EQ(r->fplen, 400);
  EXPECT_EQ(Bytes(r->fp, r->fp + 400), tmpl);
  EXPECT_EQ(r->fpcrc, tools_crc32(tmpl.data() + 56, 344));

  // A reply to another command in the same read is skipped.
  unit->other_reply_first(VIRDI_CMD_SETTING);
  r->fplen = 0;
  quelt_get_finger(r, 812);
  EXPECT_EQ(r->fplen, 400);
  EXPECT_EQ(r->ferr, 0);

  // Templates of another family are not loaded.
  r->fpf = READER_TYPE_FS83;
  unit->clear_requests();
  quelt_put_finger(r, 812, 0);
  EXPECT_TRUE(unit->requests().empty());
}

TEST_F(VirdiUnit, TransferFailures) {
  ASSERT_TRUE(open(kType));
  Bytes tmpl = Virdi::make_template(5, print(4));
  std::memcpy(r->fp, tmpl.data(), tmpl.size());
  r->fplen = int32_t(tmpl.size());
  r->fpf = kType;
  unit->clear_requests();
  unit->next_status('q', 9, 3);
  quelt_put_finger(r, 5, 0);
  EXPECT_EQ(r->ferr, FERR_DB_FULL);
  EXPECT_EQ(unit->count('q'), 3);

  struct Case {
    const char* what;
    std::function<void()> arrange;
    int32_t ferr;
    int reads;  // 's' requests sent
  } cases[] = {
      {"unknown user", [&] { unit->next_status('s', 10); }, FERR_USER_ABSENT, 1},
      {"empty unit", [&] { unit->next_status('s', 11); }, FERR_READER_EMPTY, 1},
      {"checksum", [&] { unit->next_status('s', 40, 3); }, FERR_CRC_SENDING, 3},
      {"silence", [&] { unit->next_status('s', -1, 3); }, FERR_TIMEOUT, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unit->clear_requests();
    c.arrange();
    quelt_get_finger(r, 5);
    EXPECT_EQ(r->ferr, c.ferr);
    EXPECT_EQ(unit->count('s'), c.reads);
    r->ferr = 0;
  }
  // A reply announcing more than the buffer holds is refused and drained;
  // the next try reads the template.
  unit->add_user(5, print(4));
  unit->clear_requests();
  unit->mangle_next([](Bytes& b) { b[12] = 0x98; b[13] = 0x18; });  // 6296 bytes
  testkit::LogCapture log;
  quelt_get_finger(r, 5);
  EXPECT_TRUE(log.contains("reply announces 6296 data bytes"));
  EXPECT_EQ(unit->count('s'), 2);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_EQ(r->fplen, int32_t(tmpl.size()));

  // The longest data part that fits is still taken.
  Bytes big = Virdi::make_template(6, Bytes(VIRDI_MAX_DATA - 4, 0x33));
  std::memcpy(r->fp, big.data(), big.size());
  r->fplen = int32_t(big.size());
  quelt_put_finger(r, 6, 0);
  ASSERT_EQ(r->ferr, 0);
  r->fplen = 0;
  quelt_get_finger(r, 6);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_EQ(r->fplen, VIRDI_MAX_DATA);
}

TEST_F(VirdiUnit, DeletesOneOrAll) {
  unit->add_user(5, print(5));
  unit->add_user(6, print(6));
  ASSERT_TRUE(open(kType));
  quelt_delete_finger(r, 5, 0, 0);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_FALSE(unit->user_template(5));
  quelt_delete_finger(r, 5, 0, 0);
  EXPECT_EQ(r->ferr, FERR_USER_ABSENT);
  unit->clear_requests();
  unit->next_status('v', 3, 3);
  quelt_delete_all(r);
  EXPECT_EQ(r->ferr, FERR_UNKNOWN);
  EXPECT_EQ(unit->count('v'), 3);
  quelt_delete_all(r);
  EXPECT_EQ(r->ferr, 0);
  EXPECT_EQ(unit->user_count(), 0u);
}

// Each byte renews the reply's deadline; a unit that trickles one byte at a
// time is still given up once the exchange's own limit has passed (here
// 3 s, while the whole reply would take about 4 s).
TEST_F(VirdiUnit, ATricklingReplyIsAbandoned) {
  ASSERT_TRUE(open(kType));
  unit->split_next(std::vector<size_t>(20, 1), 200);
  quelt_get_stats(r);
  EXPECT_EQ(r->ferr, FERR_TIMEOUT);
  EXPECT_EQ(r->firmvermajor, 0);
}
