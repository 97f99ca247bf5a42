#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "streammux/rx_queue.hpp"

namespace quorvantis::streammux::detail {
namespace {

// Pattern bytes that depend on their offset, so a lost, repeated or
// reordered piece shows in the comparison.
std::vector<std::uint8_t> pattern(std::size_t offset, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<std::uint8_t>((offset + i) * 131 % 251);
  return bytes;
}

constexpr std::size_t kFull = BlockPool::kBlockData;
constexpr std::size_t kSmall = BlockPool::kSmallBlockData;

// Pieces appended in order come out in order, whether read by copying
// (take) or in place (peek, then consume), across small, growing and
// full-size blocks; afterwards the pool keeps full-size blocks only, up to
// its limit.
TEST(RxQueue, BytesComeOutInOrderAcrossBlockSizes) {
  const std::vector<std::vector<std::size_t>> cases = {
      {1},
      {kSmall},
      {kSmall + 1},
      {100, 100, 100, 100, 100, 100, 100},  // fills 256, then 512
      {200, 3000, 5},                       // small block, then full ones
      {kFull, 1, kFull - 1},
      {3 * kFull + 7},
      {10, 40000, 10, 10},
  };
  for (const bool in_place : {false, true}) {
    for (const auto& sizes : cases) {
      BlockPool pool(2);
      RxQueue queue;
      std::size_t total = 0;
      for (std::size_t n : sizes) {
        auto bytes = pattern(total, n);
        queue.append(bytes, pool);
        total += n;
      }
      ASSERT_EQ(queue.size(), total);
      std::vector<std::uint8_t> out;
      while (!queue.empty()) {
        if (in_place) {
          std::array<std::span<const std::uint8_t>, 3> views;
          const std::size_t count = queue.peek(views);
          ASSERT_GT(count, 0u);
          // Consume a part of what is viewed, so a consume can end inside a block.
          const std::size_t want = views[0].size() / 2 + 1;
          out.insert(out.end(), views[0].begin(), views[0].begin() + want);
          queue.consume(want, pool);
        } else {
          std::vector<std::uint8_t> chunk(777);
          const std::size_t n = queue.take(chunk, pool);
          out.insert(out.end(), chunk.begin(), chunk.begin() + n);
        }
      }
      EXPECT_EQ(out, pattern(0, total)) << "case of " << sizes.size() << " pieces, first "
                                        << sizes[0] << (in_place ? ", in place" : ", copied");
      EXPECT_LE(pool.cached(), 2u);
      EXPECT_EQ(queue.clear(pool), 0u);
    }
  }
}

// A burst of streams that each hold a few unread bytes holds a small block
// apiece, not a full one from (or in place of) the pool.
TEST(RxQueue, SmallPieceTakesSmallBlock) {
  BlockPool pool;
  RxQueue queue;
  auto bytes = pattern(0, 60);
  queue.append(bytes, pool);
  std::array<std::span<const std::uint8_t>, 1> view;
  ASSERT_EQ(queue.peek(view), 1u);
  EXPECT_EQ(view[0].size(), 60u);
  EXPECT_EQ(queue.clear(pool), 60u);
  EXPECT_EQ(pool.cached(), 0u);  // small blocks are freed, never pooled

  auto big = pattern(0, kFull);
  queue.append(big, pool);
  EXPECT_EQ(queue.clear(pool), kFull);
  EXPECT_EQ(pool.cached(), 1u);
}

// Kept blocks that no reader took between two ticks are freed; a steady
// flow keeps the blocks it cycles through.
TEST(BlockPool, ReleaseUnusedFreesOnlyBlocksIdleSinceTheLastTick) {
  BlockPool pool;
  auto put_full_blocks = [&](std::size_t count) {
    RxQueue queue;
    auto bytes = pattern(0, count * kFull);
    queue.append(bytes, pool);
    queue.clear(pool);
  };
  put_full_blocks(3);
  ASSERT_EQ(pool.cached(), 3u);
  pool.release_unused();  // starts the first period
  EXPECT_EQ(pool.release_unused(), 3u);
  EXPECT_EQ(pool.cached(), 0u);

  put_full_blocks(3);
  pool.release_unused();
  put_full_blocks(1);  // takes one kept block and puts it back
  EXPECT_EQ(pool.release_unused(), 2u);
  EXPECT_EQ(pool.cached(), 1u);
  EXPECT_EQ(pool.release_unused(), 1u);
  EXPECT_EQ(pool.cached(), 0u);
}

// A reader slower than the relay: its queue fills to the receive budget in
// frame-sized pieces and drains, over and over. After the first fill every
// block comes from the pool, so nothing is allocated per frame; the pool keeps
// no more than the budget can fill; and the bytes still come out in order.
TEST(RxQueue, FillingToTheBudgetAndDrainingRepeatedlyAllocatesNothingNew) {
  constexpr std::size_t kBudget = 4 << 20;
  struct Case {
    std::size_t piece;     // payload of one frame
    std::size_t drain_to;  // the reader stops when this much is left
  };
  const Case cases[] = {
      {32768, 0},           // frames of the relay's size, drained to empty
      {65535, 0},           // the largest frame, across block borders
      {1000, kBudget / 3},  // small frames, drained part way
      {kFull + 1, 12345},   // one byte more than a block, drained nearly to empty
  };
  for (const Case& c : cases) {
    BlockPool pool(BlockPool::blocks_for(kBudget));
    RxQueue queue;
    std::size_t in = 0;
    std::size_t out = 0;
    std::size_t after_first_fill = 0;
    bool in_order = true;
    for (int round = 0; round < 4; ++round) {
      // The session takes whole frames while budget is left.
      while (queue.size() < kBudget) {
        auto bytes = pattern(in, c.piece);
        queue.append(bytes, pool);
        in += c.piece;
      }
      if (round == 0) after_first_fill = pool.allocations();
      // The reader writes up to 8 queued blocks at a time, then consumes them.
      while (queue.size() > c.drain_to) {
        std::array<std::span<const std::uint8_t>, 8> views;
        const std::size_t count = queue.peek(views);
        std::size_t n = 0;
        for (std::size_t i = 0; i < count; ++i) {
          const std::size_t take = std::min(views[i].size(), queue.size() - c.drain_to - n);
          in_order = in_order && std::ranges::equal(views[i].first(take), pattern(out + n, take));
          n += take;
        }
        queue.consume(n, pool);
        out += n;
      }
      EXPECT_EQ(pool.allocations(), after_first_fill) << "piece " << c.piece << ", round " << round;
      EXPECT_LE(pool.cached(), BlockPool::blocks_for(kBudget));
    }
    EXPECT_TRUE(in_order) << "piece " << c.piece;
    // All blocks held at the peak fit in the pool: none was freed on the way.
    EXPECT_LE(after_first_fill, BlockPool::blocks_for(kBudget));
    queue.clear(pool);
    EXPECT_EQ(pool.release_all(), after_first_fill) << "piece " << c.piece;
    EXPECT_EQ(pool.cached(), 0u);
  }
}

}  // namespace
}  // namespace quorvantis::streammux::detail
