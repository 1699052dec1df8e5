// A "1" promises that the change survives any kill. These tests kill the
// daemon at every write, flush and truncation that a change makes to its
// database and its change journal, one point per run, with strace's fault
// injection, and check after a restart that the registry holds either the
// state before the change or the state after it, never a mixture, and the
// state after it whenever the change was acknowledged. The kill points
// include the snapshot of a clean stop, a snapshot in the background and
// the rebuild of a damaged database, each at its writes and its renames.

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/records.h"

namespace norvtest {
namespace {

typedef std::map<std::string, std::string> RecordMap;

bool HaveStrace() { return system("strace -V >/dev/null 2>&1") == 0; }

// The pid tracing `pid`, from /proc, or 0.
int TracerOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 10, "TracerPid:") == 0) return atoi(line.c_str() + 10);
  return 0;
}

// The system calls that change the database or the journal on disk: the
// journal's appends (writev) and its segments' headers (write), GDBM's
// writes of a snapshot (pwrite64), the flushes and the renames that put
// files in place. (Links put only the first seeded database in place,
// which AKillDuringTheFirstStartLeavesNoHalfSeededRegistry covers.)
const char* const kWriteCalls[] = {"write", "pwrite64", "writev",
                                   "fdatasync", "fsync", "rename"};

// Every file of the registry that a daemon (or its snapshot's process) may
// write: the database and what replaces it, the journal's segments, a
// rebuild's copy, a seed.
std::vector<std::string> RegistryFiles(const std::string& home) {
  std::string etc = home + "/etc/";
  std::vector<std::string> files = {etc + "reg.data", etc + "reg.journal",
                                    etc + "reg.rebuild/reg.data",
                                    etc + "reg.data.seed"};
  for (int n = 1; n <= 40; n++)
    files.push_back(etc + "reg.journal." + std::to_string(n));
  files.push_back(etc + "reg.data.new");
  return files;
}

// strace attached to a running daemon: it kills the daemon with SIGKILL on
// entering the nth call of this name on its database or journal (strace
// counts each call name on its own).
class KillAt {
 public:
  KillAt(pid_t daemon, const std::string& home, const std::string& calls,
         int n) {
    std::vector<std::string> args = {"strace", "-qq", "-f", "-o", "/dev/null",
                                     "-p", std::to_string(daemon)};
    for (const std::string& file : RegistryFiles(home)) {
      args.push_back("-P");
      args.push_back(file);
    }
    for (const std::string& more : std::vector<std::string>{
             "-e", "trace=" + calls, "-e",
             "inject=" + calls + ":signal=SIGKILL:when=" + std::to_string(n)})
      args.push_back(more);
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp("strace", argv.data());
      _exit(127);
    }
    // The daemon's calls count only once strace holds it.
    for (int waited = 0; pid > 0 && waited < 20000; waited += 10) {
      if (TracerOf(daemon) == pid) {
        attached = true;
        break;
      }
      SleepMs(10);
    }
  }
  ~KillAt() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
  }
  bool attached = false;

 private:
  pid_t pid = -1;
};

struct Change {
  const char* name;
  std::vector<std::string> setup;  // requests that build the registry
  std::string change;              // the one request whose writes are cut
  bool snapshot = false;           // then a snapshot in the background
};

class KillPointTest : public DaemonTest {
 protected:
  std::string Etc(const char* file) { return home + "/etc/" + file; }

  void Save(const char* file, std::string& into) { into = ReadFile(Etc(file)); }
  // No journal, no leftover of a snapshot: as a clean stop leaves it.
  void ClearJournal() {
    for (const std::string& file : RegistryFiles(home))
      if (file != Etc("reg.data")) unlink(file.c_str());
  }
  void Restore(const char* file, const std::string& contents) {
    unlink(Etc(file).c_str());
    if (!contents.empty()) {
      ASSERT_TRUE(WriteFile(Etc(file), contents, 0600));
    }
  }

  // Starts registryd -g -p under strace with these arguments before the
  // program, which kill it at the call they name. Answers whether it was
  // killed; when it got through to serving instead, it is stopped.
  bool KilledOnTheWayUp(const std::vector<std::string>& strace_args) {
    DaemonOptions traced;
    traced.program = "/usr/bin/strace";
    traced.env = {"ASAN_OPTIONS=detect_leaks=0"};
    traced.args = strace_args;
    for (const char* more : {"-g", "-p"}) traced.args.push_back(more);
    traced.args.insert(traced.args.end() - 2, RegistrydPath());
    // A daemon killed before this one leaves its pid file behind; read as
    // this one's, it would say the start got through while strace has not
    // even begun it (seen on a loaded machine: no kill in a whole loop).
    unlink(Etc("reg.pid").c_str());
    pid_t tracer = StartDaemon(home, traced);
    EXPECT_GT(tracer, 0);
    int status = 0;
    long long deadline = NowMs() + 60000;
    bool ended = false;
    while (!(ended = WaitForExit(tracer, 100, &status)) &&
           ReadPidFile(home) <= 0 && NowMs() < deadline) {
    }
    if (ended) return true;
    pid_t served = ReadPidFile(home);
    EXPECT_GT(served, 0) << DaemonOutput(home);
    kill(served, SIGTERM);
    EXPECT_TRUE(WaitForExit(tracer, 30000, &status));
    return false;
  }

  // What a daemon started on the registry as it is holds, once it has
  // stopped cleanly.
  RecordMap Settled() {
    RecordMap none;
    ::testing::AssertionResult started = Start({"-p"});
    if (!started) {
      ADD_FAILURE() << "no restart: " << started.message();
      return none;
    }
    ::testing::AssertionResult stopped = Stop();
    if (!stopped) {
      ADD_FAILURE() << "no clean stop: " << stopped.message() << "\n"
                    << DaemonOutput(home);
      return none;
    }
    return Records(Etc("reg.data"));
  }

  // One run of the change with the daemon killed at the nth call named
  // `call`, from the registry the setup left; then the check.
  void KillOnce(const Change& c, const std::string& data,
                const std::string& journal, const RecordMap& before,
                const RecordMap& after, const char* call, int n, bool* killed) {
    Restore("reg.data", data);
    ClearJournal();
    Restore("reg.journal", journal);
    // The leak checker cannot run in a traced process.
    DaemonOptions traced;
    traced.env = {"ASAN_OPTIONS=detect_leaks=0"};
    ASSERT_TRUE(Start({"-p"}, traced));
    bool acknowledged = false;
    {
      KillAt killer(pid, home, call, n);
      ASSERT_TRUE(killer.attached);
      acknowledged = client.Request(c.change, 20000) == "1";
      // A snapshot in the background, then the clean stop's own: their
      // calls are kill points too.
      if (c.snapshot) {
        kill(pid, SIGUSR2);
        client.Request("get - - dynamic", 20000);
        SleepMs(300);
      }
      kill(pid, SIGTERM);
      int status = 0;
      ASSERT_TRUE(WaitForExit(pid, 30000, &status));
      pid = -1;
      client.Close();
      *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      if (!*killed) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << "\n" << DaemonOutput(home);
      }
    }
    RecordMap now = Settled();
    if (acknowledged) {
      EXPECT_EQ(after, now) << "an acknowledged change was lost";
    } else {
      EXPECT_TRUE(now == before || now == after)
          << "the registry holds neither the state before nor after";
    }
    if (!*killed) {
      EXPECT_TRUE(acknowledged);
    }
  }

  void Run(const Change& c) {
    SCOPED_TRACE(c.name);
    Restore("reg.data", "");
    ClearJournal();
    ASSERT_TRUE(Start({"-p"}));
    for (const std::string& r : c.setup) ASSERT_EQ("1", Send(r)) << r;
    ASSERT_TRUE(Stop());
    std::string data, journal;
    Save("reg.data", data);
    Save("reg.journal", journal);
    RecordMap before = Records(Etc("reg.data"));

    ASSERT_TRUE(Start({"-p"}));
    ASSERT_EQ("1", Send(c.change));
    ASSERT_TRUE(Stop());
    RecordMap after = Records(Etc("reg.data"));
    ASSERT_NE(before, after);

    int kills = 0;
    for (const char* call : kWriteCalls) {
      for (int n = 1; n < 100; n++) {
        SCOPED_TRACE("killed at " + std::string(call) + " number " +
                     std::to_string(n));
        bool killed = false;
        KillOnce(c, data, journal, before, after, call, n, &killed);
        if (HasFailure() || !killed) break;
        kills++;
      }
      if (HasFailure()) return;
    }
    // At least the journal's write and flush, and the snapshot's writes,
    // flush and rename at the stop.
    EXPECT_GE(kills, 4);
    RecordProperty(c.name, kills);
  }
};

// The first start fills a new registry from the seed file etc/reg.dist. A
// kill at any write of that filling must not leave a registry that lacks
// part of the seed: a registry database that exists is never seeded again,
// so the next start would serve it as it was, its admission list perhaps
// among the records it lacks.
TEST_F(KillPointTest, AKillDuringTheFirstStartLeavesNoHalfSeededRegistry) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  const int keys = 3000;
  std::string seed;
  for (int i = 0; i < keys; i++)
    seed += "dynamic!s!k" + std::to_string(i) + " - = 1 dmFsdWU=\n";
  ASSERT_TRUE(WriteFile(Etc("reg.dist"), seed));
  std::string etc = home + "/etc/";
  int kills = 0;
  for (int n = 1; n < 200; n = n < 8 ? n + 1 : n * 2) {
    SCOPED_TRACE("killed at write number " + std::to_string(n));
    Restore("reg.data", "");
    ClearJournal();
    // Killed, or serving once it got through: then nothing more to cut.
    if (!KilledOnTheWayUp({"-f", "-qq", "-o", "/dev/null",
                           "-P", etc + "reg.data", "-P", etc + "reg.data.seed",
                           "-e", "trace=write,pwrite64",
                           "-e", "inject=write,pwrite64:signal=SIGKILL:when=" +
                                     std::to_string(n)}))
      break;
    kills++;
    ASSERT_TRUE(Start({"-p"}));
    EXPECT_EQ("1  text dmFsdWU=", Send("get dynamic!s!k" +
                                      std::to_string(keys - 1)));
    std::string listing = client.RequestBody("list dynamic!s", 30000);
    EXPECT_EQ(0u, listing.find("1 " + std::to_string(keys) + "\n"))
        << listing.substr(0, 40);
    ASSERT_TRUE(Stop());
    if (HasFailure()) break;
  }
  EXPECT_GE(kills, 2);
  RecordProperty("kills", kills);
}

// A snapshot writes the whole registry after many changes at once: new
// keys and a deleted branch. Killed at any of its writes or at its rename,
// the next start must hold every change and every record of before.
TEST_F(KillPointTest, AKilledCheckpointOfManyChangesLosesNothing) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  ASSERT_TRUE(Start({"-p"}));
  ASSERT_EQ("1", Send("addbr - - dynamic!old"));
  ASSERT_EQ("1", Send("addbr - - dynamic!kept"));
  for (int i = 0; i < 1500; i++) {
    std::string n = std::to_string(i);
    ASSERT_EQ("1", Send("add - - text dynamic!old!k" + n + " " +
                        std::string(40, 'A')));
    ASSERT_EQ("1", Send("add - - text dynamic!kept!k" + n + " " +
                        std::string(40, 'K')));
  }
  ASSERT_TRUE(Stop());
  std::string data;
  Save("reg.data", data);
  // The changes: a whole branch deleted, then 3 000 new keys in one import.
  std::string import = "import admin x 3001\n" "branch dynamic!new\n";
  for (int i = 0; i < 3000; i++)
    import += "add text dynamic!new!k" + std::to_string(i) + " " +
              std::string(120, 'C') + "\n";
  auto change = [&]() {
    EXPECT_EQ("1", Send("del - - dynamic!old"));
    ASSERT_TRUE(client.Send(import));
    EXPECT_EQ("1", client.ReadLine(30000));
  };
  ClearJournal();
  ASSERT_TRUE(Start({"-p"}));
  change();
  ASSERT_TRUE(Stop());
  RecordMap after = Records(Etc("reg.data"));
  ASSERT_GT(after.size(), 4500u);

  int kills = 0;
  for (int n = 1; n < 100000; n = n < 30 ? n + 1 : n + n / 3) {
    SCOPED_TRACE("killed at write number " + std::to_string(n));
    Restore("reg.data", data);
    ClearJournal();
    DaemonOptions traced;
    traced.env = {"ASAN_OPTIONS=detect_leaks=0"};
    ASSERT_TRUE(Start({"-p"}, traced));
    bool killed = false;
    {
      KillAt killer(pid, home, "write,pwrite64,rename", n);
      ASSERT_TRUE(killer.attached);
      change();
      // The clean stop's snapshot writes the whole registry anew.
      kill(pid, SIGTERM);
      int status = 0;
      ASSERT_TRUE(WaitForExit(pid, 60000, &status));
      pid = -1;
      client.Close();
      killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    if (!killed) break;
    kills++;
    EXPECT_EQ(after, Settled()) << "a change or a record was lost";
    if (HasFailure()) break;
  }
  EXPECT_GE(kills, 10);
  RecordProperty("kills", kills);
}

// A start that finds its database damaged rebuilds it into a copy, reads
// the copy, and replaces the database with a snapshot; the journal is
// removed only after that. Killed at any write, link or rename of it, the
// next start must still find a database and the journal, and hold every
// record and every acknowledged change.
TEST_F(KillPointTest, AKilledRebuildLosesNothing) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  ASSERT_TRUE(Start({"-p"}));
  for (int i = 0; i < 300; i++)
    ASSERT_EQ("1", Send("add - - text dynamic!k" + std::to_string(i) + " " +
                        B64(std::string(60, 'v'))));
  ASSERT_TRUE(Stop());
  ASSERT_TRUE(Start({"-p"}));
  ASSERT_EQ("1", Send("add - - text dynamic!late " + B64("journal")));
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_TRUE(WaitForExit(pid, 20000, &status));
  pid = -1;
  client.Close();
  RecordMap before = Records(Etc("reg.data"));
  ASSERT_EQ(1u, before.count("dynamic!late"));
  // Bytes past what GDBM's header accounts for, as a write cut short
  // leaves them.
  std::string damaged = ReadFile(Etc("reg.data")) + std::string(5000, 'x');
  std::vector<std::pair<std::string, std::string>> journal;
  for (const std::string& file : RegistryFiles(home))
    if (file.find("reg.journal") != std::string::npos &&
        access(file.c_str(), F_OK) == 0)
      journal.emplace_back(file, ReadFile(file));
  ASSERT_FALSE(journal.empty());

  int kills = 0;
  for (int n = 1; n < 100000; n = n < 30 ? n + 1 : n + n / 3) {
    SCOPED_TRACE("killed at call number " + std::to_string(n));
    ClearJournal();
    ASSERT_TRUE(WriteFile(Etc("reg.data"), damaged, 0600));
    for (const auto& f : journal) ASSERT_TRUE(WriteFile(f.first, f.second, 0600));
    if (!KilledOnTheWayUp({"-f", "-qq", "-o", "/dev/null",
                           "-e", "trace=write,pwrite64,rename,link",
                           "-e", "inject=write,pwrite64,rename,link:"
                                 "signal=SIGKILL:when=" + std::to_string(n)}))
      break;
    kills++;
    RecordMap now = Settled();
    for (const auto& r : before) {
      if (r.first == "conf!paths!norvhome") continue;
      EXPECT_EQ(r.second, now[r.first]) << r.first;
    }
    if (HasFailure()) break;
  }
  EXPECT_GE(kills, 10);
  RecordProperty("kills", kills);
}

TEST_F(KillPointTest, EveryKindOfChangeIsWholeAtEveryKillPoint) {
  if (!HaveStrace()) GTEST_SKIP() << "strace is not installed";
  std::string long_value(200, 'L'), short_value(20, 's');
  std::vector<std::string> family = {
      "addbr - - dynamic!b",
      "addbr - - dynamic!b!c",
      "add - - text dynamic!b!x " + B64("x value"),
      "add - - integer dynamic!b!c!n " + B64("42"),
      "add - - binary dynamic!b!c!bin " + B64(std::string("\0\n\1", 3)),
      "add - - text dynamic!sibling " + B64("untouched"),
  };
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = family;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Change changes[] = {
      {"a value that shrinks",
       with({"add - - text dynamic!v " + B64(long_value)}),
       "set - - dynamic!v " + B64(short_value)},
      {"a value that grows",
       with({"add - - text dynamic!v " + B64(short_value)}),
       "set - - dynamic!v " + B64(long_value)},
      {"an added value", family,
       "add - - text dynamic!new " + B64("fresh")},
      {"a renamed branch", family, "rename - - dynamic!b moved"},
      {"a deleted branch", family, "del - - dynamic!b"},
      {"an access list", family, "setaccess admin x dynamic!b ops web"},
      {"a deleted branch, then a snapshot in the background", family,
       "del - - dynamic!b", true},
  };
  for (const Change& c : changes) {
    Run(c);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace norvtest
