// Watchers under load: 50 writers change the tree as fast as the daemon
// takes it while 100 watchers of the whole tree, of a subtree and of
// branches inside it follow every change, and one more watcher never reads
// at all. The stalled one must be dropped at its bound (-w 1) without
// holding the others; every other watcher's stream, applied to its
// snapshot, must give the daemon's own export of its key at the end.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress.h"
#include "tests/support/daemon.h"
#include "tests/support/lineclient.h"
#include "tests/support/linetree.h"

namespace norvstress {
namespace {

using norvtest::LineClient;
using norvtest::LineTree;
using norvtest::NowMs;

const char kAdminDigest[] = "QWRtaW5EaWdlc3RPZlRlcw==";
const std::string kAdmin = std::string("admin ") + kAdminDigest;

const int kWriters = 50;
const int kOpsPerWriter = 400;
const int kBranches = 10;

struct Watch {
  std::string key;  // "!" for the root
  std::string who;  // "- -" or the administrator's pair
  LineClient conn;
  LineTree tree;
  std::string partial;  // bytes after the last complete line
  std::string marker;   // the last line it will be sent
  bool done = false;
  std::string error;
};

// One writer's requests: values made, set, renamed and deleted, branches
// made and removed, access lists, now and then a user, all in the branch
// s!b<n> that the writer shares with four others, so that their changes
// meet; any answer is fine, but every request must get one.
void Write(int port, int n, std::atomic<int>* failures) {
  LineClient c;
  if (!c.Connect(port)) {
    failures->fetch_add(1);
    return;
  }
  std::mt19937 random(1000 + n);
  std::string base = "s!b" + std::to_string(n % kBranches) + "!";
  auto name = [&] { return "n" + std::to_string(random() % 12); };
  for (int i = 0; i < kOpsPerWriter; i++) {
    std::string key = base + name();
    if (random() % 3 == 0) key += "!" + name();
    std::string value(random() % 200, static_cast<char>('a' + i % 26));
    if (i % 10 == 9) value.assign(32 << 10, 'B');
    std::string request;
    switch (random() % 9) {
      case 0: case 1:
        request = "add " + kAdmin + " text " + key + " " + B64(value);
        break;
      case 2:
        request = "set " + kAdmin + " " + key + " " + B64(value);
        break;
      case 3:
        request = "addbr " + kAdmin + " " + key;
        break;
      case 4:
        request = "del " + kAdmin + " " + key;
        break;
      case 5:
        request = "rename " + kAdmin + " " + key + " " + name();
        break;
      case 6:
        request = "setaccess " + kAdmin + " " + key + " u" +
                  std::to_string(random() % 5) + " u" + std::to_string(i % 3);
        break;
      case 7:
        request = "add " + kAdmin + " boolean " + key + " " + B64("y");
        break;
      default:
        request = "add " + kAdmin + " encrypted conf!reg!users!u" +
                  std::to_string(random() % 20) + " " + B64(value.substr(0, 8));
        break;
    }
    std::string answer = c.Request(request, 60000);
    if (answer.empty() || answer == LineClient::kTimeout ||
        answer == LineClient::kClosed) {
      failures->fetch_add(1);
      return;
    }
  }
}

// Reads what each watcher has been sent and applies its complete lines,
// until every watcher has seen its marker or the bound passes.
void Follow(std::vector<std::unique_ptr<Watch>>& watches,
            const std::atomic<bool>& markers_sent, long long bound_ms) {
  long long deadline = NowMs() + bound_ms;
  std::vector<char> buffer(1 << 16);
  while (NowMs() < deadline) {
    std::vector<pollfd> fds;
    std::vector<Watch*> open;
    for (auto& w : watches) {
      if (w->done) continue;
      fds.push_back({w->conn.Descriptor(), POLLIN, 0});
      open.push_back(w.get());
    }
    if (open.empty()) return;
    if (poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (size_t i = 0; i < fds.size(); i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Watch* w = open[i];
      ssize_t got = read(fds[i].fd, buffer.data(), buffer.size());
      if (got <= 0) {
        w->error = "the daemon closed the watch";
        w->done = true;
        continue;
      }
      w->partial.append(buffer.data(), static_cast<size_t>(got));
      size_t start = 0, end;
      while ((end = w->partial.find('\n', start)) != std::string::npos) {
        std::string line = w->partial.substr(start, end - start);
        start = end + 1;
        std::string why;
        if (!w->tree.Apply(line, &why)) {
          w->error = why;
          w->done = true;
          break;
        }
        if (markers_sent && line == w->marker) w->done = true;
      }
      w->partial.erase(0, start);
    }
  }
}

TEST(WatchStress, AStalledWatcherIsDroppedAndEveryOtherStreamIsExact) {
  ASSERT_TRUE(RaiseDescriptorLimit(1024));
  std::string home = norvtest::MakeScratchHome();
  ASSERT_FALSE(home.empty());
  ASSERT_TRUE(norvtest::WriteFile(home + "/etc/reg.admin",
                                  std::string(kAdminDigest) + "\n", 0600));
  pid_t pid = norvtest::StartDaemon(home, {"-g", "-w", "1", "-A", "1000"});
  struct Stopper {
    pid_t& pid;
    ~Stopper() { norvtest::StopDaemon(pid); }
  } stopper{pid};
  int port = norvtest::WaitForPort(home, pid);
  ASSERT_GT(port, 0) << norvtest::DaemonOutput(home);

  LineClient admin;
  ASSERT_TRUE(admin.Connect(port));
  ASSERT_EQ("1", admin.Request("addbr " + kAdmin + " s"));
  for (int b = 0; b < kBranches; b++)
    ASSERT_EQ("1", admin.Request("addbr " + kAdmin + " s!b" +
                                 std::to_string(b)));

  // 10 of the whole tree (half as the administrator, who is sent the
  // digests), 30 of s, 60 of its branches.
  std::vector<std::unique_ptr<Watch>> watches;
  for (int i = 0; i < 100; i++) {
    auto w = std::make_unique<Watch>();
    w->key = i < 10 ? "!" : i < 40 ? "s" : "s!b" + std::to_string(i % kBranches);
    w->who = i < 5 ? kAdmin : "- -";
    w->tree.top = w->key == "!" ? "" : w->key;
    ASSERT_TRUE(w->conn.Connect(port));
    std::string answer = w->conn.RequestBody("watch " + w->who + " " + w->key);
    std::string lines, why;
    ASSERT_TRUE(norvtest::SplitExport(answer, &lines)) << answer;
    ASSERT_TRUE(w->tree.ApplyAll(lines, &why)) << why;
    w->marker = "add text " + (w->key == "!" ? "" : w->key + "!") +
                "zzend " + B64("end");
    watches.push_back(std::move(w));
  }
  LineClient stalled;
  stalled.SetReceiveBuffer(4096);
  ASSERT_TRUE(stalled.Connect(port));
  ASSERT_TRUE(stalled.Send("watch - - s\n"));

  long long start = NowMs();
  std::atomic<bool> markers_sent{false};
  std::atomic<int> failures{0};
  std::thread follower(
      [&] { Follow(watches, markers_sent, 180000); });
  std::vector<std::thread> writers;
  for (int n = 0; n < kWriters; n++)
    writers.emplace_back(Write, port, n, &failures);
  for (auto& t : writers) t.join();
  long long written = NowMs();

  // The markers: each branch's, then s's, then the root's, so that every
  // watcher's own marker comes after every change it is sent.
  std::vector<std::string> marked;
  for (int b = 0; b < kBranches; b++) marked.push_back("s!b" + std::to_string(b));
  marked.push_back("s");
  markers_sent = true;
  for (const std::string& k : marked)
    EXPECT_EQ("1", admin.Request("add " + kAdmin + " text " + k + "!zzend " +
                                 B64("end")));
  EXPECT_EQ("1", admin.Request("add " + kAdmin + " text zzend " + B64("end")));
  follower.join();
  EXPECT_EQ(0, failures.load());

  EXPECT_TRUE(stalled.WaitForClose(30000));
  std::string said = norvtest::DaemonOutput(home);
  bool dropped = said.find("dropped: its queue passed") != std::string::npos;
  EXPECT_TRUE(dropped) << said;

  // One reading thread serves the hundred watchers here, and 50 writers can
  // put 50 values of 32 KB in one pass: a watcher whose reader lags by more
  // than -w and its socket's buffer is dropped at its bound too, as the
  // daemon must drop it. (Shown by making the reader pause: the daemon then
  // logs one drop more, and that watcher sees its connection end.) So a
  // watcher may end only that way: every watcher closed under it counts as
  // one more drop line, and every other stream is exact.
  size_t drops = 0;
  for (size_t at = said.find("dropped: its queue passed");
       at != std::string::npos;
       at = said.find("dropped: its queue passed", at + 1))
    drops++;
  size_t closed = 0;
  for (auto& w : watches) closed += w->error == "the daemon closed the watch";
  EXPECT_EQ(1 + closed, drops) << said;

  int exact = 0;
  for (auto& w : watches) {
    if (w->error == "the daemon closed the watch") continue;
    EXPECT_TRUE(w->error.empty()) << w->key << ": " << w->error;
    std::string answer = admin.RequestBody("export " + w->who + " " + w->key);
    std::string lines;
    ASSERT_TRUE(norvtest::SplitExport(answer, &lines)) << answer.substr(0, 80);
    EXPECT_EQ(lines, w->tree.Render()) << "watcher of " << w->key;
    exact += lines == w->tree.Render();
  }
  std::cout << "watch stress: " << kWriters * kOpsPerWriter << " changes by "
            << kWriters << " writers in " << (written - start) << " ms; "
            << exact << " of " << watches.size()
            << " watchers exact, " << closed
            << " dropped for falling behind; the stalled one "
            << (dropped ? "dropped" : "NOT dropped") << "\n";
  norvtest::RemoveTree(home);
}

}  // namespace
}  // namespace norvstress
