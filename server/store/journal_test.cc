#include "server/store/journal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ntypes/dbm.h"
#include "server/store/journaledstore.h"
#include "server/tree/node.h"
#include "server/tree/regtree.h"
#include "server/store/snapshot.h"
#include "tests/support/daemon.h"
#include "tests/support/records.h"
#include "tests/support/text.h"

namespace {

using norvtest::ReadFile;
using norvtest::Text;
using norvtest::WriteFile;

typedef std::vector<std::string> Changes;  // "S key record" or "D key"

int Collect(void* context, const StringBase& key, const StringBase* record) {
  Changes& out = *static_cast<Changes*>(context);
  out.push_back(record ? "S " + Text(key) + " " + Text(*record)
                       : "D " + Text(key));
  return 0;
}

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = norvtest::MakeScratchHome();
    ASSERT_FALSE(dir.empty());
    path = dir + "/etc/reg.journal.1";
    id = RegistryId::Make();
  }
  void TearDown() override { norvtest::RemoveTree(dir); }

  // A segment of three batches: the second a rename's worth of changes.
  void WriteThree() {
    Journal j;
    ASSERT_EQ(0, j.Create(String(path.c_str()), id, 1));
    j.Store(ConstString("a"), ConstString("- = 1 YQ=="));
    ASSERT_EQ(0, j.Commit());
    j.Store(ConstString("b"), ConstString("- = 1 Yg=="));
    j.Delete(ConstString("a"));
    ASSERT_EQ(0, j.Commit());
    j.Store(ConstString("c"), ConstString(""));
    ASSERT_EQ(0, j.Commit());
    ASSERT_EQ(3u, j.Commits());
  }

  Changes Replay(Journal::Contents* found = nullptr) {
    Changes out;
    Journal::Contents f;
    EXPECT_EQ(0, Journal::Replay(String(path.c_str()), Collect, &out, f));
    if (found) *found = f;
    return out;
  }

  std::string dir, path;
  RegistryId id;
};

TEST_F(JournalTest, ReplaysEveryChangeInOrderWithItsSegment) {
  WriteThree();
  Journal::Contents found;
  EXPECT_EQ((Changes{"S a - = 1 YQ==", "S b - = 1 Yg==", "D a", "S c "}),
            Replay(&found));
  EXPECT_TRUE(found.segment);
  EXPECT_TRUE(found.id == id);
  EXPECT_EQ(1u, found.number);
  EXPECT_EQ(3u, found.batches);
  EXPECT_EQ(4u, found.changes);
  EXPECT_EQ(0u, found.dropped);
  EXPECT_FALSE(found.damaged);
  EXPECT_EQ(Changes{}, (path = dir + "/etc/none", Replay())) << "missing";
}

// A torn last write (bad bytes with nothing valid after them) is dropped
// whole; bad bytes with a valid batch after them are damage to acknowledged
// changes, reported with where they are, and never passed for a torn tail.
TEST_F(JournalTest, ATornTailIsDroppedAndDamageBeforeValidBatchesIsReported) {
  WriteThree();
  const std::string whole = ReadFile(path);
  const size_t first = Journal::SEGMENT_HEADER;  // where batch 1 starts
  const size_t second = first + Journal::HEADER + 1 + 4 + 1 + 4 + 10;
  const size_t third = whole.size() - (Journal::HEADER + 1 + 4 + 1 + 4);
  const Changes one = {"S a - = 1 YQ=="};
  const Changes two = {"S a - = 1 YQ==", "S b - = 1 Yg==", "D a"};
  const Changes all = {"S a - = 1 YQ==", "S b - = 1 Yg==", "D a", "S c "};
  auto flip = [&](size_t at) {
    std::string s = whole;
    s[at] ^= 0x20;
    return s;
  };
  // The older single file: batches without a segment header.
  const std::string older = whole.substr(first);
  struct Case {
    const char* what;
    std::string bytes;
    Changes applied;
    bool damaged;
    size_t good_end, valid_at;
  };
  const Case cases[] = {
      {"cut inside the last batch", whole.substr(0, whole.size() - 3), two,
       false, third, 0},
      {"cut inside a header", whole.substr(0, second + 7), one, false, second,
       0},
      {"a flipped byte in the last batch", flip(third + Journal::HEADER + 2),
       two, false, third, 0},
      {"garbage after the batches", whole + std::string(40, '\x7f'), all,
       false, whole.size(), 0},
      {"a flipped byte in the middle batch",
       flip(second + Journal::HEADER + 3), one, true, second, third},
      {"a flipped length in the middle batch", flip(second + 4), one, true,
       second, third},
      {"a flipped segment header", flip(5), {}, true, 0, first},
      {"512 zero bytes in front of the older file",
       std::string(512, '\0') + older, {}, true, 0, 512},
      {"the older file whole", older, all, false, older.size(), 0},
      {"an empty file", "", {}, false, 0, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFile(path, c.bytes, 0600));
    Journal::Contents found;
    EXPECT_EQ(c.applied, Replay(&found)) << c.what;
    EXPECT_EQ(c.damaged, static_cast<bool>(found.damaged)) << c.what;
    EXPECT_EQ(c.good_end, found.good_end) << c.what;
    EXPECT_EQ(c.bytes.size() - c.good_end, found.dropped) << c.what;
    if (c.damaged) {
      EXPECT_EQ(c.valid_at, found.valid_at) << c.what;
    }
  }
}

// The store over a tree, a journal and snapshots.
class JournaledStoreTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    dbpath = dir + "/etc/reg.data";
    root = new Node(ConstString(""), Node::branch, Node::text);
    tree.SetRoot(root);
  }
  void TearDown() override {
    Kill();
    root->FreeSubtree();
    delete root;
    JournalTest::TearDown();
  }

  // A store as a start leaves it, over what the files hold.
  void Open(bool snapshot_now = false) {
    Kill();
    store = new JournaledStore;
    store->dbpath = String(dbpath.c_str());
    store->tree = root;
    DatabaseMark mark;
    bool present = Exists(dbpath);
    if (present) {
      DBM db;
      String value;
      ASSERT_EQ(0, db.Open(store->dbpath, DBM::ReadOnly, 0));
      if (db.Lookup(ConstString(database_mark_key), value) == 0) {
        ASSERT_EQ(0, ParseDatabaseMark(value, mark));
      }
    }
    JournaledStore::Pending pending;
    String notes, error;
    ASSERT_EQ(0, store->ReadJournal(present, mark, 0, pending, notes, error))
        << Text(error);
    ASSERT_EQ(0, store->StartJournal(snapshot_now, error)) << Text(error);
    tree.SetStore(store);
  }

  void Set(const char* key, const char* value) {
    tree.Add(ConstString(key), Node::value, Node::text);
    tree.Set(ConstString(key), ConstString(value));
  }

  // The process ends without a clean stop: nothing more reaches the files.
  void Kill() {
    if (store != nullptr) store->CloseJournal();
    delete store;
    store = nullptr;
    tree.SetStore(nullptr);
  }

  // What a start would find: the database and the journal it lacks.
  std::map<std::string, std::string> Records() {
    return norvtest::Records(dbpath);
  }
  std::map<std::string, std::string> DatabaseAlone() {
    std::map<std::string, std::string> out;
    DBM db;
    if (db.Open(String(dbpath.c_str()), DBM::ReadOnly, 0) < 0) return out;
    String key, record;
    for (int more = db.FirstKey(key); more == 0; more = db.NextKey(key)) {
      db.Lookup(key, record);
      if (!(key == ConstString(database_mark_key)))
        out[Text(key)] = Text(record);
    }
    return out;
  }

  std::string Segment(int n) { return dbpath.substr(0, dbpath.size() - 4) +
                                      "journal." + std::to_string(n); }

  std::string dbpath;
  Node* root = nullptr;
  RegTree tree;
  JournaledStore* store = nullptr;
};

TEST_F(JournaledStoreTest, ChangesLiveInTheJournalUntilASnapshotReplacesTheDatabase) {
  Open(true);  // a new registry: a snapshot of the empty tree
  ASSERT_TRUE(Exists(dbpath));
  Set("k", "v");
  EXPECT_TRUE(DatabaseAlone().empty()) << "nothing written before a commit";
  store->CommitChanges();
  store->WriteChanges();
  EXPECT_TRUE(DatabaseAlone().empty()) << "no snapshot due yet";
  std::map<std::string, std::string> expected = {{"k", "- = 1 dg=="}};
  EXPECT_EQ(expected, Records()) << "the journal holds it";
  const uint64_t before = store->journal.Number();
  store->Checkpoint();
  EXPECT_EQ(expected, DatabaseAlone());
  EXPECT_EQ(before, store->mark.covered);
  EXPECT_FALSE(Exists(Segment(before))) << "covered segments are removed";
  EXPECT_TRUE(Exists(Segment(before + 1)));
  root->Find(ConstString("k"))->Delete(tree);
  store->CommitChanges();
  Kill();
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(expected, DatabaseAlone()) << "the database was not touched";
}

// A background snapshot covers the tree as it was when it began; changes
// made meanwhile go to the next segment, which it does not cover, and both
// survive whatever moment the process ends at.
TEST_F(JournaledStoreTest, ABackgroundSnapshotCoversItsMomentAndLaterChangesFollowIt) {
  Open(true);
  Set("a", "1");
  store->CommitChanges();
  const uint64_t first = store->journal.Number();
  ASSERT_EQ(0, store->StartSnapshot());
  ASSERT_TRUE(store->SnapshotRunning());
  EXPECT_EQ(first + 1, store->journal.Number()) << "rotated at the fork";
  Set("b", "2");
  Set("a", "3");
  store->CommitChanges();
  EXPECT_EQ(1, store->FinishSnapshot(1));
  EXPECT_FALSE(store->SnapshotRunning());
  std::map<std::string, std::string> at_fork = {{"a", "- = 1 MQ=="}};
  EXPECT_EQ(at_fork, DatabaseAlone());
  EXPECT_EQ(first, store->mark.covered);
  EXPECT_FALSE(Exists(Segment(first)));
  Kill();
  std::map<std::string, std::string> all = {{"a", "- = 1 Mw=="},
                                            {"b", "- = 1 Mg=="}};
  EXPECT_EQ(all, Records());
  Open();  // a start after the kill finds both
  EXPECT_EQ(all, Records());
}

TEST_F(JournaledStoreTest, ACleanStopLeavesTheDatabaseAloneComplete) {
  Open(true);
  Set("a", "x");
  store->CommitChanges();
  store->StopJournal();
  std::map<std::string, std::string> expected = {{"a", "- = 1 eA=="}};
  EXPECT_EQ(expected, DatabaseAlone());
  EXPECT_EQ(0u, JournaledStore::LastSegment(String(dbpath.c_str())))
      << "no journal file is left";
}

// A stop during a snapshot ends it, and the stop's own snapshot takes its
// place; a snapshot file that a kill left behind is never taken for the
// database.
TEST_F(JournaledStoreTest, ASnapshotUnderWayIsEndedByAStop) {
  Open(true);
  for (int i = 0; i < 2000; i++) {
    std::string key = "k" + std::to_string(i);
    Set(key.c_str(), "value");
  }
  store->CommitChanges();
  ASSERT_EQ(0, store->StartSnapshot());
  store->StopJournal();
  EXPECT_FALSE(store->SnapshotRunning());
  EXPECT_EQ(2000u, DatabaseAlone().size());
}

}  // namespace
