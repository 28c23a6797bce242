// The real program enrolling a finger and keeping the units of two boards
// in step with the card table, against simulated FS83 units and boards.
#include <algorithm>
#include <cstdlib>

#include "e2e_rig.h"
#include "simreader.h"

namespace {

using e2e::Rig;
using simreader::Fs83;

// `SETREG 9 555` names the card that `STOREF 9` stores the finger under, and the text put in
// register 79 comes back as `dt2` of the clocking row. The timeout is set before `ENROLLF` so that
// a failed enrolment jumps to `fail` and does not hang. Success and failure both end in the idle
// loop, which keeps the sequence running while the test looks at the results.
const char* kEnrolSequence =
    "  DELAY 1500\n"
    "  SETREG 9 555\n"
    "  STRCATC 79 \"e2e\"\n"
    "  TIMEOUT 44000 fail\n"
    "  ENROLLF\n"
    "  STOREF 9\n"
    "  SETREG 41 1\n"
    "idle:\n"
    "  DELAY 5000\n"
    "  JUMPA idle\n"
    "fail:\n"
    "  SETREG 41 99\n"
    "  JUMPA idle\n";

// Does nothing but wait, so whatever reaches the finger units in the test comes from the card
// table and not from a sequence.
const char* kIdleSequence =
    "idle:\n"
    "  DELAY 5000\n"
    "  JUMPA idle\n";

// Replaces the text of sequence 10, the one the rig's terminal runs by default, so it must be
// called before the program starts. The text is bound without a copy, which holds because the
// statement is finalized before `p_source` can go away.
void use_sequence(Rig& p_rig, const char* p_source) {
  testkit::Db db(p_rig.dbpath);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.db, "update seq set source = ? where id = 10;", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, p_source, -1, SQLITE_STATIC);
  sqlite3_step(st);
  sqlite3_finalize(st);
}

void keep_reader_records(Rig& p_rig) {
  // Reader records live as long as the process, by design.
  p_rig.root.write_file("/lsan.supp", "leak:quelt_init_reader\n");
  // Set in the test's own environment, from where the started program inherits it. It therefore
  // has to be called before `start()`, and the tests unset it straight after so that it does not
  // apply to the test process or to later programs.
  setenv("LSAN_OPTIONS", ("suppressions=" + p_rig.root.path("/lsan.supp")).c_str(), 1);
}

// Undoes the escaping of templates stored as text: `%1` to `%5` stand for the bytes 0x00, 0x22,
// 0x25, 0x27 and 0x3B. For example `A%3B` gives `A%B`. A percent sign followed by anything else,
// or at the very end, is kept as it is.
std::string decode_text(const std::string& p_text) {
  std::string out;
  for (size_t i = 0; i < p_text.size(); ++i) {
    if (p_text[i] == '%' && i + 1 < p_text.size() && p_text[i + 1] >= '1' && p_text[i + 1] <= '5') {
      // The digit less '1' is the index, so '1' picks the null byte at index 0 and '5' picks 0x3B.
      // The literal is indexed directly because a string built from it would stop at that leading
      // null.
      out.push_back("\x00\x22\x25\x27\x3B"[p_text[i + 1] - '1']);
      ++i;
    } else {
      out.push_back(p_text[i]);
    }
  }
  return out;
}

TEST(ClockE2EFinger, EnrolmentOnUnit2IsStoredAndCopiedToUnit1) {
  Rig rig;
  use_sequence(rig, kEnrolSequence);
  {
    testkit::Db db(rig.dbpath);
    db.exec("insert into _daughterinfo (serial, addr, rcode) values (100, 1, 1);");
    // One board with two units: port 1 is `/dev/ttyS1` and port 3 is `/dev/ttyS3`, matching `u1`
    // and `u2` below. Type 265 returns later as the `fpf` value of the stored card.
    db.exec("insert into daughter (serial, model, comportf1, tyf1, comportf2, tyf2) values "
            "(100, 3, 1, 265, 3, 265);");
    // The card exists before the enrolment but has no template, so the `fp` and `fpl` values
    // checked later can only come from the run.
    db.exec("insert into card (lcn, scn, en, cnv) values (555, '555', 'E1', 0);");
  }
  Fs83 u1("/dev/ttyS1");
  Fs83 u2("/dev/ttyS3");
  simreader::Bytes finger = Fs83::print(555);
  // The finger lies on unit 2 before the program starts, because the sequence goes on to enrol by
  // itself after its first delay. Unit 1 gets no finger, so a template found there must have been
  // copied.
  u2.place_finger(finger);
  u2.set_cooperative(true);
  keep_reader_records(rig);
  int b = rig.bus->add_board(100, 1);
  rig.start();
  unsetenv("LSAN_OPTIONS");
  ASSERT_TRUE(rig.wait_for([&] { return rig.configured(b, 1); }));
  ASSERT_TRUE(rig.wait_for(
      [&] { return rig.value("select count(*) from clocking where ty = 105") == 1; }, 60000));
  testkit::Db db(rig.dbpath);
  std::string fp = db.text("select fp from card where lcn = 555");
  std::string want(finger.begin(), finger.end());
  EXPECT_EQ(decode_text(fp), want);
  // Each of these five bytes is stored as a pair of characters, so the stored length is the
  // template size plus one for every such byte: 400 bytes with 7 of them would give 407.
  long long pairs = std::count_if(finger.begin(), finger.end(), [](uint8_t c) {
    return c == 0x00 || c == 0x22 || c == 0x25 || c == 0x27 || c == 0x3B;
  });
  EXPECT_EQ(db.int64("select fpl from card where lcn = 555"), (long long)finger.size() + pairs);
  // Packs four columns into one number: 265 * 1000 + 0 * 100 + 2 * 10 + 1 = 265021, that is `fpf`
  // 265, `fpcrc` 0, `pc` 2 and `cnv` 1.
  EXPECT_EQ(db.int64("select fpf * 1000 + fpcrc * 100 + pc * 10 + cnv from card where lcn = 555"),
            265021);
  // Checked without waiting, so the test relies on the row with type 105 being written after unit
  // 1 has been loaded.
  ASSERT_TRUE(u1.user(555).has_value());
  EXPECT_EQ(u1.user(555)->tmpl, finger);
  EXPECT_EQ(db.int64("select count(*) from clocking where ty = 105 and en = 'E1' and cn = 555 and "
                     "aid = -1 and stat = 2 and dt2 = 'e2e'"),
            1);
  // The prompts went to line 1.
  bool prompt = false;
  for (const auto& p : rig.bus->master_packets())
    for (const auto& c : p.commands)
      if (c.code == 0x41 && c.data.size() > 2 && c.data[0] == 0x21) prompt = true;
  EXPECT_TRUE(prompt);
  EXPECT_EQ(rig.stop(), 0);
}

TEST(ClockE2EFinger, PartialLoadOnTwoBoardsAndAFailingReadBack) {
  Rig rig;
  use_sequence(rig, kIdleSequence);
  Fs83 a("/dev/ttyS1");
  Fs83 c("/dev/ttyS3");
  std::string fp_old, fp_new;
  {
    testkit::Db db(rig.dbpath);
    db.exec("update thisdev set log = 2;");
    db.exec("insert into _daughterinfo (serial, addr, rcode) values (100, 1, 1), (200, 2, 1);");
    db.exec("insert into daughter (serial, model, comportf1, tyf1) values (100, 3, 1, 265), "
            "(200, 3, 3, 265);");
    // Templates without bytes that need pairs, so the text is the bytes.
    auto plain = [](int p_seed) {
      simreader::Bytes t = Fs83::print(p_seed);
      for (auto& x : t)
        if (x == 0x00 || x == 0x22 || x == 0x25 || x == 0x27 || x == 0x3B) x = 0x41;
      return t;
    };
    simreader::Bytes t1 = plain(1), t2 = plain(2), t3 = plain(3);
    // Both units start with the old templates of cards 501 and 502. The table below deletes 501
    // and holds a new template for 502, so each unit has one user to remove and one to replace.
    for (Fs83* u : {&a, &c}) {
      u->add_user(501, t1);
      u->add_user(502, t2);
    }
    auto row = [&](int p_lcn, const simreader::Bytes& p_t, int p_cnv, int p_deleted) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db.db,
                         "insert into card (lcn, scn, en, fp, fpl, fpf, cnv, deleted) values "
                         "(?, ?, 'E1', ?, ?, 265, ?, ?);",
                         -1, &st, nullptr);
      std::string text(p_t.begin(), p_t.end());
      sqlite3_bind_int(st, 1, p_lcn);
      sqlite3_bind_text(st, 2, std::to_string(p_lcn).c_str(), -1, SQLITE_TRANSIENT);
      // The length of -1 makes SQLite read up to the first null byte, which works only because
      // `plain` has replaced the null bytes.
      sqlite3_bind_text(st, 3, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 4, int(text.size()));
      sqlite3_bind_int(st, 5, p_cnv);
      sqlite3_bind_int(st, 6, p_deleted);
      sqlite3_step(st);
      sqlite3_finalize(st);
    };
    row(501, t1, -4, 1000);  // soft-deleted
    row(502, t3, -1, 0);     // template changed
    fp_new.assign(t3.begin(), t3.end());
  }
  rig.root.write_file("/sys/class/gpio/pioC29/value", "1\n");
  keep_reader_records(rig);
  int b1 = rig.bus->add_board(100, 1);
  int b2 = rig.bus->add_board(200, 2);
  rig.start();
  unsetenv("LSAN_OPTIONS");
  ASSERT_TRUE(rig.wait_for([&] { return rig.configured(b1, 1) && rig.configured(b2, 2); }));
  ASSERT_TRUE(rig.wait_for([&] { return a.count(0x00) >= 1 && c.count(0x00) >= 1; }));
  // Board 2's unit damages every read-back of the first request.
  c.damage_reads(3);
  // The program is already running and has to notice the change by itself; it sets the value back
  // to 0 when the request is done, which the next line waits for. The damage is armed before this
  // write, as otherwise the load could read back a good template first.
  testkit::Db(rig.dbpath).exec("update thisdev set refreshdb = 16;");
  ASSERT_TRUE(rig.wait_for([&] { return rig.value("select refreshdb from thisdev") == 0; }, 60000));
  EXPECT_FALSE(a.user(501).has_value());
  EXPECT_FALSE(c.user(501).has_value());
  auto in_a = a.user(502);
  ASSERT_TRUE(in_a.has_value());
  std::string got_a(in_a->tmpl.begin(), in_a->tmpl.end());
  EXPECT_EQ(got_a, fp_new);
  // `cnv` was inserted as -4 and turns positive once both units have dropped the user. Card 502
  // keeps its -1 because one of the two units failed, and that leaves it open for the next
  // request.
  EXPECT_EQ(rig.value("select cnv from card where lcn = 501"), 4);
  EXPECT_EQ(rig.value("select cnv from card where lcn = 502"), -1) << "board 2 never confirmed it";
  std::string log = rig.root.read_file("/var/log/Tavrik.log");
  EXPECT_NE(log.find("ERROR! Sending Fingerprint to FP Reader. No CRC match. Card 502. "),
            std::string::npos);
  EXPECT_NE(log.find("power cycle low"), std::string::npos);
  // The file held 1 before the start and the log reports a low phase, so a 1 here shows that the
  // power was switched back on. Only the first character is compared, which leaves out the line
  // end.
  EXPECT_EQ(rig.root.read_file("/sys/class/gpio/pioC29/value").substr(0, 1), "1");
  // The next request completes it everywhere.
  testkit::Db(rig.dbpath).exec("update thisdev set refreshdb = 16;");
  ASSERT_TRUE(rig.wait_for([&] { return rig.value("select cnv from card where lcn = 502") == 1; },
                           60000));
  auto in_c = c.user(502);
  ASSERT_TRUE(in_c.has_value());
  std::string got_c(in_c->tmpl.begin(), in_c->tmpl.end());
  EXPECT_EQ(got_c, fp_new);
  EXPECT_EQ(rig.stop(), 0);
}

}  // namespace
