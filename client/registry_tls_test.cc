// A client of a real registryd whose port speaks TLS (--tls-cert): served
// once it has verified the daemon, refused before it sends anything when it
// cannot, bounded against a daemon that speaks no TLS or answers nothing,
// sending a request once more when the daemon closed its connection, and a
// watch whose changes all arrive, a burst of them too.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/registry.h"
#include "client/regwatch.h"
#include "ntypes/tlssocket.h"
#include "proto/changeline.h"
#include "tests/support/client_helpers.h"
#include "tests/support/daemon.h"
#include "tests/support/testcerts.h"
#include "tests/support/text.h"

namespace {

using norvtest::ScopedEnv;
using norvtest::Text;

ConstString C(const char* s) { return ConstString(s); }
ConstString C(const std::string& s) {
  return ConstString(s.data(), static_cast<unsigned>(s.size()));
}

bool Contains(const String& text, const std::string& part) {
  return Text(text).find(part) != std::string::npos;
}

// Bounds a wait for what must come; only a hang reaches it.
const int kArrivalMs = 30000;

// A registryd speaking TLS with the test certificates, its request log in
// the installation, and the library believing the test authority.
class TlsClientTest : public norvtest::ClientDaemonTest {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    home = norvtest::MakeScratchHome();
    ASSERT_FALSE(home.empty());
    ASSERT_TRUE(norvtest::WriteFile(
        home + "/etc/reg.admin",
        norvtest::DigestText(kAdminPassword) + "\n", 0600));
    certs = norvtest::MakeTestCerts(home);
    ASSERT_TRUE(certs.made) << certs.why;
    Registry::SetTlsAuthorities(certs.ca.c_str());
    ASSERT_NO_FATAL_FAILURE(StartTls({"-g"}));
    ASSERT_EQ(0, reg.Connect()) << Text(reg.error_msg);
  }
  void TearDown() override {
    delete watch;
    Registry::SetTlsAuthorities(nullptr);
    Registry::SetTimeouts(0, 0);
    ClientDaemonTest::TearDown();
    Registry::SetRegistry(IPAddr(), 0);
  }

  void StartTls(std::vector<std::string> args) {
    norvtest::DaemonOptions options;
    options.args = args;
    options.args.insert(options.args.end(), {"--tls-cert", certs.cert,
                                             "--tls-key", certs.key});
    options.env = {"REGLOGFILE=" + home + "/requests.log"};
    pid = norvtest::StartDaemon(home, options);
    port = norvtest::WaitForPort(home, pid);
    ASSERT_GT(port, 0) << norvtest::DaemonOutput(home);
    norvtest::UseRegistryAt(port);
  }

  std::string RequestLog() {
    return norvtest::Unstamped(norvtest::ReadFile(home + "/requests.log"));
  }

  // The value of a key as read over a fresh verified connection, or
  // "<error text>".
  std::string Value(const std::string& key) {
    Registry reader;
    String value;
    if (reader.Connect() < 0 ||
        reader.Get(C(key), value, nullptr) < 0)
      return "<" + Text(reader.error_msg) + ">";
    return Text(value);
  }

  // The next change as its line, "<none>" or "<ended: why>".
  std::string Next(int timeout_ms = kArrivalMs) {
    ChangeLine event;
    int got = watch->Next(event, timeout_ms);
    if (got == 0) return "<none>";
    if (got < 0) return "<ended: " + Text(watch->error_msg) + ">";
    String line;
    event.Render(line);
    line.Drop(1);
    return Text(line);
  }

  void Admin(int rc) { ASSERT_EQ(0, rc) << Text(reg.error_msg); }

  norvtest::TestCerts certs;
  RegWatch* watch = nullptr;
  const ConstString admin = C("admin");
  const ConstString password = C(kAdminPassword);
};

TEST_F(TlsClientTest, AVerifiedDaemonServesEveryKindOfRequest) {
  // Larger than the socket buffers on the way: writing it must wait for
  // the daemon to read, and its answer takes many records.
  std::string big(3 << 20, 'v');
  Admin(reg.AddBranch(C("conf!tls"), admin, password, 1));
  Admin(reg.Add(C("conf!tls!small"), C("on"), admin, password, Registry::text,
                0));
  Admin(reg.Add(C("conf!tls!big"), C(big), admin, password, Registry::text,
                0));
  String value;
  Admin(reg.Get(C("conf!tls!small"), value, nullptr));
  EXPECT_EQ("on", Text(value));
  Admin(reg.Get(C("conf!tls!big"), value, nullptr));
  EXPECT_EQ(big, Text(value));
  String lines;
  Admin(reg.Export(C("conf!tls"), admin, password, lines));
  EXPECT_EQ(3u, lines.Count('\n')) << Text(lines).substr(0, 200);
  Admin(reg.Import(C("branch copy\nadd text copy!k b24=\n"), admin, password));
  EXPECT_EQ("on", Value("copy!k"));
  String name;
  int isbranch = 0;
  Admin(reg.List(C("conf!tls"), 0, name, &isbranch));
  EXPECT_EQ("big", Text(name));
}

// A daemon that the client cannot believe gets no request: the handshake
// is refused before anything is written, and the text says what to check.
// A name that the certificate carries is believed like its address.
TEST_F(TlsClientTest, ADaemonThatCannotBeVerifiedIsSentNothing) {
  const struct {
    const char* what;
    bool other_ca;
    const char* name;  // NORVREG_TLS_NAME, or null
    bool verified;
    const char* said;
  } cases[] = {
      {"another authority", true, nullptr, false,
       "could not be verified as 127.0.0.1 (the server's certificate was "
       "refused: "},
      {"another host name", false, "registry.example.org", false,
       "could not be verified as registry.example.org (the server's "
       "certificate was refused: "},
      {"another address", false, "127.0.0.2", false,
       "could not be verified as 127.0.0.2"},
      {"the host name it carries", false, "localhost", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Registry::SetTlsAuthorities(c.other_ca ? certs.other_ca.c_str()
                                           : certs.ca.c_str());
    ScopedEnv name("NORVREG_TLS_NAME", c.name);
    std::string key = std::string("dynamic!") + (c.verified ? "ok" : "no");
    Registry client;
    EXPECT_EQ(c.verified ? 0 : -1, client.Connect());
    int added = client.Add(C(key), C("x"), C(""), C(""), Registry::text, 0);
    if (c.verified) {
      EXPECT_EQ(0, added) << Text(client.error_msg);
      continue;
    }
    // The operation tried to connect once more, and says why it could not.
    EXPECT_EQ(-1, added);
    EXPECT_EQ(-1, client.result_code);
    std::string where = "Registry at 127.0.0.1:" + std::to_string(port) + " ";
    EXPECT_EQ(0u, Text(client.error_msg).find(where + c.said))
        << Text(client.error_msg);
    EXPECT_TRUE(Contains(client.error_msg, "); check the program's CA file "
                                           "(the authority that signed its "
                                           "certificate) and NORVREG_TLS_NAME"))
        << Text(client.error_msg);
  }
  std::string log = RequestLog();
  EXPECT_EQ("req:  add - ******** text dynamic!ok eA==\nresp: 1\n", log);
  Registry::SetTlsAuthorities(certs.ca.c_str());
  EXPECT_EQ("<Not Found>", Value("dynamic!no"));
}

// A file of authorities that cannot be read is named, with the setting
// that named it; the daemon is not reached at all.
TEST_F(TlsClientTest, AnUnreadableFileOfAuthoritiesIsNamed) {
  std::string missing = home + "/no-such-ca.pem";
  std::string junk = home + "/junk.pem";
  ASSERT_TRUE(norvtest::WriteFile(junk, "not a certificate\n"));
  const struct {
    std::string program, environment, file, setting;
  } cases[] = {
      {missing, "", missing, "--tls-ca"},
      {"", junk, junk, "NORVREG_TLS_CA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Registry::SetTlsAuthorities(c.program.c_str(), "--tls-ca");
    ScopedEnv variable("NORVREG_TLS_CA", c.environment.c_str());
    EXPECT_EQ(c.file, Registry::TlsAuthorities());
    Registry client;
    EXPECT_EQ(-1, client.Connect());
    EXPECT_EQ(-1, client.result_code);
    std::string said = Text(client.error_msg);
    EXPECT_EQ(0u, said.find("Cannot connect to the registry: cannot read the "
                            "TLS authorities of " + c.file + ": "))
        << said;
    EXPECT_NE(std::string::npos,
              said.find("; " + c.setting + " must name a PEM file of the "
                        "authority that signed the registry's certificate"))
        << said;
    EXPECT_EQ(-1, client.Ping());
    EXPECT_EQ(said, Text(client.error_msg));
  }
}

// A client without authorities speaks plain text, which the daemon does
// not answer: the request fails within the client's bounds and is never
// applied.
TEST_F(TlsClientTest, APlainClientFailsWithinItsBounds) {
  Registry::SetTlsAuthorities(nullptr);
  ScopedEnv variable("NORVREG_TLS_CA", nullptr);
  Registry::SetTimeouts(2, 2);
  Registry plain;
  long long start = norvtest::NowMs();
  int added = plain.Connect() < 0
                  ? -1
                  : plain.Add(C("dynamic!plain"), C("x"), C(""), C(""),
                              Registry::text, 0);
  long long took = norvtest::NowMs() - start;
  EXPECT_EQ(-1, added);
  EXPECT_EQ(-1, plain.result_code);
  EXPECT_LT(took, 20000) << Text(plain.error_msg);
  Registry::SetTlsAuthorities(certs.ca.c_str());
  EXPECT_EQ("<Not Found>", Value("dynamic!plain"));
}

// A TLS client meets a daemon that speaks no TLS, or a listener that takes
// the connection and never answers: each fails within the connect
// time-out, saying that the other end may not speak TLS.
TEST_F(TlsClientTest, AnEndThatSpeaksNoTlsFailsWithinTheConnectTimeOut) {
  struct Plain {
    std::string home;
    pid_t pid = -1;
    ~Plain() {
      norvtest::StopDaemon(pid);
      norvtest::RemoveTree(home);
    }
  } plain;
  plain.home = norvtest::MakeScratchHome();
  ASSERT_FALSE(plain.home.empty());
  plain.pid = norvtest::StartDaemon(plain.home, {"-g"});
  int plain_port = norvtest::WaitForPort(plain.home, plain.pid);
  ASSERT_GT(plain_port, 0) << norvtest::DaemonOutput(plain.home);
  int silent_port = 0;
  int silent = norvtest::ListenOnSomePort(&silent_port);
  ASSERT_GE(silent, 0);
  struct Release {
    int fd;
    ~Release() { close(fd); }
  } release{silent};

  Registry::SetTimeouts(2, 2);
  for (int at : {plain_port, silent_port}) {
    SCOPED_TRACE(at == plain_port ? "plain registryd" : "silent listener");
    norvtest::UseRegistryAt(at);
    Registry client;
    long long start = norvtest::NowMs();
    EXPECT_EQ(-1, client.Connect());
    long long took = norvtest::NowMs() - start;
    EXPECT_LT(took, 20000);
    EXPECT_EQ(-1, client.result_code);
    std::string said = Text(client.error_msg);
    EXPECT_NE(std::string::npos,
              said.find("127.0.0.1:" + std::to_string(at)))
        << said;
    EXPECT_NE(std::string::npos,
              said.find("; does it speak TLS (registryd --tls-cert)?"))
        << said;
    if (at == silent_port) {
      EXPECT_GE(took, 1500);
      EXPECT_NE(std::string::npos,
                said.find("did not complete the TLS handshake within 2 "
                          "seconds"))
          << said;
    }
  }
}

// Waits until the daemon has closed, as idle, every TLS connection that was
// idle before the call: one made now is closed no earlier than those.
::testing::AssertionResult WaitForIdleClose(TlsContext* context, int port) {
  TlsSocket idle(context);
  idle.read_timeout = idle.write_timeout = kArrivalMs / 1000;
  idle.ExpectPeer(C("127.0.0.1"));
  if (idle.ConnectWithin(LOCALHOST, port, 10) < 0 || idle.Handshake() != 1)
    return ::testing::AssertionFailure() << "no idle connection";
  unsigned char byte;
  if (idle.Read(&byte, 1) < 0 && idle.GetError() == Socket::error_closed)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not closed: " << idle.Why().Chars();
}

// The daemon closes a connection that the client holds, when it stays idle
// and when the daemon stops: over TLS as over plain TCP, a read goes out
// once more on a new connection, and a delete fails saying it may or may
// not have been made.
TEST_F(TlsClientTest, AHeldConnectionThatTheDaemonClosedIsToldApart) {
  String why;
  TlsContext* context = TlsContext::ForClient(certs.ca.c_str(), why);
  ASSERT_NE(nullptr, context) << why.Chars();
  struct Free {
    TlsContext* context;
    ~Free() { delete context; }
  } free_context{context};
  norvtest::StopDaemon(pid);
  int hold = norvtest::HoldPort(port);
  ASSERT_GE(hold, 0);
  int was = port;
  ASSERT_NO_FATAL_FAILURE(
      StartTls({"-g", "-i", "1", "-b", std::to_string(was)}));
  close(hold);
  ASSERT_EQ(was, port);

  ASSERT_EQ(0, reg.Connect()) << Text(reg.error_msg);
  AdminAdd("dynamic!k", "kept");
  ASSERT_TRUE(WaitForIdleClose(context, port));
  String value;
  EXPECT_EQ(0, reg.Get(C("dynamic!k"), value, nullptr)) << Text(reg.error_msg);
  EXPECT_EQ("kept", Text(value));
  ASSERT_TRUE(WaitForIdleClose(context, port));
  EXPECT_EQ(-1, reg.Delete(C("dynamic!k"), admin, password));
  EXPECT_EQ(Registry::CLOSED_UNANSWERED, Text(reg.error_msg));

  // A stop closes the connection without TLS's closing record.
  EXPECT_EQ(0, reg.Ping()) << Text(reg.error_msg);
  norvtest::StopDaemon(pid);
  hold = norvtest::HoldPort(was);
  ASSERT_GE(hold, 0);
  ASSERT_NO_FATAL_FAILURE(StartTls({"-g", "-b", std::to_string(was)}));
  close(hold);
  ASSERT_EQ(was, port);
  EXPECT_EQ(0, reg.Get(C("dynamic!k"), value, nullptr)) << Text(reg.error_msg);
  EXPECT_EQ("kept", Text(value));
}

// A program's own loop: poll the descriptor, then take changes until Next
// answers 0. A burst of changes arrives in records that each read decrypts
// whole; a line left inside the TLS connection would leave the poll waiting
// for a readiness that never comes.
TEST_F(TlsClientTest, AWatchDeliversEveryChangeOfABurst) {
  AdminAddBranch("w");
  ASSERT_EQ(0, reg.Watch(C("w"), C(""), C(""), &watch)) << Text(reg.error_msg);
  EXPECT_EQ("branch w\n", Text(watch->Snapshot()));
  Admin(reg.Add(C("w!one"), C("1"), admin, password, Registry::text, 0));
  EXPECT_EQ("add text w!one MQ==", Next());

  const int count = 3000;
  std::string burst;
  for (int i = 0; i < count; i++)
    burst += "add text w!k" + std::to_string(i) + " dg==\n";
  Admin(reg.Import(C(burst), admin, password));
  std::string got;
  int lines = 0;
  long long until = norvtest::NowMs() + kArrivalMs;
  while (lines < count && norvtest::NowMs() < until) {
    struct pollfd ready = {watch->Descriptor(), POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) continue;
    std::string line;
    while ((line = Next(0)) != "<none>" && line.compare(0, 7, "<ended:") != 0) {
      got += line + "\n";
      lines++;
    }
    ASSERT_NE(0, line.compare(0, 7, "<ended:")) << line;
  }
  ASSERT_EQ(count, lines) << "a poll waited with changes at hand";
  EXPECT_EQ(0u, got.find("add text w!k0 dg==\n"));
  EXPECT_NE(std::string::npos, got.find("add text w!k2999 dg==\n"));
  Admin(reg.Set(C("w!one"), C("2"), admin, password));
  EXPECT_EQ("set w!one Mg==", Next());
}

}  // namespace
