// A watch resumed from a revision: no snapshot, exactly the changes within
// its subtree that it missed, in order, each revision's lines followed by
// "rev N", then the live stream told the same way; and the distinct answer
// 7 for a revision that the daemon no longer keeps the changes after.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"

namespace norvtest {
namespace {

class WatchResumeTest : public DaemonTest {
 protected:
  // The lines a watcher reads until it has read `count` of them.
  static std::vector<std::string> Lines(LineClient& c, int count) {
    std::vector<std::string> got;
    while (static_cast<int>(got.size()) < count) {
      std::string line = c.ReadLine(30000);
      got.push_back(line);
      if (line == LineClient::kTimeout || line == LineClient::kClosed) break;
    }
    return got;
  }
};

TEST_F(WatchResumeTest, AResumedWatchGetsExactlyWhatItMissed) {
  ASSERT_TRUE(Start({"-p"}));
  ASSERT_EQ("1", Send("addbr - - dynamic!app"));
  ASSERT_EQ("1", Send("add - - text dynamic!app!a " + B64("1")));
  // A watcher takes its snapshot at revision 2, and goes away.
  {
    LineClient first;
    ASSERT_TRUE(first.Connect(port));
    EXPECT_EQ(0u, first.RequestBody("watch - - dynamic!app").find("1 2 2\n"));
  }
  ASSERT_EQ("1", Send("set - - dynamic!app!a " + B64("2")));      // 3
  ASSERT_EQ("1", Send("add - - text dynamic!other " + B64("x")));  // 4
  ASSERT_EQ("1", Send("add - - text dynamic!app!b " + B64("3")));  // 5
  ASSERT_EQ("1", Send("rename - - dynamic!app!b c"));               // 6
  ASSERT_EQ("1", Send("import admin x 2\nadd text dynamic!app!d " + B64("4") +
                      "\nadd text dynamic!app!e " + B64("5")));     // 7

  LineClient resumed;
  ASSERT_TRUE(resumed.Connect(port));
  EXPECT_EQ("1 0 2", resumed.Request("watch - - dynamic!app 2"));
  std::vector<std::string> want = {
      "set dynamic!app!a " + B64("2"),
      "rev 3",
      "add text dynamic!app!b " + B64("3"),
      "rev 5",
      "del dynamic!app!b",
      "add text dynamic!app!c " + B64("3"),
      "rev 6",
      "add text dynamic!app!d " + B64("4"),
      "add text dynamic!app!e " + B64("5"),
      "rev 7",
  };
  EXPECT_EQ(want, Lines(resumed, static_cast<int>(want.size())));
  // Live from here, told the same way; a change elsewhere says nothing.
  ASSERT_EQ("1", Send("set - - dynamic!other " + B64("y")));      // 8
  ASSERT_EQ("1", Send("del - - dynamic!app!a"));                   // 9
  std::vector<std::string> live = {"del dynamic!app!a", "rev 9"};
  EXPECT_EQ(live, Lines(resumed, 2));

  // Resuming from where it is now sends nothing but what comes next.
  LineClient current;
  ASSERT_TRUE(current.Connect(port));
  EXPECT_EQ("1 0 9", current.Request("watch - - dynamic!app 9"));
  ASSERT_EQ("1", Send("set - - dynamic!app!c " + B64("z")));      // 10
  std::vector<std::string> next = {"set dynamic!app!c " + B64("z"), "rev 10"};
  EXPECT_EQ(next, Lines(current, 2));

  // A watch resumed across several revisions that ends before the next
  // change leaves nothing of it behind for that change to reach.
  resumed.Close();
  current.Close();
  {
    LineClient gone;
    ASSERT_TRUE(gone.Connect(port));
    EXPECT_EQ("1 0 2", gone.Request("watch - - dynamic!app 2"));
    EXPECT_EQ("rev 10", Lines(gone, 14).back());
  }
  auto watchers = [&] {
    LineClient c;
    std::string body = c.Connect(port) ? c.RequestBody("stats") : "";
    size_t at = body.find("\nwatchers ");
    return at == std::string::npos ? std::string("?")
                                   : body.substr(at + 10, 1);
  };
  for (long long end = NowMs() + 20000; watchers() != "0" && NowMs() < end;)
    SleepMs(20);
  ASSERT_EQ("0", watchers());
  EXPECT_EQ("1", Send("set - - dynamic!app!c " + B64("after")));
  EXPECT_EQ("1", Send("set - - dynamic!app!c " + B64("again")));
}

TEST_F(WatchResumeTest, ARevisionNoLongerKeptIsAnsweredSeven) {
  ASSERT_TRUE(Start({"-p", "--history", "1"}));
  ASSERT_EQ("1", Send("addbr - - dynamic!app"));                    // 1
  const std::string big = B64(std::string(300 << 10, 'v'));
  for (int i = 0; i < 5; i++)                                        // 2..6
    ASSERT_EQ("1", Send("add - - text dynamic!app!k" + std::to_string(i) +
                        " " + big));
  struct Case {
    const char* from;
    const char* answer;
  } cases[] = {
      {"1", "7"},      // its changes went past the bound
      {"99", "7"},     // not reached yet
      {"6", "1 0 6"},  // now
      {"x", ""},       // no revision: the request is broken
  };
  for (const Case& c : cases) {
    LineClient w;
    ASSERT_TRUE(w.Connect(port));
    std::string answer = w.Request(std::string("watch - - dynamic!app ") +
                                   c.from);
    if (*c.answer != 0)
      EXPECT_EQ(c.answer, answer) << c.from;
    else
      EXPECT_TRUE(answer == LineClient::kClosed || answer == "9")
          << c.from << ": " << answer;
  }
  // The latest revisions are kept: a watch resumes from one of them.
  LineClient recent;
  ASSERT_TRUE(recent.Connect(port));
  EXPECT_EQ("1 0 5", recent.Request("watch - - dynamic!app 5"));
  std::vector<std::string> line = Lines(recent, 2);
  ASSERT_EQ(2u, line.size());
  EXPECT_EQ(0u, line[0].find("add text dynamic!app!k4 "));
  EXPECT_EQ("rev 6", line[1]);

  // One change larger than the bound is kept by nobody: the history
  // starts after it.
  const std::string huge = B64(std::string(1200 << 10, 'h'));
  ASSERT_EQ("1", Send("set - - dynamic!app!k0 " + huge));          // 7
  for (const Case& c : {Case{"6", "7"}, Case{"7", "1 0 7"}}) {
    LineClient w;
    ASSERT_TRUE(w.Connect(port));
    EXPECT_EQ(c.answer, w.Request(std::string("watch - - dynamic!app ") +
                                  c.from))
        << c.from;
  }
}

}  // namespace
}  // namespace norvtest
