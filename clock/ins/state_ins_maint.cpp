#include "state_ins_maint.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "utils_power.h"
#include "common.h"
#include "libvindle.h"
#include "opcodes.h"
#include "peer.h"
#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/runner.h"
#include "platform/signals.h"
#include "platform/timebase.h"
#include "platform/watchdog.h"
#include "schedule.h"
#include "sqlbits_retention.h"
#include "sqlbits_settings.h"
#include "state_interp.h"
#include "state_regs.h"

namespace {

const char kStick[] = "/mnt/1";
const char kDatabase[] = "/var/local/data/varnclock.db";
const char kMountScript[] = "/usr/local/bin/mount_usb";
const off_t kImportLimit = 8 * 1024 * 1024;  // read whole; well below the memory limit

// The one peer list of the program and its cursor, shared by every machine.
peer_t* gPeers = nullptr;
peer_t* gPeerCursor = nullptr;

void free_peers() {
  while (gPeers) {
    peer_t* next = gPeers->next;
    free(gPeers);
    gPeers = next;
  }
  gPeerCursor = nullptr;
}

void peer_age(int32_t p_lastcomm, char* p_out, size_t p_size) {
  if (p_lastcomm == 0) {
    snprintf(p_out, p_size, "-");
    return;
  }
  // A contact in the future wraps to a very large age, as it always has.
  uint32_t age = uint32_t(timebase_now()) - uint32_t(p_lastcomm);
  if (age < 60)
    snprintf(p_out, p_size, "%2ds ago", int(age));
  else if (age < 3600)
    snprintf(p_out, p_size, "%2dm ago", int(age / 60));
  else
    snprintf(p_out, p_size, "%2dh ago", int(age / 3600));
}

void long_operation() { watchdog_send_signal(MYSIG_LONG_OPERATION); }

int run_quiet(const std::vector<std::string>& p_argv, std::string* p_out = nullptr) {
  return runner_exit_code(runner_exec_vector(p_argv, p_out));
}

// The stick counts as mounted only when a mount line names its exact
// mount point ("/mnt/10" is another place).
bool stick_mounted(const std::string& p_point) {
  std::string out;
  if (run_quiet({"mount"}, &out) != 0) return false;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    size_t on = line.find(" on ");
    if (on == std::string::npos) continue;
    size_t begin = on + 4;
    size_t stop = line.find(' ', begin);
    if (line.substr(begin, stop == std::string::npos ? std::string::npos : stop - begin) == p_point)
      return true;
  }
  return false;
}

// An empty file when none is there; a link is left alone.
void touch(const std::string& p_path) {
  int fd = open(p_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd >= 0) close(fd);
}

// The import file's text; false when it is no regular file or too large.
bool read_import(const std::string& p_path, std::string* p_text) {
  int fd = open(p_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    log_errorfx("state_ins_usbie", "USB Import: the import file cannot be opened\n");
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kImportLimit) {
    log_errorfx("state_ins_usbie", "USB Import: the import file is no regular file or too large\n");
    close(fd);
    return false;
  }
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) p_text->append(buf, size_t(n));
  close(fd);
  return n == 0;
}

int import_authorizer(void*, int p_action, const char* p_arg1, const char* p_arg2, const char*,
                      const char*) {
  // VACUUM attaches its scratch database under a literal empty name; a
  // computed name comes without text and could be any file.
  if (p_action == SQLITE_ATTACH && (!p_arg1 || p_arg1[0])) return SQLITE_DENY;
  if (p_action == SQLITE_DETACH) return SQLITE_DENY;
  if (p_action == SQLITE_FUNCTION && p_arg2 && strcasecmp(p_arg2, "load_extension") == 0)
    return SQLITE_DENY;
  return SQLITE_OK;
}

// Upper-cased words of a statement (comments and quoted parts skipped well
// enough for the check below: a refused word inside a literal only refuses).
std::vector<std::string> words(const std::string& p_sql) {
  std::vector<std::string> out;
  std::string w;
  for (char c : p_sql) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      w += char(std::toupper(static_cast<unsigned char>(c)));
    } else if (!w.empty()) {
      out.push_back(w);
      w.clear();
    }
  }
  if (!w.empty()) out.push_back(w);
  return out;
}

// A copy of the database into another file is refused.
bool vacuum_into(const std::string& p_sql) {
  std::vector<std::string> w = words(p_sql);
  if (w.empty() || w[0] != "VACUUM") return false;
  for (const auto& x : w)
    if (x == "INTO") return true;
  return false;
}

// Just past the statement that begins at p_at: its first ';' that SQLite's
// own tokenizer calls the end of a statement, else the end of the text.
const char* statement_end(const char* p_at) {
  std::string prefix;
  for (const char* p = p_at; *p; ++p) {
    if (*p != ';') continue;
    prefix.assign(p_at, size_t(p + 1 - p_at));
    if (sqlite3_complete(prefix.c_str())) return p + 1;
  }
  return p_at + strlen(p_at);
}

bool blank(const std::string& p_text) {
  for (char c : p_text)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

namespace {

// Busy and locked answers are waited out with a growing pause (100 ms,
// 200 ms, ...) while the pauses stay within the budget.
const int64_t kBusyBudgetUs = 25000000;

bool busy(int p_rc) { return p_rc == SQLITE_BUSY || p_rc == SQLITE_LOCKED; }

bool pause_for_busy(int* p_round, int64_t* p_slept_us) {
  int64_t next = int64_t(++*p_round) * 100000;
  if (*p_slept_us + next > kBusyBudgetUs) return false;
  *p_slept_us += next;
  watchdog_poll();
  usleep(useconds_t(next));
  return true;
}

// Runs the statements of one complete piece of text; the SQL itself is
// never logged (it may carry secrets).  Returns the statements that failed.
int run_piece(sqlite3* p_db, const std::string& p_sql, int* p_number) {
  int failed = 0;
  const char* at = p_sql.c_str();
  while (*at) {
    sqlite3_stmt* st = nullptr;
    const char* tail = at;
    int round = 0;
    int64_t slept = 0;
    int rc;
    while (busy(rc = sqlite3_prepare_v2(p_db, at, -1, &st, &tail)) && pause_for_busy(&round, &slept)) {
    }
    if (rc == SQLITE_OK && !st) break;  // only blanks or comments left
    // After a failed prepare the tail can point inside the statement: none
    // of its pieces may run on their own.
    if (rc != SQLITE_OK) tail = statement_end(at);
    ++*p_number;
    if (rc == SQLITE_OK && vacuum_into(std::string(at, size_t(tail - at)))) {
      log_errorfx("state_ins_usbie", "USB Import: statement %d refused (copy into a file)\n",
                  *p_number);
      sqlite3_finalize(st);
      ++failed;
      at = tail;
      continue;
    }
    if (rc == SQLITE_OK) {
      round = 0, slept = 0;
      for (;;) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) continue;
        if (busy(rc) && pause_for_busy(&round, &slept)) {
          sqlite3_reset(st);
          continue;
        }
        break;
      }
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) {
      log_errorfx("state_ins_usbie", "USB Import: statement %d failed (%d): %s\n", *p_number, rc,
                  sqlite3_errmsg(p_db));
      ++failed;
    }
    sqlite3_finalize(st);
    if (!tail || tail == at) break;
    at = tail;
  }
  return failed;
}

}  // namespace

extern "C" int state_usb_import_sql(sqlite3* p_db, const char* p_text) {
  if (!p_db || !p_text) return 0;
  int failed = 0, number = 0, lineno = 0;
  std::string statement;
  // The terminal's connection is shared with the clocking write thread.
  pthread_mutex_lock(&gVindleMutex);
  sqlite3_set_authorizer(p_db, import_authorizer, nullptr);
  const char* p = p_text;
  while (*p) {
    const char* end = strchr(p, '\n');
    std::string line = end ? std::string(p, size_t(end - p + 1)) : std::string(p);
    p = end ? end + 1 : p + line.size();
    ++lineno;
    size_t first = line.find_first_not_of(" \t\r");
    if (blank(statement) && first != std::string::npos && line[first] == '.') {
      log_errorfx("state_ins_usbie", "USB Import: line %d is a shell command; skipped\n", lineno);
      statement.clear();
      continue;
    }
    statement += line;
    if (!blank(statement) && sqlite3_complete(statement.c_str())) {
      watchdog_poll();
      failed += run_piece(p_db, statement, &number);
      statement.clear();
    }
  }
  if (!blank(statement)) failed += run_piece(p_db, statement, &number);
  sqlite3_set_authorizer(p_db, nullptr, nullptr);
  pthread_mutex_unlock(&gVindleMutex);
  log_debugfx("state_ins_usbie", "USB Import: %d statements, %d failed or refused\n", number,
              failed);
  return failed;
}

extern "C" int state_usb_backup_to(sqlite3* p_src, const char* p_path) {
  if (!p_src || !p_path) return -1;
  std::string temp = std::string(p_path) + ".part";
  unlink(temp.c_str());
  sqlite3* dst = nullptr;
  int rc = sqlite3_open_v2(temp.c_str(), &dst,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc == SQLITE_OK) {
    pthread_mutex_lock(&gVindleMutex);
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", p_src, "main");
    if (!b) {
      rc = sqlite3_errcode(dst);
    } else {
      for (int tries = 0; tries < 250; ++tries) {
        rc = sqlite3_backup_step(b, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        watchdog_poll();
        usleep(100000);
      }
      int fin = sqlite3_backup_finish(b);
      if (rc == SQLITE_DONE) rc = fin;
    }
    pthread_mutex_unlock(&gVindleMutex);
  }
  if (dst) sqlite3_close(dst);
  // rename replaces a link at the target itself.
  if (rc == SQLITE_OK && rename(temp.c_str(), p_path) == 0) return 0;
  log_errorfx("state_usb_backup_to", "Database copy failed (%d)\n", rc);
  unlink(temp.c_str());
  return -1;
}

extern "C" int32_t state_ins_diskspace(vm_t* p_vm) {
  STATE_VLOG("[%d] Run: DISKSPACE() vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
  p_vm->ip += 1;
  schedule_check_disk_space(p_vm);
  return 0;
}

extern "C" int32_t state_ins_peerlist(vm_t* p_vm) {
  int32_t action = opcode_read_s32(p_vm->code + p_vm->ip + 1);
  STATE_VLOG("[%d] Run: MCR PEER LIST() vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
  p_vm->ip += 5;
  if (action == 0) {
    free_peers();
    sqlbits_cache_peers(p_vm->us->gd->db, &gPeers);
    gPeerCursor = gPeers;
  } else if (action == 1) {
    if (!gPeerCursor) {
      free_peers();
      p_vm->xreg->jx = 0;
      return 0;
    }
    p_vm->xreg->jx = gPeerCursor->serial;
    snprintf(p_vm->reg->se, sizeof p_vm->reg->se, "%s", gPeerCursor->ip);
    peer_age(gPeerCursor->lastcomm, p_vm->reg->sf, sizeof p_vm->reg->sf);
    gPeerCursor = gPeerCursor->next;
  } else if (action == 2) {
    free_peers();
    p_vm->xreg->jx = 0;
  }
  return 0;
}

extern "C" int32_t state_ins_reboot(vm_t* p_vm) {
  int32_t flag = (int8_t)p_vm->code[p_vm->ip + 1];
  STATE_VLOG("Running Reboot (%d) in dvm[%d]\n", (int)flag, (int)p_vm->addr);
  p_vm->ip += 2;
  if (flag == 0) return 0;
  // Only restart and shutdown are requests the main loop can act on.
  if ((flag & 3) == 0) {
    log_errorfx(__func__, "Reboot flag %d asks for neither restart nor shutdown; ignored\n",
                (int)flag);
    return 0;
  }
  utils_reboot_pic(p_vm, 0);
  p_vm->us->gs->Reboot = p_vm->us->gs->Reboot | (flag & 3);
  return 0;
}

extern "C" int32_t state_ins_dbf5(vm_t* p_vm) {
  STATE_VLOG("[%d] Run: DBF5() vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
  p_vm->ip += 1;
  utils_refresh_database();
  return 0;
}

extern "C" int32_t state_ins_usbie(vm_t* p_vm) {
  STATE_VLOG("[%d] Run: USBIE() vm[%d]\n", (int)p_vm->ip, (int)p_vm->addr);
  p_vm->ip += 1;
  state_ins_seterr(p_vm, STATE_ERROR_NONE);
  globaldata_t* gd = p_vm->us->gd;
  const std::string stick = root_path(kStick);
  const std::string serial = std::to_string(gd->SerialNumber);
  const std::string bak = stick + "/clock" + serial + ".db.bak";
  const std::string sql = stick + "/clock" + serial + ".sql";
  const std::string done = sql + ".done";
  int32_t err = STATE_ERROR_NONE;
  auto fail = [&](int32_t p_code, const char* p_text) {
    log_errorfx("state_ins_usbie", "%s", p_text);
    err = p_code;
  };

  run_quiet({"umount", stick});
  if (run_quiet({root_path(kMountScript)}) != 0) {
    fail(STATE_ERROR_USB_MOUNT, "Error. Could not mount USB drive\n");
  } else if (!stick_mounted(stick)) {
    fail(STATE_ERROR_USB_MOUNT, "Error. USB drive does not appear to be mounted.\n");
  } else {
    // Without the terminal's connection the file itself is the source.
    sqlite3* src = gd->db;
    sqlite3* own = nullptr;
    if (!src && sqlite3_open_v2(root_path(kDatabase).c_str(), &own, SQLITE_OPEN_READONLY,
                                nullptr) == SQLITE_OK)
      src = own;
    long_operation();
    if (state_usb_backup_to(src, bak.c_str()) != 0) {
      fail(STATE_ERROR_USB_COPY, "Error could not export database to USB drive\n");
    } else {
      touch(sql);
      std::string text;
      long_operation();
      if (read_import(sql, &text) && gd->db && !gd->altdb) state_usb_import_sql(gd->db, text.c_str());
      unlink(done.c_str());
      if (rename(sql.c_str(), done.c_str()) != 0) {
        fail(STATE_ERROR_USB_IMPORT_RENAME,
             "Warning could move /mnt/1/import.sql to /mnt/1/import.sql.done (USB Import)\n");
        if (unlink(sql.c_str()) != 0)
          fail(STATE_ERROR_USB_IMPORT_REMOVE,
               "Error could not delete /mnt/1/import.sql (USB Import)\n");
      }
      touch(sql);
      long_operation();
      if (state_usb_backup_to(src, (stick + "/clock.db").c_str()) != 0)
        fail(STATE_ERROR_USB_COPY, "Error could not export database to USB drive (clock.db)\n");
      long_operation();
      if (state_usb_backup_to(src, (stick + "/clock" + serial + ".db").c_str()) != 0)
        fail(STATE_ERROR_USB_COPY,
             "Error could not export database to USB drive (clock<serial>.db)\n");
    }
    if (own) sqlite3_close(own);
    run_quiet({"umount", stick});
  }
  if (err != STATE_ERROR_NONE) state_ins_seterr(p_vm, err);
  utils_refresh_database();
  return 0;
}

// Old rows go a batch per pass: the machine waits on the instruction
// until none is left.
extern "C" int32_t state_ins_truncc(vm_t* p_vm) {
  bool start = p_vm->reg->_wait == 0;
  if (start) STATE_VLOG("[%d] Run: TRUNCC \n", (int)p_vm->ip + 1);
  if (utils_truncate_step(p_vm, start ? 1 : 0)) {
    p_vm->reg->_wait = 1;
    return 0;
  }
  p_vm->reg->_wait = 0;
  p_vm->ip += 1;
  return 0;
}

extern "C" void state_ins_maint_register(void) {
  state_register_handler(OP_DISKSPACE, state_ins_diskspace);
  state_register_handler(OP_MCR_PEER_LIST, state_ins_peerlist);
  state_register_handler(OP_REBOOT, state_ins_reboot);
  state_register_handler(OP_DBF5, state_ins_dbf5);
  state_register_handler(OP_USBIE, state_ins_usbie);
  state_register_handler(OP_TRUNCC, state_ins_truncc);
}
