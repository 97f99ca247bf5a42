#include "dataplane/reverse/dtls_conn.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <vector>

#include "dataplane/reverse/transport_start.hpp"
#include "net/tls_context.hpp"
#include "support/logger.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using support::Error;
using support::Result;
using support::Status;

namespace {

// Offered in exactly this order.
constexpr const char* kCipherSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr const char* kSignatureAlgorithms =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512";
constexpr std::size_t kDatagramBuffer = 65536;
constexpr unsigned kMaxRetransmissionUs = 60'000'000;

std::string openssl_error(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

class Connection final : public DTLSConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor executor, DTLSSettings settings)
      : socket_(executor),
        timer_(executor),
        settings_(settings),
        datagram_(kDatagramBuffer),
        record_(kMaxDTLSRecord) {}

  ~Connection() override {
    if (ssl_) SSL_free(ssl_);  // frees the BIO too
    if (ctx_) SSL_CTX_free(ctx_);
  }

  Status setup(const RelayAddress& relay, udp::socket socket);

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  asio::awaitable<Result<std::size_t>> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<Result<std::span<const std::uint8_t>>> read_view(std::size_t max) override;
  asio::awaitable<Result<std::size_t>> write(std::span<const asio::const_buffer> buffers) override;
  asio::awaitable<Status> close() override {
    close_now();
    co_return Status{};
  }
  void close_now() override;

 private:
  asio::awaitable<Status> handshake();
  // Makes sure a record (or the rest of one) is held, reading the next.
  asio::awaitable<Status> fill_record();
  // Waits for one datagram (or the retransmission timer during the
  // handshake) and holds it for OpenSSL; fails when the socket fails.
  asio::awaitable<Status> receive(bool with_timer);
  Error failure(std::string_view what, int ret);

  static BIO_METHOD* bio_method();
  static int bio_write(BIO* bio, const char* data, int size);
  static int bio_read(BIO* bio, char* data, int size);
  static long bio_ctrl(BIO* bio, int cmd, long num, void* ptr);
  static unsigned timer_cb(SSL* ssl, unsigned timer_us);

  udp::socket socket_;
  asio::steady_timer timer_;
  DTLSSettings settings_;
  SSL_CTX* ctx_{nullptr};
  SSL* ssl_{nullptr};
  bool handshake_done_{false};
  bool closed_{false};
  std::optional<Error> handshake_error_;
  // The datagram received last and, until OpenSSL has taken it, its length.
  // OpenSSL asks for the next one only after taking this one, so one buffer
  // serves the whole connection.
  std::vector<char> datagram_;
  std::size_t pending_{0};
  std::vector<char> record_;
  std::size_t record_begin_{0};
  std::size_t record_end_{0};
  // A record written from several buffers is joined here first.
  std::vector<char> joined_;
};

BIO_METHOD* Connection::bio_method() {
  static BIO_METHOD* method =
      net::NewCallbackBIOMethod("quorvantis-udp", bio_write, bio_read, bio_ctrl);
  return method;
}

// OpenSSL writes each datagram with one call: it leaves at once, without
// waiting. A full send buffer loses it, as the network may.
int Connection::bio_write(BIO* bio, const char* data, int size) {
  auto* self = static_cast<Connection*>(BIO_get_data(bio));
  boost::system::error_code ec;
  self->socket_.send(asio::buffer(data, static_cast<std::size_t>(size)), 0, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    support::log_debug("dtls: send: {}", ec.message());
  }
  return size;
}

// One queued datagram per call, as a datagram socket would.
int Connection::bio_read(BIO* bio, char* data, int size) {
  auto* self = static_cast<Connection*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (self->pending_ == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  int n = std::min<int>(size, static_cast<int>(self->pending_));
  std::memcpy(data, self->datagram_.data(), static_cast<std::size_t>(n));
  self->pending_ = 0;
  return n;
}

long Connection::bio_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 28;  // IPv4 and UDP headers
    default:
      return 0;
  }
}

unsigned Connection::timer_cb(SSL* ssl, unsigned timer_us) {
  auto* self = static_cast<Connection*>(SSL_get_app_data(ssl));
  return next_retransmission_us(self->settings_.first_retransmission, timer_us);
}

Status Connection::setup(const RelayAddress& relay, udp::socket socket) {
  socket_ = std::move(socket);
  ctx_ = SSL_CTX_new(DTLS_client_method());
  if (!ctx_) return support::fail(openssl_error("dtls: context"));
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx_, kCipherSuites) != 1) {
    return support::fail(openssl_error("dtls: cipher suites"));
  }
  if (SSL_CTX_set1_groups_list(ctx_, kGroups) != 1) {
    return support::fail(openssl_error("dtls: key-exchange groups"));
  }
  if (SSL_CTX_set1_sigalgs_list(ctx_, kSignatureAlgorithms) != 1) {
    return support::fail(openssl_error("dtls: signature algorithms"));
  }
  // The client offers its own order; no session tickets, no renegotiation.
  SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_QUERY_MTU);
  net::LoadTrustedRoots(ctx_);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);

  ssl_ = SSL_new(ctx_);
  if (!ssl_) return support::fail(openssl_error("dtls: session"));
  SSL_set_app_data(ssl_, this);
  BIO* bio = BIO_new(bio_method());
  if (!bio) return support::fail(openssl_error("dtls: bio"));
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_connect_state(ssl_);
  if (SSL_set_mtu(ssl_, static_cast<long>(settings_.handshake_mtu)) <= 0) {
    return support::fail(openssl_error("dtls: mtu"));
  }
  DTLS_set_timer_cb(ssl_, timer_cb);
  // Server name only for names; the chain must match the name or address.
  if (auto ok = net::ConfigureTLSPeer(ssl_, relay.host); !ok) return ok;
  return {};
}

Error Connection::failure(std::string_view what, int ret) {
  int code = SSL_get_error(ssl_, ret);
  long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return Error(std::string(what) + ": x509: certificate verification failed: " +
                 X509_verify_cert_error_string(verify));
  }
  if (code == SSL_ERROR_ZERO_RETURN) return support::from_code(support::Errc::end_of_stream);
  return Error(openssl_error(what));
}

asio::awaitable<Status> Connection::receive(bool with_timer) {
  if (pending_ > 0) co_return Status{};  // OpenSSL has not taken the last one yet
  if (!with_timer) {
    auto [ec, n] = co_await socket_.async_receive(asio::buffer(datagram_),
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) co_return support::fail("dtls: receive: " + ec.message(), ec);
    pending_ = n;
    co_return Status{};
  }
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) == 1) {
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
  } else {
    timer_.expires_after(settings_.first_retransmission);
  }
  auto result = co_await (
      socket_.async_receive(asio::buffer(datagram_), asio::as_tuple(asio::use_awaitable)) ||
      timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 0) {
    auto [ec, n] = std::get<0>(result);
    if (ec == asio::error::connection_refused) co_return Status{};  // retransmission will retry
    if (ec) co_return support::fail("dtls: receive: " + ec.message(), ec);
    pending_ = n;
  } else if (DTLSv1_handle_timeout(ssl_) < 0) {
    co_return support::fail(openssl_error("dtls: retransmission"));
  }
  co_return Status{};
}

asio::awaitable<Status> Connection::handshake() {
  if (handshake_error_) co_return support::fail(*handshake_error_);
  while (!handshake_done_) {
    if (closed_) co_return support::fail("dtls: connection closed");
    ERR_clear_error();
    int ret = SSL_do_handshake(ssl_);
    if (ret == 1) {
      handshake_done_ = true;
      break;
    }
    if (SSL_get_error(ssl_, ret) != SSL_ERROR_WANT_READ) {
      handshake_error_ = failure("dtls handshake", ret);
      co_return support::fail(*handshake_error_);
    }
    if (auto ok = co_await receive(true); !ok) {
      handshake_error_ = ok.error();
      co_return support::fail(*handshake_error_);
    }
  }
  // Without the extended master secret the session keys are not bound to
  // this handshake (RFC 7627): such a relay is refused.
  if (SSL_get_extms_support(ssl_) != 1) {
    SSL_shutdown(ssl_);
    handshake_error_ = Error(
        "dtls handshake: the relay does not support the extended master secret, which is required");
    co_return support::fail(*handshake_error_);
  }
  co_return Status{};
}

asio::awaitable<Result<std::size_t>> Connection::write(
    std::span<const asio::const_buffer> buffers) {
  // A refused relay (handshake_error_) may have completed the handshake.
  if (!handshake_done_ || handshake_error_) {
    if (auto ok = co_await handshake(); !ok) co_return std::unexpected(std::move(ok.error()));
  }
  if (closed_)
    co_return support::fail("dtls: write on closed connection",
                            support::make_error_code(support::Errc::closed_pipe));
  const void* data = nullptr;
  std::size_t size = 0;
  if (buffers.size() == 1) {
    data = buffers[0].data();
    size = buffers[0].size();
  } else {
    joined_.clear();
    for (const auto& b : buffers) {
      const auto* bytes = static_cast<const char*>(b.data());
      joined_.insert(joined_.end(), bytes, bytes + b.size());
    }
    data = joined_.data();
    size = joined_.size();
  }
  ERR_clear_error();
  int ret = SSL_write(ssl_, data, static_cast<int>(size));
  if (ret <= 0) co_return support::fail(failure("dtls: write", ret));
  co_return size;
}

asio::awaitable<Status> Connection::fill_record() {
  auto self = shared_from_this();
  while (record_begin_ == record_end_) {
    if (closed_) co_return support::fail(support::from_code(support::Errc::end_of_stream));
    ERR_clear_error();
    int ret = SSL_read(ssl_, record_.data(), static_cast<int>(record_.size()));
    if (ret > 0) {
      record_begin_ = 0;
      record_end_ = static_cast<std::size_t>(ret);
      break;
    }
    int code = SSL_get_error(ssl_, ret);
    if (code == SSL_ERROR_ZERO_RETURN) {
      co_return support::fail(support::from_code(support::Errc::end_of_stream));
    }
    if (code != SSL_ERROR_WANT_READ) co_return support::fail(failure("dtls: read", ret));
    if (auto ok = co_await receive(false); !ok) co_return ok;
  }
  co_return Status{};
}

asio::awaitable<Result<std::span<const std::uint8_t>>> Connection::read_view(std::size_t max) {
  if (auto ok = co_await fill_record(); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::size_t n = std::min(max, record_end_ - record_begin_);
  std::span<const std::uint8_t> record(
      reinterpret_cast<const std::uint8_t*>(record_.data()) + record_begin_, n);
  record_begin_ += n;
  co_return record;
}

asio::awaitable<Result<std::size_t>> Connection::read_some(asio::mutable_buffer buffer) {
  auto view = co_await read_view(buffer.size());
  if (!view) co_return std::unexpected(std::move(view.error()));
  std::memcpy(buffer.data(), view->data(), view->size());
  co_return view->size();
}

void Connection::close_now() {
  if (closed_) return;
  closed_ = true;
  if (handshake_done_) SSL_shutdown(ssl_);
  boost::system::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
}

}  // namespace

unsigned next_retransmission_us(std::chrono::milliseconds first, unsigned current_us) {
  if (current_us == 0) return static_cast<unsigned>(std::chrono::microseconds(first).count());
  return std::min(current_us * 2, kMaxRetransmissionUs);
}

asio::awaitable<Result<std::shared_ptr<DTLSConnection>>> DialDTLS(asio::any_io_executor executor,
                                                                  RelayAddress relay,
                                                                  DTLSSettings settings) {
  auto opened = co_await open_relay_socket(executor, relay);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto conn = std::make_shared<Connection>(executor, settings);
  if (auto ok = conn->setup(relay, std::move(opened->socket)); !ok) {
    co_return support::fail(std::move(ok.error()));
  }
  co_return std::shared_ptr<DTLSConnection>(conn);
}

}  // namespace quorvantis::dataplane
