// The tree over a real GDBM file: every change it writes through its node
// store lands in the database, and a bulk load of the file builds the same
// tree again.

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ntypes/dbm.h"
#include "proto/regproto.h"
#include "server/tree/node.h"
#include "server/tree/nodestore.h"
#include "server/tree/regtree.h"
#include "tests/support/recordingstore.h"
#include "tests/support/treeshape.h"

namespace {

using norvtest::B64;
using norvtest::Cs;
using norvtest::LoadRecords;
using norvtest::Shape;
using norvtest::Text;

// A node store over a real GDBM file.
class DbmStore : public NodeStore {
 public:
  // The store keeps only a reference, so the DBM must outlive it; each test declares db first and
  // the store after it, and they are destroyed in the reverse order.
  explicit DbmStore(DBM& d) : db(d) {}
  String GetNode(const StringBase& key) override {
    String record;
    db.Lookup(key, record);
    return record;
  }
  void DeleteNode(const StringBase& key) override { db.Delete(key); }
  // The last argument of Insert asks for replacement. A key is saved again whenever its node
  // changes, as when Set follows Add, and the later record has to take the place of the earlier
  // one.
  void SaveNode(const StringBase& key, const StringBase& record) override {
    db.Insert(key, record, 1);
  }

 private:
  DBM& db;
};

// Gives each test a directory of its own and a path in it where no database exists yet, so that no
// test sees records of another.
class TreeOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/nodetestXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    path = dir + "/reg.data";
  }
  void TearDown() override {
    // rmdir takes only an empty directory, so the database goes first. A test that makes another
    // file in dir must remove it itself.
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  std::string dir, path;
};

TEST_F(TreeOnDisk, EveryChangeLandsInTheDatabaseAndLoadsBack) {
  DBM db;
  ASSERT_EQ(0, db.Open(String(path.c_str()), DBM::ReadWriteCreate, 0));
  DbmStore disk(db);
  Node root(ConstString(""), Node::branch, Node::text);
  RegTree tree(&root, &disk);
  tree.Add(ConstString("conf"), Node::branch, Node::text);
  tree.Add(ConstString("conf!reg"), Node::branch, Node::text);
  tree.Add(ConstString("conf!reg!port"), Node::value, Node::integer);
  tree.Set(ConstString("conf!reg!port"), ConstString("8080"));
  tree.Add(ConstString("conf!old"), Node::branch, Node::text);
  tree.Add(ConstString("conf!old!x"), Node::value, Node::text);
  tree.Set(ConstString("conf!old!x"), ConstString("x"));
  tree.SetAccess(ConstString("conf"), ConstString("ops web"));
  // Rename takes the new last name alone, not a whole key: "conf!old" becomes "conf!new", and the
  // record of "conf!old!x" must move to "conf!new!x" with it.
  tree.Rename(ConstString("conf!old"), ConstString("new"));
  tree.Add(ConstString("gone"), Node::branch, Node::text);
  tree.Add(ConstString("gone!y"), Node::value, Node::text);
  root.Find(ConstString("gone"))->Delete(tree);
  tree.Add(ConstString("conf!flag"), Node::value, Node::boolean);
  tree.Set(ConstString("conf!flag"), ConstString("Y"));

  std::map<std::string, std::string> stored;
  // The map serves the comparison, while this list keeps the order of the scan. GDBM lists keys in
  // hash order, so the load below may meet a child before its parent.
  std::vector<std::pair<std::string, std::string>> records;
  String key;
  for (int more = db.FirstKey(key); more == 0;
       more = db.NextKey(key)) {
    String record;
    ASSERT_EQ(0, db.Lookup(key, record));
    stored[Text(key)] = Text(record);
    records.emplace_back(Text(key), Text(record));
  }
  // Two records differ from what was set. The access names "ops web" are stored as "web ops", and
  // loading turns them round again, as the shape below shows. The boolean set as "Y" is stored in
  // its full form and loads as "yes". Nothing may remain under "conf!old" or "gone".
  const std::map<std::string, std::string> expected = {
      {"conf", "+ " + B64("web ops") + " "},
      {"conf!reg", "+ = "},
      {"conf!reg!port", "- = 0 " + B64("8080")},
      {"conf!new", "+ = "},
      {"conf!new!x", "- = 1 " + B64("x")},
      {"conf!flag", "- = 3 eWVz"},
  };
  EXPECT_EQ(expected, stored);

  // Loading writes nothing but the access lists, which must not go into
  // the database under its own scan.
  RecordingStore scratch;
  Node loaded(ConstString(""), Node::branch, Node::text);
  LoadRecords(RegTree(&loaded, &scratch), records);
  EXPECT_EQ(
      "conf B [ops web]\nconf!flag V 3 yes\nconf!new B\nconf!new!x V 1 x\n"
      "conf!reg B\nconf!reg!port V 0 8080\n",
      Shape(&loaded));
  // Both roots are locals, so only the nodes below them are freed here.
  loaded.FreeSubtree();
  root.FreeSubtree();
}

// A tree's bounds.
TreeLimits Bounds(unsigned key, unsigned depth, unsigned render) {
  TreeLimits limits;
  limits.max_key = key;
  limits.max_depth = depth;
  limits.max_render = render;
  return limits;
}

// Every record of the database, by key.
std::map<std::string, std::string> Stored(DBM& db) {
  // Sorted by key, so that two calls can be compared whole whatever order GDBM lists the records
  // in.
  std::map<std::string, std::string> stored;
  String key;
  for (int more = db.FirstKey(key); more == 0;
       more = db.NextKey(key)) {
    String record;
    db.Lookup(key, record);
    stored[Text(key)] = Text(record);
  }
  return stored;
}

TEST_F(TreeOnDisk, KeysPastTheBoundsAreRefusedAndNothingChanges) {
  DBM db;
  ASSERT_EQ(0, db.Open(String(path.c_str()), DBM::ReadWriteCreate, 1));
  DbmStore disk(db);
  Node root(ConstString(""), Node::branch, Node::text);
  RegTree tree(&root, &disk, Bounds(16, 3, 1u << 20));
  // Each bound is tried on its own: "a!b!c!d" has only 7 bytes but four levels, while
  // "a!0123456789abcd!e" has only three levels but 18 bytes.
  static const struct {
    const char* key;
    Node::kinds kind;
    int rc;
  } adds[] = {
      {"a", Node::branch, result_ok},
      {"a!b", Node::branch, result_ok},
      {"a!b!c", Node::value, result_ok},
      {"a!b!c!d", Node::branch, result_invalid_key},  // a fourth level
      {"a!b!0123456789ab", Node::value, result_ok},    // 16 bytes
      {"a!b!0123456789abc", Node::value, result_invalid_key},
      {"a!0123456789abcd", Node::branch, result_ok},
      {"a!0123456789abcd!e", Node::branch, result_invalid_key},
  };
  for (const auto& a : adds)
    EXPECT_EQ(a.rc, tree.Add(ConstString(a.key), a.kind, Node::text)) << a.key;
  std::map<std::string, std::string> before = Stored(db);
  // One record for each of the five accepted rows: a refused Add must leave nothing behind.
  EXPECT_EQ(5u, before.size());

  // Renaming "a!b" lengthens every key below it: the longest, 16 bytes now,
  // decides.
  EXPECT_EQ(result_invalid_key, tree.Rename(ConstString("a!b"),
                                            ConstString("bb")));
  // Here the renamed node has nothing below it, and its own key would grow from 16 bytes to 17.
  EXPECT_EQ(result_invalid_key,
            tree.Rename(ConstString("a!0123456789abcd"),
                        ConstString("0123456789abcde")));
  // A rename that moved some records before it met the key that is too long would show here; the
  // bounds have to be checked before the first write.
  EXPECT_EQ(before, Stored(db));
  EXPECT_NE(nullptr, root.Find(ConstString("a!b!0123456789ab")));

  // Without the longest key below it, the same rename goes through.
  root.Find(ConstString("a!b!0123456789ab"))->Delete(tree);
  // The longest key is now "a!bb!c" at 6 bytes, apart from the other branch, which the rename does
  // not touch.
  EXPECT_EQ(result_ok, tree.Rename(ConstString("a!b"), ConstString("bb")));
  EXPECT_EQ(1u, Stored(db).count("a!bb!c"));
  root.FreeSubtree();
}

TEST_F(TreeOnDisk, RenderingsPastTheirBoundAreRefusedAndLeaveTheOutput) {
  RecordingStore scratch;
  Node root(ConstString(""), Node::branch, Node::text);
  RegTree tree(&root, &scratch);
  ASSERT_EQ(result_ok, tree.Add(ConstString("conf"), Node::branch, Node::text));
  // The values alone come to 20 * 20 = 400 bytes, past the bound of 100 used below. With "conf"
  // itself a whole rendering has 21 lines.
  for (int i = 0; i < 20; i++) {
    std::string key = "conf!value" + std::to_string(i);
    ConstString data("twenty bytes of text");
    ASSERT_EQ(result_ok,
              tree.Add(Cs(key), Node::value, Node::text, &data));
  }
  static const struct {
    unsigned bound;
    bool whole;
  } cases[] = {{100, false}, {4000, true}};
  for (const auto& c : cases) {
    tree.SetLimits(Bounds(64u << 10, 1000, c.bound));
    // The outputs start with text already in them, so a refused rendering that emptied its output,
    // or left some lines in it, would fail the comparison with "kept".
    String display("kept"), dump("kept"), older("kept");
    int lines = root.Display(tree.Limits(), display, 0);
    int saved = root.Save2(tree.Limits(), dump, String());
    int self = root.Find(ConstString("conf"))
                   ->SaveSelf(tree.Limits(), older, Cs("conf"));
    if (c.whole) {
      EXPECT_EQ(21, lines);
      EXPECT_EQ(0, saved);
      EXPECT_EQ(0, self);
      EXPECT_EQ(21u, display.Count('\n'));
      EXPECT_EQ(21u, dump.Count('\n'));
    } else {
      EXPECT_EQ(-1, lines);
      EXPECT_EQ(-1, saved);
      EXPECT_EQ(-1, self);
      EXPECT_EQ("kept", Text(display));
      EXPECT_EQ("kept", Text(dump));
      EXPECT_EQ("kept", Text(older));
    }
  }
  root.FreeSubtree();
}

// Runs `work` on a thread whose stack is `bytes` large: a walk that
// recursed once per level would overflow it on a deep chain.
void OnSmallStack(size_t bytes, std::function<void()> work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // the work travels through the argument instead.
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  // ASSERT_EQ needs a function that returns void, and a failure leaves this helper only: the
  // calling test goes on.
  ASSERT_EQ(0, pthread_create(&thread, &attr, run, &work));
  // The thread uses work, which lives in this frame, so the join must come before the return. It
  // also makes the results the thread stored visible to the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A chain far deeper than a request may make, as an older database can
// hold: the bulk load takes it, and display, the dump, rename and delete
// walk it on a 512 KiB stack, where one frame per level would not fit.
TEST_F(TreeOnDisk, WalksOfADeepChainNeedNoStack) {
  // 512 KiB over 8000 levels leaves about 65 bytes for each.
  const int levels = 8000;
  DBM db;
  ASSERT_EQ(0, db.Open(String(path.c_str()), DBM::ReadWriteCreate, 1));
  DbmStore disk(db);
  Node root(ConstString(""), Node::branch, Node::text);
  // The chain is deeper than the bound of 1000, yet its rename must succeed. The other bounds
  // leave room: the deepest key has 8000 * 2 - 1 = 15999 bytes, and all the keys of the chain
  // together 64,000,000.
  RegTree tree(&root, &disk, Bounds(1u << 20, 1000, 256u << 20));
  std::string key;
  root.BulkAddStart();
  for (int i = 0; i < levels; i++) {
    key += i == 0 ? "d" : "!d";
    // This goes to the node and not through the tree, so neither the depth bound nor the store
    // comes into play, and the database stays empty.
    root.BulkAdd(Cs(key), Node::branch, Node::text, nullptr);
  }
  root.BulkAddEnd();
  const std::string deepest = key;

  int lines = 0, saved = 0, renamed = 0;
  unsigned dump_lines = 0;
  String full;
  OnSmallStack(512u << 10, [&] {
    String display, dump;
    lines = root.Display(tree.Limits(), display, 0);
    saved = root.Save2(tree.Limits(), dump, String());
    dump_lines = dump.Count('\n');
    renamed = tree.Rename(ConstString("d"), ConstString("e"));
    // Only the first name changed, from "d" to "e". If the node is not found, full stays empty and
    // the comparison after the thread fails, rather than the thread crashing.
    Node* bottom = root.Find(Cs("e" + deepest.substr(1)));
    if (bottom != nullptr) bottom->FullKey(full);
  });
  EXPECT_EQ(levels, lines);
  EXPECT_EQ(0, saved);
  EXPECT_EQ(static_cast<unsigned>(levels), dump_lines);
  EXPECT_EQ(result_ok, renamed);
  EXPECT_EQ("e" + deepest.substr(1), Text(full));
  // The bulk load stored nothing, so these 8000 records are the ones the rename wrote under the
  // new keys.
  std::map<std::string, std::string> stored = Stored(db);
  EXPECT_EQ(static_cast<size_t>(levels), stored.size());
  EXPECT_EQ(1u, stored.count("e" + deepest.substr(1)));
  EXPECT_EQ(0u, stored.count(deepest));

  OnSmallStack(512u << 10, [&] {
    root.Find(ConstString("e"))->Delete(tree);
  });
  // Deleting the top of the chain has to clear both sides, the nodes in memory and every record in
  // the database.
  EXPECT_EQ(nullptr, root.FirstChild());
  EXPECT_EQ(0u, Stored(db).size());

  // Freeing walks too.
  root.BulkAddStart();
  root.BulkAdd(Cs(deepest), Node::branch, Node::text, nullptr);
  root.BulkAddEnd();
  OnSmallStack(512u << 10, [&] { root.FreeSubtree(); });
  EXPECT_EQ(nullptr, root.FirstChild());
}

}  // namespace
