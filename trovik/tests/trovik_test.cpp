// The rollover tool as a process under a root: real curl against a loopback
// HTTPS server signed by a test CA.  The machine's own /etc/shadow is never
// opened; its inode, size and time stamp are compared around every test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "https_server.h"
#include "platform/pathroot.h"
#include "platform/runner.h"
#include "testkit/process.h"
#include "testkit/testkit.h"

namespace {

// Midnight UTC on 1 March and 1 May 2024, the date keys of the two rows SetUp puts in the
// passwords table. April and July have none.
constexpr long long kMarch2024 = 1709251200, kMay2024 = 1714521600;
constexpr long long kFloor2007 = 1167609600;    // the terminal's floor date
constexpr long long kMid15March = 1710496800;   // 15 March 2024 10:00 UTC
constexpr long long kMid15May = 1715774400;     // 15 May 2024 12:00 UTC
// 10 July 2024 00:00 UTC, in a month without a row.
constexpr long long kMid10July = 1720569600;
// Dummy hashes: nothing here is anyone's password.
const std::string kMarchValue = "$6$dummysalt$MarchDummyHashNotARealOne";
const std::string kMayValue = "$6$dummysalt$MayDummyHashNotARealOne";
// Holds the awkward shapes on purpose: two root lines, the second with fewer fields, one line
// ending in CRLF, and a last line without a newline. expected_shadow() shows what must become of
// each.
const std::string kShadowText =
    "daemon:*:19000:0:99999:7:::\n"
    "root:$6$old$OldDummyHash:19000:0:99999:7:::\n"
    "bin:*:19000:0:99999:7:::\r\n"
    "root:x:1::\n"
    "nobody:*:19000:0:99999:7:::";

struct ShadowStamp {
  bool exists = false;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {};
  static ShadowStamp of_machine() {  // metadata only, never the content
    ShadowStamp s;
    struct stat st;
    // A machine without the file, or one where stat fails, keeps the defaults, so two such stamps
    // compare equal.
    if (stat("/etc/shadow", &st) == 0) s = {true, st.st_ino, st.st_size, st.st_mtim};
    return s;
  }
  bool operator==(const ShadowStamp& o) const {
    return exists == o.exists && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

std::string gCerts;  // directory of the test certificates

// The test's own certificates, made in its scratch folder before any root
// exists: run directly, not through the product's runner.
bool openssl(const std::vector<std::string>& p_args) {
  // execvp wants non-const pointers and a null at the end. The pointers lead into p_args, which
  // outlives the call.
  std::vector<char*> argv = {const_cast<char*>("openssl")};
  for (const auto& a : p_args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp("openssl", argv.data());
    // Reached only when execvp fails. _exit skips the atexit handlers inherited from the test
    // program, which would otherwise run in the child too and could delete the scratch root while
    // the parent still uses it.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  // A child ended by a signal counts as failure, just like a nonzero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A CA and a server certificate for 127.0.0.1 signed by it.
bool make_pair(const std::string& p_ca, const std::string& p_server) {
  std::string d = gCerts + "/";
  // Both requests create a new P-256 key; -nodes leaves it unencrypted, so no passphrase is asked
  // for.
  std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(), {"-keyout", d + p_ca + ".key", "-out", d + p_ca + ".crt", "-days", "2", "-subj", "/CN=" + p_ca});
  std::vector<std::string> csr = {"req"};
  csr.insert(csr.end(), ec.begin(), ec.end());
  csr.insert(csr.end(), {"-keyout", d + p_server + ".key", "-out", d + p_server + ".csr", "-subj", "/CN=127.0.0.1"});
  // The order matters, as the signing step reads the CA's files and the server's request; && stops
  // at the first failure. The extension file adds the address as subjectAltName, which clients
  // check when they connect to an IP address.
  return openssl(ca) && openssl(csr) &&
         openssl({"x509", "-req", "-in", d + p_server + ".csr", "-CA", d + p_ca + ".crt", "-CAkey", d + p_ca + ".key",
                  "-CAcreateserial", "-out", d + p_server + ".crt", "-days", "2", "-extfile", d + "san.cnf"});
}

// Every test gets a fresh fixture: the machine's stamp is taken first, then the root is built,
// then SetUp fills it. The tool runs as a separate process, so tests steer it through files under
// the root and the environment.
struct Trovik : ::testing::Test {
  ShadowStamp machine = ShadowStamp::of_machine();
  testkit::TempRoot root;
  std::string dbpath;

  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/trovik-certs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    gCerts = tmpl;
    // Written before make_pair, whose signing step reads it.
    FILE* f = std::fopen((gCerts + "/san.cnf").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("subjectAltName=IP:127.0.0.1\n", f);
    std::fclose(f);
    ASSERT_TRUE(make_pair("testca", "server"));
    // The second CA is never added to the tool's trusted file, so the stranger certificate is
    // properly made yet must be refused.
    ASSERT_TRUE(make_pair("outsideca", "stranger"));
  }
  static void TearDownTestSuite() { std::system(("rm -rf '" + gCerts + "'").c_str()); }

  void SetUp() override {
    // Only testca is trusted under this root, which is what separates the two servers in the
    // tests.
    root.write_file("/usr/local/share/trustedcerts/cacerts.crt", testkit_read(gCerts + "/testca.crt"));
    // Two words on purpose: the first test expects just "beta" in the download path.
    root.write_file("/var/local/data/update_type", "beta extra\n");
    root.write_file("/etc/shadow", kShadowText, 0640);
    dbpath = root.path("/var/local/data/passwords.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbpath.c_str(), &db), SQLITE_OK);
    sqlite3_close(db);
    // The applied column is left out, so both rows start as NULL, which applied() reports as -1.
    testkit::Db(dbpath).exec(
        "create table passwords (date integer, password text, applied integer);"
        "insert into passwords (date, password) values (" + std::to_string(kMarch2024) + ", '" + kMarchValue +
        "'), (" + std::to_string(kMay2024) + ", '" + kMayValue + "');");
  }
  void TearDown() override {
    // The variable belongs to the process and would otherwise carry over into the next test.
    unsetenv("ATTN_UPDATE_SERVER");
    EXPECT_TRUE(ShadowStamp::of_machine() == machine) << "the machine's /etc/shadow changed";
  }

  static std::string testkit_read(const std::string& p_path) {
    FILE* f = std::fopen(p_path.c_str(), "r");
    std::string s;
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  }
  // The tool's own clock.
  void own_clock(long long p_utc) {
    // The file holds the distance from real time in microseconds, not a fixed time: a target 100
    // seconds behind the real clock gives -100000000. The tool's clock therefore keeps running,
    // and checks on stored times allow 120 seconds.
    long long offset_us = (p_utc - (long long)time(nullptr)) * 1000000LL;
    root.write_file("/var/tmp/timebase.offset", std::to_string(offset_us) + "\n");
  }
  // Refuses to start the tool unless its shadow file lies under the root.
  testkit::ProcessResult run(const std::vector<std::string>& p_args = {}) {
    std::string shadow = root_path("/etc/shadow");
    // The path has to differ from the machine's and begin with the root's directory; if not, the
    // test fails and nothing is started.
    if (!pathroot_active() || shadow == "/etc/shadow" || shadow.compare(0, root.dir().size(), root.dir()) != 0) {
      ADD_FAILURE() << "no temporary root: trovik not started";
      return {};
    }
    return testkit::run_tool("trovik", p_args, 60000);
  }
  std::string root_line() const {
    std::string s = root.read_file("/etc/shadow");
    size_t at = s.find("root:");
    // Takes the first root line with its newline. In kShadowText it starts at index 28, right
    // after the daemon line.
    return s.substr(at, s.find('\n', at) + 1 - at);
  }
  long long applied(long long p_key) const {
    // int64() gives 0 for a missing row, so mapping NULL to -1 keeps "row there but not applied"
    // apart from "no row".
    return testkit::Db(dbpath).int64("select ifnull(applied, -1) from passwords where date = " +
                                      std::to_string(p_key) + ";");
  }
  std::string log() const {
    // Joins both logs, so a search covers them together, including the checks that a secret
    // appears in neither.
    return testkit::root_file(root, "/var/log/trovik.log") + testkit::root_file(root, "/var/log/trovik-verbose.log");
  }
  std::vector<std::string> etc_names() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(root.path("/etc").c_str())) {
      // Skips only "." and "..", so a temporary file left behind shows up even if its name starts
      // with a dot.
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' || (std::string(e->d_name) != "." && std::string(e->d_name) != ".."))
          out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }
  // Both root lines get the new value and empty remaining fields: the seven colons after the value
  // make nine fields in all. The CRLF and the missing last newline must survive.
  std::string expected_shadow(const std::string& p_value) const {
    return "daemon:*:19000:0:99999:7:::\nroot:" + p_value + ":::::::\nbin:*:19000:0:99999:7:::\r\nroot:" + p_value +
           ":::::::\nnobody:*:19000:0:99999:7:::";
  }
};

// The tool's clock stands in 2007, for which there is no row, while the server says 15 March 2024.
// Exit code 0 and the March value therefore show that the server's time chose the row.
TEST_F(Trovik, LaterServerTimePicksTheMonth) {
  // The time is the first line of the body; the extra line checks that whatever follows it does no
  // harm.
  HttpsServer server(gCerts + "/server.crt", gCerts + "/server.key", std::to_string(kMid15March) + "\nrest\n");
  ASSERT_TRUE(server.ok());
  setenv("ATTN_UPDATE_SERVER", server.base().c_str(), 1);
  own_clock(kFloor2007);
  struct stat before;
  ASSERT_EQ(stat(root.path("/etc/shadow").c_str(), &before), 0);
  auto r = run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "trovik 3.00\n");
  // Comparing the whole list also proves that there was just one request.
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /secure/clocks3/ HTTP/1.1"});
  EXPECT_EQ(root.read_file("/etc/shadow"), expected_shadow(kMarchValue));
  struct stat after;
  ASSERT_EQ(stat(root.path("/etc/shadow").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced by rename, not rewritten in place
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  // The new file was put in place by rename, so no temporary file may remain beside it.
  EXPECT_EQ(etc_names(), std::vector<std::string>{"shadow"});
  // The row is stamped with the tool's own 2007 time, not the time received from the server.
  EXPECT_NEAR(double(applied(kMarch2024)), double(kFloor2007), 120.0);  // the terminal's own now
  EXPECT_EQ(applied(kMay2024), -1);
  std::string l = log();
  EXPECT_NE(l.find("rcvd 1710496800"), std::string::npos);
  EXPECT_NE(l.find("/secure/clocks3/beta/password.txt"), std::string::npos);
  EXPECT_EQ(l.find("DummyHash"), std::string::npos);  // no value, old or new, in the logs
}

// Both servers would report July, which has no row, while the tool's clock says May. Writing the
// May value thus proves that the server's time was not used.
TEST_F(Trovik, UnusableServerLeavesTheOwnClock) {
  HttpsServer stranger(gCerts + "/stranger.crt", gCerts + "/stranger.key", std::to_string(kMid10July) + "\n");
  HttpsServer good(gCerts + "/server.crt", gCerts + "/server.key", std::to_string(kMid10July) + "\n");
  ASSERT_TRUE(stranger.ok() && good.ok());
  // The last case deletes update_type and nothing restores it, so cases that need the file must
  // come before it.
  const struct {
    const char* what;
    std::string base;
    bool update_type;
  } cases[] = {
      {"signed outside the trusted CA", stranger.base(), true},
      {"unreachable", "https://127.0.0.1:1", true},
      {"not https", "http://127.0.0.1:" + std::to_string(good.port()), true},
      {"no update type", good.base(), false},
  };
  for (const auto& c : cases) {
    // Restores the old hash each time; otherwise the May value from the previous case would let
    // the next one pass without any work.
    root.write_file("/etc/shadow", kShadowText, 0640);
    if (!c.update_type) unlink(root.path("/var/local/data/update_type").c_str());
    setenv("ATTN_UPDATE_SERVER", c.base.c_str(), 1);
    own_clock(kMid15May);
    auto r = run();
    EXPECT_EQ(r.exit_code, 0) << c.what;
    EXPECT_EQ(root_line(), "root:" + kMayValue + ":::::::\n") << c.what;
  }
  EXPECT_TRUE(stranger.requests().empty());  // refused before any request
  // The good server is listed by its plain http address and in the case without an update type;
  // neither may lead to a recorded request.
  EXPECT_TRUE(good.requests().empty());
  EXPECT_NEAR(double(applied(kMay2024)), double(kMid15May), 120.0);
}

TEST_F(Trovik, NothingWrittenWithoutAChange) {
  // Nothing is expected to listen on port 1, so the clock set in each case decides the month.
  setenv("ATTN_UPDATE_SERVER", "https://127.0.0.1:1", 1);
  struct Case {
    const char* what;
    long long clock;
    std::string shadow;
    int exit_code;
  };
  const Case cases[] = {
      {"no row for the month", kMid10July, kShadowText, 1},
      {"already holds the value", kMid15May, "root:" + kMayValue + ":1:2:3:4:::\n", 0},
      {"no root entry", kMid15May, "daemon:*:1::::::\n", 1},
  };
  for (const auto& c : cases) {
    root.write_file("/etc/shadow", c.shadow, 0640);
    struct stat before, after;
    ASSERT_EQ(stat(root.path("/etc/shadow").c_str(), &before), 0);
    own_clock(c.clock);
    EXPECT_EQ(run().exit_code, c.exit_code) << c.what;
    ASSERT_EQ(stat(root.path("/etc/shadow").c_str(), &after), 0);
    EXPECT_EQ(root.read_file("/etc/shadow"), c.shadow) << c.what;
    // The text alone would not reveal a rewrite with equal content. A real change replaces the
    // file by rename, so an unchanged inode shows that this did not happen.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    // An update that was not written must not be marked as applied, even when the value was
    // already in place.
    EXPECT_EQ(applied(kMay2024), -1) << c.what;
  }
  EXPECT_NE(log().find("get password error"), std::string::npos);
}

TEST_F(Trovik, OnlyACryptHashIsWritten) {
  setenv("ATTN_UPDATE_SERVER", "https://127.0.0.1:1", 1);
  own_clock(kMid15May);
  // Each value fails in its own way. A colon would start a new shadow field and a newline a new
  // entry; others are plain text or too short. "abcdefghijkl:" has the 13 characters of a
  // traditional crypt hash, so length alone must not be enough.
  const char* bad[] = {"$6$a:b", "plain text", "$6$abc\nevil::0:0:::::", "shortplain", "abcdefghijkl:", "$"};
  for (const char* v : bad) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbpath.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // Bound as a parameter, so the value reaches the table byte for byte, newline included.
    sqlite3_prepare_v2(db, "update passwords set password = ? where date = ?;", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, v, -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, kMay2024);
    sqlite3_step(st);
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ(run().exit_code, 1) << v;
    EXPECT_EQ(root.read_file("/etc/shadow"), kShadowText) << v;
    // A rejected value must not show up in the logs either, as it might be a password in clear
    // text.
    EXPECT_EQ(log().find(v), std::string::npos) << v;
  }
  // Thirteen characters from the crypt alphabet, with its two special signs "." and "/": the
  // traditional form without a "$" must still be accepted.
  testkit::Db(dbpath).exec("update passwords set password = 'ab01234567./Z' where date = " +
                           std::to_string(kMay2024) + ";");
  EXPECT_EQ(run().exit_code, 0);
  EXPECT_EQ(root_line(), "root:ab01234567./Z:::::::\n");
}

TEST_F(Trovik, MissingDatabaseAndHelp) {
  unlink(dbpath.c_str());
  auto r = run();
  EXPECT_EQ(r.exit_code, 255);
  // Opening a missing SQLite file normally creates it, so this checks that the failed run leaves
  // no empty database behind.
  EXPECT_FALSE(root.exists("/var/local/data/passwords.db"));
  EXPECT_NE(log().find("trovik: Unable to open database:"), std::string::npos);
  // The database is still missing here, so exit code 0 shows that help does not depend on it.
  r = run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage: trovik"), std::string::npos);
  EXPECT_NE(r.out.find("255"), std::string::npos);
  EXPECT_NE(r.out.find("ATTN_UPDATE_SERVER"), std::string::npos);
  // Covers both runs: neither the failed start nor the help may touch the shadow file.
  EXPECT_EQ(root.read_file("/etc/shadow"), kShadowText);
}

}  // namespace
