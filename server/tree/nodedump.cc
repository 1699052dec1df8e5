// The tree rendered: the lines of "list" and "display", and the tree as
// change lines (proto/changeline.h), the replication dump that a master
// sends to a new slave and the lines of a renamed subtree.

#include "ntypes/list.h"
#include "proto/changeline.h"
#include "proto/regproto.h"
#include "proto/slaveproto.h"
#include "server/tree/node.h"
#include "server/tree/nodewalk.h"
#include "server/tree/regtree.h"

// --- Renderings -----------------------------------------------------------

int Node::Listit(String& out) {
  int lines = 0;
  for (Node* c = FirstChild(); c != nullptr; c = c->next, lines++)
    out.Append3(ConstString(c->Kind() == value ? "N " : "B "), c->Name(),
                ConstString("\n"));
  return lines;
}

static void AppendBlanks(String& out, unsigned n) {
  out.EnsureFreeOnEnd(n);
  memset(out.TailRoom(), ' ', n);
  out.Extend(n);
}

int Node::Display(const TreeLimits& limits, String& out, int depth,
                  const Node* hidden, Boolean hide_encrypted) {
  const unsigned max_render = limits.max_render;
  unsigned start = out.Len();
  int lines = 0;
  // The highest node of the walk whose values are masked, while the walk is
  // at or below it.
  const Node* masked = nullptr;
  Boolean all_masked = hidden != nullptr && IsBelow(hidden);
  Boolean whole = WalkBelow(
      this,
      [&](const Node* c, int level) {
        if (masked == nullptr && c == hidden) masked = c;
        Boolean inside = all_masked || masked != nullptr;
        unsigned indent = 3 * static_cast<unsigned>(depth + level);
        AppendBlanks(out, indent);
        out += c->Kind() == value ? "- " : "+ ";
        out += c->Name();
        if (c->Kind() == value) {
          out += ' ';
          if (inside || (hide_encrypted && c->Type() == encrypted))
            out += reg_secret_mask;
          else
            out += c->Value();
        }
        out += '\n';
        lines++;
        const List<String>* access = c->AccessList();
        if (access != nullptr && access->count > 0) {
          AppendBlanks(out, indent);
          out.Append2(ConstString("* "), c->Name());
          out += ' ';
          c->AccessNames(out);
          out += '\n';
          lines++;
        }
        return out.Len() - start > max_render ? walk_stop : walk_on;
      },
      [&](const Node* c, int) {
        if (c == masked) masked = nullptr;
      });
  if (whole) return lines;
  out.Left(start);
  return -1;
}

// --- Change lines ---------------------------------------------------------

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
