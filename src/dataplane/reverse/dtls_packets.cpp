#include "dataplane/reverse/dtls_packets.hpp"

#include "support/logger.hpp"
#include "support/size.hpp"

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

namespace {

// Partial packets dropped are logged at debug level at most this often.
constexpr auto kDropLogInterval = std::chrono::seconds(1);

}  // namespace

boost::asio::awaitable<support::Status> DTLSPacketReader::next(std::vector<std::uint8_t>& payload) {
  while (!reader_.next(payload)) {
    auto record = co_await records_.read_view(kMaxDTLSRecord);
    if (!record) co_return support::fail(std::move(record.error()));
    reader_.feed(*record);
    note_drops();
  }
  co_return support::Status{};
}

void DTLSPacketReader::note_drops() {
  if (reader_.dropped() == logged_) return;
  if (counters_ != nullptr && reader_.dropped() != counted_) {
    metrics::Increment(counters_->drops, "bad_record", reader_.dropped() - counted_);
    counted_ = reader_.dropped();
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - last_log_ < kDropLogInterval) return;
  support::log_debug(
      "udp dtls: dropped {} partial packets from the relay (a record lost on the way), {} in all",
      reader_.dropped() - logged_, reader_.dropped());
  logged_ = reader_.dropped();
  last_log_ = now;
}

boost::asio::awaitable<support::Status> write_dtls_packet(streammux::ByteStream& records,
                                                          std::span<const std::uint8_t> payload) {
  namespace asio = boost::asio;
  auto length = support::ToUint16Size(static_cast<int64_t>(payload.size()));
  if (!length) co_return support::fail(std::move(length.error()));
  const std::uint8_t header[2] = {static_cast<std::uint8_t>(*length >> 8),
                                  static_cast<std::uint8_t>(*length & 0xff)};
  const asio::const_buffer pieces[2] = {asio::buffer(header),
                                        asio::buffer(payload.data(), payload.size())};
  // Named locals only: g++ 12 mishandles class temporaries inside co_await.
  const std::span<const asio::const_buffer> whole(pieces), length_only(pieces, 1),
      payload_only(pieces + 1, 1);
  if (2 + payload.size() > kMaxDTLSRecord) {
    auto wrote = co_await records.write(length_only);
    if (!wrote) co_return support::fail(std::move(wrote.error()));
    wrote = co_await records.write(payload_only);
    if (!wrote) co_return support::fail(std::move(wrote.error()));
    co_return support::Status{};
  }
  auto wrote = co_await records.write(whole);
  if (!wrote) co_return support::fail(std::move(wrote.error()));
  co_return support::Status{};
}

}  // namespace quorvantis::dataplane
