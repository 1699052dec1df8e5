#include "server/childindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "server/node.h"

static ConstString Cs(const std::string& s) {
  return ConstString(s.data(), static_cast<unsigned>(s.size()));
}

// Branches of children made by a bulk load, and an index of the fixture's
// own over one branch's children, filed as a branch files them: each in
// front of those filed before. The branches index their children as well,
// but the index under test is the fixture's, which the tests change alone.
class ChildIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { index.Init(); }
  void TearDown() override {
    index.Free();
    root.FreeSubtree();
  }

  // Makes the branch `branch` with `count` children named by `name`, and
  // sets `children` and `names` to them.
  void Make(const std::string& branch, unsigned count,
            std::string (*name)(unsigned)) {
    root.BulkAddStart();
    for (unsigned i = 0; i < count; i++)
      root.BulkAdd(Cs(branch + "!" + name(i)), Node::branch, Node::text,
                   nullptr);
    root.BulkAddEnd();
    children.clear();
    names.clear();
    for (Node* c = root.Find(Cs(branch))->FirstChild(); c != nullptr;
         c = c->NextSibling()) {
      children.push_back(c);
      names.emplace_back(c->Name().ToChars(), c->Name().Len());
    }
  }

  // Files the children from the last to the first, so that each is in
  // front of those filed before it, as its siblings are; checks the size
  // bounds on the way.
  void FileAll() {
    for (size_t i = children.size(); i-- > 0;) {
      index.Added(children[i]);
      EXPECT_EQ(index.Count() >= ChildIndex::SMALL_BRANCH, index.Indexed() != 0);
      CheckBounds();
    }
  }

  Node* Find(const std::string& name) const {
    return index.Find(reinterpret_cast<const unsigned char*>(name.data()),
                      static_cast<unsigned>(name.size()));
  }

  // A table from SMALL_BRANCH children on, none below DROP_INDEX; never more
  // than three quarters full, nor less than an eighth above the smallest
  // size.
  void CheckBounds() {
    unsigned n = index.Count(), slots = index.Slots();
    if (n >= ChildIndex::SMALL_BRANCH) {
      EXPECT_TRUE(index.Indexed()) << n;
    }
    if (n < ChildIndex::DROP_INDEX) {
      EXPECT_FALSE(index.Indexed()) << n;
    }
    if (!index.Indexed()) return;
    EXPECT_LE(n * 4, slots * 3) << n;
    if (slots > (1u << ChildIndex::FIRST_SLOT_BITS)) {
      EXPECT_GE(n * 8, slots) << n;
    }
  }

  Node root{ConstString(""), Node::branch, Node::text};
  ChildIndex index;
  std::vector<Node*> children;     // in sibling order, newest first
  std::vector<std::string> names;  // theirs, in the same order
};

static std::string Numbered(unsigned i) { return "k" + std::to_string(i); }

// Children filed one by one and taken out one by one in a random order:
// after every step each child filed is found under its name, and none that
// is not, while the table grows, shrinks and goes. Removals close the gaps
// in probe chains, also where a chain wraps round the end of the table,
// which tables filled up to their limit (12 in 16 slots, 24 in 32, ...)
// have in plenty.
TEST_F(ChildIndexTest, FindsExactlyTheFiledChildrenAsTheTableGrowsAndShrinks) {
  for (unsigned size : {9, 12, 24, 48, 96, 192, 384, 600}) {
    Make("b" + std::to_string(size), size, Numbered);
    for (unsigned seed = 1; seed <= 4; seed++) {
      FileAll();
      ASSERT_EQ(size, index.Count());
      std::vector<size_t> order(size);
      for (size_t i = 0; i < size; i++) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(seed));
      std::vector<bool> filed(size, true);
      for (size_t step = 0; step <= size; step++) {
        for (size_t i = 0; i < size && index.Indexed(); i++)
          ASSERT_EQ(filed[i] ? children[i] : nullptr, Find(names[i]))
              << names[i] << " of " << size << " at step " << step;
        if (index.Indexed()) {
          EXPECT_EQ(nullptr, Find("absent"));
        }
        if (step == size) break;
        index.Removed(children[order[step]]);
        filed[order[step]] = false;
        CheckBounds();
      }
      EXPECT_EQ(0u, index.Count());
      EXPECT_FALSE(index.Indexed());
    }
  }
}

// Names that share a long prefix or differ only in length still land
// apart, and a name that only starts like a child's is no match.
TEST_F(ChildIndexTest, TellsApartNamesThatDifferLittle) {
  Make("b", 64, [](unsigned i) { return std::string(i + 1, 'a'); });
  FileAll();
  for (unsigned i = 0; i < 64; i++)
    EXPECT_EQ(root.Find(Cs("b!" + std::string(i + 1, 'a'))),
              Find(std::string(i + 1, 'a')))
        << i + 1;
  EXPECT_EQ(nullptr, Find(std::string(65, 'a')));
  EXPECT_EQ(nullptr, Find(""));
}

// Past 1 << TAG_BITS slots an entry's home needs more bits than its tag
// holds, and the table reads them from the child's name.
TEST_F(ChildIndexTest, LargeTablesFindTheirHomesBeyondTheTag) {
  unsigned count = (3u << ChildIndex::TAG_BITS) / 4 + 100;
  Make("b", count, Numbered);
  FileAll();
  ASSERT_GT(index.Slots(), 1u << ChildIndex::TAG_BITS);
  for (unsigned i = 0; i < count; i += 2) index.Removed(children[i]);
  for (unsigned i = 0; i < count; i++)
    ASSERT_EQ(i % 2 ? children[i] : nullptr, Find(names[i])) << names[i];
}
