// A replica whose master is killed outright, again and again, while
// writers change the master: the replica waits for it each time, downloads
// the whole tree again once it is back, and after the last restart holds
// what the master holds; a download cut off by a kill leaves the replica's
// registry database as it was.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress.h"
#include "stress/writer.h"
#include "tests/support/daemon.h"
#include "tests/support/lineclient.h"

namespace norvstress {
namespace {

using norvtest::DaemonOutput;
using norvtest::NowMs;
using norvtest::ReadFile;

// Waits until the file holds `text`, or `pid` (our child) has ended, or
// timeout_ms passed. True when the text is there.
bool WaitForText(const std::string& path, const std::string& text,
                 int timeout_ms, pid_t pid) {
  long long deadline = NowMs() + timeout_ms;
  while (NowMs() < deadline) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    if (pid > 0 && !norvtest::IsAlive(pid)) break;
    norvtest::SleepMs(50);
  }
  return ReadFile(path).find(text) != std::string::npos;
}

// The records of `a` and `b` that differ, leaving out the keys in `skip`
// and everything below them; "" when none do.
std::string Differences(const std::map<std::string, std::string>& a,
                        const std::map<std::string, std::string>& b,
                        const std::set<std::string>& skip) {
  auto skipped = [&skip](const std::string& key) {
    for (const std::string& s : skip)
      if (key == s || key.compare(0, s.size() + 1, s + "!") == 0) return true;
    return false;
  };
  std::string out;
  std::set<std::string> keys;
  for (const auto& r : a) keys.insert(r.first);
  for (const auto& r : b) keys.insert(r.first);
  for (const std::string& key : keys) {
    if (skipped(key)) continue;
    auto x = a.find(key), y = b.find(key);
    std::string left = x == a.end() ? "(none)" : x->second.substr(0, 40);
    std::string right = y == b.end() ? "(none)" : y->second.substr(0, 40);
    if (left != right) out += key.substr(0, 60) + ": " + left + " / " + right + "\n";
    if (out.size() > 2000) break;
  }
  return out;
}

// Whether some connection to 127.0.0.1:port is established, as the
// kernel's table of TCP sockets shows it.
bool ConnectedTo(int port) {
  char want[32];
  snprintf(want, sizeof want, "0100007F:%04X", port);
  std::istringstream table(ReadFile("/proc/net/tcp"));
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

class ReplicaCrashLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    master_home = norvtest::MakeScratchHome();
    replica_home = norvtest::MakeScratchHome();
    ASSERT_NE("", master_home);
    ASSERT_NE("", replica_home);
    // Replication needs the administrator: the master takes him from its
    // etc/reg.admin, and the replica presents the same digest from its own.
    for (const std::string& home : {master_home, replica_home})
      ASSERT_TRUE(norvtest::WriteFile(home + "/etc/reg.admin",
                                      "QWRtaW5EaWdlc3RPZlRlcw==\n", 0600));
  }

  void TearDown() override {
    norvtest::StopDaemon(replica);
    norvtest::StopDaemon(master);
    if (port_holder >= 0) close(port_holder);
    if (master_hold >= 0) close(master_hold);
    if (HasFailure()) {
      std::cerr << "kept " << master_home << " and " << replica_home << "\n";
    } else {
      norvtest::RemoveTree(master_home);
      norvtest::RemoveTree(replica_home);
    }
  }

  // The master, on the port of its first start ever after, so that a
  // replica that is waiting for it finds it again.
  ::testing::AssertionResult StartMaster() {
    norvtest::DaemonOptions options;
    options.args = {"-g"};
    if (port > 0) options.args.push_back("-b" + std::to_string(port));
    master = norvtest::StartDaemon(master_home, options);
    int got = norvtest::WaitForPort(master_home, master, 60000);
    if (got <= 0 || (port > 0 && got != port))
      return ::testing::AssertionFailure() << "master did not come up on "
                                           << port << "\n"
                                           << DaemonOutput(master_home);
    port = got;
    if (master_hold >= 0) close(master_hold);
    master_hold = -1;
    // Served once, it has its signal handlers: a SIGTERM that came sooner
    // would end it before it could remove its pid file.
    norvtest::LineClient c;
    if (!c.Connect(port) || c.Request("validate - -") != "1")
      return ::testing::AssertionFailure() << "master does not serve";
    return ::testing::AssertionSuccess();
  }

  // A replica in the foreground on the one replica home, so that `replica`
  // is the replicator itself. Each start downloads afresh. With `serving`
  // it also serves reads, on a port that was free a moment before.
  void StartReplica(bool serving = false) {
    truncate((replica_home + "/registryd.out").c_str(), 0);
    truncate((replica_home + "/registryd.err").c_str(), 0);
    std::vector<std::string> args = {"-g",
                                     "-s127.0.0.1:" + std::to_string(port)};
    if (serving) {
      // Kept from other daemons on the machine for as long as this test
      // runs; the replica (which binds with SO_REUSEADDR) still takes it.
      if (port_holder >= 0) close(port_holder);
      port_holder = norvtest::ReservePort(&replica_port);
      ASSERT_GE(port_holder, 0);
      args.push_back("-b" + std::to_string(replica_port));
    }
    replica = norvtest::StartDaemon(replica_home, args);
  }

  ::testing::AssertionResult Downloaded(int timeout_ms) {
    if (!WaitForText(replica_home + "/registryd.out",
                     "Registry download completed", timeout_ms, replica))
      return ::testing::AssertionFailure() << "no download\n"
                                           << DaemonOutput(replica_home);
    return ::testing::AssertionSuccess();
  }

  // How many times the replica has said `text`.
  int Said(const std::string& text) {
    std::string out = ReadFile(replica_home + "/registryd.out");
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos;
         at = out.find(text, at + 1))
      n++;
    return n;
  }

  // Waits until the replica has said `text` `times` times.
  ::testing::AssertionResult Says(const std::string& text, int times,
                                  int timeout_ms = 120000) {
    long long deadline = NowMs() + timeout_ms;
    while (Said(text) < times && norvtest::IsAlive(replica) &&
           NowMs() < deadline)
      norvtest::SleepMs(50);
    if (Said(text) >= times) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "said \"" << text << "\" "
                                         << Said(text) << " times, not "
                                         << times << "\n"
                                         << DaemonOutput(replica_home);
  }

  ::testing::AssertionResult StopMaster() {
    int status = norvtest::StopDaemon(master);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return ::testing::AssertionFailure() << "master ended with " << status
                                           << "\n" << DaemonOutput(master_home);
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult KillMaster() {
    if (kill(master, SIGKILL) != 0)
      return ::testing::AssertionFailure() << "the master was gone";
    int status = 0;
    bool ended = norvtest::WaitForExit(master, 30000, &status);
    master = -1;
    if (!ended) return ::testing::AssertionFailure() << "master not reaped";
    // Kept from every other daemon on the machine until StartMaster.
    master_hold = norvtest::HoldPort(port);
    return ::testing::AssertionSuccess();
  }

  // What the replica says of its link, and the kernel's sockets towards the
  // master's port, for a replica that does not come back.
  std::string LinkState() {
    std::string out;
    norvtest::LineClient c;
    if (replica_port > 0 && c.Connect(replica_port))
      out += c.RequestBody("stats");
    char port_hex[8];
    snprintf(port_hex, sizeof port_hex, ":%04X", port);
    std::istringstream table(ReadFile("/proc/net/tcp"));
    std::string line;
    while (std::getline(table, line))
      if (line.find(port_hex) != std::string::npos) out += line + "\n";
    return out;
  }

  std::string master_home, replica_home;
  pid_t master = -1, replica = -1;
  int port = 0;
  int replica_port = 0;
  int port_holder = -1;
  int master_hold = -1;  // the killed master's port, held (KillMaster)
};

// A client of the replica that reads in a loop until told to stop (or a
// bound on its requests is reached): a "get" of a key every registry has and
// a "list" of the branch above it. Anything but a whole answer is kept in
// `errors`, and a lost connection in `losses` (it then connects again).
struct ReplicaReader {
  std::atomic<long> reads{0};
  std::atomic<long> losses{0};
  std::vector<std::string> errors;

  void Run(int port, const std::atomic<bool>& stop) {
    norvtest::LineClient c;
    bool connected = false;
    for (long i = 0; i < 10000000 && !stop; i++) {
      if (!connected && !(connected = c.Connect(port))) {
        losses++;
        norvtest::SleepMs(50);
        continue;
      }
      std::string got = c.Request("get conf!paths!norvhome");
      std::string listing = c.RequestBody("list conf!paths");
      if (got == norvtest::LineClient::kClosed ||
          listing.find(norvtest::LineClient::kClosed) != std::string::npos) {
        losses++;
        c.Close();
        connected = false;
        continue;
      }
      if (got.rfind("1  text ", 0) != 0 && errors.size() < 10)
        errors.push_back("get: " + got);
      if ((listing.rfind("1 1\n", 0) != 0 ||
           listing.find("N norvhome\n") == std::string::npos) &&
          errors.size() < 10)
        errors.push_back("list: " + listing);
      reads++;
    }
  }
};

const char kDone[] = "Registry download completed";
const char kLost[] = "Background read failure from master registry";
const char kCut[] = "was cut off";

// One replica through ten kills of its master under four writers, serving
// four readers all along: after the last restart it catches up and matches
// the master record for record, so that no change the master acknowledged
// is missing from it, and no reader saw an error or lost its connection
// while the replica waited for its master and downloaded again.
TEST_F(ReplicaCrashLoop, AReplicaOutlivesTenKillsAndMatchesTheMaster) {
  const int rounds = 10;
  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed() + 40);
  std::vector<std::unique_ptr<Writer>> writers;
  for (int i = 0; i < 4; i++) writers.emplace_back(new Writer(i, rng()));

  ASSERT_TRUE(StartMaster());
  for (auto& w : writers) ASSERT_TRUE(w->Prepare(port)) << w->failure;
  StartReplica(true);
  ASSERT_TRUE(Downloaded(60000));
  ASSERT_EQ(replica_port, norvtest::WaitForPort(replica_home, replica, 60000))
      << DaemonOutput(replica_home);
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<ReplicaReader>> readers;
  std::vector<std::thread> reading;
  for (int i = 0; i < 4; i++) readers.emplace_back(new ReplicaReader);
  for (auto& r : readers)
    reading.emplace_back([&r, &done, this] { r->Run(replica_port, done); });
  // The readers stop however the test ends.
  struct Joiner {
    std::atomic<bool>& done;
    std::vector<std::thread>& threads;
    ~Joiner() {
      done = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{done, reading};
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> killed{false};
    std::vector<std::thread> threads;
    for (auto& w : writers)
      threads.emplace_back([&w, &killed, this] { w->Run(port, killed); });
    norvtest::SleepMs(std::uniform_int_distribution<int>(100, 1500)(rng));
    killed = true;
    ASSERT_TRUE(KillMaster());
    for (auto& t : threads) t.join();
    for (auto& w : writers) ASSERT_EQ("", w->failure);
    ASSERT_TRUE(norvtest::IsAlive(replica)) << DaemonOutput(replica_home);
    // Every change the master acknowledged survives its kill.
    ASSERT_TRUE(StartMaster());
    for (auto& w : writers) ASSERT_TRUE(w->Check(port)) << w->failure;
  }

  // The replica reaches the master of the last start and follows it: a
  // change made there reaches the replica. (A count of downloads would not
  // tell: a dump that had all arrived before a kill completes after it.)
  {
    norvtest::LineClient to_master, to_replica;
    ASSERT_TRUE(to_master.Connect(port));
    ASSERT_EQ("1", to_master.Request("add - - text dynamic!last " +
                                     B64("after the last restart")));
    ASSERT_TRUE(to_replica.Connect(replica_port));
    long long deadline = NowMs() + 120000;
    std::string got;
    while ((got = to_replica.Request("get dynamic!last")) !=
               TextAnswer("after the last restart") &&
           NowMs() < deadline)
      norvtest::SleepMs(50);
    ASSERT_EQ(TextAnswer("after the last restart"), got)
        << LinkState() << DaemonOutput(replica_home);
  }
  int downloads = Said(kDone);
  done = true;
  for (auto& t : reading) t.join();
  long reads = 0;
  for (auto& r : readers) {
    reads += r->reads;
    EXPECT_EQ(0, r->losses.load());
    std::string all;
    for (const std::string& e : r->errors) all += e.substr(0, 80) + "\n";
    EXPECT_TRUE(r->errors.empty()) << all;
  }
  EXPECT_GT(reads, 0);
  int lost = Said(kLost);
  ASSERT_TRUE(StopMaster());
  ASSERT_TRUE(Says(kLost, lost + 1));
  ASSERT_TRUE(norvtest::IsAlive(replica));
  norvtest::StopDaemon(replica);
  auto master_records = Records(master_home + "/etc/reg.data");
  auto replica_records = Records(replica_home + "/etc/reg.data");
  ASSERT_EQ(0u, master_records.count("<unreadable>"));
  EXPECT_GT(master_records.size(), 20u);
  EXPECT_EQ("", Differences(master_records, replica_records, {}));
  std::cout << downloads << " downloads over " << rounds << " kills, "
            << reads << " reads of the replica\n";
}

// A master killed while it writes the dump: the replica waits for it again,
// and its registry database is the one it had before the cut download.
TEST_F(ReplicaCrashLoop, AMasterKilledDuringTheDownloadLeavesTheReplicaAsItWas) {
  // A tree large enough that the dump takes a while to build and send.
  std::vector<std::pair<std::string, std::string>> records = {{"big", "+ = "}};
  for (int i = 0; i < 60000; i++)
    records.emplace_back("big!v" + std::to_string(i), "- = 1 " + B64(std::string(200, 'x')));
  ASSERT_TRUE(WriteDatabase(master_home + "/etc/reg.data", records));
  ASSERT_TRUE(WriteDatabase(replica_home + "/etc/reg.data", {{"before", "+ = "}}));
  auto before = Records(replica_home + "/etc/reg.data");

  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed() + 41);
  int cut = 0;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(StartMaster());
    if (round == 0) StartReplica();
    // Wait until it has connected, and kill the master while it builds or
    // sends the dump.
    long long deadline = NowMs() + 60000;
    while (!ConnectedTo(port) && norvtest::IsAlive(replica) && NowMs() < deadline)
      norvtest::SleepMs(5);
    ASSERT_TRUE(ConnectedTo(port)) << DaemonOutput(replica_home);
    norvtest::SleepMs(std::uniform_int_distribution<int>(0, 100)(rng));
    ASSERT_TRUE(KillMaster());
    // Each connection ends in one of the two.
    int cuts = Said(kCut);
    deadline = NowMs() + 60000;
    while (Said(kCut) + Said(kLost) < round + 1 && norvtest::IsAlive(replica) &&
           NowMs() < deadline)
      norvtest::SleepMs(20);
    ASSERT_EQ(round + 1, Said(kCut) + Said(kLost)) << DaemonOutput(replica_home);
    ASSERT_TRUE(norvtest::IsAlive(replica));
    // The database is closed while the replica waits for its master.
    if (Said(kCut) > cuts) {
      cut++;
      EXPECT_EQ(before, Records(replica_home + "/etc/reg.data"));
    } else {
      // The download finished first.
      before = Records(replica_home + "/etc/reg.data");
    }
  }
  std::cout << cut << " of 3 downloads cut off\n";
}

}  // namespace
}  // namespace norvstress
