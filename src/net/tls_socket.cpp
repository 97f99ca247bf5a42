#include "net/tls_socket.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <vector>

#include "net/tls_context.hpp"
#include "support/waiter.hpp"

namespace quorvantis::net::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The ciphertext read buffer starts at this size and doubles, up to
// kCipherInBytes, whenever a read fills it: a connection that carries little
// (the control watch, a data plane of idle streams) keeps a small one.
constexpr std::size_t kCipherInFirst = 32 * 1024;

bool would_block(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The first error of OpenSSL's queue, in asio's SSL category (as its own
// TLS stream reports them), the queue emptied.
error_code ssl_failure() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return asio::ssl::error::unspecified_system_error;
  return {static_cast<int>(code), asio::error::get_ssl_category()};
}

}  // namespace

struct TLSSocket::State {
  State(tcp::socket s, asio::ssl::context& context) : socket(std::move(s)) {
    ssl = SSL_new(context.native_handle());
    if (ssl == nullptr) return;
    BIO* bio = BIO_new(bio_method());
    if (bio == nullptr) {
      SSL_free(ssl);
      ssl = nullptr;
      return;
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_connect_state(ssl);
    SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
    error_code ignored;
    socket.non_blocking(true, ignored);
  }
  ~State() {
    if (ssl != nullptr) SSL_free(ssl);  // frees the BIO too
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  static BIO_METHOD* bio_method() {
    static BIO_METHOD* method =
        NewCallbackBIOMethod("quorvantis-tls", bio_write, bio_read, bio_ctrl);
    return method;
  }

  // OpenSSL's records go to the output buffer; they leave with flush().
  static int bio_write(BIO* bio, const char* data, int size) {
    auto* self = static_cast<State*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    self->out.insert(self->out.end(), bytes, bytes + size);
    return size;
  }

  // OpenSSL reads from what the socket gave; none left asks for more.
  static int bio_read(BIO* bio, char* data, int size) {
    auto* self = static_cast<State*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const std::size_t available = self->in_end - self->in_begin;
    if (available == 0) {
      BIO_set_retry_read(bio);
      return -1;
    }
    const std::size_t n = std::min(available, static_cast<std::size_t>(size));
    std::memcpy(data, self->in.get() + self->in_begin, n);
    self->in_begin += n;
    return static_cast<int>(n);
  }

  static long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  // Room behind what is left of the last read: the buffer compacted, and
  // grown when the last read filled it.
  asio::mutable_buffer space() {
    if (!in || (grow && in_capacity < kCipherInBytes)) {
      const std::size_t capacity = in ? 2 * in_capacity : kCipherInFirst;
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      if (in_end > in_begin) std::memcpy(bigger.get(), in.get() + in_begin, in_end - in_begin);
      in = std::move(bigger);
      in_capacity = capacity;
      in_end -= in_begin;
      in_begin = 0;
    } else if (in_begin == in_end) {
      in_begin = in_end = 0;
    } else if (in_begin > 0) {
      std::memmove(in.get(), in.get() + in_begin, in_end - in_begin);
      in_end -= in_begin;
      in_begin = 0;
    }
    return {in.get() + in_end, in_capacity - in_end};
  }

  // Takes in a read of `n` bytes into `room` (or its failure).
  error_code took(error_code ec, std::size_t n, std::size_t room) {
    // A read that left room took everything there was: the next one waits.
    // One that filled the buffer asks for a larger one, and there may be more.
    drained = !ec && n < room;
    grow = !ec && n == room;
    if (ec == asio::error::eof) return asio::ssl::error::stream_truncated;
    if (ec) return ec;
    in_end += n;
    return {};
  }

  // Reads ciphertext from the socket, waiting for it when there is none.
  asio::awaitable<error_code> fill_in() {
    const asio::mutable_buffer room = space();
    error_code ec;
    std::size_t n = 0;
    if (!drained) {
      n = socket.read_some(room, ec);
      if (would_block(ec)) drained = true;
    }
    if (drained) {
      // asio's own read keeps track of the readiness its reactor has seen,
      // so data that arrived since the last read is not waited for again.
      std::tie(ec, n) = co_await socket.async_read_some(room, asio::as_tuple(asio::use_awaitable));
    }
    co_return took(ec, n, room.size());
  }

  // Reads the ciphertext the socket holds now, without waiting; false when
  // there was none (a failure is kept for the next read).
  bool fill_in_ready() {
    const asio::mutable_buffer room = space();
    error_code ec;
    const std::size_t n = socket.read_some(room, ec);
    if (would_block(ec)) {
      drained = true;
      grow = false;
      return false;
    }
    if (auto failed = took(ec, n, room.size())) {
      read_error = failed;
      return false;
    }
    return true;
  }

  // Sends the output buffer, including what is added to it meanwhile; one
  // flush at a time, later callers wait for it.
  asio::awaitable<error_code> flush() {
    while (flushing) {
      support::Waiter waiter(socket.get_executor());
      flush_waiters.push_back(waiter);
      co_await waiter.async_park(asio::use_awaitable);
      if (!waiter.woken()) co_return asio::error::operation_aborted;
    }
    if (write_error) co_return write_error;
    flushing = true;
    while (out_sent < out.size()) {
      error_code ec;
      out_sent += socket.write_some(asio::buffer(out.data() + out_sent, out.size() - out_sent), ec);
      if (!ec) continue;
      if (would_block(ec)) {
        auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write,
                                                    asio::as_tuple(asio::use_awaitable));
        if (!wait_ec) continue;
        ec = wait_ec;
      }
      // Part of a record may be out: the stream cannot be written any more.
      write_error = ec;
      break;
    }
    if (!write_error) {
      out.clear();
      out_sent = 0;
    }
    flushing = false;
    support::wake_all(flush_waiters);
    co_return write_error;
  }

  tcp::socket socket;
  SSL* ssl{nullptr};

  std::unique_ptr<std::uint8_t[]> in;
  std::size_t in_capacity{0};
  bool grow{false};
  std::size_t in_begin{0};
  std::size_t in_end{0};
  bool drained{false};
  error_code read_error;

  std::vector<std::uint8_t> out;
  std::size_t out_sent{0};
  bool flushing{false};
  support::WaitList flush_waiters;
  error_code write_error;
};

TLSSocket::TLSSocket(tcp::socket socket, asio::ssl::context& context)
    : state_(std::make_unique<State>(std::move(socket), context)) {}
TLSSocket::~TLSSocket() = default;
TLSSocket::TLSSocket(TLSSocket&&) noexcept = default;
TLSSocket& TLSSocket::operator=(TLSSocket&&) noexcept = default;

bool TLSSocket::valid() const noexcept { return state_ && state_->ssl != nullptr; }
SSL* TLSSocket::native_handle() noexcept { return state_->ssl; }
tcp::socket& TLSSocket::next_layer() noexcept { return state_->socket; }
TLSSocket::executor_type TLSSocket::get_executor() noexcept {
  return state_->socket.get_executor();
}

asio::awaitable<error_code> TLSSocket::handshake() {
  State& s = *state_;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(s.ssl);
    const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, r);
    // Taken before any wait: other connections share the thread's queue.
    const error_code failure =
        err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ ? error_code{} : ssl_failure();
    // Our flight, or the alert that tells the server why we stop.
    const error_code flushed = co_await s.flush();
    if (failure) co_return failure;
    if (flushed) co_return flushed;
    if (err == SSL_ERROR_NONE) co_return error_code{};
    if (auto ec = co_await s.fill_in()) co_return ec;
  }
}

asio::awaitable<std::pair<error_code, std::size_t>> TLSSocket::read_some(
    asio::mutable_buffer first, asio::mutable_buffer second) {
  State& s = *state_;
  const std::size_t total = first.size() + second.size();
  std::size_t got = 0;
  for (;;) {
    if (s.read_error && got == 0) co_return std::pair{s.read_error, std::size_t{0}};
    // Once per pass, not per record: only a failure fills the queue, and
    // that ends the pass; other connections may have left errors in this
    // thread's queue while we waited.
    ERR_clear_error();
    while (got < total && !s.read_error) {
      auto* to = got < first.size()
                     ? static_cast<std::uint8_t*>(first.data()) + got
                     : static_cast<std::uint8_t*>(second.data()) + (got - first.size());
      const std::size_t room = got < first.size() ? first.size() - got : total - got;
      std::size_t n = 0;
      const int r = SSL_read_ex(s.ssl, to, room, &n);
      if (r == 1) {
        got += n;
        continue;
      }
      const int err = SSL_get_error(s.ssl, r);
      if (err == SSL_ERROR_WANT_READ) break;
      // Later reads report the failure, after the bytes before it.
      s.read_error = err == SSL_ERROR_ZERO_RETURN ? error_code(asio::error::eof) : ssl_failure();
    }
    // Reading may have produced records to send (an alert, a key update).
    if (!s.out.empty() && !s.flushing) (void)co_await s.flush();
    if (got > 0) {
      // A read that filled the buffer may have left more in the socket:
      // take it too, as long as it comes without waiting.
      if (got < total && !s.read_error && s.grow && s.fill_in_ready()) continue;
      co_return std::pair{error_code{}, got};
    }
    if (s.read_error) continue;
    if (total == 0) co_return std::pair{error_code{}, std::size_t{0}};
    if (auto ec = co_await s.fill_in()) s.read_error = ec;
  }
}

asio::awaitable<error_code> TLSSocket::write(asio::const_buffer data) {
  State& s = *state_;
  if (s.write_error) co_return s.write_error;
  if (data.size() > 0) {
    ERR_clear_error();
    std::size_t n = 0;
    // The output buffer takes every record, so the whole buffer is sealed.
    if (SSL_write_ex(s.ssl, data.data(), data.size(), &n) != 1) {
      const error_code failure = ssl_failure();
      (void)co_await s.flush();
      s.write_error = failure;
      co_return failure;
    }
  }
  co_return co_await s.flush();
}

}  // namespace quorvantis::net::detail
