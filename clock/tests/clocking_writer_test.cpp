// The clocking writer against real locks and failures of a real database
// file: another connection's write lock, an aborting trigger, a full
// database, and the pending store's leftovers after a crash.  Budgets are
// the product's, shortened by the program's time scale only.
#include <stdlib.h>
#include <time.h>

#include <chrono>

#include "clocking_writer.h"
#include "ins_fixture.h"
#include "state_card.h"

namespace {

using core::Code;

constexpr long long kNow = 1700000000;
constexpr double kScale = 0.02;

struct WriterStop {
  ~WriterStop() { clocking_writer_stop(-1); }
};

struct WriterRig : ins::Bench {
  testkit::FakeClock clock{kNow};
  testkit::LogCapture logs;
  long long longest_hold_us = 0;
  WriterRig() {
    setenv("TZ", "UTC", 1);
    tzset();
    clocking_writer_set_time_scale(kScale);
    gLog_Clocking = 1;
    vm->serial = 100;
    sql("insert into emp (en, dn, carea, cstat) values ('E1', 'Ann', 20, 0), ('E2', 'Bob', 20, 0);");
    sql("insert into card (lcn, ecn, en) values (1001, 1, 'E1');");
    sql("insert into area (id, desc) values (10, 'Inside'), (20, 'Outside');");
    sql("insert into daughter (serial, in1, out1) values (100, 10, 20);");
  }
  void clock_for(const char* p_en, int p_ntd, int p_naa) {
    vm_registers_t* r = vm->reg;
    snprintf(r->cen, sizeof r->cen, "%s", p_en);
    r->crid = 1;
    r->nade = 0;
    r->clty = 0;
    r->ct = 0;
    r->ntd = p_ntd;
    r->naa = p_naa;
    Code c;
    c.add("CLOCK");
    c.add("EXITSEQ");
    run(c);
  }
  // The main loop's side while waiting: applies posted failures and reads
  // the database as a card lookup would, timing how long it is held.
  bool main_loop_until(const std::function<bool()>& p_done, int p_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(p_ms);
    while (std::chrono::steady_clock::now() < end) {
      clocking_writer_poll(us);
      if (p_done()) return true;
      auto t0 = std::chrono::steady_clock::now();
      int32_t n = 0;
      vindle_get_int32_from_sql(us->gd->db, "card lookup", "select count(*) from card where lcn = 1001;", &n);
      long long us_held =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      if (us_held > longest_hold_us) longest_hold_us = us_held;
      usleep(5000);
    }
    return false;
  }
  long long rows() const { return value("select count(*) from clocking where en <> 'F';"); }
};

void report_hold(const WriterRig& p_rig, const char* p_what) {
  printf("[ longest main-loop hold while %s: %.1f ms at time scale %.2f ]\n", p_what,
         double(p_rig.longest_hold_us) / 1000.0, kScale);
}

TEST(ClockingWriter, HeldBackTenAttemptsThenOneCommit) {
  WriterRig b;
  WriterStop stop;
  testkit::Db other(b.dbpath);
  other.exec("begin immediate;");
  b.clock_for("E1", 1, 10);
  b.clock_for("E2", 0, 20);  // queued behind the first, CLOCK does not wait
  EXPECT_EQ(clocking_writer_queued(), 2);
  EXPECT_EQ(b.us->gs->WriteThreadBusy.load(), 1);
  ASSERT_TRUE(b.main_loop_until([&] { return b.vm->reg->err == STATE_DBERR_WRITE; }, 60000));
  EXPECT_EQ(b.logs.count("Write Thread: Error SQLITE_BUSY/LOCKED Timeout"), 10);
  EXPECT_EQ(b.logs.count("Failed to write emp clocking to DB 5"), 1);
  EXPECT_STREQ(b.vm->reg->err2, "Busy Write Error");
  EXPECT_EQ(b.us->gs->SQLError, 0);  // the loop goes on
  // Card intake meanwhile sees the pending presence.
  b.vm->reg->inm = 0;
  ASSERT_EQ(state_process_new_card(b.vm, 1001, 1, 0), 0);
  EXPECT_EQ(b.vm->reg->td, 1);
  EXPECT_EQ(b.vm->reg->aa, 10);
  EXPECT_STREQ(b.vm->reg->aas, "Inside");
  other.exec("commit;");
  ASSERT_TRUE(b.main_loop_until([&] { return clocking_writer_queued() == 0; }, 20000));
  EXPECT_EQ(b.rows(), 2);
  EXPECT_EQ(b.text("select group_concat(en) from (select en from clocking order by id);"), "E1,E2");
  EXPECT_EQ(b.value("select cstat * 100 + carea from emp where en = 'E1';"), 110);
  EXPECT_EQ(b.us->gs->WriteThreadBusy.load(), 0);
  EXPECT_EQ(b.us->gs->NeedToDataAvailable.exchange(0), 2);
  report_hold(b, "the writer is held back");
}

TEST(ClockingWriter, AbortingTriggerAndFullDatabaseLeaveNoHalfWrite) {
  struct Failure {
    const char* name;
    bool fill;  // fill the file to its page limit first
    const char* writer_pragma;
    const char* undo;
    const char* writer_undo;
    int sqlcode;
  } failures[] = {
      {"trigger", false, "", "drop trigger refuse;", "", 19},
      {"disk full", true, "pragma max_page_count = 1;", "", "pragma max_page_count = 1073741823;", 13},
  };
  for (const Failure& f : failures) {
    WriterRig b;
    WriterStop stop;
    if (f.fill) {
      // Every page full: the smallest clocking row no longer fits.
      testkit::Db db(b.dbpath);
      sqlite3_exec(db.db, "pragma max_page_count = 1;", nullptr, nullptr, nullptr);
      for (int len : {400, 100, 20, 0}) {
        std::string sql = "insert into clocking (en, dt2) values ('F', '" + std::string(size_t(len), 'x') + "');";
        while (sqlite3_exec(db.db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
        }
      }
    } else {
      b.sql("create trigger refuse before insert on clocking begin select raise(abort, 'no'); end;");
    }
    if (*f.writer_pragma) sqlite3_exec(b.us->gd->db, f.writer_pragma, nullptr, nullptr, nullptr);
    b.clock_for("E1", 1, 10);
    ASSERT_TRUE(b.main_loop_until([&] { return b.vm->reg->err == STATE_DBERR_WRITE; }, 60000)) << f.name;
    EXPECT_EQ(b.logs.count("Write Thread: SQL Error occurred"), 10) << f.name;
    EXPECT_EQ(b.logs.count("Failed to write emp clocking to DB " + std::to_string(f.sqlcode)), 1) << f.name;
    EXPECT_STREQ(b.vm->reg->err2, "Data Write Error") << f.name;
    EXPECT_EQ(b.rows(), 0) << f.name;
    // The update ran before the insert failed: it was rolled back with it.
    EXPECT_EQ(b.value("select cstat * 100 + carea from emp where en = 'E1';"), 20) << f.name;
    EXPECT_EQ(clocking_writer_queued(), 1) << f.name;
    if (*f.undo) b.sql(f.undo);
    if (*f.writer_undo) sqlite3_exec(b.us->gd->db, f.writer_undo, nullptr, nullptr, nullptr);
    ASSERT_TRUE(b.main_loop_until([&] { return clocking_writer_queued() == 0; }, 20000)) << f.name;
    EXPECT_EQ(b.rows(), 1) << f.name;
    EXPECT_EQ(b.value("select cstat * 100 + carea from emp where en = 'E1';"), 110) << f.name;
  }
}

TEST(ClockingWriter, LeftoversReplayOnceAndATornRecordIsDropped) {
  WriterRig b;
  // Three clockings accepted while only the store could take them.
  b.us->gd->altdb = 1;
  {
    WriterStop stop;
    b.clock_for("E1", 1, 10);
    b.clock_for("E2", 1, 10);
    b.clock_for("E1", 0, 20);
    EXPECT_EQ(b.rows(), 0);
  }
  b.us->gd->altdb = 0;
  std::string store = b.root.read_file(CLOCKING_PENDING_FILE);
  ASSERT_FALSE(store.empty());
  // The first reached the database before the crash; the third was torn.
  size_t second = store.find("C1 2 ");
  size_t third = store.find("C1 3 ");
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  std::string first_text = store.substr(store.find('\n') + 1);
  first_text = first_text.substr(0, first_text.find(" commit;") + 8);
  b.sql(first_text);
  ASSERT_EQ(b.rows(), 1);
  b.root.write_file(CLOCKING_PENDING_FILE, store.substr(0, third + (store.size() - third) / 2));
  WriterStop stop;
  ASSERT_EQ(clocking_writer_start(b.us), 0);
  ASSERT_TRUE(b.main_loop_until([&] { return clocking_writer_queued() == 0; }, 20000));
  EXPECT_EQ(b.rows(), 2);
  EXPECT_EQ(b.text("select group_concat(en) from (select en from clocking order by id);"), "E1,E2");
  EXPECT_EQ(b.logs.count("Pending store: torn record"), 1);
  EXPECT_EQ(b.value("select cstat * 100 + carea from emp where en = 'E1';"), 110);
  EXPECT_EQ(b.value("select cstat * 100 + carea from emp where en = 'E2';"), 110);
  EXPECT_EQ(b.root.read_file(CLOCKING_PENDING_FILE), "");
}

TEST(ClockingWriter, StopEndsAfterTheAttemptInProgress) {
  WriterRig b;
  testkit::Db other(b.dbpath);
  other.exec("begin immediate;");
  {
    WriterStop stop;
    b.clock_for("E1", 1, 10);
    usleep(100000);  // the first attempt is under way
    EXPECT_EQ(clocking_writer_stop(-1), 1);
    // The attempt in progress ends the wait, not all ten.
    EXPECT_LE(b.logs.count("Write Thread: Error SQLITE_BUSY/LOCKED Timeout"), 1);
  }
  EXPECT_EQ(b.us->gs->WriteThreadBusy.load(), 0);
  other.exec("commit;");
  EXPECT_EQ(b.rows(), 0);
  WriterStop stop;
  ASSERT_EQ(clocking_writer_start(b.us), 0);  // the next start commits it
  ASSERT_TRUE(b.main_loop_until([&] { return clocking_writer_queued() == 0; }, 20000));
  EXPECT_EQ(b.rows(), 1);
}

TEST(ClockingWriter, UnreadableReaderRulesRefuseTheCard) {
  WriterRig b;
  WriterStop stop;
  b.sql("alter table daughter rename to board_rows;");
  b.vm->reg->inm = 0;
  b.vm->rreg[1]->loaded = 0;
  EXPECT_NE(state_process_new_card(b.vm, 1001, 1, 0), 0);
  EXPECT_EQ(b.vm->reg->cnew, 0);
}

}  // namespace
