// Requests whose work grows with the tree or with the answer, on a real
// daemon holding a tree of a hundred thousand keys: none of them may hold
// the one loop that serves every client, and none may hold the daemon's
// memory for a client that does not read. A probe client on its own
// connection does "get" in a loop meanwhile; its bound is generous (tests
// do not measure speed), but far below the seconds these requests held
// the loop when they were done in one go.

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"
#include "tests/support/linetree.h"
#include "tests/support/procstatus.h"

namespace norvtest {
namespace {

const char kAdminDigest[] = "QWRtaW5EaWdlc3RPZlRlcw==";
const std::string kAdmin = std::string("admin ") + kAdminDigest;

// A probe's bound on one answer: far above what a loaded machine takes for
// a "get", far below what one large request held the loop before.
const long long kProbeBoundMs = 500;

// An answer already asked for: its first line, and when that reads
// "1 N", the N lines after it, each with its newline.
std::string ReadAnswer(LineClient& c, int timeout_ms = 60000) {
  std::string first = c.ReadLine(timeout_ms);
  std::string answer = first + "\n";
  if (first.compare(0, 2, "1 ") != 0) return answer;
  long n = atol(first.c_str() + 2);
  for (long i = 0; i < n; i++) {
    std::string line = c.ReadLine(timeout_ms);
    answer += line + "\n";
    if (line == LineClient::kTimeout || line == LineClient::kClosed) break;
  }
  return answer;
}

class LoopTest : public DaemonTest {
 protected:
  ::testing::AssertionResult StartWithAdmin(
      const std::vector<std::string>& args = {}) {
    if (!WriteFile(home + "/etc/reg.admin", std::string(kAdminDigest) + "\n",
                   0600))
      return ::testing::AssertionFailure() << "cannot write reg.admin";
    DaemonOptions options;
    options.env = {"REGLOGFILE=" + home + "/requests.log"};
    return Start(args, options);
  }

  // Waits, within a bound, for the request log to hold `text`.
  bool LogHas(const std::string& text, int timeout_ms = 30000) {
    long long until = NowMs() + timeout_ms;
    while (ReadFile(home + "/requests.log").find(text) == std::string::npos) {
      if (NowMs() > until) return false;
      SleepMs(100);
    }
    return true;
  }

  std::string Admin(const std::string& command, const std::string& rest) {
    return Send(command + " " + kAdmin + " " + rest);
  }

  // Imports `count` text values big!k<i> under the branch "big", in one
  // request; their export is several megabytes.
  ::testing::AssertionResult BuildTree(int count) {
    std::string request = "import " + kAdmin + " " +
                          std::to_string(count + 1) + "\nbranch big\n";
    const std::string value = B64("value of a key");
    for (int i = 0; i < count; i++)
      request += "add text big!k" + std::to_string(i) + " " + value + "\n";
    LineClient importer;
    if (!importer.Connect(port) || !importer.Send(request, 60000))
      return ::testing::AssertionFailure() << "cannot send the import";
    std::string answer = importer.ReadLine(120000);
    if (answer != "1")
      return ::testing::AssertionFailure() << "import answered " << answer;
    return ::testing::AssertionSuccess();
  }

  // The daemon's children now: the processes whose parent it is.
  int Children() {
    int count = 0;
    DIR* procs = opendir("/proc");
    if (procs == nullptr) return -1;
    while (struct dirent* entry = readdir(procs)) {
      std::string stat = ReadFile(std::string("/proc/") + entry->d_name +
                                  "/stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      // "pid (name) state ppid ..."
      if (atoi(stat.c_str() + close + 4) == pid) count++;
    }
    closedir(procs);
    return count;
  }

  // Waits, within a bound, until the daemon has no child left.
  bool ChildrenGone(int timeout_ms = 30000) {
    long long until = NowMs() + timeout_ms;
    while (Children() != 0) {
      if (NowMs() > until) return false;
      SleepMs(50);
    }
    return true;
  }
};

// Does "get" on a connection of its own until stopped, and keeps the
// longest wait for an answer and any answer that was not "1".
class Probe {
 public:
  explicit Probe(int port) {
    if (!client.Connect(port)) wrong = "<no connection>";
    worker = std::thread([this] { Run(); });
  }
  ~Probe() { Stop(); }

  void Stop() {
    stop = true;
    if (worker.joinable()) worker.join();
  }
  long long LongestMs() const { return longest; }
  long long Answers() const { return answers; }
  const std::string& Wrong() const { return wrong; }

 private:
  void Run() {
    while (!stop && wrong.empty()) {
      long long began = NowMs();
      std::string answer = client.Request("get big!k1", 30000);
      long long took = NowMs() - began;
      if (answer.compare(0, 2, "1 ") != 0) {
        wrong = answer;
        break;
      }
      if (took > longest) longest = took;
      answers++;
      SleepMs(2);
    }
  }

  LineClient client;
  std::atomic<bool> stop{false};
  std::atomic<long long> longest{0};
  std::atomic<long long> answers{0};
  std::string wrong;
  std::thread worker;
};

const int kKeys = 100000;

// "stats" answers from counters kept as the tree changes, and a "stats"
// that a later line on the same connection supersedes is not carried out:
// thousands of them in one write hold nobody.
TEST_F(LoopTest, StatsCostNothingAndSupersededOnesAreSkipped) {
  ASSERT_TRUE(StartWithAdmin());
  ASSERT_TRUE(BuildTree(kKeys));
  LineClient flood;
  ASSERT_TRUE(flood.Connect(port));
  Probe probe(port);
  std::string burst;
  for (int i = 0; i < 3000; i++) burst += "stats\n";
  for (int round = 0; round < 3; round++) {
    ASSERT_TRUE(flood.Send(burst));
    // Each read of the burst answers its last line alone.
    std::string last;
    for (;;) {
      std::string answer = ReadAnswer(flood, 2000);
      if (answer.compare(0, 2, "1 ") != 0) break;
      last = answer;
    }
    size_t at = last.find("\nkeys ");
    ASSERT_NE(std::string::npos, at) << last.substr(0, 200);
    // The tree's own values and the import's.
    EXPECT_LE(kKeys, atol(last.c_str() + at + 6));
  }
  probe.Stop();
  EXPECT_EQ("", probe.Wrong());
  EXPECT_LT(probe.LongestMs(), kProbeBoundMs);
  EXPECT_EQ("1", Admin("del", "big!k7"));
  std::string body = client.RequestBody("stats");
  size_t keys = body.find("\nkeys ");
  ASSERT_NE(std::string::npos, keys);
  long after = atol(body.c_str() + keys + 6);
  ASSERT_EQ("1", Admin("del", "big"));
  body = client.RequestBody("stats");
  keys = body.find("\nkeys ");
  EXPECT_EQ(after - (kKeys - 1), atol(body.c_str() + keys + 6))
      << "a deleted subtree leaves the count";
}

// Eighteen exports of the whole tree at once: a child renders each one from
// the tree of its moment while the probe is served.
TEST_F(LoopTest, LargeExportsHoldNobodyAndShowOneMoment) {
  ASSERT_TRUE(StartWithAdmin());
  ASSERT_TRUE(BuildTree(kKeys));
  const std::string whole = client.RequestBody("export " + kAdmin + " !",
                                               60000);
  std::string lines;
  ASSERT_TRUE(SplitExport(whole, &lines)) << whole.substr(0, 200);
  {
    // More exporters than children may run at once: the others wait.
    Probe probe(port);
    std::vector<std::thread> exporters;
    std::vector<std::string> got(18);
    std::atomic<int> done{0};
    for (size_t i = 0; i < got.size(); i++)
      exporters.emplace_back([this, i, &got, &done] {
        LineClient c;
        if (c.Connect(port))
          got[i] = c.RequestBody("export " + kAdmin + " !", 120000);
        done++;
      });
    LineClient watch;
    ASSERT_TRUE(watch.Connect(port));
    long most = 0, waited = 0;
    while (done < static_cast<int>(got.size())) {
      std::string stats = watch.RequestBody("stats");
      size_t running = stats.find("\nlarge_answers_running ");
      size_t waiting = stats.find("\nlarge_answers_waiting ");
      ASSERT_NE(std::string::npos, running);
      ASSERT_NE(std::string::npos, waiting);
      most = std::max(most, atol(stats.c_str() + running + 23));
      waited = std::max(waited, atol(stats.c_str() + waiting + 23));
      SleepMs(20);
    }
    for (std::thread& t : exporters) t.join();
    probe.Stop();
    EXPECT_LE(most, 16) << "children at once";
    EXPECT_LT(0, waited) << "none waited its turn";
    EXPECT_EQ("", probe.Wrong());
    EXPECT_LT(probe.LongestMs(), kProbeBoundMs);
    for (const std::string& answer : got)
      EXPECT_TRUE(answer == whole) << answer.substr(0, 200);
  }

  // An export that its client does not read yet shows the tree of its
  // moment, not the changes made while it waits; the connection goes on
  // after it.
  LineClient slow;
  slow.SetReceiveBuffer(4096);
  ASSERT_TRUE(slow.Connect(port));
  ASSERT_TRUE(slow.Send("export " + kAdmin + " !\n"));
  SleepMs(300);
  ASSERT_EQ("1", Admin("set", "big!k2 " + B64("changed")));
  ASSERT_EQ("1", Admin("addbr", "later"));
  EXPECT_TRUE(ReadAnswer(slow) == whole);
  EXPECT_NE(std::string::npos,
            slow.Request("get big!k2").find(B64("changed")));
}

// "display" and "list" of large subtrees are rendered aside as exports
// are, and answer what they answered when they held the loop.
TEST_F(LoopTest, LargeDisplaysAndListsHoldNobody) {
  ASSERT_TRUE(StartWithAdmin());
  ASSERT_TRUE(BuildTree(kKeys));
  Probe probe(port);
  std::vector<std::thread> readers;
  std::vector<std::string> got(4);
  const char* const requests[] = {"display !", "list big", "display big",
                                  "list big"};
  for (int i = 0; i < 4; i++)
    readers.emplace_back([this, i, &got, &requests] {
      LineClient c;
      if (c.Connect(port)) got[i] = c.RequestBody(requests[i], 60000);
    });
  for (std::thread& t : readers) t.join();
  probe.Stop();
  EXPECT_EQ("", probe.Wrong());
  EXPECT_LT(probe.LongestMs(), kProbeBoundMs);
  EXPECT_EQ(got[1], got[3]);
  EXPECT_EQ(0u, got[1].find("1 " + std::to_string(kKeys) + "\n"));
  EXPECT_NE(std::string::npos, got[1].find("\nN k99999\n"));
  EXPECT_EQ(0u, got[2].find("1 " + std::to_string(kKeys) + "\n"));
  EXPECT_NE(std::string::npos, got[2].find("- k12345 value of a key\n"));
  // The administrator's digest is masked in the display of the root.
  EXPECT_EQ(std::string::npos, got[0].find(kAdminDigest));
  EXPECT_NE(std::string::npos, got[0].find("+ big\n"));
  // A large display of a key that does not exist, or a list of a value.
  EXPECT_EQ("2", Send("display nothing!here"));
  EXPECT_EQ("3", Send("list big!k1"));
}

// A watch of a large subtree: the snapshot of its moment, then every change
// after it once, in order.
TEST_F(LoopTest, ALargeSnapshotMeetsItsChangesWithoutGapOrOverlap) {
  ASSERT_TRUE(StartWithAdmin());
  ASSERT_TRUE(BuildTree(kKeys));
  const std::string before = client.RequestBody("export - - big", 60000);
  LineClient watcher;
  watcher.SetReceiveBuffer(4096);
  ASSERT_TRUE(watcher.Connect(port));
  ASSERT_TRUE(watcher.Send("watch - - big\n"));
  SleepMs(300);  // the snapshot's moment has passed; it is not read yet
  ASSERT_EQ("1", Admin("set", "big!k3 " + B64("after")));
  ASSERT_EQ("1", Admin("del", "big!k4"));
  std::string snapshot = ReadAnswer(watcher);
  EXPECT_TRUE(snapshot == before) << snapshot.substr(0, 200);
  EXPECT_EQ("set big!k3 " + B64("after"), watcher.ReadLine());
  EXPECT_EQ("del big!k4", watcher.ReadLine());
  ASSERT_EQ("1", Admin("addbr", "big!new"));
  EXPECT_EQ("branch big!new", watcher.ReadLine());
}

// With -i 2, an export or a watch's snapshot that its client leaves unread
// is given up after about that long: its connection ends, and the child
// that held its memory is gone. So is a watcher whose changes stay unread.
TEST_F(LoopTest, UnreadAnswersAreGivenUpAndFreed) {
  // The tree is built first without a time-out: an importer that a loaded
  // machine holds up for two seconds must not be closed as idle.
  ASSERT_TRUE(StartWithAdmin());
  ASSERT_TRUE(BuildTree(kKeys));
  ASSERT_TRUE(Stop());
  client.Close();
  ASSERT_TRUE(StartWithAdmin({"-i", "2"}));
  std::vector<std::unique_ptr<LineClient>> stalled;
  for (const char* request : {"export - - !", "watch - - big"}) {
    for (int i = 0; i < 3; i++) {
      stalled.emplace_back(new LineClient);
      stalled.back()->SetReceiveBuffer(4096);
      ASSERT_TRUE(stalled.back()->Connect(port));
      ASSERT_TRUE(stalled.back()->Send(std::string(request) + "\n"));
    }
  }
  SleepMs(500);
  EXPECT_LT(0, Children()) << "the answers are being written";
  EXPECT_TRUE(ChildrenGone());
  for (auto& c : stalled) EXPECT_TRUE(c->WaitForClose(30000));
  EXPECT_TRUE(LogHas("a large answer not sent: the client took nothing for 2 "
                     "seconds"));

  // A watcher that read its snapshot and then stops reading.
  client.Close();  // idle meanwhile, and closed by the daemon
  ASSERT_EQ("1", Admin("addbr", "lazy"));
  ASSERT_EQ("1", Admin("add", "text lazy!v " + B64("")));
  LineClient lazy;
  lazy.SetReceiveBuffer(4096);
  ASSERT_TRUE(lazy.Connect(port));
  std::string snapshot = lazy.RequestBody("watch - - lazy");
  ASSERT_EQ(0u, snapshot.find("1 2 "))
      << snapshot << ReadFile(home + "/requests.log");
  const std::string big = B64(std::string(1 << 20, 'x'));
  for (int i = 0; i < 6; i++)
    ASSERT_EQ("1", Admin("set", "lazy!v " + big));
  EXPECT_TRUE(LogHas("a watcher whose changes stayed unread for "));
  EXPECT_TRUE(lazy.WaitForClose(30000));
  client.Close();
  EXPECT_EQ("1", Admin("addbr", "lazy!after")) << "the daemon goes on";
}

// Watchers count against a bound of their own per address (-W), not
// against that of ordinary connections (-A): one program's watches do not
// shut out the other clients of its machine.
TEST_F(LoopTest, WatchersDoNotShutOutOrdinaryClients) {
  ASSERT_TRUE(StartWithAdmin({"-A", "3", "-W", "4"}));
  client.Close();
  ASSERT_EQ("1", Send("addbr - - dynamic!w"));
  client.Close();
  std::vector<std::unique_ptr<LineClient>> watchers;
  for (int i = 0; i < 4; i++) {
    watchers.emplace_back(new LineClient);
    ASSERT_TRUE(watchers.back()->Connect(port));
    // One line, at revision 1.
    EXPECT_EQ("1 1 1\nbranch dynamic!w\n",
              watchers.back()->RequestBody("watch - - dynamic!w"))
        << i;
  }
  LineClient a, b, c;
  ASSERT_TRUE(a.Connect(port));
  ASSERT_TRUE(b.Connect(port));
  EXPECT_EQ("1", a.Request("ping"));
  EXPECT_EQ("1", b.Request("ping"));
  // A fifth watch is refused, and its connection stays an ordinary one.
  ASSERT_TRUE(c.Connect(port));
  EXPECT_EQ("6", c.Request("watch - - dynamic!w"));
  EXPECT_EQ("1", c.Request("ping"));
}

// An import is checked line by line as it comes: one whose first line is
// wrong is refused at once, whatever count it announced, and the lines the
// client goes on sending are read and dropped, not kept.
TEST_F(LoopTest, AnImportIsRefusedAtItsFirstBadLine) {
  ASSERT_TRUE(StartWithAdmin());
  long before_kb = StatusKb(pid, "VmRSS");
  LineClient importer;
  ASSERT_TRUE(importer.Connect(port));
  ASSERT_TRUE(importer.Send("import " + kAdmin + " 33554432\nset x\n"));
  EXPECT_EQ("3", importer.ReadLine(10000));
  EXPECT_EQ(0u, importer.ReadLine().find("line 1: "));
  // The client, unaware, sends 64 MB more of lines; the daemon drops them
  // and then ends the connection.
  const std::string line = "add text imp!k " + B64(std::string(700, 'y')) +
                           "\n";
  std::string chunk;
  while (chunk.size() < (1 << 20)) chunk += line;
  bool sent = true;
  for (int i = 0; i < 64 && sent; i++) sent = importer.Send(chunk, 20000);
  EXPECT_TRUE(importer.WaitForClose(30000));
  long after_kb = StatusKb(pid, "VmHWM");
  EXPECT_LT(after_kb - before_kb, 32 << 10)
      << "the dropped lines were kept: " << before_kb << " kB before, peak "
      << after_kb << " kB";
  EXPECT_EQ("2", Send("get imp!k"));
}

}  // namespace
}  // namespace norvtest
