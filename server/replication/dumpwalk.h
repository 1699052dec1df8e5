#ifndef SERVER_DUMPWALK_H
#define SERVER_DUMPWALK_H

#include "ntypes/boolean.h"
#include "ntypes/string.h"
#include "server/tree/node.h"

// The replication dump of a tree (proto/slaveproto.h), rendered a piece at
// a time while the tree goes on changing between the pieces.
//
// The daemon is single-threaded: a dump rendered in one go holds every other
// client for as long as it takes (about a second per million keys), and it
// would sit whole in the replica's queue however slowly the replica reads.
// So the walk renders a bounded piece whenever the replica's queue runs low,
// and between pieces the requests of other clients go on changing the tree.
//
// Consistency. The walk visits nodes in one fixed order, children sorted by
// name, so that a node's place in it follows from its key alone: ordered
// that way, keys compare component by component. Between pieces the walk
// keeps only a cursor, the key of the last node it rendered, never a pointer
// into the tree. A change between pieces is then one of two kinds:
//  - at a key the walk has passed (Passed): the replica holds that node as
//    it was, so the change's update line must follow it into the stream,
//    right behind the pieces already queued;
//  - at a key the walk has not reached: the walk will render the node as it
//    is then, change included, so the update line must not be sent, or the
//    replica would apply it twice (a second "branch" of a key fails there).
// A change that makes or removes a whole subtree (add, branch, del, the two
// halves of a rename) at a passed key also marks that subtree as passed
// (PassSubtree): its update line covers every node below it on the replica,
// and the walk must not render a node there afterwards. Without that, a
// deleted and re-made branch that straddles the cursor would have its later
// children rendered by the walk and then erased by the "del" line queued
// before them.
//
// No Node pointer survives a piece: each piece finds its way back from the
// root by the cursor's names, so nodes may come and go, and move in memory,
// between pieces.
class DumpWalk {
 public:
  DumpWalk();

  // Appends the lines of the nodes that follow the cursor, until `nodes`
  // nodes are rendered or `out` holds more than `bytes` bytes, whichever
  // comes first; at the end of the tree it appends the dump's empty line.
  // Answers 1 when the dump is complete.
  Boolean Render(Node* root, String& out, unsigned nodes, unsigned bytes);

  // Whether the dump is complete.
  Boolean Done() const { return done; }

  // Whether the walk has passed the node at key (see above): a change there
  // must send its update line. Every key counts as passed once the dump is
  // complete, none before the first piece.
  Boolean Passed(const StringBase& key) const;

  // Marks everything below a passed key as passed as well; the walk goes on
  // after that subtree.
  void PassSubtree(const StringBase& key);

  // The order of the walk: negative, 0 or positive as key a comes before, is
  // or comes after key b. Component by component, each compared byte by
  // byte, a name before every longer name it starts; a node comes right
  // before its subtree.
  static int Compare(const StringBase& a, const StringBase& b);

 private:
  String cursor;     // the key of the last node passed; empty at the start
  Boolean subtree;   // ... and everything below it is passed too
  Boolean started;
  Boolean done;
};


#endif
