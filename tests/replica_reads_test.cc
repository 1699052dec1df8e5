// A replica that serves reads, against a real master: both daemons on
// scratch installations, talking over the loopback interface on ports the
// kernel picked. What a reader of the replica sees must be what a reader of
// the master sees, and no change may be made on the replica.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ntypes/dbm.h"
#include "ntypes/string.h"
#include "tests/support/daemon.h"
#include "tests/support/lineclient.h"

using norvtest::LineClient;
using norvtest::NowMs;

namespace {

const char kAdminDigest[] = "QWRtaW5EaWdlc3RPZlRlcw==";

std::string B64(const std::string& bytes) {
  String s(bytes.data(), bytes.size());
  s.PemEncode();
  return std::string(s.Chars(), s.Len());
}


// An answer of "list" or "display" with its lines after the first sorted:
// a replica builds each branch from the dump, which lists children newest
// first, by putting each in front, so its siblings come in the opposite
// order to the master's. The lines themselves, with their indentation, must
// be the same.
std::string Sorted(const std::string& answer) {
  std::istringstream in(answer);
  std::string first, line;
  std::getline(in, first);
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out = first + "\n";
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The "name value" lines of a stats answer.
// The stats as the administrator sees them, replicas' addresses included.
std::map<std::string, std::string> StatsOf(LineClient& c) {
  std::map<std::string, std::string> out;
  std::istringstream lines(
      c.RequestBody(std::string("stats admin ") + kAdminDigest));
  std::string line;
  std::getline(lines, line);  // "1 N"
  while (std::getline(lines, line)) {
    size_t blank = line.find(' ');
    if (blank != std::string::npos)
      out[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return out;
}

class ReplicaReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_home = norvtest::MakeScratchHome();
    replica_home = norvtest::MakeScratchHome();
    ASSERT_NE("", master_home);
    ASSERT_NE("", replica_home);
    // The master checks credentials; the replica presents the
    // administrator's digest from its own etc/reg.admin.
    for (const std::string& home : {master_home, replica_home})
      ASSERT_TRUE(norvtest::WriteFile(home + "/etc/reg.admin",
                                      std::string(kAdminDigest) + "\n",
                                      0600));
  }

  void TearDown() override {
    norvtest::StopDaemon(replica);
    norvtest::StopDaemon(master);
    if (master_hold >= 0) close(master_hold);
    norvtest::RemoveTree(master_home);
    norvtest::RemoveTree(replica_home);
  }

  // The master, on the port of its first start ever after.
  void StartMaster() {
    norvtest::DaemonOptions options;
    options.args = {"-g"};
    if (master_port > 0)
      options.args.push_back("-b" + std::to_string(master_port));
    master = norvtest::StartDaemon(master_home, options);
    int got = norvtest::WaitForPort(master_home, master, 30000);
    ASSERT_GT(got, 0) << norvtest::DaemonOutput(master_home);
    if (master_port > 0) {
      ASSERT_EQ(master_port, got);
    }
    master_port = got;
    if (master_hold >= 0) close(master_hold);
    master_hold = -1;
    ASSERT_TRUE(to_master.Connect(master_port));
  }

  // Stops the master and holds its port until StartMaster takes it again,
  // so that no other daemon on the machine is given it meanwhile. The
  // master's exit status.
  int StopMaster() {
    to_master.Close();
    int status = norvtest::StopDaemon(master);
    master_hold = norvtest::HoldPort(master_port);
    return status;
  }

  // A replica in the foreground that serves on a port of its own once its
  // first download is in place.
  void StartReplica() {
    // Kept from other daemons on the machine until the replica listens.
    int port = 0;
    int holder = norvtest::ReservePort(&port);
    ASSERT_GE(holder, 0);
    replica = norvtest::StartDaemon(
        replica_home, {"-g", "-b" + std::to_string(port),
                       "-s127.0.0.1:" + std::to_string(master_port)});
    replica_port = norvtest::WaitForPort(replica_home, replica, 60000);
    close(holder);
    ASSERT_EQ(port, replica_port) << norvtest::DaemonOutput(replica_home);
    ASSERT_TRUE(to_replica.Connect(replica_port));
  }

  // A replica started as an init script starts it, detached, serving on a
  // port of its own (in *port): waits for the starting command, which must
  // end with 0, and for the replica's pid file.
  void StartDetachedReplica(int* port) {
    int holder = norvtest::ReservePort(port);
    ASSERT_GE(holder, 0);
    pid_t starter = norvtest::StartDaemon(
        replica_home, {"-b" + std::to_string(*port),
                       "-s127.0.0.1:" + std::to_string(master_port)});
    int status = -1;
    bool ended = norvtest::WaitForExit(starter, 60000, &status);
    close(holder);
    ASSERT_TRUE(ended) << norvtest::DaemonOutput(replica_home);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << norvtest::DaemonOutput(replica_home);
    replica = norvtest::WaitForNewPid(replica_home, starter, 30000);
    ASSERT_GT(replica, 0);
  }

  std::string Admin(const std::string& rest) {
    return rest.substr(0, rest.find(' ')) + " admin " + kAdminDigest +
           rest.substr(rest.find(' '));
  }

  // Waits until the replica answers `request` with `want`.
  bool ReplicaAnswers(const std::string& request, const std::string& want,
                      int timeout_ms = 30000) {
    long long deadline = NowMs() + timeout_ms;
    while (NowMs() < deadline) {
      if (to_replica.Request(request) == want) return true;
      norvtest::SleepMs(20);
    }
    return false;
  }

  // A tree with values of each type, a secret, nested branches and access
  // lists, set through the master.
  void Fill() {
    static const char* const requests[] = {
        "addbr app",
        "addbr app!web",
        "setaccess app ops web",
        "setaccess app!web deploy",
        "add text conf!reg!users!ops " "b3BzRGlnZXN0",
        "add integer app!web!port ODA4MA==",
        "add text app!web!name ZnJvbnQgZG9vcg==",
        "add encrypted app!secret c2VjcmV0",
        "add boolean app!on WQ==",
    };
    for (const char* r : requests)
      ASSERT_EQ("1", to_master.Request(Admin(r))) << r;
  }

  std::string master_home, replica_home;
  pid_t master = -1, replica = -1;
  int master_port = 0, replica_port = 0;
  int master_hold = -1;  // the stopped master's port, held (StopMaster)
  LineClient to_master, to_replica;
};

TEST_F(ReplicaReadsTest, ReadsAreAnsweredAsTheMasterAnswersThem) {
  StartMaster();
  Fill();
  StartReplica();
  ASSERT_TRUE(ReplicaAnswers("get app!web!name", "1  text ZnJvbnQgZG9vcg=="));
  static const char* const reads[] = {
      "get app!web!port",
      "get app!secret",
      "get conf!reg!users!ops",  // a digest: refused on both
      "get app!missing",
      "get app",
      "list app",
      "list conf!reg!users",
      "display app",
      "display conf!reg",
      "display !",
      "getaccess app",
      "getaccess app!web",
      "validate admin QWRtaW5EaWdlc3RPZlRlcw==",
      "validate ops opsDigest",
      "validate ops wrong",
      "ping",
  };
  for (const char* r : reads) {
    std::string want = to_master.RequestBody(r);
    EXPECT_EQ(Sorted(want), Sorted(to_replica.RequestBody(r))) << r;
  }
}

TEST_F(ReplicaReadsTest, EveryChangeIsRefusedAsReadOnly) {
  StartMaster();
  Fill();
  StartReplica();
  ASSERT_TRUE(ReplicaAnswers("get app!web!name", "1  text ZnJvbnQgZG9vcg=="));
  std::string before = to_replica.RequestBody("display !");
  // With good credentials, bad ones and none: the answer is 8 before any
  // check, and nothing changes.
  const std::string digest = kAdminDigest;
  const std::string changes[] = {
      "set admin " + digest + " app!web!port OTA5MA==",
      "set - - dynamic!x eA==",
      "add admin " + digest + " text app!new bmV3",
      "add admin wrong text app!new bmV3",
      "addbr admin " + digest + " app!branch",
      "del admin " + digest + " app!web",
      "rename admin " + digest + " app!web www",
      "setaccess admin " + digest + " app nobody",
      "slave admin " + digest,
      "slave",
  };
  for (const std::string& r : changes)
    EXPECT_EQ("8", to_replica.Request(r)) << r;
  EXPECT_EQ(before, to_replica.RequestBody("display !"));
  EXPECT_EQ(Sorted(before), Sorted(to_master.RequestBody("display !")));
  // The connection stays open and goes on serving reads.
  EXPECT_EQ("1  integer ODA4MA==", to_replica.Request("get app!web!port"));
  std::map<std::string, std::string> stats = StatsOf(to_replica);
  EXPECT_EQ(std::to_string(sizeof changes / sizeof changes[0]),
            stats["refusals_read_only"]);
}

// Detached, as an init script starts it: the starting command ends with 0
// once the replica serves, and a TERM stops it cleanly, taking its pid file.
TEST_F(ReplicaReadsTest, ADetachedReplicaServesOnceItsStartingCommandEnds) {
  StartMaster();
  Fill();
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(StartDetachedReplica(&port));
  EXPECT_EQ(port, norvtest::ReadPort(replica_home));
  ASSERT_TRUE(to_replica.Connect(port));
  EXPECT_EQ("1  text ZnJvbnQgZG9vcg==", to_replica.Request("get app!web!name"));
  int status = norvtest::StopDaemon(replica);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(-1, norvtest::ReadPidFile(replica_home));
}

// A replica restarted while its master is away serves the registry it had,
// the lines applied just before a kill included, and its starting command
// does not wait for the master; once the master is back it downloads anew.
TEST_F(ReplicaReadsTest, AReplicaRestartedWhileItsMasterIsAwayServesWhatItHad) {
  StartMaster();
  Fill();
  StartReplica();
  ASSERT_EQ("1", to_master.Request(Admin("add text app!late bGF0ZQ==")));
  ASSERT_TRUE(ReplicaAnswers("get app!late", "1  text bGF0ZQ=="));
  static const char* const reads[] = {
      "get app!web!port", "get app!late", "list app", "display app",
      "getaccess app!web", "validate admin QWRtaW5EaWdlc3RPZlRlcw==",
  };
  std::map<std::string, std::string> before;
  for (const char* r : reads) before[r] = Sorted(to_replica.RequestBody(r));
  // Killed: the last line applied is in its journal only.
  to_replica.Close();
  ASSERT_EQ(0, kill(replica, SIGKILL));
  ASSERT_TRUE(norvtest::WaitForExit(replica, 30000, nullptr));
  replica = -1;
  StopMaster();

  int port = 0;
  ASSERT_NO_FATAL_FAILURE(StartDetachedReplica(&port));
  ASSERT_TRUE(to_replica.Connect(port));
  for (const char* r : reads)
    EXPECT_EQ(before[r], Sorted(to_replica.RequestBody(r))) << r;
  EXPECT_EQ("8", to_replica.Request(Admin("set app!late bm93")));
  EXPECT_EQ("0", StatsOf(to_replica)["replica_connected"]);

  StartMaster();
  ASSERT_EQ("1", to_master.Request(Admin("set app!late bm93")));
  EXPECT_TRUE(ReplicaAnswers("get app!late", "1  text bm93", 60000));
}

// A replica stopped cleanly keeps its history as a master does: started
// again while its master is away, it resumes a watch from before the stop
// with exactly what the watch missed.
TEST_F(ReplicaReadsTest, AReplicaKeepsItsHistoryAcrossACleanRestart) {
  StartMaster();
  ASSERT_EQ("1", to_master.Request(Admin("addbr dynamic!feed")));
  ASSERT_EQ("1", to_master.Request(Admin("add text dynamic!feed!a " + B64("one"))));
  StartReplica();
  ASSERT_TRUE(ReplicaAnswers("get dynamic!feed!a", "1  text " + B64("one")));
  ASSERT_EQ("1", to_master.Request(Admin("set dynamic!feed!a " + B64("two"))));
  ASSERT_EQ("1", to_master.Request(Admin("del dynamic!feed!a")));
  ASSERT_TRUE(ReplicaAnswers("get dynamic!feed!a", "2"));
  const char* const want[] = {
      "set dynamic!feed!a dHdv", "rev 3", "del dynamic!feed!a", "rev 4"};
  // Kept while nobody watched.
  LineClient live;
  ASSERT_TRUE(live.Connect(replica_port));
  EXPECT_EQ("1 0 2", live.Request("watch - - dynamic!feed 2"));
  for (const char* line : want) EXPECT_EQ(line, live.ReadLine(30000));
  live.Close();
  to_replica.Close();
  int status = norvtest::StopDaemon(replica);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  StopMaster();

  int port = 0;
  ASSERT_NO_FATAL_FAILURE(StartDetachedReplica(&port));
  LineClient watcher;
  ASSERT_TRUE(watcher.Connect(port));
  EXPECT_EQ("1 0 2", watcher.Request("watch - - dynamic!feed 2"))
      << norvtest::DaemonOutput(replica_home);
  for (const char* line : want)
    EXPECT_EQ(line, watcher.ReadLine(30000)) << norvtest::DaemonOutput(replica_home);
}

// A registry database that cannot be read is not served: the replica waits
// for its download, as one without a database does.
TEST_F(ReplicaReadsTest, AnUnreadableKeptRegistryIsNotServed) {
  {
    // A value whose type number no tree knows.
    DBM db;
    ASSERT_EQ(0, db.Open(String((replica_home + "/etc/reg.data").c_str()),
                         DBM::ReadWriteCreate, 1));
    ASSERT_EQ(0, db.Insert(ConstString("app"), ConstString("+ ="), 1));
    ASSERT_EQ(0, db.Insert(ConstString("app!x"), ConstString("- = 99 eA=="), 1));
  }
  StartMaster();
  Fill();
  StartReplica();
  EXPECT_EQ("1  text ZnJvbnQgZG9vcg==", to_replica.Request("get app!web!name"))
      << norvtest::DaemonOutput(replica_home);
  EXPECT_NE(std::string::npos,
            norvtest::ReadFile(replica_home + "/registryd.out")
                .find("cannot be read"));
}

TEST_F(ReplicaReadsTest, AReplicaOfAReplicaIsRefusedAndStops) {
  StartMaster();
  StartReplica();
  std::string home = norvtest::MakeScratchHome();
  ASSERT_NE("", home);
  ASSERT_TRUE(norvtest::WriteFile(home + "/etc/reg.admin",
                                  std::string(kAdminDigest) + "\n", 0600));
  pid_t second = norvtest::StartDaemon(
      home, {"-g", "-s127.0.0.1:" + std::to_string(replica_port)});
  int status = -1;
  bool ended = norvtest::WaitForExit(second, 30000, &status);
  std::string said = norvtest::DaemonOutput(home);
  if (!ended) norvtest::StopDaemon(second);
  norvtest::RemoveTree(home);
  ASSERT_TRUE(ended) << said;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << said;
  EXPECT_NE(std::string::npos, said.find("itself a replica")) << said;
}

TEST_F(ReplicaReadsTest, StatsShowTheLinkOnBothSides) {
  StartMaster();
  StartReplica();
  ASSERT_TRUE(ReplicaAnswers("get conf!paths!norvhome",
                             to_master.Request("get conf!paths!norvhome")));
  std::map<std::string, std::string> replica_stats = StatsOf(to_replica);
  EXPECT_EQ("1", replica_stats["replica_connected"]);
  EXPECT_EQ("0", replica_stats["replica_disconnected_since"]);
  EXPECT_EQ("0", replica_stats["replica_lines_applied"]);

  long long before = time(nullptr);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ("1", to_master.Request(
                       Admin("add text dynamic!k" + std::to_string(i) + " " +
                             B64("v" + std::to_string(i)))));
  ASSERT_TRUE(ReplicaAnswers("get dynamic!k2", "1  text " + B64("v2")));
  replica_stats = StatsOf(to_replica);
  EXPECT_EQ("3", replica_stats["replica_lines_applied"]);
  EXPECT_GE(std::stoll(replica_stats["replica_last_applied"]), before);

  // The master lists its one replica by address and port, with what is
  // queued for it: nothing, once the lines are applied.
  std::map<std::string, std::string> master_stats = StatsOf(to_master);
  EXPECT_EQ("1", master_stats["replicas"]);
  int listed = 0;
  for (const auto& line : master_stats) {
    if (line.first.rfind("replica_queued_bytes", 0) != 0) continue;
    listed++;
    EXPECT_EQ(0u, line.first.find("replica_queued_bytes{address=\"127.0.0.1:"))
        << line.first;
    EXPECT_EQ("\"}", line.first.substr(line.first.size() - 2)) << line.first;
    EXPECT_EQ("0", line.second) << line.first;
  }
  EXPECT_EQ(1, listed);
  // Where a replica connects from is the administrator's to know: without
  // credentials the counters alone, with wrong ones a refusal.
  std::string anonymous = to_master.RequestBody("stats");
  EXPECT_NE(std::string::npos, anonymous.find("\nreplicas 1\n")) << anonymous;
  EXPECT_EQ(std::string::npos, anonymous.find("127.0.0.1")) << anonymous;
  EXPECT_EQ("6", to_master.Request("stats admin V3JvbmdEaWdlc3Q="));
  // A master has no link lines.
  EXPECT_EQ(0u, master_stats.count("replica_connected"));

  // The master goes: the replica says since when it is alone, and serves.
  long long stopped = time(nullptr);
  int status = StopMaster();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  long long deadline = NowMs() + 30000;
  while (StatsOf(to_replica)["replica_connected"] != "0" && NowMs() < deadline)
    norvtest::SleepMs(50);
  replica_stats = StatsOf(to_replica);
  EXPECT_EQ("0", replica_stats["replica_connected"]);
  EXPECT_GE(std::stoll(replica_stats["replica_disconnected_since"]), stopped);
  EXPECT_EQ("3", replica_stats["replica_lines_applied"]);
  EXPECT_EQ("1  text " + B64("v1"), to_replica.Request("get dynamic!k1"));
  // It reaches for the master again at once, and counts the failure.
  deadline = NowMs() + 30000;
  while (StatsOf(to_replica)["replica_connect_failures"] == "0" &&
         NowMs() < deadline)
    norvtest::SleepMs(50);
  EXPECT_NE("0", StatsOf(to_replica)["replica_connect_failures"]);
}

// A replica that stops reading has its dump wait in its queue: the master
// shows those bytes on its line, beside the line of a replica that keeps up.
TEST_F(ReplicaReadsTest, TheMasterShowsWhatWaitsForEachReplica) {
  // About 10 MB of values, more than the socket buffers take.
  std::string seed = "big + = \n";
  const std::string value = B64(std::string(2000, 'v'));
  for (int i = 0; i < 4000; i++)
    seed += "big!v" + std::to_string(i) + " - = 1 " + value + "\n";
  ASSERT_TRUE(norvtest::WriteFile(master_home + "/etc/reg.dist", seed));
  StartMaster();
  StartReplica();
  LineClient deaf;
  deaf.SetReceiveBuffer(4096);
  ASSERT_TRUE(deaf.Connect(master_port));
  ASSERT_TRUE(deaf.Send(std::string("slave admin ") + kAdminDigest + "\n"));
  long long deadline = NowMs() + 30000;
  std::vector<long long> queued;
  while (NowMs() < deadline) {
    queued.clear();
    for (const auto& line : StatsOf(to_master))
      if (line.first.rfind("replica_queued_bytes{", 0) == 0)
        queued.push_back(std::stoll(line.second));
    std::sort(queued.begin(), queued.end());
    if (queued.size() == 2 && queued[0] == 0 && queued[1] > 0) break;
    norvtest::SleepMs(50);
  }
  ASSERT_EQ(2u, queued.size());
  EXPECT_EQ(0, queued[0]);
  EXPECT_GT(queued[1], 0);
}

// Readers of the replica through the master's absence and the download
// that follows its return: a big tree makes the download take several
// passes, and the key that the dump sends last must be there all along, in
// its old value or its new one.
TEST_F(ReplicaReadsTest, ReadersAreServedTheWholeOldTreeUntilTheNewOneIsIn) {
  // The master's first start seeds its database: 20000 values of 200
  // bytes below "bulk", a hundred to a branch.
  std::string seed = "bulk + = \n";
  const std::string filler = B64(std::string(200, 'f'));
  for (int i = 0; i < 20000; i++) {
    std::string branch = "bulk!b" + std::to_string(i / 100);
    if (i % 100 == 0) seed += branch + " + = \n";
    seed += branch + "!v" + std::to_string(i) + " - = 1 " + filler + "\n";
  }
  ASSERT_TRUE(norvtest::WriteFile(master_home + "/etc/reg.dist", seed));
  StartMaster();
  ASSERT_EQ("1", to_master.Request(Admin("add text zzz " + B64("old"))));
  StartReplica();
  ASSERT_TRUE(ReplicaAnswers("get zzz", "1  text " + B64("old"), 60000));

  std::atomic<bool> stop(false);
  std::atomic<int> reads(0);
  std::vector<std::string> wrong;
  std::thread reader([&] {
    LineClient c;
    if (!c.Connect(replica_port)) {
      wrong.push_back("<connect>");
      return;
    }
    while (!stop) {
      std::string got = c.Request("get zzz");
      if (got != "1  text " + B64("old") && got != "1  text " + B64("new"))
        wrong.push_back("get zzz: " + got);
      std::string listing = c.RequestBody("list bulk");
      if (listing.rfind("1 200\n", 0) != 0 ||
          listing.find('<') != std::string::npos) {
        wrong.push_back("list: " + listing.substr(0, 40));
        break;
      }
      reads++;
      if (wrong.size() > 5) break;
    }
  });
  int status = StopMaster();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Changed while the replica is alone, so that its download brings news.
  norvtest::SleepMs(500);
  to_master.Close();
  StartMaster();
  ASSERT_EQ("1", to_master.Request(Admin("set zzz " + B64("new"))));
  bool caught_up = ReplicaAnswers("get zzz", "1  text " + B64("new"), 60000);
  // A few more rounds on the new tree.
  int seen = reads;
  long long deadline = NowMs() + 30000;
  while (reads < seen + 3 && NowMs() < deadline) norvtest::SleepMs(20);
  stop = true;
  reader.join();
  EXPECT_TRUE(caught_up) << norvtest::DaemonOutput(replica_home);
  EXPECT_GE(reads.load(), seen + 3);
  std::string all;
  for (const std::string& w : wrong) all += w + "\n";
  EXPECT_TRUE(wrong.empty()) << all;
  // It downloaded twice: the old tree was replaced, not patched.
  EXPECT_EQ(2, [&] {
    std::string out = norvtest::ReadFile(replica_home + "/registryd.out");
    int n = 0;
    for (size_t at = out.find("Registry download completed");
         at != std::string::npos;
         at = out.find("Registry download completed", at + 1))
      n++;
    return n;
  }());
}

// Export and watch are reads, served from the replica's tree; import is a
// change. A watcher of the replica gets the changes that reach it from the
// master, and its watch ends when a fresh download takes the place of the
// tree it watched: that stream cannot go on as the stream of another tree,
// and the client watches again for the new snapshot.
TEST_F(ReplicaReadsTest, WatchersOfAReplicaFollowTheMasterUntilTheTreeIsReplaced) {
  StartMaster();
  ASSERT_EQ("1", to_master.Request(Admin("addbr dynamic!feed")));
  ASSERT_EQ("1", to_master.Request(Admin("add text dynamic!feed!a " + B64("one"))));
  StartReplica();
  ASSERT_TRUE(ReplicaAnswers("get dynamic!feed!a", "1  text " + B64("one")));

  EXPECT_EQ(to_master.RequestBody("export - - dynamic!feed"),
            to_replica.RequestBody("export - - dynamic!feed"));
  // Refused without reading its lines, which would otherwise be taken for
  // requests: the connection ends.
  LineClient importer;
  ASSERT_TRUE(importer.Connect(replica_port));
  EXPECT_EQ("8", importer.Request(Admin("import 1")));
  EXPECT_TRUE(importer.WaitForClose());

  LineClient watcher;
  ASSERT_TRUE(watcher.Connect(replica_port));
  // Two lines, at the master's revision 2, which the replica reached.
  EXPECT_EQ("1 2 2\nbranch dynamic!feed\nadd text dynamic!feed!a " + B64("one") + "\n",
            watcher.RequestBody("watch - - dynamic!feed"));
  ASSERT_EQ("1", to_master.Request(Admin("set dynamic!feed!a " + B64("two"))));
  ASSERT_EQ("1", to_master.Request(Admin("del dynamic!feed!a")));
  EXPECT_EQ("set dynamic!feed!a " + B64("two"), watcher.ReadLine(30000));
  EXPECT_EQ("del dynamic!feed!a", watcher.ReadLine(30000));

  // The master restarts; the replica downloads again and ends the watch.
  int status = StopMaster();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  to_master.Close();
  StartMaster();
  EXPECT_EQ(LineClient::kClosed, watcher.ReadLine(60000));
  // A new watch sees the new tree.
  ASSERT_EQ("1", to_master.Request(Admin("add text dynamic!feed!b " + B64("three"))));
  ASSERT_TRUE(ReplicaAnswers("get dynamic!feed!b", "1  text " + B64("three"), 60000));
  LineClient again;
  ASSERT_TRUE(again.Connect(replica_port));
  // The revision goes on across the master's restart: 5.
  EXPECT_EQ("1 2 5\nbranch dynamic!feed\nadd text dynamic!feed!b " + B64("three") + "\n",
            again.RequestBody("watch - - dynamic!feed"));
}

}  // namespace

// A replica answers a large export (rendered aside by a child, from one
// moment of its tree) as its master does, and goes on answering others
// while the exporter does not read; its "stats" counts match the master's.
TEST_F(ReplicaReadsTest, LargeExportsOfAReplicaAreAnsweredAsideAsOnTheMaster) {
  StartMaster();
  const int keys = 20000;
  std::string request = Admin("import " + std::to_string(keys + 1)) +
                        "\nbranch bulk\n";
  for (int i = 0; i < keys; i++)
    request += "add text bulk!k" + std::to_string(i) + " " + B64("v") + "\n";
  ASSERT_TRUE(to_master.Send(request, 60000));
  ASSERT_EQ("1", to_master.ReadLine(60000));
  StartReplica();
  const std::string last = "get bulk!k" + std::to_string(keys - 1);
  ASSERT_TRUE(ReplicaAnswers(last, to_master.Request(last)));
  const std::string exported = Admin("export !");
  std::string want = to_master.RequestBody(exported, 60000);
  EXPECT_EQ(want, to_replica.RequestBody(exported, 60000));

  LineClient stalled;
  stalled.SetReceiveBuffer(4096);
  ASSERT_TRUE(stalled.Connect(replica_port));
  ASSERT_TRUE(stalled.Send(exported + "\n"));
  norvtest::SleepMs(300);
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(to_master.Request(last), to_replica.Request(last, 2000));
  EXPECT_EQ(StatsOf(to_master)["keys"], StatsOf(to_replica)["keys"]);
  std::string first = stalled.ReadLine(60000);
  std::string got = first + "\n";
  for (long n = atol(first.c_str() + 2); n > 0 && first.compare(0, 2, "1 ") == 0;
       n--)
    got += stalled.ReadLine(60000) + "\n";
  EXPECT_TRUE(got == want) << got.substr(0, 200);
}
