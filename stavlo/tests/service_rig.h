// The stavlo binary under a temporary root on a random 127/8 address, with
// its database, serial file and stand-ins, and a receiver that records the
// signals the service sends to the terminal program.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pcclient.h"
#include "pcpeer.h"
#include "platform/timebase.h"
#include "testkit/process.h"
#include "testkit/testkit.h"

namespace rig {

inline const char* kDb = "/var/local/data/varnclock.db";

inline pid_t spawn(const std::vector<std::string>& p_argv, const std::string& p_out,
                   const std::vector<std::string>& p_env = {}) {
  testkit::ExecImage image(p_argv, p_env);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(p_out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
    image.exec();
  }
  return pid;
}

// Exit code of a child within p_ms, or -1000 when it still runs.
inline int wait_exit(pid_t p_pid, int p_ms) {
  int status = 0;
  bool done = testkit::wait_for([&] { return waitpid(p_pid, &status, WNOHANG) == p_pid; }, p_ms, 10);
  if (!done) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

class Service {
 public:
  Service() {
    root.create_database(kDb);
    root.write_file("/var/local/data/SerialNumber.txt", "00123abc\n");
    root.stand_in("hwclock", "[ $# -gt 0 ] && echo \"$@\" >> " + root.path("/hwclock.calls")
                  + "\necho 2024-02-01 12:30:00.000000+00:00\nexit 0");
    root.write_file("/usr/local/bin/reboot.sh", "#!/bin/sh\ntouch " + root.path("/rebooted") + "\n", 0755);
    address = sim::random_loopback_address();
    db().exec("update thisdev set sip='" + address + "', sport=" + std::to_string(port) +
              ", sson=0, cson=0, cport=0, log=3;");
  }
  ~Service() {
    stop();
    stop_receiver();
  }
  testkit::Db db() const { return testkit::Db(root.path(kDb)); }

  // Starts the binary and waits until it listens (p_wait_listen) or exits.
  bool start(bool p_wait_listen = true) {
    pid = spawn({STAVLO_BIN}, root.path("/stavlo.out"),
                {"ATTN_ROOT=" + root.dir(), "TZ=UTC"});
    if (!p_wait_listen) return pid > 0;
    return testkit::wait_for([&] {
      sim::PcClient probe;
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid = -1;
        return true;
      }
      return probe.connect(address, port, 200);
    }, 15000, 20) && pid > 0;
  }
  // SIGTERM and the exit code.
  int stop() {
    if (pid <= 0) return exited;
    kill(pid, SIGTERM);
    exited = wait_exit(pid, 15000);
    if (exited == -1000) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
    return exited;
  }
  // Exit code without a signal (start-up failures).
  int run_to_exit(int p_ms = 15000) {
    start(false);
    exited = wait_exit(pid, p_ms);
    if (exited != -1000) pid = -1;  // else the destructor ends it
    return exited;
  }

  // A connected, answered client.
  bool open(sim::PcClient& p_pc) {
    return p_pc.connect(address, port) && p_pc.read_greeting() && p_pc.answer();
  }

  // The receiver of the terminal program's signals.
  void start_receiver() {
    receiver = spawn({SIGRECV_BIN, root.path("/signals.log")}, root.path("/sigrecv.out"),
                     {"ATTN_ROOT=" + root.dir()});
    testkit::wait_for([&] { return root.exists("/signals.log"); }, 10000);
  }
  void stop_receiver() {
    if (receiver <= 0) return;
    kill(receiver, SIGTERM);
    if (wait_exit(receiver, 5000) == -1000) kill(receiver, SIGKILL), waitpid(receiver, nullptr, 0);
    receiver = -1;
  }
  // Signals recorded so far, in order.
  std::vector<int> signals() const {
    std::vector<int> out;
    std::ifstream f(root.path("/signals.log"));
    int s;
    while (f >> s) out.push_back(s);
    return out;
  }
  std::string file(const std::string& p_abs) const {
    return root.exists(p_abs) ? root.read_file(p_abs) : "";
  }
  std::string logs() const {
    return file("/var/log/Stavlo.log") + file("/var/log/Stavlo-verbose.log") +
           file("/var/log/Stavlo-clocking.log") + file("/stavlo.out");
  }

  testkit::TempRoot root;
  std::string address;
  int port = 5123;
  pid_t pid = -1;
  pid_t receiver = -1;
  int exited = -1000;
};

}  // namespace rig
