/*
 * Turns one settings load into at most two running stunnel children. tunnel_apply drops requests
 * with unusable values, builds the configuration text for the rest and hands it to start, which
 * leaves a live child with the same text alone and otherwise stops it, writes the file and
 * launches a new one. The children are remembered in gTunnel, in plain globals without a lock, so
 * calls belong on one thread. tunnel_set_service_port has to come before the tunnel_apply that
 * wants a server tunnel.
 */
#include "tunnel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/runner.h"
#include "platform/timebase.h"

namespace {

const char kPidDir[] = "/var/tmp/clockpids/";
const char kCertDir[] = "/usr/local/share/trustedcerts/";
const char kCertFile[] = "cert_varnkelmclock.pem";
// Index 0 is the server and 1 the client, here, in gTunnel and in every p_which.
const char* const kNames[2] = {"stavlo_server", "stavlo_client"};

// A pid of 0 means no child, which is also the state stop() restores.
struct Tunnel {
  int pid = 0;
  std::string config;  // the text it was started with
};
Tunnel gTunnel[2];
int32_t gServicePort = 0;  // the service's listener for the server tunnel

std::string program() {
  const char* p = getenv("ATTN_STUNNEL");
  return p && p[0] ? p : "stunnel4";
}

// Peer certificate checking of the server tunnel (stunnel's verify level).
int server_verify() {
  const char* v = getenv("ATTN_STUNNEL_SERVER_VERIFY");
  int n = v ? atoi(v) : 1;
  return n >= 0 && n <= 4 ? n : 1;
}

std::string conf_path(int p_which) { return root_path(std::string(kPidDir) + kNames[p_which] + ".conf"); }
std::string pid_path(int p_which) { return root_path(std::string(kPidDir) + kNames[p_which] + ".pid"); }

// start() compares this text to decide on a restart, so it must hold nothing that varies between
// equal settings, such as a time. "foreground = yes" keeps stunnel from detaching; otherwise the
// pid from runner_start would not be the running tunnel's.
std::string server_config(int32_t p_ssport) {
  std::ostringstream o;
  // A test root keeps the TLS port on loopback.
  std::string accept = pathroot_active() ? "127.0.0.1:" + std::to_string(p_ssport)
                                         : std::to_string(p_ssport);
  o << "foreground = yes\npid = " << pid_path(0) << "\ndebug = 7\n\n[" << kNames[0]
    << "]\naccept = " << accept << "\nconnect = 127.0.0.1:" << gServicePort
    << "\nprotocol = proxy\ncert = " << root_path(std::string(kCertDir) + kCertFile)
    << "\nCApath = " << root_path(kCertDir) << "\nverify = " << server_verify() << "\n";
  return o.str();
}

// p_csip goes into the text as it is, so it must have passed tunnel_host_ok: a line break in it
// would begin another option.
std::string client_config(const char* p_csip, int32_t p_csport) {
  std::ostringstream o;
  o << "foreground = yes\npid = " << pid_path(1) << "\ndebug = 3\n\n[" << kNames[1]
    << "]\nclient = yes\naccept = 127.0.0.1:" << TUNNEL_CLIENT_LOCAL_PORT
    << "\nconnect = " << p_csip << ":" << p_csport
    << "\ncert = " << root_path(std::string(kCertDir) + kCertFile)
    << "\nCApath = " << root_path(kCertDir) << "\nverify = 3\n";
  return o.str();
}

// 1 while our tunnel child runs; a child that ended is reaped and forgotten,
// so its process id is never signalled again.
bool alive(Tunnel& p_tunnel) {
  if (p_tunnel.pid <= 0) return false;
  int status = 0;
  // Only 0 means still running. The child's pid (now reaped) and -1 (no such child) both clear the
  // record.
  if (waitpid(p_tunnel.pid, &status, WNOHANG) == 0) return true;
  p_tunnel.pid = 0;
  return false;
}

// Asks with SIGTERM, looks every 10 ms for about 3 s, then kills. The caller is blocked for that
// time.
void stop_pid(int p_pid, bool p_child) {
  if (p_pid <= 0) return;
  kill(p_pid, SIGTERM);
  int64_t until = timebase_mono_ms() + 3000;
  for (;;) {
    // An ended child stays a zombie until it is reaped and still answers kill(pid, 0), so a child
    // needs waitpid. For a process that is not ours, waitpid would fail at once and look like an
    // exit.
    bool gone = p_child ? waitpid(p_pid, nullptr, WNOHANG) != 0 : kill(p_pid, 0) != 0;
    if (gone) return;
    if (timebase_mono_ms() > until) break;
    usleep(10000);
  }
  kill(p_pid, SIGKILL);
  if (p_child) waitpid(p_pid, nullptr, 0);
}

// A tunnel an earlier run of the service left behind: its pid file names a
// process that runs our configuration file.
void stop_leftover(int p_which) {
  std::ifstream f(pid_path(p_which));
  int pid = 0;
  // Values up to 1 are refused because kill() takes 0 and negative numbers as process groups and 1
  // is init.
  if (!(f >> pid) || pid <= 1 || pid == gTunnel[p_which].pid) return;
  std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
  // The number may since belong to an unrelated process, so its command line must contain our
  // configuration path. For a process that is gone the text is empty and nothing is signalled.
  if (args.find(conf_path(p_which)) == std::string::npos) return;
  log_debugfx(__func__, "Stavlo: Stopping the %s tunnel left by an earlier run (pid %d)\n",
              kNames[p_which], pid);
  stop_pid(pid, false);
}

void stop(int p_which) {
  Tunnel& t = gTunnel[p_which];
  if (t.pid > 0) {
    log_verbosefx(__func__, "Stavlo: Stopping the %s tunnel (pid %d)\n", kNames[p_which], t.pid);
    stop_pid(t.pid, true);
  }
  t = Tunnel{};
  // Runs even when no child is known, so the first tunnel_apply after a restart of the service
  // also clears old tunnels.
  stop_leftover(p_which);
}

// The text goes to a temporary file that is renamed into place, so the real path holds either the
// old or the complete new configuration. The unlink comes first because O_EXCL fails on a leftover
// file. A short write or a failed close counts as failure.
bool write_config(const std::string& p_path, const std::string& p_text) {
  std::string tmp = p_path + ".tmp";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, p_text.data(), p_text.size()) == ssize_t(p_text.size());
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(tmp.c_str(), p_path.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

void start(int p_which, const std::string& p_config) {
  Tunnel& t = gTunnel[p_which];
  if (alive(t) && t.config == p_config) return;
  // The old process must be gone before the new one starts, since both may listen on the same
  // port. This also empties the record, so after a failure below the next tunnel_apply tries
  // again.
  stop(p_which);
  std::string dir = root_path(kPidDir);
  // The result is ignored because the directory usually exists; a real failure shows up when the
  // file is written.
  mkdir(dir.c_str(), 0700);
  std::string path = conf_path(p_which);
  if (!write_config(path, p_config)) {
    log_errorfx(__func__, "Stavlo: Cannot write the tunnel configuration %s\n", path.c_str());
    return;
  }
  std::string prog = program();
  const char* argv[] = {prog.c_str(), path.c_str(), nullptr};
  log_verbosefx(__func__, "Stavlo: %s %s\n", prog.c_str(), path.c_str());
  int pid = 0;
  if (runner_start(argv, &pid) != 0 || pid <= 0) {
    log_errorfx(__func__, "Stavlo: The %s tunnel could not be started\n", kNames[p_which]);
    return;
  }
  t.pid = pid;
  t.config = p_config;
  gStunnelUsed = 1;
}

bool port_ok(int32_t p_port) { return p_port > 0 && p_port <= 65535; }

}  // namespace

// Letters, digits, dots and inner hyphens pass, so a colon, and with it an IPv6 address, is
// refused. The cast keeps isalnum defined for bytes above 127.
extern "C" int tunnel_host_ok(const char* p_host) {
  if (!p_host || !p_host[0] || std::strlen(p_host) > 253 || p_host[0] == '-') return 0;
  for (const char* c = p_host; *c; ++c)
    if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '.' && *c != '-') return 0;
  return 1;
}

// Running tunnels are not touched; the new port takes effect through the changed text at the next
// tunnel_apply.
extern "C" void tunnel_set_service_port(int32_t p_port) { gServicePort = p_port; }

// Invalid values turn a wanted tunnel into an unwanted one, so ssport 70000 also stops a server
// tunnel that was running on a good port.
extern "C" int tunnel_apply(int32_t p_ssport, int32_t p_sport, int p_server_wanted,
                            const char* p_csip, int32_t p_csport, int p_client_wanted) {
  if (p_server_wanted && !(port_ok(p_ssport) && port_ok(p_sport))) {
    log_errorfx(__func__, "Stavlo: No server tunnel: invalid port (ssport %d, sport %d)\n",
                p_ssport, p_sport);
    p_server_wanted = 0;
  }
  if (p_server_wanted && !port_ok(gServicePort)) {
    log_errorfx(__func__, "Stavlo: No server tunnel: the service has no port for it\n");
    p_server_wanted = 0;
  }
  if (p_client_wanted && !(port_ok(p_csport) && tunnel_host_ok(p_csip))) {
    log_errorfx(__func__, "Stavlo: No client tunnel: invalid far end (csip [%s], csport %d)\n",
                p_csip ? p_csip : "", p_csport);
    p_client_wanted = 0;
  }
  if (p_server_wanted) start(0, server_config(p_ssport));
  else stop(0);
  if (p_client_wanted) start(1, client_config(p_csip, p_csport));
  else stop(1);
  // Each comparison adds 0 or 1. A tunnel that failed to start has pid 0 and is not counted.
  return (gTunnel[0].pid > 0) + (gTunnel[1].pid > 0);
}

extern "C" void tunnel_stop_all(void) {
  stop(0);
  stop(1);
}

extern "C" int tunnel_pid(int p_which) {
  return p_which == 0 || p_which == 1 ? gTunnel[p_which].pid : 0;
}
