#include "server/daemon/mainloop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "ntypes/dbm.h"
#include "ntypes/iopollmux.h"
#include "ntypes/ntime.h"
#include "ntypes/process.h"
#include "server/tree/node.h"
#include "server/daemon/regstats.h"
#include "server/serving/connectionlimits.h"
#include "server/serving/regconnection.h"
#include "server/store/regdata.h"
#include "server/serving/regserver.h"
#include "tests/support/daemon.h"
#include "tests/support/lineclient.h"

namespace {

TEST(CompactionSchedule, FirstRunsAtHalfPastThreeOnTheSecondNightThenDaily) {
  const unsigned day = 86400;
  static const struct {
    int hour, minute, second;
    unsigned first_due;  // seconds after start of the first compaction
  } cases[] = {
      // Monday 10:00:00: Tuesday 03:30:00 plus a day and a second, which is
      // Wednesday 03:30:01.
      {10, 0, 0, 14 * 3600 + 12600 + day + 1},
      {23, 59, 59, 1 + 12600 + day + 1},
      {0, 0, 0, day + 12600 + day + 1},
      {3, 30, 0, 20 * 3600 + 30 * 60 + 12600 + day + 1},
  };
  const unsigned start = 1700000000;
  for (const auto& c : cases) {
    CompactionSchedule schedule;
    schedule.Start(start, c.hour, c.minute, c.second);
    EXPECT_FALSE(schedule.Due(start + c.first_due - 1)) << c.hour << ":" << c.minute;
    EXPECT_TRUE(schedule.Due(start + c.first_due)) << c.hour << ":" << c.minute;
  }

  CompactionSchedule schedule;
  schedule.Start(start, 10, 0, 0);
  unsigned late = start + 5 * day;  // the loop may come late; it runs then
  ASSERT_TRUE(schedule.Due(late));
  schedule.Done(late);
  EXPECT_FALSE(schedule.Due(late + day));
  EXPECT_TRUE(schedule.Due(late + day + 1));

  // One that could not start comes again an hour later, not the next night.
  schedule.Retry(late + day + 1);
  EXPECT_FALSE(schedule.Due(late + day + 1 + 3600));
  EXPECT_TRUE(schedule.Due(late + day + 1 + 3601));
}

}  // namespace

// The daemon's loop in this process, pass by pass: a listener on a port the
// kernel picks, the store on a scratch installation directory, and one
// client.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = norvtest::MakeScratchHome();
    ASSERT_FALSE(home.empty());
    setenv("NORVHOME", home.c_str(), 1);
    mx = new IOPollMux(static_cast<int>(ProcessMaxfdAvailable()));
    server = new RegServer;
    int port = 0;
    ASSERT_EQ(0, server->Listen(port));
    server_port = port;
    mx->Register(server->GetFD(), IOMultiplexer::event_read, server);
    store = new RegData;
    server->SetAdmission(&store->admission);
    work.store = store;
    store->Init(port);
    String error;
    ASSERT_EQ(0, store->PostInit(error));
    RegConnection::SetTree(&store->registry);
    no_access_control = 1;
    // As the loop starts it: no compaction before the night.
    schedule.Start();
    ASSERT_TRUE(client.Connect(port));
  }

  void TearDown() override {
    no_access_control = 0;
    client.Close();
    // Let the connection see its client go and destroy itself.
    for (int i = 0; i < 5 && store; i++) DaemonPass(work, schedule, 0);
    if (server) mx->Register(server->GetFD(), IOMultiplexer::event_read, nullptr);
    delete server;
    RegConnection::SetTree(nullptr);
    if (store) {
      Node* root = store->registry.Root();
      delete store;
      root->FreeSubtree();
      delete root;
    }
    delete mx;
    mx = nullptr;
    unsetenv("NORVHOME");
    norvtest::RemoveTree(home);
  }

  // Sends one request and runs passes until its answer arrives.
  std::string Ask(const std::string& request) {
    if (!client.Send(request + "\n")) return "<send failed>";
    for (int pass = 0; pass < 50; pass++) {
      DaemonPass(work, schedule, 1);
      std::string line = client.ReadLine(0);
      if (line != norvtest::LineClient::kTimeout) return line;
    }
    return norvtest::LineClient::kTimeout;
  }

  std::string home;
  RegServer* server = nullptr;
  int server_port = 0;
  RegData* store = nullptr;
  LoopWork work;
  CompactionSchedule schedule;
  norvtest::LineClient client;
};

TEST_F(LoopTest, NoAnswerLeavesBeforeTheCommitThatCoversItsChange) {
  static const char* const script[] = {
      "add - - text dynamic!a YQ==",
      "set - - dynamic!a Yg==",
      "addbr admin x app",
      "setaccess admin x app ops",
      "add admin x integer app!port ODA=",
      "rename admin x app!port portnumber",
      "del admin x app",
  };
  for (const char* request : script) {
    ASSERT_TRUE(client.Send(std::string(request) + "\n"));
    bool changed = false;
    std::string answer;
    for (int pass = 0; pass < 50 && answer.empty(); pass++) {
      unsigned long commits = store->journal.Commits();
      // A pass taken apart: its workers and the requests they read first,
      // then what ends it.
      mx->Poll(1, 0);
      RegConnection::TakeArrivedLines();
      Boolean uncommitted = store->Uncommitted();
      if (uncommitted) {
        changed = true;
        // On the loopback a send is in the client's queue when it returns.
        EXPECT_EQ(norvtest::LineClient::kTimeout, client.ReadLine(0))
            << request << ": answered before the commit";
      }
      DaemonFinishPass(work);
      EXPECT_FALSE(store->Uncommitted())
          << request << ": a pass ended uncommitted";
      if (uncommitted) {
        EXPECT_EQ(commits + 1, store->journal.Commits()) << request;
      }
      std::string line = client.ReadLine(0);
      if (line != norvtest::LineClient::kTimeout) answer = line;
    }
    EXPECT_EQ("1", answer) << request;
    EXPECT_TRUE(changed) << request << ": nothing was written";
  }
}

// A reader never waits for the flush of another client's change: requests
// that only read are taken first in a pass, from the tree as the last
// commit left it, and answered at once; the change's answer waits for its
// commit. A reader whose own lines change something waits like a writer.
TEST_F(LoopTest, ReadsAreAnsweredBeforeTheCommitOfOthersChanges) {
  ASSERT_EQ("1", Ask("add - - text dynamic!a YQ=="));
  norvtest::LineClient reader;
  ASSERT_TRUE(reader.Connect(server_port));
  // The reader's connection is accepted in a pass of its own.
  for (int i = 0; i < 3; i++) DaemonPass(work, schedule, 0);
  ASSERT_TRUE(client.Send("set - - dynamic!a Yg==\n"));
  ASSERT_TRUE(reader.Send("get dynamic!a\n"));
  // On the loopback a send is in the daemon's queue when it returns: both
  // requests come in one pass, whatever the order they are read in.
  mx->Poll(1, 0);
  RegConnection::TakeArrivedLines();
  EXPECT_TRUE(store->Uncommitted());
  EXPECT_EQ("1  text YQ==", reader.ReadLine(0)) << "the value before the set";
  EXPECT_EQ(norvtest::LineClient::kTimeout, client.ReadLine(0));
  DaemonFinishPass(work);
  EXPECT_EQ("1", client.ReadLine(0));

  // A get behind a set on one connection sees the set, after its commit.
  ASSERT_TRUE(reader.Send("set - - dynamic!a Yw==\nget dynamic!a\n"));
  mx->Poll(1, 0);
  RegConnection::TakeArrivedLines();
  EXPECT_EQ(norvtest::LineClient::kTimeout, reader.ReadLine(0));
  DaemonFinishPass(work);
  EXPECT_EQ("1  text Yw==", reader.ReadLine(0));
}

// Requests that follow one another without waiting are each answered, in
// order, and a request that comes with its predecessor's answer still
// unsent replaces it, as the protocol says.
TEST_F(LoopTest, AnswersLeaveInTheOrderOfTheirRequests) {
  ASSERT_EQ("1", Ask("validate - -"));  // the connection is accepted
  const int count = 40;
  for (int i = 0; i < count; i++) {
    ASSERT_TRUE(client.Send("add - - text dynamic!k" + std::to_string(i) +
                            " YQ==\n"));
    // The next request goes only after the pass that read this one.
    DaemonPass(work, schedule, 1);
  }
  for (int i = 0; i < count; i++) EXPECT_EQ("1", client.ReadLine(5000)) << i;

  ASSERT_TRUE(client.Send("get dynamic!k1\nget dynamic!nothing\n"));
  std::string line;
  for (int pass = 0; pass < 50; pass++) {
    DaemonPass(work, schedule, 1);
    line = client.ReadLine(0);
    if (line != norvtest::LineClient::kTimeout) break;
  }
  EXPECT_EQ("2", line);
  EXPECT_EQ(norvtest::LineClient::kTimeout, client.ReadLine(300));
}

// The compaction is a snapshot in the background: the pass that finds it
// due starts it, and a later pass puts the file in place.
TEST_F(LoopTest, ACompactionThatIsDueRunsInTheNextPass) {
  EXPECT_EQ("1", Ask("add - - text dynamic!a YQ=="));
  unsigned now = Time::Now().Seconds();
  schedule.Start(now - 3 * 86400, 10, 0, 0);  // the loop fell far behind
  unsigned long long snapshots = regstats.snapshots;
  DaemonPass(work, schedule, 0);
  EXPECT_FALSE(schedule.Due(now + 86400));
  EXPECT_TRUE(store->SnapshotRunning()) << "a compaction is a snapshot";
  for (int pass = 0; pass < 600 && store->SnapshotRunning(); pass++)
    DaemonPass(work, schedule, 1);
  EXPECT_EQ(snapshots + 1, regstats.snapshots);
  EXPECT_EQ(Journal::SEGMENT_HEADER, store->JournalBytes());
  EXPECT_EQ("1  text YQ==", Ask("get dynamic!a"));
}

// Idle time is an interval, measured on the interval clock: a wall clock
// set back an hour, or forward three days, makes no client idle, where
// seconds of the wall clock made it idle for 4294963696 seconds or for
// three days. Both clocks are held, and the interval clock alone decides.
TEST_F(LoopTest, AWallClockSetBackOrForwardClosesNoClient) {
  struct Held {
    Held() : autoupdate(Time::autoupdate), idle(connection_limits.idle_seconds) {
      Time::monotonic_ms = Time::MonotonicMs();
      Time::Update();
      Time::autoupdate = 0;
    }
    ~Held() {
      Time::autoupdate = autoupdate;
      connection_limits.idle_seconds = idle;
    }
    int autoupdate;
    unsigned idle;
  } held;
  connection_limits.idle_seconds = 30;
  ASSERT_EQ("1", Ask("validate - -"));
  const unsigned wall = *Time::gtime;
  for (unsigned stepped : {wall - 3600, wall + 3 * 86400}) {
    *Time::gtime = stepped;
    Time::monotonic_ms += 2000;  // a new second: the idle sweep runs
    DaemonPass(work, schedule, 0);
    EXPECT_EQ("1", Ask("validate - -")) << "wall clock at " << stepped;
  }
  // The sweep does run under held clocks: 30 s of the interval clock make
  // the client idle.
  Time::monotonic_ms += 31000;
  DaemonPass(work, schedule, 0);
  EXPECT_TRUE(client.WaitForClose());
}
