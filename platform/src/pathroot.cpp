/*
 * Holds one process-wide root directory, read from ATTN_ROOT on first use or set by pathroot_set,
 * and prefixes it to absolute paths. An empty root turns the mapping off.
 */
#include "platform/pathroot.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {
std::mutex gRootMutex;
std::string* gRoot = nullptr;  // leaked on purpose: used from exit handlers

// Does not lock, so callers must hold gRootMutex.
std::string& root_string() {
  if (!gRoot) {
    const char* env = std::getenv("ATTN_ROOT");
    gRoot = new std::string(env ? env : "");
    while (gRoot->size() > 1 && gRoot->back() == '/') gRoot->pop_back();
  }
  return *gRoot;
}
}  // namespace

extern "C" const char* pathroot_get(void) {
  std::lock_guard<std::mutex> lock(gRootMutex);
  return root_string().c_str();
}

extern "C" void pathroot_set(const char* p_root) {
  std::lock_guard<std::mutex> lock(gRootMutex);
  // Creating the string first uses up the environment lookup, which then cannot override the value
  // set here.
  std::string& root = root_string();
  root = p_root ? p_root : "";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
}

extern "C" int pathroot_active(void) { return pathroot_get()[0] != '\0'; }

// With root "/t", "/etc/x" becomes "/t/etc/x" and "/t/etc" stays, but "/tmp" becomes "/t/tmp"
// because no '/' follows the matching prefix.
std::string root_path(std::string_view p_path) {
  std::string root = pathroot_get();
  if (root.empty() || p_path.empty() || p_path[0] != '/') return std::string(p_path);
  // Already mapped: do not nest the root twice.
  if (p_path.substr(0, root.size()) == root &&
      (p_path.size() == root.size() || p_path[root.size()] == '/'))
    return std::string(p_path);
  return root + std::string(p_path);
}

extern "C" int pathroot_map(const char* p_path, char* p_out, size_t p_outlen) {
  if (!p_out || p_outlen == 0) return -1;
  std::string mapped = root_path(p_path ? p_path : "");
  // The extra byte is the terminating NUL; a short buffer gets an empty string, not a truncated
  // path.
  if (mapped.size() + 1 > p_outlen) {
    p_out[0] = '\0';
    return -1;
  }
  std::memcpy(p_out, mapped.c_str(), mapped.size() + 1);
  return 0;
}
