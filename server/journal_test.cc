#include "server/journal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ntypes/dbm.h"
#include "server/journaledstore.h"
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

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = norvtest::MakeScratchHome();
    ASSERT_FALSE(dir.empty());
    path = dir + "/etc/reg.journal";
  }
  void TearDown() override { norvtest::RemoveTree(dir); }

  // Three batches: the second a rename's worth of changes.
  void WriteThree() {
    Journal j;
    ASSERT_EQ(0, j.Open(String(path.c_str())));
    j.Store(ConstString("a"), ConstString("- = 1 YQ=="));
    ASSERT_EQ(0, j.Commit());
    j.Store(ConstString("b"), ConstString("- = 1 Yg=="));
    j.Delete(ConstString("a"));
    ASSERT_EQ(0, j.Commit());
    j.Store(ConstString("c"), ConstString(""));
    ASSERT_EQ(0, j.Commit());
    ASSERT_EQ(3u, j.Commits());
  }

  Changes Replay(Journal::ReplayReport* report = nullptr) {
    Changes out;
    Journal::ReplayReport r;
    EXPECT_EQ(0, Journal::Replay(String(path.c_str()), Collect, &out, r));
    if (report) *report = r;
    return out;
  }

  std::string dir, path;
};

TEST_F(JournalTest, ReplaysEveryChangeInOrder) {
  WriteThree();
  Journal::ReplayReport report;
  EXPECT_EQ((Changes{"S a - = 1 YQ==", "S b - = 1 Yg==", "D a", "S c "}),
            Replay(&report));
  EXPECT_EQ(3u, report.batches);
  EXPECT_EQ(4u, report.changes);
  EXPECT_EQ(0u, report.dropped);
}

TEST_F(JournalTest, AMissingJournalHoldsNothing) {
  Journal::ReplayReport report;
  EXPECT_EQ(Changes{}, Replay(&report));
  EXPECT_EQ(0u, report.batches);
}

// Whatever a torn write or a damaged disk left at the end, the batches before
// it are applied whole and the rest not at all: never half a batch.
TEST_F(JournalTest, ATornOrDamagedTailIsDroppedWhole) {
  WriteThree();
  const std::string whole = ReadFile(path);
  // Where the second batch starts and ends.
  const size_t first = Journal::HEADER + 1 + 4 + 1 + 4 + 10;
  const size_t second_end = whole.size() - (Journal::HEADER + 1 + 4 + 1 + 4);
  const Changes one = {"S a - = 1 YQ=="};
  const Changes two = {"S a - = 1 YQ==", "S b - = 1 Yg==", "D a"};
  struct Case {
    const char* what;
    std::string bytes;
    Changes expected;
  };
  auto flip = [&](size_t at) {
    std::string s = whole;
    s[at] ^= 0x20;
    return s;
  };
  const Case cases[] = {
      {"cut inside the last batch", whole.substr(0, whole.size() - 3), two},
      {"cut inside a header", whole.substr(0, first + 7), one},
      {"cut right after a batch", whole.substr(0, first), one},
      {"a flipped byte in a change", flip(first + Journal::HEADER + 3), one},
      {"a flipped byte in a length", flip(first + 4), one},
      {"a flipped magic", flip(0), {}},
      {"garbage after the batches", whole + std::string(40, '\x7f'),
       {"S a - = 1 YQ==", "S b - = 1 Yg==", "D a", "S c "}},
      // Stale batches of an older journal behind a new one, as a reset that
      // never reached the disk leaves them: their numbers do not follow.
      {"a batch out of sequence", whole.substr(0, first) + whole.substr(0, first),
       one},
      {"an empty file", "", {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFile(path, c.bytes, 0600));
    Journal::ReplayReport report;
    EXPECT_EQ(c.expected, Replay(&report)) << c.what;
    size_t kept = c.expected.empty() ? 0 : c.expected.size() == 1 ? first
                  : c.expected.size() == 3 ? second_end : whole.size();
    EXPECT_EQ(c.bytes.size() - kept, report.dropped) << c.what;
  }
}

TEST_F(JournalTest, ResetEmptiesTheFileAndLaterBatchesFollowOn) {
  WriteThree();
  Journal j;
  ASSERT_EQ(0, j.Open(String(path.c_str())));
  EXPECT_EQ(ReadFile(path).size(), j.Size());
  ASSERT_EQ(0, j.Reset());
  EXPECT_EQ(0u, j.Size());
  EXPECT_EQ("", ReadFile(path));
  j.Delete(ConstString("z"));
  ASSERT_EQ(0, j.Commit());
  EXPECT_EQ(Changes{"D z"}, Replay());
}

// The registry store over a journal: the database is only ever behind the
// journal, and a start applies the journal to it, as many times as it takes.
class JournaledStoreTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    dbpath = dir + "/etc/reg.data";
  }
  void TearDown() override {
    delete store;
    JournalTest::TearDown();
  }

  // A store as the daemon's start leaves it.
  void Open() {
    delete store;
    store = new JournaledStore;
    store->db = new DBM;
    ASSERT_EQ(0, store->db->Open(String(dbpath.c_str()), DBM::ReadWriteCreate, 1));
    String error;
    ASSERT_EQ(0, store->StartJournal(error)) << Text(error);
  }

  // The process ends without a clean stop: nothing more reaches the files.
  void Kill() {
    store->journal.Close();
    delete store;
    store = nullptr;
  }

  std::map<std::string, std::string> Records() {
    delete store;
    store = nullptr;
    return norvtest::Records(dbpath);
  }

  std::string dbpath;
  JournaledStore* store = nullptr;
};

TEST_F(JournaledStoreTest, ChangesReachTheDatabaseOnlyAfterTheJournal) {
  Open();
  store->SaveNode(ConstString("k"), ConstString("- = 1 YQ=="));
  EXPECT_EQ("- = 1 YQ==", Text(store->GetNode(ConstString("k"))))
      << "a change not yet written is seen";
  String record;
  EXPECT_EQ(-1, store->db->Lookup(ConstString("k"), record));
  EXPECT_EQ(0u, ReadFile(path).size()) << "nothing committed yet";
  store->CommitChanges();
  EXPECT_EQ(-1, store->db->Lookup(ConstString("k"), record));
  EXPECT_EQ(Changes{"S k - = 1 YQ=="}, Replay());
  store->WriteChanges();
  EXPECT_EQ(-1, store->db->Lookup(ConstString("k"), record))
      << "held back until a checkpoint";
  store->Checkpoint();
  EXPECT_EQ(0, store->db->Lookup(ConstString("k"), record));
  EXPECT_EQ(0u, store->journal.Size());
  store->DeleteNode(ConstString("k"));
  EXPECT_EQ("", Text(store->GetNode(ConstString("k"))));
  store->Checkpoint();
  EXPECT_EQ(-1, store->db->Lookup(ConstString("k"), record));
}

// Killed after the commit, before the database saw the change; then killed
// again while the next start applied the journal, before it emptied it; the
// third start finds it all.
TEST_F(JournaledStoreTest, AJournalIsAppliedAtEveryStartUntilOneCompletes) {
  Open();
  store->SaveNode(ConstString("kept"), ConstString("- = 1 YQ=="));
  store->SaveNode(ConstString("gone"), ConstString("+ = "));
  store->Checkpoint();
  const std::string big = "- = 1 " + std::string(300, 'x');
  store->SaveNode(ConstString("kept"), ConstString(big.c_str()));
  store->DeleteNode(ConstString("gone"));
  store->SaveNode(ConstString("new"), ConstString("+ = "));
  store->CommitChanges();
  Kill();
  const std::string journal = ReadFile(path);
  ASSERT_FALSE(journal.empty());

  // A start that died half way through applying it: the database has part
  // of the batch, the journal all of it.
  {
    DBM db;
    ASSERT_EQ(0, db.Open(String(dbpath.c_str()), DBM::ReadWrite, 1));
    ASSERT_EQ(0, db.Delete(ConstString("gone")));
  }
  EXPECT_EQ(journal, ReadFile(path));

  Open();
  EXPECT_EQ(0u, store->journal.Size()) << "applied and emptied";
  std::map<std::string, std::string> expected = {
      {"kept", big}, {"new", "+ = "}};
  EXPECT_EQ(expected, Records());
}

TEST_F(JournaledStoreTest, ACleanStopLeavesTheDatabaseAloneComplete) {
  Open();
  store->SaveNode(ConstString("a"), ConstString("+ = "));
  store->CommitChanges();
  store->WriteChanges();
  EXPECT_GT(store->journal.Size(), 0u) << "no checkpoint is due yet";
  std::map<std::string, std::string> expected = {{"a", "+ = "}};
  EXPECT_EQ(expected, Records());
  EXPECT_EQ("", ReadFile(path)) << "folded at the stop";
}

TEST_F(JournaledStoreTest, ADatabaseWithoutAJournalOpensAsBefore) {
  {
    DBM db;
    ASSERT_EQ(0, db.Open(String(dbpath.c_str()), DBM::ReadWriteCreate, 1));
    ASSERT_EQ(0, db.Insert(ConstString("old"), ConstString("+ = "), 1));
  }
  unlink(path.c_str());
  Open();
  EXPECT_EQ("+ = ", Text(store->GetNode(ConstString("old"))));
  std::map<std::string, std::string> expected = {{"old", "+ = "}};
  EXPECT_EQ(expected, Records());
}

}  // namespace
