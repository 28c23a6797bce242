// CLOCK, EMPMSG and EMPMSGLOG on the real interpreter, with the clocking
// writer committing to a real database file.
#include <stdlib.h>
#include <time.h>

#include "clocking_writer.h"
#include "ins_fixture.h"

namespace {

using core::Code;

constexpr long long kNow = 1700000000;  // a Tuesday, 22:13:20 UTC

// The clocking writer of the test ends before the database closes.
struct WriterStop {
  // Declare it after the rig: locals die in reverse order, so the writer stops while the rig is
  // still whole. The Bench destructor stops the writer too, but by then the FakeClock, a member of
  // the derived ClockRig, is already destroyed.
  ~WriterStop() { clocking_writer_stop(-1); }
};

struct ClockRig : ins::Bench {
  testkit::FakeClock clock{kNow};
  ClockRig() {
    setenv("TZ", "UTC", 1);
    tzset();
    clocking_writer_set_time_scale(0.02);
    // Bench has already written and loaded this file with kWords alone, so it is written again
    // with three more words and loaded a second time. Word 217 is the text the random check leaves
    // in dt2.
    root.write_file("/usr/local/bin/english.lang", std::string(ins::kWords) + "4 In\n5 Out\n217 Random check\n");
    words_load("english", 3);
    vm->serial = 100;
    sql("insert into emp (en, dn, carea, cstat) values ('E1', 'Ann', 5, 0);");
    vm_registers_t* r = vm->reg;
    snprintf(r->cen, sizeof r->cen, "E1");
    snprintf(r->scn, sizeof r->scn, "1001");
    r->icn = 1;
    r->crid = 1;
  }
  // Returns after one slice, when the row may still be with the writer; callers wait with rows_are
  // before they read the database, while r->err can be read at once.
  void clock_once() {
    Code c;
    c.add("CLOCK");
    c.add("EXITSEQ");
    run(c);
  }
  // The count must equal p_n exactly. The second wait is needed because a visible row alone does
  // not show that the writer has emptied its queue.
  bool rows_are(long long p_n) {
    return testkit::wait_for([&] { return value("select count(*) from clocking;") == p_n; }, 10000, 10) &&
           testkit::wait_for([] { return clocking_writer_queued() == 0; }, 10000, 10);
  }
};

// The five inputs go into the registers of the same names. The two flags are kept apart from cstat
// and carea because a move can write the value that was there already: type 85 sets status 0 over
// 0, and cstattime is the only sign of it.
struct Case {
  const char* name;
  int nade, clty, ntd, naa, rchk;
  int ty, stat, aid, cstat, carea;  // expected row and employee after
  bool moves_status, moves_area;
};

TEST(Clock, TypeAndUpdateTable) {
  // An ntd of 2 means no direction and an naa of -1 no area. With clty 0 the type follows from
  // what is present: both give 0, area alone 43, direction alone 97, neither 49. A preset type is
  // kept, and if the value it needs is missing, as for 97 with ntd 2, the employee row stays as it
  // was. A refusal code in nade replaces type 0 (52 gives ty 52) but not job type 41.
  const Case cases[] = {
      {"in with area", 0, 0, 1, 10, 0, 0, 1, 10, 1, 10, 1, 1},
      {"area only", 0, 0, 2, 7, 0, 43, 2, 7, 0, 7, 0, 1},
      {"direction only", 0, 0, 1, -1, 0, 97, 1, -1, 1, 5, 1, 0},
      {"neither", 0, 0, 2, -1, 0, 49, 2, -1, 0, 5, 0, 0},
      {"preset 97 without direction", 0, 97, 2, 10, 0, 97, 2, 10, 0, 5, 0, 0},
      {"preset 43 without area", 0, 43, 1, -1, 0, 43, 1, -1, 0, 5, 0, 0},
      {"type 85 moves both", 0, 85, 0, 10, 0, 85, 0, 10, 0, 10, 1, 1},
      {"type 66 moves the area", 0, 66, 1, 10, 0, 66, 1, 10, 0, 10, 0, 1},
      {"type 92 moves the status", 0, 92, 1, 10, 0, 92, 1, 10, 1, 5, 1, 0},
      {"job", 0, 41, 1, 10, 0, 41, 1, 10, 0, 5, 0, 0},
      {"refused by anti-passback", 52, 0, 1, 10, 0, 52, 1, 10, 0, 5, 0, 0},
      {"refused by message keeps a job type", 101, 41, 2, -1, 0, 41, 2, -1, 0, 5, 0, 0},
      {"random check", 0, 0, 1, 10, 1, 64, 2, -1, 0, 5, 0, 0},
  };
  for (const Case& k : cases) {
    // A new rig for each case starts with an empty clocking table, so the selects below need no
    // where clause.
    ClockRig b;
    WriterStop stop;
    vm_registers_t* r = b.vm->reg;
    r->nade = k.nade;
    r->clty = k.clty;
    r->ntd = k.ntd;
    r->naa = k.naa;
    r->rchk = k.rchk;
    b.clock_once();
    ASSERT_TRUE(b.rows_are(1)) << k.name;
    EXPECT_EQ(b.value("select ty from clocking;"), k.ty) << k.name;
    EXPECT_EQ(b.value("select stat from clocking;"), k.stat) << k.name;
    EXPECT_EQ(b.value("select aid from clocking;"), k.aid) << k.name;
    EXPECT_EQ(b.value("select cstat from emp;"), k.cstat) << k.name;
    EXPECT_EQ(b.value("select carea from emp;"), k.carea) << k.name;
    bool status = k.moves_status, area = k.moves_area;
    EXPECT_EQ(b.value("select cstattime from emp;"), status ? kNow : 0) << k.name;
    EXPECT_EQ(b.value("select careatime from emp;"), area ? kNow : 0) << k.name;
    EXPECT_EQ(b.value("select tstamp from emp;"), status || area ? kNow : 0) << k.name;
    EXPECT_EQ(r->err, 0) << k.name;
    if (k.rchk) {
      EXPECT_EQ(b.text("select dt2 from clocking;"), "Random check");
    }
  }
}

TEST(Clock, RowColumnsAndJournal) {
  ClockRig b;
  WriterStop stop;
  // Has to come after the rig, whose constructor sets UTC. EST5 is five hours behind UTC with no
  // daylight rule, so the offset is 18000 seconds on any date.
  setenv("TZ", "EST5", 1);
  tzset();
  vm_registers_t* r = b.vm->reg;
  r->ntd = 1;
  r->naa = 10;
  r->icn = 0xFFFFFFF0u;  // written unsigned
  r->dt = 7;
  r->fpq = 60;
  snprintf(r->dts, sizeof r->dts, "it's");
  // CLOCK rewrites ct in place from UTC to local time: 1699999400 becomes 1699981400, the value
  // also stored as t.
  r->ct = uint32_t(kNow - 600);  // ten minutes ago, UTC
  b.clock_once();
  ASSERT_TRUE(b.rows_are(1));
  const long long local = kNow - 5 * 3600;
  EXPECT_EQ(r->ct, uint32_t(local - 600));
  EXPECT_EQ(b.value("select t from clocking;"), local - 600);
  EXPECT_EQ(b.value("select ot from clocking;"), local);
  EXPECT_EQ(b.value("select gd from clocking;"), 5 * 3600);
  EXPECT_EQ(b.value("select cn from clocking;"), 4294967280LL);
  EXPECT_EQ(b.value("select ds from clocking;"), 100);
  EXPECT_EQ(b.value("select r from clocking;"), 1);
  EXPECT_EQ(b.value("select pc + pr + del from clocking;"), 0);
  EXPECT_EQ(b.value("select tstamp from clocking;"), kNow);
  EXPECT_EQ(b.value("select fpq from clocking;"), 60);
  EXPECT_EQ(b.text("select dt2 from clocking;"), "it's");
  EXPECT_EQ(b.text("select scn from clocking;"), "1001");
  // The day's journal holds the insert as a statement line.
  std::string journal = b.root.read_file("/var/sqllog/clocking_log_2023_11_14.sql");
  // Compared byte for byte, including the uneven spaces and the blank before the line end. The
  // date in the file name is the same in both zones, since 22:13 UTC is 17:13 in EST5.
  std::string line =
      "insert into clocking (pc, pr, t, ot, gd, en, ty, ds, r, aid, stat, cn, scn,del,dt1,dt2,tstamp,fpq) values (0, "
      "0, 1699981400, 1699982000, 18000, 'E1', 0, 100, 1, 10, 1, 4294967280, '1001',0,7,'it''s',1700000000, 60); \n";
  EXPECT_NE(journal.find(line), std::string::npos) << journal;
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(Clock, LaterStatusTimeFutureTimeAndNoDatabase) {
  ClockRig b;
  WriterStop stop;
  vm_registers_t* r = b.vm->reg;
  // The PC set a later status: it stays; the area follows its own time.
  b.sql("update emp set cstattime = " + std::to_string(kNow + 60) + ";");
  r->ntd = 1;
  r->naa = 10;
  b.clock_once();
  ASSERT_TRUE(b.rows_are(1));
  EXPECT_EQ(b.value("select cstat from emp;"), 0);
  EXPECT_EQ(b.value("select carea from emp;"), 10);
  // A clocking time ahead of now: error 7, nothing written.
  r->ct = uint32_t(kNow + 3600);
  b.clock_once();
  EXPECT_EQ(r->err, STATE_ERROR_INVALID_TIME);
  EXPECT_EQ(b.us->gs->WriteThreadBusy.load(), 0);
  EXPECT_EQ(clocking_writer_queued(), 0);
  EXPECT_EQ(b.value("select count(*) from clocking;"), 1);
  // No database: only the journal's comment.
  sqlite3* db = b.us->gd->db;
  // Only the interpreter loses its handle; the test's own queries open the file by path. The
  // handle is put back straight after the run because the Bench destructor closes the database
  // only if the pointer is not null.
  b.us->gd->db = nullptr;
  r->ct = 0;
  b.clock_once();
  b.us->gd->db = db;
  EXPECT_EQ(r->err, 0);
  EXPECT_EQ(clocking_writer_queued(), 0);
  EXPECT_NE(b.root.read_file("/var/sqllog/clocking_log_2023_11_14.sql").find("Db is null or Alt Db is running"),
            std::string::npos);
}

TEST(Clock, SignalCountFollowsCommits) {
  ClockRig b;
  WriterStop stop;
  b.us->gs->NeedToDataAvailable = 0;
  b.vm->reg->ntd = 1;
  b.vm->reg->naa = 10;
  b.clock_once();
  b.clock_once();  // does not wait for the first
  ASSERT_TRUE(b.rows_are(2));
  EXPECT_EQ(b.us->gs->NeedToDataAvailable.exchange(0), 2);
  EXPECT_EQ(b.us->gs->WriteThreadBusy.load(), 0);
  // Nothing left to replay: only the store's reserve, zeros.
  EXPECT_EQ(b.root.read_file(CLOCKING_PENDING_FILE).find_first_not_of('\0'), std::string::npos);
}

// EMPMSG and EMPMSGLOG.
struct MsgRig : ClockRig {
  // The row becomes visible at kNow - 1000 + p_visible, so p_visible orders the messages (10 gives
  // 1699999010). Values are bound rather than pasted in, so line breaks in the text need no
  // quoting.
  void message(const std::string& p_guid, int p_visible, const std::string& p_text, int p_access, int p_clocking,
               int p_ack = 0) {
    sqlite3_stmt* st = nullptr;
    testkit::Db db(dbpath);
    sqlite3_prepare_v2(db.db,
                       "insert into empmessage (toemp, message, messageguid, allowaccess, allowclocking, "
                       "acknowledged, datevisible, dateexp) values ('E1', ?, ?, ?, ?, ?, ?, ?);",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, p_text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, p_guid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 3, p_access);
    sqlite3_bind_int(st, 4, p_clocking);
    sqlite3_bind_int(st, 5, p_ack);
    sqlite3_bind_int64(st, 6, kNow - 1000 + p_visible);
    sqlite3_bind_int64(st, 7, kNow + 1000);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  void empmsg(int p_pos) {
    Code c;
    c.add("EMPMSG", {p_pos});
    c.add("EXITSEQ");
    run(c);
  }
};

TEST(EmpMessage, PositionAcknowledgedAndPieces) {
  MsgRig b;
  WriterStop stop;
  vm_registers_t* r = b.vm->reg;
  b.message("g3", 30, "third", 1, 1);
  b.message("g1", 10, "Hello Ann\r\n\r\nThis second line is longer than twenty\nthird\nfourth", 1, 0);
  b.message("g2", 20, "second", 0, 1, 1);
  b.message("gx", 5, "expired", 1, 1);
  // Positions follow datevisible, not insertion. gx is visible earliest and would be position 1,
  // but an expiry equal to the present second already counts as expired, which leaves g1, g2 and
  // g3 as 1, 2 and 3.
  b.sql("update empmessage set dateexp = " + std::to_string(kNow) + " where messageguid = 'gx';");
  b.empmsg(1);
  EXPECT_EQ(r->empmessage, 1);
  EXPECT_STREQ(r->sf, "g1");
  EXPECT_STREQ(r->sc, "Hello Ann");
  // Each line is cut at 20 characters, and the blank line before this one is skipped. Three
  // registers take three lines, so the fourth is not shown.
  EXPECT_STREQ(r->sd, "This second line is ");
  EXPECT_STREQ(r->se, "third");
  EXPECT_EQ(r->nade, 101);
  EXPECT_EQ(r->ntd, 2);
  EXPECT_EQ(r->naa, -1);
  EXPECT_EQ(b.value("select count(*) from empmessagelog where messageguid = 'g1' and action = 3;"), 1);
  // The second is acknowledged: nothing is shown, although the third is not.
  r->nade = 0;
  snprintf(r->sc, sizeof r->sc, "old");
  b.empmsg(2);
  EXPECT_EQ(r->empmessage, 0);
  EXPECT_EQ(r->nade, 0);
  EXPECT_STREQ(r->sc, "old");
  // Positions beyond the rows and 0 choose nothing.
  b.empmsg(4);
  EXPECT_EQ(r->empmessage, 0);
  b.empmsg(0);
  EXPECT_EQ(r->empmessage, 0);
  b.empmsg(3);
  EXPECT_EQ(r->empmessage, 1);
  EXPECT_EQ(r->nade, 0);  // the third allows both
  // Access refused only, and both.
  b.sql("update empmessage set allowaccess = 0 where messageguid = 'g3';");
  b.empmsg(3);
  EXPECT_EQ(r->nade, 102);
  b.sql("update empmessage set allowclocking = 0 where messageguid = 'g3';");
  b.empmsg(3);
  EXPECT_EQ(r->nade, 103);
}

TEST(EmpMessage, UnreadableRefusesAndLogActions) {
  MsgRig b;
  WriterStop stop;
  vm_registers_t* r = b.vm->reg;
  b.message("g1", 10, "one", 1, 1);
  snprintf(r->sa, sizeof r->sa, "g1");
  Code c;
  // Action 4 also acknowledges the message, while action 9 only adds a log row. The first operand
  // names the register that holds the guid.
  c.add("EMPMSGLOG", {STATE_REG_SA, 4});
  c.add("EMPMSGLOG", {STATE_REG_SA, 9});
  c.add("EMPMSGLOG", {STATE_REG_NADE, 4});  // no text register: only logged
  c.add("EXITSEQ");
  b.run(c);
  EXPECT_EQ(b.value("select acknowledged from empmessage;"), 1);
  EXPECT_EQ(b.value("select tstamp from empmessage;"), kNow);
  EXPECT_EQ(b.value("select count(*) from empmessagelog where messageguid = 'g1' and action = 4 and datetime = " +
                    std::to_string(kNow) + ";"),
            1);
  EXPECT_EQ(b.value("select count(*) from empmessagelog where action = 9;"), 1);
  EXPECT_EQ(b.value("select count(*) from empmessagelog;"), 2);
  b.empmsg(1);
  EXPECT_EQ(r->empmessage, 0);  // acknowledged now
  b.sql("drop table empmessage;");
  // Without the table the query fails, and the handler then refuses both access and clocking with
  // 103.
  r->nade = 0;
  b.empmsg(1);
  EXPECT_EQ(r->err, STATE_ERROR_QUERY_FAILED);
  EXPECT_EQ(r->nade, 103);
  EXPECT_EQ(r->ntd, 2);
}

}  // namespace
