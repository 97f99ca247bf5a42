#include "wsconn/wsconn.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>

#include "unit/wsconn/ws_test_peer.hpp"

namespace quorvantis::wsconn {
namespace {

using namespace quorvantis::testing;

asio::awaitable<void> send_binary(ServerWs& ws, std::string data) {
  ws.binary(true);
  co_await ws.async_write(asio::buffer(data), asio::use_awaitable);
}

asio::awaitable<void> send_text(ServerWs& ws, std::string data) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(data), asio::use_awaitable);
}

asio::awaitable<std::unique_ptr<WSConn>> dial(const WsTestPeer& peer) {
  net::WebSocketDialOptions options;
  options.proxy_from_environment = false;
  auto conn = co_await net::DialWebSocket(peer.url(), options);
  if (!conn) throw std::runtime_error("dial: " + conn.error().message());
  co_return NewWSConn(*conn);
}

// Reads once with a buffer of `size`; returns the bytes or "error: <text>".
asio::awaitable<std::string> read_once(WSConn& conn, std::size_t size) {
  std::string buffer(size, '\0');
  auto got = co_await conn.read_some(asio::buffer(buffer));
  if (!got) co_return "error: " + got.error().message();
  buffer.resize(*got);
  co_return buffer;
}

// Both ways of reading (copying and viewing) see the same stream: frames of
// a fragmented message with a ping between them, a payload large enough to be
// read straight into the caller's buffer, and the message right behind it.
TEST(WSConn, FragmentsPingsAndLargePayloadsReadTheSameBothWays) {
  const std::string big(100000, 'x');
  for (bool viewing : {false, true}) {
    asio::io_context io;
    WsTestPeer peer(io, [&](ServerWs& ws) -> asio::awaitable<void> {
      ws.binary(true);
      co_await ws.async_write_some(false, asio::buffer(std::string("fr")), asio::use_awaitable);
      co_await ws.async_ping({}, asio::use_awaitable);
      co_await ws.async_write_some(true, asio::buffer(std::string("ag")), asio::use_awaitable);
      co_await send_binary(ws, big);
      co_await send_binary(ws, "tail");
      co_await Sleep(std::chrono::seconds(30));
    });
    std::vector<std::string> chunks;
    ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await dial(peer);
      std::size_t total = 0;
      while (total < 4 + big.size() + 4) {
        std::string chunk;
        if (viewing) {
          auto got = co_await conn->read_view(65536);
          if (!got) co_return;
          chunk.assign(reinterpret_cast<const char*>(got->data()), got->size());
        } else {
          chunk = co_await read_once(*conn, 65536);
        }
        total += chunk.size();
        chunks.push_back(std::move(chunk));
      }
    })) << viewing;
    ASSERT_GE(chunks.size(), 4u);
    EXPECT_EQ(chunks[0], "fr");
    EXPECT_EQ(chunks[1], "ag");
    EXPECT_EQ(chunks.back(), "tail");
    std::string middle;
    for (std::size_t i = 2; i + 1 < chunks.size(); ++i) middle += chunks[i];
    EXPECT_EQ(middle, big) << viewing;
  }
}

TEST(WSConn, MessagesBecomeOneStreamWithoutMergingOrLeakingText) {
  asio::io_context io;
  WsTestPeer peer(io, [](ServerWs& ws) -> asio::awaitable<void> {
    co_await send_binary(ws, "0123456789");
    co_await send_binary(ws, "abc");
    co_await send_binary(ws, "def");
    co_await send_text(ws, "TEXT");
    co_await send_binary(ws, "");
    co_await send_binary(ws, "ghi");
    co_await Sleep(std::chrono::seconds(30));
  });
  std::vector<std::string> reads;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial(peer);
    for (std::size_t size : {4, 4, 4, 100, 100, 100})
      reads.push_back(co_await read_once(*conn, size));
  }));
  // 10 bytes in 4/4/2; two 3-byte messages stay apart; the text message and
  // the empty message leave no trace.
  EXPECT_EQ(reads, (std::vector<std::string>{"0123", "4567", "89", "abc", "def", "ghi"}));
}

TEST(WSConn, ReadBufferLimitIsChecked) {
  asio::io_context io;
  WsTestPeer peer(io, [](ServerWs& ws) -> asio::awaitable<void> {
    co_await send_binary(ws, std::string(70000, 'x'));
    co_await Sleep(std::chrono::seconds(30));
  });
  std::string refused;
  std::size_t served = 0;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial(peer);
    refused = co_await read_once(*conn, kMaxReadSize + 1);
    std::size_t total = 0;
    while (total < 70000) {
      auto got = co_await read_once(*conn, kMaxReadSize);
      if (got.starts_with("error")) break;
      served = std::max(served, got.size());
      total += got.size();
    }
  }));
  EXPECT_EQ(refused, "error: requested buffer size exceeds maximum allowed");
  EXPECT_GT(served, 0u);
  EXPECT_LE(served, kMaxReadSize);
}

TEST(WSConn, WriteIsOneMessageUpToTheLimit) {
  asio::io_context io;
  std::vector<std::size_t> received;
  WsTestPeer peer(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      beast::flat_buffer buffer;
      co_await ws.async_read(buffer, asio::use_awaitable);
      received.push_back(buffer.size());
    }
  });
  std::string over_limit;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial(peer);
    std::string header(8, 'h'), payload(kMaxWriteSize - 8, 'p');
    std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(payload)};
    co_await conn->write(frame);
    std::string too_big(kMaxWriteSize + 1, 'x');
    std::array<asio::const_buffer, 1> big{asio::buffer(too_big)};
    auto refused = co_await conn->write(big);
    over_limit = refused ? "sent" : refused.error().message();
    std::string small = "end";
    std::array<asio::const_buffer, 1> last{asio::buffer(small)};
    co_await conn->write(last);
    std::string tail = "tail";
    std::array<asio::const_buffer, 1> more{asio::buffer(tail)};
    co_await conn->write(more);
    // The peer's reads, for at most 5 s (a slow build takes more than a moment).
    for (int i = 0; i < 1000 && received.size() < 3; ++i) {
      co_await Sleep(std::chrono::milliseconds(5));
    }
  }));
  EXPECT_EQ(over_limit, "message size exceeds maximum allowed");
  // The gathered header and payload arrive as one message; the refused write
  // sent nothing, so the next message is the 3-byte one.
  EXPECT_EQ(received, (std::vector<std::size_t>{kMaxWriteSize, 3, 4}));
}

// A batch leaves as one message per unit, in order and intact, whether the
// units share one socket write, span several (a message larger than the
// write buffer) or meet a header that no longer fits behind the one before.
// A batch with a unit over the limit is refused whole.
TEST(WSConn, BatchIsOneMessagePerUnit) {
  asio::io_context io;
  std::vector<std::string> received;
  WsTestPeer peer(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    for (int i = 0; i < 8; ++i) {
      beast::flat_buffer buffer;
      co_await ws.async_read(buffer, asio::use_awaitable);
      received.push_back(beast::buffers_to_string(buffer.data()));
    }
  });
  // Two full multiplexer frames; a large message, then two small ones whose
  // second header falls at the end of the first write; a message over the
  // limit beside a small one; one last message.
  const std::vector<std::vector<std::string>> batches = {
      {std::string(32776, 'a'), std::string(32776, 'b')},
      {std::string(128 * 1024 - 24, 'c'), std::string(5, 'd'), std::string(7, 'e')},
      {std::string(3, 'f'), std::string(kMaxWriteSize + 1, 'g')},
      {std::string(kMaxWriteSize, 'h'), std::string(2, 'i')},
      {std::string(4, 'j')},
  };
  std::vector<std::string> results;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial(peer);
    for (const auto& batch : batches) {
      std::vector<std::array<asio::const_buffer, 1>> pieces;
      for (const auto& unit : batch) pieces.push_back({asio::buffer(unit)});
      std::vector<std::span<const asio::const_buffer>> units(pieces.begin(), pieces.end());
      auto written = co_await conn->write_batch(units);
      results.push_back(written ? std::to_string(*written) : written.error().message());
    }
    // The peer's eight reads, for at most 5 s.
    for (int i = 0; i < 1000 && received.size() < 8; ++i) {
      co_await Sleep(std::chrono::milliseconds(5));
    }
  }));
  EXPECT_EQ(results, (std::vector<std::string>{"65552", std::to_string(128 * 1024 - 12),
                                               "message size exceeds maximum allowed",
                                               std::to_string(kMaxWriteSize + 2), "4"}));
  std::vector<std::string> expected;
  for (const auto& batch : batches) {
    if (batch.size() == 2 && batch[1].size() > kMaxWriteSize) continue;
    expected.insert(expected.end(), batch.begin(), batch.end());
  }
  ASSERT_EQ(received.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(received[i], expected[i]) << "message " << i;
  }
}

TEST(WSConn, PeerCloseWhileWaitingIsEndOfStream) {
  asio::io_context io;
  WsTestPeer peer(io, [](ServerWs& ws) -> asio::awaitable<void> {
    co_await Sleep(std::chrono::milliseconds(100));
    co_await ws.async_close(websocket::close_code::going_away, asio::use_awaitable);
  });
  std::string first, second;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial(peer);
    first = co_await read_once(*conn, 100);
    second = co_await read_once(*conn, 100);
  }));
  EXPECT_EQ(first, "error: EOF");
  EXPECT_EQ(second, "error: EOF");
}

TEST(WSConn, CloseSendsNormalClosureWithoutReason) {
  asio::io_context io;
  int code = -1;
  std::string reason = "unset";
  WsTestPeer peer(io, [&](ServerWs& ws) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::closed) {
      code = ws.reason().code;
      reason = std::string(ws.reason().reason.c_str());
    }
  });
  std::string after_close;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial(peer);
    auto closed = co_await conn->close();
    EXPECT_TRUE(closed.has_value());
    // The server's read finishes once it has seen the connection end.
    for (int i = 0; i < 200 && code == -1; ++i) co_await Sleep(std::chrono::milliseconds(5));
    after_close = co_await read_once(*conn, 10);
    // A second close only closes the network connection again.
    co_await conn->close();
  }));
  // A close payload of exactly 03 E8: code 1000 and no reason text.
  EXPECT_EQ(code, 1000);
  EXPECT_EQ(reason, "");
  EXPECT_EQ(after_close, "error: EOF");
}

TEST(WSConn, ClosedConditionsAreRecognised) {
  struct Case {
    support::Error error;
    bool closed;
  };
  std::vector<Case> cases = {
      {support::Error("websocket: close 1001 (going away)", net::WsErrc::close_received), true},
      {support::Error("read tcp: use of closed network connection", net::WsErrc::closed_connection),
       true},
      {support::Error("x", net::WsErrc::connection_lost), true},
      {support::Error("x", net::WsErrc::close_sent), true},
      {support::wrap("read", support::Error("y", net::WsErrc::closed_connection)), true},
      {support::Error("write: broken pipe", std::make_error_code(std::errc::broken_pipe)), true},
      {support::from_code(support::Errc::end_of_stream), true},
      // Text alone decides nothing: only codes classify.
      {support::Error("read: connection reset by peer"), false},
      {support::Error("websocket read: i/o timeout", support::Errc::timeout), false},
      {support::Error("websocket: read limit exceeded", net::WsErrc::message_too_big), false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::IsConnClosed(c.error), c.closed) << c.error.message();
}

}  // namespace
}  // namespace quorvantis::wsconn
