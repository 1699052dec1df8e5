// The request log of a real registryd: the daemon holds a pass's entries
// and writes them at the end of the pass, so every entry must be in the file
// before its answer reaches the client, and none may be lost or repeated
// when the daemon stops or restarts on a signal.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"

namespace norvtest {
namespace {

class RequestLogTest : public DaemonTest {
 protected:
  std::string LogPath() const { return home + "/requests.log"; }
  ::testing::AssertionResult StartLogging() {
    DaemonOptions options;
    options.env = {"REGLOGFILE=" + LogPath()};
    return Start({"-p"}, options);
  }
  std::string Log() const { return ReadFile(LogPath()); }
};

TEST_F(RequestLogTest, EntriesPrecedeTheirAnswersAndSurviveStopAndRestart) {
  ASSERT_TRUE(StartLogging());
  std::string expected;
  ASSERT_EQ("1", Send("add - - text dynamic!a YQ=="));
  expected += "req:  add - ******** text dynamic!a YQ==\nresp: 1\n";
  EXPECT_EQ(expected, Log()) << "written by the time the answer came";

  ASSERT_EQ("2", Send("get dynamic!none"));
  expected += "req:  get dynamic!none\nresp: 2\n";
  EXPECT_EQ(expected, Log());

  ASSERT_EQ(0, kill(pid, SIGHUP));
  ASSERT_TRUE(FollowRestart());
  EXPECT_EQ(expected, Log()) << "nothing lost or repeated by the restart";
  ASSERT_EQ("1  text YQ==", Send("get dynamic!a"));
  expected += "req:  get dynamic!a\nresp: 1  text YQ==\n";
  EXPECT_EQ(expected, Log()) << "the new process appends";

  ASSERT_TRUE(Stop());
  EXPECT_EQ(expected, Log());
}

// A terminate signal that comes with a request: the request is carried out
// and logged whole (request and response), or not read at all.
TEST_F(RequestLogTest, AStopDuringARequestLeavesItsEntriesWhole) {
  ASSERT_TRUE(StartLogging());
  ASSERT_EQ("1", Send("validate - -"));
  const std::string before = "req:  validate - ********\nresp: 1\n";
  ASSERT_TRUE(client.Send("get dynamic!none\n"));
  ASSERT_TRUE(Stop());
  std::string log = Log();
  EXPECT_TRUE(log == before ||
              log == before + "req:  get dynamic!none\nresp: 2\n")
      << log;
}

}  // namespace
}  // namespace norvtest
