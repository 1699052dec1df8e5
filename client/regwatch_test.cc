// The watch object against a real daemon: the snapshot, then every change
// in the order the daemon applied it, and the end of the connection told
// apart from a quiet moment.

#include <poll.h>
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "proto/changeline.h"
#include "proto/regproto.h"
#include "client/registry.h"
#include "client/regwatch.h"
#include "tests/support/client_helpers.h"
#include "tests/support/daemon.h"
#include "tests/support/text.h"

namespace {

using norvtest::Text;

ConstString C(const char* s) { return ConstString(s); }

// Bounds a wait for a change that must come; only a hang reaches it.
const int kArrivalMs = 10000;

class WatchTest : public norvtest::ClientDaemonTest {
 protected:
  void TearDown() override {
    delete watch;
    ClientDaemonTest::TearDown();
  }
  void Open(const char* key) {
    ASSERT_EQ(0, reg.Watch(C(key), C(""), C(""), &watch))
        << Text(reg.error_msg);
    ASSERT_NE(nullptr, watch);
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
  const ConstString admin = C("admin");
  const ConstString password = C(kAdminPassword);
  RegWatch* watch = nullptr;
};

TEST_F(WatchTest, DeliversEveryChangeInOrderAfterItsSnapshot) {
  AdminAdd("w!a", "1");
  AdminAdd("out!x", "o");
  ASSERT_NO_FATAL_FAILURE(Open("w"));
  EXPECT_EQ("branch w\nadd text w!a MQ==\n", Text(watch->Snapshot()));
  EXPECT_EQ("<none>", Next(0));

  Admin(reg.Set(C("w!a"), C("2"), admin, password));
  Admin(reg.Add(C("w!b"), C("x"), admin, password, Registry::text, 0));
  Admin(reg.AddBranch(C("w!c"), admin, password, 0));
  Admin(reg.SetAccess(C("w!c"), C("ops"), admin, password));
  Admin(reg.Set(C("out!x"), C("not watched"), admin, password));
  Admin(reg.Rename(C("w!c"), C("d"), admin, password));
  Admin(reg.Delete(C("w!b"), admin, password));
  static const char* const expected[] = {
      "set w!a Mg==",   "add text w!b eA==", "branch w!c",
      "access w!c ops", "del w!c",           "branch w!d",
      "access w!d ops", "del w!b",
  };
  for (const char* line : expected) EXPECT_EQ(line, Next()) << line;
  EXPECT_EQ("<none>", Next(200));
}

TEST_F(WatchTest, ChangesArriveOnTheDescriptorForAProgramsOwnLoop) {
  AdminAddBranch("w");
  ASSERT_NO_FATAL_FAILURE(Open("w"));
  Admin(reg.Add(C("w!k"), C("v"), admin, password, Registry::text, 0));
  struct pollfd ready = {watch->Descriptor(), POLLIN, 0};
  ASSERT_EQ(1, poll(&ready, 1, kArrivalMs));
  // Whatever has arrived is taken without waiting.
  std::string lines;
  long long until = norvtest::NowMs() + kArrivalMs;
  while (lines.find("add text w!k dg==") == std::string::npos &&
         norvtest::NowMs() < until) {
    std::string line = Next(0);
    if (line != "<none>") lines += line + "\n";
  }
  EXPECT_EQ("add text w!k dg==\n", lines);
}

TEST_F(WatchTest, ReportsTheEndOfTheConnectionApartFromQuiet) {
  AdminAdd("w!a", "1");
  ASSERT_NO_FATAL_FAILURE(Open("w"));
  Admin(reg.Set(C("w!a"), C("2"), admin, password));
  norvtest::StopDaemon(pid);
  // The change made before the end is still handed out.
  EXPECT_EQ("set w!a Mg==", Next());
  // It tried to resume, and says so.
  const std::string ended =
      "<ended: Registry closed the watch connection; resuming from "
      "revision 3 failed: Lost the connection to the registry at "
      "127.0.0.1:" +
      std::to_string(port) +
      ", and cannot connect again: is registryd running?>";
  EXPECT_EQ(ended, Next());
  EXPECT_TRUE(watch->Ended());
  EXPECT_EQ(-1, watch->Descriptor());
  EXPECT_EQ(ended, Next(0));
}

// A watch whose connection ends resumes by itself from the revision it
// reached, on the daemon's new connection: nothing lost, nothing twice.
TEST_F(WatchTest, ResumesByItselfWhereItStopped) {
  AdminAdd("w!a", "1");
  ASSERT_NO_FATAL_FAILURE(Open("w"));
  Admin(reg.Set(C("w!a"), C("2"), admin, password));
  EXPECT_EQ("set w!a Mg==", Next());
  uint64_t reached = watch->Revision();
  EXPECT_GT(reached, 0u);
  // The daemon starts again on its registry; its history begins at the
  // revision it loaded, which is the one the watch reached.
  norvtest::StopDaemon(pid);
  ASSERT_GT(StartOnHome(), 0) << norvtest::DaemonOutput(home);
  Admin(reg.Set(C("w!a"), C("3"), admin, password));
  EXPECT_EQ("set w!a Mw==", Next());
  EXPECT_FALSE(watch->Ended());
  EXPECT_EQ(reached + 1, watch->Revision());
  EXPECT_EQ("<none>", Next(200)) << "nothing twice";
}

// Changes made while the daemon was away from the watch, between two of
// its clean restarts, reach the watch once its resume succeeds: a clean
// stop keeps them for the next start.
TEST_F(WatchTest, ResumesAcrossCleanRestartsWithWhatItMissed) {
  AdminAdd("w!a", "1");
  ASSERT_NO_FATAL_FAILURE(Open("w"));
  norvtest::StopDaemon(pid);
  ASSERT_GT(StartOnHome(), 0) << norvtest::DaemonOutput(home);
  ASSERT_EQ(0, reg.Connect());
  Admin(reg.Set(C("w!a"), C("2"), admin, password));
  norvtest::StopDaemon(pid);
  ASSERT_GT(StartOnHome(), 0) << norvtest::DaemonOutput(home);
  EXPECT_EQ("set w!a Mg==", Next());
  EXPECT_FALSE(watch->Ended());
  EXPECT_EQ("<none>", Next(200)) << "nothing twice";
}

// One that missed changes the daemon no longer keeps ends, saying so: its
// owner takes a new snapshot.
TEST_F(WatchTest, EndsWhenTheChangesItMissedAreGone) {
  AdminAdd("w!a", "1");
  ASSERT_NO_FATAL_FAILURE(Open("w"));
  norvtest::StopDaemon(pid);
  // Changes while nobody watches, then a kill, after which the start
  // keeps no history of them.
  ASSERT_GT(StartOnHome(), 0) << norvtest::DaemonOutput(home);
  ASSERT_EQ(0, reg.Connect());
  Admin(reg.Set(C("w!a"), C("2"), admin, password));
  ASSERT_EQ(0, kill(pid, SIGKILL));
  int status = 0;
  ASSERT_TRUE(norvtest::WaitForExit(pid, 20000, &status));
  pid = -1;
  ASSERT_GT(StartOnHome(), 0) << norvtest::DaemonOutput(home);
  std::string ended = Next();
  EXPECT_NE(std::string::npos, ended.find("no longer keeps the changes"))
      << ended;
  EXPECT_EQ(result_history_gone, watch->result_code);
}

TEST_F(WatchTest, RefusesWhatExportRefuses) {
  RegWatch* none = nullptr;
  EXPECT_EQ(-1, reg.Watch(C("no!such"), C(""), C(""), &none));
  EXPECT_EQ(2, reg.result_code);
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(-1, reg.Watch(C("conf"), C("admin"), C("wrong"), &none));
  EXPECT_EQ(6, reg.result_code);
  EXPECT_EQ(-1, reg.Watch(C("bad key"), C(""), C(""), &none));
  EXPECT_EQ(3, reg.result_code);
  // The object's own connection is left as it was.
  EXPECT_EQ(0, reg.Ping());
}

}  // namespace
