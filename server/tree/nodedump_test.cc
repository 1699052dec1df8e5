#include <string>

#include <gtest/gtest.h>

#include "server/tree/node.h"
#include "server/replication/slave.h"
#include "tests/support/scratchtree.h"
#include "tests/support/text.h"

using norvtest::Text;

// A small tree that writes through a real database in a scratch
// installation: conf (access "ops web"), conf!port, conf!db (access "dba"),
// conf!db!name, and dynamic!x.
class NodeDumpTest : public norvtest::ScratchTreeTest {
 protected:
  void SetUp() override {
    ScratchTreeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(1, tree.Add(ConstString("dynamic"), Node::branch, Node::text));
    ASSERT_EQ(1, tree.Add(ConstString("dynamic!x"), Node::value, Node::text));
    ASSERT_EQ(1, tree.Add(ConstString("conf"), Node::branch, Node::text));
    ASSERT_EQ(1, tree.SetAccess(ConstString("conf"), ConstString("ops web")));
    ASSERT_EQ(1, tree.Add(ConstString("conf!port"), Node::value,
                           Node::integer));
    ASSERT_EQ(1, tree.Set(ConstString("conf!port"), ConstString("80")));
    ASSERT_EQ(1, tree.Add(ConstString("conf!db"), Node::branch, Node::text));
    ASSERT_EQ(1, tree.SetAccess(ConstString("conf!db"), ConstString("dba")));
    ASSERT_EQ(1, tree.Add(ConstString("conf!db!name"), Node::value,
                           Node::text));
    ASSERT_EQ(1, tree.Set(ConstString("conf!db!name"), ConstString("main")));
    ASSERT_EQ(1, tree.SetAccess(ConstString("!"), ConstString("root")));
  }
};

TEST_F(NodeDumpTest, ReplicationDumpListsParentsFirst) {
  String out;
  root->Save2(tree.Limits(), out, String());
  // Children newest first; each access line right after its node, its names
  // from the oldest, so that a reader that puts each name in front rebuilds
  // the list as it is here ("web ops"). The root's own list is left out.
  EXPECT_EQ(
      "branch conf\n"
      "access conf ops web\n"
      "branch conf!db\n"
      "access conf!db dba\n"
      "add text conf!db!name bWFpbg==\n"
      "add integer conf!port ODA=\n"
      "branch dynamic\n"
      "add text dynamic!x \n",
      Text(out));

  out.Left(0);
  root->Find(ConstString("conf!db"))
      ->SaveSelf(tree.Limits(), out, ConstString("new!db"));
  EXPECT_EQ(
      "branch new!db\n"
      "access new!db dba\n"
      "add text new!db!name bWFpbg==\n",
      Text(out));
}

TEST_F(NodeDumpTest, DumpAppliedToAnEmptyTreeRebuildsIt) {
  String dump;
  root->Save2(tree.Limits(), dump, String());
  Node* copy = new Node(ConstString(""), Node::branch, Node::text);
  RegTree copy_tree(copy, store);
  ConstString rest(dump), line;
  String error;
  while (rest.ChopLine(line, '\n') == 0) {
    ASSERT_EQ(0, SlaveApplyLine(copy_tree, line, error)) << Text(error);
  }
  static const char* const keys[] = {"conf", "conf!db", "conf!db!name",
                                     "conf!port", "dynamic", "dynamic!x"};
  for (const char* key : keys) {
    String want, got;
    root->GetAccess(ConstString(key), want);
    copy->GetAccess(ConstString(key), got);
    EXPECT_EQ(Text(want), Text(got)) << key;
    Node* a = root->Find(ConstString(key));
    Node* b = copy->Find(ConstString(key));
    ASSERT_NE(nullptr, b) << key;
    EXPECT_EQ(a->Kind(), b->Kind()) << key;
    EXPECT_EQ(a->Type(), b->Type()) << key;
    EXPECT_EQ(Text(a->Value()), Text(b->Value())) << key;
  }
  copy->FreeSubtree();
  delete copy;
}
