#ifndef SERVER_CHANGES_CHANGE_H
#define SERVER_CHANGES_CHANGE_H

#include "ntypes/boolean.h"
#include "ntypes/conststring.h"
#include "ntypes/string.h"

class Node;

// One change of the served tree, as whoever follows the tree is told of
// it: the replicas and the watchers (server/changes/fanout.h). It is made
// where the tree changed, once the change is done: by a request's handler,
// by an import for each line it applied, and by a replica for each line of
// its master that it applied. It names what changed, not how to say it:
// the lines of the change stream (proto/changeline.h) are rendered from it
// once, by the fan-out, and only when somebody follows.
//
// A change borrows what it names: its key and its node must live until
// it is published, which happens before anything else can change the tree.
struct Change {
  enum Op {
    set,      // the value at key took new bytes: node is that value
    access,   // the access list at key changed: node is its node
    made,     // a node was made at key, with nothing below it yet: node
    removed,  // the node at key and its subtree are gone: node is null
    moved,    // a subtree arrived at key by a rename: node is its top
  };
  Op op;
  ConstString key;
  const Node* node;
  // The lines of the change as the stream has them already (a replica's
  // master sent them), or null: the fan-out then renders them from node.
  const StringBase* lines;

  // The change that one applied line of the stream made (its command word
  // decides the op), carried on as the line itself. Answers 0, or -1 for a
  // line that names no change.
  static int OfLine(const StringBase& line, Change& out);

  // Whether the change makes or removes the whole subtree at key: those
  // who follow something below key are told too, and a replica's dump in
  // progress counts that subtree as sent (server/replication/dumpwalk.h).
  Boolean Subtree() const { return op == made || op == removed || op == moved; }

  // Appends the change's lines, each ending with "\n". A moved subtree may
  // be large: its lines are handed over a piece of at most piece_bytes at a
  // time, by calling `full` whenever `out` holds that much and once at the
  // end; `full` takes what out holds and empties it. Any other change
  // appends its few lines and calls `full` once.
  template <class Full>
  void Render(String& out, unsigned long piece_bytes, Full full) const;

 private:
  // The lines of every op but moved.
  void AppendLines(String& out) const;
  void RenderMoved(String& out, unsigned long piece_bytes,
                   void (*full)(void*), void* context) const;
};

template <class Full>
void Change::Render(String& out, unsigned long piece_bytes, Full full) const {
  if (lines != nullptr || op != moved) {
    if (lines != nullptr)
      out += *lines;
    else
      AppendLines(out);
    full();
    return;
  }
  RenderMoved(
      out, piece_bytes, [](void* f) { (*static_cast<Full*>(f))(); }, &full);
}

#endif
