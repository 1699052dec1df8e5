#include "server/tree/childindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "server/tree/node.h"
#include "server/tree/nodestore.h"
#include "server/tree/regtree.h"
#include "tests/support/recordingstore.h"
#include "tests/support/text.h"
#include "tests/support/treeshape.h"

using norvtest::Cs;
using norvtest::Text;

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
      names.push_back(Text(c->Name()));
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

// --- The index as a branch keeps it -----------------------------------------

// A tree whose changes go to a store that only records them, for the index
// of a branch through the tree's own changes, which also move nodes to other
// blocks.
class BranchIndexTest : public ::testing::Test {
 protected:
  void TearDown() override { root.FreeSubtree(); }

  void AddBranch(const std::string& key) {
    ASSERT_EQ(1, tree.Add(Cs(key), Node::branch, Node::text)) << key;
  }

  // "[full key]" of the node found at key, or "(null)".
  std::string Found(const std::string& key) { return norvtest::Found(root, key); }

  RecordingStore store;
  Node root{ConstString(""), Node::branch, Node::text};
  RegTree tree{&root, &store};
};

TEST_F(BranchIndexTest, LargeBranchesFindEveryChildThroughRenamesAndDeletes) {
  AddBranch("big");
  for (int i = 0; i < 300; i++)
    ASSERT_EQ(1, tree.Add(Cs("big!k" + std::to_string(i)), Node::branch,
                          Node::text));
  for (int i = 0; i < 300; i += 3)
    ASSERT_EQ(1, tree.Rename(Cs("big!k" + std::to_string(i)),
                             Cs("r" + std::to_string(i))));
  for (int i = 1; i < 300; i += 3)
    root.Find(Cs("big!k" + std::to_string(i)))->Delete(tree);
  for (int i = 0; i < 300; i++) {
    std::string k = "big!k" + std::to_string(i);
    std::string r = "big!r" + std::to_string(i);
    switch (i % 3) {
      case 0:
        EXPECT_EQ("(null)", Found(k));
        EXPECT_EQ("[" + r + "]", Found(r));
        break;
      case 1:
        EXPECT_EQ("(null)", Found(k));
        break;
      case 2:
        EXPECT_EQ("[" + k + "]", Found(k));
        break;
    }
  }
  String listing;
  EXPECT_EQ(200, root.Find(ConstString("big"))->Listit(listing));
}

// A branch that grows past the size at which it indexes its children and
// shrinks below it again, while values grow out of their blocks, gain access
// lists and change names: after every step each child is found by its
// name, the listing keeps the order of a plain list (newest first, a rename
// keeping the place) and every value and list is intact.
TEST_F(BranchIndexTest, ChildIndexAndMovedNodesStayRightAsABranchGrowsAndShrinks) {
  AddBranch("b");
  struct Child {
    std::string name, value, access;
    bool branch;
  };
  std::vector<Child> model;  // newest first, as the listing shows them
  std::mt19937 rng(7);
  int made = 0;
  auto check = [&](int step) {
    std::string expected;
    for (const auto& c : model)
      expected += (c.branch ? "B " : "N ") + c.name + "\n";
    String listing;
    root.Find(ConstString("b"))->Listit(listing);
    ASSERT_EQ(expected, Text(listing)) << "step " << step;
    for (const auto& c : model) {
      Node* n = root.Find(Cs("b!" + c.name));
      ASSERT_NE(nullptr, n) << c.name << " step " << step;
      EXPECT_EQ(c.name, Text(n->Name()));
      if (!c.branch) {
        EXPECT_EQ(c.value, Text(n->Value())) << c.name;
      }
      String names;
      n->AccessNames(names);
      EXPECT_EQ(c.access, Text(names)) << c.name;
      if (c.branch) {
        // The grandchild still knows its parent after the branch moved.
        String key;
        root.Find(Cs("b!" + c.name + "!g"))->FullKey(key);
        EXPECT_EQ("b!" + c.name + "!g", Text(key));
      }
    }
    EXPECT_EQ(nullptr, root.Find(ConstString("b!absent")));
  };
  // Targets for the number of children: past the threshold, down to two,
  // up again and far past it, down to one.
  int step = 0;
  for (size_t target : {40, 2, 70, 1}) {
    while (model.size() != target) {
      step++;
      if (model.size() < target) {
        Child c{"c" + std::to_string(made++), "", "", made % 5 == 0};
        std::string key = "b!" + c.name;
        ASSERT_EQ(1, tree.Add(Cs(key), c.branch ? Node::branch : Node::value,
                              Node::text));
        if (c.branch) {
          ASSERT_EQ(1, tree.Add(Cs(key + "!g"), Node::branch, Node::text));
        } else {
          c.value = std::string(rng() % 3 == 0 ? 300 : rng() % 40, 'v');
          ASSERT_EQ(1, tree.Set(Cs(key), Cs(c.value)));
        }
        model.insert(model.begin(), c);
      } else {
        size_t i = rng() % model.size();
        root.Find(Cs("b!" + model[i].name))->Delete(tree);
        model.erase(model.begin() + i);
      }
      // Change a few survivors in ways that may move their blocks.
      for (int k = 0; k < 3 && !model.empty(); k++) {
        Child& c = model[rng() % model.size()];
        std::string key = "b!" + c.name;
        switch (rng() % 4) {
          case 0:
            if (!c.branch) {
              c.value = std::string(rng() % 2 ? 500 : rng() % 50, 'w');
              ASSERT_EQ(1, tree.Set(Cs(key), Cs(c.value)));
            }
            break;
          case 1:
            c.access = rng() % 3 == 0 ? "" : "u" + std::to_string(rng() % 9);
            ASSERT_EQ(1, tree.SetAccess(Cs(key), Cs(c.access)));
            break;
          case 2:
            c.name = (rng() % 2 ? std::string(60, 'r') : std::string("r")) +
                     std::to_string(made++);
            ASSERT_EQ(1, tree.Rename(Cs(key), Cs(c.name)));
            break;
          case 3:
            c.name = "s" + std::to_string(made++);
            ASSERT_EQ(1, tree.Rename(Cs(key), Cs(c.name)));
            break;
        }
      }
      check(step);
      if (HasFatalFailure()) return;
    }
  }
}
