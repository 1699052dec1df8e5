#include "ntypes/stack.h"

Stack<String>::Stack() : count(0), items(new String[10]), capacity(10) {}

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
  unsigned n = 16;
  while (n <= capacity) n *= 2;
  String* fresh = new String[n];
  for (unsigned i = 0; i < count; i++) fresh[i] = items[i];
  delete[] items;
  items = fresh;
  capacity = n;
}
