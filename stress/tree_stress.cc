// Trees that would exhaust the daemon: a chain 46,000 levels deep, put into
// the database directly since no request may make one, that the daemon must
// load, walk, refuse to render whole and delete on a 1 MiB stack; and a
// storm of "display !" on a 100,000-key tree beside a client whose "get"
// must still be answered promptly. Each prints the daemon's peak resident
// memory (VmHWM) and, for the storm, the probe's latencies; the bounds
// asserted are those of correctness, not of time.

#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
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

// The daemon's peak resident memory in kB (VmHWM), or -1.
long long PeakResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stoll(line.substr(6));
  return -1;
}

class TreeStress : public ::testing::Test {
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
    port = norvtest::WaitForPort(home, pid, 600000);
    if (port <= 0)
      return ::testing::AssertionFailure() << "registryd did not come up\n"
                                           << DaemonOutput(home);
    return ::testing::AssertionSuccess();
  }

  std::string home;
  pid_t pid = -1;
  int port = 0;
};

// The first line of a "display" answer, after reading all of it.
std::string DisplayHead(LineClient& c, const std::string& key,
                        int timeout_ms) {
  std::string answer = c.RequestBody("display " + key, timeout_ms);
  return answer.substr(0, answer.find('\n'));
}

// Sends "display !" and reads the whole answer as fast as the socket gives
// it, counting lines rather than copying them, as a client that is not the
// bottleneck would. True when the count line and that many lines came.
bool ReadWholeDisplay(LineClient& c, std::vector<char>& buf) {
  if (!c.Send("display !\n", 60000)) return false;
  long long deadline = NowMs() + 60000;
  long long want = -1, seen = 0;
  std::string head;
  while (NowMs() < deadline) {
    pollfd p = {c.Descriptor(), POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = recv(c.Descriptor(), buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    const char* at = buf.data();
    const char* end = at + n;
    while (want < 0 && at < end) {
      char ch = *at++;
      if (ch != '\n') {
        head += ch;
        continue;
      }
      if (head.compare(0, 2, "1 ") != 0) return false;
      want = std::stoll(head.substr(2));
    }
    while (at < end) {
      const char* nl =
          static_cast<const char*>(memchr(at, '\n', end - at));
      if (nl == nullptr) break;
      seen++;
      at = nl + 1;
    }
    if (want >= 0 && seen >= want) return seen == want && at == end;
  }
  return false;
}

TEST_F(TreeStress, AChainOf46000LevelsIsLoadedWalkedAndDeleted) {
  const int levels = 46000;
  // Written record by record: the keys alone come to about 2 GB.
  {
    DBM db;
    ASSERT_EQ(0, db.Open(String((home + "/etc/reg.data").c_str()),
                         DBM::ReadWriteCreate, 1));
    String key("dynamic"), record("+ = ");
    ASSERT_EQ(0, db.Insert(key, record, 1));
    for (int i = 0; i < levels; i++) {
      key += "!d";
      ASSERT_EQ(0, db.Insert(key, record, 1));
    }
  }
  std::string wrapper = home + "/registryd-small-stack";
  ASSERT_TRUE(norvtest::WriteFile(
      wrapper,
      "#!/bin/sh\nulimit -s 1024 || exit 1\nexec " +
          norvtest::RegistrydPath() + " \"$@\"\n",
      0755));
  DaemonOptions options;
  options.program = wrapper;
  options.args = {"-p"};
  long long t0 = NowMs();
  ASSERT_TRUE(Start(options));
  long long loaded = NowMs() - t0;

  LineClient c;
  ASSERT_TRUE(c.Connect(port));
  std::string key = "dynamic";
  for (int i = 0; i < levels; i++) key += "!d";
  std::string near_bottom = key.substr(0, key.size() - 2 * 1000);
  // The whole chain would render to some 3 GB: refused, not built.
  t0 = NowMs();
  EXPECT_EQ("3", DisplayHead(c, "dynamic", 600000));
  long long refused = NowMs() - t0;
  EXPECT_EQ("1 1000", DisplayHead(c, near_bottom, 600000));
  EXPECT_EQ("3", c.Request("addbr - - " + key + "!e", 600000));
  EXPECT_EQ("2", c.Request("get " + key + "!e", 600000));

  t0 = NowMs();
  EXPECT_EQ("1", c.Request("del - - dynamic!d", 1200000));
  long long deleted = NowMs() - t0;
  EXPECT_EQ("1 0", DisplayHead(c, "dynamic", 60000));
  long long peak = PeakResidentKb(pid);
  printf("46,000-level chain: start with load %lld ms, display refused in "
         "%lld ms, delete %lld ms, daemon VmHWM %lld kB\n",
         loaded, refused, deleted, peak);
}

// Four clients ask for "display !" of a 100,000-key tree every 50 ms while
// a probe sends "get"; prints the probe's latencies.
TEST_F(TreeStress, ADisplayStormLeavesAProbeServed) {
  std::vector<std::pair<std::string, std::string>> records;
  records.emplace_back("dynamic", "+ = ");
  for (int b = 0; b < 100; b++) {
    std::string branch = "dynamic!b" + std::to_string(b);
    records.emplace_back(branch, "+ = ");
    for (int v = 0; v < 1000; v++)
      records.emplace_back(branch + "!value" + std::to_string(v),
                           "- = 1 " + B64("some configuration text " +
                                          std::to_string(v)));
  }
  records.emplace_back("probe", "- = 1 " + B64("here"));
  ASSERT_TRUE(WriteDatabase(home + "/etc/reg.data", records));
  DaemonOptions options;
  options.args = {"-p"};
  ASSERT_TRUE(Start(options));
  // One display rendered, and the same display again, answered from what
  // the first one kept.
  long long rendered_ms = 0, kept_ms = 0;
  {
    LineClient c;
    ASSERT_TRUE(c.Connect(port));
    std::vector<char> buf(1 << 20);
    long long t0 = NowMs();
    ASSERT_TRUE(ReadWholeDisplay(c, buf));
    rendered_ms = NowMs() - t0;
    t0 = NowMs();
    ASSERT_TRUE(ReadWholeDisplay(c, buf));
    kept_ms = NowMs() - t0;
  }

  std::atomic<bool> stop(false);
  std::atomic<int> displays(0), wrong(0);
  std::vector<std::thread> storm;
  for (int i = 0; i < 4; i++) {
    storm.emplace_back([&] {
      LineClient c;
      if (!c.Connect(port)) {
        wrong++;
        return;
      }
      std::vector<char> buf(1 << 20);
      while (!stop) {
        long long started = NowMs();
        if (!ReadWholeDisplay(c, buf)) wrong++;
        displays++;
        long long spent = NowMs() - started;
        if (spent < 50) norvtest::SleepMs(static_cast<int>(50 - spent));
      }
    });
  }
  LineClient probe;
  ASSERT_TRUE(probe.Connect(port));
  std::vector<long long> latencies;
  std::string expected = "1  text " + B64("here");
  long long end = NowMs() + 15000;
  int probe_wrong = 0;
  while (NowMs() < end) {
    long long started = NowMs();
    if (probe.Request("get probe", 60000) != expected) probe_wrong++;
    latencies.push_back(NowMs() - started);
    norvtest::SleepMs(10);
  }
  stop = true;
  for (auto& t : storm) t.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(0, probe_wrong);
  ASSERT_FALSE(latencies.empty());
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies[static_cast<size_t>(q * (latencies.size() - 1))];
  };
  printf("display storm: one display rendered %lld ms, kept %lld ms; %d "
         "displays, probe gets %zu: p50 %lld ms, p99 %lld ms, max %lld ms; "
         "daemon VmHWM %lld kB\n",
         rendered_ms, kept_ms, displays.load(), latencies.size(), at(0.5),
         at(0.99), latencies.back(), PeakResidentKb(pid));
}

}  // namespace
}  // namespace norvstress
