#include "server/store/regdata.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>

#include "ntypes/dbm.h"
#include "server/tree/node.h"
#include "tests/support/daemon.h"
#include "tests/support/records.h"
#include "tests/support/text.h"

namespace {

using norvtest::ReadFile;
using norvtest::WriteFile;

using norvtest::Text;

// The text as a regular expression that matches it alone.
std::string AsRegex(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (strchr(".()[]{}*+?^$|\\", c)) out += '\\';
    out += c;
  }
  return out;
}

ConstString Cs(const std::string& s) {
  return ConstString(s.data(), static_cast<unsigned>(s.size()));
}

std::string B64(const std::string& raw) {
  String s(raw.c_str(), raw.size());
  s.PemEncode();
  return Text(s);
}

// A registry store on a scratch installation directory, started the way the
// daemon starts it. Each test may start it several times, as successive
// daemons would.
class RegDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = norvtest::MakeScratchHome();
    ASSERT_FALSE(home.empty());
    setenv("NORVHOME", home.c_str(), 1);
  }
  void TearDown() override {
    Stop();
    unsetenv("NORVHOME");
    norvtest::RemoveTree(home);
  }

  // Init and PostInit; returns PostInit's result and keeps its message.
  int Start() {
    Stop();
    store = new RegData;
    store->Init(4321);
    String message;
    int rc = store->PostInit(message);
    error = Text(message);
    return rc;
  }

  // Closes the database; the tree goes too, as a new process would lose it.
  void Stop() {
    if (!store) return;
    Node* root = store->registry.Root();
    delete store;
    store = nullptr;
    if (root) {
      root->FreeSubtree();
      delete root;
    }
  }

  // Every record of the registry as the next start finds it (database and
  // journal), read after the store has let it go.
  std::map<std::string, std::string> Records() {
    Stop();
    return norvtest::Records(home + "/etc/reg.data");
  }

  std::string Get(const char* key) {
    String value;
    Node::types type;
    int rc = store->registry.Root()->Get(ConstString(key), value, type);
    if (rc != 1) return "<" + std::to_string(rc) + ">";
    return std::string(type2str(type)) + " " + Text(value);
  }

  std::string Access(const char* key) {
    String names;
    if (store->registry.Root()->GetAccess(ConstString(key), names) != 1)
      return "<absent>";
    return Text(names);
  }

  // Sets a value too big for a file limited to 200000 bytes, as a full disk
  // would refuse it: the journal cannot take it. SIGXFSZ would otherwise end
  // the process.
  void GrowPastTheFileSizeLimit() {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {200000, 200000};
    setrlimit(RLIMIT_FSIZE, &limit);
    store->registry.Add(ConstString("dynamic!big"), Node::value, Node::text);
    store->registry.Set(ConstString("dynamic!big"),
                     String(std::string(300000, 'v').c_str()));
    store->WriteChanges();
  }

  // Two values that the journal takes one at a time but a snapshot,
  // limited to 300000 bytes, cannot both hold.
  void GrowDatabasePastTheFileSizeLimit() {
    // A new journal segment, whatever an earlier failure in another
    // process left in the one before.
    store->Checkpoint();
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {300000, 300000};
    setrlimit(RLIMIT_FSIZE, &limit);
    for (const char* key : {"dynamic!big1", "dynamic!big2"}) {
      store->registry.Add(ConstString(key), Node::value, Node::text);
      store->registry.Set(ConstString(key),
                       String(std::string(150000, 'v').c_str()));
      store->Checkpoint();
    }
  }

  std::string home;
  RegData* store = nullptr;
  std::string error;
};

TEST_F(RegDataTest, FirstStartCreatesRequiredKeysAndConnectionFile) {
  ASSERT_EQ(0, Start());
  EXPECT_EQ("text " + home, Get("conf!paths!norvhome"));
  EXPECT_EQ("host=127.0.0.1\nport=4321\n", ReadFile(home + "/etc/reg.info"));
  EXPECT_EQ("host=127.0.0.1\nport=4321\n", ReadFile(home + "/reg.info"));
  std::map<std::string, std::string> expected = {
      {"dynamic", "+ = "},
      {"conf", "+ = "},
      {"conf!reg", "+ = "},
      {"conf!paths", "+ = "},
      {"conf!paths!norvhome", "- = 1 " + B64(home)},
  };
  EXPECT_EQ(expected, Records());
}

int Mode(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// Under the service's umask 077 the public file is readable by every user
// all the same; its copy in etc/ follows the umask like every file there.
TEST_F(RegDataTest, ConnectionFileIsPublicBesideTheMarkerAndCopiedIntoEtc) {
  const std::string text = "host=127.0.0.1\nport=4321\n";
  const InstallDir dir(Cs(home));
  mode_t saved = umask(077);
  int rc = RegData::CreateConfigFile(dir, LOCALHOST, 4321);
  umask(saved);
  EXPECT_EQ(0, rc);
  EXPECT_EQ(text, ReadFile(home + "/reg.info"));
  EXPECT_EQ(0644, Mode(home + "/reg.info"));
  EXPECT_EQ(text, ReadFile(home + "/etc/reg.info"));
  EXPECT_EQ(0600, Mode(home + "/etc/reg.info"));
  EXPECT_EQ(-1, Mode(home + "/reg.info.tmp"));

  // A directory in the public file's place takes no rename: the daemon
  // still has the copy in etc/, and the staged file goes.
  ASSERT_EQ(0, unlink((home + "/reg.info").c_str()));
  ASSERT_EQ(0, mkdir((home + "/reg.info").c_str(), 0755));
  ASSERT_TRUE(WriteFile(home + "/reg.info/x", ""));
  EXPECT_EQ(1, RegData::CreateConfigFile(dir, LOCALHOST, 4322));
  EXPECT_EQ("host=127.0.0.1\nport=4322\n", ReadFile(home + "/etc/reg.info"));
  EXPECT_EQ(-1, Mode(home + "/reg.info.tmp"));

  // Without etc/ there is nothing to start on, and the public file is not
  // touched before the private one is written.
  norvtest::RemoveTree(home + "/reg.info");
  norvtest::RemoveTree(home + "/etc");
  EXPECT_EQ(-1, RegData::CreateConfigFile(dir, LOCALHOST, 4323));
  EXPECT_EQ(-1, Mode(home + "/reg.info"));
}

TEST_F(RegDataTest, LoadBuildsTheTreeFromRecordsInAnyOrder) {
  // A value deep down without records for its ancestors, an access list on a
  // branch whose record comes after its child's, a blank line, and a value
  // of a type this registry does not know (left out of the tree).
  ASSERT_TRUE(WriteFile(home + "/etc/reg.dist",
                        "a!b!c - = 0 " + B64("42") + "\n"
                        "\n"
                        "x!y - " + B64("ops") + " 1 " + B64("v") + "\n"
                        "x + " + B64("root") + " \n"
                        "odd - = 9 " + B64("?") + "\n"
                        "e - = 2 \n"));
  ASSERT_EQ(0, Start());
  EXPECT_EQ("integer 42", Get("a!b!c"));
  EXPECT_EQ("<3>", Get("a!b"));
  EXPECT_EQ("", Access("a"));
  EXPECT_EQ("", Access("a!b"));
  EXPECT_EQ("text v", Get("x!y"));
  EXPECT_EQ("ops", Access("x!y"));
  EXPECT_EQ("root", Access("x"));
  EXPECT_EQ("binary ", Get("e"));
  EXPECT_EQ("<2>", Get("odd"));
  // A snapshot writes the tree: the intermediate branches a and a!b that
  // the load made up get records of their own, and the record of a type
  // this release does not know stays in the database as it was.
  std::map<std::string, std::string> records = Records();
  EXPECT_EQ("+ = ", records["a"]);
  EXPECT_EQ("+ = ", records["a!b"]);
  EXPECT_EQ("- = 9 " + B64("?"), records["odd"]);
}

// Records that no daemon writes but that a seed file or an old tool may have
// left: the load reads each one as the record codec does, nothing else.
TEST_F(RegDataTest, OddRecordsLoadAsTheCodecReadsThem) {
  static const struct {
    const char* key;
    const char* record;
    const char* loaded;  // Get's text, or <code>
  } cases[] = {
      {"r!letter", "- = x eWVz", "integer yes"},
      {"r!trailing", "- = 3x eWVz", "boolean yes"},
      {"r!zero", "- = 03 eWVz", "boolean yes"},
      {"r!bare", "- =", "integer "},
      {"r!empty", "", "integer "},
      {"r!mark", "? = 1 eWVz", "text yes"},
      {"r!unknown", "- = 5 eWVz", "<2>"},
      {"r!negative", "- = -1 eWVz", "<2>"},
      {"r!branch", "+ = ", "<3>"},
  };
  std::string seed;
  for (const auto& c : cases) seed += std::string(c.key) + " " + c.record + "\n";
  ASSERT_TRUE(WriteFile(home + "/etc/reg.dist", seed));
  ASSERT_EQ(0, Start());
  for (const auto& c : cases)
    EXPECT_EQ(c.loaded, Get(c.key)) << c.key << " from '" << c.record << "'";
  // A snapshot writes each as the tree shows it, which the next start reads
  // the same; a record of a type this release does not know stays as it
  // was.
  std::map<std::string, std::string> records = Records();
  EXPECT_EQ("- = 5 eWVz", records["r!unknown"]);
  EXPECT_EQ("- = -1 eWVz", records["r!negative"]);
  ASSERT_EQ(0, Start());
  for (const auto& c : cases)
    EXPECT_EQ(c.loaded, Get(c.key)) << c.key << " after a snapshot";
}

// Enough records for the reader to hand over many batches, more than are
// ever in flight at once: every one arrives, whatever its size.
TEST_F(RegDataTest, LoadOfManyRecordsMissesNone) {
  const int branches = 20, each = 300;
  auto value = [](int b, int i) {
    return std::string(i % 50 == 0 ? 2000 : (b * 7 + i) % 40, 'a' + i % 26);
  };
  std::string seed;
  for (int b = 0; b < branches; b++)
    for (int i = 0; i < each; i++)
      seed += "g" + std::to_string(b) + "!k" + std::to_string(i) + " - = 1 " +
              B64(value(b, i)) + "\n";
  ASSERT_TRUE(WriteFile(home + "/etc/reg.dist", seed));
  ASSERT_EQ(0, Start());
  for (int b = 0; b < branches; b++) {
    String listing;
    Node* branch = store->registry.Root()->Find(Cs("g" + std::to_string(b)));
    ASSERT_NE(nullptr, branch) << b;
    EXPECT_EQ(each, branch->Listit(listing)) << b;
    for (int i = 0; i < each; i++) {
      std::string key = "g" + std::to_string(b) + "!k" + std::to_string(i);
      ASSERT_EQ("text " + value(b, i), Get(key.c_str())) << key;
    }
  }
}

TEST_F(RegDataTest, SeedIsReadOnlyWhenTheDatabaseIsNew) {
  ASSERT_TRUE(WriteFile(home + "/etc/reg.dist", "s - = 1 " + B64("one") + "\n"));
  ASSERT_EQ(0, Start());
  EXPECT_EQ("text one", Get("s"));
  store->registry.Set(ConstString("s"), ConstString("changed"));
  store->registry.Set(ConstString("conf!paths!norvhome"),
                      ConstString("/elsewhere"));
  Stop();

  ASSERT_TRUE(WriteFile(home + "/etc/reg.dist", "t - = 1 " + B64("two") + "\n"));
  ASSERT_EQ(0, Start());
  EXPECT_EQ("text changed", Get("s"));
  EXPECT_EQ("<2>", Get("t"));
  // The installation directory is written afresh at every start.
  EXPECT_EQ("text " + home, Get("conf!paths!norvhome"));
}

TEST_F(RegDataTest, InitialAdministratorComesFromAPrivateFile) {
  const std::string digest = "ICy5YqxZB1uWSwcVLSNLcA==";
  static const struct {
    const char* name;
    const char* contents;  // null: no file
    int mode;
    int rc;
    const char* admin;  // what conf!reg!users!admin holds afterwards
  } cases[] = {
      {"no file", nullptr, 0600, 0, "<2>"},
      {"private", "ICy5YqxZB1uWSwcVLSNLcA==\nignored\n", 0600, 0,
       "encrypted ICy5YqxZB1uWSwcVLSNLcA=="},
      {"private, CRLF", "ICy5YqxZB1uWSwcVLSNLcA==\r\n", 0400, 0,
       "encrypted ICy5YqxZB1uWSwcVLSNLcA=="},
      {"group may read", "ICy5YqxZB1uWSwcVLSNLcA==\n", 0640, -1, nullptr},
      {"all may read", "ICy5YqxZB1uWSwcVLSNLcA==\n", 0644, -1, nullptr},
      {"not a digest", "secret\n", 0600, -1, nullptr},
      {"too long", "ICy5YqxZB1uWSwcVLSNLcA===\n", 0600, -1, nullptr},
      {"empty", "", 0600, -1, nullptr},
  };
  for (const auto& c : cases) {
    norvtest::RemoveTree(home);
    home = norvtest::MakeScratchHome();
    setenv("NORVHOME", home.c_str(), 1);
    std::string path = home + "/etc/reg.admin";
    if (c.contents) {
      ASSERT_TRUE(WriteFile(path, c.contents, c.mode));
    }
    EXPECT_EQ(c.rc, Start()) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(c.admin, Get("conf!reg!users!admin")) << c.name;
    } else {
      EXPECT_NE(std::string::npos, error.find(path)) << c.name << ": " << error;
      EXPECT_EQ(std::string::npos, error.find(digest)) << c.name << ": " << error;
    }
    Stop();
  }
}

TEST_F(RegDataTest, ReadableAdminFileNamesTheFix) {
  ASSERT_TRUE(WriteFile(home + "/etc/reg.admin", "ICy5YqxZB1uWSwcVLSNLcA==\n", 0644));
  EXPECT_EQ(-1, Start());
  EXPECT_NE(std::string::npos, error.find("chmod 0600 " + home + "/etc/reg.admin"))
      << error;
}

TEST_F(RegDataTest, ExistingAdministratorIsNeverTouched) {
  ASSERT_EQ(0, Start());
  store->registry.Add(ConstString("conf!reg!users"), Node::branch, Node::text);
  store->registry.Add(ConstString("conf!reg!users!admin"), Node::value,
                      Node::text);
  store->registry.Set(ConstString("conf!reg!users!admin"), ConstString("mine"));
  Stop();
  // Even a file that would stop a first start is not looked at.
  ASSERT_TRUE(WriteFile(home + "/etc/reg.admin", "ICy5YqxZB1uWSwcVLSNLcA==\n", 0644));
  ASSERT_EQ(0, Start());
  EXPECT_EQ("text mine", Get("conf!reg!users!admin"));
}

TEST_F(RegDataTest, CheckParentAddsMissingAncestors) {
  ASSERT_EQ(0, Start());
  Node* root = store->registry.Root();
  store->registry.Add(ConstString("a"), Node::branch, Node::text);
  store->registry.SetAccess(ConstString("a"), ConstString("ops"));
  store->CheckParent(ConstString("a!b!c!d"));
  String names;
  ASSERT_EQ(1, root->GetAccess(ConstString("a"), names));
  EXPECT_EQ("ops", Text(names)) << "an existing one stays";
  Node* b = root->Find(ConstString("a!b!c"));
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(Node::branch, b->Kind());
  EXPECT_EQ(nullptr, root->Find(ConstString("a!b!c!d")));
}

TEST_F(RegDataTest, EveryChangeIsCountedAndOneCommitCoversIt) {
  ASSERT_EQ(0, Start());
  store->WriteChanges();
  unsigned long commits = store->journal.Commits();
  unsigned changes = store->Changes();
  EXPECT_FALSE(store->Uncommitted());
  store->CommitChanges();
  EXPECT_EQ(commits, store->journal.Commits()) << "nothing changed, nothing committed";

  store->registry.Add(ConstString("dynamic!a"), Node::value, Node::text);
  store->registry.Set(ConstString("dynamic!a"), ConstString("x"));
  EXPECT_TRUE(store->Uncommitted());
  store->registry.Root()
      ->Find(ConstString("dynamic!a"))
      ->Delete(store->registry);
  store->CommitChanges();
  EXPECT_EQ(commits + 1, store->journal.Commits());
  EXPECT_EQ(changes + 3, store->Changes());
  EXPECT_FALSE(store->Uncommitted());
}

// The daily compaction is a snapshot in the background: the database it
// puts in place holds the tree as it is, without the deleted records, and
// covers the whole journal. With nothing new, there is nothing to do.
TEST_F(RegDataTest, CompactionWritesTheTreeAsItIs) {
  ASSERT_EQ(0, Start());
  for (int i = 0; i < 200; i++) {
    String key("dynamic!k");
    key.AppendInt(i, 0, ' ');
    store->registry.Add(key, Node::value, Node::text);
    store->registry.Set(key, ConstString("some value"));
  }
  for (int i = 0; i < 200; i += 2) {
    String key("dynamic!k");
    key.AppendInt(i, 0, ' ');
    store->registry.Root()->Find(key)->Delete(store->registry);
  }
  ASSERT_EQ(0, store->Compact());
  EXPECT_FALSE(store->Uncommitted());
  ASSERT_TRUE(store->SnapshotRunning()) << "in the background";
  ASSERT_EQ(1, store->FinishSnapshot(1));
  EXPECT_EQ(Journal::SEGMENT_HEADER, store->JournalBytes())
      << "the database covers the journal";
  // The file alone, while the store still runs.
  std::map<std::string, std::string> compacted =
      norvtest::Records(home + "/etc/reg.data");
  int kept = 0;
  for (const auto& r : compacted)
    if (r.first.compare(0, 9, "dynamic!k") == 0) kept++;
  EXPECT_EQ(100, kept);
  EXPECT_EQ(1u, compacted.count("dynamic!k1"));
  EXPECT_EQ(0u, compacted.count("dynamic!k0"));

  EXPECT_EQ(0, store->Compact());
  EXPECT_FALSE(store->SnapshotRunning()) << "nothing new to write";
  EXPECT_EQ(compacted, Records());
}

// A "1" means the change is on disk, so a write that fails must stop the
// daemon before any answer goes out, saying which file, why and what to do.
// A refusal that loses nothing is no failure.
TEST_F(RegDataTest, AFailedWriteStopsTheProgramAndSaysWhatToDo) {
  ASSERT_EQ(0, Start());
  store->DeleteNode(ConstString("no!such!key"));
  store->SaveNode(ConstString(""), ConstString("+ ="));
  store->WriteChanges();

  std::string log = home + "/requests.log";
  std::string db = home + "/etc/reg.data";
  const std::string database = "registry database " + db + ".new";
  const std::string journal = "change journal " + home + "/etc/reg.journal.1";
  const struct {
    const char* what;
    std::function<void()> fail;
    std::string file, pattern;
    std::string reason;
  } cases[] = {
      {"a journal past the file size limit",
       [&] { GrowPastTheFileSizeLimit(); }, journal, AsRegex(journal),
       AsRegex(strerror(EFBIG))},
      {"a snapshot past the file size limit",
       [&] { GrowDatabasePastTheFileSizeLimit(); }, database,
       AsRegex(database),
       AsRegex(std::string("File write error (") + strerror(EFBIG) + ")")},
  };
  const std::string tail =
      ". It stops rather than acknowledge a change that is not on disk. Free "
      "space on its disk, raise the file size limit or fix the disk, then "
      "start registryd again\n";
  for (const auto& c : cases) {
    const std::string head =
        AsRegex("registryd: cannot write the ") + c.pattern + AsRegex(": ");
    unlink(log.c_str());
    EXPECT_EXIT(
        {
          setenv("REGLOGFILE", log.c_str(), 1);
          c.fail();
        },
        ::testing::ExitedWithCode(1),
        "^" + AsRegex("<3>") + head + c.reason + AsRegex(tail) + "$")
        << c.what;
    std::string logged = norvtest::Unstamped(ReadFile(log));
    EXPECT_EQ(0u, logged.find("fatal: registryd: cannot write the " + c.file))
        << c.what << ": " << logged;
    EXPECT_TRUE(logged.size() > tail.size() &&
                logged.compare(logged.size() - tail.size(), tail.size(), tail) == 0)
        << c.what << ": " << logged;
  }
  unsetenv("REGLOGFILE");
  // The children wrote into the files this process shares with them: this
  // store must leave them as they are.
  store->CloseJournal();
}

// A snapshot that failed half way touched nothing the next start reads:
// the database is as the last snapshot left it, the journal holds every
// change since, and the half-written file is removed.
TEST_F(RegDataTest, AFailedSnapshotLosesNothing) {
  ASSERT_EQ(0, Start());
  store->registry.Add(ConstString("dynamic!kept"), Node::value, Node::text);
  store->registry.Set(ConstString("dynamic!kept"), ConstString("safe"));
  store->WriteChanges();
  EXPECT_EXIT(GrowDatabasePastTheFileSizeLimit(), ::testing::ExitedWithCode(1),
              "cannot write the registry database");
  // The process that failed ended there; this one's store must leave the
  // journal it left as it is.
  store->CloseJournal();

  ASSERT_EQ(0, Start());
  EXPECT_EQ("text safe", Get("dynamic!kept"));
  EXPECT_EQ("text " + std::string(150000, 'v'), Get("dynamic!big2"))
      << "the journal held it";
  std::map<std::string, std::string> records = Records();
  EXPECT_EQ(1u, records.count("dynamic!kept"));
  EXPECT_EQ(1u, records.count("dynamic!big2"));
  DIR* etc = opendir((home + "/etc").c_str());
  ASSERT_NE(nullptr, etc);
  while (struct dirent* entry = readdir(etc))
    EXPECT_NE(0, strcmp(entry->d_name, "reg.data.new"))
        << entry->d_name << " was left behind";
  closedir(etc);
}

// A database that GDBM finds damaged is rebuilt into a copy, which the load
// reads; the file as it was is kept under another name, the journal is
// applied, and a snapshot replaces the damaged database before anything
// else happens.
TEST_F(RegDataTest, ADamagedDatabaseIsRebuiltBesideItAndReplacedWhole) {
  ASSERT_EQ(0, Start());
  for (int i = 0; i < 300; i++) {
    String key("dynamic!k");
    key.AppendInt(i, 0, ' ');
    store->registry.Add(key, Node::value, Node::text);
    store->registry.Set(key, ConstString("value"));
  }
  store->Checkpoint();
  store->registry.Add(ConstString("dynamic!late"), Node::value, Node::text);
  store->registry.Set(ConstString("dynamic!late"), ConstString("journal"));
  store->CommitChanges();
  Stop();
  // Bytes past what GDBM's header accounts for, as a write cut short leaves.
  const std::string db = home + "/etc/reg.data";
  const std::string damaged = ReadFile(db) + std::string(5000, 'x');
  ASSERT_TRUE(WriteFile(db, damaged, 0600));

  ASSERT_EQ(0, Start());
  EXPECT_EQ("text value", Get("dynamic!k299"));
  EXPECT_EQ("text journal", Get("dynamic!late"));
  EXPECT_NE(damaged, ReadFile(db)) << "replaced by a snapshot";
  struct stat workspace;
  EXPECT_NE(0, stat((home + "/etc/reg.rebuild").c_str(), &workspace))
      << "the rebuild's workspace is gone";
  std::map<std::string, std::string> records = Records();
  EXPECT_EQ(1u, records.count("dynamic!late"));
  EXPECT_EQ(1u, records.count("dynamic!k0"));
}

}  // namespace
