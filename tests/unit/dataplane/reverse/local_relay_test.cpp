#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dataplane/reverse/local_relay.hpp"
#include "unit/wsconn/ws_test_peer.hpp"

namespace quorvantis::dataplane {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using testing::RunClient;
using testing::Sleep;
using Channel = asio::experimental::channel<void(boost::system::error_code, std::string)>;

udp::socket Sender(asio::io_context& io) {
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s;
}

asio::awaitable<std::string> Receive(udp::socket& s) {
  char buffer[2048];
  udp::endpoint from;
  auto [ec, n] = co_await s.async_receive_from(asio::buffer(buffer), from,
                                               asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "error: " + ec.message();
  co_return std::string(buffer, n);
}

// The local socket, two local senders and a scripted transport: what the
// senders send is recorded in order, and the test hands out the packets the
// transport delivers; a packet "FAIL" makes the source fail.
TEST(LocalRelay, RepliesGoToTheLastSender) {
  asio::io_context io;
  bool ok = RunClient(io, [&]() -> asio::awaitable<void> {
    auto listening = co_await listen_udp_local("127.0.0.1:0");
    EXPECT_TRUE(listening) << listening.error().message();
    if (!listening) co_return;
    const udp::endpoint local = listening->local_endpoint();
    udp::socket a = Sender(io), b = Sender(io);

    Channel from_local(io, 16), to_local(io, 16);
    PacketSink sink = [&](std::span<const std::uint8_t> d) -> asio::awaitable<support::Status> {
      from_local.try_send(boost::system::error_code{}, std::string(d.begin(), d.end()));
      co_return support::Status{};
    };
    PacketSource source = [&](std::vector<std::uint8_t>& p) -> asio::awaitable<support::Status> {
      auto [ec, text] = co_await to_local.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec || text == "FAIL") co_return support::fail("source ended", support::Errc::closed_pipe);
      p.assign(text.begin(), text.end());
      co_return support::Status{};
    };
    std::optional<support::Status> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await relay_local_udp(*listening, sink, source);
        },
        asio::detached);

    auto send = [&](udp::socket& from, std::string text) {
      from.send_to(asio::buffer(text), local);
    };
    auto next_sent = [&]() -> asio::awaitable<std::string> {
      auto [ec, text] = co_await from_local.async_receive(asio::as_tuple(asio::use_awaitable));
      co_return text;
    };

    // Before any sender the packet has nowhere to go.
    to_local.try_send(boost::system::error_code{}, "early");
    co_await Sleep(std::chrono::milliseconds(20));
    send(a, "");  // skipped: not carried, no reply address
    send(a, "a1");
    EXPECT_EQ(co_await next_sent(), "a1");
    send(b, "");  // an empty datagram does not take the replies
    to_local.try_send(boost::system::error_code{}, "r1");
    EXPECT_EQ(co_await Receive(a), "r1");  // not "early"

    send(b, "b1");
    EXPECT_EQ(co_await next_sent(), "b1");
    to_local.try_send(boost::system::error_code{}, "r2");
    to_local.try_send(boost::system::error_code{}, "r3");
    EXPECT_EQ(co_await Receive(b), "r2");
    EXPECT_EQ(co_await Receive(b), "r3");
    co_await Sleep(std::chrono::milliseconds(20));
    EXPECT_EQ(a.available(), 0u);

    // The first result ends the run; the receiving loop is cancelled.
    to_local.try_send(boost::system::error_code{}, "FAIL");
    while (!result) co_await Sleep(std::chrono::milliseconds(2));
    EXPECT_FALSE(*result);
    if (!*result) {
      EXPECT_EQ(result->error().message(), "source ended");
    }
  });
  EXPECT_TRUE(ok);
}

TEST(LocalRelay, SinkFailureEndsTheRun) {
  asio::io_context io;
  bool ok = RunClient(io, [&]() -> asio::awaitable<void> {
    auto listening = co_await listen_udp_local("127.0.0.1:0");
    if (!listening) co_return;
    udp::socket a = Sender(io);
    Channel never(io, 1);
    PacketSink sink = [](std::span<const std::uint8_t>) -> asio::awaitable<support::Status> {
      co_return support::fail("write preface: boom");
    };
    PacketSource source = [&](std::vector<std::uint8_t>&) -> asio::awaitable<support::Status> {
      co_await never.async_receive(asio::as_tuple(asio::use_awaitable));  // cancelled
      co_return support::fail("cancelled source", support::Errc::canceled);
    };
    a.send_to(asio::buffer(std::string("x")), listening->local_endpoint());
    auto result = co_await relay_local_udp(*listening, sink, source);
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_EQ(result.error().message(), "write preface: boom");
    }
  });
  EXPECT_TRUE(ok);
}

TEST(LocalRelay, ListenErrorsTable) {
  asio::io_context io;
  udp::socket taken(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  struct Case {
    std::string address;
    std::string prefix;  // of the message
    bool ok;
  };
#ifdef _WIN32
  const std::string in_use;  // the reason is Windows' own text
#else
  const std::string in_use = "address already in use";
#endif
  const std::vector<Case> cases = {
      {busy, "listen udp: listen udp " + busy + ": bind: " + in_use, false},
      {"127.0.0.1", "resolve udp listen: address 127.0.0.1: missing port in address", false},
      {"127.0.0.1:53x", "resolve udp listen: address 127.0.0.1:53x: ", false},
      {"127.0.0.1:65536", "resolve udp listen: address 127.0.0.1:65536: port out of range 0-65535",
       false},
      {"127.0.0.1:+53", "resolve udp listen: address 127.0.0.1:+53: port is not a decimal number",
       false},
      {std::string("127.0.0.1:53\0x", 14),
       "resolve udp listen: address 127.0.0.1:53\\x00x: control character in address", false},
      {"127.0.0.1:0", "", true},
      {":0", "", true},
  };
  for (const auto& c : cases) {
    std::optional<support::Result<udp::socket>> got;
    RunClient(io, [&]() -> asio::awaitable<void> { got = co_await listen_udp_local(c.address); });
    io.restart();
    ASSERT_TRUE(got.has_value()) << c.address;
    if (c.ok) {
      EXPECT_TRUE(got->has_value()) << c.address << ": " << got->error().message();
      continue;
    }
    ASSERT_FALSE(got->has_value()) << c.address;
    EXPECT_EQ(got->error().message().substr(0, c.prefix.size()), c.prefix) << c.address;
    if (c.address == busy) {
      EXPECT_EQ(got->error().find_code(), std::errc::address_in_use) << got->error().message();
    }
  }
}

}  // namespace
}  // namespace quorvantis::dataplane
