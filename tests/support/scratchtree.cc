#include "tests/support/scratchtree.h"

#include <stdlib.h>

#include "server/nodestore.h"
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
  if (root) {
    root->FreeSubtree();
    delete root;
  }
  pdata = nullptr;
  delete store;
  unsetenv("NORVHOME");
  RemoveTree(home);
}

}  // namespace norvtest
