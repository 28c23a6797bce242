// The clocking writer against real locks and failures of a real database
// file: another connection's read or write lock, an aborting trigger, a full
// database, a full partition (a small file system in a private mount name
// space of a child process), and the pending store's leftovers after a
// crash.  Budgets are the product's, shortened by the program's time scale
// only.
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <chrono>

#include "clocking_writer.h"
#include "ins_fixture.h"
#include "sqlbits_retention.h"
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

// The store's used part: its reserve reads as zeros.
std::string used(const std::string& p_store) { return p_store.substr(0, p_store.find('\0')); }

size_t count_of(const std::string& p_text, const std::string& p_what) {
  size_t n = 0;
  for (size_t at = p_text.find(p_what); at != std::string::npos; at = p_text.find(p_what, at + 1)) n++;
  return n;
}

// Waits of the database library while holding its lock.
std::atomic<int> g_locked_waits{0};
void count_locked_wait(int32_t) {
  g_locked_waits++;
  usleep(1000);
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

TEST(ClockingWriter, FullDatabaseLeavesNoHalfWriteAndKeepsTheEntryInLine) {
  struct Failure {
    const char* name;
    bool fill;  // fill the file to its page limit first
    const char* writer_pragma;
    const char* undo;
    const char* writer_undo;
    int sqlcode;
  } failures[] = {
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
  std::string store = used(b.root.read_file(CLOCKING_PENDING_FILE));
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
  EXPECT_EQ(used(b.root.read_file(CLOCKING_PENDING_FILE)), "");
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

// "The PC" refuses one employee's clockings for good: after its attempts
// that entry leaves the line for the kept file, with a log line and an
// information row, and the clockings behind it commit in order.
constexpr const char* kRefuseE1 =
    "create trigger refuse before insert on clocking when new.en = 'E1' begin select raise(abort, 'E1 is "
    "barred'); end;";

void expect_set_aside_once(WriterRig& p_b) {
  EXPECT_EQ(p_b.text("select group_concat(en || ':' || ty) from (select en, ty from clocking order by id);"),
            "E2:0,E2:97,:110");
  EXPECT_EQ(p_b.text("select dt1 || ' ' || dt2 from clocking where ty = 110;"),
            "19 Clocking of E1 set aside: E1 is barred");
  EXPECT_EQ(p_b.value("select cstat * 100 + carea from emp where en = 'E1';"), 20);  // nothing of it stays
  std::string kept = p_b.root.read_file(CLOCKING_REJECTED_FILE);
  EXPECT_EQ(count_of(kept, "\nC1 "), 1u) << kept;
  EXPECT_EQ(kept.rfind("R1 1 ", 0), 0u) << kept;
  EXPECT_NE(kept.find(" 19 E1 is barred\nC1 1 "), std::string::npos) << kept;
  EXPECT_NE(kept.find("values (0, 0, 1700000000, 1700000000, 0, 'E1', 0,"), std::string::npos) << kept;
  EXPECT_EQ(used(p_b.root.read_file(CLOCKING_PENDING_FILE)), "");
}

TEST(ClockingWriter, RefusedForGoodIsSetAsideAndTheLineGoesOn) {
  WriterRig b;
  WriterStop stop;
  b.sql(kRefuseE1);
  b.clock_for("E1", 1, 10);
  b.clock_for("E2", 1, 10);
  b.clock_for("E2", 0, -1);
  ASSERT_TRUE(b.main_loop_until([&] { return clocking_writer_queued() == 0; }, 60000));
  EXPECT_EQ(b.logs.count("Write Thread: SQL Error occurred (19)"), 10);
  EXPECT_EQ(b.logs.count("Clocking 1 of E1 set aside in "), 1);
  EXPECT_EQ(b.logs.count("clocking.rejected: E1 is barred"), 1);
  EXPECT_STREQ(b.vm->reg->err2, "Data Write Error");
  EXPECT_EQ(b.us->gs->SQLError, 0);
  EXPECT_EQ(b.us->gs->WriteThreadBusy.load(), 0);
  expect_set_aside_once(b);
}

// The same across kill -9: the entries were in line behind "the PC's"
// write lock when the program died; a later crash between the kept file
// and the store's mark is played by putting the store back as it was.
TEST(ClockingWriter, SetAsideSurvivesAKillAndARestart) {
  WriterRig b;
  b.sql(kRefuseE1);
  testkit::Db other(b.dbpath);
  other.exec("begin immediate;");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A connection of its own: the parent's is not carried across a fork.
    sqlite3* db = nullptr;
    if (vindle_db_init(&db, b.dbpath.c_str()) != 0) _exit(2);
    b.us->gd->db = db;
    b.clock_for("E1", 1, 10);
    b.clock_for("E2", 1, 10);
    b.clock_for("E2", 0, -1);
    if (write(ready[1], "x", 1) != 1) _exit(3);
    for (;;) pause();
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_TRUE(WIFSIGNALED(status));
  other.exec("commit;");
  EXPECT_EQ(b.rows(), 0);
  std::string at_kill = b.root.read_file(CLOCKING_PENDING_FILE);
  EXPECT_EQ(count_of(used(at_kill), "C1 "), 3u);
  {
    WriterStop stop;
    ASSERT_EQ(clocking_writer_start(b.us), 0);
    ASSERT_TRUE(b.main_loop_until([&] { return clocking_writer_queued() == 0; }, 60000));
  }
  expect_set_aside_once(b);
  b.root.write_file(CLOCKING_PENDING_FILE, at_kill);
  {
    WriterStop stop;
    ASSERT_EQ(clocking_writer_start(b.us), 0);
    ASSERT_TRUE(b.main_loop_until([&] { return clocking_writer_queued() == 0; }, 60000));
  }
  expect_set_aside_once(b);
  EXPECT_EQ(b.logs.count("set aside in "), 1);
}

// Another connection holds the database for 2 s, reading or writing: an
// information row and a clocking both arrive, a card is answered meanwhile,
// and the writer never waits inside the database library's lock.
TEST(ClockingWriter, ARowWrittenWhileTheDatabaseIsHeldArrives) {
  struct Hold {
    const char* name;
    const char* begin;
  } holds[] = {{"read transaction", "begin; select count(*) from clocking;"}, {"write transaction", "begin immediate;"}};
  for (const Hold& h : holds) {
    WriterRig b;
    WriterStop stop;
    g_locked_waits = 0;
    vindle_set_sleep_hook(count_locked_wait);
    testkit::Db other(b.dbpath);
    other.exec(h.begin);
    EXPECT_EQ(sqlbits_add_info_clocking(b.vm, 55, "", 4711, 0, "Unknown card", 0), 0) << h.name;
    b.clock_for("E1", 1, 10);
    EXPECT_EQ(b.rows(), 0) << h.name;
    b.main_loop_until([] { return false; }, 2000);
    b.vm->reg->inm = 0;
    EXPECT_EQ(state_process_new_card(b.vm, 1001, 1, 0), 0) << h.name;
    EXPECT_EQ(b.vm->reg->td, 1) << h.name;
    other.exec("commit;");
    ASSERT_TRUE(b.main_loop_until([&] { return clocking_writer_queued() == 0; }, 60000)) << h.name;
    vindle_set_sleep_hook(nullptr);
    EXPECT_EQ(b.text("select group_concat(ty || ':' || cn || ':' || dt2) from (select * from clocking order by id);"),
              "55:4711:Unknown card,0:0:") << h.name;
    EXPECT_EQ(g_locked_waits.load(), 0) << h.name;
    EXPECT_EQ(b.logs.count("Error Issueing Rollback"), 0) << h.name;
  }
}

// The partition fills while the database is held back, then the program
// stops in order (as on SIGTERM): every clocking accepted meanwhile is in
// the store's reserve and commits after the restart.  The small file
// system lives in a private mount name space of a child process.
TEST(ClockingWriter, FullPartitionThenStopLosesNothing) {
  WriterRig b;
  constexpr int kClocks = 40;
  std::string data = b.root.path("/var/local/data");
  std::string saved = b.root.path("/var/local/saved");
  b.root.write_file("/var/local/saved/.keep", "");
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(result[0]);
    auto say = [&](const char* p_what) {
      if (write(result[1], p_what, strlen(p_what)) < 0) _exit(3);
      _exit(0);
    };
    std::string db_bytes = b.root.read_file("/var/local/data/varnclock.db");
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", data.c_str(), "tmpfs", 0, "size=4m") != 0)
      say("skip");
    b.root.write_file("/var/local/data/varnclock.db", db_bytes);
    sqlite3* db = nullptr;
    if (vindle_db_init(&db, b.dbpath.c_str()) != 0) say("no database");
    b.us->gd->db = db;
    if (clocking_writer_start(b.us) != 0) say("no writer");
    {
      // Everything left taken, to the last byte.
      int fd = open((data + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
      std::string block(4096, 'f');
      while (write(fd, block.data(), block.size()) > 0) {
      }
      while (write(fd, "f", 1) > 0) {
      }
      close(fd);
    }
    for (int i = 0; i < kClocks; i++) {
      b.clock.advance_s(1);  // a replay knows a row by its second
      b.clock_for(i % 2 ? "E2" : "E1", i % 2, 10);
      if (b.vm->reg->err != 0) say("not durable");
    }
    clocking_writer_stop(-1);
    if (b.rows() >= kClocks) say("database not full");
    for (const char* f : {"/varnclock.db", "/clocking.pending"}) {
      std::string bytes = b.root.read_file(std::string("/var/local/data") + f);
      b.root.write_file(std::string("/var/local/saved") + f, bytes);
    }
    say("done");
  }
  close(result[1]);
  char buf[64] = {};
  ASSERT_GE(read(result[0], buf, sizeof buf - 1), 0);
  close(result[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (std::string(buf) == "skip") GTEST_SKIP() << "no private mount name space here";
  ASSERT_STREQ(buf, "done");
  // The restart, with room again.
  vindle_db_kill(&b.us->gd->db);
  b.root.write_file("/var/local/data/varnclock.db", b.root.read_file("/var/local/saved/varnclock.db"));
  b.root.write_file(CLOCKING_PENDING_FILE, b.root.read_file("/var/local/saved/clocking.pending"));
  ASSERT_EQ(vindle_db_init(&b.us->gd->db, b.dbpath.c_str()), 0);
  WriterStop stop;
  ASSERT_EQ(clocking_writer_start(b.us), 0);
  ASSERT_TRUE(b.main_loop_until([&] { return clocking_writer_queued() == 0; }, 60000));
  EXPECT_EQ(b.rows(), kClocks);
  EXPECT_EQ(b.value("select count(distinct en || t) from clocking;"), kClocks);
}

// A store that cannot be written (here a directory in its place): CLOCK
// says so on the machine's error register, and the entry still commits.
TEST(ClockingWriter, AClockingThatCannotBeMadeDurableIsReported) {
  WriterRig b;
  b.root.write_file(std::string(CLOCKING_PENDING_FILE) + "/in-the-way", "");
  WriterStop stop;
  b.clock_for("E1", 1, 10);
  EXPECT_EQ(b.vm->reg->err, STATE_DBERR_WRITE);
  EXPECT_STREQ(b.vm->reg->err2, "Clocking Not Saved");
  EXPECT_EQ(b.logs.count("clocking of E1 kept in memory only"), 1);
  ASSERT_TRUE(b.main_loop_until([&] { return clocking_writer_queued() == 0; }, 20000));
  EXPECT_EQ(b.rows(), 1);
}

}  // namespace
