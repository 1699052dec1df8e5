/*
 * Hands out raw bytes from a linked list of malloc'ed blocks. Only the head block is searched for
 * room, so what remains in the blocks behind it stays unused until Reset. Reset and the destructor
 * walk the same list to release it.
 */
#include "server/tree/mempool.h"

#include <stdlib.h>

#include "ntypes/fatal.h"

static const unsigned HEADER = 16;

MemPool::MemPool(unsigned size) : head(nullptr), blocksize(size) {
  ASSERT(size > 12, "mempool");
}

MemPool::~MemPool() {
  while (head != nullptr) {
    Block* next = head->next;
    free(head);
    head = next;
  }
}

void* MemPool::Allocate(unsigned n) {
  n = (n + 15) & ~15u;
  if (head != nullptr && head->remaining >= n) {
    // The free bytes lie at the block's end: with size 64 and 32 remaining, the next piece starts
    // at offset 32.
    unsigned char* at =
        reinterpret_cast<unsigned char*>(head) + head->size - head->remaining;
    head->remaining -= n;
    return at;
  }
  unsigned size = n + HEADER > blocksize ? n + HEADER : blocksize;
  Block* block = static_cast<Block*>(malloc(size));
  if (block == nullptr) FATAL("Out of memory", nullptr, 0);
  block->size = size;
  block->remaining = size - HEADER - n;
  // An oversized block is filled completely by its own request, so as head it would only hide the
  // room left in the current one.
  if (size > blocksize && head != nullptr) {
    block->next = head->next;
    head->next = block;
  } else {
    block->next = head;
    head = block;
  }
  return reinterpret_cast<unsigned char*>(block) + HEADER;
}

void MemPool::Reset() {
  Block* kept = nullptr;
  while (head != nullptr) {
    Block* next = head->next;
    if (kept == nullptr && head->size == blocksize) {
      kept = head;
    } else {
      free(head);
    }
    head = next;
  }
  if (kept != nullptr) {
    kept->next = nullptr;
    kept->remaining = kept->size - HEADER;
  }
  head = kept;
}

String MemPool::Info() const {
  if (head == nullptr) return String("()");
  String out;
  for (const Block* b = head; b != nullptr; b = b->next) {
    out += "(";
    out.AppendInt(static_cast<int>(b->size), 0, ' ');
    out += ",";
    out.AppendInt(static_cast<int>(b->remaining), 0, ' ');
    out += ")->";
  }
  out.Drop(2);
  return out;
}
