/*
 * Commits employee clockings to SQLite on one background thread and keeps them in a store file
 * until then, so that what was pending when the process ended is run again at the next start.
 * clocking_writer_submit appends an entry to the store, syncs it and queues it; thread_body runs
 * the first entry's text and drops it from the queue once it is committed. The shared state sits
 * in g_w under its mutex, which is released while SQL runs. Failures are left in a single slot
 * that clocking_writer_poll reports from the main loop. Submitting starts the writer if needed,
 * and clocking_writer_stop ends it.
 */
#include "clocking_writer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "libvindle.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/watchdog.h"
#include "state_regs.h"

namespace {

// Store records, one after the other:
//   "C1 <seq> <addr> <status> <stime> <area> <atime> <lt> <lg> <le> <sum>\n" text guarded en "\n"
//   "D1 <seq>\n"   the entry of that number is committed
// A record cut short or with a wrong sum ends the readable part.
constexpr int64_t kStoreLimit = 64ll << 20;  // a busy week of clockings
// One round is ten tries, each with up to 25 s of waiting on a busy database and 20 ms between
// them; then a failure is posted and the thread rests for 30 s. The time scale shortens the 25 s
// and the 30 s, not the 20 ms.
constexpr int kAttempts = 10;
constexpr int kBusyBudgetMs = 25000;
constexpr int kRetryPauseMs = 30000;
constexpr int kAttemptGapMs = 20;
constexpr int kKickMs = 20000;

struct Queued {
  uint64_t seq;
  clocking_entry e;
  bool replay;  // a leftover: run the guarded text
};

struct Writer {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable done_cv;
  std::deque<Queued> queue;
  std::thread thread;
  bool running = false;
  bool stop = false;
  // Set when thread_body leaves its loop, be it told to stop or out of memory. running stays true
  // after that until the stop has joined the thread, so a live thread means running and not ended.
  bool ended = false;
  bool attempting = false;
  int fd = -1;
  int64_t store_size = 0;
  uint64_t next_seq = 1;
  unitedstates_t* us = nullptr;
  sqlite3* db = nullptr;
  // A failure posted for the main loop.
  bool posted = false;
  int32_t posted_addr = 0;
  int32_t posted_sqlcode = 0;
  // Both texts are string literals, which is why the poll may go on using the pointers after it
  // has given up the lock.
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
  // Rounds to the nearest millisecond but never down to 0: 30000 at a scale of 0.00001 is 0.3,
  // which rounds to 0 and is returned as 1.
  int v = int(p_ms * g_scale + 0.5);
  return v < 1 ? 1 : v;
}

// Hashes the three texts in the FNV-1a manner. The 0xFF mixed in after each one marks its end, so
// "ab", "c" and "a", "bc" give different sums. Any change here makes records already in a store
// fail their check.
uint64_t sum_of(const std::string& p_a, const std::string& p_b, const std::string& p_c) {
  uint64_t h = 1469598103934665603ull;
  for (const std::string* s : {&p_a, &p_b, &p_c}) {
    for (unsigned char c : *s) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xFF) * 1099511628211ull;
  }
  return h;
}

// The lengths in the head let the texts hold line breaks of their own. Lengths of 10, 12 and 2
// mean 24 bytes after the head line and then the closing line break. Ten numbers at full width
// stay below 200 characters, so head cannot overflow.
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
    // A signal is no failure, so the same bytes are tried again; a short write goes on from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Parses the store; the readable entries not yet committed, in order.
std::deque<Queued> parse_store(const std::string& p_data, uint64_t* p_max_seq) {
  static const char* fn = "clocking_writer_start";
  std::deque<Queued> out;
  size_t at = 0;
  while (at < p_data.size()) {
    size_t eol = p_data.find('\n', at);
    if (eol == std::string::npos) {
      log_errorfx(fn, "Pending store: torn record at byte %zu dropped\n", at);
      break;
    }
    std::string head = p_data.substr(at, eol - at);
    unsigned long long seq = 0, sum = 0;
    if (sscanf(head.c_str(), "D1 %llu", &seq) == 1 && head[0] == 'D') {
      // Takes back the entry that this line reports as committed: C1 1, C1 2, D1 1 leaves entry 2.
      // A number that is not in the list is passed over.
      for (auto it = out.begin(); it != out.end(); ++it)
        if (it->seq == seq) {
          out.erase(it);
          break;
        }
      // Committed numbers count too, so a new entry cannot get a number that is already in the
      // store.
      if (seq > *p_max_seq) *p_max_seq = seq;
      at = eol + 1;
      continue;
    }
    Queued q{};
    long long st = 0, at_ = 0;
    int addr = 0, status = 0, area = 0;
    size_t lt = 0, lg = 0, le = 0;
    // Ten fields must be read, and the lengths are bounded before they are added up below, so a
    // damaged head cannot make the sum wrap.
    if (sscanf(head.c_str(), "C1 %llu %d %d %lld %d %lld %zu %zu %zu %llu", &seq, &addr, &status, &st, &area, &at_,
               &lt, &lg, &le, &sum) != 10 ||
        lt > size_t(kStoreLimit) || lg > size_t(kStoreLimit) || le > size_t(kStoreLimit)) {
      log_errorfx(fn, "Pending store: unreadable record at byte %zu dropped with the rest\n", at);
      break;
    }
    size_t body = eol + 1;
    // The size is tested first, so the look at the closing line break stays inside the data.
    if (body + lt + lg + le + 1 > p_data.size() || p_data[body + lt + lg + le] != '\n') {
      log_errorfx(fn, "Pending store: torn record at byte %zu dropped\n", at);
      break;
    }
    q.seq = seq;
    // The process may have ended after the commit but before the store recorded it, so a leftover
    // may be in the database already; that is why its guarded text is run and not the plain one.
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
  return out;
}

// Rewrites the store to hold exactly the queue (under the lock).
bool rewrite_store_locked() {
  static const char* fn = "clocking_writer";
  std::string path = root_path(CLOCKING_PENDING_FILE);
  // The new content goes to a second file that is renamed over the store, so a failure on the way
  // leaves the old store whole.
  std::string tmp = path + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_errorfx(fn, "Pending store: cannot write %s (%s)\n", tmp.c_str(), strerror(errno));
    return false;
  }
  std::string all;
  for (const Queued& q : g_w.queue) all += record_of(q);
  // Synced before the rename, or a power cut could leave the store's name on a file whose data
  // never reached the disk.
  bool ok = write_all(fd, all) && fdatasync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    log_errorfx(fn, "Pending store: rewriting %s failed (%s)\n", path.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  // The old descriptor still refers to the replaced file, and records appended there would be
  // lost. If opening fails, fd is -1 and submit keeps entries in memory only.
  if (g_w.fd >= 0) close(g_w.fd);
  g_w.fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  g_w.store_size = int64_t(all.size());
  return g_w.fd >= 0;
}

// One attempt: 0 written, -1 no statement object, -2 busy past the budget,
// -3 another error (a constraint too: nothing of the text stays).
int32_t attempt(const std::string& p_text, int32_t* p_sqlcode) {
  static const char* fn = "state_sql_exec";
  // Copied through "%s" so that a percent sign in the text is not read as a format. If the copy
  // fails the result is -4, which the thread treats like -1.
  char* copy = sqlite3_mprintf("%s", p_text.c_str());
  if (!copy) {
    log_errorfx(fn, "Copying the sqlstr failed\n");
    *p_sqlcode = SQLITE_NOMEM;
    return -4;
  }
  vindle_object* o = nullptr;
  if (vindle_sql_init_with_exec(&o, g_w.db, &copy, fn, 1, scaled(kBusyBudgetMs) * 1000) != 0 || !o) {
    log_errorfx(fn, "     +++  Write Thread: Error. Out of Memory\n");
    if (o) vindle_sql_kill(&o);
    *p_sqlcode = SQLITE_NOMEM;
    return -1;
  }
  log_verbosefx(fn, "     +++  Write Thread: Before Insert and/or Update\n");
  vindle_sql(o);
  // Read before vindle_sql_kill below, which does away with the object. SQLITE_DONE alone counts
  // as written.
  int32_t rc = o->result;
  *p_sqlcode = rc;
  int32_t out = 0;
  if (rc == SQLITE_DONE) {
    log_verbosefx(fn, "     +++  Write Thread: SQLITE_DONE (Okay)\n");
    log_verbosefx(fn, "     +++  Write Thread: After Insert & Update.\n");
  } else if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    log_errorfx(fn, "     +++  Write Thread: Error SQLITE_BUSY/LOCKED Timeout (Not cool)... %s\n", p_text.c_str());
    out = -2;
  } else {
    log_errorfx(fn, "     +++  Write Thread: SQL Error occurred (%d). Exiting thread... %s\n", int(rc),
                p_text.c_str());
    out = -3;
  }
  vindle_sql_kill(&o);
  return out;
}

// There is one slot: a failure not yet collected is overwritten by a newer one. The caller holds
// the lock.
void post_locked(int32_t p_addr, int32_t p_sqlcode, const char* p_short, const char* p_long) {
  g_w.posted = true;
  g_w.posted_addr = p_addr;
  g_w.posted_sqlcode = p_sqlcode;
  g_w.posted_short = p_short;
  g_w.posted_long = p_long;
}

void committed_locked(const Queued& p_q) {
  g_w.queue.pop_front();
  if (g_w.fd >= 0) {
    // Since the descriptor was opened with O_APPEND, the next record after the truncation lands at
    // the start of the file. Nothing is synced here: if this change is lost, the entry is replayed
    // by its guarded text.
    if (g_w.queue.empty()) {
      // Nothing left to replay: the store starts over empty.
      if (ftruncate(g_w.fd, 0) == 0) g_w.store_size = 0;
    } else {
      char line[40];
      int n = snprintf(line, sizeof line, "D1 %llu\n", (unsigned long long)p_q.seq);
      if (write_all(g_w.fd, std::string(line, size_t(n)))) g_w.store_size += n;
    }
  }
}

// Sleeps up to p_ms unless the writer is told to stop; true when stopped.
bool pause_or_stop(std::unique_lock<std::mutex>& p_lk, int p_ms) {
  // The condition looks at stop alone, so the wake-up sent by a new submission does not shorten
  // the pause. A stop that is already set returns true at once.
  return g_w.cv.wait_for(p_lk, std::chrono::milliseconds(p_ms), [] { return g_w.stop; });
}

void thread_body() {
  static const char* fn = "state_sql_exe_on_new_thread";
  // On Linux this call with a thread id changes that thread alone. The result is not checked, so
  // without the right to raise priority the thread runs on as it is.
  setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), -4);
  log_verbosefx(fn, "     +++  Write Thread: Just started. Priority=%d.\n",
                getpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid))));
  int failures = 0;
  std::unique_lock<std::mutex> lk(g_w.mu);
  for (;;) {
    g_w.cv.wait(lk, [] { return g_w.stop || !g_w.queue.empty(); });
    // A stop goes before pending work; the stored entries are run at the next start.
    if (g_w.stop) break;
    const Queued& front = g_w.queue.front();
    std::string text = front.replay ? front.e.guarded : front.e.text;
    int32_t addr = front.e.addr;
    g_w.attempting = true;
    // An attempt may take 25 s, and submissions must not wait that long. The entry stays first in
    // line meanwhile, since others are added at the back, so clocking_writer_presence still counts
    // it.
    lk.unlock();
    int32_t sqlcode = 0;
    int32_t rc = attempt(text, &sqlcode);
    lk.lock();
    g_w.attempting = false;
    g_w.done_cv.notify_all();
    if (rc == 0) {
      failures = 0;
      committed_locked(g_w.queue.front());
      if (g_w.queue.empty()) g_w.us->gs->WriteThreadBusy = 0;
      log_verbosefx(fn, "     +++  Write Thread: Before p_vm->us->gs->NeedToDataAvailable++. Closing Thread...\n");
      g_w.us->gs->NeedToDataAvailable.fetch_add(1);
      log_verbosefx(fn, "     +++  Write Thread: After p_vm->us->gs->NeedToDataAvailable++. Closing Thread...\n");
      continue;
    }
    // Out of memory ends the thread for good. The entry keeps its place in the queue, and later
    // submissions see ended and return -1.
    if (rc == -1 || rc == -4) {
      log_errorfx(fn, "Memory allocation error. This is serious. Exit now.\n");
      post_locked(addr, SQLITE_NOMEM, "Out of Memory", "Out of Memory in new thread.");
      break;
    }
    // Failures 1 to 9 try again after the short gap; the tenth goes on to the report below. The
    // watchdog is served without the lock held.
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
    // The entry stays first in line; the next try comes after a pause.
    if (pause_or_stop(lk, scaled(kRetryPauseMs))) break;
  }
  g_w.ended = true;
  g_w.done_cv.notify_all();
}

// With altdb set there is no database to write to: the start then leaves out the thread, and
// entries are just stored and queued.
sqlite3* main_db(unitedstates_t* p_us) {
  return (p_us && p_us->gd && !p_us->gd->altdb) ? p_us->gd->db : nullptr;
}

}  // namespace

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
  std::string path = root_path(CLOCKING_PENDING_FILE);
  std::string data;
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    char buf[65536];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0) data.append(buf, size_t(n));
    close(in);
  }
  uint64_t max_seq = 0;
  g_w.queue = parse_store(data, &max_seq);
  g_w.next_seq = max_seq + 1;
  if (!g_w.queue.empty())
    log_errorfx(fn, "Pending store: %zu clocking(s) not yet committed, committing them first\n", g_w.queue.size());
  // A clean copy: no torn tail for new records to land behind.
  if (!data.empty() || g_w.fd < 0) rewrite_store_locked();
  if (!g_w.db) return 0;
  if (!g_w.queue.empty()) p_us->gs->WriteThreadBusy = 1;
  try {
    // The lock is held here, so the new thread waits at its own lock until the start has set
    // running and returned.
    g_w.thread = std::thread(thread_body);
  } catch (...) {
    p_us->gs->WriteThreadBusy = 0;
    return -1;
  }
  g_w.running = true;
  return 0;
}

// Returns 0 when the entry is stored and queued, 1 when it is queued but in memory only, and -1
// when no thread is there to write it.
int32_t clocking_writer_submit(unitedstates_t* p_us, clocking_entry&& p_entry) {
  static const char* fn = "clocking_writer_submit";
  if (!g_w.us && clocking_writer_start(p_us) != 0) return -1;
  std::lock_guard<std::mutex> lk(g_w.mu);
  Queued q{g_w.next_seq++, std::move(p_entry), false};
  std::string rec = record_of(q);
  int32_t rc = 0;
  // Rewriting drops committed records and so may make room; the size is tested again right after.
  if (g_w.store_size + int64_t(rec.size()) > kStoreLimit) rewrite_store_locked();
  if (g_w.fd < 0 || g_w.store_size + int64_t(rec.size()) > kStoreLimit) {
    log_errorfx(fn, "Pending store full or not open: clocking of %s kept in memory only\n", q.e.en.c_str());
    rc = 1;
  } else if (!write_all(g_w.fd, rec) || fdatasync(g_w.fd) != 0) {
    log_errorfx(fn, "Pending store: writing failed (%s): clocking of %s kept in memory only\n", strerror(errno),
                q.e.en.c_str());
    rc = 1;
  } else {
    g_w.store_size += int64_t(rec.size());
  }
  g_w.queue.push_back(std::move(q));
  // Without a running thread the entry waits in the store for the restart.
  if (g_w.db && (!g_w.running || g_w.ended)) return -1;
  if (g_w.db) {
    p_us->gs->WriteThreadBusy = 1;
    g_w.cv.notify_all();
  }
  return rc;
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
  // The slot was copied and the lock released before this point, so a slow error handler does not
  // hold up the writer. An address out of range or without a board is reported on evm.
  vm_t* vm = (addr >= 1 && addr < STATE_DVM_SLOTS && p_us->dvm[addr]) ? p_us->dvm[addr] : p_us->evm;
  sqlbits_handle_error(vm, "state_sql_exe_on_new_thread", STATE_DBERR_WRITE, code, s, l);
}

// Returns 1 when the writer is stopped or was not started, and 0 when the limit ran out with an
// attempt still going. A negative limit waits as long as it takes.
int32_t clocking_writer_stop(int32_t p_limit_ms) {
  std::unique_lock<std::mutex> lk(g_w.mu);
  if (!g_w.us) return 1;
  g_w.stop = true;
  g_w.cv.notify_all();
  bool ended = true;
  if (g_w.running) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(p_limit_ms < 0 ? 0 : p_limit_ms);
    while (!g_w.ended) {
      // Wakes at least every 20 s to serve the watchdog: with a limit of 50 s that is at 20, 40
      // and 50 s.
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
      g_w.thread.detach();
      return 0;
    }
    lk.unlock();
    g_w.thread.join();
    lk.lock();
  }
  g_w.us->gs->WriteThreadBusy = 0;
  if (g_w.fd >= 0) close(g_w.fd);
  g_w.fd = -1;
  g_w.queue.clear();
  g_w.running = false;
  // Without this the next start would return early as already done.
  g_w.us = nullptr;
  g_w.db = nullptr;
  return 1;
}

// Lays the queued entries over values read from the database, so a clocking shows before it is
// committed. The four values must be filled in by the caller, since their times decide what is
// replaced.
void clocking_writer_presence(const char* p_en, int32_t* p_cstat, int64_t* p_cstattime, int32_t* p_carea,
                              int64_t* p_careatime) {
  if (!p_en || !*p_en) return;
  std::lock_guard<std::mutex> lk(g_w.mu);
  for (const Queued& q : g_w.queue) {
    if (q.e.en != p_en) continue;
    // Equal times count as newer, so of two entries with the same time the one queued later wins:
    // a value from time 100 gives way to an entry at 100, not to one at 90. A negative status, or
    // an area of -1 below, changes nothing.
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
  // Includes the entry being attempted, which leaves the queue only after its commit.
  return int32_t(g_w.queue.size());
}
