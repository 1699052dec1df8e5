#ifndef NTYPES_TABLE_H
#define NTYPES_TABLE_H

#include <stdint.h>

#include "ntypes/fatal.h"
#include "ntypes/string.h"

// A chained hash table from String keys to values, for the lookups that are
// repeated most: the children of a cache node, the sections of a
// configuration file and the settings of one section.
//
// Each entry sits in chain key.Hash() % size. Every entry that Lookup or
// Insert finds moves to the head of its chain, so a name looked up again
// costs one comparison. Keys carry their cached hash, so neither growth nor a
// lookup with an already hashed key reads the key's bytes again; a chain
// comparison rejects other keys by the cached hash before anything else.
//
// The table grows when an insertion makes count exceed size * factor: the
// chains are redistributed over the next larger size of exp_primetable
// (below), a series of primes that roughly doubles.
//
// Ownership: the table owns its chain array, its entries and their keys, and
// String values. It never deletes what pointer values point at: a
// Table<String, CacheNode*> leaves the nodes to their owner.
//
// K must be String (or a type with the same Hash, HashHint and == of views);
// V any copyable, assignable type.

template <class K, class V>
class Table;

// One entry. It is in exactly one chain; prev is null at the head of the
// chain, next is null at its end. Readers may take key and value from an
// entry that an iterator returns; the key is fixed for the entry's life.
template <class K, class V>
struct TableItem {
  TableItem(const K& k, const V& v) : key(k), value(v), prev(0), next(0) {}

  // Frees this entry and every entry after it in its chain, the later ones
  // first. Works along the chain, so a long chain costs no stack.
  void Delete();

  const K key;
  V value;
  TableItem* prev;
  TableItem* next;
};

template <class K, class V>
class Table {
 public:
  typedef TableItem<K, V> Item;

  // An empty table of `size` chains that grows past size * factor entries.
  // Requires: size > 0.
  explicit Table(unsigned size = 11, unsigned factor = 3);

  // Frees every entry with its key (and its value, when that is a String),
  // then the chain array. Pointer values are not deleted.
  virtual ~Table();

  // Redistributes all entries over n new chains; count does not change.
  // Entries that meet in one new chain end up in the reverse of the order in
  // which the old chains held them. Requires: n > 0.
  void Rehash(unsigned n);

  // Sets the value of `key`. A present key gets `value` assigned, moves to
  // the head of its chain, and neither count nor size changes. A new key gets
  // an entry (copies of key, with its hash, and of value) at the head of its
  // chain; count rises, and the table grows when count now exceeds
  // size * factor.
  void Insert(const K& key, const V& value);

  // 0 with `value` assigned a copy of the entry's value when `key` is
  // present, and the entry moved to the head of its chain; -1 with `value`
  // untouched otherwise. An empty table answers -1 without hashing `key`.
  // The second form takes any view (a ConstString over a path component),
  // so a lookup needs no copy of the name.
  int Lookup(const K& key, V& value) { return LookupView(key, value); }
  int Lookup(const StringBase& key, V& value) { return LookupView(key, value); }

  // Number of chains.
  unsigned Size() const { return size; }
  // The head of chain i (i below Size()), or null when that chain is empty.
  Item* Head(unsigned i) const { return buckets[i]; }

  // Number of entries; callers read it to test whether a table is empty.
  unsigned count;

 private:
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  template <class Q>
  int LookupView(const Q& key, V& value);
  // The entry of `key` in chain `chain`, or null. h is the key's hash.
  template <class Q>
  Item* Find(const Q& key, unsigned h, unsigned chain) const;
  // Moves `item`, found in chain `chain`, to the head of that chain.
  void MoveToFront(Item* item, unsigned chain);
  // The first size of the growth series above `current`, or 0 past the last.
  static unsigned NextSize(unsigned current);

  Item** buckets;  // `size` chain heads, null for an empty chain
  unsigned size;
  unsigned factor;
};

// A cursor over one table: entries come chain by chain in chain order, each
// chain from its head. The cursor holds one entry ahead, so a Lookup or
// Insert on the table while it is in use may reorder a chain under it and
// make it miss or repeat entries of that chain. The table must outlive it.
template <class K, class V>
class TableIterator {
 public:
  explicit TableIterator(const Table<K, V>& t)
      : table(t), chain(0), ahead(t.Head(0)) {}

  // The next entry, or null when all have been returned.
  TableItem<K, V>* Next() {
    if (!ahead) {
      unsigned n = table.Size();
      while (++chain < n)
        if ((ahead = table.Head(chain)) != 0) break;
      if (!ahead) {
        chain = n;
        return 0;
      }
    }
    TableItem<K, V>* item = ahead;
    ahead = item->next;
    return item;
  }

 private:
  const Table<K, V>& table;
  unsigned chain;         // the chain `ahead` belongs to
  TableItem<K, V>* ahead;  // the entry Next returns, null to search on
};

// ---------------------------------------------------------------------------

// The sizes a growing table takes: primes, each roughly twice the one
// before, the last the largest prime below 2^32.
inline constexpr unsigned exp_primetable[28] = {
    53u,        97u,        193u,       389u,       769u,        1543u,
    3079u,      6151u,      12289u,     24593u,     49157u,      98317u,
    196613u,    393241u,    786433u,    1572869u,   3145739u,    6291469u,
    12582917u,  25165843u,  50331653u,  100663319u, 201326611u,  402653189u,
    805306457u, 1610612741u, 3221225473u, 4294967291u};

template <class K, class V>
void TableItem<K, V>::Delete() {
  TableItem* last = this;
  while (last->next) last = last->next;
  while (last != this) {
    TableItem* before = last->prev;
    delete last;
    last = before;
  }
  delete this;
}

template <class K, class V>
Table<K, V>::Table(unsigned size_, unsigned factor_)
    : count(0), buckets(0), size(size_), factor(factor_) {
  ASSERT(size_ > 0, "ntypes/table");
  buckets = new Item*[size]();
}

template <class K, class V>
Table<K, V>::~Table() {
  for (unsigned i = 0; i < size; i++)
    if (buckets[i]) buckets[i]->Delete();
  delete[] buckets;
}

template <class K, class V>
void Table<K, V>::Rehash(unsigned n) {
  ASSERT(n > 0, "ntypes/table");
  Item** fresh = new Item*[n]();
  for (unsigned i = 0; i < size; i++) {
    Item* item = buckets[i];
    while (item) {
      Item* next = item->next;
      unsigned chain = item->key.Hash() % n;
      item->prev = 0;
      item->next = fresh[chain];
      if (fresh[chain]) fresh[chain]->prev = item;
      fresh[chain] = item;
      item = next;
    }
  }
  delete[] buckets;
  buckets = fresh;
  size = n;
}

template <class K, class V>
template <class Q>
inline TableItem<K, V>* Table<K, V>::Find(const Q& key, unsigned h,
                                          unsigned chain) const {
  // Stored keys always hold their hash, so the hash decides before the bytes
  // are looked at.
  for (Item* item = buckets[chain]; item; item = item->next)
    if (item->key.HashHint() == h && item->key == key) return item;
  return 0;
}

template <class K, class V>
inline void Table<K, V>::MoveToFront(Item* item, unsigned chain) {
  Item* head = buckets[chain];
  if (item == head) return;
  head->prev = item;
  item->prev->next = item->next;
  if (item->next) item->next->prev = item->prev;
  item->prev = 0;
  item->next = head;
  buckets[chain] = item;
}

template <class K, class V>
template <class Q>
inline int Table<K, V>::LookupView(const Q& key, V& value) {
  if (count == 0) return -1;
  unsigned h = key.Hash();
  unsigned chain = h % size;
  Item* item = Find(key, h, chain);
  if (!item) return -1;
  value = item->value;
  MoveToFront(item, chain);
  return 0;
}

template <class K, class V>
inline void Table<K, V>::Insert(const K& key, const V& value) {
  unsigned h = key.Hash();
  unsigned chain = h % size;
  if (Item* item = Find(key, h, chain)) {
    item->value = value;
    MoveToFront(item, chain);
    return;
  }
  Item* item = new Item(key, value);
  item->next = buckets[chain];
  if (item->next) item->next->prev = item;
  buckets[chain] = item;
  count++;
  if ((uint64_t)count > (uint64_t)size * factor) {
    unsigned n = NextSize(size);
    if (n) Rehash(n);
  }
}

template <class K, class V>
unsigned Table<K, V>::NextSize(unsigned current) {
  for (unsigned i = 0; i < sizeof(exp_primetable) / sizeof(exp_primetable[0]);
       i++)
    if (exp_primetable[i] > current) return exp_primetable[i];
  return 0;
}

#endif
