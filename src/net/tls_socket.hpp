#pragma once

// A TLS client connection over a TCP socket whose system calls are our own:
// OpenSSL works on memory only (a small BIO over two buffers), and this class
// moves the ciphertext between those buffers and the socket in large pieces.
//
//   - Writing: write() seals the whole buffer it is given into records (16 KiB
//     of plaintext each) that collect in the output buffer and leave in one
//     socket write, instead of one write and one readiness wait per record.
//   - Reading: one socket read takes as much as the socket holds (up to
//     kCipherInBytes, once reads have filled smaller buffers); read_some()
//     then opens every whole record it has into the caller's buffers,
//     reading the socket again only when not one whole record is left.
//     Records are decrypted straight into the caller's buffer (the WebSocket
//     frame reader's).
//   - Errors come as asio error codes: the peer's close_notify is eof, an end
//     of the TCP stream without it (also in the middle of a record) is
//     ssl::error::stream_truncated, a TLS failure is in asio's SSL category,
//     socket failures keep their system code.
//
// The handshake and the HTTP upgrade run through the same object
// (async_read_some / async_write_some make it a stream for Beast). One
// reader and one writer at a time, which may run alongside each other; all on
// the io_context's thread. Renegotiation is refused: a writer could not wait
// for it halfway through a batch.

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace quorvantis::net::detail {

// Largest socket read of ciphertext (the read buffer's largest size).
inline constexpr std::size_t kCipherInBytes = 256 * 1024;

class TLSSocket {
 public:
  // The name asio and Beast look for.
  using executor_type = boost::asio::any_io_executor;  // NOLINT(readability-identifier-naming)
  using tcp = boost::asio::ip::tcp;
  using ErrorCode = boost::system::error_code;

  // Takes a new TLS session of `context` on `socket` (which it makes
  // non-blocking). Fails only when OpenSSL cannot allocate.
  TLSSocket(tcp::socket socket, boost::asio::ssl::context& context);
  ~TLSSocket();
  TLSSocket(TLSSocket&&) noexcept;
  TLSSocket& operator=(TLSSocket&&) noexcept;

  bool valid() const noexcept;
  SSL* native_handle() noexcept;
  tcp::socket& next_layer() noexcept;
  executor_type get_executor() noexcept;

  // The client side of the handshake.
  boost::asio::awaitable<ErrorCode> handshake();

  // Decrypted bytes into `first`, then `second`: every whole record there
  // is, waiting for the socket only when there is none. Returns at least one
  // byte or an error.
  boost::asio::awaitable<std::pair<ErrorCode, std::size_t>> read_some(
      boost::asio::mutable_buffer first, boost::asio::mutable_buffer second = {});

  // Seals all of `data` and writes the records out (one socket write when
  // the socket takes them).
  boost::asio::awaitable<ErrorCode> write(boost::asio::const_buffer data);

  // Stream interface for Beast (the HTTP upgrade). A read fills the first
  // non-empty buffer of the sequence, which Beast accepts; a write takes
  // the whole sequence (the request's many pieces) in one record.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return run_as<void(ErrorCode, std::size_t)>(
        [this, first = first_buffer(
                   buffers)]() -> boost::asio::awaitable<std::pair<ErrorCode, std::size_t>> {
          co_return co_await read_some(first);
        },
        std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::vector<std::uint8_t> joined(boost::asio::buffer_size(buffers));
    boost::asio::buffer_copy(boost::asio::buffer(joined), buffers);
    return run_as<void(ErrorCode, std::size_t)>(
        [this, joined = std::move(
                   joined)]() -> boost::asio::awaitable<std::pair<ErrorCode, std::size_t>> {
          const ErrorCode ec = co_await write(boost::asio::buffer(joined));
          co_return std::pair{ec, ec ? std::size_t{0} : joined.size()};
        },
        std::forward<Token>(token));
  }

  struct State;

 private:
  template <class Buffers>
  static boost::asio::mutable_buffer first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return {};
  }

  // Runs `body` as a coroutine of its own and completes `token` with its
  // result; the caller's cancellation reaches the coroutine.
  template <class Signature, class Body, class Token>
  auto run_as(Body body, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, Body body) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          boost::asio::co_spawn(get_executor(), body(),
                                boost::asio::bind_cancellation_slot(
                                    slot, [handler = std::move(handler)](
                                              std::exception_ptr failure,
                                              std::pair<ErrorCode, std::size_t> result) mutable {
                                      if (failure) std::rethrow_exception(failure);
                                      std::move(handler)(result.first, result.second);
                                    }));
        },
        token, std::move(body));
  }

  std::unique_ptr<State> state_;
};

}  // namespace quorvantis::net::detail
