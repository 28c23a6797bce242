// The real `clock` program under a temporary root, against simulated boards
// on the pty that stands for the bus port and a real database file.  The
// program's long start-up and exit waits are shortened through
// ATTN_CLOCK_TIME_SCALE only.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "simboard.h"
#include "testkit/process.h"
#include "testkit/testkit.h"

namespace e2e {

// The program next to the test binary.
inline std::string clock_binary() {
  char buf[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? size_t(n) : 0);
  return self.substr(0, self.rfind('/')) + "/clock";
}

// The stored sequence the boards run: on each card, a clocking row for the
// card's employee and the employee's name on display line 3.
inline const char* kTestSequence =
    "top:\n"
    "  IF == 2 1 idle\n"
    "  SETREG 2 0\n"
    "  CLRREG 54\n"
    "  STRCATC 54 \"insert into clocking (en, ty) values ('\"\n"
    "  STRCATR 54 64\n"
    "  STRCATC 54 \"', 1);\"\n"
    "  SQLSTR 41 54\n"
    "  CLRREG 114\n"
    "  STRCATR 114 63\n"
    "  JUMPA top\n"
    "idle:\n"
    "  DELAY 5000\n"
    "  JUMPA top\n";

// The stock terminal of the README demo on a rig's database: the built-in
// time clock (no stored sequences), areas 0 and 1, Ann Smith with card
// 1001, board serial 100 bound at address 1 whose readers clock in and out
// of the site and open the door for 3 s.
inline void stock_terminal_rows(const std::string& p_dbpath) {
  testkit::Db db(p_dbpath);
  db.exec("update thisdev set defaultseq = 0 where id = 1;");
  db.exec("delete from seq;");
  db.exec("update emp set dn = 'Ann Smith' where en = 'E1';");
  db.exec("insert into area (id, desc) values (0, 'Outside');");
  db.exec("insert into _daughterinfo (serial, addr, rcode) values (100, 1, 1);");
  db.exec("insert into daughter (serial, model, defaultpayroll, inarb1, outarb1, rdms) values "
          "(100, 3, 1, 1, 1, 3000);");
}

struct Rig {
  testkit::TempRoot root;
  std::string dbpath;
  std::unique_ptr<simboard::Bus> bus;
  pid_t pid = -1;
  std::string binary;    // empty: the program next to the test binary
  std::string out_file;  // empty: the program's standard output is dropped
  std::vector<std::pair<std::string, std::string>> env;  // more environment for the program

  explicit Rig(bool p_database = true, const simboard::Bus::Options& p_bus = {}) {
    if (p_database) {
      dbpath = root.create_database("/var/local/data/varnclock.db");
      testkit::Db db(dbpath);
      db.exec("update thisdev set initialised = 1, defaultseq = 10, language = 'english', defaultmodel = 3, "
              "autoreader = 1, internettimeonboot = 0 where id = 1;");
      db.exec("insert into model (id, lcdwidth, lcdheight) values (3, 20, 4);");
      db.exec("insert into emp (en, enint, dn) values ('E1', 1, 'Ann'), ('E2', 2, 'Bob');");
      db.exec("insert into card (lcn, ecn, en) values (1001, 1, 'E1'), (1002, 2, 'E2');");
      db.exec("insert into area (id, desc) values (1, 'Site');");
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db.db, "insert into seq (id, name, source) values (10, 'test', ?);", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, kTestSequence, -1, SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_finalize(st);
    }
    root.write_file("/var/local/data/SerialNumber.txt", "4321\n");
    root.write_file("/etc/hostname", "VHKQ4321\n");
    root.write_file("/usr/local/bin/english.lang", "2 ?\n4 In\n5 Out\n");
    for (const char* s : {"reboot", "shutdown"})
      root.write_file(std::string("/usr/local/bin/") + s + ".sh",
                      std::string("#!/bin/sh\necho ran > \"$0.ran\"\n"), 0755);
    bus = std::make_unique<simboard::Bus>(p_bus);
  }
  ~Rig() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  void start(const std::vector<std::string>& p_args = {"--nofpreset"}, const char* p_scale = "0.02") {
    std::vector<std::string> args{binary.empty() ? clock_binary() : binary};
    args.insert(args.end(), p_args.begin(), p_args.end());
    // The busy budgets stay long enough (5 s) to outlast this test's own
    // polling reads on a loaded machine: a statement that runs out of them
    // ends the program by design.
    std::vector<std::string> vars{std::string("ATTN_CLOCK_TIME_SCALE=") + p_scale, "ATTN_CLOCK_BUSY_TIME_SCALE=0.2"};
    for (const auto& e : env) vars.push_back(e.first + "=" + e.second);
    testkit::ExecImage image(args, vars);
    pid = fork();
    if (pid == 0) {
      int null = out_file.empty() ? open("/dev/null", O_WRONLY)
                                  : open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (null >= 0) dup2(null, 1);
      image.exec();
    }
  }

  // Exit code of the program, -1 when it did not end within p_ms.
  int wait_exit(int p_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(p_ms);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  int stop() {
    kill(pid, SIGTERM);
    return wait_exit(10000);
  }

  // Processes (other than this test) started under this rig's root.
  int processes_under_root() const {
    int n = 0;
    std::string mark = "ATTN_ROOT=" + root.dir();
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == getpid()) continue;
      std::ifstream f(e.path() / "environ", std::ios::binary);
      std::string env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      for (size_t at = env.find(mark); at != std::string::npos; at = env.find(mark, at + 1))
        if ((at == 0 || env[at - 1] == '\0') && (at + mark.size() == env.size() || env[at + mark.size()] == '\0')) {
          n++;
          break;
        }
    }
    return n;
  }

  bool wait_for(const std::function<bool()>& p_pred, int p_ms = 15000) {
    return testkit::wait_for(p_pred, p_ms, 20);
  }
  long long value(const std::string& p_sql) const { return testkit::Db(dbpath).int64(p_sql); }

  // Board configured at its address (configuration byte received).
  bool configured(int p_board, int p_addr) const {
    simboard::BoardState s = bus->state(p_board);
    return s.address == p_addr && s.options >= 0;
  }
  static std::string trimmed(const std::string& p_l) {
    size_t b = p_l.find_first_not_of(' '), e = p_l.find_last_not_of(' ');
    return b == std::string::npos ? "" : p_l.substr(b, e - b + 1);
  }
  std::string line(int p_board, int p_line) const {
    simboard::BoardState s = bus->state(p_board);
    if (p_line < 1 || size_t(p_line) > s.lines.size()) return "";
    return trimmed(s.lines[size_t(p_line - 1)]);
  }
  // Inputs mark the display history, so that a check made after an input
  // also sees a page shown since, however briefly: an in-progress page the
  // outcome replaces within milliseconds, a success page just before a
  // restart.
  int64_t input_us = 0;
  void mark_input() { input_us = simboard::steady_us(); }
  // p_pred holds for p_board's display now or at some moment after the last
  // input (raw lines, blanks kept).  What showed when the input came counts
  // only while it still shows: a prompt shown again is waited for.
  bool displayed(int p_board, const std::function<bool(const std::vector<std::string>&)>& p_pred,
                 int p_ms = 15000) {
    return wait_for(
        [&] {
          std::vector<simboard::Picture> all = bus->pictures(p_board);
          if (!all.empty() && p_pred(all.back().lines)) return true;
          for (const auto& pic : all)
            if (pic.us > input_us && p_pred(pic.lines)) return true;
          return false;
        },
        p_ms);
  }
  // p_text on some line of p_board's display, now or since the last input.
  bool displays_text(int p_board, const std::string& p_text, int p_ms = 15000) {
    return displayed(
        p_board,
        [&](const std::vector<std::string>& p_lines) {
          for (const auto& l : p_lines)
            if (l.find(p_text) != std::string::npos) return true;
          return false;
        },
        p_ms);
  }
};

}  // namespace e2e
