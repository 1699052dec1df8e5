/*
 * Checks the pool through the addresses it returns and the block list that Info prints, front
 * block first.
 */
#include "server/tree/mempool.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "tests/support/text.h"

using norvtest::Text;

TEST(MemPool, ServesSlotsFromBlocksOfTheBlockSize) {
  MemPool pool(16384);
  EXPECT_EQ("()", Text(pool.Info()));
  unsigned char* first = static_cast<unsigned char*>(pool.Allocate(12));
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(first) % 16);
  // 16384 less the 16-byte header leaves 1023 slots, of which the first is already taken.
  for (int i = 1; i < 1023; i++) {
    unsigned char* p = static_cast<unsigned char*>(pool.Allocate(12));
    EXPECT_EQ(first + 16 * i, p) << i;
  }
  EXPECT_EQ("(16384,0)", Text(pool.Info()));
  pool.Allocate(1);
  EXPECT_EQ("(16384,16352)->(16384,0)", Text(pool.Info()));
}

TEST(MemPool, LargeRequestsGoBehindTheHead) {
  MemPool pool(64);
  pool.Allocate(100);  // no head yet: the large block becomes the head
  EXPECT_EQ("(128,0)", Text(pool.Info()));
  pool.Allocate(16);
  EXPECT_EQ("(64,32)->(128,0)", Text(pool.Info()));
  pool.Allocate(200);
  EXPECT_EQ("(64,32)->(224,0)->(128,0)", Text(pool.Info()));
  pool.Allocate(16);
  EXPECT_EQ("(64,16)->(224,0)->(128,0)", Text(pool.Info()));
  // 17 rounds up to 32, more than the 16 bytes left in the head, so a new block goes in front.
  void* p = pool.Allocate(17);
  EXPECT_EQ("(64,16)->(64,16)->(224,0)->(128,0)", Text(pool.Info()));

  pool.Reset();
  EXPECT_EQ("(64,48)", Text(pool.Info()));
  // The block kept is the head that p came from, so its first slot is handed out again.
  EXPECT_EQ(p, pool.Allocate(16));
}

TEST(MemPool, ResetWithoutABlockOfTheBlockSizeKeepsNothing) {
  MemPool pool(64);
  // 500 rounds up to 512, and the header makes the block 528 bytes, not 64.
  pool.Allocate(500);
  pool.Reset();
  EXPECT_EQ("()", Text(pool.Info()));
}

TEST(MemPoolDeath, BlockSizeMustExceedTwelve) {
  EXPECT_DEATH(MemPool(12), "ASSERT FAILED at mempool:");
}
