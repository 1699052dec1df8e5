#include "server/regdata.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <functional>
#include <map>
#include <string>

#include "ntypes/dbm.h"
#include "server/node.h"
#include "tests/support/daemon.h"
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
    pdata = store;
    regdata = store;
    store->Init(4321);
    String message;
    int rc = store->PostInit(message);
    error = Text(message);
    return rc;
  }

  // Closes the database; the tree goes too, as a new process would lose it.
  void Stop() {
    if (!store) return;
    Node* root = store->root;
    delete store;
    store = nullptr;
    pdata = nullptr;
    regdata = nullptr;
    if (root) {
      root->FreeSubtree();
      delete root;
    }
  }

  // Every record of the database, read after the store has let it go.
  std::map<std::string, std::string> Records() {
    Stop();
    std::map<std::string, std::string> out;
    DBM db;
    if (db.Open(String((home + "/etc/reg.data").c_str()), DBM::ReadOnly, 0) < 0)
      return out;
    for (String key = db.FirstKey(); key.Len() > 0; key = db.NextKey(key)) {
      String record;
      db.Lookup(key, record);
      out[Text(key)] = Text(record);
    }
    return out;
  }

  std::string Get(const char* key) {
    String value;
    Node::types type;
    int rc = store->root->Get(ConstString(key), value, type);
    if (rc != 1) return "<" + std::to_string(rc) + ">";
    return std::string(type2str(type)) + " " + Text(value);
  }

  std::string Access(const char* key) {
    String names;
    if (store->root->GetAccess(ConstString(key), names) != 1) return "<absent>";
    return Text(names);
  }

  // Sets a value too big for a file limited to 200000 bytes, as a full disk
  // would refuse it; SIGXFSZ would otherwise end the process.
  void GrowPastTheFileSizeLimit() {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {200000, 200000};
    setrlimit(RLIMIT_FSIZE, &limit);
    store->root->Add(ConstString("dynamic!big"), Node::value, Node::text);
    store->root->Set(ConstString("dynamic!big"),
                     String(std::string(300000, 'v').c_str()));
  }

  std::string home;
  RegData* store = nullptr;
  std::string error;
};

TEST_F(RegDataTest, FirstStartCreatesRequiredKeysAndConnectionFile) {
  ASSERT_EQ(0, Start());
  EXPECT_EQ("text " + home, Get("conf!paths!norvhome"));
  EXPECT_EQ("host=127.0.0.1\nport=4321\n", ReadFile(home + "/etc/reg.info"));
  std::map<std::string, std::string> expected = {
      {"dynamic", "+ = "},
      {"conf", "+ = "},
      {"conf!reg", "+ = "},
      {"conf!paths", "+ = "},
      {"conf!paths!norvhome", "- = 1 " + B64(home)},
  };
  EXPECT_EQ(expected, Records());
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
  // Loading wrote nothing back: only the seed's records and the required
  // keys are there, the intermediate branches a and a!b have none.
  std::map<std::string, std::string> records = Records();
  EXPECT_EQ(0u, records.count("a"));
  EXPECT_EQ(0u, records.count("a!b"));
  EXPECT_EQ("- = 9 " + B64("?"), records["odd"]);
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
    Node* branch = store->root->Find(Cs("g" + std::to_string(b)));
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
  store->root->Set(ConstString("s"), ConstString("changed"));
  store->root->Set(ConstString("conf!paths!norvhome"), ConstString("/elsewhere"));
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
  store->root->Add(ConstString("conf!reg!users"), Node::branch, Node::text);
  store->root->Add(ConstString("conf!reg!users!admin"), Node::value, Node::text);
  store->root->Set(ConstString("conf!reg!users!admin"), ConstString("mine"));
  Stop();
  // Even a file that would stop a first start is not looked at.
  ASSERT_TRUE(WriteFile(home + "/etc/reg.admin", "ICy5YqxZB1uWSwcVLSNLcA==\n", 0644));
  ASSERT_EQ(0, Start());
  EXPECT_EQ("text mine", Get("conf!reg!users!admin"));
}

TEST_F(RegDataTest, SetListReadsWordsCommasAndQuotes) {
  static const struct {
    const char* value;
    const char* items;  // newest first, joined by "|"
  } cases[] = {
      {"10.0.0., 192.168.1.", "192.168.1.|10.0.0."},
      {"10.0.0. 192.168.1.", "192.168.1.|10.0.0."},
      {"a,b c", "c|b|a"},
      {"", ""},
      {" , ,", ""},
      {"\"\" x", "x|"},
  };
  ASSERT_EQ(0, Start());
  List<String> list;
  list.Insert(String("stale"));
  for (const auto& c : cases) {
    store->SetList(list, ConstString(c.value));
    std::string joined;
    for (ListItem* i = list.head; i; i = i->next)
      joined += (i == list.head ? "" : "|") + Text(i->value);
    EXPECT_EQ(c.items, joined) << c.value;
  }
}

TEST_F(RegDataTest, AdmissionListsComeFromValuesOnly) {
  ASSERT_EQ(0, Start());
  Node* root = store->root;
  root->Add(ConstString("conf!reg!allow"), Node::branch, Node::text);
  root->Add(ConstString("conf!reg!allow!IP"), Node::value, Node::text);
  root->Set(ConstString("conf!reg!allow!IP"), ConstString("10., 192.168."));
  root->Add(ConstString("conf!reg!allow!DNS"), Node::branch, Node::text);
  root->Add(ConstString("conf!reg!allowweb"), Node::branch, Node::text);
  root->Add(ConstString("conf!reg!allowweb!DNS"), Node::value, Node::text);
  root->Set(ConstString("conf!reg!allowweb!DNS"), ConstString(".example.org"));
  store->GetAccessControl();
  EXPECT_EQ(2u, store->allowIP.count);
  EXPECT_EQ(0u, store->allowDNS.count);
  EXPECT_EQ(1u, store->allowwebDNS.count);
  EXPECT_EQ(0u, store->allowwebIP.count);
}

TEST_F(RegDataTest, EveryChangeIsCountedAndOneSyncCoversIt) {
  ASSERT_EQ(0, Start());
  store->SyncIfChanged();
  unsigned syncs = store->db->SyncCount();
  EXPECT_FALSE(store->Unsynced());
  store->SyncIfChanged();
  EXPECT_EQ(syncs, store->db->SyncCount()) << "nothing changed, nothing synced";

  store->root->Add(ConstString("dynamic!a"), Node::value, Node::text);
  store->root->Set(ConstString("dynamic!a"), ConstString("x"));
  EXPECT_TRUE(store->Unsynced());
  store->root->Find(ConstString("dynamic!a"))->Delete();
  store->SyncIfChanged();
  EXPECT_EQ(syncs + 1, store->db->SyncCount());
  EXPECT_FALSE(store->Unsynced());
}

TEST_F(RegDataTest, CompactionKeepsEveryRecord) {
  ASSERT_EQ(0, Start());
  for (int i = 0; i < 200; i++) {
    String key("dynamic!k");
    key.AppendInt(i, 0, ' ');
    store->root->Add(key, Node::value, Node::text);
    store->root->Set(key, ConstString("some value"));
  }
  for (int i = 0; i < 200; i += 2) {
    String key("dynamic!k");
    key.AppendInt(i, 0, ' ');
    store->root->Find(key)->Delete();
  }
  std::map<std::string, std::string> before = Records();
  ASSERT_EQ(0, Start());
  store->Compact();
  EXPECT_FALSE(store->Unsynced());
  EXPECT_EQ(before, Records());
}

// A "1" means the change is on disk, so a write that fails must stop the
// daemon before any answer goes out, saying which file, why and what to do.
// A refusal that loses nothing is no failure.
TEST_F(RegDataTest, AFailedWriteStopsTheProgramAndSaysWhatToDo) {
  ASSERT_EQ(0, Start());
  store->DeleteNode(ConstString("no!such!key"));
  store->SaveNode(ConstString(""), ConstString("+ ="));
  store->SyncIfChanged();

  std::string log = home + "/requests.log";
  std::string db = home + "/etc/reg.data";
  auto read_only = [&] {
    store->db->Close();
    store->db->Open(String(db.c_str()), DBM::ReadOnly, 0);
  };
  // The reasons are patterns: GDBM's text for a refused delete varies.
  const struct {
    const char* what;
    std::function<void()> fail;
    std::string reason;
  } cases[] = {
      {"a store GDBM refused",
       [&] {
         read_only();
         store->SaveNode(ConstString("dynamic!x"), ConstString("+ ="));
       },
       "Reader can't store"},
      {"a delete GDBM refused",
       [&] {
         read_only();
         store->DeleteNode(ConstString("dynamic"));
       },
       "[^.]+"},
      // Last: its partial write stays in the file.
      {"a store past the file size limit",
       [&] { GrowPastTheFileSizeLimit(); },
       AsRegex(std::string("File write error (") + strerror(EFBIG) + ")")},
  };
  const std::string head =
      "registryd: cannot write the registry database " + db + ": ";
  const std::string tail =
      ". It stops rather than acknowledge a change that is not on disk. Free "
      "space on its disk, raise the file size limit or fix the disk, then "
      "start registryd again\n";
  for (const auto& c : cases) {
    unlink(log.c_str());
    EXPECT_EXIT(
        {
          setenv("REGLOGFILE", log.c_str(), 1);
          c.fail();
        },
        ::testing::ExitedWithCode(1),
        "^" + AsRegex(head) + c.reason + AsRegex(tail) + "$")
        << c.what;
    std::string logged = ReadFile(log);
    EXPECT_EQ("fatal: " + head, logged.substr(0, head.size() + 7)) << c.what;
    EXPECT_TRUE(logged.size() > tail.size() &&
                logged.compare(logged.size() - tail.size(), tail.size(), tail) == 0)
        << c.what << ": " << logged;
  }
  unsetenv("REGLOGFILE");
}

// The write that failed left its bytes at the end of the file, which GDBM
// then refuses as inconsistent: the next start rebuilds it from the records
// that were written whole and keeps the old file beside it.
TEST_F(RegDataTest, AFileLeftByAFailedWriteIsRebuiltAtStart) {
  ASSERT_EQ(0, Start());
  store->root->Add(ConstString("dynamic!kept"), Node::value, Node::text);
  store->root->Set(ConstString("dynamic!kept"), ConstString("safe"));
  store->SyncIfChanged();
  EXPECT_EXIT(GrowPastTheFileSizeLimit(), ::testing::ExitedWithCode(1),
              "cannot write the registry database");

  ASSERT_EQ(0, Start());
  EXPECT_EQ("text safe", Get("dynamic!kept"));
  EXPECT_EQ(home, Get("conf!paths!norvhome").substr(5));
  store->root->Add(ConstString("dynamic!after"), Node::value, Node::text);
  EXPECT_EQ(1, store->root->Set(ConstString("dynamic!after"), ConstString("ok")));
  std::map<std::string, std::string> records = Records();
  EXPECT_EQ(1u, records.count("dynamic!after"));
  EXPECT_EQ(1u, records.count("dynamic!kept"));
  EXPECT_FALSE(ReadFile(home + "/etc/reg.data.~1~").empty())
      << "the file as it was";
}

}  // namespace
