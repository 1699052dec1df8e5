#ifndef NTYPES_LRUCACHE_H
#define NTYPES_LRUCACHE_H

#include "ntypes/fatal.h"
#include "ntypes/ntime.h"

// A cache of at most `limit` entries that forgets the least recently used one
// to make room for a new one. Entries sit in a hash table of `limit` chains
// and, at the same time, in a list ordered by use: `head` is the entry used
// last, `tail` the one that has waited longest. Lookup and Insert take
// constant time.
//
// The cache owns copies of its keys and values. A subclass that holds values
// needing more than their destructor (pointers it owns, descriptors) overrides
// KillValue, which sees every value just before the cache drops or replaces
// it; the destructor frees the entries without calling it.
//
// A key's chain is LRUkeyHash(key) % limit. The function is found by
// argument-dependent lookup where the cache is instantiated, so a key type
// brings its own overload (IPAddr's lives beside its users): the hash of an
// address is the address as an unsigned number.
//
// Entries older than `maxage` seconds (counted from when they were stored or
// last replaced) are dropped by the Lookup that finds them; 0 means that they
// never expire. The age is read from the interval clock
// (Time::MonotonicSeconds), which no setting of the wall clock moves.
inline unsigned LRUkeyHash(unsigned key) { return key; }

template <class K, class V>
class LRUcache {
 public:
  // Requires: limit > 0.
  LRUcache(unsigned limit, unsigned maxage);
  virtual ~LRUcache();

  // Stores `value` under `key`, replacing the value of a key that is present,
  // and makes the entry the most recently used. A full cache first drops its
  // least recently used entry, also when the key is already present.
  virtual void Insert(const K& key, const V& value);

  // Called with each value that the cache is about to drop or replace.
  virtual void KillValue(V& value) { (void)value; }

  // 0 and a copy of the value on a hit, which makes the entry the most
  // recently used; -1 on a miss or for an entry past its age, which is dropped.
  int Lookup(const K& key, V& value);

  // 0 when an entry was removed, -1 when the key was not there.
  int Delete(const K& key);

  // Drops the least recently used entry. Requires: a non-empty cache.
  void DeleteLeastUsed();

  unsigned Count() const { return entries; }

 private:
  struct Entry {
    Entry* newer;  // towards head
    Entry* older;  // towards tail
    Entry* chain_prev;
    Entry* chain_next;
    K key;
    V value;
    unsigned stored;
    Entry(const K& k, const V& v, unsigned when)
        : newer(0), older(0), chain_prev(0), chain_next(0), key(k), value(v),
          stored(when) {}
  };

  LRUcache(const LRUcache&) = delete;
  LRUcache& operator=(const LRUcache&) = delete;

  Entry** Chain(const K& key) { return &buckets[LRUkeyHash(key) % limit]; }
  Entry* Find(const K& key);
  void Unlink(Entry* e);      // from both the chain and the use order
  void MakeHead(Entry* e);    // e is in no use order when called
  void Remove(Entry* e);      // unlink, KillValue, free

  Entry* head;
  Entry* tail;
  Entry** buckets;
  unsigned limit;
  unsigned entries;
  unsigned maxage;
};

template <class K, class V>
LRUcache<K, V>::LRUcache(unsigned limit_, unsigned maxage_)
    : head(0), tail(0), buckets(0), limit(limit_), entries(0),
      maxage(maxage_) {
  ASSERT(limit > 0, "ntypes/lrucache");
  buckets = new Entry*[limit]();
}

template <class K, class V>
LRUcache<K, V>::~LRUcache() {
  Entry* e = head;
  while (e) {
    Entry* next = e->older;
    delete e;
    e = next;
  }
  delete[] buckets;
}

template <class K, class V>
typename LRUcache<K, V>::Entry* LRUcache<K, V>::Find(const K& key) {
  for (Entry* e = *Chain(key); e; e = e->chain_next)
    if (e->key == key) return e;
  return 0;
}

template <class K, class V>
void LRUcache<K, V>::Unlink(Entry* e) {
  if (e->chain_prev)
    e->chain_prev->chain_next = e->chain_next;
  else
    *Chain(e->key) = e->chain_next;
  if (e->chain_next) e->chain_next->chain_prev = e->chain_prev;
  e->chain_prev = e->chain_next = 0;

  if (e->newer) e->newer->older = e->older; else head = e->older;
  if (e->older) e->older->newer = e->newer; else tail = e->newer;
  e->newer = e->older = 0;
}

template <class K, class V>
void LRUcache<K, V>::MakeHead(Entry* e) {
  e->newer = 0;
  e->older = head;
  if (head) head->newer = e; else tail = e;
  head = e;
}

template <class K, class V>
void LRUcache<K, V>::Remove(Entry* e) {
  Unlink(e);
  KillValue(e->value);
  delete e;
  entries--;
}

template <class K, class V>
void LRUcache<K, V>::Insert(const K& key, const V& value) {
  ASSERT(!head || !head->newer, "ntypes/lrucache");
  ASSERT(!tail || !tail->older, "ntypes/lrucache");
  if (entries >= limit) DeleteLeastUsed();

  Entry* e = Find(key);
  if (e) {
    KillValue(e->value);
    e->value = value;
    e->stored = Time::MonotonicSeconds();
    if (e != head) {
      // Take it out of the use order only; its chain stays as it is.
      e->newer->older = e->older;
      if (e->older) e->older->newer = e->newer; else tail = e->newer;
      MakeHead(e);
    }
  } else {
    e = new Entry(key, value, Time::MonotonicSeconds());
    Entry** chain = Chain(key);
    e->chain_next = *chain;
    if (*chain) (*chain)->chain_prev = e;
    *chain = e;
    MakeHead(e);
    entries++;
  }
  ASSERT(!head->newer, "ntypes/lrucache");
  ASSERT(!tail->older, "ntypes/lrucache");
}

template <class K, class V>
int LRUcache<K, V>::Lookup(const K& key, V& value) {
  Entry* e = Find(key);
  if (!e) return -1;
  if (maxage && Time::Elapsed(e->stored, Time::MonotonicSeconds()) > maxage) {
    Remove(e);
    return -1;
  }
  if (e != head) {
    e->newer->older = e->older;
    if (e->older) e->older->newer = e->newer; else tail = e->newer;
    MakeHead(e);
  }
  value = e->value;
  return 0;
}

template <class K, class V>
int LRUcache<K, V>::Delete(const K& key) {
  Entry* e = Find(key);
  if (!e) return -1;
  Remove(e);
  return 0;
}

template <class K, class V>
void LRUcache<K, V>::DeleteLeastUsed() {
  ASSERT(tail, "ntypes/lrucache");
  Remove(tail);
}

#endif
