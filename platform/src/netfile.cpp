/*
 * Reads whole text files, rewrites interface configuration lines in memory, and puts results in
 * place by renaming finished temporary files over their targets. The replace functions work on
 * text alone, so a caller reads, transforms and then writes. Paths go through root_path before
 * use, and a write has two phases: every temporary is complete before the first rename, so a
 * failure while preparing leaves all targets as they were.
 */
#include "platform/netfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/log.h"
#include "platform/pathroot.h"

namespace {

// Gives each attempt in this process, from whichever thread, its own number; the pid in the name
// separates processes.
std::atomic<unsigned> gTempSeq{0};

bool is_value_char(char c) { return (c >= '0' && c <= '9') || c == '.' || c == ','; }

// Calls p_fn(line) for every line (its end included) and joins the results.
template <typename Fn>
std::string map_lines(const std::string& p_text, Fn p_fn) {
  std::string out;
  out.reserve(p_text.size() + 64);
  size_t pos = 0;
  while (pos < p_text.size()) {
    size_t end = p_text.find('\n', pos);
    // A last line without '\n' runs to the end of the text: "a\nb" yields "a\n" and "b", and empty
    // text yields no call.
    size_t next = end == std::string::npos ? p_text.size() : end + 1;
    out += p_fn(p_text.substr(pos, next - pos));
    pos = next;
  }
  return out;
}

struct TempFile {
  std::string final_path;  // mapped
  std::string temp_path;   // mapped; empty once renamed or removed
};

// Writes p_text to a fresh temporary file beside the mapped path.
bool write_temp(const std::string& p_mapped, const std::string& p_text, TempFile* p_out) {
  mode_t mode = 0644;
  struct stat st;
  // A replaced file passes its permission bits on to the new one; 0644 applies when stat finds
  // nothing.
  if (stat(p_mapped.c_str(), &st) == 0) mode = st.st_mode & 07777;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = p_mapped + ".tmp." + std::to_string(getpid()) + "." +
                       std::to_string(gTempSeq.fetch_add(1));
    // O_EXCL refuses an existing file or link of that name, and 0600 keeps the content private
    // until fchmod sets the final mode.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      log_errorfx(__func__, "Cannot create %s: %s\n", temp.c_str(), std::strerror(errno));
      return false;
    }
    bool ok = true;
    size_t done = 0;
    while (ok && done < p_text.size()) {
      // write may take only part of the data, so done marks where the next call resumes.
      ssize_t n = write(fd, p_text.data() + done, p_text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += static_cast<size_t>(n);
    }
    if (ok && fchmod(fd, mode) != 0) ok = false;
    // The data must reach the disk before the rename; otherwise a crash could leave the target
    // name on an incomplete file.
    if (ok && fsync(fd) != 0) ok = false;
    // Runs after a failure too, so the descriptor is not leaked, and an error reported only at
    // close still counts.
    if (close(fd) != 0) ok = false;
    if (!ok) {
      log_errorfx(__func__, "Cannot write %s\n", temp.c_str());
      unlink(temp.c_str());
      return false;
    }
    p_out->final_path = p_mapped;
    p_out->temp_path = temp;
    return true;
  }
  log_errorfx(__func__, "No free temporary name beside %s\n", p_mapped.c_str());
  return false;
}

}  // namespace

// Returns 0 or -1; *p_text is assigned only after a complete read, so a failure leaves it
// untouched.
int netfile_read(const char* p_path, std::string* p_text) {
  if (!p_path || !p_text) return -1;
  std::string mapped = root_path(p_path);
  int fd = open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // A directory can be opened for reading as well, so the type is checked on the open descriptor.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  *p_text = std::move(text);
  return 0;
}

std::string netfile_replace_keyword(const std::string& p_text, const char* p_keyword,
                                    const char* p_value, int* p_count) {
  int count = 0;
  const std::string keyword = p_keyword ? p_keyword : "";
  const std::string value = p_value ? p_value : "";
  std::string out = map_lines(p_text, [&](const std::string& line) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (keyword.empty() || line.compare(i, keyword.size(), keyword) != 0) return line;
    i += keyword.size();
    // Requiring a space stops "address" from matching the start of a longer word.
    if (i >= line.size() || line[i] != ' ') return line;
    ++i;
    while (i < line.size() && is_value_char(line[i])) ++i;
    ++count;
    return "  " + keyword + " " + value + line.substr(i);
  });
  if (p_count) *p_count = count;
  return out;
}

std::string netfile_replace_method(const std::string& p_text, const char* p_ifname,
                                   const char* p_from, const char* p_to, int* p_count) {
  int count = 0;
  const std::string head = std::string("iface ") + (p_ifname ? p_ifname : "") + " inet " +
                           (p_from ? p_from : "");
  const std::string to_head = std::string("iface ") + (p_ifname ? p_ifname : "") + " inet " +
                              (p_to ? p_to : "");
  std::string out = map_lines(p_text, [&](const std::string& line) {
    // Matches only from the first column, so an indented line stays as it is.
    if (line.compare(0, head.size(), head) != 0) return line;
    ++count;
    return to_head + line.substr(head.size());
  });
  if (p_count) *p_count = count;
  return out;
}

int netfile_write_atomic(const char* p_path, const std::string& p_text) {
  if (!p_path) return -1;
  return netfile_write_set({{p_path, p_text}});
}

int netfile_write_set(const std::vector<std::pair<std::string, std::string>>& p_files) {
  std::vector<TempFile> temps;
  bool ok = true;
  for (const auto& [path, text] : p_files) {
    TempFile t;
    if (!write_temp(root_path(path), text, &t)) {
      ok = false;
      break;
    }
    temps.push_back(t);
  }
  if (!ok) {
    // No rename has happened yet, so removing the temporaries undoes everything.
    for (const TempFile& t : temps) unlink(t.temp_path.c_str());
    return -1;
  }
  int rc = 0;
  // A failed rename neither stops nor rolls back the others, so -1 from here can mean that some
  // targets were already replaced.
  for (const TempFile& t : temps) {
    if (rename(t.temp_path.c_str(), t.final_path.c_str()) != 0) {
      log_errorfx(__func__, "Cannot rename over %s: %s\n", t.final_path.c_str(),
                  std::strerror(errno));
      unlink(t.temp_path.c_str());
      rc = -1;
    }
  }
  return rc;
}

// Only the text is copied: an existing target keeps its own mode, not the source's.
int netfile_copy(const char* p_from, const char* p_to) {
  std::string text;
  if (netfile_read(p_from, &text) != 0) return -1;
  return netfile_write_atomic(p_to, text);
}
