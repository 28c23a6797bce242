// Every shell command and program start of the system goes through here.
// Tests swap in a hook that records calls and answers with scripted output.
// The error output of the commands run goes to the program log.
//
// While a path root is set the guard lets a command run only when it can
// read all of it: every program it names (each element of a pipeline or
// list, behind nice/nohup/timeout/env/exec/command, inside each sh -c text)
// is on the allow list or has a stand-in at ROOT/stand-in/NAME (which then
// runs in its place), and every path it names, with its links followed,
// lies under the root or is harmless (/dev/null, /proc/self/status, ...).
// Relative names count from the working directory (or the cd before them),
// which must then lie under the root.  Expansions, substitutions, patterns,
// reserved words, a leading redirection, eval, source, shells reading their
// input and a line that writes what it runs are refused with status 127 and
// one log line.  Programs the root holds itself (ROOT/usr/local/bin/...) run
// as given.  Without a root nothing is checked.  The guard is the second
// wall: scripts/walls keeps the test suite off the machine in the kernel.
//
// A new program the system runs joins kAllowed in runner.cpp when it only
// reads or writes files it is given, with a rule for its arguments where
// some of them would change the machine (see date, ifconfig, sysctl there).
// A program that changes the machine never joins it: it goes into
// kMachineChangers, and tests give it a stand-in.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif

typedef struct runner_call {
  int shell;                 // 1: text runs under /bin/sh -c; 0: argv, no shell
  const char* text;          // shell text, or argv joined with blanks (for logs)
  const char* const* argv;   // null-terminated argument vector when shell is 0
  int capture;               // 1: the caller wants standard output
} runner_call;

// A hook returns a wait status (as system(3) does) and may set *p_out to a
// malloc'd text for capturing calls.
typedef int (*runner_hook_fn)(void* p_ctx, const runner_call* p_call, char** p_out);

// Shell text; wait status as system(3).  -1 when it could not be started.
int runner_system(const char* p_cmd);
// Shell text with standard output captured into a new malloc'd text (*p_out,
// NUL-terminated, caller frees) and its length.  Wait status.
int runner_capture(const char* p_cmd, char** p_out, int* p_len);
// No shell: p_argv[0] is the program.  p_out may be null (output discarded).
int runner_exec(const char* const* p_argv, char** p_out, int* p_len);

// Exit code from a wait status; -1 when the child did not exit normally.
int runner_exit_code(int p_status);

// Install (or with null, remove) the test hook.
void runner_set_hook(runner_hook_fn p_fn, void* p_ctx);

// The guard on its own, for tests and logs: 0 when the command may run
// as given, 1 when it was rewritten to a stand-in (p_rewritten gets the new
// malloc'd text), -1 when it is refused.
int runner_guard(const char* p_cmd, char** p_rewritten);
// The same for an argument vector: 0, 1 or -1.
int runner_guard_argv(const char* const* p_argv);

// Replaces this process with p_argv[0] (no shell), after the guard.  Returns
// only when that did not happen: the hook's status when a hook is set,
// 127 << 8 when refused, -1 when the program could not be started.
int runner_replace_process(const char* const* p_argv);

#ifdef __cplusplus
}
#include <string>
#include <vector>
// C++ helpers over the same runner.
int runner_capture_string(const std::string& p_cmd, std::string& p_out);
int runner_exec_vector(const std::vector<std::string>& p_argv, std::string* p_out);
// runner_guard for a text that may hold a NUL, where the shell's text ends.
int runner_guard_string(const std::string& p_cmd, std::string* p_rewritten);
// p_text in single quotes, for splicing a path or word into shell text.
std::string runner_quote(const std::string& p_text);
#endif

#ifdef __cplusplus
extern "C" {
#endif
// Starts p_argv[0] without a shell and without waiting for it.  With p_pid
// the caller gets the child's process id and reaps it; without, the program
// runs detached.  0 started, 1 it could not be started (missing, refused by
// the guard).  Under a path root a TLS tunnel program runs only with one
// argument, a configuration file under that root.
int runner_start(const char* const* p_argv, int* p_pid);
#ifdef __cplusplus
}
#endif
