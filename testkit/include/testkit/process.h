// Test-only: a program of the build run as a process, its standard output
// collected, its exit code returned.  Children inherit the TempRoot of the
// test through ATTN_ROOT.
#pragma once
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace testkit {

// A program next to the test binary (the build's bin directory).
inline std::string bin_path(const std::string& p_name) {
  char buf[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self(buf, n > 0 ? size_t(n) : 0);
  return self.substr(0, self.rfind('/')) + "/" + p_name;
}

// What a forked child hands to exec, built before the fork: the child of
// a threaded test may only make async-signal-safe calls (another thread can
// hold the allocator's lock at the fork).  p_env ("NAME=VALUE") adds to or
// replaces entries of this process's environment.
struct ExecImage {
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;
  ExecImage(const std::vector<std::string>& p_argv, const std::vector<std::string>& p_env = {})
      : args(p_argv) {
    for (char** e = environ; e && *e; ++e) env.push_back(*e);
    // A later entry of the same name replaces an earlier one.
    for (const auto& x : p_env) {
      size_t name = x.find('=') + 1;
      bool replaced = false;
      for (auto& entry : env)
        if (entry.compare(0, name, x, 0, name) == 0) entry = x, replaced = true;
      if (!replaced) env.push_back(x);
    }
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  [[noreturn]] void exec() {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
};

struct ProcessResult {
  int exit_code = -1;  // 0-255; 128 + signal when killed; -1 still running at the time-out (then killed)
  std::string out;     // standard output
};

// Runs p_argv (p_argv[0] a path) with standard input from /dev/null and
// standard error discarded; waits at most p_timeout_ms.
inline ProcessResult run_process(const std::vector<std::string>& p_argv, int p_timeout_ms = 30000) {
  ProcessResult r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  ExecImage image(p_argv);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 2);
    }
    image.exec();
  }
  close(fds[1]);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(p_timeout_ms);
  char buf[4096];
  for (;;) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    struct pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return r;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return r;
}

// A program of the build, by name, with p_args after it.
inline ProcessResult run_tool(const std::string& p_name, const std::vector<std::string>& p_args = {},
                              int p_timeout_ms = 30000) {
  std::vector<std::string> argv = {bin_path(p_name)};
  argv.insert(argv.end(), p_args.begin(), p_args.end());
  return run_process(argv, p_timeout_ms);
}

// A file under the root as a tool left it; empty when it wrote none.
inline std::string root_file(const TempRoot& p_root, const std::string& p_abs) {
  return p_root.exists(p_abs) ? p_root.read_file(p_abs) : "";
}

}  // namespace testkit
