// The tree as text lines: the replication dump that a master sends to a new
// slave (proto/slaveproto.h), and the older line dump with base64 keys.

#include "ntypes/list.h"
#include "proto/regproto.h"
#include "proto/slaveproto.h"
#include "server/tree/node.h"
#include "server/tree/nodewalk.h"

// The dump lines of one node under the key `path`, without its subtree.
static void AppendDumpLines(String& out, const Node& n,
                            const StringBase& path) {
  if (n.Kind() == Node::value) {
    String encoded(n.Value());
    encoded.PemEncode();
    out.Append6(ConstString(slavecmd::add), ConstString(type2str(n.Type())),
                ConstString(" "), path, ConstString(" "), encoded);
  } else {
    out.Append2(ConstString(slavecmd::branch), path);
  }
  out += '\n';
  const List<String>* access = n.Access();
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
}

// Extends `path` by a child's name on the way down and cuts it back on the
// way up. The children of the walk's top follow `prefix` directly; deeper
// ones follow their parent's path and a "!".
static void EnterPath(String& path, const Node* c, int depth) {
  if (depth > 0) path += reg_key_separator;
  path += c->Name();
}

static void LeavePath(String& path, const Node* c, int depth) {
  path.Drop(c->Name().Len() + (depth > 0 ? 1 : 0));
}

int Node::SaveSelf(String& out, const StringBase& path) const {
  unsigned start = out.Len();
  AppendDumpLines(out, *this, path);
  if (Kind() == branch) {
    String inner(path);
    inner += reg_key_separator;
    if (Save2(out, inner) < 0) {
      out.Left(start);
      return -1;
    }
  }
  if (out.Len() - start <= max_render) return 0;
  out.Left(start);
  return -1;
}

int Node::Save2(String& out, String prefix) const {
  unsigned start = out.Len();
  String& path = prefix;
  Boolean whole = WalkBelow(
      this,
      [&](const Node* c, int depth) {
        EnterPath(path, c, depth);
        AppendDumpLines(out, *c, path);
        return out.Len() - start > max_render ? walk_stop : walk_on;
      },
      [&](const Node* c, int depth) { LeavePath(path, c, depth); });
  if (whole) return 0;
  out.Left(start);
  return -1;
}

int Node::Save(String& out, String prefix) const {
  unsigned start = out.Len();
  Boolean top = prefix.Len() == 0;
  String& path = prefix;
  Boolean whole = WalkBelow(
      this,
      [&](const Node* c, int depth) {
        EnterPath(path, c, depth);
        if (top && depth == 0 && c->Name() == ConstString(reg_open_branch))
          return walk_skip;
        String encodedkey(path);
        encodedkey.PemEncode();
        out.Append2(ConstString(c->Kind() == value ? "- " : "+ "),
                    encodedkey);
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
        return out.Len() - start > max_render ? walk_stop : walk_on;
      },
      [&](const Node* c, int depth) { LeavePath(path, c, depth); });
  if (whole) return 0;
  out.Left(start);
  return -1;
}
