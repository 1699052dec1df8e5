/*
 * Tests that kept answers are found again, that another root or a changed tree drops them, and
 * that the byte bound and the slot count each push out the least recently used. The fixture gives
 * every test a fresh root and cache; the cache is only handed ready-made strings, so nothing is
 * rendered here.
 */
#include "server/serving/displaycache.h"

#include <gtest/gtest.h>

#include <string>

#include "server/tree/regtree.h"
#include "tests/support/treeshape.h"

namespace {

using norvtest::Cs;
using norvtest::Text;

class DisplayCacheTest : public ::testing::Test {
 protected:
  // The nodes that Change adds below root are released here, after each test.
  void TearDown() override { root.FreeSubtree(); }

  // A change of the tree, made as the load makes one: no store needed.
  void Change(const std::string& key) {
    root.BulkAddStart();
    root.BulkAdd(Cs(key), Node::branch, Node::text, nullptr);
    root.BulkAddEnd();
  }

  Node root{ConstString(""), Node::branch, Node::text};
  DisplayCache cache;
  // The bound of the kept answers' bytes, the served tree's max_render.
  size_t bound = TreeLimits().max_render;
};

TEST_F(DisplayCacheTest, AnswersAreKeptUntilTheTreeChanges) {
  String text("1 1\n+ a\n"), logged("1 1\n+ a (log)\n");
  EXPECT_EQ(nullptr, cache.Find(&root, Cs("a")));
  cache.Keep(&root, Cs("a"), text, &logged, bound);
  cache.Keep(&root, Cs("b"), text, nullptr, bound);
  const DisplayCache::Answer* a = cache.Find(&root, Cs("a"));
  ASSERT_NE(nullptr, a);
  EXPECT_EQ("1 1\n+ a\n", Text(a->text));
  EXPECT_TRUE(a->has_logged);
  EXPECT_EQ("1 1\n+ a (log)\n", Text(a->logged));
  ASSERT_NE(nullptr, cache.Find(&root, Cs("b")));
  EXPECT_FALSE(cache.Find(&root, Cs("b"))->has_logged);

  // Another tree, or any change of this one, and nothing is kept.
  Node other(ConstString(""), Node::branch, Node::text);
  // Asking with the other root empties the cache, so the answer for a has to be kept again before
  // the change is tried.
  EXPECT_EQ(nullptr, cache.Find(&other, Cs("a")));
  cache.Keep(&root, Cs("a"), text, nullptr, bound);
  Change("x");
  EXPECT_EQ(nullptr, cache.Find(&root, Cs("a")));
  // Zero bytes shows that the answers were really dropped, not just passed over by Find.
  EXPECT_EQ(0u, cache.Bytes());
}

TEST_F(DisplayCacheTest, TheLeastRecentlyUsedGoWithinTheBounds) {
  // Two answers of 40 bytes fit; a third would make 120, so one has to go and 80 remain.
  bound = 100;
  String forty(std::string(40, 'x').c_str());
  cache.Keep(&root, Cs("a"), forty, nullptr, bound);
  cache.Keep(&root, Cs("b"), forty, nullptr, bound);
  ASSERT_NE(nullptr, cache.Find(&root, Cs("a")));  // b is now the older
  cache.Keep(&root, Cs("c"), forty, nullptr, bound);
  EXPECT_NE(nullptr, cache.Find(&root, Cs("a")));
  EXPECT_EQ(nullptr, cache.Find(&root, Cs("b")));
  EXPECT_NE(nullptr, cache.Find(&root, Cs("c")));
  EXPECT_LE(cache.Bytes(), 100u);

  // One byte past the bound on its own, so no amount of dropping could make room.
  String too_large(std::string(101, 'x').c_str());
  cache.Keep(&root, Cs("d"), too_large, nullptr, bound);
  EXPECT_EQ(nullptr, cache.Find(&root, Cs("d")));

  // Eight answers of 4 bytes take only 32 of the 100 bytes, so here the slots set the limit, and
  // k8 to k15 are left.
  for (int i = 0; i < 2 * DisplayCache::slots; i++)
    cache.Keep(&root, Cs("k" + std::to_string(i)), String("1 0\n"), nullptr,
               bound);
  int kept = 0;
  for (int i = 0; i < 2 * DisplayCache::slots; i++)
    kept += cache.Find(&root, Cs("k" + std::to_string(i))) != nullptr;
  EXPECT_EQ(DisplayCache::slots, kept);
}

}  // namespace
