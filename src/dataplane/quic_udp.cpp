/*
 * Carries UDP datagrams between a bound local socket and a QUIC connection, one JSON message per
 * datagram. Two loops run side by side and share one flowRegistry: the sending loop stores each
 * sender's address under its flow id, and the receiving loop looks that address up to deliver a
 * reply. The first loop to return ends the run, and its error becomes the result. The socket and
 * the connection stay open for the caller to close.
 */
#include "dataplane/quic_udp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>

#include "dataplane/flow_registry.hpp"
#include "support/logger.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using support::Error;

namespace {

// Largest payload of a UDP datagram over IPv4.
constexpr std::size_t kLocalBuffer = 65507;

Error canceled() {
  return Error("context canceled", support::make_error_code(support::Errc::canceled));
}

asio::awaitable<Error> local_to_relay(udp::socket& listener, QUICConnection& conn,
                                      flowRegistry& registry, const QUICRunOptions& options) {
  std::vector<std::uint8_t> buffer(kLocalBuffer);
  // Holds the time of the last log line for each flow that sent something too large; it lasts as
  // long as the run.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> oversize_logged;
  for (;;) {
    udp::endpoint sender;
    auto [ec, n] = co_await listener.async_receive_from(asio::buffer(buffer), sender,
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return canceled();
    if (ec) co_return Error(ec.message(), ec);
    std::string flow_id = flow_id_text(sender);
    // Stored before the message goes out, so that a reply can already find its way back.
    registry.set(flow_id, sender);
    std::string message = encode_quic_message(options.header, flow_id,
                                              std::span<const std::uint8_t>(buffer.data(), n));
    auto sent =
        conn.SendDatagram({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
    if (sent) continue;
    // Base64 makes the message larger than the datagram it carries: 1200 bytes become 1600
    // characters, plus the other members. Only this send error is survivable; others end the loop.
    if (sent.error().has(make_error_code(QUICErrc::datagram_too_large))) {
      auto now = std::chrono::steady_clock::now();
      auto [it, fresh] = oversize_logged.try_emplace(flow_id, now);
      // A new entry already holds `now`, so its age is zero and `fresh` is what lets the first
      // drop be logged. With a one-minute interval, drops at 0, 20 and 60 seconds log at 0 and 60.
      if (fresh || now - it->second >= options.oversize_log_interval) {
        it->second = now;
        support::logf(
            "[WARN] udp quic: dropped a {}-byte datagram from {}: too large for one QUIC "
            "datagram",
            n, flow_id);
      }
      continue;
    }
    co_return std::move(sent.error());
  }
}

asio::awaitable<Error> relay_to_local(udp::socket& listener, QUICConnection& conn,
                                      const flowRegistry& registry) {
  for (;;) {
    auto datagram = co_await conn.ReceiveDatagram();
    if (!datagram) break;
    auto message = decode_relay_message(*datagram);
    if (!message) continue;
    auto peer = registry.get(message->flow_id);
    if (!peer) continue;
    // A failed delivery to a local peer is ignored.
    co_await listener.async_send_to(asio::buffer(message->data), *peer,
                                    asio::as_tuple(asio::use_awaitable));
  }
  co_return canceled();
}

}  // namespace

asio::awaitable<Error> run_quic_datagrams(udp::socket& listener,
                                          std::shared_ptr<QUICConnection> conn,
                                          QUICRunOptions options) {
  flowRegistry registry;
  // Both loops return their errors as values, so || takes the first return as a success and
  // cancels the other loop. It waits for both to finish, which keeps `registry` valid for as long
  // as they use it.
  auto result = co_await (local_to_relay(listener, *conn, registry, options) ||
                          relay_to_local(listener, *conn, registry));
  co_return std::visit([](Error& e) { return std::move(e); }, result);
}

void close_quic_connection(QUICConnection& conn) {
  if (auto closed = conn.Close(); !closed) {
    support::logf("Error closing QUIC connection: {}", closed.error().message());
  }
}

}  // namespace quorvantis::dataplane
