// Synchronous replicas (registryd -S N): a change is answered 1 only once
// N replicas confirmed that their journals hold it, else 11 after the
// bound; reads and other clients never wait; and a master killed right
// after answering 1 leaves the change on the replica.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"
#include "tests/support/relay.h"
#include "tests/support/replicadaemon.h"

namespace norvtest {
namespace {

const char kDigest[] = "QWRtaW5EaWdlc3RPZlRlcw==";

std::string StatAt(int port, const std::string& name) {
  return StatsAt(port)[name];
}

// A replica of the daemon it is started for.
struct Replica : ReplicaDaemon {
  Replica() : ReplicaDaemon(kDigest) {}
  bool Follows() {
    for (long long end = NowMs() + 30000; NowMs() < end; SleepMs(20))
      if (StatAt(port, "replica_connected") == "1") return true;
    return false;
  }
  std::string Get(const std::string& key) {
    LineClient c;
    if (!c.Connect(port)) return "<no connection>";
    return c.Request("get " + key);
  }
};

class SyncReplicaTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_TRUE(WriteFile(home + "/etc/reg.admin",
                          std::string(kDigest) + "\n", 0600));
  }
};

// While the only replica is stopped, a change waits and reads do not; a
// replica that comes back within the bound confirms it, and the answer is
// 1; one that does not come back gets 11, the change applied all the same.
TEST_F(SyncReplicaTest, AChangeIsAnsweredOnceTheReplicaHoldsIt) {
  ASSERT_TRUE(Start({"-p", "-S", "1", "--sync-timeout", "30000"}));
  Replica replica;
  ASSERT_TRUE(replica.Start(port));
  ASSERT_TRUE(replica.Follows());
  ASSERT_EQ("1", Send("add - - text dynamic!a " + B64("first")));
  EXPECT_EQ("1  text " + B64("first"), replica.Get("dynamic!a"))
      << "answered 1, so the replica holds it";

  ASSERT_EQ(0, kill(replica.pid, SIGSTOP));
  LineClient writer;
  ASSERT_TRUE(writer.Connect(port));
  ASSERT_TRUE(writer.Send("set - - dynamic!a " + B64("second") + "\n"));
  // Reads and other clients go on meanwhile.
  for (int i = 0; i < 3; i++) {
    LineClient reader;
    ASSERT_TRUE(reader.Connect(port));
    EXPECT_EQ("1  text " + B64("second"), reader.Request("get dynamic!a", 5000));
  }
  EXPECT_EQ(LineClient::kTimeout, writer.ReadLine(1500))
      << "no answer while no replica holds the change";
  ASSERT_EQ(0, kill(replica.pid, SIGCONT));
  EXPECT_EQ("1", writer.ReadLine(30000));
  EXPECT_EQ("1  text " + B64("second"), replica.Get("dynamic!a"));

  // Stopped for longer than the bound: 11, the change applied and kept.
  ASSERT_TRUE(Stop());
  ASSERT_TRUE(Start({"-p", "-S", "1", "--sync-timeout", "500"}));
  // The replica's master came back on another port: a fresh one here.
  Replica later;
  ASSERT_TRUE(later.Start(port));
  ASSERT_TRUE(later.Follows());
  ASSERT_EQ("1", Send("set - - dynamic!a " + B64("third")));
  ASSERT_EQ(0, kill(later.pid, SIGSTOP));
  EXPECT_EQ("11", Send("set - - dynamic!a " + B64("fourth")));
  EXPECT_EQ("1  text " + B64("fourth"), Send("get dynamic!a"));
  EXPECT_EQ("1", StatAt(port, "sync_timeouts"));
  ASSERT_EQ(0, kill(later.pid, SIGCONT));
  ASSERT_EQ("1", Send("set - - dynamic!a " + B64("fifth")));
  EXPECT_EQ("1  text " + B64("fifth"), later.Get("dynamic!a"));
}

// With no replica at all, every change is answered 11 after the bound,
// and the daemon serves on.
TEST_F(SyncReplicaTest, WithoutReplicasAChangeIsAnswered11) {
  ASSERT_TRUE(Start({"-p", "-S", "1", "--sync-timeout", "200"}));
  EXPECT_EQ("11", Send("add - - text dynamic!a " + B64("x")));
  EXPECT_EQ("1  text " + B64("x"), Send("get dynamic!a"));
  EXPECT_EQ("2", Send("get dynamic!none"));
  EXPECT_EQ("11", Send("del - - dynamic!a"));
  EXPECT_EQ("2", Send("del - - dynamic!a")) << "a refusal does not wait";
  EXPECT_EQ("2", StatAt(port, "sync_timeouts"));
}

// A master killed right after it answered 1 leaves the change on its
// replica, kill after kill. NORV_SYNC_KILLS sets the count (10).
TEST_F(SyncReplicaTest, AChangeAnswered1OutlivesTheMaster) {
  int kills = getenv("NORV_SYNC_KILLS") ? atoi(getenv("NORV_SYNC_KILLS")) : 10;
  ASSERT_TRUE(Start({"-p", "-S", "1", "--sync-timeout", "60000"}));
  Relay relay(port);
  ASSERT_GT(relay.Port(), 0);
  Replica replica;
  ASSERT_TRUE(replica.Start(relay.Port()));
  for (int round = 0; round < kills; round++) {
    ASSERT_TRUE(replica.Follows()) << DaemonOutput(replica.home);
    std::string value = B64("round " + std::to_string(round));
    LineClient writer;
    ASSERT_TRUE(writer.Connect(port));
    ASSERT_TRUE(writer.Send("add - - text dynamic!k" +
                            std::to_string(round % 5) + " " + value + "\n"));
    ASSERT_EQ("1", writer.ReadLine(60000)) << round;
    ASSERT_EQ(0, kill(pid, SIGKILL));
    int status = 0;
    ASSERT_TRUE(WaitForExit(pid, 20000, &status));
    pid = -1;
    client.Close();
    EXPECT_EQ("1  text " + value, replica.Get("dynamic!k" +
                                        std::to_string(round % 5)))
        << "round " << round;
    ASSERT_TRUE(Start({"-p", "-S", "1", "--sync-timeout", "60000"}));
    relay.Retarget(port);
    relay.Cut();
  }
}

}  // namespace
}  // namespace norvtest
