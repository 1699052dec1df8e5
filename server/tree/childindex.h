#ifndef SERVER_CHILDINDEX_H
#define SERVER_CHILDINDEX_H

#include <stdint.h>

#include "ntypes/boolean.h"

class Node;

// The child index of a branch of the configuration tree (server/tree/node.h):
// finds a child by its name in about one probe, however many siblings it
// has. The branch's sibling links alone hold its children and their order;
// the index only finds them. It owns its table, never the children.
//
// A branch with fewer than SMALL_BRANCH children has no table: walking a
// short list costs no more and no memory. From SMALL_BRANCH children on the
// index keeps an open-addressing table, which goes again when fewer than
// DROP_INDEX are left, so that a branch hovering at the threshold does not
// build and free a table with every change.
//
// The table, while there is one:
// - Every child of the branch has exactly one slot, and nothing else has
//   any. A slot holds the child's address in its low ADDRESS_BITS bits and
//   the top TAG_BITS bits of the hash of its name above them; an empty slot
//   is 0. Probes compare those bits before they touch a child, and a table
//   of up to 1 << TAG_BITS slots moves its entries into a larger one without
//   touching any child at all.
// - Linear probing without tombstones: a child sits at its home slot (the
//   top bits of its name's hash) or after it, with no empty slot between
//   (cyclically), so every probe stops at the first empty slot.
// - The table has a power of two slots, at least 1 << FIRST_SLOT_BITS. It
//   doubles before it would be more than three quarters full and halves
//   when fewer than an eighth of its slots are taken, so probes stay short
//   and a branch that shrinks gives its memory back.
//
// A child is filed under its name and its address: the branch tells the
// index before and after a rename (Renaming, Renamed), after a move to
// another block (Moved), and before it unlinks a child (Removed).
//
// The index lives inside a node's block, which the tree lays out by hand:
// it has no constructor, so that making a value, whose block ends before
// the branch fields, writes nothing there. A branch calls Init before
// anything else and Free when it goes. Copying the index hands the table
// over: only one of the copies may be used afterwards.
//
// Running out of memory is fatal. Single-threaded, like the whole daemon.
class ChildIndex {
 public:
  // No table and no children.
  void Init();
  // Frees the table; the index is then as after Init.
  void Free();

  // The number of children filed, with or without a table.
  unsigned Count() const { return count; }
  // Whether there is a table; without one, Find must not be called and the
  // branch walks its list.
  Boolean Indexed() const { return slots != nullptr; }
  // The number of slots of the table, 0 without one.
  unsigned Slots() const { return slots != nullptr ? 1u << bits : 0; }

  // The branch has linked c in front of its other children. Counts it and
  // files it, building the table from c and the siblings after it once the
  // branch reaches SMALL_BRANCH children.
  void Added(Node* c);
  // The branch is about to unlink c, which still bears the name it was
  // filed under. Takes it out, and drops or halves the table as needed.
  void Removed(Node* c);
  // c is about to take another name (Renaming) and has taken it (Renamed).
  // The count stays.
  void Renaming(Node* c);
  void Renamed(Node* c);
  // The child filed as `from` now lives at `to`, under the same name.
  void Moved(Node* from, Node* to);

  // The child named by the n bytes at p, or null.
  // Requires: Indexed().
  Node* Find(const unsigned char* p, unsigned n) const;

  // Starts fetching the slot a probe for that name begins with, for a load
  // that is about to add it. Changes nothing; does nothing without a table.
  void Prefetch(const unsigned char* p, unsigned n) const;

  static const unsigned SMALL_BRANCH = 8;
  static const unsigned DROP_INDEX = 4;
  static const unsigned FIRST_SLOT_BITS = 4;
  static const unsigned TAG_BITS = 16;
  // Every user address of this platform fits below this bit (ASSERT
  // "childindex" when one does not).
  static const unsigned ADDRESS_BITS = 48;

 private:
  void Build(unsigned newbits, Node* first);
  void File(Node* c);
  void Unfile(Node* c);
  unsigned Mask() const { return (1u << bits) - 1; }

  uintptr_t* slots;  // 1 << bits of them, or null
  unsigned bits;
  unsigned count;
};

#endif
