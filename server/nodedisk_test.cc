// The tree over a real GDBM file: every change it writes through its node
// store lands in the database, and a bulk load of the file builds the same
// tree again.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "ntypes/dbm.h"
#include "server/node.h"
#include "server/nodestore.h"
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
  // Keeps only a reference, so the database must outlive the store: the test declares db before
  // disk, and locals are destroyed in reverse order.
  explicit DbmStore(DBM& d) : db(d) {}
  String GetNode(const StringBase& key) override {
    String record;
    db.Lookup(key, record);
    return record;
  }
  void DeleteNode(const StringBase& key) override { db.Delete(key); }
  void SaveNode(const StringBase& key, const StringBase& record) override {
    db.Insert(key, record, 1);
  }

 private:
  DBM& db;
};

class TreeOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/nodetestXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    path = dir + "/reg.data";
  }
  void TearDown() override {
    // The stores are locals of the test body and are gone by now, so the global must not go on
    // pointing at one.
    pdata = nullptr;
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  std::string dir, path;
};

TEST_F(TreeOnDisk, EveryChangeLandsInTheDatabaseAndLoadsBack) {
  DBM db;
  ASSERT_EQ(0, db.Open(String(path.c_str()), DBM::ReadWriteCreate, 0));
  DbmStore disk(db);
  pdata = &disk;
  Node root(ConstString(""), Node::branch, Node::text);
  root.Add(ConstString("conf"), Node::branch, Node::text);
  root.Add(ConstString("conf!reg"), Node::branch, Node::text);
  root.Add(ConstString("conf!reg!port"), Node::value, Node::integer);
  root.Set(ConstString("conf!reg!port"), ConstString("8080"));
  root.Add(ConstString("conf!old"), Node::branch, Node::text);
  root.Add(ConstString("conf!old!x"), Node::value, Node::text);
  root.Set(ConstString("conf!old!x"), ConstString("x"));
  root.SetAccess(ConstString("conf"), ConstString("ops web"));
  // The new name is only the last part of the key, yet the record of conf!old!x has to move to
  // conf!new!x as well.
  root.Rename(ConstString("conf!old"), ConstString("new"));
  root.Add(ConstString("gone"), Node::branch, Node::text);
  root.Add(ConstString("gone!y"), Node::value, Node::text);
  root.Find(ConstString("gone"))->Delete();
  root.Add(ConstString("conf!flag"), Node::value, Node::boolean);
  root.Set(ConstString("conf!flag"), ConstString("Y"));

  std::map<std::string, std::string> stored;
  std::vector<std::pair<std::string, std::string>> records;
  // An empty key ends the scan. GDBM returns keys in hash order, so records may hold a child
  // before its parent, while the map sorts them for the comparison.
  for (String key = db.FirstKey(); key.Len() > 0; key = db.NextKey(key)) {
    String record;
    ASSERT_EQ(0, db.Lookup(key, record));
    stored[Text(key)] = Text(record);
    records.emplace_back(Text(key), Text(record));
  }
  // Access names are stored in the reverse of the order given to SetAccess, and the load below
  // turns them round again. A node without names has = in that place, and the Y set on the boolean
  // is kept as yes.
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
  pdata = &scratch;
  Node loaded(ConstString(""), Node::branch, Node::text);
  LoadRecords(loaded, records);
  EXPECT_EQ(
      "conf B [ops web]\nconf!flag V 3 yes\nconf!new B\nconf!new!x V 1 x\n"
      "conf!reg B\nconf!reg!port V 0 8080\n",
      Shape(&loaded));
  // Both trees are freed while scratch still exists: declared after root, it is destroyed before
  // root, and pdata points to it until TearDown.
  loaded.FreeSubtree();
  root.FreeSubtree();
}

}  // namespace
