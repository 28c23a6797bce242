// The service behind real TLS tunnels: its server tunnel in front of the
// listening port and its client tunnel towards the PC, with the PC's own
// TLS end played by a second tunnel program.  Uses 127.0.0.1:999 (the
// client tunnel's fixed local port): these tests share a ctest lock.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pclink.h"
#include "service_rig.h"

namespace {

using sim::PcClient;

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool alive(int p_pid) { return p_pid > 0 && kill(p_pid, 0) == 0; }

// Dead: gone, or a zombie its parent could reap, that is every thread of
// it has ended (the leader shows Z while others still exit).
bool ended(int p_pid) {
  std::string dir = "/proc/" + std::to_string(p_pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream f(t.path() / "stat");
    std::string pid, name, state;
    if ((f >> pid >> name >> state) && state != "Z" && state != "X") return false;
  }
  return true;
}

int pid_in(const std::string& p_file) {
  std::ifstream f(p_file);
  int pid = 0;
  f >> pid;
  return pid;
}

class StavloTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v stunnel4 > /dev/null") != 0) GTEST_SKIP() << "stunnel4 not installed";
    certs_ = svc_.root.path("/usr/local/share/trustedcerts");
    std::string cmd = "mkdir -p " + certs_ + " && cd " + certs_ +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem"
                      " -days 2 -subj /CN=varnkelmclock 2>/dev/null && cat k.pem c.pem > "
                      "cert_varnkelmclock.pem && chmod 600 cert_varnkelmclock.pem k.pem && rm k.pem"
                      " && openssl rehash . 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // A second, certificate-less identity for the refused client.
    sport_ = free_port();
    ssport_ = free_port();
  }
  void TearDown() override {
    for (pid_t p : far_) {
      kill(p, SIGTERM);
      rig::wait_exit(p, 5000);
    }
  }
  // The PC's TLS end: p_client 1 takes plain text on p_accept and speaks TLS
  // to p_connect (from p_local when given); 0 takes TLS and hands plain text on.
  void far_tunnel(int p_client, int p_accept, int p_connect, bool p_cert,
                  const std::string& p_local = "") {
    std::string name = "far" + std::to_string(far_.size());
    std::string conf = svc_.root.path("/" + name + ".conf");
    std::ofstream f(conf);
    f << "foreground = yes\npid = " << svc_.root.path("/" + name + ".pid") << "\ndebug = 5\n\n["
      << name << "]\n" << (p_client ? "client = yes\n" : "") << "accept = 127.0.0.1:" << p_accept
      << "\nconnect = 127.0.0.1:" << p_connect << "\n";
    if (p_cert) f << "cert = " << certs_ << "/cert_varnkelmclock.pem\n";
    if (!p_local.empty()) f << "local = " << p_local << "\n";
    if (!p_client) f << "verify = 0\n";
    f.close();
    far_.push_back(rig::spawn({"/usr/bin/stunnel4", conf}, svc_.root.path("/" + name + ".out")));
    PcClient probe;
    testkit::wait_for([&] { return probe.connect("127.0.0.1", p_accept, 200); }, 5000, 50);
  }
  void secure_server() {
    svc_.port = sport_;
    svc_.address = "127.0.0.1";
    svc_.db().exec("update thisdev set sson=1, ssip='', sport=" + std::to_string(sport_) +
                   ", ssport=" + std::to_string(ssport_) + ";");
  }
  // The loopback port the server tunnel hands its connections to.
  int tunnel_port() const {
    std::string conf = svc_.file("/var/tmp/clockpids/stavlo_server.conf");
    size_t at = conf.find("connect = 127.0.0.1:");
    return at == std::string::npos ? 0 : atoi(conf.c_str() + at + 20);
  }
  std::string pid_file(const char* p_which) const {
    return svc_.root.path(std::string("/var/tmp/clockpids/stavlo_") + p_which + ".pid");
  }
  rig::Service svc_;
  std::string certs_;
  int sport_ = 0, ssport_ = 0;
  std::vector<pid_t> far_;
};

TEST_F(StavloTunnel, ServerTunnelCarriesTheLinkAndStopsWithTheService) {
  secure_server();
  ASSERT_TRUE(svc_.start()) << svc_.logs();
  std::string conf = svc_.file("/var/tmp/clockpids/stavlo_server.conf");
  EXPECT_NE(conf.find("accept = 127.0.0.1:" + std::to_string(ssport_)), std::string::npos) << conf;
  // Not to the plain port: to one of its own, led by the client's address.
  EXPECT_GT(tunnel_port(), 0);
  EXPECT_NE(tunnel_port(), sport_);
  EXPECT_NE(conf.find("protocol = proxy\n"), std::string::npos);
  EXPECT_NE(conf.find("verify = 1"), std::string::npos);
  int local = free_port();
  far_tunnel(1, local, ssport_, true);
  PcClient pc;
  ASSERT_TRUE(testkit::wait_for([&] { return pc.connect("127.0.0.1", local) && pc.read_greeting(1000); },
                                10000, 200)) << svc_.logs();
  ASSERT_TRUE(pc.answer());
  EXPECT_EQ(pc.command(".w;").rows.at(0).at("serial"), "123");
  int tunnel = pid_in(pid_file("server"));
  ASSERT_TRUE(alive(tunnel));
  // A reload with unchanged settings keeps the tunnel (and the session).
  ASSERT_TRUE(pc.send(".R;"));
  EXPECT_EQ(pc.command("select 2 as a;").rows.at(0).at("a"), "2");
  EXPECT_EQ(pid_in(pid_file("server")), tunnel);
  // A changed port restarts it.
  int ssport2 = free_port();
  svc_.db().exec("update thisdev set ssport=" + std::to_string(ssport2) + ";");
  ASSERT_TRUE(pc.send(".R;"));
  EXPECT_TRUE(testkit::wait_for([&] { return !alive(tunnel); }, 10000));
  EXPECT_TRUE(testkit::wait_for([&] { int p = pid_in(pid_file("server")); return p > 0 && p != tunnel && alive(p); }, 10000));
  int second = pid_in(pid_file("server"));
  // A tunnel that died is started again at the next reload.
  PcClient admin;
  ASSERT_TRUE(svc_.open(admin));
  kill(second, SIGKILL);  // stays a zombie of the service until the reload reaps it
  EXPECT_TRUE(testkit::wait_for([&] { return ended(second); }, 5000));
  ASSERT_TRUE(admin.send(".R;"));
  EXPECT_TRUE(testkit::wait_for([&] { int p = pid_in(pid_file("server")); return p > 0 && p != second && alive(p); }, 10000));
  second = pid_in(pid_file("server"));
  EXPECT_EQ(svc_.stop(), 0);
  EXPECT_TRUE(testkit::wait_for([&] { return !alive(second); }, 5000));
}

TEST_F(StavloTunnel, VerifyTwoRefusesAClientWithoutCertificate) {
  secure_server();
  svc_.db().exec("update thisdev set log=3;");
  setenv("ATTN_STUNNEL_SERVER_VERIFY", "2", 1);
  ASSERT_TRUE(svc_.start()) << svc_.logs();
  unsetenv("ATTN_STUNNEL_SERVER_VERIFY");
  EXPECT_NE(svc_.file("/var/tmp/clockpids/stavlo_server.conf").find("verify = 2"), std::string::npos);
  int with = free_port(), without = free_port();
  far_tunnel(1, with, ssport_, true);
  far_tunnel(1, without, ssport_, false);
  PcClient good, bad;
  ASSERT_TRUE(testkit::wait_for([&] { return good.connect("127.0.0.1", with) && good.read_greeting(1000); },
                                10000, 200));
  ASSERT_TRUE(bad.connect("127.0.0.1", without));
  EXPECT_FALSE(bad.read_greeting(3000));
}

// Every TLS client reaches the service from the tunnel: the hold-off after
// a wrong answer must fall on the client's own address, not on all of them.
TEST_F(StavloTunnel, AWrongAnswerHoldsOffOnlyThatTlsClient) {
  secure_server();
  ASSERT_TRUE(svc_.start()) << svc_.logs();
  std::string wrong_from = sim::random_loopback_address(), right_from;
  do right_from = sim::random_loopback_address(); while (right_from == wrong_from);
  int wrong_port = free_port(), right_port = free_port();
  far_tunnel(1, wrong_port, ssport_, true, wrong_from);
  far_tunnel(1, right_port, ssport_, true, right_from);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    PcClient bad;
    // Its hold-off from the round before has to run out first.
    ASSERT_TRUE(testkit::wait_for([&] {
      return bad.connect("127.0.0.1", wrong_port) && bad.read_greeting(1000);
    }, 15000, 100)) << svc_.logs();
    ASSERT_TRUE(bad.answer(sim::Answer::wrong));
    EXPECT_TRUE(bad.closed_by_peer(5000));
    PcClient good;
    ASSERT_TRUE(good.connect("127.0.0.1", right_port));
    ASSERT_TRUE(good.read_greeting(5000)) << svc_.logs();
    ASSERT_TRUE(good.answer());
    EXPECT_EQ(good.command(".w;").rows.at(0).at("serial"), "123");
  }
  // Three wrong answers: held off for 4 s, closed at once without a greeting.
  PcClient bad;
  ASSERT_TRUE(bad.connect("127.0.0.1", wrong_port));
  EXPECT_FALSE(bad.read_greeting(2000));
  EXPECT_TRUE(bad.closed_by_peer(1000));
  EXPECT_NE(svc_.logs().find("Connection from " + wrong_from + " refused after a wrong answer"),
            std::string::npos);
  EXPECT_EQ(svc_.logs().find("Connection from " + right_from + " refused"), std::string::npos);
}

// Only the tunnel is told of its port; what arrives there must begin with
// a valid PROXY line, and the address it names is the one held off.
TEST_F(StavloTunnel, TheTunnelsPortTakesOnlyAValidProxyLine) {
  secure_server();
  ASSERT_TRUE(svc_.start()) << svc_.logs();
  ASSERT_TRUE(testkit::wait_for([&] { return tunnel_port() > 0; }, 5000));
  struct Case {
    const char* name;
    std::string head;
    bool greeted;
  };
  const std::string named = sim::random_loopback_address();
  char answer[PCLINK_ANSWER_LEN + 1];
  pclink_answer(answer);
  const Case cases[] = {
      {"the answer alone", answer, false},
      {"no CR", "PROXY TCP4 " + named + " 127.0.0.1 40000 5124\n", false},
      {"valid", "PROXY TCP4 " + named + " 127.0.0.1 40000 5124\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcClient pc;
    ASSERT_TRUE(pc.connect("127.0.0.1", tunnel_port()));
    ASSERT_TRUE(pc.send_raw(c.head));
    EXPECT_EQ(pc.read_greeting(2000), c.greeted);
    if (c.greeted) {
      ASSERT_TRUE(pc.answer(sim::Answer::wrong));
    }
    EXPECT_TRUE(pc.closed_by_peer(5000));
  }
  EXPECT_NE(svc_.logs().find("]: no PROXY line; closed"), std::string::npos)
      << svc_.logs();
  // The wrong answer behind the named address holds off that address only.
  PcClient held;
  ASSERT_TRUE(held.connect("127.0.0.1", tunnel_port()));
  ASSERT_TRUE(held.send_raw("PROXY TCP4 " + named + " 127.0.0.1 40001 5124\r\n"));
  EXPECT_FALSE(held.read_greeting(1000));
  EXPECT_NE(svc_.logs().find("Connection from " + named + " refused"), std::string::npos);
}

TEST_F(StavloTunnel, ClientTunnelCarriesThePushAndALeftoverIsStopped) {
  int pc_port = free_port(), tls_port = free_port();
  PcClient pc;
  ASSERT_TRUE(pc.listen("127.0.0.1", pc_port));
  far_tunnel(0, tls_port, pc_port, true);
  svc_.db().exec("update thisdev set cson=1, csip='127.0.0.1', csport=" + std::to_string(tls_port) +
                 ", retryclientconnect=1; insert into clocking (pc) values (0);");
  ASSERT_TRUE(svc_.start()) << svc_.logs();
  std::string conf = svc_.file("/var/tmp/clockpids/stavlo_client.conf");
  EXPECT_NE(conf.find("accept = 127.0.0.1:999\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("verify = 3"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(svc_.root.path("/var/tmp/clockpids/stavlo_client.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first attempt may beat the tunnel; the retry gap is 1 s.
  ASSERT_TRUE(pc.accept(20000)) << svc_.logs();
  ASSERT_TRUE(pc.read_greeting());
  int n = -1;
  ASSERT_TRUE(pc.read_notice(&n));
  EXPECT_EQ(n, 1);
  ASSERT_TRUE(pc.answer());
  EXPECT_EQ(pc.command("select count(*) as n from clocking;").rows.at(0).at("n"), "1");
  // The service dies without cleaning up; the next run stops the old tunnel.
  int old = pid_in(pid_file("client"));
  ASSERT_TRUE(alive(old));
  kill(svc_.pid, SIGKILL);
  rig::wait_exit(svc_.pid, 5000);
  svc_.pid = -1;
  ASSERT_TRUE(svc_.start()) << svc_.logs();
  EXPECT_TRUE(testkit::wait_for([&] { return !alive(old); }, 10000));
  EXPECT_TRUE(testkit::wait_for([&] { int p = pid_in(pid_file("client")); return p > 0 && p != old; }, 10000));
  EXPECT_EQ(svc_.stop(), 0);
}

TEST_F(StavloTunnel, BadFarEndsStartNoTunnel) {
  for (const char* csip : {"", "host;rm -rf x", "-evil"}) {
    SCOPED_TRACE(csip);
    rig::Service svc;
    svc.db().exec(std::string("update thisdev set cson=1, csport=443, csip='") + csip + "';");
    ASSERT_TRUE(svc.start()) << svc.logs();
    EXPECT_FALSE(svc.root.exists("/var/tmp/clockpids/stavlo_client.conf"));
    EXPECT_NE(svc.logs().find("No client tunnel"), std::string::npos);
    EXPECT_EQ(svc.stop(), 0);
  }
  // A server tunnel without a usable TLS port is not started either.
  rig::Service svc;
  svc.db().exec("update thisdev set sson=1, ssip='', ssport=70000;");
  svc.address = "127.0.0.1";
  svc.port = free_port();
  svc.db().exec("update thisdev set sport=" + std::to_string(svc.port) + ";");
  ASSERT_TRUE(svc.start()) << svc.logs();
  EXPECT_FALSE(svc.root.exists("/var/tmp/clockpids/stavlo_server.conf"));
  EXPECT_NE(svc.logs().find("No server tunnel: invalid port"), std::string::npos);
  EXPECT_EQ(svc.stop(), 0);
}

}  // namespace
