// Enrolment on a Lumidigm unit through the front: the prompts, recovery
// from an existing user or an unloaded database, the unit's errors, and
// the image rating through the outside script.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "lumidigm_fixture.h"

using ltest::Lumidigm;
using ltest::LumiPorts;

namespace {

// Drives one enrolment from start to end and keeps what the terminal would have seen after each
// poll, so tests can check prompts and modes that are gone by the time the enrolment ends.
struct LumiEnroll : LumiPorts {
  // Enrols p_card and polls like the terminal until the enrolment ends.
  // p_started runs once the unit has been brought to its known state.
  bool enroll(int32_t p_card, int32_t p_type = 0, int p_steps = 600,
              const std::function<void()>& p_started = nullptr) {
    // The type is set before the mode is switched on. Type 0 enrols without an image; type 1 also
    // fetches the image and has it rated.
    r->enrolltype = p_type;
    quelt_set_enroll_mode(r, p_card);
    messages.clear();
    modes.clear();
    modes_seq.clear();
    // This first poll is not recorded. It runs before p_started so that statuses and errors queued
    // there meet the enrolment itself and not the preparation.
    quelt_poll(r);
    if (p_started) p_started();
    // The recorder runs after each poll and before the end test, so the last message and the final
    // mode 0 are recorded as well.
    return poll_until([&] { return r->enrollmode == 0; }, p_steps, [&] {
      messages.push_back(r->enrollmessage);
      // last_mode still holds the mode from before this poll, so this catches the message which
      // the poll out of mode 10 produced. If mode 10 comes more than once, the last prompt stays.
      if (last_mode == 10) prompt_after_progress = r->enrollmessage;
      last_mode = r->enrollmode;
      modes.insert(r->enrollmode);
      modes_seq.push_back(r->enrollmode);
      // A template length that shows while the enrolment still runs and no quality is set means
      // the template went out too early. Once false, the flag stays false for the rest of the
      // test.
      if (r->enrollmode != 0 && r->fplen != 0 && r->imageq == 0) held_back = false;
    });
  }
  // Searches the messages of the latest enroll() call, since the list is cleared at its start.
  bool shown(int32_t p_msg) const {
    return std::find(messages.begin(), messages.end(), p_msg) != messages.end();
  }
  std::vector<int32_t> messages;
  std::set<int32_t> modes;
  std::vector<int32_t> modes_seq;
  bool held_back = true;
  int32_t last_mode = 0;
  // A value that no prompt uses, so a case that never passes through mode 10 cannot match its
  // expected message by accident.
  int32_t prompt_after_progress = -1000;
};

}  // namespace

TEST_P(LumiEnroll, EnrolsAFingerAndHandsOverItsRecord) {
  ASSERT_TRUE(open());
  unit->place_known(31);
  ASSERT_TRUE(enroll(31));
  EXPECT_EQ(r->ferr, 0);
  auto stored = unit->record(31);
  ASSERT_TRUE(stored);
  // Fatal because the comparison below reads stored->size() bytes from both sides.
  ASSERT_EQ(r->fplen, int32_t(stored->size()));
  EXPECT_EQ(0, std::memcmp(r->fp, stored->data(), stored->size()));
  EXPECT_EQ(r->imageq, 0);
  EXPECT_TRUE(shown(37));
  EXPECT_TRUE(shown(-17)) << "a beep for the first processing report";
  EXPECT_TRUE(shown(17));
  // Type 0 must skip the image: no image request is sent and mode 40, where the rating path
  // starts, is not seen.
  EXPECT_EQ(unit->count(CMD_GET_IMAGE), 0);
  EXPECT_EQ(modes.count(40), 0u);
}

TEST_P(LumiEnroll, RatesTheImageThroughTheScript) {
  root.stand_in("nfiqwsq.sh", "test -s \"$ATTN_ROOT/var/tmp/test.fp\" && printf 3 > \"$ATTN_ROOT/var/tmp/nfiq.out\"\n");
  simreader::Bytes image = Lumidigm::make_template(99, 2600);
  unit->set_image(image);
  ASSERT_TRUE(open());
  unit->place_known(32);
  ASSERT_TRUE(enroll(32, 1));
  EXPECT_EQ(r->ferr, 0);
  // The script's rating of 3 becomes quality 60; a rating of 1 becomes 90 in
  // WritesNoMoreImageThanArrived.
  EXPECT_EQ(r->imageq, 60);
  // 44 bytes is the shortest record the library will send, so more than that means a template
  // follows the fixed part.
  EXPECT_GT(r->fplen, 44);
  EXPECT_TRUE(held_back) << "no template before its quality";
  EXPECT_TRUE(modes.count(40) && modes.count(41) && modes.count(42));
  std::string file = root.read_file("/var/tmp/test.fp");
  EXPECT_EQ(file, std::string(image.begin(), image.end())) << "the image without header, type and size";
  struct stat st;
  ASSERT_EQ(stat(root.path("/var/tmp/test.fp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_P(LumiEnroll, ReleasesTheTemplateWhenTheRatingFails) {
  ASSERT_TRUE(open());
  {
    // A script that writes nothing must not leave an old rating standing.
    testkit::RecordingRunner runner;
    runner.on("nfiqwsq.sh", 1);
    // A leftover rating of 1 would read as quality 90. Quality 0 and the missing file below show
    // that it was removed before the script was started.
    root.write_file("/var/tmp/nfiq.out", "1");
    unit->place_known(33);
    ASSERT_TRUE(enroll(33, 1));
    EXPECT_EQ(r->ferr, 0);
    EXPECT_GT(r->fplen, 44) << "the template goes out";
    EXPECT_EQ(r->imageq, 0) << "without a quality";
    EXPECT_FALSE(root.exists("/var/tmp/nfiq.out"));
    auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The script is started directly with its path as the one argument, without a shell in
    // between.
    EXPECT_FALSE(calls[0].shell);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/local/bin/nfiqwsq.sh"}));
  }
  // An image file that is a link elsewhere is not followed.
  root.write_file("/etc/victim", "keep");
  // symlink fails if the name exists, so the image file of an earlier enrolment has to be removed
  // first. The result is ignored because the file may not be there.
  unlink(root.path("/var/tmp/test.fp").c_str());
  ASSERT_EQ(symlink(root.path("/etc/victim").c_str(), root.path("/var/tmp/test.fp").c_str()), 0);
  unit->place_known(36);
  ASSERT_TRUE(enroll(36, 1));
  // The link's target is untouched, and the enrolment still ends with a template but without a
  // quality, as with any image that could not be rated.
  EXPECT_EQ(root.read_file("/etc/victim"), "keep");
  EXPECT_GT(r->fplen, 44);
  EXPECT_EQ(r->imageq, 0);
}

TEST_P(LumiEnroll, WritesNoMoreImageThanArrived) {
  root.stand_in("nfiqwsq.sh", "printf 1 > \"$ATTN_ROOT/var/tmp/nfiq.out\"\n");
  simreader::Bytes image = Lumidigm::make_template(98, 900);
  unit->set_image(image);
  // The reply claims a far bigger image than it carries.
  unit->mangle_reply(CMD_GET_IMAGE, [](simreader::Bytes& b) {
    // Low byte first, A0 86 01 is 0x0186A0, so the reply claims 100000 bytes for an image made
    // with size 900. The length written must be limited by what was received.
    b[16] = 0xA0;
    b[17] = 0x86;
    b[18] = 0x01;
  });
  ASSERT_TRUE(open());
  unit->place_known(37);
  ASSERT_TRUE(enroll(37, 1));
  EXPECT_EQ(r->imageq, 90);
  std::string file = root.read_file("/var/tmp/test.fp");
  if (port == READER_PORT_USB) {
    EXPECT_EQ(file.size(), image.size() + 2) << "the image and the reply's two end bytes";
  } else {
    // XMODEM carries fixed 128-byte blocks and fills up the last one, so up to 127 extra bytes can
    // follow the image. They cannot be told from data once the claimed size is wrong.
    EXPECT_LT(file.size(), image.size() + 128) << "at most the padding of the last block";
  }
  EXPECT_EQ(file.substr(0, image.size()), std::string(image.begin(), image.end()));
}

TEST_P(LumiEnroll, AsksAgainAfterAStatusThatOwesNothing) {
  ASSERT_TRUE(open());
  unit->place_known(38);
  // Queues a status with neither an operation state nor an error before the unit's real ones.
  ASSERT_TRUE(enroll(38, 0, 600, [&] { unit->queue_status(CMD_ID_ENROLL_USER_RECORD, 0, 0); }));
  EXPECT_EQ(r->ferr, 0);
  // The no-op status is followed by a new status request, not a second receive.
  auto seq = modes_seq;
  bool found = false;
  // Mode 6 on two polls running would be the second receive with no request between. Writing i + 1
  // < size avoids the wrap that size - 1 would give on an empty list.
  for (size_t i = 0; i + 1 < seq.size(); ++i)
    if (seq[i] == 6 && seq[i + 1] == 6) found = true;
  EXPECT_FALSE(found);
}

TEST_P(LumiEnroll, ReplacesTheRecordOfAUserItAlreadyHolds) {
  // The stored template comes from seed 1 and the finger's from seed 34, so the last check can
  // tell a replaced record from one left in place.
  unit->add_user(34, Lumidigm::make_template(1));
  ASSERT_TRUE(open());
  unit->clear_requests();
  unit->place_known(34);
  ASSERT_TRUE(enroll(34));
  EXPECT_EQ(r->ferr, 0);
  // The counts trace the recovery: the first enrolment is refused because the user exists, the
  // record is deleted, the database is selected again, and the second enrolment succeeds.
  EXPECT_EQ(unit->count(CMD_ID_DELETE_USER_RECORD), 1);
  EXPECT_EQ(unit->count(CMD_ID_SET_WORKING_DB), 1);
  EXPECT_EQ(unit->count(CMD_ID_ENROLL_USER_RECORD), 2);
  EXPECT_EQ(*unit->record(34), Lumidigm::user_record(34, Lumidigm::make_template(34)));
}

TEST_P(LumiEnroll, ReloadsAnUnloadedDatabaseWithoutStalling) {
  ASSERT_TRUE(open());
  // Done after open(), which loads the database itself. The limit of 200 polls instead of 600
  // makes a recovery that hangs fail the test.
  unit->set_db_loaded(false);
  unit->place_known(35);
  ASSERT_TRUE(enroll(35, 0, 200));
  EXPECT_EQ(r->ferr, 0) << "no error while the reload runs";
  EXPECT_GT(r->fplen, 44);
}

TEST_P(LumiEnroll, MapsTheUnitsErrors) {
  // Each row is a unit status and the error the terminal gets. Several statuses may share one
  // error: 26 and 38 both mean a full database, while 51 and 77 end as FERR_UNKNOWN.
  struct Case {
    uint32_t status;
    int32_t ferr;
  } cases[] = {{2, FERR_BAD_IMAGE}, {8, FERR_SPOOF}, {10, FERR_DB_ERROR}, {26, FERR_DB_FULL},
               {38, FERR_DB_FULL}, {41, FERR_DUPLICATE}, {48, FERR_CAPTURE_TIMEOUT},
               {49, FERR_LATENT}, {50, FERR_CAPTURE_CANCELLED}, {51, FERR_UNKNOWN}, {77, FERR_UNKNOWN}};
  ASSERT_TRUE(open());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(enroll(40, 0, 600, [&] {
      unit->queue_status(CMD_ID_ENROLL_USER_RECORD, OP_ERROR, c.status);
    }));
    EXPECT_EQ(r->ferr, c.ferr);
    EXPECT_EQ(r->fplen, 0);
    // Resets the reader between rows so that the error of one row is not still standing when the
    // next enrolment starts.
    quelt_reset(r);
  }
}

TEST_P(LumiEnroll, EndsOnTheUnitsOwnFindings) {
  struct Case {
    const char* what;
    std::function<void(Lumidigm&)> finger;
    int32_t ferr;
  } cases[] = {
      {"spoof", [](Lumidigm& u) { u.place_spoof(); }, FERR_SPOOF},
      {"latent", [](Lumidigm& u) { u.place_latent(); }, FERR_LATENT},
      {"no finger", [](Lumidigm& u) { u.lift(); }, FERR_CAPTURE_TIMEOUT},
  };
  // Short enough for the row without a finger to end quickly. Each poll step sleeps at least 1 ms,
  // so the 2000 steps allowed below outlast the 150 ms.
  unit->set_capture_timeout_ms(150);
  ASSERT_TRUE(open());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.finger(*unit);
    ASSERT_TRUE(enroll(41, 0, 2000));
    EXPECT_EQ(r->ferr, c.ferr);
    quelt_reset(r);
  }
}

TEST_P(LumiEnroll, ShowsTheAcquisitionPrompts) {
  // Acquisition codes and the prompts they lead to. 2 and 4 share prompt 16, 5 and 8 share 335,
  // and the unlisted code 99 gives 0, no prompt.
  struct Case {
    uint32_t acq;
    int32_t message;
  } cases[] = {{4, 16}, {5, 335}, {8, 335}, {9, 2}, {99, 0}, {3, 17}, {2, 16}};
  ASSERT_TRUE(open());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acq);
    ASSERT_TRUE(enroll(42, 0, 100, [&] {
      // The first status carries the acquisition code under test. The second, error 50, cancels
      // the capture, so the enrolment ends without a finger.
      unit->queue_status(CMD_ID_ENROLL_USER_RECORD, OP_IN_PROGRESS, 2, c.acq);
      unit->queue_status(CMD_ID_ENROLL_USER_RECORD, OP_ERROR, 50);
    }));
    EXPECT_EQ(prompt_after_progress, c.message) << "the prompt of the in-progress status";
    quelt_reset(r);
  }
}

TEST_P(LumiEnroll, KeepsTryingUntilTheEleventhFailedReceive) {
  // Ten failed status receives are tolerated and the enrolment still succeeds; the eleventh ends
  // it with FERR_COMMS. The two rows sit on either side of that limit.
  struct Case {
    int failures;
    int32_t ferr;
  } cases[] = {{10, 0}, {11, FERR_COMMS}};
  ASSERT_TRUE(open());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    unit->place_known(43);
    ASSERT_TRUE(enroll(43, 0, 600, [&] { unit->error_reply(CMD_GET_OP_STATUS, 0x9A, c.failures); }));
    EXPECT_EQ(r->ferr, c.ferr);
    quelt_reset(r);
    // Removes the record made by the successful row, so the next row starts with card 43 absent
    // and does not take the path for an existing user.
    quelt_delete_finger(r, 43, 0, 1);
  }
}

// Runs each enrolment test on both lines. The tests differ by port only where the image's tail
// does, in WritesNoMoreImageThanArrived.
INSTANTIATE_TEST_SUITE_P(Ports, LumiEnroll, ::testing::Bool(), ltest::port_name);
