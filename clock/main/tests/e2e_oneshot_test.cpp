// The one-shot sequences in the real program, started by schedule rows (on
// the schedule machine) and by menu rows (on a board's machine), against two
// simulated boards, a real database file, recording outside programs, the
// simulated modem and a simulated fingerprint unit.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <functional>

#include "command_out.h"
#include "common.h"
#include "e2e_menu_rig.h"
#include "simmodem.h"
#include "simreader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The "W<n>" word file with word p_word reading p_text.
std::string words_with(int p_word, const std::string& p_text) {
  std::string out;
  for (int n = 1; n <= 999; n++)
    out += std::to_string(n) + " " + (n == p_word ? p_text : "W" + std::to_string(n)) + "\n";
  return out;
}

struct OneShotRig : e2e::MenuRig {
  static constexpr int kSerial2 = 200;
  int board2 = -1;

  // p_employees false: a terminal still being commissioned, where the
  // authorisation block lets everything through.
  explicit OneShotRig(bool p_employees = true, const char* p_seq_scale = "0.1") : MenuRig(p_seq_scale) {
    env.push_back({"TZ", "UTC"});
    testkit::Db db(dbpath);
    db.exec("update thisdev set log = 2 where id = 1;");  // the scheduler's lines reach the main log
    db.exec("insert into _daughterinfo (serial, addr, rcode) values (200, 2, 1);");
    db.exec("insert into daughter (serial, model, defaultpayroll, inarb1, outarb1, rdms) values "
            "(200, 3, 1, 1, 1, 3000);");
    db.exec("update emp set admin = 1 where en = 'E2';");
    if (!p_employees) db.exec("delete from card; delete from emp;");
    root.write_file("/var/local/updates/.keep", "");
    // Nothing of the start-up's own rows may fire inside a run.
    db.exec("insert into schedule (seqid, seconds, \"desc\") values (-10, 0, 'b'), (-800, 0, 'u'), "
            "(-11, 0, 'm');");
  }

  void begin_both() {
    board2 = bus->add_board(kSerial2, 2);
    begin();
    ASSERT_TRUE(wait_for([&] { return configured(board2, 2); }));
  }

  // One schedule row of every weekday.
  struct Row {
    Row(int p_seqid, int p_dserial = 0, int p_si1 = 0, int p_si2 = 0, std::string p_ss1 = "",
        std::string p_ss3 = "")
        : seqid(p_seqid), dserial(p_dserial), si1(p_si1), si2(p_si2), ss1(std::move(p_ss1)), ss3(std::move(p_ss3)) {}
    int seqid;
    int dserial, si1, si2;
    std::string ss1, ss2, ss3, ss4;
    int id = 0;
  };

  // Rows due 3 s from now and then every p_gap s, made known to the
  // program by a re-read request; true when every one is due today.
  bool schedule(std::vector<Row>& p_rows, int p_gap = 2) {
    mark_input();
    testkit::Db db(dbpath);
    time_t first = time(nullptr) + 3;
    for (size_t i = 0; i < p_rows.size(); i++) {
      Row& r = p_rows[i];
      time_t at = first + time_t(i) * p_gap;
      struct tm tm {};
      gmtime_r(&at, &tm);
      int seconds = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db.db,
                         "insert into schedule (seconds, mon, tue, wed, thu, fri, sat, sun, _nextdue, "
                         "seqid, dserial, si1, si2, ss1, ss2, ss3, ss4, \"desc\") values "
                         "(?, 1, 1, 1, 1, 1, 1, 1, 0, ?, ?, ?, ?, ?, ?, ?, ?, 'test');",
                         -1, &st, nullptr);
      int n = 1;
      for (int v : {seconds, r.seqid, r.dserial, r.si1, r.si2}) sqlite3_bind_int(st, n++, v);
      for (const std::string* s : {&r.ss1, &r.ss2, &r.ss3, &r.ss4})
        sqlite3_bind_text(st, n++, s->c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_finalize(st);
      r.id = int(sqlite3_last_insert_rowid(db.db));
    }
    kill(pid, 35);
    long long last = p_rows.back().id;
    if (!wait_for([&] { return value("select count(*) from schedule where _nextdue = 0 and id <= " +
                                     std::to_string(last)) == 0; }))
      return false;
    return value("select max(_nextdue) from schedule where id >= " + std::to_string(p_rows.front().id)) <
           (long long)time(nullptr) + 3 + (long long)p_rows.size() * p_gap;
  }
  bool fired(const Row& p_row, int p_ms = 15000) {
    std::string mark = "Running Schedule Event sid=" + std::to_string(p_row.id) + " (";
    return wait_for([&] { return log_count(mark) >= 1; }, p_ms);
  }

  // Now or at some moment since the last input or schedule.
  bool shows_on(int p_board, const std::string& p_text, int p_ms = 5000) {
    return displays_text(p_board, p_text, p_ms);
  }
  // Packets of the master from p_from on to address byte p_addr holding
  // command p_code (with exactly p_data when given).
  int sent(uint8_t p_addr, uint8_t p_code, size_t p_from = 0, const Bytes* p_data = nullptr) const {
    std::vector<simboard::Packet> all = bus->master_packets();
    int n = 0;
    for (size_t i = p_from; i < all.size(); i++) {
      const simboard::Packet& p = all[i];
      if (p.bytes.size() < 2 || p.bytes[1] != p_addr) continue;
      for (const auto& c : p.commands)
        if (c.code == p_code && (p_data == nullptr || c.data == *p_data)) n++;
    }
    return n;
  }
  size_t packets() const { return bus->master_packets().size(); }
  // A packet to address byte p_addr carrying the text p_text (a screen
  // line), within p_ms.
  bool text_to(uint8_t p_addr, const std::string& p_text, int p_ms = 5000) const {
    return bus->wait_for(
        [&](const std::vector<simboard::Packet>& p_log) {
          for (const auto& p : p_log)
            if (p.from_master && p.bytes.size() > 1 && p.bytes[1] == p_addr &&
                std::string(p.bytes.begin(), p.bytes.end()).find(p_text) != std::string::npos)
              return true;
          return false;
        },
        p_ms);
  }
  int count_text(const std::string& p_text) const {
    int n = 0;
    for (const auto& p : bus->master_packets())
      n += std::string(p.bytes.begin(), p.bytes.end()).find(p_text) != std::string::npos;
    return n;
  }
  // A screen sent to every board.
  bool broadcast(const std::string& p_text, int p_ms = 5000) const { return text_to(0x40, p_text, p_ms); }
  // Packets to no board at all: the schedule machine's own address, or the
  // address that stands for none.
  int to_nowhere() const {
    int n = 0;
    for (const auto& p : bus->master_packets())
      if (p.bytes.size() > 1 && (p.bytes[1] == 0xF6 || p.bytes[1] == 0x47)) n++;
    return n;
  }
  std::string update_type() const {
    const char* f = "/var/local/data/update_type";
    return root.exists(f) ? root.read_file(f) : "(none)";
  }
};

using Row = OneShotRig::Row;

// The database jobs from schedule rows: vacuum, truncation by the days kept
// (0 deletes nothing), a settings re-read between them, purge, disk space,
// board statistics and both relay rows.
TEST(OneShotE2E, ScheduleRowsRunTheDatabaseJobsAndTheRelayPulse) {
  OneShotRig r;
  long long now = time(nullptr), day = 86400;
  {
    testkit::Db db(r.dbpath);
    db.exec("update thisdev set keepclockings = 0, deleteperiod = 0 where id = 1;");
    db.exec("create table junk (x); insert into junk values (zeroblob(200000)); drop table junk;");
    db.exec("insert into emp (en, enint, dn, deleted) values ('E9', 9, 'Gone', 1700000000);");
    db.exec("insert into dept (id, deleted) values (71, 0), (72, 5);");
    for (auto [age, pc] : std::vector<std::pair<long long, int>>{{40, 0}, {20, 1}, {20, 0}, {5, 1}})
      db.exec("insert into clocking (en, ty, t, pc) values ('OLD', 1, " + std::to_string(now - age * day) +
              ", " + std::to_string(pc) + ");");
  }
  ASSERT_GT(testkit::Db(r.dbpath).int64("pragma freelist_count;"), 0);
  r.begin_both();
  std::vector<Row> rows = {{STATE_SEQUENCE_VACUUM},
                           {STATE_SEQUENCE_TRUNCATE_CLOCKINGS},
                           {STATE_SEQUENCE_REFRESH_DB},
                           {STATE_SEQUENCE_TRUNCATE_CLOCKINGS},
                           {STATE_SEQUENCE_DELETE_DB_ENTRIES},
                           {STATE_SEQUENCE_CHECK_DISK_SPACE},
                           {STATE_SEQUENCE_DRAVO_STATS},
                           {STATE_SEQUENCE_RELAY, OneShotRig::kSerial2, 1, 500, "Bell", "Third"},
                           {-2, OneShotRig::kSerial2, 1, 0, "Quiet"}};
  testkit::Db(r.dbpath).exec("update _info set diskspacetotal = 0 where id = 1;");
  ASSERT_TRUE(r.schedule(rows));
  // Taken only by the re-read row.
  testkit::Db(r.dbpath).exec("update thisdev set keepclockings = 10 where id = 1;");
  r.root.write_file("/usr/local/bin/english.lang", words_with(159, "Fresh159"));
  const std::string old_rows = "select count(*) from clocking where en = 'OLD'";

  // Each row runs when due, whatever the checks of the one before it take.
  ASSERT_TRUE(r.fired(rows[0]));
  EXPECT_TRUE(r.wait_for([&] { return r.value("pragma freelist_count;") == 0; }, 5000));
  EXPECT_TRUE(r.broadcast("W159"));
  ASSERT_TRUE(r.fired(rows[2]));
  EXPECT_EQ(r.value(old_rows), 4) << "the days kept were 0";
  EXPECT_TRUE(r.broadcast("Clockings..."));
  EXPECT_TRUE(r.broadcast("Database..."));
  ASSERT_TRUE(r.fired(rows[3]));
  EXPECT_TRUE(r.wait_for([&] { return r.value(old_rows) == 2; }, 5000)) << r.value(old_rows);
  EXPECT_EQ(r.value("select count(*) from clocking where en = 'OLD' and t > " + std::to_string(now - 21 * day) +
                    " and (pc = 0 or t > " + std::to_string(now - 6 * day) + ")"),
            2);

  ASSERT_TRUE(r.fired(rows[4]));
  EXPECT_TRUE(r.broadcast("Fresh159")) << "the word table was re-read";
  // One table a step: the last one done is the end of the purge.
  EXPECT_TRUE(r.wait_for([&] { return r.value("select count(*) from emp where en = 'E9'") == 0; }, 5000));
  EXPECT_TRUE(r.wait_for([&] { return r.value("select count(*) from dept where id = 72") == 0; }, 5000));
  EXPECT_EQ(r.value("select count(*) from dept where id = 71"), 1);

  ASSERT_TRUE(r.fired(rows[5]));
  size_t mark = r.packets();
  EXPECT_TRUE(r.broadcast("Disk Space..."));
  EXPECT_TRUE(r.wait_for([&] { return r.value("select diskspacetotal from _info where id = 1") > 0; }, 5000));
  EXPECT_GE(r.value("select diskspaceleft from _info where id = 1"), 0);
  ASSERT_TRUE(r.fired(rows[6]));
  EXPECT_TRUE(r.broadcast("Stats..."));
  EXPECT_TRUE(r.wait_for([&] { return r.sent(0x40, COMMAND_REQUEST_SLAVE_INFO, mark) >= 1; }, 5000));

  ASSERT_TRUE(r.fired(rows[7]));
  const Bytes pulse{0x01, 0xF4, 0x00, 0x00, 0x01};
  EXPECT_TRUE(r.wait_for([&] { return r.sent(0x42, COMMAND_RELAY1, 0, &pulse) == 1; }, 5000));
  EXPECT_TRUE(r.text_to(0x42, "Bell") && r.text_to(0x42, "Third"));
  EXPECT_FALSE(r.text_to(0x41, "Bell", 100) || r.text_to(0x40, "Bell", 100)) << "only the board with that serial";
  EXPECT_TRUE(r.wait_for([&] { return r.bus->state(r.board2).relay[0].on == 500; }, 5000));
  ASSERT_TRUE(r.fired(rows[8]));
  EXPECT_TRUE(r.text_to(0x42, "Quiet"));
  EXPECT_EQ(r.sent(0x42, COMMAND_RELAY1), 1) << "rdel 0 sends no relay command";
  EXPECT_EQ(r.sent(0x41, COMMAND_RELAY1) + r.sent(0x40, COMMAND_RELAY1), 0);
  EXPECT_EQ(r.to_nowhere(), 0);
  EXPECT_EQ(r.stop(), 0);
}

// The relay row on terminals of two-line displays: lines 3 and 4 are never
// sent; the relay time is not cut to the display hold.
TEST(OneShotE2E, RelayRowOnTwoLineDisplays) {
  OneShotRig r;
  testkit::Db(r.dbpath).exec("update model set lcdheight = 2 where id = 3;");
  r.begin_both();
  std::vector<Row> rows = {{STATE_SEQUENCE_RELAY, OneShotRig::kSerial2, 2, 25000, "Bell", "Third"}};
  ASSERT_TRUE(r.schedule(rows));
  ASSERT_TRUE(r.fired(rows[0]));
  const Bytes pulse{0x61, 0xA8, 0x00, 0x00, 0x01};
  EXPECT_TRUE(r.wait_for([&] { return r.sent(0x42, COMMAND_RELAY2, 0, &pulse) == 1; }, 5000));
  EXPECT_TRUE(r.text_to(0x42, "Bell"));
  EXPECT_EQ(r.count_text("Third"), 0);
  EXPECT_EQ(r.sent(0x42, COMMAND_RELAY1), 0);
  EXPECT_EQ(r.stop(), 0);
}

// The update channels, the automatic update and the backup from schedule
// rows on a terminal without employees (no authorisation to wait for): the
// channel file is written, the channel page and the outcome screens are the
// schedule machine's own and send nothing, the in-progress screens reach
// both boards.
TEST(OneShotE2E, ScheduleRowsSetTheChannelUpdateAndBackUp) {
  OneShotRig r(false);
  r.script("/usr/local/bin/newlatch", 1, "fetched\n");
  r.script("/usr/local/bin/autobackup.sh");
  r.begin_both();
  struct Case {
    int32_t seqid;
    const char* written;
  };
  const Case channels[] = {{STATE_SEQUENCE_APP_UPDATE_RELEASE, "release\n"}, {STATE_SEQUENCE_APP_UPDATE_BETA, "beta\n"},
                           {STATE_SEQUENCE_APP_UPDATE_ALPHA, "alpha\n"},     {STATE_SEQUENCE_APP_UPDATE_GAMMA, "gamma\n"},
                           {STATE_SEQUENCE_APP_UPDATE_JOB, "job\n"},         {STATE_SEQUENCE_APP_UPDATE_DEV, "dev\n"}};
  std::vector<Row> rows;
  for (const Case& c : channels) rows.push_back({c.seqid});
  rows.push_back({STATE_SEQUENCE_AUTO_FIRMWARE_UPDATE});
  rows.push_back({STATE_SEQUENCE_BACKUP});
  // Each channel's file is read before the next row writes it.
  ASSERT_TRUE(r.schedule(rows, 3));
  for (size_t i = 0; i < 6; i++) {
    SCOPED_TRACE(channels[i].seqid);
    ASSERT_TRUE(r.fired(rows[i]));
    EXPECT_TRUE(r.wait_for([&] { return r.update_type() == channels[i].written; }, 5000)) << r.update_type();
  }
  ASSERT_TRUE(r.fired(rows[6]));
  EXPECT_TRUE(r.broadcast("W57"));
  EXPECT_TRUE(r.wait_for([&] { return r.calls("/usr/local/bin/newlatch") == "\n"; }, 5000))
      << r.calls("/usr/local/bin/newlatch");
  EXPECT_EQ(r.root.read_file("/var/local/updates/update.log"), "fetched\n");
  ASSERT_TRUE(r.fired(rows[7]));
  EXPECT_TRUE(r.broadcast("W97"));
  EXPECT_TRUE(r.wait_for([&] { return r.calls("/usr/local/bin/autobackup.sh") == "\n"; }, 5000));
  for (uint8_t to : {0x40, 0x41, 0x42}) EXPECT_FALSE(r.text_to(to, "W58", 100)) << "the outcome screen belongs to no board";
  EXPECT_EQ(r.to_nowhere(), 0);
  EXPECT_EQ(r.stop(), 0);
  EXPECT_EQ(r.calls("/usr/local/bin/newlatch"), "\n") << "run once, never from the stick";
}

// The channel and the updates from menu rows: the channel asks for an
// administrator first, a command that fails shows word 59 over the text of
// error 0; the automatic update asks nobody and shows a failing status as
// its error; a relay row started by hand has no schedule values and sends
// no relay command.
TEST(OneShotE2E, MenuRowsSetTheChannelAndUpdate) {
  OneShotRig r(true, "0.5");
  r.menu_item(1, STATE_SEQUENCE_APP_UPDATE_BETA);
  r.menu_item(2, STATE_SEQUENCE_APP_UPDATE_ALPHA);
  r.menu_item(3, STATE_SEQUENCE_AUTO_FIRMWARE_UPDATE);
  r.menu_item(4, STATE_SEQUENCE_RELAY);
  r.script("/usr/local/bin/newlatch", 3);
  r.begin_both();

  r.open_item(1);
  ASSERT_TRUE(r.shows("W48")) << r.screen();
  r.card(1002);
  EXPECT_TRUE(r.shows("Beta")) << r.screen();
  EXPECT_TRUE(r.wait_for([&] { return r.update_type() == "beta\n"; }, 5000)) << r.update_type();
  EXPECT_TRUE(r.shows("W33")) << r.screen();
  EXPECT_TRUE(r.clocks_again()) << r.screen();
  EXPECT_EQ(r.value("select count(*) from clocking where ty = 22 and en = 'E2'"), 1);

  std::filesystem::remove(r.root.path("/var/local/data/update_type"));
  mkdir(r.root.path("/var/local/data/update_type").c_str(), 0755);  // the command cannot write it
  r.open_item(2);
  ASSERT_TRUE(r.shows("W48")) << r.screen();
  r.card(1002);
  EXPECT_TRUE(r.shows("Alpha")) << r.screen();
  EXPECT_TRUE(r.shows("W300")) << r.screen();
  EXPECT_TRUE(r.shows("W59") && r.shows("W32")) << r.screen();
  EXPECT_TRUE(r.clocks_again()) << r.screen();

  r.open_item(3);
  EXPECT_TRUE(r.shows("W57")) << r.screen();
  EXPECT_TRUE(r.shows("W303")) << r.screen();
  EXPECT_FALSE(r.shows("W48", 100));
  EXPECT_EQ(r.calls("/usr/local/bin/newlatch"), "\n");
  EXPECT_TRUE(r.clocks_again()) << r.screen();

  size_t mark = r.packets();
  r.open_item(4);
  // The card that clocks opens the door relay itself: look before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(r.sent(0x41, COMMAND_RELAY1, mark) + r.sent(0x40, COMMAND_RELAY1, mark), 0);
  EXPECT_TRUE(r.clocks_again()) << r.screen();
  EXPECT_EQ(r.stop(), 0);
}

// The channel's authorisation, left in silence or answered with a lone '#'
// (the board sends number 0: no card; a '*' only clears the board's own
// entry): the cancel screen titled word 59, nothing written, back in the
// time clock.
TEST(OneShotE2E, MenuChannelCancelled) {
  for (bool silence : {true, false}) {
    SCOPED_TRACE(silence ? "silence" : "'#'");
    // The key with the product's 10 s time-out: the key, not the time-out,
    // brings the cancel screen.
    OneShotRig r(true, silence ? "0.2" : "1");
    r.menu_item(1, STATE_SEQUENCE_APP_UPDATE_GAMMA);
    r.begin();
    r.open_item(1);
    ASSERT_TRUE(r.shows("W48")) << r.screen();
    if (!silence) r.keys("*#");
    EXPECT_TRUE(r.shows("W31", 5000)) << r.screen();
    EXPECT_TRUE(r.shows("W59")) << r.screen();
    EXPECT_TRUE(r.clocks_again()) << r.screen();
    EXPECT_EQ(r.update_type(), "(none)");
    EXPECT_EQ(r.value("select count(*) from clocking where ty = 22"), 0);
    EXPECT_EQ(r.stop(), 0);
  }
}

// The database jobs from menu rows on the board's own machine: each does
// its work, shows its screen and hands the board back to the time clock.
// The in-progress screens first free the board's own hold; the two-line
// notices go to every board as they are, so the board whose menu page is
// still held keeps it and board 2 shows them.
void run_menu_jobs(const std::vector<int32_t>& p_items) {
  OneShotRig r;
  long long now = time(nullptr), day = 86400;
  {
    testkit::Db db(r.dbpath);
    db.exec("update thisdev set keepclockings = 10, deleteperiod = 0 where id = 1;");
    db.exec("create table junk (x); insert into junk values (zeroblob(200000)); drop table junk;");
    db.exec("insert into dept (id, deleted) values (71, 0), (72, 5);");
    db.exec("insert into clocking (en, ty, t, pc) values ('OLD', 1, " + std::to_string(now - 40 * day) +
            ", 0), ('OLD', 1, " + std::to_string(now - 5 * day) + ", 0);");
  }
  for (size_t i = 0; i < p_items.size(); i++) r.menu_item(int(i) + 1, p_items[i]);
  r.script("/usr/local/bin/autobackup.sh");
  r.begin_both();
  testkit::Db(r.dbpath).exec("update _info set diskspacetotal = 0 where id = 1;");
  struct Case {
    int32_t seqid;
    const char* shown;
    bool own;  // shown on the board that asked, else on board 2
    std::function<bool()> done;
  };
  size_t mark = 0;
  const Case cases[] = {
      {STATE_SEQUENCE_VACUUM, "W159", true, [&] { return r.value("pragma freelist_count;") == 0; }},
      {STATE_SEQUENCE_DELETE_DB_ENTRIES, "W159", true, [&] { return r.value("select count(*) from dept") == 1; }},
      {STATE_SEQUENCE_TRUNCATE_CLOCKINGS, "Clockings...", false,
       [&] { return r.value("select count(*) from clocking where en = 'OLD'") == 1; }},
      {STATE_SEQUENCE_CHECK_DISK_SPACE, "Disk Space...", false,
       [&] { return r.value("select diskspacetotal from _info where id = 1") > 0; }},
      {STATE_SEQUENCE_REFRESH_DB, "Database...", false, [] { return true; }},
      {STATE_SEQUENCE_DRAVO_STATS, "Stats...", false,
       [&] { return r.sent(0x40, COMMAND_REQUEST_SLAVE_INFO, mark) >= 1; }},
      {STATE_SEQUENCE_BACKUP, "Fresh97", true, [&] { return r.calls("/usr/local/bin/autobackup.sh") == "\n"; }}};
  for (size_t i = 0; i < p_items.size(); i++) {
    SCOPED_TRACE(p_items[i]);
    const Case* c = nullptr;
    for (const Case& k : cases)
      if (k.seqid == p_items[i]) c = &k;
    ASSERT_NE(c, nullptr);
    // The re-read takes the new word table; the backup's screen shows it.
    if (c->seqid == STATE_SEQUENCE_REFRESH_DB)
      r.root.write_file("/usr/local/bin/english.lang", words_with(97, "Fresh97"));
    mark = r.packets();
    r.open_item(int(i) + 1);
    EXPECT_TRUE(r.shows_on(c->own ? r.board : r.board2, c->shown)) << r.screen();
    EXPECT_TRUE(r.broadcast(c->shown));
    EXPECT_TRUE(r.wait_for(c->done, 5000));
    EXPECT_TRUE(r.clocks_again()) << r.screen();
  }
  EXPECT_EQ(r.to_nowhere(), 0);
  EXPECT_EQ(r.stop(), 0);
}

TEST(OneShotE2E, MenuRowsVacuumPurgeTruncateAndMeasure) {
  // The notices first: a board held by an in-progress screen (11 s) drops
  // broadcast text.
  run_menu_jobs({STATE_SEQUENCE_TRUNCATE_CLOCKINGS, STATE_SEQUENCE_CHECK_DISK_SPACE, STATE_SEQUENCE_VACUUM,
                 STATE_SEQUENCE_DELETE_DB_ENTRIES});
}

TEST(OneShotE2E, MenuRowsReReadAskForStatisticsAndBackUp) {
  run_menu_jobs({STATE_SEQUENCE_REFRESH_DB, STATE_SEQUENCE_DRAVO_STATS, STATE_SEQUENCE_BACKUP});
}

// Balance and modem power: with `modem` 1 the balance is read from the
// modem and stored, the toggle switches the modem; with another value the
// balance does nothing at all, from a schedule row or from the menu.
TEST(OneShotE2E, BalanceAndModemToggle) {
  OneShotRig r;
  testkit::Db(r.dbpath).exec("update thisdev set modem = 1, modemtype = 1, modemcomport = 2, "
                             "modembalance = 'old', modemtime = 5 where id = 1;");
  simmodem::Modem modem;
  r.env.push_back({"ATTN_GSM_TIME_SCALE", "0.1"});
  r.menu_item(1, STATE_SEQUENCE_GSM_BALANCE);
  r.menu_item(2, STATE_SEQUENCE_MODEM_TOGGLE);
  r.begin_both();
  std::vector<Row> rows = {{STATE_SEQUENCE_GSM_BALANCE}, {STATE_SEQUENCE_MODEM_TOGGLE}};
  ASSERT_TRUE(r.schedule(rows, 3));
  ASSERT_TRUE(r.fired(rows[0]));
  EXPECT_TRUE(r.shows_on(r.board, "W190") && r.shows_on(r.board2, "W190")) << r.screen();
  EXPECT_TRUE(r.broadcast("W190"));
  EXPECT_TRUE(r.wait_for([&] { return r.value("select modemtime from thisdev") > 5; }, 8000));
  EXPECT_EQ(testkit::Db(r.dbpath).text("select modembalance from thisdev"), "350.00");
  ASSERT_TRUE(r.fired(rows[1]));
  EXPECT_TRUE(r.broadcast("W190 W213"));
  EXPECT_TRUE(r.wait_for([&] { return !modem.powered(); }, 5000));

  r.open_item(2);
  EXPECT_TRUE(r.shows("W190 W213")) << r.screen();
  EXPECT_TRUE(r.wait_for([&] { return modem.powered(); }, 5000));
  EXPECT_TRUE(r.clocks_again()) << r.screen();
  testkit::Db(r.dbpath).exec("update thisdev set modembalance = 'kept' where id = 1;");
  r.open_item(1);
  EXPECT_TRUE(r.shows("W190")) << r.screen();
  EXPECT_TRUE(r.wait_for([&] { return testkit::Db(r.dbpath).text("select modembalance from thisdev") == "350.00"; },
                         8000));
  EXPECT_TRUE(r.clocks_again()) << r.screen();

  testkit::Db(r.dbpath).exec("update thisdev set modem = 2, modembalance = 'kept' where id = 1;");
  modem.clear_commands();
  int screens = r.count_text("W190");
  std::vector<Row> none = {{STATE_SEQUENCE_GSM_BALANCE}};
  ASSERT_TRUE(r.schedule(none));
  ASSERT_TRUE(r.fired(none[0]));
  r.open_item(1);
  EXPECT_TRUE(r.clocks_again()) << r.screen();
  EXPECT_TRUE(modem.commands().empty());
  EXPECT_EQ(r.count_text("W190"), screens) << "no screen without a modem";
  EXPECT_EQ(testkit::Db(r.dbpath).text("select modembalance from thisdev"), "kept");
  EXPECT_EQ(r.to_nowhere(), 0);
  EXPECT_EQ(r.stop(), 0);
}

// Template sync of board 1's fingerprint unit: from the menu the unit is
// emptied and loaded from the card table; the schedule machine has no unit
// of its own, so a schedule row only lets the boards go idle again.
TEST(OneShotE2E, TemplateSync) {
  OneShotRig r;
  simreader::Fs83 unit("/dev/ttyS1");
  simreader::Bytes kept = simreader::Fs83::print(7), stray = simreader::Fs83::print(8);
  for (auto& x : kept)
    if (x == 0x00 || x == 0x22 || x == 0x25 || x == 0x27 || x == 0x3B) x = 0x41;  // the text is the bytes
  unit.add_user(901, stray);
  {
    testkit::Db db(r.dbpath);
    db.exec("update daughter set comportf1 = 1, tyf1 = 265 where serial = 100;");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.db,
                       "insert into card (lcn, scn, en, fp, fpl, fpf, cnv) values (501, '501', 'E1', ?, ?, "
                       "265, 1);",
                       -1, &st, nullptr);
    std::string text(kept.begin(), kept.end());
    sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, int(text.size()));
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  r.menu_item(1, STATE_SEQUENCE_SYNC_FP);
  // Reader records live as long as the process, by design.
  r.root.write_file("/lsan.supp", "leak:quelt_init_reader\n");
  r.env.push_back({"LSAN_OPTIONS", "suppressions=" + r.root.path("/lsan.supp")});
  r.begin_both();
  ASSERT_TRUE(r.wait_for([&] { return unit.count(0x00) >= 1; }));
  std::vector<Row> rows = {{STATE_SEQUENCE_SYNC_FP}};
  size_t mark = r.packets();
  ASSERT_TRUE(r.schedule(rows));
  ASSERT_TRUE(r.fired(rows[0]));
  EXPECT_TRUE(r.wait_for([&] { return r.sent(0x40, COMMAND_ALLOW_INACTIVE, mark) >= 1; }, 5000));
  EXPECT_TRUE(unit.user(901).has_value());
  EXPECT_FALSE(unit.user(501).has_value());

  r.open_item(1);
  EXPECT_TRUE(r.shows("W165")) << r.screen();
  EXPECT_TRUE(r.wait_for([&] { return unit.user(501).has_value(); }, 20000));
  EXPECT_FALSE(unit.user(901).has_value());
  EXPECT_EQ(unit.user(501)->tmpl, kept);
  EXPECT_TRUE(r.clocks_again()) << r.screen();
  EXPECT_EQ(r.stop(), 0);
}

}  // namespace
