// A real registryd whose wall clock the test steps, as an administrator or
// NTP steps a machine's clock, through the preloaded library of
// tests/wallclock: the daemon reads the stepped clock wherever it reads the
// wall clock, and only there. Its time-outs must not move with it; its
// daily compaction, an hour of the night, does. The step is seen in the
// stamps of the request log, which are wall time.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"

namespace norvtest {
namespace {

class WallClockTest : public DaemonTest {
 protected:
  std::string ClockFile() const { return home + "/wallclock"; }
  std::string LogPath() const { return home + "/requests.log"; }

  ::testing::AssertionResult StartStepped(const std::vector<std::string>& args) {
    const char* asan = getenv("ASAN_OPTIONS");
    std::string options = asan != nullptr && *asan ? std::string(asan) + ":" : "";
    // The sanitizers' runtime would refuse a library preloaded before it.
    options += "verify_asan_link_order=0";
    DaemonOptions daemon;
    daemon.env = {"LD_PRELOAD=" NORV_WALLCLOCK_LIBRARY,
                  "ASAN_OPTIONS=" + options,
                  "NORV_WALLCLOCK_FILE=" + ClockFile(),
                  "REGLOGFILE=" + LogPath()};
    return Start(args, daemon);
  }

  // Sets the daemon's wall clock `offset` seconds from the true one. The
  // file is replaced whole, so no reading finds it half written.
  bool Step(long offset) {
    std::string beside = ClockFile() + ".new";
    return WriteFile(beside, std::to_string(offset) + "\n") &&
           rename(beside.c_str(), ClockFile().c_str()) == 0;
  }

  // How far the stamp of the request log's last line is from the true
  // wall clock, in seconds: the daemon's clock as it logged that line.
  long long LastStampOffset() {
    std::string log = ReadFile(LogPath());
    size_t end = log.find_last_not_of('\n');
    if (end == std::string::npos) return -1;
    size_t start = log.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    struct tm fields = {};
    if (strptime(log.c_str() + start, "%Y-%m-%dT%H:%M:%S", &fields) == nullptr)
      return -1;
    return static_cast<long long>(timegm(&fields)) -
           static_cast<long long>(time(nullptr));
  }

  // The stats answer, name by name.
  std::map<std::string, long long> Stats() {
    std::map<std::string, long long> stats;
    std::istringstream lines(client.RequestBody("stats"));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      size_t blank = line.find(' ');
      if (blank != std::string::npos)
        stats[line.substr(0, blank)] = atoll(line.c_str() + blank + 1);
    }
    return stats;
  }
};

// A clock set back an hour made every connection look idle for 4294963696
// seconds, and one set forward three days made it idle for three days: the
// first pass after the step closed every client. Idle time is measured on
// the monotonic clock, which no step moves.
TEST_F(WallClockTest, AWallClockSteppedBackOrForwardClosesNoClient) {
  ASSERT_TRUE(StartStepped({"-p", "-i", "60"}));
  LineClient quiet;
  ASSERT_TRUE(quiet.Connect(port));
  ASSERT_EQ("1", quiet.Request("validate - -"));
  for (long offset : {-3600L, 3 * 86400L}) {
    ASSERT_TRUE(Step(offset));
    // The pass of this request reads the stepped clock, as the stamp of its
    // log line shows, and sweeps for idle connections before it answers.
    ASSERT_EQ("1", Send("validate - -")) << offset;
    EXPECT_NEAR(offset, LastStampOffset(), 120) << ReadFile(LogPath());
    EXPECT_EQ("1", quiet.Request("validate - -"))
        << "a step of " << offset << " s closed an active client\n"
        << ReadFile(LogPath());
  }
  EXPECT_EQ(std::string::npos, ReadFile(LogPath()).find("idle for"))
      << ReadFile(LogPath());
}

// The daily compaction, brought on by the wall clock as it is at night,
// writes the database anew; a fault after it restarts the daemon in the
// same process, which must find nothing of the old one (no descriptor,
// no lock on the database) and serve every change it acknowledged, before
// the compaction and after.
TEST_F(WallClockTest, AFaultAfterTheDailyCompactionLosesNoAcknowledgedChange) {
  ASSERT_TRUE(StartStepped({"-p"}));
  std::map<std::string, std::string> acknowledged;  // key -> value, "" gone
  const std::string value = B64(std::string(200, 'v'));
  for (int i = 0; i < 300; i++) {
    std::string key = "dynamic!k" + std::to_string(i);
    ASSERT_EQ("1", Send("add - - text " + key + " " + value)) << key;
    acknowledged[key] = value;
  }
  for (int i = 0; i < 300; i += 3) {
    std::string key = "dynamic!k" + std::to_string(i);
    ASSERT_EQ("1", Send("del - - " + key)) << key;
    acknowledged[key] = "";
  }
  const long long snapshots = Stats()["snapshots"];

  // Three days on: past the first night's compaction time, wherever in the
  // day the daemon started. The stats request ends the waiting pass; the
  // next one finds the compaction due and starts its snapshot.
  ASSERT_TRUE(Step(3 * 86400L));
  std::map<std::string, long long> stats = Stats();
  for (long long end = NowMs() + 60000;
       NowMs() < end && (stats["snapshots"] <= snapshots ||
                         stats["snapshot_running"] != 0);
       SleepMs(100))
    stats = Stats();
  ASSERT_EQ(snapshots + 1, stats["snapshots"])
      << "no compaction\n" << DaemonOutput(home);
  EXPECT_EQ(0, stats["snapshot_failures"]);

  for (int i = 0; i < 50; i++) {
    std::string key = "dynamic!after" + std::to_string(i);
    ASSERT_EQ("1", Send("add - - text " + key + " " + B64(key))) << key;
    acknowledged[key] = B64(key);
  }
  ASSERT_EQ("1", Send("set - - dynamic!k1 " + B64("changed")));
  acknowledged["dynamic!k1"] = B64("changed");

  ASSERT_EQ(0, kill(pid, SIGSEGV));
  EXPECT_TRUE(client.WaitForClose(20000)) << DaemonOutput(home);
  client.Close();
  // Served again once the new start has loaded the registry a second time.
  std::string answer;
  for (long long end = NowMs() + 60000; NowMs() < end; SleepMs(100)) {
    std::string out = ReadFile(home + "/registryd.out");
    if (out.find(" - done") == out.rfind(" - done")) continue;
    port = ReadPort(home);
    answer = Send("validate - -");
    if (answer == "1") break;
    client.Close();
  }
  ASSERT_EQ("1", answer) << "not serving after the fault\n"
                         << DaemonOutput(home);
  EXPECT_TRUE(IsAlive(pid));
  EXPECT_EQ(pid, ReadPidFile(home)) << "the same process";
  for (const auto& k : acknowledged) {
    std::string expected = k.second.empty() ? "2" : "1  text " + k.second;
    EXPECT_EQ(expected, Send("get " + k.first)) << k.first;
  }
  EXPECT_TRUE(Stop());
}

}  // namespace
}  // namespace norvtest
