// A "1" promises that the change is on disk, and a disk is not only what a
// kill leaves: after a power loss the files hold what was flushed, plus any
// of the pages written since, and the directory may have forgotten its
// latest renames. This test runs the daemon under the power-loss recorder
// (tests/powerloss) through a workload that makes it checkpoint a registry
// of 100 000 records (deletions of whole branches, then growth by large new
// records, so that GDBM splits buckets and reuses freed space), lets the
// power fail at points across the checkpoint, builds several disks each
// point could leave, and starts the daemon on each. Every change answered
// "1" must be there, and every record the workload did not touch.
//
// The points come from the events of a first run, not from knowing how the
// daemon checkpoints: spread over the first checkpoint's writes to the
// database files (reg.data*), and right before and after each flush,
// rename, link or unlink of them and of the journal around it, and around
// the checkpoint of the clean stop.

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ntypes/dbm.h"
#include "tests/powerloss/powerloss.h"
#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/lineclient.h"
#include "tests/support/linetree.h"

namespace norvtest {
namespace {

using powerloss::Event;

const int kBranches = 100;
const int kValuesPerBranch = 1000;
const int kImagesPerPoint = 3;
const size_t kMaxPoints = 14;
// Loading 100 000 records, or rebuilding a damaged database first, under
// the sanitizers on a loaded machine.
const int kStartMs = 180000;
const int kAnswerMs = 120000;

// Nodes below the workload's branch by full key: "branch", or the type
// name, a blank and the base64 value, as export lines give them.
typedef std::map<std::string, std::string> Tree;

const char kTop[] = "dynamic!pl";

std::string OldBranch(int b) { return std::string(kTop) + "!b" + std::to_string(b); }
std::string OldKey(int b, int k) { return OldBranch(b) + "!k" + std::to_string(k); }
std::string NewBranch(int n) { return std::string(kTop) + "!n" + std::to_string(n); }
std::string NewKey(int n, int k) { return NewBranch(n) + "!k" + std::to_string(k); }

bool IsDatabase(const std::string& name) { return name.compare(0, 8, "reg.data") == 0; }
bool IsJournal(const std::string& name) { return name.compare(0, 11, "reg.journal") == 0; }

// One request of the workload and what it does to the tree.
struct Request {
  std::string line;
  std::string body;  // an import's lines
  bool snapshot = false;  // no request: a snapshot asked for, and awaited
  std::vector<std::string> deletes;                       // subtrees, first
  std::vector<std::pair<std::string, std::string>> sets;  // then these nodes
};

void Apply(const Request& r, Tree* tree) {
  for (const std::string& key : r.deletes) {
    auto it = tree->lower_bound(key);
    while (it != tree->end() &&
           (it->first == key || it->first.compare(0, key.size() + 1, key + "!") == 0))
      it = tree->erase(it);
  }
  for (const auto& s : r.sets) (*tree)[s.first] = s.second;
}

// What an image's daemon served, against what it must serve: each key as
// after the last acknowledged request, or as after the request in flight at
// the stop (sent, never answered), whose changes come whole or not at all.
struct Findings {
  size_t lost = 0;        // a key that must be there is missing
  size_t wrong = 0;       // there, with a value neither state has
  size_t unexpected = 0;  // there, though neither state has it
  bool partial = false;
  std::string example;

  bool Good() const { return lost + wrong + unexpected == 0 && !partial; }
  std::string Text() const {
    std::string t = "lost " + std::to_string(lost) + ", wrong " +
                    std::to_string(wrong) + ", unexpected " +
                    std::to_string(unexpected);
    if (partial) t += ", the unanswered request half applied";
    if (!example.empty()) t += " (first: " + example + ")";
    return t;
  }
};

typedef std::vector<std::pair<std::string, std::string>> Served;

// Walks the three sorted collections side by side, key by key.
Findings Compare(const Tree& acked, const Tree& after, const Served& found) {
  Findings f;
  auto a = acked.begin(), b = after.begin();
  auto g = found.begin();
  size_t as_acked = 0, as_after = 0;
  while (a != acked.end() || b != after.end() || g != found.end()) {
    const std::string* key = nullptr;
    if (a != acked.end()) key = &a->first;
    if (b != after.end() && (!key || b->first < *key)) key = &b->first;
    if (g != found.end() && (!key || g->first < *key)) key = &g->first;
    const std::string* want = a != acked.end() && a->first == *key ? &a->second : nullptr;
    const std::string* or_want = b != after.end() && b->first == *key ? &b->second : nullptr;
    const std::string* got = g != found.end() && g->first == *key ? &g->second : nullptr;
    std::string name = *key;
    if (want) ++a;
    if (or_want) ++b;
    if (got) ++g;
    auto same = [&](const std::string* x) {
      return x == nullptr ? got == nullptr : got != nullptr && *got == *x;
    };
    bool is_acked = same(want), is_after = same(or_want);
    bool differs = (want == nullptr) != (or_want == nullptr) ||
                   (want != nullptr && *want != *or_want);
    if (differs) {
      as_acked += is_acked;
      as_after += is_after;
    }
    if (is_acked || is_after) continue;
    const char* how;
    if (got == nullptr) {
      f.lost++;
      how = " missing";
    } else if (want == nullptr && or_want == nullptr) {
      f.unexpected++;
      how = " unexpected";
    } else {
      f.wrong++;
      how = " with another value";
    }
    if (f.example.empty()) f.example = name + how;
  }
  f.partial = as_acked > 0 && as_after > 0;
  return f;
}

// The nodes of export lines, in their order (the keys' byte order).
Served ParseExport(const std::string& lines) {
  Served nodes;
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    size_t blank = lines.find(' ', at);
    if (end == std::string::npos || blank > end) break;
    std::string word = lines.substr(at, blank - at);
    if (word == "branch") {
      nodes.emplace_back(lines.substr(blank + 1, end - blank - 1), "branch");
    } else if (word == "add") {
      size_t type_end = lines.find(' ', blank + 1);
      size_t key_end = lines.find(' ', type_end + 1);
      if (key_end > end) key_end = end;
      nodes.emplace_back(lines.substr(type_end + 1, key_end - type_end - 1),
                         lines.substr(blank + 1, type_end - blank - 1) + " " +
                             lines.substr(std::min(key_end + 1, end),
                                          end - std::min(key_end + 1, end)));
    }
    at = end + 1;
  }
  return nodes;
}

// The export lines of a tree, as the daemon renders them.
std::string Render(const Tree& tree) {
  std::string out;
  for (const auto& node : tree) {
    if (node.second == "branch") {
      out += "branch " + node.first + "\n";
      continue;
    }
    size_t blank = node.second.find(' ');
    out += "add " + node.second.substr(0, blank) + " " + node.first + " " +
           node.second.substr(blank + 1) + "\n";
  }
  return out;
}

// The whole answer of a request that answers "1 N" and N lines, read into
// one buffer (ReadLine takes each line off the front of what came, which
// costs as much as all of it for every line of an answer this large).
std::string ReadBody(LineClient& c, const std::string& request, int timeout_ms) {
  if (!c.Send(request + "\n", timeout_ms)) return LineClient::kClosed;
  std::string got;
  long long deadline = NowMs() + timeout_ms;
  long lines = 0, need = -1;
  std::vector<char> buf(1 << 16);
  while (need < 0 || lines < need + 1) {
    pollfd p = {c.Descriptor(), POLLIN, 0};
    long long left = deadline - NowMs();
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
      return got + LineClient::kTimeout;
    ssize_t n = recv(c.Descriptor(), buf.data(), buf.size(), 0);
    if (n <= 0) return got + LineClient::kClosed;
    size_t from = got.size();
    got.append(buf.data(), n);
    for (size_t i = from; i < got.size(); i++) {
      if (got[i] != '\n') continue;
      if (++lines == 1)
        need = got.compare(0, 2, "1 ") == 0 ? atol(got.c_str() + 2) : 0;
    }
  }
  return got;
}

// The stop points, from the events of the run that listed them.
std::vector<long> ChoosePoints(const std::vector<Event>& events) {
  auto touches_db = [](const Event& e) {
    return e.ok && (IsDatabase(e.path) || IsDatabase(e.target));
  };
  auto journal_write = [](const Event& e) {
    return e.kind == "write" && IsJournal(e.path);
  };
  // What makes a new database whole: put in place under its name, or
  // flushed where it is.
  auto completes = [](const Event& e) {
    return ((e.kind == "rename" || e.kind == "link") && e.target == "reg.data") ||
           (e.kind == "flush" && e.path == "reg.data");
  };
  auto key = [&](const Event& e) {
    bool ours = touches_db(e) || IsJournal(e.path) || IsJournal(e.target);
    return (ours && (e.kind == "flush" || e.kind == "rename" || e.kind == "link" ||
                     e.kind == "unlink" || e.kind == "create" || e.kind == "trunc")) ||
           e.kind == "dirflush";
  };
  size_t n = events.size(), begin = 0;
  while (begin < n && !journal_write(events[begin])) begin++;
  size_t first = begin;
  while (first < n && !touches_db(events[first])) first++;
  size_t done = first;
  while (done < n && !completes(events[done])) done++;
  std::set<long> points;
  if (first >= n || done >= n) return {};
  // Spread over the first checkpoint's database events.
  std::vector<size_t> db;
  for (size_t i = first; i <= done; i++)
    if (touches_db(events[i])) db.push_back(i);
  const int spread = 7;
  for (int j = 0; j < spread; j++)
    points.insert(events[db[j * (db.size() - 1) / (spread - 1)]].index);
  // Before and after each step of the checkpoint's end, up to the next
  // change the journal takes.
  for (size_t i = first; i < n && !(i > done && journal_write(events[i])); i++)
    if (key(events[i])) {
      points.insert(events[i].index);
      points.insert(events[i].index + 1);
    }
  // The checkpoint of the clean stop: in its middle, and around its end.
  size_t last_write = n;
  while (last_write > 0 && !journal_write(events[last_write - 1])) last_write--;
  size_t last_done = last_write;
  while (last_done < n && !completes(events[last_done])) last_done++;
  if (last_done < n && last_done != done) {
    points.insert(events[(last_write + last_done) / 2].index);
    points.insert(events[last_done].index);
    points.insert(events[last_done].index + 1);
  }
  std::vector<long> out;
  for (long p : points)
    if (p <= static_cast<long>(n)) out.push_back(p);
  while (out.size() > kMaxPoints) out.erase(out.begin() + out.size() / 2);
  return out;
}

class PowerLossTest : public DaemonTest {
 protected:
  void TearDown() override {
    DaemonTest::TearDown();
    for (const std::string& dir : scratch) RemoveTree(dir);
  }

  std::string Scratch() {
    std::string dir = MakeScratchHome();
    scratch.push_back(dir);
    return dir;
  }

  // Fills `home` with a registry of kBranches x kValuesPerBranch values,
  // written straight into its database, then starts and stops the daemon
  // once, so that every file of etc/ is settled; keeps them in `settled`.
  void Preload() {
    DBM db;
    ASSERT_EQ(0, db.Open(String((home + "/etc/reg.data").c_str()),
                         DBM::ReadWriteCreate, 1 /* fast */));
    auto put = [&](const std::string& key, const std::string& record) {
      return db.Insert(String(key.data(), key.size()),
                       String(record.data(), record.size()), 1) == 0;
    };
    ASSERT_TRUE(put("dynamic", "+ = ") && put(kTop, "+ = "));
    preloaded[kTop] = "branch";
    for (int b = 0; b < kBranches; b++) {
      ASSERT_TRUE(put(OldBranch(b), "+ = "));
      preloaded[OldBranch(b)] = "branch";
      for (int k = 0; k < kValuesPerBranch; k++) {
        std::string value = B64("value " + std::to_string(b) + " " +
                                std::to_string(k) + " of the preloaded registry");
        ASSERT_TRUE(put(OldKey(b, k), "- = 1 " + value));
        preloaded[OldKey(b, k)] = "text " + value;
      }
    }
    db.Close();
    ASSERT_TRUE(Start({"-p"}));
    ASSERT_TRUE(Stop());
    for (const char* name : {"reg.data", "reg.journal", "reg.info"})
      settled[name] = ReadFile(home + "/etc/" + name);
    ASSERT_GT(settled["reg.data"].size(), 1000000u);
  }

  // A new installation directory holding the settled registry.
  std::string SettledHome() {
    std::string dir = Scratch();
    for (const auto& file : settled)
      EXPECT_TRUE(WriteFile(dir + "/etc/" + file.first, file.second, 0600));
    return dir;
  }

  // Each request waits for its answer, so that each is one pass of the
  // daemon's loop and one batch of its journal. The snapshot in the middle
  // is asked for (SIGUSR2) and awaited with nothing else going on, and the
  // journal stays below the size at which one starts by itself: every run
  // makes the same events in the same order.
  std::vector<Request> Workload() {
    std::vector<Request> w;
    auto set = [&](const std::string& key, const std::string& value) {
      Request r;
      r.line = "set - - " + key + " " + B64(value);
      r.sets = {{key, "text " + B64(value)}};
      w.push_back(r);
    };
    auto del = [&](const std::string& key) {
      Request r;
      r.line = "del - - " + key;
      r.deletes = {key};
      w.push_back(r);
    };
    auto import = [&](int n) {
      const int count = 1000;
      Request r;
      r.line = "import admin x " + std::to_string(count + 1);
      r.body = "branch " + NewBranch(n) + "\n";
      r.sets = {{NewBranch(n), "branch"}};
      for (int k = 0; k < count; k++) {
        std::string value(600, static_cast<char>('a' + (n + k) % 26));
        value.replace(0, 12, "new " + std::to_string(n) + " " + std::to_string(k));
        r.body += "add text " + NewKey(n, k) + " " + B64(value) + "\n";
        r.sets.push_back({NewKey(n, k), "text " + B64(value)});
      }
      w.push_back(r);
    };
    for (int i = 0; i < 40; i++)
      set(OldKey(50 + i % 50, i * 37 % kValuesPerBranch), "changed " + std::to_string(i));
    for (int b = 0; b < 15; b++) del(OldBranch(b));
    // About 6 MB of journal, then a snapshot of the whole registry; the
    // rest goes into the next segment, and the clean stop's snapshot.
    for (int n = 0; n < 8; n++) import(n);
    Request snapshot;
    snapshot.snapshot = true;
    w.push_back(snapshot);
    for (int i = 0; i < 30; i++)
      set(i % 2 ? NewKey(i % 8, i * 13 % 1000) : OldKey(60 + i % 40, i * 11 % 1000),
          std::string(200, static_cast<char>('A' + i % 26)));
    del(OldBranch(15));
    import(11);
    return w;
  }

  struct Outcome {
    size_t acked = 0;       // requests answered "1", from the first
    bool in_flight = false;  // the next one was sent and never answered
    int status = -1;        // the daemon's wait status
  };

  // Runs the workload on run_home under the recorder, power failing at
  // event `stop` (0: never, and the daemon is stopped cleanly at the end).
  Outcome Drive(const std::string& run_home, const std::string& record_dir,
                long stop) {
    Outcome o;
    DaemonOptions options;
    options.args = {"-g", "-p"};
    options.env = powerloss::RunEnvironment(run_home + "/etc", record_dir, stop);
    pid = StartDaemon(run_home, options);
    int served = WaitForPort(run_home, pid, kStartMs);
    EXPECT_GT(served, 0) << "registryd did not come up under the recorder\n"
                         << DaemonOutput(run_home);
    LineClient c;
    if (served > 0 && c.Connect(served)) {
      for (const Request& r : workload) {
        if (r.snapshot) {
          if (!Snapshot(c)) break;  // the power failed meanwhile
          o.acked++;
          continue;
        }
        bool sent = c.Send(r.line + "\n" + r.body, kAnswerMs);
        std::string answer = sent ? c.ReadLine(kAnswerMs) : LineClient::kClosed;
        if (answer == "1") {
          o.acked++;
          continue;
        }
        o.in_flight = true;
        EXPECT_TRUE(answer == LineClient::kClosed && stop > 0)
            << r.line << " answered " << answer;
        break;
      }
    }
    c.Close();
    if (o.acked == workload.size()) kill(pid, SIGTERM);
    EXPECT_TRUE(WaitForExit(pid, kAnswerMs, &o.status)) << "registryd went on";
    pid = -1;
    return o;
  }

  // Asks the daemon for a snapshot and waits until it is in place. False
  // when the connection ended first.
  bool Snapshot(LineClient& c) {
    auto value = [](const std::string& stats, const std::string& name) {
      size_t at = stats.find("\n" + name + " ");
      return at == std::string::npos ? -1L
                                     : atol(stats.c_str() + at + name.size() + 2);
    };
    std::string stats = c.RequestBody("stats", kAnswerMs);
    long before = value(stats, "snapshots");
    if (before < 0 || kill(pid, SIGUSR2) != 0) return false;
    for (long long until = NowMs() + kAnswerMs; NowMs() < until; SleepMs(20)) {
      stats = c.RequestBody("stats", kAnswerMs);
      if (value(stats, "snapshots") < 0) return false;
      if (value(stats, "snapshots") > before && value(stats, "snapshot_running") == 0) {
        EXPECT_EQ(0, value(stats, "snapshot_failures")) << stats;
        return true;
      }
    }
    ADD_FAILURE() << "no snapshot came: " << stats;
    return false;
  }

  // The states an image may hold, as trees and as export lines.
  struct Expected {
    Tree acked, after;
    std::string acked_lines, after_lines;
  };

  // Starts the daemon on an image and compares what it serves: "" when all
  // of it is there, else what was wrong.
  std::string Check(const std::string& image_home, const Expected& want,
                    bool* started) {
    *started = false;
    pid = StartDaemon(image_home, {"-g", "-p"});
    int served = WaitForPort(image_home, pid, kStartMs);
    std::string said = DaemonOutput(image_home);
    if (served <= 0) {
      StopDaemon(pid);
      size_t end = said.find_last_not_of("\n");
      size_t from = said.rfind('\n', end);
      return "would not start: " + said.substr(from == std::string::npos ? 0 : from + 1);
    }
    *started = true;
    LineClient c;
    std::string answer = c.Connect(served)
                             ? ReadBody(c, std::string("export - - ") + kTop, kAnswerMs)
                             : LineClient::kClosed;
    StopDaemon(pid);
    std::string lines;
    if (!SplitExport(answer, &lines)) return "export answered " + answer.substr(0, 60);
    if (lines == want.acked_lines || lines == want.after_lines) return "";
    Served found = ParseExport(lines);
    Findings f = Compare(want.acked, want.after, found);
    std::string note = said.find("rebuilt") != std::string::npos ? " [rebuilt]" : "";
    return f.Good() ? "" : f.Text() + note;
  }

  std::vector<std::string> scratch;
  std::vector<Request> workload;
  Tree preloaded;
  std::map<std::string, std::string> settled;
};

std::string Describe(const Event& e) {
  std::string d = e.kind + " " + (e.path.empty() ? "-" : e.path);
  if (!e.target.empty()) d += " -> " + e.target;
  return d;
}

TEST_F(PowerLossTest, EveryAcknowledgedChangeSurvivesAPowerLossInACheckpoint) {
  long long t0 = NowMs();
  Preload();
  ASSERT_FALSE(HasFatalFailure());
  workload = Workload();

  // The run that lists the events.
  std::string listed_home = SettledHome(), listed_record = Scratch();
  Outcome listed_run = Drive(listed_home, listed_record, 0);
  ASSERT_EQ(workload.size(), listed_run.acked);
  ASSERT_TRUE(WIFEXITED(listed_run.status) && WEXITSTATUS(listed_run.status) == 0)
      << DaemonOutput(listed_home);
  powerloss::Record listed;
  std::string error;
  ASSERT_TRUE(listed.Load(listed_record, &error)) << error;
  ASSERT_TRUE(listed.Problems().empty()) << listed.Problems().front();
  const std::vector<Event>& events = listed.Events();
  std::vector<long> points = ChoosePoints(events);
  ASSERT_GE(points.size(), 10u) << "no checkpoint among " << events.size() << " events";
  RemoveTree(listed_home);
  RemoveTree(listed_record);

  size_t built = 0, bad = 0, no_start = 0, lost = 0;
  std::string report;
  for (long point : points) {
    const Event& at = events[point - 1];
    std::string where = "event " + std::to_string(point) + " (before " + Describe(at) + ")";
    SCOPED_TRACE(where);
    std::string run_home = SettledHome(), record_dir = Scratch();
    Outcome run = Drive(run_home, record_dir, point);
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL)
        << "the power did not fail: status " << run.status << "\n" << DaemonOutput(run_home);
    powerloss::Record record;
    ASSERT_TRUE(record.Load(record_dir, &error)) << error;
    ASSERT_NE(nullptr, record.Stop());
    // The same point of the same work as in the run that listed it.
    ASSERT_EQ(static_cast<size_t>(point - 1), record.Events().size());
    for (size_t i = 0; i < record.Events().size() + 1; i++) {
      const Event& a = events[i];
      const Event& b = i < record.Events().size() ? record.Events()[i] : *record.Stop();
      ASSERT_TRUE(a.kind == b.kind && a.path == b.path && a.target == b.target &&
                  (!(IsDatabase(a.path) || IsJournal(a.path)) ||
                   (a.offset == b.offset && a.length == b.length)))
          << "the run went another way at event " << i + 1 << ": " << Describe(a)
          << " then, " << Describe(b) << " now";
    }
    Expected want;
    want.acked = preloaded;
    for (size_t i = 0; i < run.acked; i++) Apply(workload[i], &want.acked);
    want.after = want.acked;
    if (run.in_flight) Apply(workload[run.acked], &want.after);
    want.acked_lines = Render(want.acked);
    want.after_lines = Render(want.after);

    for (const powerloss::Variant& v :
         powerloss::SpreadVariants(record, kImagesPerPoint, static_cast<unsigned>(point))) {
      std::string image_home = Scratch();
      ASSERT_TRUE(record.BuildImage(v, image_home + "/etc", &error)) << error;
      built++;
      bool started = false;
      std::string wrong = Check(image_home, want, &started);
      RemoveTree(image_home);
      if (wrong.empty()) continue;
      bad++;
      no_start += !started;
      lost += started;
      report += "  " + where + ", " + std::to_string(run.acked) + " acknowledged, image " +
                v.Name() + ": " + wrong + "\n";
    }
    RemoveTree(run_home);
    RemoveTree(record_dir);
  }
  std::cout << built << " images at " << points.size() << " points of " << events.size()
            << " events; " << bad << " wrong: " << no_start << " would not start, " << lost
            << " lost or changed records; " << (NowMs() - t0) / 1000 << " s\n";
  RecordProperty("images", static_cast<int>(built));
  RecordProperty("wrong", static_cast<int>(bad));
  EXPECT_EQ(0u, bad) << report;
}

// A start that writes files of its own: the first start, which fills a new
// registry from its seed, and a start that rebuilds a damaged database and
// replaces it with a snapshot. Nothing was acknowledged before either, but
// a power loss at any point of it must leave a registry that starts and
// holds the seed, or every record the damaged database and its journal
// held.
class PowerLossAtStartTest : public PowerLossTest {
 protected:
  // Starts registryd -g -p on run_home under the recorder, power failing at
  // `stop` (0: never; then it is stopped once it serves). Answers whether
  // it got as far as serving.
  bool StartUnderRecorder(const std::string& run_home,
                          const std::string& record_dir, long stop) {
    DaemonOptions options;
    options.args = {"-g", "-p"};
    options.env = powerloss::RunEnvironment(run_home + "/etc", record_dir, stop);
    pid = StartDaemon(run_home, options);
    // Serving, or stopped by the power failing (and reaped by the wait).
    int served = WaitForPort(run_home, pid, kStartMs);
    if (served > 0) {
      kill(pid, SIGTERM);
      int status;
      EXPECT_TRUE(WaitForExit(pid, kStartMs, &status)) << DaemonOutput(run_home);
    } else if (IsAlive(pid)) {
      ADD_FAILURE() << "neither serving nor stopped\n" << DaemonOutput(run_home);
      StopDaemon(pid);
    }
    pid = -1;
    return served > 0;
  }

  // The whole scenario: a record run, then ~12 stop points over all its
  // events, three disks each; `check` judges the daemon's answers on each.
  void EveryPoint(const std::map<std::string, std::string>& files,
                  const std::function<std::string(LineClient&)>& check) {
    auto home_with = [&]() {
      std::string dir = Scratch();
      for (const auto& f : files)
        EXPECT_TRUE(WriteFile(dir + "/etc/" + f.first, f.second, 0600));
      return dir;
    };
    std::string listed_record = Scratch();
    ASSERT_TRUE(StartUnderRecorder(home_with(), listed_record, 0));
    powerloss::Record listed;
    std::string error;
    ASSERT_TRUE(listed.Load(listed_record, &error)) << error;
    const long n = static_cast<long>(listed.Events().size());
    ASSERT_GT(n, 12);
    size_t built = 0;
    std::string report;
    for (long point = 1; point <= n; point += std::max(1L, n / 12)) {
      SCOPED_TRACE("event " + std::to_string(point) + " of " + std::to_string(n));
      std::string run_home = home_with(), record_dir = Scratch();
      StartUnderRecorder(run_home, record_dir, point);
      powerloss::Record record;
      ASSERT_TRUE(record.Load(record_dir, &error)) << error;
      for (const powerloss::Variant& v : powerloss::SpreadVariants(
               record, kImagesPerPoint, static_cast<unsigned>(point))) {
        std::string image_home = Scratch();
        ASSERT_TRUE(record.BuildImage(v, image_home + "/etc", &error)) << error;
        built++;
        pid = StartDaemon(image_home, {"-g", "-p"});
        int served = WaitForPort(image_home, pid, kStartMs);
        LineClient c;
        std::string wrong = served <= 0 ? "would not start: " + DaemonOutput(image_home)
                            : !c.Connect(served) ? "no connection"
                                                 : check(c);
        c.Close();
        StopDaemon(pid);
        if (!wrong.empty())
          report += "  event " + std::to_string(point) + ", image " + v.Name() +
                    ": " + wrong + "\n";
        RemoveTree(image_home);
      }
      RemoveTree(run_home);
      RemoveTree(record_dir);
    }
    std::cout << built << " images over " << n << " events\n";
    EXPECT_EQ("", report);
  }
};

TEST_F(PowerLossAtStartTest, TheFirstStartLeavesTheWholeSeedOrNone) {
  std::string seed;
  for (int i = 0; i < 3000; i++)
    seed += "dynamic!s!k" + std::to_string(i) + " - = 1 " + B64("seed " + std::to_string(i)) + "\n";
  EveryPoint({{"reg.dist", seed}}, [](LineClient& c) -> std::string {
    std::string listing = c.RequestBody("list dynamic!s", 30000);
    if (listing.compare(0, 7, "1 3000\n") != 0) return "lists " + listing.substr(0, 20);
    std::string last = c.Request("get dynamic!s!k2999");
    return last == "1  text " + B64("seed 2999") ? "" : "k2999: " + last;
  });
}

TEST_F(PowerLossAtStartTest, ARebuildAtStartLosesNothing) {
  // A registry of 3 000 values and a journal holding 10 more, its database
  // then given bytes past what GDBM's header accounts for.
  ASSERT_TRUE(Start({"-p"}));
  for (int i = 0; i < 3000; i++)
    ASSERT_EQ("1", Send("add - - text dynamic!k" + std::to_string(i) + " " + B64("v")));
  ASSERT_TRUE(Stop());
  ASSERT_TRUE(Start({"-p"}));
  for (int i = 0; i < 10; i++)
    ASSERT_EQ("1", Send("add - - text dynamic!j" + std::to_string(i) + " " + B64("j")));
  kill(pid, SIGKILL);
  int status;
  ASSERT_TRUE(WaitForExit(pid, 20000, &status));
  pid = -1;
  client.Close();
  std::map<std::string, std::string> files;
  DIR* dir = opendir((home + "/etc").c_str());
  while (struct dirent* e = dir ? readdir(dir) : nullptr)
    if (e->d_name[0] != '.' && std::string(e->d_name) != "reg.pid" &&
        std::string(e->d_name) != "reg.lock")
      files[e->d_name] = ReadFile(home + "/etc/" + e->d_name);
  if (dir) closedir(dir);
  files["reg.data"] += std::string(5000, 'x');
  EveryPoint(files, [](LineClient& c) -> std::string {
    std::string listing = c.RequestBody("list dynamic", 30000);
    if (listing.compare(0, 7, "1 3010\n") != 0) return "lists " + listing.substr(0, 20);
    std::string j = c.Request("get dynamic!j9");
    return j == "1  text " + B64("j") ? "" : "j9: " + j;
  });
}

// A clean stop after changes: its final snapshot, then the change history
// written beside it. A power loss at any point of the stop leaves a
// registry that starts with every acknowledged change, and either no
// history (a resume from before the stop is answered 7) or the whole of it.
class PowerLossAtStopTest : public PowerLossTest {
 protected:
  static const int kChanges = 12;

  static std::string Value(int i) {
    return B64(std::string(2000, static_cast<char>('a' + i)));
  }
  // Revision 1 makes the branch, revision i + 2 the value k<i>.
  static std::vector<std::string> Requests() {
    std::vector<std::string> out = {"addbr - - dynamic!w"};
    for (int i = 0; i < kChanges; i++)
      out.push_back("add - - text dynamic!w!k" + std::to_string(i) + " " + Value(i));
    return out;
  }
  // What a watch resumed from revision 0 is sent of them.
  static std::vector<std::string> Resumed() {
    std::vector<std::string> out = {"branch dynamic!w", "rev 1"};
    for (int i = 0; i < kChanges; i++) {
      out.push_back("add text dynamic!w!k" + std::to_string(i) + " " + Value(i));
      out.push_back("rev " + std::to_string(i + 2));
    }
    return out;
  }

  // Starts registryd on run_home under the recorder (the power failing at
  // `stop`; 0: never), makes every change, each acknowledged before the
  // next, and stops it with SIGTERM. Answers its wait status.
  int Run(const std::string& run_home, const std::string& record_dir, long stop) {
    DaemonOptions options;
    options.args = {"-g", "-p"};
    options.env = powerloss::RunEnvironment(run_home + "/etc", record_dir, stop);
    pid = StartDaemon(run_home, options);
    int served = WaitForPort(run_home, pid, kStartMs);
    EXPECT_GT(served, 0) << DaemonOutput(run_home);
    LineClient c;
    if (served > 0 && c.Connect(served)) {
      for (const std::string& r : Requests())
        EXPECT_EQ("1", c.Request(r, kAnswerMs)) << r.substr(0, 30);
      c.Close();
    }
    kill(pid, SIGTERM);
    int status = -1;
    if (WaitForExit(pid, kStartMs, &status)) pid = -1;
    return status;
  }

  // What is wrong with the registry an image holds, or "".
  std::string Check(const std::string& image_home, bool* kept) {
    pid = StartDaemon(image_home, {"-g", "-p"});
    int served = WaitForPort(image_home, pid, kStartMs);
    std::string wrong;
    LineClient c;
    if (served <= 0) {
      wrong = "would not start: " + DaemonOutput(image_home);
    } else if (!c.Connect(served)) {
      wrong = "no connection";
    } else {
      std::string last = "dynamic!w!k" + std::to_string(kChanges - 1);
      std::string got = c.Request("get " + last, kAnswerMs);
      std::string head = c.Request("watch - - dynamic!w 0", kAnswerMs);
      *kept = head == "1 0 0";
      if (got != "1  text " + Value(kChanges - 1)) {
        wrong = last + ": " + got.substr(0, 40);
      } else if (*kept) {
        for (const std::string& want : Resumed()) {
          std::string line = c.ReadLine(kAnswerMs);
          if (line != want) {
            wrong = "resumed: " + line.substr(0, 40) + " for " + want.substr(0, 40);
            break;
          }
        }
      } else if (head != "7") {
        wrong = "resume answered " + head;
      }
    }
    c.Close();
    StopDaemon(pid);
    return wrong;
  }
};

TEST_F(PowerLossAtStopTest, AStopLeavesTheWholeHistoryOrNone) {
  // A registry settled by a clean stop, without a history of its own.
  ASSERT_TRUE(Start({"-p"}));
  ASSERT_TRUE(Stop());
  ASSERT_EQ(0, unlink((home + "/etc/reg.history").c_str()));
  for (const char* name : {"reg.data", "reg.info"})
    settled[name] = ReadFile(home + "/etc/" + name);

  std::string listed_home = SettledHome(), listed_record = Scratch();
  int status = Run(listed_home, listed_record, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DaemonOutput(listed_home);
  ASSERT_FALSE(ReadFile(listed_home + "/etc/reg.history").empty());
  powerloss::Record listed;
  std::string error;
  ASSERT_TRUE(listed.Load(listed_record, &error)) << error;
  ASSERT_TRUE(listed.Problems().empty()) << listed.Problems().front();
  const std::vector<Event>& events = listed.Events();
  // The stop's work: from its snapshot's first event on. Every event of
  // the history's file, and a few of the snapshot's.
  long first = 0;
  for (const Event& e : events)
    if (first == 0 && e.path == "reg.data.new") first = e.index;
  ASSERT_GT(first, 0) << "no snapshot at the stop";
  std::vector<long> points;
  long n = static_cast<long>(events.size());
  for (long i = first; i <= n; i++) {
    const Event& e = events[i - 1];
    bool history = e.path.compare(0, 11, "reg.history") == 0 ||
                   e.target.compare(0, 11, "reg.history") == 0;
    if (history || (i - first) % 8 == 0 || i > n - 3) points.push_back(i);
  }

  size_t built = 0, kept_images = 0;
  std::string report;
  for (long point : points) {
    std::string where = "event " + std::to_string(point) + " (before " +
                        Describe(events[point - 1]) + ")";
    SCOPED_TRACE(where);
    std::string run_home = SettledHome(), record_dir = Scratch();
    status = Run(run_home, record_dir, point);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the power did not fail: status " << status << "\n" << DaemonOutput(run_home);
    powerloss::Record record;
    ASSERT_TRUE(record.Load(record_dir, &error)) << error;
    for (const powerloss::Variant& v :
         powerloss::SpreadVariants(record, kImagesPerPoint, static_cast<unsigned>(point))) {
      std::string image_home = Scratch();
      ASSERT_TRUE(record.BuildImage(v, image_home + "/etc", &error)) << error;
      built++;
      bool kept = false;
      std::string wrong = Check(image_home, &kept);
      kept_images += kept;
      if (!wrong.empty()) report += "  " + where + ", image " + v.Name() + ": " + wrong + "\n";
      RemoveTree(image_home);
    }
    RemoveTree(run_home);
    RemoveTree(record_dir);
  }
  std::cout << built << " images at " << points.size() << " points of the stop's "
            << n - first + 1 << " events; " << kept_images << " kept the history\n";
  EXPECT_EQ("", report);
  // A power loss right after the stop: every disk it could leave holds
  // the whole history, since the stop flushed it before it ended.
  for (const powerloss::Variant& v : powerloss::SpreadVariants(listed, kImagesPerPoint, 1)) {
    std::string image_home = Scratch();
    ASSERT_TRUE(listed.BuildImage(v, image_home + "/etc", &error)) << error;
    bool kept = false;
    EXPECT_EQ("", Check(image_home, &kept)) << v.Name();
    EXPECT_TRUE(kept) << "after the stop, image " << v.Name();
    RemoveTree(image_home);
  }
}

}  // namespace
}  // namespace norvtest
