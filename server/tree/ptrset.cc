#include "server/tree/ptrset.h"

#include <string.h>

#include "ntypes/fatal.h"

static const uintptr_t EMPTY = 0;
static const uintptr_t REMOVED = ~(uintptr_t)0;

// Sizes the set grows through; roughly doubling primes keep the home slots
// spread whatever the alignment of the members.
static const int primes[] = {
    13,        29,        53,        97,        193,       389,
    769,       1543,      3079,      6151,      12289,     24593,
    49157,     98317,     196613,    393241,    786433,    1572869,
    3145739,   6291469,   12582917,  25165843,  50331653,  100663319,
    201326611, 402653189, 805306457, 1610612741};
static const int nprimes = sizeof(primes) / sizeof(primes[0]);
static const int largest = primes[nprimes - 1];

PtrSet::PtrSet(int count) : slotcount(count), draining(0), slots(nullptr) {
  ASSERT(count > 0, "ptrset");
  slots = new uintptr_t[slotcount];
  Empty();
}

PtrSet::~PtrSet() { delete[] slots; }

unsigned PtrSet::Home(void* p) const {
  uint32_t h = (uint32_t)((uintptr_t)p >> 3) * 2654435761u;
  return h % (unsigned)slotcount;
}

void PtrSet::Empty() {
  ASSERT(!draining, "ptrset");
  memset(slots, 0, sizeof(uintptr_t) * slotcount);
  itemcount = 0;
  maxprobe = 0;
  hasdeleted = 0;
}

void PtrSet::Insert(void* p) {
  ASSERT(!draining, "ptrset");
  uintptr_t word = (uintptr_t)p;
  ASSERT(word != EMPTY && word != REMOVED, "ptrset");

  if (2 * itemcount > slotcount) {
    for (int i = 0; i < nprimes; i++) {
      if (primes[i] > 2 * slotcount) {
        Grow(primes[i]);
        break;
      }
    }
  }

  // Without removed members every chain ends at an empty slot. With them a
  // member may sit behind a marker, so the whole longest chain is searched
  // before the first free slot is taken.
  unsigned slot = Home(p);
  int freestep = -1;
  unsigned freeslot = 0;
  for (int step = 0;; step++) {
    // At most half full, or holding markers that count as free: a free slot
    // always turns up within one round.
    ASSERT(step < slotcount, "ptrset");
    uintptr_t here = slots[slot];
    if (here == word) return;
    if ((here == EMPTY || here == REMOVED) && freestep < 0) {
      freestep = step;
      freeslot = slot;
    }
    if (freestep >= 0 && (!hasdeleted || step >= maxprobe)) break;
    if (++slot == (unsigned)slotcount) slot = 0;
  }

  if (freestep > maxprobe) maxprobe = freestep;
  slots[freeslot] = word;
  itemcount++;

  // Long chains make every search slow; a rehash shortens them, into the
  // same size when markers lengthen them, else into a larger array.
  if (4 * maxprobe > slotcount) {
    if (hasdeleted) {
      Grow(slotcount);
    } else if (slotcount < largest) {
      Grow(slotcount > largest / 2 ? largest : 2 * slotcount);
    }
  }
}

int PtrSet::Remove(void* p) {
  ASSERT(!draining, "ptrset");
  uintptr_t word = (uintptr_t)p;
  if (word == EMPTY || word == REMOVED) return -1;
  unsigned slot = Home(p);
  for (int step = 0; step <= maxprobe; step++) {
    if (slots[slot] == word) {
      slots[slot] = REMOVED;
      hasdeleted = 1;
      itemcount--;
      return 0;
    }
    if (++slot == (unsigned)slotcount) slot = 0;
  }
  return -1;
}

int PtrSet::Contains(void* p) {
  ASSERT(!draining, "ptrset");
  uintptr_t word = (uintptr_t)p;
  if (word == EMPTY || word == REMOVED) return 0;
  unsigned slot = Home(p);
  for (int step = 0; step <= maxprobe; step++) {
    if (slots[slot] == word) return 1;
    if (++slot == (unsigned)slotcount) slot = 0;
  }
  return 0;
}

void* PtrSet::Iterate(int& cursor) {
  ASSERT(!draining, "ptrset");
  if (cursor < 0) cursor = 0;
  while (cursor < slotcount) {
    uintptr_t here = slots[cursor++];
    if (here != EMPTY && here != REMOVED) return (void*)here;
  }
  return nullptr;
}

void PtrSet::Grow(int count) {
  ASSERT(!draining, "ptrset");
  ASSERT(count > itemcount, "ptrset");
  uintptr_t* old = slots;
  int oldcount = slotcount;
  slotcount = count;
  slots = new uintptr_t[slotcount];
  Empty();
  // Insert may grow again when the new chains are still long; it then
  // rehashes what is already in, and this loop goes on inserting into the
  // newest array.
  for (int i = 0; i < oldcount; i++) {
    if (old[i] != EMPTY && old[i] != REMOVED) Insert((void*)old[i]);
  }
  delete[] old;
}

void* PtrSet::IterateTillEmpty(int& cursor) {
  if (cursor < 0) cursor = 0;
  draining = 1;
  while (cursor < slotcount) {
    uintptr_t here = slots[cursor];
    slots[cursor++] = EMPTY;
    if (here != EMPTY && here != REMOVED) return (void*)here;
  }
  itemcount = 0;
  maxprobe = 0;
  hasdeleted = 0;
  draining = 0;
  return nullptr;
}
