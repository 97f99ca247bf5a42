#pragma once

// An in-process WebSocket server on loopback for tests of the client side:
// it accepts connections and runs a scripted coroutine on each.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvantis::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ServerWs = websocket::stream<tcp::socket>;

class WsTestPeer {
 public:
  using Script = std::function<asio::awaitable<void>(ServerWs&)>;

  WsTestPeer(asio::io_context& io, Script script)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)) {
    // The acceptor is already listening on a port the system chose, so `port()` is valid at once
    // and early connections wait until the context runs.
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path = "/ws") const {
    return "ws://127.0.0.1:" + std::to_string(port()) + path;
  }
  // Upgrade requests seen, in order.
  const std::vector<beast::http::request<beast::http::string_body>>& requests() const {
    return requests_;
  }
  // Counts accepted sockets, including refused ones and those that never send a full request, so
  // it can exceed `requests().size()`.
  int connections() const { return connections_; }
  // Refuses the next `count` upgrades (all when negative) with `status`.
  void refuse_with(int status, int count = -1) {
    refuse_status_ = status;
    refuse_count_ = count;
  }
  void stop() {
    beast::error_code ignored;
    // Closing makes the pending accept fail, which ends the loop; connections already being served
    // carry on.
    acceptor_.close(ignored);
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto ws = std::make_unique<ServerWs>(std::move(socket));
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    auto [read_ec, n] = co_await beast::http::async_read(ws->next_layer(), buffer, request,
                                                         asio::as_tuple(asio::use_awaitable));
    if (read_ec) co_return;
    requests_.push_back(request);
    if (refuse_status_ != 0 && refuse_count_ != 0) {
      // A count of 2 goes 2, 1, 0 and the third upgrade is accepted; a negative count is left
      // alone and never runs out.
      if (refuse_count_ > 0) --refuse_count_;
      beast::http::response<beast::http::string_body> answer{
          static_cast<beast::http::status>(refuse_status_), 11};
      answer.body() = "refused";
      answer.prepare_payload();
      co_await beast::http::async_write(ws->next_layer(), answer,
                                        asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // The request was already read off the socket above, so the handshake must be given it instead
    // of reading its own.
    auto [accept_ec] = co_await ws->async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (accept_ec) co_return;
    try {
      co_await script_(*ws);
    } catch (const std::exception&) {
      // Scripts end by throwing when the client goes away.
    }
  }

  tcp::acceptor acceptor_;
  Script script_;
  std::vector<beast::http::request<beast::http::string_body>> requests_;
  int connections_{0};
  int refuse_status_{0};
  int refuse_count_{0};
};

// Runs `body` on `io` until it finishes (bounded, so a hang fails the test).
template <class Body>
bool RunClient(asio::io_context& io, Body body,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        finished = true;
        // The accept loop and sleeping scripts would otherwise keep `run_for` busy until the
        // limit.
        io.stop();
      },
      [](std::exception_ptr e) {
        // Rethrowing here carries a failure in `body` out of `run_for` to the caller.
        if (e) std::rethrow_exception(e);
      });
  io.run_for(limit);
  return finished;
}

inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(d);
  // Taking the error as a value means a cancelled timer ends the sleep early without throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A loopback listener whose queue is full: the kernel drops further SYNs
// unanswered, as a path that loses its packets would.
struct UnansweringListener {
  explicit UnansweringListener(asio::io_context& io) : acceptor(io), queued(io) {
    acceptor.open(tcp::v4());
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen(0);
    queued.connect(acceptor.local_endpoint());
  }
  std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }

  tcp::acceptor acceptor;
  tcp::socket queued;
};

}  // namespace quorvantis::testing
