// The tree as change lines (proto/changeline.h): the replication dump that
// a master sends to a new slave, and the lines of a renamed subtree.

#include "ntypes/list.h"
#include "proto/changeline.h"
#include "proto/regproto.h"
#include "proto/slaveproto.h"
#include "server/tree/node.h"
#include "server/tree/nodewalk.h"
#include "server/tree/regtree.h"

void Node::StreamAccessNames(String& out) const {
  const List<String>* access = AccessList();
  if (access == nullptr) return;
  // From the oldest name: the reader puts each name it takes in front of
  // its list, and so ends with the list in the order it has here.
  for (const ListItem* item = access->tail; item; item = item->prev) {
    if (item != access->tail) out += ' ';
    out += item->value;
  }
}

// The dump lines of one node under the key `path`, without its subtree.
static void AppendDumpLines(String& out, const Node& n,
                            const StringBase& path) {
  if (n.Kind() == Node::value)
    ChangeLine::AppendValue(out, ChangeLine::add, n.Type(), path, n.Value());
  else
    ChangeLine::AppendBranch(out, path);
  const List<String>* access = n.Access();
  if (access != nullptr && access->count > 0) {
    String names;
    n.StreamAccessNames(names);
    ChangeLine::AppendAccess(out, path, names);
  }
}

void Node::AppendLines(String& out, const StringBase& path) const {
  AppendDumpLines(out, *this, path);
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

int Node::SaveSelf(const TreeLimits& limits, String& out,
                   const StringBase& path) const {
  unsigned start = out.Len();
  AppendDumpLines(out, *this, path);
  if (Kind() == branch) {
    String inner(path);
    inner += reg_key_separator;
    if (Save2(limits, out, inner) < 0) {
      out.Left(start);
      return -1;
    }
  }
  if (out.Len() - start <= limits.max_render) return 0;
  out.Left(start);
  return -1;
}

void Node::SavePieces(String& out, const StringBase& path,
                      unsigned long piece_bytes,
                      const std::function<void()>& full) const {
  AppendDumpLines(out, *this, path);
  if (Kind() == branch) {
    String inner(path);
    inner += reg_key_separator;
    WalkBelow(
        this,
        [&](const Node* c, int depth) {
          EnterPath(inner, c, depth);
          AppendDumpLines(out, *c, inner);
          if (out.Len() >= piece_bytes) full();
          return walk_on;
        },
        [&](const Node* c, int depth) { LeavePath(inner, c, depth); });
  }
  if (out.Len() > 0) full();
}

int Node::Save2(const TreeLimits& limits, String& out, String prefix) const {
  unsigned start = out.Len();
  String& path = prefix;
  Boolean whole = WalkBelow(
      this,
      [&](const Node* c, int depth) {
        EnterPath(path, c, depth);
        AppendDumpLines(out, *c, path);
        return out.Len() - start > limits.max_render ? walk_stop : walk_on;
      },
      [&](const Node* c, int depth) { LeavePath(path, c, depth); });
  if (whole) return 0;
  out.Left(start);
  return -1;
}
