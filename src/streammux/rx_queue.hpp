#pragma once

// Unread data of a stream: payload bytes packed into blocks. A stream with
// nothing unread holds no block. Full-size blocks come from a session-wide
// pool that may keep as many as the receive budget can fill, so a reader that
// lags behind (its queue filling towards the budget and draining, over and
// over) reuses them instead of allocating and freeing per frame. A small
// piece arriving at an empty queue (a preface, a request, a keystroke) gets a
// small block instead, and the next blocks double in size up to the full
// one: a burst of new streams, each with a few bytes unread, must not hold
// a full block apiece. Full blocks are large because a backed-up stream pays
// per block (pool, peek, consume), not per byte.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvantis::streammux::detail {

class BlockPool {
 public:
  static constexpr std::size_t kBlockSize = 65536;

  struct Block {
    Block* next;
    std::uint8_t* data;  // the room right after this header
    std::uint32_t begin;
    std::uint32_t end;
    std::uint32_t capacity;
  };
  // Room of a full-size block.
  static constexpr std::size_t kBlockData = kBlockSize - sizeof(Block);
  // Room of the first block of a queue that starts with a small piece.
  static constexpr std::size_t kSmallBlockData = 256;

  explicit BlockPool(std::size_t max_cached = 32) : max_cached_(max_cached) {}

  // Full-size blocks that can hold at once the unread data of a session
  // with `budget` bytes of receive budget: the budget, the frame that may
  // overrun it (the budget is checked between frames), and a partly read
  // first and partly filled last block.
  static constexpr std::size_t blocks_for(std::size_t budget) noexcept {
    constexpr std::size_t kLargestFrame = 65535;
    return (budget + kLargestFrame + kBlockData - 1) / kBlockData + 2;
  }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();

  // A block with room for `capacity` bytes (kBlockData at most); full-size
  // ones come from the pool when it has one.
  Block* get(std::size_t capacity = kBlockData);
  // Keeps a full-size block up to the pool's limit; frees the others.
  void put(Block* block) noexcept;
  std::size_t cached() const noexcept { return cached_; }
  // Blocks allocated from the heap so far, of any size (none taken from the pool).
  std::size_t allocations() const noexcept { return allocations_; }

  // Frees the kept blocks that no get() took since the previous call: a
  // steady flow keeps the blocks it cycles through, and a pool that sat
  // unused between two calls (an idle session, called from a periodic
  // tick) gives back all it kept. Returns the count freed.
  std::size_t release_unused() noexcept;
  // Frees every kept block (nothing is being received); returns the count.
  std::size_t release_all() noexcept;

 private:
  Block* allocate(std::size_t capacity);
  static void release(Block* block) noexcept;

  Block* free_{nullptr};
  std::size_t cached_{0};
  std::size_t max_cached_;
  std::size_t allocations_{0};
  // Fewest blocks kept at any moment since the last release_unused().
  std::size_t low_water_{0};
};

class RxQueue {
 public:
  RxQueue() = default;
  RxQueue(const RxQueue&) = delete;
  RxQueue& operator=(const RxQueue&) = delete;
  // The owner must clear() it (returning its blocks) before destruction.
  ~RxQueue() = default;

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  void append(std::span<const std::uint8_t> data, BlockPool& pool);
  // Moves up to out.size() bytes into `out`, in order; returns the count.
  std::size_t take(std::span<std::uint8_t> out, BlockPool& pool) noexcept;
  // Views of the unread bytes from the front, at most out.size() pieces;
  // returns the count of pieces. They stay valid until consume() or clear().
  std::size_t peek(std::span<std::span<const std::uint8_t>> out) const noexcept;
  // Drops `n` bytes (at most size()) from the front.
  void consume(std::size_t n, BlockPool& pool) noexcept;
  // Drops everything; returns the count dropped.
  std::size_t clear(BlockPool& pool) noexcept;

 private:
  BlockPool::Block* head_{nullptr};
  BlockPool::Block* tail_{nullptr};
  std::size_t size_{0};
};

}  // namespace quorvantis::streammux::detail
