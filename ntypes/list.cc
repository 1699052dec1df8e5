/*
 * Keeps head, tail, both link directions and count in step.
 */
#include "ntypes/list.h"

List<String>::~List() { Empty(); }

ListItem* List<String>::Insert(const String& s) {
  ListItem* item = new ListItem(s);
  item->next = head;
  if (head) head->prev = item;
  head = item;
  // Only an insert into an empty list sets tail.
  if (!tail) tail = item;
  count++;
  return item;
}

void List<String>::Empty() {
  ListItem* item = head;
  while (item) {
    ListItem* next = item->next;
    delete item;
    item = next;
  }
  head = tail = 0;
  count = 0;
}
