#ifndef SERVER_PTRSET_H
#define SERVER_PTRSET_H

#include <stdint.h>

// A set of pointers with open addressing, for small sets that are walked
// often and changed rarely: the master's set of slave connections. The set
// owns its slot array, never the objects its members point at.
//
// Members sit at their home slot or at the first free slot after it
// (wrapping). A removed member leaves a marker (all bits set) so that probe
// chains through it stay intact; markers are dropped when the set is
// rehashed. maxprobe bounds every chain, so a search gives up after it.
//
// The null pointer and the all-ones pointer cannot be members. Not
// thread-safe; the daemon uses it from its only thread.
class PtrSet {
 public:
  // An empty set of `slots` slots. Requires: slots > 0.
  explicit PtrSet(int slots);
  ~PtrSet();

  // Forgets every member; the slot array keeps its size.
  void Empty();

  // Adds p; a member already present is left alone. May grow the set, which
  // moves members to other slots: a cursor of Iterate is then meaningless.
  // Requires: p is neither null nor all ones.
  void Insert(void* p);

  // Removes p. Answers 0, or -1 when p is not a member. Removal only marks
  // the slot, so an Iterate walk under way stays valid.
  int Remove(void* p);

  // 1 when p is a member, else 0.
  int Contains(void* p);

  // The next member at or after slot `cursor`, with `cursor` moved past it;
  // null when none is left. A walk starts with cursor 0.
  void* Iterate(int& cursor);

  // Rehashes every member into a fresh array of `slots` slots, dropping the
  // markers of removed members. Requires: slots > the number of members.
  void Grow(int slots);

  // Like Iterate, but empties every slot it passes. Until it has reached the
  // end the set is draining and every other operation is a fatal assertion;
  // at the end the set is empty and usable again.
  void* IterateTillEmpty(int& cursor);

  int Count() const { return itemcount; }
  int Slots() const { return slotcount; }

 private:
  PtrSet(const PtrSet&) = delete;
  PtrSet& operator=(const PtrSet&) = delete;

  unsigned Home(void* p) const;

  int slotcount;
  int itemcount;
  int maxprobe;    // longest probe distance recorded since the last Empty
  int hasdeleted;  // 1 once a member was removed since the last Empty
  int draining;    // 1 while IterateTillEmpty is under way
  uintptr_t* slots;
};

#endif
