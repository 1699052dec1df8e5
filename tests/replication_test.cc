// A real master and real replicators on one machine: each daemon on its own
// scratch installation, the master on a port the kernel picked, talking over
// the loopback interface. A replicator serves no clients, so what it holds is
// read from its database while its master is away: it settles and closes
// that database when the link ends, and waits to reconnect.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ntypes/string.h"
#include "proto/replicaproof.h"
#include "tests/support/daemon.h"
#include "tests/support/filelimit.h"
#include "tests/support/lineclient.h"
#include "tests/support/records.h"

using norvtest::LineClient;
using norvtest::NowMs;
using norvtest::Records;

namespace {

// The administrator's password word on the masters that check credentials,
// and the first line of etc/reg.admin on the replicas that present it.
const char kAdminDigest[] = "QWRtaW5EaWdlc3RPZlRlcw==";
// What a replica sends to be given the dump.
const std::string kSlaveRequest = std::string("slave admin ") + kAdminDigest;

std::string B64(const std::string& bytes) {
  String s(bytes.data(), bytes.size());
  s.PemEncode();
  return std::string(s.Chars(), s.Len());
}

// Waits until the file holds `text`; true when it did within timeout_ms.
// Gives up early when `pid` (our child) has ended.
bool WaitForText(const std::string& path, const std::string& text,
                 int timeout_ms, pid_t pid = -1) {
  long long deadline = NowMs() + timeout_ms;
  while (NowMs() < deadline) {
    if (norvtest::ReadFile(path).find(text) != std::string::npos) return true;
    if (pid > 0 && !norvtest::IsAlive(pid)) {
      return norvtest::ReadFile(path).find(text) != std::string::npos;
    }
    usleep(50000);
  }
  return false;
}


class ReplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_home = norvtest::MakeScratchHome();
    ASSERT_NE("", master_home);
  }

  void TearDown() override {
    for (Slave& s : slaves) {
      norvtest::StopDaemon(s.pid);
      norvtest::StopDaemon(s.first);
      norvtest::RemoveTree(s.home);
    }
    norvtest::StopDaemon(master);
    ReleaseMasterPort();
    norvtest::RemoveTree(master_home);
  }

  // Starts the master, by default with -p (every pair of credentials is
  // valid); with `checked` it checks them, and its administrator has the
  // password word kAdminDigest.
  void StartMaster(std::vector<std::string> extra = {},
                   std::vector<std::string> env = {}, bool checked = false) {
    norvtest::DaemonOptions options;
    options.args = {"-g"};
    // The administrator whose password word the replicas prove they know.
    ASSERT_TRUE(norvtest::WriteFile(master_home + "/etc/reg.admin",
                                    std::string(kAdminDigest) + "\n", 0600));
    if (!checked) options.args.push_back("-p");
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.env = env;
    master = norvtest::StartDaemon(master_home, options);
    port = norvtest::WaitForPort(master_home, master);
    ASSERT_GT(port, 0) << norvtest::DaemonOutput(master_home);
  }

  struct Slave {
    std::string home;
    pid_t first = -1;  // the process we started
    pid_t pid = -1;    // the replicator, once it has detached
    bool detached = false;
  };

  // Starts a replicator of 127.0.0.1:<at> (the master's port by default).
  // In the foreground it keeps its standard error, and `first` is the
  // replicator itself. Its etc/reg.admin holds `digest` (with `mode`)
  // unless that is empty, when it has none and asks without credentials.
  Slave& StartSlave(bool foreground, int at = 0,
                    const std::string& digest = kAdminDigest,
                    int mode = 0600) {
    slaves.emplace_back();
    Slave& s = slaves.back();
    s.home = norvtest::MakeScratchHome();
    if (!digest.empty())
      norvtest::WriteFile(s.home + "/etc/reg.admin", digest + "\n", mode);
    std::vector<std::string> args;
    if (foreground) args.push_back("-g");
    args.push_back("-s127.0.0.1:" + std::to_string(at ? at : port));
    s.first = norvtest::StartDaemon(s.home, args);
    s.detached = !foreground;
    if (foreground) std::swap(s.first, s.pid);
    return s;
  }

  // Waits until the replicator has its download in place and runs on.
  ::testing::AssertionResult Downloaded(Slave& s, int timeout_ms = 30000) {
    if (!WaitForText(s.home + "/registryd.out",
                     "Registry download completed", timeout_ms,
                     s.first > 0 ? s.first : s.pid)) {
      return ::testing::AssertionFailure()
             << "no download\n" << norvtest::DaemonOutput(s.home);
    }
    if (s.first > 0) {
      // Detaching: the command we started ends with 0 once the pid file is
      // written, and the replicator runs on under the pid it wrote.
      int status = -1;
      if (!norvtest::WaitForExit(s.first, 30000, &status) ||
          !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return ::testing::AssertionFailure()
               << "starting command did not end with 0\n"
               << norvtest::DaemonOutput(s.home);
      }
      s.first = -1;
      s.pid = norvtest::WaitForNewPid(s.home, -1, 30000);
      if (s.pid <= 0) return ::testing::AssertionFailure() << "no pid file";
    }
    return ::testing::AssertionSuccess();
  }

  // Sends one request to the master and answers its response line.
  std::string Send(const std::string& request) {
    if (client.Descriptor() < 0 && !client.Connect(port)) return "<connect>";
    return client.Request(request);
  }

  // Stops the master; every replicator then waits to reconnect. Its port
  // is held until RestartMaster (or ReleaseMasterPort), so that no other
  // daemon on the machine is given it meanwhile.
  void StopMaster() {
    int status = norvtest::StopDaemon(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << norvtest::DaemonOutput(master_home);
    ReleaseMasterPort();
    master_hold = norvtest::HoldPort(port);
  }

  void ReleaseMasterPort() {
    if (master_hold >= 0) close(master_hold);
    master_hold = -1;
  }

  // Starts the master again on the port it had.
  void RestartMaster(std::vector<std::string> extra = {}) {
    int was = port;
    client.Close();
    extra.push_back("-b" + std::to_string(was));
    StartMaster(extra);
    ReleaseMasterPort();
    ASSERT_EQ(was, port);
  }

  // Waits until a replicator has said `text` `times` times in all.
  ::testing::AssertionResult Said(Slave& s, const std::string& text,
                                  int times, int timeout_ms = 60000) {
    long long deadline = NowMs() + timeout_ms;
    int seen = 0;
    while (NowMs() < deadline) {
      seen = Count(norvtest::ReadFile(s.home + "/registryd.out"), text);
      if (seen >= times) return ::testing::AssertionSuccess();
      if (!norvtest::IsAlive(s.pid)) break;
      usleep(50000);
    }
    return ::testing::AssertionFailure()
           << "said \"" << text << "\" " << seen << " times, not " << times
           << "\n" << norvtest::DaemonOutput(s.home);
  }

  static int Count(const std::string& in, const std::string& text) {
    int n = 0;
    for (size_t at = in.find(text); at != std::string::npos;
         at = in.find(text, at + 1))
      n++;
    return n;
  }

  // Waits for a replicator to lose its master for the `times`th time, and
  // stops it: its database then holds every line it applied (the journal
  // beside it, if the stop came before the database was settled). A
  // detached replicator's output goes nowhere; that it has read the end of
  // its link shows in the kernel's table of connections.
  void ExpectMasterLost(Slave& s, int times = 1) {
    if (s.detached) {
      long long deadline = NowMs() + 60000;
      while (ConnectedTo(port) && NowMs() < deadline) usleep(50000);
      ASSERT_FALSE(ConnectedTo(port));
    } else {
      ASSERT_TRUE(Said(s, kLost, times));
    }
    EXPECT_TRUE(norvtest::IsAlive(s.pid));
    norvtest::StopDaemon(s.pid);
  }

  // Whether some connection to 127.0.0.1:port is established.
  static bool ConnectedTo(int port) {
    char want[32];
    snprintf(want, sizeof want, "0100007F:%04X", port);
    std::istringstream table(norvtest::ReadFile("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (remote == want && state == "01") return true;
    }
    return false;
  }

  static constexpr const char* kLost =
      "Background read failure from master registry";

  void ExpectSameDatabase(const Slave& s) {
    auto want = Records(master_home + "/etc/reg.data");
    auto got = Records(s.home + "/etc/reg.data");
    EXPECT_GE(want.size(), 5u);  // at least the keys every registry has
    EXPECT_EQ(want, got);
  }

  // A tree with every kind of node: values of each type, nested branches,
  // access lists of one and of several names.
  void Fill() {
    static const char* const requests[] = {
        "addbr admin x app",
        "addbr admin x app!web",
        "setaccess admin x app ops web",
        "setaccess admin x app!web deploy",
    };
    for (const char* r : requests) EXPECT_EQ("1", Send(r)) << r;
    static const struct {
      const char* type;
      const char* key;
      std::string value;
    } values[] = {
        {"integer", "app!web!port", "8080"},
        {"text", "app!web!name", "front door"},
        {"binary", "app!blob", std::string("\0\1\2\377", 4)},
        {"boolean", "app!on", "Y"},
        {"encrypted", "conf!reg!users!ops", "AAAAAAAAAAAAAAAAAAAAAA=="},
        {"text", "dynamic!empty", ""},
    };
    for (const auto& v : values) {
      std::string r = std::string("add admin x ") + v.type + " " + v.key +
                      " " + B64(v.value);
      EXPECT_EQ("1", Send(r)) << r;
    }
  }

  // Plays the master's part of "replicate admin NONCE" on a connection
  // accepted from a replica: the master's nonce and proof, made with
  // kAdminDigest, then the replica's proof is read. True when the replica
  // asked so and its proof was right.
  static bool AnswerChallenge(int fd) {
    auto line = [fd] {
      std::string text;
      char c;
      while (text.size() < 512 && read(fd, &c, 1) == 1 && c != '\n')
        text += c;
      return text;
    };
    std::string request = line();
    const std::string asked = "replicate admin ";
    if (request.compare(0, asked.size(), asked) != 0) return false;
    // The nonce is the first word after the user; a replica may say more.
    std::string words = request.substr(asked.size());
    String replica_nonce(words.substr(0, words.find(' ')).c_str());
    String nonce = ReplicaProof::Nonce();
    String digest(kAdminDigest);
    String proof = ReplicaProof::Make(digest, ReplicaProof::master,
                                      replica_nonce, nonce);
    std::string answer = std::string("1 ") + nonce.Chars() + " " +
                         proof.Chars() + "\n";
    if (write(fd, answer.data(), answer.size()) !=
        static_cast<ssize_t>(answer.size()))
      return false;
    String theirs(line().c_str());
    return ReplicaProof::Check(theirs, digest, ReplicaProof::replica,
                               replica_nonce, nonce);
  }

  std::string master_home;
  pid_t master = -1;
  int port = 0;
  int master_hold = -1;  // the stopped master's port, held (StopMaster)
  std::vector<Slave> slaves;
  LineClient client;
};

TEST_F(ReplicationTest, DownloadCopiesTheWholeDatabase) {
  StartMaster();
  Fill();
  Slave& s = StartSlave(false);
  ASSERT_TRUE(Downloaded(s));
  EXPECT_TRUE(norvtest::IsAlive(s.pid));

  StopMaster();
  ExpectMasterLost(s);
  ExpectSameDatabase(s);
  EXPECT_NE(0, access((s.home + "/etc/reg.data.tmp").c_str(), F_OK));
}

// A master whose machine vanishes sends no end: the replica has the kernel
// probe its quiet link, which shows in the kernel's table of TCP sockets as
// the keepalive timer (2) of the replica's established socket to the master.
TEST_F(ReplicationTest, AReplicaProbesItsQuietLink) {
  StartMaster();
  Slave& s = StartSlave(true);
  ASSERT_TRUE(Downloaded(s));
  char master_end[32];
  snprintf(master_end, sizeof master_end, "0100007F:%04X", port);
  std::istringstream table(norvtest::ReadFile("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  std::vector<std::string> timers;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    if (remote == master_end && state == "01")
      timers.push_back(timer.substr(0, timer.find(':')));
  }
  EXPECT_EQ(std::vector<std::string>{"02"}, timers);
}

// The bounds on keys are for requests: a master whose bound is larger than a
// replica's, or whose database holds keys past it, is still copied whole.
TEST_F(ReplicationTest, AReplicaTakesKeysPastItsOwnBounds) {
  StartMaster({"-K200000"});
  Fill();
  const std::string key = "dynamic!" + std::string(100000, 'k');
  ASSERT_EQ("1", Send("add - - text " + key + " " + B64("far")));
  Slave& s = StartSlave(false);
  ASSERT_TRUE(Downloaded(s));
  ASSERT_EQ("1", Send("set - - " + key + " " + B64("farther")));
  StopMaster();
  ExpectMasterLost(s);
  ExpectSameDatabase(s);
}

TEST_F(ReplicationTest, EveryChangeReachesTheSlaveInOrder) {
  StartMaster();
  Fill();
  Slave& s = StartSlave(true);
  ASSERT_TRUE(Downloaded(s));

  // Successful and refused changes mixed: a refused one that reached the
  // slave would either stop it on a line that does not apply or make its
  // database differ. Several depend on the order of the ones before them.
  static const struct {
    const char* request;
    const char* response;
  } script[] = {
      {"addbr admin x app!db", "1"},
      {"add admin x integer app!db!size MTA=", "1"},            // 10
      {"set admin x app!db!size MjA=", "1"},                    // 20
      {"set admin x app!db!size YWJj", "5"},                    // abc
      {"add admin x text app!db!size eA==", "5"},               // x, integer
      {"add admin x text app!db!name ZGI=", "1"},
      {"add admin x text nowhere!k eA==", "2"},
      {"addbr admin x app!db", "4"},
      {"set bob x app!db!name eA==", "6"},
      {"setaccess admin x app!db dba ops, web", "1"},
      {"setaccess admin x app!db!name dba", "1"},
      {"setaccess admin x nowhere dba", "2"},
      {"rename admin x app!db store", "1"},
      {"rename admin x app!store bad!name", "3"},
      {"add admin x text app!store!extra eQ==", "1"},
      {"del admin x app!web", "1"},
      {"del admin x app!web", "2"},
      {"addbr admin x app!web", "1"},
      {"add admin x boolean app!web!tls bg==", "1"},            // n
      {"setaccess admin x app ", "1"},                          // removes
      {"rename admin x app!store!extra more", "1"},
  };
  for (const auto& step : script) {
    EXPECT_EQ(step.response, Send(step.request)) << step.request;
  }

  StopMaster();
  ExpectMasterLost(s);
  ExpectSameDatabase(s);
}

// What the master sends, line by line, to a peer that asked for replication.
TEST_F(ReplicationTest, UpdateLinesFollowSuccessfulChangesOnly) {
  StartMaster();
  LineClient peer;
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(peer.Send(kSlaveRequest + "\n"));
  // The dump lists every node after its parent, its access line right
  // after it, and ends with an empty line.
  std::vector<std::string> seen = {""};
  for (;;) {
    std::string line = peer.ReadLine();
    ASSERT_NE(LineClient::kTimeout, line);
    ASSERT_NE(LineClient::kClosed, line);
    if (line.empty()) break;
    std::string word = line.substr(0, line.find(' '));
    std::string rest = line.substr(word.size() + 1);
    std::string key = word == "add" ? rest.substr(rest.find(' ') + 1) : rest;
    key = key.substr(0, key.find(' '));
    std::string parent = key.substr(0, key.rfind('!') == std::string::npos
                                           ? 0
                                           : key.rfind('!'));
    if (word == "access") {
      EXPECT_EQ(seen.back(), key) << line;
    } else {
      EXPECT_TRUE(word == "add" || word == "branch") << line;
      EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), parent))
          << line;
      seen.push_back(key);
    }
  }
  EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), "conf!reg"));

  static const struct {
    const char* request;
    const char* response;
    std::vector<std::string> lines;
  } script[] = {
      {"addbr admin x a", "1", {"branch a"}},
      {"add admin x text a!k dmFsdWU=", "1", {"add text a!k dmFsdWU="}},
      {"set admin x a!k bmV3", "1", {"set a!k bmV3"}},
      {"set admin x a!none bmV3", "2", {}},
      {"add admin x integer a!n YWJj", "5", {}},
      {"del admin x a!none", "2", {}},
      {"set bob x a!k bmV3", "6", {}},
      // The names as the node holds them, whatever separated them.
      {"setaccess admin x a ops,  web", "1", {"access a ops web"}},
      {"rename admin x a bad!name", "3", {}},
      // A rename travels as the deletion of the old key and the renamed
      // subtree under the new one, its access list in an order that the
      // slave's reading rebuilds as the master holds it.
      {"rename admin x a b",
       "1",
       {"del a", "branch b", "access b ops web", "add text b!k bmV3"}},
      {"del admin x b", "1", {"del b"}},
  };
  for (const auto& step : script) {
    ASSERT_EQ(step.response, Send(step.request)) << step.request;
    for (const std::string& want : step.lines) {
      EXPECT_EQ(want, peer.ReadLine()) << step.request;
    }
  }
  // Nothing else came.
  EXPECT_EQ(LineClient::kTimeout, peer.ReadLine(1000));
}

TEST_F(ReplicationTest, SlaveStartedBeforeItsMasterConnectsLater) {
  // A port nobody listens on yet, which the master takes afterwards. It
  // stays reserved meanwhile: released, any other daemon on the machine
  // could be given it, and the replica would then download from a stranger
  // or the master could not bind it.
  int free_port = 0;
  int holder = norvtest::ReservePort(&free_port);
  ASSERT_GE(holder, 0);
  struct Release {
    int fd;
    ~Release() { close(fd); }
  } release{holder};

  Slave& s = StartSlave(true, free_port);
  const char* unreachable =
      "Warning: cannot connect to master registry (";
  ASSERT_TRUE(Said(s, unreachable, 1, 30000));
  // Several attempts fail meanwhile (the pauses grow from about a second),
  // and the replicator says so once.
  usleep(5000000);
  StartMaster({"-b" + std::to_string(free_port)});
  ASSERT_EQ(free_port, port);
  ASSERT_TRUE(Downloaded(s, 60000));
  EXPECT_TRUE(norvtest::IsAlive(s.pid));
  EXPECT_EQ(1, Count(norvtest::ReadFile(s.home + "/registryd.out"),
                     unreachable));

  StopMaster();
  ExpectMasterLost(s);
  ExpectSameDatabase(s);
}

// A master restarts: stopped, changed while a replica is away or
// downloading, started again on its port. The replica reconnects each time,
// resumes from the revision it applied (a clean stop keeps the master's
// history) and ends record for record equal to it.
TEST_F(ReplicationTest, AReplicaOutlivesRestartsOfItsMaster) {
  StartMaster();
  Fill();
  // In the foreground, so that what it says stays readable.
  Slave& s = StartSlave(true);
  ASSERT_TRUE(Downloaded(s));
  // Said after a download and after a resume alike.
  const char* done = "awaiting updates in background";
  for (int round = 1; round <= 3; round++) {
    std::string r = std::to_string(round);
    // One change through the update stream before each stop.
    ASSERT_EQ("1", Send("add admin x text dynamic!before" + r + " " +
                        B64("before " + r)));
    StopMaster();
    ASSERT_TRUE(Said(s, kLost, round));
    RestartMaster();
    // These meet the replica in its download or in its update stream,
    // whichever comes first.
    ASSERT_EQ("1", Send("set admin x app!web!name " + B64("round " + r)));
    ASSERT_EQ("1", Send("addbr admin x round" + r));
    ASSERT_EQ("1", Send("add admin x integer round" + r + "!n " + B64(r)));
    ASSERT_EQ("1", Send(round == 1 ? "del admin x app!blob"
                                   : "rename admin x round" +
                                         std::to_string(round - 1) +
                                         " gone" + r));
    ASSERT_TRUE(Said(s, done, round + 1));
    ASSERT_EQ("1", Send("setaccess admin x round" + r + " ops" + r));
  }
  ASSERT_EQ("1", Send("add admin x text dynamic!last bGFzdA=="));
  StopMaster();
  ExpectMasterLost(s, 4);
  ExpectSameDatabase(s);
  EXPECT_EQ(4, Count(norvtest::ReadFile(s.home + "/registryd.out"), kLost));
}

// Listens on 127.0.0.1:port, as a master that went away leaves it.
static int ListenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at;
  memset(&at, 0, sizeof at);
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0 ||
      listen(fd, 4) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Accepts one connection within timeout_ms, or -1.
static int AcceptWithin(int listener, int timeout_ms) {
  pollfd watch = {listener, POLLIN, 0};
  if (poll(&watch, 1, timeout_ms) != 1) return -1;
  return accept(listener, nullptr, nullptr);
}

// A download that ends before the dump's end, a whole line or half a line
// short, leaves the replica's registry database as its last complete
// download and the lines after it made it, and the partial tree never takes
// the place of the one it has. The master's place is taken by a peer that
// sends the first part of the master's real dump and then drops the link,
// as a master killed during its dump does.
TEST_F(ReplicationTest, ADownloadCutOffKeepsThePreviousDatabase) {
  StartMaster();
  Fill();
  for (int i = 0; i < 200; i++)
    ASSERT_EQ("1", Send("add admin x text dynamic!k" + std::to_string(i) +
                        " " + B64(std::string(500, 'k'))));
  Slave& s = StartSlave(true);
  ASSERT_TRUE(Downloaded(s));
  ASSERT_EQ("1", Send("set admin x app!web!name " + B64("after download")));

  // The master's dump as it stands, every byte of it.
  std::string dump;
  {
    LineClient peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.Send(kSlaveRequest + "\n"));
    for (;;) {
      std::string line = peer.ReadLine();
      ASSERT_NE(LineClient::kTimeout, line);
      ASSERT_NE(LineClient::kClosed, line);
      if (line.empty()) break;
      dump += line + "\n";
    }
  }
  ASSERT_GT(dump.size(), 100000u);
  StopMaster();
  ASSERT_TRUE(Said(s, kLost, 1));
  // Settled when the link ended, and not opened again until a complete
  // download replaces it.
  auto kept = Records(master_home + "/etc/reg.data");
  ASSERT_EQ(kept, Records(s.home + "/etc/reg.data"));

  static const struct {
    const char* what;
    size_t bytes;  // of the dump sent before the link drops
  } cuts[] = {
      {"half of the dump, whole lines", dump.rfind('\n', dump.size() / 2) + 1},
      {"in the middle of a line", dump.size() / 3},
      {"all but the end of the dump", dump.size()},
  };
  ReleaseMasterPort();
  int listener = ListenOn(port);
  ASSERT_GE(listener, 0) << strerror(errno);
  int cut_off = 0;
  for (const auto& cut : cuts) {
    int peer = AcceptWithin(listener, 60000);
    ASSERT_GE(peer, 0) << cut.what << "\n" << norvtest::DaemonOutput(s.home);
    // The replica's challenge, answered as the master would, its proof,
    // then the part of the dump.
    ASSERT_TRUE(AnswerChallenge(peer)) << cut.what;
    size_t sent = 0;
    while (sent < cut.bytes) {
      ssize_t n = write(peer, dump.data() + sent, cut.bytes - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    EXPECT_EQ(cut.bytes, sent) << cut.what;
    close(peer);
    ASSERT_TRUE(Said(s, "was cut off", ++cut_off)) << cut.what;
    EXPECT_EQ(kept, Records(s.home + "/etc/reg.data")) << cut.what;
  }
  int last = AcceptWithin(listener, 60000);
  ASSERT_GE(last, 0) << norvtest::DaemonOutput(s.home);
  EXPECT_EQ(kept, Records(s.home + "/etc/reg.data"));
  // Once for each connection that was cut, never for each attempt. Counted
  // while the fourth connection is still open: its end is a cut too.
  EXPECT_EQ(3, Count(norvtest::ReadFile(s.home + "/registryd.out"),
                     "was cut off"))
      << norvtest::DaemonOutput(s.home);
  close(last);
  close(listener);
  EXPECT_TRUE(norvtest::IsAlive(s.pid));

  // The master back: the replica follows it again (it resumes: the master
  // kept its history, and the downloads cut off changed nothing).
  RestartMaster();
  ASSERT_EQ("1", Send("set admin x app!web!name " + B64("back")));
  ASSERT_TRUE(Said(s, "awaiting updates in background", 2));
  StopMaster();
  ExpectMasterLost(s, 2);
  ExpectSameDatabase(s);
}

// A master that refuses a replica when it comes back (here its list of
// replicas no longer admits it) ends it with status 1: asking again cannot
// mend that. Its database stays as it was when the link ended.
TEST_F(ReplicationTest, AReplicaRefusedOnReconnectingStops) {
  StartMaster();
  Fill();
  Slave& s = StartSlave(true);
  ASSERT_TRUE(Downloaded(s));
  ASSERT_EQ("1", Send("addbr admin x conf!reg!allow"));
  ASSERT_EQ("1", Send("add admin x text conf!reg!allow!slaves " +
                      B64("127.0.0.3")));
  StopMaster();
  ASSERT_TRUE(Said(s, kLost, 1));
  RestartMaster();
  int status = -1;
  ASSERT_TRUE(norvtest::WaitForExit(s.pid, 60000, &status))
      << norvtest::DaemonOutput(s.home);
  s.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::string err = norvtest::ReadFile(s.home + "/registryd.err");
  EXPECT_NE(std::string::npos, err.find("refused replication")) << err;
  StopMaster();
  ExpectSameDatabase(s);
}

TEST_F(ReplicationTest, OnlyNamedPeersMayReplicate) {
  StartMaster();
  // Unnamed: with no list, only 127.0.0.1.
  LineClient stranger;
  ASSERT_TRUE(stranger.Connect(port, "127.0.0.2"));
  EXPECT_EQ("6", stranger.Request("slave"));
  EXPECT_TRUE(stranger.WaitForClose());
  // An unnamed peer is still an ordinary client.
  ASSERT_TRUE(stranger.Connect(port, "127.0.0.2"));
  EXPECT_EQ("1", stranger.Request("validate - -"));

  // Once the list is set, 127.0.0.1 needs to be on it too.
  ASSERT_EQ("1", Send("addbr admin x conf!reg!allow"));
  ASSERT_EQ("1", Send("add admin x text conf!reg!allow!slaves " +
                      B64("127.0.0.3, 127.0.0.2")));
  LineClient local;
  ASSERT_TRUE(local.Connect(port));
  EXPECT_EQ("6", local.Request("slave"));
  EXPECT_TRUE(local.WaitForClose());

  Slave& s = StartSlave(true);
  int status = -1;
  ASSERT_TRUE(norvtest::WaitForExit(s.pid, 30000, &status))
      << norvtest::DaemonOutput(s.home);
  s.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::string err = norvtest::ReadFile(s.home + "/registryd.err");
  EXPECT_NE(std::string::npos, err.find("refused replication")) << err;
  EXPECT_NE(std::string::npos, err.find("conf!reg!allow!slaves")) << err;
  // Its registry database was never replaced.
  EXPECT_NE(0, access((s.home + "/etc/reg.data").c_str(), F_OK));

  // A named peer gets the dump.
  LineClient named;
  ASSERT_TRUE(named.Connect(port, "127.0.0.2"));
  ASSERT_TRUE(named.Send("slave\n"));
  std::string first = named.ReadLine();
  EXPECT_EQ(0u, first.find("branch ")) << first;
}

// The dump holds every user's digest, and a digest is the password word:
// whoever gets the dump can act as the administrator. Any local process
// used to get it by sending "slave".
TEST_F(ReplicationTest, ReplicationNeedsTheAdministrator) {
  const std::string log = master_home + "/requests.log";
  StartMaster({}, {"REGLOGFILE=" + log}, true);
  const std::string admin = std::string("admin ") + kAdminDigest + " ";
  ASSERT_EQ("1", Send("add " + admin + "encrypted conf!reg!users!bob " +
                      B64("Qm9iRGlnZXN0T2ZUZXN0cw==")));
  static const struct {
    const char* from;
    std::string request;
  } refused[] = {
      {"127.0.0.1", "slave"},
      {"127.0.0.1", "slave admin QmFkRGlnZXN0T2ZUZXN0cw=="},
      {"127.0.0.1", "slave admin"},
      {"127.0.0.1", "slave bob Qm9iRGlnZXN0T2ZUZXN0cw=="},
      {"127.0.0.1", "slave - -"},
      {"127.0.0.2", kSlaveRequest},
  };
  for (const auto& r : refused) {
    LineClient peer;
    ASSERT_TRUE(peer.Connect(port, r.from));
    EXPECT_EQ("6", peer.Request(r.request)) << r.from << " " << r.request;
    EXPECT_TRUE(peer.WaitForClose()) << r.from << " " << r.request;
  }
  LineClient replica;
  ASSERT_TRUE(replica.Connect(port));
  ASSERT_TRUE(replica.Send(kSlaveRequest + "\n"));
  std::string first = replica.ReadLine();
  EXPECT_EQ(0u, first.find("branch ")) << first;

  std::string written = norvtest::ReadFile(log);
  for (const char* refusal :
       {"slave: refused 127.0.0.1: no credentials",
        "slave: refused 127.0.0.1: bad credentials",
        "slave: refused 127.0.0.1: not the administrator",
        "slave: refused 127.0.0.2: the address is not admitted"})
    EXPECT_NE(std::string::npos, written.find(refusal)) << refusal << "\n"
                                                        << written;
  EXPECT_EQ(std::string::npos, written.find(kAdminDigest)) << written;
  EXPECT_EQ(std::string::npos, written.find("Qm9iRGlnZXN0T2ZUZXN0cw=="))
      << written;

  // The administrator hears of refusals, and of the replica joining and
  // leaving, on the master's standard error (the journal under systemd).
  auto SaidByMaster = [this](const std::string& line) {
    for (long long end = norvtest::NowMs() + 20000; norvtest::NowMs() < end;
         norvtest::SleepMs(50))
      if (norvtest::ReadFile(master_home + "/registryd.err").find(line) !=
          std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(SaidByMaster(
      "<4>registryd: refused a replica at 127.0.0.2: the address is not "
      "admitted by conf!reg!allow!slaves\n"))
      << norvtest::DaemonOutput(master_home);
  EXPECT_TRUE(SaidByMaster("<5>registryd: replica 127.0.0.1 joined"))
      << norvtest::DaemonOutput(master_home);
  replica.Close();
  EXPECT_TRUE(SaidByMaster("<5>registryd: replica 127.0.0.1 left\n"))
      << norvtest::DaemonOutput(master_home);
}

// Items of conf!reg!allow!slaves were plain prefixes: "127.0.0.1" admitted
// 127.0.0.10 and 127.0.0.100 too.
TEST_F(ReplicationTest, AnItemAdmitsItsAddressOrAPrefixEndingInADot) {
  StartMaster();
  ASSERT_EQ("1", Send("addbr admin x conf!reg!allow"));
  static const struct {
    const char* list;
    const char* from;
    bool credentials;
    bool admitted;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true, true},
      {"127.0.0.1", "127.0.0.10", true, false},
      {"127.0.0.1", "127.0.0.100", true, false},
      {"127.0.0.1", "127.0.0.1", false, true},  // listed by name
      {"127.0.0.", "127.0.0.10", true, true},
      {"127.0.0.", "127.0.0.100", false, true},
      {"127.0.1., 127.0.0.2", "127.0.0.100", true, false},
      {"127.0.1., 127.0.0.2", "127.0.0.2", true, true},
      {"", "127.0.0.1", true, true},  // the default: this host, as admin
      {"", "127.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ("1", Send("add admin x text conf!reg!allow!slaves " +
                        B64(c.list)));
    LineClient peer;
    ASSERT_TRUE(peer.Connect(port, c.from));
    ASSERT_TRUE(peer.Send((c.credentials ? kSlaveRequest : "slave") + "\n"));
    std::string first = peer.ReadLine();
    std::string shown = std::string(c.list) + " / " + c.from +
                        (c.credentials ? " as admin" : " bare");
    if (c.admitted) {
      EXPECT_EQ(0u, first.find("branch ")) << shown << ": " << first;
    } else {
      EXPECT_EQ("6", first) << shown;
    }
  }
}

// A user granted conf!reg!allow could name his own address there and take
// the dump without credentials.
TEST_F(ReplicationTest, OnlyTheAdministratorNamesThePeers) {
  StartMaster({}, {}, true);
  const std::string admin = std::string("admin ") + kAdminDigest + " ";
  const std::string bob = "bob Qm9iRGlnZXN0T2ZUZXN0cw== ";
  ASSERT_EQ("1", Send("add " + admin + "encrypted conf!reg!users!bob " +
                      B64("Qm9iRGlnZXN0T2ZUZXN0cw==")));
  ASSERT_EQ("1", Send("addbr " + admin + "conf!reg!allow"));
  ASSERT_EQ("1", Send("setaccess " + admin + "conf!reg!allow bob"));
  // His grant holds for the client lists.
  EXPECT_EQ("1", Send("add " + bob + "text conf!reg!allow!IP " +
                      B64("127.")));
  const std::string mine = B64("127.0.0.5");
  EXPECT_EQ("6", Send("add " + bob + "text conf!reg!allow!slaves " + mine));
  EXPECT_EQ("6", Send("rename " + bob + "conf!reg!allow!IP slaves"));
  ASSERT_EQ("1", Send("add " + admin + "text conf!reg!allow!slaves " +
                      B64("127.0.0.3")));
  EXPECT_EQ("6", Send("set " + bob + "conf!reg!allow!slaves " + mine));
  EXPECT_EQ("6", Send("setaccess " + bob + "conf!reg!allow!slaves bob"));
  EXPECT_EQ("6", Send("del " + bob + "conf!reg!allow!slaves"));
  EXPECT_EQ("1  text " + B64("127.0.0.3"),
            Send("get conf!reg!allow!slaves"));
  LineClient peer;
  ASSERT_TRUE(peer.Connect(port, "127.0.0.5"));
  EXPECT_EQ("6", peer.Request("slave"));
}

// registryd -s proves the digest of its own etc/reg.admin, the digest alone
// standing for the administrator's, and a refusal says what to mend. A
// master that cannot prove the same digest is believed in nothing: the
// replica says why and tries again, since it cannot tell a master whose
// administrator's password changed from a daemon posing as it.
TEST_F(ReplicationTest, AReplicaPresentsItsAdministratorsDigest) {
  StartMaster({}, {}, true);
  Slave& good = StartSlave(true);
  ASSERT_TRUE(Downloaded(good));

  static const struct {
    std::string digest;
    int mode;
    const char* said;
  } refused[] = {
      {"", 0, "so it asked without credentials"},
      {kAdminDigest, 0644, "chmod 0600"},
  };
  for (const auto& r : refused) {
    Slave& s = StartSlave(true, 0, r.digest, r.mode);
    int status = -1;
    ASSERT_TRUE(norvtest::WaitForExit(s.pid, 30000, &status))
        << norvtest::DaemonOutput(s.home);
    s.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::string err = norvtest::ReadFile(s.home + "/registryd.err");
    EXPECT_NE(std::string::npos, err.find(r.said)) << err;
    EXPECT_NE(std::string::npos, err.find(s.home + "/etc/reg.admin")) << err;
    EXPECT_NE(0, access((s.home + "/etc/reg.data").c_str(), F_OK));
  }

  Slave& other = StartSlave(true, 0, "QmFkRGlnZXN0T2ZUZXN0cw==");
  EXPECT_TRUE(Said(other, "holds another digest for admin than the master "
                          "has", 1))
      << norvtest::DaemonOutput(other.home);
  EXPECT_TRUE(norvtest::IsAlive(other.pid));
  EXPECT_NE(0, access((other.home + "/etc/reg.data").c_str(), F_OK));
}

// A replica whose etc/reg.admin names its user proves that it knows the
// password word with "replicate", and has the master prove it first: the
// word itself never goes out, a fake master learns nothing it could
// present again and cannot have the replica take a line from it.
TEST_F(ReplicationTest, AFakeMasterLearnsNothingAndFeedsNothing) {
  int fake_port = 0;
  int fake = norvtest::ListenOnSomePort(&fake_port);
  ASSERT_GE(fake, 0);
  Slave& s = StartSlave(true, fake_port, std::string("admin ") + kAdminDigest);
  std::vector<std::string> nonces;
  for (int attempt = 0; attempt < 2; attempt++) {
    struct pollfd ready = {fake, POLLIN, 0};
    ASSERT_EQ(1, poll(&ready, 1, 30000)) << norvtest::DaemonOutput(s.home);
    int fd = accept(fake, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    std::string request;
    char c;
    while (request.size() < 200 && read(fd, &c, 1) == 1 && c != '\n')
      request += c;
    EXPECT_EQ(std::string::npos, request.find(kAdminDigest)) << request;
    ASSERT_EQ(0u, request.find("replicate admin ")) << request;
    nonces.push_back(request.substr(16));
    // A proof it cannot have made, then a forged tree.
    const std::string forged =
        "1 AAAAAAAAAAAAAAAAAAAAAA== QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=\n"
        "branch dynamic\nadd text dynamic!victim " + B64("FORGED") + "\n\n";
    ASSERT_EQ(static_cast<ssize_t>(forged.size()),
              write(fd, forged.data(), forged.size()));
    // The replica ends the link rather than answer with its proof.
    std::string answer;
    while (read(fd, &c, 1) == 1) answer += c;
    EXPECT_EQ("", answer);
    close(fd);
  }
  close(fake);
  EXPECT_NE(nonces[0], nonces[1]) << "a fresh nonce each time";
  std::string out = norvtest::ReadFile(s.home + "/registryd.out");
  EXPECT_NE(std::string::npos, out.find("did not prove that it knows the "
                                        "password of admin"))
      << out;
  EXPECT_EQ(std::string::npos, out.find("download completed")) << out;
  EXPECT_NE(0, access((s.home + "/etc/reg.data").c_str(), F_OK));
}

// A replica may present a replication user of its own rather than the
// administrator: one that conf!reg!allow!replicators names, which only the
// administrator may change. Changing the administrator's password then
// stops no replica.
TEST_F(ReplicationTest, AReplicationUserOutlivesTheAdministratorsPassword) {
  StartMaster({}, {}, true);
  const std::string admin = std::string("admin ") + kAdminDigest + " ";
  const std::string repl_digest = "UmVwbERpZ2VzdE9mVGVzdA==";
  ASSERT_EQ("1", Send("add " + admin + "encrypted conf!reg!users!repl " +
                      B64(repl_digest)));
  // Not named yet: refused, and the replica says what to mend.
  Slave& early = StartSlave(true, 0, "repl " + repl_digest);
  int status = -1;
  ASSERT_TRUE(norvtest::WaitForExit(early.pid, 30000, &status))
      << norvtest::DaemonOutput(early.home);
  early.pid = -1;
  EXPECT_NE(std::string::npos,
            norvtest::ReadFile(early.home + "/registryd.err")
                .find("conf!reg!allow!replicators"));
  ASSERT_EQ("1", Send("addbr " + admin + "conf!reg!allow"));
  ASSERT_EQ("1", Send("setaccess " + admin + "conf!reg!allow repl"));
  EXPECT_EQ("6", Send("add repl " + repl_digest +
                      " text conf!reg!allow!replicators " + B64("repl")))
      << "only the administrator names them";
  ASSERT_EQ("1", Send("add " + admin + "text conf!reg!allow!replicators " +
                      B64("ops, repl")));

  // Whoever cannot make the replica's proof gets a challenge and then 6.
  LineClient pretender;
  ASSERT_TRUE(pretender.Connect(port));
  std::string challenge =
      pretender.Request("replicate repl AAAAAAAAAAAAAAAAAAAAAA==");
  EXPECT_EQ(0u, challenge.find("1 ")) << challenge;
  EXPECT_EQ("6", pretender.Request(
                     "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE="));
  EXPECT_TRUE(pretender.WaitForClose());

  Slave& s = StartSlave(true, 0, "repl " + repl_digest);
  ASSERT_TRUE(Downloaded(s));
  ASSERT_EQ("1", Send("set " + admin + "conf!reg!users!admin " +
                      B64("TmV3QWRtaW5EaWdlc3Q9PT0=")));
  ASSERT_EQ("1", Send("addbr admin TmV3QWRtaW5EaWdlc3Q9PT0= dynamic!after"));
  // The master restarts: the replica asks again, as repl, and follows
  // the master after the change made with the administrator's new
  // password.
  StopMaster();
  RestartMaster();
  EXPECT_TRUE(Said(s, "awaiting updates in background", 2))
      << norvtest::DaemonOutput(s.home);
  EXPECT_TRUE(norvtest::IsAlive(s.pid));
}

// A replica on a full disk (a file size limit stands in for one) used to
// drop its failed writes and could end with a database of no records. It
// stops, naming the file and the cause, and its registry database is never
// emptier than the last one it applied in full.
TEST_F(ReplicationTest, AReplicaThatCannotWriteStopsAndKeepsItsDatabase) {
  StartMaster();
  Fill();
  ASSERT_EQ("1", Send("add admin x text app!big " +
                      B64(std::string(300000, 'b'))));
  Slave& s = StartSlave(true);
  ASSERT_TRUE(Downloaded(s));
  norvtest::StopDaemon(s.pid);
  const std::string data = s.home + "/etc/reg.data";
  auto downloaded = Records(data);
  ASSERT_GE(downloaded.size(), 10u);
  struct stat info;
  ASSERT_EQ(0, stat(data.c_str(), &info));

  // The next download does not fit beside it. Without the history its
  // clean stop kept, the replica downloads rather than resumes.
  ASSERT_EQ(0, unlink((s.home + "/etc/reg.history").c_str()));
  ASSERT_EQ("1", Send("add admin x text app!bigger " +
                      B64(std::string(300000, 'c'))));
  norvtest::DaemonOptions options;
  options.args = {"-g", "-s127.0.0.1:" + std::to_string(port)};
  s.pid = norvtest::StartDaemonWithFileLimit(s.home, options,
                                             info.st_size + 64 * 1024);
  int status = -1;
  ASSERT_TRUE(norvtest::WaitForExit(s.pid, 30000, &status))
      << norvtest::DaemonOutput(s.home);
  s.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::string err = norvtest::ReadFile(s.home + "/registryd.err");
  EXPECT_NE(std::string::npos,
            err.find("registryd: cannot write the registry database " +
                     data + ".tmp: File write error (" + strerror(EFBIG) +
                     ")"))
      << err;
  EXPECT_EQ(downloaded, Records(data));

  // Room for the download, none for an update line's change.
  truncate((s.home + "/registryd.err").c_str(), 0);
  truncate((s.home + "/registryd.out").c_str(), 0);
  s.pid = norvtest::StartDaemonWithFileLimit(s.home, options, 3 << 20);
  ASSERT_TRUE(Downloaded(s));
  ASSERT_EQ("1", Send("set admin x app!web!name " + B64("after")));
  ASSERT_EQ("1", Send("set admin x app!big " +
                      B64(std::string(4 << 20, 'd'))));
  ASSERT_TRUE(norvtest::WaitForExit(s.pid, 30000, &status))
      << norvtest::DaemonOutput(s.home);
  s.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  err = norvtest::ReadFile(s.home + "/registryd.err");
  EXPECT_NE(std::string::npos,
            err.find("registryd: cannot write the change journal " + s.home +
                     "/etc/reg.journal."))
      << err;
  EXPECT_NE(std::string::npos, err.find(std::string(": ") + strerror(EFBIG)))
      << err;
  // Every line before the one that failed is in its database.
  StopMaster();
  auto master_records = Records(master_home + "/etc/reg.data");
  auto replica_records = Records(data);
  ASSERT_EQ(1u, master_records.count("app!big"));
  ASSERT_EQ(1u, replica_records.count("app!big"));
  EXPECT_NE(master_records["app!big"], replica_records["app!big"]);
  replica_records.erase("app!big");
  master_records.erase("app!big");
  EXPECT_EQ(master_records, replica_records);
}

TEST_F(ReplicationTest, BlockedSlaveIsDroppedAndOthersGoOn) {
  const std::string log = master_home + "/requests.log";
  StartMaster({"-r1"}, {"REGLOGFILE=" + log});  // a queue of 1 MB at most
  Slave& good = StartSlave(false);
  ASSERT_TRUE(Downloaded(good));

  // A replica that takes the dump and then stops reading, with a small
  // window so that the master's writes to it soon block.
  LineClient stuck;
  stuck.SetReceiveBuffer(4096);
  ASSERT_TRUE(stuck.Connect(port));
  ASSERT_TRUE(stuck.Send(kSlaveRequest + "\n"));
  std::string line;
  do {
    line = stuck.ReadLine();
    ASSERT_NE(LineClient::kTimeout, line);
  } while (!line.empty());

  ASSERT_EQ("1", Send("addbr admin x big"));
  // Large values fill both socket buffers within a few changes, then the
  // slave's queue, and past its bound the slave is gone. How much the
  // buffers take depends on the kernel's tuning, so the changes go on until
  // the master reports the drop.
  const std::string chunk(200000, 'x');
  LineClient other;
  ASSERT_TRUE(other.Connect(port));
  bool dropped = false;
  for (int i = 0; i < 300 && !dropped; i++) {
    std::string key = "big!v" + std::to_string(i);
    ASSERT_EQ("1", client.Request("add admin x text " + key + " " +
                                      B64(chunk + std::to_string(i)),
                                  60000))
        << key;
    // Other clients are served between the changes.
    ASSERT_EQ("1", other.Request("validate - -", 60000)) << i;
    dropped = norvtest::ReadFile(log).find("slave: dropped 127.0.0.1") !=
              std::string::npos;
  }
  ASSERT_TRUE(dropped);
  // Once its backlog is read, the dropped slave's connection ends.
  EXPECT_TRUE(stuck.WaitForClose(60000));

  // The replica that kept reading has every change.
  ASSERT_EQ("1", Send("add admin x text big!last bGFzdA=="));
  StopMaster();
  ExpectMasterLost(good);
  ExpectSameDatabase(good);
}

// A seed of `count` values below "big", about `size` bytes each, spread over
// branches of a hundred.
static std::string BigSeed(int count, size_t size) {
  std::string seed = "big + = \n";
  std::string value = B64(std::string(size, 'v'));
  for (int i = 0; i < count; i++) {
    std::string branch = "big!b" + std::to_string(i / 100);
    if (i % 100 == 0) seed += branch + " + = \n";
    seed += branch + "!v" + std::to_string(i) + " - = 1 " + value + "\n";
  }
  return seed;
}

// "slave" requests, and replicas that take their dump slowly or not at all,
// hold nobody: the dump goes out as the socket takes it, between the other
// clients' requests. Eight replicas that never read beside a probe: each of
// the probe's requests is answered without waiting for them (the bound is
// generous; a request used to wait a second for each "slave" request and up
// to five for each blocked write).
TEST_F(ReplicationTest, DeafReplicasHoldNobody) {
  ASSERT_TRUE(norvtest::WriteFile(master_home + "/etc/reg.dist",
                                  BigSeed(150, 60000)));  // about 12 MB
  StartMaster();
  std::vector<std::unique_ptr<LineClient>> deaf;
  for (int i = 0; i < 8; i++) {
    deaf.emplace_back(new LineClient);
    deaf.back()->SetReceiveBuffer(4096);
    ASSERT_TRUE(deaf.back()->Connect(port));
    ASSERT_TRUE(deaf.back()->Send(kSlaveRequest + "\n"));
  }
  long long worst = 0;
  for (int i = 0; i < 40; i++) {
    long long start = NowMs();
    ASSERT_EQ("1", Send("add admin x text dynamic!k" + std::to_string(i) +
                        " YQ=="))
        << i;
    worst = std::max(worst, NowMs() - start);
  }
  EXPECT_LT(worst, 3000) << "ms for one request beside the replicas";

  // A replica that reads gets all of it, the changes included.
  Slave& good = StartSlave(false);
  ASSERT_TRUE(Downloaded(good, 120000));
  ASSERT_EQ("1", Send("add admin x text dynamic!last bGFzdA=="));
  deaf.clear();
  StopMaster();
  ExpectMasterLost(good);
  ExpectSameDatabase(good);
}

// The dump is rendered in pieces while other clients change the tree; a
// replica that downloads meanwhile must end with the master's tree: no
// change lost, none applied twice (the replicator stops at a line that
// fails, such as a second "branch" of one key).
TEST_F(ReplicationTest, ChangesDuringTheDumpReachTheReplicaOnce) {
  const int count = 60000;
  ASSERT_TRUE(norvtest::WriteFile(master_home + "/etc/reg.dist",
                                  BigSeed(count, 8)));
  StartMaster();
  std::atomic<bool> stop(false);
  std::atomic<int> changes(0);
  std::thread writer([&] {
    LineClient w;
    if (!w.Connect(port)) return;
    for (int i = 0; !stop; i++) {
      std::string b = "big!b" + std::to_string((i * 37) % (count / 100));
      std::string v = b + "!v" + std::to_string(((i * 37) % (count / 100)) * 100 + i % 100);
      const std::string requests[] = {
          "set admin x " + v + " " + B64("s" + std::to_string(i)),
          "add admin x text " + b + "!n" + std::to_string(i) + " YQ==",
          "del admin x " + v,
          "rename admin x " + b + " r" + std::to_string(i),
          "addbr admin x " + b,
          "add admin x text " + b + "!again" + " Yg==",
          "setaccess admin x big!b" + std::to_string(i % 7) + " ops",
      };
      w.Request(requests[i % 7], 60000);
      changes++;
    }
  });
  Slave& s = StartSlave(false);
  bool downloaded = static_cast<bool>(Downloaded(s, 240000));
  // A few more after the download, then the writer stops.
  int seen = changes;
  while (changes < seen + 50 && downloaded) usleep(10000);
  stop = true;
  writer.join();
  ASSERT_TRUE(downloaded) << norvtest::DaemonOutput(s.home);
  EXPECT_GT(changes, 50);
  ASSERT_EQ("1", Send("add admin x text dynamic!last bGFzdA=="));
  StopMaster();
  ExpectMasterLost(s);
  ExpectSameDatabase(s);
}

TEST(ReplicatorOptions, RefusesAMalformedMasterLocation) {
  std::string home = norvtest::MakeScratchHome();
  ASSERT_NE("", home);
  static const char* const bad[] = {"-s",          "-s:4000",
                                    "-s127.0.0.1", "-s127.0.0.1:",
                                    "-s127.0.0.1:0", "-s127.0.0.1:x",
                                    "-s127.0.0.1:70000"};
  for (const char* arg : bad) {
    norvtest::DaemonOptions options;
    options.args = {"-g", arg};
    norvtest::RunResult run = norvtest::RunDaemon(home, options);
    ASSERT_TRUE(run.ended) << arg;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << arg;
    EXPECT_NE(std::string::npos,
              run.err.find("Invalid master register location (-shostip:port)"))
        << arg << ": " << run.err;
  }
  norvtest::RemoveTree(home);
}

}  // namespace
