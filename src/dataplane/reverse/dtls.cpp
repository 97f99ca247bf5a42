#include "dataplane/reverse/dtls.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstring>
#include <vector>

#include "dataplane/preface.hpp"
#include "dataplane/reverse/dtls_conn.hpp"
#include "dataplane/reverse/dtls_packets.hpp"
#include "dataplane/reverse/udp_local.hpp"
#include "metrics/registry.hpp"
#include "support/logger.hpp"
#include "support/size.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;

namespace {

// The most plaintext one DTLS record holds.
constexpr std::size_t kMaxRecord = 16384;
// Partial packets dropped are logged at debug level at most this often.
constexpr auto kDropLogInterval = std::chrono::seconds(1);

// The relay's packets, read on record borders so that a lost record costs
// the packet it belonged to and no more.
class RelayPackets {
 public:
  RelayPackets(DTLSConnection& conn, metrics::UDPCounters* counters)
      : conn_(conn), counters_(counters) {}

  asio::awaitable<support::Status> next(std::vector<std::uint8_t>& payload) {
    while (!reader_.next(payload)) {
      auto record = co_await conn_.ReadRecord();
      if (!record) co_return support::fail(std::move(record.error()));
      reader_.feed(*record);
      note_drops();
    }
    co_return support::Status{};
  }

 private:
  void note_drops() {
    if (reader_.dropped() == logged_) return;
    if (counters_ != nullptr && reader_.dropped() != counted_) {
      metrics::Increment(counters_->drops, "bad_record", reader_.dropped() - counted_);
      counted_ = reader_.dropped();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_log_ < kDropLogInterval) return;
    support::log_debug(
        "udp dtls: dropped {} partial packets from the relay (a record lost on the way), {} in "
        "all",
        reader_.dropped() - logged_, reader_.dropped());
    logged_ = reader_.dropped();
    last_log_ = now;
  }

  DTLSConnection& conn_;
  metrics::UDPCounters* counters_;
  RecordPacketReader reader_;
  std::uint64_t logged_{0};
  std::uint64_t counted_{0};
  std::chrono::steady_clock::time_point last_log_{};
};

// Each packet, length and payload, as one record: a lost record then loses
// one packet, where two records per packet could lose a length and shift
// every packet border after it for a relay that reads a byte stream.
class PacketRecords {
 public:
  explicit PacketRecords(DTLSConnection& conn) : conn_(conn) {}

  asio::awaitable<support::Status> write(std::span<const std::uint8_t> payload) {
    auto length = support::ToUint16Size(static_cast<int64_t>(payload.size()));
    if (!length) co_return support::fail(std::move(length.error()));
    const std::uint8_t header[2] = {static_cast<std::uint8_t>(*length >> 8),
                                    static_cast<std::uint8_t>(*length & 0xff)};
    if (2 + payload.size() > kMaxRecord) {
      // Too large for one record: the length, then the payload, as before.
      auto wrote = co_await conn_.Write(asio::buffer(header));
      if (!wrote) co_return wrote;
      co_return co_await conn_.Write(asio::buffer(payload.data(), payload.size()));
    }
    record_.resize(2 + payload.size());
    std::memcpy(record_.data(), header, 2);
    std::memcpy(record_.data() + 2, payload.data(), payload.size());
    co_return co_await conn_.Write(asio::buffer(record_));
  }

 private:
  DTLSConnection& conn_;
  std::vector<std::uint8_t> record_;
};

}  // namespace

// g++ 12 at -O2 reports Asio's own frame allocator and deallocator of this
// coroutine as mismatched (a false positive of its inliner).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<support::Status> StartDTLSDataPlaneUDP(std::string serverURL, std::string dtls_port,
                                                       std::string tunnelID,
                                                       std::string dpAuthToken, std::string dst,
                                                       std::string listen_addr) {
  auto executor = co_await asio::this_coro::executor;
  auto ends = co_await open_reverse_udp_ends(std::move(listen_addr), std::move(serverURL),
                                             std::move(dtls_port));
  if (!ends) co_return std::unexpected(std::move(ends.error()));
  auto& listener = ends->listener;
  DTLSSettings settings;
  auto conn = co_await DialDTLS(executor, ends->relay, settings);
  if (!conn) co_return std::unexpected(std::move(conn.error()));

  // The hello goes first, in one record; its write performs the handshake.
  // (No co_await inside conditions: g++ 12 mishandles them.)
  auto hello = encodePreface({{"auth", dpAuthToken}, {"dst", dst}, {"tunnel_id", tunnelID}});
  if (!hello) {
    (*conn)->Close();
    co_return std::unexpected(support::wrap("marshal preface", std::move(hello.error())));
  }
  support::Status result = co_await (*conn)->Write(asio::buffer(*hello));
  if (result) {
    PacketRecords out(**conn);
    metrics::UDPCounters* counters = &metrics::Global().tunnel(tunnelID).udp;
    RelayPackets in(**conn, counters);
    PacketSink sink = [&out](std::span<const std::uint8_t> datagram) {
      return out.write(datagram);
    };
    PacketSource source = [&in](std::vector<std::uint8_t>& payload) { return in.next(payload); };
    result = co_await relay_local_udp(listener, std::move(sink), std::move(source), counters);
  }
  (*conn)->Close();
  boost::system::error_code ignored;
  listener.close(ignored);
  co_return result;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace quorvantis::dataplane
