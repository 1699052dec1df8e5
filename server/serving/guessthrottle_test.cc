#include "server/serving/guessthrottle.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/support/daemon.h"

namespace {

// The request log of this process, where the throttle writes its lines.
std::string log_dir, log_path;

class LogFile : public ::testing::Environment {
 public:
  void SetUp() override {
    log_dir = norvtest::MakeScratchHome();
    log_path = log_dir + "/requests.log";
    setenv("REGLOGFILE", log_path.c_str(), 1);
  }
  void TearDown() override { norvtest::RemoveTree(log_dir); }
};
::testing::Environment* const log_env =
    ::testing::AddGlobalTestEnvironment(new LogFile);

int Lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

const IPAddr guesser(10, 0, 0, 7), bystander(10, 0, 0, 8);
const ConstString who("user admin");

TEST(GuessThrottle, TenFailuresWithinASecondRefuseTheAddressForAWhile) {
  GuessThrottle throttle;
  // Nine in one second and nine in the next: never ten in one.
  for (unsigned now : {100u, 101u})
    for (unsigned i = 0; i < GuessThrottle::max_failures - 1; i++)
      EXPECT_FALSE(throttle.Failed(guesser, who, now)) << now << " " << i;
  EXPECT_FALSE(throttle.Refused(guesser, 101));
  // The tenth within second 102 closes the connection.
  for (unsigned i = 0; i < GuessThrottle::max_failures - 1; i++)
    EXPECT_FALSE(throttle.Failed(guesser, who, 102));
  EXPECT_TRUE(throttle.Failed(guesser, who, 102));
  for (unsigned now = 102; now < 102 + GuessThrottle::refusal_seconds; now++) {
    EXPECT_TRUE(throttle.Refused(guesser, now)) << now;
    EXPECT_TRUE(throttle.Failed(guesser, who, now)) << now;  // no more tries
  }
  EXPECT_FALSE(throttle.Refused(guesser, 102 + GuessThrottle::refusal_seconds));
  EXPECT_FALSE(throttle.Refused(bystander, 103));
  EXPECT_FALSE(throttle.Failed(bystander, who, 103));
}

TEST(GuessThrottle, LogsAtMostOneLineASecondPerAddressWithTheCount) {
  GuessThrottle throttle;
  size_t start = norvtest::ReadFile(log_path).size();
  for (int i = 0; i < 5; i++) throttle.Failed(guesser, who, 200);
  throttle.Failed(bystander, ConstString("an unknown user"), 200);
  throttle.Report(200);  // the same second: nothing more yet
  EXPECT_TRUE(throttle.Pending());
  std::string log = norvtest::Unstamped(norvtest::ReadFile(log_path).substr(start));
  EXPECT_EQ(2, Lines(log)) << log;
  throttle.Report(201);
  EXPECT_FALSE(throttle.Pending());
  log = norvtest::Unstamped(norvtest::ReadFile(log_path).substr(start));
  EXPECT_EQ(
      "auth: 1 failed credential check from 10.0.0.7, the last for user "
      "admin\n"
      "auth: 1 failed credential check from 10.0.0.8, the last for an "
      "unknown user\n"
      "auth: 4 failed credential checks from 10.0.0.7, the last for user "
      "admin\n",
      log);
}

TEST(GuessThrottle, AFullTableForgetsTheAddressIdleLongest) {
  GuessThrottle throttle;
  for (unsigned i = 0; i < GuessThrottle::max_failures; i++)
    throttle.Failed(guesser, who, 300);
  ASSERT_TRUE(throttle.Refused(guesser, 301));
  // Other addresses fail later, each once, until the table has had to make
  // room: the guesser's entry, idle longest, goes first.
  for (unsigned i = 1; i < GuessThrottle::slots; i++)
    throttle.Failed(IPAddr(10, 1, i / 256, i % 256), who, 301);
  EXPECT_TRUE(throttle.Refused(guesser, 301));
  throttle.Failed(IPAddr(10, 2, 0, 1), who, 302);
  EXPECT_FALSE(throttle.Refused(guesser, 302));
  throttle.Report(303);
  EXPECT_FALSE(throttle.Pending());
}

}  // namespace
