// Every shell command and program start of the system goes through here.
// Tests swap in a hook that records calls and answers with scripted output.
// While a path root is set, commands that would change the machine (clock,
// network, mounts, reboot, passwords, the maker's scripts) are never taken
// from the real system: they run a stand-in found under ROOT/stand-in/ or
// are refused with status 127.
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

#ifdef __cplusplus
}
#include <string>
#include <vector>
// C++ helpers over the same runner.
int runner_capture_string(const std::string& p_cmd, std::string& p_out);
int runner_exec_vector(const std::vector<std::string>& p_argv, std::string* p_out);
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
