#include "dataplane/reverse/dtls_packets.hpp"

namespace quorvantis::dataplane {

namespace {

std::size_t length_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::size_t{bytes[at]} << 8) | bytes[at + 1];
}

// True when `bytes` read as packets: no length of 0; the last may be unfinished.
bool reads_as_packets(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const std::size_t length = length_at(bytes, at);
    if (length == 0) return false;
    at += 2 + length;
  }
  return true;
}

}  // namespace

void RecordPacketReader::feed(std::span<const std::uint8_t> record) {
  if (pending_.empty()) {
    start(record);
    return;
  }
  if (exact_) {
    // After a lone length, its payload and nothing else.
    if (record.size() == length_at(pending_, 0)) {
      pending_.insert(pending_.end(), record.begin(), record.end());
      pending_done_ = true;
      return;
    }
    drop_pending();
    start(record);
    return;
  }
  // A packet continued from earlier records (a relay that splits packets):
  // a lone length, or a record that is one whole packet, shows that
  // records were lost, unless it is exactly what completes the packet.
  const bool one_packet = record.size() > 2 && length_at(record, 0) == record.size() - 2;
  const bool completes =
      pending_.size() >= 2 && record.size() == length_at(pending_, 0) + 2 - pending_.size();
  if (!completes && (record.size() == 2 || one_packet)) {
    drop_pending();
    start(record);
    return;
  }
  if (pending_.size() < 2) {
    // A length split over two records: nothing to check it against.
    if (record.empty()) return;
    pending_.push_back(record[0]);
    record = record.subspan(1);
    if (length_at(pending_, 0) == 0) {
      drop_pending();
      start(record);
      return;
    }
  }
  const std::size_t need = length_at(pending_, 0) + 2 - pending_.size();
  if (record.size() <= need) {
    pending_.insert(pending_.end(), record.begin(), record.end());
    pending_done_ = record.size() == need;
    return;
  }
  // The rest of the packet, then more packets.
  if (reads_as_packets(record.subspan(need))) {
    pending_.insert(pending_.end(), record.begin(), record.begin() + static_cast<long>(need));
    pending_done_ = true;
    rest_ = record.subspan(need);
    return;
  }
  drop_pending();
  start(record);
}

void RecordPacketReader::start(std::span<const std::uint8_t> record) {
  if (record.size() == 2) {
    if (length_at(record, 0) == 0) {
      ++dropped_;
      return;
    }
    pending_.assign(record.begin(), record.end());
    exact_ = true;
    return;
  }
  rest_ = record;
}

void RecordPacketReader::drop_pending() {
  pending_.clear();
  exact_ = false;
  pending_done_ = false;
  ++dropped_;
}

bool RecordPacketReader::next(std::vector<std::uint8_t>& payload) {
  if (pending_done_) {
    payload.assign(pending_.begin() + 2, pending_.end());
    pending_.clear();
    exact_ = false;
    pending_done_ = false;
    return true;
  }
  if (rest_.empty()) return false;
  const std::size_t length = rest_.size() >= 2 ? length_at(rest_, 0) : 0;
  if (rest_.size() >= 2 && length == 0) {
    ++dropped_;
    rest_ = {};
    return false;
  }
  if (rest_.size() < 2 + length) {
    // The beginning of a packet that the next records continue.
    pending_.assign(rest_.begin(), rest_.end());
    exact_ = false;
    rest_ = {};
    return false;
  }
  payload.assign(rest_.begin() + 2, rest_.begin() + 2 + static_cast<long>(length));
  rest_ = rest_.subspan(2 + length);
  return true;
}

}  // namespace quorvantis::dataplane
