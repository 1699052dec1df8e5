// The request log of a real registryd: the daemon holds a pass's entries
// and writes them at the end of the pass, so every entry must be in the file
// before its answer reaches the client, and none may be lost or repeated
// when the daemon stops or restarts on a signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"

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
  std::string Log() const { return Unstamped(ReadFile(LogPath())); }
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

// Each line names when and for whom; the file is the owner's alone, and
// SIGUSR1 makes a new one after logrotate has moved it away.
TEST_F(RequestLogTest, LinesNameTimeAndClientAndSigusr1ReopensTheFile) {
  ASSERT_TRUE(StartLogging());
  ASSERT_EQ("1", Send("validate - -"));
  LineClient other;
  ASSERT_TRUE(other.Connect(port, "127.0.0.2"));
  ASSERT_EQ("2", other.Request("get dynamic!none"));
  std::string raw = ReadFile(LogPath());
  EXPECT_EQ("req:  validate - ********\nresp: 1\n"
            "req:  get dynamic!none\nresp: 2\n",
            Unstamped(raw));
  EXPECT_NE(std::string::npos, raw.find("Z 127.0.0.1 req:  validate")) << raw;
  EXPECT_NE(std::string::npos, raw.find("Z 127.0.0.1 resp: 1\n")) << raw;
  EXPECT_NE(std::string::npos, raw.find("Z 127.0.0.2 req:  get dynamic!none"))
      << raw;
  struct stat info;
  ASSERT_EQ(0, stat(LogPath().c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);

  const std::string moved = LogPath() + ".1";
  ASSERT_EQ(0, rename(LogPath().c_str(), moved.c_str()));
  ASSERT_EQ(0, kill(pid, SIGUSR1));
  for (long long end = NowMs() + 20000;
       access(LogPath().c_str(), F_OK) != 0 && NowMs() < end; SleepMs(50)) {
  }
  ASSERT_EQ("1  text YQ==", Send("add - - text dynamic!a YQ==") == "1"
                                ? Send("get dynamic!a")
                                : "add failed");
  EXPECT_EQ("req:  add - ******** text dynamic!a YQ==\nresp: 1\n"
            "req:  get dynamic!a\nresp: 1  text YQ==\n",
            Log());
  EXPECT_EQ(raw, ReadFile(moved)) << "the moved file keeps its entries";
  ASSERT_TRUE(Stop());
}

// A value chosen by an anonymous client reaches the log in "req:" and
// "resp:" entries: its line breaks and escape sequences stay inside one
// line each, and however large it is, each request adds a few hundred
// bytes at most.
TEST_F(RequestLogTest, ValuesNeitherForgeLinesNorFloodTheLog) {
  ASSERT_TRUE(StartLogging());
  const std::string forged =
      "x\n2026-12-16T21:50:53.123Z 10.9.9.9 auth: 50 failed credential "
      "checks from 10.9.9.9\r\x1b[2J";
  ASSERT_EQ("1", Send("add - - text dynamic!f " + B64(forged)));
  std::string body = client.RequestBody("display dynamic");
  ASSERT_NE(std::string::npos, body.find("10.9.9.9 auth")) << body;
  std::string raw = ReadFile(LogPath());
  EXPECT_EQ(std::string::npos, raw.find("\n2026-12-16T21:50:53.123Z"));
  EXPECT_EQ(std::string::npos, raw.find('\r'));
  EXPECT_EQ(std::string::npos, raw.find('\x1b'));
  EXPECT_NE(std::string::npos,
            raw.find("resp: 1 2\\n- f x\\n2026-12-16T21:50:53.123Z "
                     "10.9.9.9 auth: 50 failed credential checks from "
                     "10.9.9.9\\r\\x1b[2J\n"))
      << raw;

  // A value of 1 MB, asked for again and again.
  const std::string large(1u << 20, 'v');
  ASSERT_EQ("1", Send("addbr - - dynamic!big"));
  ASSERT_EQ("1", Send("add - - text dynamic!big!v " + B64(large)));
  size_t before = ReadFile(LogPath()).size();
  const int requests = 20;
  for (int i = 0; i < requests; i++) {
    ASSERT_EQ("1 1\n- v " + large + "\n",
              client.RequestBody("display dynamic!big"))
        << "answered whole";
    ASSERT_EQ(0u, client.Request("get dynamic!big!v").find("1  text "));
  }
  size_t grown = ReadFile(LogPath()).size() - before;
  // Four entries a round, each a stamp and at most 512 bytes.
  EXPECT_LT(grown, size_t(requests) * 4 * 600) << grown;
  ASSERT_TRUE(Stop());
}

}  // namespace
}  // namespace norvtest
