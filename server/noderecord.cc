/*
 * Converts a node to its database record and back: a mark, an access word and, for a value, a type
 * digit and the value, split by spaces. Base64 keeps spaces inside names and values from breaking
 * that split.
 */
#include "server/noderecord.h"

void MakeNodeRecord(const Node& node, String& out) {
  out.Left(0);
  out += node.Kind() == Node::value ? node_mark_value : node_mark_branch;
  out += ' ';
  String names;
  node.AccessNames(names);
  if (names.Len() > 0) {
    names.PemEncode();
    out += names;
  } else {
    // Holds the word's place, so that the type of a value is still the third word.
    out += node_no_access;
  }
  out += ' ';
  if (node.Kind() == Node::value) {
    out.AppendInt(static_cast<int>(node.Type()), 0, ' ');
    out += ' ';
    String encoded(node.Value());
    encoded.PemEncode();
    out += encoded;
  }
}

int ParseNodeRecord(const StringBase& record, NodeRecord& out) {
  ConstString rest(record), mark, access, type, value;
  if (rest.ChopWord(mark, 1 /* quotes */) != 0) return -1;
  rest.ChopWord(access, 1 /* quotes */);
  out.access.Left(0);
  out.value.Left(0);
  if (access != node_no_access) {
    out.access = access;
    out.access.PemDecode();
  }
  if (mark == node_mark_branch) {
    out.kind = Node::branch;
    out.type = Node::text;
    return 0;
  }
  rest.ChopWord(type, 1 /* quotes */);
  rest.ChopWord(value, 1 /* quotes */);
  // Checked before the cast, so only 0 to 4 become a type; on a refusal out.access has already
  // been overwritten.
  if (!type.ValidCardinal() || type.Len() > 1 || type.ToInt() > 4) return -1;
  out.kind = Node::value;
  out.type = static_cast<Node::types>(type.ToInt());
  out.value = value;
  out.value.PemDecode();
  return 0;
}
