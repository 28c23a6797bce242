#include "clocking_writer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "libvindle.h"
#include "platform/localtime.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/timebase.h"
#include "platform/watchdog.h"
#include "state_regs.h"

namespace {

// Store records, one after the other:
//   "C1 <seq> <addr> <status> <stime> <area> <atime> <lt> <lg> <le> <sum>\n" text guarded en "\n"
//   "D1 <seq>\n"   the entry of that number is committed
// A record cut short or with a wrong sum ends the readable part; so does a
// zero byte: the reserve after the used part reads as zeros.
// The kept file holds, per set-aside entry, "R1 <seq> <utc> <sqlcode>
// <message>\n" followed by the entry's C1 record.
constexpr int64_t kStoreLimit = 64ll << 20;  // a busy week of clockings
constexpr int64_t kReserve = 1ll << 20;      // some 700 clockings
constexpr int kAttempts = 10;
constexpr int kBusyBudgetMs = 25000;
constexpr int kRetryPauseMs = 30000;
constexpr int kAttemptGapMs = 20;
constexpr int kTryPauseMs = 10;  // first pause between two tries, doubling
constexpr int kTryPauseMaxMs = 200;
constexpr int kKickMs = 20000;

struct Queued {
  uint64_t seq;
  clocking_entry e;
  bool replay;          // a leftover: run the guarded text
  bool durable = true;  // its record is in the store
};

struct Writer {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable done_cv;
  std::deque<Queued> queue;
  std::thread thread;
  bool running = false;
  bool stop = false;
  bool ended = false;
  bool attempting = false;
  int fd = -1;
  int64_t store_size = 0;   // the used part
  int64_t store_alloc = 0;  // the file's length, reserve included
  uint64_t next_seq = 1;
  unitedstates_t* us = nullptr;
  sqlite3* db = nullptr;
  // A failure posted for the main loop.
  bool posted = false;
  int32_t posted_addr = 0;
  int32_t posted_sqlcode = 0;
  const char* posted_short = "";
  const char* posted_long = "";
  ~Writer() {
    // Process end without an orderly stop: let the thread finish first.
    {
      std::lock_guard<std::mutex> lk(mu);
      stop = true;
      cv.notify_all();
    }
    if (thread.joinable()) thread.join();
  }
};

Writer g_w;
double g_scale = 1.0;

int scaled(int p_ms) {
  int v = int(p_ms * g_scale + 0.5);
  return v < 1 ? 1 : v;
}

uint64_t sum_of(const std::string& p_a, const std::string& p_b, const std::string& p_c) {
  uint64_t h = 1469598103934665603ull;
  for (const std::string* s : {&p_a, &p_b, &p_c}) {
    for (unsigned char c : *s) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xFF) * 1099511628211ull;
  }
  return h;
}

std::string record_of(const Queued& p_q) {
  const clocking_entry& e = p_q.e;
  char head[256];
  snprintf(head, sizeof head, "C1 %llu %d %d %lld %d %lld %zu %zu %zu %llu\n", (unsigned long long)p_q.seq,
           int(e.addr), int(e.status), (long long)e.status_time, int(e.area), (long long)e.area_time, e.text.size(),
           e.guarded.size(), e.en.size(), (unsigned long long)sum_of(e.text, e.guarded, e.en));
  std::string r(head);
  r += e.text;
  r += e.guarded;
  r += e.en;
  r += '\n';
  return r;
}

bool write_all(int p_fd, const std::string& p_data) {
  size_t done = 0;
  while (done < p_data.size()) {
    ssize_t n = write(p_fd, p_data.data() + done, p_data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Parses the store; the readable entries not yet committed, in order.
std::deque<Queued> parse_store(const std::string& p_data, uint64_t* p_max_seq, size_t* p_end = nullptr) {
  static const char* fn = "clocking_writer_start";
  std::deque<Queued> out;
  size_t at = 0;
  while (at < p_data.size() && p_data[at] != '\0') {
    size_t eol = p_data.find('\n', at);
    if (eol != std::string::npos && p_data.compare(at, 3, "R1 ") == 0) {
      at = eol + 1;  // a kept entry's reason
      continue;
    }
    if (eol == std::string::npos) {
      log_errorfx(fn, "Pending store: torn record at byte %zu dropped\n", at);
      break;
    }
    std::string head = p_data.substr(at, eol - at);
    unsigned long long seq = 0, sum = 0;
    if (sscanf(head.c_str(), "D1 %llu", &seq) == 1 && head[0] == 'D') {
      for (auto it = out.begin(); it != out.end(); ++it)
        if (it->seq == seq) {
          out.erase(it);
          break;
        }
      if (seq > *p_max_seq) *p_max_seq = seq;
      at = eol + 1;
      continue;
    }
    Queued q{};
    long long st = 0, at_ = 0;
    int addr = 0, status = 0, area = 0;
    size_t lt = 0, lg = 0, le = 0;
    if (sscanf(head.c_str(), "C1 %llu %d %d %lld %d %lld %zu %zu %zu %llu", &seq, &addr, &status, &st, &area, &at_,
               &lt, &lg, &le, &sum) != 10 ||
        lt > size_t(kStoreLimit) || lg > size_t(kStoreLimit) || le > size_t(kStoreLimit)) {
      log_errorfx(fn, "Pending store: unreadable record at byte %zu dropped with the rest\n", at);
      break;
    }
    size_t body = eol + 1;
    if (body + lt + lg + le + 1 > p_data.size() || p_data[body + lt + lg + le] != '\n') {
      log_errorfx(fn, "Pending store: torn record at byte %zu dropped\n", at);
      break;
    }
    q.seq = seq;
    q.replay = true;
    q.e.addr = addr;
    q.e.status = status;
    q.e.status_time = st;
    q.e.area = area;
    q.e.area_time = at_;
    q.e.text = p_data.substr(body, lt);
    q.e.guarded = p_data.substr(body + lt, lg);
    q.e.en = p_data.substr(body + lt + lg, le);
    if (sum_of(q.e.text, q.e.guarded, q.e.en) != sum) {
      log_errorfx(fn, "Pending store: record at byte %zu fails its check, dropped with the rest\n", at);
      break;
    }
    if (seq > *p_max_seq) *p_max_seq = seq;
    out.push_back(std::move(q));
    at = body + lt + lg + le + 1;
  }
  if (p_end) *p_end = at;
  return out;
}

std::string read_file(const std::string& p_path) {
  std::string data;
  int in = open(p_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return data;
  char buf[65536];
  ssize_t n;
  while ((n = read(in, buf, sizeof buf)) > 0) data.append(buf, size_t(n));
  close(in);
  return data;
}

bool pwrite_all(int p_fd, const char* p_data, size_t p_len, int64_t p_at) {
  size_t done = 0;
  while (done < p_len) {
    ssize_t n = pwrite(p_fd, p_data + done, p_len - done, off_t(p_at + int64_t(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool zero_range(int p_fd, int64_t p_from, int64_t p_to) {
  static const char zeros[65536] = {};
  for (int64_t at = p_from; at < p_to;) {
    size_t n = size_t(std::min<int64_t>(p_to - at, int64_t(sizeof zeros)));
    if (!pwrite_all(p_fd, zeros, n, at)) return false;
    at += int64_t(n);
  }
  return true;
}

// Keeps kReserve free bytes allocated after the used part, as far as the
// partition allows (under the lock).
void reserve_locked() {
  if (g_w.fd < 0 || g_w.store_alloc - g_w.store_size >= kReserve / 2) return;
  if (posix_fallocate(g_w.fd, off_t(g_w.store_size), off_t(kReserve)) == 0)
    g_w.store_alloc = std::max(g_w.store_alloc, g_w.store_size + kReserve);
}

// Writes p_data at the end of the used part, inside the reserve; p_sync
// makes it durable before the call returns.
bool store_append_locked(const std::string& p_data, bool p_sync) {
  if (g_w.fd < 0) return false;
  reserve_locked();
  if (g_w.store_alloc - g_w.store_size < int64_t(p_data.size())) return false;
  if (!pwrite_all(g_w.fd, p_data.data(), p_data.size(), g_w.store_size)) return false;
  if (p_sync && fdatasync(g_w.fd) != 0) return false;
  g_w.store_size += int64_t(p_data.size());
  return true;
}

// Rewrites the store to hold exactly the queue (under the lock).
bool rewrite_store_locked() {
  static const char* fn = "clocking_writer";
  std::string path = root_path(CLOCKING_PENDING_FILE);
  std::string tmp = path + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_errorfx(fn, "Pending store: cannot write %s (%s)\n", tmp.c_str(), strerror(errno));
    return false;
  }
  std::string all;
  for (const Queued& q : g_w.queue) all += record_of(q);
  bool ok = write_all(fd, all) && posix_fallocate(fd, 0, off_t(int64_t(all.size()) + kReserve)) == 0 &&
            fdatasync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    log_errorfx(fn, "Pending store: rewriting %s failed (%s)\n", path.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  if (g_w.fd >= 0) close(g_w.fd);
  g_w.fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  g_w.store_size = int64_t(all.size());
  g_w.store_alloc = g_w.store_size + kReserve;
  for (Queued& q : g_w.queue) q.durable = true;
  return g_w.fd >= 0;
}

// The store as it stands, when no clean copy can be written (a full
// partition): what follows its readable part is zeroed, so new records do
// not land in front of a torn tail.
bool open_in_place_locked(size_t p_readable_end) {
  static const char* fn = "clocking_writer_start";
  std::string path = root_path(CLOCKING_PENDING_FILE);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !zero_range(fd, int64_t(p_readable_end), int64_t(st.st_size)) ||
      fdatasync(fd) != 0) {
    log_errorfx(fn, "Pending store: cannot open %s (%s)\n", path.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  if (g_w.fd >= 0) close(g_w.fd);
  g_w.fd = fd;
  g_w.store_size = int64_t(p_readable_end);
  g_w.store_alloc = int64_t(st.st_size);
  reserve_locked();
  return true;
}

// Gives entries held in memory only another try to reach the store, in
// order (under the lock).
void persist_pending_locked() {
  for (Queued& q : g_w.queue)
    if (!q.durable) q.durable = store_append_locked(record_of(q), true);
}

// Sleeps up to p_ms unless the writer is told to stop; true when stopped.
bool pause_or_stop(std::unique_lock<std::mutex>& p_lk, int p_ms) {
  return g_w.cv.wait_for(p_lk, std::chrono::milliseconds(p_ms), [] { return g_w.stop; });
}

bool pause_unlocked(int p_ms) {
  std::unique_lock<std::mutex> lk(g_w.mu);
  return pause_or_stop(lk, p_ms);
}

// One try that does not wait: the SQLite code, and its message in p_msg.
int32_t try_once(sqlite3* p_db, const std::string& p_text, const char* p_fn, std::string* p_msg) {
  char* copy = sqlite3_mprintf("%s", p_text.c_str());
  if (!copy) return SQLITE_NOMEM;
  // Held across the try and the message copy: the main thread uses the
  // same connection as soon as the lock is free.
  pthread_mutex_lock(&gVindleMutex);
  vindle_object* o = nullptr;
  int32_t rc = SQLITE_NOMEM;
  if (vindle_sql_init_with_exec(&o, p_db, &copy, p_fn, 1, 0) == 0 && o) {
    vindle_sql_try(o);
    rc = o->result;
    if (rc != SQLITE_DONE && o->errorstr) *p_msg = o->errorstr;
  }
  if (o) vindle_sql_kill(&o);
  pthread_mutex_unlock(&gVindleMutex);
  return rc;
}

// One attempt: 0 written, -1 no statement object, -2 busy past the budget,
// -3 another error (a constraint too: nothing of the text stays), -5 told
// to stop.  The busy budget is spent in short tries with pauses between
// them, so that the library's lock is never held while waiting.
int32_t attempt(const std::string& p_text, int32_t* p_sqlcode, std::string* p_msg) {
  static const char* fn = "state_sql_exec";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled(kBusyBudgetMs));
  int pause = kTryPauseMs;
  log_verbosefx(fn, "     +++  Write Thread: Before Insert and/or Update\n");
  for (;;) {
    p_msg->clear();
    int32_t rc = try_once(g_w.db, p_text, fn, p_msg);
    *p_sqlcode = rc;
    if (rc == SQLITE_DONE) {
      log_verbosefx(fn, "     +++  Write Thread: SQLITE_DONE (Okay)\n");
      log_verbosefx(fn, "     +++  Write Thread: After Insert & Update.\n");
      return 0;
    }
    if (rc == SQLITE_NOMEM) {
      log_errorfx(fn, "     +++  Write Thread: Error. Out of Memory\n");
      return -1;
    }
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
      log_errorfx(fn, "     +++  Write Thread: SQL Error occurred (%d). Exiting thread... %s\n", int(rc),
                  p_text.c_str());
      return -3;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      log_errorfx(fn, "     +++  Write Thread: Error SQLITE_BUSY/LOCKED Timeout (Not cool)... %s\n", p_text.c_str());
      return -2;
    }
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    if (pause_unlocked(std::min(pause, left))) return -5;
    pause = std::min(pause * 2, kTryPauseMaxMs);
  }
}

// Failures that a later try cannot mend: the entry is set aside.
bool refused_for_good(int32_t p_sqlcode) {
  switch (p_sqlcode & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
      return false;
    default:
      return true;
  }
}

void post_locked(int32_t p_addr, int32_t p_sqlcode, const char* p_short, const char* p_long) {
  g_w.posted = true;
  g_w.posted_addr = p_addr;
  g_w.posted_sqlcode = p_sqlcode;
  g_w.posted_short = p_short;
  g_w.posted_long = p_long;
}

void committed_locked(uint64_t p_seq) {
  g_w.queue.pop_front();
  if (g_w.fd < 0) return;
  if (g_w.queue.empty()) {
    // Nothing left to replay: the store starts over empty, its reserve
    // kept (beyond two reserves it is given back).
    if (g_w.store_alloc > 2 * kReserve && ftruncate(g_w.fd, off_t(kReserve)) == 0) g_w.store_alloc = kReserve;
    if (zero_range(g_w.fd, 0, std::min(g_w.store_size, g_w.store_alloc))) g_w.store_size = 0;
    return;
  }
  char line[40];
  int n = snprintf(line, sizeof line, "D1 %llu\n", (unsigned long long)p_seq);
  store_append_locked(std::string(line, size_t(n)), false);
}

// A set-aside notice for the entry, queued behind the others (under the
// lock).
void queue_notice_locked(const Queued& p_q, int32_t p_sqlcode, const std::string& p_msg);

// Moves the first entry to the kept file: synced there before it leaves the
// store.  False when the kept file cannot take it (it stays first).
bool set_aside_locked(int32_t p_sqlcode, const std::string& p_msg) {
  static const char* fn = "state_sql_exe_on_new_thread";
  const Queued& q = g_w.queue.front();
  std::string path = root_path(CLOCKING_REJECTED_FILE);
  std::string msg = p_msg;
  std::replace(msg.begin(), msg.end(), '\n', ' ');
  char head[128];
  snprintf(head, sizeof head, "R1 %llu %lld %d ", (unsigned long long)q.seq, (long long)timebase_now(),
           int(p_sqlcode));
  std::string rec = head + msg + "\n" + record_of(q);
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write_all(fd, rec) && fdatasync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!ok) {
    log_errorfx(fn, "Kept file: cannot write %s (%s): clocking of %s stays in line\n", path.c_str(),
                strerror(errno), q.e.en.c_str());
    return false;
  }
  log_errorfx(fn, "Clocking %llu of %s set aside in %s: %s\n", (unsigned long long)q.seq, q.e.en.c_str(),
              path.c_str(), msg.c_str());
  Queued gone = std::move(g_w.queue.front());
  committed_locked(gone.seq);
  if (gone.e.addr != -1) queue_notice_locked(gone, p_sqlcode, msg);
  return true;
}

void thread_body() {
  static const char* fn = "state_sql_exe_on_new_thread";
  setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), -4);
  log_verbosefx(fn, "     +++  Write Thread: Just started. Priority=%d.\n",
                getpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid))));
  int failures = 0;
  std::unique_lock<std::mutex> lk(g_w.mu);
  for (;;) {
    g_w.cv.wait(lk, [] { return g_w.stop || !g_w.queue.empty(); });
    if (g_w.stop) break;
    const Queued& front = g_w.queue.front();
    std::string text = front.replay ? front.e.guarded : front.e.text;
    int32_t addr = front.e.addr;
    g_w.attempting = true;
    lk.unlock();
    int32_t sqlcode = 0;
    std::string msg;
    int32_t rc = attempt(text, &sqlcode, &msg);
    lk.lock();
    g_w.attempting = false;
    g_w.done_cv.notify_all();
    if (rc == -5) break;
    if (rc == 0) {
      failures = 0;
      committed_locked(g_w.queue.front().seq);
      if (g_w.queue.empty()) g_w.us->gs->WriteThreadBusy = 0;
      log_verbosefx(fn, "     +++  Write Thread: Before p_vm->us->gs->NeedToDataAvailable++. Closing Thread...\n");
      g_w.us->gs->NeedToDataAvailable.fetch_add(1);
      log_verbosefx(fn, "     +++  Write Thread: After p_vm->us->gs->NeedToDataAvailable++. Closing Thread...\n");
      continue;
    }
    if (rc == -1 || rc == -4) {
      log_errorfx(fn, "Memory allocation error. This is serious. Exit now.\n");
      post_locked(addr, SQLITE_NOMEM, "Out of Memory", "Out of Memory in new thread.");
      break;
    }
    if (++failures < kAttempts) {
      lk.unlock();
      watchdog_poll();
      lk.lock();
      if (pause_or_stop(lk, kAttemptGapMs)) break;
      continue;
    }
    failures = 0;
    log_errorfx(fn, "     +++  Write Thread: Error occurred. Exiting thread now...\n");
    log_clockingfx(fn, "Failed to write emp clocking to DB %d\n", int(sqlcode));
    if (rc == -2)
      post_locked(addr, 0, "Busy Write Error", "SQL Data Busy Write Error in new thread");
    else
      post_locked(addr, 0, "Data Write Error", "SQL Data Write Error in new thread");
    // Refused for good: out of the line, the next entries go on at once.
    if (rc == -3 && refused_for_good(sqlcode) && set_aside_locked(sqlcode, msg)) {
      if (g_w.queue.empty()) g_w.us->gs->WriteThreadBusy = 0;
      continue;
    }
    // The entry stays first in line; the next try comes after a pause.
    if (pause_or_stop(lk, scaled(kRetryPauseMs))) break;
  }
  g_w.ended = true;
  g_w.done_cv.notify_all();
}

sqlite3* main_db(unitedstates_t* p_us) {
  return (p_us && p_us->gd && !p_us->gd->altdb) ? p_us->gd->db : nullptr;
}

// Queues p_q with its record in the store (under the lock); 0 durable,
// 1 in memory only.
int32_t enqueue_locked(Queued&& p_q) {
  static const char* fn = "clocking_writer_submit";
  persist_pending_locked();
  std::string rec = record_of(p_q);
  if (g_w.store_size + int64_t(rec.size()) > kStoreLimit) rewrite_store_locked();
  int32_t rc = 0;
  if (g_w.store_size + int64_t(rec.size()) > kStoreLimit) {
    log_errorfx(fn, "Pending store full: clocking of %s kept in memory only\n", p_q.e.en.c_str());
    rc = 1;
  } else if (!store_append_locked(rec, true)) {
    log_errorfx(fn, "Pending store: writing failed (%s): clocking of %s kept in memory only\n",
                g_w.fd < 0 ? "not open" : errno ? strerror(errno) : "no space left", p_q.e.en.c_str());
    rc = 1;
  }
  p_q.durable = rc == 0;
  g_w.queue.push_back(std::move(p_q));
  return rc;
}

void queue_notice_locked(const Queued& p_q, int32_t p_sqlcode, const std::string& p_msg) {
  vm_t* vm = (p_q.e.addr >= 1 && p_q.e.addr < STATE_DVM_SLOTS && g_w.us->dvm[p_q.e.addr]) ? g_w.us->dvm[p_q.e.addr]
                                                                                        : g_w.us->evm;
  // No employee on the row: a rule of the PC's against the employee would
  // refuse the notice too.
  std::string text = (p_q.e.en.empty() ? "Row" : "Clocking of " + p_q.e.en) + " set aside: " + p_msg;
  if (text.size() > STATE_TEXT_MAX) text.resize(STATE_TEXT_MAX);
  Queued n{g_w.next_seq++,
           clocking_writer_info_entry(STATE_CLOCKING_TYPE_INFO_CLOCKING_SET_ASIDE, "",
                                      vm ? vm->serial : 0, 0, 0, p_sqlcode, text.c_str(), 0, -1),
           false};
  enqueue_locked(std::move(n));
}

}  // namespace

clocking_entry clocking_writer_info_entry(int32_t p_type, const char* p_en, int32_t p_serial, int32_t p_crid,
                                          uint32_t p_card, int32_t p_dt1, const char* p_dt2, uint32_t p_fpq,
                                          int32_t p_addr) {
  int64_t local = 0, diff = 0;
  utils_get_localtime64(&local, &diff);
  long long utc = (long long)(local + diff);
  const char* en = p_en ? p_en : "";
  const char* dt2 = p_dt2 ? p_dt2 : "";
  char* values = sqlite3_mprintf("0, 0, %lld, %lld, %lld, '%q', %d, %d, %d, -1, 2, %u, '', 0, %d, '%q', %lld, %u",
                                 (long long)local, (long long)local, (long long)diff, en, p_type, p_serial, p_crid,
                                 p_card, p_dt1, dt2, utc, p_fpq);
  char* guard = sqlite3_mprintf(
      "not exists (select 1 from clocking where en = '%q' and t = %lld and ty = %d and ds = %d and r = %d and cn = %u "
      "and dt1 = %d and dt2 = '%q' and tstamp = %lld)",
      en, (long long)local, p_type, p_serial, p_crid, p_card, p_dt1, dt2, utc);
  const std::string insert =
      "insert into clocking (pc, pr, t, ot, gd, en, ty, ds, r, aid, stat, cn, scn, del, dt1, dt2, tstamp, fpq) ";
  clocking_entry e;
  if (values && guard) {
    e.text = "begin immediate; " + insert + "values (" + values + "); commit;";
    e.guarded = "begin immediate; " + insert + "select " + values + " where " + guard + "; commit;";
  }
  sqlite3_free(values);
  sqlite3_free(guard);
  e.en = en;
  e.addr = p_addr;
  return e;
}

void clocking_writer_set_time_scale(double p_scale) {
  if (p_scale > 0.0 && p_scale <= 1.0) g_scale = p_scale;
}

int32_t clocking_writer_start(unitedstates_t* p_us) {
  static const char* fn = "clocking_writer_start";
  std::unique_lock<std::mutex> lk(g_w.mu);
  if (g_w.us) return 0;
  g_w.us = p_us;
  g_w.db = main_db(p_us);
  g_w.stop = g_w.ended = g_w.posted = false;
  std::string data = read_file(root_path(CLOCKING_PENDING_FILE));
  uint64_t max_seq = 0;
  size_t readable = 0;
  g_w.queue = parse_store(data, &max_seq, &readable);
  // Set aside before a crash but not yet marked in the store: not again.
  uint64_t kept_max = 0;
  std::set<std::pair<uint64_t, std::string>> kept;
  // Record by record: a record torn by a crash must not hide the later ones.
  std::string kept_data = read_file(root_path(CLOCKING_REJECTED_FILE));
  for (size_t at = 0; at < kept_data.size();) {
    size_t next = kept_data.find("\nR1 ", at + 1);
    next = next == std::string::npos ? kept_data.size() : next + 1;
    for (const Queued& k : parse_store(kept_data.substr(at, next - at), &kept_max)) kept.insert({k.seq, k.e.text});
    at = next;
  }
  std::erase_if(g_w.queue, [&](const Queued& q) { return kept.count({q.seq, q.e.text}) != 0; });
  std::stable_sort(g_w.queue.begin(), g_w.queue.end(),
                   [](const Queued& a, const Queued& b) { return a.seq < b.seq; });
  g_w.next_seq = std::max(max_seq, kept_max) + 1;
  if (!g_w.queue.empty())
    log_errorfx(fn, "Pending store: %zu clocking(s) not yet committed, committing them first\n", g_w.queue.size());
  // A clean copy: no torn tail for new records to land behind.
  if (!data.empty() || g_w.fd < 0)
    if (!rewrite_store_locked()) open_in_place_locked(readable);
  if (!g_w.db) return 0;
  if (!g_w.queue.empty()) p_us->gs->WriteThreadBusy = 1;
  try {
    g_w.thread = std::thread(thread_body);
  } catch (...) {
    p_us->gs->WriteThreadBusy = 0;
    return -1;
  }
  g_w.running = true;
  return 0;
}

int32_t clocking_writer_submit(unitedstates_t* p_us, clocking_entry&& p_entry) {
  if (!g_w.us && clocking_writer_start(p_us) != 0) return -1;
  std::lock_guard<std::mutex> lk(g_w.mu);
  int32_t rc = enqueue_locked(Queued{g_w.next_seq++, std::move(p_entry), false});
  // Without a running thread the entry waits in the store for the restart.
  if (g_w.db && (!g_w.running || g_w.ended)) return -1;
  if (g_w.db) {
    p_us->gs->WriteThreadBusy = 1;
    g_w.cv.notify_all();
  }
  return rc;
}

int32_t clocking_writer_info(unitedstates_t* p_us, clocking_entry&& p_entry) {
  {
    std::lock_guard<std::mutex> lk(g_w.mu);
    // Nothing before it in line: one try that does not wait.
    std::string msg;
    if (g_w.queue.empty() && p_us->gd->db &&
        try_once(p_us->gd->db, p_entry.text, "sqlbits_add_info_clocking", &msg) == SQLITE_DONE)
      return 0;
  }
  return clocking_writer_submit(p_us, std::move(p_entry));
}

void clocking_writer_poll(unitedstates_t* p_us) {
  int32_t addr, code;
  const char *s, *l;
  {
    std::lock_guard<std::mutex> lk(g_w.mu);
    if (!g_w.posted) return;
    g_w.posted = false;
    addr = g_w.posted_addr;
    code = g_w.posted_sqlcode;
    s = g_w.posted_short;
    l = g_w.posted_long;
  }
  vm_t* vm = (addr >= 1 && addr < STATE_DVM_SLOTS && p_us->dvm[addr]) ? p_us->dvm[addr] : p_us->evm;
  sqlbits_handle_error(vm, "state_sql_exe_on_new_thread", STATE_DBERR_WRITE, code, s, l);
}

int32_t clocking_writer_stop(int32_t p_limit_ms) {
  static const char* fn = "clocking_writer_stop";
  std::unique_lock<std::mutex> lk(g_w.mu);
  if (!g_w.us) return 1;
  g_w.stop = true;
  g_w.cv.notify_all();
  bool ended = true;
  if (g_w.running) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(p_limit_ms < 0 ? 0 : p_limit_ms);
    while (!g_w.ended) {
      auto wake = std::chrono::steady_clock::now() + std::chrono::milliseconds(kKickMs);
      if (p_limit_ms >= 0 && wake > limit) wake = limit;
      g_w.done_cv.wait_until(lk, wake, [] { return g_w.ended; });
      if (g_w.ended) break;
      if (p_limit_ms >= 0 && std::chrono::steady_clock::now() >= limit) break;
      lk.unlock();
      watchdog_poll();
      lk.lock();
    }
    ended = g_w.ended;
    if (!ended) {
      // The hand-over replaces the process; the attempt dies with it and
      // the entry stays in the store.
      persist_pending_locked();
      g_w.thread.detach();
      return 0;
    }
    lk.unlock();
    g_w.thread.join();
    lk.lock();
  }
  // What is held in memory only gets its last chance to reach the store.
  persist_pending_locked();
  for (const Queued& q : g_w.queue)
    if (!q.durable) log_errorfx(fn, "Pending store: clocking %llu of %s lost at stop: not saved\n",
                                (unsigned long long)q.seq, q.e.en.c_str());
  g_w.us->gs->WriteThreadBusy = 0;
  if (g_w.fd >= 0) close(g_w.fd);
  g_w.fd = -1;
  g_w.queue.clear();
  g_w.running = false;
  g_w.us = nullptr;
  g_w.db = nullptr;
  return 1;
}
void clocking_writer_presence(const char* p_en, int32_t* p_cstat, int64_t* p_cstattime, int32_t* p_carea,
                              int64_t* p_careatime) {
  if (!p_en || !*p_en) return;
  std::lock_guard<std::mutex> lk(g_w.mu);
  for (const Queued& q : g_w.queue) {
    if (q.e.en != p_en) continue;
    if (q.e.status >= 0 && *p_cstattime <= q.e.status_time) {
      *p_cstat = q.e.status;
      *p_cstattime = q.e.status_time;
    }
    if (q.e.area != -1 && *p_careatime <= q.e.area_time) {
      *p_carea = q.e.area;
      *p_careatime = q.e.area_time;
    }
  }
}

int32_t clocking_writer_queued(void) {
  std::lock_guard<std::mutex> lk(g_w.mu);
  return int32_t(g_w.queue.size());
}
