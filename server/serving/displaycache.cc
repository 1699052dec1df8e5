/*
 * Keeps rendered answers in a small array and hands them out again while the tree stands
 * unchanged. Find and Keep both run Check first, so answers made under another root or change
 * count are gone before a key is compared. A counter stamps each use, and the lowest stamp marks
 * the answer to drop first.
 */
#include "server/serving/displaycache.h"

void DisplayCache::Check(const Node* root) {
  if (root == tree && Node::Changes() == changes) return;
  Clear();
  tree = root;
  changes = Node::Changes();
}

void DisplayCache::Drop(int i) {
  delete answers[i];
  answers[i] = nullptr;
}

void DisplayCache::Clear() {
  for (int i = 0; i < slots; i++) Drop(i);
}

size_t DisplayCache::Bytes() const {
  size_t bytes = 0;
  for (const Answer* a : answers)
    if (a != nullptr) bytes += a->text.Len() + a->logged.Len();
  return bytes;
}

const DisplayCache::Answer* DisplayCache::Find(const Node* root,
                                               const StringBase& key) {
  Check(root);
  for (Answer* a : answers) {
    if (a != nullptr && a->key == key) {
      a->used = ++clock;
      return a;
    }
  }
  return nullptr;
}

void DisplayCache::Keep(const Node* root, const StringBase& key,
                        const String& text, const String* logged,
                        size_t bound) {
  Check(root);
  // The old answer for the key goes even when the new one proves too large to keep.
  for (int i = 0; i < slots; i++)
    if (answers[i] != nullptr && answers[i]->key == key) Drop(i);
  size_t size = text.Len() + (logged != nullptr ? logged->Len() : 0);
  if (size > bound) return;
  // Each pass stores the answer or drops the oldest. The loop ends because size alone fits the
  // bound, so an emptied cache takes it at the latest.
  for (;;) {
    int free_slot = -1, oldest = -1;
    for (int i = 0; i < slots; i++) {
      if (answers[i] == nullptr) {
        if (free_slot < 0) free_slot = i;
      } else if (oldest < 0 || answers[i]->used < answers[oldest]->used) {
        oldest = i;
      }
    }
    if (free_slot >= 0 && Bytes() + size <= bound) {
      Answer* a = new Answer;
      a->key = key;
      a->text = text;
      a->has_logged = logged != nullptr;
      if (logged != nullptr) a->logged = *logged;
      a->used = ++clock;
      answers[free_slot] = a;
      return;
    }
    Drop(oldest);
  }
}
