#ifndef NTYPES_STACK_H
#define NTYPES_STACK_H

#include "ntypes/string.h"

// An array stack. Only the String instance exists: the upgrade tool's
// conversion of access rules.
//
// It starts with FIRST_CAPACITY slots and grows to the next powers of two,
// from FIRST_GROWTH on, as items are pushed.
// The stack owns its array; a popped slot keeps its String until a later
// Push overwrites it or the stack is destroyed.
template <class T>
class Stack;

template <>
class Stack<String> {
 public:
  // Empty, with FIRST_CAPACITY slots.
  Stack();
  ~Stack();

  // Puts a copy of s on top, growing first when every slot is taken.
  void Push(const String& s);

  // Takes the top item off into `out` and returns 0; -1 with `out` untouched
  // when the stack is empty.
  int Pop(String& out);

  // Raises the capacity to the smallest power of two, from FIRST_GROWTH on,
  // above it, keeping the items in order.
  void Grow();

  // Number of slots.
  unsigned Capacity() const { return capacity; }

  unsigned count;  // number of items; slot count - 1 is the top

 private:
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  String* items;  // `capacity` slots
  unsigned capacity;
};

#endif
