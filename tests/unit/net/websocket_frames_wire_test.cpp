// The client's frame handling against a hand-scripted server that writes raw
// bytes: frames arriving with the upgrade answer, control frames between data,
// the read limit, refused frames and a wrong accept key.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "net/websocket_dial.hpp"
#include "unit/wsconn/ws_test_peer.hpp"

namespace quorvantis::net {
namespace {

using namespace quorvantis::testing;
using Bytes = std::string;

// Computes the accept value of the WebSocket handshake: the key joined to the protocol's fixed
// GUID, hashed with SHA-1 and encoded as Base64.
std::string accept_for(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &size, EVP_sha1(), nullptr);
  // Base64 turns each started group of three bytes into four characters, so a 20-byte digest needs
  // 4 * (22 / 3) = 28. EVP_EncodeBlock also writes a terminating NUL, which lands on the string's
  // own terminator and is not in the returned count.
  std::string out(4 * ((size + 2) / 3), '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      digest, static_cast<int>(size))));
  return out;
}

// A server frame: final, unmasked.
Bytes server_frame(std::uint8_t opcode, const Bytes& payload) {
  // The size must stay below 126: larger values in this byte are length markers or set the mask
  // bit.
  Bytes out{static_cast<char>(0x80 | opcode), static_cast<char>(payload.size())};
  return out + payload;
}

struct ClientFrame {
  std::uint8_t opcode{0};
  Bytes payload;
};

// Accepts one connection, answers the upgrade with `after_answer` in the same
// write, then collects the client's frames (unmasked) until it closes.
class RawServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens once constructed, while serve
  // starts only when the io_context runs. The coroutine uses this object's members, so the server
  // must outlive the run.
  RawServer(asio::io_context& io, Bytes after_answer, bool wrong_key = false)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, serve(std::move(after_answer), wrong_key), asio::detached);
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws";
  }
  // Refers to the live vector, so a test that polls it sees frames as serve appends them.
  const std::vector<ClientFrame>& frames() const { return frames_; }

 private:
  // Takes the bytes by value so that they live in the coroutine's own frame across suspensions.
  asio::awaitable<void> serve(Bytes after_answer, bool wrong_key) {
    // as_tuple delivers errors as values instead of exceptions, so a failed accept or read simply
    // ends the coroutine.
    auto [accept_ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_ec) co_return;
    std::string request;
    auto [read_ec, n] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(request), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (read_ec) co_return;
    const auto at = request.find("Sec-WebSocket-Key: ");
    const auto end = request.find("\r\n", at);
    // 19 is the length of the header name with its colon and space, so the key runs from there to
    // the line's end.
    std::string key = request.substr(at + 19, end - at - 19);
    // One extra character changes the hash, giving a well-formed accept value that does not match
    // the client's key.
    if (wrong_key) key += "x";
    const Bytes answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_for(key) + "\r\n\r\n" + after_answer;
    // Sending answer and frames together lets frame bytes reach the client in the same read as the
    // end of the HTTP headers, so it has to keep what follows the blank line.
    co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    for (;;) {
      unsigned char head[2];
      auto [ec, got] = co_await asio::async_read(socket, asio::buffer(head),
                                                 asio::as_tuple(asio::use_awaitable));
      // The client closing the connection shows up here as a read error and is the normal way out
      // of the loop.
      if (ec) co_return;
      ClientFrame frame;
      frame.opcode = head[0] & 0x0F;
      // The low seven bits are the length; the top bit is the mask flag checked next.
      std::size_t length = head[1] & 0x7F;
      EXPECT_TRUE(head[1] & 0x80) << "client frames are masked";
      if (length >= 126) co_return;  // the tests' frames are short
      unsigned char key[4];
      co_await asio::async_read(socket, asio::buffer(key), asio::as_tuple(asio::use_awaitable));
      frame.payload.resize(length);
      co_await asio::async_read(socket, asio::buffer(frame.payload),
                                asio::as_tuple(asio::use_awaitable));
      // XOR undoes itself, so applying the key again restores the payload. Each frame starts over
      // at key byte 0.
      for (std::size_t i = 0; i < length; ++i) frame.payload[i] ^= static_cast<char>(key[i % 4]);
      frames_.push_back(std::move(frame));
    }
  }

  tcp::acceptor acceptor_;
  std::vector<ClientFrame> frames_;
};

// Reads the big-endian status at the start of a close payload: 0x03 0xF1 gives 3 * 256 + 241 =
// 1009. The unsigned casts keep bytes such as 0xF1 from turning negative. A payload too short to
// hold a status gives -1.
int close_code(const ClientFrame& frame) {
  if (frame.payload.size() < 2) return -1;
  return (static_cast<unsigned char>(frame.payload[0]) << 8) |
         static_cast<unsigned char>(frame.payload[1]);
}

// The ping precedes the first data frame, so read_message has to answer it on the way to "hello"
// and must not return it as a message.
TEST(WebSocketFrames, FramesSentWithTheAnswerAndPingsBetweenDataAreHandled) {
  asio::io_context io;
  RawServer server(
      io, server_frame(0x9, "p1") + server_frame(0x2, "hello") + server_frame(0x2, "world"));
  std::vector<std::string> messages;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await DialWebSocket(server.url());
    // A failed dial leaves the messages empty, which the comparison after the run reports.
    if (!conn) co_return;
    for (int i = 0; i < 2; ++i) {
      auto got = co_await (*conn)->read_message();
      // An error's text is stored in place of the data, so a failed read shows its cause in the
      // mismatch.
      messages.push_back(got ? got->data : got.error().message());
    }
    // Let the server collect the pong.
    for (int i = 0; i < 200 && server.frames().empty(); ++i)
      co_await Sleep(std::chrono::milliseconds(5));
  }));
  EXPECT_EQ(messages, (std::vector<std::string>{"hello", "world"}));
  ASSERT_FALSE(server.frames().empty());
  // Opcode 0xA is a pong, which has to carry the payload of the ping it answers.
  EXPECT_EQ(server.frames()[0].opcode, 0xA);
  EXPECT_EQ(server.frames()[0].payload, "p1");
}

// Checks both sides of a refusal: the error given to the reader and the close code the server
// receives. The first case sends 11 bytes against a limit of 10.
TEST(WebSocketFrames, RefusedFramesCloseWithTheirCode) {
  struct Case {
    std::string name;
    Bytes frames;
    std::uint64_t read_limit;
    std::string error;
    int code;
  };
  const std::vector<Case> cases = {
      {"over the read limit", server_frame(0x2, "0123456789A"), 10,
       "websocket: read limit exceeded", 1009},
      {"masked by the server", Bytes{'\x82', '\x81', 1, 2, 3, 4, 'x'}, 0,
       "websocket: protocol error: masked frame from server", 1002},
      {"continuation without a message", server_frame(0x0, "x"), 0,
       "websocket: protocol error: continuation frame without a message", 1002},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    RawServer server(io, c.frames);
    std::string error;
    ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await DialWebSocket(server.url());
      if (!conn) co_return;
      (*conn)->set_read_limit(c.read_limit);
      // The limit is set before this first read, so it also covers a frame that arrived with the
      // upgrade answer.
      auto got = co_await (*conn)->read_message();
      error = got ? "message" : got.error().message();
      // Waits at most about one second, 200 rounds of 5 ms, so a missing close frame fails the
      // size check instead of hanging the test.
      for (int i = 0; i < 200 && server.frames().empty(); ++i) {
        co_await Sleep(std::chrono::milliseconds(5));
      }
    })) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    ASSERT_EQ(server.frames().size(), 1u) << c.name;
    EXPECT_EQ(server.frames()[0].opcode, 0x8) << c.name;
    EXPECT_EQ(close_code(server.frames()[0]), c.code) << c.name;
  }
}

// The answer has status 101 and differs from a good one only in the accept value, so the dial has
// to fail on that comparison alone.
TEST(WebSocketFrames, WrongAcceptKeyIsABadHandshake) {
  asio::io_context io;
  RawServer server(io, "", /*wrong_key=*/true);
  std::string error;
  ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await DialWebSocket(server.url());
    error = conn ? "connected" : conn.error().message();
  }));
  EXPECT_EQ(error, "websocket: bad handshake (HTTP 101 Switching Protocols)");
}

}  // namespace
}  // namespace quorvantis::net
