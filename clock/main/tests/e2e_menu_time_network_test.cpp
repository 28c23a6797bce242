// The time, date, zone, internet-time and network dialogues of the real
// program, started from the menu key of a stock terminal: keys and cards
// at the simulated board, the clock the program keeps under its root, the
// rows, files and commands each leaves behind, and the time clock again
// afterwards.  Outside programs are recording scripts under the root.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "net_fixture.h"
#include "e2e_menu_rig.h"
#include "pclink.h"
#include "pcpeer.h"

namespace {

using netfix::kEth;
using netfix::kRoutes;
const char kResolv[] = "nameserver 8.8.8.8\nnameserver 8.8.4.4\n";

using netfix::interfaces_file;

// "127.4.5.6" as the twelve digits of an address entry.
std::string padded(const std::string& p_address) {
  std::string out;
  std::istringstream in(p_address);
  std::string octet;
  while (std::getline(in, octet, '.')) out += std::string(3 - octet.size(), '0') + octet;
  return out;
}

// Field 22 of /proc/PID/stat: what a signal registration records.
std::string start_time(pid_t p_pid) {
  std::ifstream f("/proc/" + std::to_string(p_pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

int gListenerPipe = -1;
void on_long_operation(int) {
  ssize_t n = write(gListenerPipe, "x", 1);
  (void)n;
}

// A process under the root registered for signal 44 (the notice of an
// operation that holds the program's main loop); counts what it gets.
struct LongOperationListener {
  pid_t pid = -1;
  int fd = -1;
  int got = 0;

  explicit LongOperationListener(const testkit::TempRoot& p_root) {
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls after a fork of a threaded process.
      close(p[0]);
      gListenerPipe = p[1];
      prctl(PR_SET_NAME, "longoplisten");
      struct sigaction sa {};
      sa.sa_handler = on_long_operation;
      sigaction(44, &sa, nullptr);
      ssize_t n = write(p[1], "r", 1);
      (void)n;
      for (;;) pause();
    }
    close(p[1]);
    fd = p[0];
    char c = 0;
    if (read(fd, &c, 1) != 1) return;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    mkdir(p_root.path("/var/run/attn").c_str(), 0755);
    p_root.write_file("/var/run/attn/longoplisten.pid",
                      std::to_string(pid) + " " + start_time(pid) + " longoplisten\n44 \n");
  }
  ~LongOperationListener() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) close(fd);
  }
  int count() {
    char buf[64];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got += int(n);
    return got;
  }
};

// Menu items of the fixture.
enum Item { kSetTime = 1, kSetDate = 2, kSetZone = 3, kInternetTime = 4, kNetwork = 5 };
constexpr uint64_t kAdminCard = 1009, kSupervisorCard = 1008;

struct TimeNetRig : e2e::MenuRig {
  // Keyed runs: half the sequences' waits, 5 s for each answer.
  explicit TimeNetRig(const char* p_seq_scale = "0.5") : MenuRig(p_seq_scale) {
    env.push_back({"TZ", "UTC"});
    testkit::Db db(dbpath);
    // With an administrator and a supervisor on file, the dialogues want
    // the card of the right kind.
    db.exec("insert into emp (en, enint, dn, su, admin) values ('E8', 8, 'Sam Super', 1, 0), "
            "('E9', 9, 'Ida Admin', 0, 1);");
    db.exec("insert into card (lcn, ecn, en) values (1008, 8, 'E8'), (1009, 9, 'E9');");
    db.exec("update thisdev set tz_current = 'Europe/London', modemphone = '+2711' where id = 1;");
    menu_item(kSetTime, -601, "Time");
    menu_item(kSetDate, -602, "Date");
    menu_item(kSetZone, -603, "Zone");
    menu_item(kInternetTime, -600, "NetTime");
    menu_item(kNetwork, -505, "Network");
    stand_in("hwclock");
    root.write_file("/stand-in/ifconfig.out", kEth);
    root.stand_in("ifconfig", "cat \"$0.out\"");
    root.write_file("/stand-in/route.out", kRoutes);
    root.stand_in("route", "cat \"$0.out\"");
    root.write_file("/etc/network/interfaces", interfaces_file("static"));
    root.write_file("/etc/resolv.conf.def", kResolv);
    root.write_file("/etc/resolv.conf", kResolv);
    for (const char* s : {"/usr/local/bin/setvek", "/usr/local/bin/setphptimezone.sh",
                          "/usr/local/bin/usbsetwifi.sh", "/usr/local/bin/wendrik",
                          "/etc/init.d/pppcontrol"})
      script(s);
    script("/usr/local/bin/pppcheck.sh", 1);
    script("/usr/local/bin/wificheck.sh", 0);
  }

  void sql(const std::string& p_sql) { testkit::Db(dbpath).exec(p_sql); }
  std::string text(const std::string& p_sql) const { return testkit::Db(dbpath).text(p_sql); }
  long long rows(const std::string& p_where) const {
    return value("select count(*) from clocking where " + p_where + ";");
  }
  // Information rows of a clock set from the keys or from the internet
  // (the program's start writes one of its own).
  long long keypad_time_rows() const { return rows("ty = 104 and dt1 = 3"); }
  long long internet_time_rows() const { return rows("ty = 104 and dt1 = 4"); }

  // p_text went to the board and after it the first packet of a card wait
  // (keys off, 0x39): where a dialogue's last screen or the time clock's
  // granted screen is followed by one, the board is in the time clock's
  // card wait again, which takes the menu key at once.
  bool ended(const std::string& p_text, int p_ms = 15000) {
    return bus->wait_for(
        [&](const std::vector<simboard::Packet>& p_log) {
          bool seen = false;
          for (const simboard::Packet& p : p_log) {
            if (!p.from_master) continue;
            if (!seen)
              seen = std::string(p.bytes.begin(), p.bytes.end()).find(p_text) != std::string::npos;
            else if (p.has(0x39))
              return true;
          }
          return false;
        },
        p_ms);
  }
  // Back in the time clock: card 1001 clocks a row again (as clocks_again
  // tells it), and the time clock waits for the next card.  Unlike
  // clocks_again it does not wait out the granted screen's 4 s hold.
  bool back(int p_ms = 20000) {
    std::string q = "select count(*) from clocking where en = 'E1' and ty = 0";
    long long before = value(q);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(p_ms);
    while (std::chrono::steady_clock::now() < end) {
      bus->clear_log();
      card(1001);
      if (testkit::wait_for([&] { return value(q) > before; }, 2500, 50)) return ended("Ann Smith");
    }
    return false;
  }

  // Waits for p_text on the display, then answers: "" is silence, "C<n>"
  // presents card n, anything else is keys.
  bool at(const std::string& p_text, const std::string& p_answer) {
    if (!shows(p_text)) return false;
    if (p_answer.size() > 1 && p_answer[0] == 'C')
      card(std::stoull(p_answer.substr(1)));
    else
      keys(p_answer);
    return true;
  }
  // The answer that ends a dialogue: the bus log starts afresh for ended().
  bool last(const std::string& p_text, const std::string& p_answer) {
    if (!shows(p_text)) return false;
    bus->clear_log();
    return at(p_text, p_answer);
  }
  // Some master packet since the log began carried p_text (screens that
  // are replaced at once).
  bool sent(const std::string& p_text) const {
    for (const simboard::Packet& p : bus->master_packets())
      if (std::string(p.bytes.begin(), p.bytes.end()).find(p_text) != std::string::npos) return true;
    return false;
  }
  bool sent_soon(const std::string& p_text, int p_ms = 15000) {
    return wait_for([&] { return sent(p_text); }, p_ms);
  }

  // The program's clock: the machine's plus the offset it keeps under the
  // root (none until it sets the clock).
  bool clock_set() const { return root.exists("/var/tmp/timebase.offset"); }
  time_t program_now() const {
    long long offset = clock_set() ? std::stoll(root.read_file("/var/tmp/timebase.offset")) : 0;
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return time_t((ts.tv_sec * 1000000LL + ts.tv_nsec / 1000 + offset) / 1000000);
  }

  bool restarted(int p_ms = 20000) {
    return wait_exit(p_ms) == 0 && root.exists("/usr/local/bin/reboot.sh.ran");
  }
  std::string interfaces() const { return root.read_file("/etc/network/interfaces"); }
};

long long seconds_of_day(time_t p_utc) { return (long long)(p_utc % 86400); }

// Administrator sets the time, then the date, from the keys; a supervisor
// fetches the internet time from the configured server.
TEST(ClockE2EMenuTime, TimeDateAndInternetTimeByKeys) {
  TimeNetRig r;
  r.sql("update thisdev set internettimeserver1 = 'time.example.net' where id = 1;");
  r.begin();
  // A time of day an hour ahead, so that the day does not matter.
  time_t now = time(nullptr);
  long long want = (seconds_of_day(now) / 60 * 60 + 3600) % 86400 + 30;
  char hhmmss[16];
  snprintf(hhmmss, sizeof hhmmss, "%02lld%02lld%02lld", want / 3600, want / 60 % 60, want % 60);

  r.open_item(kSetTime);
  ASSERT_TRUE(r.at("W48", "C1009")) << r.screen();
  ASSERT_TRUE(r.last("W23: (hh:mm:ss)", hhmmss)) << r.screen();
  EXPECT_TRUE(r.ended("W33")) << r.screen();
  ASSERT_TRUE(r.clock_set());
  long long off_by = (seconds_of_day(r.program_now()) - want + 86400) % 86400;
  EXPECT_LT(off_by, 60) << hhmmss;
  EXPECT_EQ(r.keypad_time_rows(), 1);
  EXPECT_TRUE(r.wait_for([&] { return r.rows("ty = 14 and en = 'E9'") == 1; }));
  EXPECT_NE(r.stand_in_calls("hwclock").find("-w -u"), std::string::npos);
  EXPECT_TRUE(r.back()) << r.screen();

  // Day first: the schema's date format shows no hint.
  r.open_item(kSetDate);
  ASSERT_TRUE(r.at("W48", "C1009")) << r.screen();
  ASSERT_TRUE(r.shows("W22")) << r.screen();
  EXPECT_EQ(r.line(r.board, 1), "W22");
  ASSERT_TRUE(r.last("W22", "01022027#")) << r.screen();
  EXPECT_TRUE(r.ended("W33")) << r.screen();
  time_t moved = r.program_now();
  struct tm tm {};
  gmtime_r(&moved, &tm);
  EXPECT_EQ(tm.tm_year + 1900, 2027);
  EXPECT_EQ(tm.tm_mon + 1, 2);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_LT((seconds_of_day(moved) - want + 86400) % 86400, 120);
  EXPECT_EQ(r.keypad_time_rows(), 2);
  EXPECT_TRUE(r.wait_for([&] { return r.rows("ty = 15 and en = 'E9'") == 1; }));
  EXPECT_TRUE(r.back()) << r.screen();

  // -600 wants a supervisor and hands over to -7, whose fetch runs on
  // after the sequence has ended.
  r.open_item(kInternetTime);
  ASSERT_TRUE(r.at("W49", "C1008")) << r.screen();
  EXPECT_TRUE(r.shows("W35")) << r.screen();
  EXPECT_TRUE(r.wait_for([&] { return r.calls("/usr/local/bin/setvek") != ""; }, 20000));
  EXPECT_EQ(r.calls("/usr/local/bin/setvek"), "-s time.example.net\n");
  // The information row follows the script at once; reading the database
  // while it is written could make it lost.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(r.internet_time_rows(), 1);
  EXPECT_TRUE(r.wait_for([&] { return r.rows("ty = 13 and en = 'E8'") == 1; }));
  EXPECT_TRUE(r.clocks_again()) << r.screen();
  EXPECT_EQ(r.stop(), 0);
  EXPECT_EQ(r.log_count("Refused under the test root"), 0);
}

// The zone wants an administrator.  Without a time server -600 ends on
// error 12; zone 13 has no zone file
// and '*' leaves zone 0: error 16 both, nothing changed; a real zone links
// /etc/localtime, is stored and restarts the terminal.
TEST(ClockE2EMenuTime, InternetTimeWithoutAServerAndTheZones) {
  TimeNetRig r;
  std::ifstream zone("/usr/share/zoneinfo/Africa/Johannesburg", std::ios::binary);
  ASSERT_TRUE(zone.good());
  r.root.write_file("/usr/share/zoneinfo/Africa/Johannesburg",
                    std::string((std::istreambuf_iterator<char>(zone)), std::istreambuf_iterator<char>()));
  r.begin();

  // A supervisor's card does not open an administrator's dialogue.
  r.open_item(kSetZone);
  ASSERT_TRUE(r.last("W48", "C1008")) << r.screen();
  EXPECT_TRUE(r.ended("W31")) << r.screen();
  EXPECT_TRUE(r.sent("W1921008"));
  EXPECT_TRUE(r.back()) << r.screen();

  r.open_item(kInternetTime);
  ASSERT_TRUE(r.last("W49", "C1008")) << r.screen();
  EXPECT_TRUE(r.ended("W312")) << r.screen();
  EXPECT_TRUE(r.back()) << r.screen();
  EXPECT_EQ(r.calls("/usr/local/bin/setvek"), "");

  for (const char* keys : {"13#", "*"}) {
    SCOPED_TRACE(keys);
    r.open_item(kSetZone);
    ASSERT_TRUE(r.at("W48", "C1009")) << r.screen();
    ASSERT_TRUE(r.last("W30", keys)) << r.screen();
    EXPECT_TRUE(r.ended("W316")) << r.screen();
    EXPECT_EQ(r.text("select tz_current from thisdev;"), "Europe/London");
    EXPECT_TRUE(r.back()) << r.screen();
  }
  EXPECT_FALSE(r.root.exists("/etc/localtime"));
  EXPECT_EQ(r.calls("/usr/local/bin/setphptimezone.sh"), "");
  EXPECT_EQ(r.rows("ty = 16 and en = 'E9'"), 2);
  EXPECT_EQ(r.rows("ty = 16 and en = 'E8'"), 0);

  r.open_item(kSetZone);
  ASSERT_TRUE(r.at("W48", "C1009")) << r.screen();
  ASSERT_TRUE(r.at("W30", "1000#")) << r.screen();
  EXPECT_TRUE(r.shows("W102")) << r.screen();
  EXPECT_TRUE(r.restarted()) << r.screen();
  EXPECT_EQ(r.log_count("Refused under the test root"), 0);
  EXPECT_EQ(r.text("select tz_current from thisdev;"), "Africa/Johannesburg");
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(r.root.path("/etc/localtime"), ec).string(),
            r.root.path("/usr/share/zoneinfo/Africa/Johannesburg"));
  EXPECT_NE(r.calls("/usr/local/bin/setphptimezone.sh"), "");
  EXPECT_EQ(r.keypad_time_rows(), 0);
}

// Ethernet from static: a refused octet asks again and a cancel with
// nothing written leaves all as it was; DHCP turned on restarts.
TEST(ClockE2EMenuNetwork, BadOctetAndDhcpOn) {
  TimeNetRig r;
  r.begin();
  std::string before = r.interfaces();

  r.open_item(kNetwork);
  ASSERT_TRUE(r.at("W48", "C1009")) << r.screen();
  ASSERT_TRUE(r.at("W189", "#")) << r.screen();
  ASSERT_TRUE(r.at("W65", "*")) << r.screen();  // static: no change, on to the fields
  ASSERT_TRUE(r.last("W112", "300168001030")) << r.screen();
  EXPECT_TRUE(r.sent_soon("W329")) << r.screen();
  ASSERT_TRUE(r.last("W112", "*")) << r.screen();  // nothing typed: the whole dialogue ends
  EXPECT_TRUE(r.ended("W31")) << r.screen();
  EXPECT_TRUE(r.back()) << r.screen();
  EXPECT_EQ(r.interfaces(), before);
  EXPECT_FALSE(r.root.exists("/var/local/data/interfaces"));
  EXPECT_EQ(r.rows("ty = 48 and en = 'E9'"), 1);

  r.open_item(kNetwork);
  ASSERT_TRUE(r.at("W48", "C1009")) << r.screen();
  ASSERT_TRUE(r.at("W189", "#")) << r.screen();
  ASSERT_TRUE(r.last("W65", "#")) << r.screen();
  ASSERT_TRUE(r.at("MCR settings?", "*")) << r.screen();
  EXPECT_TRUE(r.sent_soon("W52")) << r.screen();
  EXPECT_TRUE(r.restarted()) << r.screen();
  EXPECT_EQ(r.log_count("Refused under the test root"), 0);
  EXPECT_NE(r.interfaces().find("iface eth0 inet dhcp"), std::string::npos) << r.interfaces();
  EXPECT_EQ(r.root.read_file("/var/local/data/interfaces"), r.interfaces());
}

// From DHCP: kept on, nothing written and no restart; turned off, and the
// cancel at the address entry that follows still restarts.
TEST(ClockE2EMenuNetwork, DhcpKeptAndDhcpOff) {
  TimeNetRig r;
  r.root.write_file("/etc/network/interfaces", interfaces_file("dhcp"));
  r.begin();
  std::string before = r.interfaces();

  r.open_item(kNetwork);
  ASSERT_TRUE(r.at("W48", "C1009")) << r.screen();
  ASSERT_TRUE(r.last("W189", "#")) << r.screen();
  ASSERT_TRUE(r.at("W65", "#")) << r.screen();
  ASSERT_TRUE(r.at("MCR settings?", "*")) << r.screen();
  EXPECT_TRUE(r.ended("W33")) << r.screen();
  EXPECT_FALSE(r.sent("W52"));
  EXPECT_TRUE(r.back()) << r.screen();
  EXPECT_EQ(r.interfaces(), before);

  r.open_item(kNetwork);
  ASSERT_TRUE(r.at("W48", "C1009")) << r.screen();
  ASSERT_TRUE(r.at("W189", "#")) << r.screen();
  ASSERT_TRUE(r.at("W65", "*")) << r.screen();
  ASSERT_TRUE(r.at("W112", "*")) << r.screen();
  EXPECT_TRUE(r.restarted()) << r.screen();
  EXPECT_EQ(r.log_count("Refused under the test root"), 0);
  EXPECT_NE(r.interfaces().find("iface eth0 inet static"), std::string::npos) << r.interfaces();
  EXPECT_EQ(r.root.read_file("/var/local/data/interfaces"), r.interfaces());
}

// Every field in turn: the address, netmask and gateway kept as shown,
// name server 1 typed, 2 kept, 3 and 4 left at 0.0.0.0.  The name servers
// reach the configured and the live file and the kept copy.  Every path
// to the name servers writes the address fields first, which restart the
// terminal at the end.
TEST(ClockE2EMenuNetwork, AllFieldsAndTheNameServers) {
  TimeNetRig r;
  r.begin();
  r.open_item(kNetwork);
  ASSERT_TRUE(r.at("W48", "C1009")) << r.screen();
  ASSERT_TRUE(r.at("W189", "#")) << r.screen();
  ASSERT_TRUE(r.at("W65", "*")) << r.screen();
  ASSERT_TRUE(r.at("W112", "#")) << r.screen();
  ASSERT_TRUE(r.at("W114", "#")) << r.screen();
  ASSERT_TRUE(r.at("W118", "#")) << r.screen();
  ASSERT_TRUE(r.at("W120", "001001001001")) << r.screen();
  ASSERT_TRUE(r.at("W122", "#")) << r.screen();
  ASSERT_TRUE(r.at("W124", "#")) << r.screen();
  ASSERT_TRUE(r.at("W126", "#")) << r.screen();
  ASSERT_TRUE(r.at("MCR settings?", "*")) << r.screen();
  EXPECT_TRUE(r.restarted()) << r.screen();
  EXPECT_EQ(r.log_count("Refused under the test root"), 0);
  const std::string want = "nameserver 1.1.1.1\nnameserver 8.8.4.4\n";
  EXPECT_EQ(r.root.read_file("/etc/resolv.conf.def"), want);
  EXPECT_EQ(r.root.read_file("/etc/resolv.conf"), want);
  EXPECT_EQ(r.root.read_file("/var/local/data/resolv.conf"), want);
  // Each field rewritten in place as it stood, the broadcast from the
  // address and netmask.
  std::string written = interfaces_file("static");
  for (const char* k : {"address", "netmask", "broadcast", "gateway"})
    written.replace(written.find(std::string("\t") + k), 1, "  ");
  EXPECT_EQ(r.interfaces(), written);
  EXPECT_EQ(r.root.read_file("/var/local/data/interfaces"), written);
}

// A wireless adapter: its section comes first; set up from the stick, it
// re-reads the settings and restarts.
TEST(ClockE2EMenuNetwork, WirelessPresent) {
  TimeNetRig r;
  r.root.write_file("/etc/network/interfaces", interfaces_file("static", true));
  r.script("/usr/local/bin/wificheck.sh", 1);
  r.begin();
  r.open_item(kNetwork);
  ASSERT_TRUE(r.at("W48", "C1009")) << r.screen();
  ASSERT_TRUE(r.at("WiFi", "#")) << r.screen();
  ASSERT_TRUE(r.at("W215", "#")) << r.screen();
  ASSERT_TRUE(r.at("W65", "#")) << r.screen();  // wlan0 is on DHCP already
  ASSERT_TRUE(r.at("W189", "*")) << r.screen();
  ASSERT_TRUE(r.at("MCR settings?", "*")) << r.screen();
  EXPECT_TRUE(r.restarted()) << r.screen();
  EXPECT_EQ(r.log_count("Refused under the test root"), 0);
  EXPECT_EQ(r.calls("/usr/local/bin/usbsetwifi.sh"), "\n");
  EXPECT_EQ(r.calls("/usr/local/bin/pppcheck.sh"), "");
  EXPECT_EQ(r.interfaces(), interfaces_file("static", true));
}

// With a modem: the link up is restarted, the link down is stopped; the
// modem's number is stored as "+" and digits and written by wendrik, and
// '#' on the number as it stands stores nothing and runs nothing.  No
// restart on any of them.
TEST(ClockE2EMenuNetwork, ModemLinkAndNumber) {
  TimeNetRig r;
  r.sql("update thisdev set modem = 1 where id = 1;");
  r.script("/usr/local/bin/pppcheck.sh", 0);
  r.begin();

  r.open_item(kNetwork);
  ASSERT_TRUE(r.at("W48", "C1009")) << r.screen();
  ASSERT_TRUE(r.at("W197", "#")) << r.screen();
  ASSERT_TRUE(r.at("W214", "*")) << r.screen();  // no modem reset
  ASSERT_TRUE(r.at("W195", "#")) << r.screen();
  ASSERT_TRUE(r.at("W237", "#")) << r.screen();
  ASSERT_TRUE(r.last("+2711", "27821234567#")) << r.screen();
  EXPECT_TRUE(r.ended("W143")) << r.screen();
  EXPECT_TRUE(r.back()) << r.screen();
  EXPECT_EQ(r.calls("/etc/init.d/pppcontrol"), "stop\nstart\n");
  EXPECT_EQ(r.text("select modemphone from thisdev;"), "+27821234567");
  EXPECT_EQ(r.calls("/usr/local/bin/wendrik"), "\n");
  EXPECT_EQ(r.calls("/usr/local/bin/wificheck.sh"), "");

  r.script("/usr/local/bin/pppcheck.sh", 1);
  r.open_item(kNetwork);
  ASSERT_TRUE(r.at("W48", "C1009")) << r.screen();
  ASSERT_TRUE(r.at("W197", "#")) << r.screen();
  ASSERT_TRUE(r.at("W214", "*")) << r.screen();
  ASSERT_TRUE(r.at("W196", "#")) << r.screen();
  ASSERT_TRUE(r.at("W237", "#")) << r.screen();
  ASSERT_TRUE(r.last("+27821234567", "#")) << r.screen();
  EXPECT_TRUE(r.ended("W190")) << r.screen();
  EXPECT_TRUE(r.back()) << r.screen();
  EXPECT_EQ(r.calls("/etc/init.d/pppcontrol"), "stop\nstart\nstop\n");
  EXPECT_EQ(r.text("select modemphone from thisdev;"), "+27821234567");
  EXPECT_EQ(r.calls("/usr/local/bin/wendrik"), "\n");
  EXPECT_EQ(r.calls("/usr/local/bin/pppcheck.sh"), "\n\n");
  EXPECT_EQ(r.stop(), 0);
  EXPECT_FALSE(r.root.exists("/usr/local/bin/reboot.sh.ran"));
  EXPECT_EQ(r.log_count("Refused under the test root"), 0);
  // A text literal in single quotes, whatever the SQL library makes of
  // double-quoted ones.
  EXPECT_NE(r.logs().find("update thisdev set modemphone = '+27821234567';"), std::string::npos);
}

// The peer-terminal setting through its three values and off again, then
// "Add MCR peer": a peer that answers is registered, one that is silent is
// not, and each query announces itself with one signal 44.  Settings
// re-read, no restart.
TEST(ClockE2EMenuNetwork, PeerTerminalsAndAddingPeers) {
  TimeNetRig r;
  // One answers; the other takes the connection and never greets.
  auto start_peer = [](bool p_greets) {
    std::unique_ptr<sim::PcPeer> peer;
    for (int n = 0; n < 20 && !peer; n++) {
      sim::PcPeerOptions o;
      o.serial = 777;
      o.send_greeting = p_greets;
      peer = std::make_unique<sim::PcPeer>(o);
      if (!peer->start(sim::random_loopback_address(), PCLINK_DEFAULT_PORT)) peer.reset();
    }
    return peer;
  };
  std::unique_ptr<sim::PcPeer> peer = start_peer(true), silent = start_peer(false);
  ASSERT_TRUE(peer && silent);
  r.begin();
  LongOperationListener listener(r.root);
  ASSERT_GT(listener.pid, 0);

  struct Case {
    int mcr;
    const char* on_off;  // answer to "MCR?"
    const char* mode;    // answer to "MCR W205?"
    int want;
  };
  const Case cases[] = {{0, "#", "*", 1}, {1, "*", "#", 2}, {2, "*", "#", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mcr);
    ASSERT_EQ(r.value("select mcr from thisdev"), c.mcr);
    r.open_item(kNetwork);
    ASSERT_TRUE(r.at("W48", "C1009")) << r.screen();
    ASSERT_TRUE(r.at("W189", "*")) << r.screen();
    ASSERT_TRUE(r.at("MCR settings?", "#")) << r.screen();
    ASSERT_TRUE(r.at("MCR?", c.on_off)) << r.screen();
    ASSERT_TRUE(r.at("MCR W205?", c.mode)) << r.screen();
    ASSERT_TRUE(r.last("Add MCR peer?", "*")) << r.screen();
    EXPECT_TRUE(r.ended("W33")) << r.screen();
    EXPECT_EQ(r.value("select mcr from thisdev"), c.want);
    EXPECT_TRUE(r.back()) << r.screen();
  }

  // Off again (no mode question then), and two peers added.
  EXPECT_EQ(listener.count(), 0);
  r.open_item(kNetwork);
  ASSERT_TRUE(r.at("W48", "C1009")) << r.screen();
  ASSERT_TRUE(r.at("W189", "*")) << r.screen();
  ASSERT_TRUE(r.at("MCR settings?", "#")) << r.screen();
  ASSERT_TRUE(r.at("MCR?", "#")) << r.screen();
  ASSERT_TRUE(r.at("Add MCR peer?", "#")) << r.screen();
  EXPECT_EQ(r.value("select mcr from thisdev"), 0);
  ASSERT_TRUE(r.at("W112", padded(peer->address()))) << r.screen();
  ASSERT_TRUE(r.at("Add MCR peer?", "#")) << r.screen();
  EXPECT_EQ(r.value("select count(*) from otherdev where serial = 777 and ip = '" + peer->address() +
                    "' and port = 5123;"),
            1);
  EXPECT_EQ(listener.count(), 1);
  ASSERT_TRUE(r.at("W112", padded(silent->address()))) << r.screen();
  // The query holds the main loop until its budget for the whole exchange
  // is spent.
  ASSERT_TRUE(r.shows("W111", 5000)) << r.screen();
  ASSERT_TRUE(r.shows("Add MCR peer?", 30000)) << r.screen();
  EXPECT_EQ(silent->connections(), 1);
  ASSERT_TRUE(r.last("Add MCR peer?", "*")) << r.screen();
  EXPECT_TRUE(r.ended("W33")) << r.screen();
  EXPECT_TRUE(r.back()) << r.screen();
  EXPECT_EQ(r.value("select count(*) from otherdev;"), 1);
  EXPECT_EQ(listener.count(), 2);
  EXPECT_EQ(r.stop(), 0);
  EXPECT_FALSE(r.root.exists("/usr/local/bin/reboot.sh.ran"));
  EXPECT_EQ(r.log_count("Refused under the test root"), 0);
}

// Silence or '*' at each prompt of each dialogue ends it (at the screen
// named) in the time clock, with nothing set: no clock change, no time
// row, no network file, no setting, no restart.  One program run walks
// the cases of one group.
struct Step {
  const char* screen;
  const char* answer;  // "" silence, "C<n>" card n, else keys
};
struct BackCase {
  const char* name;
  int group;
  int item;
  std::vector<Step> steps;  // the last answer is the one under test
  const char* end = "W31";  // the dialogue's last screen
};

void walk_back(int p_group) {
  const char* kAdmin = "C1009";
  const std::vector<BackCase> cases = {
      {"time: card silence", 0, kSetTime, {{"W48", ""}}},
      {"time: entry *", 0, kSetTime, {{"W48", kAdmin}, {"W23", "*"}}},
      {"time: entry # untouched", 0, kSetTime, {{"W48", kAdmin}, {"W23", "#"}}},
      {"time: entry silence", 0, kSetTime, {{"W48", kAdmin}, {"W23", ""}}},
      {"date: card *", 0, kSetDate, {{"W48", "*"}}},
      {"date: entry *", 0, kSetDate, {{"W48", kAdmin}, {"W22", "*"}}},
      {"date: entry # untouched", 0, kSetDate, {{"W48", kAdmin}, {"W22", "#"}}},
      {"date: entry silence", 0, kSetDate, {{"W48", kAdmin}, {"W22", ""}}},
      {"zone: card *", 1, kSetZone, {{"W48", "*"}}},
      {"zone: entry silence", 1, kSetZone, {{"W48", kAdmin}, {"W30", ""}}},
      {"internet time: card *", 1, kInternetTime, {{"W49", "*"}}},
      {"network: card *", 1, kNetwork, {{"W48", "*"}}},
      {"network: Ethernet silence", 1, kNetwork, {{"W48", kAdmin}, {"W189", ""}}},
      {"network: DHCP silence", 1, kNetwork, {{"W48", kAdmin}, {"W189", "#"}, {"W65", ""}}},
      {"network: address *", 1, kNetwork, {{"W48", kAdmin}, {"W189", "#"}, {"W65", "*"}, {"W112", "*"}}},
      {"network: Ethernet *, MCR settings *", 1, kNetwork,
       {{"W48", kAdmin}, {"W189", "*"}, {"MCR settings?", "*"}}, "W33"},
      // With a modem; the peer-terminal setting on, so its mode is asked.
      {"modem: link silence", 2, kNetwork, {{"W48", kAdmin}, {"W197", "#"}, {"W214", "*"}, {"W196", ""}}},
      {"modem: number *", 2, kNetwork,
       {{"W48", kAdmin}, {"W197", "#"}, {"W214", "*"}, {"W196", "*"}, {"W237", "*"}}, "W33"},
      {"modem: phone entry *", 2, kNetwork,
       {{"W48", kAdmin}, {"W197", "#"}, {"W214", "*"}, {"W196", "*"}, {"W237", "#"}, {"+2711", "*"}}},
      {"network: MCR? silence", 2, kNetwork,
       {{"W48", kAdmin}, {"W197", "*"}, {"W189", "*"}, {"MCR settings?", "#"}, {"MCR?", ""}}},
      {"network: mode silence", 2, kNetwork,
       {{"W48", kAdmin}, {"W197", "*"}, {"W189", "*"}, {"MCR settings?", "#"}, {"MCR?", "*"}, {"MCR W205?", ""}}},
      {"network: add peer *", 2, kNetwork,
       {{"W48", kAdmin}, {"W197", "*"}, {"W189", "*"}, {"MCR settings?", "#"}, {"MCR?", "*"}, {"MCR W205?", "*"},
        {"Add MCR peer?", "*"}},
       "W33"},
      {"network: peer address *", 2, kNetwork,
       {{"W48", kAdmin}, {"W197", "*"}, {"W189", "*"}, {"MCR settings?", "#"}, {"MCR?", "*"}, {"MCR W205?", "*"},
        {"Add MCR peer?", "#"}, {"W112", "*"}}},
      // With a modem and a wireless adapter.
      {"modem: first silence", 3, kNetwork, {{"W48", kAdmin}, {"W197", ""}}},
      {"modem: reset silence", 3, kNetwork, {{"W48", kAdmin}, {"W197", "#"}, {"W214", ""}}},
      {"wifi: WiFi silence", 3, kNetwork, {{"W48", kAdmin}, {"W197", "*"}, {"WiFi", ""}}},
      {"wifi: set up silence", 3, kNetwork, {{"W48", kAdmin}, {"W197", "*"}, {"WiFi", "#"}, {"W215", ""}}},
      {"modem *, WiFi *, Ethernet *, MCR settings *", 3, kNetwork,
       {{"W48", kAdmin}, {"W197", "*"}, {"WiFi", "*"}, {"W189", "*"}, {"MCR settings?", "*"}}, "W33"},
  };
  TimeNetRig r("0.2");
  if (p_group == 3) {
    r.script("/usr/local/bin/wificheck.sh", 1);
    r.root.write_file("/etc/network/interfaces", interfaces_file("static", true));
  }
  if (p_group >= 2) r.sql("update thisdev set modem = 1 where id = 1;");
  int mcr = p_group == 2 ? 1 : 0;
  r.sql("update thisdev set mcr = " + std::to_string(mcr) + " where id = 1;");
  std::string before = r.interfaces();
  r.begin();
  for (const BackCase& c : cases) {
    if (c.group != p_group) continue;
    SCOPED_TRACE(c.name);
    r.open_item(c.item);
    for (size_t i = 0; i + 1 < c.steps.size(); i++)
      ASSERT_TRUE(r.at(c.steps[i].screen, c.steps[i].answer)) << r.screen();
    ASSERT_TRUE(r.last(c.steps.back().screen, c.steps.back().answer)) << r.screen();
    EXPECT_TRUE(r.ended(c.end)) << r.screen();
    EXPECT_TRUE(r.back()) << r.screen();
  }
  EXPECT_EQ(r.stop(), 0);
  EXPECT_FALSE(r.root.exists("/usr/local/bin/reboot.sh.ran"));
  EXPECT_EQ(r.log_count("Refused under the test root"), 0);
  EXPECT_FALSE(r.clock_set());
  EXPECT_EQ(r.keypad_time_rows() + r.internet_time_rows(), 0);
  EXPECT_EQ(r.log_count("Running SetDT"), 0);
  EXPECT_EQ(r.log_count("Running SetTZ"), 0);
  EXPECT_EQ(r.interfaces(), before);
  EXPECT_EQ(r.text("select modemphone from thisdev;"), "+2711");
  EXPECT_EQ(r.value("select mcr from thisdev;"), mcr);
  EXPECT_EQ(r.calls("/usr/local/bin/wendrik"), "");
  EXPECT_EQ(r.calls("/etc/init.d/pppcontrol"), "");
  EXPECT_EQ(r.calls("/usr/local/bin/usbsetwifi.sh"), "");
  EXPECT_EQ(r.log_count("Refused under the test root"), 0);
}

TEST(ClockE2EMenuBack, TimeAndDate) { walk_back(0); }
TEST(ClockE2EMenuBack, ZoneInternetTimeAndEthernet) { walk_back(1); }
TEST(ClockE2EMenuBack, ModemAndPeerTerminals) { walk_back(2); }
TEST(ClockE2EMenuBack, ModemAndWireless) { walk_back(3); }

}  // namespace
