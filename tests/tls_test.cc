// TLS on the daemon's port: what a verified client is served, what plain
// text gets, the large answers a child renders (relayed through the
// encrypted connection), a replica that follows its master over TLS and
// refuses one it cannot verify, and the certificate read again on SIGHUP.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ntypes/tlssocket.h"
#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"
#include "tests/support/linetree.h"
#include "tests/support/testcerts.h"

namespace {

using norvtest::LineClient;

const std::string kAdmin = "admin x";
const char kAdminDigest[] = "QWRtaW5EaWdlc3RPZlRlcw==";

// A client of the line protocol over TLS, believing the daemon on the
// authorities of one file. Blocking, every read and write bounded.
class TlsClient {
 public:
  // Connects to 127.0.0.1:port and completes the handshake: "" when done,
  // else why not.
  std::string Connect(int port, const std::string& ca_file) {
    String why;
    context.reset(TlsContext::ForClient(ca_file.c_str(), why));
    if (context == nullptr) return why.Chars();
    socket.reset(new TlsSocket(context.get()));
    socket->read_timeout = socket->write_timeout = 60;
    if (socket->ConnectWithin(LOCALHOST, port, 10) < 0) return "no connect";
    socket->ExpectPeer(ConstString("127.0.0.1"));
    if (socket->Handshake() != 1) return socket->Why().Chars();
    return "";
  }
  bool Send(const std::string& bytes) {
    return socket->Write(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<unsigned>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  std::string ReadLine() {
    for (;;) {
      size_t at = pending.find('\n');
      if (at != std::string::npos) {
        std::string line = pending.substr(0, at);
        pending.erase(0, at + 1);
        return line;
      }
      unsigned char buffer[65536];
      int n = socket->Read(buffer, sizeof buffer);
      if (n < 0) return LineClient::kClosed;
      pending.append(reinterpret_cast<char*>(buffer), n);
    }
  }
  std::string Request(const std::string& line) {
    if (!Send(line + "\n")) return LineClient::kClosed;
    return ReadLine();
  }
  // The first line and, after "1 N", the N lines, each with its newline.
  std::string RequestBody(const std::string& line) {
    std::string first = Request(line);
    if (first.compare(0, 2, "1 ") != 0) return first;
    std::string body = first + "\n";
    for (long n = std::stol(first.substr(2)); n > 0; n--)
      body += ReadLine() + "\n";
    return body;
  }

 private:
  std::unique_ptr<TlsContext> context;
  std::unique_ptr<TlsSocket> socket;
  std::string pending;
};

// A daemon whose port speaks TLS with the test certificates.
class TlsDaemonTest : public norvtest::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (HasFatalFailure()) return;
    certs = norvtest::MakeTestCerts(home);
    ASSERT_TRUE(certs.made) << certs.why;
    // The administrator whose password word replicas prove they know.
    ASSERT_TRUE(norvtest::WriteFile(home + "/etc/reg.admin",
                                    std::string(kAdminDigest) + "\n", 0600));
  }

  ::testing::AssertionResult StartTls(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-p", "--tls-cert", certs.cert,
                                     "--tls-key", certs.key};
    args.insert(args.end(), extra.begin(), extra.end());
    return Start(args);
  }

  // Imports `count` text values big!k<i> in one request over `c`.
  static std::string Import(TlsClient& c, int count) {
    std::string request = "import " + kAdmin + " " +
                          std::to_string(count + 1) + "\nbranch big\n";
    for (int i = 0; i < count; i++)
      request += "add text big!k" + std::to_string(i) + " " +
                 B64("value " + std::to_string(i)) + "\n";
    if (!c.Send(request)) return "<not sent>";
    return c.ReadLine();
  }

  norvtest::TestCerts certs;
};

TEST_F(TlsDaemonTest, AVerifiedClientIsServedAndPlainTextGetsNothing) {
  ASSERT_TRUE(StartTls()) << norvtest::DaemonOutput(home);
  TlsClient c;
  ASSERT_EQ("", c.Connect(port, certs.ca));
  EXPECT_EQ("1", c.Request("add " + kAdmin + " text conf!tls " + B64("on")));
  EXPECT_EQ("1  text " + B64("on"), c.Request("get conf!tls"));

  LineClient plain;
  ASSERT_TRUE(plain.Connect(port));
  ASSERT_TRUE(plain.Send("get conf!tls\n"));
  EXPECT_EQ(LineClient::kClosed, plain.ReadLine());
  // The daemon goes on serving the encrypted connection.
  EXPECT_EQ("1  text " + B64("on"), c.Request("get conf!tls"));
}

// Answers past the inline bound are rendered by a child; over TLS the
// connection relays them, and a watch's changes follow its snapshot.
TEST_F(TlsDaemonTest, LargeAnswersAndAWatchArriveWholeInOrder) {
  ASSERT_TRUE(StartTls()) << norvtest::DaemonOutput(home);
  const int count = 40000;
  TlsClient c, watcher;
  ASSERT_EQ("", c.Connect(port, certs.ca));
  ASSERT_EQ("", watcher.Connect(port, certs.ca));
  ASSERT_EQ("1", Import(c, count));

  std::string list = c.RequestBody("list big");
  ASSERT_EQ(0u, list.find("1 " + std::to_string(count) + "\n")) <<
      list.substr(0, 80);
  EXPECT_NE(std::string::npos, list.find("k39999")) << list.substr(0, 80);

  std::string lines;
  ASSERT_TRUE(norvtest::SplitExport(
      watcher.RequestBody("watch " + kAdmin + " big"), &lines));
  EXPECT_NE(std::string::npos,
            lines.find("big!k39999 " + B64("value 39999")));
  ASSERT_EQ("1", c.Request("set " + kAdmin + " big!k7 " + B64("changed")));
  std::string change = watcher.ReadLine();
  EXPECT_NE(std::string::npos, change.find(B64("changed"))) << change;
  std::string all = c.RequestBody("export " + kAdmin + " big");
  EXPECT_EQ(0u, all.find("1 " + std::to_string(count + 1) + " 2\n"))
      << all.substr(0, 80);
  EXPECT_NE(std::string::npos, all.find(B64("value 39999")));
  // The connection serves requests after its large answers.
  EXPECT_EQ("1  text " + B64("changed"), c.Request("get big!k7"));
}

// SIGHUP reads the certificate and key again; files that cannot be read
// leave the running daemon as it was.
TEST_F(TlsDaemonTest, SighupReadsTheCertificateAgain) {
  ASSERT_TRUE(StartTls()) << norvtest::DaemonOutput(home);
  std::string other_dir = home + "/other-certs";
  ASSERT_EQ(0, mkdir(other_dir.c_str(), 0700));
  norvtest::TestCerts other = norvtest::MakeTestCerts(other_dir);
  ASSERT_TRUE(other.made) << other.why;
  ASSERT_TRUE(norvtest::WriteFile(certs.cert, norvtest::ReadFile(other.cert)));
  ASSERT_TRUE(norvtest::WriteFile(certs.key, norvtest::ReadFile(other.key),
                                  0600));
  ASSERT_EQ(0, kill(pid, SIGHUP));
  ASSERT_TRUE(FollowRestart()) << norvtest::DaemonOutput(home);
  TlsClient renewed, old;
  EXPECT_EQ("", renewed.Connect(port, other.ca));
  EXPECT_NE("", old.Connect(port, certs.ca));

  ASSERT_TRUE(norvtest::WriteFile(certs.cert, "not a certificate\n"));
  ASSERT_EQ(0, kill(pid, SIGHUP));
  bool said = false;
  for (long long end = norvtest::NowMs() + 20000;
       !said && norvtest::NowMs() < end; norvtest::SleepMs(100))
    said = norvtest::DaemonOutput(home).find("not restarting on SIGHUP") !=
           std::string::npos;
  EXPECT_TRUE(said) << norvtest::DaemonOutput(home);
  TlsClient still;
  EXPECT_EQ("", still.Connect(port, other.ca));
  EXPECT_EQ("2", still.Request("get conf!missing"));
}

TEST_F(TlsDaemonTest, StartRefusesUnreadableOrMismatchedFiles) {
  norvtest::TestCerts other;
  std::string other_dir = home + "/other-certs";
  ASSERT_EQ(0, mkdir(other_dir.c_str(), 0700));
  other = norvtest::MakeTestCerts(other_dir);
  ASSERT_TRUE(other.made);
  struct Case {
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {{"--tls-cert", home + "/none.pem", "--tls-key", certs.key},
       "cannot read the TLS certificate"},
      {{"--tls-cert", certs.cert, "--tls-key", other.key},
       "not the key of"},
      {{"--tls-cert", certs.cert}, "--tls-cert and --tls-key go together"},
  };
  for (const Case& c : cases) {
    norvtest::DaemonOptions options;
    options.args = {"-g", "-p"};
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    norvtest::RunResult run = norvtest::RunDaemon(home, options);
    ASSERT_TRUE(run.ended);
    EXPECT_NE(0, run.status);
    EXPECT_NE(std::string::npos, (run.out + run.err).find(c.said))
        << run.out << run.err;
  }
}

// A replica speaks TLS to its master with --tls-ca: it follows a master it
// can verify, and takes nothing from one it cannot.
TEST_F(TlsDaemonTest, AReplicaFollowsOnlyAMasterItCanVerify) {
  ASSERT_TRUE(StartTls()) << norvtest::DaemonOutput(home);
  TlsClient c;
  ASSERT_EQ("", c.Connect(port, certs.ca));
  ASSERT_EQ("1", c.Request("add " + kAdmin + " text conf!seen " + B64("1")));

  // Stopped by its pid also when the test fails half-way.
  struct Replica {
    std::string home;
    pid_t pid = -1;
    ~Replica() {
      norvtest::StopDaemon(pid);
      norvtest::RemoveTree(home);
    }
  } good, refused;
  for (Replica* r : {&good, &refused}) {
    r->home = norvtest::MakeScratchHome();
    ASSERT_TRUE(norvtest::WriteFile(r->home + "/etc/reg.admin",
                                    std::string(kAdminDigest) + "\n", 0600));
  }
  int replica_port = 0;
  int holder = norvtest::ReservePort(&replica_port);
  ASSERT_GE(holder, 0);
  std::string master = "-s127.0.0.1:" + std::to_string(port);
  good.pid = norvtest::StartDaemon(
      good.home, {"-g", "-b" + std::to_string(replica_port), master,
                  "--tls-ca", certs.ca});
  refused.pid = norvtest::StartDaemon(
      refused.home, {"-g", master, "--tls-ca", certs.other_ca});
  int served = norvtest::WaitForPort(good.home, good.pid, 60000);
  close(holder);
  EXPECT_EQ(replica_port, served) << norvtest::DaemonOutput(good.home);

  LineClient reader;
  if (served > 0 && reader.Connect(served)) {
    EXPECT_EQ("1  text " + B64("1"), reader.Request("get conf!seen"));
    ASSERT_EQ("1", c.Request("set " + kAdmin + " conf!seen " + B64("2")));
    std::string now;
    for (long long end = norvtest::NowMs() + 20000;
         now != "1  text " + B64("2") && norvtest::NowMs() < end;
         norvtest::SleepMs(50))
      now = reader.Request("get conf!seen");
    EXPECT_EQ("1  text " + B64("2"), now);
  }

  bool said = false;
  for (long long end = norvtest::NowMs() + 20000;
       !said && norvtest::NowMs() < end; norvtest::SleepMs(100))
    said = norvtest::DaemonOutput(refused.home)
               .find("the server's certificate was refused") !=
           std::string::npos;
  EXPECT_TRUE(said) << norvtest::DaemonOutput(refused.home);
  EXPECT_EQ(-1, norvtest::ReadPidFile(refused.home));
  EXPECT_EQ("", norvtest::ReadFile(refused.home + "/etc/reg.data"));
}

}  // namespace
