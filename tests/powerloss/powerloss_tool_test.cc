// The power-loss tool itself, on a small program whose every file operation
// the test chooses (powerloss_probe): what the disks it builds may and may
// not lose, and that it refuses what it cannot follow.

#include <dirent.h>
#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "tests/powerloss/powerloss.h"
#include "tests/support/daemon.h"

namespace norvtest {
namespace {

using powerloss::DirChoice;
using powerloss::PageChoice;
using powerloss::Record;
using powerloss::Variant;

typedef std::map<std::string, std::string> Files;

const Variant kNothingKept = {{PageChoice::none}, {DirChoice::all_undone}};
const Variant kEverythingKept = {{PageChoice::all}, {DirChoice::none_undone}};

Variant Pages(PageChoice::Kind kind, double fraction = 0, unsigned seed = 0) {
  return {{kind, fraction, seed}, {DirChoice::none_undone}};
}

Variant Dir(DirChoice::Kind kind, double fraction = 0) {
  return {{PageChoice::all}, {kind, fraction}};
}

class PowerLossTool : public ::testing::Test {
 protected:
  void SetUp() override {
    root = MakeScratchHome();
    ASSERT_FALSE(root.empty());
    watched = root + "/etc";
  }
  void TearDown() override {
    StopDaemon(pid);
    RemoveTree(root);
  }

  // Runs the probe under the library on the watched directory, power
  // failing at event `stop` (0: never), into a record of its own; the wait
  // status.
  int Run(const std::vector<std::string>& commands, long stop = 0) {
    record_dir = root + "/record" + std::to_string(++runs);
    if (mkdir(record_dir.c_str(), 0700) != 0) return -1;
    DaemonOptions options;
    options.program = NORV_POWERLOSS_PROBE;
    options.args = {watched};
    options.args.insert(options.args.end(), commands.begin(), commands.end());
    options.env = powerloss::RunEnvironment(watched, record_dir, stop);
    pid = StartDaemon(root, options);
    int status = -1;
    if (!WaitForExit(pid, 30000, &status)) return -1;
    pid = -1;
    return status;
  }

  ::testing::AssertionResult Load(Record* record) {
    std::string error;
    if (!record->Load(record_dir, &error))
      return ::testing::AssertionFailure() << error;
    return ::testing::AssertionSuccess();
  }

  // The files of one image of the last run's record.
  Files Image(const Record& record, const Variant& variant) {
    std::string out = root + "/image" + std::to_string(++images);
    mkdir(out.c_str(), 0700);
    std::string error;
    EXPECT_TRUE(record.BuildImage(variant, out, &error))
        << variant.Name() << ": " << error;
    Files files;
    if (DIR* d = opendir(out.c_str())) {
      while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') files[e->d_name] = ReadFile(out + "/" + e->d_name);
      closedir(d);
    }
    return files;
  }

  std::string root, watched, record_dir;
  int runs = 0, images = 0;
  pid_t pid = -1;
};

TEST_F(PowerLossTool, AFlushedWriteIsKeptAndAnUnflushedOneMayBeLost) {
  static const struct {
    const char* name;
    std::vector<std::string> commands;
    const char* nothing_kept;     // the file "a" when no later page reached
    const char* everything_kept;  // the disk, and when every page did
  } cases[] = {
      {"unflushed write", {"put", "a", "0", "new"}, "old", "new"},
      {"flushed write", {"put", "a", "0", "new", "flush", "a"}, "new", "new"},
      {"write after a flush",
       {"put", "a", "0", "mid", "flush", "a", "put", "a", "0", "new"},
       "mid",
       "new"},
      {"unflushed cut", {"truncate", "a", "0"}, "old", ""},
      {"flushed cut", {"truncate", "a", "0", "flush", "a"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(watched + "/a", "old", 0600));
    ASSERT_EQ(0, Run(c.commands));
    Record record;
    ASSERT_TRUE(Load(&record));
    EXPECT_EQ(c.nothing_kept, Image(record, kNothingKept)["a"]);
    EXPECT_EQ(c.everything_kept, Image(record, kEverythingKept)["a"]);
    EXPECT_EQ(c.everything_kept, ReadFile(watched + "/a"));
  }
}

// A new file put in place of an old one by a rename: until the directory
// is flushed, the rename, and the new file's making, may be undone.
TEST_F(PowerLossTool, ARenameIsKeptOnlyOnceTheDirectoryIsFlushed) {
  const std::vector<std::string> replace = {"put",    "b", "0", "new",
                                            "flush",  "b", "rename", "b",
                                            "a"};
  static const struct {
    bool dirflush;
    Variant variant;
    const char* a;
    const char* b;  // "" for missing
  } cases[] = {
      {false, Dir(DirChoice::all_undone), "old", ""},
      {false, Dir(DirChoice::prefix, 0.5), "old", "new"},  // made, not moved
      {false, Dir(DirChoice::none_undone), "new", ""},
      {true, Dir(DirChoice::all_undone), "new", ""},
      {true, Dir(DirChoice::none_undone), "new", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant.Name() + (c.dirflush ? " after dirflush" : ""));
    RemoveTree(watched);
    mkdir(watched.c_str(), 0755);
    ASSERT_TRUE(WriteFile(watched + "/a", "old", 0600));
    std::vector<std::string> commands = replace;
    if (c.dirflush) commands.push_back("dirflush");
    ASSERT_EQ(0, Run(commands));
    Record record;
    ASSERT_TRUE(Load(&record));
    EXPECT_EQ(c.dirflush ? 0u : 2u, record.PendingDirectoryChanges());
    Files image = Image(record, c.variant);
    EXPECT_EQ(c.a, image["a"]);
    EXPECT_EQ(c.b, image.count("b") ? image["b"] : "");
  }
}

// One write of three pages over a file of one: each page reaches the disk
// or not on its own, and a page past the durable end brings the size up.
TEST_F(PowerLossTool, PagesWrittenSinceAFlushArePickedOneByOne) {
  const std::string o(4096, 'o'), n(4096, 'n');
  ASSERT_TRUE(WriteFile(watched + "/a", o, 0600));
  ASSERT_EQ(0, Run({"fill", "a", "3", "n"}));
  Record record;
  ASSERT_TRUE(Load(&record));
  EXPECT_EQ(3u, record.PendingPages());
  static const struct {
    Variant variant;
    const char* pages;  // one letter per page of the image
  } cases[] = {
      {Pages(PageChoice::none), "o"},
      {Pages(PageChoice::prefix, 1.0 / 3), "n"},
      {Pages(PageChoice::prefix, 2.0 / 3), "nn"},
      {Pages(PageChoice::all_but_first), "onn"},
      {Pages(PageChoice::all), "nnn"},
  };
  for (const auto& c : cases) {
    std::string expected;
    for (const char* p = c.pages; *p; p++) expected += *p == 'o' ? o : n;
    EXPECT_TRUE(expected == Image(record, c.variant)["a"]) << c.variant.Name();
  }
  // Random halves: every page whole, old or new, and over a few seeds both.
  std::string seen;
  for (unsigned seed = 0; seed < 8; seed++) {
    std::string a = Image(record, Pages(PageChoice::random_half, 0, seed))["a"];
    ASSERT_EQ(0u, a.size() % 4096);
    for (size_t p = 0; p < a.size(); p += 4096) {
      std::string page = a.substr(p, 4096);
      ASSERT_TRUE(page == o || page == n || page == std::string(4096, 0));
      seen += page[0];
    }
  }
  EXPECT_NE(std::string::npos, seen.find('o'));
  EXPECT_NE(std::string::npos, seen.find('n'));
}

// The power fails at one event of a child process: that event and every
// later one, in the child and in its parent, never happen, and both
// processes are gone.
TEST_F(PowerLossTool, TheStopEndsEveryProcessOfTheProgramAtOneEvent) {
  const std::vector<std::string> commands = {
      "put", "p", "0", "parent", "child", "put", "c", "0", "one",
      "put", "c", "0", "two",    "end",   "put", "p", "0", "later"};
  ASSERT_EQ(0, Run(commands));
  Record listed;
  ASSERT_TRUE(Load(&listed));
  long second = 0;
  pid_t parent = listed.Events().front().pid, child = 0;
  for (const powerloss::Event& e : listed.Events()) {
    if (e.kind == "write" && e.path == "c" && child != 0) second = e.index;
    if (e.kind == "write" && e.path == "c" && child == 0) child = e.pid;
  }
  ASSERT_NE(0, child);
  ASSERT_NE(parent, child);
  ASSERT_GT(second, 0);

  RemoveTree(watched);
  mkdir(watched.c_str(), 0755);
  int status = Run(commands, second);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  Record stopped;
  ASSERT_TRUE(Load(&stopped));
  ASSERT_NE(nullptr, stopped.Stop());
  EXPECT_EQ(second, stopped.Stop()->index);
  EXPECT_EQ("c", stopped.Stop()->path);
  pid_t stopped_child = stopped.Stop()->pid;
  // Killed, the child came to this process, the subreaper: reap it. Its
  // parent waits for it at "end", and may take its end itself before its
  // own SIGKILL lands; then the child is gone already, which is as good.
  int child_status = 0;
  if (WaitForExit(stopped_child, 10000, &child_status)) {
    EXPECT_TRUE(WIFSIGNALED(child_status) &&
                WTERMSIG(child_status) == SIGKILL);
  } else {
    EXPECT_EQ(ECHILD, errno);
    EXPECT_NE(0, kill(stopped_child, 0));
  }
  ASSERT_EQ(static_cast<size_t>(second - 1), stopped.Events().size());
  for (size_t i = 0; i < stopped.Events().size(); i++) {
    EXPECT_EQ(listed.Events()[i].kind, stopped.Events()[i].kind) << i;
    EXPECT_EQ(listed.Events()[i].path, stopped.Events()[i].path) << i;
  }
  Files image = Image(stopped, kEverythingKept);
  EXPECT_EQ("parent", image["p"]);
  EXPECT_EQ("one", image["c"]);
}

TEST_F(PowerLossTool, WhatTheRecordCannotFollowIsRefused) {
  static const struct {
    const char* name;
    std::vector<std::string> commands;
    bool loads;   // Load succeeds
    bool builds;  // and images may be built
  } cases[] = {
      {"a mapping that stores nothing", {"mapread", "a"}, true, true},
      {"stores through a mapping", {"mapped", "a", "new"}, true, false},
      {"a write past the library", {"raw", "a", "new"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(watched + "/a", "old", 0600));
    ASSERT_EQ(0, Run(c.commands));
    Record record;
    std::string error;
    ASSERT_EQ(c.loads, record.Load(record_dir, &error)) << error;
    if (!c.loads) continue;
    EXPECT_EQ(c.builds, record.Problems().empty());
    std::string out = root + "/refused";
    mkdir(out.c_str(), 0700);
    EXPECT_EQ(c.builds, record.BuildImage(kNothingKept, out, &error)) << error;
  }
}

}  // namespace
}  // namespace norvtest
