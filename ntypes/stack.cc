/*
 * Keeps Strings in an owned array: Push enlarges it through Grow when count reaches capacity, and
 * Pop only copies out and lowers count.
 */
#include "ntypes/stack.h"

static const unsigned FIRST_CAPACITY = 10;
static const unsigned FIRST_GROWTH = 16;

Stack<String>::Stack()
    : count(0), items(new String[FIRST_CAPACITY]), capacity(FIRST_CAPACITY) {}

Stack<String>::~Stack() { delete[] items; }

void Stack<String>::Push(const String& s) {
  if (count >= capacity) Grow();
  items[count++] = s;
}

int Stack<String>::Pop(String& out) {
  if (count == 0) return -1;
  out = items[--count];
  return 0;
}

void Stack<String>::Grow() {
  // From 10 slots n stays 16; from 16 it becomes 32.
  unsigned n = FIRST_GROWTH;
  while (n <= capacity) n *= 2;
  String* fresh = new String[n];
  for (unsigned i = 0; i < count; i++) fresh[i] = items[i];
  delete[] items;
  items = fresh;
  capacity = n;
}
