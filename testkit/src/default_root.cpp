// Compiled into every test program: a test that forgets its TempRoot still
// runs under a scratch root, so it can never log into, signal from, set the
// clock of, or run machine-changing commands on the real machine.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::string gScratch;

void remove_scratch() {
  std::error_code ec;
  if (!gScratch.empty()) std::filesystem::remove_all(gScratch, ec);
}

struct DefaultRoot {
  DefaultRoot() {
    const char* root = getenv("ATTN_ROOT");
    if (root && *root) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "attn-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    gScratch = tmpl;
    setenv("ATTN_ROOT", gScratch.c_str(), 1);
    atexit(remove_scratch);
  }
} gDefaultRoot;

}  // namespace
