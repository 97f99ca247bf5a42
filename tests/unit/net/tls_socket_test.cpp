/*
 * Tests TLSSocket against a server whose TLS works on memory buffers, with the real loopback
 * socket handled separately. A test seals plaintext into records, cuts or damages the ciphertext
 * as it likes and chooses when each piece is sent. The fixture's run() builds certificates, both
 * contexts and the connection, completes the handshake and only then calls the test's body with
 * both ends. Each test runs once with TLS 1.2 and once with TLS 1.3.
 */
#include "net/tls_socket.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <optional>

#include "net/tls_context.hpp"
#include "unit/net/test_pki.hpp"
#include "unit/wsconn/ws_test_peer.hpp"

namespace quorvantis::net::detail {
namespace {

using namespace quorvantis::testing;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

// The server's TLS on memory only, so that a test decides which ciphertext
// bytes go out in which socket write.
class MemoryServer {
 public:
  // SSL_set_bio hands both BIOs over to ssl_, so SSL_free in the destructor releases them as well.
  // Copying is ruled out because a second owner would free them again.
  MemoryServer(asio::ssl::context& context, tcp::socket socket)
      : socket(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~MemoryServer() { SSL_free(ssl_); }
  MemoryServer(const MemoryServer&) = delete;
  MemoryServer& operator=(const MemoryServer&) = delete;

  asio::awaitable<bool> handshake() {
    for (;;) {
      const int r = SSL_do_handshake(ssl_);
      // Sent before the result is looked at, since the step that completes the handshake, or fails
      // it, may also leave bytes for the client.
      if (auto out = take(); !out.empty()) co_await send(out);
      if (r == 1) co_return true;
      // Wanting more input is the normal state between flights; any other outcome means the
      // handshake failed.
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) co_return false;
      if (!co_await receive()) co_return false;
    }
  }

  // The records that carry `plain`, `record` bytes of it per record.
  std::string seal(std::string_view plain, std::size_t record) {
    // Each SSL_write makes one record as long as the piece stays within TLS's limit of 16384
    // bytes. 40000 bytes with 1000 per record give 40 records. Nothing is sent: the ciphertext is
    // returned to the test.
    for (std::size_t at = 0; at < plain.size(); at += record) {
      const std::size_t n = std::min(record, plain.size() - at);
      EXPECT_EQ(SSL_write(ssl_, plain.data() + at, static_cast<int>(n)), static_cast<int>(n));
    }
    return take();
  }

  std::string close_notify() {
    // Only produces the alert that announces the end; the TCP connection stays open until the test
    // shuts it down.
    SSL_shutdown(ssl_);
    return take();
  }

  // Reads and opens records until `size` bytes of plaintext arrived.
  asio::awaitable<std::string> open(std::size_t size) {
    std::string plain;
    char chunk[16384];
    while (plain.size() < size) {
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n > 0) {
        plain.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      // An empty memory BIO reports "want read" rather than the end, so this separates a lack of
      // input from a real error. On an error or a closed socket the caller gets what was opened so
      // far, shorter than asked.
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) break;
      const bool more = co_await receive();
      if (!more) break;
    }
    co_return plain;
  }

  asio::awaitable<void> send(std::string_view bytes) {
    // The view is not copied, so its bytes must live until the co_await completes. Errors are
    // dropped; they show up as missing data on the other side.
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                               asio::as_tuple(asio::use_awaitable));
  }

  int version() const { return SSL_version(ssl_); }

  tcp::socket socket;

 private:
  asio::awaitable<bool> receive() {
    char chunk[65536];
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    // A memory BIO grows as needed, so the whole chunk is taken in one call.
    BIO_write(in_, chunk, static_cast<int>(n));
    co_return true;
  }

  std::string take() {
    // Empties the outgoing BIO. Each call that may produce ciphertext is followed by this, or the
    // bytes would turn up in a later batch and upset the test's cuts.
    std::string out;
    char chunk[16384];
    int n;
    while ((n = BIO_read(out_, chunk, sizeof chunk)) > 0) out.append(chunk, n);
    return out;
  }

  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  // The i / 7 term keeps the sequence from repeating every 256 bytes: s[0] is 0 while s[256] is
  // 36. Pieces that are swapped, lost or doubled therefore change the result.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

// Reads until `size` bytes arrived or the read fails; one entry per read.
asio::awaitable<std::vector<std::size_t>> read_all(TLSSocket& tls, std::string& into,
                                                   std::size_t size) {
  // The sizes let a test tell how the data was delivered, not just that it arrived. The loop stops
  // once the size is reached, so an end of stream that follows remains unread.
  std::vector<std::size_t> reads;
  std::vector<char> buffer(256 * 1024);
  while (into.size() < size) {
    auto [ec, n] = co_await tls.read_some(asio::buffer(buffer));
    if (ec) break;
    reads.push_back(n);
    into.append(buffer.data(), n);
  }
  co_return reads;
}

class TLSSocketTest : public ::testing::TestWithParam<int> {
 protected:
  // Connects a TLSSocket (our client context, trusting the test CA) to a
  // MemoryServer limited to the parameter's TLS version, then runs `body`.
  void run(std::function<asio::awaitable<void>(TLSSocket&, MemoryServer&)> body) {
    TestPKI pki = make_pki();
    asio::io_context io;
    asio::ssl::context server_tls(asio::ssl::context::tls_server);
    server_tls.use_certificate_chain(asio::buffer(pki.cert_pem));
    server_tls.use_private_key(asio::buffer(pki.key_pem), asio::ssl::context::pem);
    // Minimum and maximum are the same, which leaves the client no other version to agree on.
    SSL_CTX_set_min_proto_version(server_tls.native_handle(), GetParam());
    SSL_CTX_set_max_proto_version(server_tls.native_handle(), GetParam());
    auto client_tls = MakeClientTLSContext();
    ASSERT_TRUE(client_tls);
    client_tls->add_certificate_authority(asio::buffer(pki.ca_pem));

    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client_socket(io);
    // A blocking connect works before accept() on the same thread, because the system completes
    // connections to a listening socket by itself.
    client_socket.connect(acceptor.local_endpoint());
    MemoryServer server(server_tls, acceptor.accept());
    TLSSocket client(std::move(client_socket), *client_tls);
    ASSERT_TRUE(client.valid());
    // The name has to match the leaf's DNS:localhost entry, as the handshake is expected to
    // succeed with the test CA as its trust anchor.
    ASSERT_TRUE(ConfigureTLSPeer(client.native_handle(), "localhost"));

    ASSERT_TRUE(RunClient(io, [&]() -> asio::awaitable<void> {
      // Both sides run concurrently, since each waits for bytes from the other; one after the
      // other would never finish.
      auto [client_ec, server_ok] = co_await (client.handshake() && server.handshake());
      EXPECT_FALSE(client_ec) << client_ec.message();
      EXPECT_TRUE(server_ok);
      // ASSERT macros contain a plain return, which a coroutine does not allow, so the check is an
      // EXPECT followed by co_return.
      if (client_ec || !server_ok) co_return;
      EXPECT_EQ(SSL_version(client.native_handle()), GetParam());
      EXPECT_EQ(server.version(), GetParam());
      co_await body(client, server);
    }));
  }
};

TEST_P(TLSSocketTest, ARecordSplitAcrossSocketReadsIsOpenedOnceWhole) {
  run([](TLSSocket& client, MemoryServer& server) -> asio::awaitable<void> {
    const std::string plain = pattern(10000);
    const std::string records = server.seal(plain, plain.size());
    // The header split, then the body split, with pauses so that each piece
    // is a socket read of its own.
    std::string got;
    std::vector<std::size_t> reads;
    co_await ([&]() -> asio::awaitable<void> { reads = co_await read_all(client, got, 10000); }() &&
                           [&]() -> asio::awaitable<void> {
      // A TLS record header has 5 bytes, so the first cut after 3 falls inside it and the cut at
      // 900 falls inside the body.
      for (const auto& [from, to] :
           {std::pair<std::size_t, std::size_t>{0, 3}, {3, 900}, {900, records.size()}}) {
        co_await server.send(std::string_view(records).substr(from, to - from));
        co_await Sleep(std::chrono::milliseconds(30));
      }
    }());
    EXPECT_EQ(got, plain);
    // A single read of 10000: the partial pieces neither complete a read early nor deliver a
    // fragment.
    EXPECT_EQ(reads, std::vector<std::size_t>{10000});
  });
}

TEST_P(TLSSocketTest, EveryWholeRecordOfOneSocketReadIsOpenedIntoBothBuffers) {
  run([](TLSSocket& client, MemoryServer& server) -> asio::awaitable<void> {
    const std::string plain = pattern(40 * 1000);
    // 40 records and half of one more; the half waits for its rest.
    const std::string more = pattern(1000);
    const std::string records = server.seal(plain, 1000);
    const std::string last = server.seal(more, 1000);
    co_await server.send(records + last.substr(0, last.size() / 2));
    // Gives all the bytes time to reach the client's socket, so that one read can find them
    // together.
    co_await Sleep(std::chrono::milliseconds(30));
    std::string first(30000, '\0'), second(64 * 1024, '\0');
    // The 40000 bytes fill the first buffer with 30000 and continue in the second with 10000. The
    // boundary falls between two records here, and the half record adds nothing to n.
    auto [ec, n] = co_await client.read_some(asio::buffer(first), asio::buffer(second));
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, plain.size());
    EXPECT_EQ(first, plain.substr(0, first.size()));
    EXPECT_EQ(second.substr(0, n - first.size()), plain.substr(first.size()));
    // The first half was already taken from the socket, so it must have been kept for this read to
    // open the record.
    co_await server.send(last.substr(last.size() / 2));
    auto [ec2, n2] = co_await client.read_some(asio::buffer(first));
    EXPECT_FALSE(ec2);
    EXPECT_EQ(first.substr(0, n2), more);
  });
}

TEST_P(TLSSocketTest, WritesLargerThanTheBatchArriveWholePastAFullSocket) {
  run([](TLSSocket& client, MemoryServer& server) -> asio::awaitable<void> {
    // 8 MiB, more than the socket buffers hold: the writer waits for room
    // while the server only starts reading later.
    const std::string plain = pattern(8 << 20);
    std::string opened;
    error_code written;
    // Writer and reader run side by side: the write cannot complete before the server begins to
    // drain the socket. The second write of 3 MiB starts only if the first of 5 MiB succeeded.
    co_await ([&]() -> asio::awaitable<void> {
      written = co_await client.write(asio::buffer(plain.data(), 5 << 20));
      if (!written)
        written = co_await client.write(asio::buffer(plain.data() + (5 << 20), 3 << 20));
    }() && [&]() -> asio::awaitable<void> {
      co_await Sleep(std::chrono::milliseconds(100));
      opened = co_await server.open(plain.size());
    }());
    EXPECT_FALSE(written) << written.message();
    // Compared inside EXPECT_TRUE so that a failure prints a size instead of 8 MiB of data twice.
    EXPECT_TRUE(opened == plain) << opened.size();
  });
}

TEST_P(TLSSocketTest, ThePeersEndIsReportedAndNothingHangs) {
  struct Case {
    const char* name;
    bool close_notify;
    bool half_record;
    error_code expected;
  };
  // Only a close_notify proves that the peer meant to end there and gives eof. A bare TCP end is
  // reported as truncation, whether or not it cuts a record, so a shortened stream cannot pass for
  // a complete one.
  const Case cases[] = {
      {"close_notify", true, false, asio::error::eof},
      {"end between records", false, false, asio::ssl::error::stream_truncated},
      {"end in the middle of a record", false, true, asio::ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&c](TLSSocket& client, MemoryServer& server) -> asio::awaitable<void> {
      const std::string plain = pattern(5000);
      std::string bytes = server.seal(plain, plain.size());
      if (c.half_record) {
        const std::string next = server.seal(plain, plain.size());
        bytes += next.substr(0, next.size() / 2);
      }
      if (c.close_notify) bytes += server.close_notify();
      co_await server.send(bytes);
      error_code ignored;
      // Closes the sending direction only, after the bytes already written, so the client still
      // receives them before the end.
      server.socket.shutdown(tcp::socket::shutdown_send, ignored);
      std::string got;
      // Stops at 5000 bytes, before the end is reported, which leaves that to the loop below.
      co_await read_all(client, got, plain.size());
      EXPECT_EQ(got, plain);
      // The end, then the same answer again.
      char buffer[4096];
      // The second round checks that the result stays the same and that the read does not wait for
      // a socket that has nothing more to give.
      for (int i = 0; i < 2; ++i) {
        auto [ec, n] = co_await client.read_some(asio::buffer(buffer));
        EXPECT_EQ(ec, c.expected) << ec.message();
        EXPECT_EQ(n, 0u);
      }
    });
  }
}

TEST_P(TLSSocketTest, ACorruptRecordFailsTheRead) {
  run([](TLSSocket& client, MemoryServer& server) -> asio::awaitable<void> {
    std::string bytes = server.seal(pattern(2000), 2000);
    // Flips one bit close to the end of the record, leaving its header and length intact, so the
    // record arrives whole and fails its integrity check. No plaintext may be handed out, hence n
    // is 0.
    bytes[bytes.size() - 5] ^= 0x40;
    co_await server.send(bytes);
    char buffer[4096];
    auto [ec, n] = co_await client.read_some(asio::buffer(buffer));
    EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
    EXPECT_EQ(n, 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(Versions, TLSSocketTest, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) {
                           // Gives the two runs readable names in place of an index.
                           return info.param == TLS1_3_VERSION ? "TLS13" : "TLS12";
                         });

}  // namespace
}  // namespace quorvantis::net::detail
