/*
 * Runs a real DTLS handshake and data exchange over loopback between DialDTLS and a blocking
 * OpenSSL server on its own thread. TestIdentity makes a self-signed certificate and writes it to
 * a file, the fixture points SSL_CERT_FILE at that file, and runClient dials, sends the hello and
 * collects bytes until it has enough or meets an error. The server must exist before runClient,
 * which needs its port, and the script it is given decides what it sends and when the session
 * ends.
 */
#include "dataplane/dtls_conn.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

namespace quorvantis::dataplane {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// A throw-away certificate authority whose certificate is also the server's,
// valid for 127.0.0.1.
struct TestIdentity {
  EVP_PKEY* key{nullptr};
  X509* cert{nullptr};
  std::string ca_file;

  TestIdentity() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test relay"), -1, -1, 0);
    // Issuer equal to subject makes the certificate self-signed, so the one file serves as trust
    // anchor for the server's own certificate.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, "IP:127.0.0.1"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy, so the extension is still ours to free.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signed last, since the signature covers the names, dates, key and extensions set above.
    X509_sign(cert, key, EVP_sha256());
    ca_file = (std::filesystem::temp_directory_path() /
               ("qv-dtls-test-" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".pem"))
                  .string();
    FILE* f = std::fopen(ca_file.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
  ~TestIdentity() {
    std::filesystem::remove(ca_file);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A DTLS 1.2 server on a loopback port, run by a thread of its own with
// blocking OpenSSL calls: reads the hello line, then runs `script`.
class TestServer {
 public:
  using Script = std::function<void(SSL*)>;

  // Port 0 lets the system pick a free port; the socket is bound before the body runs, so port()
  // is valid as soon as the object exists.
  TestServer(const TestIdentity& id, bool extended_master_secret, Script script)
      : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ctx_ = SSL_CTX_new(DTLS_server_method());
    SSL_CTX_use_certificate(ctx_, id.cert);
    SSL_CTX_use_PrivateKey(ctx_, id.key);
    if (!extended_master_secret) SSL_CTX_set_options(ctx_, SSL_OP_NO_EXTENDED_MASTER_SECRET);
    thread_ = std::thread([this, script = std::move(script)] { run(script); });
  }
  ~TestServer() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    // The thread has to end before the context it uses is freed.
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string port() const { return std::to_string(socket_.local_endpoint().port()); }
  std::string hello() const { return hello_; }

 private:
  void run(const Script& script) {
    udp::endpoint peer;
    char probe;
    boost::system::error_code ec;
    // Peeking learns the client's address but leaves the datagram queued, so SSL_accept still
    // finds the whole first handshake message.
    socket_.receive_from(asio::buffer(&probe, 1), peer, udp::socket::message_peek, ec);
    if (ec) return;
    socket_.connect(peer, ec);
    // BIO_NOCLOSE leaves the descriptor to socket_; the BIO itself passes to ssl below and goes
    // with SSL_free.
    BIO* bio = BIO_new_dgram(static_cast<int>(socket_.native_handle()), BIO_NOCLOSE);
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, peer.data());
    SSL* ssl = SSL_new(ctx_);
    SSL_set_bio(ssl, bio, bio);
    if (SSL_accept(ssl) == 1) {
      char line[512];
      int n = SSL_read(ssl, line, sizeof line);
      // Stored before the script runs, so a client that has got the script's data can rely on it.
      // It stays empty when the handshake fails.
      if (n > 0) hello_.assign(line, static_cast<std::size_t>(n));
      script(ssl);
    }
    SSL_free(ssl);
  }

  asio::io_context io_;
  udp::socket socket_;
  SSL_CTX* ctx_{nullptr};
  std::thread thread_;
  std::string hello_;
};

struct Outcome {
  std::string error;
  std::string received;
};

// Dials the server, writes the hello, then reads `want` bytes (or until an
// error).
Outcome runClient(const std::string& port, std::size_t want, std::size_t read_size = 7) {
  asio::io_context io;
  auto task = [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    RelayAddress relay{"127.0.0.1", port, "127.0.0.1:" + port};
    DTLSSettings settings;
    auto conn = co_await DialDTLS(io.get_executor(), relay, settings);
    if (!conn) co_return Outcome{conn.error().message(), ""};
    std::string hello = "{\"auth\":\"\",\"dst\":\"127.0.0.1:9\",\"tunnel_id\":\"t1\"}\n";
    if (auto w = co_await (*conn)->Write(asio::buffer(hello)); !w) {
      co_return Outcome{w.error().message(), ""};
    }
    // The small default of 7 bytes makes one record take many reads, so what is left of a record
    // has to be kept between calls.
    std::vector<char> buffer(read_size);
    while (out.received.size() < want) {
      auto n = co_await (*conn)->ReadSome(asio::buffer(buffer));
      if (!n) {
        out.error = n.error().message();
        break;
      }
      out.received.append(buffer.data(), *n);
    }
    (*conn)->Close();
    co_return out;
  };
  auto future = asio::co_spawn(io, task(), asio::use_future);
  // Bounds a hang to ten seconds; the future is then polled without waiting, because nothing runs
  // io after this.
  io.run_for(std::chrono::seconds(10));
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return Outcome{"timed out", ""};
  }
  return future.get();
}

class DTLSConnTest : public ::testing::Test {
 protected:
  // OpenSSL reads this variable for its default trust file. It is process-wide, hence the reset in
  // TearDown.
  void SetUp() override { setenv("SSL_CERT_FILE", identity_.ca_file.c_str(), 1); }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  TestIdentity identity_;
};

std::string packet(std::size_t size, char fill) {
  std::string out;
  // Big-endian length: 5000 is 0x1388, so the bytes 0x13 and 0x88 precede the payload. Two bytes
  // allow sizes up to 65535.
  out += static_cast<char>(size >> 8);
  out += static_cast<char>(size & 0xff);
  out.append(size, fill);
  return out;
}

TEST_F(DTLSConnTest, RecordsAreOneByteStreamWhateverTheLayout) {
  std::string a = packet(3, 'a'), b = packet(5000, 'b'), c = packet(1, 'c');
  std::string stream = a + b + c;
  // Each layout lists the record sizes the server writes the stream in.
  std::vector<std::vector<std::size_t>> layouts = {
      {a.size(), b.size(), c.size()},   // one record per packet, one over 4096 bytes
      {stream.size()},                  // everything in one record
      {1, 1, 1, 1, stream.size() - 4},  // lengths split from their payloads
      {2, 3, 2, 2000, 3000, 2, 1},      // length and payload in separate records
      {4, 5003},                        // records ending inside packets
  };
  for (const auto& layout : layouts) {
    TestServer server(identity_, true, [&](SSL* ssl) {
      std::size_t at = 0;
      for (std::size_t size : layout) {
        SSL_write(ssl, stream.data() + at, static_cast<int>(size));
        at += size;
      }
      char wait;
      SSL_read(ssl, &wait, 1);  // until the client closes
    });
    auto out = runClient(server.port(), stream.size());
    EXPECT_EQ(out.error, "") << ::testing::PrintToString(layout);
    // The two-byte lengths are part of the received bytes; the connection does not strip them.
    EXPECT_EQ(out.received, stream);
    EXPECT_EQ(server.hello(), "{\"auth\":\"\",\"dst\":\"127.0.0.1:9\",\"tunnel_id\":\"t1\"}\n");
  }
}

TEST_F(DTLSConnTest, RelayCloseIsEndOfStream) {
  TestServer server(identity_, true, [](SSL* ssl) {
    // The length is passed because the literal holds a zero byte.
    SSL_write(ssl, "\x00\x01z", 3);
    SSL_shutdown(ssl);
  });
  // Asking for 100 bytes when 3 are sent keeps the client reading until the close arrives as EOF.
  auto out = runClient(server.port(), 100, 4096);
  EXPECT_EQ(out.received, std::string("\x00\x01z", 3));
  EXPECT_EQ(out.error, "EOF");
}

TEST_F(DTLSConnTest, RelayWithoutExtendedMasterSecretIsRefused) {
  TestServer server(identity_, false, [](SSL*) {});
  auto out = runClient(server.port(), 1);
  EXPECT_NE(out.error.find("extended master secret"), std::string::npos) << out.error;
  EXPECT_EQ(server.hello(), "");
}

TEST_F(DTLSConnTest, UntrustedCertificateFailsTheHandshake) {
  // Overrides SetUp: with the variable gone, the test's own authority is unknown to the client.
  unsetenv("SSL_CERT_FILE");
  TestServer server(identity_, true, [](SSL*) {});
  auto out = runClient(server.port(), 1);
  EXPECT_NE(out.error.find("certificate verification failed"), std::string::npos) << out.error;
  EXPECT_EQ(server.hello(), "");
}

}  // namespace
}  // namespace quorvantis::dataplane
