// The tree as text lines: the replication dump that a master sends to a new
// slave (proto/slaveproto.h), and the older line dump with base64 keys.

#include "ntypes/list.h"
#include "proto/regproto.h"
#include "proto/slaveproto.h"
#include "server/node.h"

void Node::SaveSelf(String& out, const StringBase& path) const {
  if (Kind() == value) {
    String encoded(Value());
    encoded.PemEncode();
    out.Append6(ConstString(slavecmd::add), ConstString(type2str(Type())),
                ConstString(" "), path, ConstString(" "), encoded);
  } else {
    out.Append2(ConstString(slavecmd::branch), path);
  }
  out += '\n';
  const List<String>* access = Access();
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
  if (Kind() == branch) {
    String inner(path);
    inner += '!';
    Save2(out, inner);
  }
}

void Node::Save2(String& out, String prefix) const {
  for (const Node* c = FirstChild(); c != nullptr; c = c->NextSibling()) {
    String path(prefix);
    path += c->Name();
    c->SaveSelf(out, path);
  }
}

void Node::Save(String& out, String prefix) const {
  for (const Node* c = FirstChild(); c != nullptr; c = c->NextSibling()) {
    if (prefix.Len() == 0 && c->Name() == ConstString(reg_open_branch))
      continue;
    String path(prefix);
    path += c->Name();
    String encodedkey(path);
    encodedkey.PemEncode();
    out.Append2(ConstString(c->Kind() == value ? "- " : "+ "), encodedkey);
    if (c->Kind() == value) {
      String encoded(c->Value());
      encoded.PemEncode();
      out += ' ';
      out.AppendInt(c->Type(), 0, ' ');
      out += ' ';
      out += encoded;
    }
    out += '\n';
    if (c->Access() != nullptr) {
      String names;
      c->AccessNames(names);
      names.PemEncode();
      out.Append4(ConstString("* "), encodedkey, ConstString(" "), names);
      out += '\n';
    }
    if (c->Kind() == branch) {
      path += '!';
      c->Save(out, path);
    }
  }
}
