#pragma once

// Order in which queued frames leave: one frame per stream per turn (round
// robin over the streams that have frames), and within a stream control
// frames (SYN, NOP, UPD) before data frames (PSH, FIN), each class in
// queueing order. Frames and queues are linked intrusively; nothing here
// allocates or does I/O.

#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <cstdint>

#include "streammux/frame.hpp"

namespace quorvantis::streammux::detail {

class FrameWaiter;
class SendQueue;

struct OutFrame : boost::intrusive::list_base_hook<> {
  HeaderBytes header{};
  const std::uint8_t* payload{nullptr};
  std::size_t size{0};
  bool control{false};           // SYN, NOP, UPD: ahead of the stream's PSH and FIN
  bool in_flight{false};         // taken by the sender; its buffers are in use
  bool owned{false};             // allocated for the queue, deleted once sent or dropped
  FrameWaiter* waiter{nullptr};  // the task waiting for the result, if any
  SendQueue* queue{nullptr};     // where it waits while linked

  OutFrame() = default;
  OutFrame(const FrameHeader& h, const std::uint8_t* data, std::size_t n) { set(h, data, n); }
  OutFrame(const OutFrame&) = delete;
  OutFrame& operator=(const OutFrame&) = delete;

  // Sets the frame's header and payload (a frame not queued).
  void set(const FrameHeader& h, const std::uint8_t* data, std::size_t n) {
    header = encode_header(h);
    payload = data;
    size = n;
    control = h.command != static_cast<std::uint8_t>(Command::PSH) &&
              h.command != static_cast<std::uint8_t>(Command::FIN);
  }
};

using FrameList = boost::intrusive::list<OutFrame>;

// The frames of one stream (or of the keepalive) that wait to be sent.
class SendQueue : public boost::intrusive::list_base_hook<> {
 public:
  SendQueue() = default;
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;
  bool empty() const noexcept { return control_.empty() && data_.empty(); }

 private:
  friend class SendScheduler;
  FrameList control_;
  FrameList data_;
};

class SendScheduler {
 public:
  SendScheduler() = default;
  SendScheduler(const SendScheduler&) = delete;
  SendScheduler& operator=(const SendScheduler&) = delete;

  void push(SendQueue& queue, OutFrame& frame) noexcept {
    (frame.control ? queue.control_ : queue.data_).push_back(frame);
    frame.queue = &queue;
    ++size_;
    if (!queue.is_linked()) ring_.push_back(queue);
  }

  // The next frame to write, taken off its queue and marked in flight;
  // nullptr when nothing is queued.
  OutFrame* pop() noexcept {
    if (ring_.empty()) return nullptr;
    SendQueue& queue = ring_.front();
    ring_.pop_front();
    FrameList& list = queue.control_.empty() ? queue.data_ : queue.control_;
    OutFrame& frame = list.front();
    list.pop_front();
    frame.queue = nullptr;
    frame.in_flight = true;
    --size_;
    if (!queue.empty()) ring_.push_back(queue);
    return &frame;
  }

  // Takes a frame that is still queued off its queue.
  void withdraw(OutFrame& frame) noexcept {
    if (!frame.is_linked()) return;
    SendQueue& queue = *frame.queue;
    FrameList& list = frame.control ? queue.control_ : queue.data_;
    list.erase(list.iterator_to(frame));
    frame.queue = nullptr;
    --size_;
    if (queue.empty() && queue.is_linked()) ring_.erase(ring_.iterator_to(queue));
  }

  // Moves every frame of `from` to the end of `to`, keeping their order.
  void move_all(SendQueue& from, SendQueue& to) noexcept {
    while (!from.empty()) {
      OutFrame& frame = from.control_.empty() ? from.data_.front() : from.control_.front();
      withdraw(frame);
      push(to, frame);
    }
  }

  // Removes every queued frame, handing each to `sink` (after unlinking it).
  template <class Sink>
  void drain(Sink&& sink) {
    while (!ring_.empty()) {
      SendQueue& queue = ring_.front();
      OutFrame& frame = queue.control_.empty() ? queue.data_.front() : queue.control_.front();
      withdraw(frame);
      sink(frame);
    }
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  boost::intrusive::list<SendQueue> ring_;
  std::size_t size_{0};
};

}  // namespace quorvantis::streammux::detail
