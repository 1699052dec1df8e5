#ifndef SERVER_DISPLAYCACHE_H
#define SERVER_DISPLAYCACHE_H

#include "ntypes/boolean.h"
#include "ntypes/string.h"
#include "server/tree/node.h"

// The answers of recent "display" requests, kept until the tree changes.
//
// Rendering a large subtree costs the single-threaded daemon its whole
// attention for as long as it takes (about 160 ms for 100,000 keys), and
// clients that ask for it again and again would hold every other request
// behind them. A display answer depends on nothing but the tree, so the
// daemon keeps the last few and answers a repeated request from them; any
// change of any tree (Node::Changes) or another root drops them all.
//
// Bounded: at most `slots` answers, together at most the bytes of the bound
// that Keep is given (the served tree's max_render); the least recently
// used goes first. An answer may be kept with the request log's form beside
// it (secrets masked), or without.
//
// Single-threaded, like the daemon. The kept Strings are owned here; a
// pointer from Find lives until the next Keep or Find.
class DisplayCache {
 public:
  DisplayCache() = default;
  ~DisplayCache() { Clear(); }

  struct Answer {
    String key;
    String text;    // what the client gets
    String logged;  // what the request log shows, when has_logged
    Boolean has_logged = 0;
    unsigned long used = 0;  // when it was last found or kept
  };

  // The answer kept for key under this root, or null when none is, or when
  // the tree has changed since.
  const Answer* Find(const Node* root, const StringBase& key);

  // Keeps an answer for key, in place of any kept before for it, dropping
  // the least recently used ones while the bound would be passed. `logged`
  // may be null. An answer larger than the bound alone is not kept.
  // `bound` is the most bytes the kept answers may hold together.
  void Keep(const Node* root, const StringBase& key, const String& text,
            const String* logged, size_t bound);

  // Drops every answer.
  void Clear();

  // The bytes the kept answers hold.
  size_t Bytes() const;

  static constexpr int slots = 8;

 private:
  DisplayCache(const DisplayCache&) = delete;
  DisplayCache& operator=(const DisplayCache&) = delete;

  // Drops everything when the tree has changed since the answers were made.
  void Check(const Node* root);
  void Drop(int i);
  // Each answer in a block of its own, so that dropping it returns its
  // buffers (a String keeps its buffer when it is emptied).
  Answer* answers[slots] = {};
  const Node* tree = nullptr;
  unsigned long changes = 0;
  unsigned long clock = 0;
};

#endif
