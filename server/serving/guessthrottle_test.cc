#include "server/serving/guessthrottle.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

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
const ConstString admin("admin");

// 100 wrong guesses at one user's password, from ten connections at once
// as fast as the throttle lets them: the turns they get, on a clock held
// by the test, span at least what the delays add up to, and whoever
// guesses another user, or comes with no name, never waits.
TEST(GuessThrottle, OneUsersChecksTakeTurnsThatGrowToTheBound) {
  GuessThrottle throttle;
  const int guesses = 100, connections = 10;
  // Each connection's next check: made at its turn, then asks again.
  std::vector<long long> ready(connections, 0);
  long long last = 0;
  for (int made = 0; made < guesses; made++) {
    int c = static_cast<int>(
        std::min_element(ready.begin(), ready.end()) - ready.begin());
    long long at = ready[c];
    long long turn = at + static_cast<long long>(throttle.Admit(admin, at));
    EXPECT_GE(turn, last) << "turns are taken one at a time";
    last = turn;
    throttle.Failed(guesser, admin, who, turn);
    ready[c] = turn;
    EXPECT_EQ(0u, throttle.Admit(ConstString("ops"), turn)) << made;
    EXPECT_EQ(0u, throttle.Admit(ConstString(), turn)) << made;
  }
  // Five free, then 100, 200, ... ms, up to 5 s a turn.
  long long bound = 0;
  for (int i = GuessThrottle::free_failures; i < guesses - 1; i++) {
    unsigned long long step = GuessThrottle::first_delay_ms;
    for (int k = GuessThrottle::free_failures; k < i && step < 5000; k++)
      step *= 2;
    bound += static_cast<long long>(
        std::min<unsigned long long>(step, GuessThrottle::max_delay_ms));
  }
  EXPECT_GE(last, bound);
  EXPECT_GE(bound, 400000) << "about 90 turns of 5 s";
}

// The owner of the password still gets in: his check waits its turn, then
// succeeds, and brings his delay back to its first step.
TEST(GuessThrottle, AValidCheckWaitsItsTurnAndEasesTheDelay) {
  GuessThrottle throttle;
  long long now = 1000;
  for (unsigned i = 0; i < GuessThrottle::free_failures + 6; i++) {
    now += static_cast<long long>(throttle.Admit(admin, now));
    throttle.Failed(guesser, admin, who, now);
  }
  ASSERT_TRUE(throttle.Slowed());
  unsigned long wait = throttle.Admit(admin, now);
  EXPECT_GE(wait, 3200u);
  now += static_cast<long long>(wait);
  throttle.Succeeded(admin);
  EXPECT_LE(throttle.Admit(admin, now),
            static_cast<unsigned long>(GuessThrottle::max_delay_ms));
  now += 10000;
  EXPECT_EQ(0u, throttle.Admit(admin, now)) << "the first step again";
  EXPECT_EQ(GuessThrottle::first_delay_ms, throttle.Admit(admin, now));
  // Long quiet: forgotten.
  now += 1000ll * GuessThrottle::forget_seconds + 1;
  EXPECT_EQ(0u, throttle.Admit(admin, now));
  EXPECT_FALSE(throttle.Slowed());
}

TEST(GuessThrottle, LogsAtMostOneLineASecondPerAddressWithTheCount) {
  GuessThrottle throttle;
  size_t start = norvtest::ReadFile(log_path).size();
  for (int i = 0; i < 5; i++) throttle.Failed(guesser, admin, who, 200000);
  throttle.Failed(bystander, ConstString(), ConstString("an unknown user"),
                  200000);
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

TEST(GuessThrottle, AFullTableOfAddressesForgetsTheOneIdleLongest) {
  GuessThrottle throttle;
  for (unsigned i = 0; i < 3; i++)
    throttle.Failed(guesser, admin, who, 300000);
  for (unsigned i = 1; i < GuessThrottle::slots + 1; i++)
    throttle.Failed(IPAddr(10, 1, i / 256, i % 256), admin, who, 301000);
  throttle.Report(303);
  EXPECT_FALSE(throttle.Pending());
}

}  // namespace
