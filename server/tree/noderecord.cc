#include "server/tree/noderecord.h"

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
  rest.ChopWord(mark, 1 /* quotes */);
  rest.ChopWord(access, 1 /* quotes */);
  out.access.Left(0);
  out.value.Left(0);
  if (mark == node_mark_branch) {
    out.kind = Node::branch;
    out.type = Node::text;
  } else {
    rest.ChopWord(type, 1 /* quotes */);
    rest.ChopWord(value, 1 /* quotes */);
    // The type word is read as registries have always read it, digits from
    // the front: "03" and "3x" are both 3. A number the tree has no type for
    // could be neither shown nor sent.
    int number = type.ToInt();
    if (number < Node::integer || number > Node::encrypted) return -1;
    out.kind = Node::value;
    out.type = static_cast<Node::types>(number);
    out.value = value;
    out.value.PemDecode();
  }
  if (access.Len() > 0 && access != node_no_access) {
    out.access = access;
    out.access.PemDecode();
  }
  return 0;
}
