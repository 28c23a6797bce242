// Maintenance instructions on the interpreter: the peer list, restart and
// shutdown requests on the bus, refresh, truncation, and the USB stick
// import and export against a stick directory under the root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "ins_fixture.h"
#include "platform/timebase.h"
#include "settings_fixture.h"
#include "sqlbits_retention.h"
#include "state_ins_maint.h"

namespace {

using fixture::utc;
using ins::Ins;

TEST(PeerList, WalksTheSharedListWithAges) {
  Ins t;
  testkit::FakeClock clock(utc(2026, 12, 19, 10, 0, 0));
  long long now = utc(2026, 12, 19, 10, 0, 0);
  // Serial 13 has mcr 0 and must not appear in the list. The other rows cover the age texts: never
  // heard, seconds, minutes, hours and a time in the future.
  t.db().exec("insert into otherdev (serial, ip, mcr, lastcomm) values "
              "(11, '10.0.0.11', 1, 0), (12, '10.0.0.12', 1, " + std::to_string(now - 59) + "), "
              "(13, '10.0.0.13', 0, 5), (14, '10.0.0.14', 1, " + std::to_string(now - 3600) + "), "
              "(15, '10.0.0.15', 1, " + std::to_string(now - 150) + "), "
              "(16, '10.0.0.16', 1, " + std::to_string(now + 3600) + ");");
  // A value other than 0, so that the 0 below shows the instruction reporting that there is no
  // entry.
  t.x()->jx = 5;
  t.one("MCR PEER LIST", {1});  // no list yet
  EXPECT_EQ(t.x()->jx, 0);
  t.one("MCR PEER LIST", {0});
  t.one("MCR PEER LIST", {0});  // built anew, not joined
  struct Want {
    int serial;
    const char *ip, *age;
  };
  // Ages are rounded down: 150 seconds are 2 minutes. The entry an hour in the future has an age
  // of -3600, which wraps as an unsigned 32-bit number to 4294963696 seconds, or 1193045 hours.
  const Want want[] = {{11, "10.0.0.11", "-"}, {12, "10.0.0.12", "59s ago"},
                       {14, "10.0.0.14", " 1h ago"}, {15, "10.0.0.15", " 2m ago"},
                       {16, "10.0.0.16", "1193045h ago"}};
  // Two machines share one cursor.
  vm_t* other = t.us->dvm[2];
  // The machines take turns, and each gets the entry after the one the other just read. A cursor
  // kept per machine would give serial 11 twice.
  for (size_t i = 0; i < 5; ++i) {
    vm_t* m = i % 2 ? other : t.vm;
    core::Code c;
    c.add("MCR PEER LIST", {1});
    c.add("EXITSEQ");
    t.load(m, c);
    state_run_code(m, 0);
    EXPECT_EQ(m->xreg->jx, want[i].serial);
    EXPECT_STREQ(m->reg->se, want[i].ip);
    EXPECT_STREQ(m->reg->sf, want[i].age);
  }
  // Past the last entry jx becomes 0, which is how a sequence sees the end of the list.
  t.one("MCR PEER LIST", {1});
  EXPECT_EQ(t.x()->jx, 0);
  t.one("MCR PEER LIST", {0});
  // Operand 2 drops the list that was just built, so asking for the next entry afterwards finds
  // none.
  t.one("MCR PEER LIST", {2});
  EXPECT_EQ(t.x()->jx, 0);
  t.one("MCR PEER LIST", {1});
  EXPECT_EQ(t.x()->jx, 0);
  EXPECT_EQ(t.step("MCR PEER LIST", {7}), 5);
}

// Puts a pipe in place of the bus, so that a test can read back what the instructions write to it.
struct Bus : Ins {
  int fds[2] = {-1, -1};
  Bus() {
    EXPECT_EQ(pipe(fds), 0);
    // The write end stays open, so a blocking read on the empty pipe would never return. Without
    // blocking, read fails when nothing is left, and the loop in bus() ends.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    us->gd->fd485 = fds[1];
  }
  ~Bus() {
    close(fds[0]);
    close(fds[1]);
  }
  // Takes the bytes out of the pipe, so a second call returns just what was written since. An
  // empty string means that nothing was sent.
  std::string bus() const {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }
};

TEST(Reboot, RequestsAndTheBoardCommand) {
  struct Case {
    int flag, reboot;
    bool sent;
  };
  // The two lowest bits of the operand become the request: 6 is binary 110 and gives 2, while 4
  // and -128 have both bits clear and give 0. The board command goes out just when the request is
  // not 0.
  const Case cases[] = {{0, 0, false}, {1, 1, true}, {2, 2, true}, {3, 3, true}, {4, 0, false},
                        {-128, 0, false}, {6, 2, true}};
  for (const Case& c : cases) {
    Bus t;
    EXPECT_EQ(t.step("REBOOT", {c.flag}), 2);
    EXPECT_EQ(t.us->gs->Reboot, c.reboot) << c.flag;
    std::string sent = t.bus();
    if (c.sent)
      EXPECT_EQ(sent.substr(0, 5), std::string("\xFF\x40\x21\x35\x34", 5)) << c.flag;
    else
      EXPECT_EQ(sent, "") << c.flag;
  }
}

TEST(Refresh, Dbf5CountsOneRequest) {
  Ins t(false);
  t.one("DBF5");
  EXPECT_EQ(gSignalCustom00Count, 1);
}

TEST(Truncc, KeepsWhatKeepClockingsAsksFor) {
  fixture::ScopedTz tz("UTC");
  testkit::FakeClock clock(utc(2026, 12, 19));
  long long day = 86400, now = utc(2026, 12, 19);
  // A KeepClockings of 0 turns truncation off, so every row stays. With 10 days, rows are removed
  // or marked by their age.
  for (int keep : {0, 10}) {
    Ins t;
    t.us->gd->KeepClockings = keep;
    t.db().exec("insert into clocking (t, pc) values (" + std::to_string(now - 40 * day) + ", 0), (" +
                std::to_string(now - 20 * day) + ", 1), (" + std::to_string(now - 20 * day) +
                ", 0), (" + std::to_string(now - 5 * day) + ", 1);"
                "insert into hour (date) values (" + std::to_string(now - 20 * day) + "), (" +
                std::to_string(now - 5 * day) + ");"
                "insert into leave (todate) values (" + std::to_string(now - 20 * day) + "), (" +
                std::to_string(now - 5 * day) + ");");
    t.one("TRUNCC");
    // With 10 days two of the four rows stay: the 5-day one and one of the two 20-day rows, which
    // differ only in pc. So pc has a say in how long a clocking is kept.
    EXPECT_EQ(t.db().int64("select count(*) from clocking;"), keep ? 2 : 4);
    EXPECT_EQ(t.db().int64("select count(*) from hour;"), keep ? 1 : 2);
    // Old leave rows are marked as deleted and stay in the table, unlike those of hour, which are
    // removed.
    EXPECT_EQ(t.db().int64("select count(*) from leave where deleted > 0;"), keep ? 1 : 0);
  }
}

// More old rows than one batch: the machine stays on TRUNCC for several
// slices, one batch a slice, and goes on once none is left.
TEST(Truncc, WaitsOverSlicesUntilTheOldRowsAreGone) {
  fixture::ScopedTz tz("UTC");
  testkit::FakeClock clock(utc(2026, 12, 19));
  long long day = 86400, now = utc(2026, 12, 19);
  Ins t;
  t.us->gd->KeepClockings = 10;
  // Makes exactly three batches of old rows, and one recent row that must survive.
  t.db().exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
              std::to_string(3 * SQLBITS_DELETE_BATCH) + ") insert into clocking (t, pc) select " +
              std::to_string(now - 40 * day) + ", 0 from n;"
              "insert into clocking (t, pc) values (" + std::to_string(now - 5 * day) + ", 0);");
  ins::Code c;
  c.add("TRUNCC");
  c.add("DELAY", {100000});  // holds the machine just past TRUNCC
  ASSERT_EQ(state_set_code(t.vm, c.bytes.data(), int32_t(c.bytes.size())), 0);
  // TRUNCC takes one byte, so ip stays 0 while it is repeated and becomes 1 when the machine
  // reaches DELAY.
  t.vm->ip = 0;
  int slices = 0;
  // The limit of 50 slices turns a TRUNCC that never finishes into a failed check instead of an
  // endless loop.
  for (; t.vm->ip == 0 && slices < 50; slices++) {
    state_run_code(t.vm, 0);
    if (t.vm->ip == 0) {
      // While rows remain, the machine asks for the shortest wait and gives up its slice, so that
      // other work can run between the batches.
      EXPECT_EQ(t.vm->reg->_wait, 1);
    }
  }
  // Three full batches at one batch a slice need at least three slices.
  EXPECT_GT(slices, 2);
  EXPECT_EQ(t.vm->ip, 1);
  EXPECT_EQ(t.db().int64("select count(*) from clocking;"), 1);
}

// The purge ends its slice after each batch it deleted: a slice commits at
// most one batch, and the machine goes on once every table is purged.
TEST(Purge, OneBatchASlice) {
  Ins t;
  // With no time to keep deleted rows, those marked at time 100 are due at once.
  t.us->gd->deleteperiod = 0;
  // The purge remembers its place outside the machine, so a position left by an earlier test would
  // change where this one starts.
  sqlbits_set_purge_cursor(0);
  // Two batches in each of two tables. A slice that took a batch from both would break the limit
  // checked below.
  const int n = 2 * SQLBITS_DELETE_BATCH;
  t.db().exec("with recursive k(i) as (select 1 union all select i + 1 from k where i < " + std::to_string(n) +
              ") insert into card (lcn, deleted) select i, 100 from k;"
              "with recursive k(i) as (select 1 union all select i + 1 from k where i < " + std::to_string(n) +
              ") insert into emp (en, deleted) select 'E' || i, 100 from k;");
  ins::Code c;
  c.add("DELETE_DB_ENTRIES");
  c.add("DELAY", {100000});
  ASSERT_EQ(state_set_code(t.vm, c.bytes.data(), int32_t(c.bytes.size())), 0);
  t.vm->ip = 0;
  long long left = 2 * n;
  int slices = 0;
  for (; t.vm->ip == 0 && slices < 50; slices++) {
    state_run_code(t.vm, 0);
    // Counts both tables together, so the drop since the last slice is what this slice deleted in
    // total.
    long long now_left = t.db().int64("select (select count(*) from card) + (select count(*) from emp)");
    EXPECT_LE(left - now_left, SQLBITS_DELETE_BATCH);
    left = now_left;
  }
  EXPECT_EQ(left, 0);
  EXPECT_EQ(t.vm->ip, 1);
  // Having gone through the tables, the purge must be back at its start, ready for the next run.
  EXPECT_EQ(sqlbits_purge_cursor(), 0);
}

// A stick on ROOT/mnt/1 behind stand-in mount programs.
struct Stick : Ins {
  std::string mnt;
  // p_mounted_at is the folder that the replaced mount program reports, and p_mount_usb the exit
  // code of the mount script. The defaults describe a stick that mounts as expected; the failure
  // tests change one of them.
  Stick(const std::string& p_mounted_at = "/mnt/1", int p_mount_usb = 0) {
    // The serial number is part of the file names on the stick, hence clock4321.sql and
    // clock4321.db in the tests.
    us->gd->SerialNumber = 4321;
    mnt = root.path("/mnt/1");
    mkdir(mnt.c_str(), 0755);
    // Writes one line for each call, which umounts() counts.
    root.stand_in("umount", "echo \"$@\" >> '" + root.path("/umount.log") + "'\n");
    root.stand_in("mount", "echo '/dev/sda1 on " + root.path(p_mounted_at) +
                               " type vfat (rw,relatime)'\necho 'proc on /proc type proc (rw)'\n");
    root.write_file("/usr/local/bin/mount_usb", "#!/bin/sh\nexit " + std::to_string(p_mount_usb) + "\n",
                    0755);
    // One area exists before an import. A copy made before it therefore counts 1, and one made
    // after two imported rows counts 3.
    db().exec("insert into area (id, desc) values (1, 'Site');");
  }
  std::string stick(const std::string& p_name) const { return root.read_file("/mnt/1/" + p_name); }
  bool on_stick(const std::string& p_name) const { return root.exists("/mnt/1/" + p_name); }
  // The log comes into being with the first umount, so a missing file counts as none.
  int umounts() const {
    if (!root.exists("/umount.log")) return 0;
    std::string log = root.read_file("/umount.log");
    return int(std::count(log.begin(), log.end(), '\n'));
  }
};

// Opens the file on the stick as a database of its own, so the count comes from the exported copy
// and not from the terminal's data.
long long count_in(const std::string& p_file, const std::string& p_sql) {
  return testkit::Db(p_file).int64(p_sql);
}

TEST(UsbIe, HostileStickRunsOnlyItsSql) {
  Stick t;
  // Mixes lines that must not take effect with two inserts that must. The lines starting with a
  // dot are skipped and not counted, so the update with the unknown column is statement 5. The
  // last insert has a semicolon, a line break and a dot inside its quotes, none of which may end
  // it or make it a command.
  const std::string import =
      ".shell touch '" + t.root.path("/pwned1") + "'\n"
      "  .system touch '" + t.root.path("/pwned2") + "'\n"
      "insert into area (id, desc) values (77, 'Imported');\n"
      "ATTACH '" + t.root.path("/other.db") + "' AS o;\n"
      "select load_extension('/tmp/none.so');\n"
      "VACUUM INTO '" + t.root.path("/copy.db") + "';\n"
      "update thisdev set wlanpsk = 'secretpsk', nosuchcol = 1;\n"
      "insert into area (id, desc) values (78, 'Two;\n.lines');\n";
  t.root.write_file("/mnt/1/clock4321.sql", import);
  t.root.write_file("/etc/passwd", "root:x:0:0\n");
  // clock.db is a link to a file elsewhere. The export has to replace the link itself; writing
  // through it would overwrite the target.
  ASSERT_EQ(symlink(t.root.path("/etc/passwd").c_str(), (t.mnt + "/clock.db").c_str()), 0);
  testkit::LogCapture log;
  t.one("USBIE");
  EXPECT_EQ(t.vm->reg->err, 0);
  EXPECT_EQ(t.db().int64("select count(*) from area where id in (77, 78);"), 2);
  EXPECT_EQ(t.db().text("select desc from area where id = 78;"), "Two;\n.lines");
  for (const char* f : {"/pwned1", "/pwned2", "/other.db", "/copy.db"})
    EXPECT_FALSE(t.root.exists(f)) << f;
  // A failed statement is logged by its number. Its text must stay out of the log, since it can
  // hold a password such as the one here.
  for (const auto& l : log.lines()) EXPECT_EQ(l.text.find("secretpsk"), std::string::npos) << l.fn << ": " << l.text;
  EXPECT_TRUE(log.contains("statement 5 failed"));
  EXPECT_EQ(t.root.read_file("/etc/passwd"), "root:x:0:0\n");
  // The five stick files.
  EXPECT_EQ(t.stick("clock4321.sql"), "");
  // The import is kept under another name and an empty file takes its place, so plugging the stick
  // in again does not run it twice.
  EXPECT_EQ(t.stick("clock4321.sql.done"), import);
  // The backup is taken before the import and so holds the one area from the fixture. The two
  // copies checked below come after it and hold three.
  EXPECT_EQ(count_in(t.mnt + "/clock4321.db.bak", "select count(*) from area;"), 1);
  struct stat st;
  // lstat looks at the name itself, where stat would follow a link and report its target as a
  // regular file.
  ASSERT_EQ(lstat((t.mnt + "/clock.db").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(count_in(t.mnt + "/clock.db", "select count(*) from area;"), 3);
  EXPECT_EQ(count_in(t.mnt + "/clock4321.db", "select count(*) from area;"), 3);
  // A complete run calls umount twice, while one whose mount script fails calls it once.
  EXPECT_EQ(t.umounts(), 2);
  EXPECT_EQ(gSignalCustom00Count, 1);
}

TEST(UsbIe, VacuumRunsAndAFailedStatementRunsNoneOfItsPieces) {
  Stick t;
  // The two cards show whether any "delete from card" inside the trigger texts was run by itself.
  t.db().exec("insert into card (id, lcn) values (1, 11), (2, 12);");
  const std::string other = t.root.path("/var/local/data/other.db");
  testkit::Db(other).exec("create table kept (v text); insert into kept values ('mine');");
  // A trigger counts as one statement up to its "end;", and statements on a shared line count
  // separately. The attach is therefore statement 8, the delete that depends on it 9 and the last
  // insert 10.
  const std::string import =
      "vacuum;\n"
      "VACUUM main;\n"
      "create trigger e.tr after insert on card begin delete from card; end;\n"
      "create trigger tr after insert on nosuch begin delete from card; end;\n"
      "select 'a;b' from nosuch; insert into area (id, desc) values (80, 'same line'); select 1;\n"
      "attach '" + other + "' || '' as o;\n"
      "delete from o.kept;\n"
      "insert into area (id, desc) values (79, 'after');\n";
  t.root.write_file("/mnt/1/clock4321.sql", import);
  testkit::LogCapture log;
  t.one("USBIE");
  EXPECT_EQ(t.vm->reg->err, 0);
  for (const char* bad : {"statement 1 failed", "statement 2 failed", "statement 6 failed"})
    EXPECT_FALSE(log.contains(bad)) << bad;
  for (const char* bad : {"statement 3 failed", "statement 4 failed", "statement 5 failed",
                          "statement 8 failed", "statement 9 failed"})
    EXPECT_TRUE(log.contains(bad)) << bad;
  // The semicolon in the quoted 'a;b' and those in the trigger bodies must not split a statement.
  // If they did, the numbers would run past 10.
  EXPECT_FALSE(log.contains("statement 11 "));
  EXPECT_EQ(t.db().int64("select count(*) from card;"), 2);
  EXPECT_EQ(t.db().int64("select count(*) from sqlite_master where type = 'trigger';"), 0);
  // Row 80 stands on the same line as a failing select, and row 79 follows the failed attach: a
  // failure ends its own statement and not the import.
  EXPECT_EQ(t.db().int64("select count(*) from area where id in (79, 80);"), 2);
  // The attach gives its file name as an expression, and it must be refused in that form too. The
  // row in the other database is the proof.
  EXPECT_EQ(testkit::Db(other).int64("select count(*) from kept;"), 1);
}

TEST(UsbIe, NoImportFileAndImportFilesThatAreNoRegularFile) {
  {
    Stick t;
    t.one("USBIE");
    EXPECT_EQ(t.vm->reg->err, 0);
    // Without an import file the run is still a success, and it leaves an empty file ready for the
    // next import, next to an empty .done file.
    EXPECT_EQ(t.stick("clock4321.sql"), "");
    EXPECT_EQ(t.stick("clock4321.sql.done"), "");
    EXPECT_TRUE(t.on_stick("clock.db"));
    EXPECT_TRUE(t.on_stick("clock4321.db"));
  }
  {
    Stick t;
    t.root.write_file("/elsewhere.sql", "insert into area (id) values (90);\n");
    ASSERT_EQ(symlink(t.root.path("/elsewhere.sql").c_str(), (t.mnt + "/clock4321.sql").c_str()), 0);
    t.one("USBIE");
    // An import file that is a link is not followed, even though its target holds valid SQL.
    EXPECT_EQ(t.db().int64("select count(*) from area where id = 90;"), 0);
    ASSERT_EQ(mkfifo((t.mnt + "/clock4321.sql").c_str(), 0644), -1);  // replaced by an empty file
    EXPECT_EQ(t.stick("clock4321.sql"), "");
  }
  {
    Stick t;
    ASSERT_EQ(mkfifo((t.mnt + "/clock4321.sql").c_str(), 0644), 0);
    t.one("USBIE");  // must not block on the pipe
    EXPECT_EQ(t.vm->reg->err, 0);
    EXPECT_TRUE(t.on_stick("clock4321.db"));
  }
}

TEST(UsbIe, MountFailuresStillRefresh) {
  {
    // The mount script fails. The import and export do not take place, but the refresh is still
    // requested, so the terminal does not stay in its state from before the import.
    Stick t("/mnt/1", 1);
    t.one("USBIE");
    EXPECT_EQ(t.vm->reg->err, 2);
    EXPECT_EQ(t.umounts(), 1);
    EXPECT_EQ(gSignalCustom00Count, 1);
  }
  {
    // "/mnt/10" begins with "/mnt/1", so the mount point has to be compared as a whole word. A
    // plain search would take the bare folder for a mounted stick.
    Stick t("/mnt/10");  // another mount point only
    t.root.write_file("/mnt/1/clock4321.sql", "insert into area (id) values (91);\n");
    t.one("USBIE");
    EXPECT_EQ(t.vm->reg->err, 2);
    EXPECT_EQ(t.db().int64("select count(*) from area where id = 91;"), 0);
    // The check comes before the first write: not even the backup may be put into a folder that is
    // not the stick.
    EXPECT_FALSE(t.on_stick("clock4321.db.bak"));
    EXPECT_EQ(gSignalCustom00Count, 1);
  }
}

TEST(UsbIe, ExportFailureSetsErr3) {
  Stick t;
  // A folder under that name makes the copy fail. The other copy, clock.db, must still be written
  // and the stick still unmounted, so the error does not cut the run short.
  mkdir((t.mnt + "/clock4321.db").c_str(), 0755);  // a folder in the copy's place
  t.one("USBIE");
  EXPECT_EQ(t.vm->reg->err, 3);
  EXPECT_TRUE(t.on_stick("clock.db"));
  EXPECT_EQ(t.umounts(), 2);
}

TEST(DiskSpace, FreeShareInAx) {
  Ins t;
  // A negative start value fails the range check below if the instruction leaves ax alone.
  t.x()->ax = -7;
  t.one("DISKSPACE");
  EXPECT_GE(t.x()->ax, 0);
  EXPECT_LE(t.x()->ax, 100);
  // DISKSPACE also stores the total size in the _info row, which therefore has to be above 0
  // afterwards.
  EXPECT_GT(t.db().int64("select diskspacetotal from _info where id = 1;"), 0);
}

}  // namespace
