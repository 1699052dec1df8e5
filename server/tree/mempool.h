#ifndef SERVER_MEMPOOL_H
#define SERVER_MEMPOOL_H

#include "ntypes/string.h"

// A bump allocator whose memory is released all at once: many small objects
// of one short phase are carved out of large blocks and freed together when
// the pool is destroyed or reset. Nothing is ever freed one by one, and
// nothing handed out is constructed or destroyed: the pool deals in raw
// bytes.
//
// Each block starts with a 16-byte header (next block, bytes remaining, size
// of this block) followed by the space handed out, so a pool with a block
// size of 16384 serves 1023 slots of 16 bytes from each block. Every piece is
// 16-byte aligned.
class MemPool {
 public:
  // A pool without blocks that will allocate blocks of `size` bytes.
  // Requires: size > 12 (ASSERT "mempool").
  explicit MemPool(unsigned size);

  // Releases every block; every address handed out dies with it.
  virtual ~MemPool();

  // Space for n bytes, rounded up to a multiple of 16, taken from the head
  // block when it has the room, otherwise from a new block of
  // max(block size, rounded n + 16) bytes. A block larger than the block
  // size goes behind the head block, so that the head keeps serving small
  // requests. Never fails (allocation failure ends the process).
  void* Allocate(unsigned n);

  // Keeps the first block whose size is the block size, empty, and releases
  // all the others: every address handed out dies.
  void Reset();

  // The blocks from the head as "(size,remaining)" joined by "->", or "()"
  // when there is none.
  String Info() const;

 private:
  MemPool(const MemPool&) = delete;
  MemPool& operator=(const MemPool&) = delete;

  struct Block {
    Block* next;
    unsigned remaining;  // bytes not yet handed out, at the block's end
    unsigned size;       // bytes of the block, header included
  };
  static_assert(sizeof(Block) == 16, "the block header is 16 bytes");

  Block* head;
  unsigned blocksize;
};

#endif
