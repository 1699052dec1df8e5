#include "server/tree/childindex.h"

#include <stdlib.h>

#include "ntypes/fatal.h"
#include "server/tree/node.h"

static const uintptr_t ADDRESS_MASK =
    (uintptr_t(1) << ChildIndex::ADDRESS_BITS) - 1;

static Boolean TooFull(unsigned count, unsigned bits) {
  return count * 4 > (3u << bits);
}

static Boolean TooEmpty(unsigned count, unsigned bits) {
  return bits > ChildIndex::FIRST_SLOT_BITS && count * 8 < (1u << bits);
}

static unsigned NameHash(const unsigned char* p, unsigned n) {
  unsigned h = 2166136261u;
  for (unsigned i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h * 2654435769u;  // spread into the top bits, which the table uses
}

static unsigned NameHash(const Node* n) {
  ConstString name = n->Name();
  return NameHash(name.TouChars(), name.Len());
}

static unsigned Tag(unsigned hash) {
  return hash >> (32 - ChildIndex::TAG_BITS);
}

static uintptr_t MakeSlot(Node* n, unsigned hash) {
  uintptr_t address = reinterpret_cast<uintptr_t>(n);
  ASSERT((address & ~ADDRESS_MASK) == 0, "childindex");
  return address | (static_cast<uintptr_t>(Tag(hash)) << ChildIndex::ADDRESS_BITS);
}

static Node* SlotNode(uintptr_t slot) {
  return reinterpret_cast<Node*>(slot & ADDRESS_MASK);
}

static Boolean SlotTagIs(uintptr_t slot, unsigned hash) {
  return (slot >> ChildIndex::ADDRESS_BITS) == Tag(hash);
}

static unsigned Home(unsigned hash, unsigned bits) {
  return hash >> (32 - bits);
}

// A small table finds an entry's home in the tag alone.
static unsigned SlotHome(uintptr_t slot, unsigned bits) {
  if (bits <= ChildIndex::TAG_BITS)
    return static_cast<unsigned>(slot >> ChildIndex::ADDRESS_BITS) >>
           (ChildIndex::TAG_BITS - bits);
  return Home(NameHash(SlotNode(slot)), bits);
}

void ChildIndex::Init() {
  slots = nullptr;
  bits = 0;
  count = 0;
}

void ChildIndex::Free() {
  free(slots);
  Init();
}

// Fills a new table of 1 << newbits slots from the old one when there is
// one, otherwise from `first` and the siblings after it.
void ChildIndex::Build(unsigned newbits, Node* first) {
  uintptr_t* fresh =
      static_cast<uintptr_t*>(calloc(1u << newbits, sizeof *fresh));
  if (fresh == nullptr) FATAL("Out of memory", nullptr, 0);
  unsigned mask = (1u << newbits) - 1;
  auto place = [&](uintptr_t slot) {
    unsigned i = SlotHome(slot, newbits);
    while (fresh[i] != 0) i = (i + 1) & mask;
    fresh[i] = slot;
  };
  if (slots != nullptr) {
    for (unsigned i = 0; i < (1u << bits); i++)
      if (slots[i] != 0) place(slots[i]);
  } else {
    for (Node* c = first; c != nullptr; c = c->NextSibling())
      place(MakeSlot(c, NameHash(c)));
  }
  free(slots);
  slots = fresh;
  bits = newbits;
}

// Requires: a table, and c counted already.
void ChildIndex::File(Node* c) {
  unsigned hash = NameHash(c);
  if (TooFull(count, bits)) Build(bits + 1, nullptr);
  unsigned i = Home(hash, bits);
  while (slots[i] != 0) i = (i + 1) & Mask();
  slots[i] = MakeSlot(c, hash);
}

// The entries after the freed slot that could not sit at their home slot
// move back into the gap, so that every probe still stops at the first
// empty slot. Requires: a table that holds c.
void ChildIndex::Unfile(Node* c) {
  unsigned mask = Mask();
  unsigned i = Home(NameHash(c), bits);
  while (SlotNode(slots[i]) != c) {
    ASSERT(slots[i] != 0, "childindex");
    i = (i + 1) & mask;
  }
  for (unsigned j = (i + 1) & mask; slots[j] != 0; j = (j + 1) & mask) {
    unsigned home = SlotHome(slots[j], bits);
    // The entry stays when its home lies cyclically in (i, j].
    if (i <= j ? (i < home && home <= j) : (i < home || home <= j)) continue;
    slots[i] = slots[j];
    i = j;
  }
  slots[i] = 0;
}

void ChildIndex::Added(Node* c) {
  count++;
  if (slots != nullptr) {
    File(c);
  } else if (count >= SMALL_BRANCH) {
    unsigned b = FIRST_SLOT_BITS;
    while (TooFull(count, b)) b++;
    Build(b, c);
  }
}

void ChildIndex::Removed(Node* c) {
  count--;
  if (slots == nullptr) return;
  Unfile(c);
  if (count < DROP_INDEX) {
    free(slots);
    slots = nullptr;
    bits = 0;
  } else if (TooEmpty(count, bits)) {
    Build(bits - 1, nullptr);
  }
}

void ChildIndex::Renaming(Node* c) {
  if (slots != nullptr) Unfile(c);
}

void ChildIndex::Renamed(Node* c) {
  if (slots != nullptr) File(c);
}

void ChildIndex::Moved(Node* from, Node* to) {
  if (slots == nullptr) return;
  unsigned hash = NameHash(to);
  for (unsigned i = Home(hash, bits); slots[i] != 0; i = (i + 1) & Mask())
    if (SlotNode(slots[i]) == from) {
      slots[i] = MakeSlot(to, hash);
      return;
    }
}

Node* ChildIndex::Find(const unsigned char* p, unsigned n) const {
  ASSERT(slots != nullptr, "childindex");
  unsigned hash = NameHash(p, n);
  const uintptr_t* table = slots;
  unsigned mask = Mask();
  for (unsigned i = Home(hash, bits); table[i] != 0; i = (i + 1) & mask) {
    uintptr_t slot = table[i];
    if (SlotTagIs(slot, hash) && SlotNode(slot)->NameIs(p, n))
      return SlotNode(slot);
  }
  return nullptr;
}

void ChildIndex::Prefetch(const unsigned char* p, unsigned n) const {
  if (slots == nullptr) return;
  __builtin_prefetch(&slots[Home(NameHash(p, n), bits)]);
}
