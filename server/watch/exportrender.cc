/*
 * Walks a subtree depth first with a stack of frames instead of recursion, so rendering can stop
 * after one node and resume at the next. One shared path buffer holds the key of the node in hand:
 * Open lengthens it to a prefix for the children, and Next cuts it back for each sibling. Measure
 * predicts the size of the same lines by arithmetic, so a change to the line format or to what is
 * left out must reach both.
 */
#include "server/watch/exportrender.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "proto/regproto.h"
#include "server/replication/dumpwalk.h"
#include "server/tree/nodewalk.h"

// With a key, Open waits for Next: it adds a separator to the path, which must still be the node's
// own key when its line is rendered.
ExportRender::ExportRender(Node* n, const StringBase& key, Boolean is_admin)
    : admin(is_admin), path(key), first(key.Len() > 0 ? n : nullptr),
      lines(0) {
  if (first == nullptr) Open(n);
}

void ExportRender::Open(Node* branch) {
  if (branch->Kind() != Node::branch || branch->FirstChild() == nullptr)
    return;
  // Tested before the separator is added; the branch's own line is already out, only its children
  // are withheld.
  if (!admin && path == reg_users_branch) return;
  if (path.Len() > 0) path += reg_key_separator;
  frames.emplace_back();
  Frame& f = frames.back();
  f.next = 0;
  f.keylen = path.Len();
  for (Node* c = branch->FirstChild(); c != nullptr; c = c->NextSibling())
    f.kids.push_back(c);
  std::sort(f.kids.begin(), f.kids.end(), [](const Node* a, const Node* b) {
    return a->Name().Compare(b->Name()) < 0;
  });
}

void ExportRender::NodeLines(const Node* c, String& out) {
  c->AppendLines(out, path);
  const List<String>* access = c->Access();
  lines += access != nullptr && access->count > 0 ? 2 : 1;
}

int ExportRender::Next(String& out, unsigned long piece) {
  unsigned long start = out.Len();
  if (first != nullptr) {
    NodeLines(first, out);
    Node* n = first;
    first = nullptr;
    Open(n);
  }
  while (!frames.empty()) {
    if (out.Len() - start >= piece) return 1;
    Frame& top = frames.back();
    if (top.next == top.kids.size()) {
      frames.pop_back();
      continue;
    }
    // Advance before Open, which may reallocate the frames and leave top dangling.
    Node* c = top.kids[top.next++];
    // After "a!b!c", a keylen of 2 leaves "a!", ready for the sibling's name.
    path.Left(top.keylen);
    path += c->Name();
    NodeLines(c, out);
    Open(c);
  }
  return 0;
}

int ExportRender::Measure(Node* n, const StringBase& key, Boolean admin,
                          unsigned long most_nodes, unsigned long& lines,
                          unsigned long& bytes) {
  lines = bytes = 0;
  unsigned long visited = 0;
  String path(key);
  auto count = [&](const Node* c) {
    unsigned long k = path.Len();
    if (c->Kind() == Node::value) {
      unsigned long v = c->Value().Len();
      // Four characters for every three value bytes begun: 5 bytes take 4 * (7 / 3) = 8.
      bytes += 4 + strlen(type2str(c->Type())) + 1 + k + 1 +
               4 * ((v + 2) / 3) + 1;
    } else {
      bytes += 7 + k + 1;
    }
    lines++;
    const List<String>* access = c->Access();
    if (access == nullptr || access->count == 0) return;
    lines++;
    bytes += 7 + k + 1;
    for (const ListItem* item = access->head; item; item = item->next)
      bytes += 1 + item->value.Len();
  };
  if (key.Len() > 0) count(n);
  if (!admin && path == reg_users_branch) return 0;
  unsigned base = path.Len();
  Boolean complete = WalkBelow(
      n,
      [&](Node* c, int depth) {
        if (++visited > most_nodes) return walk_stop;
        // Only the root's direct children go without a separator; the second callback removes
        // exactly what is added here.
        if (depth > 0 || base > 0) path += reg_key_separator;
        path += c->Name();
        count(c);
        return !admin && path == reg_users_branch ? walk_skip : walk_on;
      },
      [&](Node* c, int depth) {
        path.Left(path.Len() - c->Name().Len() -
                  (depth > 0 || base > 0 ? 1 : 0));
      });
  return complete ? 0 : -1;
}

String ExportRender::Head(unsigned long lines, uint64_t revision) {
  // At most 44 characters with two 20-digit numbers, plus the terminator.
  char head[64];
  snprintf(head, sizeof head, "1 %lu %llu\n", lines,
           static_cast<unsigned long long>(revision));
  return String(head);
}
