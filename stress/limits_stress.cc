// The limits of one client, one replica or many connections, under load:
// replicas that read slowly or not at all beside busy clients, a client that
// floods a connection which is to end, clients that never read a large
// answer, and more connections from one address than it may hold. Each case
// prints the daemon's peak resident memory (VmHWM) and the latency of a
// probe client that asks for one small value every 20 ms beside it; the
// figures go to docs/ROBUSTNESS.md. The checks are generous: that the
// daemon stays up, answers the probe, and holds memory far below what these
// clients cost it when nothing bounded them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress.h"
#include "tests/support/daemon.h"
#include "tests/support/lineclient.h"
#include "tests/support/procstatus.h"

namespace norvstress {
namespace {

using norvtest::DaemonOptions;
using norvtest::DaemonOutput;
using norvtest::LineClient;
using norvtest::NowMs;

const char kAdminDigest[] = "QWRtaW5EaWdlc3RPZlRlcw==";
const std::string kSlaveRequest = std::string("slave admin ") + kAdminDigest;

// A client that asks for one small value every 20 ms until stopped, and
// keeps how long each answer took.
class Probe {
 public:
  explicit Probe(int port) : thread([this, port] { Run(port); }) {}
  ~Probe() { Stop(); }

  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  // The 99th percentile in ms, and the answers that were wrong or missing.
  long long P99() {
    Stop();
    if (times.empty()) return -1;
    std::sort(times.begin(), times.end());
    return times[std::min(times.size() - 1, (times.size() * 99) / 100)];
  }
  int failures = 0;
  size_t Count() const { return times.size(); }

 private:
  void Run(int port) {
    LineClient c;
    while (!stop) {
      if (c.Descriptor() < 0 && !c.Connect(port)) {
        failures++;
        norvtest::SleepMs(100);
        continue;
      }
      long long start = NowMs();
      std::string answer = c.Request("get dynamic!probe", 60000);
      if (answer.compare(0, 7, "1  text") != 0) {
        failures++;
        c.Close();
      } else {
        times.push_back(NowMs() - start);
      }
      norvtest::SleepMs(20);
    }
  }

  std::atomic<bool> stop{false};
  std::vector<long long> times;
  std::thread thread;
};

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = norvtest::MakeScratchHome();
    ASSERT_NE("", home);
  }
  void TearDown() override {
    norvtest::StopDaemon(pid);
    norvtest::RemoveTree(home);
  }

  // Starts registryd -g with `args` on a registry seeded with `seed` (and
  // the probe's value); the administrator's password word is kAdminDigest.
  ::testing::AssertionResult Start(const std::string& seed,
                                   std::vector<std::string> args = {},
                                   DaemonOptions options = DaemonOptions()) {
    if (!norvtest::WriteFile(home + "/etc/reg.admin",
                             std::string(kAdminDigest) + "\n", 0600) ||
        !norvtest::WriteFile(home + "/etc/reg.dist",
                             seed + "dynamic!probe - = 1 " + B64("p") + "\n"))
      return ::testing::AssertionFailure() << "cannot seed " << home;
    options.args = {"-g"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    pid = norvtest::StartDaemon(home, options);
    port = norvtest::WaitForPort(home, pid, 60000);
    if (port <= 0)
      return ::testing::AssertionFailure() << "registryd did not come up\n"
                                           << DaemonOutput(home);
    return ::testing::AssertionSuccess();
  }

  // `count` values of `size` bytes below "big", in branches of a hundred.
  static std::string BigSeed(int count, size_t size) {
    std::string seed = "big + = \n";
    std::string value = B64(std::string(size, 'v'));
    for (int i = 0; i < count; i++) {
      std::string branch = "big!b" + std::to_string(i / 100);
      if (i % 100 == 0) seed += branch + " + = \n";
      seed += branch + "!v" + std::to_string(i) + " - = 1 " + value + "\n";
    }
    return seed;
  }

  void Report(const char* scenario, Probe& probe) {
    long long p99 = probe.P99();
    long hwm = norvtest::StatusKb(pid, "VmHWM");
    std::cout << scenario << ": daemon peak resident " << hwm / 1024
              << " MB, probe p99 " << p99 << " ms over " << probe.Count()
              << " requests, " << probe.failures << " failed" << std::endl;
    EXPECT_EQ(0, probe.failures) << scenario;
    EXPECT_GT(probe.Count(), 0u) << scenario;
    peak_kb = hwm;
  }

  std::string home;
  pid_t pid = -1;
  int port = 0;
  long peak_kb = 0;
};

// A replica that never reads (4 KiB window) and eight clients asking for
// the dump over and over, beside fifty clients that change values for ten
// seconds: the dump of about 9 MB goes out in pieces as each socket takes
// it, one piece a pass.
TEST_F(LimitsTest, DeafReplicaAndSlaveRequestsBesideBusyClients) {
  ASSERT_TRUE(Start(BigSeed(150, 45000)));
  LineClient deaf;
  deaf.SetReceiveBuffer(4096);
  ASSERT_TRUE(deaf.Connect(port));
  ASSERT_TRUE(deaf.Send(kSlaveRequest + "\n"));

  Probe probe(port);
  std::atomic<bool> stop(false);
  std::atomic<int> dumps(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&] {
      while (!stop) {
        LineClient r;
        if (!r.Connect(port) || !r.Send(kSlaveRequest + "\n")) return;
        std::string line;
        do line = r.ReadLine(60000);
        while (!line.empty() && line != LineClient::kTimeout &&
               line != LineClient::kClosed);
        if (line.empty()) dumps++;
      }
    });
  std::atomic<int> wrong(0);
  std::vector<std::thread> busy;
  for (int i = 0; i < 50; i++)
    busy.emplace_back([&, i] {
      LineClient c;
      if (!c.Connect(port)) {
        wrong++;
        return;
      }
      std::string key = "dynamic!busy" + std::to_string(i);
      if (c.Request("add - - text " + key + " YQ==", 60000) != "1") wrong++;
      long long until = NowMs() + 10000;
      for (int n = 0; NowMs() < until; n++)
        if (c.Request("set - - " + key + " " + B64(std::to_string(n)),
                      60000) != "1")
          wrong++;
    });
  for (auto& t : busy) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  Report("deaf replica, 8 slave loops, 50 busy clients", probe);
  EXPECT_EQ(0, wrong);
  EXPECT_GT(dumps, 0);
  std::cout << "  " << dumps << " whole dumps read by the slave loops"
            << std::endl;
  EXPECT_LT(peak_kb, 1024 * 1024);
}

// Twenty clients each fill their window with a large answer, then have a
// request refused with the connection to end, and go on sending short lines
// without reading: the daemon reads none of them.
TEST_F(LimitsTest, HangupFlood) {
  ASSERT_TRUE(Start(BigSeed(140, 60000)));
  Probe probe(port);
  std::atomic<long long> taken(0);
  std::vector<std::thread> flood;
  for (int i = 0; i < 20; i++)
    flood.emplace_back([&] {
      LineClient c;
      c.SetReceiveBuffer(4096);
      if (!c.Connect(port, "127.0.0.2") || !c.Send("display big\n")) return;
      norvtest::SleepMs(500);
      if (!c.Send("slave\n")) return;
      std::string lines;
      while (lines.size() < (1u << 20)) lines += "validate - -\n";
      for (int mb = 0; mb < 30 && c.Send(lines, 10000); mb++)
        taken += static_cast<long long>(lines.size());
    });
  for (auto& t : flood) t.join();
  Report("hangup flood, 20 clients", probe);
  std::cout << "  " << (taken >> 20) << " MB of lines taken by the kernel"
            << " or the daemon" << std::endl;
  EXPECT_LT(peak_kb, 1024 * 1024);
}

// Sixty clients ask for a 12 MiB value and never read the answer.
TEST_F(LimitsTest, SixtyClientsNeverReadALargeValue) {
  ASSERT_TRUE(Start("big + = \nbig!value - = 1 " +
                    B64(std::string(12u << 20, 'b')) + "\n"));
  Probe probe(port);
  std::vector<std::unique_ptr<LineClient>> deaf;
  for (int i = 0; i < 60; i++) {
    deaf.emplace_back(new LineClient);
    deaf.back()->SetReceiveBuffer(4096);
    ASSERT_TRUE(deaf.back()->Connect(port));
    ASSERT_TRUE(deaf.back()->Send("get big!value\n"));
  }
  // Until every answer is built: the daemon's CPU time stands still.
  long long last = -1, deadline = NowMs() + 300000;
  for (long long cpu = CpuMs(pid); cpu != last && NowMs() < deadline;
       cpu = CpuMs(pid)) {
    last = cpu;
    norvtest::SleepMs(1000);
  }
  Report("60 clients not reading a 12 MiB value", probe);
  // Each holds one copy of its answer (16 MB of base64): about 1 GB, plus
  // what the sanitizers keep.
  EXPECT_LT(peak_kb, 2560 * 1024);
}

// One address opens more connections than it may hold (-A100) against a
// daemon with 256 descriptors; the connections past the cap are closed at
// once, and the probe from another address is served throughout.
TEST_F(LimitsTest, ConnectionsBeyondThePerAddressCap) {
  DaemonOptions options;
  options.max_descriptors = 256;
  ASSERT_TRUE(RaiseDescriptorLimit(1000));
  ASSERT_TRUE(Start("", {"-A100"}, options));
  Probe probe(port);
  std::vector<std::unique_ptr<LineClient>> held;
  int refused = 0;
  for (int i = 0; i < 400; i++) {
    held.emplace_back(new LineClient);
    if (!held.back()->Connect(port, "127.0.0.2")) continue;
    if (i % 50 == 0 || i >= 100) {
      std::string answer = held.back()->Request("validate - -", 10000);
      // Told why before the close, or closed alone.
      if (answer == LineClient::kClosed ||
          answer == "6 refused-per-address 100")
        refused++;
    }
  }
  norvtest::SleepMs(2000);
  Report("400 connections from one address, cap 100", probe);
  std::cout << "  " << refused << " of 300 past the cap closed" << std::endl;
  EXPECT_EQ(300, refused);
}

}  // namespace
}  // namespace norvstress
