#include "server/replication/dumpwalk.h"

#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/tree/nodestore.h"
#include "server/replication/slave.h"
#include "tests/support/daemon.h"
#include "tests/support/scratchtree.h"
#include "tests/support/text.h"

using norvtest::Text;

TEST(DumpWalkOrder, KeysCompareComponentByComponent) {
  static const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"a", "a", 0},
      {"a", "a!b", -1},      // a node before its subtree
      {"a!b", "ab", -1},     // "a" before "ab", whatever follows
      {"a!zz", "a0", -1},
      {"ab!c", "a!z", 1},
      {"b", "a!z!z", 1},
      {"a!b!c", "a!b", 1},
      {"\xc3\xa9", "z", 1},  // bytes above 127 are large
  };
  for (const auto& c : cases) {
    int got = DumpWalk::Compare(ConstString(c.a), ConstString(c.b));
    EXPECT_EQ(c.sign, (got > 0) - (got < 0)) << c.a << " vs " << c.b;
    int back = DumpWalk::Compare(ConstString(c.b), ConstString(c.a));
    EXPECT_EQ(-c.sign, (back > 0) - (back < 0)) << c.b << " vs " << c.a;
  }
}

// A master tree over a real database, and a replica tree over a database of
// its own in a second scratch installation; the replica's lines are applied
// to a tree object of its root and its store, as in the replicator.
class DumpWalkTest : public norvtest::ScratchTreeTest {
 protected:
  void SetUp() override {
    ScratchTreeTest::SetUp();
    if (HasFatalFailure()) return;
    replica_home = norvtest::MakeScratchHome();
    ASSERT_NE("", replica_home);
    setenv("NORVHOME", replica_home.c_str(), 1);
    replica_store = new PersistentSlaveData;
    replica_store->StartLoad();
    setenv("NORVHOME", home.c_str(), 1);
    replica = new Node(ConstString(""), Node::branch, Node::text);
    replica_tree.SetRoot(replica);
    replica_tree.SetStore(replica_store);
  }
  void TearDown() override {
    if (replica != nullptr) {
      replica->FreeSubtree();
      delete replica;
    }
    delete replica_store;
    norvtest::RemoveTree(replica_home);
    ScratchTreeTest::TearDown();
  }

  // Applies stream lines to the replica; each must apply as it would in
  // the replicator.
  void Apply(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      ASSERT_NE(std::string::npos, end);
      std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.empty()) continue;  // the end of the dump
      String error;
      EXPECT_EQ(0, SlaveApplyLine(replica_tree, ConstString(line.c_str()),
                                  error))
          << Text(error);
    }
  }

  // The whole dump of a tree in one piece.
  static std::string Dump(Node* tree) {
    DumpWalk walk;
    String out;
    EXPECT_TRUE(walk.Render(tree, out, 1u << 30, 1u << 30));
    return Text(out);
  }

  std::string replica_home;
  PersistentSlaveData* replica_store = nullptr;
  Node* replica = nullptr;
  RegTree replica_tree;
};

TEST_F(DumpWalkTest, PiecesMakeTheSameDumpAsOneGo) {
  const char* const branches[] = {"conf", "conf!db", "app", "a", "a!b"};
  for (const char* b : branches)
    ASSERT_EQ(1, tree.Add(ConstString(b), Node::branch, Node::text)) << b;
  const char* const values[] = {"conf!port", "conf!db!name", "a!b!c", "ab",
                                "zz"};
  for (const char* v : values)
    ASSERT_EQ(1, tree.Add(ConstString(v), Node::value, Node::text)) << v;
  ASSERT_EQ(1, tree.SetAccess(ConstString("conf"), ConstString("ops web")));
  ASSERT_EQ(1, tree.Set(ConstString("a!b!c"), ConstString("x")));

  std::string whole = Dump(root);
  EXPECT_EQ(
      "branch a\n"
      "branch a!b\n"
      "add text a!b!c eA==\n"
      "add text ab \n"
      "branch app\n"
      "branch conf\n"
      "access conf ops web\n"
      "branch conf!db\n"
      "add text conf!db!name \n"
      "add text conf!port \n"
      "add text zz \n"
      "\n",
      whole);
  for (unsigned nodes = 1; nodes <= 4; nodes++) {
    DumpWalk walk;
    String out;
    int pieces = 0;
    while (!walk.Render(root, out, nodes, 1u << 30)) pieces++;
    EXPECT_EQ(whole, Text(out)) << nodes;
    EXPECT_GE(pieces, 10 / static_cast<int>(nodes) - 1) << nodes;
  }
}

// What the daemon does with the update lines of one change while a dump is
// in progress: sent when the walk has passed the key, else left to it.
static void Send(DumpWalk& walk, std::string& stream, const std::string& text,
                 const std::string& key, bool subtree) {
  if (!walk.Passed(ConstString(key.c_str()))) return;
  if (subtree) walk.PassSubtree(ConstString(key.c_str()));
  stream += text;
}

// The walk has just listed branch "a" (not yet its children) when "a" is
// deleted and "c" renamed to "a": the rename's lines carry the new subtree,
// so the walk must not list it again ("branch a!d" twice would stop the
// replica), nor miss what comes after it.
TEST_F(DumpWalkTest, ASubtreeMadeAtThePassedCursorIsNotDumpedTwice) {
  for (const char* b : {"a", "a!x", "c", "c!d", "e"})
    ASSERT_EQ(1, tree.Add(ConstString(b), Node::branch, Node::text)) << b;
  ASSERT_EQ(1, tree.Add(ConstString("c!d!v"), Node::value, Node::text));
  DumpWalk walk;
  String piece;
  ASSERT_FALSE(walk.Render(root, piece, 1, 1u << 30));
  ASSERT_EQ("branch a\n", Text(piece));
  std::string stream = Text(piece);

  root->Find(ConstString("a"))->Delete(tree);
  Send(walk, stream, "del a\n", "a", true);
  ASSERT_EQ(1, tree.Rename(ConstString("c"), ConstString("a")));
  Send(walk, stream, "del c\n", "c", true);
  String lines;
  root->Find(ConstString("a"))
      ->SaveSelf(tree.Limits(), lines, ConstString("a"));
  Send(walk, stream, Text(lines), "a", true);
  String rest;
  while (!walk.Render(root, rest, 1, 1u << 30)) {
  }
  stream += Text(rest);
  EXPECT_EQ(
      "branch a\n"
      "del a\n"
      "branch a\n"
      "branch a!d\n"
      "add text a!d!v \n"
      "branch e\n"
      "\n",
      stream);
  Apply(stream);
  EXPECT_EQ(Dump(root), Dump(replica));
}

// The master changes between the pieces of a dump; every change's update
// line goes to the replica only when the walk has passed its key, as the
// daemon does. Applied in order, dump and lines must leave the replica equal
// to the master, and every line must apply (a "branch" twice, or a "del" of
// a key the replica never had, would fail).
TEST_F(DumpWalkTest, ChangesBetweenPiecesReachTheReplicaOnce) {
  for (unsigned seed = 1; seed <= 100; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::vector<std::string> keys;  // every key the master may hold
    auto some_key = [&]() -> std::string {
      return keys.empty() ? std::string() : keys[pick(keys.size())];
    };
    const char* const names[] = {"a", "b", "ab", "a0", "z", "m"};
    auto new_key = [&]() {
      std::string parent = pick(3) == 0 ? std::string() : some_key();
      Node* p = parent.empty() ? root : root->Find(ConstString(parent.c_str()));
      if (p == nullptr || p->Kind() != Node::branch) parent.clear();
      std::string name = names[pick(6)];
      return parent.empty() ? name : parent + "!" + name;
    };

    DumpWalk walk;
    std::string stream;
    // What the daemon's fan-out does with one change for a replica whose
    // dump is in progress.
    auto send = [&](const std::string& text, const std::string& key,
                    bool subtree) {
      if (!walk.Passed(ConstString(key.c_str()))) return;
      if (subtree) walk.PassSubtree(ConstString(key.c_str()));
      stream += text;
    };
    auto change = [&]() {
      switch (pick(6)) {
        case 0: {
          std::string k = new_key();
          if (tree.Add(ConstString(k.c_str()), Node::branch, Node::text) == 1) {
            keys.push_back(k);
            send("branch " + k + "\n", k, true);
          }
          break;
        }
        case 1: {
          std::string k = new_key();
          if (tree.Add(ConstString(k.c_str()), Node::value, Node::text) == 1) {
            keys.push_back(k);
            send("add text " + k + " \n", k, true);
          }
          break;
        }
        case 2: {
          std::string k = some_key();
          String v("v");
          v.AppendInt(static_cast<int>(rng() % 1000), 0, ' ');
          if (!k.empty() && tree.Set(ConstString(k.c_str()), v) == 1) {
            v.PemEncode();
            send("set " + k + " " + Text(v) + "\n", k, false);
          }
          break;
        }
        case 3: {
          std::string k = some_key();
          Node* n = k.empty() ? nullptr : root->Find(ConstString(k.c_str()));
          if (n != nullptr) {
            n->Delete(tree);
            send("del " + k + "\n", k, true);
          }
          break;
        }
        case 4: {
          std::string k = some_key();
          if (!k.empty() && tree.SetAccess(ConstString(k.c_str()),
                                            ConstString("ops")) == 1)
            send("access " + k + " ops\n", k, false);
          break;
        }
        case 5: {
          std::string k = some_key();
          std::string name = names[pick(6)];
          if (k.empty() || tree.Rename(ConstString(k.c_str()),
                                       ConstString(name.c_str())) != 1)
            break;
          size_t bang = k.rfind('!');
          std::string nk = bang == std::string::npos
                               ? name
                               : k.substr(0, bang + 1) + name;
          send("del " + k + "\n", k, true);
          String lines;
          root->Find(ConstString(nk.c_str()))
              ->SaveSelf(tree.Limits(), lines, ConstString(nk.c_str()));
          // Every key below the new name may now be asked for.
          for (size_t i = 0, n = keys.size(); i < n; i++)
            if (keys[i].compare(0, k.size() + 1, k + "!") == 0)
              keys.push_back(nk + keys[i].substr(k.size()));
          keys.push_back(nk);
          send(Text(lines), nk, true);
          break;
        }
      }
    };

    for (int i = 0; i < 60; i++) change();
    bool done = false;
    while (!done) {
      String piece;
      done = walk.Render(root, piece, 1 + pick(4), 1u << 30);
      stream += Text(piece);
      for (int i = pick(4); i > 0; i--) change();
    }
    for (int i = 0; i < 10; i++) change();
    Apply(stream);
    ASSERT_EQ(Dump(root), Dump(replica));
    if (HasFailure()) return;
    replica->FreeSubtree();
    root->FreeSubtree();
    delete replica;
    delete root;
    replica = new Node(ConstString(""), Node::branch, Node::text);
    root = new Node(ConstString(""), Node::branch, Node::text);
    replica_tree.SetRoot(replica);
    tree.SetRoot(root);
  }
}
