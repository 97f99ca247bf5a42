#include "dataplane/udp_batch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

namespace quorvantis::dataplane {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

std::string text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct Pair {
  asio::io_context io;
  udp::socket receiver{io, {asio::ip::make_address("127.0.0.1"), 0}};
  udp::socket sender{io, {asio::ip::make_address("127.0.0.1"), 0}};
  Pair() { receiver.non_blocking(true); }
  void send(const std::string& data) {
    sender.send_to(asio::buffer(data), receiver.local_endpoint());
  }
};

// What the socket holds comes out in order, a full batch at most per call,
// a datagram too long for a slot is skipped (not on Windows), and an empty
// socket says so.
TEST(UDPReceiveBatch, TakesWhatTheSocketHoldsInOrderAndSkipsOversized) {
  Pair pair;
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < UDPReceiveBatch::kSlots + 3; ++i) {
    sent.push_back("datagram " + std::to_string(i));
#ifndef _WIN32
    // Windows reports a datagram cut short as a success: not skipped there.
    if (i == 2) pair.send(std::string(UDPReceiveBatch::kSlotBytes + 1, 'x'));
#endif
    pair.send(sent.back());
  }
  pair.send("");  // an empty datagram is one too
  sent.emplace_back();

  UDPReceiveBatch batch;
  std::vector<std::string> got;
  boost::system::error_code ec;
  for (int call = 0; call < 8 && !ec; ++call) {
    const std::size_t n = batch.receive(pair.receiver, ec);
    EXPECT_LE(n, UDPReceiveBatch::kSlots);
    if (n > 0) {
      EXPECT_FALSE(ec);
    }
    for (std::size_t i = 0; i < n; ++i) got.push_back(text(batch[i]));
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(ec, asio::error::would_block) << ec.message();
}

}  // namespace
}  // namespace quorvantis::dataplane
