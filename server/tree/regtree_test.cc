#include "server/tree/regtree.h"

#include <gtest/gtest.h>

#include <string>

#include "proto/regproto.h"
#include "tests/support/recordingstore.h"
#include "tests/support/text.h"
#include "tests/support/treeshape.h"

namespace {

using norvtest::Cs;
using norvtest::Shape;
using norvtest::Text;

TreeLimits Bounds(unsigned key, unsigned depth, unsigned render) {
  TreeLimits limits;
  limits.max_key = key;
  limits.max_depth = depth;
  limits.max_render = render;
  return limits;
}

// Two trees in one process, as a replica holds its served tree and a
// download: each change lands in its own tree and its own store, and each
// tree is held to its own bounds.
class TwoTrees : public ::testing::Test {
 protected:
  void TearDown() override {
    a_root.FreeSubtree();
    b_root.FreeSubtree();
  }

  RecordingStore a_store, b_store;
  Node a_root{ConstString(""), Node::branch, Node::text};
  Node b_root{ConstString(""), Node::branch, Node::text};
  RegTree a{&a_root, &a_store, Bounds(8, 2, 1000)};
  RegTree b{&b_root, &b_store};
};

TEST_F(TwoTrees, EachChangeGoesToItsOwnTreeAndStore) {
  ASSERT_EQ(result_ok, a.Add(Cs("x"), Node::branch, Node::text));
  ASSERT_EQ(result_ok, b.Add(Cs("y"), Node::branch, Node::text));
  ASSERT_EQ(result_ok, b.Add(Cs("y!v"), Node::value, Node::text));
  ASSERT_EQ(result_ok, b.Set(Cs("y!v"), Cs("1")));
  ASSERT_EQ(result_ok, b.SetAccess(Cs("y"), Cs("ops")));
  ASSERT_EQ(result_ok, b.Rename(Cs("y"), Cs("z")));
  b_root.Find(Cs("z!v"))->Delete(b);
  EXPECT_EQ("x B\n", Shape(&a_root));
  EXPECT_EQ("z B [ops]\n", Shape(&b_root));
  EXPECT_EQ("save x=+ = \n", a_store.Take());
  std::string b_calls = b_store.Take();
  EXPECT_EQ(std::string::npos, b_calls.find(" x")) << b_calls;
  EXPECT_NE(std::string::npos, b_calls.find("del z!v")) << b_calls;
}

// The bounds are the tree's, not the process's: what one tree refuses,
// the other, with the defaults, takes.
TEST_F(TwoTrees, EachTreeKeepsItsOwnBounds) {
  static const struct {
    const char* key;
    Node::kinds kind;
    int in_a;
  } adds[] = {
      {"k", Node::branch, result_ok},
      {"k!v", Node::branch, result_ok},
      {"k!v!w", Node::value, result_invalid_key},  // a third level
      {"k!123456", Node::value, result_ok},        // 8 bytes
      {"k!1234567", Node::value, result_invalid_key},
  };
  for (const auto& c : adds) {
    EXPECT_EQ(c.in_a, a.Add(Cs(c.key), c.kind, Node::text)) << c.key;
    EXPECT_EQ(result_ok, b.Add(Cs(c.key), c.kind, Node::text)) << c.key;
  }
  // "k!v" to "k!vvvvvvv" would give a key of 9 bytes: past a's bound, far
  // within b's.
  EXPECT_EQ(result_invalid_key, a.Rename(Cs("k!v"), Cs("vvvvvvv")));
  EXPECT_EQ(result_ok, b.Rename(Cs("k!v"), Cs("vvvvvvv")));

  // The renderings stop at the bound of the tree they are handed.
  for (int i = 0; i < 200; i++)
    ASSERT_EQ(result_ok,
              b.Add(Cs("k!n" + std::to_string(i)), Node::branch, Node::text));
  String out("kept");
  EXPECT_EQ(-1, b_root.Display(a.Limits(), out, 0));
  EXPECT_EQ("kept", Text(out));
  EXPECT_LT(0, b_root.Display(b.Limits(), out, 0));
  String dump;
  EXPECT_EQ(-1, b_root.Save2(a.Limits(), dump, String()));
  EXPECT_EQ(0, b_root.Save2(b.Limits(), dump, String()));
}

// A replica's switch to a fresh download: the served object takes the
// download's root and store together and keeps its own bounds, and the
// download's object is left with what was served, to be freed.
TEST_F(TwoTrees, SwapExchangesRootAndStoreAndKeepsTheBounds) {
  ASSERT_EQ(result_ok, b.Add(Cs("fresh"), Node::branch, Node::text));
  a_store.Take();
  b_store.Take();
  a.Swap(b);
  EXPECT_EQ(&b_root, a.Root());
  EXPECT_EQ(&b_store, a.Store());
  EXPECT_EQ(8u, a.Limits().max_key);
  EXPECT_EQ(&a_root, b.Root());
  EXPECT_EQ(&a_store, b.Store());
  EXPECT_EQ(TreeLimits().max_key, b.Limits().max_key);

  // Changes through the served object now reach the fresh tree and its
  // store, under the served bounds.
  ASSERT_EQ(result_ok, a.Add(Cs("fresh!nw"), Node::value, Node::text));
  EXPECT_EQ(result_invalid_key,
            a.Add(Cs("fresh!longname"), Node::value, Node::text));
  EXPECT_EQ("fresh B\nfresh!nw V 1 \n", Shape(&b_root));
  EXPECT_EQ("", Shape(&a_root));
  EXPECT_EQ("save fresh!nw=- = 1 \n", b_store.Take());
  EXPECT_EQ("", a_store.Take());
}

TEST(TreeObjectDeath, AChangeWithoutAStoreIsFatal) {
  Node root(ConstString(""), Node::branch, Node::text);
  RegTree tree(&root, nullptr);
  EXPECT_DEATH(tree.Add(Cs("a"), Node::branch, Node::text),
               "ASSERT FAILED at node:");
  RegTree empty;
  EXPECT_DEATH(empty.Add(Cs("a"), Node::branch, Node::text),
               "ASSERT FAILED at node:");
}

}  // namespace
