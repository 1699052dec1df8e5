// A replica that downloads its master's tree again, against a real master:
// both daemons on scratch installations, talking over the loopback
// interface on ports the kernel picked. The fresh download takes the place
// of the served tree as one object, its root, its store and its bounds
// together: what the replica serves after the switch, the updates it
// applies to it, what its registry database keeps of them and the bounds
// its answers keep must all belong to the one tree.

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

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

std::string Admin(const std::string& rest) {
  return rest.substr(0, rest.find(' ')) + " admin " + kAdminDigest +
         rest.substr(rest.find(' '));
}

// How often the replica said that a download was put in place.
int Downloads(const std::string& home) {
  std::string out = norvtest::ReadFile(home + "/registryd.out");
  int n = 0;
  for (size_t at = out.find("Registry download completed");
       at != std::string::npos;
       at = out.find("Registry download completed", at + 1))
    n++;
  return n;
}

class ReplicaSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_home = norvtest::MakeScratchHome();
    replica_home = norvtest::MakeScratchHome();
    ASSERT_NE("", master_home);
    ASSERT_NE("", replica_home);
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
    std::vector<std::string> args = {"-g"};
    if (master_port > 0) args.push_back("-b" + std::to_string(master_port));
    master = norvtest::StartDaemon(master_home, args);
    int got = norvtest::WaitForPort(master_home, master, 30000);
    ASSERT_GT(got, 0) << norvtest::DaemonOutput(master_home);
    master_port = got;
    if (master_hold >= 0) close(master_hold);
    master_hold = -1;
    ASSERT_TRUE(to_master.Connect(master_port));
  }

  // Stops the master and holds its port until StartMaster takes it again.
  void StopMaster() {
    to_master.Close();
    int status = norvtest::StopDaemon(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    master_hold = norvtest::HoldPort(master_port);
  }

  // A master killed keeps no history, so its next start vouches for
  // nothing its replicas hold: they download.
  void KillMaster() {
    to_master.Close();
    ASSERT_EQ(0, kill(master, SIGKILL));
    ASSERT_TRUE(norvtest::WaitForExit(master, 30000, nullptr));
    master = -1;
    master_hold = norvtest::HoldPort(master_port);
  }

  // A replica in the foreground serving on a port of its own, with bounds
  // far below what the master holds: -K10 for keys (which a replica lifts,
  // since it must take whatever its master holds) and -R2000 for answers
  // (which it keeps).
  void StartReplica() {
    int port = 0;
    int holder = norvtest::ReservePort(&port);
    ASSERT_GE(holder, 0);
    replica = norvtest::StartDaemon(
        replica_home, {"-g", "-b" + std::to_string(port), "-K10", "-R2000",
                       "-s127.0.0.1:" + std::to_string(master_port)});
    int got = norvtest::WaitForPort(replica_home, replica, 60000);
    close(holder);
    ASSERT_EQ(port, got) << norvtest::DaemonOutput(replica_home);
    to_replica.Close();
    ASSERT_TRUE(to_replica.Connect(port));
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

  // The first line of the replica's answer to "display key".
  std::string DisplayHead(const std::string& key) {
    std::string answer = to_replica.RequestBody("display " + key, 30000);
    return answer.substr(0, answer.find('\n'));
  }

  std::string master_home, replica_home;
  pid_t master = -1, replica = -1;
  int master_port = 0;
  int master_hold = -1;
  LineClient to_master, to_replica;
};

TEST_F(ReplicaSwapTest, AfterADownloadAgainTreeStoreAndBoundsAgree) {
  // 30 bytes, three times the replica's own -K.
  const std::string long_key = "app!a_name_of_twenty_six_bytes";
  StartMaster();
  ASSERT_EQ("1", to_master.Request(Admin("addbr app")));
  ASSERT_EQ("1", to_master.Request(Admin("add text app!v " + B64("one"))));
  ASSERT_EQ("1", to_master.Request(Admin("add text " + long_key + " " +
                                         B64("long"))));
  // A subtree whose display passes the replica's -R2000.
  ASSERT_EQ("1", to_master.Request(Admin("addbr big")));
  const std::string filler = B64(std::string(100, 'f'));
  for (int i = 0; i < 30; i++)
    ASSERT_EQ("1", to_master.Request(Admin(
                       "add text big!v" + std::to_string(i) + " " + filler)));
  StartReplica();
  ASSERT_TRUE(ReplicaAnswers("get app!v", "1  text " + B64("one"), 60000))
      << norvtest::DaemonOutput(replica_home);
  EXPECT_EQ("1  text " + B64("long"), to_replica.Request("get " + long_key));
  EXPECT_EQ("3", DisplayHead("big"));

  // The master is killed and comes back changed; the replica downloads
  // again.
  ASSERT_NO_FATAL_FAILURE(KillMaster());
  StartMaster();
  ASSERT_EQ("1", to_master.Request(Admin("set app!v " + B64("two"))));
  ASSERT_TRUE(ReplicaAnswers("get app!v", "1  text " + B64("two"), 60000))
      << norvtest::DaemonOutput(replica_home);
  long long deadline = NowMs() + 30000;
  while (Downloads(replica_home) < 2 && NowMs() < deadline)
    norvtest::SleepMs(20);
  ASSERT_EQ(2, Downloads(replica_home)) << norvtest::DaemonOutput(replica_home);

  // Updates after the switch reach the tree now served, long keys too.
  ASSERT_EQ("1", to_master.Request(Admin("set app!v " + B64("three"))));
  ASSERT_EQ("1", to_master.Request(Admin("set " + long_key + " " +
                                         B64("longer"))));
  ASSERT_EQ("1", to_master.Request(Admin("add text " + long_key + "_too " +
                                         B64("new"))));
  ASSERT_TRUE(ReplicaAnswers("get " + long_key + "_too",
                             "1  text " + B64("new")))
      << norvtest::DaemonOutput(replica_home);
  EXPECT_EQ("1  text " + B64("three"), to_replica.Request("get app!v"));
  EXPECT_EQ("1  text " + B64("longer"), to_replica.Request("get " + long_key));
  // Its answers keep the replica's bound on the new tree.
  EXPECT_EQ("3", DisplayHead("big"));
  EXPECT_EQ("1 3", DisplayHead("app"));

  // What the replica applied after the switch is in the database it
  // serves from: started again with its master away, it serves it.
  StopMaster();
  int status = norvtest::StopDaemon(replica);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  StartReplica();
  EXPECT_EQ("1  text " + B64("three"), to_replica.Request("get app!v"));
  EXPECT_EQ("1  text " + B64("longer"), to_replica.Request("get " + long_key));
  EXPECT_EQ("1  text " + B64("new"),
            to_replica.Request("get " + long_key + "_too"));
  EXPECT_EQ("3", DisplayHead("big"));
}

}  // namespace
