// The tree as text lines: the replication dump that a master sends to a new
// slave (server/slaveproto.h), and the older line dump with base64 keys.

#include "ntypes/list.h"
#include "server/node.h"
#include "server/slaveproto.h"

void Node::SaveSelf(String& out, const StringBase& path) const {
  if (kind == value) {
    String encoded(val);
    encoded.PemEncode();
    out.Append6(ConstString(slavecmd::add), ConstString(type2str(type)),
                ConstString(" "), path, ConstString(" "), encoded);
  } else {
    out.Append2(ConstString(slavecmd::branch), path);
  }
  out += '\n';
  if (access != nullptr && access->count > 0) {
    out.Append2(ConstString(slavecmd::access), path);
    // From the oldest name: the slave puts each name it reads in front of
    // its list, and so ends with the list in the order it has here.
    for (const ListItem* item = access->tail; item; item = item->prev) {
      out += ' ';
      out += item->value;
    }
    out += '\n';
  }
  if (kind == branch) {
    String inner(path);
    inner += '!';
    Save2(out, inner);
  }
}

void Node::Save2(String& out, String prefix) const {
  for (const Node* c = child; c != nullptr; c = c->next) {
    String path(prefix);
    path += c->name;
    c->SaveSelf(out, path);
  }
}

void Node::Save(String& out, String prefix) const {
  for (const Node* c = child; c != nullptr; c = c->next) {
    if (prefix.Len() == 0 && c->name == ConstString("dynamic")) continue;
    String path(prefix);
    path += c->name;
    String encodedkey(path);
    encodedkey.PemEncode();
    out.Append2(ConstString(c->kind == value ? "- " : "+ "), encodedkey);
    if (c->kind == value) {
      String encoded(c->val);
      encoded.PemEncode();
      out += ' ';
      out.AppendInt(c->type, 0, ' ');
      out += ' ';
      out += encoded;
    }
    out += '\n';
    if (c->access != nullptr) {
      String names;
      c->AccessNames(names);
      names.PemEncode();
      out.Append4(ConstString("* "), encodedkey, ConstString(" "), names);
      out += '\n';
    }
    if (c->kind == branch) {
      path += '!';
      c->Save(out, path);
    }
  }
}
