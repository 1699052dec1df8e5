// The limit on open files at the start: raised to what -c needs, or -c
// lowered to what the hard limit holds, with a warning. The daemon runs
// under prlimit, as a service manager's LimitNOFILE= would start it.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/lineclient.h"

namespace norvtest {
namespace {

const char kPrlimit[] = "/usr/bin/prlimit";

class DescriptorLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, access(kPrlimit, X_OK))
        << kPrlimit << " (util-linux) is missing: make deps";
    home = MakeScratchHome();
    ASSERT_FALSE(home.empty());
  }
  void TearDown() override {
    StopDaemon(pid);
    RemoveTree(home);
  }
  // registryd -g with `args` under prlimit --nofile=SOFT:HARD.
  void Start(unsigned long soft, unsigned long hard,
             const std::vector<std::string>& args) {
    DaemonOptions options;
    options.program = kPrlimit;
    options.args = {"--nofile=" + std::to_string(soft) + ":" +
                        std::to_string(hard),
                    RegistrydPath(), "-g"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    pid = StartDaemon(home, options);
    port = WaitForPort(home, pid);
    ASSERT_GT(port, 0) << DaemonOutput(home);
  }
  // "SOFT HARD" of the daemon's "Max open files" in /proc/PID/limits.
  std::string OpenFilesLimits() {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, 14, "Max open files") != 0) continue;
      std::istringstream fields(line.substr(14));
      std::string soft, hard;
      fields >> soft >> hard;
      return soft + " " + hard;
    }
    return "";
  }
  std::string Err() { return ReadFile(home + "/registryd.err"); }

  std::string home;
  pid_t pid = -1;
  int port = 0;
};

TEST_F(DescriptorLimitTest, ALowSoftLimitIsRaisedToWhatTheConnectionsNeed) {
  struct rlimit ours;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &ours));
  // -c 200: 64 fixed, 200 sockets and 50 children's pipes.
  ASSERT_GE(ours.rlim_max, 314u) << "this machine's hard limit is too low";
  Start(100, ours.rlim_max, {"-c", "200"});
  std::string hard = ours.rlim_max == RLIM_INFINITY
                         ? "unlimited"
                         : std::to_string(ours.rlim_max);
  EXPECT_EQ("314 " + hard, OpenFilesLimits());
  EXPECT_NE(std::string::npos,
            Err().find("<6>registryd: raised the limit on open files from "
                       "100 to 314, for 200 client connections\n"))
      << Err();
  EXPECT_EQ(std::string::npos, Err().find("warning: -c")) << Err();
}

// A hard limit of 89 holds 20 connections (64 + 20 + 5 pipes): the daemon
// says so and serves 20; the 21st is closed at once, the others served on.
TEST_F(DescriptorLimitTest, ALowHardLimitLowersTheConnectionLimit) {
  Start(40, 89, {"-c", "1000"});
  EXPECT_EQ("89 89", OpenFilesLimits());
  EXPECT_NE(std::string::npos,
            Err().find("<4>registryd: warning: -c 1000 needs 1314 "
                       "descriptors, but this process may open only 89"))
      << Err();
  EXPECT_NE(std::string::npos,
            Err().find("serving at most 20 client connections at once. Raise "
                       "the hard limit to 1314 (LimitNOFILE="))
      << Err();

  std::vector<std::unique_ptr<LineClient>> held;
  for (int i = 0; i < 20; i++) {
    held.emplace_back(new LineClient);
    ASSERT_TRUE(held.back()->Connect(port)) << i;
    ASSERT_EQ("1", held.back()->Request("validate - -")) << i;
  }
  LineClient past;
  ASSERT_TRUE(past.Connect(port));
  EXPECT_EQ(LineClient::kClosed, past.Request("validate - -"));
  EXPECT_EQ("1", held.front()->Request("validate - -"));
  // A place that comes free is taken again.
  held.pop_back();
  LineClient next;
  std::string answer;
  for (int tries = 0; tries < 50 && answer != "1"; tries++) {
    ASSERT_TRUE(next.Connect(port));
    answer = next.Request("validate - -");
    if (answer != "1") SleepMs(100);
  }
  EXPECT_EQ("1", answer);
}

}  // namespace
}  // namespace norvtest
