#ifndef TESTS_SUPPORT_SCRATCHTREE_H
#define TESTS_SUPPORT_SCRATCHTREE_H

// A GoogleTest fixture with an empty tree that writes through a real
// database, as the replicator's tree does during a download: a scratch
// installation directory named by NORVHOME, a PersistentSlaveData store that
// has started its load (so it writes <home>/etc/reg.data.tmp), a root branch,
// and the tree object `tree` that holds both, through which the test makes
// its changes. TearDown frees the tree, closes the store, and
// removes the directory, also when SetUp failed half-way.
//
//   class DumpTest : public norvtest::ScratchTreeTest {
//    protected:
//     void SetUp() override {
//       ScratchTreeTest::SetUp();
//       if (HasFatalFailure()) return;
//       ASSERT_EQ(1, tree.Add(ConstString("conf"), Node::branch,
//                             Node::text));
//     }
//   };
//
// A test may replace the store (delete it, make a new one, give it to
// `tree`); TearDown deletes whatever `store` holds then.

#include <string>

#include <gtest/gtest.h>

#include "server/tree/node.h"
#include "server/tree/regtree.h"
#include "server/replication/slave.h"

namespace norvtest {

class ScratchTreeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string home;
  PersistentSlaveData* store = nullptr;
  Node* root = nullptr;
  RegTree tree;
};

}  // namespace norvtest

#endif  // TESTS_SUPPORT_SCRATCHTREE_H
