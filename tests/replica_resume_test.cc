// A replica whose link to its master ends resumes from the last revision
// it applied: it is sent only the changes it lacks, and downloads the
// whole registry only when the master no longer holds them or is another
// registry. The link runs through a relay that the test cuts.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"
#include "tests/support/relay.h"
#include "tests/support/replicadaemon.h"

namespace norvtest {
namespace {

const char kDigest[] = "QWRtaW5EaWdlc3RPZlRlcw==";

// Every line of the tree below "dynamic", with the answer's first line
// (which carries the revision).
std::string ExportAt(int port) {
  LineClient c;
  if (!c.Connect(port)) return "<no connection>";
  return c.RequestBody("export - - dynamic");
}

// Both daemons hold the same tree below "dynamic", at the same revision;
// said without the trees, which may be large.
void ExpectSameTree(int master_port, int replica_port) {
  std::string master = ExportAt(master_port);
  std::string replica = ExportAt(replica_port);
  EXPECT_EQ(0u, master.find("1 ")) << master.substr(0, 80);
  EXPECT_TRUE(master == replica)
      << "master " << master.size() << " bytes: " << master.substr(0, 80)
      << "\nreplica " << replica.size() << " bytes: "
      << replica.substr(0, 80);
}

// A replica of the master behind a relay.
struct Replica : ReplicaDaemon {
  Replica() : ReplicaDaemon(kDigest) {}
  // Waits until the replica follows its master at `revision`.
  bool Reaches(long revision) {
    for (long long end = NowMs() + 30000; NowMs() < end; SleepMs(50)) {
      auto stats = StatsAt(port);
      if (stats["replica_connected"] == "1" &&
          stats["revision"] == std::to_string(revision))
        return true;
    }
    return false;
  }
};

class ReplicaResumeTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_TRUE(WriteFile(home + "/etc/reg.admin",
                          std::string(kDigest) + "\n", 0600));
  }
  long Revision() { return std::stol(StatsAt(port)["revision"]); }
  void Change(int n) {
    for (int i = 0; i < n; i++)
      ASSERT_EQ("1", Send("add - - text dynamic!k" + std::to_string(i % 7) +
                          " " + B64("value " + std::to_string(i))));
  }
};

// Cut while the master makes changes: the replica comes back, is sent
// those changes alone, and holds what the master holds. A watcher of the
// replica is not disturbed: it sees them as they come.
TEST_F(ReplicaResumeTest, ALinkThatEndsResumesWithoutADownload) {
  ASSERT_TRUE(Start({"-p"}));
  Change(5);
  Relay relay(port);
  ASSERT_GT(relay.Port(), 0);
  Replica replica;
  ASSERT_TRUE(replica.Start(relay.Port()));
  ASSERT_TRUE(replica.Reaches(Revision()));
  EXPECT_EQ("1", replica.Stat("replica_downloads"));
  EXPECT_EQ("0", replica.Stat("replica_resumes"));

  LineClient watcher;
  ASSERT_TRUE(watcher.Connect(replica.port));
  ASSERT_EQ(0u, watcher.Request("watch - - dynamic!k1 +").find("1 "));
  watcher.ReadLine();  // the snapshot's one line

  for (int round = 1; round <= 3; round++) {
    relay.Cut(true);
    ASSERT_EQ("1", Send("set - - dynamic!k1 " +
                        B64("cut " + std::to_string(round))));
    Change(4);
    ASSERT_EQ("1", Send("del - - dynamic!k3"));
    relay.Open();
    ASSERT_TRUE(replica.Reaches(Revision())) << DaemonOutput(replica.home);
    EXPECT_EQ(std::to_string(round), replica.Stat("replica_resumes"))
        << DaemonOutput(home) << DaemonOutput(replica.home);
    EXPECT_EQ("1", replica.Stat("replica_downloads"));
    ExpectSameTree(port, replica.port);
  }
  // The watcher saw every change of its key, in order, with the revision
  // behind it, and its connection stayed.
  std::string seen;
  for (std::string line = watcher.ReadLine(2000);
       line != LineClient::kTimeout; line = watcher.ReadLine(2000)) {
    seen += line.substr(0, line.find(' ')) + "\n";
    if (line == LineClient::kClosed) break;
  }
  std::string expected;
  for (int i = 0; i < 6; i++) expected += "set\nrev\n";
  EXPECT_EQ(expected, seen);
}

// A master whose history no longer holds the changes after the replica's
// revision sends a download; so does another registry at the same address,
// whatever its revision.
TEST_F(ReplicaResumeTest, DownloadsWhenTheHistoryIsGoneOrTheMasterIsAnother) {
  ASSERT_TRUE(Start({"-p", "--history", "1"}));
  Relay relay(port);
  Replica replica;
  ASSERT_TRUE(replica.Start(relay.Port()));
  ASSERT_TRUE(replica.Reaches(Revision()));

  // More than the history's megabyte while the link is cut.
  relay.Cut(true);
  std::string big(60000, 'x');
  for (int i = 0; i < 30; i++)
    ASSERT_EQ("1", Send("add - - text dynamic!big" + std::to_string(i) +
                        " " + B64(big)));
  relay.Open();
  ASSERT_TRUE(replica.Reaches(Revision())) << DaemonOutput(replica.home);
  EXPECT_EQ("2", replica.Stat("replica_downloads"));
  EXPECT_EQ("0", replica.Stat("replica_resumes"));
  ExpectSameTree(port, replica.port);

  // Another registry, with as many revisions and more.
  struct Other {
    std::string home = MakeScratchHome();
    pid_t pid = -1;
    int port = 0;
    ~Other() {
      StopDaemon(pid);
      RemoveTree(home);
    }
  } other;
  ASSERT_TRUE(WriteFile(other.home + "/etc/reg.admin",
                        std::string(kDigest) + "\n", 0600));
  other.pid = StartDaemon(other.home, {"-g", "-p"});
  other.port = WaitForPort(other.home, other.pid);
  ASSERT_GT(other.port, 0) << DaemonOutput(other.home);
  LineClient to_other;
  ASSERT_TRUE(to_other.Connect(other.port));
  for (long i = 0; i < Revision() + 3; i++)
    ASSERT_EQ("1", to_other.Request("addbr - - dynamic!o" + std::to_string(i)));
  relay.Retarget(other.port);
  relay.Cut();
  ASSERT_TRUE(replica.Reaches(std::stol(StatsAt(other.port)["revision"])))
      << DaemonOutput(replica.home);
  EXPECT_EQ("3", replica.Stat("replica_downloads"));
  EXPECT_EQ("0", replica.Stat("replica_resumes"));
  ExpectSameTree(other.port, replica.port);
}

// A master stopped cleanly carries its history, and its word for its
// replicas, into its next start: the replica resumes. A master killed
// keeps no history: the replica downloads. A replica stopped cleanly
// resumes too, from the revision it kept.
TEST_F(ReplicaResumeTest, RestartsResumeAndKillsDownload) {
  ASSERT_TRUE(Start({"-p"}));
  Change(5);
  Relay relay(port);
  ASSERT_GT(relay.Port(), 0);
  Replica replica;
  ASSERT_TRUE(replica.Start(relay.Port()));
  ASSERT_TRUE(replica.Reaches(Revision()));

  // Clean restarts of the master, with changes before and after each.
  for (int round = 1; round <= 2; round++) {
    Change(3);
    ASSERT_TRUE(Stop());
    ASSERT_TRUE(Start({"-p"}));
    relay.Retarget(port);
    relay.Cut();
    // The second time nothing changes after the start: a resume with
    // nothing to send is sent all the same.
    if (round == 1) Change(2);
    ASSERT_TRUE(replica.Reaches(Revision())) << DaemonOutput(replica.home);
    EXPECT_EQ(std::to_string(round), replica.Stat("replica_resumes"))
        << DaemonOutput(home) << DaemonOutput(replica.home);
    EXPECT_EQ("1", replica.Stat("replica_downloads"));
    ExpectSameTree(port, replica.port);
  }

  // The replica's own clean restart.
  Change(2);
  ASSERT_TRUE(replica.Reaches(Revision()));
  StopDaemon(replica.pid);
  Change(2);
  ASSERT_TRUE(replica.Start(relay.Port()));
  ASSERT_TRUE(replica.Reaches(Revision())) << DaemonOutput(replica.home);
  EXPECT_EQ("1", replica.Stat("replica_resumes"));
  EXPECT_EQ("0", replica.Stat("replica_downloads"));
  ExpectSameTree(port, replica.port);

  // A kill of the master: its next start vouches for nothing before it.
  Change(2);
  ASSERT_TRUE(replica.Reaches(Revision()));
  ASSERT_EQ(0, kill(pid, SIGKILL));
  int status = 0;
  ASSERT_TRUE(WaitForExit(pid, 20000, &status));
  pid = -1;
  client.Close();
  ASSERT_TRUE(Start({"-p"}));
  relay.Retarget(port);
  relay.Cut();
  Change(1);
  ASSERT_TRUE(replica.Reaches(Revision())) << DaemonOutput(replica.home);
  EXPECT_EQ("1", replica.Stat("replica_downloads"));
  EXPECT_EQ("1", replica.Stat("replica_resumes"));
  ExpectSameTree(port, replica.port);
}

}  // namespace
}  // namespace norvtest
