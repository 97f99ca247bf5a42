#include "dataplane/reverse/dtls_conn.hpp"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/platform.hpp"
#include "dataplane/reverse/dtls_packets.hpp"
#include "unit/wsconn/ws_test_peer.hpp"

namespace quorvantis::dataplane {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using testing::RunClient;
using namespace std::chrono_literals;

TEST(DTLSRetransmission, FirstAtTheSettingThenDoublingUpToAMinute) {
  struct Case {
    std::chrono::milliseconds first;
    unsigned current_us, next_us;
  };
  const std::vector<Case> cases = {
      {1000ms, 0, 1'000'000},           {20ms, 0, 20'000},
      {1000ms, 1'000'000, 2'000'000},   {20ms, 20'000, 40'000},
      {1000ms, 32'000'000, 60'000'000}, {1000ms, 60'000'000, 60'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_retransmission_us(c.first, c.current_us), c.next_us)
        << c.first.count() << "ms after " << c.current_us;
  }
}

// Not in the Windows build: with the loopback server below linked into the
// test executable, two ServeIncoming tests of the same executable hang
// under wine (each passes without it); the cause is not found yet.
#ifndef _WIN32

// A self-signed P-256 certificate for 127.0.0.1, written as PEM to `dir`.
struct TestCertificate {
  EVP_PKEY* key{nullptr};
  X509* cert{nullptr};
  std::filesystem::path pem;

  explicit TestCertificate(const std::filesystem::path& dir, const std::string& name) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, subject);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    pem = dir / (name + ".pem");
    BIO* out = BIO_new_file(pem.string().c_str(), "w");
    PEM_write_bio_X509(out, cert);
    BIO_free(out);
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A DTLS 1.2 server on a loopback socket, driven by the test's io_context:
// OpenSSL reads and writes the non-blocking socket itself, the test waits
// for it to become readable.
struct TestServer {
  udp::socket socket;
  SSL_CTX* ctx{nullptr};
  SSL* ssl{nullptr};
  // The client's first datagrams are read and thrown away, as a lossy path would.
  int drop_first{0};

  TestServer(asio::io_context& io, const TestCertificate& certificate, bool extended_master_secret)
      : socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    socket.non_blocking(true);
    ctx = SSL_CTX_new(DTLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx, certificate.cert);
    SSL_CTX_use_PrivateKey(ctx, certificate.key);
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
    if (!extended_master_secret) SSL_CTX_set_options(ctx, SSL_OP_NO_EXTENDED_MASTER_SECRET);
    ssl = SSL_new(ctx);
    SSL_set_mtu(ssl, 1200);
    BIO* bio = BIO_new_dgram(static_cast<int>(socket.native_handle()), BIO_NOCLOSE);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_accept_state(ssl);
  }
  ~TestServer() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  RelayAddress address() const {
    const std::string port = std::to_string(socket.local_endpoint().port());
    return {"127.0.0.1", port, "127.0.0.1:" + port};
  }

  asio::awaitable<void> readable() {
    co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    while (drop_first > 0 && socket.available() > 0) {
      char sink[2048];
      udp::endpoint from;
      boost::system::error_code ignored;
      socket.receive_from(asio::buffer(sink), from, 0, ignored);
      --drop_first;
    }
  }

  // Runs the handshake; false when it fails on the server's side.
  asio::awaitable<bool> accept() {
    for (;;) {
      int ret = SSL_do_handshake(ssl);
      if (ret == 1) co_return true;
      if (SSL_get_error(ssl, ret) != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        co_return false;
      }
      co_await readable();
    }
  }

  // The client's next record; "close_notify" once it has sent that, "error"
  // when reading fails.
  asio::awaitable<std::string> read_record() {
    char buffer[16384];
    for (;;) {
      int ret = SSL_read(ssl, buffer, sizeof buffer);
      if (ret > 0) co_return std::string(buffer, static_cast<std::size_t>(ret));
      const int code = SSL_get_error(ssl, ret);
      if (code == SSL_ERROR_ZERO_RETURN) co_return "close_notify";
      if (code != SSL_ERROR_WANT_READ) co_return "error";
      co_await readable();
    }
  }

  void write_record(const std::string& record) {
    ASSERT_EQ(SSL_write(ssl, record.data(), static_cast<int>(record.size())),
              static_cast<int>(record.size()));
  }
};

std::string Packet(const std::string& payload) {
  std::string packet(2, '\0');
  packet[0] = static_cast<char>(payload.size() >> 8);
  packet[1] = static_cast<char>(payload.size() & 0xff);
  return packet + payload;
}

std::string Text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

class DTLSConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("qv-dtls-");
    trusted_ = std::make_unique<TestCertificate>(dir_, "relay");
    testing::SetEnv("SSL_CERT_FILE", trusted_->pem.string());
  }
  void TearDown() override {
    testing::UnsetEnv("SSL_CERT_FILE");
    trusted_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Dials `server` with a short first retransmission, so a lost flight is
  // sent again within the test's time.
  asio::awaitable<std::shared_ptr<DTLSConnection>> Dial(asio::io_context& io, TestServer& server) {
    DTLSSettings settings;
    settings.first_retransmission = 50ms;
    auto conn = co_await DialDTLS(io.get_executor(), server.address(), settings);
    EXPECT_TRUE(conn) << conn.error().message();
    co_return conn ? *conn : nullptr;
  }

  asio::io_context io_;
  std::filesystem::path dir_;
  std::unique_ptr<TestCertificate> trusted_;
};

// Packets both ways on record borders, a lost first flight sent again, and
// the two closing directions.
TEST_F(DTLSConnectionTest, PacketsOnRecordBordersThroughALostFlightAndBothCloses) {
  TestServer server(io_, *trusted_, true);
  server.drop_first = 1;  // the first ClientHello
  bool ok = RunClient(
      io_,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await Dial(io_, server);
        if (!conn) co_return;
        bool accepted = false;
        asio::co_spawn(
            io_, [&]() -> asio::awaitable<void> { accepted = co_await server.accept(); },
            asio::detached);

        // Each packet is one record, length and payload together; the
        // first write performs the handshake.
        const std::vector<std::uint8_t> hello{'h', 'i'};
        auto wrote = co_await write_dtls_packet(*conn, hello);
        EXPECT_TRUE(wrote) << wrote.error().message();
        EXPECT_TRUE(accepted);
        EXPECT_EQ(server.drop_first, 0);
        EXPECT_EQ(co_await server.read_record(), Packet("hi"));
        const std::vector<std::uint8_t> big(kMaxDTLSRecord, 'x');
        wrote = co_await write_dtls_packet(*conn, big);
        EXPECT_TRUE(wrote);
        // Too large for one record: its length, then its payload.
        EXPECT_EQ(co_await server.read_record(), std::string("\x40\x00", 2));
        EXPECT_EQ((co_await server.read_record()).size(), kMaxDTLSRecord);

        // The relay's records: a lone length then its payload, two packets
        // in one record; each read gives at most one record.
        server.write_record(std::string("\x00\x03", 2));
        server.write_record("abc");
        server.write_record(Packet("de") + Packet("fgh"));
        DTLSPacketReader in(*conn);
        std::vector<std::uint8_t> payload;
        for (const char* expected : {"abc", "de", "fgh"}) {
          auto got = co_await in.next(payload);
          EXPECT_TRUE(got) << got.error().message();
          EXPECT_EQ(Text(payload), expected);
        }
        EXPECT_EQ(in.dropped(), 0u);

        // The relay's close_notify is the end of the stream.
        SSL_shutdown(server.ssl);
        auto ended = co_await in.next(payload);
        EXPECT_FALSE(ended);
        if (!ended) {
          EXPECT_TRUE(ended.error().has(support::Errc::end_of_stream)) << ended.error().message();
        }
        // Ours reaches the relay, and the connection writes no more.
        co_await conn->close();
        EXPECT_EQ(co_await server.read_record(), "close_notify");
        wrote = co_await write_dtls_packet(*conn, hello);
        EXPECT_FALSE(wrote);
        if (!wrote) {
          EXPECT_TRUE(wrote.error().has(support::Errc::closed_pipe));
        }
      },
      5s);
  EXPECT_TRUE(ok) << "the exchange did not finish";
}

// A relay the client must refuse fails the first write with the reason.
TEST_F(DTLSConnectionTest, HandshakeRefusalsTable) {
  TestCertificate untrusted(dir_, "stranger");
  struct Case {
    std::string name;
    const TestCertificate* certificate;
    bool extended_master_secret;
    std::string message;  // the start of the error
  };
  const std::vector<Case> cases = {
      {"untrusted certificate", &untrusted, true,
       "dtls handshake: x509: certificate verification failed: "},
      {"no extended master secret", trusted_.get(), false,
       "dtls handshake: the relay does not support the extended master secret, which is "
       "required"},
  };
  for (const auto& c : cases) {
    // An io_context per case: the server's task is left waiting when the
    // client gives up, and goes with its io_context.
    asio::io_context io;
    TestServer server(io, *c.certificate, c.extended_master_secret);
    bool ok = RunClient(
        io,
        [&]() -> asio::awaitable<void> {
          auto conn = co_await Dial(io, server);
          if (!conn) co_return;
          asio::co_spawn(io, server.accept(), asio::detached);
          const std::vector<std::uint8_t> hello{'h', 'i'};
          auto wrote = co_await write_dtls_packet(*conn, hello);
          EXPECT_FALSE(wrote) << c.name;
          if (wrote) co_return;
          EXPECT_EQ(wrote.error().message().substr(0, c.message.size()), c.message) << c.name;
          // The failure stays: a second write gives it again.
          auto again = co_await write_dtls_packet(*conn, hello);
          EXPECT_FALSE(again) << c.name;
          if (!again) {
            EXPECT_EQ(again.error().message(), wrote.error().message()) << c.name;
          }
          conn->close_now();
        },
        5s);
    EXPECT_TRUE(ok) << c.name;
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace quorvantis::dataplane
