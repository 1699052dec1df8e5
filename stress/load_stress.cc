// Load and misbehaving clients: a thousand idle connections beside busy
// ones, clients that never read or that trickle their requests a byte at a
// time, and a daemon that runs out of descriptors. In every case the other
// clients are served and the daemon keeps going.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress.h"
#include "tests/support/daemon.h"
#include "tests/support/lineclient.h"

namespace norvstress {
namespace {

using norvtest::DaemonOptions;
using norvtest::DaemonOutput;
using norvtest::LineClient;
using norvtest::NowMs;

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = norvtest::MakeScratchHome();
    ASSERT_NE("", home);
  }

  void TearDown() override {
    norvtest::StopDaemon(pid);
    norvtest::RemoveTree(home);
  }

  ::testing::AssertionResult Start(DaemonOptions options = DaemonOptions()) {
    options.args.insert(options.args.begin(), "-g");
    pid = norvtest::StartDaemon(home, options);
    port = norvtest::WaitForPort(home, pid, 60000);
    if (port <= 0)
      return ::testing::AssertionFailure() << "registryd did not come up\n"
                                           << DaemonOutput(home);
    return ::testing::AssertionSuccess();
  }

  // A client doing `count` changes and reads of its own keys; "" when every
  // answer was right, else the first wrong one.
  std::string Busy(const std::string& name, int count) {
    LineClient c;
    if (!c.Connect(port)) return name + ": cannot connect";
    for (int i = 0; i < count; i++) {
      std::string key = "dynamic!" + name + "-k" + std::to_string(i % 20);
      std::string value = B64(name + " " + std::to_string(i));
      std::string request = i < 20 ? "add - - text " + key + " " + value
                                   : "set - - " + key + " " + value;
      std::string answer = c.Request(request, 30000);
      if (answer != "1") return request + ": " + answer;
      answer = c.Request("get " + key, 30000);
      if (answer != "1  text " + value) return "get " + key + ": " + answer;
    }
    return "";
  }

  // Runs Busy on `clients` threads at once; "" when all went well.
  std::string RunBusy(int clients, int count) {
    std::vector<std::string> results(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++)
      threads.emplace_back([this, i, count, &results] {
        results[i] = Busy("busy" + std::to_string(i), count);
      });
    for (auto& t : threads) t.join();
    for (const std::string& r : results)
      if (!r.empty()) return r;
    return "";
  }

  std::string home;
  pid_t pid = -1;
  int port = 0;
};

TEST_F(LoadTest, AThousandIdleConnectionsAndFiftyBusyOnes) {
  const int idle = 1000;
  ASSERT_TRUE(RaiseDescriptorLimit(idle + 200))
      << "the hard limit on open descriptors is below " << idle + 200;
  // Every client here comes from 127.0.0.1, more of them than one address
  // may hold by default; the cap per address is not what this measures.
  DaemonOptions options;
  options.args = {"-A", std::to_string(idle + 100)};
  ASSERT_TRUE(Start(options));
  std::vector<std::unique_ptr<LineClient>> held;
  for (int i = 0; i < idle; i++) {
    held.emplace_back(new LineClient);
    ASSERT_TRUE(held.back()->Connect(port)) << i;
    // Half of them speak once, so that the daemon surely took them in;
    // the others have only connected.
    if (i % 2 == 0) {
      ASSERT_EQ("1", held.back()->Request("validate - -", 30000)) << i;
    }
  }

  EXPECT_EQ("", RunBusy(50, 100));

  // Every idle connection is still there and is served.
  for (int i = 0; i < idle; i++) {
    ASSERT_EQ("1  text " + B64("busy7 99"),
              held[i]->Request("get dynamic!busy7-k19", 30000))
        << "idle connection " << i;
  }
  held.clear();
  EXPECT_TRUE(norvtest::IsAlive(pid));
}

TEST_F(LoadTest, ClientsThatNeverReadOrTrickleHoldNoOneUp) {
  // "display big" answers about 2 MB: far more than the socket buffers of
  // a client that never reads can take.
  std::string seed = "big + = \n";
  std::string value = B64(std::string(50000, 'v'));
  for (int i = 0; i < 40; i++)
    seed += "big!v" + std::to_string(i) + " - = 1 " + value + "\n";
  ASSERT_TRUE(norvtest::WriteFile(home + "/etc/reg.dist", seed));
  ASSERT_TRUE(Start());

  std::atomic<bool> done{false};
  std::string deaf_result, trickle_result;
  std::thread deaf, trickle;
  // Ends the two clients also when an assertion leaves the test early.
  struct Joiner {
    std::atomic<bool>& done;
    std::thread& a;
    std::thread& b;
    ~Joiner() {
      done = true;
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } joiner{done, deaf, trickle};
  // Sends request after request and reads nothing.
  deaf = std::thread([&] {
    LineClient c;
    c.SetReceiveBuffer(4096);
    if (!c.Connect(port)) {
      deaf_result = "cannot connect";
      return;
    }
    for (int i = 0; !done && i < 2000; i++) {
      if (!c.Send(i % 3 ? "display big\n" : "get big!v1\n", 1000)) {
        // The daemon may stop taking our bytes; it must not stop serving.
        norvtest::SleepMs(100);
      }
    }
  });
  // One byte a second, a whole request over a quarter of a minute.
  trickle = std::thread([&] {
    LineClient c;
    if (!c.Connect(port)) {
      trickle_result = "cannot connect";
      return;
    }
    std::string request = "validate - -   \n";
    for (char byte : request) {
      if (done) return;
      if (!c.Send(std::string(1, byte))) {
        trickle_result = "send failed";
        return;
      }
      norvtest::SleepMs(1000);
    }
    trickle_result = c.ReadLine(30000);
  });

  // Meanwhile others are served, each answer well within its bound.
  long long end = NowMs() + 15000;
  int served = 0;
  long long slowest = 0;
  LineClient c;
  ASSERT_TRUE(c.Connect(port));
  while (NowMs() < end) {
    long long before = NowMs();
    std::string key = "dynamic!ok" + std::to_string(served % 50);
    ASSERT_EQ("1", c.Request("add - - text " + key + " YQ==", 10000)) << served;
    ASSERT_EQ("1  text YQ==", c.Request("get " + key, 10000)) << served;
    slowest = std::max(slowest, NowMs() - before);
    served++;
  }
  std::string fresh = RunBusy(10, 50);
  trickle.join();
  done = true;
  deaf.join();
  EXPECT_EQ("", fresh);
  EXPECT_EQ("", deaf_result);
  EXPECT_EQ("1", trickle_result);
  EXPECT_LT(slowest, 8000) << "a request waited on the misbehaving clients";
  std::cout << served << " request pairs served beside them, slowest "
            << slowest << " ms\n";
  LineClient after;
  ASSERT_TRUE(after.Connect(port));
  EXPECT_EQ("1", after.Request("validate - -"));
}

TEST_F(LoadTest, OutOfDescriptorsItServesAgainWithoutSpinning) {
  DaemonOptions options;
  // Room for 25 connections (server/daemon/fdlimit.h), the rest turned
  // away.
  options.max_descriptors = 96;
  ASSERT_TRUE(Start(options));

  for (int cycle = 0; cycle < 3; cycle++) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // Fill the daemon's table with clients it serves, until one is turned
    // away.
    std::vector<std::unique_ptr<LineClient>> held;
    bool full = false;
    for (int i = 0; i < 80 && !full; i++) {
      held.emplace_back(new LineClient);
      ASSERT_TRUE(held.back()->Connect(port));
      std::string answer = held.back()->Request("validate - -", 10000);
      // Turned away: told why ("6 refused-total N", past the connections
      // the descriptors allow), or closed alone.
      if (answer == LineClient::kClosed || answer.rfind("6 refused-", 0) == 0) {
        full = true;
        held.pop_back();
      } else {
        ASSERT_EQ("1", answer) << i;
      }
    }
    ASSERT_TRUE(full) << "the limit was never reached";

    // More clients knock while the table is full. The daemon must turn
    // them away, not spin on a listener it cannot drain.
    std::vector<std::unique_ptr<LineClient>> knocking;
    for (int i = 0; i < 20; i++) {
      knocking.emplace_back(new LineClient);
      ASSERT_TRUE(knocking.back()->Connect(port));
      ASSERT_TRUE(knocking.back()->Send("validate - -\n"));
    }
    long long cpu_before = CpuMs(pid);
    norvtest::SleepMs(3000);
    long long cpu_used = CpuMs(pid) - cpu_before;
    ASSERT_GE(cpu_before, 0);
    EXPECT_LT(cpu_used, 1000) << "busy for " << cpu_used << " ms of 3000";
    for (auto& k : knocking) {
      std::string answer = k->ReadLine(10000);
      if (answer.rfind("6 refused-", 0) == 0) answer = k->ReadLine(10000);
      EXPECT_EQ(LineClient::kClosed, answer);
    }
    knocking.clear();
    // The clients it serves are still served.
    EXPECT_EQ("1", held.front()->Request("validate - -"));
    EXPECT_EQ("1", held.back()->Request("validate - -"));

    // Once some leave, newcomers are served again.
    held.resize(held.size() / 2);
    LineClient fresh;
    std::string answer;
    for (int tries = 0; tries < 100 && answer != "1"; tries++) {
      if (!fresh.Connect(port)) break;
      answer = fresh.Request("validate - -", 5000);
      if (answer != "1") norvtest::SleepMs(100);
    }
    EXPECT_EQ("1", answer);
    EXPECT_EQ("", RunBusy(5, 20));
  }
}

}  // namespace
}  // namespace norvstress
