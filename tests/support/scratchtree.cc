/*
 * Builds and frees a registry tree backed by a database in a scratch directory; NORVHOME is set
 * before the store is created and unset only after the store is deleted.
 */
#include "tests/support/scratchtree.h"

#include <stdlib.h>

#include "server/tree/nodestore.h"
#include "tests/support/daemon.h"

namespace norvtest {

void ScratchTreeTest::SetUp() {
  home = MakeScratchHome();
  ASSERT_NE("", home);
  setenv("NORVHOME", home.c_str(), 1);
  store = new PersistentSlaveData;
  store->StartLoad();
  root = new Node(ConstString(""), Node::branch, Node::text);
  tree.SetRoot(root);
  tree.SetStore(store);
}

void ScratchTreeTest::TearDown() {
  // The store first: its clean stop writes the tree it follows.
  tree.SetStore(nullptr);
  tree.SetRoot(nullptr);
  delete store;
  store = nullptr;
  // Still null when SetUp stopped at its assertion.
  if (root) {
    root->FreeSubtree();
    delete root;
  }
  unsetenv("NORVHOME");
  RemoveTree(home);
}

}  // namespace norvtest
