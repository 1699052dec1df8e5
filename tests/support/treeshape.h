#ifndef TESTS_SUPPORT_TREESHAPE_H
#define TESTS_SUPPORT_TREESHAPE_H

// What the tree's tests share: views of test strings, base64, a tree's
// content as sorted text, and a bulk load fed with records the way the
// registry store's loader feeds it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ntypes/string.h"
#include "server/tree/node.h"
#include "server/tree/noderecord.h"
#include "server/tree/regtree.h"
#include "tests/support/text.h"

namespace norvtest {

inline ConstString Cs(const std::string& s) {
  return ConstString(s.data(), static_cast<unsigned>(s.size()));
}

inline std::string B64(const char* text) {
  String s(text);
  s.PemEncode();
  return Text(s);
}

// Every node below root as "key B" or "key V type value", followed by
// " [names]" when it has an access list, sorted: the tree's content without
// its sibling order.
inline void Collect(Node* n, std::vector<std::string>& out) {
  for (Node* c = n->FirstChild(); c != nullptr; c = c->NextSibling()) {
    String key;
    c->FullKey(key);
    std::string line = Text(key);
    if (c->Kind() == Node::branch)
      line += " B";
    else
      line += " V " + std::to_string(c->Type()) + " " + Text(c->Value());
    String names;
    c->AccessNames(names);
    if (names.Len() > 0) line += " [" + Text(names) + "]";
    out.push_back(line);
    Collect(c, out);
  }
}

inline std::string Shape(Node* root) {
  std::vector<std::string> lines;
  Collect(root, lines);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Feeds records to a tree the way the registry store's loader does: parse,
// BulkAdd, then the record's access list.
inline void LoadRecords(
    const RegTree& tree,
    const std::vector<std::pair<std::string, std::string>>& recs) {
  Node& root = *tree.Root();
  root.BulkAddStart();
  EXPECT_TRUE(Node::BulkLoading());
  for (const auto& r : recs) {
    NodeRecord parts;
    ASSERT_EQ(0, ParseNodeRecord(Cs(r.second), parts)) << r.first;
    root.BulkAdd(Cs(r.first), parts.kind, parts.type,
                 parts.kind == Node::value ? &parts.value : nullptr);
    if (parts.access.Len() > 0) tree.SetAccess(Cs(r.first), parts.access);
  }
  root.BulkAddEnd();
  EXPECT_FALSE(Node::BulkLoading());
}

// "[full key]" of the node that root finds at key, or "(null)".
inline std::string Found(Node& root, const std::string& key) {
  Node* n = root.Find(Cs(key));
  if (n == nullptr) return "(null)";
  String full;
  n->FullKey(full);
  return "[" + Text(full) + "]";
}

}  // namespace norvtest

#endif  // TESTS_SUPPORT_TREESHAPE_H
