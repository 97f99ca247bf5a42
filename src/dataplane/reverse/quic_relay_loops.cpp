#include "dataplane/reverse/quic_relay_loops.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dataplane/reverse/flow_registry.hpp"
#include "dataplane/udp_queue.hpp"
#include "support/logger.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using support::Error;

namespace {

Error canceled() {
  return Error("context canceled", support::make_error_code(support::Errc::canceled));
}

asio::awaitable<Error> local_to_relay(udp::socket& listener, QUICConnection& conn,
                                      flowRegistry& registry, const QUICRunOptions& options) {
  using clock = std::chrono::steady_clock;
  QUICMessageEncoder encoder(options.header);
  // A flow is logged again once the interval has passed, so an entry older
  // than that is worth nothing and may be forgotten.
  IdleTable<clock::time_point> oversize_logged(
      FlowLimits{options.oversize_log_interval, options.flows.max_entries});
  // Most datagrams come from the sender of the one before.
  udp::endpoint last_sender;
  std::string flow_id;
  auto send = [&](std::span<const std::uint8_t> datagram,
                  const udp::endpoint& sender) -> asio::awaitable<support::Status> {
    if (flow_id.empty() || sender != last_sender) {
      flow_id = flow_id_text(sender);
      last_sender = sender;
    }
    const auto now = clock::now();
    registry.set(flow_id, sender, now);
    const std::string_view message = encoder.encode(flow_id, datagram);
    auto sent =
        conn.SendDatagram({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
    // Counted here, not by the pump: a datagram too large, or one that QUIC
    // held back, is dropped with success.
    if (sent) {
      if (options.counters == nullptr) co_return support::Status{};
      if (*sent == DatagramFate::sent) {
        ++options.counters->out;
      } else {
        metrics::Increment(options.counters->drops, "held_back");
      }
      co_return support::Status{};
    }
    if (sent.error().has(make_error_code(QUICErrc::datagram_too_large))) {
      if (options.counters != nullptr) metrics::Increment(options.counters->drops, "too_large");
      const bool fresh = oversize_logged.find(flow_id) == nullptr;
      clock::time_point& logged = oversize_logged.touch(flow_id, now);
      if (fresh || now - logged >= options.oversize_log_interval) {
        logged = now;
        support::logf(
            "[WARN] udp quic: dropped a {}-byte datagram from {}: too large for one QUIC "
            "datagram",
            datagram.size(), flow_id);
      }
      co_return support::Status{};
    }
    co_return std::unexpected(std::move(sent.error()));
  };
  UDPPumpOptions pump;
  pump.name = "udp quic";
  pump.skip_empty = false;  // an empty datagram is a message too
  // A datagram is sent at once or dropped (congestion control, a full
  // socket buffer), never waited for.
  pump.sink_never_waits = true;
  pump.receive_error = [](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return canceled();
    return Error(ec.message(), ec);
  };
  auto ended = co_await pump_udp(listener, send, std::move(pump));
  co_return ended ? canceled() : std::move(ended.error());
}

asio::awaitable<Error> relay_to_local(udp::socket& listener, QUICConnection& conn,
                                      const flowRegistry& registry,
                                      metrics::UDPCounters* counters) {
  RelayDatagram message;
  for (;;) {
    auto datagram = co_await conn.ReceiveDatagram();
    if (!datagram) {
      // The relay's close (its code and reason) says why the run ends; our
      // own cancellation is the run ending for another reason.
      if (datagram.error().has(support::Errc::canceled)) co_return canceled();
      co_return std::move(datagram.error());
    }
    if (!decode_relay_message_into(*datagram, message)) {
      if (counters != nullptr) metrics::Increment(counters->drops, "malformed");
      continue;
    }
    auto peer = registry.get(message.flow_id);
    if (!peer) {
      if (counters != nullptr) metrics::Increment(counters->drops, "unknown_flow");
      continue;
    }
    // A failed delivery to a local peer loses that datagram only.
    auto [ec, n] = co_await listener.async_send_to(asio::buffer(message.data), *peer,
                                                   asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (counters == nullptr) continue;
    if (ec) {
      metrics::Increment(counters->drops, "write_failed");
    } else {
      ++counters->in;
    }
  }
}

}  // namespace

asio::awaitable<Error> run_quic_datagrams(udp::socket& listener,
                                          std::shared_ptr<QUICConnection> conn,
                                          QUICRunOptions options) {
  flowRegistry registry(options.flows);
  auto result = co_await (local_to_relay(listener, *conn, registry, options) ||
                          relay_to_local(listener, *conn, registry, options.counters));
  co_return std::visit([](Error& e) { return std::move(e); }, result);
}

}  // namespace quorvantis::dataplane
