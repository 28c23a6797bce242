#include "platform/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/pathroot.h"

namespace {

std::mutex gHookMutex;
runner_hook_fn gHook = nullptr;
void* gHookCtx = nullptr;

// Programs that change the machine: never taken from the real system while
// a path root is set.
const std::set<std::string> kMachineChangers = {
    "hwclock", "ntpdate", "setvek", "dhclient", "wpa_supplicant", "wpa_cli", "killall",
    "pkill", "kill", "mount", "umount", "reboot", "shutdown", "halt", "poweroff", "init",
    "telinit", "systemctl", "passwd", "chpasswd", "usermod", "useradd", "userdel",
    "hostnamectl", "timedatectl", "newlatch", "iptables", "modprobe", "insmod", "rmmod",
    "ifup", "ifdown", "stunnel", "chroot"};
// Programs that only change the machine when given arguments.
const std::set<std::string> kChangersWithArgs = {"ifconfig", "route", "hostname", "ip"};

const char* const kPathPrefixes[] = {"/etc/", "/dev/", "/sys/", "/mnt/", "/var/", "/boot/",
                                     "/usr/local/", "/root/", "/proc/sys/", "/lib/", "/home/"};
const char* const kHarmlessPaths[] = {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random",
                                      "/dev/stdin", "/dev/stdout", "/dev/stderr", "/dev/fd/",
                                      "/dev/tty"};
// Prefixes after which the next word is still the command (their options
// and numeric values are skipped).
const std::set<std::string> kPassThrough = {"sudo",   "nohup",   "exec",    "env",    "setsid",
                                            "time",   "command", "builtin", "nice",   "ionice",
                                            "timeout", "xargs",  "busybox", "stdbuf", "chrt",
                                            "taskset", "watch"};
// Shells: the text after -c is a command line of its own, and one without
// a script reads its commands from its input, which cannot be checked.
const std::set<std::string> kShells = {"sh", "bash", "dash", "ash", "ksh", "zsh"};

struct Token {
  size_t begin = 0, end = 0;  // raw range in the text
  std::string word;           // with quotes removed
  bool command = false;       // at command position
  bool quoted = false;
};

bool is_operator(char c) { return std::strchr(";|&()<>`\n", c) != nullptr; }

std::string base_name(const std::string& w) {
  size_t slash = w.rfind('/');
  return slash == std::string::npos ? w : w.substr(slash + 1);
}

// An option or a number ("-n", "5", "2.5s") after a pass-through prefix.
bool wrapper_argument(const std::string& w) {
  if (w.empty()) return false;
  if (w[0] == '-') return true;
  size_t i = 0;
  while (i < w.size() && (std::isdigit(static_cast<unsigned char>(w[i])) || w[i] == '.')) ++i;
  return i > 0 && (i == w.size() || (i + 1 == w.size() && std::strchr("smhd", w[i])));
}

std::vector<Token> tokenize(const std::string& s) {
  std::vector<Token> out;
  bool expect_command = true;
  bool after_wrapper = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t') { ++i; continue; }
    if (is_operator(c)) {
      // Redirections do not start a command; everything else does.
      expect_command = c != '<' && c != '>';
      if (c == '>' || c == '<') expect_command = false;
      after_wrapper = false;
      ++i;
      continue;
    }
    if (c == '$' && i + 1 < s.size() && s[i + 1] == '(') {
      expect_command = true;
      after_wrapper = false;
      i += 2;
      continue;
    }
    Token t;
    t.begin = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && !is_operator(s[i])) {
      char q = s[i];
      if (q == '\'' || q == '"') {
        t.quoted = true;
        ++i;
        while (i < s.size() && s[i] != q) {
          if (q == '"' && s[i] == '\\' && i + 1 < s.size()) ++i;
          t.word += s[i++];
        }
        if (i < s.size()) ++i;
      } else if (q == '\\' && i + 1 < s.size()) {
        t.word += s[i + 1];
        i += 2;
      } else {
        t.word += s[i++];
      }
    }
    t.end = i;
    bool assignment = expect_command && t.word.find('=') != std::string::npos &&
                      t.word.find('=') > 0 && t.word[0] != '/';
    t.command = expect_command && !assignment;
    if (t.command && after_wrapper && wrapper_argument(t.word)) {
      t.command = false;
      out.push_back(t);
      continue;
    }
    if (t.command && kPassThrough.count(base_name(t.word))) {
      after_wrapper = true;
      out.push_back(t);
      continue;  // the next word is the real command
    }
    after_wrapper = false;
    if (!assignment) expect_command = false;
    out.push_back(t);
  }
  return out;
}

bool under_root(const std::string& w) {
  std::string root = pathroot_get();
  return !root.empty() && w.compare(0, root.size(), root) == 0 &&
         (w.size() == root.size() || w[root.size()] == '/');
}

// A path of the real machine that a command must not touch under a root.
bool machine_path(const std::string& word) {
  std::string w = word;
  size_t eq = w.find('=');
  if (eq != std::string::npos && w[0] != '/') w = w.substr(eq + 1);
  if (w.empty() || w[0] != '/' || under_root(w)) return false;
  // Exact names, except the directories (ending in '/'): /dev/tty is
  // harmless, /dev/ttyS2 is the machine's serial port.
  for (const char* ok : kHarmlessPaths) {
    size_t n = std::strlen(ok);
    if (ok[n - 1] == '/' ? w.compare(0, n, ok) == 0 : w == ok) return false;
  }
  // "/etc" itself as well as what lies below it (cd /etc && ...).
  std::string dir = w.back() == '/' ? w : w + "/";
  for (const char* p : kPathPrefixes)
    if (dir.compare(0, std::strlen(p), p) == 0) return true;
  return false;
}

bool sets_date(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.rfind("-s", 0) == 0 || a.rfind("--set", 0) == 0) return true;
    if (!a.empty() && a[0] != '-' && a[0] != '+') return true;  // MMDDhhmm form
  }
  return false;
}

bool sysctl_writes(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "-w" || a.find('=') != std::string::npos || a == "-p") return true;
  return false;
}

// Why a command (name and its arguments) changes the machine, or null.
bool changes_machine(const std::string& name, const std::vector<std::string>& args) {
  if (kMachineChangers.count(name)) return true;
  if (kChangersWithArgs.count(name) && !args.empty()) return true;
  if (name == "date") return sets_date(args);
  if (name == "sysctl") return sysctl_writes(args);
  return false;
}

std::string stand_in(const std::string& name) {
  std::string p = root_path("/stand-in/" + name);
  return access(p.c_str(), X_OK) == 0 ? p : "";
}

// The text in single quotes, for the shell to take literally.
std::string shell_quote(const std::string& p_text) {
  std::string q = "'";
  for (char c : p_text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Index of the script after a shell's -c among p_args, -1 without one, -2
// when the shell has no script at all (it would read its input).
int shell_script(const std::vector<std::string>& p_args) {
  bool file = false;
  for (size_t k = 0; k < p_args.size(); ++k) {
    const std::string& a = p_args[k];
    if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('c') != std::string::npos)
      return k + 1 < p_args.size() ? int(k + 1) : -2;
    if (!a.empty() && a[0] != '-') file = true;
  }
  return file ? -1 : -2;
}

int guard_text_depth(const std::string& text, std::string& rewritten, std::string& why, int depth);

// An inner command line (after sh -c, or eval's words): 0, 1 with
// p_inner rewritten, or -1.
int guard_inner(std::string& p_inner, std::string& why, int depth) {
  if (depth > 4) {
    why = "command lines nested too deep";
    return -1;
  }
  std::string sub;
  int r = guard_text_depth(p_inner, sub, why, depth + 1);
  if (r == 1) p_inner = sub;
  return r;
}

struct Replacement {
  size_t begin, end;
  std::string text;
};

// 0 as given, 1 rewritten, -1 refused.
int guard_text_depth(const std::string& text, std::string& rewritten, std::string& why,
                     int depth) {
  rewritten = text;
  if (!pathroot_active()) return 0;
  std::vector<Token> toks = tokenize(text);
  std::vector<Replacement> replace;  // in text order
  for (size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    if (machine_path(t.word)) {
      why = "touches " + t.word;
      return -1;
    }
    if (!t.command) continue;
    std::vector<std::string> args;
    size_t last = i;
    for (size_t j = i + 1; j < toks.size() && !toks[j].command; ++j) {
      args.push_back(toks[j].word);
      last = j;
    }
    std::string name = base_name(t.word);
    if (kShells.count(name)) {
      int k = shell_script(args);
      if (k == -2) {
        why = name + " would read commands that cannot be checked";
        return -1;
      }
      if (k >= 0) {
        std::string inner = args[size_t(k)];
        int r = guard_inner(inner, why, depth);
        if (r < 0) return -1;
        const Token& script = toks[i + 1 + size_t(k)];
        if (r == 1) replace.push_back({script.begin, script.end, shell_quote(inner)});
      }
      continue;
    }
    if (name == "eval" && last > i) {
      std::string inner;
      for (const auto& a : args) inner += (inner.empty() ? "" : " ") + a;
      int r = guard_inner(inner, why, depth);
      if (r < 0) return -1;
      if (r == 1) replace.push_back({toks[i + 1].begin, toks[last].end, shell_quote(inner)});
      continue;
    }
    if (!changes_machine(name, args)) continue;
    std::string s = stand_in(name);
    if (s.empty()) {
      why = name + " changes the machine and ROOT/stand-in/" + name + " is missing";
      return -1;
    }
    replace.push_back({t.begin, t.end, s});
  }
  if (replace.empty()) return 0;
  for (auto it = replace.rbegin(); it != replace.rend(); ++it)
    rewritten.replace(it->begin, it->end - it->begin, it->text);
  return 1;
}

int guard_text(const std::string& text, std::string& rewritten, std::string& why) {
  return guard_text_depth(text, rewritten, why, 0);
}

int guard_argv(std::vector<std::string>& argv, std::string& why) {
  if (!pathroot_active() || argv.empty()) return 0;
  for (size_t i = 1; i < argv.size(); ++i)
    if (machine_path(argv[i])) {
      why = "touches " + argv[i];
      return -1;
    }
  // The program a prefix such as nice or timeout runs is the one to check.
  size_t c = 0;
  while (c + 1 < argv.size() && kPassThrough.count(base_name(argv[c]))) {
    ++c;
    while (c + 1 < argv.size() && wrapper_argument(argv[c])) ++c;
  }
  std::string name = base_name(argv[c]);
  std::vector<std::string> args(argv.begin() + long(c) + 1, argv.end());
  if (kShells.count(name)) {
    int k = shell_script(args);
    if (k == -2) {
      why = name + " would read commands that cannot be checked";
      return -1;
    }
    if (k < 0) return 0;
    std::string& inner = argv[c + 1 + size_t(k)];
    return guard_inner(inner, why, 0);
  }
  if (machine_path(argv[c]) || changes_machine(name, args)) {
    std::string s = stand_in(name);
    if (s.empty()) {
      why = name + " is off limits under a test root and ROOT/stand-in/" + name + " is missing";
      return -1;
    }
    argv[c] = s;
    return 1;
  }
  return 0;
}

bool call_hook(const runner_call& call, char** out, int* status) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  if (!gHook) return false;
  *status = gHook(gHookCtx, &call, out);
  return true;
}

constexpr int kRefused = 127 << 8;

int read_all(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, size_t(n));
    else if (n == 0) return 0;
    else if (errno != EINTR) return -1;
  }
}

char* dup_text(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

int spawn(const std::vector<std::string>& argv, std::string* out) {
  int fds[2] = {-1, -1};
  if (out && pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    if (out) close(fds[0]), close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    if (out) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
    }
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execvp(av[0], av.data());
    _exit(127);
  }
  if (out) {
    close(fds[1]);
    read_all(fds[0], *out);
    close(fds[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
}

int run_shell(const std::string& cmd, std::string* out) {
  return spawn({"/bin/sh", "-c", cmd}, out);
}

int shell_call(const char* p_cmd, bool capture, std::string* out) {
  if (!p_cmd) return -1;
  runner_call call{1, p_cmd, nullptr, capture ? 1 : 0};
  char* hooked = nullptr;
  int status = 0;
  if (call_hook(call, &hooked, &status)) {
    if (out && hooked) *out = hooked;
    std::free(hooked);
    return status;
  }
  std::string text, why;
  if (guard_text(p_cmd, text, why) < 0) {
    log_errorfx("runner", "Refused under the test root: [%s]: %s\n", p_cmd, why.c_str());
    return kRefused;
  }
  return run_shell(text, out);
}

}  // namespace

extern "C" int runner_system(const char* p_cmd) { return shell_call(p_cmd, false, nullptr); }

extern "C" int runner_capture(const char* p_cmd, char** p_out, int* p_len) {
  std::string out;
  int status = shell_call(p_cmd, true, &out);
  if (p_out) *p_out = status == -1 ? nullptr : dup_text(out);
  if (p_len) *p_len = int(out.size());
  return status;
}

extern "C" int runner_exec(const char* const* p_argv, char** p_out, int* p_len) {
  if (!p_argv || !p_argv[0]) return -1;
  std::vector<std::string> argv;
  std::string joined;
  for (int i = 0; p_argv[i]; ++i) {
    argv.emplace_back(p_argv[i]);
    joined += (i ? " " : "") + argv.back();
  }
  runner_call call{0, joined.c_str(), p_argv, p_out ? 1 : 0};
  char* hooked = nullptr;
  int status = 0;
  std::string out;
  if (call_hook(call, &hooked, &status)) {
    if (hooked) out = hooked;
    std::free(hooked);
  } else {
    std::string why;
    if (guard_argv(argv, why) < 0) {
      log_errorfx("runner", "Refused under the test root: [%s]: %s\n", joined.c_str(),
                  why.c_str());
      return kRefused;
    }
    status = spawn(argv, p_out ? &out : nullptr);
  }
  if (p_out) *p_out = status == -1 ? nullptr : dup_text(out);
  if (p_len) *p_len = int(out.size());
  return status;
}

extern "C" int runner_exit_code(int p_status) {
  if (p_status == -1 || !WIFEXITED(p_status)) return -1;
  return WEXITSTATUS(p_status);
}

extern "C" void runner_set_hook(runner_hook_fn p_fn, void* p_ctx) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gHook = p_fn;
  gHookCtx = p_ctx;
}

extern "C" int runner_guard(const char* p_cmd, char** p_rewritten) {
  if (p_rewritten) *p_rewritten = nullptr;
  if (!p_cmd) return -1;
  std::string text, why;
  int r = guard_text(p_cmd, text, why);
  if (r == 1 && p_rewritten) *p_rewritten = dup_text(text);
  return r;
}

int runner_capture_string(const std::string& p_cmd, std::string& p_out) {
  p_out.clear();
  return shell_call(p_cmd.c_str(), true, &p_out);
}

int runner_exec_vector(const std::vector<std::string>& p_argv, std::string* p_out) {
  std::vector<const char*> av;
  for (const auto& a : p_argv) av.push_back(a.c_str());
  av.push_back(nullptr);
  char* out = nullptr;
  int len = 0;
  int status = runner_exec(av.data(), p_out ? &out : nullptr, &len);
  if (p_out) *p_out = out ? std::string(out, size_t(len)) : std::string();
  std::free(out);
  return status;
}

namespace {

// A tunnel under a test root: its only argument must be a configuration
// file under the root (its options could otherwise reach any path).
bool tunnel_program(const std::string& p_name) { return p_name.rfind("stunnel", 0) == 0; }

int guard_tunnel(const std::vector<std::string>& p_argv, std::string& why) {
  char real[4096];
  if (p_argv.size() != 2 || !realpath(p_argv[1].c_str(), real) || !under_root(real)) {
    why = "a tunnel runs under a test root only with a configuration file under the root";
    return -1;
  }
  struct stat st {};
  if (stat(real, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "the tunnel configuration is not a regular file";
    return -1;
  }
  return 0;
}

// Child side of a start: exec, or report errno on the close-on-exec pipe.
[[noreturn]] void start_child(const std::vector<std::string>& p_argv, int p_report) {
  std::vector<char*> av;
  for (const auto& a : p_argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  execvp(av[0], av.data());
  int e = errno;
  ssize_t ignored = write(p_report, &e, sizeof e);
  (void)ignored;
  _exit(127);
}

int start_program(const std::vector<std::string>& p_argv, int* p_pid) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 1;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return 1;
  }
  if (pid == 0) {
    close(fds[0]);
    if (!p_pid) {
      // Detached: the grandchild belongs to init, nobody has to reap it.
      setsid();
      pid_t g = fork();
      if (g != 0) _exit(g < 0 ? 1 : 0);
    }
    start_child(p_argv, fds[1]);
  }
  close(fds[1]);
  int status = 0;
  if (!p_pid)
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  int e = 0;
  ssize_t n;
  while ((n = read(fds[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  if (n > 0 || (!p_pid && runner_exit_code(status) != 0)) {
    log_errorfx("runner", "Could not start [%s]: %s\n", p_argv[0].c_str(),
                n > 0 ? std::strerror(e) : "fork failed");
    if (p_pid) waitpid(pid, &status, 0);
    return 1;
  }
  if (p_pid) *p_pid = int(pid);
  return 0;
}

}  // namespace

extern "C" int runner_start(const char* const* p_argv, int* p_pid) {
  if (p_pid) *p_pid = 0;
  if (!p_argv || !p_argv[0]) return 1;
  std::vector<std::string> argv;
  std::string joined;
  for (int i = 0; p_argv[i]; ++i) {
    argv.emplace_back(p_argv[i]);
    joined += (i ? " " : "") + argv.back();
  }
  runner_call call{0, joined.c_str(), p_argv, 0};
  char* hooked = nullptr;
  int status = 0;
  if (call_hook(call, &hooked, &status)) {
    std::free(hooked);
    return runner_exit_code(status) == 0 ? 0 : 1;
  }
  std::string why;
  int r = 0;
  if (pathroot_active() && tunnel_program(base_name(argv[0])))
    r = guard_tunnel(argv, why);
  else
    r = guard_argv(argv, why);
  if (r < 0) {
    log_errorfx("runner", "Refused under the test root: [%s]: %s\n", joined.c_str(), why.c_str());
    return 1;
  }
  return start_program(argv, p_pid);
}
