#include "dataplane/udp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <optional>

#include "dataplane/bridge.hpp"
#include "dataplane/descriptor_backoff.hpp"
#include "dataplane/mux_stream_io.hpp"
#include "dataplane/preface.hpp"
#include "dataplane/serve_loop.hpp"
#include "dataplane/udp_packet.hpp"
#include "dataplane/udp_queue.hpp"
#include "dataplane/udp_socket.hpp"
#include "dataplane/ws_session.hpp"
#include "support/hostport.hpp"
#include "support/logger.hpp"
#include "support/strings.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using support::Status;
using namespace asio::experimental::awaitable_operators;

namespace {

using udp = asio::ip::udp;

// Turns the errors that IsBenignCopyError accepts into success, so that an ordinary end of a
// stream is not passed on as a failure.
Status report(Status result) {
  if (!result && IsBenignCopyError(result.error())) return Status{};
  return result;
}

asio::awaitable<Status> stream_to_backend(streammux::ByteStream& stream, udp::socket& backend,
                                          metrics::UDPCounters* counters) {
  std::vector<std::uint8_t> payload;
  for (;;) {
    if (auto got = co_await readUDPPacket(stream, payload); !got) co_return got;
    auto [ec, n] =
        co_await backend.async_send(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      // The flow ends with it, but the datagram it could not write is a drop.
      if (counters != nullptr) metrics::Increment(counters->drops, "write_failed");
      boost::system::error_code ignored;
      co_return support::fail(udp_error("write", backend.remote_endpoint(ignored), ec));
    }
    if (counters != nullptr) ++counters->in;
  }
}

asio::awaitable<Status> backend_to_stream(udp::socket& backend, streammux::ByteStream& stream,
                                          metrics::UDPCounters* counters) {
  UDPPumpOptions options;
  options.counters = counters;
  boost::system::error_code ignored;
  const udp::endpoint peer = backend.remote_endpoint(ignored);
  options.name = "udp flow to " +
                 support::JoinHostPort(peer.address().to_string(), std::to_string(peer.port()));
  co_return co_await pump_udp(
      backend,
      [&stream](std::span<const std::uint8_t> datagram, const udp::endpoint&) {
        return writeUDPPacket(stream, datagram);
      },
      std::move(options));
}

}  // namespace

asio::awaitable<Status> bridgeUDPStreamAndBackend(streammux::ByteStream& stream,
                                                  udp::socket& backend,
                                                  metrics::UDPCounters* counters) {
  // Results in the order they arrive; both directions always finish.
  std::vector<Status> arrived;
  auto from_stream = [&]() -> asio::awaitable<void> {
    arrived.push_back(co_await stream_to_backend(stream, backend, counters));
    boost::system::error_code ignored;
    backend.close(ignored);  // ends the other direction
  };
  auto to_stream = [&]() -> asio::awaitable<void> {
    arrived.push_back(co_await backend_to_stream(backend, stream, counters));
  };
  co_await (from_stream() && to_stream());
  Status first = report(std::move(arrived[0]));
  Status second = report(std::move(arrived[1]));
  if (!first) {
    if (!second) {
      support::logf("bridgeUDPStreamAndBackend secondary error: {}",
                    support::EscapeControl(second.error().message()));
    }
    co_return first;
  }
  co_return second;
}

namespace {

// Reads the preface and opens the connected socket; a coroutine of its own
// so its locals are gone while the stream is bridged.
asio::awaitable<Status> set_up_udp_stream(StreamReader& reader,
                                          const BackendStateReporter& reporter,
                                          const DataPlaneTimings& timings,
                                          std::optional<udp::socket>& backend) {
  auto preface = co_await readStreamPreface(reader, timings.preface_limit);
  if (!preface) co_return std::unexpected(std::move(preface.error()));
  if (!support::EqualFold(preface->proto, "udp")) {
    co_return support::fail("expected udp preface, got " + support::Quote(preface->proto));
  }
  if (preface->dst.empty()) co_return support::fail("stream preface missing or empty dst");
  auto endpoint = co_await resolve_udp_addr(preface->dst);
  if (!endpoint) co_return std::unexpected(support::wrap("resolve udp dst", endpoint.error()));
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.open(endpoint->protocol(), ec);
  if (!ec) socket.connect(*endpoint, ec);
  if (ec) {
    support::Error failed = udp_error("dial", *endpoint, ec);
    // Without a descriptor to spare the backend was never tried.
    if (reporter && !IsOutOfDescriptors(failed)) reporter(preface->dst, &failed);
    co_return std::unexpected(std::move(failed));
  }
  if (reporter) reporter(preface->dst, nullptr);
  widen_socket_buffers(socket, kFlowSocketBuffer);
  backend.emplace(std::move(socket));
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> serveIncomingUDPStream(streammux::StreamPtr stream,
                                               BackendStateReporter reporter,
                                               DataPlaneTimings timings,
                                               metrics::UDPCounters* counters) {
  // Cancelled with its session's service, the stream still closes in order.
  co_await asio::this_coro::throw_if_cancelled(false);
  Status result;
  {
    StreamReader reader(*stream);
    std::optional<udp::socket> backend;
    result = co_await set_up_udp_stream(reader, reporter, timings, backend);
    if (result) {
      // Packets that came with the preface are read from the reader first.
      MuxStreamIO io(co_await asio::this_coro::executor, *stream, &reader);
      result = co_await bridgeUDPStreamAndBackend(io, *backend, counters);
      boost::system::error_code ignored;
      backend->close(ignored);
    }
  }
  auto closed = co_await stream->close();
  (void)closed;
  co_return result;
}

asio::awaitable<Status> ServeIncomingUDP(std::string serverURL, std::string tunnelID,
                                         BackendStateReporter reporter, std::string dpAuthToken,
                                         config::RuntimeSettings settings,
                                         DataPlaneTimings timings) {
  // Cancellation (the end of the run) is answered by the loop, not by an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  metrics::TunnelMetrics& metrics = metrics::Global().tunnel(tunnelID);
  auto manager = NewManager(co_await asio::this_coro::executor, std::move(serverURL),
                            std::move(tunnelID), std::move(dpAuthToken), settings, timings);
  StreamService service{[reporter = std::move(reporter), timings,
                         counters = &metrics.udp](streammux::StreamPtr stream) {
                          return serveIncomingUDPStream(std::move(stream), reporter, timings,
                                                        counters);
                        },
                        "incoming udp stream"};
  co_return co_await ServeStreams(std::move(manager), std::move(service), timings, metrics);
}

asio::awaitable<Status> StartDataPlaneServeIncomingUDP(std::string serverURL, std::string tunnelID,
                                                       BackendStateReporter reporter,
                                                       std::string dpAuthToken,
                                                       config::RuntimeSettings settings) {
  co_return co_await ServeIncomingUDP(std::move(serverURL), std::move(tunnelID),
                                      std::move(reporter), std::move(dpAuthToken), settings,
                                      DataPlaneTimings{});
}

}  // namespace quorvantis::dataplane
