#pragma once

// Unread data of a stream: payload bytes packed into fixed blocks taken from
// a session-wide pool. A stream with nothing unread holds no block, and the
// steady state of a slow reader reuses blocks instead of allocating per frame.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvantis::streammux::detail {

class BlockPool {
 public:
  static constexpr std::size_t kBlockSize = 16384;

  struct Block {
    Block* next;
    std::uint32_t begin;
    std::uint32_t end;
    std::uint8_t data[kBlockSize - sizeof(Block*) - 2 * sizeof(std::uint32_t)];
  };
  static constexpr std::size_t kBlockData = sizeof(Block::data);

  explicit BlockPool(std::size_t max_cached = 32) : max_cached_(max_cached) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();

  Block* get();
  void put(Block* block) noexcept;
  std::size_t cached() const noexcept { return cached_; }

 private:
  Block* free_{nullptr};
  std::size_t cached_{0};
  std::size_t max_cached_;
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
