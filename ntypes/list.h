#ifndef NTYPES_LIST_H
#define NTYPES_LIST_H

#include "ntypes/string.h"

// A doubly linked list that grows at its head. Readers walk it from head
// along next and so see the items newest first; tail is the oldest item.
// Only the String instance exists: the admission lists of the daemon.
//
// The list owns its items and their Strings; an item lives until Empty or
// the list's destruction.
template <class T>
class List;

// One item: prev points towards the head (null at the head), next towards
// the tail (null at the tail).
struct ListItem {
  explicit ListItem(const String& s) : prev(0), next(0), value(s) {}

  ListItem* prev;
  ListItem* next;
  String value;
};

template <>
class List<String> {
 public:
  List() : head(0), tail(0), count(0) {}
  // Frees every item.
  virtual ~List();

  // Puts a new item holding a copy of s at the head and returns it.
  virtual ListItem* Insert(const String& s);

  // Frees every item; afterwards head and tail are null and count is 0.
  void Empty();

  ListItem* head;  // the most recently inserted item; null when empty
  ListItem* tail;  // the oldest item; null when empty
  unsigned count;  // number of items

 private:
  List(const List&) = delete;
  List& operator=(const List&) = delete;
};

#endif
