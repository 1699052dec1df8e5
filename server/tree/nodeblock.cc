// Node blocks: the slabs, and the node's own side of its block, its layout.
#include "server/tree/nodeblock.h"

#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <type_traits>

#include "ntypes/fatal.h"
#include "server/tree/node.h"

// --- Slabs ----------------------------------------------------------------

static void* slab_free[NodeBlock::SLAB_LIMIT / NodeBlock::SLAB_GRAIN + 1];
// Both start null, so the room left is 0 and the first TakePiece makes a slab.
static unsigned char* slab_next = nullptr;
static unsigned char* slab_end = nullptr;
// The newest slab; each begins with the address of the one before.
static void* slab_chain = nullptr;

// Rounds up to the grain, which must be a power of two for the mask to work: 13 gives 20 & ~7 =
// 16, and 16 stays 16.
static size_t PieceSize(size_t size) {
  return (size + NodeBlock::SLAB_GRAIN - 1) & ~(NodeBlock::SLAB_GRAIN - 1);
}

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
static void Poison(void* p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
static void Unpoison(void* p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
static void Poison(void*, size_t) {}
static void Unpoison(void*, size_t) {}
#endif

// Requires: size a multiple of SLAB_GRAIN, at most SLAB_LIMIT.
static void* TakePiece(size_t size) {
  void*& head = slab_free[size / NodeBlock::SLAB_GRAIN];
  if (head != nullptr) {
    void* piece = head;
    // The link to the next free piece lies in the piece's own first bytes, which GivePiece
    // poisoned, so this must come before the read.
    Unpoison(piece, size);
    memcpy(&head, piece, sizeof head);
    return piece;
  }
  // What is left of the old slab, less than `size` and so under 512 bytes, is not used again.
  if (static_cast<size_t>(slab_end - slab_next) < size) {
    void* slab = nullptr;
    if (posix_memalign(&slab, NodeBlock::SLAB_SIZE, NodeBlock::SLAB_SIZE) != 0)
      FATAL("Out of memory", nullptr, 0);
    madvise(slab, NodeBlock::SLAB_SIZE, MADV_HUGEPAGE);  // only a hint
    memcpy(slab, &slab_chain, sizeof slab_chain);
    slab_chain = slab;
    // The chain pointer takes the first grain.
    slab_next = static_cast<unsigned char*>(slab) + NodeBlock::SLAB_GRAIN;
    slab_end = static_cast<unsigned char*>(slab) + NodeBlock::SLAB_SIZE;
    Poison(slab_next, slab_end - slab_next);
  }
  void* piece = slab_next;
  slab_next += size;
  Unpoison(piece, size);
  return piece;
}

// The link is written before the poisoning, and the last piece given is the first one reused. The
// smallest piece, 8 bytes, just holds the link.
static void GivePiece(void* piece, size_t size) {
  void*& head = slab_free[size / NodeBlock::SLAB_GRAIN];
  memcpy(piece, &head, sizeof head);
  head = piece;
  Poison(piece, size);
}

void* NodeBlock::Heap(size_t size) {
  void* block = malloc(size);
  if (block == nullptr) FATAL("Out of memory", nullptr, 0);
  return block;
}

void* NodeBlock::Take(size_t size, Boolean& heap) {
  // The limit is itself a multiple of the grain, so rounding cannot lift a piece past it: 505 to
  // 512 all become 512.
  heap = size > SLAB_LIMIT;
  return heap ? Heap(size) : TakePiece(PieceSize(size));
}

void NodeBlock::Give(void* block, size_t size, Boolean heap) {
  if (heap)
    free(block);
  else
    GivePiece(block, PieceSize(size));
}

Boolean NodeBlock::Fits(const void* block, size_t size, Boolean heap,
                        size_t need) {
  // Smaller is refused too, because Give picks the free list from the node's size at that time. A
  // 40-byte piece serves 33 to 40 bytes; kept for 32, it would later join the wrong list.
  if (!heap) return PieceSize(need) == PieceSize(size);
  size_t have = malloc_usable_size(const_cast<void*>(block));
  // `need <= have` comes first so that the unsigned subtraction cannot wrap. With 1024 usable
  // bytes, 544 stays, but 256 moves: it wastes 768, and 1024 is more than 512.
  return need <= have && !(have - need > SHRINK_SLACK && have > 2 * need);
}

// --- The node's layout ----------------------------------------------------

static_assert(sizeof(Node*) == 8 && sizeof(List<String>*) == 8,
              "the node layout counts on 8-byte pointers");
// A value's block ends where the branch fields begin, so making a node must
// not write them.
static_assert(std::is_trivially_default_constructible<ChildIndex>::value &&
                  std::is_trivially_copyable<ChildIndex>::value,
              "the child index is laid out by hand");

void* Node::operator new(size_t size) { return NodeBlock::Heap(size); }

// Not for nodes from Make, whose block may be a slab piece that free cannot take; those go through
// Destroy.
void Node::operator delete(void* p) { free(p); }

Node::Node(const StringBase& n, kinds k, types t)
    : parent(nullptr),
      next(nullptr),
      prev(nullptr),
      vlen(0),
      bits(static_cast<unsigned>(t) << TYPE_SHIFT) {
  ASSERT(n.Len() == 0 && k == branch, "node");
  br.child = nullptr;
  br.access = nullptr;
  br.index.Init();
}

// Leaves `br` unset, so Make has to fill it for a branch.
Node::Node(unsigned b, unsigned v)
    : parent(nullptr), next(nullptr), prev(nullptr), vlen(v), bits(b) {}

Node::~Node() {
  // A root takes its counts with it (node.cc): a tree made later at the
  // same address starts from zero.
  if (parent == nullptr && IsBranch()) ForgetCensus();
  delete AccessList();
  if (IsBranch()) br.index.Free();
}

void Node::Destroy() {
  this->~Node();
  ReleaseBlock();
}

// The size is not stored but worked out from the lengths and flags. These may change in place only
// after FitsInPlace agrees, or ReleaseBlock would give back the wrong size.
size_t Node::UsedBytes() const {
  return TextOffset() + NameLen() + (IsBranch() ? 0 : vlen);
}

void Node::ReleaseBlock() {
  NodeBlock::Give(this, UsedBytes(), (bits & HEAP_BLOCK) != 0);
}

Boolean Node::FitsInPlace(size_t need) const {
  return NodeBlock::Fits(this, UsedBytes(), (bits & HEAP_BLOCK) != 0, need);
}

List<String>* Node::AccessList() const {
  if (IsBranch()) return br.access;
  if (!(bits & ACCESS_SLOT)) return nullptr;
  List<String>* list;
  // In a value the slot lies where a branch's fields would begin, and the block may end right
  // after it, so only these 8 bytes are touched.
  memcpy(&list, reinterpret_cast<const unsigned char*>(this) + offsetof(Node, br),
         sizeof list);
  return list;
}

// Requires: a branch, or a value with an access slot.
void Node::SetAccessList(List<String>* list) {
  if (IsBranch()) {
    br.access = list;
    return;
  }
  ASSERT(bits & ACCESS_SLOT, "node");
  memcpy(reinterpret_cast<unsigned char*>(this) + offsetof(Node, br), &list,
         sizeof list);
}

ConstString Node::Value() const {
  if (IsBranch()) return ConstString();
  return ConstString(NameBytes() + NameLen(), vlen);
}

// The new node is not linked to anything yet; the caller sets its parent and siblings.
Node* Node::Make(const StringBase& name, kinds k, types t,
                 const StringBase* data, Boolean slot) {
  unsigned dlen = k == value && data != nullptr ? data->Len() : 0;
  // A value with a slot, a 5-byte name and 10 bytes of data takes offsetof(Node, br) + 8 + 15
  // bytes.
  size_t head = k == branch ? sizeof(Node)
                            : offsetof(Node, br) +
                                  (slot ? sizeof(List<String>*) : 0);
  unsigned b = (name.Len() << NAME_SHIFT) |
               (static_cast<unsigned>(t) << TYPE_SHIFT) |
               (k == value ? VALUE_BIT : 0) |
               (k == value && slot ? ACCESS_SLOT : 0);
  Boolean heap;
  void* block = NodeBlock::Take(head + name.Len() + dlen, heap);
  Node* n = new (block) Node(b | (heap ? HEAP_BLOCK : 0), dlen);
  if (k == branch) {
    n->br.child = nullptr;
    n->br.access = nullptr;
    n->br.index.Init();
  } else if (slot) {
    // A reused piece holds old bytes, which the destructor would otherwise delete as a list. It
    // runs after the constructor because SetAccessList checks `bits`.
    n->SetAccessList(nullptr);
  }
  memcpy(n->NameBytes(), name.TouChars(), name.Len());
  if (dlen > 0) memcpy(n->NameBytes() + name.Len(), data->TouChars(), dlen);
  return n;
}

// Moves the node to a new block and returns its new address; `this` is gone afterwards. `name` and
// `data` may point into the old block, since Make copies them before it is released.
Node* Node::Rebuild(const StringBase& name, const StringBase& data,
                    Boolean slot) {
  ASSERT(parent != nullptr, "node");
  Node* fresh = Make(name, Kind(), Type(), &data, slot);
  fresh->parent = parent;
  fresh->next = next;
  fresh->prev = prev;
  if (IsBranch()) {
    fresh->br = br;
    // The children still point at the old address, so moving a branch costs a step for each child.
    for (Node* c = br.child; c != nullptr; c = c->next) c->parent = fresh;
  } else if (slot) {
    fresh->SetAccessList(AccessList());
  }
  if (parent->br.child == this) parent->br.child = fresh;
  if (prev != nullptr) prev->next = fresh;
  if (next != nullptr) next->prev = fresh;
  parent->br.index.Moved(this, fresh);
  // The access list and the child index belong to the new block now.
  ReleaseBlock();
  return fresh;
}

// Callers must go on with the returned node, which is a different one when the value did not fit.
Node* Node::SetValue(const StringBase& data) {
  if (!FitsInPlace(TextOffset() + NameLen() + data.Len()))
    return Rebuild(Name(), data, (bits & ACCESS_SLOT) != 0);
  memmove(NameBytes() + NameLen(), data.TouChars(), data.Len());
  vlen = data.Len();
  return this;
}

Node* Node::SetName(const StringBase& name) {
  if (!FitsInPlace(TextOffset() + name.Len() + vlen))
    return Rebuild(name, Value(), (bits & ACCESS_SLOT) != 0);
  // The value moves before the name is written, or a longer name would overwrite it: from "ab" to
  // "abcd" it shifts from offset 2 to 4. The ranges can overlap, hence memmove.
  memmove(NameBytes() + name.Len(), NameBytes() + NameLen(), vlen);
  memcpy(NameBytes(), name.TouChars(), name.Len());
  // Set last, as NameLen() above still needs the old length; the mask keeps the type and flags.
  bits = (name.Len() << NAME_SHIFT) | (bits & ((1u << NAME_SHIFT) - 1));
  return this;
}

// A value needs this before its first SetAccessList. The slot starts out null, and later rebuilds
// keep it.
Node* Node::WithAccessSlot() {
  if (IsBranch() || (bits & ACCESS_SLOT)) return this;
  return Rebuild(Name(), Value(), 1 /* slot */);
}
