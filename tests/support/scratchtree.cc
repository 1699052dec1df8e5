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
  pdata = store;
  root = new Node(ConstString(""), Node::branch, Node::text);
}

void ScratchTreeTest::TearDown() {
  // The store first: its clean stop writes the tree it follows.
  pdata = nullptr;
  delete store;
  store = nullptr;
  if (root) {
    root->FreeSubtree();
    delete root;
  }
  unsetenv("NORVHOME");
  RemoveTree(home);
}

}  // namespace norvtest
