#include "server/node.h"

#include <malloc.h>
#include <sys/mman.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ntypes/fatal.h"
#include "server/nodestore.h"
#include "server/noderecord.h"
#include "server/regproto.h"

// A branch looks its children up in its list until it has SMALL_BRANCH of
// them; from then on in its index, which goes again when fewer than
// DROP_INDEX are left, so that a branch hovering at the threshold does not
// build and free an index with every change.
static const unsigned SMALL_BRANCH = 8;
static const unsigned DROP_INDEX = 4;
static const unsigned FIRST_SLOT_BITS = 4;

// The index doubles when more than three quarters of its slots are taken
// and halves when fewer than an eighth are, so probes stay short and a
// branch that shrinks gives its memory back.
static Boolean IndexTooFull(unsigned count, unsigned bits) {
  return count * 4 > (3u << bits);
}
static Boolean IndexTooEmpty(unsigned count, unsigned bits) {
  return bits > FIRST_SLOT_BITS && count * 8 < (1u << bits);
}

// A value whose bytes shrink keeps its block unless it would waste more
// than this and more than half of it.
static const size_t SHRINK_SLACK = 256;

static const char* const type_names[] = {"integer", "text", "binary",
                                         "boolean", "encrypted"};

const char* type2str(Node::types type) {
  unsigned n = static_cast<unsigned>(type);
  if (n >= sizeof(type_names) / sizeof(type_names[0])) {
    FATAL("Invalid type", nullptr, 0);
    return "";
  }
  return type_names[n];
}

Node::types str2type(const StringBase& word) {
  for (unsigned n = 0; n < sizeof(type_names) / sizeof(type_names[0]); n++)
    if (word == type_names[n]) return static_cast<Node::types>(n);
  FATAL("Invalid type", nullptr, 0);
  return Node::text;
}

Boolean isvalidtype(const StringBase& word) {
  for (const char* name : type_names)
    if (word == name) return 1;
  return 0;
}

// A name that a new or renamed node may bear: not empty, and nothing that
// would split it in a key or in a protocol line.
static Boolean AcceptableName(const StringBase& name) {
  if (name.Len() == 0 || name.Len() > Node::MAX_NAME) return 0;
  for (unsigned i = 0; i < name.Len(); i++) {
    unsigned char c = name.uChar(i);
    if (c <= ' ' || c == reg_key_separator) return 0;
  }
  return 1;
}

// Splits key at its first "!": `first` is the part before it, `rest` the
// part after. Returns 0, or -1 (views untouched) when the key holds none.
// `rest` may be the key itself: the key is read before either view is set.
static int SplitKey(const StringBase& key, ConstString& first,
                    ConstString& rest) {
  unsigned pos = key.Find(reg_key_separator);
  if (pos == StringBase::NOT_FOUND) return -1;
  first.Set(key.TouChars(), pos, 0);
  rest.Set(key.TouChars() + pos + 1, key.Len() - pos - 1, 0);
  return 0;
}

// --- Blocks ---------------------------------------------------------------

static_assert(sizeof(Node*) == 8 && sizeof(List<String>*) == 8,
              "the node layout counts on 8-byte pointers");

static void* Allocate(size_t size) {
  void* block = malloc(size);
  if (block == nullptr) FATAL("Out of memory", nullptr, 0);
  return block;
}

// Nodes up to SLAB_LIMIT bytes, nearly all of them, come from slabs: large
// blocks carved into pieces of a multiple of SLAB_GRAIN bytes, with a list
// of free pieces per size. A piece costs no header and no rounding beyond
// the grain, and a load fills whole blocks, which the system backs with
// large pages where it can. Pieces are reused but blocks are never given
// back: a tree that shrank keeps its memory for the next growth.
static const size_t SLAB_GRAIN = 8;
static const size_t SLAB_LIMIT = 512;
static const size_t SLAB_BLOCK = size_t(2) << 20;

static void* slab_free[SLAB_LIMIT / SLAB_GRAIN + 1];
static unsigned char* slab_next = nullptr;
static unsigned char* slab_end = nullptr;
// The newest block; each block begins with the address of the one before,
// so that leak checkers see every block as in use.
static void* slab_blocks = nullptr;

static size_t SlabSize(size_t size) {
  return (size + SLAB_GRAIN - 1) & ~(SLAB_GRAIN - 1);
}

// Under the address sanitizer, pieces not handed out are poisoned, so that
// a node used after it was freed or moved is reported as with malloc.
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
static void Poison(void* p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
static void Unpoison(void* p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
static void Poison(void*, size_t) {}
static void Unpoison(void*, size_t) {}
#endif

// Requires: size a multiple of SLAB_GRAIN, at most SLAB_LIMIT.
static void* SlabTake(size_t size) {
  void*& head = slab_free[size / SLAB_GRAIN];
  if (head != nullptr) {
    void* piece = head;
    Unpoison(piece, size);
    memcpy(&head, piece, sizeof head);
    return piece;
  }
  if (static_cast<size_t>(slab_end - slab_next) < size) {
    void* block = nullptr;
    if (posix_memalign(&block, SLAB_BLOCK, SLAB_BLOCK) != 0)
      FATAL("Out of memory", nullptr, 0);
    madvise(block, SLAB_BLOCK, MADV_HUGEPAGE);  // only a hint
    memcpy(block, &slab_blocks, sizeof slab_blocks);
    slab_blocks = block;
    slab_next = static_cast<unsigned char*>(block) + SLAB_GRAIN;
    slab_end = static_cast<unsigned char*>(block) + SLAB_BLOCK;
    Poison(slab_next, slab_end - slab_next);
  }
  void* piece = slab_next;
  slab_next += size;
  Unpoison(piece, size);
  return piece;
}

static void SlabGive(void* piece, size_t size) {
  void*& head = slab_free[size / SLAB_GRAIN];
  memcpy(piece, &head, sizeof head);
  head = piece;
  Poison(piece, size);
}

// A block for a node of `size` bytes; sets heap when it comes from malloc.
static void* NodeBlock(size_t size, Boolean& heap) {
  heap = size > SLAB_LIMIT;
  return heap ? Allocate(size) : SlabTake(SlabSize(size));
}

void* Node::operator new(size_t size) { return Allocate(size); }

void Node::operator delete(void* p) { free(p); }

Node::Node(const StringBase& n, kinds k, types t)
    : parent(nullptr),
      next(nullptr),
      prev(nullptr),
      vlen(0),
      bits(static_cast<unsigned>(t) << TYPE_SHIFT),
      br{nullptr, nullptr, nullptr, 0, 0} {
  ASSERT(n.Len() == 0 && k == branch, "node");
}

Node::Node(unsigned b, unsigned v)
    : parent(nullptr), next(nullptr), prev(nullptr), vlen(v), bits(b) {}

Node::~Node() {
  delete AccessList();
  if (IsBranch()) free(br.slots);
}

void Node::Destroy() {
  this->~Node();
  ReleaseBlock();
}

size_t Node::UsedBytes() const {
  return TextOffset() + NameLen() + (IsBranch() ? 0 : vlen);
}

// A slab piece is always the size its node uses, rounded up to the grain.
void Node::ReleaseBlock() {
  if (bits & HEAP_BLOCK)
    free(this);
  else
    SlabGive(this, SlabSize(UsedBytes()));
}

// Whether the node's block can take `need` bytes in place of what it
// holds: a slab piece when the rounded size stays the same, a heap block
// when the bytes fit without wasting most of it.
Boolean Node::FitsInPlace(size_t need) const {
  if (!(bits & HEAP_BLOCK)) return SlabSize(need) == SlabSize(UsedBytes());
  size_t have = malloc_usable_size(const_cast<Node*>(this));
  return need <= have && !(have - need > SHRINK_SLACK && have > 2 * need);
}

// A value's block: the header, the access slot when it has one, the name,
// the value. A branch's: the header with its BranchPart, the name.
unsigned Node::TextOffset() const {
  if (IsBranch()) return sizeof(Node);
  return offsetof(Node, br) + ((bits & ACCESS_SLOT) ? sizeof(List<String>*) : 0);
}

List<String>* Node::AccessList() const {
  if (IsBranch()) return br.access;
  if (!(bits & ACCESS_SLOT)) return nullptr;
  List<String>* list;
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

Boolean Node::NameIs(const unsigned char* p, unsigned n) const {
  return NameLen() == n && memcmp(NameBytes(), p, n) == 0;
}

Node* Node::Make(const StringBase& name, kinds k, types t,
                 const StringBase* data, Boolean slot) {
  unsigned dlen = k == value && data != nullptr ? data->Len() : 0;
  size_t head = k == branch ? sizeof(Node)
                            : offsetof(Node, br) +
                                  (slot ? sizeof(List<String>*) : 0);
  unsigned b = (name.Len() << NAME_SHIFT) |
               (static_cast<unsigned>(t) << TYPE_SHIFT) |
               (k == value ? VALUE_BIT : 0) |
               (k == value && slot ? ACCESS_SLOT : 0);
  Boolean heap;
  void* block = NodeBlock(head + name.Len() + dlen, heap);
  Node* n = new (block) Node(b | (heap ? HEAP_BLOCK : 0), dlen);
  if (k == branch)
    n->br = BranchPart{nullptr, nullptr, nullptr, 0, 0};
  else if (slot)
    n->SetAccessList(nullptr);
  memcpy(n->NameBytes(), name.TouChars(), name.Len());
  if (dlen > 0) memcpy(n->NameBytes() + name.Len(), data->TouChars(), dlen);
  return n;
}

Node* Node::Rebuild(const StringBase& name, const StringBase& data,
                    Boolean slot) {
  ASSERT(parent != nullptr, "node");
  Node* fresh = Make(name, Kind(), Type(), &data, slot);
  fresh->parent = parent;
  fresh->next = next;
  fresh->prev = prev;
  if (IsBranch()) {
    fresh->br = br;
    for (Node* c = br.child; c != nullptr; c = c->next) c->parent = fresh;
  } else if (slot) {
    fresh->SetAccessList(AccessList());
  }
  if (parent->br.child == this) parent->br.child = fresh;
  if (prev != nullptr) prev->next = fresh;
  if (next != nullptr) next->prev = fresh;
  parent->IndexReplace(this, fresh);
  // The access list and the child index belong to the new block now.
  ReleaseBlock();
  return fresh;
}

// --- Children -------------------------------------------------------------

static unsigned NameHash(const unsigned char* p, unsigned n) {
  unsigned h = 2166136261u;
  for (unsigned i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h * 2654435769u;  // spread into the top bits, which the index uses
}

static unsigned NameHash(const Node* n) {
  ConstString name = n->Name();
  return NameHash(name.TouChars(), name.Len());
}

// A slot of the index holds a child's address in its low 48 bits (as far as
// user addresses go here) and the top 16 bits of the child's name hash
// above them. Probes compare those bits before they touch a child, and an
// index of up to 1 << TAG_BITS slots moves its entries into a larger one
// without touching any child at all.
static const unsigned TAG_BITS = 16;
static const unsigned ADDRESS_BITS = 48;
static const uintptr_t ADDRESS_MASK = (uintptr_t(1) << ADDRESS_BITS) - 1;

static uintptr_t MakeSlot(Node* n, unsigned hash) {
  uintptr_t address = reinterpret_cast<uintptr_t>(n);
  ASSERT((address & ~ADDRESS_MASK) == 0, "node");
  return address | (static_cast<uintptr_t>(hash >> (32 - TAG_BITS))
                    << ADDRESS_BITS);
}

static Node* SlotNode(uintptr_t slot) {
  return reinterpret_cast<Node*>(slot & ADDRESS_MASK);
}

static Boolean SlotTagIs(uintptr_t slot, unsigned hash) {
  return (slot >> ADDRESS_BITS) == (hash >> (32 - TAG_BITS));
}

static unsigned Home(unsigned hash, unsigned bits) {
  return hash >> (32 - bits);
}

static unsigned SlotHome(uintptr_t slot, unsigned bits) {
  if (bits <= TAG_BITS)
    return static_cast<unsigned>(slot >> ADDRESS_BITS) >> (TAG_BITS - bits);
  return Home(NameHash(SlotNode(slot)), bits);
}

// Fills a new index of 1 << b slots from the old one when there is one,
// otherwise from the list of children.
void Node::BuildIndex(unsigned b) {
  uintptr_t* old = br.slots;
  unsigned oldbits = br.slotbits;
  uintptr_t* slots = static_cast<uintptr_t*>(calloc(1u << b, sizeof *slots));
  if (slots == nullptr) FATAL("Out of memory", nullptr, 0);
  unsigned mask = (1u << b) - 1;
  auto place = [&](uintptr_t slot) {
    unsigned i = SlotHome(slot, b);
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = slot;
  };
  if (old != nullptr) {
    for (unsigned i = 0; i < (1u << oldbits); i++)
      if (old[i] != 0) place(old[i]);
  } else {
    for (Node* c = br.child; c != nullptr; c = c->next)
      place(MakeSlot(c, NameHash(c)));
  }
  free(old);
  br.slots = slots;
  br.slotbits = b;
}

void Node::DropIndex() {
  free(br.slots);
  br.slots = nullptr;
  br.slotbits = 0;
}

// Requires: an index, and c linked among the children already.
void Node::IndexInsert(Node* c) {
  unsigned hash = NameHash(c);
  if (IndexTooFull(br.nchildren, br.slotbits)) BuildIndex(br.slotbits + 1);
  unsigned mask = (1u << br.slotbits) - 1;
  unsigned i = Home(hash, br.slotbits);
  while (br.slots[i] != 0) i = (i + 1) & mask;
  br.slots[i] = MakeSlot(c, hash);
}

// Linear probing without tombstones: the entries after the freed slot that
// could not sit at their home slot move back into the gap, so that every
// probe still stops at the first empty slot.
void Node::IndexRemove(Node* c) {
  if (br.slots == nullptr) return;
  unsigned mask = (1u << br.slotbits) - 1;
  unsigned i = Home(NameHash(c), br.slotbits);
  while (SlotNode(br.slots[i]) != c) {
    ASSERT(br.slots[i] != 0, "node");
    i = (i + 1) & mask;
  }
  for (unsigned j = (i + 1) & mask; br.slots[j] != 0; j = (j + 1) & mask) {
    unsigned home = SlotHome(br.slots[j], br.slotbits);
    // The entry stays when its home lies cyclically in (i, j].
    if (i <= j ? (i < home && home <= j) : (i < home || home <= j)) continue;
    br.slots[i] = br.slots[j];
    i = j;
  }
  br.slots[i] = 0;
}

// Puts `to` in the slot of `from`, when the index holds it; `to` bears the
// name `from` was filed under.
void Node::IndexReplace(Node* from, Node* to) {
  if (br.slots == nullptr) return;
  unsigned mask = (1u << br.slotbits) - 1;
  unsigned hash = NameHash(to);
  for (unsigned i = Home(hash, br.slotbits); br.slots[i] != 0;
       i = (i + 1) & mask)
    if (SlotNode(br.slots[i]) == from) {
      br.slots[i] = MakeSlot(to, hash);
      return;
    }
}

void Node::LinkChild(Node* c) {
  c->parent = this;
  c->prev = nullptr;
  c->next = br.child;
  if (br.child != nullptr) br.child->prev = c;
  br.child = c;
  br.nchildren++;
  if (br.slots != nullptr) {
    IndexInsert(c);
  } else if (br.nchildren >= SMALL_BRANCH) {
    unsigned b = FIRST_SLOT_BITS;
    while (IndexTooFull(br.nchildren, b)) b++;
    BuildIndex(b);
  }
}

void Node::UnlinkChild(Node* c) {
  IndexRemove(c);
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (br.child == c) br.child = c->next;
  c->next = c->prev = nullptr;
  br.nchildren--;
  if (br.slots == nullptr) return;
  if (br.nchildren < DROP_INDEX)
    DropIndex();
  else if (IndexTooEmpty(br.nchildren, br.slotbits))
    BuildIndex(br.slotbits - 1);
}

Node* Node::ChildNamed(const unsigned char* p, unsigned n) const {
  if (!IsBranch()) return nullptr;
  if (br.slots != nullptr) {
    unsigned mask = (1u << br.slotbits) - 1;
    unsigned hash = NameHash(p, n);
    for (unsigned i = Home(hash, br.slotbits); br.slots[i] != 0;
         i = (i + 1) & mask) {
      uintptr_t slot = br.slots[i];
      if (SlotTagIs(slot, hash) && SlotNode(slot)->NameIs(p, n))
        return SlotNode(slot);
    }
    return nullptr;
  }
  for (Node* c = br.child; c != nullptr; c = c->next)
    if (c->NameIs(p, n)) return c;
  return nullptr;
}

Node* Node::NewChild(const StringBase& n, kinds k, types t,
                     const StringBase* data) {
  Node* c = Make(n, k, t, data, 0);
  LinkChild(c);
  return c;
}

// Requires: a value. Returns the node, which may have moved.
Node* Node::SetValue(const StringBase& data) {
  if (!FitsInPlace(TextOffset() + NameLen() + data.Len()))
    return Rebuild(Name(), data, (bits & ACCESS_SLOT) != 0);
  memmove(NameBytes() + NameLen(), data.TouChars(), data.Len());
  vlen = data.Len();
  return this;
}

// --- Lookups --------------------------------------------------------------

Node* Node::GetChild(const StringBase& want) {
  return ChildNamed(want.TouChars(), want.Len());
}

Node* Node::Find(const StringBase& key) {
  if (key == reg_root_key) return this;
  Node* n = this;
  ConstString rest(key), first;
  while (n != nullptr && SplitKey(rest, first, rest) == 0)
    n = n->GetChild(first);
  return n != nullptr ? n->GetChild(rest) : nullptr;
}

Boolean Node::IsBelow(const Node* ancestor) const {
  for (const Node* n = this; n != nullptr; n = n->parent)
    if (n == ancestor) return 1;
  return 0;
}

void Node::FullKey(String& out) const {
  out.Left(0);
  for (const Node* n = this; n != nullptr; n = n->parent) {
    if (n->NameLen() == 0) continue;
    if (n != this) out.Push(reg_key_separator);
    out.PrependData(n->Name());
  }
}

void Node::AccessNames(String& out) const {
  const List<String>* access = AccessList();
  if (access == nullptr) return;
  for (ListItem* item = access->head; item != nullptr; item = item->next) {
    if (item != access->head) out += ' ';
    out += item->value;
  }
}

// --- Changes --------------------------------------------------------------

// What a value of type t holds for data: a view of data itself, or of
// "yes" or "no" for a boolean. Answers result_ok, or result_type_check when
// data does not suit.
static int StoredValue(Node::types t, const StringBase& data,
                       ConstString& stored) {
  if (t == Node::integer && !data.ValidInteger()) return result_type_check;
  if (t == Node::boolean) {
    if (!data.ValidBoolean()) return result_type_check;
    stored = data.ToBoolean() ? "yes" : "no";
  } else {
    stored = data;
  }
  return result_ok;
}

int Node::Add(const StringBase& key, kinds k, types t, const StringBase* data) {
  Node* n = this;
  ConstString rest(key), first;
  for (;;) {
    if (n->Kind() == value) return result_invalid_key;
    if (SplitKey(rest, first, rest) != 0) break;
    n = n->GetChild(first);
    if (n == nullptr) return result_not_found;
  }
  if (!AcceptableName(rest)) return result_invalid_key;
  if (n->GetChild(rest) != nullptr) return result_exists;
  // A value is written once, holding its data: a first record with an
  // empty value would outlive a crash before the second as a value that no
  // request made, and that an integer or boolean type does not even allow.
  ConstString stored;
  if (k == value && data != nullptr) {
    int rc = StoredValue(t, *data, stored);
    if (rc != result_ok) return rc;
  }
  n->NewChild(rest, k, t, data != nullptr ? &stored : nullptr)->SaveNode();
  return result_ok;
}

int Node::Set(const StringBase& key, const StringBase& data) {
  Node* n = Find(key);
  if (n == nullptr) return result_not_found;
  if (n->Kind() == branch) return result_invalid_key;
  ConstString stored;
  int rc = StoredValue(n->Type(), data, stored);
  if (rc != result_ok) return rc;
  n = n->SetValue(stored);
  n->SaveNode();
  return result_ok;
}

int Node::Get(const StringBase& key, StringBase& data, types& t) {
  Node* n = Find(key);
  if (n == nullptr) return result_not_found;
  if (n->Kind() == branch) return result_invalid_key;
  data.Set(n->NameBytes() + n->NameLen(), n->vlen, 0);
  t = n->Type();
  return result_ok;
}

int Node::SetAccess(const StringBase& key, const StringBase& names) {
  Node* n = Find(key);
  if (n == nullptr) return result_not_found;
  List<String>* access = n->AccessList();
  if (names.Len() == 0) {
    delete access;
    if (access != nullptr) n->SetAccessList(nullptr);
  } else {
    if (access == nullptr) {
      // A value makes room for a list only once it gets one: most never do.
      if (n->Kind() == value && !(n->bits & ACCESS_SLOT))
        n = n->Rebuild(n->Name(), n->Value(), 1 /* slot */);
      access = new List<String>;
      n->SetAccessList(access);
    } else {
      access->Empty();
    }
    ConstString rest(names), word;
    while (rest.ChopWord(word, 1 /* quotes */) == 0) {
      if (word.EndsWith(',')) word.Set(word.TouChars(), word.Len() - 1, 0);
      if (word.Len() > 0) access->Insert(String(word));
    }
  }
  n->SaveNode();
  return result_ok;
}

int Node::GetAccess(const StringBase& key, String& names) {
  Node* n = Find(key);
  if (n == nullptr) return result_not_found;
  names.Left(0);
  n->AccessNames(names);
  return result_ok;
}

static Boolean Listed(const List<String>* access, const StringBase& user) {
  if (access == nullptr) return 0;
  for (ListItem* item = access->head; item != nullptr; item = item->next)
    if (item->value == user) return 1;
  return 0;
}

int Node::CheckAccess(const StringBase& key, const StringBase& user) {
  if (user == reg_admin_user) return 0;
  if (key.StartsWith(ConstString(reg_open_prefix))) return 0;
  Node* n = this;
  ConstString rest(key), component;
  while (n != nullptr) {
    if (Listed(n->AccessList(), user)) return 0;
    if (rest.Len() == 0) break;
    rest.ChopLine(component, reg_key_separator);
    n = n->GetChild(component);
  }
  return -1;
}

int Node::Rename(const StringBase& key, const StringBase& newname) {
  if (!AcceptableName(newname)) return result_invalid_key;
  Node* n = Find(key);
  if (n == nullptr) return result_not_found;
  if (n->parent == nullptr) return result_invalid_key;
  Node* holder = n->parent->GetChild(newname);
  if (holder == n) return result_ok;
  if (holder != nullptr) return result_exists;
  String to;
  n->parent->FullKey(to);
  if (to.Len() > 0) to += reg_key_separator;
  to += newname;
  String from;
  n->FullKey(from);
  n->RenameDisk(from, to);
  Node* p = n->parent;
  p->IndexRemove(n);
  if (n->FitsInPlace(n->TextOffset() + newname.Len() + n->vlen)) {
    memmove(n->NameBytes() + newname.Len(), n->NameBytes() + n->NameLen(),
            n->vlen);
    memcpy(n->NameBytes(), newname.TouChars(), newname.Len());
    n->bits = (newname.Len() << NAME_SHIFT) | (n->bits & ((1u << NAME_SHIFT) - 1));
  } else {
    n = n->Rebuild(newname, n->Value(), (n->bits & ACCESS_SLOT) != 0);
  }
  if (p->br.slots != nullptr) p->IndexInsert(n);
  return result_ok;
}

void Node::RenameDisk(const StringBase& from, const StringBase& to) {
  String f(from), t(to);
  CopyTree(f, t);
  DropTree(f);
}

// `from` and `to` are this node's old and new keys, extended and cut back
// again for every child.
void Node::CopyTree(String& from, String& to) {
  ASSERT(pdata != nullptr, "node");
  String record = pdata->GetNode(from);
  if (record.Len() == 0) MakeNodeRecord(*this, record);
  pdata->SaveNode(to, record);
  for (Node* c = FirstChild(); c != nullptr; c = c->next) {
    unsigned flen = from.Len(), tlen = to.Len();
    from += reg_key_separator;
    from += c->Name();
    to += reg_key_separator;
    to += c->Name();
    c->CopyTree(from, to);
    from.Drop(from.Len() - flen);
    to.Drop(to.Len() - tlen);
  }
}

void Node::DropTree(String& from) {
  for (Node* c = FirstChild(); c != nullptr; c = c->next) {
    unsigned flen = from.Len();
    from += reg_key_separator;
    from += c->Name();
    c->DropTree(from);
    from.Drop(from.Len() - flen);
  }
  pdata->DeleteNode(from);
}

void Node::Delete() {
  ASSERT(parent != nullptr, "node");
  String key;
  FullKey(key);
  parent->UnlinkChild(this);
  parent = nullptr;
  DeleteTree(key);
}

// Removes the records of this detached subtree, children first, and frees
// it; `key` is this node's full key, extended and cut back for each child.
void Node::DeleteTree(String& key) {
  ASSERT(pdata != nullptr, "node");
  while (IsBranch() && br.child != nullptr) {
    Node* c = br.child;
    br.child = c->next;
    unsigned klen = key.Len();
    key += reg_key_separator;
    key += c->Name();
    c->DeleteTree(key);
    key.Drop(key.Len() - klen);
  }
  pdata->DeleteNode(key);
  Destroy();
}

void Node::FreeSubtree() {
  if (!IsBranch()) return;
  while (br.child != nullptr) {
    Node* c = br.child;
    br.child = c->next;
    c->FreeSubtree();
    c->Destroy();
  }
  br.nchildren = 0;
  DropIndex();
}

void Node::SaveNode() {
  ASSERT(pdata != nullptr, "node");
  String key, record;
  FullKey(key);
  MakeNodeRecord(*this, record);
  pdata->SaveNode(key, record);
}

// --- Renderings -----------------------------------------------------------

int Node::Listit(String& out) {
  int lines = 0;
  for (Node* c = FirstChild(); c != nullptr; c = c->next, lines++)
    out.Append3(ConstString(c->Kind() == value ? "N " : "B "), c->Name(),
                ConstString("\n"));
  return lines;
}

int Node::Display(String& out, int depth, const Node* hidden,
                  Boolean hide_encrypted) {
  return DisplayTree(out, depth, hidden, hide_encrypted,
                     hidden != nullptr && IsBelow(hidden));
}

int Node::DisplayTree(String& out, int depth, const Node* hidden,
                      Boolean hide_encrypted, Boolean masked) {
  int lines = 0;
  for (Node* c = FirstChild(); c != nullptr; c = c->next) {
    Boolean inside = masked || c == hidden;
    unsigned indent = 3 * static_cast<unsigned>(depth);
    for (unsigned i = 0; i < indent; i++) out += ' ';
    out += c->Kind() == value ? "- " : "+ ";
    out += c->Name();
    if (c->Kind() == value) {
      out += ' ';
      if (inside || (hide_encrypted && c->Type() == encrypted))
        out += reg_secret_mask;
      else
        out += c->Value();
    }
    out += '\n';
    lines++;
    const List<String>* access = c->AccessList();
    if (access != nullptr && access->count > 0) {
      for (unsigned i = 0; i < indent; i++) out += ' ';
      out.Append2(ConstString("* "), c->Name());
      out += ' ';
      c->AccessNames(out);
      out += '\n';
      lines++;
    }
    if (c->Kind() == branch)
      lines += c->DisplayTree(out, depth + 1, hidden, hide_encrypted, inside);
  }
  return lines;
}

// --- Bulk load ------------------------------------------------------------

// The indexes stay up to date through the load as at any other time: they
// grow by doubling, so filling a branch costs a constant per child.
static Boolean bulk_loading = 0;

Boolean Node::BulkLoading() { return bulk_loading; }

void Node::BulkAddStart() {
  ASSERT(!bulk_loading, "node");
  bulk_loading = 1;
}

void Node::BulkAddEnd() {
  ASSERT(bulk_loading, "node");
  bulk_loading = 0;
}

// Whether some component of key is empty: no node may bear such a name.
static Boolean HasEmptyComponent(const StringBase& key) {
  const unsigned char* p = key.TouChars();
  unsigned n = key.Len();
  if (n == 0 || p[0] == reg_key_separator || p[n - 1] == reg_key_separator)
    return 1;
  for (unsigned i = 1; i < n; i++)
    if (p[i] == reg_key_separator && p[i - 1] == reg_key_separator) return 1;
  return 0;
}

// Records come in the database's hash order, so the index a record lands
// in is rarely in the cache; asking for it a few records early hides most
// of the wait.
void Node::BulkPrefetch(const StringBase& key) const {
  const Node* n = this;
  ConstString rest(key), first;
  while (SplitKey(rest, first, rest) == 0) {
    n = n->ChildNamed(first.TouChars(), first.Len());
    if (n == nullptr) return;
  }
  if (!n->IsBranch() || n->br.slots == nullptr) return;
  unsigned hash = NameHash(rest.TouChars(), rest.Len());
  __builtin_prefetch(&n->br.slots[Home(hash, n->br.slotbits)]);
}

void Node::BulkAdd(const StringBase& key, kinds k, types t,
                   const StringBase* data) {
  ASSERT(bulk_loading, "node");
  if (HasEmptyComponent(key)) return;
  Node* n = this;
  ConstString rest(key), first;
  while (SplitKey(rest, first, rest) == 0) {
    if (n->Kind() == value) return;
    Node* c = n->GetChild(first);
    if (c == nullptr) {
      if (first.Len() > MAX_NAME) return;
      c = n->NewChild(first, branch, text, nullptr);
    }
    n = c;
  }
  if (n->Kind() == value || rest.Len() > MAX_NAME ||
      n->GetChild(rest) != nullptr)
    return;
  n->NewChild(rest, k, t, data);
}
