// The registry's revision: one more for every acknowledged change request
// (an import once), none for a refusal, shown by "stats" and on the first
// line of an export and a watch, and never going back across a clean stop,
// a kill, a snapshot or both.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"

namespace norvtest {
namespace {

class RevisionTest : public DaemonTest {
 protected:
  // The line `name` of "stats", or -1.
  long Stat(const std::string& name) {
    LineClient c;
    if (!c.Connect(port)) return -1;
    std::string body = c.RequestBody("stats");
    size_t at = body.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stol(body.substr(at + name.size() + 2));
  }
  long Revision() { return Stat("revision"); }
  // The third word of the first line of an export or a watch of `key`.
  long HeadRevision(const std::string& command, const std::string& key) {
    LineClient c;
    if (!c.Connect(port)) return -1;
    std::string first = c.Request(command + " admin x " + key);
    size_t blank = first.rfind(' ');
    if (first.compare(0, 2, "1 ") != 0 || blank < 2) return -1;
    return std::stol(first.substr(blank + 1));
  }
  void Kill() {
    ASSERT_EQ(0, kill(pid, SIGKILL));
    int status = 0;
    ASSERT_TRUE(WaitForExit(pid, 20000, &status));
    pid = -1;
    client.Close();
  }
};

TEST_F(RevisionTest, EveryAcknowledgedChangeRequestIsOneRevision) {
  ASSERT_TRUE(Start({"-p"}));
  ASSERT_EQ(0, Revision());
  struct Step {
    const char* request;
    const char* answer;
    long revision;  // after it
  } steps[] = {
      {"addbr admin x app", "1", 1},
      {"add admin x text app!name eA==", "1", 2},
      {"set admin x app!name eQ==", "1", 3},
      {"add admin x text no!such!key eA==", "2", 3},    // no parent
      {"set admin x app!none eA==", "2", 3},            // not found
      {"setaccess admin x app ops", "1", 4},
      {"set ops x app!name eg==", "1", 5},
      {"set - - app!name eg==", "6", 5},                // access denied
      {"rename admin x app!name label", "1", 6},
      {"del admin x app!label", "1", 7},
      {"get app!none", "2", 7},                         // reads change nothing
  };
  for (const Step& s : steps) {
    EXPECT_EQ(0u, Send(s.request).find(s.answer)) << s.request;
    EXPECT_EQ(s.revision, Revision()) << s.request;
  }
  // An import of many lines is one request.
  ASSERT_TRUE(client.Send("import admin x 3\nbranch big\nadd text big!a eA==\n"
                          "add text big!b eA==\n"));
  EXPECT_EQ("1", client.ReadLine());
  EXPECT_EQ(8, Revision());
  EXPECT_EQ(8, HeadRevision("export", "big"));
  EXPECT_EQ(8, HeadRevision("watch", "big"));
}

TEST_F(RevisionTest, TheRevisionNeverGoesBack) {
  ASSERT_TRUE(Start({"-p"}));
  for (int i = 0; i < 20; i++)
    ASSERT_EQ("1", Send("add - - text dynamic!k" + std::to_string(i) +
                        " " + B64("v")));
  ASSERT_EQ(20, Revision());

  // A kill: the journal brings it back.
  Kill();
  ASSERT_TRUE(Start());
  EXPECT_EQ(20, Revision());

  // A snapshot, changes after it, a kill: the database's and the
  // journal's.
  ASSERT_EQ(0, kill(pid, SIGUSR2));
  ASSERT_EQ("1", Send("set - - dynamic!k0 " + B64("w")));
  long long end = NowMs() + 20000;
  while (Stat("snapshots") < 1 && NowMs() < end) SleepMs(50);
  ASSERT_EQ(1, Stat("snapshots"));
  ASSERT_EQ("1", Send("set - - dynamic!k1 " + B64("w")));
  Kill();
  ASSERT_TRUE(Start());
  EXPECT_EQ(22, Revision());

  // A clean stop: the database alone.
  ASSERT_TRUE(Stop());
  ASSERT_TRUE(Start());
  EXPECT_EQ(22, Revision());
  ASSERT_EQ("1", Send("del - - dynamic!k2"));
  EXPECT_EQ(23, Revision());
}

// A replica is at its master's revision: after the download, after each
// change it follows, and when started again on the registry it kept.
TEST_F(RevisionTest, AReplicaShowsTheRevisionItApplied) {
  const std::string digest = "QWRtaW5EaWdlc3RPZlRlcw==";
  ASSERT_TRUE(WriteFile(home + "/etc/reg.admin", digest + "\n", 0600));
  ASSERT_TRUE(Start({"-p"}));
  for (int i = 0; i < 5; i++)
    ASSERT_EQ("1", Send("add - - text dynamic!k" + std::to_string(i) + " " +
                        B64("v")));

  // Stopped by its pid also when the test fails half-way.
  struct Replica {
    std::string home = MakeScratchHome();
    pid_t pid = -1;
    int port = 0;
    ~Replica() {
      StopDaemon(pid);
      RemoveTree(home);
    }
    long Revision() {
      LineClient c;
      if (port <= 0 || !c.Connect(port)) return -1;
      std::string body = c.RequestBody("stats");
      size_t at = body.find("\nrevision ");
      return at == std::string::npos ? -1 : std::stol(body.substr(at + 10));
    }
  } replica;
  ASSERT_TRUE(WriteFile(replica.home + "/etc/reg.admin", digest + "\n", 0600));
  auto start_replica = [&] {
    int wanted = 0;
    int holder = ReservePort(&wanted);
    ASSERT_GE(holder, 0);
    replica.pid = StartDaemon(replica.home,
                              {"-g", "-b" + std::to_string(wanted),
                               "-s127.0.0.1:" + std::to_string(port)});
    replica.port = WaitForPort(replica.home, replica.pid, 60000);
    close(holder);
    ASSERT_EQ(wanted, replica.port) << DaemonOutput(replica.home);
  };
  auto reaches = [&](long revision) {
    for (long long end = NowMs() + 30000; NowMs() < end; SleepMs(50))
      if (replica.Revision() == revision) return true;
    return false;
  };
  start_replica();
  EXPECT_TRUE(reaches(5)) << replica.Revision();
  ASSERT_EQ("1", Send("set - - dynamic!k0 " + B64("w")));
  ASSERT_EQ("1", Send("del - - dynamic!k1"));
  EXPECT_TRUE(reaches(7)) << replica.Revision();

  StopDaemon(replica.pid);
  start_replica();
  EXPECT_EQ(7, replica.Revision()) << "the registry it kept";
  EXPECT_TRUE(reaches(7));

  // Promoted: the replica's registry started as a master goes on from
  // its master's revision.
  StopDaemon(replica.pid);
  ASSERT_TRUE(Stop());
  replica.pid = StartDaemon(replica.home, {"-g", "-p"});
  replica.port = WaitForPort(replica.home, replica.pid);
  ASSERT_GT(replica.port, 0) << DaemonOutput(replica.home);
  EXPECT_EQ(7, replica.Revision());
  LineClient promoted;
  ASSERT_TRUE(promoted.Connect(replica.port));
  ASSERT_EQ("1", promoted.Request("del - - dynamic!k2"));
  EXPECT_EQ(8, replica.Revision());
}

}  // namespace
}  // namespace norvtest
