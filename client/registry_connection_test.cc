// The connection of a Registry object: finding the daemon's address,
// connecting, writing with one reconnect, status answers and the texts that
// failures leave.

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/registry.h"
#include "ntypes/ipaddr.h"
#include "tests/support/client_helpers.h"
#include "tests/support/daemon.h"
#include "tests/support/lineclient.h"
#include "tests/support/text.h"

using norvtest::ScopedEnv;
using norvtest::ScriptedPeer;

namespace {

using norvtest::Text;

// Forgets the address, so that the next Connect or GetRegistry reads it.
void ForgetAddress() { Registry::SetRegistry(IPAddr(), 0); }

class ConnectionFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = norvtest::MakeScratchHome();
    ASSERT_FALSE(home.empty());
    ForgetAddress();
  }
  void TearDown() override {
    ForgetAddress();
    norvtest::RemoveTree(home);
  }
  std::string home;
};

TEST_F(ConnectionFileTest, ReadsHostAndPortLines) {
  static const struct {
    const char* file;
    const char* host;
    int port;
  } cases[] = {
      {"host=127.0.0.1\nport=4242\n", "127.0.0.1", 4242},
      {"  HOST = 10.1.2.3 \r\n Port=  77\t\n", "10.1.2.3", 77},
      {"file=other\nnoequals\nport=5\nport=6\n", "0.0.0.0", 6},
      {"host=10.0.0.1\n", "10.0.0.1", 0},  // no port: read again next time
      {"", "0.0.0.0", 0},
  };
  ScopedEnv norvhome("NORVHOME", home.c_str());
  ScopedEnv norvreg("NORVREG", nullptr);
  for (const auto& c : cases) {
    ForgetAddress();
    ASSERT_TRUE(norvtest::WriteFile(home + "/etc/reg.info", c.file));
    IPAddr host;
    int port = -1;
    EXPECT_EQ(0, Registry::GetRegistry(host, port)) << c.file;
    EXPECT_EQ(c.host, Text(host.GetLong())) << c.file;
    EXPECT_EQ(c.port, port) << c.file;
  }
}

// The public file beside the marker is read first; a daemon of an earlier
// release writes only the one in etc/, which is read when there is no
// public one.
TEST_F(ConnectionFileTest, ReadsThePublicFileFirstAndTheOneInEtcWithout) {
  static const struct {
    const char* public_file;  // nullptr: none
    const char* etc_file;
    int port;
  } cases[] = {
      {"host=127.0.0.1\nport=4242\n", nullptr, 4242},
      {nullptr, "host=127.0.0.1\nport=4343\n", 4343},
      {"host=127.0.0.1\nport=4242\n", "host=127.0.0.1\nport=4343\n", 4242},
  };
  ScopedEnv norvhome("NORVHOME", home.c_str());
  ScopedEnv norvreg("NORVREG", nullptr);
  for (const auto& c : cases) {
    ForgetAddress();
    unlink((home + "/reg.info").c_str());
    unlink((home + "/etc/reg.info").c_str());
    if (c.public_file != nullptr) {
      ASSERT_TRUE(norvtest::WriteFile(home + "/reg.info", c.public_file));
    }
    if (c.etc_file != nullptr) {
      ASSERT_TRUE(norvtest::WriteFile(home + "/etc/reg.info", c.etc_file));
    }
    IPAddr host;
    int port = -1;
    EXPECT_EQ(0, Registry::GetRegistry(host, port)) << c.port;
    EXPECT_EQ(c.port, port);
  }
}

TEST_F(ConnectionFileTest, MissingFileOrHomeFailsWithoutText) {
  ScopedEnv norvreg("NORVREG", nullptr);
  Registry reg;
  reg.error_msg = "before";
  {
    ScopedEnv norvhome("NORVHOME", home.c_str());
    EXPECT_EQ(-1, Registry::ReadConfigFile());
    EXPECT_EQ(-1, reg.Connect());
  }
  {
    // A NORVHOME without the installation marker names no installation.
    ScopedEnv norvhome("NORVHOME", (home + "/etc").c_str());
    EXPECT_EQ(-1, Registry::ReadConfigFile());
  }
  EXPECT_EQ(1, reg.result_code);
  EXPECT_EQ("before", Text(reg.error_msg));
  EXPECT_EQ(0, Registry::port);
}

TEST_F(ConnectionFileTest, NorvregOverridesTheConnectionFile) {
  ScriptedPeer peer({"1\n"});
  ASSERT_GT(peer.Port(), 0);
  ASSERT_TRUE(norvtest::WriteFile(home + "/etc/reg.info",
                                  "host=127.0.0.1\nport=1\n"));
  ScopedEnv norvhome("NORVHOME", home.c_str());
  std::string address = "127.0.0.1:" + std::to_string(peer.Port());
  ScopedEnv norvreg("NORVREG", address.c_str());

  Registry reg;
  ASSERT_EQ(0, reg.Connect());
  EXPECT_EQ(peer.Port(), Registry::port);
  EXPECT_EQ(0, reg.Delete(ConstString("k"), ConstString(""), ConstString("")));
  EXPECT_EQ(std::vector<std::string>{"del - - k"}, peer.Requests(1));
}

TEST_F(ConnectionFileTest, NorvregWithoutPortCannotConnect) {
  ScopedEnv norvreg("NORVREG", "127.0.0.1");
  IPAddr host;
  int port = -1;
  EXPECT_EQ(0, Registry::GetRegistry(host, port));
  EXPECT_EQ("127.0.0.1", Text(host.GetLong()));
  EXPECT_EQ(0, port);
  Registry reg;
  EXPECT_EQ(-1, reg.Connect());
}

// A Registry object talking to a scripted peer.
class ScriptedTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& script) {
    signal(SIGPIPE, SIG_IGN);
    peer.reset(new ScriptedPeer(script));
    ASSERT_GT(peer->Port(), 0);
    norvtest::UseRegistryAt(peer->Port());
    ASSERT_EQ(0, reg.Connect());
  }
  void TearDown() override { ForgetAddress(); }
  int Del() {
    return reg.Delete(ConstString("k"), ConstString(""), ConstString(""));
  }

  std::unique_ptr<ScriptedPeer> peer;
  Registry reg;
};

const char* const kDenied =
    "Access denied: wrong user name or password, or no right to this key "
    "(see its access list, and those above it)";

TEST_F(ScriptedTest, StatusAnswersSetCodeAndText) {
  // Each status answer in turn, and what it leaves behind.
  static const struct {
    const char* answer;
    int rc;
    int code;
    const char* text;
  } cases[] = {
      {"6\n", -1, 6, kDenied},
      {"1\n", 0, 1, kDenied},  // success keeps the last text
      {"2\n", -1, 2, "Not Found"},
      {"42\n", -1, 42, "Not Found"},   // unknown codes keep it too
      {"oops\n", -1, 0, "Not Found"},  // no number: code 0
      {"3\n", -1, 3, "Invalid Key"},
      {"4\n", -1, 4, "Key already exists"},
      {"5\n", -1, 5, "Type-check failure"},
      {"9\n", -1, 9, "Invalid request"},
      {"8\n", -1, 8,
       "Read-only replica: send changes to the master registry"},
  };
  std::vector<std::string> script;
  for (const auto& c : cases) script.push_back(c.answer);
  Start(script);
  for (const auto& c : cases) {
    EXPECT_EQ(c.rc, Del()) << c.answer;
    EXPECT_EQ(c.code, reg.result_code) << c.answer;
    EXPECT_EQ(c.text, Text(reg.error_msg)) << c.answer;
  }
}

// The line of a refused connection names its cause; the text says it and
// what to do, and the connection is given up, so the next request connects
// afresh. A word this client does not know reads as a plain 6.
TEST_F(ScriptedTest, RefusedConnectionsSayWhy) {
  static const struct {
    const char* answer;
    const char* text;  // after "The registry at 127.0.0.1:PORT"
  } cases[] = {
      {"6 refused-address 127.0.0.2\n",
       " refused this address (127.0.0.2): add it (or a prefix of it) to "
       "conf!reg!allow!IP, or its host name to conf!reg!allow!DNS"},
      {"6 refused-per-address 7\n",
       " has too many connections from this address open (limit 7, "
       "registryd -A): close some, or raise -A"},
      {"6 refused-total 9\n",
       " has too many connections open (limit 9, registryd -c): try again "
       "later, or raise -c"},
      {"6 refused-lookup\n",
       " could not look up this address's host name now, which alone could "
       "admit it: try again, or add the address to conf!reg!allow!IP"},
      {"6 refused-descriptors\n",
       " has no file descriptor left: try again later, and raise its limit "
       "of open files"},
  };
  const std::string close = ScriptedPeer::kClose;
  std::vector<std::string> script;
  for (const auto& c : cases) script.push_back(c.answer + close);
  script.push_back("6 refused-later-words\n");
  Start(script);
  const std::string where =
      "The registry at 127.0.0.1:" + std::to_string(peer->Port());
  int connections = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(-1, reg.Ping()) << c.answer;
    EXPECT_EQ(6, reg.result_code) << c.answer;
    EXPECT_EQ(where + c.text, Text(reg.error_msg)) << c.answer;
    EXPECT_EQ(connections++, peer->Connections()) << c.answer;
  }
  EXPECT_EQ(-1, reg.Ping());
  EXPECT_EQ(kDenied, Text(reg.error_msg));
}

TEST(SetError, MapsEveryCode) {
  static const struct {
    int code;
    const char* text;
  } cases[] = {
      {-1, "Unknown failure"}, {1, ""},   {2, "Not Found"},
      {3, "Invalid Key"},      {4, "Key already exists"},
      {5, "Type-check failure"}, {6, kDenied},
      {9, "Invalid request"},  {10, "End of list"},
      {8, "Read-only replica: send changes to the master registry"},
      {7, "The registry no longer keeps the changes after that revision: "
          "watch afresh, with a new snapshot"},
      {0, "previous"},         {42, "previous"},
  };
  for (const auto& c : cases) {
    Registry reg;
    reg.error_msg = "previous";
    reg.result_code = c.code;
    reg.SetError();
    EXPECT_EQ(c.text, Text(reg.error_msg)) << c.code;
  }
}

// A change whose connection closes before any of its answer came may have
// been applied or not, and the failure says so.
TEST_F(ScriptedTest, ClosedConnectionWhileAwaitingStatus) {
  Start({ScriptedPeer::kReset});
  EXPECT_EQ(-1, Del());
  EXPECT_EQ(-1, reg.result_code);
  EXPECT_EQ(Registry::CLOSED_UNANSWERED, Text(reg.error_msg));
  EXPECT_EQ(1, peer->Connections());
}

TEST_F(ScriptedTest, LostConnectionIsReopenedOnceForTheNextRequest) {
  // The first connection is reset after its first request; the second
  // request finds the connection broken, reconnects and goes out once, on
  // the new connection.
  Start({ScriptedPeer::kReset, "1\n"});
  EXPECT_EQ(-1, Del());
  EXPECT_EQ(0, reg.Rename(ConstString("k"), ConstString("n"), ConstString(""),
                          ConstString("")));
  EXPECT_EQ((std::vector<std::string>{"del - - k", "rename - - k n"}),
            peer->Requests(2));
  EXPECT_EQ(2, peer->Connections());
}

TEST_F(ScriptedTest, ConnectTwiceReplacesTheConnection) {
  Start({"1\n"});
  ASSERT_EQ(0, reg.Connect());
  EXPECT_EQ(0, Del());
  EXPECT_EQ(std::vector<std::string>{"del - - k"}, peer->Requests(1));
  EXPECT_EQ(2, peer->Connections());
}

void Interrupted(int) {}

// Reads from fd up to and including the next newline.
std::string ReadRequest(int fd) {
  std::string line;
  char c;
  while (recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  return line;
}

// A daemon whose answer comes in two pieces, the first only after a signal
// without SA_RESTART has interrupted the client's wait for it. The client
// must read on to the newline: the first answer is the change's "1", and
// the second request gets its own "6", not a rest of the first.
TEST(Connection, AnInterruptedOrSplitAnswerIsReadToItsNewline) {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action = {}, saved;
  action.sa_handler = Interrupted;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the read fails with EINTR
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &saved));

  int port = 0;
  int listener = norvtest::ListenOnSomePort(&port);
  ASSERT_GE(listener, 0);
  pthread_t client_thread = pthread_self();
  std::vector<std::string> requests;
  std::thread daemon([&] {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    requests.push_back(ReadRequest(fd));
    // By now the client waits in its read; the signal breaks into it.
    norvtest::SleepMs(200);
    pthread_kill(client_thread, SIGUSR1);
    norvtest::SleepMs(200);
    send(fd, "1", 1, 0);
    norvtest::SleepMs(200);
    send(fd, "\n", 1, 0);
    requests.push_back(ReadRequest(fd));
    send(fd, "6\n", 2, 0);
    ReadRequest(fd);  // until the client closes
    close(fd);
  });

  norvtest::UseRegistryAt(port);
  Registry reg;
  ASSERT_EQ(0, reg.Connect());
  EXPECT_EQ(0, reg.Delete(ConstString("k"), ConstString(""), ConstString("")));
  EXPECT_EQ(1, reg.result_code);
  EXPECT_EQ(-1, reg.Validate(ConstString("bob"), ConstString("pw")));
  EXPECT_EQ(6, reg.result_code);
  reg.Connect();  // closes the first connection, which ends the thread
  daemon.join();
  close(listener);
  sigaction(SIGUSR1, &saved, nullptr);
  ForgetAddress();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("del - - k", requests[0]);
}

TEST(Connection, WithoutConnectEveryOperationFailsUnsent) {
  Registry reg;
  ConstString k("k"), u("admin"), p("pw");
  String out;
  int isbranch;
  const std::function<int()> operations[] = {
      [&] { return reg.Get(k, out, nullptr); },
      [&] { return reg.GetAccess(k, out); },
      [&] { return reg.Validate(u, p); },
      [&] { return reg.Set(k, k, u, p); },
      [&] { return reg.SetAccess(k, k, u, p); },
      [&] { return reg.Delete(k, u, p); },
      [&] { return reg.Display(k, out); },
      [&] { return reg.List(k, 0, out, &isbranch); },
      [&] { return reg.Add(k, k, u, p, Registry::text, 1); },
      [&] { return reg.AddBranch(k, u, p, 1); },
      [&] { return reg.Rename(k, k, u, p); },
      [&] { return reg.GetPath(k, out); },
  };
  int row = 0;
  for (const auto& op : operations) {
    reg.result_code = 1;
    reg.error_msg = "";
    EXPECT_EQ(-1, op()) << row;
    EXPECT_EQ(-1, reg.result_code) << row;
    EXPECT_EQ("No registry connection", Text(reg.error_msg)) << row;
    row++;
  }
}

TEST(Connection, DaemonGoneLosesTheConnection) {
  signal(SIGPIPE, SIG_IGN);
  int port = 0;
  // Nobody listens there, and no other daemon on the machine may take it
  // while the test runs.
  int fd = norvtest::ReservePort(&port);
  ASSERT_GE(fd, 0);
  struct Release {
    int fd;
    ~Release() { close(fd); }
  } release{fd};
  norvtest::UseRegistryAt(port);

  Registry reg;
  EXPECT_EQ(-1, reg.Connect());
  EXPECT_EQ(-1, reg.Delete(ConstString("k"), ConstString(""), ConstString("")));
  EXPECT_EQ(-1, reg.result_code);
  EXPECT_EQ("Lost the connection to the registry at 127.0.0.1:" +
                std::to_string(port) +
                ", and cannot connect again: is registryd running?",
            Text(reg.error_msg));
  ForgetAddress();
}

}  // namespace

// A listener that accepts and never answers holds a client for the answer
// time-out and no longer: the failure has its own text, and the connection
// is closed, so the late answer can never be read as the next one's.
TEST_F(ScriptedTest, AnAnswerThatNeverComesTimesOutAndClosesTheConnection) {
  Registry::SetTimeouts(0, 1);
  Start({ScriptedPeer::kSilent, "1\n"});
  String value;
  EXPECT_EQ(-1, reg.Get(ConstString("k"), value, nullptr));
  EXPECT_EQ(-1, reg.result_code);
  EXPECT_EQ("Registry did not answer within 1 seconds", Text(reg.error_msg));
  // The next request connects afresh and gets its own answer.
  EXPECT_EQ(0, Del());
  EXPECT_EQ(2, peer->Connections());
  Registry::SetTimeouts(0, 0);
}

TEST(Connection, TimeOutsComeFromTheProgramThenTheEnvironment) {
  Registry::SetTimeouts(0, 0);
  {
    ScopedEnv connect("NORVREG_CONNECT_TIMEOUT", nullptr);
    ScopedEnv answer("NORVREG_ANSWER_TIMEOUT", nullptr);
    EXPECT_EQ(Registry::default_connect_timeout, Registry::ConnectTimeout());
    EXPECT_EQ(Registry::default_answer_timeout, Registry::AnswerTimeout());
  }
  static const struct {
    const char* connect_env;
    const char* answer_env;
    int set_connect, set_answer;
    int connect, answer;
  } cases[] = {
      {"2", "7", 0, 0, 2, 7},
      {"0", "-3", 0, 0, Registry::default_connect_timeout,
       Registry::default_answer_timeout},
      {"x", "", 0, 0, Registry::default_connect_timeout,
       Registry::default_answer_timeout},
      {"2", "7", 9, 11, 9, 11},
      {"2", "7", 9, 0, 9, 7},
  };
  for (const auto& c : cases) {
    ScopedEnv connect("NORVREG_CONNECT_TIMEOUT", c.connect_env);
    ScopedEnv answer("NORVREG_ANSWER_TIMEOUT", c.answer_env);
    Registry::SetTimeouts(c.set_connect, c.set_answer);
    EXPECT_EQ(c.connect, Registry::ConnectTimeout()) << c.connect_env;
    EXPECT_EQ(c.answer, Registry::AnswerTimeout()) << c.answer_env;
  }
  Registry::SetTimeouts(0, 0);
}

// A listener whose queue is full leaves a new connection's handshake
// unanswered: the connect gives up after its time-out.
TEST(Connection, AConnectionThatIsNeverAcceptedTimesOut) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), length));
  ASSERT_EQ(0, listen(listener, 0));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr),
                           &length));
  // Fill the queue: connections that complete and are never accepted.
  std::vector<int> queued;
  for (int i = 0; i < 4; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    queued.push_back(fd);
  }
  norvtest::UseRegistryAt(ntohs(addr.sin_port));
  Registry::SetTimeouts(1, 1);
  Registry reg;
  EXPECT_EQ(-1, reg.Connect());
  EXPECT_EQ(-1, reg.result_code);
  EXPECT_EQ("Registry did not accept the connection within 1 seconds",
            Text(reg.error_msg));
  Registry::SetTimeouts(0, 0);
  ForgetAddress();
  for (int fd : queued) close(fd);
  close(listener);
}

// --- A connection that the daemon closed while the object held it ----------

namespace {

// How long an Interrupter goes on: a wait that signals kept going for a
// minute is one that they would stretch without end.
const int kSignalsFor = 60000;

// Sends SIGUSR1, whose handler restarts no call, to one thread every 100 ms
// until Stop or for kSignalsFor, so that every wait of that thread is cut
// short over and over.
class Interrupter {
 public:
  explicit Interrupter(pthread_t target) {
    struct sigaction action = {};
    action.sa_handler = Interrupted;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &saved);
    thread = std::thread([this, target] {
      long long end = norvtest::NowMs() + kSignalsFor;
      while (!done) {
        if (norvtest::NowMs() > end) {
          gave_up = true;
          return;
        }
        pthread_kill(target, SIGUSR1);
        norvtest::SleepMs(100);
      }
    });
  }
  ~Interrupter() { Stop(); }

  // Stops the signals; false when they had run out while the thread still
  // waited.
  bool Stop() {
    done = true;
    if (thread.joinable()) {
      thread.join();
      sigaction(SIGUSR1, &saved, nullptr);
    }
    return !gave_up;
  }

 private:
  struct sigaction saved;
  std::atomic<bool> done{false}, gave_up{false};
  std::thread thread;
};

// The most bytes the kernel buffers on a loopback connection on the way from
// a sender to a reader that takes nothing: the largest send buffer and the
// largest receive buffer.
size_t LoopbackBufferBytes() {
  size_t total = 0;
  for (const char* file : {"/proc/sys/net/ipv4/tcp_wmem",
                           "/proc/sys/net/ipv4/tcp_rmem"}) {
    std::ifstream in(file);
    size_t least = 0, usual = 0, most = 0;
    if (in >> least >> usual >> most)
      total += most;
    else
      total += 8 << 20;
  }
  return total;
}

// Everything that arrives on fd until the peer closes it; *ended says
// whether it did within timeout_ms.
std::string ReadToEnd(int fd, int timeout_ms, bool* ended) {
  std::string got;
  long long end = norvtest::NowMs() + timeout_ms;
  *ended = false;
  char buffer[65536];
  while (norvtest::NowMs() < end) {
    struct pollfd wait = {fd, POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      *ended = true;
      break;
    }
    got.append(buffer, n);
  }
  return got;
}

}  // namespace

// Every operation, after a "ping" on a connection that the peer then
// closed: the reads and the changes that state a key's whole new state go
// out once more on a new connection; the others fail unsent, saying that
// the change may or may not have been made.
TEST(HeldConnection, SafeRequestsGoOutAgainTheOthersFailSayingSo) {
  Registry reg;
  ConstString k("k"), user("bob"), pw("pw");
  String out;
  int isbranch = 0;
  const struct {
    const char* word;
    bool resent;
    std::string answer;
    std::function<int()> op;
  } cases[] = {
      {"get", true, "1 text YQ==\n", [&] { return reg.Get(k, out, nullptr); }},
      {"getaccess", true, "1 Ym9i\n", [&] { return reg.GetAccess(k, out); }},
      {"list", true, "1 1\nN x\n",
       [&] { return reg.List(k, 0, out, &isbranch); }},
      {"display", true, "1 1\n+ k\n", [&] { return reg.Display(k, out); }},
      {"stats", true, "1 1\nkeys 3\n", [&] { return reg.Stats(out); }},
      {"ping", true, "1\n", [&] { return reg.Ping(); }},
      {"validate", true, "1\n", [&] { return reg.Validate(user, pw); }},
      {"export", true, "1 1\nbranch k\n",
       [&] { return reg.Export(k, user, pw, out); }},
      {"set", true, "1\n", [&] { return reg.Set(k, k, user, pw); }},
      {"setaccess", true, "1\n",
       [&] { return reg.SetAccess(k, user, user, pw); }},
      {"add", true, "1\n",
       [&] { return reg.Add(k, k, user, pw, Registry::text, 0); }},
      {"del", false, "1\n", [&] { return reg.Delete(k, user, pw); }},
      {"rename", false, "1\n",
       [&] { return reg.Rename(k, ConstString("n"), user, pw); }},
      {"addbr", false, "1\n", [&] { return reg.AddBranch(k, user, pw, 0); }},
      {"import", false, "1\n",
       [&] { return reg.Import(ConstString("branch k\n"), user, pw); }},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({"1\n" + std::string(ScriptedPeer::kClose), c.answer});
    ASSERT_GT(peer.Port(), 0);
    norvtest::UseRegistryAt(peer.Port());
    ASSERT_EQ(0, reg.Connect());
    ASSERT_EQ(0, reg.Ping()) << c.word;
    int rc = c.op();
    if (c.resent) {
      EXPECT_EQ(0, rc) << c.word << ": " << Text(reg.error_msg);
      std::vector<std::string> requests = peer.Requests(2);
      ASSERT_EQ(2u, requests.size()) << c.word;
      EXPECT_EQ(c.word, requests[1].substr(0, requests[1].find(' ')));
      EXPECT_EQ(2, peer.Connections()) << c.word;
    } else {
      EXPECT_EQ(-1, rc) << c.word;
      EXPECT_EQ(-1, reg.result_code) << c.word;
      EXPECT_EQ(Registry::CLOSED_UNANSWERED, Text(reg.error_msg)) << c.word;
      EXPECT_EQ(std::vector<std::string>{"ping"}, peer.Requests()) << c.word;
      EXPECT_EQ(1, peer.Connections()) << c.word;
    }
  }
  ForgetAddress();
}

// The second sending is the last: on a new connection that closes
// unanswered too, the read fails. A connection that carried the request
// sent again is a held one for the next request. An answer that broke off
// after its first byte is not asked for again.
TEST_F(ScriptedTest, ARequestGoesOutTwiceAtMost) {
  const std::string close = ScriptedPeer::kClose;
  Start({"1\n" + close, close, "1\n", "1 2\nB x\n" + close, "1\n"});
  ASSERT_EQ(0, reg.Ping());
  String value;
  EXPECT_EQ(-1, reg.Get(ConstString("k"), value, nullptr));
  EXPECT_EQ("The registry at 127.0.0.1:" + std::to_string(peer->Port()) +
                " closed the connection before answering: is registryd running? (Its log says why it closes a connection.)",
            Text(reg.error_msg));
  EXPECT_EQ(2, peer->Connections());

  EXPECT_EQ(0, reg.Ping()) << Text(reg.error_msg);
  EXPECT_EQ(3, peer->Connections());

  String name;
  EXPECT_EQ(-1, reg.List(ConstString("a"), 0, name, nullptr));
  EXPECT_EQ("Socket read", Text(reg.error_msg));
  EXPECT_EQ(3, peer->Connections());
  EXPECT_EQ((std::vector<std::string>{"ping", "get k", "ping", "list a"}),
            peer->Requests(4));
}

// Signals that keep interrupting the wait for an answer do not start the
// answer's time again: it ends after the time-out, not after the signals.
TEST_F(ScriptedTest, SignalsDoNotStretchTheAnswerTimeOut) {
  Registry::SetTimeouts(0, 1);
  Start({ScriptedPeer::kSilent});
  String value;
  Interrupter signals(pthread_self());
  EXPECT_EQ(-1, reg.Get(ConstString("k"), value, nullptr));
  EXPECT_TRUE(signals.Stop()) << "the wait went on while signals came";
  EXPECT_EQ(-1, reg.result_code);
  EXPECT_EQ("Registry did not answer within 1 seconds", Text(reg.error_msg));
  Registry::SetTimeouts(0, 0);
}

// A listener that never takes what is sent to it: a request larger than
// every buffer on the way cannot be written whole. The write gives up after
// the answer time-out, signals or not, and closes the connection, so the
// part that went never becomes the start of a later request.
TEST(Connection, ARequestThatIsNeverTakenTimesOutAndStaysIncomplete) {
  int port = 0;
  int listener = norvtest::ListenOnSomePort(&port);
  ASSERT_GE(listener, 0);
  norvtest::UseRegistryAt(port);
  Registry::SetTimeouts(0, 1);
  Registry reg;
  int rc = reg.Connect();
  std::string big(2 * LoopbackBufferBytes(), 'v');
  bool interrupted_for_ever = false;
  if (rc == 0) {
    Interrupter signals(pthread_self());
    rc = reg.Set(ConstString("k"), ConstString(big.data(), big.size()),
                 ConstString(""), ConstString(""));
    interrupted_for_ever = !signals.Stop();
  }
  Registry::SetTimeouts(0, 0);
  ForgetAddress();
  EXPECT_FALSE(interrupted_for_ever) << "the write went on while signals came";
  EXPECT_EQ(-1, rc);
  EXPECT_EQ(-1, reg.result_code);
  EXPECT_EQ("Registry did not take the request within 1 seconds",
            Text(reg.error_msg));

  int fd = accept(listener, nullptr, nullptr);
  close(listener);
  ASSERT_GE(fd, 0);
  bool ended = false;
  std::string got = ReadToEnd(fd, 30000, &ended);
  close(fd);
  EXPECT_TRUE(ended) << "the client kept the connection";
  EXPECT_EQ(0u, got.compare(0, 10, "set - - k "));
  EXPECT_EQ(std::string::npos, got.find('\n'));
}

// A client that holds its connection to a real daemon while the daemon
// closes it: after the daemon's idle time-out, or a restart on the same
// installation and port.
class HeldConnectionTest : public norvtest::ClientDaemonTest {
 protected:
  // Stops the daemon, which closes every connection, and starts it again
  // with `args` on the same port.
  void Restart(std::vector<std::string> args) {
    int was = port;
    norvtest::StopDaemon(pid);
    // No bind to port 0 elsewhere on the machine may take it meanwhile.
    int hold = norvtest::HoldPort(was);
    ASSERT_GE(hold, 0);
    args.push_back("-b");
    args.push_back(std::to_string(was));
    int now = StartOnHome(args);
    close(hold);
    ASSERT_EQ(was, now) << norvtest::DaemonOutput(home);
  }

  // Waits until the daemon has closed, as idle, every connection that was
  // idle before the call: one made now is closed no earlier than those.
  void WaitForIdleClose() {
    norvtest::LineClient idle;
    ASSERT_TRUE(idle.Connect(port));
    ASSERT_TRUE(idle.WaitForClose(30000)) << norvtest::DaemonOutput(home);
  }

  std::string Value(const char* key) {
    String value;
    if (reg.Get(ConstString(key), value, nullptr) < 0)
      return "<" + Text(reg.error_msg) + ">";
    return Text(value);
  }

  ConstString admin{"admin"};
  ConstString password{kAdminPassword};
};

TEST_F(HeldConnectionTest, AfterTheIdleTimeOutReadsAndSetsGoOutAgain) {
  Restart({"-g", "-i", "1"});
  ASSERT_EQ(0, reg.Connect());
  AdminAdd("dynamic!k", "first");

  WaitForIdleClose();
  EXPECT_EQ("first", Value("dynamic!k"));

  WaitForIdleClose();
  EXPECT_EQ(0, reg.Set(ConstString("dynamic!k"), ConstString("second"), admin,
                       password))
      << Text(reg.error_msg);

  // A delete is not sent again: it fails, and the key is still there.
  WaitForIdleClose();
  EXPECT_EQ(-1, reg.Delete(ConstString("dynamic!k"), admin, password));
  EXPECT_EQ(-1, reg.result_code);
  EXPECT_EQ(Registry::CLOSED_UNANSWERED, Text(reg.error_msg));
  EXPECT_EQ("second", Value("dynamic!k"));
}

TEST_F(HeldConnectionTest, AfterARestartReadsGoOutAgainAndARenameDoesNot) {
  AdminAdd("dynamic!k", "kept");
  Restart({"-g"});
  EXPECT_EQ("kept", Value("dynamic!k"));

  Restart({"-g"});
  EXPECT_EQ(-1, reg.Rename(ConstString("dynamic!k"), ConstString("n"), admin,
                           password));
  EXPECT_EQ(-1, reg.result_code);
  EXPECT_EQ(Registry::CLOSED_UNANSWERED, Text(reg.error_msg));
  EXPECT_EQ("kept", Value("dynamic!k"));
  EXPECT_EQ("<Not Found>", Value("dynamic!n"));
}
