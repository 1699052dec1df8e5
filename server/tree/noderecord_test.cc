/*
 * Checks the node record in both directions, writing and parsing. The first test changes a small
 * tree that sits on a recording store, then expects the record made directly from each node and
 * the one the tree's own changes left in the store to be the same text. The second needs no tree:
 * it feeds fixed strings to the parser, among them short and odd ones.
 */
#include "server/tree/noderecord.h"

#include <gtest/gtest.h>

#include <string>

#include "server/tree/nodestore.h"
#include "server/tree/regtree.h"
#include "tests/support/recordingstore.h"
#include "tests/support/text.h"

using norvtest::Text;

TEST(NodeRecord, WritesMarkAccessTypeAndValue) {
  RecordingStore store;
  Node root(ConstString(""), Node::branch, Node::text);
  RegTree tree(&root, &store);
  static const struct {
    const char* key;
    Node::kinds kind;
    Node::types type;
    const char* value;
    // Given explicitly because the binary case starts with a zero byte, which would end a C
    // string.
    unsigned len;
    const char* access;
    const char* record;
  } cases[] = {
      {"b", Node::branch, Node::integer, "", 0, "", "+ = "},
      {"ba", Node::branch, Node::text, "", 0, "ops web", "+ d2ViIG9wcw== "},
      {"e", Node::value, Node::text, "", 0, "", "- = 1 "},
      {"y", Node::value, Node::boolean, "y", 1, "", "- = 3 eWVz"},
      {"z", Node::value, Node::binary, "\0\xff", 2, "a", "- YQ== 2 AP8="},
  };
  for (const auto& c : cases) {
    tree.Add(ConstString(c.key), c.kind, c.type);
    // A boolean set to "y" is kept as "yes", hence eWVz in its record.
    if (c.kind == Node::value)
      tree.Set(ConstString(c.key), ConstString(c.value, c.len));
    // Names are listed newest first: "ops web" goes in, and d2ViIG9wcw== decodes to "web ops".
    tree.SetAccess(ConstString(c.key), ConstString(c.access));
    String record;
    MakeNodeRecord(*root.Find(ConstString(c.key)), record);
    EXPECT_EQ(c.record, Text(record)) << c.key;
    EXPECT_EQ(c.record, store.Record(c.key)) << c.key;
  }
  // The root is a local object, so only the nodes below it are freed here.
  root.FreeSubtree();
}

TEST(NodeRecord, ReadsWhatTheWriterWrites) {
  static const struct {
    const char* record;
    int rc;
    Node::kinds kind;
    Node::types type;
    const char* access;
    const char* value;
  } cases[] = {
      {"+ = ", 0, Node::branch, Node::text, "", ""},
      {"+ d2ViIG9wcw== ", 0, Node::branch, Node::text, "web ops", ""},
      {"- = 3 eWVz", 0, Node::value, Node::boolean, "", "yes"},
      {"- = 1 ", 0, Node::value, Node::text, "", ""},
      {"- YQ== 4 ZGlnZXN0", 0, Node::value, Node::encrypted, "a", "digest"},
      {"x = 0 MQ==", 0, Node::value, Node::integer, "", "1"},
      // The type word is read digits first, as registries always read it.
      {"- = 3x eWVz", 0, Node::value, Node::boolean, "", "yes"},
      {"- = 03 eWVz", 0, Node::value, Node::boolean, "", "yes"},
      {"- = x eWVz", 0, Node::value, Node::integer, "", "yes"},
      {"- =", 0, Node::value, Node::integer, "", ""},
      {"", 0, Node::value, Node::integer, "", ""},
      // Types the tree has no name for are left out.
      {"- = 5 eA==", -1, Node::branch, Node::text, "", ""},
      {"- = -1 eA==", -1, Node::branch, Node::text, "", ""},
  };
  for (const auto& c : cases) {
    NodeRecord parts;
    EXPECT_EQ(c.rc, ParseNodeRecord(ConstString(c.record), parts)) << c.record;
    // A refused record returns before kind and type are set, so comparing them would read
    // uninitialized fields.
    if (c.rc != 0) continue;
    EXPECT_EQ(c.kind, parts.kind) << c.record;
    EXPECT_EQ(c.type, parts.type) << c.record;
    EXPECT_EQ(c.access, Text(parts.access)) << c.record;
    EXPECT_EQ(c.value, Text(parts.value)) << c.record;
  }
}
