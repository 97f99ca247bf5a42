#include "inspect/store.hpp"

namespace quorvantis::inspect {

namespace {

// What a record costs besides the bytes it holds (strings, maps, pointers).
constexpr std::size_t kRecordOverhead = 512;

}  // namespace

std::size_t BaseCost(const Exchange& exchange) {
  std::size_t cost = kRecordOverhead + exchange.request.head.raw.size() * 2;
  if (exchange.response) cost += exchange.response->head.raw.size() * 2;
  return cost;
}

ExchangePtr Store::add(Exchange exchange) {
  auto ptr = std::make_shared<Exchange>(std::move(exchange));
  ptr->id = std::to_string(++next_id_);
  exchanges_.push_back(ptr);
  by_id_.emplace(ptr->id, ptr);
  (void)charge(*ptr, BaseCost(*ptr));
  notify(ptr, true);
  return ptr;
}

void Store::evict_at(std::size_t index) {
  ExchangePtr victim = exchanges_[index];
  exchanges_.erase(exchanges_.begin() + static_cast<std::ptrdiff_t>(index));
  by_id_.erase(victim->id);
  used_ -= victim->charged;
  victim->charged = 0;
  victim->evicted = true;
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
  for (const ExchangePtr& e : exchanges_) {
    e->evicted = true;
    e->charged = 0;
  }
  exchanges_.clear();
  by_id_.clear();
  used_ = 0;
}

ExchangePtr Store::find(const std::string& id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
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
