#ifndef SERVER_NODEBLOCK_H
#define SERVER_NODEBLOCK_H

#include <stddef.h>

#include "ntypes/boolean.h"

// Node blocks: the memory that the nodes of the configuration tree live in.
//
// A node is one block (server/tree/node.h), laid out by the node itself in
// server/tree/nodeblock.cc: the header (the parent and sibling links, the
// value's length, the name's length and the flags); for a branch, the
// fields for its children (first child, access list, child index,
// server/tree/childindex.h); for a value that has ever had an access list, one
// slot for it; then the name's bytes, and a value's bytes right after them.
// A block is only as large as that layout, so a node whose bytes outgrow
// its block moves to another one, and so does a value that gets its first
// access list.
//
// Where blocks come from: a block of up to SLAB_LIMIT bytes, as nearly
// every node is, is a piece of a slab, a region of SLAB_SIZE bytes carved
// into pieces of a multiple of SLAB_GRAIN bytes, with a list of free pieces
// per size. A piece costs no header and no rounding beyond the grain, and a
// load fills whole slabs, which the system backs with large pages where it
// can. Larger blocks come from malloc.
//
// Invariants:
// - A block goes back (Give) with the size it was taken for (Take) and the
//   heap flag that Take set: a piece does not know its own size.
// - Pieces are reused, but slabs never go back to the system: a tree that
//   shrank keeps its memory for its next growth. Each slab begins with the
//   address of the one made before it, so that leak checkers see every
//   slab as in use.
// - Under the address sanitizer, every byte of a slab that is not handed
//   out is poisoned, so that a node used after it was freed or moved is
//   reported as it would be with malloc.
//
// Process-wide: every tree of the process shares the slabs. Single-threaded,
// like the whole daemon. Running out of memory is fatal.
class NodeBlock {
 public:
  // A block of at least `size` bytes. `heap` is set when it comes from
  // malloc, and Give and Fits must be told.
  static void* Take(size_t size, Boolean& heap);

  // Gives back a block that Take handed out for `size` bytes.
  static void Give(void* block, size_t size, Boolean heap);

  // Whether a block taken for `size` bytes can hold `need` bytes in their
  // place: a piece when the rounded size stays the same; a heap block when
  // they fit and would not waste both more than SHRINK_SLACK bytes and more
  // than half of it.
  static Boolean Fits(const void* block, size_t size, Boolean heap,
                      size_t need);

  // A block from malloc, which free releases: for the roots, which are made
  // with new.
  static void* Heap(size_t size);

  static const size_t SLAB_GRAIN = 8;
  static const size_t SLAB_LIMIT = 512;
  static const size_t SLAB_SIZE = size_t(2) << 20;
  static const size_t SHRINK_SLACK = 256;
};

#endif
