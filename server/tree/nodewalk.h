#ifndef SERVER_NODEWALK_H
#define SERVER_NODEWALK_H

#include "ntypes/boolean.h"
#include "server/tree/node.h"

// The one way the tree's walks go over a subtree: without recursion, by the
// parent and sibling links alone, so a chain of any depth costs no stack. A
// tree loaded from a database may be far deeper than any request may make
// it (see TreeLimits::max_depth), and a walk that recursed would end the daemon
// on such a tree.
//
// WalkBelow visits every node below `top` (not top itself), each before its
// children, children from the first (newest) on. For each node it calls
// enter(node, depth), depth 0 for top's own children, which answers:
//   walk_on    go on into the node's children;
//   walk_skip  leave its children out;
//   walk_stop  end the walk at once, with no further call.
// Once a node's subtree is done (or skipped) it calls leave(node, depth).
// leave may destroy the node: the walk has read its links before. Nothing
// else may change the subtree's links during the walk.
// Returns 1 when every node was visited, 0 when enter stopped the walk.
enum walk_steps { walk_stop = 0, walk_on = 1, walk_skip = 2 };

template <class N, class Enter, class Leave>
Boolean WalkBelow(N* top, Enter enter, Leave leave) {
  N* n = top->FirstChild();
  int depth = 0;
  while (n != nullptr) {
    int step = enter(n, depth);
    if (step == walk_stop) return 0;
    N* child = step == walk_on ? n->FirstChild() : nullptr;
    if (child != nullptr) {
      n = child;
      depth++;
      continue;
    }
    // Leave n, and every ancestor whose last child it was, up to the first
    // one with a next sibling.
    for (;;) {
      N* next = n->NextSibling();
      N* up = n->Parent();
      leave(n, depth);
      if (next != nullptr) {
        n = next;
        break;
      }
      if (depth == 0) return 1;
      n = up;
      depth--;
    }
  }
  return 1;
}

#endif
