#include "platform/runner.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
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
    "ifup", "ifdown", "stunnel", "chroot", "setserial.sh"};
// Programs that only change the machine when given arguments.
const std::set<std::string> kChangersWithArgs = {"ifconfig", "route", "hostname", "ip"};

// ---- The guard under a root ------------------------------------------------
//
// Under a root a command runs only when the guard can read all of it: every
// program it names (in each element of a pipeline or list, behind every
// wrapper, inside every shell's -c text) is on kAllowed below or has a
// stand-in in ROOT/stand-in/, and every path it names lies under the root or
// is one of kHarmlessPaths.  Whatever it cannot read for certain is refused.

// Which words of an allowed program name paths.
enum class Operands {
  kPaths,      // every word holding a '/' is a path
  kText,       // no word is a path (echo, printf, test)
  kFirstText,  // the first operand is a script or pattern, unless -e gives it
  kCurl,       // curl's own options, https addresses only (curl_ok)
};

struct Allowed {
  const char* name;
  Operands operands;
  // Null: any arguments.  Otherwise true when these arguments only read.
  bool (*reads_only)(const std::vector<std::string>& p_args);
  // Put after the name: shuts the tool's own ways of running commands.
  const char* safe_option;
};

bool no_arguments(const std::vector<std::string>& p_args) { return p_args.empty(); }

bool lists_interfaces(const std::vector<std::string>& p_args) {
  return p_args.empty() || (p_args.size() == 1 && p_args[0] == "-a");
}

bool lists_routes(const std::vector<std::string>& p_args) {
  return p_args.empty() || (p_args.size() == 1 && p_args[0] == "-n");
}

bool shows_date(const std::vector<std::string>& p_args) {
  for (const auto& a : p_args)
    if (a != "-u" && a != "-R" && (a.empty() || a[0] != '+')) return false;
  return true;
}

// -w writes, -p and -f load files of settings, wherever they stand in a
// cluster of short options.
bool reads_settings(const std::vector<std::string>& p_args) {
  for (const auto& a : p_args) {
    if (a.rfind("--", 0) == 0 || a.find('=') != std::string::npos) return false;
    if (a.size() > 1 && a[0] == '-' && a.find_first_of("wpf") != std::string::npos) return false;
  }
  return true;
}

// Long options may be shortened to any unambiguous prefix: "--in" is
// --in-place.
bool names_in_place(const std::string& p_arg) {
  std::string name = p_arg.substr(0, p_arg.find('='));
  return name.size() > 2 && std::string("--in-place").compare(0, name.size(), name) == 0;
}

bool edits_nothing_in_place(const std::vector<std::string>& p_args) {
  for (const auto& a : p_args) {
    if (a == "--") break;
    if (names_in_place(a)) return false;
    if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('i') != std::string::npos)
      return false;
  }
  return true;
}

// The harmless programs the system runs.  A new program joins here, with
// the rule for its arguments when some of them would change the machine.
const Allowed kAllowed[] = {
    // shell built-ins
    {":", Operands::kText, nullptr, nullptr},
    {"true", Operands::kText, nullptr, nullptr},
    {"false", Operands::kText, nullptr, nullptr},
    {"exit", Operands::kText, nullptr, nullptr},
    {"echo", Operands::kText, nullptr, nullptr},
    {"printf", Operands::kText, nullptr, nullptr},
    {"test", Operands::kText, nullptr, nullptr},
    {"[", Operands::kText, nullptr, nullptr},
    {"cd", Operands::kPaths, nullptr, nullptr},  // only to a directory under the root
    {"sleep", Operands::kText, nullptr, nullptr},
    // files
    {"cat", Operands::kPaths, nullptr, nullptr},
    {"cp", Operands::kPaths, nullptr, nullptr},
    {"mv", Operands::kPaths, nullptr, nullptr},
    {"rm", Operands::kPaths, nullptr, nullptr},
    {"ln", Operands::kPaths, nullptr, nullptr},
    {"mkdir", Operands::kPaths, nullptr, nullptr},
    {"touch", Operands::kPaths, nullptr, nullptr},
    {"gzip", Operands::kPaths, nullptr, nullptr},
    {"ls", Operands::kPaths, nullptr, nullptr},
    // text filters
    {"grep", Operands::kFirstText, nullptr, nullptr},
    {"sed", Operands::kFirstText, edits_nothing_in_place, "--sandbox"},
    {"wc", Operands::kPaths, nullptr, nullptr},
    {"head", Operands::kPaths, nullptr, nullptr},
    {"tr", Operands::kText, nullptr, nullptr},
    {"curl", Operands::kCurl, nullptr, nullptr},
    {"tail", Operands::kPaths, nullptr, nullptr},
    // reading the machine's state
    {"date", Operands::kText, shows_date, nullptr},
    {"ifconfig", Operands::kPaths, lists_interfaces, nullptr},
    {"route", Operands::kPaths, lists_routes, nullptr},
    {"mount", Operands::kPaths, no_arguments, nullptr},
    {"sysctl", Operands::kText, reads_settings, nullptr},
};

const Allowed* allowed(const std::string& p_name) {
  for (const Allowed& a : kAllowed)
    if (p_name == a.name) return &a;
  return nullptr;
}

// Programs that run the rest of their words as a command: their options
// (flags, and options taking a value) and what comes between them and the
// command.
struct Wrapper {
  const char* name;
  const char* flags;
  const char* valued;
  bool duration;     // a duration precedes the command (timeout)
  bool assignments;  // NAME=VALUE words precede the command (env)
};

const Wrapper kWrappers[] = {
    {"nice", "", "n", false, false},    {"nohup", "", "", false, false},
    {"timeout", "v", "sk", true, false}, {"env", "i0", "u", false, true},
    {"exec", "", "", false, false},      {"command", "pvV", "", false, false},
};

const Wrapper* wrapper(const std::string& p_name) {
  for (const Wrapper& w : kWrappers)
    if (p_name == w.name) return &w;
  return nullptr;
}

const std::set<std::string> kShells = {"sh", "bash", "dash"};
// Words the shell reads as its own syntax at a command's start.
const std::set<std::string> kReserved = {"!",    "{",     "}",    "if",   "then", "else",
                                         "elif", "fi",    "case", "esac", "for",  "while",
                                         "until", "do",   "done", "in",   "[[",   "]]",
                                         "function", "select", "time", "coproc"};
// Variables that may be set for a command: none of them changes what runs.
const std::set<std::string> kAssignable = {"TZ", "LANG", "LANGUAGE", "LC_ALL", "POSIXLY_CORRECT"};

// Taken as written.  Of /proc/self only entries that read: root, cwd, exe
// and mem lead to the machine.
const char* const kHarmlessPaths[] = {"/dev/null",   "/dev/zero",   "/dev/urandom",
                                      "/dev/random", "/dev/stdin",  "/dev/stdout",
                                      "/dev/stderr", "/dev/tty",    "/proc/self/status",
                                      "/proc/self/statm", "/proc/self/stat", "/proc/self/cmdline"};
// Followed by a descriptor number and nothing else.
const char* const kDescriptorDirs[] = {"/dev/fd/", "/proc/self/fd/"};
// Where the allowed programs themselves may be named by path.
const char* const kProgramDirs[] = {"/bin", "/usr/bin", "/sbin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"};

struct Word {
  std::string text;          // quotes removed
  size_t begin = 0, end = 0;  // raw range in the text, or the index in an argv
  bool quoted = false;
  bool glob = false;          // an unquoted * ? or [
};

struct Simple {
  std::vector<Word> words;
  std::vector<Word> targets;  // file names of redirections
  std::string op;             // what follows it: "&&", "||", "|", "&", ";" or none
};

// One change the guard makes: word p_index replaced by, or (insert) followed
// by, p_value.
struct Edit {
  size_t index;
  bool insert;
  std::string value;
};

std::string base_name(const std::string& w) {
  size_t slash = w.rfind('/');
  return slash == std::string::npos ? w : w.substr(slash + 1);
}

// "//", "/./" and ".." taken out of an absolute path, without asking the
// file system.
std::string normalise(const std::string& p_path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p_path.size()) {
    size_t j = p_path.find('/', i);
    if (j == std::string::npos) j = p_path.size();
    std::string part = p_path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool under(const std::string& p_path, const std::string& p_dir) {
  return p_path.compare(0, p_dir.size(), p_dir) == 0 &&
         (p_path.size() == p_dir.size() || p_dir == "/" || p_path[p_dir.size()] == '/');
}

// An absolute path as the kernel would follow it: every symbolic link on
// the way (dangling ones too, as writing through them creates their target)
// and ".." after it.  What does not exist yet is taken as written.  Empty
// for a loop of links.
std::string resolve(const std::string& p_abs, int* p_hops) {
  std::vector<std::string> parts;
  for (size_t i = 0; i <= p_abs.size();) {
    size_t j = p_abs.find('/', i);
    if (j == std::string::npos) j = p_abs.size();
    parts.push_back(p_abs.substr(i, j - i));
    i = j + 1;
  }
  std::string cur;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      cur = cur.substr(0, cur.rfind('/') == std::string::npos ? 0 : cur.rfind('/'));
      continue;
    }
    std::string next = cur + "/" + part;
    char buf[PATH_MAX];
    ssize_t n = readlink(next.c_str(), buf, sizeof buf);
    if (n <= 0) {
      cur = next;
      continue;
    }
    if (++*p_hops > 40) return "";
    std::string target(buf, size_t(n));
    std::string rest;
    for (size_t k = i + 1; k < parts.size(); ++k) rest += "/" + parts[k];
    return resolve((target[0] == '/' ? target : cur + "/" + target) + rest, p_hops);
  }
  return cur.empty() ? "/" : cur;
}

std::string resolve(const std::string& p_abs) {
  int hops = 0;
  return resolve(p_abs, &hops);
}

std::string root_dir() { return resolve(normalise(pathroot_get())); }

bool under_root(const std::string& p_resolved) {
  std::string root = root_dir();
  return !p_resolved.empty() && root != "/" && under(p_resolved, root);
}

bool harmless(const std::string& p_normal) {
  for (const char* ok : kHarmlessPaths)
    if (p_normal == ok) return true;
  for (const char* dir : kDescriptorDirs) {
    size_t n = std::strlen(dir);
    if (p_normal.size() > n && p_normal.compare(0, n, dir) == 0 &&
        std::strspn(p_normal.c_str() + n, "0123456789") == p_normal.size() - n)
      return true;
  }
  return false;
}

bool has_parent_part(const std::string& p_path) {
  return ("/" + p_path + "/").find("/../") != std::string::npos;
}

bool number(const std::string& p_word) {
  return !p_word.empty() && std::strspn(p_word.c_str(), "0123456789") == p_word.size();
}

// What one command line names and runs, gathered while the guard reads it.
struct Context {
  std::vector<std::string> cwds;   // where its relative names may start
  std::vector<std::string> named;  // paths under the root it names
  std::vector<std::string> run;    // programs and scripts under the root it runs
};

std::string working_dir() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? resolve(buf) : std::string();
}

// One absolute path, resolved: under the root (then noted) or harmless.
bool absolute_ok(const std::string& p_path, const std::string& p_word, Context& p_ctx,
                 std::string& why) {
  std::string n = normalise(p_path);
  if (harmless(n)) return true;
  // Seen from the guard these name its own process, not the command's.
  if (under(n, "/proc") || under(n, "/dev/fd")) {
    why = "names " + n + ", not one of the entries of a process that only read";
    return false;
  }
  // ".." after a link leaves where the link leads, not the text.
  std::string r = resolve(p_path);
  if (under_root(r)) {
    p_ctx.named.push_back(r);
    return true;
  }
  why = r.empty() ? "names " + p_word + ", a loop of links"
                  : "names " + r + " outside the root" + (r != n ? " (through a link)" : "");
  return false;
}

// A word naming a file: "/a/b", "-f/a/b", "--file=/a/b", "x=/a/b" or a
// relative "a/b" or "b", which must stay under the root from every working
// directory the line may be in.  Options and numbers name no file; with
// p_plain false (arguments of programs under the root, values of
// variables) only absolute paths and ".." count.
bool path_ok(const std::string& p_word, bool p_always_path, Context& p_ctx, std::string& why,
             bool p_plain = true) {
  std::string w = p_word;
  size_t slash = w.find('/');
  size_t eq = w.substr(0, slash).find('=');
  if (eq != std::string::npos) w = w.substr(eq + 1);
  else if (!w.empty() && w[0] == '-' && !p_always_path) w = slash == std::string::npos ? "" : w.substr(slash);
  if (w.empty() || (number(w) && !p_always_path)) return true;
  if (!p_plain && !p_always_path && w[0] != '/' && !has_parent_part(w)) return true;
  if (w[0] == '/') return absolute_ok(w, p_word, p_ctx, why);
  if (has_parent_part(w)) {
    why = "names a parent directory in " + p_word;
    return false;
  }
  for (const std::string& cwd : p_ctx.cwds) {
    if (cwd.empty() || !absolute_ok(cwd + "/" + w, p_word, p_ctx, why)) {
      why = "names " + p_word + " relative to " + (cwd.empty() ? "an unknown directory" : cwd) +
            ", outside the root";
      return false;
    }
  }
  return true;
}

bool stand_in(const std::string& p_name, std::string& p_path) {
  if (p_name.empty() || p_name.find('/') != std::string::npos || p_name[0] == '.') return false;
  p_path = root_path("/stand-in/" + p_name);
  return access(p_path.c_str(), X_OK) == 0;
}

// NAME=VALUE.  The shell only takes it unquoted; env takes it either way.
bool assignment(const Word& p_word, std::string* p_name, bool p_quoted_too = false) {
  if (p_word.quoted && !p_quoted_too) return false;
  size_t eq = p_word.text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    unsigned char c = static_cast<unsigned char>(p_word.text[i]);
    if (!(std::isalnum(c) || c == '_') || (i == 0 && std::isdigit(c))) return false;
  }
  if (p_name) *p_name = p_word.text.substr(0, eq);
  return true;
}

bool assignment_ok(const Word& p_word, Context& p_ctx, std::string& why) {
  std::string name;
  assignment(p_word, &name, true);
  if (!kAssignable.count(name) && name.rfind("LC_", 0) != 0) {
    why = "sets " + name + ", which may change what runs";
    return false;
  }
  return path_ok(p_word.text, false, p_ctx, why, false);
}

int check_text(const std::string& p_text, int p_depth, Context& p_ctx, std::string& p_rewritten,
               std::string& why);

// A word the shell would expand against the file system: dash turns ".?"
// into "..".
bool pattern_ok(const Word& p_word, std::string& why) {
  if (!p_word.glob) return true;
  why = "pattern in " + p_word.text;
  return false;
}

// The arguments of a program under the root or a stand-in, from p_from on:
// those that are paths, checked.
bool paths_ok(const std::vector<Word>& p_words, size_t p_from, Context& p_ctx, std::string& why) {
  for (size_t i = p_from; i < p_words.size(); ++i)
    if (!pattern_ok(p_words[i], why) || !path_ok(p_words[i].text, false, p_ctx, why, false))
      return false;
  return true;
}

// A program or script under the root that the line runs: p_text as
// written, p_resolved where it leads.
bool root_program(const std::string& p_text, Context& p_ctx, std::string& p_resolved) {
  if (p_text.empty() || p_text[0] != '/') return false;
  p_resolved = resolve(p_text);
  if (!under_root(p_resolved)) return false;
  p_ctx.run.push_back(p_resolved);
  return true;
}

// A wrapper's options from *p_at on; *p_at ends on the wrapped command.
// 1 when the wrapper only asks a question (command -v), -1 refused.
int skip_wrapper(const Wrapper& p_w, const std::vector<Word>& p_words, size_t* p_at,
                 Context& p_ctx, std::string& why) {
  size_t c = *p_at;
  bool query = false;
  while (c < p_words.size()) {
    const std::string& t = p_words[c].text;
    if (t == "--") {
      ++c;
      break;
    }
    if (t.size() < 2 || t[0] != '-') break;
    if (t[1] == '-') {
      why = std::string(p_w.name) + " option " + t + " is not read by the guard";
      return -1;
    }
    bool digits = std::strspn(t.c_str() + 1, "0123456789") == t.size() - 1;
    if (!(digits && std::strcmp(p_w.name, "nice") == 0)) {
      for (size_t k = 1; k < t.size(); ++k) {
        if (std::strchr(p_w.flags, t[k])) {
          query = query || t[k] == 'v' || t[k] == 'V';
          continue;
        }
        if (!std::strchr(p_w.valued, t[k])) {
          why = std::string(p_w.name) + " option -" + t[k] + " is not read by the guard";
          return -1;
        }
        if (k + 1 == t.size()) ++c;  // the value is the next word
        break;
      }
    }
    ++c;
  }
  if (query && std::strcmp(p_w.name, "command") == 0) return 1;
  while (p_w.assignments && c < p_words.size() && assignment(p_words[c], nullptr, true)) {
    if (!assignment_ok(p_words[c], p_ctx, why)) return -1;
    ++c;
  }
  if (p_w.duration && c < p_words.size()) ++c;
  *p_at = c;
  return 0;
}

// sh, bash or dash from word p_at (its first option) on.
int check_shell(const std::vector<Word>& p_words, size_t p_at, int p_depth, Context& p_ctx,
                std::vector<Edit>& p_edits, std::string& why) {
  size_t c = p_at;
  bool script = false;
  while (c < p_words.size()) {
    const std::string& t = p_words[c].text;
    if (t == "--") {
      ++c;
      break;
    }
    if (t.size() < 2 || t[0] != '-') break;
    if (t.find_first_not_of("-cefnuvx") != std::string::npos || t[1] == '-') {
      why = "shell option " + t + " is not read by the guard";
      return -1;
    }
    script = script || t.find('c') != std::string::npos;
    ++c;
  }
  if (c >= p_words.size()) {
    why = "a shell would read commands that cannot be checked";
    return -1;
  }
  if (!script) {
    const std::string& file = p_words[c].text;
    std::string resolved;
    if (p_words[c].glob || !root_program(file, p_ctx, resolved)) {
      why = "a shell would run " + file + ", a script outside the root";
      return -1;
    }
    return paths_ok(p_words, c + 1, p_ctx, why) ? 0 : -1;
  }
  // The inner line starts where this one stands and leaves it there.
  std::vector<std::string> cwds = p_ctx.cwds;
  std::string inner;
  int r = check_text(p_words[c].text, p_depth + 1, p_ctx, inner, why);
  p_ctx.cwds = cwds;
  if (r < 0) return -1;
  if (r == 1) p_edits.push_back({c, false, inner});
  return 0;
}

// curl's options that the guard reads: flags, options taking a text, and
// options taking a file.  Its own ways of naming files (-K configuration,
// -T upload, file:// and other addresses) are not among them.
const char* const kCurlFlags[] = {"--silent", "--show-error", "--fail", "--location", "--head",
                                  "--verbose", "--compressed"};
const char* const kCurlTexts[] = {"--proto", "--connect-timeout", "--max-time", "--retry",
                                  "--header", "--user-agent", "--write-out", "--request",
                                  "--data", "--user"};
const char* const kCurlFiles[] = {"--cacert", "--output"};
const char kCurlShortFlags[] = "sSfLIv";
const char kCurlShortTexts[] = "mHAwXdu";
const char kCurlShortFiles[] = "o";

bool listed(const char* const* p_begin, const char* const* p_end, const std::string& p_name) {
  return std::find_if(p_begin, p_end, [&](const char* n) { return p_name == n; }) != p_end;
}

// The value of a curl option: a file is checked as a path, a text only
// when it reads a file ("@name").
bool curl_value_ok(const std::string& p_value, bool p_file, Context& p_ctx, std::string& why) {
  if (p_file) return path_ok(p_value, true, p_ctx, why);
  if (p_value.size() > 1 && p_value[0] == '@') return path_ok(p_value.substr(1), true, p_ctx, why);
  return true;
}

bool curl_ok(const std::vector<Word>& p_words, size_t p_at, Context& p_ctx, std::string& why) {
  bool options = true;
  for (size_t i = p_at + 1; i < p_words.size(); ++i) {
    const std::string& t = p_words[i].text;
    if (!pattern_ok(p_words[i], why)) return false;
    if (options && t == "--") {
      options = false;
      continue;
    }
    if (options && t.rfind("--", 0) == 0) {
      size_t eq = t.find('=');
      std::string name = t.substr(0, eq);
      if (listed(std::begin(kCurlFlags), std::end(kCurlFlags), name) && eq == std::string::npos)
        continue;
      bool file = listed(std::begin(kCurlFiles), std::end(kCurlFiles), name);
      if (!file && !listed(std::begin(kCurlTexts), std::end(kCurlTexts), name)) {
        why = "curl option " + name + " is not read by the guard";
        return false;
      }
      if (eq == std::string::npos && ++i >= p_words.size()) {
        why = "curl option " + name + " without its value";
        return false;
      }
      if (!curl_value_ok(eq == std::string::npos ? p_words[i].text : t.substr(eq + 1), file, p_ctx, why))
        return false;
      continue;
    }
    if (options && t.size() > 1 && t[0] == '-') {
      for (size_t k = 1; k < t.size(); ++k) {
        if (std::strchr(kCurlShortFlags, t[k])) continue;
        bool file = std::strchr(kCurlShortFiles, t[k]) != nullptr;
        if (!file && !std::strchr(kCurlShortTexts, t[k])) {
          why = std::string("curl option -") + t[k] + " is not read by the guard";
          return false;
        }
        std::string value = t.substr(k + 1);
        if (value.empty()) {
          if (++i >= p_words.size()) {
            why = std::string("curl option -") + t[k] + " without its value";
            return false;
          }
          value = p_words[i].text;
        }
        if (!curl_value_ok(value, file, p_ctx, why)) return false;
        break;
      }
      continue;
    }
    if (t.rfind("https://", 0) != 0) {
      why = "curl would fetch " + t + ", not an https address";
      return false;
    }
  }
  return true;
}

// The operands of an allowed program that are paths, checked.
bool operands_ok(const Allowed& p_a, const std::vector<Word>& p_words, size_t p_at,
                 Context& p_ctx, std::string& why) {
  if (p_a.operands == Operands::kText) return true;
  if (p_a.operands == Operands::kCurl) return curl_ok(p_words, p_at, p_ctx, why);
  bool text_given = false;  // -e gave the script or pattern
  bool first = true;
  bool options = true;
  for (size_t i = p_at + 1; i < p_words.size(); ++i) {
    const std::string& t = p_words[i].text;
    if (!pattern_ok(p_words[i], why)) return false;
    if (options && t == "--") {
      options = false;
      continue;
    }
    if (options && t.size() > 1 && t[0] == '-') {
      if (p_a.operands == Operands::kFirstText && (t == "-e" || t == "--expression")) {
        text_given = true;
        ++i;  // the script itself
        continue;
      }
      if (p_a.operands == Operands::kFirstText && t.rfind("--expression=", 0) == 0) {
        text_given = true;
        continue;
      }
      if (!path_ok(t, false, p_ctx, why)) return false;
      continue;
    }
    if (p_a.operands == Operands::kFirstText && first && !text_given) {
      first = false;
      continue;
    }
    first = false;
    if (!path_ok(t, false, p_ctx, why)) return false;
  }
  return true;
}

// The command that starts at word p_at: 0 allowed (p_edits may hold
// stand-ins and safe options), -1 refused.
int check_command(const std::vector<Word>& p_words, size_t p_at, int p_depth, Context& p_ctx,
                  std::vector<Edit>& p_edits, std::string& why) {
  size_t c = p_at;
  for (;;) {
    if (c >= p_words.size()) return 0;
    const Word& p = p_words[c];
    if (p.glob) {
      why = "pattern in the command word " + p.text;
      return -1;
    }
    std::string name = p.text;
    if (name.find('/') != std::string::npos) {
      std::string n = normalise(name), resolved;
      if (root_program(name, p_ctx, resolved)) return paths_ok(p_words, c + 1, p_ctx, why) ? 0 : -1;
      std::string dir = n.substr(0, n.rfind('/'));
      bool known = false;
      for (const char* d : kProgramDirs) known = known || dir == d;
      if (name[0] != '/' || !known) {
        why = "runs " + name + ", outside the root and the program directories";
        return -1;
      }
      name = base_name(n);
    }
    std::string s;
    if (stand_in(name, s)) {
      p_edits.push_back({c, false, s});
      p_ctx.run.push_back(resolve(s));
      return paths_ok(p_words, c + 1, p_ctx, why) ? 0 : -1;
    }
    if (const Wrapper* w = wrapper(name)) {
      ++c;
      int r = skip_wrapper(*w, p_words, &c, p_ctx, why);
      if (r < 0) return -1;
      if (r == 1) return 0;
      continue;
    }
    if (kShells.count(name)) return check_shell(p_words, c + 1, p_depth, p_ctx, p_edits, why);
    const Allowed* a = allowed(name);
    if (!a) {
      if (kReserved.count(name) && !p.quoted)
        why = "shell syntax " + name + " is not read by the guard";
      else if (kMachineChangers.count(name) || kChangersWithArgs.count(name))
        why = name + " changes the machine and ROOT/stand-in/" + name + " is missing";
      else
        why = name + " is not on the allow list";
      return -1;
    }
    std::vector<std::string> args;
    for (size_t i = c + 1; i < p_words.size(); ++i) args.push_back(p_words[i].text);
    if (a->reads_only && !a->reads_only(args)) {
      why = name + " with these arguments changes the machine and ROOT/stand-in/" + name +
            " is missing";
      return -1;
    }
    if (name == "cd") {
      // Where the next commands stand, not a name of its own.
      std::string dir = args.size() == 1 && !args[0].empty() && args[0][0] == '/' && !p_words[c + 1].glob
                            ? resolve(args[0]) : "";
      if (!under_root(dir)) {
        why = "cd goes only to directories under the root";
        return -1;
      }
      p_ctx.cwds = {dir};
      return 0;
    }
    if (!operands_ok(*a, p_words, c, p_ctx, why)) return -1;
    if (a->safe_option) p_edits.push_back({c, true, a->safe_option});
    return 0;
  }
}

// ---- reading shell text ----

bool word_end(char c) { return std::strchr(" \t\n;&|()<>", c) != nullptr; }

// One word from p_s[*p_i]; false (why set) where the shell would expand it.
bool read_word(const std::string& p_s, size_t* p_i, Word& p_w, std::string& why) {
  size_t i = *p_i;
  p_w = Word{};
  p_w.begin = i;
  while (i < p_s.size() && !word_end(p_s[i])) {
    char c = p_s[i];
    if (c == '$' || c == '`') {
      why = "expansion or substitution";
      return false;
    }
    if (c == '{' || c == '}' || c == '~') {
      why = "brace or tilde expansion";
      return false;
    }
    if (c == '\'') {
      size_t close = p_s.find('\'', i + 1);
      if (close == std::string::npos) {
        why = "unterminated quote";
        return false;
      }
      p_w.text += p_s.substr(i + 1, close - i - 1);
      p_w.quoted = true;
      i = close + 1;
    } else if (c == '"') {
      p_w.quoted = true;
      ++i;
      for (;;) {
        if (i >= p_s.size()) {
          why = "unterminated quote";
          return false;
        }
        char d = p_s[i];
        if (d == '"') break;
        if (d == '$' || d == '`') {
          why = "expansion or substitution in double quotes";
          return false;
        }
        if (d == '\\' && i + 1 < p_s.size() && std::strchr("$`\"\\\n", p_s[i + 1])) {
          if (p_s[i + 1] != '\n') p_w.text += p_s[i + 1];
          i += 2;
          continue;
        }
        p_w.text += d;
        ++i;
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= p_s.size()) {
        why = "backslash at the end";
        return false;
      }
      if (p_s[i + 1] != '\n') p_w.text += p_s[i + 1];
      p_w.quoted = true;
      i += 2;
    } else {
      if (c == '*' || c == '?' || c == '[') p_w.glob = true;
      p_w.text += c;
      ++i;
    }
  }
  p_w.end = i;
  *p_i = i;
  return true;
}

// Shell text into simple commands; false (why set) for what is not read.
// The text ends at a NUL, as it does for the shell.
bool parse(const std::string& p_text, std::vector<Simple>& p_out, std::string& why) {
  const std::string p_s = p_text.substr(0, p_text.find('\0'));
  Simple cur;
  auto finish = [&](bool p_needed, const std::string& p_op) {
    bool empty = cur.words.empty() && cur.targets.empty();
    if (empty && p_needed) {
      why = "empty command";
      return false;
    }
    cur.op = p_op;
    if (!empty) p_out.push_back(cur);
    cur = Simple{};
    return true;
  };
  size_t i = 0;
  while (i < p_s.size()) {
    char c = p_s[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '\\' && i + 1 < p_s.size() && p_s[i + 1] == '\n') {
      i += 2;
    } else if (c == '#') {
      while (i < p_s.size() && p_s[i] != '\n') ++i;
    } else if (c == '\n' || c == ';') {
      if (c == ';' && i + 1 < p_s.size() && p_s[i + 1] == ';') {
        why = "shell syntax ;;";
        return false;
      }
      if (!finish(c == ';', ";")) return false;
      ++i;
    } else if (c == '&' || c == '|') {
      char next = i + 1 < p_s.size() ? p_s[i + 1] : '\0';
      if (c == '&' && next == '>') {
        why = "redirection &>";
        return false;
      }
      size_t n = (next == c || (c == '|' && next == '&')) ? 2 : 1;
      if (!finish(true, p_s.substr(i, n))) return false;
      i += n;
    } else if (c == '(' || c == ')' || c == '`') {
      why = std::string("shell syntax ") + c;
      return false;
    } else {
      size_t d = i;
      while (d < p_s.size() && std::isdigit(static_cast<unsigned char>(p_s[d]))) ++d;
      if (d < p_s.size() && (p_s[d] == '<' || p_s[d] == '>')) {
        if (cur.words.empty()) {
          why = "redirection before the command";
          return false;
        }
        char op = p_s[d++];
        bool dup = false;
        if (d < p_s.size() && p_s[d] == '<' && op == '<') {
          why = "here-document";
          return false;
        }
        if (d < p_s.size() && (p_s[d] == '>' || p_s[d] == '|' || p_s[d] == '&')) {
          dup = p_s[d] == '&';
          ++d;
        } else if (op == '<' && d < p_s.size() && p_s[d] == '>') {
          ++d;
        }
        while (d < p_s.size() && (p_s[d] == ' ' || p_s[d] == '\t')) ++d;
        Word target;
        if (!read_word(p_s, &d, target, why)) return false;
        if (target.text.empty()) {
          why = "redirection without a target";
          return false;
        }
        bool fd = std::strspn(target.text.c_str(), "0123456789") == target.text.size() ||
                  target.text == "-";
        if (!(dup && fd)) cur.targets.push_back(target);
        i = d;
        continue;
      }
      Word w;
      if (!read_word(p_s, &i, w, why)) return false;
      cur.words.push_back(w);
    }
  }
  return finish(false, ";");
}

// The text in single quotes, for the shell to take literally.
std::string shell_quote(const std::string& p_text) {
  std::string q = "'";
  for (char c : p_text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Replacement {
  size_t begin, end;
  std::string text;
};

// 0 as given, 1 rewritten into p_rewritten, -1 refused.
int check_text(const std::string& p_text, int p_depth, Context& p_ctx, std::string& p_rewritten,
               std::string& why) {
  p_rewritten = p_text;
  if (p_depth > 4) {
    why = "command lines nested too deep";
    return -1;
  }
  std::vector<Simple> simples;
  if (!parse(p_text, simples, why)) return -1;
  std::vector<Replacement> reps;
  // Every directory the line may stand in so far: a cd holds only for the
  // commands joined to it by &&.
  std::vector<std::string> all = p_ctx.cwds;
  for (const Simple& s : simples) {
    for (const Word& t : s.targets)
      if (!pattern_ok(t, why) || !path_ok(t.text, true, p_ctx, why)) {
        if (t.glob) why = "pattern in a redirection";
        return -1;
      }
    size_t c = 0;
    while (c < s.words.size() && assignment(s.words[c], nullptr)) {
      if (!assignment_ok(s.words[c], p_ctx, why)) return -1;
      ++c;
    }
    std::vector<Edit> edits;
    if (check_command(s.words, c, p_depth, p_ctx, edits, why) < 0) return -1;
    for (const Edit& e : edits) {
      const Word& w = s.words[e.index];
      if (e.insert) reps.push_back({w.end, w.end, " " + shell_quote(e.value)});
      else reps.push_back({w.begin, w.end, shell_quote(e.value)});
    }
    for (const std::string& d : p_ctx.cwds)
      if (std::find(all.begin(), all.end(), d) == all.end()) all.push_back(d);
    if (s.op != "&&") p_ctx.cwds = all;
  }
  if (reps.empty()) return 0;
  std::sort(reps.begin(), reps.end(),
            [](const Replacement& a, const Replacement& b) { return a.begin < b.begin; });
  for (auto it = reps.rbegin(); it != reps.rend(); ++it)
    p_rewritten.replace(it->begin, it->end - it->begin, it->text);
  return 1;
}

// A line that writes a program or script and runs it is refused: what runs
// would not be what the guard saw.
bool runs_what_it_names(const Context& p_ctx, std::string& why) {
  for (const std::string& r : p_ctx.run)
    for (const std::string& n : p_ctx.named)
      if (under(r, n)) {
        why = "runs " + r + ", which the same line names as a file";
        return true;
      }
  return false;
}

Context new_context() {
  Context ctx;
  ctx.cwds.push_back(working_dir());
  return ctx;
}

int guard_text(const std::string& text, std::string& rewritten, std::string& why) {
  rewritten = text;
  if (!pathroot_active()) return 0;
  Context ctx = new_context();
  int r = check_text(text, 0, ctx, rewritten, why);
  return r >= 0 && runs_what_it_names(ctx, why) ? -1 : r;
}

int guard_argv(std::vector<std::string>& argv, std::string& why) {
  if (!pathroot_active() || argv.empty()) return 0;
  std::vector<Word> words;
  for (size_t i = 0; i < argv.size(); ++i) {
    Word w;
    w.text = argv[i];
    w.begin = w.end = i;
    w.quoted = true;  // no shell reads these words
    words.push_back(w);
  }
  Context ctx = new_context();
  std::vector<Edit> edits;
  if (check_command(words, 0, 0, ctx, edits, why) < 0 || runs_what_it_names(ctx, why)) return -1;
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
    if (it->insert) argv.insert(argv.begin() + long(it->index) + 1, it->value);
    else argv[it->index] = it->value;
  }
  return edits.empty() ? 0 : 1;
}


bool call_hook(const runner_call& call, char** out, int* status) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  if (!gHook) return false;
  *status = gHook(gHookCtx, &call, out);
  return true;
}

constexpr int kRefused = 127 << 8;

char* dup_text(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// A command's error output goes to the program log, a line at a time.
void log_errors(const std::string& p_label, std::string& p_err, bool p_all) {
  size_t nl;
  while ((nl = p_err.find('\n')) != std::string::npos) {
    log_errorfx("runner", "[%s]: %s\n", p_label.c_str(), p_err.substr(0, nl).c_str());
    p_err.erase(0, nl + 1);
  }
  if (p_all && !p_err.empty()) {
    log_errorfx("runner", "[%s]: %s\n", p_label.c_str(), p_err.c_str());
    p_err.clear();
  }
}

// What a program left running in the background still holds once the call
// that started it has returned: the pipes, read to the end here so it never
// writes into a pipe nobody reads (the first line of error output would kill
// it), and the process descriptors of children nobody else reaps.  A thread
// of the runner's own looks after them; the caller does not wait.
struct Leftover {
  int fd;
  pid_t pid;  // > 0: fd is the child's process descriptor, to reap
  bool log;   // a pipe of error output: to the program log; otherwise dropped
  std::string label, text;
};

std::mutex gLeftMutex;
std::vector<Leftover> gLeft;  // only the drain thread removes entries
int gLeftWake[2] = {-1, -1};

// An entry has news: false once it is finished with.
bool serve_leftover(Leftover& p_l) {
  if (p_l.pid > 0) {
    int status = 0;
    pid_t w = waitpid(p_l.pid, &status, WNOHANG);
    return w == 0 || (w < 0 && errno == EINTR);
  }
  char buf[4096];
  ssize_t got = read(p_l.fd, buf, sizeof buf);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (got > 0) {
    if (p_l.log) p_l.text.append(buf, size_t(got)), log_errors(p_l.label, p_l.text, false);
    return true;
  }
  if (p_l.log) log_errors(p_l.label, p_l.text, true);
  return false;
}

void drain_leftovers() {
  char buf[64];
  for (;;) {
    std::vector<pollfd> fds{{gLeftWake[0], POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(gLeftMutex);
      for (const Leftover& l : gLeft) fds.push_back({l.fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN)
      while (read(gLeftWake[0], buf, sizeof buf) > 0) {
      }
    std::lock_guard<std::mutex> lock(gLeftMutex);
    for (size_t k = fds.size() - 1; k >= 1; --k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (serve_leftover(gLeft[k - 1])) continue;
      close(gLeft[k - 1].fd);
      gLeft.erase(gLeft.begin() + long(k - 1));
    }
  }
}

// The drain thread is detached and runs on while the process ends.  It
// touches nothing without the list's lock, and the exit takes that lock for
// good before it tears down what the thread uses (the list, the log, the
// path root).
void hold_drain_at_exit() { gLeftMutex.lock(); }

// Starts the drain thread on first use; false when it cannot run.
bool drain_ready() {
  static std::once_flag once;
  static bool running = false;
  std::call_once(once, [] {
    if (pipe2(gLeftWake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    if (std::atexit(hold_drain_at_exit) != 0) return;
    try {
      std::thread(drain_leftovers).detach();
      running = true;
    } catch (const std::system_error&) {
    }
  });
  return running;
}

// Takes over p_fd.  False when no thread can be had (p_fd is then still
// the caller's).
bool leave_to_drain(int p_fd, pid_t p_pid, bool p_log, const std::string& p_label) {
  if (!drain_ready()) return false;
  {
    std::lock_guard<std::mutex> lock(gLeftMutex);
    gLeft.push_back({p_fd, p_pid, p_log, p_label, std::string()});
  }
  char one = 1;
  ssize_t ignored = write(gLeftWake[1], &one, 1);
  (void)ignored;
  return true;
}

// Reads what the child wrote before it ended and is still in the pipe.
// False when the pipe is not at its end: somebody else still holds it.
bool drain_now(int p_fd, std::string& p_into) {
  int avail = 0;
  if (ioctl(p_fd, FIONREAD, &avail) != 0) avail = 0;
  char buf[4096];
  fcntl(p_fd, F_SETFL, O_NONBLOCK);
  while (avail > 0) {
    ssize_t got = read(p_fd, buf, std::min(sizeof buf, size_t(avail)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    p_into.append(buf, size_t(got));
    avail -= int(got);
  }
  // At the end when every writer is gone and nothing came since.
  pollfd pf{p_fd, POLLIN, 0};
  return poll(&pf, 1, 0) == 1 && (pf.revents & POLLHUP) && !(pf.revents & POLLIN);
}

int open_pidfd(pid_t p_pid) {
#ifdef SYS_pidfd_open
  return int(syscall(SYS_pidfd_open, p_pid, 0));
#else
  (void)p_pid;
  return -1;
#endif
}

// Process descriptors need Linux 5.3.
bool pidfd_works() {
  static const bool works = [] {
    int fd = open_pidfd(getpid());
    if (fd >= 0) close(fd);
    return fd >= 0;
  }();
  return works;
}

// Reads the child's output (when wanted) and error output until the child
// itself has ended, then what is left in the pipes.  A program it left
// running in the background may hold the pipes open: that is not waited
// for (its further output goes to the drain thread).
int collect(pid_t p_pid, int p_out, int p_err, std::string* p_text, const std::string& p_label) {
  std::string err;
  int status = 0;
  bool exited = false;
  char buf[4096];
  // Without a process descriptor (old kernels) the end is looked for at
  // each pause of the poll.
  int pidfd = open_pidfd(p_pid);
  while (!exited) {
    if (pidfd < 0 && p_out < 0 && p_err < 0) {
      while (waitpid(p_pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
      exited = true;
      break;
    }
    pollfd fds[3] = {{p_out, POLLIN, 0}, {p_err, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int n = poll(fds, 3, pidfd >= 0 ? -1 : 100);
    if (n < 0 && errno != EINTR) break;
    for (int k = 0; k < 2 && n > 0; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(fds[k].fd);
        (k == 0 ? p_out : p_err) = -1;
      } else if (k == 0) {
        p_text->append(buf, size_t(got));
      } else {
        err.append(buf, size_t(got));
        log_errors(p_label, err, false);
      }
    }
    if (pidfd < 0 || (n > 0 && fds[2].revents)) {
      pid_t w = waitpid(p_pid, &status, WNOHANG);
      if (w == p_pid) exited = true;
      else if (w < 0 && errno != EINTR) break;
    }
  }
  if (pidfd >= 0) close(pidfd);
  if (p_out >= 0 && drain_now(p_out, *p_text)) close(p_out), p_out = -1;
  if (p_err >= 0 && drain_now(p_err, err)) close(p_err), p_err = -1;
  log_errors(p_label, err, true);
  if (p_out >= 0 && !leave_to_drain(p_out, 0, false, p_label)) close(p_out);
  if (p_err >= 0 && !leave_to_drain(p_err, 0, true, p_label)) close(p_err);
  if (!exited)
    while (waitpid(p_pid, &status, 0) < 0)
      if (errno != EINTR) return -1;
  return status;
}

// The argument vector as exec takes it; the strings stay owned by p_argv.
std::vector<char*> exec_vector(const std::vector<std::string>& p_argv) {
  std::vector<char*> av;
  av.reserve(p_argv.size() + 1);
  for (const auto& a : p_argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  return av;
}

// posix_spawn neither copies the process nor runs our code in the child
// before exec: safe beside threads that hold the allocator's lock.  0, or
// the error of a start that failed.
int spawn_child(const std::vector<std::string>& p_argv, int p_stdout, int p_stderr,
                pid_t* p_pid, bool p_own_session = false) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&fa) != 0) return ENOMEM;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return ENOMEM;
  }
  int r = 0;
  if (p_stdout >= 0) r = posix_spawn_file_actions_adddup2(&fa, p_stdout, 1);
  if (r == 0 && p_stderr >= 0) r = posix_spawn_file_actions_adddup2(&fa, p_stderr, 2);
  if (r == 0 && p_own_session) r = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> av = exec_vector(p_argv);
  if (r == 0) r = posix_spawnp(p_pid, av[0], &fa, &attr, av.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

// p_label names the command in log lines (default: the argument vector).
int spawn(const std::vector<std::string>& argv, std::string* out,
          const std::string& p_label = std::string()) {
  int ofd[2] = {-1, -1}, efd[2] = {-1, -1};
  if (out && pipe2(ofd, O_CLOEXEC) != 0) return -1;
  if (pipe2(efd, O_CLOEXEC) != 0) {
    if (out) close(ofd[0]), close(ofd[1]);
    return -1;
  }
  std::string label = p_label;
  if (label.empty())
    for (size_t i = 0; i < argv.size(); ++i) label += (i ? " " : "") + argv[i];
  pid_t pid = -1;
  int e = spawn_child(argv, out ? ofd[1] : -1, efd[1], &pid);
  if (out) close(ofd[1]);
  close(efd[1]);
  if (e != 0) {
    if (out) close(ofd[0]);
    close(efd[0]);
    log_errorfx("runner", "[%s]: %s\n", label.c_str(), std::strerror(e));
    // As a shell reports a program it cannot run.
    return e == EAGAIN || e == ENOMEM ? -1 : kRefused;
  }
  return collect(pid, out ? ofd[0] : -1, efd[0], out, label);
}

// True when p_text is one job put in the background ("prog args &", with
// redirections): its shell ends at once with status 0.  Anything the scan
// is not sure of is not.
bool lone_background_job(const std::string& p_text) {
  size_t end = p_text.find_last_not_of(" \t");
  if (end == std::string::npos || end == 0 || p_text[end] != '&') return false;
  char quote = 0;
  for (size_t i = 0; i < end; ++i) {
    char c = p_text[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (c == '\\') {
      if (++i >= end) return false;  // the last '&' is taken literally
    } else if (c == '`' || (c == '$' && p_text[i + 1] == '(')) {
      return false;
    } else if (quote == '"') {
      if (c == '"') quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '&') {
      if (i == 0 || (p_text[i - 1] != '>' && p_text[i - 1] != '<')) return false;
    } else if (std::strchr(";|\n(){}#", c)) {
      return false;
    }
  }
  return quote == 0 && p_text[end - 1] != '>' && p_text[end - 1] != '<';
}

// A background start without capture: the shell is not waited for; the
// drain thread logs its error output and reaps it.
int start_background_shell(const std::string& cmd) {
  int efd[2];
  if (pipe2(efd, O_CLOEXEC) != 0) return -1;
  pid_t pid = -1;
  int e = spawn_child({"/bin/sh", "-c", cmd}, -1, efd[1], &pid);
  close(efd[1]);
  if (e != 0) {
    close(efd[0]);
    log_errorfx("runner", "[%s]: %s\n", cmd.c_str(), std::strerror(e));
    return e == EAGAIN || e == ENOMEM ? -1 : kRefused;
  }
  int pidfd = open_pidfd(pid);
  if (pidfd < 0 || !leave_to_drain(pidfd, pid, false, cmd)) {
    if (pidfd >= 0) close(pidfd);
    return collect(pid, -1, efd[0], nullptr, cmd);
  }
  if (!leave_to_drain(efd[0], 0, true, cmd)) close(efd[0]);
  return 0;
}

int run_shell(const std::string& cmd, std::string* out) {
  if (!out && lone_background_job(cmd)) return start_background_shell(cmd);
  return spawn({"/bin/sh", "-c", cmd}, out, cmd);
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
    status = spawn(argv, p_out ? &out : nullptr, joined);
  }
  if (p_out) *p_out = status == -1 ? nullptr : dup_text(out);
  if (p_len) *p_len = int(out.size());
  return status;
}

std::vector<std::string> argv_vector(const char* const* p_argv, std::string& p_joined) {
  std::vector<std::string> argv;
  for (int i = 0; p_argv[i]; ++i) {
    argv.emplace_back(p_argv[i]);
    p_joined += (i ? " " : "") + argv.back();
  }
  return argv;
}

extern "C" int runner_replace_process(const char* const* p_argv) {
  if (!p_argv || !p_argv[0]) return -1;
  std::string joined;
  std::vector<std::string> argv = argv_vector(p_argv, joined);
  runner_call call{0, joined.c_str(), p_argv, 0};
  char* hooked = nullptr;
  int status = 0;
  if (call_hook(call, &hooked, &status)) {
    std::free(hooked);
    return status;
  }
  std::string why;
  if (guard_argv(argv, why) < 0) {
    log_errorfx("runner", "Refused under the test root: [%s]: %s\n", joined.c_str(), why.c_str());
    return kRefused;
  }
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  execvp(av[0], av.data());
  return -1;
}

extern "C" int runner_guard_argv(const char* const* p_argv) {
  if (!p_argv || !p_argv[0]) return -1;
  std::string joined, why;
  std::vector<std::string> argv = argv_vector(p_argv, joined);
  return guard_argv(argv, why);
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

int runner_guard_string(const std::string& p_cmd, std::string* p_rewritten) {
  std::string text, why;
  int r = guard_text(p_cmd, text, why);
  if (p_rewritten) *p_rewritten = r == 1 ? text : std::string();
  return r;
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

std::string runner_quote(const std::string& p_text) { return shell_quote(p_text); }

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
[[noreturn]] void start_child(char* const* p_av, int p_report) {
  execvp(p_av[0], p_av);
  int e = errno;
  ssize_t ignored = write(p_report, &e, sizeof e);
  (void)ignored;
  _exit(127);
}

// Without process descriptors: an intermediate child starts the program
// and ends, so the program belongs to init and nobody has to reap it.
int start_orphan(const std::vector<std::string>& p_argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 1;
  std::vector<char*> av = exec_vector(p_argv);  // built before the fork, as in spawn
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return 1;
  }
  if (pid == 0) {
    close(fds[0]);
    setsid();
    pid_t g = fork();
    if (g != 0) _exit(g < 0 ? 1 : 0);
    start_child(av.data(), fds[1]);
  }
  close(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n;
  while ((n = read(fds[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  if (n > 0 || runner_exit_code(status) != 0) {
    log_errorfx("runner", "Could not start [%s]: %s\n", p_argv[0].c_str(),
                n > 0 ? std::strerror(e) : "fork failed");
    return 1;
  }
  return 0;
}

int start_program(const std::vector<std::string>& p_argv, int* p_pid) {
  if (!p_pid && !(pidfd_works() && drain_ready())) return start_orphan(p_argv);
  pid_t pid = -1;
  int e = spawn_child(p_argv, -1, -1, &pid, !p_pid);
  if (e != 0) {
    log_errorfx("runner", "Could not start [%s]: %s\n", p_argv[0].c_str(), std::strerror(e));
    return 1;
  }
  if (p_pid) {
    *p_pid = int(pid);
    return 0;
  }
  // Detached: in a session of its own, reaped by the drain thread.
  int pidfd = open_pidfd(pid);
  if (pidfd < 0 || !leave_to_drain(pidfd, pid, false, p_argv[0])) {
    if (pidfd >= 0) close(pidfd);
    log_errorfx("runner", "[%s] is left unreaped: %s\n", p_argv[0].c_str(), std::strerror(errno));
  }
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
