// scripts/demo as a person meets it: the whole demo (clock, stavlo and the
// board console) in an 80x24 terminal of tmux, read back from the terminal
// emulation.  The demo's root lies under this test's temporary root.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/process.h"
#include "testkit/testkit.h"

namespace {

// The sanitizers' shadow memory lifts the programs' resident size over the
// terminal's own memory limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string read_all(const std::string& p_path) {
  std::ifstream in(p_path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int free_port() {
  std::random_device rd;
  return 20000 + int(rd() % 40000);
}

std::string build_dir() {
  std::string bin = testkit::bin_path("");
  bin.pop_back();  // the trailing '/'
  return bin.substr(0, bin.rfind('/'));
}

struct Demo {
  testkit::TempRoot root;
  std::string sock = root.dir() + "/tmux.sock";
  std::string tmp = root.dir() + "/tmp";
  int port = free_port();

  Demo() { mkdir(tmp.c_str(), 0755); }
  ~Demo() {
    tmux({"kill-server"});
  }

  testkit::ProcessResult tmux(std::vector<std::string> p_args) const {
    std::vector<std::string> argv = {"/usr/bin/tmux", "-S", sock, "-f", "/dev/null"};
    argv.insert(argv.end(), p_args.begin(), p_args.end());
    return testkit::run_process(argv, 10000);
  }

  // The demo's environment: its programs as built, the product's waits
  // shortened, its root under ours.
  std::string env() const {
    return "TMPDIR=" + tmp + " ATTN_DEMO_BUILD_DIR=" + build_dir() + " ATTN_CLOCK_TIME_SCALE=0.2 " +
           (kSanitized ? "ATTN_MAX_MEM=2147483648 " : "");
  }

  // Another program may hold the random port: then again with another.
  void start(const std::string& p_args) {
    for (int attempt = 0; attempt < 3; attempt++) {
      std::string cmd = "env " + env() + testkit::source_dir() + "/scripts/demo --keep --port " +
                        std::to_string(port) + " " + p_args;
      ASSERT_EQ(tmux({"new-session", "-d", "-x", "80", "-y", "24", cmd, ";", "set", "remain-on-exit", "on"}).exit_code,
                0);
      ASSERT_TRUE(testkit::wait_for([&] { std::string t = text(); return t.find("Demo root") != std::string::npos ||
                                                                    t.find("is taken") != std::string::npos; },
                                    60000, 100))
          << text();
      if (text().find("is taken") == std::string::npos) return;
      tmux({"kill-server"});
      port = free_port();
    }
    FAIL() << "no free port";
  }
  std::vector<std::string> screen() const {
    std::vector<std::string> rows;
    std::istringstream in(tmux({"capture-pane", "-p"}).out);
    std::string l;
    while (std::getline(in, l)) rows.push_back(l);
    return rows;
  }
  std::string text() const {
    std::string out;
    for (const auto& l : screen()) out += l + "\n";
    return out;
  }
  bool shows(const std::string& p_text, int p_ms = 30000) const {
    return testkit::wait_for([&] { return text().find(p_text) != std::string::npos; }, p_ms, 100);
  }
  void type(const std::string& p_keys, bool p_enter = true) const {
    tmux({"send-keys", "-l", p_keys});
    if (p_enter) tmux({"send-keys", "Enter"});
  }
  // The demo's root, once it exists.
  std::string demo_root() const {
    std::string found;
    if (DIR* d = opendir(tmp.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind("attn-demo.", 0) == 0) found = tmp + "/" + e->d_name;
      closedir(d);
    }
    return found;
  }
  // Processes still running with the demo's root.
  int left_running() const {
    std::string mark = "ATTN_ROOT=" + tmp + "/attn-demo.";
    int n = 0;
    if (DIR* d = opendir("/proc")) {
      while (dirent* e = readdir(d)) {
        std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (read_all("/proc/" + pid + "/environ").find(mark) != std::string::npos) n++;
      }
      closedir(d);
    }
    return n;
  }
  // Every board has an address (in the order the terminal found them).
  bool ready(int p_boards) const {
    return testkit::wait_for(
        [&] {
          std::string t = text();
          for (int b = 1; b <= p_boards; b++)
            if (t.find("Board " + std::to_string(b) + " addr ") == std::string::npos) return false;
          return true;
        },
        120000, 200);
  }
  // Board 1's relay row (the first panel column of row 8).
  std::string relays_of_board1() const {
    auto s = screen();
    return s.size() > 7 ? s[7].substr(0, 40) : "";
  }
};

TEST(DemoConsole, FourBoardsTheAnswerAndThePromptFit80x24AndOutputsFollowThePulse) {
  Demo d;
  d.start("--boards 4");
  ASSERT_TRUE(d.ready(4)) << d.text();
  d.type("card 1 1 1001");
  ASSERT_TRUE(d.shows("Ann Smith")) << d.text();
  ASSERT_TRUE(testkit::wait_for([&] { return d.relays_of_board1().rfind("relay1 on ", 0) == 0; }, 10000, 50))
      << d.text();
  d.type("card 1 9 1001");
  ASSERT_TRUE(d.shows("card: reader 9 is not 1-3")) << d.text();
  d.type("hello");
  ASSERT_TRUE(d.shows("unknown command hello")) << d.text();
  d.type("help");
  ASSERT_TRUE(d.shows("card B R NUMBER [BITS]")) << d.text();
  // Half a command typed survives the idle clock's redraws.
  d.type("card 2", false);
  std::vector<std::string> before = d.screen();
  ASSERT_TRUE(testkit::wait_for([&] { return d.screen() != before; }, 10000, 100));
  std::vector<std::string> s = d.screen();
  ASSERT_EQ(s.size(), 24u) << d.text();
  EXPECT_EQ(s[23], "boardsim> card 2") << d.text();
  std::string all = d.text();
  for (int b = 1; b <= 4; b++)
    EXPECT_NE(all.find("Board " + std::to_string(b) + " addr "), std::string::npos) << all;
  EXPECT_NE(all.find("> help"), std::string::npos) << all;
  EXPECT_NE(all.find("\"own text\": ignores text"), std::string::npos) << all;
  // The 3 s pulse ends: its state line goes back to off.
  EXPECT_TRUE(testkit::wait_for([&] { return d.relays_of_board1().rfind("relay1 off ", 0) == 0; }, 20000, 100))
      << d.text();

  // Ctrl-C stops every program of the demo.
  d.tmux({"send-keys", "C-c"});
  EXPECT_TRUE(testkit::wait_for([&] { return d.left_running() == 0; }, 30000, 100)) << d.text();
}

// The demo database's menu from the board's menu key: a supervisor adds a
// clocking for Ann; the run leaves no error behind in the logs.
TEST(DemoConsole, MenuKeyWalksTheDemoMenuToASupervisorsAddedClocking) {
  Demo d;
  d.start("--boards 1");
  ASSERT_TRUE(d.ready(1)) << d.text();
  d.type("menu 1");
  ASSERT_TRUE(d.shows("1.Employees") && d.shows("2.Information")) << d.text();
  d.type("key 1 1");
  ASSERT_TRUE(d.shows("2.Add clocking")) << d.text();
  d.type("key 1 2");
  ASSERT_TRUE(d.shows("Supervisor card")) << d.text();
  d.type("card 1 1 2001");
  ASSERT_TRUE(d.shows("Please present")) << d.text();
  d.type("card 1 1 1001");
  ASSERT_TRUE(d.shows("Select direction")) << d.text();
  d.type("type 1 1");
  std::string root = d.demo_root();
  std::string db = root + "/var/local/data/varnclock.db";
  auto added = [&] {
    testkit::Db c(db);
    return c.int64("select count(*) from clocking where en = '1001' and dt2 = 'Authorised by 2001'") == 1;
  };
  EXPECT_TRUE(testkit::wait_for(added, 30000, 200)) << d.text();
  d.type("quit");
  ASSERT_TRUE(testkit::wait_for([&] { return d.left_running() == 0; }, 30000, 100)) << d.text();

  // The start-up row tells the hardware clock's date.
  EXPECT_EQ(testkit::Db(db).int64("select count(*) from clocking where dt2 like '%No value?%'"), 0);
  EXPECT_GE(testkit::Db(db).int64("select count(*) from clocking where dt2 like '%hwclock: 20%'"), 1);
  // Lines the programs log at the error level on every run: the listening
  // port, the ends on signal 15, and a bus that is a pseudo-terminal.
  const char* const kExpected[] = {"[OK]", "SIGTERM received", "tempReboot", "Final Closing Down",
                                   "RS465 ioctl error 25"};
  for (const char* f : {"/var/log/Tavrik.log", "/var/log/Stavlo.log"}) {
    std::istringstream in(read_all(root + f));
    std::string l;
    while (std::getline(in, l)) {
      if (l.find(" E ") == std::string::npos) continue;
      bool known = false;
      for (const char* k : kExpected) known = known || l.find(k) != std::string::npos;
      EXPECT_TRUE(known) << l;
    }
  }
}

// The tool clock from --model: named buttons resting high, the demo's tags.
TEST(DemoConsole, ToolModelBooksTheDrillOutFromItsNamedButton) {
  Demo d;
  d.start("--model tool");
  ASSERT_TRUE(d.ready(1)) << d.text();
  ASSERT_TRUE(d.shows("out up in up")) << d.text();
  // A press before the idle sequence waits for one is not seen: pressed
  // again until it is.
  bool asked = false;
  for (int i = 0; i < 10 && !asked; i++) {
    d.type("button 1 out");
    asked = d.shows("Please present", 3000);
  }
  ASSERT_TRUE(asked) << d.text();
  d.type("card 1 1 1001");
  ASSERT_TRUE(d.shows("Enter tool")) << d.text();
  d.type("card 1 1 777");
  std::string db = d.demo_root() + "/var/local/data/varnclock.db";
  EXPECT_TRUE(testkit::wait_for(
      [&] { return testkit::Db(db).text("select en || ' ' || dt1 || ' ' || dt2 from clocking where ty = 109") == "1001 5 OUT"; },
      30000, 200))
      << d.text();
  d.type("quit");
  EXPECT_TRUE(testkit::wait_for([&] { return d.left_running() == 0; }, 30000, 100)) << d.text();
}

TEST(DemoConsole, BadOptionsAndATakenPortAreRefusedBeforeTheDemoStarts) {
  Demo d;
  auto demo = [&](const std::string& p_args) {
    return testkit::run_process({"/bin/bash", "-c",
                                 "env " + d.env() + testkit::source_dir() + "/scripts/demo " + p_args + " 2>&1"},
                                30000);
  };
  struct Case {
    const char* args;
    int code;
    const char* says;
  } cases[] = {
      {"--port 99999", 2, "1 to 65535"},
      {"--port 0", 2, "1 to 65535"},
      {"--port", 2, "--port needs a value"},
      {"--boards", 2, "--boards needs a value"},
      {"--boards 5", 2, "1 to 4"},
      {"--model bus", 2, "time, job or tool"},
  };
  for (const auto& c : cases) {
    testkit::ProcessResult r = demo(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args << ": " << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));
  testkit::ProcessResult r = demo("--port " + port + " < /dev/null");
  close(fd);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("port " + port + " on 127.0.0.1 is taken"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--port P"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("pcsim"), std::string::npos) << r.out;
  EXPECT_EQ(d.left_running(), 0);
}

}  // namespace
