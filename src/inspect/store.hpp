#pragma once

// The inspector's memory: captured exchanges, newest last, within one byte
// budget. Everything runs on the io thread; nothing here is locked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inspect/http_parser.hpp"
#include "inspect/ws_frames.hpp"

namespace quorvantis::inspect {

struct Message {
  Head head;
  std::string body;            // de-chunked, still content-encoded; at most the body cap
  std::string wire;            // chunked bodies only: the body as it came, at most the cap
  std::uint64_t body_size{0};  // the whole body's length
  bool truncated{false};
  bool complete{false};
  Headers trailers;
};

struct Exchange {
  std::uint64_t seq{0};
  std::string id;  // seq as text
  std::string tunnel_name;
  std::uint64_t connection{0};
  std::chrono::system_clock::time_point start;
  std::chrono::steady_clock::time_point started;
  std::optional<std::chrono::nanoseconds> duration;  // set when the answer is complete
  // False for rows of connections whose bytes are not HTTP (https, tcp).
  bool inspectable{true};
  Message request;
  std::optional<Message> response;
  // Interim (1xx) answers before the final one.
  std::vector<Head> informational;
  std::vector<FrameRecord> frames;  // after a switch to WebSocket
  std::uint64_t frames_dropped{0};
  // Why capture stopped or what the row stands for; empty for a normal exchange.
  std::string note;
  std::uint64_t bytes_to_backend{0};
  std::uint64_t bytes_from_backend{0};
  std::string replay_of;  // id of the exchange this one replays
  bool measured{false};   // counted by the HTTP metrics once answered
  // Store bookkeeping.
  std::size_t charged{0};
  bool evicted{false};
};

using ExchangePtr = std::shared_ptr<Exchange>;

class Store {
 public:
  explicit Store(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Adds a new exchange (its id is given here) and tells the listeners.
  // The record is made by the caller where it stays (no copy of it here).
  ExchangePtr add(ExchangePtr exchange);
  // Accounts `bytes` more to `exchange`, evicting the oldest others as
  // needed. False when the exchange has been evicted or the budget cannot
  // hold it: the caller then stores nothing more for it.
  bool charge(Exchange& exchange, std::size_t bytes);
  // Tells the listeners that `exchange` changed.
  void updated(const ExchangePtr& exchange);
  void clear();

  ExchangePtr find(const std::string& id) const;
  // Oldest first.
  const std::deque<ExchangePtr>& exchanges() const { return exchanges_; }
  std::size_t used() const { return used_; }
  std::size_t max_bytes() const { return max_bytes_; }
  std::uint64_t next_connection() { return ++connections_; }

  // Listeners of new (true) and changed (false) exchanges; the id removes one.
  using Listener = std::function<void(const ExchangePtr&, bool added)>;
  std::uint64_t listen(Listener listener);
  void unlisten(std::uint64_t id);

 private:
  void evict_at(std::size_t index);
  void notify(const ExchangePtr& exchange, bool added);

  std::size_t max_bytes_;
  std::size_t used_{0};
  std::uint64_t next_id_{0};
  std::uint64_t connections_{0};
  std::deque<ExchangePtr> exchanges_;
  std::uint64_t next_listener_{0};
  std::map<std::uint64_t, Listener> listeners_;
};

// Heap bytes a string or a head holds.
std::size_t HeapOf(const std::string& text);
std::size_t HeadCost(const Head& head);
// Bytes an exchange is charged for before any body: the record, its
// bookkeeping in the store and its request head.
std::size_t BaseCost(const Exchange& exchange);

}  // namespace quorvantis::inspect
