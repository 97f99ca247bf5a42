#pragma once

// The relay's side of a data-plane connection for tests: the in-process
// WebSocket server runs a multiplexed session (our own multiplexer, opening
// streams towards the client) over a byte stream made of its server socket.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "streammux/session.hpp"
#include "unit/wsconn/ws_test_peer.hpp"

namespace quorvantis::testing {

class ServerWsStream final : public streammux::ByteStream {
 public:
  explicit ServerWsStream(ServerWs& ws) : ws_(ws) {}
  asio::any_io_executor get_executor() override { return ws_.get_executor(); }
  asio::awaitable<support::Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
    for (;;) {
      auto [ec, n] = co_await ws_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return support::fail(support::from_code(support::Errc::end_of_stream));
      if (n > 0) co_return n;
    }
  }
  asio::awaitable<support::Result<std::size_t>> write(
      std::span<const asio::const_buffer> buffers) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(buffers, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return support::fail(ec.message());
    co_return n;
  }
  asio::awaitable<support::Status> close() override {
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal,
                                         asio::as_tuple(asio::use_awaitable));
    (void)ec;
    co_return support::Status{};
  }

 private:
  ServerWs& ws_;
};

// A relay stand-in: every accepted data-plane connection gets a session whose
// streams the test opens; the latest session is `session`.
struct RelayPeer {
  explicit RelayPeer(asio::io_context& io)
      : peer(io, [this](ServerWs& ws) -> asio::awaitable<void> {
          streammux::Config config;
          config.KeepAliveInterval = std::chrono::seconds(10);
          config.KeepAliveTimeout = std::chrono::seconds(30);
          auto made = streammux::Client(std::make_unique<ServerWsStream>(ws), config);
          if (!made) co_return;
          session = std::shared_ptr<streammux::Session>(std::move(*made));
          co_await Sleep(std::chrono::seconds(600));
        }) {}

  // Waits until the client has connected.
  asio::awaitable<std::shared_ptr<streammux::Session>> wait_session() {
    while (!session) co_await Sleep(std::chrono::milliseconds(5));
    co_return session;
  }

  std::string server_url() const { return "http://127.0.0.1:" + std::to_string(peer.port()); }

  std::shared_ptr<streammux::Session> session;
  WsTestPeer peer;
};

// Reads a stream until its end; returns the bytes (and whether it ended cleanly).
inline asio::awaitable<std::string> ReadAll(streammux::Stream& stream, bool* clean_end = nullptr) {
  std::string all;
  char buffer[8192];
  for (;;) {
    auto got = co_await stream.read_some(asio::buffer(buffer));
    if (!got) {
      if (clean_end) *clean_end = got.error().has(support::Errc::end_of_stream);
      co_return all;
    }
    all.append(buffer, *got);
  }
}

// Reads exactly `n` bytes (fewer if the stream ends).
inline asio::awaitable<std::string> ReadN(streammux::Stream& stream, std::size_t n) {
  std::string all;
  char buffer[8192];
  while (all.size() < n) {
    auto got =
        co_await stream.read_some(asio::buffer(buffer, std::min(sizeof buffer, n - all.size())));
    if (!got) break;
    all.append(buffer, *got);
  }
  co_return all;
}

// A relay that answers (RelayPeer), or one that takes the connection and
// never reads it, so that pings go unanswered; `url` leads to the one chosen.
struct AnsweringOrSilentRelay {
  AnsweringOrSilentRelay(asio::io_context& io, bool answering)
      : answering_relay(io),
        silent_relay(
            io,
            [](ServerWs&) -> asio::awaitable<void> { co_await Sleep(std::chrono::seconds(600)); }),
        url(answering ? answering_relay.server_url()
                      : "http://127.0.0.1:" + std::to_string(silent_relay.port())) {}

  RelayPeer answering_relay;
  WsTestPeer silent_relay;
  std::string url;
};

}  // namespace quorvantis::testing
