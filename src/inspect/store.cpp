#include "inspect/store.hpp"

#include <algorithm>
#include <charconv>

namespace quorvantis::inspect {

namespace {

// The shared pointer's control block, the id map's node and the list's slot.
constexpr std::size_t kBookkeeping = 160;

}  // namespace

std::size_t HeapOf(const std::string& text) {
  // Short strings live inside the object itself.
  return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

std::size_t HeadCost(const Head& head) {
  std::size_t cost = HeapOf(head.method) + HeapOf(head.target) + HeapOf(head.reason) +
                     HeapOf(head.proto) + HeapOf(head.raw) +
                     head.headers.capacity() * sizeof(Header);
  for (const Header& h : head.headers) cost += HeapOf(h.name) + HeapOf(h.value);
  return cost;
}

std::size_t BaseCost(const Exchange& exchange) {
  return sizeof(Exchange) + kBookkeeping + HeadCost(exchange.request.head);
}

ExchangePtr Store::add(ExchangePtr ptr) {
  ptr->seq = ++next_id_;
  ptr->id = std::to_string(ptr->seq);
  exchanges_.push_back(ptr);
  (void)charge(*ptr, BaseCost(*ptr));
  notify(ptr, true);
  return ptr;
}

namespace {

// An evicted exchange may still be referred to by the capture of its
// connection (an answer in progress, the connection's last exchange): its
// stored bytes go at once all the same, so that nothing outside the budget
// stays in memory.
void release(Exchange& exchange) {
  exchange.evicted = true;
  exchange.charged = 0;
  for (Message* m : {&exchange.request, exchange.response ? &*exchange.response : nullptr}) {
    if (m == nullptr) continue;
    std::string().swap(m->body);
    std::string().swap(m->wire);
  }
  std::vector<FrameRecord>().swap(exchange.frames);
}

}  // namespace

void Store::evict_at(std::size_t index) {
  ExchangePtr victim = exchanges_[index];
  exchanges_.erase(exchanges_.begin() + static_cast<std::ptrdiff_t>(index));
  used_ -= victim->charged;
  release(*victim);
}

bool Store::charge(Exchange& exchange, std::size_t bytes) {
  if (exchange.evicted) return false;
  while (used_ + bytes > max_bytes_) {
    if (exchanges_.empty()) return false;
    // The oldest other exchange goes; the one growing is kept.
    const std::size_t victim = exchanges_.front().get() == &exchange ? 1 : 0;
    if (victim >= exchanges_.size()) return false;
    evict_at(victim);
  }
  used_ += bytes;
  exchange.charged += bytes;
  return true;
}

void Store::updated(const ExchangePtr& exchange) {
  if (!exchange->evicted) notify(exchange, false);
}

void Store::clear() {
  for (const ExchangePtr& e : exchanges_) release(*e);
  exchanges_.clear();
  used_ = 0;
}

ExchangePtr Store::find(const std::string& id) const {
  // Ids are the sequence numbers, which grow along the list.
  std::uint64_t seq = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), seq);
  if (ec != std::errc{} || end != id.data() + id.size()) return nullptr;
  auto it = std::lower_bound(exchanges_.begin(), exchanges_.end(), seq,
                             [](const ExchangePtr& e, std::uint64_t s) { return e->seq < s; });
  return it != exchanges_.end() && (*it)->seq == seq ? *it : nullptr;
}

std::uint64_t Store::listen(Listener listener) {
  listeners_.emplace(++next_listener_, std::move(listener));
  return next_listener_;
}

void Store::unlisten(std::uint64_t id) { listeners_.erase(id); }

void Store::notify(const ExchangePtr& exchange, bool added) {
  // A listener may remove itself while being told.
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    auto next = std::next(it);
    it->second(exchange, added);
    it = next;
  }
}

}  // namespace quorvantis::inspect
