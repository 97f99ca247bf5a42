/*
 * Keeps a stream's unread bytes in a chain of blocks and recycles the full-size ones through a
 * free list. RxQueue::append() fills the tail block and links new ones from BlockPool::get();
 * take(), consume() and clear() hand blocks back through put(). The queue does not remember its
 * pool, so the caller passes the same one to every call.
 */
#include "streammux/rx_queue.hpp"

#include <algorithm>
#include <cstring>

namespace quorvantis::streammux::detail {

BlockPool::~BlockPool() { release_all(); }

// One allocation holds the header and its data, so a single delete frees both. The link and the
// offsets are left unset here; get() fills them in for new and reused blocks alike.
BlockPool::Block* BlockPool::allocate(std::size_t capacity) {
  auto* block = static_cast<Block*>(::operator new(sizeof(Block) + capacity));
  ++allocations_;
  block->data = reinterpret_cast<std::uint8_t*>(block + 1);
  block->capacity = static_cast<std::uint32_t>(capacity);
  return block;
}

void BlockPool::release(Block* block) noexcept { ::operator delete(static_cast<void*>(block)); }

BlockPool::Block* BlockPool::get(std::size_t capacity) {
  Block* block = nullptr;
  if (capacity >= kBlockData && free_ != nullptr) {
    block = free_;
    free_ = block->next;
    --cached_;
    // Records the lowest stock since the last release_unused(); put() does not raise it again.
    low_water_ = std::min(low_water_, cached_);
  } else {
    block = allocate(std::min(capacity, kBlockData));
  }
  block->next = nullptr;
  block->begin = 0;
  block->end = 0;
  return block;
}

void BlockPool::put(Block* block) noexcept {
  if (block->capacity < kBlockData || cached_ >= max_cached_) {
    release(block);
    return;
  }
  block->next = free_;
  free_ = block;
  ++cached_;
}

std::size_t BlockPool::release_unused() noexcept {
  // Blocks below the low-water mark were never needed in the period. If 5 were kept, 2 taken and
  // both returned, the mark is 3: 3 are freed and 2 stay. The mark never exceeds cached_, so the
  // list cannot run out in the loop.
  const std::size_t unused = low_water_;
  for (std::size_t i = 0; i < unused; ++i) {
    Block* next = free_->next;
    release(free_);
    free_ = next;
  }
  cached_ -= unused;
  low_water_ = cached_;
  return unused;
}

std::size_t BlockPool::release_all() noexcept {
  const std::size_t freed = cached_;
  while (free_ != nullptr) {
    Block* next = free_->next;
    release(free_);
    free_ = next;
  }
  cached_ = 0;
  low_water_ = 0;
  return freed;
}

void RxQueue::append(std::span<const std::uint8_t> data, BlockPool& pool) {
  while (!data.empty()) {
    if (tail_ == nullptr || tail_->end == tail_->capacity) {
      // A small piece gets a small block, the next one twice as much room;
      // a piece larger than that room goes to full-size pooled blocks.
      const std::size_t room =
          tail_ == nullptr ? BlockPool::kSmallBlockData : 2 * std::size_t{tail_->capacity};
      // On an empty queue, 100 bytes get a 256-byte block, while 300 go straight to a full one.
      // Once that small block is full, a rest of up to 512 bytes gets a 512-byte block.
      BlockPool::Block* block = pool.get(data.size() <= room ? room : BlockPool::kBlockData);
      if (tail_ == nullptr) {
        head_ = block;
      } else {
        tail_->next = block;
      }
      tail_ = block;
    }
    const std::size_t n = std::min<std::size_t>(tail_->capacity - tail_->end, data.size());
    std::memcpy(tail_->data + tail_->end, data.data(), n);
    tail_->end += static_cast<std::uint32_t>(n);
    size_ += n;
    data = data.subspan(n);
  }
}

std::size_t RxQueue::take(std::span<std::uint8_t> out, BlockPool& pool) noexcept {
  std::size_t taken = 0;
  while (head_ != nullptr && taken < out.size()) {
    const std::size_t n = std::min<std::size_t>(head_->end - head_->begin, out.size() - taken);
    std::memcpy(out.data() + taken, head_->data + head_->begin, n);
    head_->begin += static_cast<std::uint32_t>(n);
    taken += n;
    // A drained block leaves at once, even with room behind its data, so an empty queue holds
    // none. The link is read before put(), which may free the block or relink it.
    if (head_->begin == head_->end) {
      BlockPool::Block* next = head_->next;
      pool.put(head_);
      head_ = next;
      if (head_ == nullptr) tail_ = nullptr;
    }
  }
  size_ -= taken;
  return taken;
}

std::size_t RxQueue::peek(std::span<std::span<const std::uint8_t>> out) const noexcept {
  std::size_t count = 0;
  for (const BlockPool::Block* block = head_; block != nullptr && count < out.size();
       block = block->next) {
    if (block->end > block->begin) {
      out[count++] = {block->data + block->begin, block->end - block->begin};
    }
  }
  return count;
}

void RxQueue::consume(std::size_t n, BlockPool& pool) noexcept {
  // Clamping to size_ guarantees that head_ is not null while n is above 0.
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    const std::size_t step = std::min<std::size_t>(head_->end - head_->begin, n);
    head_->begin += static_cast<std::uint32_t>(step);
    n -= step;
    if (head_->begin == head_->end) {
      BlockPool::Block* next = head_->next;
      pool.put(head_);
      head_ = next;
      if (head_ == nullptr) tail_ = nullptr;
    }
  }
}

// Returns the blocks without reading their data; put() keeps full-size ones up to its limit.
std::size_t RxQueue::clear(BlockPool& pool) noexcept {
  const std::size_t dropped = size_;
  while (head_ != nullptr) {
    BlockPool::Block* next = head_->next;
    pool.put(head_);
    head_ = next;
  }
  tail_ = nullptr;
  size_ = 0;
  return dropped;
}

}  // namespace quorvantis::streammux::detail
