#include "server/replication/dumpwalk.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "ntypes/list.h"
#include "proto/regproto.h"
#include "proto/slaveproto.h"

namespace {

// The children of one branch that the walk has still to visit, in the
// walk's order. At most `limit` of them are held: a piece never renders
// more, and holding a few avoids sorting a branch of a million children for
// every piece that passes through it.
struct Frame {
  std::vector<Node*> kids;
  size_t next;
  Boolean truncated;  // more children follow those held
  unsigned keylen;    // the bytes of `key` that are the children's prefix
};

// Names hold no separator, so byte order with a prefix first is the walk's
// order among siblings.
int CompareNames(const StringBase& a, const StringBase& b) {
  unsigned n = a.Len() < b.Len() ? a.Len() : b.Len();
  int c = memcmp(a.TouChars(), b.TouChars(), n);
  if (c != 0 || a.Len() == b.Len()) return c;
  return a.Len() < b.Len() ? -1 : 1;
}

Boolean NameBefore(const Node* a, const Node* b) {
  return CompareNames(a->Name(), b->Name()) < 0;
}

// The children of branch that come after the name `after` (all of them
// without it), the `limit` first of them in order.
void Collect(const Node* branch, const StringBase* after, size_t limit,
             Frame& frame) {
  frame.next = 0;
  for (Node* c = branch->FirstChild(); c != nullptr; c = c->NextSibling())
    if (after == nullptr || CompareNames(c->Name(), *after) > 0)
      frame.kids.push_back(c);
  frame.truncated = frame.kids.size() > limit;
  if (frame.truncated) {
    std::nth_element(frame.kids.begin(), frame.kids.begin() + limit,
                     frame.kids.end(), NameBefore);
    frame.kids.resize(limit);
  }
  std::sort(frame.kids.begin(), frame.kids.end(), NameBefore);
}

}  // namespace


DumpWalk::DumpWalk() : subtree(0), started(0), done(0) {}

int DumpWalk::Compare(const StringBase& a, const StringBase& b) {
  unsigned n = a.Len() < b.Len() ? a.Len() : b.Len();
  for (unsigned i = 0; i < n; i++) {
    unsigned char x = a.uChar(i), y = b.uChar(i);
    if (x == y) continue;
    if (x == reg_key_separator) return -1;  // a's component is a prefix
    if (y == reg_key_separator) return 1;
    return x < y ? -1 : 1;
  }
  if (a.Len() == b.Len()) return 0;
  return a.Len() < b.Len() ? -1 : 1;
}

Boolean DumpWalk::Passed(const StringBase& key) const {
  if (done) return 1;
  if (!started) return 0;
  if (Compare(key, cursor) <= 0) return 1;
  return subtree && key.Len() > cursor.Len() && key.StartsWith(cursor) &&
         key.uChar(cursor.Len()) == reg_key_separator;
}

void DumpWalk::PassSubtree(const StringBase& key) {
  if (done || !started) return;
  // Only a key on the cursor's own path has a subtree that reaches past
  // the cursor; any other passed key's subtree lies wholly before it.
  Boolean on_path =
      key == cursor ||
      (cursor.Len() > key.Len() && cursor.StartsWith(key) &&
       cursor.uChar(key.Len()) == reg_key_separator);
  if (!on_path) return;
  cursor = key;
  subtree = 1;
}

Boolean DumpWalk::Render(Node* root, String& out, unsigned nodes,
                         unsigned bytes) {
  if (done) return 1;
  size_t limit = static_cast<size_t>(nodes) + 1;
  std::vector<Frame> frames;
  String key;
  // Back to where the last piece stopped, by the cursor's names: a frame
  // for every branch along its path, holding the children after it.
  frames.emplace_back();
  frames.back().keylen = 0;
  if (!started) {
    Collect(root, nullptr, limit, frames.back());
  } else {
    ConstString rest(cursor), name;
    Node* branch = root;
    for (;;) {
      rest.ChopLine(name, reg_key_separator);
      Boolean last = rest.Len() == 0;
      Collect(branch, &name, limit, frames.back());
      Node* child = branch->GetChild(name);
      key += name;
      if (child == nullptr || child->Kind() != Node::branch) break;
      if (last && (subtree || child->FirstChild() == nullptr)) break;
      key += reg_key_separator;
      frames.emplace_back();
      frames.back().keylen = key.Len();
      branch = child;
      if (last) {
        Collect(branch, nullptr, limit, frames.back());
        break;
      }
    }
  }

  unsigned rendered = 0;
  while (!frames.empty()) {
    Frame& top = frames.back();
    if (top.next == top.kids.size()) {
      if (top.truncated) return 0;  // the next piece collects the rest
      unsigned keylen = top.keylen;
      frames.pop_back();
      if (keylen == 0) {
        done = 1;
        out += '\n';
        return 1;
      }
      // The whole subtree of that branch is out.
      key.Left(keylen - 1);
      cursor = key;
      subtree = 1;
      continue;
    }
    if (rendered >= nodes || out.Len() > bytes) return 0;
    Node* c = top.kids[top.next++];
    key.Left(top.keylen);
    key += c->Name();
    c->AppendLines(out, key);
    rendered++;
    cursor = key;
    subtree = 0;
    started = 1;
    if (c->Kind() == Node::branch && c->FirstChild() != nullptr) {
      key += reg_key_separator;
      unsigned keylen = key.Len();
      frames.emplace_back();
      frames.back().keylen = keylen;
      Collect(c, nullptr, limit, frames.back());
    }
  }
  return done;
}
