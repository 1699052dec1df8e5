// The change history across a restart: a clean stop (SIGTERM, or the
// restart of SIGHUP) keeps it in etc/reg.history for the next start, so
// that a watch resumed from a revision before it gets exactly the changes
// it missed; a kill keeps none, and a file that is damaged, cut short, of
// another registry or of another revision is ignored by a start that goes
// on serving.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ntypes/crc32c.h"
#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"

namespace norvtest {
namespace {

class HistoryKeptTest : public DaemonTest {
 protected:
  std::string File() const { return home + "/etc/reg.history"; }
  bool Exists(const std::string& path) const {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
  }
  // The first line of "watch - - KEY FROM" on a connection of its own,
  // which stays open in `w` for the lines that follow.
  std::string Resume(LineClient& w, const std::string& key,
                     const std::string& from) {
    if (!w.Connect(port)) return "<no connection>";
    return w.Request("watch - - " + key + " " + from);
  }
  std::string ResumeAnswer(const std::string& from) {
    LineClient w;
    return Resume(w, "dynamic!app", from);
  }
  static std::vector<std::string> Lines(LineClient& c, size_t count) {
    std::vector<std::string> got;
    while (got.size() < count) {
      std::string line = c.ReadLine(30000);
      got.push_back(line);
      if (line == LineClient::kTimeout || line == LineClient::kClosed) break;
    }
    return got;
  }
  void Kill() {
    client.Close();
    ASSERT_EQ(0, kill(pid, SIGKILL));
    int status = 0;
    ASSERT_TRUE(WaitForExit(pid, 20000, &status));
    pid = -1;
  }
  // Revisions 1 to 3: the branch watched, one value in it, one beside it.
  void Prepare() {
    ASSERT_EQ("1", Send("addbr - - dynamic!app"));
    ASSERT_EQ("1", Send("add - - text dynamic!app!a " + B64("1")));
    ASSERT_EQ("1", Send("add - - text dynamic!other " + B64("x")));
  }
};

// Across a clean stop and then a restart on SIGHUP, each with changes
// before and after it: a watch resumed from before both gets every change
// of its subtree once, in order, then the live stream.
TEST_F(HistoryKeptTest, AResumeAfterCleanRestartsGetsExactlyWhatItMissed) {
  ASSERT_TRUE(Start({"-p"}));
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_EQ("1", Send("set - - dynamic!app!a " + B64("2")));      // 4
  ASSERT_EQ("1", Send("set - - dynamic!other " + B64("y")));      // 5
  ASSERT_TRUE(Stop());
  struct stat info;
  ASSERT_EQ(0, stat(File().c_str(), &info)) << DaemonOutput(home);
  EXPECT_EQ(0600u, info.st_mode & 0777) << "it holds the users' digests";

  ASSERT_TRUE(Start({"-p"}));
  EXPECT_FALSE(Exists(File())) << "a start takes it away";
  ASSERT_EQ("1", Send("add - - text dynamic!app!b " + B64("3")));  // 6
  ASSERT_EQ("1", Send("rename - - dynamic!app!b c"));               // 7
  ASSERT_EQ(0, kill(pid, SIGHUP));
  ASSERT_TRUE(FollowRestart());
  ASSERT_EQ("1", Send("del - - dynamic!app!a"));                   // 8

  LineClient resumed;
  EXPECT_EQ("1 0 3", Resume(resumed, "dynamic!app", "3"));
  std::vector<std::string> want = {
      "set dynamic!app!a " + B64("2"),
      "rev 4",
      "add text dynamic!app!b " + B64("3"),
      "rev 6",
      "del dynamic!app!b",
      "add text dynamic!app!c " + B64("3"),
      "rev 7",
      "del dynamic!app!a",
      "rev 8",
  };
  EXPECT_EQ(want, Lines(resumed, want.size())) << DaemonOutput(home);
  ASSERT_EQ("1", Send("set - - dynamic!app!c " + B64("4")));      // 9
  std::vector<std::string> live = {"set dynamic!app!c " + B64("4"), "rev 9"};
  EXPECT_EQ(live, Lines(resumed, live.size()));
  // The first start's changes were kept from revision 0 on.
  EXPECT_EQ("1 0 0", ResumeAnswer("0"));
}

// A kill leaves no history behind, also after a start that took one back:
// a resume from before it is told the changes are gone.
TEST_F(HistoryKeptTest, AKillKeepsNoHistory) {
  ASSERT_TRUE(Start({"-p"}));
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_TRUE(Stop());
  ASSERT_TRUE(Start({"-p"}));
  EXPECT_EQ("1 0 1", ResumeAnswer("1"));
  ASSERT_EQ("1", Send("set - - dynamic!app!a " + B64("2")));      // 4
  ASSERT_NO_FATAL_FAILURE(Kill());
  ASSERT_TRUE(Start({"-p"}));
  EXPECT_EQ("7", ResumeAnswer("1"));
  EXPECT_EQ("7", ResumeAnswer("3"));
  EXPECT_EQ("1 0 4", ResumeAnswer("4"));
  // Nor does a kill of a start that made no change.
  ASSERT_TRUE(Stop());
  ASSERT_TRUE(Start({"-p"}));
  ASSERT_NO_FATAL_FAILURE(Kill());
  ASSERT_TRUE(Start({"-p"}));
  EXPECT_EQ("7", ResumeAnswer("3"));
  EXPECT_EQ("1 0 4", ResumeAnswer("4"));
}

// Each file a start must not believe: it says why, serves, and takes the
// file away; the file a clean stop wrote is believed again.
TEST_F(HistoryKeptTest, ABadFileIsIgnoredAndTheDaemonStarts) {
  ASSERT_TRUE(Start({"-p"}));
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_TRUE(Stop());
  const std::string good = ReadFile(File());
  ASSERT_GT(good.size(), 48u);
  // The same history under another registry's identity, checksum and all.
  std::string other = good;
  other[4] = static_cast<char>(other[4] ^ 1);
  uint32_t crc = Crc32c(0, other.data(), other.size() - 4);
  for (int i = 0; i < 4; i++)
    other[other.size() - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  // A byte of the last revision's lines, before the checksum.
  std::string flipped = good;
  flipped[good.size() - 10] = static_cast<char>(flipped[good.size() - 10] ^ 4);
  struct Case {
    std::string name, contents, said;
  } cases[] = {
      {"flipped", flipped, "it is damaged (its checksum does not match)"},
      {"cut short", good.substr(0, good.size() - 5), "it is cut short"},
      {"empty", "", "it is cut short"},
      {"another registry", other, "it is of another registry"},
      {"whole", good, ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFile(File(), c.contents, 0600)) << c.name;
    ASSERT_TRUE(Start({"-p"})) << c.name;
    EXPECT_FALSE(Exists(File())) << c.name;
    EXPECT_EQ(c.said.empty() ? "1 0 1" : "7", ResumeAnswer("1")) << c.name;
    EXPECT_EQ("1 0 3", ResumeAnswer("3")) << c.name;
    EXPECT_EQ("1  text " + B64("1"), Send("get dynamic!app!a")) << c.name;
    ASSERT_TRUE(Stop()) << c.name;
    std::string err = ReadFile(home + "/registryd.err");
    if (!c.said.empty()) {
      EXPECT_NE(std::string::npos, err.find("are not used: " + c.said))
          << c.name << "\n" << err;
    }
    ASSERT_TRUE(WriteFile(home + "/registryd.err", ""));
  }
  // A file the registry went on past: a copy put back after more changes.
  ASSERT_TRUE(Start({"-p"}));
  ASSERT_EQ("1", Send("set - - dynamic!app!a " + B64("2")));      // 4
  ASSERT_TRUE(Stop());
  ASSERT_TRUE(WriteFile(File(), good, 0600));
  ASSERT_TRUE(Start({"-p"}));
  EXPECT_EQ("7", ResumeAnswer("3"));
  EXPECT_NE(std::string::npos,
            ReadFile(home + "/registryd.err")
                .find("it ends at revision 3, and the registry was loaded "
                      "at revision 4"))
      << DaemonOutput(home);
}

// A stop that cannot write the file (a full disk: here a limit on the size
// of the files the daemon writes, which the history passes and the final
// snapshot does not) still stops cleanly, saying so; the registry is whole
// and the next start has no history.
TEST_F(HistoryKeptTest, AStopThatCannotWriteItStillStops) {
  ASSERT_TRUE(Start({"-p"}));
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const std::string big(100 << 10, 'v');
  for (int i = 0; i < 20; i++)                                     // 4..23
    ASSERT_EQ("1", Send("set - - dynamic!app!a " +
                        B64(big + std::to_string(i))));
  struct rlimit limit = {1 << 20, 1 << 20};
  ASSERT_EQ(0, prlimit(pid, RLIMIT_FSIZE, &limit, nullptr));
  ASSERT_TRUE(Stop());
  EXPECT_FALSE(Exists(File()));
  EXPECT_FALSE(Exists(File() + ".new"));
  EXPECT_NE(std::string::npos,
            ReadFile(home + "/registryd.err")
                .find("cannot keep the recent changes in " + File()))
      << DaemonOutput(home);
  ASSERT_TRUE(Start({"-p"}));
  EXPECT_EQ("7", ResumeAnswer("3"));
  EXPECT_EQ("1 0 23", ResumeAnswer("23"));
  LineClient c;
  ASSERT_TRUE(c.Connect(port));
  EXPECT_EQ("1  text " + B64(big + "19"), c.Request("get dynamic!app!a"));
}

}  // namespace
}  // namespace norvtest
