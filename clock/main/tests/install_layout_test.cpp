// `cmake --install` into a scratch DESTDIR: the staged tree holds every
// deliverable and nothing of the tests, its programs find the staged
// libraries by themselves, the headers and pkg-config files build a program,
// and the staged terminal runs.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "e2e_rig.h"
#include "testkit/testkit.h"

namespace fs = std::filesystem;

namespace {

// Linux's /proc/self/exe link gives the running test's own path, and two parent_path() steps turn
// <build>/bin/<test> into <build>, so the result does not depend on the working directory. A
// failed readlink gives an empty string.
std::string build_dir() {
  char buf[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return fs::path(std::string(buf, n > 0 ? size_t(n) : 0)).parent_path().parent_path().string();
}

// Output and exit status of a shell line run by the test harness itself.
int run(const std::string& p_cmd, std::string* p_out = nullptr) {
  // The redirection sends stderr into the same pipe, so a failing command's message lands in p_out
  // and can be printed by the assertion.
  FILE* f = popen((p_cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // The pipe is read to its end before pclose() waits for the child; a child with much output
  // would otherwise block on a full pipe.
  int status = pclose(f);
  if (p_out) *p_out = out;
  // A command killed by a signal gives -1, which no exit status can equal, so callers can simply
  // compare with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// mkdtemp() replaces the X characters inside t's own buffer, so t already holds the final name
// when it is returned. The result is empty on failure, and the caller removes the directory.
std::string make_temp_dir(const char* p_tag) {
  std::string t = (fs::temp_directory_path() / (std::string(p_tag) + "-XXXXXX")).string();
  return mkdtemp(t.data()) ? t : std::string();
}

bool built_with_sanitizers() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

// One staged install serves the whole suite, because installing again for each test would be slow.
// The tests therefore only read below stage_ and put their own files in other scratch directories.
class InstallLayout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stage_ = new std::string(make_temp_dir("attn-stage"));
    std::string out;
    // DESTDIR is put in front of the prefix, so the files land in <stage>/usr/local while the
    // install still believes its prefix is /usr/local. prefix() must name the same folder.
    int rc = run("DESTDIR='" + *stage_ + "' cmake --install '" + build_dir() + "' --prefix /usr/local", &out);
    ASSERT_EQ(rc, 0) << out;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code form does not throw for a file system error, so a leftover file cannot turn
    // the teardown into a failure.
    fs::remove_all(*stage_, ec);
    delete stage_;
  }
  static std::string prefix() { return *stage_ + "/usr/local"; }
  static std::string* stage_;
};
std::string* InstallLayout::stage_ = nullptr;

TEST_F(InstallLayout, HoldsTheDeliverablesAndNothingOfTheTests) {
  // Programs and libraries of this tree; the folder list grows with the project.
  for (const char* p : {"clock", "stavlo", "tulvar", "trovik", "dremlo", "nelvo", "moskel", "wendrik"})
    if (fs::exists(build_dir() + "/bin/" + p)) {
      // A program that this tree did not build is passed over, so a partial build still passes;
      // clock is demanded without that condition below.
      EXPECT_TRUE(fs::exists(prefix() + "/bin/" + p)) << p;
    }
  EXPECT_TRUE(fs::exists(prefix() + "/bin/clock"));
  EXPECT_TRUE(fs::exists(prefix() + "/bin/english.lang"));
  EXPECT_TRUE(fs::exists(prefix() + "/bin/english-job.lang"));
  EXPECT_TRUE(fs::exists(prefix() + "/share/attn/schema.sql"));
  for (const char* l : {"vindle", "brasko", "plosk", "quelt", "tarrow", "melk"}) {
    if (!fs::exists(build_dir() + "/lib/lib" + std::string(l) + ".so")) continue;
    std::string so = prefix() + "/lib/lib" + l + ".so.3";
    EXPECT_TRUE(fs::exists(so)) << so;
    EXPECT_TRUE(fs::exists(prefix() + "/lib/pkgconfig/lib" + std::string(l) + ".pc")) << l;
    EXPECT_TRUE(fs::exists(prefix() + "/include/lib" + std::string(l) + ".h")) << l;
    std::string out;
    run("readelf -d '" + so + "'", &out);
    // The search text copies the column spacing of readelf's output. The exit status of readelf is
    // not looked at, since a missing tool or library leaves no such line and fails here anyway.
    EXPECT_NE(out.find("(SONAME)             Library soname: [lib" + std::string(l) + ".so.3]"),
              std::string::npos) << out;
  }
  // Nothing but deliverables and word files in bin/.
  std::set<std::string> allowed{"clock", "stavlo", "tulvar", "trovik", "dremlo", "nelvo", "moskel", "wendrik"};
  for (const auto& e : fs::directory_iterator(prefix() + "/bin")) {
    std::string name = e.path().filename();
    // The size test keeps substr() from starting before the string: "english.lang" has 12
    // characters, so the last five start at 7.
    if (name.size() > 5 && name.substr(name.size() - 5) == ".lang") continue;
    EXPECT_TRUE(allowed.count(name)) << "not a deliverable: " << name;
  }
  // The walk yields entries below the stage but not the stage directory itself, and filename()
  // drops the leading path, so the temporary directory's random name cannot cause a match.
  for (const auto& e : fs::recursive_directory_iterator(*stage_)) {
    std::string name = e.path().filename();
    // This is a plain substring search, so a deliverable with a name such as "latest" would fail
    // too.
    EXPECT_EQ(name.find("test"), std::string::npos) << e.path();
    EXPECT_EQ(name.find("sim"), std::string::npos) << e.path();
    EXPECT_EQ(name.find("bench"), std::string::npos) << e.path();
    EXPECT_EQ(name.find("fuzz"), std::string::npos) << e.path();
  }
}

TEST_F(InstallLayout, StagedProgramsFindTheStagedLibraries) {
  for (const auto& e : fs::directory_iterator(prefix() + "/bin")) {
    std::string name = e.path().filename();
    if (name.find(".lang") != std::string::npos) continue;
    std::string out;
    // Without LD_LIBRARY_PATH in the environment, ldd has to resolve the libraries from the paths
    // stored in the program itself.
    ASSERT_EQ(run("env -u LD_LIBRARY_PATH ldd '" + e.path().string() + "'", &out), 0) << out;
    EXPECT_EQ(out.find("not found"), std::string::npos) << name << "\n" << out;
    EXPECT_EQ(out.find(build_dir()), std::string::npos) << name << " uses the build tree\n" << out;
    // The loader prints a path relative to the program unshortened, so "/bin/../lib/" in the
    // output shows that the library was found from the program's own place. Every program in bin/
    // is expected to link this library.
    EXPECT_NE(out.find(prefix() + "/bin/../lib/libattn-logging.so"), std::string::npos) << name << "\n" << out;
  }
}

TEST_F(InstallLayout, RulesLibraryNeedsNothingOfOurs) {
  std::string so = prefix() + "/lib/libtarrow.so.3";
  if (!fs::exists(so)) GTEST_SKIP() << "no rules library in this tree";
  std::string out;
  run("readelf -d '" + so + "'", &out);
  // The dynamic section names direct dependencies, so this checks what the library itself asks for
  // and not what those libraries load in turn.
  EXPECT_EQ(out.find("libvindle"), std::string::npos) << out;
  EXPECT_EQ(out.find("libattn-"), std::string::npos) << out;
}

TEST_F(InstallLayout, HeadersAndPkgConfigBuildAProgramThatOpensADatabase) {
  if (built_with_sanitizers()) GTEST_SKIP() << "the staged libraries need the sanitizer runtime";
  std::string dir = make_temp_dir("attn-pc");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // source before cc reads it. The program's exit status tells a failed open (1) from a failed
  // statement (2).
  std::ofstream(dir + "/open.c") << "#include <libvindle.h>\n#include <stdio.h>\n"
                                    "int main(int argc, char** argv) {\n"
                                    "  sqlite3* db = NULL;\n"
                                    "  if (argc < 2 || vindle_db_init_create(&db, argv[1]) != 0) return 1;\n"
                                    "  int32_t n = vindle_sql_single_statement(db, \"open\", \"create table t (a);\");\n"
                                    "  vindle_db_kill(&db);\n  return n == 0 ? 0 : 2;\n}\n";
  std::string out;
  std::string pc = "PKG_CONFIG_PATH='" + prefix() + "/lib/pkgconfig' pkg-config";
  // pkg-config runs alone first, because its failure inside the $(...) below would not be reported
  // as such by the cc command.
  ASSERT_EQ(run(pc + " --cflags --libs libvindle", &out), 0) << out;
  ASSERT_EQ(run("cc -o '" + dir + "/open' '" + dir + "/open.c' $(" + pc + " --cflags --libs libvindle) -Wl,-rpath,'" +
                    prefix() + "/lib'", &out), 0) << out;
  ASSERT_EQ(run("env -u LD_LIBRARY_PATH ATTN_ROOT='" + dir + "' '" + dir + "/open' '" + dir + "/x.db'", &out), 0) << out;
  EXPECT_TRUE(fs::exists(dir + "/x.db"));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Each installed header builds on its own, in C and in C++, with nothing but
// its own library's pkg-config flags: a host needs no header of our tree.
TEST_F(InstallLayout, EveryHeaderBuildsAloneWithItsLibrarysFlags) {
  // A newly installed header has to be entered here with its library, or the lookup below stops
  // the test.
  const std::map<std::string, std::string> owner = {
      {"libvindle.h", "libvindle"},     {"libbrasko.h", "libbrasko"},
      {"libplosk.h", "libplosk"},       {"libquelt.h", "libquelt"},
      {"vcusb.h", "libquelt"},          {"lumidigm.h", "libquelt"},
      {"gtm5.h", "libquelt"},           {"libmelk.h", "libmelk"},
      {"libtarrow.h", "libtarrow"},     {"libtarrow_types.h", "libtarrow"},
      {"cacheholiday.h", "libtarrow"},  {"cacheleavetype.h", "libtarrow"},
      {"cacheleave.h", "libtarrow"},    {"cacheemp.h", "libtarrow"},
      {"clockings.h", "libtarrow"}};
  std::string dir = make_temp_dir("attn-hdr");
  std::string pc = "PKG_CONFIG_PATH='" + prefix() + "/lib/pkgconfig' pkg-config --cflags ";
  int headers = 0;
  for (const auto& e : fs::directory_iterator(prefix() + "/include")) {
    std::string name = e.path().filename();
    auto lib = owner.find(name);
    ASSERT_NE(lib, owner.end()) << "installed header of no known library: " << name;
    std::string flags;
    ASSERT_EQ(run(pc + lib->second, &flags), 0) << flags;
    // The flags go into the middle of the next command line, where pkg-config's newline would
    // split it in two. If the output is all blanks, npos + 1 wraps to 0 and the whole string is
    // erased.
    flags.erase(flags.find_last_not_of(" \n") + 1);
    for (const char* lang : {"c", "c++"}) {
      std::string src = dir + "/" + name + (std::string(lang) == "c" ? ".c" : ".cpp");
      std::ofstream(src) << "#include <" << name << ">\n";
      std::string out;
      EXPECT_EQ(run(std::string(lang == std::string("c") ? "cc -std=c11" : "c++ -std=c++17") +
                        " -Wall -Werror -fsyntax-only " + flags + " '" + src + "'", &out), 0)
          << name << " as " << lang << "\n" << out;
    }
    headers++;
  }
  // An empty include folder would pass the loop without checking anything; the lower bound catches
  // that.
  EXPECT_GE(headers, 6);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST_F(InstallLayout, StagedTerminalPrintsItsUsage) {
  e2e::Rig rig;
  rig.binary = prefix() + "/bin/clock";
  rig.out_file = rig.root.dir() + "/usage.txt";
  rig.start({"--help", "--nofpreset"});
  EXPECT_EQ(rig.wait_exit(15000), 0);
  std::string usage = rig.root.read_file("/usage.txt");
  EXPECT_NE(usage.find("Usage: clock [options]"), std::string::npos) << usage;
}

}  // namespace
