/*
 * Checks the configuration tree's operations by their result codes, by the nodes left in memory
 * and by the exact calls made on a recording store. A test usually builds a small tree, changes it
 * through the RegTree and reads the call log with Take, which also empties it, so each reading
 * shows what the last step wrote. The codes appear as numbers: 1 done, 2 absent, 3 key refused, 4
 * name taken, 5 value unsuited to its type. Tables run from top to bottom, and where the rows
 * share one tree a row may need what an earlier one made.
 */
#include "server/tree/node.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ntypes/dbm.h"
#include "proto/regproto.h"
#include "server/tree/noderecord.h"
#include "server/tree/nodestore.h"
#include "server/tree/regtree.h"
#include "tests/support/recordingstore.h"
#include "tests/support/text.h"
#include "tests/support/treeshape.h"

using norvtest::B64;
using norvtest::Cs;
using norvtest::LoadRecords;
using norvtest::Shape;
using norvtest::Text;

// Joins a root and a logging store through a RegTree. googletest makes a new fixture for every
// test, so no nodes or records carry over from one to the next.
class TreeTest : public ::testing::Test {
 protected:
  // The root's destructor leaves its children alone, so they are freed here, while the root still
  // exists.
  void TearDown() override { root.FreeSubtree(); }

  // Adds branches ("key") and text values ("key=value"), then forgets the
  // store calls they made.
  void Build(std::initializer_list<const char*> shapes) {
    // Add makes no missing parents, so a parent must be listed before its children. The order also
    // decides which sibling is newest. A failed ASSERT returns from Build alone; the test that
    // called it carries on.
    for (const char* shape : shapes) {
      std::string s(shape);
      // Only the first "=" splits: "conf!reg!users!joe=digest==" gives the key
      // "conf!reg!users!joe" and the value "digest==".
      size_t eq = s.find('=');
      if (eq == std::string::npos) {
        ASSERT_EQ(1, tree.Add(Cs(s), Node::branch, Node::text)) << s;
      } else {
        std::string key = s.substr(0, eq);
        ASSERT_EQ(1, tree.Add(Cs(key), Node::value, Node::text)) << s;
        ASSERT_EQ(1, tree.Set(Cs(key), Cs(s.substr(eq + 1)))) << s;
      }
    }
    // Empties the log only; store.records keeps what was saved, which the rename test relies on.
    store.Take();
  }

  // Answers the key of the node found, in brackets, or "(null)". The root gives "[]", its full key
  // being empty.
  std::string Found(const std::string& key) { return norvtest::Found(root, key); }

  // The tree is given pointers to the store and the root, so it is declared last: members are
  // destroyed in reverse order, and it goes first.
  RecordingStore store;
  Node root{ConstString(""), Node::branch, Node::text};
  RegTree tree{&root, &store};
};

// Of the keys here with an empty component, only the lone "!" finds a node. A value has nothing
// below it, so "conf!reg!port!x" fails, and names match byte for byte, so "Conf" is not "conf".
TEST_F(TreeTest, FindResolvesKeysComponentByComponent) {
  Build({"conf", "conf!reg", "conf!reg!port=80", "dynamic"});
  static const struct {
    const char* key;
    const char* found;
  } cases[] = {
      {"!", "[]"},
      {"conf", "[conf]"},
      {"conf!reg!port", "[conf!reg!port]"},
      {"conf!reg!port!x", "(null)"},
      {"conf!", "(null)"},
      {"!conf", "(null)"},
      {"conf!!reg", "(null)"},
      {"", "(null)"},
      {"Conf", "(null)"},
      {"conf!nope!port", "(null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.found, Found(c.key)) << c.key;
}

TEST_F(TreeTest, NamesLongerThanANodeHoldsAreRefused) {
  Build({"b"});
  // One byte over the limit: MAX_NAME + 1 is 1 << 24, or 16777216. The length lives in the bits
  // above NAME_SHIFT (8), which leaves 24 of 32, so this one would not fit.
  std::string longest(Node::MAX_NAME + 1, 'n');
  EXPECT_EQ(3, tree.Add(Cs("b!" + longest), Node::branch, Node::text));
  EXPECT_EQ(3, tree.Rename(ConstString("b"), Cs(longest)));
  EXPECT_EQ("", store.Take());
}

// The rows share one tree: "a!b!c" works because an earlier row made "a!b". A missing parent
// answers 2, but a path that runs through a value answers 3, even when that value is further up,
// as in "v!y!z".
TEST_F(TreeTest, AddCreatesOneNodeAndWritesItsRecordOrChangesNothing) {
  Build({"a", "v=x"});
  static const struct {
    const char* key;
    Node::kinds kind;
    Node::types type;
    int rc;
    const char* calls;
  } cases[] = {
      {"a!b", Node::branch, Node::text, 1, "save a!b=+ = \n"},
      {"a!i", Node::value, Node::integer, 1, "save a!i=- = 0 \n"},
      {"a!b!c", Node::value, Node::encrypted, 1, "save a!b!c=- = 4 \n"},
      {"x!y", Node::branch, Node::text, 2, ""},
      {"x!y!z", Node::value, Node::text, 2, ""},
      {"v!y", Node::branch, Node::text, 3, ""},
      {"v!y!z", Node::value, Node::text, 3, ""},
      {"a", Node::branch, Node::text, 4, ""},
      {"a", Node::value, Node::text, 4, ""},
      {"v", Node::branch, Node::text, 4, ""},
      {"a!", Node::branch, Node::text, 3, ""},
      {"", Node::value, Node::text, 3, ""},
      {"a!b c", Node::branch, Node::text, 3, ""},
      {"a!b\tc", Node::value, Node::text, 3, ""},
  };
  for (const auto& c : cases) {
    // Without data a new value is empty and goes unchecked: "a!i" becomes an integer with no
    // digits, which Set would refuse.
    EXPECT_EQ(c.rc, tree.Add(ConstString(c.key), c.kind, c.type)) << c.key;
    EXPECT_EQ(c.calls, store.Take()) << c.key;
  }
  // Shape lists nodes sorted by key, not newest first, and shows a value as V, its type number and
  // its bytes.
  EXPECT_EQ(
      "a B\na!b B\na!b!c V 4 \na!i V 0 \nv V 1 x\n", Shape(&root));
}

// A value made with its data is written once, holding it, so that no
// crash can leave it empty; data that its type refuses makes nothing.
TEST_F(TreeTest, AddWithDataWritesTheValueInItsOneRecord) {
  Build({"a"});
  static const struct {
    const char* key;
    Node::types type;
    const char* data;
    int rc;
    const char* calls;
  } cases[] = {
      {"a!t", Node::text, "hi", 1, "save a!t=- = 1 aGk=\n"},
      {"a!i", Node::integer, "-7", 1, "save a!i=- = 0 LTc=\n"},
      {"a!b", Node::boolean, "Y", 1, "save a!b=- = 3 eWVz\n"},
      {"a!e", Node::text, "", 1, "save a!e=- = 1 \n"},
      {"a!x", Node::integer, "seven", 5, ""},
      {"a!y", Node::boolean, "", 5, ""},
      {"a!t", Node::text, "again", 4, ""},
      {"none!t", Node::text, "x", 2, ""},
  };
  for (const auto& c : cases) {
    ConstString data(c.data);
    // The pointer tells empty data from none: "a!y" hands over zero bytes, which a boolean
    // refuses, while the text "a!e" may hold them. What is saved is the checked form, so "Y" is
    // written as "yes" (eWVz).
    EXPECT_EQ(c.rc, tree.Add(ConstString(c.key), Node::value, c.type, &data))
        << c.key;
    EXPECT_EQ(c.calls, store.Take()) << c.key;
  }
  EXPECT_EQ("a B\na!b V 3 yes\na!e V 1 \na!i V 0 -7\na!t V 1 hi\n",
            Shape(&root));
}

TEST_F(TreeTest, SetChecksTheValueAgainstTheNodesOwnType) {
  // Each row starts from a fresh node "k" holding a valid first value.
  static const struct {
    Node::types type;
    const char* first;
    const char* value;
    int rc;
    const char* stored;
  } cases[] = {
      {Node::integer, "1", "-12", 1, "-12"},
      {Node::integer, "1", "007", 1, "007"},
      {Node::integer, "1", "-", 5, "1"},
      {Node::integer, "1", "+1", 5, "1"},
      {Node::integer, "1", "1 ", 5, "1"},
      {Node::integer, "1", "", 5, "1"},
      {Node::boolean, "n", "Y", 1, "yes"},
      {Node::boolean, "y", "No", 1, "no"},
      {Node::boolean, "n", "YES", 1, "yes"},
      {Node::boolean, "n", "true", 5, "no"},
      {Node::boolean, "n", "", 5, "no"},
      {Node::text, "old", "", 1, ""},
      {Node::text, "old", " \x01 x", 1, " \x01 x"},
      {Node::binary, "old", "\x80\xff", 1, "\x80\xff"},
      {Node::encrypted, "old", "abc==", 1, "abc=="},
  };
  for (const auto& c : cases) {
    // Add would answer 4 if the "k" of the previous row were still there. This frees memory only;
    // the old record stays until the Add below saves over it.
    root.FreeSubtree();
    ASSERT_EQ(1, tree.Add(ConstString("k"), Node::value, c.type));
    // The first value passes the same check, so "n" is held as "no". That is why a refused boolean
    // row expects "no" and not "n".
    ASSERT_EQ(1, tree.Set(ConstString("k"), ConstString(c.first)));
    store.Take();
    EXPECT_EQ(c.rc, tree.Set(ConstString("k"), ConstString(c.value)))
        << c.value;
    EXPECT_EQ(c.stored, Text(root.Find(ConstString("k"))->Value())) << c.value;
    // The type prints as its number, as records hold it, and the bytes are those kept, not those
    // given.
    std::string record =
        "- = " + std::to_string(c.type) + " " + B64(c.stored);
    EXPECT_EQ(c.rc == 1 ? "save k=" + record + "\n" : "", store.Take())
        << c.value;
  }
}

TEST_F(TreeTest, SetAndGetRefuseBranchesAndMissingKeys) {
  Build({"b", "b!v=x"});
  ConstString v;
  // Starts as a type other than the stored one, so that the text seen below must have come from
  // Get.
  Node::types t = Node::integer;
  EXPECT_EQ(3, tree.Set(ConstString("b"), ConstString("x")));
  EXPECT_EQ(2, tree.Set(ConstString("b!w"), ConstString("x")));
  EXPECT_EQ(3, root.Get(ConstString("!"), v, t));
  EXPECT_EQ(3, root.Get(ConstString("b"), v, t));
  EXPECT_EQ(2, root.Get(ConstString("b!w"), v, t));
  EXPECT_EQ(1, root.Get(ConstString("b!v"), v, t));
  EXPECT_EQ("x", Text(v));
  EXPECT_EQ(Node::text, t);
  EXPECT_EQ("", store.Take());
}

TEST_F(TreeTest, AccessListsReadNewestFirstAndAreStoredInTheRecord) {
  Build({"b"});
  static const struct {
    const char* names;
    const char* rendered;
  } cases[] = {
      {"a b c", "c b a"},
      {"ops, web", "web ops"},
      {"a,b", "a,b"},
      {"x,,", "x"},
      {",, y,,,", "y"},
      // Names are split at blanks alone: a quote is a byte of a name.
      {"\"two words\" z", "z words\" \"two"},
      {" , , ", ""},
      {"", ""},
  };
  // Each row replaces the list left by the row before. The words of " , , " are empty once their
  // commas are dropped, so that row removes the list.
  for (const auto& c : cases) {
    EXPECT_EQ(1, tree.SetAccess(ConstString("b"), ConstString(c.names)));
    // The old text shows that GetAccess replaces what the string held, also when there are no
    // names.
    String names("stale");
    EXPECT_EQ(1, root.GetAccess(ConstString("b"), names));
    EXPECT_EQ(c.rendered, Text(names)) << c.names;
    // The record holds the names in list order, not as given: "a b c" is saved as the encoding of
    // "c b a". A "=" stands for no names.
    std::string field = *c.rendered ? B64(c.rendered) : "=";
    EXPECT_EQ("save b=+ " + field + " \n", store.Take()) << c.names;
  }
  String names;
  EXPECT_EQ(2, tree.SetAccess(ConstString("nope"), ConstString("a")));
  EXPECT_EQ(2, root.GetAccess(ConstString("nope"), names));
  EXPECT_EQ("", store.Take());
}

// Lists apply to whole components: the one on "other" covers "other!new" but not "otherwise". The
// free area starts below "dynamic", so that node itself is refused.
TEST_F(TreeTest, CheckAccessFollowsTheListsAlongTheKey) {
  Build({"conf", "conf!reg", "conf!reg!users", "dynamic", "other"});
  tree.SetAccess(ConstString("conf"), ConstString("ops"));
  tree.SetAccess(ConstString("conf!reg"), ConstString("bob"));
  tree.SetAccess(ConstString("other"), ConstString("-"));
  static const struct {
    const char* key;
    const char* user;
    int rc;
  } cases[] = {
      {"anything!at!all", "admin", 0},
      {"dynamic!x", "-", 0},
      {"dynamic!x!y", "nobody", 0},
      {"dynamic", "-", -1},
      {"conf", "ops", 0},
      {"conf!a!b", "ops", 0},  // conf!a does not exist
      {"conf!reg!users!joe", "bob", 0},
      {"conf", "bob", -1},
      {"conf!x", "web", -1},
      {"conf", "OPS", -1},
      {"conf", "Admin", -1},
      {"other!new", "-", 0},
      {"otherwise", "-", -1},
      {"!", "ops", -1},
  };
  // Grants reach down and not up: "bob" passes at "conf!reg!users!joe" through the list on
  // "conf!reg", two levels above, but fails at "conf".
  for (const auto& c : cases)
    EXPECT_EQ(c.rc, root.CheckAccess(ConstString(c.key), ConstString(c.user)))
        << c.key << " " << c.user;

  // The root is on the way to every key, so its list covers "x!y" although neither component
  // exists.
  tree.SetAccess(ConstString("!"), ConstString("root"));
  EXPECT_EQ(0, root.CheckAccess(ConstString("x!y"), ConstString("root")));
}

TEST_F(TreeTest, RenameMovesTheRecordsOfTheSubtree) {
  Build({"conf", "conf!a", "conf!a!x=1", "conf!a!y", "conf!a!y!z=2"});
  // A copy, because the rename takes the old keys out of store.records.
  std::map<std::string, std::string> before = store.records;
  EXPECT_EQ(1, tree.Rename(ConstString("conf!a"), ConstString("b")));
  // Each "get" reads the stored record that the next "save" writes under the new key. Children go
  // newest first, so "y", added after "x", is copied before it together with its own child.
  EXPECT_EQ(
      // Every record under its new key first, and only then the old
      // ones away, children before their parent: a crash in between
      // leaves the subtree twice rather than lose it.
      "get conf!a\nsave conf!b=+ = \n"
      "get conf!a!y\nsave conf!b!y=+ = \n"
      "get conf!a!y!z\nsave conf!b!y!z=- = 1 Mg==\n"
      "get conf!a!x\nsave conf!b!x=- = 1 MQ==\n"
      "del conf!a!y!z\ndel conf!a!y\ndel conf!a!x\ndel conf!a\n",
      store.Take());
  EXPECT_EQ("conf B\nconf!b B\nconf!b!x V 1 1\nconf!b!y B\nconf!b!y!z V 1 2\n",
            Shape(&root));
  for (const char* k : {"conf!a", "conf!a!x", "conf!a!y", "conf!a!y!z"})
    EXPECT_EQ(0u, store.records.count(k)) << k;
  // The record must arrive byte for byte as it was.
  EXPECT_EQ(before["conf!a!y!z"], store.Record("conf!b!y!z"));
}

TEST_F(TreeTest, RenameRefusesWhatWouldBreakTheTree) {
  Build({"conf", "conf!a", "conf!a!x=1", "conf!sib", "top"});
  std::string shape = Shape(&root);
  static const struct {
    const char* key;
    const char* name;
    int rc;
  } cases[] = {
      {"conf!a", "b c", 3}, {"conf!a", "b!c", 3}, {"conf!a", "", 3},
      {"conf!a", "b ", 3},  {"conf!a", "b\t", 3}, {"nope", "b", 2},
      {"!", "x", 3},        {"conf!a", "sib", 4}, {"top", "conf", 4},
      {"conf!a", "a", 1},
  };
  // No row may change the tree, so the rows do not depend on each other and one comparison of
  // shapes after the loop covers them. Renaming "a" to "a" answers 1 but must leave the store
  // alone too.
  for (const auto& c : cases) {
    EXPECT_EQ(c.rc, tree.Rename(ConstString(c.key), ConstString(c.name)))
        << c.key << " -> " << c.name;
    EXPECT_EQ("", store.Take()) << c.key << " -> " << c.name;
  }
  EXPECT_EQ(shape, Shape(&root));
  EXPECT_EQ(1, tree.Rename(ConstString("top"), ConstString("t")));
  EXPECT_EQ("get top\nsave t=+ = \ndel top\n", store.Take());
}

TEST_F(TreeTest, DeleteRemovesTheSubtreeChildrenFirst) {
  Build({"a", "a!b", "a!b!c=1", "a!d=2", "keep"});
  root.Find(ConstString("a"))->Delete(tree);
  // "a!d" goes first as the newest child, and "a!b" only after its own child, so no record is
  // removed while one below it is still stored.
  EXPECT_EQ("del a!d\ndel a!b!c\ndel a!b\ndel a\n", store.Take());
  EXPECT_EQ("keep B\n", Shape(&root));
  // A link or index entry left behind would make this answer 4.
  EXPECT_EQ(1, tree.Add(ConstString("a"), Node::branch, Node::text));
}

// Has a suite name of its own because googletest does not let TEST and TEST_F share a suite.
TEST(TreeDeath, DeletingTheRootIsFatal) {
  RecordingStore store;
  Node root(ConstString(""), Node::branch, Node::text);
  RegTree tree(&root, &store);
  // The call runs in a child process, so the root in this one is untouched.
  EXPECT_DEATH(root.Delete(tree), "ASSERT FAILED at node:");
}

TEST_F(TreeTest, ListitAndDisplayShowChildrenNewestFirst) {
  Build({"conf", "conf!port=80"});
  tree.SetAccess(ConstString("conf"), ConstString("ops"));
  String out;
  // The access line counts too, hence 3 for two nodes.
  EXPECT_EQ(3, root.Display(tree.Limits(), out, 0));
  EXPECT_EQ("+ conf\n* conf ops\n   - port 80\n", Text(out));

  Build({"conf!reg", "conf!reg!users", "conf!reg!users!joe=digest==",
         "conf!reg!users!ops", "conf!reg!users!ops!x=deep", "conf!reg!name=r"});
  // Listit appends, so the text from Display has to go first.
  out.Left(0);
  EXPECT_EQ(2, root.Find(ConstString("conf!reg"))->Listit(out));
  EXPECT_EQ("N name\nB users\n", Text(out));
}

TEST_F(TreeTest, DisplayMasksTheValuesBelowTheHiddenBranch) {
  Build({"conf", "conf!reg", "conf!reg!users", "conf!reg!users!joe=digest==",
         "conf!reg!users!ops", "conf!reg!users!ops!x=deep", "conf!reg!name=r"});
  const Node* users = root.Find(ConstString("conf!reg!users"));
  String out;
  // Masking goes by position, not type: the text values below "users" are masked, while "name"
  // beside it shows its "r". The mask is eight stars for the 4 bytes of "deep" and the 8 of
  // "digest==" alike.
  EXPECT_EQ(5, root.Find(ConstString("conf!reg"))
                   ->Display(tree.Limits(), out, 1, users));
  EXPECT_EQ(
      "   - name r\n"
      "   + users\n"
      "      + ops\n"
      "         - x ********\n"
      "      - joe ********\n",
      Text(out));
  out.Left(0);
  // This walk starts inside the hidden branch and does not pass "users", so Display has to look
  // above its starting node to know that "x" is hidden.
  EXPECT_EQ(1, root.Find(ConstString("conf!reg!users!ops"))
                   ->Display(tree.Limits(), out, 0, users));
  EXPECT_EQ("- x ********\n", Text(out));
}

TEST_F(TreeTest, EmptyBranchesRenderNothing) {
  Build({"empty"});
  // Text already in the string must survive both calls, neither cleared nor added to.
  String out("keep");
  EXPECT_EQ(0, root.Find(ConstString("empty"))->Listit(out));
  EXPECT_EQ(0, root.Find(ConstString("empty"))->Display(tree.Limits(), out, 2));
  EXPECT_EQ("keep", Text(out));
}

TEST(TypeNames, TranslateBothWays) {
  // Listed in the order of Node::types, since the index serves as the number. Records store these
  // numbers, so another order would change what stored records mean.
  static const char* names[] = {"integer", "text", "binary", "boolean",
                                "encrypted"};
  for (int n = 0; n < 5; n++) {
    EXPECT_STREQ(names[n], type2str(static_cast<Node::types>(n)));
    EXPECT_TRUE(isvalidtype(ConstString(names[n])));
    EXPECT_EQ(n, str2type(ConstString(names[n])));
  }
  for (const char* bad : {"Integer", "int", "", "text ", "encrypted!"})
    EXPECT_FALSE(isvalidtype(ConstString(bad))) << bad;
  // Asks for an ordinary exit with status 1; 5 is the first number past the last type.
  EXPECT_EXIT(type2str(static_cast<Node::types>(5)),
              ::testing::ExitedWithCode(1), "Invalid type");
  EXPECT_EXIT(str2type(ConstString("int")), ::testing::ExitedWithCode(1),
              "Invalid type");
}

TEST_F(TreeTest, BulkLoadBuildsOneTreeFromRecordsInAnyOrder) {
  // "conf!reg!users" has no record and must appear as the parent of "admin". "bad!!key" and "!bad"
  // have an empty component and must leave nothing.
  const std::vector<std::pair<std::string, std::string>> records = {
      {"conf", "+ " + B64("ops") + " "},
      {"conf!reg", "+ = "},
      {"conf!reg!port", "- = 0 " + B64("80")},
      {"conf!reg!users!admin", "- = 4 " + B64("digest==")},
      {"conf!empty", "- = 1 "},
      {"a!b!c", "+ = "},
      {"a", "+ " + B64("x y") + " "},
      {"a!b", "+ = "},
      {"dynamic", "+ = "},
      {"bad!!key", "+ = "},
      {"!bad", "+ = "},
  };
  const std::string expected =
      "a B [y x]\n"
      "a!b B\n"
      "a!b!c B\n"
      "conf B [ops]\n"
      "conf!empty V 1 \n"
      "conf!reg B\n"
      "conf!reg!port V 0 80\n"
      "conf!reg!users B\n"
      "conf!reg!users!admin V 4 digest==\n"
      "dynamic B\n";
  // Eight orders: as written, reversed, so that "conf" comes after everything below it, and six
  // shuffles from fixed seeds, which a later run can repeat.
  std::vector<std::vector<std::pair<std::string, std::string>>> orders;
  orders.push_back(records);
  orders.emplace_back(records.rbegin(), records.rend());
  for (unsigned seed = 1; seed <= 6; seed++) {
    auto shuffled = records;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
    orders.push_back(shuffled);
  }
  for (size_t i = 0; i < orders.size(); i++) {
    // BulkAdd ignores a name already present, so nodes from the last round would hide what this
    // order fails to make.
    root.FreeSubtree();
    LoadRecords(tree, orders[i]);
    EXPECT_EQ(expected, Shape(&root)) << "order " << i;
    // Only the access lists were written; the nodes' records are there.
    std::string calls = store.Take();
    // The "=" ends the key, so this matches "conf!reg" itself and not the nodes below it.
    EXPECT_EQ(std::string::npos, calls.find("save conf!reg=")) << calls;
    // Two records carry names, "conf" and "a", which makes two lines.
    EXPECT_EQ(2, std::count(calls.begin(), calls.end(), '\n')) << calls;
  }
}

TEST_F(TreeTest, BulkLoadIgnoresRecordsItCannotPlace) {
  // The order matters: "v" is a value before anything below it arrives, and "a!b!c" has made "a" a
  // branch before the record that calls "a" a value, which is then ignored.
  LoadRecords(tree, {{"v", "- = 1 " + B64("x")},
                     {"v!below", "- = 1 " + B64("y")},
                     {"v!below!deeper", "+ = "},
                     {"a!b!c", "+ = "},
                     {"a", "- = 1 " + B64("late")},
                     {"a!", "+ = "},
                     {"a!b", "+ = "}});
  EXPECT_EQ("a B\na!b B\na!b!c B\nv V 1 x\n", Shape(&root));
  EXPECT_EQ("", store.Take());
}

TEST_F(TreeTest, BulkLoadLeavesNoIndexBehind) {
  Build({"keep"});
  // "keep" is there before the load, so "x" must attach to the existing node, and the record of
  // "keep" must not make a second one.
  LoadRecords(tree, {{"keep!x", "+ = "}, {"keep", "+ = "}, {"a!b", "+ = "}});
  EXPECT_EQ("a B\na!b B\nkeep B\nkeep!x B\n", Shape(&root));
  // Children added after the load are found: no index hides them.
  EXPECT_EQ(1, tree.Add(ConstString("a!new"), Node::branch, Node::text));
  EXPECT_EQ(1, tree.Add(ConstString("keep!y"), Node::branch, Node::text));
  EXPECT_EQ("[a!new]", Found("a!new"));
  EXPECT_EQ("[keep!y]", Found("keep!y"));
  EXPECT_EQ(4, tree.Add(ConstString("a!b"), Node::branch, Node::text));
}

TEST_F(TreeTest, LargeBranchesStayConsistentAfterALoad) {
  std::vector<std::pair<std::string, std::string>> records;
  // Enough siblings for lookups to go through the child index. "big" has no record and is made as
  // a missing parent.
  for (int i = 0; i < 40; i++)
    records.emplace_back("big!k" + std::to_string(i), "+ = ");
  LoadRecords(tree, records);
  // The index must drop "k7" and take in "seven"; the longer name may also move the node to
  // another block, and the index has to follow it there.
  EXPECT_EQ(1, tree.Rename(ConstString("big!k7"), ConstString("seven")));
  root.Find(ConstString("big!k8"))->Delete(tree);
  EXPECT_EQ(1, tree.Add(ConstString("big!new"), Node::branch, Node::text));
  EXPECT_EQ(4, tree.Add(ConstString("big!k9"), Node::branch, Node::text));
  for (int i = 0; i < 40; i++) {
    std::string k = "big!k" + std::to_string(i);
    // The 38 untouched siblings must still be reached, and the two old names must not.
    EXPECT_EQ(i == 7 || i == 8 ? "(null)" : "[" + k + "]", Found(k)) << k;
  }
  EXPECT_EQ("[big!seven]", Found("big!seven"));
  EXPECT_EQ("[big!new]", Found("big!new"));
}

// The root's counts are kept as the tree changes; after every kind of
// change they must equal what a walk of the same tree finds.
TEST_F(TreeTest, RootCountsFollowEveryChange) {
  // Follows the public links only, so it does not lean on the kept counts. Values are pushed as
  // well, which is harmless as their FirstChild is null.
  auto walked = [&](unsigned long long& values, unsigned long long& branches) {
    values = branches = 0;
    std::vector<Node*> todo{&root};
    while (!todo.empty()) {
      Node* n = todo.back();
      todo.pop_back();
      for (Node* c = n->FirstChild(); c != nullptr; c = c->NextSibling()) {
        (c->Kind() == Node::branch ? branches : values)++;
        todo.push_back(c);
      }
    }
  };
  // The fixed numbers catch a change that goes wrong in the tree itself, where the kept counts and
  // the walk could still agree.
  auto expect = [&](unsigned long long values, unsigned long long branches,
                    const char* after) {
    unsigned long long kept_values, kept_branches, walked_values,
        walked_branches;
    root.CountBelow(kept_values, kept_branches);
    walked(walked_values, walked_branches);
    EXPECT_EQ(values, kept_values) << after;
    EXPECT_EQ(branches, kept_branches) << after;
    EXPECT_EQ(walked_values, kept_values) << after;
    EXPECT_EQ(walked_branches, kept_branches) << after;
  };
  expect(0, 0, "nothing");
  Build({"a", "a!b", "a!b!v=1", "a!w=2", "c", "c!x=3"});
  expect(3, 3, "adds");
  EXPECT_EQ(result_exists, tree.Add(Cs("a!w"), Node::value, Node::text));
  expect(3, 3, "a refused add");
  ASSERT_EQ(1, tree.Rename(Cs("a!b"), Cs("bb")));
  expect(3, 3, "a rename");
  // Takes "a" and "a!bb" with the values "v" and "w", leaving "c" and "c!x".
  root.Find(Cs("a"))->Delete(tree);
  expect(1, 1, "a delete of a subtree");
  root.Find(Cs("c!x"))->Delete(tree);
  expect(0, 1, "a delete of a value");
  unsigned long long values, branches;
  root.Find(Cs("c"))->CountBelow(values, branches);
  EXPECT_EQ(0u, values + branches) << "below a node that is no root";
  root.FreeSubtree();
  expect(0, 0, "freed");

  // A bulk load counts what it makes, the missing parents included, and
  // nothing for what it ignores.
  root.BulkAddStart();
  String one("1");
  // Makes "p" and "p!q" on the way: 2 branches and 1 value. The next record finds "p" present and
  // the last lies below a value, so neither adds to that.
  root.BulkAdd(Cs("p!q!r"), Node::value, Node::text, &one);
  root.BulkAdd(Cs("p"), Node::branch, Node::text, nullptr);
  root.BulkAdd(Cs("p!q!r!below"), Node::value, Node::text, &one);
  root.BulkAddEnd();
  expect(1, 2, "a bulk load");

  // A second tree keeps counts of its own, and a root made later at a
  // freed root's address starts from nothing.
  Node* other = new Node(ConstString(""), Node::branch, Node::text);
  // Both trees write to one store, so the counts must belong to the root and not to the store.
  RegTree other_tree(other, &store);
  ASSERT_EQ(1, other_tree.Add(Cs("z"), Node::branch, Node::text));
  other->CountBelow(values, branches);
  EXPECT_EQ(1u, branches);
  expect(1, 2, "another tree changed");
  // Deleting a root does not free its children, so they go first.
  other->FreeSubtree();
  delete other;
  other = new Node(ConstString(""), Node::branch, Node::text);
  other->CountBelow(values, branches);
  EXPECT_EQ(0u, values + branches);
  // This root never had a child, so nothing below it needs freeing.
  delete other;
}
