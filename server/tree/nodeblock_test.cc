#include "server/tree/nodeblock.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

TEST(NodeBlock, SmallBlocksArePiecesAndLargeOnesComeFromMalloc) {
  static const struct {
    size_t size;
    bool heap;
  } cases[] = {
      {1, false},
      {NodeBlock::SLAB_GRAIN + 1, false},
      {NodeBlock::SLAB_LIMIT, false},
      {NodeBlock::SLAB_LIMIT + 1, true},
      {NodeBlock::SLAB_SIZE, true},
  };
  for (const auto& c : cases) {
    Boolean heap;
    void* block = NodeBlock::Take(c.size, heap);
    ASSERT_NE(nullptr, block) << c.size;
    EXPECT_EQ(c.heap, heap != 0) << c.size;
    memset(block, 'x', c.size);
    NodeBlock::Give(block, c.size, heap);
  }
}

// A piece given back serves the next block that rounds to its size, and
// no other size.
TEST(NodeBlock, PiecesAreReusedForTheirRoundedSize) {
  Boolean heap;
  size_t size = 3 * NodeBlock::SLAB_GRAIN;
  void* piece = NodeBlock::Take(size, heap);
  NodeBlock::Give(piece, size, heap);
  void* other = NodeBlock::Take(size + NodeBlock::SLAB_GRAIN, heap);
  EXPECT_NE(piece, other);
  void* again = NodeBlock::Take(size - NodeBlock::SLAB_GRAIN + 1, heap);
  EXPECT_EQ(piece, again);
  NodeBlock::Give(other, size + NodeBlock::SLAB_GRAIN, heap);
  NodeBlock::Give(again, size - NodeBlock::SLAB_GRAIN + 1, heap);
}

// Pieces of every size, over several slabs, never overlap and are aligned
// to the grain; each keeps what was written into it.
TEST(NodeBlock, PiecesOverManySlabsAreDisjoint) {
  std::vector<std::pair<unsigned char*, size_t>> pieces;
  size_t total = 0;
  for (size_t i = 0; total < 3 * NodeBlock::SLAB_SIZE; i++) {
    size_t size = 1 + (i * 37) % NodeBlock::SLAB_LIMIT;
    Boolean heap;
    auto* p = static_cast<unsigned char*>(NodeBlock::Take(size, heap));
    ASSERT_FALSE(heap) << size;
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % NodeBlock::SLAB_GRAIN);
    memset(p, static_cast<int>(i & 0xff), size);
    pieces.emplace_back(p, size);
    total += size;
  }
  for (size_t i = 0; i < pieces.size(); i++)
    ASSERT_EQ(std::vector<unsigned char>(pieces[i].second, i & 0xff),
              std::vector<unsigned char>(pieces[i].first,
                                         pieces[i].first + pieces[i].second))
        << i;
  auto sorted = pieces;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 1; i < sorted.size(); i++)
    ASSERT_LE(sorted[i - 1].first + sorted[i - 1].second, sorted[i].first);
  for (const auto& p : pieces) NodeBlock::Give(p.first, p.second, 0);
}

TEST(NodeBlock, FitsInPlaceWhileTheRoundedSizeStaysOrLittleIsWasted) {
  const size_t g = NodeBlock::SLAB_GRAIN;
  Boolean heap;
  void* piece = NodeBlock::Take(4 * g, heap);
  ASSERT_FALSE(heap);
  static const struct {
    size_t need;
    bool fits;
  } piece_cases[] = {
      {4 * g, true}, {3 * g + 1, true}, {3 * g, false}, {4 * g + 1, false}};
  for (const auto& c : piece_cases)
    EXPECT_EQ(c.fits, NodeBlock::Fits(piece, 4 * g, heap, c.need) != 0)
        << c.need;
  NodeBlock::Give(piece, 4 * g, heap);

  const size_t size = 4 * NodeBlock::SHRINK_SLACK;
  void* block = NodeBlock::Take(size, heap);
  ASSERT_TRUE(heap);
  // What malloc really gave may be a little more than was asked.
  static const struct {
    size_t need;
    bool fits;
  } heap_cases[] = {
      {size, true},
      {size / 2 + 32, true},  // wastes more than the slack, not over half
      {size / 2 - NodeBlock::SHRINK_SLACK, false},  // both
      {size * 4, false},
  };
  for (const auto& c : heap_cases)
    EXPECT_EQ(c.fits, NodeBlock::Fits(block, size, heap, c.need) != 0)
        << c.need;
  NodeBlock::Give(block, size, heap);
}

#ifdef __SANITIZE_ADDRESS__
// A node used after its block went back is reported, as with malloc.
TEST(NodeBlockDeath, APieceGivenBackIsPoisoned) {
  Boolean heap;
  auto* piece = static_cast<volatile unsigned char*>(NodeBlock::Take(40, heap));
  piece[0] = 1;
  NodeBlock::Give(const_cast<unsigned char*>(piece), 40, heap);
  EXPECT_DEATH(piece[8] = 2, "use-after-poison");
}
#endif
