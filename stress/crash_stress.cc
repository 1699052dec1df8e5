// Crash safety: writers change the registry as fast as it answers while the
// daemon is killed outright at random moments, again and again, on one
// database. After every kill the database must open, and the restarted
// daemon must hold every change it acknowledged.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress.h"
#include "stress/writer.h"
#include "tests/support/daemon.h"
#include "tests/support/lineclient.h"

namespace norvstress {
namespace {

using norvtest::DaemonOutput;
using norvtest::LineClient;

class CrashLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    home = norvtest::MakeScratchHome();
    ASSERT_NE("", home);
  }

  void TearDown() override {
    norvtest::StopDaemon(pid);
    // A failed run leaves its database behind for a closer look.
    if (HasFailure()) std::cerr << "kept " << home << "\n";
    else norvtest::RemoveTree(home);
  }

  ::testing::AssertionResult Start() {
    pid = norvtest::StartDaemon(home, {"-g"});
    port = norvtest::WaitForPort(home, pid, 60000);
    if (port <= 0)
      return ::testing::AssertionFailure() << "registryd did not come up\n"
                                           << DaemonOutput(home);
    return ::testing::AssertionSuccess();
  }

  // SIGKILL and reaping; the pid file stays behind, as after any crash.
  ::testing::AssertionResult Kill() {
    if (kill(pid, SIGKILL) != 0)
      return ::testing::AssertionFailure() << "registryd " << pid << " was gone";
    int status = 0;
    bool ended = norvtest::WaitForExit(pid, 30000, &status);
    pid = -1;
    if (!ended) return ::testing::AssertionFailure() << "not reaped";
    return ::testing::AssertionSuccess();
  }

  std::string home;
  pid_t pid = -1;
  int port = 0;
};

TEST_F(CrashLoop, NoAcknowledgedChangeIsLost) {
  const int rounds = 40;
  const int writers = 4;
  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed() + 20);
  std::vector<std::unique_ptr<Writer>> all;
  for (int i = 0; i < writers; i++) all.emplace_back(new Writer(i, rng()));

  ASSERT_TRUE(Start());
  for (auto& w : all) ASSERT_TRUE(w->Prepare(port)) << w->failure;

  long total = 0;
  int rebuilt = 0;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> killed{false};
    std::vector<std::thread> threads;
    for (auto& w : all)
      threads.emplace_back([&w, &killed, this] { w->Run(port, killed); });
    // Mostly while the writers are busy; now and then right at the start,
    // when the writers have barely connected.
    int delay = round % 5 == 4
                    ? std::uniform_int_distribution<int>(0, 30)(rng)
                    : std::uniform_int_distribution<int>(100, 1500)(rng);
    // Every other round a snapshot is asked for first, so that kills also
    // fall while one is written beside the database or put in place.
    if (round % 2 == 1) {
      int before = std::uniform_int_distribution<int>(0, delay)(rng);
      norvtest::SleepMs(before);
      kill(pid, SIGUSR2);
      delay -= before;
    }
    norvtest::SleepMs(delay);
    killed = true;
    ASSERT_TRUE(Kill());
    for (auto& t : threads) t.join();
    for (auto& w : all) ASSERT_EQ("", w->failure);

    // The database opens without the daemon, and the daemon loads it,
    // rebuilding it first when the kill cut a write short.
    auto records = Records(home + "/etc/reg.data");
    ASSERT_EQ(0u, records.count("<unreadable>"));
    ASSERT_TRUE(Start());
    for (auto& w : all) ASSERT_TRUE(w->Check(port)) << w->failure;
    LineClient c;
    ASSERT_TRUE(c.Connect(port));
    EXPECT_EQ("1  text " + B64(home), c.Request("get conf!paths!norvhome"));
  }
  for (auto& w : all) total += w->acknowledged;
  // The daemon says so on its standard error each time it rebuilds.
  std::string err = norvtest::ReadFile(home + "/registryd.err");
  for (size_t at = err.find("has been rebuilt"); at != std::string::npos;
       at = err.find("has been rebuilt", at + 1))
    rebuilt++;
  std::cout << rounds << " kills, " << rebuilt << " of them needing a rebuild, "
            << total << " acknowledged changes checked\n";
  // Each round should have seen real traffic, or the kills proved nothing.
  EXPECT_GT(total, rounds * 20L);
}

// A kill during start-up, while the daemon loads a large database and
// writes the keys every registry has, must not cost the database either.
TEST_F(CrashLoop, KillsDuringStartUpLeaveTheDatabaseWhole) {
  std::string seed;
  for (int i = 0; i < 20000; i++)
    seed += "dynamic!s!k" + std::to_string(i) + " - = 1 " +
            B64("seed " + std::to_string(i)) + "\n";
  ASSERT_TRUE(norvtest::WriteFile(home + "/etc/reg.dist", seed));
  ASSERT_TRUE(Start());
  LineClient c;
  ASSERT_TRUE(c.Connect(port));
  ASSERT_EQ("1", c.Request("add - - text dynamic!mark " + B64("kept")));
  c.Close();
  ASSERT_TRUE(Kill());

  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed() + 21);
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid = norvtest::StartDaemon(home, {"-g"});
    ASSERT_GT(pid, 0);
    norvtest::SleepMs(std::uniform_int_distribution<int>(0, 1500)(rng));
    ASSERT_TRUE(Kill());
    ASSERT_EQ(0u, Records(home + "/etc/reg.data").count("<unreadable>"));
  }
  ASSERT_TRUE(Start());
  ASSERT_TRUE(c.Connect(port));
  EXPECT_EQ("1  text " + B64("kept"), c.Request("get dynamic!mark"));
  EXPECT_EQ("1  text " + B64("seed 19999"), c.Request("get dynamic!s!k19999"));
  std::string body = c.RequestBody("list dynamic!s", 30000);
  EXPECT_EQ(0u, body.find("1 20000\n")) << body.substr(0, 80);
}

}  // namespace
}  // namespace norvstress
