// What a start does with the files it finds: a journal damaged in the
// middle, zeros in front of it, another registry's journal, a journal
// without its database, a journal of no bytes, and a database holding a
// record under the empty key. A start never destroys evidence: where it
// cannot go on without losing acknowledged changes it refuses, names the
// file and says what to do, and leaves every byte as it was.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ntypes/dbm.h"
#include "tests/support/daemon.h"
#include "tests/support/daemon_fixture.h"

namespace norvtest {
namespace {

uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--)
    v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Where each batch of a segment begins (after its 32-byte header).
std::vector<size_t> Batches(const std::string& segment) {
  std::vector<size_t> starts;
  for (size_t at = 32; at + 20 <= segment.size();
       at += 20 + Get32(segment, at + 4))
    starts.push_back(at);
  return starts;
}

class StartFilesTest : public DaemonTest {
 protected:
  std::string Etc(const std::string& file) { return home + "/etc/" + file; }

  // The newest journal segment.
  std::string Segment() {
    std::string newest;
    int highest = 0;
    DIR* dir = opendir((home + "/etc").c_str());
    while (struct dirent* entry = dir ? readdir(dir) : nullptr) {
      if (strncmp(entry->d_name, "reg.journal.", 12) != 0) continue;
      int n = atoi(entry->d_name + 12);
      if (n > highest) {
        highest = n;
        newest = Etc(entry->d_name);
      }
    }
    if (dir) closedir(dir);
    return newest;
  }

  // Three changes, one batch each, left in the journal by a kill.
  void ThreeBatchesThenKill() {
    ASSERT_TRUE(Start({"-p"}));
    for (const char* key : {"dynamic!one", "dynamic!two", "dynamic!three"})
      ASSERT_EQ("1", Send(std::string("add - - text ") + key + " " + B64(key)));
    kill(pid, SIGKILL);
    int status;
    ASSERT_TRUE(WaitForExit(pid, 20000, &status));
    pid = -1;
    client.Close();
  }

  // A start that must refuse: exit status 1, and what it said.
  std::string Refused(const std::vector<std::string>& args = {"-g", "-p"}) {
    DaemonOptions options;
    options.args = args;
    RunResult run = RunDaemon(home, options);
    EXPECT_TRUE(run.ended);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1)
        << run.status << "\n" << run.out << run.err;
    return run.err;
  }

  std::string Get(const std::string& key) { return Send("get " + key); }
};

TEST_F(StartFilesTest, DamageInTheMiddleOfTheJournalIsRefusedUntilTheLossIsAccepted) {
  ThreeBatchesThenKill();
  std::string segment = Segment();
  std::string bytes = ReadFile(segment);
  std::vector<size_t> batches = Batches(bytes);
  ASSERT_GE(batches.size(), 3u);
  // A byte of the change in the last batch but one: "two".
  size_t second = batches[batches.size() - 2];
  std::string damaged = bytes;
  damaged[second + 25] ^= 0x20;
  ASSERT_TRUE(WriteFile(segment, damaged, 0600));

  std::string said = Refused();
  EXPECT_NE(std::string::npos,
            said.find("The change journal " + segment + " is damaged at byte " +
                      std::to_string(second) +
                      ", and valid changes follow at byte " +
                      std::to_string(batches.back())))
      << said;
  EXPECT_NE(std::string::npos, said.find("--accept-journal-loss")) << said;
  EXPECT_EQ(damaged, ReadFile(segment)) << "every byte is kept";

  // The administrator accepts the loss: the changes before the damage.
  ASSERT_TRUE(Start({"-p", "--accept-journal-loss"}));
  EXPECT_EQ("1  text " + B64("dynamic!one"), Get("dynamic!one"));
  EXPECT_EQ("2", Get("dynamic!two"));
  EXPECT_EQ("2", Get("dynamic!three"));
  std::string err = ReadFile(home + "/registryd.err");
  size_t copy = err.find("the file as it was is ");
  ASSERT_NE(std::string::npos, copy) << err;
  std::string kept = err.substr(copy + 22, err.find('\n', copy) - copy - 22);
  EXPECT_EQ(damaged, ReadFile(kept));
  ASSERT_TRUE(Stop());
  ASSERT_TRUE(Start({"-p"}));
  EXPECT_EQ("1  text " + B64("dynamic!one"), Get("dynamic!one"));
}

// Each of these is refused with the file named, and leaves it as it was.
TEST_F(StartFilesTest, JournalsThatCannotBeAppliedAreRefusedByName) {
  ThreeBatchesThenKill();
  const std::string segment = Segment();
  const std::string bytes = ReadFile(segment);
  const std::string data = ReadFile(Etc("reg.data"));

  // Zeros in front of the journal of an older release.
  std::string older = std::string(512, '\0') + bytes.substr(32);
  ASSERT_TRUE(WriteFile(Etc("reg.journal"), older, 0600));
  std::string said = Refused();
  EXPECT_NE(std::string::npos,
            said.find("The change journal " + Etc("reg.journal") +
                      " is damaged at byte 0, and valid changes follow at "
                      "byte 512"))
      << said;
  EXPECT_EQ(older, ReadFile(Etc("reg.journal")));
  unlink(Etc("reg.journal").c_str());

  // A segment of another registry, as copied from another installation.
  std::string other_home = MakeScratchHome();
  ASSERT_FALSE(other_home.empty());
  {
    std::string mine = home;
    home = other_home;
    ThreeBatchesThenKill();
    std::string theirs = Segment();
    home = mine;
    ASSERT_TRUE(WriteFile(Etc("reg.journal.9"), ReadFile(theirs), 0600));
  }
  RemoveTree(other_home);
  said = Refused();
  EXPECT_NE(std::string::npos,
            said.find("The change journal " + Etc("reg.journal.9") +
                      " belongs to another registry"))
      << said;
  unlink(Etc("reg.journal.9").c_str());

  // A journal without its database.
  unlink(Etc("reg.data").c_str());
  said = Refused();
  EXPECT_NE(std::string::npos,
            said.find("The change journal " + segment +
                      " holds changes of the registry database " +
                      Etc("reg.data") + ", which is not there"))
      << said;
  EXPECT_EQ(bytes, ReadFile(segment));
  EXPECT_EQ("", ReadFile(Etc("reg.data"))) << "no new registry was seeded";

  // With its database back, everything is there.
  ASSERT_TRUE(WriteFile(Etc("reg.data"), data, 0600));
  ASSERT_TRUE(Start({"-p"}));
  EXPECT_EQ("1  text " + B64("dynamic!three"), Get("dynamic!three"));
}

// A torn last write is dropped by the start that finds it, and cut off its
// segment: the changes of later runs in later segments are no damage behind
// it.
TEST_F(StartFilesTest, ATornLastWriteIsDroppedOnceAndLaterRunsFollowIt) {
  ThreeBatchesThenKill();
  std::string segment = Segment();
  std::string whole = ReadFile(segment);
  std::vector<size_t> batches = Batches(whole);
  std::string torn = whole + whole.substr(batches.back(), 11);
  ASSERT_TRUE(WriteFile(segment, torn, 0600));
  ASSERT_TRUE(Start({"-p"}));
  EXPECT_NE(std::string::npos,
            ReadFile(home + "/registryd.err")
                .find(segment + ": dropped a torn last write of 11 bytes"));
  EXPECT_EQ(whole, ReadFile(segment)) << "cut off its segment";
  ASSERT_EQ("1", Send("add - - text dynamic!four " + B64("four")));
  kill(pid, SIGKILL);
  int status;
  ASSERT_TRUE(WaitForExit(pid, 20000, &status));
  pid = -1;
  client.Close();
  ASSERT_TRUE(Start({"-p"}));
  EXPECT_EQ("1  text " + B64("dynamic!three"), Get("dynamic!three"));
  EXPECT_EQ("1  text " + B64("four"), Get("dynamic!four"));
}

TEST_F(StartFilesTest, AJournalOfNoBytesHoldsNothing) {
  ASSERT_TRUE(Start({"-p"}));
  ASSERT_EQ("1", Send("add - - text dynamic!k " + B64("v")));
  ASSERT_TRUE(Stop());
  ASSERT_TRUE(WriteFile(Etc("reg.journal"), "", 0600));
  ASSERT_TRUE(WriteFile(Etc("reg.journal.40"), "", 0600));
  ASSERT_TRUE(Start({"-p"}));
  EXPECT_EQ("1  text " + B64("v"), Get("dynamic!k"));
  ASSERT_TRUE(Stop());
  EXPECT_EQ(std::string::npos,
            ReadFile(home + "/registryd.err").find("journal"))
      << ReadFile(home + "/registryd.err");
}

// The value of one line of `stats`, or -1.
long StatsValue(const std::string& stats, const std::string& name) {
  size_t at = stats.find("\n" + name + " ");
  return at == std::string::npos ? -1 : atol(stats.c_str() + at + name.size() + 2);
}

// A snapshot in the background, asked for or due by the journal's size,
// replaces the database with one that holds every change made before it
// began, while the daemon goes on answering.
TEST_F(StartFilesTest, SnapshotsInTheBackgroundReplaceTheDatabase) {
  ASSERT_TRUE(Start({"-p"}));
  for (int i = 0; i < 500; i++)
    ASSERT_EQ("1", Send("add - - text dynamic!k" + std::to_string(i) + " " +
                        B64("value " + std::to_string(i))));
  auto snapshots_reach = [&](long n) {
    std::string stats;
    for (long long until = NowMs() + 60000; NowMs() < until; SleepMs(50)) {
      stats = client.RequestBody("stats", 20000);
      if (StatsValue(stats, "snapshots") >= n &&
          StatsValue(stats, "snapshot_running") == 0)
        break;
    }
    EXPECT_EQ(0, StatsValue(stats, "snapshot_failures")) << stats;
    return StatsValue(stats, "snapshots") >= n;
  };
  ASSERT_EQ(0, kill(pid, SIGUSR2));
  ASSERT_TRUE(snapshots_reach(1));
  {
    DBM db;
    String record;
    ASSERT_EQ(0, db.Open(String(Etc("reg.data").c_str()), DBM::ReadOnly, 0));
    EXPECT_EQ(0, db.Lookup(ConstString("dynamic!k499"), record))
        << "the database alone holds what came before the snapshot";
  }
  // About 9 MB of journal: past the 8 MB at which a snapshot is due.
  std::string big = B64(std::string(450000, 'b'));
  for (int i = 0; i < 20; i++)
    ASSERT_EQ("1", Send("add - - text dynamic!big" + std::to_string(i) + " " +
                        big));
  ASSERT_TRUE(snapshots_reach(2));
  EXPECT_EQ("1  text " + B64("value 7"), Get("dynamic!k7"));
  ASSERT_TRUE(Stop());
}

// A record under the empty key (GDBM's recovery copies one out of zeroed
// slots) used to end the load: every record after it was left out, the
// admission list perhaps among them.
TEST_F(StartFilesTest, ARecordUnderTheEmptyKeyIsSkippedAndCounted) {
  ASSERT_TRUE(Start({"-p"}));
  ASSERT_TRUE(Stop());
  {
    GDBM_FILE raw = gdbm_open(Etc("reg.data").c_str(), 0, GDBM_WRITER, 0600,
                              nullptr);
    ASSERT_NE(nullptr, raw);
    static char nothing[1];
    datum empty = {nothing, 0};
    datum branch = {const_cast<char*>("+ = "), 4};
    ASSERT_EQ(0, gdbm_store(raw, empty, branch, GDBM_REPLACE));
    for (int i = 0; i < 300; i++) {
      std::string key = "dynamic!k" + std::to_string(i);
      datum k = {const_cast<char*>(key.data()), static_cast<int>(key.size())};
      ASSERT_EQ(0, gdbm_store(raw, k, branch, GDBM_REPLACE));
    }
    std::string allow = "conf!reg!allow!IP";
    std::string value = "- = 1 " + B64("127.");
    datum k = {const_cast<char*>(allow.data()), static_cast<int>(allow.size())};
    datum v = {const_cast<char*>(value.data()), static_cast<int>(value.size())};
    ASSERT_EQ(0, gdbm_store(raw, k, v, GDBM_REPLACE));
    gdbm_close(raw);
  }
  ASSERT_TRUE(Start({"-p"}));
  std::string listing = client.RequestBody("list dynamic", 20000);
  EXPECT_EQ(0u, listing.find("1 300\n")) << listing.substr(0, 40);
  EXPECT_EQ("1  text " + B64("127."), Get("conf!reg!allow!IP"));
  std::string err = ReadFile(home + "/registryd.err");
  EXPECT_NE(std::string::npos,
            err.find("1 records cannot be keys of the tree and were left out: "
                     "0 of an unknown type, which stay in the database, and 1 "
                     "under an empty or malformed key"))
      << err;
}

}  // namespace
}  // namespace norvtest
